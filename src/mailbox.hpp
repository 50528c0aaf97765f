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
    // nobody took.  It also sets when the grab thread must take the GIL
    // itself, should nobody take the image: at once while nobody has asked
    // lately (within three frame intervals); else half a frame interval on,
    // so that the image is out before the next one comes; but a whole
    // interval on (so that a newer image takes its place first) while
    // winning the GIL costs the grab thread more than a quarter of one:
    // threads busy in Python hold it, and a frame waited for so long is no
    // fresher than the next one an asking thread takes.  The interval is the
    // pace of the deposits, up to 100 ms.
    Image *deposit(Image *image, Clock::time_point now) {
        if (last_ != Clock::time_point())
            interval_ = std::min<Clock::duration>(
                interval_ == Clock::duration() ? now - last_ : (3 * interval_ + (now - last_)) / 4, longest);
        last_ = now;
        unsigned asks = asks_.load(std::memory_order_relaxed);
        if (asks != asks_seen_) {
            asks_seen_ = asks;
            asked_ = now;
        }
        bool asking = asked_ != Clock::time_point() && now - asked_ < 3 * interval_;
        due_ = !asking ? now : now + (4 * gil_wait_ < interval_ ? interval_ / 2 : interval_);
        return slot_.exchange(image, std::memory_order_acq_rel);
    }
    // The grab thread: how long it waited for the GIL the last time.
    void waited_for_gil(Clock::duration wait) { gil_wait_ = (3 * gil_wait_ + wait) / 4; }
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
    static constexpr Clock::duration longest = std::chrono::milliseconds(100);
    unsigned asks_seen_ = 0;
    Clock::time_point last_, due_, asked_;
    Clock::duration interval_{}, gil_wait_{};
};

}  // namespace zun
