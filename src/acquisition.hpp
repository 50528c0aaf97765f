// The acquisition core: one pass of the grab loop through the SDK's own
// C++ libraries, free of Python and run with the GIL let go of.  Retrieve
// the next grab result, test its success, convert a successful one into one
// of the module's pooled images, give the result back to the SDK, and leave
// the image in the mailbox.  A camera buffer is held only from its retrieval
// to the end of its conversion, so the camera always has its buffers to fill.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "mailbox.hpp"

namespace zun {

// Room for one of the SDK's objects that the module makes itself (a grab
// result pointer, an image): at least twice what its constructor was seen
// to write, as their classes export no size.
struct alignas(16) Storage {
    static constexpr std::size_t room = 256;
    static constexpr unsigned char pattern = 0xA5;
    unsigned char bytes[room];
    Storage() { std::memset(bytes, pattern, room); }
    // How far into the storage the object reaches: its last byte that is not
    // the pattern.
    std::size_t reach() const {
        std::size_t n = room;
        while (n && bytes[n - 1] == pattern) --n;
        return n;
    }
    bool within_half() const { return reach() <= room / 2; }
};

// The SDK's calls that a pass makes, as its libraries export them; resolved
// once per process (sdk_abi.cpp), unchanged afterwards.
struct Api {
    bool (*is_grabbing)(const void *camera);
    bool (*retrieve)(void *camera, unsigned timeout_ms, void *result, int timeout_handling);
    void (*result_made)(void *result);
    void (*result_destroyed)(void *result);
    void (*result_released)(void *result);
    void *(*result_assigned)(void *result, const void *from);
    const void *(*result_data)(const void *result);  // operator->(): raises for a result without data
    bool (*grab_succeeded)(const void *data);         // CGrabResultData::GrabSucceeded() const
    const void *(*result_image)(const void *result);  // operator IImage&()
    void (*convert)(void *converter, void *reusable_image, const void *image);
    void (*image_made)(void *image);
    void (*image_destroyed)(void *image);
    void *(*buffer)(void *image);
    std::size_t (*image_size)(const void *image);
    std::uint32_t (*width)(const void *image);
    std::uint32_t (*height)(const void *image);
    std::int64_t (*pixel_type)(const void *image);  // an enumeration, returned in a full register
    std::ptrdiff_t reusable;                        // where a CPylonImage's IReusableImage lies in it
    std::int64_t bgr8;                              // the SDK's value of BGR 8-bit packed
    int throw_on_timeout, return_on_timeout;        // the SDK's TimeoutHandling values
};
Api &api();

// One of the module's images: a Pylon::CPylonImage in storage of the
// module's, and where its BGR frame lies once a conversion has made one.
struct Image : Storage {
    void *pixels = nullptr;
    std::ptrdiff_t rows = 0, columns = 0;
};

// The images whose frames have died, kept for the next conversions (same
// size, no new buffer).  A few are kept; trim frees the rest.  Images are
// made and freed with the GIL let go of.
namespace images {
Image *take();  // a spare image, or a new one
// Back to the pool.  True when spares beyond the few kept wait to be freed
// and no grab loop runs to do it.
bool give_back(Image *image);
void trim();
void loops(int change);  // a grab loop starts (+1) or ends (-1)
}  // namespace images

// What one pass found.
struct Pass {
    bool retrieved = false;     // a result came within the wait
    bool succeeded = false;     // and it carries an image
    bool other_format = false;  // which converted into no BGR 8-bit frame
    bool grabbing = true;       // the camera's answer for the next pass
    Image *image = nullptr;     // the frame's image, from convert (pass deposits it)
};

// One camera's acquisition, on the SDK's camera and converter objects.
class Acquisition {
public:
    Acquisition() = default;
    Acquisition(const Acquisition &) = delete;
    Acquisition &operator=(const Acquisition &) = delete;
    ~Acquisition() { let_go(); }

    void aim(void *camera, void *converter) {
        camera_ = camera;
        converter_ = converter;
    }

    // Retrieve the next result, waiting at most `wait_ms` (when `last`, a
    // result that does not come raises the SDK's time-out error), test it,
    // convert it into a pooled image, give the result back, deposit the
    // image in `mailbox` (an older one nobody took goes back to the pool),
    // and ask whether the camera still grabs.  The SDK's errors pass.
    Pass pass(Mailbox &mailbox, unsigned wait_ms, bool last);

    // The success test and the conversion of the grab result pointer at
    // `result`, which stays the caller's; the image, if any, is the caller's.
    Pass convert(const void *result);
    bool grabbing() const { return api().is_grabbing(camera_); }
    // Frees the grab result pointer (no result is held between passes).
    void let_go();

private:
    void *camera_ = nullptr, *converter_ = nullptr;
    Storage *result_ = nullptr;  // the one grab result pointer, empty between passes
};

// True when the converted image holds one whole BGR 8-bit packed frame,
// whose place it then notes.
bool bgr_frame(Image &image);

}  // namespace zun
