// YOLO layers, box decoding, suppression, the class filters of the result
// and DoFilter, on outputs written straight into the layers.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "IObjDetector.h"
#include "obj_result.h"
#include "yolo.h"

namespace {

// One row of the make_yolo_layer table: the grid size, the anchor table size and the network width
// passed in, and the first of the three mask entries expected, the other two following it by one
// each.
struct MaskCase {
    unsigned w, h, anchor_total, net_w;
    int mask0;  // -1: zero mask
};

TEST(YoloLayer, MakeSetsShapeAnchorsAndMask)
{
    // The expected mask start follows the grid: with six anchors the coarse grid (23 x 13 at width
    // 736, 13 x 23 at 416) starts at 3 and the finer one at 0, while 20 x 13 matches neither and
    // keeps a zero mask; with nine anchors 92 x 52, 46 x 26 and 23 x 13 start at 0, 3 and 6.
    const MaskCase cases[] = {
        {23, 13, 6, 736, 3}, {46, 26, 6, 736, 0}, {13, 23, 6, 416, 3}, {26, 46, 6, 416, 0},
        {20, 13, 6, 736, -1}, {92, 52, 9, 736, 0}, {23, 13, 9, 736, 6}, {46, 26, 9, 736, 3},
    };
    for (const MaskCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " anchors " << c.anchor_total << " net " << c.net_w);
        YOLOV3_LAYER l = make_yolo_layer(1, c.w, c.h, 3, c.anchor_total, 3, c.net_w);
        // Three anchors of eight entries each (four box terms, objectness, three class scores)
        // give 24 channels, so a 23 x 13 grid holds 23 x 13 x 24 = 7176 floats.
        EXPECT_EQ(l.channels, 24u);
        EXPECT_EQ(l.output_size, c.w * c.h * 24);
        EXPECT_EQ(l.input_size, l.output_size);
        EXPECT_EQ(l.out_width, c.w);
        EXPECT_EQ(l.out_height, c.h);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(l.mask[i], c.mask0 < 0 ? 0 : c.mask0 + i);
        // The output starts zeroed, which later tests rely on when they write only a few entries
        // and expect every other cell to yield nothing.
        for (unsigned i = 0; i < l.output_size; ++i)
            ASSERT_EQ(l.output[i], 0.0f);
        free_yolo_layer(l);
    }
    YOLOV3_LAYER coarse = make_yolo_layer(1, 23, 13, 3, 6, 3, 736);
    EXPECT_EQ(coarse.output_size, 7176u);
    const float six[] = {10, 14, 23, 27, 37, 58, 81, 82, 135, 169, 344, 319};
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(coarse.anchors[i], six[i]);
    free_yolo_layer(coarse);
    YOLOV3_LAYER nine = make_yolo_layer(1, 23, 13, 3, 9, 3, 736);
    // The nine-anchor table ends with the pair (373, 326) at indices 16 and 17.
    EXPECT_EQ(nine.anchors[16], 373.0f);
    EXPECT_EQ(nine.anchors[17], 326.0f);
    free_yolo_layer(nine);
}

TEST(YoloLayer, TableLargerThanKnownAnchorsIsZeroPadded)
{
    // Eight anchors ask for 16 floats: the first 12 are the six known pairs, ending with 319 at
    // index 11, and indices 12 to 15 stay zero.
    YOLOV3_LAYER l = make_yolo_layer(1, 23, 13, 3, 8, 3, 736);
    EXPECT_EQ(l.anchors[11], 319.0f);
    for (int i = 12; i < 16; ++i)
        EXPECT_EQ(l.anchors[i], 0.0f);
    free_yolo_layer(l);
}

TEST(YoloLayer, AnchorWithoutATableEntryIsNotDecoded)
{
    // Five anchors from mask start 3 reach indices 6 and 7 of a six-pair table.
    std::vector<YOLOV3_LAYER> layers = {make_yolo_layer(1, 23, 13, 5, 6, 3, 736)};
    // Mask entries run on from the start, 3 + 4 = 7, past pair index 5, the last of a six-pair
    // table.
    EXPECT_EQ(layers[0].mask[4], 7);
    const int plane = 23 * 13;
    // Only the objectness entry (4) is set, at cell 40, for anchor 2 (mask 5, a real pair) and
    // anchor 4 (mask 7, no pair); exactly one detection with a positive width must come out.
    for (int a : {2, 4})
        layers[0].output[entry_index(layers[0], 0, a * plane + 40, 4)] = 0.9f;
    std::vector<detection> dets;
    int count = 0;
    get_network_boxes(dets, layers, 1920, 1080, 736, 416, 0.25f, count);
    EXPECT_EQ(count, 1);
    ASSERT_EQ(dets.size(), 1u);
    EXPECT_GT(dets[0].w, 0);
    free_yolo_layer(layers[0]);
}

TEST(YoloLayer, EntryIndexIsAnchorPlaneThenCell)
{
    YOLOV3_LAYER l = make_yolo_layer(1, 23, 13, 3, 6, 3, 736);
    const int plane = 23 * 13;
    // Each anchor owns eight consecutive planes of width x height floats, one per entry, and the
    // cell indexes within a plane: anchor 1, entry 4, cell 23 gives (1 x 8 + 4) x 299 + 23 = 3611.
    for (int a = 0; a < 3; ++a)
        for (int e = 0; e < 8; ++e)
            for (int i : {0, 1, 22, 23, plane - 1})
                EXPECT_EQ(entry_index(l, 0, a * plane + i, e), (a * 8 + e) * plane + i);
    // Batch item 1 begins right after one whole layer output, at 7176.
    EXPECT_EQ(entry_index(l, 1, 0, 0), 7176);
    free_yolo_layer(l);
}

// A blob of Q12 ints, rows padded to `stride` bytes.
struct Blob {
    std::vector<uint8_t> bytes;
    hiSVP_BLOB_S blob{};
    // Channel c, row r starts at byte (c x h + r) x stride, so a stride larger than width x 4
    // leaves padding at the end of each row.
    Blob(unsigned w, unsigned h, unsigned c, unsigned stride) : bytes(size_t{stride} * h * c)
    {
        blob.u32Stride = stride;
        blob.u32Num = 1;
        blob.unShape.stWhc.u32Width = w;
        blob.unShape.stWhc.u32Height = h;
        blob.unShape.stWhc.u32Chn = c;
        // The blob points at this object's vector storage, so it is usable only while this Blob
        // lives.
        blob.u64VirAddr = reinterpret_cast<uintptr_t>(bytes.data());
    }
    void set(unsigned c, unsigned r, unsigned x, int32_t v)
    {
        const unsigned h = blob.unShape.stWhc.u32Height;
        // memcpy writes the 32-bit value at any byte offset, so padded strides need no alignment.
        std::memcpy(&bytes[(size_t{c} * h + r) * blob.u32Stride + x * 4u], &v, 4);
    }
};

TEST(YoloLayer, CopyBlobScalesQ12IntoChannelsFromTheFirst)
{
    YOLOV3_LAYER l = make_yolo_layer(1, 23, 13, 3, 6, 3, 736);
    Blob b(23, 13, 2, 96);  // 92 bytes of data per row, 4 of padding
    // In Q12, 4096 stands for 1.0, so 4096, -2048 and 1 should come back as 1.0, -0.5 and 1/4096.
    b.set(0, 0, 0, 4096);
    b.set(1, 12, 22, -2048);
    b.set(0, 3, 5, 1);
    // From start channel 10, blob channel 0 lands in layer channel 10 and blob channel 1 in 11,
    // each at row x 23 + column within its plane.
    CopyDataBlob2Layer(&b.blob, &l, 10);
    const int plane = 23 * 13;
    EXPECT_EQ(l.output[10 * plane], 1.0f);
    EXPECT_EQ(l.output[11 * plane + 12 * 23 + 22], -0.5f);
    EXPECT_EQ(l.output[10 * plane + 3 * 23 + 5], 1.0f / 4096);
    // Channels before the start keep their zeros.
    EXPECT_EQ(l.output[9 * plane], 0.0f);
    free_yolo_layer(l);
}

TEST(YoloLayer, CopyBlobStaysInsideLayerAndBlob)
{
    YOLOV3_LAYER l = make_yolo_layer(1, 23, 13, 3, 6, 3, 736);
    // Four channels from 22 on: only 22 and 23 exist in the layer.
    Blob wide(23, 13, 4, 92);
    // Blob channel 1 maps to layer channel 23, the last one: 8192 / 4096 = 2.0 at index 23 x 299.
    wide.set(1, 0, 0, 8192);
    CopyDataBlob2Layer(&wide.blob, &l, 22);
    EXPECT_EQ(l.output[23 * 23 * 13], 2.0f);
    // A blob smaller than the grid fills only its own cells.
    Blob small(4, 2, 1, 16);
    small.set(0, 1, 3, 4096);
    CopyDataBlob2Layer(&small.blob, &l, 0);
    // The layer's own row width of 23 places the small blob's row 1, column 3 at 1 x 23 + 3; layer
    // row 2, which the blob lacks, stays zero.
    EXPECT_EQ(l.output[1 * 23 + 3], 1.0f);
    EXPECT_EQ(l.output[2 * 23 + 3], 0.0f);
    // A stride shorter than the row is not read past.
    Blob narrow(23, 1, 1, 8);
    // An 8-byte stride holds two ints, so column 1 is the last one inside the row; it lands at
    // cell 1 of channel 5.
    narrow.set(0, 0, 1, 4096);
    CopyDataBlob2Layer(&narrow.blob, &l, 5);
    EXPECT_EQ(l.output[5 * 23 * 13 + 1], 1.0f);
    free_yolo_layer(l);
}

// The detector's two layers for 736 x 416, with helpers to place an anchor.
class Layers : public testing::Test {
protected:
    void SetUp() override
    {
        // Index 0 is the coarse 23 x 13 layer and index 1 the fine 46 x 26 one, the network size
        // 736 x 416 divided by 32 and by 16.
        layers.push_back(make_yolo_layer(1, 23, 13, 3, 6, 3, 736));
        layers.push_back(make_yolo_layer(1, 46, 26, 3, 6, 3, 736));
    }
    void TearDown() override
    {
        for (YOLOV3_LAYER& l : layers)
            free_yolo_layer(l);
    }
    // Entries tx, ty, tw, th, objectness and the three class scores
    // (person, bicycle, car).
    void place(int layer, int a, int column, int row, std::vector<float> entries)
    {
        YOLOV3_LAYER& l = layers[static_cast<size_t>(layer)];
        // The cell index counts anchor planes first, then rows of `width` cells, the layout
        // entry_index expects.
        const int loc = a * static_cast<int>(l.width * l.height) + row * static_cast<int>(l.width) + column;
        for (size_t e = 0; e < entries.size(); ++e)
            l.output[entry_index(l, 0, loc, static_cast<int>(e))] = entries[e];
    }
    ImageResult decode(int video_w = 1920, int video_h = 1080)
    {
        ImageResult r;
        // Defaults are a 1920 x 1080 video, the 736 x 416 network and default limits; a non-zero
        // return fails the test, but the result is still returned.
        EXPECT_EQ(decode_objects(layers, video_w, video_h, 736, 416, ObjLimits{}, r), 0);
        return r;
    }
    std::vector<YOLOV3_LAYER> layers;
};

TEST_F(Layers, NothingAboveThresholdGivesEmptyResult)
{
    // An objectness of exactly 0.25 yields nothing even with every class score at 1, since it is
    // not above the 0.25 threshold.
    place(0, 1, 3, 3, {0.5f, 0.5f, 0, 0, 0.25f, 1, 1, 1});
    // Starting at -1 shows that the call itself writes the zero count.
    int count = -1;
    std::vector<detection> dets;
    get_network_boxes(dets, layers, 1920, 1080, 736, 416, 0.25f, count);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(dets.empty());
    ImageResult r = decode();
    EXPECT_TRUE(r.persons.empty() && r.cars.empty() && r.bikes.empty());
}

// Boxes worked out by hand from the decoding steps: centre = (cell + offset)
// / grid x video size, size = e^term x anchor / network size x video size,
// corner = centre - size / 2, each truncated; then the clamping.
struct HandBox {
    const char* name;
    int video_w, video_h, net_w, net_h;
    int layer, anchor, column, row;
    float tx, ty, tw, th;
    int cls; // 0 person, 1 bicycle, 2 car
    int x, y, w, h;
};

TEST(YoloDecode, BoxesMatchHandWorkedValues)
{
    const HandBox cases[] = {
        // Fine grid 46 x 26, anchor 0 = (10, 14): centre (980.87, 560.77), size 26.09 x 36.35.
        {"fine cell centre", 1920, 1080, 736, 416, 1, 0, 23, 13, 0.5f, 0.5f, 0, 0, 0, 967, 542, 26, 36},
        // Coarse grid 23 x 13, anchor 1 = mask 4 = (135, 169), width term ln 2 doubles it:
        // centre (438.26, 643.85), size 704.35 x 438.75.
        {"coarse, offsets and a doubled width", 1920, 1080, 736, 416, 0, 1, 5, 7, 0.25f, 0.75f, 0.6931472f, 0, 2, 86,
         424, 704, 438},
        // Coarse anchor 2 = (344, 319), width term 1: centre (1911.65, 540), size 2439.36 x 828.17,
        // corner (691.97, 125.91); the right edge is pulled in to 1919.
        {"past the right edge", 1920, 1080, 736, 416, 0, 2, 22, 6, 0.9f, 0.5f, 1.0f, 0, 2, 691, 125, 1228, 828},
        // Coarse anchor 0 = (81, 82), x offset -3: corner (-356.09, 433.56), size 211.30 x 212.88;
        // x becomes 0, the width stays.
        {"left of the frame", 1920, 1080, 736, 416, 0, 0, 0, 6, -3.0f, 0.5f, 0, 0, 1, 0, 433, 211, 212},
        // Portrait: fine grid 26 x 46 of a 416 x 736 network, anchor 2 = (37, 58) in a 1080 x 1920
        // video: centre (436.15, 1273.04), size 96.06 x 151.30.
        {"portrait network", 1080, 1920, 416, 736, 1, 2, 10, 30, 0.5f, 0.5f, 0, 0, 0, 388, 1197, 96, 151},
    };
    for (const HandBox& c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned nw = static_cast<unsigned>(c.net_w), nh = static_cast<unsigned>(c.net_h);
        // Both grids come from the network size: 736 x 416 gives 23 x 13 and 46 x 26, the portrait
        // 416 x 736 gives 13 x 23 and 26 x 46.
        std::vector<YOLOV3_LAYER> layers = {make_yolo_layer(1, nw / 32, nh / 32, 3, 6, 3, nw),
                                            make_yolo_layer(1, nw / 16, nh / 16, 3, 6, 3, nw)};
        YOLOV3_LAYER& l = layers[static_cast<size_t>(c.layer)];
        const int loc = c.anchor * static_cast<int>(l.width * l.height) + c.row * static_cast<int>(l.width) + c.column;
        // Objectness 0.75 with a one-hot class score of 1 gives the expected score 75, objectness
        // times class score in percent.
        const float entries[8] = {c.tx, c.ty, c.tw, c.th, 0.75f, c.cls == 0 ? 1.0f : 0, c.cls == 1 ? 1.0f : 0,
                                  c.cls == 2 ? 1.0f : 0};
        for (int e = 0; e < 8; ++e)
            l.output[entry_index(l, 0, loc, e)] = entries[e];
        ImageResult r;
        EXPECT_EQ(decode_objects(layers, c.video_w, c.video_h, c.net_w, c.net_h, ObjLimits{}, r), 0);
        const size_t sizes[3] = {r.persons.size(), r.bikes.size(), r.cars.size()};
        for (int k = 0; k < 3; ++k)
            ASSERT_EQ(sizes[k], k == c.cls ? 1u : 0u) << "class " << k;
        // All three record types are read through their DetResult base.
        const DetResult& d = c.cls == 0 ? static_cast<const DetResult&>(r.persons[0])
                             : c.cls == 1 ? static_cast<const DetResult&>(r.bikes[0])
                                          : static_cast<const DetResult&>(r.cars[0]);
        EXPECT_EQ(d.x, c.x);
        EXPECT_EQ(d.y, c.y);
        EXPECT_EQ(d.w, c.w);
        EXPECT_EQ(d.h, c.h);
        EXPECT_EQ(d.score, 75);
        // Detection fills the box and the score only.
        EXPECT_EQ(d.track_id, 0);
        EXPECT_EQ(d.old_box.x | d.old_box.y | d.old_box.w | d.old_box.h | d.old_box.reserved, 0);
        EXPECT_EQ(d.reserved0 | d.reserved1[0] | d.reserved1[1], 0u);
        EXPECT_TRUE(d.aux_values.empty());
        if (c.cls == 0) {
            for (uint8_t b : r.persons[0].person_reserved)
                ASSERT_EQ(b, 0);
        }
        for (YOLOV3_LAYER& layer : layers)
            free_yolo_layer(layer);
    }
}

TEST_F(Layers, OverflowingSizeTermSpansTheFrame)
{
    // exp(200) is not a float; the box must still be a sane one.
    place(1, 1, 10, 10, {0.5f, 0.5f, 200.0f, 200.0f, 0.75f, 1, 0, 0});
    ImageResult r = decode();
    ASSERT_EQ(r.persons.size(), 1u);
    // The infinite size is clamped to the frame, corner 0, 0 and extent 1919 x 1079, the same
    // right limit as in the past-the-right-edge case, where 691 + 1228 = 1919.
    EXPECT_EQ(r.persons[0].x, 0);
    EXPECT_EQ(r.persons[0].y, 0);
    EXPECT_EQ(r.persons[0].w, 1919);
    EXPECT_EQ(r.persons[0].h, 1079);
}

struct ClassCase {
    const char* name;
    float obj, person, bicycle, car;
    int persons, cars, bikes, score;
};

TEST_F(Layers, ClassChoiceAndScoreLimit)
{
    // Score is objectness times class score in percent, truncated: 0.5 x 1.0 gives 50, 1.0 x 0.255
    // gives 25, which is dropped, while 27 stays; on a tie the person wins; a score of -1 marks
    // cases with no record to check.
    const ClassCase cases[] = {
        {"tie goes to the person", 1.0f, 0.6f, 0, 0.6f, 1, 0, 0, 60},
        {"bicycle above person", 1.0f, 0.2f, 0.5f, 0, 0, 0, 1, 50},
        {"car alone", 0.5f, 0, 0, 1.0f, 0, 1, 0, 50},
        {"score 25 is not above 25", 1.0f, 0.255f, 0, 0, 0, 0, 0, -1},
        {"score 27 stays", 1.0f, 0.27f, 0, 0, 1, 0, 0, 27},
        {"no class above the threshold", 1.0f, 0.25f, 0.1f, 0.2f, 0, 0, 0, -1},
    };
    for (const ClassCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture's layers are shared by every case, so each case starts from zeroed outputs.
        for (YOLOV3_LAYER& l : layers)
            std::fill(l.output, l.output + l.output_size, 0.0f);
        // A single candidate: anchor 2 of the fine grid at cell (20, 10), with objectness and
        // class scores taken from the case.
        place(1, 2, 20, 10, {0.5f, 0.5f, 0.5f, 0.5f, c.obj, c.person, c.bicycle, c.car});
        ImageResult r = decode();
        EXPECT_EQ(static_cast<int>(r.persons.size()), c.persons);
        EXPECT_EQ(static_cast<int>(r.cars.size()), c.cars);
        EXPECT_EQ(static_cast<int>(r.bikes.size()), c.bikes);
        const DetResult* d = !r.persons.empty() ? static_cast<const DetResult*>(&r.persons[0])
                             : !r.cars.empty()  ? static_cast<const DetResult*>(&r.cars[0])
                             : !r.bikes.empty() ? static_cast<const DetResult*>(&r.bikes[0])
                                                : nullptr;
        if (c.score >= 0) {
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(d->score, c.score);
        }
    }
}

TEST_F(Layers, ZeroWidthBoxIsDropped)
{
    // Fine anchor 0 is (10, 14); a width term of -10 gives e^-10 x 10 / 736 x 1920, about 0.001,
    // truncated to 0, so the box is dropped although its height is about 36.
    place(1, 0, 20, 10, {0.5f, 0.5f, -10.0f, 0, 0.9f, 1, 0, 0});
    EXPECT_TRUE(decode().persons.empty());
}

TEST_F(Layers, ResultIsAppendedTo)
{
    place(1, 0, 20, 10, {0.5f, 0.5f, 0, 0, 0.9f, 0, 0, 1});
    ImageResult r;
    // The two cars already present must survive, with the new one appended after them.
    r.cars.resize(2);
    EXPECT_EQ(decode_objects(layers, 1920, 1080, 736, 416, ObjLimits{}, r), 0);
    EXPECT_EQ(r.cars.size(), 3u);
}

// Builds a detection from a corner, a size, per-class probabilities and an objectness (0.9 unless
// given); label is set to 3 in each.
detection make_det(int x, int y, int w, int h, std::vector<float> prob, float obj = 0.9f)
{
    detection d;
    d.x = x;
    d.y = y;
    d.w = w;
    d.h = h;
    d.prob = std::move(prob);
    d.obj_score = obj;
    d.label = 3;
    return d;
}

TEST(Nms, OverlapAboveThresholdLosesTheClassOnly)
{
    struct Case {
        int inner_w;
        bool suppressed;
    } cases[] = {{30, false}, {31, true}};  // IoU 0.30 and 0.31 inside a 100 x 10 box
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inner_w);
        std::vector<detection> dets = {make_det(0, 0, c.inner_w, 10, {0.5f, 0, 0.4f}),
                                       make_det(0, 0, 100, 10, {0.8f, 0, 0})};
        // Two detections, three classes, threshold 0.3: the inner box covers 30 or 31 of the
        // outer's 100 columns, and only an IoU above 0.3 zeroes the inner box's lower person
        // score; its car score and the outer box stay.
        do_nms(dets, 2, 3, 0.3f);
        // Sorted by the last class (car): the inner box comes first.
        EXPECT_EQ(dets[0].w, c.inner_w);
        EXPECT_EQ(dets[0].prob[0], c.suppressed ? 0.0f : 0.5f);
        EXPECT_EQ(dets[0].prob[2], 0.4f);
        EXPECT_EQ(dets[1].prob[0], 0.8f);
    }
}

TEST(Nms, ZeroObjectnessMovesBehindAndTakesNoPart)
{
    // The zero-objectness box duplicates the second one and has the higher person score.
    std::vector<detection> dets = {make_det(0, 0, 10, 10, {0.9f, 0, 0}, 0.0f), make_det(0, 0, 10, 10, {0.5f, 0, 0}),
                                   make_det(50, 50, 10, 10, {0.7f, 0, 0})};
    do_nms(dets, 3, 3, 0.3f);
    // It ends last with its probability untouched, and the two remaining boxes do not overlap, so
    // both keep their scores in either order.
    EXPECT_EQ(dets[2].obj_score, 0.0f);
    EXPECT_EQ(dets[2].prob[0], 0.9f);
    // The zero-objectness box would have suppressed the 0.5 one.
    EXPECT_TRUE((dets[0].prob[0] == 0.7f && dets[1].prob[0] == 0.5f) ||
                (dets[0].prob[0] == 0.5f && dets[1].prob[0] == 0.7f));
}

TEST(Nms, IouOfBoxes)
{
    // Boxes are {x, y, w, h}: a 5-column shift shares 5 x 10 = 50 of a 150 union.
    EXPECT_FLOAT_EQ(box_iou({0, 0, 10, 10}, {5, 0, 10, 10}), 50.0f / 150.0f);
    EXPECT_EQ(box_iou({0, 0, 10, 10}, {20, 0, 10, 10}), 0.0f);
    // Two empty boxes give 0, not a NaN.
    EXPECT_EQ(box_iou({0, 0, 0, 0}, {0, 0, 0, 0}), 0.0f);
    // Spans that do not meet give a negative overlap, here -5.
    EXPECT_EQ(overlap(0, 10, 15, 10), -5.0f);
}

TEST(Activation, LogisticThroughQ12Exponential)
{
    float v[] = {0.0f, 4.0f, -4.0f};
    activate_array(v, 3);
    // Tolerances of 1e-3 and 2e-3 allow for the fixed-point Q12 exponential.
    EXPECT_NEAR(v[0], 0.5f, 1e-3);
    EXPECT_NEAR(v[1], 1.0f / (1.0f + std::exp(-4.0f)), 2e-3);
    EXPECT_NEAR(v[2], 1.0f / (1.0f + std::exp(4.0f)), 2e-3);
}

ImageResult scored(std::vector<int> persons, std::vector<int> cars, std::vector<int> bikes)
{
    ImageResult r;
    for (int s : persons) {
        r.persons.emplace_back();
        r.persons.back().score = s;
    }
    for (int s : cars) {
        r.cars.emplace_back();
        r.cars.back().score = s;
    }
    for (int s : bikes) {
        r.bikes.emplace_back();
        r.bikes.back().score = s;
    }
    // caller_words[1] holds 77 as a marker that DoFilter must leave alone.
    r.caller_words[1] = 77;
    return r;
}

template <typename R>
std::vector<int> scores_of(const std::vector<R>& v)
{
    std::vector<int> s;
    for (const R& r : v)
        s.push_back(r.score);
    return s;
}

TEST(DoFilter, KeepsRecordsAtOrAboveMinimumPerFlaggedClass)
{
    // Flags pick classes by bit, 1 persons, 2 cars, 4 bikes, and an unflagged class is emptied;
    // kept records score at or above their minimum in their old order, so negative scores go even
    // at minimum 0, and minimums 30, 61, 20 keep persons 30 and 50, drop the car at 60 and keep
    // both bikes.
    struct Case {
        int min_person, min_car, min_bike, flags;
        std::vector<int> persons, cars, bikes;
    } cases[] = {
        {0, 0, 0, 0, {}, {}, {}},
        {0, 0, 0, 7, {30, 50, 10}, {60}, {40, 20}},
        {30, 61, 20, 7, {30, 50}, {}, {40, 20}},
        {50, 0, 0, 1, {50}, {}, {}},
        {0, 60, 41, 6, {}, {60}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        ImageResult r = scored({30, 50, 10, -5}, {60, -1}, {40, 20});
        EXPECT_EQ(DoFilter(r, c.min_person, c.min_car, c.min_bike, c.flags), 0);
        EXPECT_EQ(scores_of(r.persons), c.persons);
        EXPECT_EQ(scores_of(r.cars), c.cars);
        EXPECT_EQ(scores_of(r.bikes), c.bikes);
        EXPECT_EQ(r.caller_words[1], 77u);
    }
}

} // namespace
