// Shared plumbing: the module object, the two output channels (module log
// and standard output), and the error boundary.
#pragma once

#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <new>
#include <optional>
#include <string>
#include <utility>

namespace py = pybind11;

namespace zun {

// The module object, kept for the process's life; libraries are looked up
// through it on every use, so that replacing `zun_camera_basler.cv2` is obeyed.
py::module_ module();
void set_module(py::module_ m);

inline py::object mod_attr(const char *name) { return module().attr(name); }

// The interpreter's print, looked up in the builtins at each call as a bare
// `print` in a Python module finds it; operator lines go through it.
py::object builtin_print_function();
template <class... Args>
void builtin_print(Args &&...args) {
    builtin_print_function()(std::forward<Args>(args)...);
}

// No bare print(...): lookup would find pybind11::print (it writes to sys.stdout).
template <class... Args>
void print(Args &&...) = delete;

void log_info(const py::object &text);
void log_error(const py::object &text);
inline void log_info(const std::string &text) { log_info(py::str(text)); }
inline void log_error(const std::string &text) { log_error(py::str(text)); }

py::str error_text(const py::error_already_set &e);  // str(exception)

inline py::str concat(const py::handle &a, const py::handle &b) {
    PyObject *r = PyUnicode_Concat(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}

// The interpreter's truth test and ==, raising what they raise.
inline bool truthy(const py::handle &obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

inline bool equals(const py::handle &a, const py::handle &b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

inline PyObject *intern(const char *s) {
    PyObject *name = PyUnicode_InternFromString(s);
    if (!name) throw py::error_already_set();
    return name;
}

inline py::object get(py::handle obj, PyObject *name) {
    PyObject *r = PyObject_GetAttr(obj.ptr(), name);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

inline void set(py::handle obj, PyObject *name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

// obj.method(*args).
template <class... Args>
py::object call(py::handle obj, PyObject *method, Args &&...args) {
    return get(obj, method)(std::forward<Args>(args)...);
}

// Lets go of the GIL for `work`, which touches no Python object, and takes it
// back by a plain call, never from a destructor.  While the interpreter
// finalizes, it ends a thread that asks for the GIL by unwinding its stack
// (pthread_exit): `forget` then lets go of the Python references that the
// unwinding would drop without the GIL.
template <class Work, class Forget>
void without_gil(Work &&work, Forget &&forget) {
    PyThreadState *state = PyEval_SaveThread();
    auto take_back = [&] {
        // The guard's destructor runs only in that unwinding.
        struct Guard {
            Forget &forget;
            bool unwinding = true;
            ~Guard() {
                if (unwinding) forget();
            }
        } guard{forget};
        PyEval_RestoreThread(state);
        guard.unwinding = false;
    };
    try {
        work();
    } catch (...) {
        take_back();
        throw;
    }
    take_back();
}

[[noreturn]] void exit_request();  // sys.exit() through the module's `sys`

py::object make_camera_class(py::module_ &m);  // camera.cpp

// In a handler of any C++ exception: its text as the binding gives it (what()
// of a standard or of the SDK's GenericException), else its type (sdk_abi.cpp).
std::string current_error_text();

// The error boundary: every entry point that the interpreter calls turns
// the C++ exception that arrives there into the Python error it stands for:
//   a Python error (error_already_set)            that error
//   pybind11's own (cast_error, index_error, ...)  the Python type it names
//   a failed allocation (std::bad_alloc)          MemoryError
//   anything else (the SDK's errors among it)     RuntimeError with its text
// The forced unwinding that ends a thread (pthread_exit) goes on; its
// handler binds a reference to nothing, as the C library's own idiom has it,
// which the sanitizer's null check lets be.  Inside a catch block only.
__attribute__((no_sanitize("null"))) inline void set_error_from_current_exception() {
    try {
        throw;
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, current_error_text().c_str());
    }
}

// Runs `body`; what it raised, as a Python error.
template <class F>
std::optional<py::error_already_set> capture(F &&body) {
    try {
        body();
        return std::nullopt;
    } catch (py::error_already_set &e) {
        return std::move(e);
    } catch (...) {
        set_error_from_current_exception();
    }
    return py::error_already_set();
}

// The C entry of a method or of the module: `body`'s result as a new
// reference, or the Python error set and nullptr.
template <class F>
PyObject *entry(F &&body) {
    try {
        py::object result = body();
        return result.release().ptr();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

}  // namespace zun
