// The acquisition core and the pool of the module's images.
#include "acquisition.hpp"

#include <mutex>
#include <vector>

namespace zun {

Api &api() {
    static Api a{};
    return a;
}

// ------------------------------------------------------------- the image pool

namespace {

class Pool {
public:
    Image *take() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!spare_.empty()) {
                Image *image = spare_.back();
                spare_.pop_back();
                return image;
            }
        }
        auto *image = new Image;
        api().image_made(image->bytes);
        return image;
    }
    bool give_back(Image *image) {
        std::lock_guard<std::mutex> lock(mutex_);
        spare_.push_back(image);
        return loops_ == 0 && spare_.size() > kept;
    }
    void trim() {
        std::vector<Image *> extra;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            while (spare_.size() > kept) {
                extra.push_back(spare_.back());
                spare_.pop_back();
            }
        }
        for (Image *image : extra) {
            api().image_destroyed(image->bytes);
            delete image;
        }
    }
    void loops(int change) {
        std::lock_guard<std::mutex> lock(mutex_);
        loops_ += change;
    }

private:
    static constexpr std::size_t kept = 3;
    std::mutex mutex_;
    std::vector<Image *> spare_;
    int loops_ = 0;
};

Pool &pool() {
    static Pool *p = new Pool;  // frames may die up to the interpreter's very end
    return *p;
}

}  // namespace

Image *images::take() { return pool().take(); }
bool images::give_back(Image *image) { return pool().give_back(image); }
void images::trim() { pool().trim(); }
void images::loops(int change) { pool().loops(change); }

// ------------------------------------------------------------------ the core

void Acquisition::let_go() {
    if (result_) api().result_destroyed(result_->bytes);
    delete result_;
    result_ = nullptr;
}

Pass Acquisition::pass(Mailbox &mailbox, unsigned wait_ms, bool last) {
    const Api &a = api();
    if (!result_) {
        auto *made = new Storage;
        a.result_made(made->bytes);
        result_ = made;
    }
    Pass pass;
    if (a.retrieve(camera_, wait_ms, result_->bytes, last ? a.throw_on_timeout : a.return_on_timeout)) {
        struct GiveBack {  // the camera's buffer goes back whatever happens
            const Api &a;
            Storage *result;
            ~GiveBack() { a.result_released(result->bytes); }
        };
        {
            GiveBack back{a, result_};
            pass = convert(result_->bytes);
        }
        pass.retrieved = true;
        if (pass.image) {
            if (Image *older = mailbox.deposit(pass.image, Mailbox::Clock::now())) images::give_back(older);
            pass.image = nullptr;
        }
    }
    pass.grabbing = a.is_grabbing(camera_);
    images::trim();
    return pass;
}

Pass Acquisition::convert(const void *result) {
    const Api &a = api();
    Pass pass;
    pass.succeeded = a.grab_succeeded(a.result_data(result));  // a result without data raises
    if (!pass.succeeded) return pass;
    Image *image = images::take();
    try {
        a.convert(converter_, image->bytes + a.reusable, a.result_image(result));
    } catch (...) {
        images::give_back(image);
        throw;
    }
    if (bgr_frame(*image)) {
        pass.image = image;
    } else {
        images::give_back(image);
        pass.other_format = true;
    }
    return pass;
}

bool bgr_frame(Image &image) {
    const Api &a = api();
    if (a.pixel_type(image.bytes) != a.bgr8) return false;
    std::size_t size = a.image_size(image.bytes);
    std::ptrdiff_t rows = a.height(image.bytes), columns = a.width(image.bytes);
    bool whole = rows > 0 && columns > 0 && columns <= PTRDIFF_MAX / 3 / rows &&
                 size == static_cast<std::size_t>(rows * columns * 3);
    if (!whole || !(image.pixels = a.buffer(image.bytes))) return false;
    image.rows = rows;
    image.columns = columns;
    return true;
}

}  // namespace zun
