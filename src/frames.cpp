// Frames: new arrays over a converted image's own pixels wherever they can be
// had (no copy under the GIL).  An array's base, a small owner object, holds
// what keeps the pixels alive, for as long as the array or any view of it.
#include "frames.hpp"

#include <pybind11/numpy.h>

#include <atomic>

namespace zun {
namespace {

// While no grab loop runs, the spare images beyond the few kept are freed by
// a pending call of the interpreter, without the GIL; asked once until done.
std::atomic<bool> trim_asked{false};

int trim_pending(void *) {
    trim_asked = false;
    PyThreadState *state = PyEval_SaveThread();
    images::trim();
    PyEval_RestoreThread(state);
    return 0;
}

void give_back(Image *image) {
    if (images::give_back(image) && !trim_asked.exchange(true) && Py_AddPendingCall(trim_pending, nullptr) != 0)
        trim_asked = false;  // its queue is full: the next image asks again
}

// A frame's pixels' owner, opaque: nothing reached through the array frees them.
struct FrameBuffer {
    PyObject_HEAD
    PyObject *keeper;  // the binding's image, or null
    Image *image;      // one of the module's images, or null
};

void frame_buffer_dealloc(PyObject *obj) {
    auto *owner = reinterpret_cast<FrameBuffer *>(obj);
    Py_XDECREF(owner->keeper);
    if (owner->image) give_back(owner->image);
    Py_TYPE(obj)->tp_free(obj);
}

PyTypeObject *frame_buffer_type() {
    static PyTypeObject *type = [] {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
        static PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop
        t.tp_name = "zun_camera_basler.FrameBuffer";
        t.tp_basicsize = sizeof(FrameBuffer);
        t.tp_dealloc = frame_buffer_dealloc;
        t.tp_flags = Py_TPFLAGS_DEFAULT;
        if (PyType_Ready(&t) < 0) throw py::error_already_set();
        return &t;
    }();
    return type;
}

using npy = py::detail::npy_api;

// A new rows x columns x 3 array of bytes over `pixels`, valid while
// `keeper` (or `image`) lives, which belongs to the frame once it is made.
py::object array_over(py::handle keeper, Image *image, void *pixels, Py_ssize_t rows, Py_ssize_t columns) {
    auto *owner = PyObject_New(FrameBuffer, frame_buffer_type());
    if (!owner) throw py::error_already_set();
    owner->keeper = nullptr;
    owner->image = nullptr;
    py::object holder = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(owner));
    const npy &numpy = npy::get();
    Py_intptr_t shape[] = {rows, columns, 3}, strides[] = {columns * 3, 3, 1};
    PyObject *bytes = numpy.PyArray_DescrFromType_(npy::NPY_UBYTE_);  // taken by the array
    if (!bytes) throw py::error_already_set();
    PyObject *frame = numpy.PyArray_NewFromDescr_(numpy.PyArray_Type_, bytes, 3, shape, strides, pixels,
                                                  npy::NPY_ARRAY_WRITEABLE_, nullptr);
    if (!frame) throw py::error_already_set();
    py::object result = py::reinterpret_steal<py::object>(frame);
    if (numpy.PyArray_SetBaseObject_(frame, holder.release().ptr()) < 0) throw py::error_already_set();
    owner->keeper = py::reinterpret_borrow<py::object>(keeper).release().ptr();
    owner->image = image;
    return result;
}

}  // namespace

py::object frame_of(Image *image) {
    try {
        return array_over(py::handle(), image, image->pixels, image->rows, image->columns);
    } catch (...) {
        give_back(image);
        throw;
    }
}

py::object binding_frame(py::handle image) {
    if (!py::hasattr(image, "GetMemoryView")) return image.attr("GetArray")();
    py::object memory = image.attr("GetMemoryView")();
    Py_ssize_t rows = image.attr("GetHeight")().cast<Py_ssize_t>(), columns = image.attr("GetWidth")().cast<Py_ssize_t>();
    const Py_buffer *view = PyMemoryView_Check(memory.ptr()) ? PyMemoryView_GET_BUFFER(memory.ptr()) : nullptr;
    if (!view || view->readonly || !PyBuffer_IsContiguous(view, 'C') || rows <= 0 || columns <= 0 ||
        columns > PY_SSIZE_T_MAX / 3 / rows || view->len != rows * columns * 3)
        return image.attr("GetArray")();  // another output format, padded rows
    // The view does not keep the image alive: the owner does.
    return array_over(image, nullptr, view->buf, rows, columns);
}

}  // namespace zun
