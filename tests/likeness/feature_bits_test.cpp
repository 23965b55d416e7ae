// A fixed face gives the same feature bits on every instruction set: the
// picture road (cascade, alignment, feature network) and the frame road
// (landmark network on a frame, alignment from its planes, feature network)
// against bits recorded from the x86-64 build. CTest runs this once per set
// of the machine (ZV_NCNN_ISA), natively and in the ARM build under the
// emulator, so a gallery enrolled on a PC holds the camera's features.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "IFaceMatcher.h"
#include "img_decode.h"
#include "likeness_model_dir.h"
#include "visage_models.h"

namespace {

// One road's expected output: the raw bits of trailer[0] and a hash of the feature values, both
// compared exactly rather than within a tolerance.
struct Recorded {
    uint32_t squared_length; // trailer[0], a float's bits
    uint64_t hash;           // FNV-1a of the 512 values' bytes
};

// astronaut.png, its face at (175, 60) - (275, 170).
const Recorded kPictureRoad = {0x458264a1u, 0xc3f603a3866230e3ull};
const Recorded kFrameRoad = {0x458b37f5u, 0x5fdf1d9a5ea24429ull};

// 64-bit FNV-1a. It starts from the offset basis, then for each byte XORs the byte in and
// multiplies by the FNV prime, so a single differing bit in any value almost surely changes the
// hash.
uint64_t Fnv1a(const void* data, size_t n)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    uint64_t h = 14695981039346656037ull;
    for (size_t i = 0; i < n; ++i)
        h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

class FeatureBits : public testing::Test {
protected:
    // Builds a fresh temporary model directory with WriteModelDir, where an empty return means
    // success, and initialises a matcher on it. The picture is decoded once into rgb_ as tightly
    // packed RGB.
    void SetUp() override
    {
        char tmpl[] = "/tmp/likeness_bits.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(likeness_model_dir::WriteModelDir(dir_), "");
        matcher_ = Create(IFaceMatcher::MODE_NNIE_DEFAULT);
        ASSERT_NE(matcher_, nullptr);
        testing::internal::CaptureStdout();
        const int init = static_cast<IFaceMatcherEx*>(matcher_)->Init(nullptr, nullptr, dir_.c_str());
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(init, 0);
        IMAGE_* img = imread((std::string(ZV_SOURCE_DIR) + "/tests/data/astronaut.png").c_str());
        ASSERT_NE(img, nullptr);
        // The decoded picture must have three channels, since the code below feeds it both as
        // packed RGB and to frame painting.
        ASSERT_EQ(img->channels, 3);
        w_ = img->width;
        h_ = img->height;
        rgb_.assign(img->data, img->data + size_t(w_) * h_ * 3);
        free_img(img);
    }
    void TearDown() override
    {
        if (matcher_ != nullptr) {
            testing::internal::CaptureStdout();
            Destroy(matcher_);
            testing::internal::GetCapturedStdout();
        }
        // Removes the feature model, the O-Net model and alg_config, then the directory itself,
        // which rmdir removes only once it is empty.
        for (const char* f : {likeness_model_dir::kFeatureModelFile, likeness_model_dir::kOnetModelFile,
                              likeness_model_dir::kAlgConfigFile})
            remove((dir_ + "/" + f).c_str());
        rmdir(dir_.c_str());
    }

    static void Check(const std::vector<uint8_t>& buf, const Recorded& expected)
    {
        FaceFeature f;
        // The first entry's feature starts after the 16-byte result header. memcpy copies it into
        // an aligned local instead of reading it in place inside the byte buffer.
        memcpy(&f, buf.data() + 16 + offsetof(FeatureEntry, feature), sizeof f);
        const uint64_t hash = Fnv1a(f.feature, sizeof f.feature);
        float length = 0.f;
        memcpy(&length, &f.trailer[0], sizeof length);
        EXPECT_EQ(f.trailer[0], expected.squared_length) << "squared length " << length;
        EXPECT_EQ(hash, expected.hash) << std::hex << "hash 0x" << hash << ", values " << f.feature[0] << " "
                                       << f.feature[1] << " " << f.feature[2] << " " << f.feature[3];
        // On a mismatch, the new pair is printed in initializer form, ready to replace the
        // Recorded constant when a change of bits is intended.
        if (f.trailer[0] != expected.squared_length || hash != expected.hash)
            printf("this run gives {0x%08xu, 0x%016llxull}\n", f.trailer[0], static_cast<unsigned long long>(hash));
    }

    std::string dir_;
    IFaceMatcher* matcher_ = nullptr;
    int w_ = 0, h_ = 0;
    std::vector<uint8_t> rgb_;
};

// Room for the 16-byte header and exactly one 2180-byte entry.
enum { kResultBytes = 16 + 2180 };

TEST_F(FeatureBits, PictureRoad)
{
    Img_Packed image = {IMG_PACKED_RGB, w_, h_, rgb_.data()};
    std::vector<uint8_t> buf(kResultBytes, 0);
    testing::internal::CaptureStdout();
    const int found = matcher_->ExtractFeature(&image, nullptr,
                                               static_cast<FeatureResult*>(static_cast<void*>(buf.data())),
                                               int(buf.size()));
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(found, 1);
    Check(buf, kPictureRoad);
}

TEST_F(FeatureBits, FrameRoad)
{
    const int left = 200, top = 40;
    visage_models::YvuFrame frame(1024, 720, 0);
    ASSERT_TRUE(frame.ok());
    // The photograph is painted at (200, 40), so its face at (175, 60) lands at (375, 100) in the
    // frame, which is the record given below.
    frame.Paint(rgb_.data(), w_, h_, left, top);
    FaceResult face;
    memset(&face, 0, sizeof face);
    face.x = 175 + left;
    face.y = 60 + top;
    face.w = 100;
    face.h = 110;
    std::list<FaceResult> faces = {face};
    std::vector<uint8_t> buf(kResultBytes, 0);
    testing::internal::CaptureStdout();
    const int failed = static_cast<IFaceMatcherEx*>(matcher_)->ExtractFeature(
        &frame.frame, &faces, static_cast<FeatureResult*>(static_cast<void*>(buf.data())), unsigned(buf.size()));
    testing::internal::GetCapturedStdout();
    // A return of 0 only means the face did not fail. The count confirms its entry was written
    // before the bits are checked.
    ASSERT_EQ(failed, 0);
    ASSERT_EQ(static_cast<FeatureResult*>(static_cast<void*>(buf.data()))->count, 1u);
    Check(buf, kFrameRoad);
}

} // namespace
