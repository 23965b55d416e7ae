// Face detection on packed pictures with the MTCNN cascade on the CPU.

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "nnie_face_detector.h"

namespace {

// Faces of a multi-face picture whose eyes are this close or closer are dropped.
constexpr int kMinEyeDistance = 34;

void FinishRecord(FaceResult& r)
{
    r.pose_score = EstimatePoseScore(r);
    r.eye_distance = EyeDistance(r);
}

} // namespace

void BboxToFaceResult(const Bbox& box, FaceResult& r)
{
    r.id = 0;
    r.x = box.x1;
    r.y = box.y1;
    r.w = box.x2 - box.x1;
    r.h = box.y2 - box.y1;
    for (int k = 0; k < 5; ++k) {
        r.landmarks[k][0] = SvpSaturateInt(box.landmarks[k]);
        r.landmarks[k][1] = SvpSaturateInt(box.landmarks[5 + k]);
    }
    r.det_score = ScorePercent(box.score);
}

namespace {

// Sum of the four asymmetry terms of landmarks normalised by the face width:
// nose against the eyes' and the mouth's middles, eye distance against the
// nose's depth (expected 1.76) and mouth width against its depth below the
// nose (expected 1.42).
float Asymmetry(const float (&lx)[5], const float (&ly)[5])
{
    const double a1 = std::fabs(double(lx[0] + lx[1]) - 2.0 * lx[2]) / double(lx[0] + lx[1]);
    const float a2 = std::fabs((lx[3] + lx[4]) - 2 * lx[2]) / (lx[3] + lx[4]);
    const float a3 = std::fabs((lx[1] - lx[0]) / (ly[2] - (ly[0] + ly[1]) / 2) - 1.76f) / 1.76f;
    const float a4 = std::fabs((lx[4] - lx[3]) / ((ly[3] + ly[4]) / 2 - ly[2]) - 1.42f) / 1.42f;
    return float(a1) + a2 + a3 + a4;
}

} // namespace

float EstimatePoseAsymmetry(const Bbox& box)
{
    const float w = float(box.x2 - box.x1);
    float lx[5], ly[5];
    for (int k = 0; k < 5; ++k) {
        lx[k] = (box.landmarks[k] - float(box.x1)) / w;
        ly[k] = (box.landmarks[5 + k] - float(box.y1)) / w;
    }
    return Asymmetry(lx, ly);
}

unsigned char EstimatePoseScore(FaceResult r)
{
    if (r.w == 0)
        return 0;
    const float w = float(r.w);
    float lx[5], ly[5];
    for (int k = 0; k < 5; ++k) {
        lx[k] = (float(r.landmarks[k][0]) - float(r.x)) / w;
        ly[k] = (float(r.landmarks[k][1]) - float(r.y)) / w;
    }
    float s = Asymmetry(lx, ly);
    if (std::isnan(s))
        return 0; // a degenerate layout has no pose
    s = std::min(std::max(s, 0.f), 4.f);
    const int score = int(100.0 - 25.0 * double(s));
    return static_cast<unsigned char>(std::min(std::max(score, 0), 100));
}

bool NNIE_FaceDetector::ImageToRows(const Img_Packed* image, const Img_Border* border, ncnn::PixelRows& picture)
{
    bool swap_rb;
    switch (image->format) {
    case IMG_PACKED_RGB:
        swap_rb = false;
        break;
    case IMG_PACKED_BGR:
    case IMG_PACKED_NO_PIXELS:
        swap_rb = true;
        break;
    default:
        std::puts("Detector Only support RGB or BGR image");
        m_lastError = FACE_ERR_FORMAT;
        return false;
    }
    picture = ncnn::PixelRows();
    if (image->format == IMG_PACKED_NO_PIXELS)
        return true; // accepted, but nothing to search
    // The host's picture and border are outside input: refuse what would
    // read past the pixels or leave nothing to search.
    const int64_t w = image->width, h = image->height;
    if (image->data == nullptr || w <= 0 || h <= 0 || w * h > INT_MAX / 3) { // w * h fits, w * h * 3 may not
        m_lastError = FACE_ERR_NOT_READY_OR_NO_FACE;
        return false;
    }
    int top = 0, bottom = 0, left = 0, right = 0;
    if (border != nullptr) {
        if (border->left < 0 || border->top < 0 || border->right < 0 || border->bottom < 0 ||
            int64_t(border->left) + border->right >= w || int64_t(border->top) + border->bottom >= h) {
            m_lastError = FACE_ERR_NOT_READY_OR_NO_FACE;
            return false;
        }
        top = border->top;
        bottom = border->bottom;
        left = border->left;
        right = border->right;
    }
    // The cascade reads the pixels inside the border in place, through a
    // table of row starts kept from the last call.
    const size_t stride = size_t(w) * 3;
    picture.w = int(w) - left - right;
    picture.h = int(h) - top - bottom;
    if (swap_rb) {
        picture.order[0] = 2;
        picture.order[2] = 0;
    }
    m_rows.resize(size_t(picture.h));
    for (int y = 0; y < picture.h; ++y)
        m_rows[size_t(y)] = image->data + stride * size_t(top + y) + size_t(left) * 3;
    picture.rows = m_rows.data();
    return true;
}

bool NNIE_FaceDetector::PreparePicture(const Img_Packed* image, const Img_Border* border, ncnn::PixelRows& picture)
{
    if (!m_initialised || m_mtcnn == nullptr || image == nullptr) {
        m_lastError = FACE_ERR_NOT_READY_OR_NO_FACE;
        return false;
    }
    m_mtcnn->UsePictureSettings(image->width, image->height);
    if (!ImageToRows(image, border, picture))
        return false;
    if (picture.rows == nullptr) {
        m_lastError = FACE_ERR_NOT_READY_OR_NO_FACE;
        return false;
    }
    return true;
}

int NNIE_FaceDetector::DoDetect(const Img_Packed* image, const Img_Border* border, std::list<FaceResult>& faces)
{
    faces.clear();
    ncnn::PixelRows picture;
    if (!PreparePicture(image, border, picture))
        return 0;
    std::vector<Bbox> boxes;
    m_mtcnn->DetectByScale(picture, boxes);
    for (const Bbox& box : boxes) {
        FaceResult r;
        std::memset(&r, 0, sizeof r);
        BboxToFaceResult(box, r);
        FinishRecord(r);
        faces.push_back(r);
    }
    if (boxes.empty())
        m_lastError = FACE_ERR_NOT_READY_OR_NO_FACE;
    if (faces.size() > 1)
        faces.remove_if([](const FaceResult& r) { return r.eye_distance <= kMinEyeDistance; });
    return int(faces.size());
}

int NNIE_FaceDetector::DoDetectLargestFace(const Img_Packed* image, const Img_Border* border, FaceResult* face)
{
    if (face == nullptr) {
        m_lastError = FACE_ERR_NOT_READY_OR_NO_FACE;
        return 0;
    }
    std::memset(face, 0, sizeof *face);
    ncnn::PixelRows picture;
    if (!PreparePicture(image, border, picture))
        return 0;
    Bbox box;
    m_mtcnn->DetectLargestFace(picture, &box);
    if (box.score > 0.5f) {
        BboxToFaceResult(box, *face);
        FinishRecord(*face);
        return 1;
    }
    m_lastError = FACE_ERR_NOT_READY_OR_NO_FACE;
    return 0;
}
