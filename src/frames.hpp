// Frames: the arrays the grab loop publishes, and what keeps their pixels
// alive.
#pragma once

#include "acquisition.hpp"
#include "common.hpp"

namespace zun {

// A new frame over one of the module's images, which belongs to the frame
// from here on, whatever happens: it goes back to the pool when the frame
// and every view of it have died (or at once, should making it fail).
py::object frame_of(Image *image);

// The frame of one of the binding's converted images: an array over the
// image's own buffer where the binding lends it (GetMemoryView) and it holds
// one whole BGR frame, else the image's own array (GetArray).
py::object binding_frame(py::handle image);

}  // namespace zun
