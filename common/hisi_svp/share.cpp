// Face box utilities, the fixed-point exponential, and image and blob resizes.

#include "share.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "SvpSampleCom.h"
#include "mpi_ive.h"
#include "mpi_sys.h"
#include "zylnnie.h"

namespace {

// Prefix for the SVP_SAMPLE_REPORT message in ive_mallocMem_000000000000.
const char kSharePath[] = "common/hisi_svp/share";

// exp(k x 16^row / 4096) and exp(-k x 16^row / 4096) to six significant
// digits. The top row saturates where a float would overflow or underflow.
const float kExpPositive[5][16] = {
    {1.0f, 1.00024f, 1.00049f, 1.00073f, 1.00098f, 1.00122f, 1.00147f, 1.00171f, 1.00196f, 1.0022f, 1.00244f,
     1.00269f, 1.00293f, 1.00318f, 1.00342f, 1.00367f},
    {1.0f, 1.00391f, 1.00784f, 1.01179f, 1.01575f, 1.01972f, 1.02371f, 1.02772f, 1.03174f, 1.03578f, 1.03984f,
     1.04391f, 1.04799f, 1.05209f, 1.05621f, 1.06034f},
    {1.0f, 1.06449f, 1.13315f, 1.20623f, 1.28403f, 1.36684f, 1.45499f, 1.54883f, 1.64872f, 1.75505f, 1.86825f,
     1.98874f, 2.117f, 2.25353f, 2.39888f, 2.55359f},
    {1.0f, 2.71828f, 7.38906f, 20.0855f, 54.5981f, 148.413f, 403.429f, 1096.63f, 2980.96f, 8103.08f, 22026.5f,
     59874.1f, 162755.0f, 442413.0f, 1.2026e6f, 3.26902e6f},
    {1.0f, 8.88611e6f, 7.8963e13f, 7.01674e20f, 6.23515e27f, 5.54062e34f, 5.54062e34f, 5.54062e34f, 5.54062e34f,
     5.54062e34f, 5.54062e34f, 5.54062e34f, 5.54062e34f, 5.54062e34f, 5.54062e34f, 5.54062e34f},
};
// QuickExp reads this table for negative arguments, in the same row and digit layout as
// kExpPositive.
const float kExpNegative[5][16] = {
    {1.0f, 0.999756f, 0.999512f, 0.999268f, 0.999024f, 0.99878f, 0.998536f, 0.998292f, 0.998049f, 0.997805f,
     0.997562f, 0.997318f, 0.997075f, 0.996831f, 0.996588f, 0.996345f},
    {1.0f, 0.996101f, 0.992218f, 0.98835f, 0.984496f, 0.980658f, 0.976835f, 0.973027f, 0.969233f, 0.965455f,
     0.961691f, 0.957941f, 0.954207f, 0.950487f, 0.946781f, 0.94309f},
    {1.0f, 0.939413f, 0.882497f, 0.829029f, 0.778801f, 0.731616f, 0.687289f, 0.645649f, 0.606531f, 0.569783f,
     0.535261f, 0.502832f, 0.472367f, 0.443747f, 0.416862f, 0.391606f},
    {1.0f, 0.367879f, 0.135335f, 0.0497871f, 0.0183156f, 0.00673795f, 0.00247875f, 0.000911882f, 0.000335463f,
     0.00012341f, 4.53999e-5f, 1.67017e-5f, 6.14421e-6f, 2.26033e-6f, 8.31529e-7f, 3.05902e-7f},
    {1.0f, 1.12535e-7f, 1.26642e-14f, 1.42516e-21f, 1.60381e-28f, 1.80485e-35f, 2.03048e-42f, 0.0f, 0.0f, 0.0f,
     0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
};

// Squares one box as Bbox2Square does.
void SquareBox(FaceInfo& box)
{
    // The side is the larger of the width and height without +1; the shorter direction grows
    // equally on both sides. (10, 20, 30, 60) has w = 20 and h = 40, and becomes (0, 20, 40, 60).
    const float w = box.x2 - box.x1;
    const float h = box.y2 - box.y1;
    const float side = std::max(w, h);
    box.x1 = static_cast<float>(box.x1 + (static_cast<double>(w) - side) / 2);
    box.y1 = static_cast<float>(box.y1 + (static_cast<double>(h) - side) / 2);
    // x2 and y2 come from the untruncated x1 and y1, which are truncated only afterwards: x1 = 2.5
    // with side 10 gives x2 = 12 and x1 = 2.
    box.x2 = std::trunc(box.x1 + side);
    box.y2 = std::trunc(box.y1 + side);
    box.x1 = std::trunc(box.x1);
    box.y1 = std::trunc(box.y1);
}

void RegressBox(FaceInfo& box, int type)
{
    // Type 1 measures plain differences; every other type adds 1.
    const float e = type == 1 ? 0.0f : 1.0f;
    const float w = box.x2 - box.x1 + e;
    const float h = box.y2 - box.y1 + e;
    // Offsets are fractions of the size: reg[0] = 0.1 with w = 100 moves x1 by 10.
    box.x1 += box.reg[0] * w;
    box.y1 += box.reg[1] * h;
    box.x2 += box.reg[2] * w;
    box.y2 += box.reg[3] * h;
}

// Image `index` of an 8-bit planar blob (1 or 3 channels) as an engine image.
bool BlobImage(const hiSVP_BLOB_S* blob, unsigned index, IVE_IMAGE_S* image)
{
    // Only 8-bit blobs of 1 or 3 channels are accepted; otherwise the function returns false and
    // leaves image untouched.
    if (blob == nullptr || blob->enType != SVP_BLOB_TYPE_U8)
        return false;
    const unsigned chn = blob->unShape.stWhc.u32Chn;
    if (chn != 1 && chn != 3)
        return false;
    // Planes are stored back to back at stride x height bytes, and each image owns chn planes.
    // With stride 64, height 48 and 3 channels, image 1 starts at 9216. The arithmetic is in 64
    // bits.
    const uint64_t plane = static_cast<uint64_t>(blob->u32Stride) * blob->unShape.stWhc.u32Height;
    const uint64_t base = plane * chn * index;
    // Zeroing first leaves every field not set below at 0.
    std::memset(image, 0, sizeof *image);
    image->enType = chn == 3 ? IVE_IMAGE_TYPE_U8C3_PLANAR : IVE_IMAGE_TYPE_U8C1;
    image->u32Width = blob->unShape.stWhc.u32Width;
    image->u32Height = blob->unShape.stWhc.u32Height;
    for (unsigned p = 0; p < chn; ++p) {
        image->au64PhyAddr[p] = blob->u64PhyAddr + base + p * plane;
        image->au64VirAddr[p] = blob->u64VirAddr + base + p * plane;
        image->au32Stride[p] = blob->u32Stride;
    }
    return true;
}

// Messages of the batch resizes carry the function's name and line.
#define SHARE_TRACE(func, ...)                                    \
    do {                                                          \
        if (func != nullptr)                                      \
            std::printf("[%s]-%d: ", static_cast<const char*>(func), __LINE__); \
        std::printf(__VA_ARGS__);                                 \
    } while (0)

// One resize task of n image pairs with `ctrl_size` bytes of control memory,
// waited for with blocking queries `wait_us` apart; returns the refusal or
// the last query's code. The control memory is freed either way.
int RunResize(IVE_IMAGE_S* srcs, IVE_IMAGE_S* dsts, unsigned n, unsigned ctrl_size, useconds_t wait_us,
              const char* func)
{
    IVE_RESIZE_CTRL_S ctrl{};
    ctrl.enMode = IVE_RESIZE_MODE_LINEAR;
    // u16Num keeps only 16 bits of n, which is why resize_blob3_00000000 rejects n above 0xFFFF.
    ctrl.u16Num = static_cast<HI_U16>(n);
    // If allocation fails, -1 is returned before any resize is started.
    if (IveMallocMem(&ctrl.stMem, ctrl_size) != 0)
        return -1;
    IVE_HANDLE handle = 0;
    int ret = HI_MPI_IVE_Resize(&handle, srcs, dsts, &ctrl, HI_TRUE);
    if (ret != HI_SUCCESS) {
        SHARE_TRACE(func, "Error(%#x),HI_MPI_IVE_Resize failed!\n", ret);
    } else {
        HI_BOOL finished = HI_FALSE;
        // The blocking query is retried with a wait_us sleep for as long as it reports a timeout;
        // any other code ends the wait.
        while ((ret = HI_MPI_IVE_Query(handle, &finished, HI_TRUE)) == HI_ERR_IVE_QUERY_TIMEOUT)
            usleep(wait_us);
        if (ret != HI_SUCCESS)
            SHARE_TRACE(func, "Error(%#x),HI_MPI_IVE_Query failed!\n", ret);
    }
    // The control memory is freed after both a refused and a finished task.
    HI_MPI_SYS_MmzFree(ctrl.stMem.u64PhyAddr, reinterpret_cast<void*>(static_cast<uintptr_t>(ctrl.stMem.u64VirAddr)));
    return ret;
}

// Rows of a blob image as bytes, from its virtual address.
unsigned char* BlobPlane(const hiSVP_BLOB_S* blob, unsigned channel)
{
    // Channel c starts c x stride x height bytes into the blob.
    return reinterpret_cast<unsigned char*>(static_cast<uintptr_t>(blob->u64VirAddr)) +
           static_cast<size_t>(channel) * blob->u32Stride * blob->unShape.stWhc.u32Height;
}

} // namespace

bool CompareBBox(const FaceInfo& a, const FaceInfo& b)
{
    // Strict greater-than gives std::sort a descending order by score.
    return a.score > b.score;
}

// The caller's vector is sorted in place, and survivors are appended to out without clearing it.
// 'm' divides the overlap by the smaller area and 'u' by the union; any other type suppresses
// nothing. For (0, 0, 9, 9) and (5, 0, 14, 9), the overlap is 50 and the union 150.
void NonMaximumSuppression(std::vector<FaceInfo>& boxes, float threshold, char type, std::vector<FaceInfo>& out)
{
    std::sort(boxes.begin(), boxes.end(), CompareBBox);
    std::vector<char> marked(boxes.size(), 0);
    for (size_t i = 0; i < boxes.size(); ++i) {
        if (marked[i])
            continue;
        const FaceInfo& a = boxes[i];
        out.push_back(a);
        marked[i] = 1;
        const float area_a = (a.x2 - a.x1 + 1) * (a.y2 - a.y1 + 1);
        for (size_t j = i + 1; j < boxes.size(); ++j) {
            if (marked[j])
                continue;
            const FaceInfo& b = boxes[j];
            const float iw = std::min(a.x2, b.x2) - std::max(a.x1, b.x1) + 1;
            const float ih = std::min(a.y2, b.y2) - std::max(a.y1, b.y1) + 1;
            // The negated tests also skip NaN extents.
            if (!(iw > 0) || !(ih > 0))
                continue;
            const float inter = iw * ih;
            const float area_b = (b.x2 - b.x1 + 1) * (b.y2 - b.y1 + 1);
            if (type == 'm' && inter / std::min(area_a, area_b) > threshold)
                marked[j] = 1;
            else if (type == 'u' && inter / (area_a + area_b - inter) > threshold)
                marked[j] = 1;
        }
    }
}

void Bbox2Square(std::vector<FaceInfo>& boxes)
{
    for (FaceInfo& box : boxes)
        SquareBox(box);
}

void BoxRegress(std::vector<FaceInfo>& boxes, int type)
{
    for (FaceInfo& box : boxes)
        RegressBox(box, type);
}

// The boxes themselves are regressed and squared in place; only the copies in padded, which is
// cleared first, are clamped to [1, width] x [1, height].
void BoxRegress_Bbox2Square_Padding(std::vector<FaceInfo>& boxes, int type, int width, int height,
                                    std::vector<FaceInfo>& padded)
{
    padded.clear();
    for (FaceInfo& box : boxes) {
        RegressBox(box, type);
        SquareBox(box);
        FaceInfo pad = box;
        pad.x2 = std::min(pad.x2, static_cast<float>(width));
        pad.y2 = std::min(pad.y2, static_cast<float>(height));
        pad.x1 = std::max(pad.x1, 1.0f);
        pad.y1 = std::max(pad.y1, 1.0f);
        padded.push_back(pad);
    }
}

float QuickExp(int x)
{
    const bool negative = x < 0;
    // The magnitude is taken in unsigned, so INT_MIN does not overflow.
    const uint32_t a = negative ? 0u - static_cast<uint32_t>(x) : static_cast<uint32_t>(x);
    const float(*table)[16] = negative ? kExpNegative : kExpPositive;
    // |x| is read as five 4-bit digits, one per table row, and the product of the entries is the
    // exponential of their sum. -6144 (-1.5) is 0x1800, digit 1 of row 3 times digit 8 of row 2.
    // Bits above the fifth digit are not read.
    return table[0][a & 15] * table[1][(a >> 4) & 15] * table[2][(a >> 8) & 15] * table[3][(a >> 12) & 15] *
           table[4][(a >> 16) & 15];
}

short SvpRoundToShort(float v)
{
    const double r = std::round(static_cast<double>(v)); // half away from zero
    // NaN becomes 0, and out-of-range values clamp: 40000.7 gives 32767.
    if (std::isnan(r))
        return 0;
    return static_cast<short>(std::clamp(r, -32768.0, 32767.0));
}

int SVP_NNIE_SoftMax(float* values, unsigned n)
{
    // The maximum starts at 0, so all-negative inputs have nothing subtracted.
    float max = 0;
    for (unsigned i = 0; i < n; ++i)
        max = std::max(max, values[i]);
    float sum = 0;
    for (unsigned i = 0; i < n; ++i) {
        // Differences are passed to QuickExp in Q12; dividing by the sum then normalises. With n =
        // 0 nothing happens.
        values[i] = QuickExp(SvpSaturateInt((static_cast<double>(values[i]) - max) * 4096));
        sum += values[i];
    }
    for (unsigned i = 0; i < n; ++i)
        values[i] /= sum;
    return 0;
}

int resize_image(int src_w, int src_h, int k, const unsigned char* src, int src_stride, int dst_w, int dst_h,
                 int planes, unsigned char* dst, int dst_stride)
{
    if (src == nullptr || dst == nullptr || src_w <= 0 || src_h <= 0 || dst_w <= 0 || dst_h <= 0)
        return -1;
    // With equal sizes, src_h x k x src_stride bytes are copied as one block.
    if (src_w == dst_w && src_h == dst_h) {
        std::memcpy(dst, src, static_cast<size_t>(src_h) * k * src_stride);
        return 0;
    }
    // Source positions are j x sy with no half-pixel offset: 4 to 2 samples columns 0 and 2.
    const float sx = static_cast<float>(src_w) / dst_w;
    const float sy = static_cast<float>(src_h) / dst_h;
    for (int p = 0; p < planes; ++p) {
        const unsigned char* in = src + static_cast<size_t>(p) * src_h * src_stride;
        unsigned char* out = dst + static_cast<size_t>(p) * dst_h * dst_stride;
        for (int j = 0; j < dst_h; ++j) {
            const float fy = j * sy;
            // One-pixel sources have no second row or column to blend.
            const int y0 = std::max(0, std::min(static_cast<int>(fy), src_h - 2));
            // With one source row, y0 and y1 are both 0.
            const int y1 = std::min(y0 + 1, src_h - 1);
            const float wy = fy - std::floor(fy);
            for (int i = 0; i < dst_w; ++i) {
                const float fx = i * sx;
                const int x0 = std::max(0, std::min(static_cast<int>(fx), src_w - 2));
                const int x1 = std::min(x0 + 1, src_w - 1);
                const float wx = fx - std::floor(fx);
                const unsigned char* top = in + static_cast<size_t>(y0) * src_stride;
                const unsigned char* bottom = in + static_cast<size_t>(y1) * src_stride;
                const float value = (top[x0] * (1 - wx) + top[x1] * wx) * (1 - wy) +
                                    (bottom[x0] * (1 - wx) + bottom[x1] * wx) * wy;
                // The blend is truncated toward zero, not rounded.
                out[static_cast<size_t>(j) * dst_stride + i] = static_cast<unsigned char>(static_cast<int>(value));
            }
        }
    }
    return 0;
}

int my_resize_image(int src_w, int src_h, int planes, const unsigned char* src, int src_stride, int dst_w,
                    int dst_h, int /*ignored*/, unsigned char* dst, int dst_stride)
{
    // At least two source pixels are needed both ways, because column x + 1 and row y + 1 are
    // always read.
    if (src == nullptr || dst == nullptr || src_w < 2 || src_h < 2 || dst_w <= 0 || dst_h <= 0)
        return -1;
    const double scale_x = static_cast<double>(src_w) / dst_w;
    const double scale_y = static_cast<double>(src_h) / dst_h;
    std::vector<int> xs(dst_w);
    std::vector<short> wx0(dst_w), wx1(dst_w);
    for (int i = 0; i < dst_w; ++i) {
        // Pixel centres are aligned: upscaling 2 to 4 gives f = 0.25 for i = 1, so x = 0 and the
        // weights are 1536 and 512 in Q11.
        const double f = (i + 0.5) * scale_x - 0.5;
        int x = static_cast<int>(std::floor(f));
        float frac = static_cast<float>(f - x);
        // Positions left of the first column use column 0 alone.
        if (x < 0) {
            x = 0;
            frac = 0;
        }
        // Positions at or past the last column move to src_w - 2 with weight only on it, which
        // keeps x + 1 inside the row.
        if (x >= src_w - 1) {
            x = src_w - 2;
            frac = 0;
        }
        xs[i] = x;
        wx0[i] = SvpRoundToShort((1.0f - frac) * 2048);
        wx1[i] = SvpRoundToShort(frac * 2048);
    }
    for (int j = 0; j < dst_h; ++j) {
        const double f = (j + 0.5) * scale_y - 0.5;
        int y = static_cast<int>(std::floor(f));
        const float frac = static_cast<float>(f - y);
        y = std::clamp(y, 0, src_h - 2);
        const int wy0 = SvpRoundToShort((1.0f - frac) * 2048);
        const int wy1 = SvpRoundToShort(frac * 2048);
        for (int p = 0; p < planes; ++p) {
            const unsigned char* plane = src + static_cast<size_t>(p) * src_h * src_stride;
            const unsigned char* top = plane + static_cast<size_t>(y) * src_stride;
            const unsigned char* bottom = top + src_stride;
            unsigned char* out = dst + (static_cast<size_t>(p) * dst_h + j) * dst_stride;
            for (int i = 0; i < dst_w; ++i) {
                const int x = xs[i];
                const int value = wx0[i] * (wy0 * top[x] + wy1 * bottom[x]) + wx1[i] * (wy0 * top[x + 1] + wy1 * bottom[x + 1]);
                // The Q11 x Q11 weights make Q22, so >> 22 returns to bytes. The worst case, 2^22
                // x 255, stays below 2^31.
                out[i] = static_cast<unsigned char>(std::clamp(value >> 22, 0, 255));
            }
        }
    }
    return 0;
}

int IveMallocMem_000000(hiIVE_MEM_INFO_S* mem, unsigned size)
{
    // A null mem returns HI_ERR_IVE_NULL_PTR; on failure the size and virtual address are not set.
    if (mem == nullptr)
        return HI_ERR_IVE_NULL_PTR;
    void* virt = nullptr;
    const int ret = HI_MPI_SYS_MmzAlloc(&mem->u64PhyAddr, &virt, nullptr, nullptr, size);
    if (ret == HI_SUCCESS) {
        mem->u64VirAddr = reinterpret_cast<uintptr_t>(virt);
        mem->u32Size = size;
    }
    return ret;
}

int ive_mallocMem_000000000000(hiIVE_MEM_INFO_S* mem, unsigned size)
{
    if (mem == nullptr)
        return HI_ERR_IVE_NULL_PTR;
    HI_U64 phys = 0;
    void* virt = nullptr;
    // On failure mem is left unchanged, and the error is reported and returned.
    const int ret = SvpSampleMalloc("ai_mem0", nullptr, &phys, &virt, size);
    if (ret != HI_SUCCESS) {
        SVP_SAMPLE_REPORT(kSharePath, "malloc blob mem failed!");
        return ret;
    }
    mem->u64PhyAddr = phys;
    mem->u64VirAddr = reinterpret_cast<uintptr_t>(virt);
    mem->u32Size = size;
    // The block is zeroed and the cache flushed, so its physical address also sees zeros.
    std::memset(virt, 0, size);
    SvpSampleFlushCache(phys, virt, size);
    return HI_SUCCESS;
}

int resize_blob10000000000000(hiSVP_BLOB_S* src, hiSVP_BLOB_S* dst)
{
    IVE_IMAGE_S in, out;
    if (!BlobImage(src, 0, &in) || !BlobImage(dst, 0, &out))
        return -1;
    // Image 0 of src is resized into image 0 of dst; every engine code other than success becomes
    // -1.
    return RunResize(&in, &out, 1, 80, 100, nullptr) == HI_SUCCESS ? 0 : -1;
}

int resize_blob2_0000000000(hiSVP_BLOB_S* src, hiSVP_BLOB_S* dst, int index)
{
    IVE_IMAGE_S in, out;
    // index must name an existing image of dst.
    if (src == nullptr || dst == nullptr || index < 0 || static_cast<unsigned>(index) >= dst->u32Num ||
        !BlobImage(src, 0, &in) || !BlobImage(dst, static_cast<unsigned>(index), &out))
        return -1;
    const unsigned ctrl_size = src->unShape.stWhc.u32Height * src->u32Stride;
    return RunResize(&in, &out, 1, ctrl_size, 10, __func__);
}

int resize_blob3_00000000(hiSVP_BLOB_S* srcs, hiSVP_BLOB_S* dst, int n)
{
    // n is printed before it is validated.
    std::printf("\n\n---stCtrl.u16Num=%d\n", n);
    // n is limited to the images in dst and to the 16-bit task count.
    if (srcs == nullptr || dst == nullptr || n <= 0 || static_cast<unsigned>(n) > dst->u32Num || n > 0xFFFF)
        return -1;
    // Source blob i's first image goes to image i of dst.
    std::vector<IVE_IMAGE_S> in(n), out(n);
    for (int i = 0; i < n; ++i)
        if (!BlobImage(&srcs[i], 0, &in[i]) || !BlobImage(dst, static_cast<unsigned>(i), &out[i]))
            return -1;
    return RunResize(in.data(), out.data(), static_cast<unsigned>(n), 2073600, 10, __func__);
}

int getCropImageWithZeroBorder(const hiSVP_BLOB_S* src, int y0, int y1, int x0, int x1, int dst_y, int /*ignored_y*/,
                               int dst_x, int /*ignored_x*/, hiSVP_BLOB_S* dst)
{
    if (src == nullptr || dst == nullptr)
        return -1;
    const int64_t rows = static_cast<int64_t>(y1) - y0;
    const int64_t cols = static_cast<int64_t>(x1) - x0;
    // The source rectangle is rows y0..y1 and columns x0..x1, end excluded. It must lie inside src
    // and fit at (dst_y, dst_x) in dst, which needs at least as many channels. The checks run in
    // 64 bits, and dst pixels outside the rectangle are not written.
    if (y0 < 0 || x0 < 0 || rows < 0 || cols < 0 || y1 > static_cast<int64_t>(src->unShape.stWhc.u32Height) ||
        x1 > static_cast<int64_t>(src->unShape.stWhc.u32Width) || dst_y < 0 || dst_x < 0 ||
        dst_y + rows > static_cast<int64_t>(dst->unShape.stWhc.u32Height) ||
        dst_x + cols > static_cast<int64_t>(dst->unShape.stWhc.u32Width) ||
        dst->unShape.stWhc.u32Chn < src->unShape.stWhc.u32Chn)
        return -1;
    for (unsigned c = 0; c < src->unShape.stWhc.u32Chn; ++c) {
        const unsigned char* in = BlobPlane(src, c);
        unsigned char* out = BlobPlane(dst, c);
        for (int64_t r = 0; r < rows; ++r)
            std::memcpy(out + (dst_y + r) * dst->u32Stride + dst_x, in + (y0 + r) * src->u32Stride + x0,
                        static_cast<size_t>(cols));
    }
    return 0;
}

int copy_cut_border(const unsigned char* src, int src_w, int src_h, unsigned char* dst, int x, int y, int w, int h)
{
    // The rectangle must lie inside src; zero w or h copies nothing.
    if (src == nullptr || dst == nullptr || x < 0 || y < 0 || w < 0 || h < 0 ||
        static_cast<int64_t>(x) + w > src_w || static_cast<int64_t>(y) + h > src_h)
        return -1;
    // Pixels are 3 packed bytes. Source rows are src_w x 3 bytes apart, and dst rows are packed at
    // w x 3 bytes.
    for (int r = 0; r < h; ++r)
        std::memcpy(dst + static_cast<size_t>(r) * w * 3, src + (static_cast<size_t>(y + r) * src_w + x) * 3,
                    static_cast<size_t>(w) * 3);
    return 0;
}

int save_YUV_blobToFile(char* prefix, hiIVE_IMAGE_S* image)
{
    if (prefix == nullptr || image == nullptr)
        return -1;
    char path[512];
    std::snprintf(path, sizeof path, "%s_%dx%d_%d.yuv", prefix, static_cast<int>(image->u32Width),
                  static_cast<int>(image->u32Height), 627);
    FILE* file = std::fopen(path, "w+");
    if (file == nullptr)
        return -1;
    const unsigned char* planes[2] = {
        reinterpret_cast<const unsigned char*>(static_cast<uintptr_t>(image->au64VirAddr[0])),
        reinterpret_cast<const unsigned char*>(static_cast<uintptr_t>(image->au64VirAddr[1]))};
    // The first plane has u32Height rows and the second half as many, each written as u32Width
    // bytes at au32Stride[0] steps.
    const unsigned rows[2] = {image->u32Height, image->u32Height / 2};
    bool ok = true;
    for (int p = 0; p < 2 && ok; ++p)
        for (unsigned r = 0; r < rows[p] && ok; ++r)
            ok = std::fwrite(planes[p] + static_cast<size_t>(r) * image->au32Stride[0], 1, image->u32Width, file) ==
                 image->u32Width;
    // The file is closed even after a short write; either failure returns -1.
    ok = std::fclose(file) == 0 && ok;
    return ok ? 0 : -1;
}
