// The one slot between the grab thread and whoever publishes its frames.
//
// The grab thread leaves each converted frame's image here and goes on; an
// older image that nobody took goes back to the pool (newest wins).  Whoever
// holds the GIL first publishes it: a thread that asks for the frame takes it
// with the GIL it already holds; the grab thread takes the GIL itself when
// nobody has taken the image soon enough.  Free of Python.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>

namespace zun {

struct Image;

class Mailbox {
public:
    using Clock = std::chrono::steady_clock;

    // The grab thread: leaves the newest image; returns the older one that
    // nobody took.  From the pace of the deposits it sets when it must take
    // the GIL itself: at once while nobody has asked since the last deposit,
    // else half a frame interval on, so that the image is out before the next
    // one comes (at most 50 ms on, for a slow camera).
    Image *deposit(Image *image, Clock::time_point now) {
        if (last_ != Clock::time_point())
            interval_ = interval_ == Clock::duration() ? now - last_ : (3 * interval_ + (now - last_)) / 4;
        last_ = now;
        unsigned asks = asks_.load(std::memory_order_relaxed);
        due_ = asks == asks_seen_ ? now : now + std::min<Clock::duration>(interval_ / 2, std::chrono::milliseconds(50));
        asks_seen_ = asks;
        return slot_.exchange(image, std::memory_order_acq_rel);
    }
    // The grab thread: when an image waits, the time by which it must be out.
    bool waiting() const { return slot_.load(std::memory_order_acquire) != nullptr; }
    Clock::time_point due() const { return due_; }

    // Whoever publishes, with the GIL: the image that waits, if any.
    Image *take() { return slot_.exchange(nullptr, std::memory_order_acq_rel); }

    // The threads that ask, counted so that the grab thread knows whether to
    // leave them the next image.
    void asked() { asks_.fetch_add(1, std::memory_order_relaxed); }

    // Anyone: the grab thread is to take the GIL before its next retrieval
    // (a stop, a new converter, an attribute found changed, a diagnostic
    // line due, an error an asking thread met).  The grab thread: whether it
    // was, which it answers once.
    void call_in() { called_.store(true, std::memory_order_release); }
    bool called() { return called_.exchange(false, std::memory_order_acq_rel); }

private:
    std::atomic<Image *> slot_{nullptr};
    std::atomic<unsigned> asks_{0};
    std::atomic<bool> called_{false};
    // The grab thread's own.
    unsigned asks_seen_ = 0;
    Clock::time_point last_, due_;
    Clock::duration interval_{};
};

}  // namespace zun
