/*
 * Pins the memory layout of the records shared with the host application: static asserts fix sizes
 * and field offsets at compile time, and two tests write fields through the structs, copy the
 * bytes out and read them back at the asserted positions. Img_Packed's size and data offset are
 * checked only where pointers are 32 bits wide.
 */
#include "img_types.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

// The offsets below are the binary contract with the host application.
static_assert(sizeof(Img_Frame) == 88, "Img_Frame size");
static_assert(offsetof(Img_Frame, u32Width) == 0, "");
static_assert(offsetof(Img_Frame, u32Height) == 4, "");
static_assert(offsetof(Img_Frame, enPixelFormat) == 8, "");
static_assert(offsetof(Img_Frame, u32Stride) == 12, "");
static_assert(offsetof(Img_Frame, u64PhyAddr) == 24, "");
static_assert(offsetof(Img_Frame, u64VirAddr) == 48, "");
static_assert(offsetof(Img_Frame, s16OffsetTop) == 72, "");
static_assert(offsetof(Img_Frame, s16OffsetRight) == 78, "");
static_assert(offsetof(Img_Frame, u64PTS) == 80, "");

static_assert(sizeof(Img_Border) == 16, "Img_Border size");
static_assert(offsetof(Img_Border, bottom) == 12, "");

static_assert(offsetof(Img_Packed, format) == 0, "");
static_assert(offsetof(Img_Packed, width) == 4, "");
static_assert(offsetof(Img_Packed, height) == 8, "");
#if UINTPTR_MAX == 0xFFFFFFFFu
// With 4-byte pointers, three 4-byte fields put the data pointer at 12 and make the record 16
// bytes.
static_assert(sizeof(Img_Packed) == 16, "Img_Packed size on the camera");
static_assert(offsetof(Img_Packed, data) == 12, "");
#endif

static_assert(sizeof(FaceResult) == 100, "FaceResult size");
static_assert(offsetof(FaceResult, id) == 0, "");
static_assert(offsetof(FaceResult, x) == 4, "");
static_assert(offsetof(FaceResult, h) == 16, "");
static_assert(offsetof(FaceResult, reserved0) == 20, "");
static_assert(offsetof(FaceResult, landmarks) == 28, "");
static_assert(offsetof(FaceResult, reserved1) == 68, "");
static_assert(offsetof(FaceResult, eye_distance) == 76, "");
static_assert(offsetof(FaceResult, pose_score) == 80, "");
static_assert(offsetof(FaceResult, det_score) == 81, "");
static_assert(offsetof(FaceResult, size_pose_score) == 88, "");
static_assert(offsetof(FaceResult, reserved4) == 92, "");

namespace {

// Reads a value in the host's byte order from any offset; memcpy needs no alignment.
template <typename T>
T ReadAt(const unsigned char* bytes, size_t offset)
{
    T v;
    std::memcpy(&v, bytes + offset, sizeof v);
    return v;
}

TEST(Records, FrameFieldsReadBackFromTheirBytePositions)
{
    Img_Frame frame;
    std::memset(&frame, 0xA5, sizeof frame); // the reserved word may hold anything
    frame.u32Width = 1920;
    frame.u32Height = 1080;
    frame.u64PTS = 40000;
    // u64VirAddr starts at 48, so element 1 sits at 56; s16OffsetLeft is read at 76, between the
    // top offset at 72 and the right one at 78.
    frame.u64VirAddr[1] = 0x1122334455667788ull;
    frame.s16OffsetLeft = -3;

    unsigned char bytes[sizeof frame];
    std::memcpy(bytes, &frame, sizeof frame);
    EXPECT_EQ(ReadAt<uint32_t>(bytes, 0), 1920u);
    EXPECT_EQ(ReadAt<uint32_t>(bytes, 4), 1080u);
    EXPECT_EQ(ReadAt<uint64_t>(bytes, 80), 40000u);
    EXPECT_EQ(ReadAt<uint64_t>(bytes, 56), 0x1122334455667788ull);
    EXPECT_EQ(ReadAt<int16_t>(bytes, 76), -3);
}

TEST(Records, FaceResultFieldsSitAtTheirBytePositions)
{
    FaceResult face;
    std::memset(&face, 0, sizeof face);
    // landmarks starts at 28 and holds int32 pairs, so [4][1] is element 9: 28 + 9 x 4 = 64.
    face.landmarks[4][1] = 77;
    face.eye_distance = 41;
    face.det_score = 99;
    face.size_pose_score = 0.5f;

    unsigned char bytes[sizeof face];
    std::memcpy(bytes, &face, sizeof face);
    EXPECT_EQ(ReadAt<int32_t>(bytes, 64), 77);
    EXPECT_EQ(ReadAt<int16_t>(bytes, 76), 41);
    EXPECT_EQ(bytes[81], 99);
    EXPECT_EQ(ReadAt<float>(bytes, 88), 0.5f);
}

} // namespace
