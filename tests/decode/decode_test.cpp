// Image-file helpers: reading, copying, writing and drawing.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <utility>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "img_decode.h"
#include "memcheck_defined.h"
#include "picture_checks.h"

namespace {

std::string DataPath(const char* name)
{
    return std::string(ZV_SOURCE_DIR) + "/tests/data/" + name;
}

struct ImageDeleter {
    void operator()(IMAGE_* image) const { free_img(image); }
};
using ImagePtr = std::unique_ptr<IMAGE_, ImageDeleter>;

// Under valgrind, fails the run when a pixel imread handed back was not
// written from the file.
void CheckPixelsDefined(const IMAGE_& image)
{
    if (image.data)
        zv_test::CheckDefined(image.data, size_t(image.width) * size_t(image.height) * size_t(image.channels));
}

// The host reads the record by these offsets: 16 bytes on the 32-bit camera.
static_assert(offsetof(IMAGE_, data) == 0, "pixels first");
static_assert(offsetof(IMAGE_, height) == sizeof(void*), "then height");
static_assert(offsetof(IMAGE_, width) == sizeof(void*) + 4, "then width");
static_assert(offsetof(IMAGE_, channels) == sizeof(void*) + 8, "then channels");
static_assert(sizeof(void*) != 4 || sizeof(IMAGE_) == 16, "16 bytes on the camera");

// ---- files -------------------------------------------------------------------

TEST(ImageRead, FilesKeepTheirOwnChannelCount)
{
    const struct {
        const char* file;
        int width, height, channels;
    } cases[] = {
        {"astronaut.png", 512, 512, 3},
        {"grace_hopper.jpg", 512, 600, 3},
        {"rgba_3x2.png", 3, 2, 4},
        {"grey_alpha_3x2.png", 3, 2, 2},
    };
    for (const auto& c : cases) {
        ImagePtr img(imread(DataPath(c.file).c_str()));
        ASSERT_TRUE(img) << c.file;
        ASSERT_NE(img->data, nullptr) << c.file;
        EXPECT_EQ(img->width, c.width) << c.file;
        EXPECT_EQ(img->height, c.height) << c.file;
        EXPECT_EQ(img->channels, c.channels) << c.file;
    }
    // Pixel (x, y) of the RGBA file is (10x + 1, 20y + 2, 30, 40 + x + y).
    ImagePtr rgba(imread(DataPath("rgba_3x2.png").c_str()));
    ASSERT_TRUE(rgba && rgba->data);
    const unsigned char* p = rgba->data + (1 * 3 + 2) * 4; // x 2, y 1
    EXPECT_EQ(p[0], 21);
    EXPECT_EQ(p[1], 22);
    EXPECT_EQ(p[2], 30);
    EXPECT_EQ(p[3], 43);
}

// A FIFO named as a picture (no writer) once blocked imread for ever.
TEST(ImageRead, UnreadableFileGivesRecordWithoutPixels)
{
    const std::string not_a_picture = DataPath("README.md");
    char dir[] = "/tmp/decode_fifo.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/picture.png";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const char* path : {"/nonexistent/picture.png", not_a_picture.c_str(), static_cast<const char*>(nullptr),
                             fifo.c_str(), static_cast<const char*>(dir)}) {
        SCOPED_TRACE(path != nullptr ? path : "null");
        IMAGE_* img = imread(path);
        ASSERT_NE(img, nullptr);
        EXPECT_EQ(img->data, nullptr);
        EXPECT_EQ(img->width, 0);
        EXPECT_EQ(img->height, 0);
        EXPECT_EQ(img->channels, 0);
        free_img(img); // frees only the record
    }
    free_img(nullptr);
    unlink(fifo.c_str());
    rmdir(dir);
}

TEST(ImageCopy, DeepCopyOwnsItsPixels)
{
    IMAGE_* src = imread(DataPath("rgba_3x2.png").c_str());
    ASSERT_TRUE(src && src->data);
    IMAGE_* copy = imcopy_deep(src);
    ASSERT_TRUE(copy && copy->data);
    EXPECT_NE(copy->data, src->data);
    EXPECT_EQ(copy->width, 3);
    EXPECT_EQ(copy->height, 2);
    EXPECT_EQ(copy->channels, 4);
    EXPECT_EQ(std::memcmp(copy->data, src->data, 3 * 2 * 4), 0);
    copy->data[0] ^= 0xff;
    EXPECT_NE(copy->data[0], src->data[0]);
    // Each record frees its own pixels (the sanitizer build checks this).
    free_img(src);
    free_img(copy);
}

TEST(ImageCopy, NothingToCopy)
{
    EXPECT_EQ(imcopy_deep(nullptr), nullptr);
    // No pixels, or sizes that describe no picture: a record without pixels.
    unsigned char byte = 7;
    const IMAGE_ sources[] = {
        {nullptr, 2, 2, 3},
        {&byte, 0, 1, 1},
        {&byte, 1, -1, 1},
        {&byte, 1, 1, 0},
        {&byte, INT_MAX, INT_MAX, INT_MAX},
    };
    for (IMAGE_ s : sources) {
        ImagePtr copy(imcopy_deep(&s));
        ASSERT_TRUE(copy);
        EXPECT_EQ(copy->data, nullptr);
        EXPECT_EQ(copy->width, 0);
    }
}

class TempFile {
public:
    explicit TempFile(const char* suffix)
    {
        char dir[] = "/tmp/zv_decode_XXXXXX";
        if (mkdtemp(dir))
            dir_ = dir;
        path_ = dir_ + "/out" + suffix;
    }
    ~TempFile()
    {
        std::remove(path_.c_str());
        rmdir(dir_.c_str());
    }
    const char* path() const { return path_.c_str(); }

private:
    std::string dir_;
    std::string path_;
};

TEST(ImageWrite, AlwaysJpegAtFullQuality)
{
    ImagePtr src(imread(DataPath("astronaut.png").c_str()));
    ASSERT_TRUE(src && src->data);
    TempFile file(".png"); // the name does not choose the format
    ASSERT_NE(imwrite(file.path(), src.get()), 0);

    FILE* f = std::fopen(file.path(), "rb");
    ASSERT_NE(f, nullptr);
    unsigned char magic[3] = {};
    EXPECT_EQ(std::fread(magic, 1, 3, f), 3u);
    std::fclose(f);
    EXPECT_EQ(magic[0], 0xff);
    EXPECT_EQ(magic[1], 0xd8);
    EXPECT_EQ(magic[2], 0xff);

    ImagePtr back(imread(file.path()));
    ASSERT_TRUE(back && back->data);
    ASSERT_EQ(back->width, 512);
    ASSERT_EQ(back->height, 512);
    ASSERT_EQ(back->channels, 3);
    double diff = 0;
    const size_t n = size_t(512) * 512 * 3;
    for (size_t i = 0; i < n; ++i)
        diff += std::abs(int(back->data[i]) - int(src->data[i]));
    EXPECT_LT(diff / double(n), 2.0) << "quality 100 keeps the pixels close";
}

TEST(ImageWrite, RefusesWhatCannotBeWritten)
{
    unsigned char pixels[5 * 2 * 2] = {};
    IMAGE_ five_channels = {pixels, 2, 2, 5};
    IMAGE_ no_pixels = {nullptr, 2, 2, 3};
    IMAGE_ negative = {pixels, -2, 2, 3};
    TempFile file(".jpg");
    EXPECT_EQ(imwrite(file.path(), nullptr), 0);
    EXPECT_EQ(imwrite(file.path(), &no_pixels), 0);
    EXPECT_EQ(imwrite(file.path(), &negative), 0);
    EXPECT_EQ(imwrite(file.path(), &five_channels), 0);
    IMAGE_ ok = {pixels, 2, 2, 3};
    EXPECT_EQ(imwrite(nullptr, &ok), 0);
    EXPECT_EQ(imwrite("/nonexistent/dir/out.jpg", &ok), 0);
}

// ---- outside input -------------------------------------------------------------

void WriteBytes(const char* path, const std::vector<unsigned char>& bytes)
{
    FILE* f = std::fopen(path, "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
}

std::vector<unsigned char> Bytes(const std::string& text)
{
    return std::vector<unsigned char>(text.begin(), text.end());
}

void PutLe16(std::vector<unsigned char>& out, unsigned v)
{
    out.push_back(static_cast<unsigned char>(v & 0xFF));
    out.push_back(static_cast<unsigned char>(v >> 8 & 0xFF));
}

void PutLe32(std::vector<unsigned char>& out, uint32_t v)
{
    PutLe16(out, v & 0xFFFF);
    PutLe16(out, v >> 16);
}

void PutBe16(std::vector<unsigned char>& out, unsigned v)
{
    out.push_back(static_cast<unsigned char>(v >> 8 & 0xFF));
    out.push_back(static_cast<unsigned char>(v & 0xFF));
}

std::string Dims(int w, int h)
{
    return std::to_string(w) + "x" + std::to_string(h);
}

// A picture file built by a test, with the span of its pixel data: the
// decoder needs every byte before `needed` (what follows, if anything, it
// never reads).
struct PictureFile {
    std::string what;
    std::vector<unsigned char> bytes;
    size_t pixels_at;
    size_t needed;
    int width, height, channels;
};

// The codes of one pixel each, as a decoder with a 2-bit initial code size
// reads them: a clear code first, and the code size growing with the table
// (a clear again before it fills).
class GifCodes {
public:
    GifCodes() { Emit(kClear); }
    void Pixel(unsigned index)
    {
        if (avail_ >= 4000)
            Emit(kClear);
        Emit(index);
    }
    // `pixels` of colour `index`, each code the table entry the decoder is
    // adding, one pixel longer than the last: the most pixels codes can make.
    void Run(unsigned index, uint64_t pixels)
    {
        constexpr unsigned kLast = 0xFFF; // the largest 12-bit code
        for (uint64_t made = 0; made < pixels;) {
            if (avail_ >= 8000 || !old_) { // the decoder's table holds 8192 entries
                Pixel(index);
                made += 1;
                continue;
            }
            const unsigned code = std::min(avail_, kLast);
            Emit(code);
            made += code - 4; // entry 6, the first added after a clear, is 2 pixels long
        }
    }
    std::vector<unsigned char> Finish()
    {
        Emit(kClear + 1); // end of the data
        if (valid_ > 0)
            bytes_.push_back(static_cast<unsigned char>(bits_));
        return bytes_;
    }

private:
    static constexpr unsigned kClear = 4;
    void Emit(unsigned code)
    {
        bits_ |= uint32_t(code) << valid_;
        valid_ += size_;
        for (; valid_ >= 8; valid_ -= 8, bits_ >>= 8)
            bytes_.push_back(static_cast<unsigned char>(bits_));
        if (code == kClear) {
            size_ = 3;
            avail_ = kClear + 2;
            old_ = false;
            return;
        }
        if (old_)
            ++avail_;
        if ((avail_ & ((1u << size_) - 1)) == 0 && avail_ <= 0xFFF)
            ++size_;
        old_ = true;
    }
    std::vector<unsigned char> bytes_;
    uint32_t bits_ = 0;
    unsigned valid_ = 0, size_ = 3, avail_ = kClear + 2;
    bool old_ = false;
};

// Where a test GIF's frame lies on its screen, and how many frames follow
// the first (each a copy of it).
struct GifFrame {
    unsigned x = 0, y = 0;
    unsigned more = 0;
};

// A GIF of a `w` x `h` screen whose frame, `fw` x `fh` at `at`, has pixel
// (x, y) of the frame in colour (x + y) % 4 of the global table, or is all of
// colour 1 when `constant`. Only the first frame counts in `needed`: the
// decoder reads no further.
PictureFile Gif(unsigned w, unsigned h, unsigned fw, unsigned fh, bool constant = false, GifFrame at = {})
{
    std::vector<unsigned char> gif = {'G', 'I', 'F', '8', '9', 'a'};
    PutLe16(gif, w);
    PutLe16(gif, h);
    gif.insert(gif.end(), {0x81, 0, 0}); // a global table of 4 colours, background colour 0
    gif.insert(gif.end(), {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255});
    size_t pixels_at = 0, needed = 0;
    for (unsigned frame = 0; frame <= at.more; ++frame) {
        gif.insert(gif.end(), {0x21, 0xF9, 4, 0, 0, 0, 0, 0}); // graphic control, nothing transparent
        gif.push_back(0x2C);
        PutLe16(gif, at.x);
        PutLe16(gif, at.y);
        PutLe16(gif, fw);
        PutLe16(gif, fh);
        gif.insert(gif.end(), {0, 2}); // no local table; 2-bit codes
        if (frame == 0)
            pixels_at = gif.size();
        GifCodes codes;
        if (constant)
            codes.Run(1, uint64_t(fw) * fh);
        for (unsigned y = 0; y < fh && !constant; ++y)
            for (unsigned x = 0; x < fw; ++x)
                codes.Pixel((x + y) % 4);
        const std::vector<unsigned char> data = codes.Finish();
        for (size_t from = 0; from < data.size(); from += 255) {
            const size_t block = std::min<size_t>(255, data.size() - from);
            gif.push_back(static_cast<unsigned char>(block));
            gif.insert(gif.end(), data.begin() + long(from), data.begin() + long(from + block));
        }
        gif.push_back(0); // the empty sub-block that ends the data
        if (frame == 0)
            needed = gif.size();
    }
    gif.push_back(0x3B);
    std::string what = std::string(constant ? "constant " : "") + "GIF " + Dims(int(w), int(h)) + ", frame " +
                       Dims(int(fw), int(fh));
    if (at.x != 0 || at.y != 0)
        what += " at " + std::to_string(at.x) + "," + std::to_string(at.y);
    if (at.more != 0)
        what += ", " + std::to_string(at.more + 1) + " frames";
    return {what, gif, pixels_at, needed, int(w), int(h), 4};
}

// A GIF of w x h pixels of one colour.
std::vector<unsigned char> GifHeader(unsigned w, unsigned h)
{
    return Gif(w, h, w, h, true).bytes;
}

// SOI, then one DHT segment whose table declares 16 x `per_length` codes.
std::vector<unsigned char> JpegWithHuffmanTable(unsigned per_length)
{
    const size_t codes = 16 * per_length;
    const size_t length = 2 + 17 + codes;
    std::vector<unsigned char> jpeg = {0xFF, 0xD8, 0xFF, 0xC4, static_cast<unsigned char>(length >> 8),
                                       static_cast<unsigned char>(length & 0xFF), 0x00};
    jpeg.insert(jpeg.end(), 16, static_cast<unsigned char>(per_length));
    jpeg.insert(jpeg.end(), codes, 0);
    jpeg.insert(jpeg.end(), {0xFF, 0xD9});
    return jpeg;
}

// The same JPEG behind three 0xFF fill bytes, which the decoder skips.
std::vector<unsigned char> FillBeforeStart(std::vector<unsigned char> jpeg)
{
    jpeg.insert(jpeg.begin(), 3, 0xFF);
    return jpeg;
}

TEST(PictureChecks, SizeFromTheHeaderAndJpegTables)
{
    struct Case {
        const char* what;
        std::vector<unsigned char> bytes;
        bool acceptable;
    };
    const Case cases[] = {
        {"64256x6913 GIF (2 GB to decode)", GifHeader(64256, 6913), false},
        {"4096x4096 GIF, the limit", GifHeader(4096, 4096), true},
        {"4097x4096 GIF", GifHeader(4097, 4096), false},
        {"Huffman table of 4080 codes", JpegWithHuffmanTable(255), false},
        {"Huffman table of 256 codes", JpegWithHuffmanTable(16), true},
        {"Huffman table of 272 codes", JpegWithHuffmanTable(17), false},
        {"fill bytes before the start marker, 4080 codes", FillBeforeStart(JpegWithHuffmanTable(255)), false},
        {"fill bytes before the start marker, 256 codes", FillBeforeStart(JpegWithHuffmanTable(16)), true},
        {"no picture", {'h', 'e', 'l', 'l', 'o'}, false},
        // The decoder's PNM reader would overflow an int on this width.
        {"PGM width of 11 digits", Bytes("P5\n00000030000000003 2\n255\n\x01\x02\x03\x04\x05\x06"), false},
        {"PGM width of 10 digits that fits", Bytes("P5\n#c\n2000000000 1 255\n\x01"), false},
        {"PGM 3x2", Bytes("P5\n3 2\n255\n\x01\x02\x03\x04\x05\x06"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool tables = zv_decode::JpegHuffmanTablesFit(c.bytes.data(), c.bytes.size());
        if (c.bytes[0] == 0xFF) {
            EXPECT_EQ(tables, c.acceptable);
        } else if (c.bytes[0] == 'P') {
            EXPECT_EQ(zv_decode::PnmHeaderNumbersFit(c.bytes.data(), c.bytes.size()),
                      std::string(c.what).find("11 digits") == std::string::npos);
            EXPECT_EQ(zv_decode::PictureAcceptable(c.bytes.data(), c.bytes.size()), c.acceptable);
        } else {
            EXPECT_TRUE(tables) << "not a JPEG: nothing to check";
            EXPECT_EQ(zv_decode::PictureAcceptable(c.bytes.data(), c.bytes.size()), c.acceptable);
        }
    }
}

TEST(PictureChecks, TablesAfterAScanAreCheckedToo)
{
    // A progressive JPEG defines tables between its scans: SOS, entropy data
    // with a stuffed 0xFF and a restart marker, then a DHT of 4080 codes.
    std::vector<unsigned char> jpeg = {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02, 0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD0, 0x56};
    const std::vector<unsigned char> table = JpegWithHuffmanTable(255);
    jpeg.insert(jpeg.end(), table.begin() + 2, table.end());
    EXPECT_FALSE(zv_decode::JpegHuffmanTablesFit(jpeg.data(), jpeg.size()));
    jpeg.resize(jpeg.size() - 3000); // cut inside the table: the counts are what matter
    EXPECT_FALSE(zv_decode::JpegHuffmanTablesFit(jpeg.data(), jpeg.size()));
}

TEST(PictureChecks, HuffmanCountsAreReadAsTheDecoderReadsThem)
{
    // The file ends inside the counts: the decoder has read 211 + 255 + 212
    // already, and reads zeros for the rest.
    const std::vector<unsigned char> cut = {0xFF, 0xD8, 0xFF, 0xC4, 0x01, 0xA2, 0x00, 0xD3, 0xFF, 0xD4};
    EXPECT_FALSE(zv_decode::JpegHuffmanTablesFit(cut.data(), cut.size()));
    // A segment that claims 3 bytes: the decoder still reads a whole table
    // header, its counts lying past the segment's end.
    std::vector<unsigned char> short_segment = {0xFF, 0xD8, 0xFF, 0xC4, 0x00, 0x05, 0x00};
    short_segment.insert(short_segment.end(), 16, 0x20);
    EXPECT_FALSE(zv_decode::JpegHuffmanTablesFit(short_segment.data(), short_segment.size()));
    std::fill(short_segment.begin() + 7, short_segment.end(), 0x10); // 256 codes: the limit
    EXPECT_TRUE(zv_decode::JpegHuffmanTablesFit(short_segment.data(), short_segment.size()));
}

// ---- PNG chunks ----------------------------------------------------------------

void PutU32Be(std::vector<unsigned char>& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<unsigned char>(v >> shift));
}

uint32_t Crc32(const unsigned char* p, size_t n)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A chunk whose length field says `declared` while `data` is what follows it.
void PutChunk(std::vector<unsigned char>& png, const char* type, const std::vector<unsigned char>& data,
              uint32_t declared)
{
    PutU32Be(png, declared);
    const size_t from = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    PutU32Be(png, Crc32(&png[from], png.size() - from));
}

void PutChunk(std::vector<unsigned char>& png, const char* type, const std::vector<unsigned char>& data)
{
    PutChunk(png, type, data, static_cast<uint32_t>(data.size()));
}

uint32_t Adler32(const std::vector<unsigned char>& bytes)
{
    uint32_t a = 1, b = 0;
    for (unsigned char c : bytes) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    return b << 16 | a;
}

// A zlib stream of `raw` (at most 65535 bytes) in one stored block.
std::vector<unsigned char> ZlibStored(const std::vector<unsigned char>& raw)
{
    const unsigned length = unsigned(raw.size());
    std::vector<unsigned char> z = {0x78, 0x01, 0x01};
    PutLe16(z, length);
    PutLe16(z, ~length & 0xFFFF);
    z.insert(z.end(), raw.begin(), raw.end());
    PutU32Be(z, Adler32(raw));
    return z;
}

// The signature and IHDR of a w x h PNG, not interlaced.
std::vector<unsigned char> PngStart(uint32_t w, uint32_t h, unsigned char bits, unsigned char colour_type)
{
    std::vector<unsigned char> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<unsigned char> ihdr;
    PutU32Be(ihdr, w);
    PutU32Be(ihdr, h);
    ihdr.insert(ihdr.end(), {bits, colour_type, 0, 0, 0}); // deflate, standard filters, no interlace
    PutChunk(png, "IHDR", ihdr);
    return png;
}

// A 2x2 grey PNG (zlib stream of one stored block); `idat_declares` replaces
// the IDAT's length field, and `extra` is put before the IDAT.
std::vector<unsigned char> GreyPng(uint32_t idat_declares = 0, const std::vector<unsigned char>& extra = {})
{
    std::vector<unsigned char> png = PngStart(2, 2, 8, 0);
    png.insert(png.end(), extra.begin(), extra.end());
    const std::vector<unsigned char> z = ZlibStored({0, 10, 20, 0, 30, 40}); // filter byte, two pixels, per row
    PutChunk(png, "IDAT", z, idat_declares != 0 ? idat_declares : static_cast<uint32_t>(z.size()));
    PutChunk(png, "IEND", {});
    return png;
}

// A chunk's length is read before its bytes: the decoder would reserve what
// it claims, up to 2 GB for a file of under a hundred bytes.
TEST(PictureChecks, PngChunksMayNotClaimMoreThanTheFileHolds)
{
    const size_t idat_data = 17; // the stored zlib stream above
    std::vector<unsigned char> big_text;
    PutChunk(big_text, "tEXt", {'a', 0, 'b'}, 0x40000000);
    std::vector<unsigned char> small_text;
    PutChunk(small_text, "tEXt", {'a', 0, 'b'});
    std::vector<unsigned char> cut = GreyPng();
    cut.resize(cut.size() - 12 - 4); // no IEND, and the IDAT's CRC is gone
    std::vector<unsigned char> after_end = GreyPng();
    PutChunk(after_end, "tEXt", {'a'}, 0x7FFFFFF0); // past IEND the decoder reads nothing
    struct Case {
        const char* what;
        std::vector<unsigned char> bytes;
        bool acceptable;
    };
    const Case cases[] = {
        {"2x2 grey", GreyPng(), true},
        {"IDAT declaring 0x40000022 bytes", GreyPng(0x40000022), false},
        {"IDAT declaring 0x7FFFFFF0 bytes", GreyPng(0x7FFFFFF0), false},
        {"IDAT declaring 0xFFFFFFFF bytes", GreyPng(0xFFFFFFFF), false},
        {"IDAT one byte longer than the file holds", GreyPng(idat_data + 12 + 1), false},
        {"IDAT reaching exactly the end of the file", GreyPng(idat_data + 12), true},
        {"text chunk declaring 1 GB", GreyPng(0, big_text), false},
        {"small text chunk", GreyPng(0, small_text), true},
        {"IDAT without its CRC", cut, false},
        {"chunk after IEND", after_end, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(zv_decode::PictureAcceptable(c.bytes.data(), c.bytes.size()), c.acceptable);
    }

    // Through imread: the good picture decodes, the hostile ones give the record without pixels.
    TempFile file(".png");
    WriteBytes(file.path(), GreyPng());
    ImagePtr img(imread(file.path()));
    ASSERT_NE(img->data, nullptr);
    EXPECT_EQ(img->width, 2);
    EXPECT_EQ(img->channels, 1);
    EXPECT_EQ(std::vector<unsigned char>(img->data, img->data + 4), (std::vector<unsigned char>{10, 20, 30, 40}));
    for (uint32_t declared : {0x40000022u, 0x7FFFFFF0u}) {
        WriteBytes(file.path(), GreyPng(declared));
        img.reset(imread(file.path()));
        ASSERT_NE(img, nullptr);
        EXPECT_EQ(img->data, nullptr) << declared;
        EXPECT_EQ(img->width, 0);
    }
}

// ---- whole and cut pictures --------------------------------------------------

unsigned char Sample(size_t i)
{
    return static_cast<unsigned char>(i * 37 + 11);
}

PictureFile Pnm(char kind, int w, int h, unsigned largest)
{
    const int channels = kind == '6' ? 3 : 1;
    std::vector<unsigned char> f = Bytes(std::string("P") + kind + "\n# a comment\n" + std::to_string(w) + " " +
                                         std::to_string(h) + "\n" + std::to_string(largest) + "\n");
    const size_t pixels_at = f.size();
    const size_t samples = size_t(w) * size_t(h) * size_t(channels) * (largest > 255 ? 2 : 1);
    for (size_t i = 0; i < samples; ++i)
        f.push_back(Sample(i));
    return {std::string("P") + kind + " " + Dims(w, h) + " up to " + std::to_string(largest), f, pixels_at, f.size(),
            w, h, channels};
}

// Colour table entry k (red, green, blue) of the indexed test pictures.
unsigned char Colour(unsigned k, int channel)
{
    return Sample(3 * k + unsigned(channel));
}

// The index of pixel (x, y), top row first, in an indexed test picture that
// uses `count` indices.
unsigned IndexAt(int x, int y, unsigned count)
{
    return unsigned(x + 3 * y) % count;
}

// Indices of `bits` each packed into a row's bytes, first pixel in the high bits.
std::vector<unsigned char> PackIndices(int bits, int w, int y, unsigned count)
{
    std::vector<unsigned char> row((size_t(w) * size_t(bits) + 7) / 8, 0);
    for (int x = 0; x < w; ++x) {
        const size_t bit = size_t(x) * size_t(bits);
        row[bit / 8] |= static_cast<unsigned char>(IndexAt(x, y, count) << (8 - bits - int(bit % 8)));
    }
    return row;
}

// A BMP of `bits` per pixel (1, 4 and 8 indexed, 24, 32), rows padded to 4
// bytes, stored bottom up or, under a negative height, top down. An indexed
// one carries a table of `table` colours (at most what the depth indexes)
// and its pixel (x, y) is index IndexAt(x, y, `indices`, the table's size when
// 0); the others hold Sample bytes in the picture's row order.
PictureFile Bmp(int bits, int w, int h, bool top_down = false, unsigned table = 4, unsigned indices = 0)
{
    const bool indexed = bits <= 8;
    table = indexed ? std::min(table, 1u << bits) : 0;
    indices = indices != 0 ? indices : table;
    const size_t row = (size_t(w) * size_t(bits) + 7) / 8, stride = (row + 3) & ~size_t(3);
    const uint32_t offset = 14 + 40 + 4 * table;
    std::vector<unsigned char> f = {'B', 'M'};
    PutLe32(f, uint32_t(offset + stride * size_t(h)));
    PutLe32(f, 0);
    PutLe32(f, offset);
    for (uint32_t v : {40u, uint32_t(w), top_down ? uint32_t(-h) : uint32_t(h)})
        PutLe32(f, v);
    PutLe16(f, 1);
    PutLe16(f, unsigned(bits));
    for (uint32_t v : {0u, 0u, 0u, 0u, table, 0u}) // no compression, ..., colours used
        PutLe32(f, v);
    for (unsigned k = 0; k < table; ++k)
        f.insert(f.end(), {Colour(k, 2), Colour(k, 1), Colour(k, 0), 0});
    for (int r = 0; r < h; ++r) {
        const int y = top_down ? r : h - 1 - r; // the picture's row that this row of the file holds
        std::vector<unsigned char> bytes = indexed ? PackIndices(bits, w, y, indices) : std::vector<unsigned char>(row);
        for (size_t x = 0; !indexed && x < row; ++x)
            bytes[x] = Sample(x + size_t(y) * row);
        bytes.resize(stride, 0);
        f.insert(f.end(), bytes.begin(), bytes.end());
    }
    return {std::string(top_down ? "top-down " : "") + "BMP " + std::to_string(bits) + "-bit " + Dims(w, h), f,
            offset, offset + (h - 1) * stride + row, w, h, bits == 32 ? 4 : 3};
}

// A 24-bit TGA, top row first, raw or run-length: packets of `literal`
// pixels as they are, then runs of up to 128 copies, by turns.
PictureFile Tga(bool run_length, int w, int h, size_t literal = 2)
{
    std::vector<unsigned char> f = {0, 0, static_cast<unsigned char>(run_length ? 10 : 2), 0, 0, 0, 0, 0, 0, 0, 0, 0};
    PutLe16(f, unsigned(w));
    PutLe16(f, unsigned(h));
    f.insert(f.end(), {24, 0x20});
    const size_t pixels_at = f.size(), pixels = size_t(w) * size_t(h);
    if (!run_length) {
        for (size_t i = 0; i < 3 * pixels; ++i)
            f.push_back(Sample(i));
    }
    for (size_t i = 0; run_length && i < pixels;) {
        const size_t as_is = std::min(literal, pixels - i);
        if (as_is > 0) {
            f.push_back(static_cast<unsigned char>(as_is - 1));
            for (size_t k = 0; k < 3 * as_is; ++k)
                f.push_back(Sample(i + k));
        }
        i += as_is;
        const size_t run = std::min<size_t>(128, pixels - i);
        if (run > 0)
            f.insert(f.end(), {static_cast<unsigned char>(0x80 | (run - 1)), Sample(i), 7, 9});
        i += run;
    }
    return {std::string(run_length ? "run-length" : "raw") + " TGA " + Dims(w, h) + " literal " +
                std::to_string(literal),
            f, pixels_at, f.size(), w, h, 3};
}

// An 8-bit RGB PSD of three channels, raw or as byte runs: per channel
// `literal` bytes as they are, then runs of up to 128.
PictureFile Psd(bool runs, int w, int h, size_t literal = 2)
{
    std::vector<unsigned char> f = {'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0, 0, 3};
    PutU32Be(f, uint32_t(h));
    PutU32Be(f, uint32_t(w));
    PutBe16(f, 8);
    PutBe16(f, 3); // RGB
    for (int section = 0; section < 3; ++section)
        PutU32Be(f, 0);
    PutBe16(f, runs ? 1 : 0);
    const size_t pixels_at = f.size(), pixels = size_t(w) * size_t(h);
    if (!runs) {
        for (size_t i = 0; i < 3 * pixels; ++i)
            f.push_back(Sample(i));
    } else {
        f.resize(f.size() + size_t(h) * 3 * 2, 0); // row lengths, which the decoder skips
        for (int channel = 0; channel < 3; ++channel) {
            size_t i = std::min(literal, pixels);
            if (i > 0) {
                f.push_back(static_cast<unsigned char>(i - 1));
                for (size_t k = 0; k < i; ++k)
                    f.push_back(Sample(k));
            }
            for (size_t run = 0; i < pixels; i += run) {
                run = std::min<size_t>(128, pixels - i);
                f.insert(f.end(), {static_cast<unsigned char>(run == 1 ? 0 : 257 - run), Sample(i)});
            }
        }
    }
    return {std::string(runs ? "run-length" : "raw") + " PSD " + Dims(w, h) + " literal " + std::to_string(literal), f,
            pixels_at, f.size(), w, h, 4};
}

// A PIC of one RGB packet: raw (type 0), runs of up to 255 (1), or mixed (2):
// two pixels as they are, then one run of the rest of the row.
PictureFile Pic(int type, int w, int h)
{
    std::vector<unsigned char> f = {0x53, 0x80, 0xF6, 0x34};
    f.resize(88, 0);
    f.insert(f.end(), {'P', 'I', 'C', 'T'});
    PutBe16(f, unsigned(w));
    PutBe16(f, unsigned(h));
    f.resize(104, 0);
    f.insert(f.end(), {0, 8, static_cast<unsigned char>(type), 0xE0}); // one packet of R, G and B
    const size_t pixels_at = f.size();
    for (int y = 0; y < h; ++y) {
        for (size_t left = size_t(w), count = 0; left > 0; left -= count) {
            const size_t x = size_t(w) - left;
            if (type == 0) {
                count = left;
                for (size_t k = 0; k < 3 * count; ++k)
                    f.push_back(Sample(k + x));
                continue;
            }
            if (type == 1) {
                count = std::min<size_t>(255, left);
                f.push_back(static_cast<unsigned char>(count));
            } else if (x == 0 || left == 1) {
                count = std::min<size_t>(2, left);
                f.push_back(static_cast<unsigned char>(count - 1));
                for (size_t k = 0; k < 3 * count; ++k)
                    f.push_back(Sample(k));
                continue;
            } else if (left <= 128) {
                count = left;
                f.push_back(static_cast<unsigned char>(count + 127));
            } else {
                count = left;
                f.push_back(128);
                PutBe16(f, unsigned(count));
            }
            f.insert(f.end(), {Sample(x), Sample(y), 5});
        }
    }
    return {"PIC type " + std::to_string(type) + " " + Dims(w, h), f, pixels_at, f.size(), w, h, 3};
}

// An HDR picture: flat pixels when narrower than 8, else run-length
// scanlines, each channel `literal` bytes dumped as they are, then runs of up
// to 127.
PictureFile Hdr(int w, int h, size_t literal = 2)
{
    std::vector<unsigned char> f =
        Bytes("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(h) + " +X " + std::to_string(w) + "\n");
    const size_t pixels_at = f.size();
    const unsigned char exponent = 129;
    for (int y = 0; y < h; ++y) {
        if (w < 8) {
            for (int x = 0; x < w; ++x)
                f.insert(f.end(), {Sample(size_t(x)), Sample(size_t(y)), 40, exponent});
            continue;
        }
        f.insert(f.end(), {2, 2, static_cast<unsigned char>(w >> 8), static_cast<unsigned char>(w & 0xFF)});
        for (int channel = 0; channel < 4; ++channel) {
            size_t left = size_t(w);
            const size_t as_is = std::min(literal, left);
            if (as_is > 0) {
                f.push_back(static_cast<unsigned char>(as_is));
                for (size_t k = 0; k < as_is; ++k)
                    f.push_back(channel == 3 ? exponent : Sample(k));
            }
            for (left -= as_is; left > 0;) {
                const size_t run = std::min<size_t>(127, left);
                f.insert(f.end(), {static_cast<unsigned char>(128 + run), channel == 3 ? exponent : Sample(left)});
                left -= run;
            }
        }
    }
    return {std::string(w < 8 ? "flat" : "run-length") + " HDR " + Dims(w, h) + " literal " +
                std::to_string(literal),
            f, pixels_at, f.size(), w, h, 3};
}

std::vector<unsigned char> ReadAll(const char* path)
{
    std::vector<unsigned char> bytes;
    FILE* f = std::fopen(path, "rb");
    if (!f)
        return bytes;
    for (int c; (c = std::fgetc(f)) != EOF;)
        bytes.push_back(static_cast<unsigned char>(c));
    std::fclose(f);
    return bytes;
}

// A JPEG as imwrite makes it, in colour whatever the picture's channels; its
// pixel data starts after the scan header.
PictureFile Jpeg(int w, int h, int channels)
{
    std::vector<unsigned char> pixels(size_t(w) * size_t(h) * size_t(channels));
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = Sample(i);
    IMAGE_ image = {pixels.data(), h, w, channels};
    TempFile file(".jpg");
    EXPECT_NE(imwrite(file.path(), &image), 0);
    std::vector<unsigned char> f = ReadAll(file.path());
    size_t at = 0;
    while (at + 3 < f.size() && !(f[at] == 0xFF && f[at + 1] == 0xDA))
        ++at;
    const size_t pixels_at = at + 2 + (size_t(f[at + 2]) << 8 | f[at + 3]);
    return {"JPEG " + Dims(w, h), f, pixels_at, f.size(), w, h, 3};
}

std::vector<PictureFile> WholePictures()
{
    const std::vector<unsigned char> png = GreyPng();
    return {
        Pnm('5', 1, 1, 255),
        Pnm('5', 3, 2, 255),
        Pnm('6', 5, 4, 255),
        Pnm('6', 4, 3, 65535),
        Bmp(24, 1, 1),
        Bmp(24, 5, 3),
        Bmp(8, 1, 1),
        Bmp(8, 7, 2),
        Bmp(1, 9, 3, true), // rows top down, at every depth the decoder reads
        Bmp(4, 5, 3, true),
        Bmp(8, 7, 2, true),
        Bmp(24, 5, 3, true),
        Bmp(32, 16, 12, true),
        Tga(false, 1, 1),
        Tga(false, 5, 3),
        Tga(true, 1, 1),
        Tga(true, 9, 7),
        Tga(true, 256, 256, 0), // 128-pixel runs only: the most a run-length packet makes
        Psd(false, 1, 1),
        Psd(false, 4, 3),
        Psd(true, 1, 1),
        Psd(true, 6, 5),
        Psd(true, 256, 256, 0), // runs of 128 only
        Pic(0, 1, 1),
        Pic(0, 4, 3),
        Pic(1, 300, 2),
        Pic(2, 5, 2),
        Pic(2, 4000, 3), // a run of 3998 pixels a row
        Gif(1, 1, 1, 1),
        Gif(2, 2, 2, 2),
        Gif(9, 7, 9, 7),
        Gif(4, 4, 2, 2),                  // a frame smaller than the screen
        Gif(600, 600, 64, 64),            // the decoder fills the screen around the frame
        Gif(400, 300, 10, 10, false, {5, 5, 0}),
        Gif(1000, 800, 1, 1),
        Gif(64, 48, 16, 8, false, {3, 2, 2}), // three frames: the first is the picture
        Gif(512, 512, 512, 512, true),    // codes of ever longer strings: the most they make
        Hdr(1, 1),
        Hdr(4, 3),
        Hdr(8, 1),
        Hdr(37, 23),
        Hdr(300, 2, 0), // runs of 127 only
        Jpeg(1, 1, 1),
        Jpeg(8, 6, 3),
        {"PNG 2x2", png, 41, png.size(), 2, 2, 1},
    };
}

enum class ReadOutcome { kPixels, kNoPixels, kTooSlow, kFailed };

// imread in a child process, killed when it runs longer than `seconds`.
ReadOutcome ReadInChild(const char* path, int seconds)
{
    const pid_t child = fork();
    if (child < 0)
        return ReadOutcome::kFailed;
    if (child == 0) {
        IMAGE_* image = imread(path);
        const bool pixels = image && image->data;
        free_img(image);
        _exit(pixels ? 1 : 0);
    }
    int status = 0;
    for (int waited_ms = 0; waitpid(child, &status, WNOHANG) == 0; ++waited_ms) {
        if (waited_ms >= seconds * 1000) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return ReadOutcome::kTooSlow;
        }
        usleep(1000);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1)
        return ReadOutcome::kFailed;
    return WEXITSTATUS(status) == 1 ? ReadOutcome::kPixels : ReadOutcome::kNoPixels;
}

constexpr int kReadSeconds = 10; // a cut file takes milliseconds; the sanitizers and a busy machine get room

TEST(ImageRead, EveryFormatDecodesWholeAndNotCut)
{
    TempFile file(".bin");
    for (const PictureFile& picture : WholePictures()) {
        SCOPED_TRACE(picture.what);
        WriteBytes(file.path(), picture.bytes);
        const ImagePtr whole(imread(file.path()));
        ASSERT_NE(whole->data, nullptr);
        CheckPixelsDefined(*whole);
        EXPECT_EQ(whole->width, picture.width);
        EXPECT_EQ(whole->height, picture.height);
        EXPECT_EQ(whole->channels, picture.channels);
        if (picture.needed < picture.bytes.size()) { // what follows is never read
            WriteBytes(file.path(), std::vector<unsigned char>(picture.bytes.begin(),
                                                               picture.bytes.begin() + long(picture.needed)));
            EXPECT_NE(ImagePtr(imread(file.path()))->data, nullptr) << "without what follows the pixels";
        }
        const size_t at = picture.pixels_at, end = picture.needed;
        for (size_t cut : {at / 2, at, at + (end - at) / 2, end - 1}) {
            SCOPED_TRACE("cut to " + std::to_string(cut) + " of " + std::to_string(end) + " bytes");
            WriteBytes(file.path(), std::vector<unsigned char>(picture.bytes.begin(), picture.bytes.begin() + long(cut)));
            EXPECT_EQ(ReadInChild(file.path(), kReadSeconds), ReadOutcome::kNoPixels);
        }
    }
}

// Pixel data read whole, in the file's channel order, for the formats whose
// builders above lay it out plainly.
TEST(ImageRead, WholePicturesKeepTheirPixels)
{
    TempFile file(".bin");
    const PictureFile grey = Pnm('5', 3, 2, 255), colour = Tga(false, 5, 3);
    WriteBytes(file.path(), grey.bytes);
    ImagePtr img(imread(file.path()));
    ASSERT_NE(img->data, nullptr);
    EXPECT_EQ(std::vector<unsigned char>(img->data, img->data + 6),
              std::vector<unsigned char>(grey.bytes.end() - 6, grey.bytes.end()));
    WriteBytes(file.path(), colour.bytes);
    img.reset(imread(file.path()));
    ASSERT_NE(img->data, nullptr);
    for (size_t i = 0; i < 5 * 3; ++i) { // a TGA stores B, G, R
        EXPECT_EQ(img->data[3 * i], Sample(3 * i + 2)) << i;
        EXPECT_EQ(img->data[3 * i + 2], Sample(3 * i)) << i;
    }
    // Codes of ever longer strings reach the last pixel: colour 1, opaque.
    WriteBytes(file.path(), Gif(512, 512, 512, 512, true).bytes);
    img.reset(imread(file.path()));
    ASSERT_NE(img->data, nullptr);
    const unsigned char* last = img->data + (512 * 512 - 1) * 4;
    EXPECT_EQ(std::vector<unsigned char>(last, last + 4), (std::vector<unsigned char>{255, 0, 0, 255}));
}

ImagePtr ReadBytes(const std::vector<unsigned char>& bytes)
{
    TempFile file(".bin");
    WriteBytes(file.path(), bytes);
    ImagePtr image(imread(file.path()));
    if (image)
        CheckPixelsDefined(*image);
    return image;
}

std::vector<unsigned char> PixelAt(const IMAGE_& image, int x, int y)
{
    const unsigned char* p = image.data + (size_t(y) * size_t(image.width) + size_t(x)) * size_t(image.channels);
    return std::vector<unsigned char>(p, p + image.channels);
}

// Rows stored top down (a negative height) are the same picture as rows
// stored bottom up, at every depth the decoder reads.
TEST(ImageRead, TopDownBmpIsTheSamePicture)
{
    for (int bits : {1, 4, 8, 24, 32}) {
        for (const auto& size : {std::make_pair(1, 1), std::make_pair(5, 3), std::make_pair(16, 12)}) {
            const PictureFile top = Bmp(bits, size.first, size.second, true);
            SCOPED_TRACE(top.what);
            const ImagePtr down = ReadBytes(top.bytes), up = ReadBytes(Bmp(bits, size.first, size.second).bytes);
            ASSERT_NE(down->data, nullptr);
            ASSERT_NE(up->data, nullptr);
            ASSERT_EQ(std::make_tuple(down->width, down->height, down->channels),
                      std::make_tuple(top.width, top.height, top.channels));
            ASSERT_EQ(std::make_tuple(up->width, up->height, up->channels),
                      std::make_tuple(top.width, top.height, top.channels));
            const size_t bytes = size_t(top.width) * size_t(top.height) * size_t(top.channels);
            EXPECT_EQ(std::vector<unsigned char>(down->data, down->data + bytes),
                      std::vector<unsigned char>(up->data, up->data + bytes));
            // The last row's first pixel: first in one file, last in the other.
            const int y = top.height - 1;
            const unsigned k = bits <= 8 ? IndexAt(0, y, std::min(4u, 1u << bits)) : 0; // the builder's table
            const size_t at = size_t(y) * size_t(top.width) * size_t(bits / 8); // its bytes, stored B, G, R
            const std::vector<unsigned char> expected =
                bits <= 8 ? std::vector<unsigned char>{Colour(k, 0), Colour(k, 1), Colour(k, 2)}
                          : std::vector<unsigned char>{Sample(at + 2), Sample(at + 1), Sample(at)};
            std::vector<unsigned char> pixel = PixelAt(*down, 0, y);
            pixel.resize(3); // a 32-bit picture's alpha aside
            EXPECT_EQ(pixel, expected);
        }
    }
}

// A GIF's picture is its screen: the first frame where it lies, and around
// it the background colour (transparent black for colour 0, as the decoder
// leaves it). Later frames are not read.
TEST(ImageRead, GifScreenAroundTheFirstFrame)
{
    struct Case {
        PictureFile gif;
        unsigned char background; // index in the global table
        GifFrame at;
        unsigned fw, fh;
    };
    const Case cases[] = {
        {Gif(600, 600, 64, 64), 0, {}, 64, 64},
        {Gif(400, 300, 10, 10, false, {5, 5, 0}), 0, {5, 5, 0}, 10, 10},
        {Gif(400, 300, 10, 10, false, {5, 5, 0}), 2, {5, 5, 0}, 10, 10},
        {Gif(64, 48, 16, 8, false, {3, 2, 2}), 0, {3, 2, 2}, 16, 8},
    };
    const unsigned char table[4][3] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gif.what + ", background " + std::to_string(c.background));
        std::vector<unsigned char> bytes = c.gif.bytes;
        bytes[11] = c.background;
        const ImagePtr img = ReadBytes(bytes);
        ASSERT_NE(img->data, nullptr);
        ASSERT_EQ(std::make_tuple(img->width, img->height, img->channels),
                  std::make_tuple(c.gif.width, c.gif.height, 4));
        int wrong = 0;
        for (int y = 0; y < img->height; ++y) {
            for (int x = 0; x < img->width; ++x) {
                const bool in = unsigned(x) >= c.at.x && unsigned(x) < c.at.x + c.fw && unsigned(y) >= c.at.y &&
                                unsigned(y) < c.at.y + c.fh;
                const unsigned k = in ? (unsigned(x) - c.at.x + unsigned(y) - c.at.y) % 4 : c.background;
                const std::vector<unsigned char> expected = {table[k][0], table[k][1], table[k][2],
                                                             static_cast<unsigned char>(in || k != 0 ? 255 : 0)};
                if (PixelAt(*img, x, y) != expected && ++wrong <= 3)
                    ADD_FAILURE() << "pixel " << x << "," << y;
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}

// An indexed PNG of `bits` (1, 2, 4 or 8) per pixel whose PLTE holds `table`
// colours (Colour) and whose pixel (x, y) is index IndexAt(x, y, `indices`);
// with `alphas`, a tRNS chunk gives colour k the alpha 100 + k for k below it.
std::vector<unsigned char> IndexedPng(int bits, int w, int h, unsigned table, unsigned indices, unsigned alphas = 0)
{
    std::vector<unsigned char> png = PngStart(uint32_t(w), uint32_t(h), static_cast<unsigned char>(bits), 3);
    std::vector<unsigned char> plte, trns, rows;
    for (unsigned k = 0; k < table; ++k)
        plte.insert(plte.end(), {Colour(k, 0), Colour(k, 1), Colour(k, 2)});
    for (unsigned k = 0; k < alphas; ++k)
        trns.push_back(static_cast<unsigned char>(100 + k));
    for (int y = 0; y < h; ++y) {
        rows.push_back(0); // no filter
        const std::vector<unsigned char> row = PackIndices(bits, w, y, indices);
        rows.insert(rows.end(), row.begin(), row.end());
    }
    PutChunk(png, "PLTE", plte);
    if (alphas != 0)
        PutChunk(png, "tRNS", trns);
    PutChunk(png, "IDAT", ZlibStored(rows));
    PutChunk(png, "IEND", {});
    return png;
}

// Leaves a pattern on the stack below this frame, where the decoder's frames
// lie next: a table it left unset would show the pattern, not the zeros a
// fresh stack happens to hold.
__attribute__((noinline)) void StirStack()
{
    volatile unsigned char junk[256 * 1024];
    for (size_t i = 0; i < sizeof junk; ++i)
        junk[i] = 0xA5;
}

// A pixel whose index lies past the palette or colour table the file carries
// is opaque black; the others keep their colours (and a PNG's alpha).
TEST(ImageRead, IndicesPastTheColourTableAreOpaqueBlack)
{
    struct Case {
        std::string what;
        std::vector<unsigned char> bytes;
        int w, h;
        unsigned table, indices, alphas;
    };
    const Case cases[] = {
        {"BMP 8-bit, 4 colours, indices to 255", Bmp(8, 16, 16, false, 4, 256).bytes, 16, 16, 4, 256, 0},
        {"BMP 4-bit, 2 colours, indices to 15", Bmp(4, 16, 3, false, 2, 16).bytes, 16, 3, 2, 16, 0},
        {"BMP 1-bit, 1 colour, indices to 1", Bmp(1, 9, 2, false, 1, 2).bytes, 9, 2, 1, 2, 0},
        {"top-down BMP 8-bit, 3 colours", Bmp(8, 7, 5, true, 3, 9).bytes, 7, 5, 3, 9, 0},
        {"PNG 8-bit, 2 colours, indices to 255", IndexedPng(8, 16, 16, 2, 256), 16, 16, 2, 256, 0},
        {"PNG 4-bit, 2 colours, indices to 15", IndexedPng(4, 16, 3, 2, 16), 16, 3, 2, 16, 0},
        {"PNG 2-bit, 3 colours", IndexedPng(2, 5, 2, 3, 4), 5, 2, 3, 4, 0},
        {"PNG 8-bit, 5 colours, 2 alphas, indices to 11", IndexedPng(8, 6, 4, 5, 12, 2), 6, 4, 5, 12, 2},
        {"PNG 8-bit, whole palette", IndexedPng(8, 16, 16, 256, 256), 16, 16, 256, 256, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StirStack();
        const ImagePtr img = ReadBytes(c.bytes);
        ASSERT_NE(img->data, nullptr);
        const int channels = c.alphas != 0 ? 4 : 3;
        ASSERT_EQ(std::make_tuple(img->width, img->height, img->channels), std::make_tuple(c.w, c.h, channels));
        int wrong = 0;
        for (int y = 0; y < c.h; ++y) {
            for (int x = 0; x < c.w; ++x) {
                const unsigned k = IndexAt(x, y, c.indices);
                std::vector<unsigned char> expected = {0, 0, 0, 255};
                if (k < c.table)
                    expected = {Colour(k, 0), Colour(k, 1), Colour(k, 2),
                                static_cast<unsigned char>(k < c.alphas ? 100 + k : 255)};
                expected.resize(size_t(channels));
                if (PixelAt(*img, x, y) != expected && ++wrong <= 3)
                    ADD_FAILURE() << "pixel " << x << "," << y << " of index " << k;
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}

// An OS/2 BMP (12-byte header, 3-byte table entries) of `bits` (1, 4 or 8)
// per pixel with a whole table (Colour), pixel (x, y) index IndexAt(x, y,
// 2^bits), rows bottom up.
std::vector<unsigned char> Os2Bmp(int bits, int w, int h)
{
    const unsigned table = 1u << bits;
    const size_t row = (size_t(w) * size_t(bits) + 7) / 8, stride = (row + 3) & ~size_t(3);
    const uint32_t offset = 14 + 12 + 3 * table;
    std::vector<unsigned char> f = {'B', 'M'};
    for (uint32_t v : {uint32_t(offset + stride * size_t(h)), 0u, offset, 12u})
        PutLe32(f, v);
    for (unsigned v : {unsigned(w), unsigned(h), 1u, unsigned(bits)})
        PutLe16(f, v);
    for (unsigned k = 0; k < table; ++k)
        f.insert(f.end(), {Colour(k, 2), Colour(k, 1), Colour(k, 0)});
    for (int y = h - 1; y >= 0; --y) {
        std::vector<unsigned char> bytes = PackIndices(bits, w, y, table);
        bytes.resize(stride, 0);
        f.insert(f.end(), bytes.begin(), bytes.end());
    }
    return f;
}

// A colour-mapped TGA of 8-bit indices, top row first, whose map of
// `entries` 24-bit colours holds entries `first` .. `first` + `entries` - 1
// (entry k being Colour(k)); pixel (x, y) is entry first + IndexAt(x, y,
// entries).
std::vector<unsigned char> MappedTga(int w, int h, unsigned first, unsigned entries)
{
    std::vector<unsigned char> f = {0, 1, 1}; // no id, a colour map, colour-mapped pixels
    PutLe16(f, first);
    PutLe16(f, entries);
    f.push_back(24);
    f.insert(f.end(), {0, 0, 0, 0});
    PutLe16(f, unsigned(w));
    PutLe16(f, unsigned(h));
    f.insert(f.end(), {8, 0x20});
    for (unsigned k = first; k < first + entries; ++k)
        f.insert(f.end(), {Colour(k, 2), Colour(k, 1), Colour(k, 0)});
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            f.push_back(static_cast<unsigned char>(first + IndexAt(x, y, entries)));
    return f;
}

// Colour tables are read whole and looked up by the file's own numbering: an
// OS/2 BMP's 3-byte entries, and a TGA map that starts past entry 0.
TEST(ImageRead, ColourTablesAreReadWhole)
{
    struct Case {
        std::string what;
        std::vector<unsigned char> bytes;
        int w, h;
        unsigned first, entries;
    };
    const Case cases[] = {
        {"OS/2 BMP 1-bit", Os2Bmp(1, 9, 5), 9, 5, 0, 2},
        {"OS/2 BMP 1-bit 1x1", Os2Bmp(1, 1, 1), 1, 1, 0, 2},
        {"OS/2 BMP 4-bit", Os2Bmp(4, 17, 13), 17, 13, 0, 16},
        {"OS/2 BMP 8-bit", Os2Bmp(8, 32, 9), 32, 9, 0, 256},
        {"TGA, map from entry 0", MappedTga(6, 4, 0, 16), 6, 4, 0, 16},
        {"TGA, map from entry 16", MappedTga(37, 21, 16, 16), 37, 21, 16, 16},
        {"TGA, map from entry 200", MappedTga(5, 3, 200, 56), 5, 3, 200, 56},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ImagePtr img = ReadBytes(c.bytes);
        ASSERT_NE(img->data, nullptr);
        ASSERT_EQ(std::make_tuple(img->width, img->height, img->channels), std::make_tuple(c.w, c.h, 3));
        int wrong = 0;
        for (int y = 0; y < c.h; ++y) {
            for (int x = 0; x < c.w; ++x) {
                const unsigned k = c.first + IndexAt(x, y, c.entries);
                if (PixelAt(*img, x, y) != std::vector<unsigned char>{Colour(k, 0), Colour(k, 1), Colour(k, 2)} &&
                    ++wrong <= 3)
                    ADD_FAILURE() << "pixel " << x << "," << y << " of entry " << k;
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}

// Deflate's bits: values lowest bit first, Huffman codes highest bit first.
class DeflateBits {
public:
    void Value(unsigned v, int bits)
    {
        for (int i = 0; i < bits; ++i)
            Bit(v >> i & 1);
    }
    void Code(unsigned code, int bits)
    {
        for (int i = bits - 1; i >= 0; --i)
            Bit(code >> i & 1);
    }
    std::vector<unsigned char> Finish() { return bytes_; }

private:
    void Bit(unsigned b)
    {
        if (used_ % 8 == 0)
            bytes_.push_back(0);
        bytes_.back() |= static_cast<unsigned char>(b << (used_ % 8));
        ++used_;
    }
    std::vector<unsigned char> bytes_;
    size_t used_ = 0;
};

// A 4x1 grey PNG whose one row is coded in a fixed-code deflate block: the
// filter byte and the value 7 as literals, then a copy of 3 bytes from
// distance code `distance_code`.
std::vector<unsigned char> PngWithCopy(unsigned distance_code)
{
    DeflateBits bits;
    bits.Value(1, 1); // the last block
    bits.Value(1, 2); // fixed codes
    bits.Code(0x30 + 0, 8); // literal 0
    bits.Code(0x30 + 7, 8); // literal 7
    bits.Code(1, 7);        // length code 257: 3 bytes
    bits.Code(distance_code, 5);
    bits.Code(0, 7); // the end of the block
    std::vector<unsigned char> z = {0x78, 0x01};
    const std::vector<unsigned char> data = bits.Finish();
    z.insert(z.end(), data.begin(), data.end());
    PutU32Be(z, Adler32({0, 7, 7, 7, 7}));
    std::vector<unsigned char> png = PngStart(4, 1, 8, 0);
    PutChunk(png, "IDAT", z);
    PutChunk(png, "IEND", {});
    return png;
}

// Distance codes 30 and 31 do not exist in deflate (zlib refuses them): a
// file that uses one is refused, not given bytes nothing wrote.
TEST(ImageRead, DeflateDistancesTheFormatLacksAreRefused)
{
    const ImagePtr real = ReadBytes(PngWithCopy(0)); // distance 1: a run of 7
    ASSERT_NE(real->data, nullptr);
    EXPECT_EQ(std::vector<unsigned char>(real->data, real->data + 4), (std::vector<unsigned char>{7, 7, 7, 7}));
    for (unsigned code : {30u, 31u}) {
        SCOPED_TRACE("distance code " + std::to_string(code));
        StirStack();
        const ImagePtr img = ReadBytes(PngWithCopy(code));
        ASSERT_NE(img, nullptr);
        EXPECT_EQ(img->data, nullptr);
    }
}

std::vector<unsigned char> Cut(std::vector<unsigned char> bytes, size_t size)
{
    bytes.resize(size);
    return bytes;
}

// Files of a few bytes declaring large pictures, or no pixel data at all: the
// checks refuse them before the decoder reserves a pixel buffer.
TEST(PictureChecks, FilesTooShortForTheirPictureAreRefusedBeforeDecoding)
{
    const std::vector<unsigned char> sof_only = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0x10, 0x00, 0x10, 0x03,
                                                 0x01, 0x11, 0x00, 0x02, 0x11, 0x00, 0x03, 0x11, 0x00, 0xFF, 0xD9};
    std::vector<unsigned char> sof_4096 = sof_only;
    sof_4096[7] = sof_4096[9] = 0x10; // 4096 x 4096
    sof_4096[8] = sof_4096[10] = 0x00;
    std::vector<unsigned char> tga_runs(Tga(true, 4096, 4096, 0).bytes);
    tga_runs.resize(18 + 10 * 4); // 10 packets of 128 pixels
    const PictureFile gif = Gif(2, 2, 2, 2);
    const size_t descriptor = gif.pixels_at - 11; // its tag, place, size, flags; then the code size
    std::vector<unsigned char> gif_4096 = Gif(4, 4, 4, 4).bytes;
    for (size_t at : {size_t(6), size_t(8), descriptor + 5, descriptor + 7}) { // screen and frame sizes
        gif_4096[at] = 0x00;
        gif_4096[at + 1] = 0x10;
    }
    std::vector<unsigned char> tga_row = Tga(false, 4096, 1).bytes;
    tga_row[15] = 0x10; // 4096 rows declared
    const PictureFile hdr = Hdr(4, 4);
    const PictureFile bmp = Bmp(24, 4096, 4096 / 16);
    std::vector<unsigned char> psd_no_channels = Psd(false, 64, 64).bytes;
    psd_no_channels[13] = 0;
    std::vector<unsigned char> pic_no_channels = Pic(0, 64, 64).bytes;
    pic_no_channels[107] = 0;
    const struct {
        const char* what;
        std::vector<unsigned char> bytes;
    } cases[] = {
        {"17-byte PPM of 4096x4096", Bytes("P6\n4096 4096\n255\n")},
        {"58-byte run-length TGA of 4096x4096", tga_runs},
        {"raw TGA of 4096x4096, one row", tga_row},
        {"HDR header without pixels", Cut(hdr.bytes, hdr.pixels_at)},
        {"8x1 HDR cut inside its scanline", Cut(Hdr(8, 1).bytes, 49)},
        {"JPEG of start, frame and end", sof_only},
        {"JPEG of start, 4096x4096 frame and end", sof_4096},
        {"GIF cut after the first byte of its image descriptor", Cut(gif.bytes, descriptor + 1)},
        {"GIF of a 4096x4096 frame in a few bytes of codes", gif_4096},
        {"GIF with no image", Cut(gif.bytes, descriptor)},
        {"GIF of a 0x0 frame", Gif(2, 2, 0, 0).bytes},
        {"BMP of 4096x256 cut after its first row", Cut(bmp.bytes, bmp.pixels_at + 4096 * 3)},
        {"raw PSD cut in its last channel", Cut(Psd(false, 64, 64).bytes, 38 + 3 * 64 * 64 - 1)},
        {"PSD without channels", psd_no_channels},
        {"PSD whose section runs past the end", Cut(Psd(false, 1, 1).bytes, 30)},
        {"run-length PSD cut in its row lengths", Cut(Psd(true, 64, 64).bytes, 38 + 64 * 3)},
        {"PIC of 64x64 without a row", Cut(Pic(0, 64, 64).bytes, 108 + 63 * 64 * 3)},
        {"PIC whose packet carries no channel", pic_no_channels},
        {"16-bit PGM one sample short", Cut(Pnm('5', 3, 2, 65535).bytes, Pnm('5', 3, 2, 65535).bytes.size() - 1)},
    };
    TempFile file(".bin");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(zv_decode::PictureAcceptable(c.bytes.data(), c.bytes.size()));
        WriteBytes(file.path(), c.bytes);
        EXPECT_EQ(ReadInChild(file.path(), kReadSeconds), ReadOutcome::kNoPixels);
    }
}

// The decoder would spin for ever on a run-length scanline cut short; the
// walk refuses every cut and passes the whole file.
TEST(PictureChecks, EveryCutOfARunLengthHdrIsRefused)
{
    for (const PictureFile& hdr : {Hdr(37, 23), Hdr(300, 2, 0), Hdr(4, 3)}) {
        SCOPED_TRACE(hdr.what);
        EXPECT_TRUE(zv_decode::PictureAcceptable(hdr.bytes.data(), hdr.bytes.size()));
        for (size_t cut = 0; cut < hdr.bytes.size(); ++cut) {
            // A cut header is refused for want of a size, one in the pixels by the walk.
            EXPECT_FALSE(zv_decode::PictureAcceptable(hdr.bytes.data(), cut)) << cut;
            if (cut >= hdr.pixels_at) {
                EXPECT_FALSE(zv_decode::PictureDataFits(hdr.bytes.data(), cut)) << cut;
            }
        }
    }
    // A count of 0 reads as an empty dump, one byte spent, as the decoder reads it.
    PictureFile hdr = Hdr(8, 1, 8);
    hdr.bytes.insert(hdr.bytes.begin() + long(hdr.pixels_at) + 4, 0);
    EXPECT_TRUE(zv_decode::PictureDataFits(hdr.bytes.data(), hdr.bytes.size()));
    EXPECT_FALSE(zv_decode::PictureDataFits(hdr.bytes.data(), hdr.bytes.size() - 1));
}

// Every picture the project ships, tests, samples and fuzz seeds, still decodes.
TEST(ImageRead, PicturesInTheTreeStillDecode)
{
    int pictures = 0;
    for (const char* folder : {"tests/data", "tests/data/jpeg", "samples/data", "fuzz/decode/corpus"}) {
        for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(ZV_SOURCE_DIR) / folder)) {
            const std::string name = entry.path().filename().string();
            if (!entry.is_regular_file() || name[0] == '.' || name == "README.md" || name.rfind("regress_", 0) == 0)
                continue; // a folder, or a fuzz finding (refused on purpose)
            SCOPED_TRACE(entry.path().string());
            const ImagePtr img(imread(entry.path().c_str()));
            EXPECT_NE(img->data, nullptr);
            CheckPixelsDefined(*img);
            ++pictures;
        }
    }
    EXPECT_GE(pictures, 12);
}

// Inputs on which the decoder once misbehaved: fuzz findings, a run-length
// HDR cut inside its scanline (an endless loop), a mixed-run PIC cut short
// (a null picture converted) and a deflate copy from a distance code the
// format lacks (bytes nothing wrote).
TEST(ImageRead, FuzzFindingsAreRefused)
{
    for (const char* name : {"regress_pnm_width_overflow.pgm", "regress_dht_counts_before_sof.jpg",
                             "regress_dht_counts_cut_short.jpg", "regress_dht_after_fill_bytes.jpg",
                             "regress_hdr_cut_in_scanline.hdr", "regress_pic_cut_in_mixed_run.pic",
                             "regress_deflate_distance_code_30.png"}) {
        SCOPED_TRACE(name);
        const std::string path = std::string(ZV_SOURCE_DIR) + "/fuzz/decode/corpus/" + name;
        ASSERT_EQ(access(path.c_str(), R_OK), 0);
        const ImagePtr img(imread(path.c_str()));
        ASSERT_NE(img, nullptr);
        EXPECT_EQ(img->data, nullptr);
    }
}

TEST(ImageRead, HostileFilesAreRefusedBeforeDecoding)
{
    TempFile file(".bin");
    for (const auto& bytes : {GifHeader(64256, 6913), JpegWithHuffmanTable(255)}) {
        WriteBytes(file.path(), bytes);
        const ImagePtr img(imread(file.path()));
        ASSERT_NE(img, nullptr);
        EXPECT_EQ(img->data, nullptr);
        EXPECT_EQ(img->width, 0);
    }
    // A real picture written by imwrite still reads back.
    std::vector<unsigned char> pixels(64 * 48 * 3, 90);
    IMAGE_ picture = {pixels.data(), 48, 64, 3};
    ASSERT_NE(imwrite(file.path(), &picture), 0);
    const ImagePtr back(imread(file.path()));
    ASSERT_NE(back->data, nullptr);
    EXPECT_EQ(back->width, 64);
    EXPECT_EQ(back->height, 48);
}

// ---- drawing -----------------------------------------------------------------

// A grey picture of w x h pixels and the given channels, all bytes 0.
struct Canvas {
    Canvas(int w, int h, int channels) : bytes(size_t(w) * h * channels), image{bytes.data(), h, w, channels} {}

    // '#' where channel 0 is 0xAB, '.' where it is 0; anything else shows as '?'.
    std::string Map() const
    {
        std::string s;
        for (int y = 0; y < image.height; ++y) {
            for (int x = 0; x < image.width; ++x) {
                const unsigned char v = bytes[(size_t(y) * image.width + x) * image.channels];
                s += v == 0xAB ? '#' : v == 0 ? '.' : '?';
            }
            s += '\n';
        }
        return s;
    }

    std::vector<unsigned char> bytes;
    IMAGE_ image;
};

std::string Rows(std::initializer_list<const char*> rows)
{
    std::string s;
    for (const char* r : rows)
        s += std::string(r) + "\n";
    return s;
}

struct BoxCase {
    const char* what;
    int x1, y1, x2, y2, thickness;
    std::string expected;
};

TEST(ImageDraw, BoxBands)
{
    const BoxCase cases[] = {
        {"thickness 1", 1, 1, 4, 3, 1,
         Rows({"........", ".####...", ".#..#...", ".####...", "........", "........"})},
        {"thickness 2: right and bottom bands outside the corners", 0, 0, 5, 4, 2,
         Rows({"#######.", "#######.", "##...##.", "##...##.", "#######.", "#######."})},
        {"x2 = width: the right band falls outside", 2, 1, 8, 4, 2,
         Rows({"........", "..######", "..######", "..##....", "..######", "..######"})},
        {"corners far outside are clamped to the picture", -5, -5, 100, 100, 1,
         Rows({"########", "#.......", "#.......", "#.......", "#.......", "#......."})},
        {"extreme corners", INT_MIN, INT_MIN, INT_MAX, INT_MAX, 1,
         Rows({"########", "#.......", "#.......", "#.......", "#.......", "#......."})},
        {"huge thickness fills from the corner on", 2, 2, 3, 3, INT_MAX,
         Rows({"........", "........", "..######", "..######", "..######", "..######"})},
        {"thickness 0 paints nothing", 1, 1, 4, 3, 0,
         Rows({"........", "........", "........", "........", "........", "........"})},
        {"negative thickness paints nothing", 1, 1, 4, 3, INT_MIN,
         Rows({"........", "........", "........", "........", "........", "........"})},
    };
    for (const BoxCase& c : cases) {
        Canvas canvas(8, 6, 1);
        img_draw_box(&canvas.image, c.x1, c.y1, c.x2, c.y2, 0xAB, c.thickness);
        EXPECT_EQ(canvas.Map(), c.expected) << c.what;
    }
}

struct PointCase {
    const char* what;
    int x, y, radius;
    std::string expected;
};

TEST(ImageDraw, PointDiscs)
{
    const PointCase cases[] = {
        {"radius 0 paints nothing", 3, 3, 0,
         Rows({"........", "........", "........", "........", "........", "........"})},
        {"radius 1: the pixel itself", 3, 3, 1,
         Rows({"........", "........", "........", "...#....", "........", "........"})},
        {"radius 2: the 3 x 3 square", 3, 3, 2,
         Rows({"........", "........", "..###...", "..###...", "..###...", "........"})},
        {"radius 4: corners at distance 4.24 and more stay clear", 4, 3, 4,
         Rows({"..#####.", ".#######", ".#######", ".#######", ".#######", ".#######"})},
        {"clipped at the picture's edge", 0, 0, 2,
         Rows({"##......", "##......", "........", "........", "........", "........"})},
        {"radius beyond the picture is cut to its short side", 4, 3, INT_MAX,
         Rows({"########", "########", "########", "########", "########", "########"})},
        {"centre far outside", INT_MIN, INT_MAX, INT_MAX,
         Rows({"........", "........", "........", "........", "........", "........"})},
        {"negative radius paints nothing", 3, 3, -3,
         Rows({"........", "........", "........", "........", "........", "........"})},
    };
    for (const PointCase& c : cases) {
        Canvas canvas(8, 6, 1);
        img_draw_point(&canvas.image, c.x, c.y, c.radius, 0xAB);
        EXPECT_EQ(canvas.Map(), c.expected) << c.what;
    }
}

TEST(ImageDraw, ColourBytesGoLowestFirstToTheChannels)
{
    const struct {
        int channels;
        std::vector<unsigned char> pixel; // bytes of a painted pixel
    } cases[] = {
        {1, {0x44}},
        {2, {0x44, 0x33}},
        {3, {0x44, 0x33, 0x22}},
        {4, {0x44, 0x33, 0x22, 0x11}},
        {5, {0x44, 0x33, 0x22, 0x11, 0x00}}, // a colour has four bytes
    };
    for (const auto& c : cases) {
        Canvas canvas(3, 3, c.channels);
        img_draw_point(&canvas.image, 1, 1, 1, 0x11223344);
        const unsigned char* p = canvas.bytes.data() + (1 * 3 + 1) * c.channels;
        EXPECT_EQ(std::vector<unsigned char>(p, p + c.channels), c.pixel) << c.channels << " channels";
        // Its neighbour is untouched.
        EXPECT_EQ(canvas.bytes[0], 0);
    }
    Canvas rgb(2, 2, 3);
    img_draw_box(&rgb.image, 0, 0, 1, 1, 0x00FF00, 1);
    EXPECT_EQ(rgb.bytes[0], 0x00);
    EXPECT_EQ(rgb.bytes[1], 0xFF);
    EXPECT_EQ(rgb.bytes[2], 0x00);
}

TEST(ImageDraw, NullOrEmptyPicturesAreLeftAlone)
{
    img_draw_box(nullptr, 0, 0, 5, 5, 0xAB, 1);
    img_draw_point(nullptr, 1, 1, 2, 0xAB);
    IMAGE_ no_pixels = {nullptr, 4, 4, 3};
    img_draw_box(&no_pixels, 0, 0, 5, 5, 0xAB, 1);
    img_draw_point(&no_pixels, 1, 1, 2, 0xAB);
    unsigned char byte = 0;
    for (IMAGE_ bad : {IMAGE_{&byte, 0, 1, 1}, IMAGE_{&byte, 1, -1, 1}, IMAGE_{&byte, 1, 1, 0}}) {
        img_draw_box(&bad, 0, 0, 1, 1, 0xAB, 1);
        img_draw_point(&bad, 0, 0, 1, 0xAB);
        EXPECT_EQ(byte, 0);
    }
}

} // namespace
