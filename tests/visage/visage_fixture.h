#ifndef VISAGE_FIXTURE_H
#define VISAGE_FIXTURE_H

// A model directory for the face detector, frames and pictures built from
// the committed photographs, and a detector that lives for a whole suite so
// that the shared detection model is created once.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "IFaceDetector.h"
#include "img_decode.h"
#include "visage_models.h"

namespace visage_test {

using visage_models::NetFace;
using visage_models::YvuFrame;

class ScratchDir {
public:
    ScratchDir()
    {
        char tmpl[] = "/tmp/visage_test.XXXXXX";
        const char* made = mkdtemp(tmpl);
        path_ = made != nullptr ? made : "";
    }
    ~ScratchDir()
    {
        if (!path_.empty())
            std::system(("rm -rf '" + path_ + "'").c_str());
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Where the astronaut photograph goes in a 1920x1080 frame.
constexpr int kPhotoX = 600, kPhotoY = 300;
// The astronaut's face in the photograph.
constexpr float kFaceX1 = 175, kFaceY1 = 60, kFaceX2 = 275, kFaceY2 = 170;

// The detection network's faces: the astronaut of a 1920x1080 frame (scale 6)
// first, then 31 faces on grey ground in three rows below it, scores falling.
inline std::vector<NetFace> NetFaces()
{
    std::vector<NetFace> faces;
    faces.push_back({(kFaceX1 + kPhotoX) / 6, (kFaceY1 + kPhotoY) / 6, (kFaceX2 + kPhotoX) / 6,
                     (kFaceY2 + kPhotoY) / 6, 0.99f});
    for (int i = 0; i < 31; ++i) {
        const float x = float(4 + 22 * (i % 14)), y = float(100 + 25 * (i / 14));
        faces.push_back({x, y, x + 16, y + 16, 0.9f - 0.005f * float(i)});
    }
    return faces;
}

// The hallway model's faces, 180x320 network pixels.
inline std::vector<NetFace> HallwayFaces()
{
    return {{60, 100, 100, 140, 0.95f}, {20, 250, 52, 282, 0.8f}};
}

// The model directory of the test process, written once.
inline const std::string& ModelDir()
{
    static ScratchDir dir;
    static const std::string error = visage_models::WriteModelDir(dir.path(), NetFaces(), HallwayFaces());
    EXPECT_EQ(error, "");
    return dir.path();
}

inline std::string DataPath(const char* name)
{
    return std::string(ZV_SOURCE_DIR) + "/tests/data/" + name;
}

struct Picture {
    explicit Picture(const char* name) : img(imread(DataPath(name).c_str())) {}
    ~Picture() { free_img(img); }
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;
    bool ok() const { return img != nullptr && img->data != nullptr && img->channels == 3; }
    IMAGE_* img;
};

// A 1920x1080 grey frame with the astronaut photograph at (kPhotoX, kPhotoY).
inline std::unique_ptr<YvuFrame> AstronautFrame(uint64_t pts)
{
    auto frame = std::make_unique<YvuFrame>(1920, 1080, pts);
    Picture photo("astronaut.png");
    EXPECT_TRUE(photo.ok());
    if (photo.ok())
        frame->Paint(photo.img->data, photo.img->width, photo.img->height, kPhotoX, kPhotoY);
    return frame;
}

// How often `what` occurs in `text`.
inline size_t Occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Time stamps far apart from every earlier frame of the process, so that each
// test starts with a detection.
inline uint64_t FreshPts()
{
    static uint64_t next = 1000000000;
    next += 1000000000;
    return next;
}

struct DetectorDeleter {
    void operator()(IFaceDetector* d) const
    {
        IFaceDetector* p = d;
        Destroy(p);
    }
};
using DetectorPtr = std::unique_ptr<IFaceDetector, DetectorDeleter>;

inline IFaceDetectorEx* Ex(const DetectorPtr& d)
{
    return static_cast<IFaceDetectorEx*>(d.get());
}

// A detector initialised on the test model directory; null after a failure.
inline DetectorPtr NewDetector(const std::string& dir = ModelDir())
{
    DetectorPtr d(Create(IFaceDetector::MODE_NNIE_DEFAULT));
    if (d == nullptr || Ex(d)->Init(nullptr, nullptr, dir.c_str()) != 0)
        return DetectorPtr();
    return d;
}

inline std::list<FaceResult> Detect(const DetectorPtr& d, const YvuFrame& frame)
{
    std::list<FaceResult> faces;
    const int n = Ex(d)->DoDetect(&frame.frame, 0, faces);
    EXPECT_EQ(n, int(faces.size()));
    return faces;
}

// A suite whose detector keeps the shared models loaded throughout.
class WithKeeper : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        keeper_ = new DetectorPtr(NewDetector());
        ASSERT_NE(keeper_->get(), nullptr);
    }
    static void TearDownTestSuite()
    {
        delete keeper_;
        keeper_ = nullptr;
    }
    static const DetectorPtr& keeper() { return *keeper_; }

private:
    static inline DetectorPtr* keeper_ = nullptr;
};

} // namespace visage_test

#endif // VISAGE_FIXTURE_H
