// JPEG scans: whole pictures pass and decode; a scan whose data ends before
// the picture is complete, or a picture without one, gives the record without
// pixels. The segments are checked before decoding (JpegScansComplete), the
// scans' data by the decoder itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "img_decode.h"
#include "jpeg_scan_check.h"
#include "picture_checks.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// imread of the bytes as a file: the record, or null pixels when refused.
std::unique_ptr<IMAGE_, void (*)(IMAGE_*)> Read(const Bytes& bytes)
{
    const std::string path = ::testing::TempDir() + "jpeg_scan_test.jpg";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    std::unique_ptr<IMAGE_, void (*)(IMAGE_*)> image(imread(path.c_str()), free_img);
    std::remove(path.c_str());
    return image;
}

// Whether the segment checks pass the bytes.
bool Complete(const Bytes& bytes)
{
    return zv_decode::JpegScansComplete(bytes.data(), bytes.size());
}

// The segment checks' verdict on the bytes, and whether imread gives pixels.
void ExpectVerdicts(const Bytes& bytes, bool segments, bool whole)
{
    EXPECT_EQ(Complete(bytes), segments);
    const auto image = Read(bytes);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->data != nullptr, whole);
}

// Where each scan's entropy-coded data lies: from the end of its header to
// the first marker that is neither a stuffed 0xFF nor a restart.
struct ScanData {
    size_t header, begin, end;
};

std::vector<ScanData> Scans(const Bytes& jpeg)
{
    std::vector<ScanData> scans;
    const unsigned char* p = jpeg.data();
    const size_t n = jpeg.size();
    zv_decode::WalkJpegSegments(p, n, [&](unsigned char marker, size_t at, size_t length) {
        if (marker != 0xDA)
            return at + length;
        size_t i = at + length;
        while (i < n) {
            if (p[i] != 0xFF) {
                ++i;
                continue;
            }
            size_t j = i + 1;
            while (j < n && p[j] == 0xFF)
                ++j;
            if (j >= n || (p[j] != 0x00 && (p[j] < 0xD0 || p[j] > 0xD7)))
                break;
            i = j + 1;
        }
        scans.push_back({at - 2, at + length, i});
        return i;
    });
    return scans;
}

Bytes Join(const Bytes& a, size_t a_end, const Bytes& b, size_t b_begin = 0)
{
    Bytes out(a.begin(), a.begin() + a_end);
    out.insert(out.end(), b.begin() + b_begin, b.end());
    return out;
}

const Bytes kEndMarker = {0xFF, 0xD9};

// Pictures made by a JPEG encoder from a 61x45 crop of grace_hopper.jpg
// (tests/data/README.md): sizes that end inside an MCU, every sampling the
// decoder upsamples, restart intervals, non-interleaved and progressive scans.
struct RealJpeg {
    const char* name;
    int channels;
};
const RealJpeg kRealJpegs[] = {
    {"baseline_420.jpg", 3},        {"baseline_422_restart.jpg", 3},    {"baseline_440_scans_restart.jpg", 3},
    {"progressive_420.jpg", 3},     {"progressive_444_restart.jpg", 3}, {"progressive_411_restart.jpg", 3},
    {"grey_progressive.jpg", 1},
};

Bytes RealJpegBytes(const char* name)
{
    return ReadAll(std::string(ZV_SOURCE_DIR) + "/tests/data/jpeg/" + name);
}

TEST(JpegScans, WholeRealPicturesPassAndDecode)
{
    for (const RealJpeg& file : kRealJpegs) {
        SCOPED_TRACE(file.name);
        const Bytes jpeg = RealJpegBytes(file.name);
        ASSERT_GT(jpeg.size(), 1000u);
        EXPECT_TRUE(Complete(jpeg));
        const auto image = Read(jpeg);
        ASSERT_NE(image->data, nullptr);
        EXPECT_EQ(image->width, 61);
        EXPECT_EQ(image->height, 45);
        EXPECT_EQ(image->channels, file.channels);
    }
    // The other JPEGs the project carries, and one the encoder of imwrite makes.
    for (const char* path : {"/tests/data/grace_hopper.jpg", "/samples/data/grace_hopper.jpg",
                             "/fuzz/decode/corpus/grey_4x4.jpg", "/fuzz/decode/corpus/rgb_8x6.jpg"}) {
        SCOPED_TRACE(path);
        const Bytes jpeg = ReadAll(std::string(ZV_SOURCE_DIR) + path);
        ASSERT_FALSE(jpeg.empty());
        EXPECT_TRUE(Complete(jpeg));
        EXPECT_NE(Read(jpeg)->data, nullptr);
    }
    std::vector<unsigned char> pixels(37 * 21 * 3);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<unsigned char>(i * 7);
    IMAGE_ picture = {pixels.data(), 21, 37, 3};
    const std::string path = ::testing::TempDir() + "jpeg_scan_written.jpg";
    ASSERT_NE(imwrite(path.c_str(), &picture), 0);
    const Bytes written = ReadAll(path);
    std::remove(path.c_str());
    EXPECT_TRUE(Complete(written));
    EXPECT_NE(Read(written)->data, nullptr);
}

TEST(JpegScans, RealPicturesCutInsideEachScanAreRefused)
{
    for (const RealJpeg& file : kRealJpegs) {
        const Bytes jpeg = RealJpegBytes(file.name);
        const std::vector<ScanData> scans = Scans(jpeg);
        ASSERT_FALSE(scans.empty()) << file.name;
        for (size_t s = 0; s < scans.size(); ++s) {
            const size_t middle = (scans[s].begin + scans[s].end) / 2;
            const struct {
                const char* what;
                Bytes bytes;
            } cuts[] = {
                {"data ends at the end marker", Join(jpeg, middle, kEndMarker)},
                {"data ends at the next segment", Join(jpeg, middle, jpeg, scans[s].end)},
                {"file ends", Join(jpeg, middle, {})},
            };
            for (const auto& cut : cuts) {
                SCOPED_TRACE(std::string(file.name) + ", scan " + std::to_string(s) + ": " + cut.what);
                EXPECT_EQ(Read(cut.bytes)->data, nullptr);
            }
        }
    }
}

// The decoder counts every bit up to the end of each scan and restart
// interval: without the last byte before the marker that ends one (a data
// byte: an encoder pads less than a byte), a real picture is refused.
TEST(JpegScans, RealPicturesShortOfAnIntervalsLastByteAreRefused)
{
    size_t cuts = 0;
    for (const RealJpeg& file : kRealJpegs) {
        const Bytes jpeg = RealJpegBytes(file.name);
        for (const ScanData& scan : Scans(jpeg)) {
            std::vector<size_t> ends; // where each interval's data ends: at a restart marker, or the scan's end
            for (size_t i = scan.begin; i + 1 < scan.end; ++i)
                if (jpeg[i] == 0xFF && jpeg[i + 1] >= 0xD0 && jpeg[i + 1] <= 0xD7)
                    ends.push_back(i);
            ends.push_back(scan.end);
            for (const size_t end : ends) {
                SCOPED_TRACE(std::string(file.name) + ", byte " + std::to_string(end - 1));
                EXPECT_EQ(Read(Join(jpeg, end - 1, jpeg, end))->data, nullptr);
                ++cuts;
            }
        }
    }
    EXPECT_GT(cuts, 200u); // the files' restart intervals are found
}

// Appends a marker segment: marker, length, payload.
void Segment(Bytes& out, unsigned char marker, const Bytes& payload)
{
    const size_t length = payload.size() + 2;
    out.insert(out.end(), {0xFF, marker, static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)});
    out.insert(out.end(), payload.begin(), payload.end());
}

// One Huffman table: class and slot byte, the counts of codes per length 1..16, the symbols.
Bytes Table(unsigned char class_slot, const std::vector<std::pair<int, unsigned char>>& codes_per_length,
            const Bytes& symbols)
{
    Bytes t(17, 0);
    t[0] = class_slot;
    for (const auto& c : codes_per_length)
        t[size_t(c.first)] = c.second;
    t.insert(t.end(), symbols.begin(), symbols.end());
    return t;
}

// A grey baseline JPEG of w x h whose DC and AC tables each hold one 1-bit
// code, 0, for category 0 and end-of-block: every block is two 0 bits.
Bytes GreyJpeg(int w, int h, const Bytes& data, int restart_interval = 0,
               const Bytes& dc_table = Table(0x00, {{1, 1}}, {0x00}))
{
    Bytes jpeg = {0xFF, 0xD8};
    Bytes quant(65, 1);
    quant[0] = 0;
    Segment(jpeg, 0xDB, quant);
    Bytes tables = dc_table;
    const Bytes ac = Table(0x10, {{1, 1}}, {0x00});
    tables.insert(tables.end(), ac.begin(), ac.end());
    Segment(jpeg, 0xC4, tables);
    Segment(jpeg, 0xC0,
            {8, static_cast<unsigned char>(h >> 8), static_cast<unsigned char>(h), static_cast<unsigned char>(w >> 8),
             static_cast<unsigned char>(w), 1, 1, 0x11, 0});
    if (restart_interval)
        Segment(jpeg, 0xDD, {0, static_cast<unsigned char>(restart_interval)});
    Segment(jpeg, 0xDA, {1, 1, 0x00, 0, 63, 0});
    jpeg.insert(jpeg.end(), data.begin(), data.end());
    jpeg.insert(jpeg.end(), kEndMarker.begin(), kEndMarker.end());
    return jpeg;
}

// The same picture without its quantization table (the segment after the
// start marker), or with it moved between the scan and the end marker.
constexpr size_t kQuantizationSegment = 2 + 2 + 65;
Bytes WithoutQuantization(const Bytes& jpeg)
{
    return Join(jpeg, 2, jpeg, 2 + kQuantizationSegment);
}
Bytes QuantizationAfterTheScan(const Bytes& jpeg)
{
    Bytes moved = Join(jpeg, 2, jpeg, 2 + kQuantizationSegment);
    moved.insert(moved.end() - 2, jpeg.begin() + 2, jpeg.begin() + 2 + kQuantizationSegment);
    return moved;
}

// The same picture with the scan header's last coefficient set to `end`.
Bytes WithScanEnd(Bytes jpeg, unsigned char end)
{
    for (size_t i = 0; i + 1 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA)
            jpeg[i + 8] = end; // FF DA, length, count, component and tables, first
    return jpeg;
}

// The fuzz finding: an 8x8 grey picture whose 4 bytes of scan hold a 10-bit
// DC code and a 16-bit AC code of magnitude size 15, which the decoder then
// reads 9 bits past its data (and shifted a 32-bit value by 33 next).
const Bytes kScanEndsInACoefficient = {
    0xFF, 0xD8,                                                                   // start
    0xFF, 0xC4, 0x00, 0x26,                                                       // DHT
    0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x00,                   // DC: one 10-bit code
    0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x0F,                   // AC: one 16-bit code
    0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x08, 0x00, 0x08, 0x01, 0x01, 0x11, 0x00, // 8x8, 1 component
    0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00,                   // scan
    0x00, 0x00, 0x00, 0x00,                                                       // its data
    0xFF, 0xD9,                                                                   // end
};

// Start, a frame of three components and the end: no table, no scan.
Bytes FrameOnly(int size)
{
    const auto hi = static_cast<unsigned char>(size >> 8), lo = static_cast<unsigned char>(size);
    return {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, hi, lo, hi, lo, 0x03, 1, 0x22, 0, 2, 0x11, 0, 3, 0x11, 0,
            0xFF, 0xD9};
}

TEST(JpegScans, MadeByHand)
{
    ASSERT_EQ(kScanEndsInACoefficient.size(), 71u);
    ASSERT_EQ(FrameOnly(16).size(), 23u);
    // 2 bits a block, so one byte holds 4 blocks; a block is 8x8 pixels.
    // whole: imread gives pixels; segments: the segment checks pass it (the
    // decoder refuses the rest while it reads the scan's data).
    const struct {
        const char* what;
        Bytes bytes;
        bool whole, segments;
    } cases[] = {
        {"fuzz finding: scan ends inside an AC coefficient", kScanEndsInACoefficient, false, false},
        {"frame without a scan", FrameOnly(16), false, false},
        {"frame without a scan, 4096x4096", FrameOnly(4096), false, false},
        {"4 blocks in 8 bits, all used", GreyJpeg(8, 32, {0x00}), true, true},
        {"5 blocks in 8 bits", GreyJpeg(8, 40, {0x00}), false, true},
        {"a block in 2 bits, 6 padding bits", GreyJpeg(8, 8, {0x3F}), true, true},
        {"no scan data", GreyJpeg(8, 8, {}), false, true},
        {"restart after each block", GreyJpeg(8, 16, {0x3F, 0xFF, 0xD0, 0x3F}, 1), true, true},
        {"restart markers numbered out of order", GreyJpeg(8, 24, {0x3F, 0xFF, 0xD5, 0x3F, 0xFF, 0xD5, 0x3F}, 1),
         true, true},
        {"fill bytes before a restart marker", GreyJpeg(8, 16, {0x3F, 0xFF, 0xFF, 0xFF, 0xD0, 0x3F}, 1), true, true},
        {"restart marker missing", GreyJpeg(8, 16, {0x3F, 0x3F}, 1), false, true},
        {"2 bytes before the restart marker", GreyJpeg(8, 16, {0x3F, 0x12, 0x34, 0xFF, 0xD0, 0x3F}, 1), true, true},
        // The decoder looks no further than 24 unused bits for the marker:
        // behind more (or as many, whether it had read that far or not) the
        // interval ends without one while blocks remain.
        {"4 bytes before the restart marker",
         GreyJpeg(8, 16, {0x3F, 0x12, 0x34, 0x56, 0x78, 0xFF, 0xD0, 0x3F}, 1), false, true},
        {"24 unused bits before the restart marker",
         GreyJpeg(8, 64, {0x00, 0x12, 0x34, 0x56, 0xFF, 0xD0, 0x00}, 4), false, true},
        {"16 unused bits before the restart marker",
         GreyJpeg(8, 64, {0x00, 0x12, 0x34, 0xFF, 0xD0, 0x00}, 4), true, true},
        {"bytes after the last block", GreyJpeg(8, 8, {0x3F, 0x12, 0x34, 0x56, 0x78}), true, true},
        {"stuffed 0xFF in the data", GreyJpeg(8, 8, {0x3F, 0xFF, 0x00}), true, true},
        // A sequential scan codes all 63 AC coefficients whatever its header says.
        {"sequential scan header ending at coefficient 255", WithScanEnd(GreyJpeg(8, 8, {0x3F}), 255), true, true},
        {"sequential scan header ending at coefficient 5", WithScanEnd(GreyJpeg(8, 8, {0x3F}), 5), true, true},
        {"no quantization table", WithoutQuantization(GreyJpeg(8, 8, {0x3F})), false, false},
        {"quantization table after the scan", QuantizationAfterTheScan(GreyJpeg(8, 8, {0x3F})), false, false},
        {"scan reads a table never defined",
         GreyJpeg(8, 8, {0x3F}, 0, Table(0x01, {{1, 1}}, {0x00})), false, false},
        // 255 codes of 8 bits and one of 9: the decoder's short-code lookup
        // keeps the 256th code's index, 255, as "no code" and reads it as a
        // 10-bit code. The block: that code, then end-of-block.
        {"256th code of 9 bits",
         GreyJpeg(8, 8, {0xFF, 0x00, 0x1F}, 0, Table(0x00, {{8, 255}, {9, 1}}, Bytes(256, 0))), false, false},
        {"256th code of 10 bits",
         GreyJpeg(8, 8, {0x00, 0x7F}, 0, Table(0x00, {{8, 254}, {9, 1}, {10, 1}}, Bytes(256, 0))), true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectVerdicts(c.bytes, c.segments, c.whole);
    }
}

// A grey progressive 64x64 picture (64 blocks): a first DC scan of category
// 0 in every block (one 1-bit code each), then `more` scans of one kind, each
// of a few bytes: AC scans hold a single end-of-band run over all 64 blocks
// (a 1-bit code and 6 run bits), DC refinements a bit a block.
enum class MoreScans { kAcFirst, kAcRefinement, kDcRefinement };
Bytes GreyProgressive(MoreScans kind, int more)
{
    Bytes jpeg = {0xFF, 0xD8};
    Bytes quant(65, 1);
    quant[0] = 0;
    Segment(jpeg, 0xDB, quant);
    Bytes tables = Table(0x00, {{1, 1}}, {0x00});
    const Bytes ac = Table(0x10, {{1, 1}}, {0x60}); // end-of-band run of 2^6 blocks and 6 more bits
    tables.insert(tables.end(), ac.begin(), ac.end());
    Segment(jpeg, 0xC4, tables);
    Segment(jpeg, 0xC2, {8, 0, 64, 0, 64, 1, 1, 0x11, 0});
    Segment(jpeg, 0xDA, {1, 1, 0x00, 0, 0, 0x00});
    jpeg.insert(jpeg.end(), 8, 0x00);
    for (int i = 0; i < more; ++i) {
        if (kind == MoreScans::kDcRefinement) {
            Segment(jpeg, 0xDA, {1, 1, 0x00, 0, 0, 0x10});
            jpeg.insert(jpeg.end(), 8, 0x00);
        } else {
            Segment(jpeg, 0xDA, {1, 1, 0x00, 1, 63, static_cast<unsigned char>(kind == MoreScans::kAcFirst ? 0x00 : 0x10)});
            jpeg.push_back(0x01); // code 0, run bits 000000, one padding bit
        }
    }
    jpeg.insert(jpeg.end(), kEndMarker.begin(), kEndMarker.end());
    return jpeg;
}

// The same picture with its scan (header and data) twice.
Bytes ScanTwice(const Bytes& jpeg)
{
    const ScanData scan = Scans(jpeg).at(0);
    Bytes twice = Join(jpeg, scan.end, jpeg, scan.header);
    return twice;
}

// Every scan costs the decoder a pass over its blocks, however few its
// bytes: past kMaxJpegScans scans a file is refused, and a sequential
// picture may code each component once.
TEST(JpegScans, ScanLimit)
{
    const int more = zv_decode::kMaxJpegScans - 1; // after the first DC scan
    const struct {
        const char* what;
        Bytes bytes;
        bool whole;
    } cases[] = {
        {"AC first scans, at the limit", GreyProgressive(MoreScans::kAcFirst, more), true},
        {"AC first scans, one past it", GreyProgressive(MoreScans::kAcFirst, more + 1), false},
        {"AC refinement scans, at the limit", GreyProgressive(MoreScans::kAcRefinement, more), true},
        {"AC refinement scans, one past it", GreyProgressive(MoreScans::kAcRefinement, more + 1), false},
        {"AC refinement scans, 1800", GreyProgressive(MoreScans::kAcRefinement, 1800), false},
        {"DC refinement scans, at the limit", GreyProgressive(MoreScans::kDcRefinement, more), true},
        {"DC refinement scans, one past it", GreyProgressive(MoreScans::kDcRefinement, more + 1), false},
        {"sequential scan of the one component", GreyJpeg(8, 8, {0x3F}), true},
        {"sequential scan of the one component twice", ScanTwice(GreyJpeg(8, 8, {0x3F})), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectVerdicts(c.bytes, c.whole, c.whole);
    }
}

// Real pictures with a scan taken out, or a scan's tables pointed elsewhere.
TEST(JpegScans, RealPicturesMissingAScanAreRefused)
{
    for (const char* name : {"baseline_440_scans_restart.jpg", "progressive_420.jpg", "grey_progressive.jpg"}) {
        const Bytes jpeg = RealJpegBytes(name);
        const std::vector<ScanData> scans = Scans(jpeg);
        ASSERT_FALSE(scans.empty());
        SCOPED_TRACE(name);
        const Bytes without_first = Join(jpeg, scans[0].header, jpeg, scans[0].end);
        EXPECT_FALSE(Complete(without_first));
        EXPECT_EQ(Read(without_first)->data, nullptr);
    }
}

TEST(JpegScans, NotAJpegIsLeftToTheOtherChecks)
{
    for (const Bytes& bytes : {Bytes{'P', '5', '\n'}, Bytes{0xFF}, Bytes{0xFF, 0xD7}, Bytes{}})
        EXPECT_TRUE(Complete(bytes));
}

} // namespace
