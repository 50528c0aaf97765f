// Unit tests of the acquisition core and the mailbox, on a scripted stand-in
// for the SDK's calls.  Run by tests/test_grab_loop.py; prints "N passed, N failed".
#include <cstdio>
#include <deque>
#include <new>
#include <stdexcept>
#include <vector>

#include "acquisition.hpp"
#include "check.hpp"

using namespace zun;
using namespace std::chrono_literals;

// A camera whose results are scripted: each one's pixel value, negative for a
// failed grab, 99 for one whose conversion raises; none left is a time-out.
struct Camera {
    std::deque<int> results;
    bool grabbing = true;
    int retrieved = 0, released = 0;
    std::int64_t format = 1;  // what the converter makes: 1 is BGR 8-bit
};
struct Result {
    Camera *camera;
    int value;
};
struct FakeImage {
    std::int64_t type = 0;
    std::vector<std::uint8_t> pixels;
};

static void install() {
    Api &a = api();
    a.is_grabbing = [](const void *c) { return static_cast<const Camera *>(c)->grabbing; };
    a.retrieve = [](void *c, unsigned, void *r, int handling) {
        auto *camera = static_cast<Camera *>(c);
        if (camera->results.empty()) {
            if (handling == 1) throw std::runtime_error("TimeoutException");
            return false;
        }
        *static_cast<Result *>(r) = {camera, camera->results.front()};
        camera->results.pop_front();
        ++camera->retrieved;
        return true;
    };
    a.result_made = [](void *r) { new (r) Result{nullptr, 0}; };
    a.result_destroyed = [](void *) {};
    a.result_released = [](void *r) {
        auto *result = static_cast<Result *>(r);
        if (result->camera) ++result->camera->released;
        result->camera = nullptr;
    };
    a.result_data = [](const void *r) { return r; };
    a.grab_succeeded = [](const void *r) { return static_cast<const Result *>(r)->value >= 0; };
    a.result_image = [](const void *r) { return r; };
    a.convert = [](void *, void *i, const void *r) {
        const Result *result = static_cast<const Result *>(r);
        if (result->value == 99) throw std::runtime_error("conversion refused");
        auto *image = static_cast<FakeImage *>(i);
        image->type = result->camera->format;
        image->pixels.assign(2 * 4 * 3, static_cast<std::uint8_t>(result->value));
    };
    a.image_made = [](void *i) { new (i) FakeImage; };
    a.image_destroyed = [](void *i) { static_cast<FakeImage *>(i)->~FakeImage(); };
    a.buffer = [](void *i) -> void * { return static_cast<FakeImage *>(i)->pixels.data(); };
    a.image_size = [](const void *i) { return static_cast<const FakeImage *>(i)->pixels.size(); };
    a.width = [](const void *) { return std::uint32_t(4); };
    a.height = [](const void *) { return std::uint32_t(2); };
    a.pixel_type = [](const void *i) { return static_cast<const FakeImage *>(i)->type; };
    a.reusable = 0;
    a.bgr8 = 1;
    a.throw_on_timeout = 1;
    a.return_on_timeout = 0;
}

static std::uint8_t value_of(const Image *image) { return static_cast<const std::uint8_t *>(image->pixels)[0]; }

// Each pass gives its result back before the next; newest wins in the
// mailbox, the older image going back to the pool, whence it is reused.
static void passes() {
    Camera camera;
    Acquisition core;
    core.aim(&camera, nullptr);
    Mailbox mailbox;
    camera.results = {7, -1, 3, 4};
    Pass pass = core.pass(mailbox, 10, false);
    CHECK(pass.retrieved && pass.succeeded && pass.grabbing && mailbox.waiting());
    CHECK(camera.released == camera.retrieved);
    Image *first = mailbox.take();
    CHECK(first && value_of(first) == 7 && first->rows == 2 && first->columns == 4 && !mailbox.waiting());
    pass = core.pass(mailbox, 10, false);  // a failed grab
    CHECK(pass.retrieved && !pass.succeeded && !mailbox.waiting() && camera.released == camera.retrieved);
    images::give_back(first);
    core.pass(mailbox, 10, false);
    core.pass(mailbox, 10, false);
    Image *newest = mailbox.take();
    CHECK(newest && value_of(newest) == 4 && camera.released == 4);
    Image *older = images::take();  // the frame of 3, nobody took it
    CHECK(older == first && value_of(older) == 3);
    images::give_back(older);
    images::give_back(newest);
}

// A time-out passes without a result, or raises on the last stretch; a
// conversion that raises gives back the result and its image; another output
// format makes no frame; the camera's answer comes with every pass.
static void failures() {
    Camera camera;
    Acquisition core;
    core.aim(&camera, nullptr);
    Mailbox mailbox;
    CHECK(!core.pass(mailbox, 5, false).retrieved);
    bool raised = false;
    try {
        core.pass(mailbox, 5, true);
    } catch (const std::runtime_error &) {
        raised = true;
    }
    CHECK(raised);
    Image *spare = images::take();
    images::give_back(spare);
    camera.results = {99};
    raised = false;
    try {
        core.pass(mailbox, 5, false);
    } catch (const std::runtime_error &) {
        raised = true;
    }
    CHECK(raised && camera.released == 1 && images::take() == spare);
    images::give_back(spare);
    camera.results = {5};
    camera.format = 2;
    camera.grabbing = false;
    Pass pass = core.pass(mailbox, 5, false);
    CHECK(pass.succeeded && pass.other_format && !mailbox.waiting() && !pass.grabbing && camera.released == 2);
}

// An image is due at once while nobody asks; half an interval on once
// somebody has; a whole one while winning the GIL costs more than a quarter.
static void due_times() {
    Mailbox mailbox;
    Image a, b, c, d, e;
    Mailbox::Clock::time_point t0 = Mailbox::Clock::now();
    CHECK(mailbox.deposit(&a, t0) == nullptr);
    CHECK(mailbox.deposit(&b, t0 + 10ms) == &a && mailbox.due() == t0 + 10ms);
    mailbox.take();
    mailbox.asked();
    mailbox.deposit(&c, t0 + 20ms);
    CHECK(mailbox.due() == t0 + 25ms);
    mailbox.waited_for_gil(20ms);
    mailbox.deposit(&d, t0 + 30ms);
    CHECK(mailbox.due() == t0 + 40ms);
    mailbox.deposit(&e, t0 + 130ms);  // the last ask long past
    CHECK(mailbox.due() == t0 + 130ms && mailbox.take() == &e);
}

int main() {
    install();
    passes();
    failures();
    due_times();
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
