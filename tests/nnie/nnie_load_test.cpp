// Model images in and out of the accelerator stand-in: parsing, validation,
// the model record, unloading, task sizes and the query protocol.

#include <gtest/gtest.h>

#include <cstring>

#include "mpi_nnie.h"
#include "mpi_sys.h"
#include "nnie_image_format.h"
#include "mpp_testing.h"
#include "nnie_models.h"
#include "nnie_testing.h"

namespace {

using namespace nnie_test;

// Compares every byte of the record with a value-initialised one, padding included.
bool AllZero(const SVP_NNIE_MODEL_S& model)
{
    static const SVP_NNIE_MODEL_S zero{};
    return std::memcmp(&model, &zero, sizeof model) == 0;
}

// A replay model whose source node carries preprocessing: the base of the corruption table.
ModelSpec BaseSpec()
{
    // Three by two by two outputs of 0.5, with one mean and one scale for the single-channel
    // source, so the image has a preprocessing block to corrupt.
    ModelSpec spec = ReplayModel(3, 2, 2, std::vector<float>(12, 0.5f));
    spec.segments[0].src[0].mean = {1.f};
    spec.segments[0].src[0].scale = {2.f};
    return spec;
}

// Offsets in the base image.
constexpr size_t kSeg = 36;
// The header takes the first 36 bytes and one segment entry 16 more, so the source node begins at
// 52. As the table uses it, the segment entry holds the net type, u16 source and destination
// counts, the ROI-pooling count and the task buffer size.
constexpr size_t kSrcNode = kSeg + 16;
// Fields at +0, +4, +8, +12 and +16 are type, width, height, channels and binding, and a 32-byte
// name at +20 makes 52 bytes, so preprocessing begins at 104.
constexpr size_t kSrcPrep = kSrcNode + 52;
// A count followed by one mean and one scale for the single channel makes 12 bytes, which puts the
// destination node at 116.
constexpr size_t kDstNode = kSrcPrep + 4 + 8;
// The table reads the param offset here, the param size at +4, the weight offset at +8 and the
// weight size at +12.
constexpr size_t kParamOffsetField = 20;

class NnieLoadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mpp_testing::ResetMmzStats();
        nnie_testing::ResetNnieFaults();
        blocks_ = mpp_testing::LiveBlockCount();
        // Loaded models are counted as well as blocks, so a test that leaves a model loaded fails
        // in TearDown.
        models_ = nnie_testing::LoadedModelCount();
    }
    void TearDown() override
    {
        EXPECT_EQ(mpp_testing::LiveBlockCount(), blocks_) << mpp_testing::LeakReport();
        EXPECT_EQ(nnie_testing::LoadedModelCount(), models_);
        EXPECT_EQ(mpp_testing::BadFreeCount(), 0u);
    }
    size_t blocks_ = 0, models_ = 0;
};

TEST_F(NnieLoadTest, LoadFillsTheRecordFromTheImage)
{
    ModelSpec spec = ConvSegmentsModel(2, 6, 4);
    spec.segments[1].net_type = SVP_NNIE_NET_TYPE_ROI;
    spec.segments[1].roi_pool_num = 3;
    spec.segments[1].max_step = 7;
    MmzBuffer image(wkbuilder::BuildModelImage(spec));
    SVP_NNIE_MODEL_S model;
    // Prefilled with 0xA5 so that any field the load does not write can be told apart from a
    // written zero.
    std::memset(&model, 0xA5, sizeof model);
    ASSERT_EQ(HI_MPI_SVP_NNIE_LoadModel(&image.mem, &model), HI_SUCCESS);

    EXPECT_EQ(model.u32TmpBufSize, 2048u);
    EXPECT_EQ(model.u32NetSegNum, 2u);
    EXPECT_EQ(model.stBase.u64PhyAddr, image.mem.u64PhyAddr);
    EXPECT_EQ(model.astSeg[0].enNetType, SVP_NNIE_NET_TYPE_CNN);
    EXPECT_EQ(model.astSeg[1].enNetType, SVP_NNIE_NET_TYPE_ROI);
    EXPECT_EQ(model.astSeg[1].u16RoiPoolNum, 3);
    EXPECT_EQ(model.astSeg[1].u16MaxStep, 7);
    for (int k = 0; k < 2; ++k) {
        const SVP_NNIE_SEG_S& seg = model.astSeg[k];
        ASSERT_EQ(seg.u16SrcNum, 1);
        ASSERT_EQ(seg.u16DstNum, 1);
        EXPECT_EQ(seg.astSrcNode[0].enType, SVP_BLOB_TYPE_U8);
        EXPECT_EQ(seg.astDstNode[0].enType, SVP_BLOB_TYPE_S32);
        EXPECT_EQ(seg.astSrcNode[0].unShape.stWhc.u32Width, 6u);
        EXPECT_EQ(seg.astSrcNode[0].unShape.stWhc.u32Height, 4u);
        EXPECT_EQ(seg.astSrcNode[0].unShape.stWhc.u32Chn, 2u);
        EXPECT_STREQ(seg.astSrcNode[0].szName, ("in" + std::to_string(k)).c_str());
        EXPECT_STREQ(seg.astDstNode[0].szName, ("out" + std::to_string(k)).c_str());
    }
    // Everything past the segments is zero, not left from before.
    SVP_NNIE_SEG_S unused{};
    EXPECT_EQ(std::memcmp(&model.astSeg[2], &unused, sizeof unused), 0);

    HI_U32 sizes[2] = {};
    // One task size per segment; passing 1 for two segments is refused, and so is 0 in the first
    // argument.
    EXPECT_EQ(HI_MPI_SVP_NNIE_GetTskBufSize(10, 0, &model, sizes, 2), HI_SUCCESS);
    EXPECT_EQ(sizes[0], 1024u);
    EXPECT_EQ(sizes[1], 2048u);
    EXPECT_EQ(HI_MPI_SVP_NNIE_GetTskBufSize(10, 0, &model, sizes, 1), HI_ERR_SVP_NNIE_ILLEGAL_PARAM);
    EXPECT_EQ(HI_MPI_SVP_NNIE_GetTskBufSize(0, 0, &model, sizes, 2), HI_ERR_SVP_NNIE_ILLEGAL_PARAM);
    EXPECT_EQ(HI_MPI_SVP_NNIE_GetTskBufSize(10, 0, nullptr, sizes, 2), HI_ERR_SVP_NNIE_NULL_PTR);

    // A copy of the record names the same loaded model; unloading ends it for every copy.
    SVP_NNIE_MODEL_S copy = model;
    // The copy does not count as a second loaded model.
    EXPECT_EQ(nnie_testing::LoadedModelCount(), models_ + 1);
    EXPECT_EQ(HI_MPI_SVP_NNIE_UnloadModel(&copy), HI_SUCCESS);
    // After the copy was unloaded, the original record names nothing.
    EXPECT_EQ(HI_MPI_SVP_NNIE_UnloadModel(&model), HI_ERR_SVP_NNIE_UNEXIST);
    EXPECT_EQ(HI_MPI_SVP_NNIE_GetTskBufSize(10, 0, &model, sizes, 2), HI_ERR_SVP_NNIE_UNEXIST);
}

TEST_F(NnieLoadTest, BufferMustBeMediaMemoryAndLoadedOnce)
{
    Bytes bytes = wkbuilder::BuildModelImage(BaseSpec());
    MmzBuffer image(bytes);
    SVP_NNIE_MODEL_S model{};
    EXPECT_EQ(HI_MPI_SVP_NNIE_LoadModel(nullptr, &model), HI_ERR_SVP_NNIE_NULL_PTR);
    EXPECT_EQ(HI_MPI_SVP_NNIE_LoadModel(&image.mem, nullptr), HI_ERR_SVP_NNIE_NULL_PTR);

    // u32Size running past the block, a heap buffer and a mismatched virtual address.
    hiSVP_MEM_INFO_S past = image.mem;
    // 4096 more bytes than the block holds.
    past.u32Size += 4096;
    EXPECT_EQ(HI_MPI_SVP_NNIE_LoadModel(&past, &model), HI_ERR_SVP_NNIE_ILLEGAL_PARAM);
    hiSVP_MEM_INFO_S heap = image.mem;
    heap.u64PhyAddr = 0;
    heap.u64VirAddr = reinterpret_cast<uintptr_t>(bytes.data());
    // A heap address with no physical address is refused, and so is the same heap address paired
    // with the block's physical address.
    EXPECT_EQ(HI_MPI_SVP_NNIE_LoadModel(&heap, &model), HI_ERR_SVP_NNIE_ILLEGAL_PARAM);
    heap.u64PhyAddr = image.mem.u64PhyAddr;
    EXPECT_EQ(HI_MPI_SVP_NNIE_LoadModel(&heap, &model), HI_ERR_SVP_NNIE_ILLEGAL_PARAM) << "heap, the block's phys";
    hiSVP_MEM_INFO_S skewed = image.mem;
    skewed.u64VirAddr += 1;
    // A virtual address that does not match the block's mapping is refused.
    EXPECT_EQ(HI_MPI_SVP_NNIE_LoadModel(&skewed, &model), HI_ERR_SVP_NNIE_ILLEGAL_PARAM);
    // None of these refusals wrote to the record.
    EXPECT_TRUE(AllZero(model));

    // The same block mapped again by HI_MPI_SYS_Mmap is the same memory.
    hiSVP_MEM_INFO_S mapped = image.mem;
    void* map = HI_MPI_SYS_Mmap(image.mem.u64PhyAddr, image.mem.u32Size);
    ASSERT_NE(map, nullptr);
    mapped.u64VirAddr = reinterpret_cast<uintptr_t>(map);
    ASSERT_NE(mapped.u64VirAddr, image.mem.u64VirAddr);
    // A second mapping of the same physical block is accepted as the same memory.
    EXPECT_EQ(HI_MPI_SVP_NNIE_LoadModel(&mapped, &model), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_SVP_NNIE_UnloadModel(&model), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_SYS_Munmap(map, image.mem.u32Size), HI_SUCCESS);

    ASSERT_EQ(HI_MPI_SVP_NNIE_LoadModel(&image.mem, &model), HI_SUCCESS);
    SVP_NNIE_MODEL_S again{};
    // A block that is already loaded is refused, and the new record stays zero.
    EXPECT_EQ(HI_MPI_SVP_NNIE_LoadModel(&image.mem, &again), HI_ERR_SVP_NNIE_EXIST);
    EXPECT_TRUE(AllZero(again));
    EXPECT_EQ(HI_MPI_SVP_NNIE_UnloadModel(&model), HI_SUCCESS);
}

// One patch of the good image: the value written at byte offset at with the given width.
struct Corruption {
    const char* what;
    size_t at;
    uint32_t value;
    int width; // 2 or 4 bytes
};

TEST_F(NnieLoadTest, DamagedImagesAreRefusedWithNothingLoaded)
{
    const Bytes good = wkbuilder::BuildModelImage(BaseSpec());
    // The param section's offset is read from the good image, so the param patches follow wherever
    // the builder placed it.
    const size_t param = GetU32(good, kParamOffsetField);
    const uint32_t size = uint32_t(good.size());
    const Corruption table[] = {
        {"magic", 0, 0x12345678, 4},
        {"version", 4, 2, 4},
        {"image size beyond the buffer", 8, size + 1, 4},
        {"temporary buffer size 0", 12, 0, 4},
        {"temporary buffer of 0xFFFFFFF0 bytes", 12, 0xFFFFFFF0, 4},
        {"temporary buffer past the cap", 12, nnie_image::kMaxWorkBufBytes + 1, 4},
        {"no segments", 16, 0, 4},
        {"nine segments", 16, 9, 4},
        {"net type", kSeg, 3, 4},
        {"no source nodes", kSeg + 4, 0, 2},
        {"17 source nodes", kSeg + 4, 17, 2},
        {"no destination nodes", kSeg + 6, 0, 2},
        {"17 destination nodes", kSeg + 6, 17, 2},
        {"17 ROI-pooling layers", kSeg + 8, 17, 2},
        {"task buffer size 0", kSeg + 12, 0, 4},
        {"task buffer of 0xFFFFFFF0 bytes", kSeg + 12, 0xFFFFFFF0, 4},
        {"task buffer past the cap", kSeg + 12, nnie_image::kMaxWorkBufBytes + 1, 4},
        {"blob type 6", kSrcNode, 6, 4},
        {"width 0", kSrcNode + 4, 0, 4},
        {"height 0", kSrcNode + 8, 0, 4},
        {"huge shape", kSrcNode + 12, 0x40000000, 4},
        {"YVU node of one channel", kSrcNode, SVP_BLOB_TYPE_YVU420SP, 4},
        {"vector node of two rows", kDstNode, SVP_BLOB_TYPE_VEC_S32, 4},
        {"binding past the blobs", kSrcNode + 16, 99, 4},
        {"negative binding", kSrcNode + 16, 0xFFFFFFFF, 4},
        {"preprocessing count differs from channels", kSrcPrep, 2, 4},
        {"preprocessing count runs past the image", kSrcPrep, 0x20000000, 4},
        {"NaN mean", kSrcPrep + 4, 0x7FC00000, 4},
        {"infinite scale", kSrcPrep + 8, 0x7F800000, 4},
        {"preprocessing on a destination node", kDstNode + 52, 1, 4},
        {"param section past the image", kParamOffsetField, 0xFFFFFFF0, 4},
        {"param size past the image", kParamOffsetField + 4, 0xFFFFFFFF, 4},
        {"param section inside the node table", kParamOffsetField, kSrcNode, 4},
        {"weight section past the image", kParamOffsetField + 8, size, 4},
        {"param magic", param, 7767518, 4},
        {"no layers", param + 4, 0, 4},
        {"no blobs", param + 8, 0, 4},
        {"unknown layer type", param + 12, 999, 4},
        {"weights cut short", kParamOffsetField + 12, GetU32(good, kParamOffsetField + 12) - 4, 4},
    };
    for (const Corruption& c : table) {
        SCOPED_TRACE(c.what);
        Bytes bad = good;
        // Two-byte patches hit the u16 node and layer counts; the rest are 32-bit.
        if (c.width == 2)
            PutU16(bad, c.at, uint16_t(c.value));
        else
            PutU32(bad, c.at, c.value);
        MmzBuffer image(bad);
        SVP_NNIE_MODEL_S model;
        // Prefilled with 0x5A, so the AllZero check below shows that a refused load clears the
        // record.
        std::memset(&model, 0x5A, sizeof model);
        EXPECT_EQ(HI_MPI_SVP_NNIE_LoadModel(&image.mem, &model), HI_ERR_SVP_NNIE_BAD_MODEL);
        EXPECT_TRUE(AllZero(model));
        EXPECT_EQ(nnie_testing::LoadedModelCount(), models_);
    }

    // A node name that fills its field with no terminator.
    Bytes unterminated = good;
    // The 32 bytes at +20 are the whole name field, so no terminator is left.
    std::memset(&unterminated[kSrcNode + 20], 'n', 32);
    MmzBuffer image(unterminated);
    SVP_NNIE_MODEL_S model{};
    EXPECT_EQ(HI_MPI_SVP_NNIE_LoadModel(&image.mem, &model), HI_ERR_SVP_NNIE_BAD_MODEL);

    // Every truncation of the image, its size field cut to match so that the
    // reads past the end are what is refused.
    for (uint32_t cut = 1; cut < size; ++cut) {
        Bytes part_bytes(good.begin(), good.begin() + cut);
        // The size field spans bytes 8 to 11 and exists only from a cut of 12 on; shorter cuts
        // keep it partial.
        if (cut >= 12)
            PutU32(part_bytes, 8, cut);
        MmzBuffer part(part_bytes);
        EXPECT_EQ(HI_MPI_SVP_NNIE_LoadModel(&part.mem, &model), HI_ERR_SVP_NNIE_BAD_MODEL) << "cut at " << cut;
    }
}

TEST_F(NnieLoadTest, ImageMayBeFollowedByUnusedBytes)
{
    // A patched image may be shorter than its buffer's u32Size.
    MmzBuffer image(wkbuilder::BuildModelImage(BaseSpec()), 100);
    // u32Size now runs 100 bytes past the image's own size field, which must still load.
    image.mem.u32Size += 100;
    SVP_NNIE_MODEL_S model{};
    ASSERT_EQ(HI_MPI_SVP_NNIE_LoadModel(&image.mem, &model), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_SVP_NNIE_UnloadModel(&model), HI_SUCCESS);
}

// Declared working buffers are only figures until a network allocates them:
// up to the cap they load as declared.
TEST_F(NnieLoadTest, WorkBuffersUpToTheCapLoad)
{
    wkbuilder::ModelSpec spec = BaseSpec();
    spec.tmp_buf_size = nnie_image::kMaxWorkBufBytes;
    spec.segments[0].task_buf_size = nnie_image::kMaxWorkBufBytes;
    MmzBuffer image(wkbuilder::BuildModelImage(spec));
    SVP_NNIE_MODEL_S model{};
    ASSERT_EQ(HI_MPI_SVP_NNIE_LoadModel(&image.mem, &model), HI_SUCCESS);
    EXPECT_EQ(model.u32TmpBufSize, nnie_image::kMaxWorkBufBytes);
    HI_U32 task = 0;
    // Asks for the one segment's task size with 1 as the first argument, which the earlier test
    // showed is above the refused 0.
    EXPECT_EQ(HI_MPI_SVP_NNIE_GetTskBufSize(1, 0, &model, &task, 1), HI_SUCCESS);
    EXPECT_EQ(task, nnie_image::kMaxWorkBufBytes);
    EXPECT_EQ(HI_MPI_SVP_NNIE_UnloadModel(&model), HI_SUCCESS);
}

TEST_F(NnieLoadTest, QueryReportsTheSubmittedForward)
{
    HI_BOOL finished = HI_FALSE;
    // A null result pointer is refused before the core or handle is looked at.
    EXPECT_EQ(HI_MPI_SVP_NNIE_Query(SVP_NNIE_ID_0, 1, nullptr, HI_TRUE), HI_ERR_SVP_NNIE_NULL_PTR);
    EXPECT_EQ(HI_MPI_SVP_NNIE_Query(SVP_NNIE_ID_BUTT, 1, &finished, HI_TRUE), HI_ERR_SVP_NNIE_ILLEGAL_PARAM);
    // Handles that no forward returned are refused: the negative -1 and the largest 32-bit value.
    EXPECT_EQ(HI_MPI_SVP_NNIE_Query(SVP_NNIE_ID_0, -1, &finished, HI_TRUE), HI_ERR_SVP_NNIE_ILLEGAL_PARAM);
    EXPECT_EQ(HI_MPI_SVP_NNIE_Query(SVP_NNIE_ID_0, 0x7FFFFFFF, &finished, HI_TRUE), HI_ERR_SVP_NNIE_ILLEGAL_PARAM);
}

} // namespace
