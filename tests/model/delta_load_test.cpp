// Loading model files into the holder record: the plain load, the delta
// patch of hallway mode, and every malformed delta or model refused with the
// record zero and nothing left allocated.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <sys/stat.h>

#include "model_files.h"
#include "mpi_nnie.h"
#include "mpp_testing.h"
#include "nnie_model.h"
#include "nnie_models.h"
#include "nnie_testing.h"

namespace {

using namespace nnie_test;
using model_test::ScratchDir;

// Compares every byte of the record with a static value-initialized one; the tests use it to check
// that a failed load left the record zeroed.
bool AllZero(const ZYL_NNIE_MODEL_S& model)
{
    static const ZYL_NNIE_MODEL_S zero{};
    return std::memcmp(&model, &zero, sizeof model) == 0;
}

int Load(std::string path, ZYL_NNIE_MODEL_S* model, int hallway)
{
    // The loader takes a non-const char pointer, so it is handed the buffer of this by-value copy;
    // net 0 and the detect-net type are fixed, and hallway picks the plain load (0) or the delta
    // patch (1).
    return zyl_load_NNIE_MODEL(&path[0], model, SVP_NNIE_ID_0, SVP_SAMPLE_WK_DETECT_NET_CNN, hallway);
}

// Ends a loaded record the way the last network release does.
void Unload(ZYL_NNIE_MODEL_S* model)
{
    // Both steps are needed for TearDown's loaded-model and live-block counts to return to their
    // values from SetUp.
    EXPECT_EQ(HI_MPI_SVP_NNIE_UnloadModel(&model->stModel), HI_SUCCESS);
    SvpSampleMemRelease(&model->stModelBuf);
}

Bytes Received(const ZYL_NNIE_MODEL_S& model)
{
    // The buffer's virtual address is stored as a 64-bit integer, so it goes through uintptr_t
    // before becoming a byte pointer.
    const uint8_t* p = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(model.stModelBuf.u64VirAddr));
    return Bytes(p, p + model.stModelBuf.u32Size);
}

// SetUp records the live media-memory block count and loaded-model count and builds the model
// file; TearDown checks that both counts came back and that no bad free happened, so every test
// must Unload whatever it loads.
class DeltaLoadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mpp_testing::ResetMmzStats();
        blocks_ = mpp_testing::LiveBlockCount();
        models_ = nnie_testing::LoadedModelCount();
        image_ = wkbuilder::BuildModelImage(ReplayModel(3, 2, 2, std::vector<float>(12, 0.25f)));
        // The file carries 64 bytes after the image, which a shorter DstfileLen cuts off.
        file_ = image_;
        file_.insert(file_.end(), 64, 0xEE);
        path_ = dir_.Write("net.wk", file_);
    }
    void TearDown() override
    {
        // Clears any allocation failure a test armed before the counts are checked.
        mpp_testing::FailNthMmzAlloc(0, 0);
        EXPECT_EQ(mpp_testing::LiveBlockCount(), blocks_) << mpp_testing::LeakReport();
        EXPECT_EQ(nnie_testing::LoadedModelCount(), models_);
        EXPECT_EQ(mpp_testing::BadFreeCount(), 0u);
    }

    // Offset of the source node's name in the image.
    static constexpr uint32_t kName = 36 + 16 + 20;

    ScratchDir dir_;
    Bytes image_, file_;
    std::string path_;
    size_t blocks_ = 0, models_ = 0;
};

TEST_F(DeltaLoadTest, PlainLoadIgnoresAnyDelta)
{
    dir_.Write("net.wk.delta", Bytes(10, 0xFF)); // would be refused if it were read
    ZYL_NNIE_MODEL_S model{};
    ASSERT_EQ(Load(path_, &model, 0), 0);
    EXPECT_EQ(Received(model), file_);
    EXPECT_EQ(model.stModel.u32NetSegNum, 1u);
    EXPECT_EQ(nnie_testing::LoadedModelCount(), models_ + 1);
    const auto blocks = mpp_testing::LiveBlocks();
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(blocks.back().name, path_); // the block is named by the model path
    Unload(&model);
}

// One accepted delta: its source and destination lengths are given relative to the model file's
// length, with its patch records.
struct GoodDelta {
    const char* what;
    int32_t src_extra, dst_extra; // lengths relative to the file
    std::vector<wkbuilder::PatchRecord> records;
    int32_t dst_len_override; // 0: file length + dst_extra
};

TEST_F(DeltaLoadTest, PatchedImageIsWhatTheRecordsWrite)
{
    const uint32_t file_len = uint32_t(file_.size());
    // For the overlapping case, ABCD is written at kName and then xy at kName + 2, so the image
    // reads ABxy there.
    const GoodDelta table[] = {
        {"no records", 0, 0, {}, 0},
        {"overlapping records, the later wins", 0, 0, {{kName, {'A', 'B', 'C', 'D'}}, {kName + 2, {'x', 'y'}}}, 0},
        {"destination longer than the file", 0, 40, {{file_len + 10, {1, 2, 3, 4, 5, 6, 7, 8}}}, 0},
        {"source longer than the destination", 100, 0, {{kName, {'Q'}}}, int32_t(0)},
        {"destination cuts the tail", 0, 0, {}, -1},
        // The patched model holds nothing but the two files' bytes and zeros.
        {"destination as long as the model and the delta together", 0, 152, {}, 0},
    };
    for (const GoodDelta& c : table) {
        SCOPED_TRACE(c.what);
        wkbuilder::DeltaSpec spec;
        spec.src_name = "net.wk";
        spec.src_len = int32_t(file_len) + c.src_extra;
        // A negative override takes the image's length instead, which drops the 64 trailing bytes
        // of the file.
        spec.dst_len = c.dst_len_override < 0 ? int32_t(image_.size()) : int32_t(file_len) + c.dst_extra;
        spec.records = c.records;
        dir_.Write("net.wk.delta", wkbuilder::BuildDelta(spec));

        // The expected image is built as the loader is meant to build it: a zeroed buffer of
        // max(src, dst) bytes, the file copied to its start, the records applied in table order so
        // later ones overwrite earlier ones, then cut to dst bytes.
        Bytes want(size_t(std::max(spec.src_len, spec.dst_len)), 0);
        std::copy(file_.begin(), file_.end(), want.begin());
        for (const auto& r : c.records)
            std::copy(r.bytes.begin(), r.bytes.end(), want.begin() + r.offset);
        // In the case where the source is 100 bytes longer, want holds file_len + 100 bytes until
        // this resize brings it back to file_len.
        want.resize(size_t(spec.dst_len));

        ZYL_NNIE_MODEL_S model{};
        ASSERT_EQ(Load(path_, &model, 1), 0);
        EXPECT_EQ(model.stModelBuf.u32Size, uint32_t(spec.dst_len));
        EXPECT_EQ(Received(model), want);
        // The block allocated is the larger of the two lengths, not only the destination length
        // reported in u32Size.
        EXPECT_EQ(mpp_testing::LiveBlocks().back().size, uint32_t(std::max(spec.src_len, spec.dst_len)));
        Unload(&model);
    }
}

TEST_F(DeltaLoadTest, HallwayModelIsTheNormalOnePatched)
{
    // The hallway network takes a portrait input: the delta turns one image into the other.
    const Bytes normal = wkbuilder::BuildModelImage(ConvSegmentsModel(1, 32, 18));
    const Bytes hallway = wkbuilder::BuildModelImage(ConvSegmentsModel(1, 18, 32));
    const std::string path = dir_.Write("det.wk", normal);
    dir_.Write("det.wk.delta", wkbuilder::BuildDelta(wkbuilder::DiffImages("det.wk", normal, hallway)));

    NNIE_MODEL holder;
    // The temporary string gives init a writable char pointer that stays valid until the end of
    // the statement.
    holder.init(&std::string(path)[0], 1);
    // The shape is read from the loaded record, so it shows that the patched hallway image was
    // parsed and not only copied.
    const SVP_NNIE_NODE_S& in = holder.stZylModel.stModel.astSeg[0].astSrcNode[0];
    EXPECT_EQ(in.unShape.stWhc.u32Width, 18u);
    EXPECT_EQ(in.unShape.stWhc.u32Height, 32u);
    EXPECT_EQ(Received(holder.stZylModel), hallway);
    Unload(&holder.stZylModel);
}

TEST_F(DeltaLoadTest, DiffOfTwoImagesOfAnySizesPatchesOneIntoTheOther)
{
    const Bytes small = wkbuilder::BuildModelImage(ReplayModel(2, 2, 1, {1.f, 2.f, 3.f, 4.f}));
    const Bytes large = wkbuilder::BuildModelImage(ConvSegmentsModel(2));
    // Each pass rewrites m.wk and its delta, covering a grow, a shrink and an identical pair.
    const Bytes* pairs[][2] = {{&small, &large}, {&large, &small}, {&large, &large}};
    for (const auto& pair : pairs) {
        const Bytes& from = *pair[0];
        const Bytes& to = *pair[1];
        SCOPED_TRACE(std::to_string(from.size()) + " -> " + std::to_string(to.size()));
        const std::string path = dir_.Write("m.wk", from);
        dir_.Write("m.wk.delta", wkbuilder::BuildDelta(wkbuilder::DiffImages("m.wk", from, to)));
        ZYL_NNIE_MODEL_S model{};
        ASSERT_EQ(Load(path, &model, 1), 0);
        EXPECT_EQ(Received(model), to);
        Unload(&model);
    }
}

TEST_F(DeltaLoadTest, DeltaToolWritesTheHallwayDelta)
{
    const Bytes normal = wkbuilder::BuildModelImage(ConvSegmentsModel(1, 32, 18));
    const Bytes hallway = wkbuilder::BuildModelImage(ConvSegmentsModel(1, 18, 32));
    const std::string from = dir_.Write("det.wk", normal);
    const std::string to = dir_.Write("det_hallway.wk", hallway);
    // The tool takes the source, the target and the output path, and its output is written where
    // the loader looks for the delta.
    const std::string command = std::string(WK_DELTA_PROGRAM) + " " + from + " " + to + " " + from + ".delta";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    ZYL_NNIE_MODEL_S model{};
    ASSERT_EQ(Load(from, &model, 1), 0);
    EXPECT_EQ(Received(model), hallway);
    Unload(&model);
    // Given only one argument the tool must exit non-zero; its error text is discarded.
    EXPECT_NE(std::system((std::string(WK_DELTA_PROGRAM) + " " + from + " 2>/dev/null").c_str()), 0);
    // A delta that cannot be written is a failure, even one small enough to sit in a buffer.
    EXPECT_NE(std::system((std::string(WK_DELTA_PROGRAM) + " " + from + " " + from + " /dev/full 2>/dev/null").c_str()),
              0);
}

// A corruption of a good delta and the code the loader must return for it.
struct BadDelta {
    const char* what;
    std::function<void(Bytes&)> damage; // applied to a good delta with one 4-byte record
    int code;
};

TEST_F(DeltaLoadTest, MalformedDeltasAreRefused)
{
    wkbuilder::DeltaSpec spec;
    spec.src_name = "net.wk";
    spec.src_len = int32_t(file_.size());
    spec.dst_len = int32_t(file_.size());
    spec.records = {{kName, {'A', 'B', 'C', 'D'}}};
    const Bytes good = wkbuilder::BuildDelta(spec);
    const uint32_t len = uint32_t(file_.size());
    // READ_FILE cases are those where the delta or model file holds fewer bytes than the header
    // promises; BAD_MODEL cases have header fields out of range. For the wrapping offset,
    // 0xFFFFFFFE plus the 4-byte record wraps to 2 in 32 bits, so the record must be refused even
    // though that sum looks small; offset 0 makes the record overwrite the image's own start.
    const BadDelta table[] = {
        {"header cut short", [](Bytes& d) { d.resize(100); }, HI_ERR_SVP_NNIE_READ_FILE},
        {"negative SrcfileLen", [](Bytes& d) { PutU32(d, 64, 0xFFFFFFF0); }, HI_ERR_SVP_NNIE_BAD_MODEL},
        {"negative DstfileLen", [](Bytes& d) { PutU32(d, 68, 0x80000000); }, HI_ERR_SVP_NNIE_BAD_MODEL},
        {"DstfileLen 0", [](Bytes& d) { PutU32(d, 68, 0); }, HI_ERR_SVP_NNIE_BAD_MODEL},
        {"huge DstfileLen", [](Bytes& d) { PutU32(d, 68, 0x7FFFFFFF); }, HI_ERR_SVP_NNIE_BAD_MODEL},
        {"negative PatchNum", [](Bytes& d) { PutU32(d, 140, 0xFFFFFFFF); }, HI_ERR_SVP_NNIE_BAD_MODEL},
        {"negative DataLen", [](Bytes& d) { PutU32(d, 148, 0xFFFFFFFC); }, HI_ERR_SVP_NNIE_BAD_MODEL},
        {"records beyond the file", [](Bytes& d) { PutU32(d, 140, 1000); }, HI_ERR_SVP_NNIE_READ_FILE},
        {"data block beyond the file", [](Bytes& d) { PutU32(d, 148, 5); }, HI_ERR_SVP_NNIE_READ_FILE},
        {"record past the buffer", [len](Bytes& d) { PutU32(d, 152, len - 2); }, HI_ERR_SVP_NNIE_BAD_MODEL},
        {"record offset wrapping", [](Bytes& d) { PutU32(d, 152, 0xFFFFFFFE); }, HI_ERR_SVP_NNIE_BAD_MODEL},
        {"records longer than the data block",
         [](Bytes& d) {
             PutU32(d, 156, 8);
             d.insert(d.end(), 4, 0);
         },
         HI_ERR_SVP_NNIE_BAD_MODEL},
        {"model file longer than the buffer",
         [len](Bytes& d) {
             PutU32(d, 64, len - 8);
             PutU32(d, 68, len - 8);
         },
         HI_ERR_SVP_NNIE_READ_FILE},
        {"patch that breaks the image", [](Bytes& d) { PutU32(d, 152, 0); }, HI_ERR_SVP_NNIE_BAD_MODEL},
        // Lengths past what the model file and the delta hold: a 164-byte delta
        // must not make the loader take 256 MB.
        {"DstfileLen of 256 MB", [](Bytes& d) { PutU32(d, 68, (256u << 20) - 1); }, HI_ERR_SVP_NNIE_BAD_MODEL},
        {"SrcfileLen of 256 MB", [](Bytes& d) { PutU32(d, 64, (256u << 20) - 1); }, HI_ERR_SVP_NNIE_BAD_MODEL},
        {"DstfileLen one past both files", [len](Bytes& d) { PutU32(d, 68, len + uint32_t(d.size()) + 1); },
         HI_ERR_SVP_NNIE_BAD_MODEL},
    };
    for (const BadDelta& c : table) {
        SCOPED_TRACE(c.what);
        Bytes delta = good;
        c.damage(delta);
        dir_.Write("net.wk.delta", delta);
        ZYL_NNIE_MODEL_S model;
        // The record is zeroed by hand so that AllZero afterwards shows the loader left nothing in
        // it.
        std::memset(&model, 0, sizeof model);
        EXPECT_EQ(Load(path_, &model, 1), c.code);
        EXPECT_TRUE(AllZero(model));
        EXPECT_EQ(mpp_testing::LiveBlockCount(), blocks_) << mpp_testing::LeakReport();
        EXPECT_EQ(nnie_testing::LoadedModelCount(), models_);
    }
}

TEST_F(DeltaLoadTest, MissingFilesAndPathsThatWouldBeCut)
{
    ZYL_NNIE_MODEL_S model{};
    // No delta beside the model.
    EXPECT_EQ(Load(path_, &model, 1), HI_ERR_SVP_NNIE_OPEN_FILE);
    EXPECT_TRUE(AllZero(model));
    // A model path of 94 characters: its delta path would need 100 bytes and
    // be cut to "<path>.delt", which exists here and must not be read.
    const size_t dir_len = dir_.path().size() + 1;
    const std::string name(94 - dir_len, 'm');
    const std::string long_path = dir_.Write(name, file_);
    ASSERT_EQ(long_path.size(), 94u);
    // The delta has an empty source name, both lengths equal to the file's, and no records.
    dir_.Write(name + ".delt", wkbuilder::BuildDelta(wkbuilder::DeltaSpec{"", int32_t(file_.size()),
                                                                          int32_t(file_.size()), {}}));
    EXPECT_EQ(Load(long_path, &model, 1), HI_ERR_SVP_NNIE_OPEN_FILE);
    EXPECT_TRUE(AllZero(model));
    // A FIFO in the delta's place, and a model file that is a FIFO: refused
    // at once (the open once waited for a writer for ever).
    const std::string fifo_model = dir_.Write("fifo.wk", file_);
    // The delta's name is a FIFO, so opening it could block with no writer; the load must still
    // return OPEN_FILE.
    ASSERT_EQ(mkfifo((fifo_model + ".delta").c_str(), 0600), 0);
    EXPECT_EQ(Load(fifo_model, &model, 1), HI_ERR_SVP_NNIE_OPEN_FILE);
    EXPECT_TRUE(AllZero(model));
    const std::string fifo_only = dir_.path() + "/fifo_only.wk";
    ASSERT_EQ(mkfifo(fifo_only.c_str(), 0600), 0);
    dir_.Write("fifo_only.wk.delta", wkbuilder::BuildDelta(wkbuilder::DeltaSpec{"", int32_t(file_.size()),
                                                                                int32_t(file_.size()), {}}));
    // Here the model path itself is the FIFO while a valid delta sits beside it, and both the
    // plain load and the hallway load must fail.
    EXPECT_NE(Load(fifo_only, &model, 1), 0);
    EXPECT_TRUE(AllZero(model));
    EXPECT_NE(Load(fifo_only, &model, 0), 0);
    EXPECT_TRUE(AllZero(model));
    // No model file; the holder reports the failure and stays zero.
    testing::internal::CaptureStdout();
    NNIE_MODEL holder;
    holder.init(&std::string(dir_.path() + "/none.wk")[0], 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("zyl_load_NNIE_MODEL failed,s32Ret:0xa0338043\n"), std::string::npos) << out;
    EXPECT_TRUE(AllZero(holder.stZylModel));
}

TEST_F(DeltaLoadTest, MediaMemoryFailureLeavesNothing)
{
    wkbuilder::DeltaSpec spec;
    spec.src_len = spec.dst_len = int32_t(file_.size());
    dir_.Write("net.wk.delta", wkbuilder::BuildDelta(spec));
    for (int hallway : {0, 1}) {
        ZYL_NNIE_MODEL_S model{};
        // Armed again before each pass, so that both the plain load and the hallway load meet the
        // failing allocation and pass its code through.
        mpp_testing::FailNthMmzAlloc(1, HI_ERR_SYS_NOMEM);
        EXPECT_EQ(Load(path_, &model, hallway), HI_ERR_SYS_NOMEM);
        EXPECT_TRUE(AllZero(model));
    }
}

TEST_F(DeltaLoadTest, SizedReadZeroesTheTailAndRefusesLongerFiles)
{
    hiSVP_MEM_INFO_S buf{};
    std::string path = path_;
    mpp_testing::FailNthMmzAlloc(0, 0);
    // Dirty memory first, so that a tail left unwritten would show.
    {
        MmzBuffer dirty(file_.size() + 16);
        std::memset(dirty.data(), 0xAB, file_.size() + 16);
    }
    // The size asked for is 16 bytes more than the file; the read succeeds, u32Size reports the
    // file's length, and the 16 bytes past it must read as zero.
    ASSERT_EQ(SvpSampleReadWK_2(&path[0], &buf, int(file_.size() + 16)), 0);
    EXPECT_EQ(buf.u32Size, file_.size());
    const uint8_t* p = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(buf.u64VirAddr));
    EXPECT_EQ(Bytes(p, p + file_.size()), file_);
    EXPECT_EQ(Bytes(p + file_.size(), p + file_.size() + 16), Bytes(16, 0));
    SvpSampleMemRelease(&buf);
    // Releasing also clears the buffer's address.
    EXPECT_EQ(buf.u64VirAddr, 0u);

    // A size below the file's length, or a negative one, is refused rather than reading only part
    // of the file.
    EXPECT_EQ(SvpSampleReadWK_2(&path[0], &buf, int(file_.size() - 1)), HI_ERR_SVP_NNIE_READ_FILE);
    EXPECT_EQ(SvpSampleReadWK_2(&path[0], &buf, -1), HI_ERR_SVP_NNIE_READ_FILE);
    EXPECT_EQ(SvpSampleReadWK(nullptr, &buf), HI_ERR_SVP_NNIE_ILLEGAL_PARAM);
    EXPECT_EQ(SvpSampleReadWK(&path[0], nullptr), HI_ERR_SVP_NNIE_ILLEGAL_PARAM);
    ASSERT_EQ(SvpReadWK(path.c_str(), &buf), 0);
    // Unlike the model load, whose block is named by the model path, this read names its block
    // ai_mem1.
    EXPECT_EQ(mpp_testing::LiveBlocks().back().name, "ai_mem1");
    SvpSampleMemRelease(&buf);
}

} // namespace
