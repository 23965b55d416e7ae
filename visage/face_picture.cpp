// Face detection on packed pictures with the MTCNN cascade on the CPU.

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

#include "face_picture.h"
#include "nnie_face_detector.h"

namespace {

// Faces of a multi-face picture whose eyes are this close or closer are dropped.
constexpr int kMinEyeDistance = 34;
// Pictures larger than this either way use the stricter settings.
constexpr int kSmallPicture = 512;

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

namespace {

using RowFn = void (*)(const unsigned char*, int, float*, float*, float*);

// Converts pixels [from, n) of one packed row into three float rows.
void PlainRow(const unsigned char* s, int from, int n, float* p0, float* p1, float* p2)
{
    for (int x = from; x < n; ++x) {
        p0[x] = s[3 * x];
        p1[x] = s[3 * x + 1];
        p2[x] = s[3 * x + 2];
    }
}

void PlainRowAll(const unsigned char* s, int n, float* p0, float* p1, float* p2)
{
    PlainRow(s, 0, n, p0, p1, p2);
}

#if defined(__x86_64__)
void Sse2Row(const unsigned char* s, int n, float* p0, float* p1, float* p2)
{
    int x = 0;
    // Four pixels a step from one 16-byte load, which stays inside the row
    // while two more pixels follow.
    const __m128i zero = _mm_setzero_si128();
    for (; x + 6 <= n; x += 4) {
        __m128i bytes;
        std::memcpy(&bytes, s + 3 * x, sizeof bytes);
        const __m128i words = _mm_unpacklo_epi8(bytes, zero);
        const __m128 v0 = _mm_cvtepi32_ps(_mm_unpacklo_epi16(words, zero)); // bytes 0-3
        const __m128 v1 = _mm_cvtepi32_ps(_mm_unpackhi_epi16(words, zero)); // bytes 4-7
        const __m128 v2 = _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpackhi_epi8(bytes, zero), zero)); // 8-11
        // Channel 0 takes bytes 0, 3, 6, 9; channel 1 bytes 1, 4, 7, 10; channel 2 bytes 2, 5, 8, 11.
        const __m128 c0 = _mm_shuffle_ps(v0, _mm_shuffle_ps(v1, v2, _MM_SHUFFLE(1, 1, 2, 2)), _MM_SHUFFLE(2, 0, 3, 0));
        const __m128 c1 = _mm_shuffle_ps(_mm_shuffle_ps(v0, v1, _MM_SHUFFLE(0, 0, 1, 1)),
                                         _mm_shuffle_ps(v1, v2, _MM_SHUFFLE(2, 2, 3, 3)), _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 c2 = _mm_shuffle_ps(_mm_shuffle_ps(v0, v1, _MM_SHUFFLE(1, 1, 2, 2)), v2, _MM_SHUFFLE(3, 0, 2, 0));
        _mm_storeu_ps(p0 + x, c0);
        _mm_storeu_ps(p1 + x, c1);
        _mm_storeu_ps(p2 + x, c2);
    }
    PlainRow(s, x, n, p0, p1, p2);
}
#endif

#if defined(__x86_64__)
// Eight pixels a step from the 24 bytes of two 16-byte loads at bytes 0 and
// 8, so no load passes the row's last pixel. The byte shuffles gather
// channels 0 and 1 into one register and channel 2 into another; a small
// picture is bound by the float stores, which are a quarter of Sse2Row's.
__attribute__((target("avx2"))) void Avx2Row(const unsigned char* s, int n, float* p0, float* p1, float* p2)
{
    const __m128i first01 = _mm_setr_epi8(0, 3, 6, 9, 12, 15, -1, -1, 1, 4, 7, 10, 13, -1, -1, -1);
    const __m128i second01 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 10, 13, -1, -1, -1, -1, -1, 8, 11, 14);
    const __m128i first2 = _mm_setr_epi8(2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i second2 = _mm_setr_epi8(-1, -1, -1, -1, -1, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1);
    int x = 0;
    for (; x + 8 <= n; x += 8) {
        __m128i a, b;
        std::memcpy(&a, s + 3 * x, sizeof a);
        std::memcpy(&b, s + 3 * x + 8, sizeof b);
        const __m128i c01 = _mm_or_si128(_mm_shuffle_epi8(a, first01), _mm_shuffle_epi8(b, second01));
        const __m128i c2 = _mm_or_si128(_mm_shuffle_epi8(a, first2), _mm_shuffle_epi8(b, second2));
        _mm256_storeu_ps(p0 + x, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(c01)));
        _mm256_storeu_ps(p1 + x, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(c01, 8))));
        _mm256_storeu_ps(p2 + x, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(c2)));
    }
    // GCC leaves out its own vzeroupper when the tail below becomes a jump;
    // the cascade's SSE code that follows must not start with dirty upper halves.
    _mm256_zeroupper();
    PlainRow(s, x, n, p0, p1, p2);
}
#endif

#if defined(__ARM_NEON)
// Eight pixels a step: the structure load splits the channels.
void NeonRow(const unsigned char* s, int n, float* p0, float* p1, float* p2)
{
    float* const planes[3] = {p0, p1, p2};
    int x = 0;
    for (; x + 8 <= n; x += 8) {
        const uint8x8x3_t px = vld3_u8(s + 3 * x);
        for (int q = 0; q < 3; ++q) {
            const uint16x8_t wide = vmovl_u8(px.val[q]);
            vst1q_f32(planes[q] + x, vcvtq_f32_u32(vmovl_u16(vget_low_u16(wide))));
            vst1q_f32(planes[q] + x + 4, vcvtq_f32_u32(vmovl_u16(vget_high_u16(wide))));
        }
    }
    PlainRow(s, x, n, p0, p1, p2);
}
#endif

RowFn RowKernel(PlanesKernel kernel)
{
    switch (kernel) {
#if defined(__x86_64__)
    case PlanesKernel::kSse2:
        return Sse2Row;
#endif
#if defined(__x86_64__)
    case PlanesKernel::kAvx2:
        return Avx2Row;
#endif
#if defined(__ARM_NEON)
    case PlanesKernel::kNeon:
        return NeonRow;
#endif
    default:
        return PlainRowAll;
    }
}

} // namespace

PlanesKernel BestPlanesKernel()
{
#if defined(__x86_64__)
    static const PlanesKernel best = __builtin_cpu_supports("avx2") ? PlanesKernel::kAvx2 : PlanesKernel::kSse2;
    return best;
#elif defined(__ARM_NEON)
    return PlanesKernel::kNeon;
#else
    return PlanesKernel::kPlain;
#endif
}

void PackedToPlanesWith(PlanesKernel kernel, const unsigned char* pixels, size_t stride, bool swap_rb, int w, int h,
                        ncnn::Mat& mat)
{
    mat.create(w, h, 3);
    if (mat.empty())
        return;
    const RowFn row = RowKernel(kernel);
    for (int y = 0; y < h; ++y) {
        float* p0 = mat.data + size_t(w) * size_t(y);
        float* p1 = p0 + mat.cstep;
        float* p2 = p1 + mat.cstep;
        if (swap_rb)
            std::swap(p0, p2);
        row(pixels + stride * size_t(y), w, p0, p1, p2);
    }
}

void PackedToPlanes(const unsigned char* pixels, size_t stride, bool swap_rb, int w, int h, ncnn::Mat& mat)
{
    PackedToPlanesWith(BestPlanesKernel(), pixels, stride, swap_rb, w, h, mat);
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
    if (image->data == nullptr || w <= 0 || h <= 0 || w * h * 3 > INT_MAX) {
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
    if (image->width > kSmallPicture || image->height > kSmallPicture) {
        m_mtcnn->SetThresholds(0.9f, 0.8f, 0.8f);
        m_mtcnn->SetMinFaceSize(120);
    } else {
        m_mtcnn->SetThresholds(0.7f, 0.8f, 0.8f);
        m_mtcnn->SetMinFaceSize(40);
    }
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
