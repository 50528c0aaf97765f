// The acquisition core, free of Python and run without the GIL: retrieve the
// next grab result, test it, convert it into a pooled image, give the result
// back to the SDK, leave the image in the mailbox.  A camera buffer is held
// only from its retrieval to the end of its conversion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "mailbox.hpp"

namespace zun {

// Room for an SDK object the module makes itself, whose class exports no
// size: twice what its constructor was seen to write over the pattern.
struct alignas(16) Storage {
    static constexpr std::size_t room = 256;
    static constexpr unsigned char pattern = 0xA5;
    unsigned char bytes[room];
    Storage() { std::memset(bytes, pattern, room); }
    std::size_t reach() const {
        std::size_t n = room;
        while (n && bytes[n - 1] == pattern) --n;
        return n;
    }
    bool within_half() const { return reach() <= room / 2; }
};

// The SDK's calls of a pass, resolved once per process (sdk_abi.cpp).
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

// A Pylon::CPylonImage of the module's, and where its BGR frame lies.
struct Image : Storage {
    void *pixels = nullptr;
    std::ptrdiff_t rows = 0, columns = 0;
};

// Spare images of dead frames, for the next conversions; trim frees all but a few.
namespace images {
Image *take();                 // a spare image, or a new one
bool give_back(Image *image);  // true when spares wait and no grab loop runs to free them
void trim();
void loops(int change);  // a grab loop starts (+1) or ends (-1)
}  // namespace images

struct Pass {
    bool retrieved = false, succeeded = false;
    bool other_format = false;  // a successful grab converted into no BGR 8-bit frame
    bool grabbing = true;       // the camera's answer for the next pass
    Image *image = nullptr;     // the frame's image, from convert (pass deposits it)
};

class Acquisition {
public:
    ~Acquisition() { let_go(); }

    void aim(void *camera, void *converter) {
        camera_ = camera;
        converter_ = converter;
    }
    // Retrieves the next result, waiting at most `wait_ms` (when `last`, a
    // result that does not come raises the SDK's time-out), tests it,
    // converts it, gives it back, deposits the image; asks IsGrabbing.
    Pass pass(Mailbox &mailbox, unsigned wait_ms, bool last);
    Pass convert(const void *result);  // test and conversion of the caller's result pointer
    bool grabbing() const { return api().is_grabbing(camera_); }
    void let_go();  // frees the grab result pointer

private:
    void *camera_ = nullptr, *converter_ = nullptr;
    Storage *result_ = nullptr;  // the one grab result pointer, empty between passes
};

}  // namespace zun
