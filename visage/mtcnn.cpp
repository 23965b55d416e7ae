/*
 * Runs the three-network face cascade over a picture held either as float planes (image) or as
 * packed pixel rows (pixels). A search first sets the picture, then takes pyramid scales from
 * PyramidScales; at each scale P-Net output becomes boxes through GenerateCandidates and Nms.
 * RunLaterStages then refines, crops and re-scores the survivors through R-Net and O-Net. The
 * stages pass work through pnet_boxes, rnet_boxes and onet_boxes, and each stage clears the vector
 * it fills, so the stages must run in that order. The scale searches blank each face they find in
 * the picture and drop their reference to the picture when they finish.
 */
#include "mtcnn.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>

#include "mtcnn_models.h"

namespace {

// Blob indices of the built-in networks.
enum { kInputBlob = 0 };
// Blob indices passed to extract; element 1 of each probability output is read as the face
// probability.
enum { kPnetProb = 12, kPnetReg = 11 };
enum { kRnetProb = 15, kRnetReg = 14 };
enum { kOnetProb = 21, kOnetReg = 19, kOnetLandmarks = 20 };

// A box that shrank to 4 pixels or less after P-Net is too small for R-Net.
constexpr int kMinRefinedSide = 4;

// The corners are taken as exclusive, so x1 = 10 and x2 = 22 give a width of 12; the float product
// avoids int overflow for large boxes.
void UpdateArea(Bbox& box)
{
    box.area = float(box.x2 - box.x1) * float(box.y2 - box.y1);
}

// Rounds half away from zero, then truncates to int.
int RoundToInt(float v)
{
    // 2.5 becomes 3 and -2.5 becomes -3.
    return int(std::round(v));
}

void LoadNet(ncnn::Net& net, const MtcnnModel& model)
{
    // Built-in data: checked by the tests, not at run time.
    net.load_param(model.param);
    // The structure is loaded before the weights, which fill the layers it declares.
    net.load_model(model.weights);
}

// Element i of a network output, or -1 when the output is shorter; a
// probability of -1 never passes a threshold.
float OutputAt(const ncnn::Mat& m, size_t i)
{
    // Only the width is compared, so each output is read as a single flat row.
    return !m.empty() && size_t(m.w) > i ? m[i] : -1.f;
}

} // namespace

bool CompareBboxScore(Bbox a, Bbox b)
{
    // The sort is ascending, so Nms finds the highest score at the end.
    return a.score < b.score;
}

void FillMatRect(ncnn::Mat& m, float value, int x1, int y1, int x2, int y2)
{
    // Any rectangle that reaches outside the Mat is rejected as a whole; nothing is clipped.
    if (m.empty() || x1 < 0 || x1 > x2 || x2 > m.w || y1 < 0 || y1 > y2 || y2 > m.h)
        return;
    const size_t span = size_t(x2 - x1);
    for (int q = 0; q < m.c; ++q) {
        ncnn::Mat plane = m.channel(q);
        for (int y = y1; y < y2; ++y) {
            float* row = plane.row(y) + x1;
            // An all-zero byte pattern is float 0, so memset serves the common blanking case.
            if (value == 0.f)
                std::memset(row, 0, span * sizeof(float));
            else
                std::fill(row, row + span, value);
        }
    }
}

MTCNN::MTCNN()
    : nms_threshold{0.5f, 0.7f, 0.7f},
      threshold{0.9f, 0.8f, 0.8f},
      mean{127.5f, 127.5f, 127.5f},
      norm{0.0078125f, 0.0078125f, 0.0078125f},
      min_det_size(12),
      img_w(0),
      img_h(0),
      min_face(120),
      factor(0.709f)
{
    LoadNet(pnet, GetMtcnnModel(MtcnnNet::kPNet));
    LoadNet(rnet, GetMtcnnModel(MtcnnNet::kRNet));
    LoadNet(onet, GetMtcnnModel(MtcnnNet::kONet));
}

MTCNN::~MTCNN()
{
    pnet.clear();
    rnet.clear();
    onet.clear();
}

void MTCNN::SetThresholds(float p, float r, float o)
{
    threshold[0] = p;
    threshold[1] = r;
    threshold[2] = o;
}

void MTCNN::SetMinFaceSize(int size)
{
    min_face = size;
}

void MTCNN::UsePictureSettings(int width, int height)
{
    constexpr int kSmallPicture = 512;
    // The size test is either-or, so a 600x400 picture takes the large-picture settings.
    if (width > kSmallPicture || height > kSmallPicture) {
        SetThresholds(0.9f, 0.8f, 0.8f);
        SetMinFaceSize(120);
    } else {
        SetThresholds(0.7f, 0.8f, 0.8f);
        SetMinFaceSize(40);
    }
}

int MTCNN::GetMinFaceSize()
{
    return min_face;
}

std::vector<float> MTCNN::PyramidScales(bool small_picture_rule) const
{
    std::vector<float> scales;
    // A minimum face of 0 would make the scale infinite and the loop below endless.
    if (min_face <= 0)
        return scales;
    // Example: 640x480 with min_face 120 gives s = 480 and m = 0.1, so s = 48. The loop pushes
    // 0.1, 0.0709, 0.0503, 0.0357 and 0.0253, and stops when s falls to 8.6.
    float s = float(std::min(img_w, img_h));
    const float cell = float(min_det_size);
    float m;
    if (small_picture_rule && float(min_face) > s) {
        // At s == 12 the division below is by zero and the loop never ends.
        if (s <= cell)
            return scales;
        // Example: s = 100 with min_face 120 gives m = 12/88 = 0.136, so s = 13.6. One scale is
        // pushed, then s drops to 9.7 and the loop ends.
        m = cell / (s - cell);
    } else {
        m = cell / float(min_face);
    }
    s *= m;
    while (s > cell) {
        scales.push_back(m);
        s *= factor;
        m *= factor;
    }
    return scales;
}

void MTCNN::GenerateCandidates(const ncnn::Mat& prob, const ncnn::Mat& reg, std::vector<Bbox>& out, float scale)
{
    // Face probabilities need two channels and regressions need four, on the same grid; any other
    // shape yields no boxes.
    if (prob.c < 2 || reg.c < 4 || reg.w != prob.w || reg.h != prob.h)
        return;
    const float inv = 1.f / scale;
    const ncnn::Mat face = prob.channel(1);
    const ncnn::Mat reg_planes[4] = {reg.channel(0), reg.channel(1), reg.channel(2), reg.channel(3)};
    for (int i = 0; i < prob.h; ++i) {
        for (int j = 0; j < prob.w; ++j) {
            const size_t at = size_t(i) * prob.w + j;
            const float p = face[at];
            // The negated test also skips NaN probabilities.
            if (!(p > threshold[0]))
                continue;
            Bbox box = {};
            box.score = p;
            // Each output cell stands for a 12-pixel window at stride 2 in the scaled input,
            // mapped back by 1/scale. At scale 0.1 and j = 3 this gives x1 = 70 and x2 = 190.
            box.x1 = RoundToInt(float(2 * j + 1) * inv);
            box.y1 = RoundToInt(float(2 * i + 1) * inv);
            box.x2 = RoundToInt(float(2 * j + 13) * inv);
            box.y2 = RoundToInt(float(2 * i + 13) * inv);
            UpdateArea(box);
            for (int k = 0; k < 4; ++k)
                box.regression[k] = reg_planes[k][at];
            out.push_back(box);
        }
    }
}

void MTCNN::Nms(std::vector<Bbox>& boxes, float overlap, int mode)
{
    if (boxes.empty())
        return;
    // The multimap below is filled in this ascending order, so its last entry is always the
    // highest remaining score.
    std::sort(boxes.begin(), boxes.end(), CompareBboxScore);

    // Equal keys keep insertion order, so among equal scores the box sorted
    // last is picked first.
    std::multimap<float, size_t> remaining;
    for (size_t i = 0; i < boxes.size(); ++i)
        remaining.emplace_hint(remaining.end(), boxes[i].score, i);

    std::vector<Bbox> picked;
    while (!remaining.empty()) {
        const auto last = std::prev(remaining.end());
        const Bbox pick = boxes[last->second];
        picked.push_back(pick);
        remaining.erase(last);
        for (auto it = remaining.begin(); it != remaining.end();) {
            const Bbox& other = boxes[it->second];
            // The overlap of two boxes is clamped at 0 when they are disjoint.
            int inter_w = std::min(other.x2, pick.x2) - std::max(other.x1, pick.x1) + 1;
            int inter_h = std::min(other.y2, pick.y2) - std::max(other.y1, pick.y1) + 1;
            inter_w = std::max(inter_w, 0);
            inter_h = std::max(inter_h, 0);
            const float inter = float(inter_w * inter_h);
            // kNmsUnion divides the overlap by the union. kNmsMin divides it by the smaller box,
            // which also removes a box lying mostly inside another.
            const float o = mode == kNmsUnion ? inter / (other.area + pick.area - inter)
                                              : inter / std::min(other.area, pick.area);
            if (o > overlap)
                it = remaining.erase(it);
            else
                ++it;
        }
    }
    // Boxes are picked from the highest score down, so the result is in descending order.
    boxes.swap(picked);
}

void MTCNN::RefineBoxes(std::vector<Bbox>& boxes, int height, int width)
{
    for (Bbox& box : boxes) {
        const int bw = box.x2 - box.x1 + 1;
        const int bh = box.y2 - box.y1 + 1;
        // Example: corners 100..200 (bw = 101) with regression 0.1, 0, 0, 0 give fx1 = 110.1 and w
        // = 90.9. Squaring to side 101 moves fx1 to 105.05, which yields x1 = 105 and x2 = 205.
        float fx1 = float(box.x1) + box.regression[0] * float(bw);
        float fy1 = float(box.y1) + box.regression[1] * float(bh);
        const float fx2 = float(box.x2) + box.regression[2] * float(bw);
        const float fy2 = float(box.y2) + box.regression[3] * float(bh);

        const float w = fx2 - fx1 + 1.f;
        const float h = fy2 - fy1 + 1.f;
        const float side = std::max(w, h);
        fx1 = float(double(fx1) + 0.5 * double(w) - 0.5 * double(side));
        fy1 = float(double(fy1) + 0.5 * double(h) - 0.5 * double(side));
        box.x2 = RoundToInt(fx1 + side - 1.f);
        box.y2 = RoundToInt(fy1 + side - 1.f);
        box.x1 = RoundToInt(fx1);
        box.y1 = RoundToInt(fy1);

        // A corner equal to the width or height stays: crops end before it.
        if (box.x1 < 0)
            box.x1 = 0;
        if (box.y1 < 0)
            box.y1 = 0;
        if (box.x2 > width)
            box.x2 = width - 1;
        if (box.y2 > height)
            box.y2 = height - 1;
        UpdateArea(box);
    }
}

void MTCNN::ResizePart(int x1, int y1, int x2, int y2, ncnn::Mat& out, int w, int h)
{
    // A packed picture is resized directly from its rows. A Mat that is wanted whole is resized
    // without a copy. Any other part is first cut out of the Mat by trimming its top, bottom, left
    // and right borders.
    if (pixels.rows != nullptr) {
        ncnn::resize_bilinear(pixels, x1, y1, x2 - x1, y2 - y1, out, w, h);
    } else if (x1 == 0 && y1 == 0 && x2 == image.w && y2 == image.h) {
        ncnn::resize_bilinear(image, out, w, h);
    } else {
        ncnn::Mat crop;
        ncnn::copy_cut_border(image, crop, y1, image.h - y2, x1, image.w - x2);
        ncnn::resize_bilinear(crop, out, w, h);
    }
}

void MTCNN::CropInput(const Bbox& box, int side, ncnn::Mat& in)
{
    ResizePart(box.x1, box.y1, box.x2, box.y2, in, side, side);
    // With mean 127.5 and norm 1/128, the value 0 maps to -0.996 and 255 maps to 0.996.
    in.substract_mean_normalize(mean, norm);
}

void MTCNN::BlankFace(const Bbox& b)
{
    if (pixels.rows == nullptr) {
        FillMatRect(image, 0.f, b.x1, b.y1, b.x2, b.y2);
        return;
    }
    // The same bounds rule as FillMatRect, so a box reaching outside the picture leaves it
    // unchanged.
    if (b.x1 < 0 || b.x1 > b.x2 || b.x2 > img_w || b.y1 < 0 || b.y1 > b.y2 || b.y2 > img_h)
        return;
    // The caller's pixels stay untouched: each row a face covers is copied
    // once into blanked_rows, and its pointer is moved there.
    const size_t row_bytes = size_t(img_w) * 3;
    // The buffer is sized once for the whole picture, so row y always has a fixed slot and
    // pointers already moved stay valid.
    if (blanked_rows.size() < row_bytes * size_t(img_h))
        blanked_rows.resize(row_bytes * size_t(img_h));
    for (int y = b.y1; y < b.y2; ++y) {
        unsigned char* copy = blanked_rows.data() + row_bytes * size_t(y);
        // A row that was moved earlier keeps its earlier blanking and is not copied again.
        if (pixel_rows[size_t(y)] != copy) {
            std::memcpy(copy, pixel_rows[size_t(y)], row_bytes);
            pixel_rows[size_t(y)] = copy;
        }
        std::memset(copy + size_t(b.x1) * 3, 0, size_t(b.x2 - b.x1) * 3);
    }
}

void MTCNN::RunPNet()
{
    pnet_boxes.clear();
    // Scale sizes come from the original img_w and img_h, so the boxes are in the original pixels.
    // scaled_image is a smaller source that Detect has already normalised.
    for (float m : PyramidScales(false)) {
        const int hs = int(std::ceil(float(img_h) * m));
        const int ws = int(std::ceil(float(img_w) * m));
        ncnn::Mat in, prob, reg;
        ncnn::resize_bilinear(scaled_image, in, ws, hs);
        ForwardPNet(in, prob, reg);
        std::vector<Bbox> boxes;
        GenerateCandidates(prob, reg, boxes, m);
        // Each scale is suppressed on its own here; Detect suppresses the merged list again.
        Nms(boxes, nms_threshold[0], kNmsUnion);
        pnet_boxes.insert(pnet_boxes.end(), boxes.begin(), boxes.end());
    }
}

void MTCNN::RunRNet()
{
    rnet_boxes.clear();
    // The box is taken by value, so the new score and regression go only into rnet_boxes.
    for (Bbox box : pnet_boxes) {
        ncnn::Mat in;
        CropInput(box, 24, in);
        ncnn::Extractor ex = rnet.create_extractor();
        ex.set_light_mode(true);
        if (ex.input(kInputBlob, in) < 0) {
            // A box whose crop the extractor rejects is skipped rather than ending the stage.
            std::printf("---ex.input error...at line_%d\n", 286);
            continue;
        }
        ncnn::Mat prob, reg;
        ex.extract(kRnetProb, prob);
        ex.extract(kRnetReg, reg);
        const float p = OutputAt(prob, 1);
        // R-Net keeps the P-Net corners and replaces only the regression; RunLaterStages applies
        // it after suppression.
        if (p > threshold[1] && reg.w >= 4) {
            for (int k = 0; k < 4; ++k)
                box.regression[k] = reg[k];
            UpdateArea(box);
            box.score = p;
            rnet_boxes.push_back(box);
        }
    }
}

void MTCNN::RunONet()
{
    onet_boxes.clear();
    for (Bbox box : rnet_boxes) {
        // A box with no width or height would give an empty crop.
        if (box.x2 - box.x1 <= 0 || box.y2 - box.y1 <= 0)
            continue;
        ncnn::Mat in;
        CropInput(box, 48, in);
        ncnn::Extractor ex = onet.create_extractor();
        ex.set_light_mode(true);
        ex.input(kInputBlob, in);
        ncnn::Mat prob, reg, pts;
        ex.extract(kOnetProb, prob);
        ex.extract(kOnetReg, reg);
        ex.extract(kOnetLandmarks, pts);
        const float p = OutputAt(prob, 1);
        if (p > threshold[2] && reg.w >= 4 && pts.w >= 10) {
            for (int k = 0; k < 4; ++k)
                box.regression[k] = reg[k];
            UpdateArea(box);
            box.score = p;
            const float bw = float(box.x2 - box.x1);
            const float bh = float(box.y2 - box.y1);
            for (int k = 0; k < 5; ++k) {
                // Landmarks are fractions of the box O-Net was given. Example: x1 = 100, x2 = 200
                // and pts 0.3 give x = 130. The refinement that follows moves the box but not its
                // landmarks.
                box.landmarks[k] = float(box.x1) + bw * pts[k];
                box.landmarks[k + 5] = float(box.y1) + bh * pts[k + 5];
            }
            onet_boxes.push_back(box);
        }
    }
}

void MTCNN::SetImage(const ncnn::Mat& img)
{
    // Clearing pixels makes ResizePart and BlankFace use image.
    pixels = ncnn::PixelRows();
    image = img;
    img_w = img.w;
    img_h = img.h;
}

void MTCNN::SetPixels(const ncnn::PixelRows& picture)
{
    image.release();
    // The row pointers are copied, so BlankFace can move them without touching the caller's array.
    // A negative height copies none.
    pixel_rows.assign(picture.rows, picture.rows + std::max(picture.h, 0));
    pixels = picture;
    pixels.rows = pixel_rows.data();
    img_w = picture.w;
    img_h = picture.h;
}

void MTCNN::ForwardPNet(const ncnn::Mat& in, ncnn::Mat& prob, ncnn::Mat& reg)
{
    ncnn::Extractor ex = pnet.create_extractor();
    ex.set_light_mode(true);
    ex.input(kInputBlob, in);
    ex.extract(kPnetProb, prob);
    ex.extract(kPnetReg, reg);
}

bool MTCNN::DetectScale(float scale)
{
    const int hs = int(std::ceil(float(img_h) * scale));
    const int ws = int(std::ceil(float(img_w) * scale));
    ncnn::Mat in, prob, reg;
    // Unlike RunPNet, this reads the picture itself and normalises it at each scale.
    ResizePart(0, 0, img_w, img_h, in, ws, hs);
    in.substract_mean_normalize(mean, norm);
    ForwardPNet(in, prob, reg);

    pnet_boxes.clear();
    GenerateCandidates(prob, reg, pnet_boxes, scale);
    Nms(pnet_boxes, nms_threshold[0], kNmsUnion);
    return RunLaterStages();
}

bool MTCNN::RunLaterStages()
{
    if (pnet_boxes.empty())
        return false;
    RefineBoxes(pnet_boxes, img_h, img_w);
    pnet_boxes.erase(std::remove_if(pnet_boxes.begin(), pnet_boxes.end(),
                                    [](const Bbox& b) {
                                        // A box is kept only when it is more than 4 pixels wide
                                        // and tall: x1 = 10 keeps x2 = 15 and drops x2 = 14.
                                        return !(b.x1 + kMinRefinedSide < b.x2 && b.y1 + kMinRefinedSide < b.y2);
                                    }),
                     pnet_boxes.end());

    RunRNet();
    if (rnet_boxes.empty())
        return false;
    // R-Net boxes are suppressed before refinement, O-Net boxes after it, and the last pass uses
    // kNmsMin.
    Nms(rnet_boxes, nms_threshold[1], kNmsUnion);
    RefineBoxes(rnet_boxes, img_h, img_w);

    RunONet();
    if (onet_boxes.empty())
        return false;
    RefineBoxes(onet_boxes, img_h, img_w);
    Nms(onet_boxes, nms_threshold[2], kNmsMin);
    return true;
}

// Both searches drop their reference to the picture at the end, so that a
// caller may refill its buffer in place for the next call.
void MTCNN::DetectByScale(ncnn::Mat& img, std::vector<Bbox>& faces)
{
    SetImage(img);
    SearchScales(faces);
}

void MTCNN::DetectByScale(const ncnn::PixelRows& picture, std::vector<Bbox>& faces)
{
    SetPixels(picture);
    SearchScales(faces);
}

void MTCNN::SearchScales(std::vector<Bbox>& faces)
{
    // Scales run from the largest down, so the smallest faces are found first. The test stops the
    // search only after a scale has added faces.
    for (float m : PyramidScales(true)) {
        if (!DetectScale(m))
            continue;
        // Blank the faces so that larger scales do not find them again.
        for (const Bbox& b : onet_boxes)
            BlankFace(b);
        faces.insert(faces.end(), onet_boxes.begin(), onet_boxes.end());
        if (faces.size() > 5)
            break;
    }
    DropPicture();
}

void MTCNN::DetectLargestFace(ncnn::Mat& img, Bbox* face)
{
    if (!face)
        return;
    SetImage(img);
    SearchLargest(face);
}

void MTCNN::DetectLargestFace(const ncnn::PixelRows& picture, Bbox* face)
{
    if (!face)
        return;
    SetPixels(picture);
    SearchLargest(face);
}

void MTCNN::SearchLargest(Bbox* face)
{
    *face = Bbox();
    const std::vector<float> scales = PyramidScales(true);
    // The reversed order starts with the smallest scale, which finds the largest faces. front() is
    // the highest score, because Nms leaves the list sorted in descending order.
    for (auto it = scales.rbegin(); it != scales.rend(); ++it) {
        if (DetectScale(*it)) {
            *face = onet_boxes.front();
            break;
        }
    }
    DropPicture();
}

void MTCNN::DropPicture()
{
    // pixel_rows and blanked_rows are kept for reuse; SetPixels refills the row pointers on the
    // next call.
    image.release();
    pixels = ncnn::PixelRows();
}

void MTCNN::Detect(ncnn::Mat& img, std::vector<Bbox>& faces)
{
    SetImage(img);
    faces.clear();
    if (min_face <= 0) {
        scaled_image.release();
        return;
    }
    const float cell = float(min_det_size), face = float(min_face);
    // Example: 640x480 with min_face 120 gives a 64x48 scaled_image. Unlike the scale searches,
    // Detect keeps its picture reference afterwards.
    ncnn::resize_bilinear(img, scaled_image, int(std::ceil(float(img.w) * cell / face)),
                          int(std::ceil(float(img.h) * cell / face)));
    scaled_image.substract_mean_normalize(mean, norm);

    RunPNet();
    Nms(pnet_boxes, nms_threshold[0], kNmsUnion);
    if (RunLaterStages())
        faces = onet_boxes;
}

void MTCNN::DetectDownscaled(ncnn::Mat& img, std::vector<Bbox>& faces)
{
    if (min_face <= 0) {
        faces.clear();
        return;
    }
    // The factor maps min_face to 40 pixels: min_face 120 shrinks a 640x480 picture to 214x160.
    // The results are then scaled back by 3 and truncated.
    const float reduce = 40.f / float(min_face);
    ncnn::Mat small;
    ncnn::resize_bilinear(img, small, int(std::ceil(float(img.w) * reduce)), int(std::ceil(float(img.h) * reduce)));
    std::vector<Bbox> found;
    Detect(small, found);
    const float grow = float(min_face) / 40.f;
    for (Bbox& b : found) {
        b.x1 = int(float(b.x1) * grow);
        b.y1 = int(float(b.y1) * grow);
        b.x2 = int(float(b.x2) * grow);
        b.y2 = int(float(b.y2) * grow);
        UpdateArea(b);
        for (float& v : b.landmarks)
            v *= grow;
    }
    faces = found;
}

void MTCNN::DetectInRegions(ncnn::Mat& img, std::vector<Bbox>& faces, const std::vector<MtcnnRegion>& regions)
{
    for (const MtcnnRegion& r : regions) {
        ncnn::Mat crop;
        // Each region is cut out of the picture and searched on its own. The boxes stay in the
        // crop's own pixels, with no region offset added, and are appended to faces, which is not
        // cleared.
        ncnn::copy_cut_border(img, crop, r.top, img.h - r.bottom, r.left, img.w - r.right);
        std::vector<Bbox> found;
        Detect(crop, found);
        faces.insert(faces.end(), found.begin(), found.end());
    }
}
