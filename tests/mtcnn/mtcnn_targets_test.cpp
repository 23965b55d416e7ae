// The cascade gives the same faces on every target: the table holds what the
// x86-64 release build finds with its AVX2 fast path and the networks'
// default options (inner-product weights in half precision). Boxes and
// scores must match exactly on every instruction set (the NEON build fuses
// the same multiply-adds and sums in the same order); landmarks, which the
// generic paths and unoptimised builds may move in the last bits, within the
// float tolerance of the ncnn tests.
#include <gtest/gtest.h>

#include <cmath>

#include "kernels.h"
#include "mtcnn_probe.h"

namespace {

namespace k = ncnn::kernel;

struct Expected {
    const char* file;
    float pnet_threshold; // the settings the face libraries use for a picture of its size
    int min_face;
    int x1, y1, x2, y2;
    float score;
    float landmarks[10];
};

const Expected kFaces[] = {
    {"astronaut.png", 0.7f, 40, 167, 58, 283, 175, 0x1.ffae0ap-1f,
     {203.512634f, 246.736526f, 224.3013f, 202.102844f, 244.86322f, 100.727219f, 103.568649f, 127.580025f,
      139.980911f, 141.741089f}},
    {"grace_hopper.jpg", 0.9f, 120, 135, 102, 372, 339, 0x1.ff3386p-1f,
     {219.520874f, 312.722748f, 275.613647f, 226.536926f, 309.340973f, 187.316315f, 184.021576f, 233.305664f,
      277.679382f, 275.491547f}},
};

// The fast-versus-reference tolerance of the ncnn tests: 1e-4, absolute or relative.
bool Close(float a, float b)
{
    const float diff = std::fabs(a - b);
    return diff <= 1e-4f || diff <= 1e-4f * std::fabs(b);
}

TEST(MtcnnTargets, LargestFaceIsTheSameOnEveryInstructionSet)
{
    const k::Isa saved = k::active_isa();
    for (k::Isa isa : k::available_isas()) {
        ASSERT_TRUE(k::set_isa(isa));
        for (const Expected& e : kFaces) {
            SCOPED_TRACE(testing::Message() << e.file << " isa " << static_cast<int>(isa));
            ncnn::Mat picture = LoadPicture(e.file);
            ASSERT_FALSE(picture.empty());
            MTCNN mtcnn;
            mtcnn.SetThresholds(e.pnet_threshold, 0.8f, 0.8f);
            mtcnn.SetMinFaceSize(e.min_face);
            Bbox face;
            mtcnn.DetectLargestFace(picture, &face);
            EXPECT_EQ(face.x1, e.x1);
            EXPECT_EQ(face.y1, e.y1);
            EXPECT_EQ(face.x2, e.x2);
            EXPECT_EQ(face.y2, e.y2);
            EXPECT_EQ(face.score, e.score);
            for (int i = 0; i < 10; ++i)
                EXPECT_TRUE(Close(face.landmarks[i], e.landmarks[i]))
                    << "landmark " << i << ": " << face.landmarks[i] << " vs " << e.landmarks[i];
        }
    }
    k::set_isa(saved);
}

} // namespace
