// The object detector on the accelerator stand-in: factory, set-up and the
// shared model, the frame cycle, orientation switches, tracking and the
// failure paths, with a replayed network that places known objects.

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "hi_comm_vb.h"
#include "ive_image.h"
#include "ive_testing.h"
#include "mpi_vb.h"
#include "model_files.h"
#include "mpp_testing.h"
#include "nnie_objdetector.h"
#include "nnie_testing.h"
#include "objdet_models.h"
#include "util.h"
#include "vb_pools.h"
#include "vb_vgs_testing.h"
#include "visage_models.h"

namespace {

using objdet_models::Entry;
using visage_models::YvuFrame;

// Landscape: a person on the fine layer, a car on the coarse one.
const Entry kPerson = {1, 0, 23, 13, 0.5f, 0.5f, 0, 0, 0.75f, 1, 0, 0};
const Entry kCar = {0, 0, 5, 5, 0.5f, 0.5f, 0, 0, 0.5f, 0, 0, 1};
// Portrait: one bicycle.
const Entry kBike = {1, 1, 10, 30, 0.5f, 0.5f, 0, 0, 0.75f, 0, 1, 0};

class ScratchDir {
public:
    ScratchDir()
    {
        char tmpl[] = "/tmp/objdet_test.XXXXXX";
        const char* made = mkdtemp(tmpl);
        path_ = made != nullptr ? made : "";
    }
    ~ScratchDir()
    {
        if (!path_.empty())
            std::system(("rm -rf '" + path_ + "'").c_str());
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

const std::string& ModelDir()
{
    static ScratchDir dir;
    static const std::string error = objdet_models::WriteModelDir(dir.path(), {kPerson, kCar}, {kBike});
    EXPECT_EQ(error, "");
    return dir.path();
}

// The boxes of the entries above, worked out by hand from the decoding steps.
struct Expected {
    int x, y, w, h;
};
// 960 x 540 video, 736 x 416 network. Person: fine cell (23, 13) of 46 x 26,
// anchor (10, 14): centre (490.43, 280.38), size 13.04 x 18.17.
const Expected kPersonBox = {483, 271, 13, 18};
// Car: coarse cell (5, 5) of 23 x 13, anchor (81, 82): centre (229.57, 228.46),
// size 105.65 x 106.44.
const Expected kCarBox = {176, 175, 105, 106};
// Bicycle, 416 x 736 network: fine cell (10, 30) of 26 x 46, anchor (23, 27).
// In 540 x 960: centre (218.08, 636.52), size 29.86 x 35.22.
const Expected kBikeBox = {203, 618, 29, 35};
// In 540 x 540: centre (218.08, 358.04), size 29.86 x 19.81.
const Expected kSquareBikeBox = {203, 348, 29, 19};

void ExpectBox(const DetResult& r, Expected e, int score)
{
    EXPECT_EQ(r.x, e.x);
    EXPECT_EQ(r.y, e.y);
    EXPECT_EQ(r.w, e.w);
    EXPECT_EQ(r.h, e.h);
    EXPECT_EQ(r.score, score);
}

// Video buffer pools for the scaling, and a check that every detector gave
// back its media memory, blocks, jobs and the shared model.
class Detector : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(ModelDir().empty());
        vb_vgs_testing::Reset();
        ive_testing::Reset();
        nnie_testing::ResetNnieFaults();
        mpp_testing::ResetMmzStats();
        base_blocks_ = mpp_testing::LiveBlockCount();
        base_models_ = nnie_testing::LoadedModelCount();
        ASSERT_EQ(pools_.Start({{736 * 736 * 3 / 2, 4}}), HI_SUCCESS);
    }
    void TearDown() override
    {
        for (IObjDetector*& d : detectors_)
            Destroy(d);
        EXPECT_EQ(NNIE_ObjDetector::active_channel_num, 0);
        for (int slot = 0; slot < 2; ++slot) {
            EXPECT_EQ(NNIE_ObjDetector::pNNIE_MODEL_DETECT[slot], nullptr) << slot;
            EXPECT_EQ(NNIE_ObjDetector::model_users[slot], 0) << slot;
        }
        EXPECT_EQ(nnie_testing::LoadedModelCount(), base_models_);
        EXPECT_EQ(vb_vgs_testing::TakenBlockCount(), 0u);
        EXPECT_EQ(vb_vgs_testing::OpenJobCount(), 0u);
        EXPECT_EQ(pools_.Stop(), HI_SUCCESS);
        EXPECT_EQ(mpp_testing::LiveBlockCount(), base_blocks_) << mpp_testing::LeakReport();
        EXPECT_EQ(mpp_testing::BadFreeCount(), 0u);
        vb_vgs_testing::Reset();
        ive_testing::Reset();
        nnie_testing::ResetNnieFaults();
    }
    // A detector not yet set up, destroyed at the end of the test.
    NNIE_ObjDetector* New()
    {
        IObjDetector* d = Create(static_cast<IObjDetector::DetectorMode>(0x80020001u));
        detectors_.push_back(d);
        return static_cast<NNIE_ObjDetector*>(d);
    }
    NNIE_ObjDetector* Make(int video_w, int video_h, const std::string& dir = ModelDir())
    {
        NNIE_ObjDetector* d = New();
        if (d == nullptr)
            return nullptr;
        EXPECT_EQ(d->Init(nullptr, nullptr, dir.c_str(), video_w, video_h), 0);
        return d;
    }
    std::vector<IObjDetector*> detectors_;
    vb_test::CommonPools pools_;
    size_t base_blocks_ = 0;
    size_t base_models_ = 0;
};

TEST(ObjFactory, AcceptsFourModes)
{
    const struct {
        uint32_t mode;
        bool accepted;
    } cases[] = {{0x80020001u, true},  {0x80060001u, true},  {0x80050001u, true}, {0x80070001u, true},
                 {0x80030001u, false}, {0x80020000u, false}, {0x80040001u, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.mode);
        IObjDetector* d = Create(static_cast<IObjDetector::DetectorMode>(c.mode));
        EXPECT_EQ(d != nullptr, c.accepted);
        if (d == nullptr)
            continue;
        EXPECT_EQ(static_cast<uint32_t>(d->Mode()), c.mode);
        Destroy(d);
        EXPECT_EQ(d, nullptr);
    }
    IObjDetector* none = nullptr;
    Destroy(none);
}

TEST_F(Detector, FreshDetectorRefusesWorkAndLeavesSharedStateAlone)
{
    IObjDetector* d = Create(static_cast<IObjDetector::DetectorMode>(0x80050001u));
    detectors_.push_back(d);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->LastError(), 0);
    EXPECT_STREQ(d->SDKVersion(), "1.2.04b");
    EXPECT_STREQ(d->AlgVersion(), "1.2.04b");
    EXPECT_EQ(d->SetNNIECoreID(3), 0);
    EXPECT_EQ(d->GetNNIECoreID(), 0);
    EXPECT_EQ(d->GetNNIECoreNumber(), 1);
    EXPECT_EQ(d->EnableTracker(static_cast<IObjDetector::TrackerMode>(1), static_cast<IObjDetector::TrackerType>(0)),
              -1);
    EXPECT_EQ(d->TrackReset(0), -1);

    YvuFrame frame(640, 360, 0);
    ImageResult r;
    r.persons.resize(1);
    r.caller_words[0] = 5;
    EXPECT_EQ(d->DoDetect(frame.frame, r), -1);
    EXPECT_EQ(d->DoDetect(frame.frame, r, SDCState{}), 0);
    char path[] = "/nonexistent";
    EXPECT_EQ(d->DoDetect(path, r), -1);
    EXPECT_EQ(r.persons.size(), 1u);
    EXPECT_EQ(r.caller_words[0], 5u);
    EXPECT_EQ(NNIE_ObjDetector::active_channel_num, 0);
}

TEST_F(Detector, GeometryFollowsTheVideoOrientation)
{
    const struct {
        int w, h;
        uint32_t hallway;
        int net_w, net_h, g0w, g0h, g1w, g1h;
    } cases[] = {{1920, 1080, 0, 736, 416, 23, 13, 46, 26},
                 {1080, 1920, 1, 416, 736, 13, 23, 26, 46},
                 {1080, 1080, 0, 736, 416, 23, 13, 46, 26}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        NNIE_ObjDetector* d = Make(c.w, c.h);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->init_status, 0);
        EXPECT_EQ(d->hallway_mode, c.hallway);
        EXPECT_EQ(d->net_w, c.net_w);
        EXPECT_EQ(d->net_h, c.net_h);
        EXPECT_EQ(d->grid_w[0], c.g0w);
        EXPECT_EQ(d->grid_h[0], c.g0h);
        EXPECT_EQ(d->grid_w[1], c.g1w);
        EXPECT_EQ(d->grid_h[1], c.g1h);
        EXPECT_EQ(d->yuv_image.u32Width, static_cast<uint32_t>(c.net_w));
        EXPECT_EQ(d->yuv_image.au64VirAddr[1] - d->yuv_image.au64VirAddr[0], uint64_t(c.net_w) * c.net_h);
        ASSERT_EQ(d->yolo_layers.size(), 2u);
        EXPECT_EQ(d->yolo_layers[0].mask[0], 3);
        EXPECT_EQ(d->yolo_layers[1].mask[0], 0);
        EXPECT_EQ(d->tracker_num, 1);
        EXPECT_EQ(d->tracking_mode, 0);
        EXPECT_EQ(NNIE_ObjDetector::active_channel_num, 1);
        IObjDetector* base = d;
        Destroy(base);
        detectors_.pop_back();
    }
}

// Boxes are scaled to the video size and clipped to it: a size that is not
// positive is refused before anything is set up (INT_MIN once overflowed the
// clipping), and the detector can then be set up with a real one.
TEST_F(Detector, VideoSizeThatIsNotPositiveIsRefused)
{
    const int sizes[][2] = {{INT_MIN, 576}, {704, INT_MIN}, {0, 576}, {704, 0}, {-704, -576}};
    YvuFrame frame(704, 576, 0);
    for (const auto& s : sizes) {
        SCOPED_TRACE(testing::Message() << s[0] << "x" << s[1]);
        IObjDetector* d = Create(static_cast<IObjDetector::DetectorMode>(0x80020001u));
        detectors_.push_back(d);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->Init(nullptr, nullptr, ModelDir().c_str(), s[0], s[1]), -1);
        EXPECT_EQ(NNIE_ObjDetector::active_channel_num, 0);
        EXPECT_EQ(nnie_testing::LoadedModelCount(), base_models_);
        ImageResult r;
        EXPECT_EQ(d->DoDetect(frame.frame, r), -1);
        EXPECT_EQ(d->DoDetect(frame.frame, r), -1);
        EXPECT_TRUE(r.persons.empty());
        EXPECT_EQ(d->Init(nullptr, nullptr, ModelDir().c_str(), 704, 576), 0);
        Destroy(detectors_.back());
        detectors_.pop_back();
    }
}

TEST_F(Detector, SharedModelGoesWithTheLastDetector)
{
    NNIE_ObjDetector* a = Make(1920, 1080);
    NNIE_ObjDetector* b = Make(1920, 1080);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(NNIE_ObjDetector::active_channel_num, 2);
    EXPECT_EQ(nnie_testing::LoadedModelCount(), base_models_ + 1);
    // Initialising again neither counts the detector twice nor sets it up twice.
    EXPECT_EQ(a->Init(nullptr, nullptr, ModelDir().c_str(), 1920, 1080), 0);
    EXPECT_EQ(NNIE_ObjDetector::active_channel_num, 2);
    EXPECT_EQ(NNIE_ObjDetector::model_users[0], 2);
    Destroy(detectors_[0]);
    EXPECT_EQ(NNIE_ObjDetector::active_channel_num, 1);
    EXPECT_NE(NNIE_ObjDetector::pNNIE_MODEL_DETECT[0], nullptr);
    Destroy(detectors_[1]);
    EXPECT_EQ(NNIE_ObjDetector::pNNIE_MODEL_DETECT[0], nullptr);
    EXPECT_EQ(nnie_testing::LoadedModelCount(), base_models_);
    // A third detector loads it again.
    ASSERT_NE(Make(1920, 1080), nullptr);
    EXPECT_NE(NNIE_ObjDetector::pNNIE_MODEL_DETECT[0], nullptr);
    EXPECT_EQ(nnie_testing::LoadedModelCount(), base_models_ + 1);
}

TEST_F(Detector, FailedInitKeepsItsStateAndLeavesNothingBehind)
{
    IObjDetector* d = Create(static_cast<IObjDetector::DetectorMode>(0x80020001u));
    detectors_.push_back(d);
    mpp_testing::FailNthMmzAlloc(1, -1);
    EXPECT_EQ(d->Init(nullptr, nullptr, ModelDir().c_str(), 1920, 1080), 2);
    EXPECT_EQ(static_cast<NNIE_ObjDetector*>(d)->init_status, 2);
    EXPECT_EQ(d->LastError(), 0);
    YvuFrame frame(640, 360, 0);
    ImageResult r;
    EXPECT_EQ(d->DoDetect(frame.frame, r), 2);

    IObjDetector* e = Create(static_cast<IObjDetector::DetectorMode>(0x80020001u));
    detectors_.push_back(e);
    EXPECT_EQ(e->Init(nullptr, nullptr, "/nonexistent", 1920, 1080), 2);
    EXPECT_EQ(static_cast<NNIE_ObjDetector*>(e)->init_status, 3);
    EXPECT_EQ(e->LastError(), 2);
    EXPECT_EQ(NNIE_ObjDetector::active_channel_num, 0);
    EXPECT_EQ(e->DoDetect(frame.frame, r), 3);
    const auto on = static_cast<IObjDetector::TrackerMode>(1);
    const auto type = static_cast<IObjDetector::TrackerType>(0);
    EXPECT_EQ(d->EnableTracker(on, type), -1);
    EXPECT_EQ(e->EnableTracker(on, type), -1);
    EXPECT_EQ(e->TrackReset(0), -1);
    // The holder of the model that did not load is not kept, so the next
    // detector loads the model afresh.
    EXPECT_EQ(NNIE_ObjDetector::pNNIE_MODEL_DETECT[0], nullptr);
    ASSERT_NE(Make(1920, 1080), nullptr);
    EXPECT_EQ(NNIE_ObjDetector::active_channel_num, 1);
    // Both failed detectors can be set up again.
    EXPECT_EQ(d->Init(nullptr, nullptr, ModelDir().c_str(), 1920, 1080), 0);
    EXPECT_EQ(e->Init(nullptr, nullptr, ModelDir().c_str(), 1920, 1080), 0);
    EXPECT_EQ(NNIE_ObjDetector::active_channel_num, 3);
}

using wkbuilder::Bytes;

Bytes Image(const wkbuilder::ModelSpec& spec)
{
    return wkbuilder::BuildModelImage(spec);
}
Bytes Delta(const Bytes& from, const Bytes& to)
{
    return wkbuilder::BuildDelta(wkbuilder::DiffImages(objdet_models::kModelName, from, to));
}
// The detector's network with one of its outputs taken from the other grid.
wkbuilder::ModelSpec OutputOfTheOtherGrid(int net_w, int net_h)
{
    wkbuilder::ModelSpec spec = objdet_models::ModelSpec(net_w, net_h, {});
    std::swap(spec.segments[0].dst[0], spec.segments[0].dst[7]);
    return spec;
}

// Model files that load and set up but hold a network the detector cannot
// run: refused by Init, with nothing set up, and the detector can then be
// set up from a right directory.
TEST_F(Detector, InitRefusesAModelHoldingAnotherNetwork)
{
    const Bytes good = Image(objdet_models::ModelSpec(736, 416, {kPerson, kCar}));
    const Bytes face = visage_models::DetectionModel(320, 180, {});
    const Bytes face_portrait = visage_models::DetectionModel(180, 320, {});
    wkbuilder::ModelSpec thirteen = objdet_models::ModelSpec(736, 416, {});
    thirteen.segments[0].dst.pop_back();
    const Bytes other_grid = Image(OutputOfTheOtherGrid(736, 416));
    const struct {
        const char* what;
        Bytes model, delta;
        int video_w, video_h;
    } cases[] = {
        {"the face detector's model", face, Delta(face, face_portrait), 1920, 1080},
        {"the face detector's portrait model from its delta", face, Delta(face, face_portrait), 1080, 1920},
        {"a delta that leaves the input landscape", good, Delta(good, good), 1080, 1920},
        {"a portrait model with an output of the other grid", good,
         Delta(good, Image(OutputOfTheOtherGrid(416, 736))), 1080, 1920},
        {"thirteen outputs", Image(thirteen), Bytes(), 1920, 1080},
        {"an output of the other grid", other_grid, Bytes(), 1920, 1080},
    };
    YvuFrame frame(960, 540, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        std::vector<model_files::NamedBytes> files = {{objdet_models::kModelName, c.model}};
        if (!c.delta.empty())
            files.push_back({std::string(objdet_models::kModelName) + ".delta", c.delta});
        ASSERT_EQ(model_files::WriteFiles(dir.path(), files), "");

        IObjDetector* d = Create(static_cast<IObjDetector::DetectorMode>(0x80020001u));
        detectors_.push_back(d);
        testing::internal::CaptureStdout();
        const int code = d->Init(nullptr, nullptr, dir.path().c_str(), c.video_w, c.video_h);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(code, 2);
        EXPECT_NE(out.find("SvpSampleOneSegDetCnnInitMem_step2 failed\n"), std::string::npos) << out;
        EXPECT_EQ(d->LastError(), 2);
        EXPECT_EQ(static_cast<NNIE_ObjDetector*>(d)->init_status, 3);
        EXPECT_EQ(NNIE_ObjDetector::active_channel_num, 0);
        EXPECT_EQ(NNIE_ObjDetector::pNNIE_MODEL_DETECT[0], nullptr);
        EXPECT_EQ(NNIE_ObjDetector::pNNIE_MODEL_DETECT[1], nullptr);
        EXPECT_EQ(nnie_testing::LoadedModelCount(), base_models_);
        ImageResult r;
        r.persons.resize(1);
        EXPECT_EQ(d->DoDetect(frame.frame, r), 3);
        EXPECT_EQ(r.persons.size(), 1u);

        EXPECT_EQ(d->Init(nullptr, nullptr, ModelDir().c_str(), 960, 540), 0);
        EXPECT_EQ(d->DoDetect(frame.frame, r), 0);
        EXPECT_EQ(d->DoDetect(frame.frame, r), 0);
        EXPECT_EQ(r.persons.size(), 1u);
        EXPECT_EQ(r.cars.size(), 1u);
        Destroy(detectors_.back());
        detectors_.pop_back();
    }
}

void WritePicture(const std::string& path, const std::vector<uint8_t>& bytes)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (!bytes.empty()) {
        EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    }
    std::fclose(f);
}

// What a detector finds, as counts per class.
std::string Seen(const ImageResult& r)
{
    return "persons " + std::to_string(r.persons.size()) + " cars " + std::to_string(r.cars.size()) + " bikes " +
           std::to_string(r.bikes.size());
}

// What the network finds on two `w` x `h` frames (the first prepares, the
// second runs it), or the codes of the two calls when either fails.
std::string Detect(IObjDetector* d, int w, int h)
{
    YvuFrame frame(w, h, 0);
    ImageResult r;
    testing::internal::CaptureStdout();
    const int first = d->DoDetect(frame.frame, r);
    const int second = d->DoDetect(frame.frame, r);
    testing::internal::GetCapturedStdout();
    if (first != 0 || second != 0)
        return "codes " + std::to_string(first) + " " + std::to_string(second);
    return Seen(r);
}

// A second model directory whose networks find other objects: a car in
// landscape and a person in portrait, where the standard one finds a person
// and a car, and a bicycle.
const Entry kPortraitPerson = {1, 1, 10, 30, 0.5f, 0.5f, 0, 0, 0.75f, 1, 0, 0};
const char kStandardLandscape[] = "persons 1 cars 1 bikes 0";
const char kStandardPortrait[] = "persons 0 cars 0 bikes 1";
const char kOtherLandscape[] = "persons 0 cars 1 bikes 0";
const char kOtherPortrait[] = "persons 1 cars 0 bikes 0";

std::string WriteOtherModelDir(const std::string& dir)
{
    return objdet_models::WriteModelDir(dir, {kCar}, {kPortraitPerson});
}

// A directory `length` characters long under `parent`.
std::string PathOfLength(const std::string& parent, size_t length)
{
    return parent + "/" + std::string(length - parent.size() - 1, 'p');
}

// While a detector holds the model of an orientation, every Init of that
// orientation sets up on it whatever its directory holds or however long its
// path is: 0, the last error untouched, the held model's detections. Without
// it (none held, or only the other orientation's) the same Init loads from its
// own directory, with the path limits of 60 and 54 characters.
TEST_F(Detector, HeldModelServesEveryInitOfItsOrientation)
{
    ScratchDir scratch;
    const std::string other = scratch.path() + "/other";
    const std::string face = scratch.path() + "/face";
    const std::string long60 = PathOfLength(scratch.path(), 60), long61 = PathOfLength(scratch.path(), 61);
    const std::string long54 = PathOfLength(scratch.path(), 54), long55 = PathOfLength(scratch.path(), 55);
    for (const std::string* dir : {&other, &face, &long60, &long61, &long54, &long55})
        ASSERT_TRUE(std::filesystem::create_directory(*dir)) << *dir;
    for (const std::string* dir : {&other, &long60, &long61, &long54, &long55})
        ASSERT_EQ(WriteOtherModelDir(*dir), "");
    const Bytes face_model = visage_models::DetectionModel(320, 180, {});
    ASSERT_EQ(model_files::WriteFiles(face, {{objdet_models::kModelName, face_model},
                                             {std::string(objdet_models::kModelName) + ".delta",
                                              Delta(face_model, visage_models::DetectionModel(180, 320, {}))}}),
              "");

    const struct {
        const char* what;
        const char* dir;
        int landscape_alone, portrait_alone; // Init's code with no model of its orientation held
    } cases[] = {
        {"another model directory", other.c_str(), 0, 0},
        {"a missing directory", "/nonexistent/objdet", 2, 2},
        {"a directory holding another network", face.c_str(), 2, 2},
        {"a path of 60 characters", long60.c_str(), 0, 2},
        {"a path of 61 characters", long61.c_str(), 2, 2},
        {"a path of 54 characters", long54.c_str(), 0, 0},
        {"a path of 55 characters", long55.c_str(), 0, 2},
    };
    enum Holder { NONE, SAME, OTHER };
    for (const bool portrait : {false, true}) {
        const int w = portrait ? 540 : 960, h = portrait ? 960 : 540;
        const int slot = portrait ? 1 : 0;
        for (const Holder holder : {NONE, SAME, OTHER}) {
            for (const auto& c : cases) {
                SCOPED_TRACE(testing::Message() << (portrait ? "portrait, " : "landscape, ")
                                                << (holder == NONE ? "no model held, "
                                                    : holder == SAME ? "its model held, "
                                                                     : "the other orientation's model held, ")
                                                << c.what);
                // The holder sets up from the standard directory.
                NNIE_ObjDetector* held = nullptr;
                if (holder != NONE) {
                    const bool held_portrait = (holder == SAME) == portrait;
                    held = Make(held_portrait ? 540 : 960, held_portrait ? 960 : 540);
                    ASSERT_NE(held, nullptr);
                }
                NNIE_ObjDetector* d = New();
                ASSERT_NE(d, nullptr);
                testing::internal::CaptureStdout();
                const int code = d->Init(nullptr, nullptr, c.dir, w, h);
                testing::internal::GetCapturedStdout();
                const int alone = portrait ? c.portrait_alone : c.landscape_alone;
                const int expected = holder == SAME ? 0 : alone;
                EXPECT_EQ(code, expected);
                EXPECT_EQ(d->LastError(), expected);
                EXPECT_EQ(NNIE_ObjDetector::model_users[slot], (holder == SAME ? 1 : 0) + (expected == 0 ? 1 : 0));
                EXPECT_EQ(nnie_testing::LoadedModelCount(),
                          base_models_ + (holder != NONE ? 1 : 0) + (holder != SAME && expected == 0 ? 1 : 0));
                if (expected == 0) {
                    const char* own = portrait ? kOtherPortrait : kOtherLandscape;
                    const char* shared = portrait ? kStandardPortrait : kStandardLandscape;
                    EXPECT_EQ(Detect(d, w, h), holder == SAME ? shared : own);
                }
                Destroy(detectors_.back());
                detectors_.pop_back();
                if (held != nullptr) {
                    Destroy(detectors_.back());
                    detectors_.pop_back();
                }
                EXPECT_EQ(NNIE_ObjDetector::pNNIE_MODEL_DETECT[slot], nullptr);
            }
        }
    }
}

// The held model stays while any detector runs on it, also one set up from
// a wrong directory; once the last one goes, the next Init loads afresh from
// its own directory and decides again. A detector whose Init returned 0 on
// the held model has been set up: a later Init with the right directory or
// another orientation does nothing, and its picture calls stay landscape.
TEST_F(Detector, HeldModelStaysWithItsLastUserAndTheNextLoadDecides)
{
    ScratchDir other;
    ASSERT_EQ(WriteOtherModelDir(other.path()), "");
    const char missing[] = "/nonexistent/objdet";
    NNIE_ObjDetector* first = Make(960, 540);
    NNIE_ObjDetector* lost = Make(960, 540, missing);
    ASSERT_TRUE(first && lost);
    EXPECT_EQ(lost->Init(nullptr, nullptr, ModelDir().c_str(), 540, 960), 0);
    EXPECT_EQ(lost->hallway_mode, 0u);
    ScratchDir pictures;
    std::string picture = pictures.path() + "/portrait.rgb";
    WritePicture(picture, std::vector<uint8_t>(size_t(416) * 736 * 3, 100));
    ImageResult from_file;
    EXPECT_EQ(lost->DoDetect(&picture[0], from_file), 0);
    EXPECT_EQ(Seen(from_file), kStandardLandscape);

    Destroy(detectors_[0]);
    EXPECT_EQ(Detect(lost, 960, 540), kStandardLandscape);
    EXPECT_EQ(NNIE_ObjDetector::model_users[0], 1);
    ASSERT_NE(Make(960, 540, missing), nullptr);
    EXPECT_EQ(NNIE_ObjDetector::model_users[0], 2);
    Destroy(detectors_[1]);
    Destroy(detectors_[2]);
    EXPECT_EQ(NNIE_ObjDetector::pNNIE_MODEL_DETECT[0], nullptr);
    EXPECT_EQ(nnie_testing::LoadedModelCount(), base_models_);

    NNIE_ObjDetector* refused = New();
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->Init(nullptr, nullptr, missing, 960, 540), 2);
    NNIE_ObjDetector* next = Make(960, 540, other.path());
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(Detect(next, 960, 540), kOtherLandscape);
    // Now held again: the refused detector's retry on the same directory
    // succeeds, and the last error of its failure stays.
    EXPECT_EQ(refused->Init(nullptr, nullptr, missing, 960, 540), 0);
    EXPECT_EQ(refused->LastError(), 2);
    EXPECT_EQ(Detect(refused, 960, 540), kOtherLandscape);
}

// An orientation switch sets up on the other orientation's held model
// whatever the switching detector's directory; only when none is held does
// the switch load from that directory, and fails there like an Init would.
TEST_F(Detector, SwitchTakesTheOtherOrientationsHeldModel)
{
    ScratchDir other;
    ASSERT_EQ(WriteOtherModelDir(other.path()), "");
    NNIE_ObjDetector* wide = Make(960, 540);
    NNIE_ObjDetector* tall = Make(540, 960, other.path());
    NNIE_ObjDetector* lost = Make(960, 540, "/nonexistent/objdet");
    ASSERT_TRUE(wide && tall && lost);
    EXPECT_EQ(Detect(tall, 540, 960), kOtherPortrait);
    EXPECT_EQ(Detect(wide, 540, 960), kOtherPortrait);  // not its own directory's bicycle
    EXPECT_EQ(Detect(lost, 540, 960), kOtherPortrait);
    EXPECT_EQ(NNIE_ObjDetector::model_users[1], 3);
    EXPECT_EQ(NNIE_ObjDetector::pNNIE_MODEL_DETECT[0], nullptr);
    // Back to landscape with no landscape model held: the model comes from
    // the switching detector's directory.
    EXPECT_EQ(Detect(tall, 960, 540), kOtherLandscape);
    EXPECT_EQ(Detect(wide, 960, 540), kOtherLandscape);
    Destroy(detectors_[0]);
    Destroy(detectors_[1]);
    EXPECT_EQ(NNIE_ObjDetector::pNNIE_MODEL_DETECT[0], nullptr);
    EXPECT_EQ(lost->LastError(), 0);
    EXPECT_EQ(Detect(lost, 960, 540), "codes 2 3");
    EXPECT_EQ(lost->LastError(), 2);
    EXPECT_EQ(NNIE_ObjDetector::pNNIE_MODEL_DETECT[1], nullptr);
    EXPECT_EQ(NNIE_ObjDetector::active_channel_num, 0);
}

// A portrait frame whose delta makes a network the detector cannot run: the
// switch fails, every later frame of either orientation (and every picture)
// gets 3, and Init sets the detector up again as a new one.
TEST_F(Detector, FailedSwitchRefusesEveryFrameUntilInit)
{
    const Bytes good = Image(objdet_models::ModelSpec(736, 416, {kPerson, kCar}));
    ScratchDir dir;
    ASSERT_EQ(model_files::WriteFiles(dir.path(), {{objdet_models::kModelName, good},
                                                   {std::string(objdet_models::kModelName) + ".delta",
                                                    Delta(good, good)}}),
              "");
    NNIE_ObjDetector* d = Make(960, 540, dir.path());
    ASSERT_NE(d, nullptr);
    YvuFrame landscape(960, 540, 0), portrait(540, 960, 0);
    ImageResult r;
    r.caller_words[0] = 5;
    ASSERT_EQ(d->DoDetect(landscape.frame, r), 0);
    ASSERT_EQ(d->DoDetect(landscape.frame, r), 0);
    ASSERT_EQ(r.persons.size(), 1u);  // kept, with the words 5

    testing::internal::CaptureStdout();
    EXPECT_EQ(d->DoDetect(portrait.frame, r), 2);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(d->LastError(), 2);
    EXPECT_EQ(NNIE_ObjDetector::active_channel_num, 0);
    EXPECT_EQ(nnie_testing::LoadedModelCount(), base_models_);
    const YvuFrame* frames[] = {&landscape, &portrait, &landscape};
    for (const YvuFrame* f : frames) {
        ImageResult untouched;
        untouched.cars.resize(2);
        untouched.caller_words[1] = 9;
        EXPECT_EQ(d->DoDetect(f->frame, untouched), 3);
        EXPECT_EQ(untouched.cars.size(), 2u);
        EXPECT_EQ(untouched.caller_words[1], 9u);
    }
    char no_picture[] = "/nonexistent";
    EXPECT_EQ(d->DoDetect(no_picture, r), 3);

    ASSERT_EQ(d->Init(nullptr, nullptr, dir.path().c_str(), 960, 540), 0);
    EXPECT_EQ(d->LastError(), 2);  // no call clears it
    ImageResult fresh;
    fresh.caller_words[0] = 7;
    EXPECT_EQ(d->DoDetect(landscape.frame, fresh), 0);  // nothing kept from before
    EXPECT_TRUE(fresh.persons.empty() && fresh.cars.empty());
    EXPECT_EQ(fresh.caller_words[0], 0u);
    EXPECT_EQ(d->DoDetect(landscape.frame, fresh), 0);
    EXPECT_EQ(fresh.persons.size(), 1u);
    EXPECT_EQ(NNIE_ObjDetector::active_channel_num, 1);
}

TEST_F(Detector, RetriedInitReusesItsImage)
{
    ASSERT_NE(Make(1920, 1080), nullptr);
    IObjDetector* d = Create(static_cast<IObjDetector::DetectorMode>(0x80020001u));
    detectors_.push_back(d);
    mpp_testing::FailNthMmzAlloc(2, -1);  // the image, then the network's first buffer
    EXPECT_EQ(d->Init(nullptr, nullptr, ModelDir().c_str(), 1920, 1080), 2);
    EXPECT_EQ(static_cast<NNIE_ObjDetector*>(d)->init_status, 3);
    EXPECT_EQ(NNIE_ObjDetector::active_channel_num, 1);
    const uint64_t image = static_cast<NNIE_ObjDetector*>(d)->yuv_image.au64PhyAddr[0];
    EXPECT_NE(image, 0u);
    EXPECT_EQ(d->Init(nullptr, nullptr, ModelDir().c_str(), 1920, 1080), 0);
    EXPECT_EQ(static_cast<NNIE_ObjDetector*>(d)->yuv_image.au64PhyAddr[0], image);
    EXPECT_EQ(NNIE_ObjDetector::active_channel_num, 2);
}

TEST_F(Detector, ModelPathIsCutToNinetyNineCharacters)
{
    IObjDetector* d = Create(static_cast<IObjDetector::DetectorMode>(0x80020001u));
    detectors_.push_back(d);
    const std::string dir = "/nonexistent/" + std::string(120, 'd');
    EXPECT_EQ(d->Init(nullptr, nullptr, dir.c_str(), 1920, 1080), 2);
    EXPECT_EQ(std::strlen(NNIE_ObjDetector::path_detect), 99u);
    EXPECT_EQ(std::string(NNIE_ObjDetector::path_detect), ("/nonexistent/" + std::string(120, 'd')).substr(0, 99));
}

TEST_F(Detector, OneChannelAlternatesPrepareAndForward)
{
    NNIE_ObjDetector* d = Make(960, 540);
    ASSERT_NE(d, nullptr);
    YvuFrame frame(960, 540, 0);
    ASSERT_TRUE(frame.ok());
    frame.Fill(0, 0, 480, 540, 200, 40, 40);  // left half red, right half grey 110
    const SVP_NNIE_MODEL_S* model = &NNIE_ObjDetector::pNNIE_MODEL_DETECT[0]->stZylModel.stModel;
    const uint64_t forwards = nnie_testing::ForwardCount(model);

    ImageResult r;
    r.caller_words[0] = 11;
    EXPECT_EQ(d->DoDetect(frame.frame, r), 0);  // prepare: the empty kept result
    EXPECT_TRUE(r.persons.empty() && r.cars.empty() && r.bikes.empty());
    EXPECT_EQ(r.caller_words[0], 0u);
    // The network input holds the scaled frame as three planes R, G, B.
    const hiSVP_BLOB_S& in = d->det_net.astSrc[0];
    const auto* planes = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(in.u64VirAddr));
    const size_t plane = size_t(in.u32Stride) * 416;
    auto pixel = [&](int c, int x, int y) { return int(planes[c * plane + size_t(y) * in.u32Stride + x]); };
    EXPECT_NEAR(pixel(0, 100, 200), 200, 15);  // the frame painter and the picture-range conversion differ a little
    EXPECT_NEAR(pixel(1, 100, 200), 40, 15);
    EXPECT_NEAR(pixel(2, 100, 200), 40, 15);
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(pixel(c, 600, 200), 110, 2);

    // The SDCState overload is no step of the cycle: nothing runs, nothing is written.
    ImageResult untouched;
    untouched.cars.resize(1);
    untouched.caller_words[0] = 44;
    EXPECT_EQ(d->DoDetect(frame.frame, untouched, SDCState{}), 0);
    EXPECT_EQ(untouched.cars.size(), 1u);
    EXPECT_EQ(untouched.caller_words[0], 44u);
    EXPECT_EQ(d->frame_index, 1);

    r.caller_words[0] = 22;
    EXPECT_EQ(d->DoDetect(frame.frame, r), 0);  // forward
    EXPECT_EQ(nnie_testing::ForwardCount(model), forwards + 1);
    ASSERT_EQ(r.persons.size(), 1u);
    ASSERT_EQ(r.cars.size(), 1u);
    EXPECT_TRUE(r.bikes.empty());
    ExpectBox(r.persons[0], kPersonBox, 75);
    ExpectBox(r.cars[0], kCarBox, 50);
    EXPECT_EQ(r.persons[0].track_id, 0);

    ImageResult again;
    again.caller_words[0] = 33;
    again.bikes.resize(2);
    EXPECT_EQ(d->DoDetect(frame.frame, again), 0);  // prepare again, kept result back
    EXPECT_EQ(again.persons.size(), 1u);
    EXPECT_EQ(again.cars.size(), 1u);
    EXPECT_TRUE(again.bikes.empty());
    EXPECT_EQ(again.caller_words[0], 22u);
    EXPECT_EQ(nnie_testing::ForwardCount(model), forwards + 1);
}

TEST_F(Detector, CycleLengthFollowsTheChannelCount)
{
    NNIE_ObjDetector* d = Make(960, 540);
    ASSERT_NE(d, nullptr);
    YvuFrame frame(960, 540, 0);
    const SVP_NNIE_MODEL_S* model = &NNIE_ObjDetector::pNNIE_MODEL_DETECT[0]->stZylModel.stModel;
    const struct {
        int channels;
        int cycle;
    } cases[] = {{1, 2}, {10, 3}, {14, 4}, {17, 2}, {8, 2}, {12, 3}, {13, 4}, {16, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channels);
        // Stand-ins for the other channels of the process.
        NNIE_ObjDetector::active_channel_num = c.channels;
        d->frame_index = 0;
        ImageResult r;
        std::vector<int> forward_calls;
        for (int call = 0; call < 2 * c.cycle; ++call) {
            const uint64_t before = nnie_testing::ForwardCount(model);
            ASSERT_EQ(d->DoDetect(frame.frame, r), 0);
            if (nnie_testing::ForwardCount(model) != before)
                forward_calls.push_back(call);
            if (call % c.cycle != 0) {
                EXPECT_EQ(r.persons.size(), 1u) << "call " << call;
            }
        }
        EXPECT_EQ(forward_calls, (std::vector<int>{1, 1 + c.cycle}));
    }
    // The count drops while the detector is at the last call of a long cycle.
    NNIE_ObjDetector::active_channel_num = 14;
    d->frame_index = 3;
    NNIE_ObjDetector::active_channel_num = 1;
    ImageResult r;
    const uint64_t before = nnie_testing::ForwardCount(model);
    EXPECT_EQ(d->DoDetect(frame.frame, r), 0);
    EXPECT_EQ(d->frame_index, 1);
    EXPECT_EQ(nnie_testing::ForwardCount(model), before);
    NNIE_ObjDetector::active_channel_num = 1;
}

TEST_F(Detector, PortraitFrameSwitchesToHallwayAndBack)
{
    NNIE_ObjDetector* d = Make(540, 540);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->hallway_mode, 0u);
    d->EnableTracker(static_cast<IObjDetector::TrackerMode>(1), static_cast<IObjDetector::TrackerType>(0));
    YvuFrame square(540, 540, 0);
    ImageResult r;
    testing::internal::CaptureStdout();
    EXPECT_EQ(d->DoDetect(square.frame, r), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[hallway]switch normal mode to hallway mode!!!\n"), std::string::npos) << out;
    EXPECT_EQ(d->hallway_mode, 1u);
    EXPECT_EQ(d->net_w, 416);
    EXPECT_EQ(d->grid_w[1], 26);
    EXPECT_EQ(d->yuv_image.u32Width, 416u);
    EXPECT_EQ(NNIE_ObjDetector::active_channel_num, 1);
    EXPECT_EQ(d->DoDetect(square.frame, r), 0);
    ASSERT_EQ(r.bikes.size(), 1u);
    EXPECT_TRUE(r.persons.empty());
    ExpectBox(r.bikes[0], kSquareBikeBox, 75);
    EXPECT_EQ(r.bikes[0].track_id, 1);

    // A landscape frame: the video size is exchanged back and the tracks go.
    YvuFrame wide(960, 540, 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(d->DoDetect(wide.frame, r), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("[normal]switch hallway mode to normal mode!!!"),
              std::string::npos);
    EXPECT_EQ(d->hallway_mode, 0u);
    EXPECT_EQ(d->video_w, 540);
    EXPECT_TRUE(d->trackers[0]->trackers.empty());
    EXPECT_EQ(NNIE_ObjDetector::active_channel_num, 1);
}

TEST_F(Detector, PortraitFrameOnLandscapeDetectorScalesToThePortraitVideo)
{
    NNIE_ObjDetector* d = Make(960, 540);
    ASSERT_NE(d, nullptr);
    YvuFrame frame(540, 960, 0);
    ImageResult r;
    EXPECT_EQ(d->DoDetect(frame.frame, r), 0);
    EXPECT_EQ(d->video_w, 540);
    EXPECT_EQ(d->video_h, 960);
    EXPECT_EQ(d->DoDetect(frame.frame, r), 0);
    // The model was loaded for landscape by this detector and reloaded after
    // its switch, now from the delta: the bicycle in portrait pixels.
    ASSERT_EQ(r.bikes.size(), 1u);
    ExpectBox(r.bikes[0], kBikeBox, 75);
}

// Corridor cameras beside ordinary ones: each orientation has its model, and
// a channel that turns goes over to the other model while the rest run on.
TEST_F(Detector, LandscapeAndPortraitChannelsRunSideBySideAndSwitchIndependently)
{
    NNIE_ObjDetector* wide = Make(960, 540);
    NNIE_ObjDetector* tall = Make(540, 960);
    ASSERT_TRUE(wide && tall);
    YvuFrame landscape(960, 540, 0), portrait(540, 960, 0);
    ASSERT_TRUE(landscape.ok() && portrait.ok());
    auto expect_objects = [](const ImageResult& r, bool is_portrait) {
        if (is_portrait) {
            ASSERT_EQ(r.bikes.size(), 1u);
            EXPECT_TRUE(r.persons.empty() && r.cars.empty());
            ExpectBox(r.bikes[0], kBikeBox, 75);
        } else {
            ASSERT_EQ(r.persons.size(), 1u);
            ASSERT_EQ(r.cars.size(), 1u);
            EXPECT_TRUE(r.bikes.empty());
            ExpectBox(r.persons[0], kPersonBox, 75);
            ExpectBox(r.cars[0], kCarBox, 50);
        }
    };
    const struct {
        bool wide_portrait, tall_portrait;
        int landscape_users, portrait_users;
    } steps[] = {
        {false, true, 1, 1},  // one of each
        {false, false, 2, 0}, // the portrait channel turns: its model goes with its last user
        {true, false, 1, 1},  // the other turns the other way: the portrait model is loaded again
        {true, true, 0, 2},
    };
    for (const auto& st : steps) {
        SCOPED_TRACE(testing::Message() << st.wide_portrait << st.tall_portrait);
        YvuFrame& a = st.wide_portrait ? portrait : landscape;
        YvuFrame& b = st.tall_portrait ? portrait : landscape;
        ImageResult ra, rb;
        testing::internal::CaptureStdout();
        const int codes[4] = {wide->DoDetect(a.frame, ra), tall->DoDetect(b.frame, rb),  // prepare
                              wide->DoDetect(a.frame, ra), tall->DoDetect(b.frame, rb)}; // forward
        testing::internal::GetCapturedStdout();
        for (int code : codes)
            EXPECT_EQ(code, 0);
        expect_objects(ra, st.wide_portrait);
        expect_objects(rb, st.tall_portrait);
        EXPECT_EQ(NNIE_ObjDetector::model_users[0], st.landscape_users);
        EXPECT_EQ(NNIE_ObjDetector::model_users[1], st.portrait_users);
        EXPECT_EQ(NNIE_ObjDetector::pNNIE_MODEL_DETECT[0] != nullptr, st.landscape_users > 0);
        EXPECT_EQ(NNIE_ObjDetector::pNNIE_MODEL_DETECT[1] != nullptr, st.portrait_users > 0);
        EXPECT_EQ(nnie_testing::LoadedModelCount(),
                  base_models_ + (st.landscape_users > 0 ? 1 : 0) + (st.portrait_users > 0 ? 1 : 0));
        EXPECT_EQ(NNIE_ObjDetector::active_channel_num, 2);
    }
}

// Every media-memory allocation of a switch to portrait fails in turn beside
// a landscape channel: the switching channel reports 2 and is no longer
// counted, the portrait model goes with it, and the landscape channel keeps
// its model and its results.
TEST_F(Detector, FailedSwitchLeavesTheOtherOrientationAlone)
{
    NNIE_ObjDetector* wide = Make(960, 540);
    ASSERT_NE(wide, nullptr);
    YvuFrame landscape(960, 540, 0), portrait(540, 960, 0);
    ASSERT_TRUE(landscape.ok() && portrait.ok());
    unsigned failures = 0;
    for (unsigned n = 1;; ++n) {
        SCOPED_TRACE(n);
        ASSERT_LT(n, 100u);
        ASSERT_NE(Make(960, 540), nullptr);
        ImageResult r, ra;
        testing::internal::CaptureStdout();
        mpp_testing::FailNthMmzAlloc(n, -1);
        const int code = detectors_.back()->DoDetect(portrait.frame, r);
        mpp_testing::FailNthMmzAlloc(0, 0);
        const int codes[2] = {wide->DoDetect(landscape.frame, ra), wide->DoDetect(landscape.frame, ra)};
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(codes[0], 0);
        EXPECT_EQ(codes[1], 0);
        EXPECT_EQ(ra.persons.size(), 1u);
        EXPECT_EQ(NNIE_ObjDetector::model_users[0], 1);
        if (code == 0) {
            EXPECT_EQ(NNIE_ObjDetector::model_users[1], 1);
            EXPECT_EQ(NNIE_ObjDetector::active_channel_num, 2);
            break;
        }
        ++failures;
        EXPECT_EQ(code, 2);
        EXPECT_EQ(detectors_.back()->LastError(), 2);
        EXPECT_EQ(NNIE_ObjDetector::model_users[1], 0);
        EXPECT_EQ(NNIE_ObjDetector::pNNIE_MODEL_DETECT[1], nullptr);
        EXPECT_EQ(NNIE_ObjDetector::active_channel_num, 1);
        EXPECT_EQ(nnie_testing::LoadedModelCount(), base_models_ + 1);
        Destroy(detectors_.back());
        detectors_.pop_back();
    }
    EXPECT_GT(failures, 1u);
}

TEST_F(Detector, TrackerNumbersNewResultsAndCacheRepeatsThem)
{
    NNIE_ObjDetector* d = Make(960, 540);
    ASSERT_NE(d, nullptr);
    YvuFrame frame(960, 540, 0);
    ImageResult r;
    EXPECT_EQ(d->DoDetect(frame.frame, r), 0);
    EXPECT_EQ(d->DoDetect(frame.frame, r), 0);
    EXPECT_EQ(r.persons[0].track_id, 0);  // tracking is off after Init
    EXPECT_EQ(d->EnableTracker(static_cast<IObjDetector::TrackerMode>(1), static_cast<IObjDetector::TrackerType>(7)),
              0);
    EXPECT_EQ(d->tracking_type, 7);
    EXPECT_EQ(d->DoDetect(frame.frame, r), 0);
    EXPECT_EQ(d->DoDetect(frame.frame, r), 0);
    EXPECT_EQ(r.persons[0].track_id, 1);
    EXPECT_EQ(r.cars[0].track_id, 2);
    const Expected& box = kPersonBox;
    EXPECT_EQ(r.persons[0].old_box.x, box.x);
    EXPECT_EQ(r.persons[0].old_box.w, box.w);
    EXPECT_EQ(d->DoDetect(frame.frame, r), 0);  // kept result
    EXPECT_EQ(r.persons[0].track_id, 1);
    EXPECT_EQ(r.cars[0].track_id, 2);
    EXPECT_EQ(d->TrackReset(0), 0);
    EXPECT_EQ(d->DoDetect(frame.frame, r), 0);
    EXPECT_EQ(r.persons[0].track_id, 3);
}

TEST_F(Detector, EngineFailuresAreReturnedAndTheCycleRecovers)
{
    NNIE_ObjDetector* d = Make(960, 540);
    ASSERT_NE(d, nullptr);
    YvuFrame frame(960, 540, 0);
    ImageResult r;

    vb_vgs_testing::FailNth(vb_vgs_testing::Op::GetBlock, 1, 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(d->DoDetect(frame.frame, r), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("HI_MPI_VB_GetBlock failed!"), std::string::npos);
    EXPECT_EQ(d->frame_index, 0);

    ive_testing::FailNthCall(1, 0xA01D8006, "CSC");
    EXPECT_EQ(d->DoDetect(frame.frame, r), static_cast<int>(0xA01D8006));
    EXPECT_EQ(d->frame_index, 0);

    EXPECT_EQ(d->DoDetect(frame.frame, r), 0);
    nnie_testing::FailNthForward(1, static_cast<int>(0xA0338003));
    r.persons.resize(3);
    EXPECT_EQ(d->DoDetect(frame.frame, r), static_cast<int>(0xA0338003));
    EXPECT_TRUE(r.persons.empty() && r.cars.empty());
    EXPECT_EQ(d->frame_index, 2);
    EXPECT_TRUE(d->cache_persons.empty());

    // The next cycle runs normally.
    EXPECT_EQ(d->DoDetect(frame.frame, r), 0);
    EXPECT_EQ(d->DoDetect(frame.frame, r), 0);
    EXPECT_EQ(r.persons.size(), 1u);
}

TEST_F(Detector, PictureFileRunsTheNetworkOnItsPixels)
{
    NNIE_ObjDetector* d = Make(960, 540);
    ASSERT_NE(d, nullptr);
    ScratchDir dir;
    const std::string path = dir.path() + "/picture.rgb";
    {
        std::vector<char> pixels(size_t(736) * 416 * 3, 100);
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(pixels.data(), 1, pixels.size(), f);
        std::fclose(f);
    }
    ImageResult r;
    r.cars.resize(1);
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    EXPECT_EQ(d->DoDetect(name.data(), r), 0);
    EXPECT_EQ(r.persons.size(), 1u);
    EXPECT_EQ(r.cars.size(), 2u);  // appended to
    // No path names no picture: refused, the result untouched.
    EXPECT_EQ(d->DoDetect(static_cast<char*>(nullptr), r), -1);
    EXPECT_EQ(r.persons.size(), 1u);
    EXPECT_EQ(r.cars.size(), 2u);
}

std::vector<uint8_t> InputBytes(const hiSVP_BLOB_S& in)
{
    const auto* p = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(in.u64VirAddr));
    return std::vector<uint8_t>(p, p + size_t(in.u32Stride) * in.unShape.stWhc.u32Height * 3);
}

// A picture that is not all there runs nothing: the network input keeps the
// frame it had, the result is untouched, and the code says why.
TEST_F(Detector, PictureFileThatCannotBeReadWholeRunsNothing)
{
    NNIE_ObjDetector* d = Make(960, 540);
    ASSERT_NE(d, nullptr);
    YvuFrame frame(960, 540, 0);
    ImageResult prepared;
    ASSERT_EQ(d->DoDetect(frame.frame, prepared), 0);  // the input holds a frame
    d->EnableTracker(static_cast<IObjDetector::TrackerMode>(1), static_cast<IObjDetector::TrackerType>(0));
    ScratchDir dir;
    const size_t need = size_t(736) * 416 * 3;
    const struct {
        const char* what;
        long size; // bytes of the file; -1 no file, -2 a directory
        int code;
        const char* message;
    } cases[] = {
        {"no file", -1, OBJDET_ERR_PICTURE_OPEN, "open file(%s) failed!\n"},
        {"a directory", -2, OBJDET_ERR_PICTURE_OPEN, "open file(%s) failed!\n"},
        {"100 bytes", 100, OBJDET_ERR_PICTURE_SHORT, "fread failed, (n,c,h)=(0,0,0)!\n"},
        {"empty", 0, OBJDET_ERR_PICTURE_SHORT, "fread failed, (n,c,h)=(0,0,0)!\n"},
        {"one byte short", long(need) - 1, OBJDET_ERR_PICTURE_SHORT, "fread failed, (n,c,h)=(0,2,415)!\n"},
        {"one byte more", long(need) + 1, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir.path() + "/picture" + std::to_string(c.size) + ".rgb";
        if (c.size == -2)
            path = dir.path();
        else if (c.size >= 0)
            WritePicture(path, std::vector<uint8_t>(size_t(c.size), 100));
        const std::vector<uint8_t> input = InputBytes(d->det_net.astSrc[0]);
        const uint64_t forwards = nnie_testing::TotalForwardCount();
        ImageResult r;
        r.cars.resize(1);
        r.caller_words[2] = 4;
        std::vector<char> name(path.begin(), path.end());
        name.push_back('\0');
        testing::internal::CaptureStdout();
        EXPECT_EQ(d->DoDetect(name.data(), r), c.code);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r.caller_words[2], 4u);
        if (c.code == 0) {
            EXPECT_EQ(nnie_testing::TotalForwardCount(), forwards + 1);
            EXPECT_EQ(r.cars.size(), 2u);
            ASSERT_EQ(r.persons.size(), 1u);
            EXPECT_EQ(r.persons[0].track_id, 0);  // pictures are not tracked
            EXPECT_TRUE(d->cache_persons.empty() && d->cache_cars.empty()) << "the frame cycle's result is its own";
            continue;
        }
        char message[256];
        std::snprintf(message, sizeof message, c.message, path.c_str());
        EXPECT_NE(out.find(message), std::string::npos) << out;
        EXPECT_EQ(out.find("fread failed"), out.rfind("fread failed")) << "one message for the whole file";
        EXPECT_EQ(nnie_testing::TotalForwardCount(), forwards);
        EXPECT_EQ(InputBytes(d->det_net.astSrc[0]), input);
        EXPECT_EQ(r.cars.size(), 1u);
        EXPECT_TRUE(r.persons.empty());
    }
}

// The picture is the network input as it lies: three planes R, G, B of the
// network's size, rows without padding; portrait once the network is.
TEST_F(Detector, PictureFileIsThePlanarNetworkInput)
{
    const struct {
        int video_w, video_h;
        bool switch_to_portrait;  // after a first picture at landscape size
        int net_w, net_h;
    } cases[] = {{960, 540, false, 736, 416}, {540, 960, false, 416, 736}, {960, 540, true, 416, 736}};
    ScratchDir dir;
    const std::string path = dir.path() + "/picture.rgb";
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.video_w << "x" << c.video_h << (c.switch_to_portrait ? " switched" : ""));
        NNIE_ObjDetector* d = Make(c.video_w, c.video_h);
        ASSERT_NE(d, nullptr);
        std::vector<char> name(path.begin(), path.end());
        name.push_back('\0');
        ImageResult r;
        if (c.switch_to_portrait) {
            WritePicture(path, std::vector<uint8_t>(size_t(736) * 416 * 3, 1));
            ASSERT_EQ(d->DoDetect(name.data(), r), 0);
            YvuFrame portrait(540, 960, 0);
            testing::internal::CaptureStdout();
            ASSERT_EQ(d->DoDetect(portrait.frame, r), 0);
            testing::internal::GetCapturedStdout();
        }
        std::vector<uint8_t> picture(size_t(c.net_w) * c.net_h * 3);
        for (size_t i = 0; i < picture.size(); ++i)
            picture[i] = uint8_t(i * 7 + i / size_t(c.net_w));
        WritePicture(path, picture);
        ASSERT_EQ(d->DoDetect(name.data(), r), 0);
        const hiSVP_BLOB_S& in = d->det_net.astSrc[0];
        ASSERT_EQ(in.unShape.stWhc.u32Width, uint32_t(c.net_w));
        const auto* base = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(in.u64VirAddr));
        size_t wrong = 0;
        for (int p = 0; p < 3; ++p)
            for (int y = 0; y < c.net_h; ++y)
                wrong += std::memcmp(base + (size_t(p) * c.net_h + y) * in.u32Stride,
                                     picture.data() + (size_t(p) * c.net_h + y) * c.net_w, size_t(c.net_w)) != 0;
        EXPECT_EQ(wrong, 0u) << "rows that differ from the file";
        IObjDetector* base_ptr = d;
        Destroy(base_ptr);
        detectors_.pop_back();
    }
}

// A flat red in video range (Y 81, V 240, U 90): the control chooses how
// it is read, so the two BT.601 modes give different reds.
TEST(ColourConversion, TransferFollowsItsControlAndWaitsForTheTask)
{
    ive_testing::Reset();
    hiIVE_IMAGE_S yuv{}, rgb{};
    ASSERT_EQ(ZvIveCreateImage(&yuv, IVE_IMAGE_TYPE_YUV420SP, 16, 8, "yuv", 0, "test"), 0);
    ASSERT_EQ(ZvIveCreateImage(&rgb, IVE_IMAGE_TYPE_U8C3_PLANAR, 16, 8, "rgb", 0, "test"), 0);
    auto* luma = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(yuv.au64VirAddr[0]));
    auto* vu = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(yuv.au64VirAddr[1]));
    std::memset(luma, 81, size_t(yuv.au32Stride[0]) * 8);
    for (size_t i = 0; i < size_t(yuv.au32Stride[1]) * 4; i += 2) {
        vu[i] = 240;
        vu[i + 1] = 90;
    }
    const struct {
        IVE_CSC_MODE_E mode;
        int r, g, b;
    } cases[] = {
        {IVE_CSC_MODE_VIDEO_BT601_YUV2RGB, 255, 0, 0}, // limited range stretched
        {IVE_CSC_MODE_PIC_BT601_YUV2RGB, 238, 14, 14}, // R = Y + 1.402 V', G = Y - 0.344 U' - 0.714 V', B = Y + 1.772 U'
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        for (int p = 0; p < 3; ++p)
            std::memset(reinterpret_cast<void*>(static_cast<uintptr_t>(rgb.au64VirAddr[p])), 0x77,
                        size_t(rgb.au32Stride[p]) * 8);
        ive_testing::QueryNotFinished(2);
        hiIVE_CSC_CTRL_S ctrl{c.mode};
        EXPECT_EQ(TRANSFER_CSC(&yuv, &rgb, &ctrl), 0);
        EXPECT_EQ(ive_testing::CallCount("Query"), 3u) << "two answers of not finished, then done";
        const int want[3] = {c.r, c.g, c.b};
        for (int p = 0; p < 3; ++p) {
            const auto* plane = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(rgb.au64VirAddr[p]));
            EXPECT_NEAR(plane[0], want[p], 2) << "plane " << p;
            EXPECT_NEAR(plane[7 * rgb.au32Stride[p] + 15], want[p], 2) << "plane " << p;
        }
        ive_testing::Reset();
    }
    // A refused conversion returns the engine's code and waits for nothing.
    hiIVE_CSC_CTRL_S hsv{IVE_CSC_MODE_PIC_BT601_YUV2HSV};
    EXPECT_NE(TRANSFER_CSC(&yuv, &rgb, &hsv), 0);
    EXPECT_EQ(ive_testing::CallCount("Query"), 0u);
    ZvIveFreeImage(&yuv);
    ZvIveFreeImage(&rgb);
}

std::vector<uint8_t> FileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(DebugDumps, BlobAndFrameBytesGoToNamedFiles)
{
    ScratchDir dir;
    std::string prefix = dir.path() + "/dump";

    // A blob of 2 planes of 3 rows, 5 bytes wide in rows of 16: every byte
    // of the padded planes is written.
    std::vector<uint8_t> memory(16 * 3 * 2);
    for (size_t i = 0; i < memory.size(); ++i)
        memory[i] = uint8_t(i * 7);
    hiSVP_BLOB_S blob{};
    blob.u32Stride = 16;
    blob.u32Num = 1;
    blob.unShape.stWhc.u32Width = 5;
    blob.unShape.stWhc.u32Height = 3;
    blob.unShape.stWhc.u32Chn = 2;
    blob.u64VirAddr = reinterpret_cast<uintptr_t>(memory.data());
    EXPECT_EQ(save_blobToFile2(prefix.data(), &blob, 0), 0);
    EXPECT_EQ(FileBytes(prefix + "_5_3_16.rgb"), memory);

    // A frame: its width x height x 3 / 2 bytes from the first physical address.
    YvuFrame frame(32, 16, 0);
    ASSERT_TRUE(frame.ok());
    frame.Fill(0, 0, 16, 16, 200, 40, 40);
    EXPECT_EQ(save_yuv_to_file(prefix.data(), frame.frame), 0);
    const auto* pixels = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(frame.frame.u64VirAddr[0]));
    const std::vector<uint8_t> want(pixels, pixels + 32 * 16 * 3 / 2);
    EXPECT_EQ(FileBytes(prefix + "_32_16_" + std::to_string(frame.frame.u32Stride[0]) + ".yuv"), want);

    // Nothing to write, nowhere to write it, or a name that does not fit.
    hiSVP_BLOB_S empty{};
    EXPECT_EQ(save_blobToFile2(prefix.data(), &empty, 0), -1);
    EXPECT_EQ(save_blobToFile2(prefix.data(), nullptr, 0), -1);
    std::string missing = dir.path() + "/no/such/folder/dump";
    EXPECT_EQ(save_blobToFile2(missing.data(), &blob, 0), -1);
    EXPECT_EQ(save_yuv_to_file(missing.data(), frame.frame), -1);
    std::string long_prefix = dir.path() + "/" + std::string(300, 'p');
    EXPECT_EQ(save_blobToFile2(long_prefix.data(), &blob, 0), -1);
    Img_Frame unmapped = frame.frame;
    unmapped.u64PhyAddr[0] = 0x100;
    EXPECT_EQ(save_yuv_to_file(prefix.data(), unmapped), -1);
    EXPECT_EQ(mpp_testing::LiveMapCount(), 0u) << "every mapping undone";
}

} // namespace
