#ifndef IMAGE_RESULT_H
#define IMAGE_RESULT_H

// Per-frame results of the object detector, read by the analytics engine.
// They cross the library boundary by reference, so host and library must be
// built against these declarations and the same standard library. The sizes
// below hold on the 32-bit camera, where a std::vector is three pointers.

#include <stdint.h>

#include <vector>

// A box in video pixels, with one reserved word.
struct BoxResult {
    int32_t x = 0;
    int32_t y = 0;
    int32_t w = 0;
    int32_t h = 0;
    int32_t reserved = 0;
};

// Head of every result: 68 bytes on the camera.
struct DetResult {
    int32_t x = 0; // box in video pixels
    int32_t y = 0;
    int32_t w = 0;
    int32_t h = 0;
    int32_t score = 0; // 0-100
    BoxResult old_box; // the track's box 20 updates earlier (the tracker's); zero when untracked
    uint32_t reserved0 = 0;
    int32_t track_id = 0; // 0 when the result is not tracked
    std::vector<float> aux_values; // always empty
    uint32_t reserved1[2] = {0, 0};
};

struct CarResult : DetResult {};
struct BikeResult : DetResult {};

// 220 bytes on the camera: the head and a reserved tail that stays zero.
struct PersonResult : DetResult {
    uint8_t person_reserved[152] = {};
};

// 48 bytes on the camera.
struct ImageResult {
    std::vector<CarResult> cars;
    std::vector<PersonResult> persons;
    std::vector<BikeResult> bikes;
    // The caller's own words: saved with each new result and written back
    // with the kept one, never interpreted.
    uint32_t caller_words[3] = {0, 0, 0};
};

// Passed by value to a detection overload that ignores it.
struct SDCState {
    uint32_t reserved = 0;
};

// The camera's layouts; elsewhere only the vectors' size differs.
static_assert(sizeof(BoxResult) == 20, "BoxResult layout");
static_assert(sizeof(SDCState) == 4, "SDCState layout");
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(DetResult) == 68, "DetResult layout");
static_assert(sizeof(CarResult) == 68 && sizeof(BikeResult) == 68, "CarResult and BikeResult layout");
static_assert(sizeof(PersonResult) == 220, "PersonResult layout");
static_assert(sizeof(ImageResult) == 48, "ImageResult layout");
#endif

#endif // IMAGE_RESULT_H
