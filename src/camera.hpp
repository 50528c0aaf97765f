// The camera class: method bodies, shared by the units that implement them.
// Each takes the object as `self`; arguments are Python objects as given.
#pragma once

#include "common.hpp"

namespace zun {

// obj.name = value for a setting of the SDK's camera or converter, written
// the way the binding takes it without a deprecation (camera.cpp).
void set_setting(py::handle obj, const char *name, py::handle value);

// Frame acquisition (grab_loop.cpp).
py::object setconverter(py::handle self);
py::object read(py::handle self);
py::object run(py::handle self);
// True while a grab loop runs on the object, or its grab thread `t1` lives.
bool grab_loop_runs(py::handle self);
// With the GIL, on a thread that asks about `self` (getFlagAndFrame,
// saveFrame, stop): publishes the frame its grab loop has ready, without
// letting go of the GIL; with `call_in`, the grab thread takes the GIL
// before its next retrieval.  Raises only an interrupt or an exit request
// that the application's own code raised meanwhile.
void ask(py::handle self, bool call_in);

// Device recovery (recovery.cpp).
py::object gpio_reset_off(py::handle self);
py::object gpio_reset_on(py::handle self);
py::object usbreset(py::handle self, py::handle serial);

}  // namespace zun
