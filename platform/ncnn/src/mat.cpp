/*
 * Holds float tensors of one to three dimensions, with each channel plane starting cstep floats
 * after the previous one. Owned memory is 64-byte aligned, held through the shared storage_ and
 * freed with std::free; wrapped external memory and channel views hold no storage at all. Around
 * the Mat sit pixel conversion, mean and norm scaling, a bilinear resize that serves both Mats and
 * cropped interleaved pixel rows through one plane routine, and a border cut. The functions that
 * produce a new Mat build it in a local Mat, move it into dst only once it is complete, and
 * release dst on any failure.
 */
#include "mat.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace ncnn {

namespace {

// Alignment of every owned buffer. aligned_alloc also needs the byte size to be a multiple of it,
// hence the rounding in allocate.
constexpr size_t kAlign = 64;

struct FreeDeleter {
    void operator()(float* p) const { std::free(p); }
};

// For example, 10 floats round up to 12, and 12 stays 12.
size_t align_floats(size_t n)
{
    // Channel starts on 16-byte boundaries: round to a multiple of 4 floats.
    return (n + 3) & ~static_cast<size_t>(3);
}

} // namespace

Mat::Mat(int w_) { create(w_); }
Mat::Mat(int w_, int h_) { create(w_, h_); }
Mat::Mat(int w_, int h_, int c_) { create(w_, h_, c_); }

// Wraps caller memory as a dense three-dimensional Mat without owning it. storage_ stays empty, so
// the caller keeps the memory alive and frees it. A null pointer or a non-positive size leaves the
// Mat empty.
Mat::Mat(int w_, int h_, int c_, float* external)
{
    if (external == nullptr || w_ <= 0 || h_ <= 0 || c_ <= 0)
        return;
    data = external;
    dims = 3;
    w = w_;
    h = h_;
    c = c_;
    cstep = static_cast<size_t>(w_) * h_;
}

// Takes over the storage and leaves the source as an empty Mat.
Mat::Mat(Mat&& o) noexcept
    : data(o.data), dims(o.dims), w(o.w), h(o.h), c(o.c), cstep(o.cstep), storage_(std::move(o.storage_))
{
    o.data = nullptr;
    o.dims = o.w = o.h = o.c = 0;
    o.cstep = 0;
}

Mat& Mat::operator=(Mat&& o) noexcept
{
    if (this != &o) {
        storage_ = std::move(o.storage_);
        data = o.data;
        dims = o.dims;
        w = o.w;
        h = o.h;
        c = o.c;
        cstep = o.cstep;
        o.data = nullptr;
        o.dims = o.w = o.h = o.c = 0;
        o.cstep = 0;
    }
    return *this;
}

void Mat::create(int w_) { allocate(1, w_, 1, 1); }
void Mat::create(int w_, int h_) { allocate(2, w_, h_, 1); }
void Mat::create(int w_, int h_, int c_) { allocate(3, w_, h_, c_); }

void Mat::allocate(int dims_, int w_, int h_, int c_)
{
    // The buffer is reused when the shape is unchanged and this Mat alone holds it. Otherwise the
    // old buffer is let go before the new size is checked, so any failure below leaves the Mat
    // empty.
    if (dims == dims_ && w == w_ && h == h_ && c == c_ && storage_ && storage_.use_count() == 1)
        return;
    release();
    if (w_ <= 0 || h_ <= 0 || c_ <= 0)
        return;
    size_t plane = static_cast<size_t>(w_) * static_cast<size_t>(h_);
    // Only three-dimensional Mats pad each plane to a multiple of four floats; with one or two
    // dims the step is the dense plane.
    size_t step = dims_ == 3 ? align_floats(plane) : plane;
    const size_t max_floats = std::numeric_limits<size_t>::max() / sizeof(float) / 2;
    // Keeps step × c under half of the floats size_t can count, so the byte count below can't
    // wrap.
    if (step > max_floats / static_cast<size_t>(c_))
        return;
    size_t bytes = step * static_cast<size_t>(c_) * sizeof(float);
    // For example, 3 planes of 10 floats give a step of 12 and 144 bytes, which round up to 192.
    bytes = (bytes + kAlign - 1) & ~(kAlign - 1);
    float* p = static_cast<float*>(std::aligned_alloc(kAlign, bytes));
    if (p == nullptr)
        return;
    storage_.reset(p, FreeDeleter());
    data = p;
    dims = dims_;
    w = w_;
    h = h_;
    c = c_;
    cstep = step;
}

void Mat::release()
{
    storage_.reset();
    data = nullptr;
    dims = w = h = c = 0;
    cstep = 0;
}

namespace detail {
bool sole_owner(const Mat& m)
{
    // True only for owned storage with a single holder, seen from its start. An empty Mat, wrapped
    // external memory and a channel view all give false.
    return m.storage_ && m.storage_.use_count() == 1 && m.data == m.storage_.get();
}
} // namespace detail

Mat Mat::clone() const
{
    Mat m;
    if (empty())
        return m;
    m.allocate(dims, w, h, c);
    if (m.empty())
        return m;
    // Equal steps mean the same layout, so one copy moves everything. A wrapped source has a dense
    // step, which differs from the new aligned step whenever w × h is not a multiple of four.
    if (m.cstep == cstep) {
        std::memcpy(m.data, data, total() * sizeof(float));
    } else {
        // Wrapped memory is dense; the copy gets aligned channel steps.
        const size_t plane = static_cast<size_t>(w) * h;
        for (int q = 0; q < c; q++)
            std::memcpy(m.data + m.cstep * q, data + cstep * q, plane * sizeof(float));
    }
    return m;
}

void Mat::fill(float v)
{
    if (data != nullptr)
        std::fill(data, data + total(), v);
}

Mat Mat::channel(int q)
{
    Mat m;
    if (data == nullptr || q < 0 || q >= c)
        return m;
    // The view points into this Mat's data but takes no share of storage_. It is valid only while
    // this Mat keeps its memory, and sole_owner is false for it.
    m.data = data + cstep * static_cast<size_t>(q);
    m.dims = dims == 3 ? 2 : dims;
    m.w = w;
    m.h = h;
    m.c = 1;
    m.cstep = static_cast<size_t>(w) * h;
    return m;
}

const Mat Mat::channel(int q) const
{
    return const_cast<Mat*>(this)->channel(q);
}

Mat Mat::from_pixels(const unsigned char* pixels, int type, int w, int h)
{
    Mat m;
    if (pixels == nullptr || w <= 0 || h <= 0)
        return m;
    // The low bits name the source layout and the shifted bits the wanted one; a target of 0 keeps
    // the source order.
    const int from = type & PIXEL_FORMAT_MASK;
    const int to = (type & PIXEL_CONVERT_MASK) >> PIXEL_CONVERT_SHIFT;
    // Source channel feeding each output channel.
    int order[3] = {0, 1, 2};
    int in_channels = 3;
    int out_channels = 3;
    // Gray converts only to itself, and any pairing not listed here returns an empty Mat.
    if (from == PIXEL_GRAY && to == 0) {
        in_channels = out_channels = 1;
    } else if ((from == PIXEL_RGB || from == PIXEL_BGR) && (to == 0 || to == from)) {
        // Keeps the source order.
    } else if ((from == PIXEL_RGB && to == PIXEL_BGR) || (from == PIXEL_BGR && to == PIXEL_RGB)) {
        // Swapping RGB and BGR reverses the order: output channel 0 reads byte 2 of each pixel and
        // channel 2 reads byte 0.
        order[0] = 2;
        order[2] = 0;
    } else {
        return m;
    }
    m.create(w, h, out_channels);
    if (m.empty())
        return m;
    const size_t n = static_cast<size_t>(w) * h;
    for (int q = 0; q < out_channels; q++) {
        float* dst = m.data + m.cstep * q;
        const unsigned char* src = pixels + order[q];
        // Pixels are interleaved with no row padding, so source byte i × in_channels + order[q]
        // becomes value i of plane q.
        for (size_t i = 0; i < n; i++)
            dst[i] = src[i * in_channels];
    }
    return m;
}

void Mat::substract_mean_normalize(const float* mean_vals, const float* norm_vals)
{
    if (empty())
        return;
    const size_t n = static_cast<size_t>(w) * h;
    for (int q = 0; q < c; q++) {
        float* p = data + cstep * q;
        // Either array may be null. A given array needs one entry per channel, and with both
        // present each value becomes (p − mean) × norm.
        const float mean = mean_vals ? mean_vals[q] : 0.f;
        const float norm = norm_vals ? norm_vals[q] : 1.f;
        if (mean_vals && norm_vals) {
            for (size_t i = 0; i < n; i++)
                p[i] = (p[i] - mean) * norm;
        } else if (mean_vals) {
            for (size_t i = 0; i < n; i++)
                p[i] = p[i] - mean;
        } else if (norm_vals) {
            for (size_t i = 0; i < n; i++)
                p[i] = p[i] * norm;
        }
    }
}

namespace {

struct LinearTap {
    int i0;
    int i1;
    float a0;
    float a1;
};

// Source taps of each destination index with half-pixel centres, clamped at the edges.
void linear_taps(int src_len, int dst_len, LinearTap* taps)
{
    const double scale = static_cast<double>(src_len) / dst_len;
    for (int d = 0; d < dst_len; d++) {
        // For example, going from 4 samples to 2 the scale is 2: d 0 maps to 0.5, giving taps 0
        // and 1 at weight 0.5 each, and d 1 maps to 2.5, giving taps 2 and 3. Going from 2 to 4, d
        // 0 maps to −0.25 and is clamped to tap 0 with weight 1.
        float f = static_cast<float>((d + 0.5) * scale - 0.5);
        int s = static_cast<int>(std::floor(f));
        f -= static_cast<float>(s);
        if (s < 0) {
            s = 0;
            f = 0.f;
        }
        // At or past the last sample, both taps are the last sample with all weight on the first,
        // so no read passes src_len − 1.
        if (s >= src_len - 1) {
            s = src_len - 1;
            f = 0.f;
        }
        taps[d].i0 = s;
        taps[d].i1 = std::min(s + 1, src_len - 1);
        taps[d].a0 = 1.f - f;
        taps[d].a1 = f;
    }
}

// Bilinear resize of a c-plane source of src_w x src_h to w x h; row_pass(q,
// i, xt, r) writes the horizontal pass of source row i of plane q into r.
template <class RowPass>
void resize_planes(int src_w, int src_h, int dims, int c, Mat& dst, int w, int h, RowPass row_pass)
{
    // Allocated without exceptions. Any failure here, or of the output Mat, releases dst and
    // returns.
    std::unique_ptr<LinearTap[]> xt(new (std::nothrow) LinearTap[w]);
    std::unique_ptr<LinearTap[]> yt(new (std::nothrow) LinearTap[h]);
    std::unique_ptr<float[]> rows(new (std::nothrow) float[2 * static_cast<size_t>(w)]);
    Mat out;
    if (dims == 3)
        out.create(w, h, c);
    else
        out.create(w, h);
    if (!xt || !yt || !rows || out.empty()) {
        dst.release();
        return;
    }
    linear_taps(src_w, w, xt.get());
    linear_taps(src_h, h, yt.get());
    float* r0 = rows.get();
    float* r1 = rows.get() + w;
    for (int q = 0; q < c; q++) {
        float* d = out.data + out.cstep * q;
        // These record the source rows whose horizontal pass r0 and r1 hold, with −1 for none.
        // They reset for each plane because the cached rows belong to plane q.
        int have0 = -1;
        int have1 = -1;
        for (int y = 0; y < h; y++) {
            const LinearTap& ty = yt[y];
            // Horizontal pass of the two source rows, reused while y walks within them.
            if (have0 != ty.i0) {
                // When y moves down one source row, the old second row becomes the first, so
                // swapping the buffers saves a pass. For example, going from rows 0 and 1 to rows
                // 1 and 2 computes only row 2.
                if (have1 == ty.i0) {
                    std::swap(r0, r1);
                    have0 = ty.i0;
                    have1 = -1;
                } else {
                    row_pass(q, ty.i0, xt.get(), r0);
                    have0 = ty.i0;
                }
            }
            if (have1 != ty.i1) {
                row_pass(q, ty.i1, xt.get(), r1);
                have1 = ty.i1;
            }
            float* dr = d + static_cast<size_t>(w) * y;
            for (int x = 0; x < w; x++)
                dr[x] = r0[x] * ty.a0 + r1[x] * ty.a1;
        }
    }
    // dst is written only here, after the whole result is built.
    dst = std::move(out);
}

} // namespace

void resize_bilinear(const Mat& src, Mat& dst, int w, int h)
{
    if (src.empty() || src.dims < 2 || w <= 0 || h <= 0) {
        dst.release();
        return;
    }
    // At the same size the source is copied instead of resampled, giving the result aligned
    // storage of its own.
    if (src.w == w && src.h == h) {
        dst = src.clone();
        return;
    }
    resize_planes(src.w, src.h, src.dims, src.c, dst, w, h, [&](int q, int i, const LinearTap* xt, float* r) {
        const float* sr = src.data + src.cstep * q + static_cast<size_t>(src.w) * i;
        for (int x = 0; x < w; x++)
            r[x] = sr[xt[x].i0] * xt[x].a0 + sr[xt[x].i1] * xt[x].a1;
    });
}

void resize_bilinear(const PixelRows& src, int left, int top, int cw, int ch, Mat& dst, int w, int h)
{
    // The crop of cw × ch at left, top must lie inside the source image; the result always has
    // three planes.
    if (src.rows == nullptr || w <= 0 || h <= 0 || left < 0 || top < 0 || cw <= 0 || ch <= 0 ||
        cw > src.w - left || ch > src.h - top) {
        dst.release();
        return;
    }
    // The bytes converted to float are the planes' values, and the sums are
    // the float resize's in the same order, so the results match bit for bit.
    resize_planes(cw, ch, 3, 3, dst, w, h, [&](int q, int i, const LinearTap* xt, float* r) {
        // The row pointer gives the row; within it each pixel takes three bytes, and src.order[q]
        // picks the byte for output plane q.
        const unsigned char* sr = src.rows[top + i] + 3 * static_cast<size_t>(left) + src.order[q];
        for (int x = 0; x < w; x++)
            r[x] = static_cast<float>(sr[3 * xt[x].i0]) * xt[x].a0 + static_cast<float>(sr[3 * xt[x].i1]) * xt[x].a1;
    });
}

void copy_cut_border(const Mat& src, Mat& dst, int top, int bottom, int left, int right)
{
    if (src.empty() || src.dims < 2 || top < 0 || bottom < 0 || left < 0 || right < 0) {
        dst.release();
        return;
    }
    // Computed in 64 bits, so large borders can't overflow before the sign check.
    const int64_t ow = static_cast<int64_t>(src.w) - left - right;
    const int64_t oh = static_cast<int64_t>(src.h) - top - bottom;
    if (ow <= 0 || oh <= 0) {
        dst.release();
        return;
    }
    Mat out;
    if (src.dims == 3)
        out.create(static_cast<int>(ow), static_cast<int>(oh), src.c);
    else
        out.create(static_cast<int>(ow), static_cast<int>(oh));
    if (out.empty()) {
        dst.release();
        return;
    }
    for (int q = 0; q < src.c; q++) {
        // Skips top rows and left columns of the source plane; each output row is a contiguous run
        // of out.w floats.
        const float* s = src.data + src.cstep * q + static_cast<size_t>(src.w) * top + left;
        float* d = out.data + out.cstep * q;
        for (int y = 0; y < out.h; y++)
            std::memcpy(d + static_cast<size_t>(out.w) * y, s + static_cast<size_t>(src.w) * y,
                        static_cast<size_t>(out.w) * sizeof(float));
    }
    dst = std::move(out);
}

} // namespace ncnn
