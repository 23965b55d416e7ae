/*
 * Tests the SVP sample helpers against mpp_testing, a media-memory double: alignment, frame fit,
 * blob and memory allocation, image-list reading, file opening and detection printing. The double
 * records each live block's name, size, addresses and cache flag, counts bad frees, and can fail a
 * chosen allocation with a given code. SvpComTest takes the live-block count in SetUp and requires
 * the same count and no bad frees in TearDown, so every case must release what it allocates.
 * ImglistTest builds on that check with a temporary directory of raw images and list files.
 */
#include "SvpSampleCom.h"

#include "mpi_sys.h"
#include "mpp_testing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

void* Virt(const hiSVP_BLOB_S& blob)
{
    // The blob keeps its virtual address as a 64-bit integer. Going through uintptr_t turns it
    // into a pointer comparable with the double's block records.
    return reinterpret_cast<void*>(static_cast<uintptr_t>(blob.u64VirAddr));
}

// Fails the test when a case leaves media memory behind or frees something twice.
class SvpComTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mpp_testing::ResetMmzStats();
        // live_ is a baseline rather than zero, so TearDown measures only the blocks this test
        // leaves behind.
        live_ = mpp_testing::LiveBlockCount();
    }
    void TearDown() override
    {
        // LeakReport lists the leftover blocks in the failure message.
        EXPECT_EQ(mpp_testing::LiveBlockCount(), live_) << mpp_testing::LeakReport();
        EXPECT_EQ(mpp_testing::BadFreeCount(), 0u);
        mpp_testing::ResetMmzStats();
    }
    size_t live_ = 0;
};

TEST(SvpSampleAlign, RoundsUpToTheAlignment)
{
    struct Case {
        unsigned size, align, expected;
    } cases[] = {{0, 16, 0}, {1, 16, 16}, {17, 16, 32}, {32, 16, 32}, {1920, 16, 1920}, {40, 1, 40}, {5, 3, 6}};
    for (const Case& c : cases)
        EXPECT_EQ(SvpSampleAlign(c.size, c.align), c.expected) << c.size << " align " << c.align;
}

TEST(SvpSampleFrameFits, ThreePlanesOfTheRoundedWidth)
{
    // room holds three planes of 1920 x 1088, and the width is rounded to 16 first. 1080 becomes
    // 1088, so 1080x1920 needs exactly room, while 1089 becomes 1104 and no longer fits. 1920x1089
    // exceeds room by three rows of 1920. The 0xFFFFFFFF case must not wrap to a small product.
    const HI_U64 room = 3ull * 1920 * 1088;
    struct Case {
        HI_U32 w, h;
        bool fits;
    } cases[] = {
        {1920, 1080, true},  {1080, 1920, true},  {1920, 1088, true},   {1920, 1089, false},
        {1088, 1920, true}, {1089, 1920, false}, {2560, 1440, false}, {0xFFFFFFFF, 0xFFFFFFFF, false},
    };
    for (const Case& c : cases) {
        Img_Frame frame = {};
        frame.u32Width = c.w;
        frame.u32Height = c.h;
        EXPECT_EQ(SvpSampleFrameFits(&frame, room), c.fits) << c.w << "x" << c.h;
    }
    EXPECT_FALSE(SvpSampleFrameFits(nullptr, room));
}

TEST(SvpSampleGetInputTypeSize, FourForThe32BitTypesOneOtherwise)
{
    // Types 0, 4 and 5 take four bytes per element, and the rest take one.
    const unsigned expected[] = {4, 1, 1, 1, 4, 4, 1, 1};
    for (unsigned type = 0; type < 8; ++type)
        EXPECT_EQ(SvpSampleGetInputTypeSize(type), expected[type]) << "type " << type;
}

struct BlobCase {
    const char* what;
    unsigned type, num, chn, width, height;
    unsigned shape_chn, stride;
    uint32_t bytes;
};

TEST_F(SvpComTest, MallocBlobShapesAndSizesEveryType)
{
    // The stride is the row width in bytes rounded up to 16: S32 width 10 gives 40 → 48, and U8
    // width 20 gives 32. The byte counts are 3 x 1920 x 1080 for U8, 2 blobs x 48 x 3 rows = 288
    // for S32, and 3 x 4096 x 1.5 = 18432 for YVU420SP at 64x64. YVU422SP reports 3 channels even
    // with chn 1.
    const BlobCase cases[] = {
        {"U8 frame planes", 1, 1, 3, 1920, 1080, 3, 1920, 6220800},
        {"S32 rows of 10", 0, 2, 1, 10, 3, 1, 48, 2 * 48 * 3},
        {"YVU420SP uses the chn argument", 2, 1, 3, 64, 64, 3, 64, 18432},
        {"YVU422SP", 3, 1, 1, 20, 10, 3, 32, 32 * 10 * 2},
        {"vector rows", 4, 16, 1, 10, 1, 1, 48, 16 * 48},
    };
    for (const BlobCase& c : cases) {
        hiSVP_BLOB_S blob;
        // The 0xCC fill shows that the call writes every field checked below rather than leaving
        // the caller's bytes.
        std::memset(&blob, 0xCC, sizeof blob);
        ASSERT_EQ(SvpSampleMallocBlob(&blob, c.type, c.num, c.chn, c.width, c.height, 16, nullptr), 0) << c.what;
        EXPECT_EQ(blob.enType, c.type) << c.what;
        EXPECT_EQ(blob.u32Num, c.num) << c.what;
        EXPECT_EQ(blob.unShape.stWhc.u32Chn, c.shape_chn) << c.what;
        EXPECT_EQ(blob.unShape.stWhc.u32Width, c.width) << c.what;
        EXPECT_EQ(blob.unShape.stWhc.u32Height, c.height) << c.what;
        EXPECT_EQ(blob.u32Stride, c.stride) << c.what;

        auto live = mpp_testing::LiveBlocks();
        ASSERT_FALSE(live.empty());
        // Blob memory allocated without a name is registered as "ai_mem0".
        EXPECT_EQ(live.back().name, "ai_mem0") << c.what;
        EXPECT_EQ(live.back().size, c.bytes) << c.what;
        EXPECT_EQ(live.back().virt, Virt(blob)) << c.what;
        EXPECT_EQ(live.back().phys, blob.u64PhyAddr) << c.what;

        SvpSampleFreeBlob(&blob);
        hiSVP_BLOB_S zero;
        std::memset(&zero, 0, sizeof zero);
        // After the free, the whole record reads as zero, not only its addresses.
        EXPECT_EQ(std::memcmp(&blob, &zero, sizeof blob), 0) << c.what << ": record zeroed after free";
    }
}

TEST_F(SvpComTest, MallocBlobSequenceTypeTakesItsShapeFromTheContext)
{
    // By position, the first context value becomes the signed address step (-8, stored as its
    // 64-bit two's complement). The second replaces the blob count given as 1, and the fourth
    // multiplies the size: chn 2 x stride 16 x height 4 x 7. Dim takes width 3, and 3 words of 4
    // bytes round to stride 16.
    _LSTMRunTimeCtx ctx = {-8, 5, 0, 7};
    hiSVP_BLOB_S blob = {};
    ASSERT_EQ(SvpSampleMallocBlob(&blob, 5, 1, 2, 3, 4, 16, &ctx), 0);
    EXPECT_EQ(blob.u32Num, 5u);
    EXPECT_EQ(blob.unShape.stSeq.u32Dim, 3u);
    EXPECT_EQ(blob.unShape.stSeq.u64VirAddrStep, static_cast<HI_U64>(int64_t{-8}));
    EXPECT_EQ(blob.u32Stride, 16u);
    EXPECT_EQ(mpp_testing::LiveBlocks().back().size, 2u * 16 * 4 * 7);
    SvpSampleFreeBlob(&blob);

    EXPECT_EQ(SvpSampleMallocBlob(&blob, 5, 1, 2, 3, 4, 16, nullptr), HI_ERR_SVP_NNIE_ILLEGAL_PARAM)
        << "a sequence blob needs a context";
}

TEST_F(SvpComTest, MallocBlobRefusesBadShapesBeforeAllocating)
{
    struct Case {
        const char* what;
        unsigned type, num, chn, width, height;
        bool writes_type; // checks after the argument checks have written enType and u32Num
    } cases[] = {
        {"num 0", 1, 0, 1, 8, 8, false},
        {"width 0", 1, 1, 1, 0, 8, false},
        {"height 0", 1, 1, 1, 8, 0, false},
        {"U8 chn 0", 1, 1, 0, 8, 8, true},
        {"S32 chn 0", 0, 1, 0, 8, 8, true},
        {"type 6", 6, 1, 1, 8, 8, true},
        {"type far out of range", 1000, 1, 1, 8, 8, true},
        // Sizes whose 32-bit products wrap: 3 x 65536 x 65536 bytes would come out as 0.
        {"wrapping U8 size", 1, 1, 3, 65536, 65536, true},
        {"wrapping S32 stride", 0, 1, 1, 0x40000001u, 1, true},
        {"wrapping YVU420 size", 2, 4, 3, 40000, 40000, true},
    };
    for (const Case& c : cases) {
        hiSVP_BLOB_S blob;
        // With the 0xCC fill, enType keeps 0xCCCCCCCC for the num, width and height rejects,
        // showing that those checks return before anything is written.
        std::memset(&blob, 0xCC, sizeof blob);
        size_t before = mpp_testing::LiveBlockCount();
        // In the wrap cases, 0x40000001 words of 4 bytes wrap to 4 in 32 bits, and 4 x 3 x 40000 x
        // 40000 also exceeds 2^32; both must be refused.
        EXPECT_EQ(SvpSampleMallocBlob(&blob, c.type, c.num, c.chn, c.width, c.height, 16, nullptr),
                  HI_ERR_SVP_NNIE_ILLEGAL_PARAM)
            << c.what;
        // A rejected call allocates no block.
        EXPECT_EQ(mpp_testing::LiveBlockCount(), before) << c.what;
        if (c.writes_type) {
            EXPECT_EQ(blob.enType, c.type) << c.what;
            EXPECT_EQ(blob.u32Num, c.num) << c.what;
        } else {
            EXPECT_EQ(blob.enType, 0xCCCCCCCCu) << c.what << ": nothing written";
        }
    }
}

TEST_F(SvpComTest, MallocBlobPassesTheAllocatorsCodeThrough)
{
    // The first allocation after this one fails with HI_ERR_SYS_NOMEM, and the blob call returns
    // that code unchanged.
    mpp_testing::FailNthMmzAlloc(1, HI_ERR_SYS_NOMEM);
    hiSVP_BLOB_S blob = {};
    EXPECT_EQ(SvpSampleMallocBlob(&blob, 1, 1, 1, 8, 8, 16, nullptr), HI_ERR_SYS_NOMEM);
    EXPECT_EQ(blob.u64VirAddr, 0u);
    SvpSampleFreeBlob(&blob); // a failed blob releases as a no-op
}

TEST_F(SvpComTest, RpnBlobIsRowsOfFourWords)
{
    hiSVP_BLOB_S blob = {};
    // 300 rows of 4 S32 words make 16 bytes per row, already a multiple of 16. The stride is
    // therefore 16 and the block 300 x 16 bytes.
    ASSERT_EQ(SvpSampleMallocRPNBlob(&blob, 300, 16), 0);
    EXPECT_EQ(blob.enType, 0u);
    EXPECT_EQ(blob.u32Num, 1u);
    EXPECT_EQ(blob.unShape.stWhc.u32Chn, 1u);
    EXPECT_EQ(blob.unShape.stWhc.u32Height, 300u);
    EXPECT_EQ(blob.unShape.stWhc.u32Width, 4u);
    EXPECT_EQ(blob.u32Stride, 16u);
    EXPECT_EQ(mpp_testing::LiveBlocks().back().size, 300u * 16);
    SvpSampleFreeRPNBlob(&blob);
    EXPECT_EQ(blob.u64PhyAddr, 0u);
}

TEST_F(SvpComTest, MemoryRecordsKeepNamesAndSizes)
{
    hiSVP_MEM_INFO_S mem = {};
    // The default name here is "ai_mem1", unlike the blob's "ai_mem0".
    ASSERT_EQ(SvpSampleMallocMem(nullptr, nullptr, 1000, &mem), 0);
    EXPECT_EQ(mem.u32Size, 1000u);
    EXPECT_EQ(mpp_testing::LiveBlocks().back().name, "ai_mem1");
    EXPECT_EQ(SvpSampleFlushMemCache(&mem, 1000), 0);
    SvpSampleMemFree(&mem);
    EXPECT_NE(mem.u64PhyAddr, 0u) << "the record keeps its values";

    hiSVP_MEM_INFO_S cached = {};
    // The given name is used as is, and this variant registers the block as cached.
    ASSERT_EQ(SvpSampleMallocMemCached("model.wk", nullptr, 64, &cached), 0);
    EXPECT_EQ(mpp_testing::LiveBlocks().back().name, "model.wk");
    EXPECT_TRUE(mpp_testing::LiveBlocks().back().cached);
    SvpSampleMemFree(&cached);

    HI_U64 phys = 0;
    void* virt = nullptr;
    // Both addresses come back through out pointers, and the default name is "ai_mem_cached".
    ASSERT_EQ(SvpSampleMalloc_Cached(nullptr, nullptr, &phys, &virt, 8), 0);
    EXPECT_EQ(mpp_testing::LiveBlocks().back().name, "ai_mem_cached");
    EXPECT_EQ(SvpSampleFlushCache(phys, virt, 8), 0);
    SvpSampleFree(phys, virt);

    mpp_testing::FailNthMmzAlloc(1, HI_ERR_SYS_NOMEM);
    hiSVP_MEM_INFO_S failed = {};
    EXPECT_EQ(SvpSampleMallocMem("x", nullptr, 77, &failed), HI_ERR_SYS_NOMEM);
    EXPECT_EQ(failed.u32Size, 77u) << "the size is stored also on failure";
    SvpSampleMemFree(&failed); // holds no block: nothing happens
}

TEST_F(SvpComTest, FreeSkipsHalfEmptyAddresses)
{
    HI_U64 phys = 0;
    void* virt = nullptr;
    // Freeing with a zero physical address or a null virtual address does nothing. No bad free is
    // counted, and the block stays live until both are passed.
    ASSERT_EQ(SvpSampleMalloc("pair", nullptr, &phys, &virt, 16), 0);
    SvpSampleFree(0, virt);
    SvpSampleFree(phys, nullptr);
    EXPECT_EQ(mpp_testing::BadFreeCount(), 0u);
    EXPECT_EQ(mpp_testing::LiveBlocks().back().name, "pair");
    SvpSampleFree(phys, virt);
}

// Temporary directory with raw image files and a list naming them.
class ImglistTest : public SvpComTest {
protected:
    void SetUp() override
    {
        // The base SetUp runs first, so the live-block baseline is taken before any file work.
        SvpComTest::SetUp();
        char tmpl[] = "/tmp/svpcomXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        for (const std::string& f : files_)
            std::remove(f.c_str());
        // rmdir only removes an empty directory, hence the files go first. The base TearDown runs
        // last for the leak check.
        rmdir(dir_.c_str());
        SvpComTest::TearDown();
    }
    std::string Write(const std::string& name, const std::vector<unsigned char>& bytes)
    {
        // Each path is recorded for removal, and the full path is returned so it can go into a
        // list file.
        std::string path = dir_ + "/" + name;
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        files_.push_back(path);
        return path;
    }
    std::string dir_;
    std::vector<std::string> files_;
};

TEST_F(ImglistTest, ReadsEachImageRowByRowAtTheBlobsStride)
{
    // Two 1-channel 3x2 images into rows of stride 16.
    std::vector<unsigned char> a = {1, 2, 3, 4, 5, 6}, b = {7, 8, 9, 10, 11, 12};
    // Entries are separated by newlines here and by a space in ShortFileOrMissingFileFails.
    std::string list_text = Write("a.raw", a) + "\n" + Write("b.raw", b) + "\n";
    std::string list = Write("list.txt", std::vector<unsigned char>(list_text.begin(), list_text.end()));

    hiSVP_BLOB_S blob = {};
    // The U8 blob holds 2 images of 1 channel, 3 x 2 each, at stride 16: four rows of 16 bytes.
    ASSERT_EQ(SvpSampleMallocBlob(&blob, 1, 2, 1, 3, 2, 16, nullptr), 0);
    // 0xEE marks the bytes the reader must leave alone.
    std::memset(Virt(blob), 0xEE, 2 * 2 * 16);
    FILE* f = std::fopen(list.c_str(), "r");
    ASSERT_EQ(SvpSampleImgReadFromImglist(f, &blob), 0);
    std::fclose(f);

    auto* p = static_cast<unsigned char*>(Virt(blob));
    const unsigned char expected_rows[4][3] = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}};
    for (int row = 0; row < 4; ++row) {
        // Each row holds 3 image bytes at offset row x 16, with image a's two rows before b's. The
        // other 13 bytes of each row are padding.
        EXPECT_EQ(std::memcmp(p + row * 16, expected_rows[row], 3), 0) << "row " << row;
        EXPECT_EQ(p[row * 16 + 3], 0xEE) << "padding untouched, row " << row;
    }
    SvpSampleFreeBlob(&blob);
}

TEST_F(ImglistTest, ShortFileOrMissingFileFails)
{
    // short.raw has 4 bytes where a 3x2 image needs 6, so the first row reads fully and the second
    // gets only 1 byte.
    std::string list_text = Write("short.raw", {1, 2, 3, 4}) + " " + dir_ + "/missing.raw";
    std::string list = Write("list.txt", std::vector<unsigned char>(list_text.begin(), list_text.end()));
    hiSVP_BLOB_S blob = {};
    ASSERT_EQ(SvpSampleMallocBlob(&blob, 1, 1, 1, 3, 2, 16, nullptr), 0);
    FILE* f = std::fopen(list.c_str(), "r");
    EXPECT_EQ(SvpSampleImgReadFromImglist(f, &blob), -1) << "second row is short";

    // The list is rewound: with the first entry dropped the next image is missing.
    std::string only_missing = dir_ + "/missing.raw";
    FILE* g = std::fopen(Write("list2.txt", std::vector<unsigned char>(only_missing.begin(), only_missing.end())).c_str(), "r");
    EXPECT_EQ(SvpSampleImgReadFromImglist(g, &blob), -1);
    std::fclose(f);
    std::fclose(g);
    SvpSampleFreeBlob(&blob);
}

TEST_F(ImglistTest, OverlongListWordIsCutNotOverflowed)
{
    // The word is 10000 characters long with no separator. Reading it has to stay within the
    // reader's buffer, and since no file by that name exists the result is -1.
    std::string word(10000, 'x');
    std::string list = Write("list.txt", std::vector<unsigned char>(word.begin(), word.end()));
    hiSVP_BLOB_S blob = {};
    ASSERT_EQ(SvpSampleMallocBlob(&blob, 1, 1, 1, 3, 2, 16, nullptr), 0);
    FILE* f = std::fopen(list.c_str(), "r");
    EXPECT_EQ(SvpSampleImgReadFromImglist(f, &blob), -1);
    std::fclose(f);
    SvpSampleFreeBlob(&blob);
}

TEST(SvpSampleOpenFile, MissingFileReportsOnStandardOutputWithoutNewline)
{
    testing::internal::CaptureStdout();
    // The message has no trailing newline, unlike the message for non-regular files below.
    EXPECT_EQ(SvpSampleOpenFile("/nonexistent/file.wk", "rb"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "---file,/nonexistent/file.wk, not exist.");
}

// Model and picture files come from the host: a FIFO in their place (no
// writer) once blocked the open for ever, and a directory reads nothing.
// Only a regular file is opened.
TEST(SvpSampleOpenFile, OnlyARegularFileIsOpened)
{
    char dir_template[] = "/tmp/svp_open.XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    const std::string fifo = dir + "/fifo.wk", regular = dir + "/file.wk", sub = dir + "/dir.wk";
    // A FIFO with no writer and a directory sit next to a two-byte regular file.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    FILE* w = std::fopen(regular.c_str(), "wb");
    ASSERT_NE(w, nullptr);
    std::fputs("wk", w);
    std::fclose(w);
    const struct {
        const std::string& path;
        bool opens;
    } cases[] = {{fifo, false}, {sub, false}, {regular, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Standard output is captured per case, so each message is checked on its own.
        testing::internal::CaptureStdout();
        FILE* f = SvpSampleOpenFile(c.path.c_str(), "rb");
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(f != nullptr, c.opens);
        if (f != nullptr) {
            char bytes[3] = {};
            // Asking for 3 bytes returns the 2 that were written.
            EXPECT_EQ(std::fread(bytes, 1, 3, f), 2u);
            EXPECT_STREQ(bytes, "wk");
            std::fclose(f);
        } else {
            EXPECT_EQ(printed, "---read file:" + c.path + " is not a regular file.\n");
        }
    }
    std::remove(fifo.c_str());
    std::remove(regular.c_str());
    rmdir(sub.c_str());
    rmdir(dir.c_str());
}

TEST(SvpSampleDetectionPrint, PrintsCentreSizeAndScore)
{
    // The expected text implies that the first two fields bound x (10, 30) and the next two bound
    // y (20, 60), giving centre (20, 40) and size 20 x 40.
    hiSVP_SAMPLE_BOX_S box = {10, 30, 20, 60, 0.5f, 0, 0};
    testing::internal::CaptureStdout();
    SvpSampleDetectionPrint(&box, 1);
    // A null box array with count 3 prints nothing. The single header comes from the first call
    // and counts from 0.
    SvpSampleDetectionPrint(nullptr, 3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "==== The 0th box's info====\n"
              "centre_x : 20.00\ncentre_y : 40.00\nwidth    : 20.00\nheight   : 40.00\nprob     : 0.50\n");
}

} // namespace
