// Frames: the arrays the grab loop publishes (frames.cpp).
#pragma once

#include "acquisition.hpp"
#include "common.hpp"

namespace zun {

// A new frame over one of the module's images, which is the frame's from here
// on: back to the pool once the frame and its views die (or making it fails).
py::object frame_of(Image *image);

// An array over one of the binding's converted images' own buffer where the
// binding lends it and it is one whole BGR frame, else its GetArray.
py::object binding_frame(py::handle image);

}  // namespace zun
