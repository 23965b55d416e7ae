// The three libraries' Init on model directories whose images declare working
// buffers no network needs, or more than the media-memory zone has left: Init
// returns 2 and leaves nothing allocated. Each case runs in a process of its
// own, because the libraries keep their models process-wide.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "IFaceDetector.h"
#include "IFaceMatcher.h"
#include "IObjDetector.h"
#include "likeness_model_dir.h"
#include "model_files.h"
#include "mpp_testing.h"
#include "nnie_image_format.h"
#include "nnie_testing.h"
#include "objdet_models.h"
#include "visage_models.h"

namespace {

using model_test::ScratchDir;
using nnie_test::Bytes;
using nnie_test::PutU32;

Bytes ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Library {
    const char* name;
    // Whether its models stay loaded for the process once read (holders
    // shared by every instance): their images, named by their paths, may remain.
    bool keeps_models;
    std::function<std::string(const std::string&)> write_dir; // "" or what failed
    std::function<int(const std::string&)> init;              // creates, inits, destroys; Init's result
};

const Library kVisage = {
    "Visage", false, [](const std::string& dir) { return visage_models::WriteModelDir(dir, {}, {}); },
    [](const std::string& dir) {
        IFaceDetector* d = Create(IFaceDetector::MODE_NNIE_DEFAULT);
        const int ret = d == nullptr ? -1 : static_cast<IFaceDetectorEx*>(d)->Init(nullptr, nullptr, dir.c_str());
        Destroy(d);
        return ret;
    }};

const Library kLikeness = {
    "Likeness", true, [](const std::string& dir) { return likeness_model_dir::WriteModelDir(dir); },
    [](const std::string& dir) {
        IFaceMatcher* m = Create(IFaceMatcher::MODE_NNIE_DEFAULT);
        const int ret = m == nullptr ? -1 : static_cast<IFaceMatcherEx*>(m)->Init(nullptr, nullptr, dir.c_str());
        Destroy(m);
        return ret;
    }};

const Library kWatchpost = {
    "Watchpost", false, [](const std::string& dir) { return objdet_models::WriteStandardModelDir(dir); },
    [](const std::string& dir) {
        IObjDetector* d = Create(static_cast<IObjDetector::DetectorMode>(0x80020001u));
        const int ret = d == nullptr ? -1 : d->Init(nullptr, nullptr, dir.c_str(), 704, 576);
        Destroy(d);
        return ret;
    }};

// Header fields of a model image.
constexpr size_t kTmpBufField = 12;
constexpr size_t kTaskBufField = nnie_image::kHeaderSize + 12; // of the first segment

struct Case {
    const Library* library;
    const char* model; // file of the directory to damage, or null for none
    size_t field;
    uint32_t value;
    int want;
};

// Zone room left for the libraries in the capacity cases: the models and
// their buffers fit in it, a temporary buffer of 64 MiB does not.
constexpr uint64_t kZoneRoom = 48ull << 20;

// Runs one case in this (child) process and exits 0 when Init gave what the
// case wants and everything it took came back.
[[noreturn]] void RunCase(const Case& c, const std::string& dir, bool small_zone)
{
    if (small_zone)
        mpp_testing::SetMmzCapacity(mpp_testing::MmzBytesInUse() + kZoneRoom);
    const size_t blocks = mpp_testing::LiveBlockCount();
    const size_t models = nnie_testing::LoadedModelCount();
    const int ret = c.library->init(dir);
    std::string problems;
    if (ret != c.want)
        problems += "Init returned " + std::to_string(ret) + "\n";
    size_t held = 0; // model images of the directory
    if (c.library->keeps_models)
        for (const mpp_testing::MmzBlock& b : mpp_testing::LiveBlocks())
            held += b.name.rfind(dir + "/", 0) == 0 ? 1 : 0;
    if (mpp_testing::LiveBlockCount() != blocks + held)
        problems += "left in media memory:\n" + mpp_testing::LeakReport();
    if (nnie_testing::LoadedModelCount() != models + held)
        problems += "a model stayed loaded without its holder\n";
    if (mpp_testing::BadFreeCount() != 0)
        problems += "bad frees\n";
    std::fprintf(stderr, "%s", problems.c_str());
    std::exit(problems.empty() ? 0 : 1);
}

TEST(LibraryInit, DeclaredBuffersOutsideWhatANetworkNeedsOrTheZoneHoldsGiveTwo)
{
    const char* const visage_det = "deploy6_detout_180x320_3519av100_chip.wk";
    const char* const onet = "det3_mark_48x48_col_3519av100_chip.wk";
    const char* const feature = "model-inplaced-r50-emore_3519av100_chip.wk";
    const char* const objdet = "objdetect_736x416_3519a_v910_420000.wk";
    const uint32_t big = 64u << 20; // within the format's cap, beyond the zone's room
    const Case cases[] = {
        // The directories as written: Init succeeds, also in the small zone.
        {&kVisage, nullptr, 0, 0, 0},
        {&kLikeness, nullptr, 0, 0, 0},
        {&kWatchpost, nullptr, 0, 0, 0},
        {&kVisage, visage_det, kTmpBufField, 0xFFFFFFF0u, 2},
        {&kVisage, visage_det, kTaskBufField, 0xFFFFFFF0u, 2},
        {&kVisage, visage_det, kTmpBufField, big, 2},
        {&kVisage, onet, kTmpBufField, 0xFFFFFFF0u, 2},
        {&kVisage, onet, kTaskBufField, big, 2},
        {&kLikeness, feature, kTmpBufField, 0xFFFFFFF0u, 2},
        {&kLikeness, feature, kTaskBufField, 0xFFFFFFF0u, 2},
        {&kLikeness, feature, kTaskBufField, big, 2},
        {&kLikeness, onet, kTmpBufField, big, 2},
        {&kWatchpost, objdet, kTmpBufField, 0xFFFFFFF0u, 2},
        {&kWatchpost, objdet, kTaskBufField, 0xFFFFFFF0u, 2},
        {&kWatchpost, objdet, kTmpBufField, big, 2},
    };
    for (const Case& c : cases) {
        const std::string what = std::string(c.library->name) + " " + (c.model ? c.model : "as written") + " field " +
                                 std::to_string(c.field) + " = " + std::to_string(c.value);
        SCOPED_TRACE(what);
        ScratchDir dir;
        ASSERT_EQ(c.library->write_dir(dir.path()), "");
        if (c.model != nullptr) {
            Bytes image = ReadAll(dir.path() + "/" + c.model);
            ASSERT_GT(image.size(), kTaskBufField + 4);
            PutU32(image, c.field, c.value);
            dir.Write(c.model, image);
        }
        // Oversize figures are refused by the loader whatever the zone; the
        // others must meet a zone too small for them.
        const bool small_zone = c.model == nullptr || c.value == big;
        EXPECT_EXIT(RunCase(c, dir.path(), small_zone), ::testing::ExitedWithCode(0), "") << what;
    }
}

} // namespace
