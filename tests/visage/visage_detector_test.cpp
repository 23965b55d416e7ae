// The detector object: factory, set-up and its failures, accessors, sharing
// of the process-wide models, and the pipeline's pieces on their own.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>
#include <string>
#include <vector>

#include "mpp_testing.h"
#include "nnie_face_detector.h"
#include "nnie_testing.h"
#include "sweep.h"
#include "visage_fixture.h"

namespace visage_test {
namespace {

using Detector = WithKeeper;

// Each mode in the accepted list must give a detector that reports that same mode from Mode().
// Destroy must then leave the caller's variable null. The second loop checks that values outside
// the list get no detector.
TEST(DetectorFactory, CreatesForTheAcceptedModesOnly)
{
    const uint32_t accepted[] = {0x80000001u, 0x80010001u, 0x80020001u, 0x80030001u,
                                 0x80040001u, 0x08005001u, 1u,          2u};
    for (uint32_t mode : accepted) {
        IFaceDetector* d = Create(IFaceDetector::DetectorMode(mode));
        ASSERT_NE(d, nullptr) << std::hex << mode;
        EXPECT_EQ(uint32_t(d->Mode()), mode);
        Destroy(d);
        // Destroy writes null back into the caller's pointer, so the variable cannot be handed to
        // Destroy a second time by mistake.
        EXPECT_EQ(d, nullptr);
    }
    // Near neighbours of accepted values are refused as well: 3 beside 1 and 2, and 0x80000002
    // beside 0x80000001. So does 0xFFFFFFFF.
    for (uint32_t mode : {0u, 3u, 0x80000002u, 0xFFFFFFFFu})
        EXPECT_EQ(Create(IFaceDetector::DetectorMode(mode)), nullptr) << std::hex << mode;
}

// Destroy on a null pointer prints nothing. On a real detector it prints a fixed sequence of
// teardown messages.
TEST(DetectorFactory, DestroyReportsInOrderAndNullIsANoOp)
{
    IFaceDetector* none = nullptr;
    testing::internal::CaptureStdout();
    Destroy(none);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    IFaceDetector* d = Create(IFaceDetector::MODE_CPU_1);
    ASSERT_NE(d, nullptr);
    testing::internal::CaptureStdout();
    Destroy(d);
    // The exact string fixes the order of the four messages: the NNIE_FaceDetector line, then the
    // IFaceDetector line, then the two test lines, each once.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "~~~~NNIE_FaceDetector.\n~~IFaceDetector\n----test0\n----test01\n");
    EXPECT_EQ(d, nullptr);
}

// Before a successful Init, every call either fails or gives back empty results. Only the version
// strings are available.
TEST(DetectorFactory, UninitialisedDetectorRefusesEverything)
{
    DetectorPtr d(Create(IFaceDetector::MODE_NNIE_DEFAULT));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Init("a", "b"), 3);
    EXPECT_EQ(Ex(d)->EnableTracker(1), -1);
    EXPECT_EQ(Ex(d)->TrackReset(0), -1);
    EXPECT_STREQ(d->Version(), "1.1.27");
    EXPECT_STREQ(Ex(d)->SDKVersion(), "1.1.27");
    EXPECT_EQ(Ex(d)->AlgVersion(), 0);

    YvuFrame frame(960, 540, FreshPts());
    // The list starts with three entries so the test can see DoDetect clear it, rather than leave
    // stale entries behind.
    std::list<FaceResult> faces(3);
    EXPECT_EQ(Ex(d)->DoDetect(&frame.frame, 0, faces), 0);
    EXPECT_TRUE(faces.empty());
    // After a frame call on a detector that was never set up, LastError reads 102.
    EXPECT_EQ(d->LastError(), 102);

    uint8_t pixels[48 * 48 * 3] = {};
    Img_Packed picture = {IMG_PACKED_RGB, 48, 48, pixels};
    faces.resize(2);
    EXPECT_EQ(d->DoDetect(&picture, nullptr, faces), 0);
    EXPECT_TRUE(faces.empty());
    FaceResult record;
    // Filling the record with 0xAB first proves that the largest-face call overwrites every byte
    // with zero, rather than leaving the record untouched.
    std::memset(&record, 0xAB, sizeof record);
    EXPECT_EQ(d->DoDetectLargestFace(&picture, nullptr, &record), 0);
    const FaceResult zero = {};
    EXPECT_EQ(std::memcmp(&record, &zero, sizeof record), 0);
}

TEST_F(Detector, AccessorsAndParametersAfterInit)
{
    const DetectorPtr d = NewDetector();
    ASSERT_NE(d, nullptr);
    FaceDetParam p;
    ASSERT_EQ(Ex(d)->GetParam(&p), 0);
    // Default parameters after Init: positions 3 and 4 are 1 and the rest are 0.
    EXPECT_EQ(std::vector<int>(p.param, p.param + 9), (std::vector<int>{0, 0, 0, 1, 1, 0, 0, 0, 0}));
    ASSERT_EQ(Ex(d)->GetParamMask(&p), 0);
    // The mask marks which positions can be set: position 1 as well as 3 and 4.
    EXPECT_EQ(std::vector<int>(p.param, p.param + 9), (std::vector<int>{0, 1, 0, 1, 1, 0, 0, 0, 0}));
    FaceDetParam ones;
    for (int& v : ones.param)
        v = 1;
    // Asking for all ones changes only the positions the mask marks. The result therefore equals
    // the mask, and positions 0, 2 and 5 to 8 stay 0.
    ASSERT_EQ(Ex(d)->SetParam(&ones), 0);
    ASSERT_EQ(Ex(d)->GetParam(&p), 0);
    EXPECT_EQ(std::vector<int>(p.param, p.param + 9), (std::vector<int>{0, 1, 0, 1, 1, 0, 0, 0, 0}));

    // Setting core 1 reports success, yet the core read back stays 0. The detector reports two
    // cores.
    EXPECT_EQ(Ex(d)->SetNNIECoreID(1), 0);
    EXPECT_EQ(Ex(d)->GetNNIECoreID(), 0);
    EXPECT_EQ(Ex(d)->GetNNIECoreNumber(), 2);
    // Once the detector is initialised, the tracker calls that returned -1 before Init now return
    // 0.
    EXPECT_EQ(Ex(d)->EnableTracker(1), 0);
    EXPECT_EQ(Ex(d)->TrackReset(7), 0);
    // The six reserved setter and getter results must add up to 0.
    EXPECT_EQ(Ex(d)->SetReserved1(5) + Ex(d)->GetReserved1() + Ex(d)->SetReserved2(5) + Ex(d)->GetReserved2() +
                  Ex(d)->SetReserved3(5) + Ex(d)->GetReserved3(),
              0);
}

TEST_F(Detector, EyeDistanceWhenSwitchedOn)
{
    const DetectorPtr d = NewDetector();
    ASSERT_NE(d, nullptr);
    // Setting position 1 switches the eye distance on, alongside the defaults at positions 3 and
    // 4.
    FaceDetParam p = {{0, 1, 0, 1, 1, 0, 0, 0, 0}};
    ASSERT_EQ(Ex(d)->SetParam(&p), 0);
    const auto frame = AstronautFrame(FreshPts());
    const auto faces = Detect(d, *frame);
    ASSERT_EQ(faces.size(), 1u);
    const FaceResult& r = faces.front();
    // eye_distance must be the truncated Euclidean distance between landmarks 0 and 1. For
    // example, dx 30 and dy 4 give sqrt(916) = 30.27, which truncates to 30.
    const double dx = r.landmarks[0][0] - r.landmarks[1][0], dy = r.landmarks[0][1] - r.landmarks[1][1];
    EXPECT_EQ(r.eye_distance, int(std::sqrt(dx * dx + dy * dy)));
    EXPECT_GT(r.eye_distance, 20);
}

// A path of exactly `length` characters naming `target`, through a symbolic link.
std::string PathOfLength(const std::string& target, const std::string& scratch, size_t length)
{
    std::string path = scratch + "/";
    // Pads with 'd' until the string has exactly `length` characters. For example, a scratch path
    // of 6 characters plus "/" leaves 57 'd's for a length of 64.
    path += std::string(length - path.size(), 'd');
    // The symbolic link means the long name still reaches the real model directory, so only the
    // path's length differs between cases.
    EXPECT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    return path;
}

TEST_F(Detector, ModelDirectoryLengthIsChecked)
{
    ScratchDir scratch;
    struct Case {
        size_t length;
        int result;
    };
    // A 64-character directory is accepted. One of 65 characters is refused with 2, so the limit
    // falls between them.
    for (const Case c : {Case{64, 0}, Case{65, 2}}) {
        SCOPED_TRACE(c.length);
        const std::string dir = PathOfLength(ModelDir(), scratch.path(), c.length);
        // Snapshot of live media blocks, so the test can show that a refused Init keeps none of
        // what it allocated.
        const size_t blocks = mpp_testing::LiveBlockCount();
        DetectorPtr d(Create(IFaceDetector::MODE_NNIE_DEFAULT));
        EXPECT_EQ(Ex(d)->Init(nullptr, nullptr, dir.c_str()), c.result);
        if (c.result != 0) {
            EXPECT_EQ(d->LastError(), 2);
            EXPECT_EQ(mpp_testing::LiveBlockCount(), blocks);
            YvuFrame frame(960, 540, FreshPts());
            // After a refused Init, a frame detection returns no faces and LastError still reads
            // 2.
            EXPECT_TRUE(Detect(d, frame).empty());
            EXPECT_EQ(d->LastError(), 2) << "set up for pictures only";
        }
    }
    DetectorPtr d(Create(IFaceDetector::MODE_NNIE_DEFAULT));
    // A null model directory is refused with the same 2.
    EXPECT_EQ(Ex(d)->Init(nullptr, nullptr, nullptr), 2);
}

TEST_F(Detector, MediaMemoryRunningOutAtAnyPointOfInitLeavesNothing)
{
    const size_t blocks = mpp_testing::LiveBlockCount();
    int failures = 0;
    // The failure moves to the n-th media allocation for n = 1, 2, and so on. The first n beyond
    // the number of allocations Init makes lets Init succeed, and that ends the loop.
    for (unsigned n = 1; n < 64; ++n) {
        SCOPED_TRACE(n);
        DetectorPtr d(Create(IFaceDetector::MODE_NNIE_DEFAULT));
        mpp_testing::FailNthMmzAlloc(n, HI_ERR_SVP_NNIE_NOMEM);
        const int ret = Ex(d)->Init(nullptr, nullptr, ModelDir().c_str());
        // Injection is cleared straight after Init, so Detect and the teardown allocate normally.
        mpp_testing::FailNthMmzAlloc(0, 0);
        if (ret == 0) {
            d.reset();
            EXPECT_EQ(mpp_testing::LiveBlockCount(), blocks);
            break;
        }
        ++failures;
        EXPECT_EQ(ret, 2);
        // Every failed Init must give back all blocks it had taken before the failure. LeakReport
        // names any that remain.
        EXPECT_EQ(mpp_testing::LiveBlockCount(), blocks) << mpp_testing::LeakReport();
        YvuFrame frame(960, 540, FreshPts());
        EXPECT_TRUE(Detect(d, frame).empty());
    }
    // More than five failures before the first success means Init makes at least six media
    // allocations.
    EXPECT_GT(failures, 5);
    EXPECT_EQ(mpp_testing::BadFreeCount(), 0u);
}

// Every media-memory allocation of one Init and one frame call fails in
// turn: each outcome is the clean result or a reported error, never a short
// list that reads as "fewer faces", and nothing leaks.
TEST_F(Detector, EveryAllocationOfInitAndAFrameCallFailingIsReported)
{
    const size_t blocks = mpp_testing::LiveBlockCount();
    // Each run builds a fresh detector and frame, then fails the fail_nth allocation across Init
    // and one DoDetect together. It reports Init's return value, LastError, and the faces as a
    // vector for byte comparison. A fail_nth of 0 injects no failure.
    auto run = [&](unsigned fail_nth, int* init, int* error) {
        std::list<FaceResult> faces;
        DetectorPtr d(Create(IFaceDetector::MODE_NNIE_DEFAULT));
        // The frame is built before the failure is armed, so the frame helper's own media
        // allocations are not counted.
        const auto frame = AstronautFrame(FreshPts());
        mpp_testing::FailNthMmzAlloc(fail_nth, HI_ERR_SVP_NNIE_NOMEM);
        *init = Ex(d)->Init(nullptr, nullptr, ModelDir().c_str());
        Ex(d)->DoDetect(&frame->frame, 0, faces);
        mpp_testing::FailNthMmzAlloc(0, 0);
        *error = d->LastError();
        return std::vector<FaceResult>(faces.begin(), faces.end());
    };
    int init = -1, error = -1;
    const uint64_t before = mpp_testing::MmzAllocCount();
    const std::vector<FaceResult> clean = run(0, &init, &error);
    // The clean run's allocation count sets the range of the sweep. For example, 40 allocations
    // give n from 1 to 40.
    const unsigned allocations = unsigned(mpp_testing::MmzAllocCount() - before);
    ASSERT_EQ(init, 0);
    ASSERT_EQ(error, 0);
    ASSERT_EQ(clean.size(), 1u);
    EXPECT_GT(allocations, 10u);
    for (unsigned n = 1; n <= allocations; ++n) {
        // Only the n that InSweep accepts for this total are run.
        if (!zv_testing::InSweep(n, allocations))
            continue;
        SCOPED_TRACE(n);
        const std::vector<FaceResult> faces = run(n, &init, &error);
        // The result counts as the same only when the face count matches and every byte of every
        // record matches the clean run.
        const bool same = faces.size() == clean.size() &&
                          std::memcmp(faces.data(), clean.data(), clean.size() * sizeof(FaceResult)) == 0;
        // Init either succeeds or returns 2; no other value is accepted when an allocation fails.
        EXPECT_TRUE(init == 0 || init == 2) << init;
        // A result that differs from the clean one is accepted only together with LastError 2. A
        // shorter list with error 0 would look like a frame that simply held fewer faces.
        if (!same) {
            EXPECT_EQ(error, 2) << "a frame that lost faces reads as an answer";
        }
        EXPECT_EQ(mpp_testing::LiveBlockCount(), blocks) << mpp_testing::LeakReport();
    }
    EXPECT_EQ(mpp_testing::BadFreeCount(), 0u);
}

TEST_F(Detector, SecondInitReplacesTheFirst)
{
    const DetectorPtr d = NewDetector();
    ASSERT_NE(d, nullptr);
    const size_t blocks = mpp_testing::LiveBlockCount();
    // A second Init on a set-up detector must leave the live block count unchanged, so the buffers
    // from the first Init do not stay behind.
    ASSERT_EQ(Ex(d)->Init(nullptr, nullptr, ModelDir().c_str()), 0);
    EXPECT_EQ(mpp_testing::LiveBlockCount(), blocks);
    YvuFrame frame(960, 540, FreshPts());
    // A 960x540 frame yields 30 faces in this test setup, as in the threaded test.
    EXPECT_EQ(Detect(d, frame).size(), 30u);
}

TEST_F(Detector, DestroyingOneDetectorLeavesTheSharedModelToTheOthers)
{
    {
        const DetectorPtr other = NewDetector();
        ASSERT_NE(other, nullptr);
        // The fixture's keeper holds one use of the detection model, and this detector adds a
        // second.
        EXPECT_EQ(NNIEModelUsers(SFD_MODEL_DETECT, 0), 2);
    }
    // Destroying the other detector drops the count to one. The keeper can still detect with the
    // model.
    EXPECT_EQ(NNIEModelUsers(SFD_MODEL_DETECT, 0), 1);
    YvuFrame frame(960, 540, FreshPts());
    EXPECT_EQ(Detect(keeper(), frame).size(), 30u);
}

TEST_F(Detector, PipelineReleaseTwiceIsHarmless)
{
    const size_t blocks = mpp_testing::LiveBlockCount();
    NNIE_SFD sfd;
    ASSERT_EQ(sfd.Init(nullptr, ModelDir().c_str(), 0), 0);
    // Deinit is called twice in a row. The second call must free nothing again and leave the live
    // block count as it was.
    sfd.Deinit();
    sfd.Deinit();
    EXPECT_EQ(mpp_testing::LiveBlockCount(), blocks);
    EXPECT_EQ(mpp_testing::BadFreeCount(), 0u);
    std::vector<FaceInfo> out;
    YvuFrame frame(960, 540, FreshPts());
    // Detect after Deinit returns 0 with an empty list, rather than touching released buffers.
    EXPECT_EQ(sfd.Detect(&frame.frame, 0, 0, out), 0);
    EXPECT_TRUE(out.empty());
}

// What the detection network is given: the frame itself when it has the
// network's size, the frame scaled otherwise, never an earlier frame.
TEST_F(Detector, NetworkInputHoldsTheCurrentFrame)
{
    NNIE_SFD sfd;
    ASSERT_EQ(sfd.Init(nullptr, ModelDir().c_str(), 0), 0);
    struct Case {
        int w, h;
        uint8_t grey;
    };
    uint64_t pts = FreshPts();
    // The three cases are: the network's own 320x180 size, a 320x240 frame of another shape, and a
    // 640x360 frame to scale down. Each grey differs from the previous case's, so a blob left over
    // from an earlier frame would read the wrong value.
    for (const Case c : {Case{320, 180, 60}, Case{320, 240, 200}, Case{640, 360, 120}}) {
        SCOPED_TRACE(c.h);
        // Timestamps step by 100000 so every frame counts as new.
        YvuFrame frame(c.w, c.h, pts += 100000);
        frame.Fill(0, 0, c.w, c.h, c.grey, c.grey, c.grey);
        std::vector<FaceInfo> out;
        sfd.Detect(&frame.frame, 0, 0, out);
        // Whatever the frame size, the input blob stays 320x180.
        const hiSVP_BLOB_S& in = sfd.stDetNet.astSrc[0];
        ASSERT_EQ(in.unShape.stWhc.u32Width, 320u);
        ASSERT_EQ(in.unShape.stWhc.u32Height, 180u);
        // u64VirAddr holds the blob's CPU address. Its three planes are stacked as 180 rows each
        // at u32Stride.
        const uint8_t* planes = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(in.u64VirAddr));
        for (unsigned plane = 0; plane < 3; ++plane)
            EXPECT_NEAR(planes[(plane * 180 + 90) * in.u32Stride + 160], c.grey, 3) << plane;
    }
}

// Builds a face box from corners only, with a fixed score of 0.9 and every other field zero.
FaceInfo Box(float x1, float y1, float x2, float y2)
{
    FaceInfo f = {};
    f.x1 = x1;
    f.y1 = y1;
    f.x2 = x2;
    f.y2 = y2;
    f.score = 0.9f;
    return f;
}

TEST_F(Detector, LandmarkStagesSkipCropsThatCannotBeMadeAndKeepIds)
{
    NNIE_SFD sfd;
    ASSERT_EQ(sfd.Init(nullptr, ModelDir().c_str(), 0), 0);
    const auto frame = AstronautFrame(FreshPts());
    std::vector<FaceInfo> out;
    sfd.Detect(&frame->frame, 0, 0, out);
    ASSERT_EQ(out.size(), 1u);
    // The box is rebuilt from the detected corners, so landmarks and ids from Detect do not carry
    // into the cases.
    const FaceInfo face = Box(out[0].x1, out[0].y1, out[0].x2, out[0].y2);

    struct Case {
        const char* what;
        std::vector<FaceInfo> faces;
        unsigned fail_alloc; // n-th media allocation fails, 0 none
        std::vector<int> ids;
    };
    // Ids follow each face's position in the input list, starting at 1. Dropping an earlier face
    // keeps id 2 on the second one: a box outside the 1920-wide frame cannot be cropped, and a
    // failed crop allocation drops its face too.
    const Case cases[] = {
        {"no faces", {}, 0, {}},
        {"outside the frame first", {Box(1900, 10, 2000, 110), face}, 0, {2}},
        {"first crop's memory fails", {face, face}, 1, {2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t before = nnie_testing::TotalForwardCount();
        std::vector<FaceInfo> onet, scores;
        // Armed before each stage separately, so each stage has its own first crop allocation
        // fail.
        mpp_testing::FailNthMmzAlloc(c.fail_alloc, HI_ERR_SVP_NNIE_NOMEM);
        EXPECT_EQ(sfd.RunOnet(c.faces, &sfd.stInputBlob, 0.8, 'o', 0, onet), 0);
        mpp_testing::FailNthMmzAlloc(c.fail_alloc, HI_ERR_SVP_NNIE_NOMEM);
        EXPECT_EQ(sfd.RunLandmarkScore(c.faces, &sfd.stInputBlob, 0, scores), 0);
        mpp_testing::FailNthMmzAlloc(0, 0);
        std::vector<int> onet_ids, score_ids;
        for (const FaceInfo& f : onet)
            onet_ids.push_back(f.id);
        for (const FaceInfo& f : scores)
            score_ids.push_back(f.id);
        EXPECT_EQ(onet_ids, c.ids);
        EXPECT_EQ(score_ids, c.ids);
        // Each stage makes one forward pass when any face survives, and none when the list ends up
        // empty.
        EXPECT_EQ(nnie_testing::TotalForwardCount() - before, c.ids.empty() ? 0u : 2u);
    }
}

TEST_F(Detector, LargeFacesAreReducedBeforeTheBatchAndScoredThroughTheStride)
{
    NNIE_SFD sfd;
    ASSERT_EQ(sfd.Init(nullptr, ModelDir().c_str(), 0), 0);
    YvuFrame frame(1920, 1080, FreshPts());
    // A bright 200 area covers the top-left 900x1000, and a dark 40 square sits at (1000,100) to
    // (1100,200).
    frame.Fill(0, 0, 900, 1000, 200, 200, 200);
    frame.Fill(1000, 100, 100, 100, 40, 40, 40);
    std::vector<FaceInfo> out;
    sfd.Detect(&frame.frame, 0, 0, out); // converts the frame into the input blob
    // 17 faces: two batches, the second of one face.
    std::vector<FaceInfo> faces(16, Box(1000, 100, 1100, 200));
    // The 17th box is 800 pixels wide inside the bright area, and is scored in a second batch on
    // its own.
    faces.push_back(Box(50, 50, 850, 850));
    std::vector<FaceInfo> scores;
    ASSERT_EQ(sfd.RunLandmarkScore(faces, &sfd.stInputBlob, 0, scores), 0);
    ASSERT_EQ(scores.size(), 17u);
    // The test network answers the crop's mean brightness (0..1).
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(scores[size_t(i)].pose_est_score, 40 / 255.f, 0.02) << i;
    EXPECT_NEAR(scores[16].pose_est_score, 200 / 255.f, 0.02);
    // Its id 17 is its 1-based position in the input list.
    EXPECT_EQ(scores[16].id, 17);
    EXPECT_EQ(mpp_testing::BadFreeCount(), 0u);
}

TEST(PipelinePieces, DecodingRules)
{
    NNIE_SFD sfd;
    // Two classes with the top 4 entries each, for a 320x180 input. The frame passed is 640x360,
    // so decoded coordinates double.
    sfd.stSsdParam.u32ClassNum = 2;
    sfd.stSsdParam.u32TopK = 4;
    sfd.stSsdParam.u32InputWidth = 320;
    sfd.stSsdParam.u32InputHeight = 180;
    struct Case {
        const char* what;
        std::vector<HI_S32> scores; // class 1's entries
        HI_S32 count;
        std::vector<HI_S32> box;    // class 1's first box
        size_t faces;
        std::vector<float> first;   // x1, y1, x2, y2 in a 640x360 frame
    };
    // Scores are in units of 1/4096, so 2047 falls below 0.5 (2048) and 4000 is about 0.98. The
    // box {0,0,10,10} becomes {0,0,20,20} at double scale. The corners -5,-7 rise to 0, and
    // 400,300 (800,600 at double scale) are held to 638,358, two below the frame's width and
    // height.
    const Case cases[] = {
        {"first score below 0.5", {2047, 4000}, 2, {0, 0, 10, 10}, 0, {}},
        {"stops at the first score below 0.5", {4000, 2047, 4000}, 3, {0, 0, 10, 10}, 1, {0, 0, 20, 20}},
        {"count bounds the entries", {4000, 4000, 4000}, 2, {0, 0, 10, 10}, 2, {0, 0, 20, 20}},
        {"corners clamped", {4096}, 1, {-5, -7, 400, 300}, 1, {0, 0, 638, 358}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Scores hold 2 classes by 4 entries, boxes 2 by 4 by 4 values, and counts one per class.
        // Class 1 starts at score index 4 and box index 16, and class 0's count is 0.
        std::vector<HI_S32> scores(8, 0), boxes(32, 0), counts = {0, c.count};
        std::copy(c.scores.begin(), c.scores.end(), scores.begin() + 4);
        for (int i = 0; i < 4; ++i)
            std::copy(c.box.begin(), c.box.end(), boxes.begin() + 16 + 4 * i);
        std::vector<FaceInfo> faces;
        sfd.DecodeDetections(scores.data(), boxes.data(), counts.data(), 640, 360, faces);
        ASSERT_EQ(faces.size(), c.faces);
        if (!faces.empty()) {
            EXPECT_FLOAT_EQ(faces[0].x1, c.first[0]);
            EXPECT_FLOAT_EQ(faces[0].y1, c.first[1]);
            EXPECT_FLOAT_EQ(faces[0].x2, c.first[2]);
            EXPECT_FLOAT_EQ(faces[0].y2, c.first[3]);
            // The face score is the raw value divided by 4096.
            EXPECT_FLOAT_EQ(faces[0].score, float(c.scores[0]) / 4096);
        }
    }
}

TEST(PipelinePieces, SquareBoxes)
{
    struct Case {
        std::vector<float> in;  // x1, y1, x2, y2
        std::vector<float> out;
        float score;            // of 1.0
    };
    // Case 1 worked through: 200 wide by 100 high becomes side 200 about centre y 150, giving y 50
    // to 250. In this table, the score drops from 1 to 0.8 whenever the box had to be moved or
    // clipped to the 1920x1080 frame.
    const Case cases[] = {
        {{100, 100, 300, 200}, {100, 50, 300, 250}, 1.f},
        {{0, 100, 10, 300}, {0, 100, 200, 300}, 0.8f}, // centring puts x1 at -95, raised to 0
        {{100, 880, 300, 1080}, {100, 880, 298, 1078}, 0.8f},
        {{-100, -50, 2100, 1200}, {0, 0, 1918, 1078}, 0.8f}, // larger than the frame
    };
    for (const Case& c : cases) {
        std::vector<FaceInfo> faces = {Box(c.in[0], c.in[1], c.in[2], c.in[3])};
        faces[0].score = 1.f;
        SquareBoxes(faces, 1920, 1080);
        EXPECT_EQ((std::vector<float>{faces[0].x1, faces[0].y1, faces[0].x2, faces[0].y2}), c.out) << c.in[0];
        EXPECT_FLOAT_EQ(faces[0].score, c.score);
    }
}

TEST(PipelinePieces, SquareBoxesDoubledOnlyBelowHalfTheFrame)
{
    struct Case {
        std::vector<float> in; // x1, y1, x2, y2 in a 1920x1080 frame
        std::vector<float> out;
        float score; // of 1.0
    };
    // Case 1 worked through: side 120 about centre (550,360) doubles to 240, giving 430 to 670 and
    // 240 to 480. Case 2: side 200 about (200,150) doubles to 400, giving y -50 to 350, which is
    // pushed to 0 to 400.
    const Case cases[] = {
        {{500, 300, 600, 420}, {430, 240, 670, 480}, 1.f},      // side 120 doubled about its centre
        {{100, 100, 300, 200}, {0, 0, 400, 400}, 0.8f},         // doubled, then pushed into the frame
        {{1850, 500, 1900, 550}, {1820, 474, 1920, 574}, 0.8f}, // doubled past the right edge: moved back
        {{1000, 200, 1540, 740}, {1000, 200, 1540, 740}, 1.f},  // side 540 is not below half of 1080
        {{100, 100, 700, 700}, {100, 100, 700, 700}, 1.f},
    };
    for (const Case& c : cases) {
        std::vector<FaceInfo> faces = {Box(c.in[0], c.in[1], c.in[2], c.in[3])};
        faces[0].score = 1.f;
        // Boxes whose side is half the frame height or more come back unchanged, with the score
        // still 1.
        SquareBoxesDoubled(faces, 1920, 1080);
        EXPECT_EQ((std::vector<float>{faces[0].x1, faces[0].y1, faces[0].x2, faces[0].y2}), c.out) << c.in[0];
        EXPECT_FLOAT_EQ(faces[0].score, c.score) << c.in[0];
    }
}

TEST(PipelinePieces, ScoreBytesMultiplyInFloat)
{
    struct Case {
        float score;
        int byte;
    } cases[] = {{0.29f, 29}, {0.57f, 57}, {0.93f, 93}, {0.5f, 50}, {0.999f, 99}, {1.0f, 100}, {1.5f, 100},
                 {0.0049f, 0}, {0.f, 0}, {-0.2f, 0}, {std::nanf(""), 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(ScorePercent(c.score), c.byte) << c.score;
        Bbox box = {};
        box.score = c.score;
        FaceResult r = {};
        // BboxToFaceResult must turn the score into the same percent as ScorePercent.
        BboxToFaceResult(box, r);
        EXPECT_EQ(r.det_score, c.byte) << c.score;
    }
}

TEST(PipelinePieces, SizePoseScore)
{
    struct Case {
        int width, pose;
        float score;
    };
    // The first four cases are the corners at widths 100 and 320 and poses 30 and 100. Width 210
    // and pose 65 are the midpoints, and 72.5 is the mean of the four corner scores.
    for (const Case c : {Case{100, 100, 80}, Case{320, 30, 60}, Case{100, 30, 50}, Case{320, 100, 100},
                         Case{210, 65, 72.5f}})
        EXPECT_NEAR(SizePoseScore(c.width, c.pose), c.score, 1e-3) << c.width << "," << c.pose;
}

TEST(PipelinePieces, PoseScoreFromLandmarks)
{
    struct Case {
        const char* what;
        int eye_x; // left eye; the right one is mirrored about x = 50
        int eye_y;
        int nose_x;
        int box_w;
        int score;
    };
    const Case cases[] = {
        {"frontal", 30, 40, 50, 100, 99},
        {"nose off centre", 30, 40, 60, 100, 89},
        {"no width", 30, 40, 50, 0, 0},
        {"eyes at the nose's height", 30, 63, 50, 100, 0},
        {"eyes and nose on the left edge: not a number", 0, 40, 0, 100, 0},
    };
    for (const Case& c : cases) {
        FaceResult r = {};
        r.w = r.h = c.box_w;
        // The right eye mirrors the left about x = 50, except that eye_x 0 also leaves the right
        // eye at 0.
        const int right_eye = c.eye_x == 0 ? 0 : 100 - c.eye_x;
        const int lm[5][2] = {{c.eye_x, c.eye_y}, {right_eye, c.eye_y}, {c.nose_x, 63}, {35, 84}, {65, 84}};
        std::memcpy(r.landmarks, lm, sizeof lm);
        // Expected results: frontal gives 99, and moving the nose 10 of 100 pixels gives 89. Zero
        // width gives 0, eyes level with the nose at y 63 give 0, and the case where eyes and nose
        // all sit at x 0 gives 0.
        EXPECT_EQ(EstimatePoseScore(r), c.score) << c.what;
    }
    FaceResult r = {};
    r.landmarks[0][0] = 10;
    r.landmarks[0][1] = 20;
    r.landmarks[1][0] = 13;
    r.landmarks[1][1] = 24;
    // Eyes 3 apart in x and 4 apart in y are 5 apart.
    EXPECT_EQ(EyeDistance(r), 5);
}

TEST(PipelinePieces, RawBlobFileFillsRowsAtTheStrideAndShortFilesFail)
{
    ScratchDir dir;
    // 24 bytes make 3 channels by 2 rows by 4 columns, holding values 1 to 24.
    std::vector<uint8_t> bytes(3 * 2 * 4);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(i + 1);
    const std::string full = dir.path() + "/full.rgb", short_file = dir.path() + "/short.rgb";
    for (const auto& [path, size] : {std::pair<std::string, size_t>{full, bytes.size()}, {short_file, bytes.size() - 1}}) {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, size, f);
        std::fclose(f);
    }
    // Destination room for 6 rows at stride 16, zeroed so padding left untouched can be checked.
    std::vector<uint8_t> room(3 * 2 * 16, 0);
    hiSVP_BLOB_S blob = {};
    blob.enType = SVP_BLOB_TYPE_U8;
    blob.u32Num = 1;
    blob.u32Stride = 16;
    blob.unShape.stWhc.u32Width = 4;
    blob.unShape.stWhc.u32Height = 2;
    blob.unShape.stWhc.u32Chn = 3;
    blob.u64VirAddr = reinterpret_cast<uintptr_t>(room.data());
    NNIE_SFD sfd;
    ASSERT_EQ(sfd.ReadBlobFile(full.c_str(), &blob), 0);
    for (int row = 0; row < 6; ++row) {
        for (int x = 0; x < 16; ++x)
            EXPECT_EQ(room[size_t(row) * 16 + x], x < 4 ? row * 4 + x + 1 : 0) << row << "," << x;
    }
    // A file one byte short (23 bytes) fails with -1, and so does a missing file.
    EXPECT_EQ(sfd.ReadBlobFile(short_file.c_str(), &blob), -1);
    EXPECT_EQ(sfd.ReadBlobFile((dir.path() + "/none").c_str(), &blob), -1);
}

TEST(PipelinePieces, FaceListPrintersAndBlobCopy)
{
    FaceInfo f = Box(10, 20, 40, 60);
    f.id = 3;
    f.score = 0.5f;
    f.pose_est_score = 0.25f;
    for (int k = 0; k < 5; ++k) {
        f.landmark_x[k] = float(k);
        f.landmark_y[k] = float(10 + k);
    }
    testing::internal::CaptureStdout();
    PrintFaceIds({f});
    PrintFaceRects({f});
    // Rect width 30 is x2 - x1 (40 - 10), and height 40 is y2 - y1 (60 - 20). The landmarks print
    // as five (x,y) pairs.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "detect faces,\n"
              "id:3,x,y=10.000000,20.000000,score=0.500000,pose_est_score=0.250000\n"
              "Rect[0]: x=10.000000, y=20.000000, w=30.000000, h=40.000000, score=0.500000,pose_est_score:0.250000\n"
              "(0.000000,10.000000),(1.000000,11.000000),(2.000000,12.000000),(3.000000,13.000000),"
              "(4.000000,14.000000)\n");

    std::vector<uint8_t> a(3 * 2 * 8), b(3 * 2 * 16, 0);
    for (size_t i = 0; i < a.size(); ++i)
        a[i] = uint8_t(i);
    hiSVP_BLOB_S src = {}, dst = {};
    src.enType = dst.enType = SVP_BLOB_TYPE_U8;
    src.u32Num = dst.u32Num = 1;
    // Width 5, height 2, 3 channels give 6 rows of 5 bytes, read at stride 8 and written at stride
    // 16.
    src.unShape.stWhc = {5, 2, 3};
    dst.unShape.stWhc = {5, 2, 3};
    src.u32Stride = 8;
    dst.u32Stride = 16;
    src.u64VirAddr = reinterpret_cast<uintptr_t>(a.data());
    dst.u64VirAddr = reinterpret_cast<uintptr_t>(b.data());
    ASSERT_EQ(CopyBlob(&src, &dst), 0);
    for (int row = 0; row < 6; ++row)
        for (int x = 0; x < 16; ++x)
            EXPECT_EQ(b[size_t(row) * 16 + x], x < 5 ? a[size_t(row) * 8 + x] : 0) << row << "," << x;
    // Shapes that differ in height make the copy fail with -1.
    dst.unShape.stWhc.u32Height = 3;
    EXPECT_EQ(CopyBlob(&src, &dst), -1);
}

TEST(PipelinePieces, PoseAsymmetryOfACascadeBox)
{
    struct Case {
        float nose_x;
        float sum;
    };
    // Moving the nose 10 pixels right inside a 100-wide box raises the sum from 0.0179 to 0.4179.
    for (const Case c : {Case{50, 0.0179f}, Case{60, 0.4179f}}) {
        Bbox box = {};
        box.x1 = 100;
        box.y1 = 200;
        box.x2 = 200;
        box.y2 = 300;
        const float lm[10] = {130, 170, 100 + c.nose_x, 135, 165, 240, 240, 263, 284, 284};
        std::memcpy(box.landmarks, lm, sizeof lm);
        EXPECT_NEAR(EstimatePoseAsymmetry(box), c.sum, 1e-3) << c.nose_x;
    }
}

TEST(PipelinePieces, FrameRecordOfThePlatform)
{
    Img_Frame f = {};
    f.u32Width = 1920;
    f.u32Height = 1080;
    f.enPixelFormat = 26;
    for (int i = 0; i < 3; ++i) {
        f.u32Stride[i] = 1920u + i;
        f.u64PhyAddr[i] = 0x1000u * (i + 1);
        f.u64VirAddr[i] = 0x7000u * (i + 1);
    }
    f.s16OffsetTop = 1;
    f.s16OffsetBottom = -2;
    f.s16OffsetLeft = 3;
    f.s16OffsetRight = -4;
    f.u64PTS = 40000;
    VIDEO_FRAME_INFO_S v = {};
    // Size, strides, addresses, offsets and PTS are copied across unchanged. The pixel format
    // comes out as YVU semiplanar 420 for the input value set here.
    FrameToVideoFrame(&f, &v);
    EXPECT_EQ(v.stVFrame.u32Width, 1920u);
    EXPECT_EQ(v.stVFrame.u32Height, 1080u);
    EXPECT_EQ(v.stVFrame.enPixelFormat, PIXEL_FORMAT_YVU_SEMIPLANAR_420);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(v.stVFrame.u32Stride[i], f.u32Stride[i]);
        EXPECT_EQ(v.stVFrame.u64PhyAddr[i], f.u64PhyAddr[i]);
        EXPECT_EQ(v.stVFrame.u64VirAddr[i], f.u64VirAddr[i]);
    }
    EXPECT_EQ(v.stVFrame.s16OffsetTop, 1);
    EXPECT_EQ(v.stVFrame.s16OffsetBottom, -2);
    EXPECT_EQ(v.stVFrame.s16OffsetLeft, 3);
    EXPECT_EQ(v.stVFrame.s16OffsetRight, -4);
    EXPECT_EQ(v.stVFrame.u64PTS, 40000u);
}

TEST(PipelinePieces, ClampedCopyOfAFaceList)
{
    const std::vector<FaceInfo> faces = {Box(-5, 0.5f, 700, 300), Box(10, 20, 30, 40)};
    std::vector<FaceInfo> out;
    // Corners are clamped into the frame. -5 and 0.5 rise to 1, and x2 700 drops to the width 640.
    // A box already inside keeps its corners.
    ClampFaceList(faces, 640, 360, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ((std::vector<float>{out[0].x1, out[0].y1, out[0].x2, out[0].y2}),
              (std::vector<float>{1, 1, 640, 300}));
    EXPECT_EQ((std::vector<float>{out[1].x1, out[1].y1, out[1].x2, out[1].y2}),
              (std::vector<float>{10, 20, 30, 40}));
    // The copy goes to `out`, and the input list is left unchanged.
    EXPECT_EQ(faces[0].x1, -5) << "the input stays";
}

TEST_F(Detector, QuietModelNumberIsTheDetectionModel)
{
    // Asking for the quiet model number gives the same shared detection model. It counts as one
    // more use of it, next to the keeper's.
    NNIE_MODEL* quiet = GetNNIEModel(SFD_MODEL_DETECT_QUIET, 0, ModelDir().c_str());
    ASSERT_NE(quiet, nullptr);
    EXPECT_EQ(NNIEModelUsers(SFD_MODEL_DETECT, 0), 2);
    NNIE_MODEL* detect = GetNNIEModel(SFD_MODEL_DETECT, 0, ModelDir().c_str());
    EXPECT_EQ(quiet, detect);
    ReleaseNNIEModel(SFD_MODEL_DETECT, 0);
    ReleaseNNIEModel(SFD_MODEL_DETECT_QUIET, 0);
    // One release under each number brings the count back to the keeper's single use.
    EXPECT_EQ(NNIEModelUsers(SFD_MODEL_DETECT, 0), 1);
}

// Without a keeper: the last detector takes the shared models with it.
TEST(LastDetector, MissingModelsAndDestroyLeaveNothingBehind)
{
    const size_t blocks = mpp_testing::LiveBlockCount();
    const size_t models = nnie_testing::LoadedModelCount();
    {
        ScratchDir empty;
        DetectorPtr d(Create(IFaceDetector::MODE_NNIE_DEFAULT));
        // An empty directory holds no models, so Init returns 2 and must leave no media blocks
        // behind.
        EXPECT_EQ(Ex(d)->Init(nullptr, nullptr, empty.path().c_str()), 2);
        EXPECT_EQ(d->LastError(), 2);
        EXPECT_EQ(mpp_testing::LiveBlockCount(), blocks) << mpp_testing::LeakReport();
    }
    {
        const DetectorPtr d = NewDetector();
        ASSERT_NE(d, nullptr);
        const auto frame = AstronautFrame(FreshPts());
        EXPECT_EQ(Detect(d, *frame).size(), 1u);
        // One set-up detector loads three models into the process.
        EXPECT_EQ(nnie_testing::LoadedModelCount(), models + 3);
    }
    EXPECT_EQ(mpp_testing::LiveBlockCount(), blocks) << mpp_testing::LeakReport();
    // Once the last detector is gone, every model it loaded is unloaded and every block it took is
    // freed.
    EXPECT_EQ(nnie_testing::LoadedModelCount(), models);
    EXPECT_EQ(mpp_testing::BadFreeCount(), 0u);
}

TEST(LastDetector, ReleaseDetectModelUnloadsWithTheLastUse)
{
    const size_t blocks = mpp_testing::LiveBlockCount();
    const size_t models = nnie_testing::LoadedModelCount();
    NNIE_MODEL* first = GetNNIEModel(SFD_MODEL_DETECT, 1, ModelDir().c_str());
    ASSERT_NE(first, nullptr);
    // A second request for mode 1 returns the same model and raises its user count to 2.
    EXPECT_EQ(GetNNIEModel(SFD_MODEL_DETECT, 1, ModelDir().c_str()), first);
    EXPECT_EQ(NNIEModelUsers(SFD_MODEL_DETECT, 1), 2);
    EXPECT_EQ(NNIEModelUsers(SFD_MODEL_DETECT, 0), 0) << "each mode has its own holder";
    ReleaseDetectModel(1);
    EXPECT_EQ(NNIEModelUsers(SFD_MODEL_DETECT, 1), 1);
    // Still one user, so the model stays loaded.
    EXPECT_EQ(nnie_testing::LoadedModelCount(), models + 1);
    ReleaseDetectModel(1);
    EXPECT_EQ(NNIEModelUsers(SFD_MODEL_DETECT, 1), 0);
    EXPECT_EQ(nnie_testing::LoadedModelCount(), models);
    EXPECT_EQ(mpp_testing::LiveBlockCount(), blocks) << mpp_testing::LeakReport();
    // A release when no users remain must not free anything a second time.
    ReleaseDetectModel(1); // nothing left to give back
    EXPECT_EQ(mpp_testing::BadFreeCount(), 0u);
}

// The form without a mode gives back the normal-mode model first, then the
// hallway one, one use per call.
TEST(LastDetector, ReleaseDetectModelWithoutModeTakesNormalFirst)
{
    const size_t models = nnie_testing::LoadedModelCount();
    ASSERT_NE(GetNNIEModel(SFD_MODEL_DETECT, 0, ModelDir().c_str()), nullptr);
    ASSERT_NE(GetNNIEModel(SFD_MODEL_DETECT, 0, ModelDir().c_str()), nullptr);
    ASSERT_NE(GetNNIEModel(SFD_MODEL_DETECT, 1, ModelDir().c_str()), nullptr);
    const struct {
        int normal, hallway;
    } after[] = {{1, 1}, {0, 1}, {0, 0}, {0, 0}};
    for (const auto& users : after) {
        ReleaseDetectModel();
        EXPECT_EQ(NNIEModelUsers(SFD_MODEL_DETECT, 0), users.normal);
        EXPECT_EQ(NNIEModelUsers(SFD_MODEL_DETECT, 1), users.hallway);
    }
    EXPECT_EQ(nnie_testing::LoadedModelCount(), models);
    EXPECT_EQ(mpp_testing::BadFreeCount(), 0u);
}

// Alone in the process, a detector reloads the detection model at each
// switch: patched for portrait, plain again for landscape.
TEST(LastDetector, HallwaySwitchesReloadTheModelTwice)
{
    const DetectorPtr d = NewDetector();
    ASSERT_NE(d, nullptr);
    uint64_t pts = FreshPts();
    std::string log;
    // Landscape, portrait twice, then landscape twice, with timestamps 100000 apart.
    for (const auto& [w, h] : {std::pair<int, int>{960, 540}, {540, 960}, {540, 960}, {960, 540}, {960, 540}}) {
        YvuFrame frame(w, h, pts += 100000);
        testing::internal::CaptureStdout();
        const size_t faces = Detect(d, frame).size();
        log += testing::internal::GetCapturedStdout();
        // Landscape frames give 30 faces and portrait frames give 2.
        EXPECT_EQ(faces, w > h ? 30u : 2u);
    }
    // The model is loaded again only at the two changes of orientation. The first frame and the
    // repeated frames reuse the model already loaded.
    EXPECT_EQ(Occurrences(log, "---000model init path_name:"), 2u);
    EXPECT_EQ(Occurrences(log, "current hallway mode:1"), 1u) << "the delta is applied for portrait only";
    EXPECT_EQ(Occurrences(log, "hallway mode change detected!!!"), 2u);
}

} // namespace
} // namespace visage_test
