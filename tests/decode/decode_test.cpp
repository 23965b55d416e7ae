// Image-file helpers: reading, copying, writing and drawing.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "img_decode.h"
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

// A 20-byte GIF header declaring a w x h picture.
std::vector<unsigned char> GifHeader(unsigned w, unsigned h)
{
    std::vector<unsigned char> gif = {'G', 'I', 'F', '8', '9', 'a'};
    for (unsigned v : {w, h}) {
        gif.push_back(static_cast<unsigned char>(v & 0xFF));
        gif.push_back(static_cast<unsigned char>(v >> 8));
    }
    gif.resize(20, 0);
    return gif;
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

// A 2x2 grey PNG (zlib stream of one stored block); `idat_declares` replaces
// the IDAT's length field, and `extra` is put before the IDAT.
std::vector<unsigned char> GreyPng(uint32_t idat_declares = 0, const std::vector<unsigned char>& extra = {})
{
    std::vector<unsigned char> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<unsigned char> ihdr;
    PutU32Be(ihdr, 2);
    PutU32Be(ihdr, 2);
    ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0}); // 8-bit grey, deflate, no interlace
    PutChunk(png, "IHDR", ihdr);
    png.insert(png.end(), extra.begin(), extra.end());
    const std::vector<unsigned char> rows = {0, 10, 20, 0, 30, 40}; // filter byte, two pixels, per row
    std::vector<unsigned char> z = {0x78, 0x01, 0x01, static_cast<unsigned char>(rows.size()), 0x00,
                                    static_cast<unsigned char>(~rows.size()), 0xFF};
    z.insert(z.end(), rows.begin(), rows.end());
    uint32_t a = 1, b = 0;
    for (unsigned char c : rows) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    PutU32Be(z, b << 16 | a);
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

// Inputs on which the fuzz target once found the decoder misbehaving.
TEST(ImageRead, FuzzFindingsAreRefused)
{
    for (const char* name : {"regress_pnm_width_overflow.pgm", "regress_dht_counts_before_sof.jpg",
                             "regress_dht_counts_cut_short.jpg", "regress_dht_after_fill_bytes.jpg"}) {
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
