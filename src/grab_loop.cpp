// Frame acquisition.  The loop asks whether the camera grabs, reads the stop
// request, retrieves the next result, skips a failed grab, converts and
// publishes a successful one (the frame, then isInitializing and isActive),
// and once a second writes the diagnostic line.  Its route (choose_route):
// the core, without the GIL, into the mailbox, whose frame whoever holds the
// GIL first publishes (a thread that asks, or the grab thread once it is
// due); or the binding's plain calls in the same order, with the GIL.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "camera.hpp"
#include "frames.hpp"
#include "sdk_abi.hpp"

namespace zun {
namespace {

struct Names {
    PyObject *IsGrabbing = intern("IsGrabbing"), *stopCam = intern("stopCam"), *cam = intern("cam"),
             *RetrieveResult = intern("RetrieveResult"), *GrabSucceeded = intern("GrabSucceeded"),
             *converter = intern("converter"), *Convert = intern("Convert"), *frame = intern("frame"),
             *isInitializing = intern("isInitializing"), *isActive = intern("isActive"),
             *lastTime = intern("lastTime"), *shape = intern("shape"), *OutputPixelFormat = intern("OutputPixelFormat");
};

const Names &names() {
    static const Names n;
    return n;
}

// A profiler (bench/bench_frames.py --profile) may define this, to be told
// where the grab thread's time with the GIL goes.
extern "C" void zun_grab_mark(int stretch) __attribute__((weak));
enum Stretch { lookups = 1, making = 3, publishing = 4, clock_check = 5 };
inline void mark(Stretch s) {
    if (zun_grab_mark) zun_grab_mark(s);
}

// Blocks of 2^16 bytes cannot overflow 32 bits: narrow lanes vectorise well.
std::uint64_t byte_sum(const std::uint8_t *p, std::size_t n) {
    std::uint64_t total = 0;
    for (std::size_t block; n; p += block, n -= block) {
        block = n < 65536 ? n : 65536;
        std::uint32_t s = 0;
        for (std::size_t i = 0; i < block; ++i) s += p[i];
        total += s;
    }
    return total;
}

// The frame's mean as NumPy's average prints it: for a contiguous 8-bit
// frame, the exact sum (taken without the GIL) over the count, in Python's
// shortest round-trip form; anything else goes to NumPy.
template <class Forget>
py::str mean_text(py::handle frame, Forget &&forget) {
    Py_buffer view;
    if (PyObject_CheckBuffer(frame.ptr()) &&
        PyObject_GetBuffer(frame.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) == 0) {
        bool bytes = view.itemsize == 1 && view.format && std::string_view(view.format) == "B" && view.len > 0;
        std::uint64_t sum = 0;
        if (bytes) without_gil([&] { sum = byte_sum(static_cast<const std::uint8_t *>(view.buf), view.len); }, forget);
        double mean = static_cast<double>(sum) / static_cast<double>(view.len);
        PyBuffer_Release(&view);
        if (bytes) {
            char *text = PyOS_double_to_string(mean, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
            if (!text) throw py::error_already_set();
            py::str result(text);
            PyMem_Free(text);
            return result;
        }
    } else {
        PyErr_Clear();
    }
    return py::str(mod_attr("np").attr("average")(frame));
}

using Clock = std::chrono::steady_clock;
constexpr auto retrieval_timeout = std::chrono::milliseconds(5000);

// What a grab loop shares with the threads that ask; but for the mailbox,
// used with the GIL held.
struct Shared {
    explicit Shared(PyObject *self) : self(self) {}
    PyObject *const self;
    Mailbox mailbox;
    py::object clock;                               // the loop's clock
    PyObject *cam = nullptr, *converter = nullptr;  // the loop's own (it holds them): compared only
    py::object error;                               // what an asking thread met while publishing
    unsigned long published = 0;                    // frames published so far, by anyone
};

// The grab loops that run, by camera object; used with the GIL held, never
// while the application's code runs.
std::vector<std::shared_ptr<Shared>> &loops() {
    static auto *running = new std::vector<std::shared_ptr<Shared>>;  // asked up to the interpreter's end
    return *running;
}

std::shared_ptr<Shared> loop_of(py::handle self) {
    for (const std::shared_ptr<Shared> &shared : loops())
        if (shared->self == self.ptr()) return shared;
    return nullptr;
}

// The frame first, its flags last (a reader that sees the flag sees a
// frame); the flag is not raised once a stop is asked for.  True when it is.
bool publish(Shared &shared, py::handle self, const py::object &frame) {
    const Names &n = names();
    mark(publishing);
    ++shared.published;
    set(self, n.frame, frame);
    set(self, n.isInitializing, Py_False);
    bool stop = truthy(get(self, n.stopCam));
    if (!stop) set(self, n.isActive, Py_True);
    return stop;
}

// After a publication: clock() > lastTime + 1, as Python compares them; floats directly.
bool line_due(Shared &shared, py::handle self) {
    mark(clock_check);
    auto now = py::reinterpret_steal<py::object>(PyObject_CallObject(shared.clock.ptr(), nullptr));
    if (!now) throw py::error_already_set();
    py::object last = get(self, names().lastTime);
    if (PyFloat_CheckExact(now.ptr()) && PyFloat_CheckExact(last.ptr()))
        return PyFloat_AS_DOUBLE(now.ptr()) > PyFloat_AS_DOUBLE(last.ptr()) + 1.0;
    int late = PyObject_RichCompareBool(now.ptr(), (last + py::int_(1)).ptr(), Py_GT);
    if (late < 0) throw py::error_already_set();
    return late != 0;
}

// One run of the loop, the only one on its camera object.  Its Python
// references are members, for forget() (see without_gil).
class Loop {
public:
    explicit Loop(py::handle self) : self_(self), shared_(std::make_shared<Shared>(self.ptr())) {
        if (loop_of(self)) {
            PyErr_SetString(PyExc_RuntimeError,
                            "a grab loop already runs on this camera object; read() may run again once it has ended");
            throw py::error_already_set();
        }
        loops().push_back(shared_);
        images::loops(1);
    }
    ~Loop() { images::loops(-1); }

    // Returns when the camera stops grabbing or a stop is asked for.
    void run() {
        shared_->clock = mod_attr("time").attr("time");
        timeout_handling_ = mod_attr("pylon").attr("TimeoutHandling_ThrowException");
        timeout_ms_ = py::int_(5000);
        last_success_ = Clock::now();
        while (next_pass()) {
            route_ == Route::native ? native_passes() : binding_pass();
            publish_and_report();
        }
    }

    // Asking threads find the loop no more; its SDK objects go, without the GIL.
    void end() {
        std::vector<std::shared_ptr<Shared>> &running = loops();
        running.erase(std::find(running.begin(), running.end(), shared_));
        result_ = frame_ = py::object();
        without_gil([this] {
            if (Image *left = shared_->mailbox.take()) images::give_back(left);
            core_.let_go();
            images::trim();
        }, [this] { forget(); });
    }

private:
    enum class Route { native, check, binding };

    // Whether the camera grabs (the core's answer, for the same camera), then
    // the stop request, on every pass; then the route.
    bool next_pass() {
        const Names &n = names();
        mark(lookups);
        py::object cam = get(self_, n.cam);
        if (!cam.is(cam_)) {
            cam_ = std::move(cam);
            grabbing_.reset();
            aimed_.reset();
        }
        bool grabbing = grabbing_ ? *grabbing_ : truthy(call(cam_, n.IsGrabbing));
        grabbing_.reset();
        if (!grabbing || truthy(get(self_, n.stopCam))) return false;
        py::object converter = py::getattr(self_, n.converter, py::none());
        if (!converter.is(converter_)) {
            converter_ = std::move(converter);
            aimed_.reset();
        }
        route_ = choose_route();
        shared_->cam = cam_.ptr();
        shared_->converter = converter_.ptr();
        return true;
    }

    // The core, once trusted, for the binding's own camera and converter
    // giving BGR 8-bit frames; the check, on the first pass of the process
    // that could take the core; else the binding's calls (another binding's
    // classes, a stand-in, the core refused, another output format).  A
    // condition of one camera or converter never changes another's route.
    Route choose_route() {
        if (!converter_.is(other_format_)) other_format_ = py::object();
        if (converter_.is_none() || other_format_) return Route::binding;  // the binding's pass raises, or converts
        sdk::NativeCheck &check = sdk::native_check();
        if (check.trusted()) {
            if (!aimed_) aimed_ = sdk::aim(core_, cam_, converter_);
            return *aimed_ ? Route::native : Route::binding;
        }
        if (!check.start(cam_, converter_)) return Route::binding;
        if (sdk::aim(core_, cam_, converter_)) return Route::check;
        check.retry();  // not this camera: another may be
        return Route::binding;
    }

    // The core's passes without the GIL while asking threads take the frames;
    // back to the GIL once a frame is due (no retrieval waits past that),
    // when called in, and at the loop's ends.
    void native_passes() {
        Mailbox &mailbox = shared_->mailbox;
        bool other_format = false, failing = false;
        Clock::time_point asked_for_gil;
        without_gil([&] {
            Pass pass;
            while (pass.grabbing && !mailbox.called()) {
                Clock::time_point now = Clock::now();
                if (mailbox.waiting() && now >= mailbox.due()) break;
                Clock::duration left = retrieval_timeout - waited_;
                Clock::duration wait = mailbox.waiting() ? std::min(left, mailbox.due() - now) : left;
                auto ms = std::max<long>(0, std::chrono::ceil<std::chrono::milliseconds>(wait).count());
                pass = core_.pass(mailbox, static_cast<unsigned>(ms), wait == left);
                if (!pass.retrieved) {
                    waited_ += Clock::now() - now;
                    continue;
                }
                waited_ = {};
                if ((failing = timed_out(pass.succeeded)) || (other_format = pass.other_format)) break;
            }
            grabbing_ = pass.grabbing;
            asked_for_gil = Clock::now();
        }, [this] { forget(); });
        mailbox.waited_for_gil(Clock::now() - asked_for_gil);
        if (other_format) other_format_ = converter_;  // the binding converts, from the next pass on
        if (failing) failed_grabs();
    }

    // True once only failed grabs have come for as long as a retrieval waits.
    bool timed_out(bool succeeded) {
        if (succeeded) last_success_ = Clock::now();
        return !succeeded && Clock::now() - last_success_ >= retrieval_timeout;
    }

    [[noreturn]] static void failed_grabs() {
        PyErr_SetString(PyExc_RuntimeError,
                        "No grab has succeeded for 5000 ms: the camera delivers only failed grab results.");
        throw py::error_already_set();
    }

    // The binding's calls, or the check of the core on their result, which
    // goes back to the SDK once the frame's pixels are in an image of their own.
    void binding_pass() {
        const Names &n = names();
        result_ = call(cam_, n.RetrieveResult, timeout_ms_, timeout_handling_);
        waited_ = {};
        bool succeeded;
        if (route_ == Route::check) {
            auto checked = sdk::native_check().check(core_, cam_, converter_, result_, [this] { forget(); });
            succeeded = checked.succeeded;
            frame_ = std::move(checked.frame);
            grabbing_ = checked.grabbing;
            if (checked.other_format) other_format_ = converter_;
        } else if ((succeeded = truthy(call(result_, n.GrabSucceeded)))) {
            frame_ = binding_frame(call(get(self_, n.converter), n.Convert, result_));
            // The core comes back once this converter gives BGR 8-bit again.
            if (other_format_ && get(other_format_, n.OutputPixelFormat).cast<std::int64_t>() == api().bgr8)
                other_format_ = py::object();
        }
        result_ = py::object();
        if (timed_out(succeeded)) failed_grabs();
        if (frame_) publish(*shared_, self_, std::exchange(frame_, py::object()));
    }

    // An error an asking thread met, the frame that waits, the line when due.
    void publish_and_report() {
        if (shared_->error) {
            py::object error = std::exchange(shared_->error, py::object());
            PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
            throw py::error_already_set();
        }
        if (Image *image = shared_->mailbox.take()) {
            mark(making);
            publish(*shared_, self_, frame_of(image));
        }
        if (shared_->published == std::exchange(checked_, shared_->published) || !line_due(*shared_, self_)) return;
        const Names &n = names();
        frame_ = get(self_, n.frame);
        py::str mean = mean_text(frame_, [this] { forget(); });
        py::str line = concat(concat(concat(py::str("Grabbed frame shape : "), py::str(get(frame_, n.shape))),
                                     py::str(", mean of image: ")),
                              mean);
        frame_ = py::object();
        log_info(line);
        builtin_print(line);
        set(self_, n.lastTime, shared_->clock());
    }

    void forget() {
        for (py::object *held : {&timeout_handling_, &timeout_ms_, &cam_, &converter_, &other_format_, &result_,
                                 &frame_, &shared_->clock, &shared_->error})
            held->release();
    }

    py::handle self_;
    std::shared_ptr<Shared> shared_;
    py::object timeout_handling_, timeout_ms_;
    py::object cam_, converter_;  // this pass's
    py::object other_format_;     // a converter whose conversions give another output format
    py::object result_, frame_;   // the binding's grab result, a frame being published
    Acquisition core_;
    std::optional<bool> aimed_;     // whether the core is aimed at cam_ and converter_
    std::optional<bool> grabbing_;  // the camera cam_'s answer for the next pass, when it was asked
    Clock::duration waited_{};      // how long the retrieval of the next result has waited so far
    Clock::time_point last_success_;
    unsigned long checked_ = 0;  // frames published when the clock was last looked at
    Route route_ = Route::binding;
};

// Stops and closes the camera; a failure is only reported (what printing the
// report raised is returned).
std::optional<py::error_already_set> shut_down(py::handle self) {
    auto failure = capture([&] {
        py::object cam = get(self, names().cam);
        cam.attr("StopGrabbing")();
        cam.attr("Close")();
    });
    if (!failure) return std::nullopt;
    return capture([] { builtin_print(std::string("StopGrabbing did not work.")); });
}

}  // namespace

py::object setconverter(py::handle self) {
    py::object pylon = mod_attr("pylon");
    py::object converter = pylon.attr("ImageFormatConverter")();
    set_setting(converter, "OutputPixelFormat", pylon.attr("PixelType_BGR8packed"));
    set_setting(converter, "OutputBitAlignment", pylon.attr("OutputBitAlignment_MsbAligned"));
    self.attr("converter") = converter;
    if (std::shared_ptr<Shared> shared = loop_of(self)) shared->mailbox.call_in();  // seen before its next retrieval
    return py::none();
}

bool grab_loop_runs(py::handle self) {
    py::object thread = py::getattr(self, "t1", py::none());
    return loop_of(self) || (!thread.is_none() && truthy(thread.attr("is_alive")()));
}

void ask(py::handle self, bool call_in) {
    std::shared_ptr<Shared> shared = loop_of(self);  // held: the loop may end while the application's code runs
    if (!shared) return;
    Mailbox &mailbox = shared->mailbox;
    mailbox.asked();
    if (call_in) mailbox.call_in();
    Image *image = mailbox.take();
    if (!image) return;
    // The mailbox is consistent whatever runs from here (the replaced frame's
    // finalizer, the object's own attribute methods).  What the grab thread
    // must see calls it in; an error is its to meet, but for an interrupt or
    // an exit request, which stays this thread's.
    auto failure = capture([&] {
        const Names &n = names();
        if (publish(*shared, self, frame_of(image)) || !get(self, n.cam).is(py::handle(shared->cam)) ||
            !py::getattr(self, n.converter, py::none()).is(py::handle(shared->converter)) || line_due(*shared, self))
            mailbox.call_in();
    });
    if (!failure) return;
    if (!failure->matches(PyExc_Exception)) throw *failure;
    if (!shared->error) shared->error = failure->value();
    mailbox.call_in();
}

py::object read(py::handle self) {
    Loop loop(self);  // one per camera object: a second would race it for its results
    // Whatever ends the loop, the camera is stopped and closed and the flag
    // ends false; an exit request, an interrupt, or an error of the handler's
    // own logging still ends the thread afterwards.
    std::optional<py::error_already_set> escaping;
    auto ended = capture([&] { loop.run(); });
    if (auto let_go = capture([&] { loop.end(); }); !ended) ended = std::move(let_go);
    if (auto error = std::move(ended)) {
        if (error->matches(PyExc_Exception)) {
            escaping = capture([&] {
                py::str text = error_text(*error);
                if (PyUnicode_Contains(text.ptr(), py::str("TimeoutException").ptr()) == 1)
                    log_info(std::string("Sync Camera thread. The program will restart now. Code:637b21"));
                else
                    log_info(concat(py::str("Sync Camera thread. The program will restart now."), text));
            });
            set(self, names().isActive, Py_False);
        } else {
            escaping = std::move(error);
        }
    }
    auto report_failure = shut_down(self);
    set(self, names().isActive, Py_False);
    if (escaping) throw *escaping;
    if (report_failure) throw *report_failure;
    return py::none();
}

py::object run(py::handle self) {
    if (grab_loop_runs(self)) {
        PyErr_SetString(PyExc_RuntimeError,
                        "a grab loop of this camera is still running; stop() it and let it end first");
        throw py::error_already_set();
    }
    py::object thread = mod_attr("threading").attr("Thread")(py::arg("target") = self.attr("read"),
                                                              py::arg("daemon") = false);
    self.attr("t1") = thread;
    thread.attr("start")();
    builtin_print(std::string("starting thread"));
    return py::none();
}

}  // namespace zun
