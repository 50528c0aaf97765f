// The SDK's own C++ libraries below the binding: where the binding loaded
// them, the calls of the acquisition core taken from them, and the one check
// that decides, once per process, whether the grab loop makes those calls.
//
// Every call into the binding lets go of the GIL and must win it back, which
// can cost a whole switch interval while the application runs Python.  The
// binding's camera and converter are the SDK's CInstantCamera and
// CImageFormatConverter, whose libraries (loaded by the binding) export every
// call a pass makes.  Each call is taken only from the library the binding
// itself loaded (nothing is loaded here), declared from its exported name (no
// SDK header is used), made only on exactly the class it belongs to, told by
// run-time type information, and trusted only once the process's one check
// has seen it give the binding's own answers.  The two objects the module
// makes itself, grab result pointers and images, live in storage of the
// module's whose size is found by the bytes their constructors write into
// storage filled with a pattern, and checked to stay within half of it.
// ZUN_NATIVE_FRAMES=0 in the environment turns all of it off.
#pragma once

#include <initializer_list>
#include <stdexcept>
#include <string>

#include "acquisition.hpp"
#include "common.hpp"

namespace zun::sdk {

// Why the SDK's calls are not taken, as the check's one log line says it.
struct Refusal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// True when `object` is of the binding's own class `name` ("InstantCamera"),
// or of a subclass of it that overrides none of `calls`.
bool binding_class(py::handle object, const char *name, std::initializer_list<const char *> calls);

// True when `cam` and `converter` are of the binding's own classes, or of
// subclasses that leave the pass's calls to them.
inline bool binding_objects(py::handle cam, py::handle converter) {
    return binding_class(cam, "InstantCamera", {"IsGrabbing", "RetrieveResult"}) &&
           binding_class(converter, "ImageFormatConverter", {"Convert"});
}

// Aims `core` at the C++ objects behind `cam` and `converter` when both are
// exactly the SDK's CInstantCamera and CImageFormatConverter.
bool aim(Acquisition &core, py::handle cam, py::handle converter);

// The process's one decision: the native pass, or the binding's calls.  Read
// and written with the GIL held, so grab threads that start together check
// once; its one log line says which way frames go and why.
class NativeCheck {
public:
    bool trusted() const { return state_ == State::trusted; }
    // When untried: resolves the SDK's calls (once), `cam` showing the
    // binding's handles.  True when the caller is to check the native pass
    // now (check, below).  A refusal gives up, with its line; any other
    // exception leaves it untried.
    bool start(py::handle cam);
    // The check was not decided on this pass: a later one checks.
    void retry() { state_ = State::untried; }

    // With the GIL, on a result the binding retrieved from `cam`: the
    // binding's answers for it, and the core's for the same result, which
    // must give the same success, the same pixels byte for byte and the same
    // IsGrabbing.  Trusts, gives up or leaves it to a later pass (a failed
    // grab, another format, the binding raising).  The frame to publish is
    // the core's when trusted, else the binding's.
    struct Checked {
        bool succeeded = false, grabbing = false, other_format = false;
        py::object frame;
    };
    template <class Forget>
    Checked check(Acquisition &core, py::handle cam, py::handle converter, py::handle result, Forget &&forget) {
        Checked out;
        void *behind = nullptr;
        auto failure = capture([&] {
            out = binding_answers(cam, converter, result);
            behind = grab_result_behind(result);
        });
        if (failure || !behind) {  // the binding raised, or its result is of another class
            retry();
            if (failure) throw *failure;
            return out;
        }
        Native native;
        without_gil([&] { native = convert(core, behind); }, [&] {
            out.frame.release();
            forget();
        });
        decide(native, out);
        return out;
    }

private:
    enum class State { untried, checking, trusted, refused };
    struct Native {
        Pass pass;
        bool grabbing = false, guarded = false;
        std::string error;  // the SDK's error, if it raised
    };
    static Checked binding_answers(py::handle cam, py::handle converter, py::handle result);
    static void *grab_result_behind(py::handle result);
    static Native convert(Acquisition &core, void *result);
    void decide(Native &native, Checked &out);
    void give_up(const std::string &why);

    State state_ = State::untried;
    bool resolved_ = false;
};
NativeCheck &native_check();

}  // namespace zun::sdk
