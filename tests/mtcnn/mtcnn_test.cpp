// The cascade's arithmetic and its built-in networks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "mtcnn_models.h"
#include "mtcnn_probe.h"
#include "net.h"

namespace {

// ---- built-in networks -------------------------------------------------------

struct NetCase {
    MtcnnNet net;
    const char* name;
    size_t param_bytes;
    size_t weight_bytes;
    int side;                 // input size
    std::vector<int> outputs; // blob indices the cascade reads, probability first
    std::vector<int> lengths; // their element counts
};

const NetCase kNets[] = {
    {MtcnnNet::kPNet, "pnet", 676, 26548, 12, {12, 11}, {2, 4}},
    {MtcnnNet::kRNet, "rnet", 756, 400736, 24, {15, 14}, {2, 4}},
    {MtcnnNet::kONet, "onet", 1008, 1556192, 48, {21, 19, 20}, {2, 4, 10}},
};

int32_t ReadInt(const unsigned char* p)
{
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

TEST(MtcnnModels, EmbeddedNetworksLoadWholeAndAnswerOnTheirBlobs)
{
    for (const NetCase& c : kNets) {
        SCOPED_TRACE(c.name);
        const MtcnnModel model = GetMtcnnModel(c.net);
        ASSERT_EQ(model.param_size, c.param_bytes);
        ASSERT_EQ(model.weights_size, c.weight_bytes);
        EXPECT_EQ(ReadInt(model.param), 7767517);

        // The bounded loaders consume exactly the embedded bytes.
        ncnn::Net net;
        EXPECT_EQ(net.load_param(model.param, model.param_size), int(model.param_size));
        EXPECT_EQ(net.load_model(model.weights, model.weights_size), int(model.weights_size));

        ncnn::Mat in(c.side, c.side, 3);
        in.fill(0.1f);
        ncnn::Extractor ex = net.create_extractor();
        ex.set_light_mode(true);
        ASSERT_EQ(ex.input(0, in), 0);
        for (size_t k = 0; k < c.outputs.size(); ++k) {
            ncnn::Mat out;
            ASSERT_EQ(ex.extract(c.outputs[k], out), 0) << "blob " << c.outputs[k];
            EXPECT_EQ(out.w * out.h * out.c, c.lengths[k]) << "blob " << c.outputs[k];
            if (k == 0) {
                // The probability blob is a softmax over background and face.
                const float sum = c.net == MtcnnNet::kPNet ? out.channel(0)[0] + out.channel(1)[0] : out[0] + out[1];
                EXPECT_NEAR(sum, 1.f, 1e-5f);
            }
        }
    }
}

// P-Net is fully convolutional: one cell per 12x12 window, windows 2 apart
// (its pooling rounds up, so an odd size gets one more cell).
TEST(MtcnnModels, PNetMapHasOneCellPerWindow)
{
    const MtcnnModel model = GetMtcnnModel(MtcnnNet::kPNet);
    ncnn::Net net;
    net.load_param(model.param);
    net.load_model(model.weights);
    const struct {
        int side, cells;
    } cases[] = {{12, 1}, {13, 2}, {14, 2}, {31, 11}, {64, 27}};
    for (const auto& c : cases) {
        ncnn::Mat in(c.side, 20, 3);
        in.fill(0.f);
        ncnn::Extractor ex = net.create_extractor();
        ex.input(0, in);
        ncnn::Mat prob, reg;
        ASSERT_EQ(ex.extract(12, prob), 0);
        ASSERT_EQ(ex.extract(11, reg), 0);
        EXPECT_EQ(prob.w, c.cells) << c.side;
        EXPECT_EQ(prob.h, 5) << c.side;
        EXPECT_EQ(prob.c, 2);
        EXPECT_EQ(reg.w, prob.w);
        EXPECT_EQ(reg.h, prob.h);
        EXPECT_EQ(reg.c, 4);
    }
}

// ---- scale pyramid -------------------------------------------------------------

struct PyramidCase {
    int w, h, min_face;
    size_t count;
    std::vector<float> scales; // the first ones
};

TEST(MtcnnPyramid, Scales)
{
    const PyramidCase cases[] = {
        {640, 480, 40, 8, {0.3f, 0.2127f, 0.1508f, 0.1069f, 0.0758f, 0.0537f, 0.0381f, 0.0270f}},
        {100, 100, 120, 1, {12.f / 88.f}},
        {100, 100, 40, 3, {0.3f, 0.2127f, 0.1508f}},
        // Shorter than min_face: the pyramid starts by up-scaling by
        // 12 / (short side - 12).
        {13, 40, 120, 8, {12.f, 8.508f}},
        {14, 40, 120, 6, {6.f, 4.254f}},
        // Short side 12 or less and below min_face: nothing to search (and no
        // division by zero at exactly 12).
        {12, 40, 120, 0, {}},
        {5, 5, 120, 0, {}},
        {0, 0, 40, 0, {}},
        // A minimum face of 0 must not send the loop to infinity.
        {640, 480, 0, 0, {}},
        {640, 480, -5, 0, {}},
    };
    for (const PyramidCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " min " << c.min_face);
        MtcnnProbe mtcnn;
        mtcnn.SetMinFaceSize(c.min_face);
        ncnn::Mat m;
        if (c.w > 0)
            m.create(c.w, c.h, 3);
        mtcnn.SetImage(m);
        const std::vector<float> got = mtcnn.PyramidScales(true);
        ASSERT_EQ(got.size(), c.count);
        for (size_t k = 0; k < c.scales.size(); ++k)
            EXPECT_NEAR(got[k], c.scales[k], 5e-5f) << "scale " << k;
        // The smallest scale still leaves the short side above 12, the next would not.
        if (!got.empty()) {
            const float short_side = float(std::min(c.w, c.h));
            EXPECT_GT(short_side * got.back(), 12.f);
            EXPECT_LE(short_side * got.back() * 0.709f, 12.f);
        }
    }
}

TEST(MtcnnPyramid, PlainRuleSkipsSmallPictures)
{
    MtcnnProbe mtcnn;
    mtcnn.SetMinFaceSize(120);
    ncnn::Mat m(100, 100, 3);
    mtcnn.SetImage(m);
    EXPECT_TRUE(mtcnn.PyramidScales(false).empty());
    EXPECT_EQ(mtcnn.PyramidScales(true).size(), 1u);
}

// ---- candidates ------------------------------------------------------------------

ncnn::Mat Planes(int w, int h, int c, const std::vector<std::vector<float>>& planes)
{
    ncnn::Mat m(w, h, c);
    for (int q = 0; q < c; ++q) {
        ncnn::Mat p = m.channel(q);
        for (int i = 0; i < w * h; ++i)
            p[i] = planes[q][i];
    }
    return m;
}

TEST(MtcnnCandidates, CellsAboveThresholdBecomeBoxes)
{
    MtcnnProbe mtcnn;
    mtcnn.SetThresholds(0.6f, 0.8f, 0.8f);
    // 3 x 2 map; cell (row 0, col 1) and (row 1, col 2) pass; 0.6 equals the
    // threshold and is not kept.
    const ncnn::Mat prob = Planes(3, 2, 2, {{0, 0, 0, 0, 0, 0}, {0.1f, 0.9f, 0.6f, 0.5f, 0.2f, 0.7f}});
    const ncnn::Mat reg = Planes(3, 2, 4, {{0, 1, 2, 3, 4, 5}, {10, 11, 12, 13, 14, 15}, {20, 21, 22, 23, 24, 25},
                                           {30, 31, 32, 33, 34, 35}});
    std::vector<Bbox> boxes;
    mtcnn.GenerateCandidates(prob, reg, boxes, 0.5f); // inv = 2
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].score, 0.9f);
    EXPECT_EQ(boxes[0].x1, 6);  // (2*1 + 1) * 2
    EXPECT_EQ(boxes[0].y1, 2);  // (2*0 + 1) * 2
    EXPECT_EQ(boxes[0].x2, 30); // (2*1 + 13) * 2
    EXPECT_EQ(boxes[0].y2, 26);
    EXPECT_EQ(boxes[0].area, 24.f * 24.f);
    EXPECT_EQ(boxes[0].regression[0], 1.f);
    EXPECT_EQ(boxes[0].regression[3], 31.f);
    EXPECT_EQ(boxes[0].landmarks[0], 0.f);
    EXPECT_EQ(boxes[1].score, 0.7f);
    EXPECT_EQ(boxes[1].x1, 10);
    EXPECT_EQ(boxes[1].y1, 6);
    EXPECT_EQ(boxes[1].regression[0], 5.f);
    EXPECT_EQ(boxes[1].regression[2], 25.f);
}

TEST(MtcnnCandidates, CornersRoundHalfAwayFromZero)
{
    MtcnnProbe mtcnn;
    mtcnn.SetThresholds(0.5f, 0.8f, 0.8f);
    // scale 2: corners (2j + 1) / 2 = j + 0.5 round up, not to even.
    const ncnn::Mat prob = Planes(4, 1, 2, {{0, 0, 0, 0}, {1, 1, 1, 1}});
    const ncnn::Mat reg(4, 1, 4);
    std::vector<Bbox> boxes;
    mtcnn.GenerateCandidates(prob, reg, boxes, 2.f);
    ASSERT_EQ(boxes.size(), 4u);
    const int x1[] = {1, 2, 3, 4};
    const int x2[] = {7, 8, 9, 10}; // (2j + 13) / 2 = j + 6.5
    for (int j = 0; j < 4; ++j) {
        EXPECT_EQ(boxes[j].x1, x1[j]) << j;
        EXPECT_EQ(boxes[j].x2, x2[j]) << j;
        EXPECT_EQ(boxes[j].y1, 1);
    }
}

// ---- suppression -------------------------------------------------------------------

Bbox Box(int x1, int y1, int x2, int y2, float score)
{
    Bbox b = {};
    b.score = score;
    b.x1 = x1;
    b.y1 = y1;
    b.x2 = x2;
    b.y2 = y2;
    b.area = float(x2 - x1) * float(y2 - y1);
    return b;
}

struct NmsCase {
    const char* what;
    std::vector<Bbox> boxes;
    float overlap;
    int mode;
    std::vector<float> kept_scores; // in output order
};

TEST(MtcnnNms, KeepsTheBestOfOverlappingBoxes)
{
    const int kUnion = MtcnnProbe::kNmsUnion, kMin = MtcnnProbe::kNmsMin;
    // (0,0,10,10) and (6,1,16,11): intersection 5 x 10 = 50 (with the +1),
    // areas 100 each: union overlap 50/150, smaller-area overlap 0.5.
    const std::vector<Bbox> pair = {Box(0, 0, 10, 10, 0.8f), Box(6, 1, 16, 11, 0.9f)};
    const NmsCase cases[] = {
        {"union, overlap equal to the threshold: both stay", pair, 50.f / 150.f, kUnion, {0.9f, 0.8f}},
        {"union, overlap above the threshold", pair, 0.33f, kUnion, {0.9f}},
        {"smaller area, equal", pair, 0.5f, kMin, {0.9f, 0.8f}},
        {"smaller area, above", pair, 0.49f, kMin, {0.9f}},
        {"a contained box goes under the smaller-area rule",
         {Box(0, 0, 40, 40, 0.95f), Box(10, 10, 20, 20, 0.99f)}, 0.7f, kMin, {0.99f}},
        {"disjoint boxes all stay, sorted down",
         {Box(0, 0, 10, 10, 0.5f), Box(50, 50, 60, 60, 0.7f), Box(100, 0, 110, 10, 0.6f)}, 0.3f, kUnion,
         {0.7f, 0.6f, 0.5f}},
        {"a chain: the middle box goes, the far one stays",
         {Box(0, 0, 10, 10, 0.9f), Box(2, 0, 12, 10, 0.8f), Box(9, 0, 19, 10, 0.7f)}, 0.5f, kUnion, {0.9f, 0.7f}},
        // 1-pixel boxes: the +1 of the intersection makes the overlap negative;
        // each is still picked once and the loop ends.
        {"tiny boxes", {Box(3, 3, 4, 4, 0.6f), Box(3, 3, 4, 4, 0.9f)}, 0.5f, kUnion, {0.9f, 0.6f}},
        {"empty list", {}, 0.5f, kUnion, {}},
    };
    for (const NmsCase& c : cases) {
        SCOPED_TRACE(c.what);
        MtcnnProbe mtcnn;
        std::vector<Bbox> boxes = c.boxes;
        mtcnn.Nms(boxes, c.overlap, c.mode);
        ASSERT_EQ(boxes.size(), c.kept_scores.size());
        for (size_t k = 0; k < boxes.size(); ++k)
            EXPECT_EQ(boxes[k].score, c.kept_scores[k]) << k;
    }
}

// ---- refinement --------------------------------------------------------------------

struct RefineCase {
    const char* what;
    Bbox in;
    float reg[4];
    int x1, y1, x2, y2;
};

TEST(MtcnnRefine, SquaresAndClamps)
{
    const int width = 100, height = 80;
    const RefineCase cases[] = {
        {"square, no regression: unchanged", Box(10, 10, 30, 30, 1), {0, 0, 0, 0}, 10, 10, 30, 30},
        {"right edge equal to the width stays", Box(90, 10, 100, 20, 1), {0, 0, 0, 0}, 90, 10, 100, 20},
        {"right edge beyond the width: width - 1", Box(95, 10, 105, 20, 1), {0, 0, 0, 0}, 95, 10, 99, 20},
        {"bottom edge equal to the height stays", Box(10, 70, 20, 80, 1), {0, 0, 0, 0}, 10, 70, 20, 80},
        {"bottom edge beyond: height - 1", Box(10, 75, 20, 85, 1), {0, 0, 0, 0}, 10, 75, 20, 79},
        {"negative corners: 0", Box(-5, -6, 5, 4, 1), {0, 0, 0, 0}, 0, 0, 5, 4},
        // 11 x 21: widened to 21 around its centre, the left corner goes to -5 then 0.
        {"tall box squared", Box(0, 0, 10, 20, 1), {0, 0, 0, 0}, 0, 0, 15, 20},
        // bw 11: fx1 = 11.1, side 11 -> fx1 = 10.55 -> x1 11, x2 round(20.55) 21.
        {"regression then squaring", Box(10, 10, 20, 20, 1), {0.1f, 0, 0, 0}, 11, 10, 21, 20},
        // Shifted by a whole box: (10,10,20,20) + 11 = (21,21,31,31).
        {"regression moves the box", Box(10, 10, 20, 20, 1), {1, 1, 1, 1}, 21, 21, 31, 31},
    };
    for (const RefineCase& c : cases) {
        SCOPED_TRACE(c.what);
        MtcnnProbe mtcnn;
        std::vector<Bbox> boxes = {c.in};
        std::memcpy(boxes[0].regression, c.reg, sizeof c.reg);
        mtcnn.RefineBoxes(boxes, height, width);
        ASSERT_EQ(boxes.size(), 1u);
        const Bbox& b = boxes[0];
        EXPECT_EQ(b.x1, c.x1);
        EXPECT_EQ(b.y1, c.y1);
        EXPECT_EQ(b.x2, c.x2);
        EXPECT_EQ(b.y2, c.y2);
        EXPECT_EQ(b.area, float(b.x2 - b.x1) * float(b.y2 - b.y1));
    }
}

// ---- FillMatRect -------------------------------------------------------------------

struct FillCase {
    const char* what;
    int x1, y1, x2, y2;
    bool fills;
};

TEST(MtcnnFill, FillsOnlyValidRectanglesInEveryChannel)
{
    const int w = 7, h = 5;
    const FillCase cases[] = {
        {"inside", 1, 1, 4, 3, true},
        {"up to the right and bottom edges", 3, 2, 7, 5, true},
        {"empty span", 2, 2, 2, 4, true},
        {"right edge past the width", 3, 1, 8, 3, false},
        {"bottom edge past the height", 1, 1, 3, 6, false},
        {"negative corner", -1, 0, 3, 3, false},
        {"reversed", 4, 1, 2, 3, false},
    };
    for (float value : {0.f, 7.f}) {
        for (const FillCase& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.what << ", value " << value);
            ncnn::Mat m(w, h, 3);
            m.fill(1.f);
            FillMatRect(m, value, c.x1, c.y1, c.x2, c.y2);
            for (int q = 0; q < 3; ++q) {
                const ncnn::Mat p = m.channel(q);
                for (int y = 0; y < h; ++y) {
                    for (int x = 0; x < w; ++x) {
                        const bool inside = c.fills && x >= c.x1 && x < c.x2 && y >= c.y1 && y < c.y2;
                        ASSERT_EQ(p.row(y)[x], inside ? value : 1.f) << q << " " << x << "," << y;
                    }
                }
            }
        }
    }
}

// A box without pixels cannot be fed to R-Net: it is reported and dropped.
// O-Net skips such a box silently.
TEST(MtcnnStages, BoxesWithoutPixelsAreDropped)
{
    MtcnnProbe mtcnn;
    ncnn::Mat picture(64, 64, 3);
    picture.fill(100.f);
    mtcnn.SetImage(picture);
    mtcnn.SetThresholds(0.9f, -1.f, -1.f); // every box with pixels passes
    const Bbox empty = Box(20, 20, 20, 40, 1.f), full = Box(10, 10, 40, 40, 1.f);

    mtcnn.pnet_boxes = {empty, full};
    ::testing::internal::CaptureStdout();
    mtcnn.RunRNet();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "---ex.input error...at line_286\n");
    ASSERT_EQ(mtcnn.rnet_boxes.size(), 1u);
    EXPECT_EQ(mtcnn.rnet_boxes[0].x1, 10);
    EXPECT_LT(mtcnn.rnet_boxes[0].score, 1.f); // R-Net's own probability

    mtcnn.rnet_boxes = {empty, full};
    ::testing::internal::CaptureStdout();
    mtcnn.RunONet();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(mtcnn.onet_boxes.size(), 1u);
    const Bbox& b = mtcnn.onet_boxes[0];
    EXPECT_EQ(b.x1, 10);
    // Landmarks are placed inside the box as O-Net saw it (within a margin
    // for a face-less grey crop).
    for (int k = 0; k < 5; ++k) {
        EXPECT_GT(b.landmarks[k], 0.f);
        EXPECT_LT(b.landmarks[k], 64.f);
        EXPECT_GT(b.landmarks[k + 5], 0.f);
        EXPECT_LT(b.landmarks[k + 5], 64.f);
    }
}

// After the first refinement a box must be wider and taller than 4 pixels to
// reach R-Net.
TEST(MtcnnStages, BoxesOfFourPixelsOrLessNeverReachRNet)
{
    MtcnnProbe mtcnn;
    ncnn::Mat picture(64, 64, 3);
    picture.fill(100.f);
    mtcnn.SetImage(picture);
    mtcnn.SetThresholds(0.9f, -1.f, -1.f);
    // Zero regression: square boxes come out of the refinement unchanged.
    mtcnn.pnet_boxes = {Box(2, 2, 6, 6, 0.99f), Box(20, 20, 25, 25, 0.98f), Box(40, 2, 44, 6, 0.97f)};
    mtcnn.RunLaterStages();
    ASSERT_EQ(mtcnn.pnet_boxes.size(), 1u);
    EXPECT_EQ(mtcnn.pnet_boxes[0].x1, 20);
    EXPECT_EQ(mtcnn.rnet_boxes.size(), 1u);
}

TEST(MtcnnBbox, CompareByScore)
{
    EXPECT_TRUE(CompareBboxScore(Box(0, 0, 1, 1, 0.2f), Box(0, 0, 1, 1, 0.3f)));
    EXPECT_FALSE(CompareBboxScore(Box(0, 0, 1, 1, 0.3f), Box(0, 0, 1, 1, 0.3f)));
    EXPECT_FALSE(CompareBboxScore(Box(0, 0, 1, 1, 0.4f), Box(0, 0, 1, 1, 0.3f)));
}

TEST(MtcnnSettings, ThresholdsAndMinimumFace)
{
    MtcnnProbe mtcnn;
    EXPECT_EQ(mtcnn.GetMinFaceSize(), 120);
    EXPECT_EQ(mtcnn.threshold[0], 0.9f);
    mtcnn.SetMinFaceSize(40);
    mtcnn.SetThresholds(0.7f, 0.6f, 0.5f);
    EXPECT_EQ(mtcnn.GetMinFaceSize(), 40);
    EXPECT_EQ(mtcnn.threshold[0], 0.7f);
    EXPECT_EQ(mtcnn.threshold[1], 0.6f);
    EXPECT_EQ(mtcnn.threshold[2], 0.5f);
}

} // namespace
