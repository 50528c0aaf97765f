// The SDK's own C++ libraries below the binding: where the binding loaded
// them, the acquisition core's calls taken from them, and the one check that
// decides, once per process, whether the grab loop makes those calls.
//
// Every call into the binding lets go of the GIL and must win it back, which
// can cost a whole switch interval while the application runs Python.  The
// binding's camera and converter are the SDK's CInstantCamera and
// CImageFormatConverter, whose libraries (loaded by the binding) export every
// call of a pass.  Each call is taken only from the library the binding
// loaded (nothing is loaded here), declared from its exported name (no SDK
// header is used), made only on exactly the class it belongs to, told by
// run-time type information, and trusted only once the check has seen it give
// the binding's own answers.  ZUN_NATIVE_FRAMES=0 turns all of it off.
#pragma once

#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>

#include "acquisition.hpp"
#include "common.hpp"

namespace zun::sdk {

// True when `object` is of the binding's own class `name` ("InstantCamera"),
// or of a subclass of it that overrides none of `calls`.
bool binding_class(py::handle object, const char *name, std::initializer_list<const char *> calls);

// True when `cam` and `converter` are of the binding's own classes, or of
// subclasses that leave the pass's calls to them.
inline bool binding_objects(py::handle cam, py::handle converter) {
    return binding_class(cam, "InstantCamera", {"IsGrabbing", "RetrieveResult"}) &&
           binding_class(converter, "ImageFormatConverter", {"Convert"});
}

// Aims `core` at the C++ objects behind `cam` and `converter`; false unless
// both are exactly the SDK's CInstantCamera and CImageFormatConverter.
bool aim(Acquisition &core, py::handle cam, py::handle converter);

// The process's one decision: the core, or the binding's calls.  Read and
// written with the GIL held, so grab threads that start together check once;
// its one log line, "Grab pass: ...", says which way frames go and why.
class NativeCheck {
public:
    bool trusted() const { return state_ == State::trusted; }
    // When untried: resolves the SDK's calls (once), `cam` showing the
    // binding's handles.  True when the caller is to check now.  What the
    // calls cannot be taken for gives up, with its line; any other exception
    // leaves it untried.
    bool start(py::handle cam);
    void retry() { state_ = State::untried; }  // the check was not decided: a later pass checks

    // With the GIL, on a result the binding retrieved from `cam`: the
    // binding's answers for it, and the core's for the same result, which
    // must give the same success, the same pixels byte for byte and the same
    // IsGrabbing.  Trusts, gives up, or leaves it to a later pass (a failed
    // grab, another output format, an exception).  The frame is the core's
    // when trusted, else the binding's.  `forget` as for without_gil.
    struct Checked {
        bool succeeded = false, grabbing = false, other_format = false;
        py::object frame;
    };
    Checked check(Acquisition &core, py::handle cam, py::handle converter, py::handle result,
                  const std::function<void()> &forget);

private:
    enum class State { untried, checking, trusted, refused };
    void give_up(const std::string &why);
    State state_ = State::untried;
    bool resolved_ = false;
};
NativeCheck &native_check();

}  // namespace zun::sdk
