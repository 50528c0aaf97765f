// The SDK's libraries, their symbols and type information, and the check.
#include "sdk_abi.hpp"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <typeinfo>

#include "frames.hpp"

namespace zun::sdk {
namespace {

struct Refusal : std::runtime_error {  // why the SDK's calls are not taken, for the log line
    using std::runtime_error::runtime_error;
};

// One of the SDK's libraries, as the binding loaded it.
struct Library {
    void *handle = nullptr;
    const char *file = nullptr;  // the loader's own name for it

    // `name`, defined in this very file; else null.
    void *symbol(const char *name) const {
        void *address = handle ? dlsym(handle, name) : nullptr;
        Dl_info info;
        return address && dladdr(address, &info) && info.dli_fname && std::strcmp(file, info.dli_fname) == 0
                   ? address
                   : nullptr;
    }
    void take(std::initializer_list<std::pair<void *, const char *>> wanted) const {
        for (auto [slot, name] : wanted) {
            void *address = symbol(name);
            if (!address) throw Refusal(std::string(file) + " does not export " + name);
            std::memcpy(slot, &address, sizeof address);
        }
    }
};

// The library named `stem`... in the binding's folder, as the binding loaded
// it (RTLD_NOLOAD loads nothing); it stays loaded for the process's life.
Library loaded_library(const std::string &folder, const char *stem) {
    DIR *dir = opendir(folder.c_str());
    for (dirent *entry; dir && (entry = readdir(dir));) {
        if (std::strncmp(entry->d_name, stem, std::strlen(stem)) != 0) continue;
        Library library;
        link_map *map = nullptr;
        if ((library.handle = dlopen((folder + "/" + entry->d_name).c_str(), RTLD_NOW | RTLD_NOLOAD)) &&
            dlinfo(library.handle, RTLD_DI_LINKMAP, &map) == 0) {
            closedir(dir);
            library.file = map->l_name;
            return library;
        }
    }
    if (dir) closedir(dir);
    throw Refusal(std::string("the binding has not loaded ") + stem + " from " + folder);
}

// The C++ object of type `cxx_type` behind one of the binding's objects: its
// handle `object.this`, a SwigPyObject, holds its address after the header.
void *wrapped(py::handle object, const char *cxx_type) {
    struct Handle {
        PyObject_HEAD
        void *object;
    };
    py::object handle = py::getattr(object, "this", py::none());
    if (std::strcmp(Py_TYPE(handle.ptr())->tp_name, "SwigPyObject") != 0 ||
        std::string(py::str(py::repr(handle))).find(std::string("'") + cxx_type + " *'") == std::string::npos)
        return nullptr;
    return reinterpret_cast<Handle *>(handle.ptr())->object;
}

// The public, non-virtual base of `type` (or `type` itself) that `match`
// picks, with its offset in an object of `type`.
template <class Match>
const std::type_info *find_base(const std::type_info *type, const Match &match, std::ptrdiff_t at,
                                std::ptrdiff_t &offset) {
    if (match(type->name())) {
        offset = at;
        return type;
    }
    if (auto *single = dynamic_cast<const abi::__si_class_type_info *>(type))
        return find_base(single->__base_type, match, at, offset);
    if (auto *multiple = dynamic_cast<const abi::__vmi_class_type_info *>(type))
        for (unsigned i = 0; i < multiple->__base_count; ++i) {
            const abi::__base_class_type_info &base = multiple->__base_info[i];
            if (base.__is_virtual_p() || !base.__is_public_p()) continue;
            if (auto *found = find_base(base.__base_type, match, at + base.__offset(), offset)) return found;
        }
    return nullptr;
}

// Its virtual table points just past the offset to the top and the type.
bool of_class_exactly(const void *object, const void *type) {
    auto *const *vtable = object ? *static_cast<void *const *const *>(object) : nullptr;
    return vtable && vtable[-1] == type && vtable[-2] == nullptr;
}

// A constructor must write at least a pointer, at most half of the room.
void check_fits_storage(void (*made)(void *), void (*destroyed)(void *), const char *what) {
    Storage storage;
    made(storage.bytes);
    std::size_t reach = storage.reach();
    destroyed(storage.bytes);
    if (reach < sizeof(void *) || reach > Storage::room / 2)
        throw Refusal(std::string("the size of ") + what + " is not known: its constructor wrote " +
                      std::to_string(reach) + " bytes of " + std::to_string(Storage::room));
}

struct Resolved {
    const void *camera_type = nullptr, *converter_type = nullptr, *image_type = nullptr;
    Library gcbase;  // for the SDK's error texts
};

Resolved &resolved() {
    static Resolved *r = new Resolved;  // used up to the interpreter's very end
    return *r;
}

void resolve(py::handle cam) {
    if (const char *off = std::getenv("ZUN_NATIVE_FRAMES"); off && std::string(off) == "0")
        throw Refusal("it is switched off (ZUN_NATIVE_FRAMES=0)");
    void *camera = wrapped(cam, "Pylon::CInstantCamera");
    py::object address = py::getattr(cam, "this", py::none());
    if (!camera || PyLong_AsVoidPtr(py::int_(address).ptr()) != camera)
        throw Refusal("the camera's handle holds no Pylon::CInstantCamera (" + std::string(py::str(address)) + ")");
    py::object pylon = mod_attr("pylon");
    std::string path = py::str(pylon.attr("__file__"));
    std::string folder = path.substr(0, path.rfind('/'));
    Resolved &r = resolved();
    Api &a = api();
    Library base = loaded_library(folder, "libpylonbase.so"), utility = loaded_library(folder, "libpylonutility.so");
    r.gcbase = loaded_library(folder, "libGCBase_");
    base.take({
        {&a.is_grabbing, "_ZNK5Pylon14CInstantCamera10IsGrabbingEv"},
        {&a.retrieve, "_ZN5Pylon14CInstantCamera14RetrieveResultEjRNS_14CGrabResultPtrENS_16ETimeoutHandlingE"},
        {&a.result_made, "_ZN5Pylon14CGrabResultPtrC1Ev"},
        {&a.result_destroyed, "_ZN5Pylon14CGrabResultPtrD1Ev"},
        {&a.result_released, "_ZN5Pylon14CGrabResultPtr7ReleaseEv"},
        {&a.result_assigned, "_ZN5Pylon14CGrabResultPtraSERKS0_"},
        {&a.result_data, "_ZNK5Pylon14CGrabResultPtrptEv"},
        {&a.grab_succeeded, "_ZNK5Pylon15CGrabResultData13GrabSucceededEv"},
        {&a.result_image, "_ZNK5Pylon14CGrabResultPtrcvRNS_6IImageEEv"},
        {&r.camera_type, "_ZTIN5Pylon14CInstantCameraE"},
    });
    utility.take({
        {&a.convert, "_ZN5Pylon21CImageFormatConverter7ConvertERNS_14IReusableImageERKNS_6IImageE"},
        {&a.image_made, "_ZN5Pylon11CPylonImageC1Ev"},
        {&a.image_destroyed, "_ZN5Pylon11CPylonImageD1Ev"},
        {&a.buffer, "_ZN5Pylon11CPylonImage9GetBufferEv"},
        {&a.image_size, "_ZNK5Pylon11CPylonImage12GetImageSizeEv"},
        {&a.width, "_ZNK5Pylon11CPylonImage8GetWidthEv"},
        {&a.height, "_ZNK5Pylon11CPylonImage9GetHeightEv"},
        {&a.pixel_type, "_ZNK5Pylon11CPylonImage12GetPixelTypeEv"},
        {&r.converter_type, "_ZTIN5Pylon21CImageFormatConverterE"},
        {&r.image_type, "_ZTIN5Pylon11CPylonImageE"},
    });
    auto reusable = [](const char *name) { return std::strcmp(name, "N5Pylon14IReusableImageE") == 0; };
    if (!find_base(static_cast<const std::type_info *>(r.image_type), reusable, 0, a.reusable))
        throw Refusal("Pylon::CPylonImage has no public Pylon::IReusableImage base in its type information");
    check_fits_storage(a.result_made, a.result_destroyed, "Pylon::CGrabResultPtr");
    check_fits_storage(a.image_made, a.image_destroyed, "Pylon::CPylonImage");
    a.throw_on_timeout = pylon.attr("TimeoutHandling_ThrowException").cast<int>();
    a.return_on_timeout = pylon.attr("TimeoutHandling_Return").cast<int>();
    a.bgr8 = pylon.attr("PixelType_BGR8packed").cast<std::int64_t>();
}

// True when `copy` is a rows x columns x 3 array of exactly the image's pixels.
bool same_pixels(py::handle copy, const Image &image) {
    Py_buffer view;
    if (PyObject_GetBuffer(copy.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_ND) < 0) throw py::error_already_set();
    bool same = view.ndim == 3 && view.shape[0] == image.rows && view.shape[1] == image.columns &&
                view.shape[2] == 3 && view.len == image.rows * image.columns * 3 &&
                std::memcmp(view.buf, image.pixels, static_cast<std::size_t>(view.len)) == 0;
    PyBuffer_Release(&view);
    return same;
}

// True when `object` is of the binding's own class `name` ("InstantCamera"),
// or of a subclass of it that overrides none of `calls`.
bool binding_class(py::handle object, const char *name, std::initializer_list<const char *> calls) {
    // The binding's class among the object's bases: the class of that name
    // that the binding's own module defines, whatever pylon.`name` is now.
    PyTypeObject *type = Py_TYPE(object.ptr());
    py::object binding = mod_attr("pylon").attr("__name__");
    for (py::handle base : py::reinterpret_borrow<py::tuple>(type->tp_mro)) {
        if (std::strcmp(reinterpret_cast<PyTypeObject *>(base.ptr())->tp_name, name) != 0 ||
            !equals(py::getattr(base, "__module__", py::none()), binding))
            continue;
        for (const char *call : calls) {
            py::str key(call);
            if (_PyType_Lookup(type, key.ptr()) != _PyType_Lookup(reinterpret_cast<PyTypeObject *>(base.ptr()), key.ptr()))
                return false;
        }
        return true;
    }
    return false;
}

bool binding_objects(py::handle cam, py::handle converter) {
    return binding_class(cam, "InstantCamera", {"IsGrabbing", "RetrieveResult"}) &&
           binding_class(converter, "ImageFormatConverter", {"Convert"});
}

}  // namespace

bool aim(Acquisition &core, py::handle cam, py::handle converter) {
    if (!binding_objects(cam, converter)) return false;
    void *camera = wrapped(cam, "Pylon::CInstantCamera"), *object = wrapped(converter, "Pylon::CImageFormatConverter");
    if (!of_class_exactly(camera, resolved().camera_type) || !of_class_exactly(object, resolved().converter_type))
        return false;
    core.aim(camera, object);
    return true;
}

bool NativeCheck::start(py::handle cam, py::handle converter) {
    if (state_ != State::untried || !binding_objects(cam, converter)) return false;
    try {
        if (!resolved_) resolve(cam);
    } catch (const Refusal &refusal) {
        give_up(refusal.what());
        return false;
    }
    resolved_ = true;
    state_ = State::checking;  // no other grab thread starts a check meanwhile
    return true;
}

NativeCheck::Checked NativeCheck::check(Acquisition &core, py::handle cam, py::handle converter, py::handle result,
                                        const std::function<void()> &forget) {
    static PyObject *const GrabSucceeded = intern("GrabSucceeded"), *const Convert = intern("Convert"),
                           *const GetArray = intern("GetArray"), *const IsGrabbing = intern("IsGrabbing");
    Checked out;
    void *behind = nullptr;
    try {
        out.succeeded = truthy(call(result, GrabSucceeded));
        if (out.succeeded) out.frame = call(call(converter, Convert, result), GetArray);
        out.grabbing = truthy(call(cam, IsGrabbing));
        behind = binding_class(result, "GrabResult", {}) ? wrapped(result, "Pylon::CGrabResultPtr") : nullptr;
    } catch (...) {
        retry();
        throw;
    }
    if (!behind) return retry(), out;  // a result of another class
    // The core's answers without the GIL, on a result pointer of ours.
    Pass pass;
    bool grabbing = false, guarded = false;
    std::string error;
    without_gil([&] {
        const Api &a = api();
        Storage held;
        a.result_made(held.bytes);
        a.result_assigned(held.bytes, behind);
        try {
            pass = core.convert(held.bytes);
            grabbing = core.grabbing();
        } catch (...) {
            error = current_error_text();
        }
        guarded = held.within_half() && (!pass.image || pass.image->within_half());
        a.result_released(held.bytes);
        a.result_destroyed(held.bytes);
    }, [&] {
        out.frame.release();
        forget();
    });
    std::string why = !error.empty()                ? "the SDK raised: " + error
                      : pass.succeeded != out.succeeded ? "the SDK's success flag differs from the binding's answer"
                      : grabbing != out.grabbing        ? "the SDK's answer to IsGrabbing differs from the binding's"
                      : !guarded ? "the grab result pointer or the image wrote beyond the room measured for it"
                                 : "";
    out.other_format = pass.other_format;
    try {
        if (why.empty() && pass.image && !same_pixels(out.frame, *pass.image))
            why = "the converted pixels differ from the binding's conversion of the same grab result";
    } catch (...) {
        images::give_back(pass.image);
        retry();
        throw;
    }
    if (!why.empty() || !pass.image) {
        if (pass.image) images::give_back(pass.image);
        why.empty() ? retry() : give_up(why);  // decided on a successful grab with a BGR frame only
        return out;
    }
    state_ = State::trusted;
    log_info(std::string("Grab pass: native, the SDK's own calls with the GIL let go of once per frame, into images "
                         "of the module's (checked against the binding)."));
    out.frame = frame_of(pass.image);
    return out;
}

void NativeCheck::give_up(const std::string &why) {
    state_ = State::refused;
    log_info("Grab pass: the binding's calls, as the native pass is not taken: " + why + ".");
}

NativeCheck &native_check() {
    static NativeCheck *c = new NativeCheck;  // used up to the interpreter's very end
    return *c;
}

}  // namespace zun::sdk

namespace zun {

std::string current_error_text() {
    try {
        throw;
    } catch (const std::exception &e) {
        return e.what();
    } catch (...) {
    }
    const std::type_info *type = abi::__cxa_current_exception_type();
    if (!type) return "an unknown error";
    // GenericException's what(), exported under the versioned namespace that
    // its type information names: N<n><namespace>16GenericExceptionE.
    std::ptrdiff_t offset = 0;
    auto generic_exception = [](const char *mangled) {
        std::size_t n = std::strlen(mangled), m = std::strlen("16GenericExceptionE");
        return n >= m && std::strcmp(mangled + n - m, "16GenericExceptionE") == 0;
    };
    const std::type_info *generic = sdk::find_base(type, generic_exception, 0, offset);
    if (!generic) return type->name();
    std::string mangled = generic->name();
    std::string symbol = "_ZNK" + mangled.substr(1, mangled.size() - 2) + "4whatEv";
    auto what = reinterpret_cast<const char *(*)(const void *)>(sdk::resolved().gcbase.symbol(symbol.c_str()));
    // An exception_ptr of the GNU runtime holds the object's address only.
    std::exception_ptr current = std::current_exception();
    static_assert(sizeof current == sizeof(void *), "an exception_ptr holds the thrown object's address");
    void *object = *reinterpret_cast<void *const *>(&current);
    const char *text = what && object ? what(static_cast<char *>(object) + offset) : nullptr;
    return text ? text : type->name();
}

}  // namespace zun
