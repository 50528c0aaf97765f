// The SDK's C++ libraries below the binding, whose calls the core makes (each
// call into the binding lets go of the GIL and must win it back): taken from
// the library the binding loaded, by exported name (no SDK header), on exactly
// the class they belong to (by type information), trusted once the check has
// seen them give the binding's answers.  ZUN_NATIVE_FRAMES=0 turns it off.
#pragma once

#include <functional>
#include <string>

#include "acquisition.hpp"
#include "common.hpp"

namespace zun::sdk {

// Aims `core` at the C++ objects behind `cam` and `converter`, if both are
// exactly the SDK's CInstantCamera and CImageFormatConverter.
bool aim(Acquisition &core, py::handle cam, py::handle converter);

// The process's one decision, the core or the binding's calls, used with the
// GIL held (grab threads that start together check once); its one log line,
// "Grab pass: ...", says which and why.
class NativeCheck {
public:
    bool trusted() const { return state_ == State::trusted; }
    // For the binding's own camera and converter, when untried: resolves the
    // calls (once; a reason not to take them gives up); true: check now.
    bool start(py::handle cam, py::handle converter);
    void retry() { state_ = State::untried; }  // the check was not decided: a later pass checks

    // On a result the binding retrieved from `cam`: the binding's answers
    // and the core's for it must be the same success, pixels and IsGrabbing.
    // Trusts, gives up, or leaves it to a later pass (a failed grab, another
    // output format, an exception).  The frame is the core's when trusted.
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
