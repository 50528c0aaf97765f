// The one slot between the grab thread, which leaves each converted frame's
// image here and goes on (an older one nobody took goes back to the pool),
// and whoever holds the GIL first and publishes it: a thread that asks, or
// the grab thread once the image is due.  Free of Python.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>

namespace zun {

struct Image;

class Mailbox {
public:
    using Clock = std::chrono::steady_clock;

    // The grab thread: leaves the newest image, returns the one nobody took.
    // The image is due at once while nobody has asked within three frame
    // intervals; else half an interval on (out before the next comes); but a
    // whole one on (a newer takes its place first) while winning the GIL
    // costs the grab thread more than a quarter of one: it would stop
    // acquiring that long.  The interval: the deposits' pace, up to 100 ms.
    Image *deposit(Image *image, Clock::time_point now) {
        if (last_ != Clock::time_point())
            interval_ = std::min(interval_ == Clock::duration() ? now - last_ : (3 * interval_ + now - last_) / 4,
                                 Clock::duration(std::chrono::milliseconds(100)));
        last_ = now;
        if (unsigned asks = asks_.load(std::memory_order_relaxed); asks != asks_seen_) {
            asks_seen_ = asks;
            asked_ = now;
        }
        bool asking = asked_ != Clock::time_point() && now - asked_ < 3 * interval_;
        due_ = !asking ? now : now + (4 * gil_wait_ < interval_ ? interval_ / 2 : interval_);
        return slot_.exchange(image, std::memory_order_acq_rel);
    }
    bool waiting() const { return slot_.load(std::memory_order_acquire) != nullptr; }
    Clock::time_point due() const { return due_; }
    // The grab thread: how long it waited for the GIL the last time.
    void waited_for_gil(Clock::duration wait) { gil_wait_ = (3 * gil_wait_ + wait) / 4; }

    // Whoever publishes, with the GIL: the image that waits, if any.
    Image *take() { return slot_.exchange(nullptr, std::memory_order_acq_rel); }
    void asked() { asks_.fetch_add(1, std::memory_order_relaxed); }

    // Anyone: the grab thread is to take the GIL before its next retrieval;
    // the grab thread: whether it was, answered once.
    void call_in() { called_.store(true, std::memory_order_release); }
    bool called() { return called_.exchange(false, std::memory_order_acq_rel); }

private:
    std::atomic<Image *> slot_{nullptr};
    std::atomic<unsigned> asks_{0};
    std::atomic<bool> called_{false};
    unsigned asks_seen_ = 0;  // the grab thread's, from here on
    Clock::time_point last_, due_, asked_;
    Clock::duration interval_{}, gil_wait_{};
};

}  // namespace zun
