// The acquisition core and the pool of the module's images.
#include "acquisition.hpp"

#include <mutex>
#include <vector>

namespace zun {

// The table lives in a function-local static, built once per process; its pointers are filled
// elsewhere before a pass uses them.
Api &api() {
    static Api a{};
    return a;
}

// Never destroyed: frames may die up to the interpreter's very end.
namespace {
struct Pool {
    std::mutex mutex;
    std::vector<Image *> spare;
    // Counts running grab loops through images::loops; while any runs, each pass trims the pool
    // itself, so give_back never asks for a trim.
    int loops = 0;
    // Spares beyond this many are freed by trim.
    static constexpr std::size_t kept = 3;
};
Pool &pool() {
    static Pool *p = new Pool;
    return *p;
}
}  // namespace

// Reuses the most recently returned spare; otherwise it builds a new Image outside the lock and
// constructs the SDK object in its bytes.
Image *images::take() {
    Pool &p = pool();
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        if (!p.spare.empty()) {
            Image *image = p.spare.back();
            p.spare.pop_back();
            return image;
        }
    }
    auto *image = new Image;
    api().image_made(image->bytes);
    return image;
}

bool images::give_back(Image *image) {
    Pool &p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    p.spare.push_back(image);
    // True only when no loop runs and more than `kept` spares wait, e.g. a fourth spare while
    // loops is 0.
    return p.loops == 0 && p.spare.size() > Pool::kept;
}

// Detaches the extras under the lock, then runs their SDK destructors and deletes them outside it.
void images::trim() {
    Pool &p = pool();
    std::vector<Image *> extra;
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        while (p.spare.size() > Pool::kept) {
            extra.push_back(p.spare.back());
            p.spare.pop_back();
        }
    }
    for (Image *image : extra) {
        api().image_destroyed(image->bytes);
        delete image;
    }
}

void images::loops(int change) {
    std::lock_guard<std::mutex> lock(pool().mutex);
    pool().loops += change;
}

namespace {
// True when the image holds one whole BGR 8-bit packed frame, noted.
bool bgr_frame(Image &image) {
    const Api &a = api();
    if (a.pixel_type(image.bytes) != a.bgr8) return false;
    std::size_t size = a.image_size(image.bytes);
    std::ptrdiff_t rows = a.height(image.bytes), columns = a.width(image.bytes);
    // The division bound keeps rows*columns*3 from overflowing; 1200 x 1920 must give exactly
    // 6912000 bytes.
    bool whole = rows > 0 && columns > 0 && columns <= PTRDIFF_MAX / 3 / rows &&
                 size == static_cast<std::size_t>(rows * columns * 3);
    if (!whole || !(image.pixels = a.buffer(image.bytes))) return false;
    image.rows = rows;
    image.columns = columns;
    return true;
}
}  // namespace

void Acquisition::let_go() {
    // The SDK destructor runs on the bytes before the storage itself is deleted.
    if (result_) api().result_destroyed(result_->bytes);
    delete result_;
    result_ = nullptr;
}

Pass Acquisition::pass(Mailbox &mailbox, unsigned wait_ms, bool last) {
    const Api &a = api();
    // The grab result is constructed on the first pass and reused by later ones.
    if (!result_) {
        auto *made = new Storage;
        a.result_made(made->bytes);
        result_ = made;
    }
    Pass pass;
    if (a.retrieve(camera_, wait_ms, result_->bytes, last ? a.throw_on_timeout : a.return_on_timeout)) {
        struct GiveBack {  // the camera's buffer goes back whatever happens
            Storage *result;
            ~GiveBack() { api().result_released(result->bytes); }
        };
        {
            GiveBack back{result_};
            pass = convert(result_->bytes);
        }
        pass.retrieved = true;
        if (pass.image) {
            // The image it displaces returns to the pool; pass.image is cleared, so the caller
            // never owns a deposited frame.
            if (Image *older = mailbox.deposit(pass.image, Mailbox::Clock::now())) images::give_back(older);
            pass.image = nullptr;
        }
    }
    pass.grabbing = grabbing();
    images::trim();
    return pass;
}

Pass Acquisition::convert(const void *result) {
    const Api &a = api();
    Pass pass;
    // A failed grab returns before any pooled image is taken.
    pass.succeeded = a.grab_succeeded(a.result_data(result));  // a result without data raises
    if (!pass.succeeded) return pass;
    Image *image = images::take();
    try {
        // The target is the reusable-image interface at offset `reusable` inside the image's SDK
        // object.
        a.convert(converter_, image->bytes + a.reusable, a.result_image(result));
    } catch (...) {
        images::give_back(image);
        throw;
    }
    if (bgr_frame(*image)) {
        pass.image = image;
    } else {
        // A result in another format returns its image to the pool at once.
        images::give_back(image);
        pass.other_format = true;
    }
    return pass;
}

}  // namespace zun
