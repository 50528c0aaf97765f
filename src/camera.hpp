// The camera class's method bodies, by the units that implement them.
#pragma once

#include "common.hpp"

namespace zun {

// obj.name = value for a setting of the SDK's camera or converter, as the
// binding takes it without a deprecation (camera.cpp).
void set_setting(py::handle obj, const char *name, py::handle value);

// grab_loop.cpp
py::object setconverter(py::handle self);
py::object read(py::handle self);
py::object run(py::handle self);
bool grab_loop_runs(py::handle self);  // a loop runs on the object, or its thread `t1` lives
// On a thread that asks about `self` (getFlagAndFrame, saveFrame, stop):
// publishes the frame its grab loop has ready, never letting go of the GIL;
// with `call_in`, the grab thread takes the GIL before its next retrieval.
void ask(py::handle self, bool call_in);

// recovery.cpp
py::object gpio_reset_off(py::handle self);
py::object gpio_reset_on(py::handle self);
py::object usbreset(py::handle self, py::handle serial);

}  // namespace zun
