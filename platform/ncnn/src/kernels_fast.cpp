// Fast paths: instruction-set dispatch for convolution and inner product,
// and the vectorisable softmax and PReLU loops.
#include "fast_internal.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(ZV_NCNN_HAVE_AVX2)
#include <cpuid.h>
#endif

namespace ncnn {
namespace kernel {

namespace {

#if defined(ZV_NCNN_HAVE_AVX2)
// Half-to-float conversion for weights held in half precision; every AVX2
// processor has it, but it is a feature of its own.
bool cpu_has_f16c()
{
    // Leaf 1 of cpuid reports F16C in ECX. __get_cpuid returns false when that leaf is not
    // supported, so the answer is then false.
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_F16C) != 0;
}
#endif

bool cpu_has_avx2()
{
#if defined(ZV_NCNN_HAVE_AVX2)
    // The function-local static makes the CPU checks run once, on the first call. AVX2 counts only
    // together with FMA and F16C, so a processor lacking either drops to a lower set.
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && cpu_has_f16c();
    return has;
#else
    return false;
#endif
}

// AVX-512F machines all have AVX2 and FMA; the AVX-512 build uses FMA too.
bool cpu_has_avx512()
{
#if defined(ZV_NCNN_HAVE_AVX2)
    // This goes through cpu_has_avx2, so AVX-512 is reported only where the AVX2, FMA and F16C
    // checks also pass.
    static const bool has = cpu_has_avx2() && __builtin_cpu_supports("avx512f");
    return has;
#else
    return false;
#endif
}

// This is fixed at build time with no runtime check: a NEON build treats NEON as always present.
constexpr bool kHaveNeon =
#if defined(ZV_NCNN_HAVE_NEON)
    true;
#else
    false;
#endif

// -1 means no set has been chosen yet; otherwise this holds an Isa cast to int. Two threads that
// reach current_isa at once may both run first_isa and store its result.
std::atomic<int> g_isa{-1};

// The order of preference is AVX-512, then AVX2, then NEON if it was built in, else generic.
Isa best_isa()
{
    if (cpu_has_avx512())
        return Isa::kAvx512;
    if (cpu_has_avx2())
        return Isa::kAvx2;
    return kHaveNeon ? Isa::kNeon : Isa::kGeneric;
}

// ZV_NCNN_ISA (generic, avx2, avx512, neon) picks a set below the best one,
// so that tests can run a whole library on each set; a set the machine
// lacks, or any other value, leaves the best.
Isa first_isa()
{
    const Isa best = best_isa();
    // For example, ZV_NCNN_ISA=avx512 on a machine with only AVX2 yields kAvx2, the best set
    // there. ZV_NCNN_ISA=generic yields kGeneric. An unknown name such as "sse" falls through the
    // loop and also yields the best set.
    const char* name = std::getenv("ZV_NCNN_ISA");
    if (name == nullptr)
        return best;
    const struct {
        const char* name;
        Isa isa;
    } names[] = {{"generic", Isa::kGeneric}, {"avx2", Isa::kAvx2}, {"avx512", Isa::kAvx512}, {"neon", Isa::kNeon}};
    for (const auto& n : names) {
        if (std::strcmp(name, n.name) != 0)
            continue;
        const std::vector<Isa> have = available_isas();
        // A name is honoured only if available_isas lists it for this machine and build.
        return std::find(have.begin(), have.end(), n.isa) != have.end() ? n.isa : best;
    }
    return best;
}

Isa current_isa()
{
    // The choice is made lazily on the first call. After that, the environment is never read
    // again, and set_isa replaces the stored value.
    int v = g_isa.load(std::memory_order_relaxed);
    if (v < 0) {
        v = static_cast<int>(first_isa());
        g_isa.store(v, std::memory_order_relaxed);
    }
    return static_cast<Isa>(v);
}

} // namespace

std::vector<Isa> available_isas()
{
    // Generic is always present and comes first, followed by whichever of AVX2, AVX-512 and NEON
    // pass their checks, in that order.
    std::vector<Isa> isas{Isa::kGeneric};
    if (cpu_has_avx2())
        isas.push_back(Isa::kAvx2);
    if (cpu_has_avx512())
        isas.push_back(Isa::kAvx512);
    if (kHaveNeon)
        isas.push_back(Isa::kNeon);
    return isas;
}

bool set_isa(Isa isa)
{
    // A set the machine or build lacks is refused and leaves the current choice unchanged. Generic
    // is always accepted.
    if ((isa == Isa::kAvx2 && !cpu_has_avx2()) || (isa == Isa::kAvx512 && !cpu_has_avx512()) ||
        (isa == Isa::kNeon && !kHaveNeon))
        return false;
    g_isa.store(static_cast<int>(isa), std::memory_order_relaxed);
    return true;
}

Isa active_isa()
{
    return current_isa();
}

std::vector<float> pack_conv_weights(const float* weight, int outch, int per_output)
{
    // Output channels are grouped into panels of kConvPanelRows rows, and the last panel is
    // zero-filled. With 8 rows per panel, outch 10 gives 2 panels, and the second holds rows 8 and
    // 9 plus six zero rows.
    const int panels = (outch + kConvPanelRows - 1) / kConvPanelRows;
    std::vector<float> packed(static_cast<size_t>(panels) * kConvPanelRows * per_output, 0.f);
    for (int m = 0; m < outch; m++) {
        // Within a panel the layout is k-major: weight k of row r sits at k * kConvPanelRows + r.
        // A kernel therefore reads weight k of every row in the panel as one contiguous run.
        float* panel = packed.data() + static_cast<size_t>(m / kConvPanelRows) * kConvPanelRows * per_output;
        const int r = m % kConvPanelRows;
        for (int k = 0; k < per_output; k++)
            panel[static_cast<size_t>(k) * kConvPanelRows + r] = weight[static_cast<size_t>(m) * per_output + k];
    }
    return packed;
}

LaneWeights transpose_conv_weights(const float* weight, int outch, int per_output)
{
    // row rounds outch up to a multiple of kConvLaneRow. In t, all output channels' weight k sit
    // together at row * k, and the columns past outch stay zero.
    const size_t row = static_cast<size_t>(outch + kConvLaneRow - 1) / kConvLaneRow * kConvLaneRow;
    LaneWeights t(row * per_output, 0.f);
    for (int m = 0; m < outch; m++)
        for (int k = 0; k < per_output; k++)
            t[row * k + m] = weight[static_cast<size_t>(m) * per_output + k];
    return t;
}

int convolution_fast(const Mat& in, Mat& out, const float* packed, const float* bias, const ConvGeometry& g,
                     const float* prelu_slope, int slope_count, bool add, const ConvBorder& border,
                     const float* lanes)
{
    // The sizes are computed over the input widened by the border. A non-positive size means the
    // window does not fit, and the function returns -1 before out is touched.
    const int outw =
        static_cast<int>(conv_out_size(in.w + border.left + border.right, g.kernel, g.dilation, g.stride, g.pad));
    const int outh =
        static_cast<int>(conv_out_size(in.h + border.top + border.bottom, g.kernel, g.dilation, g.stride, g.pad));
    if (outw <= 0 || outh <= 0)
        return -1;
    // With add, results are added into out, so out must already have the exact output shape.
    // Otherwise out is created here.
    if (add) {
        if (out.dims != 3 || out.w != outw || out.h != outh || out.c != g.outch)
            return -1;
    } else {
        out.create(outw, outh, g.outch);
        if (out.empty())
            return -1;
    }
#if defined(ZV_NCNN_HAVE_AVX2)
    if (current_isa() == Isa::kAvx512)
        return avx512::convolution(in, out, packed, bias, g, prelu_slope, slope_count, add, border, lanes);
    if (current_isa() == Isa::kAvx2)
        return avx2::convolution(in, out, packed, bias, g, prelu_slope, slope_count, add, border, lanes);
#endif
#if defined(ZV_NCNN_HAVE_NEON)
    if (current_isa() == Isa::kNeon)
        return neon::convolution(in, out, packed, bias, g, prelu_slope, slope_count, add, border, lanes);
#endif
    return generic::convolution(in, out, packed, bias, g, prelu_slope, slope_count, add, border, lanes);
}

namespace {

// W is float or uint16_t (half-precision weights). Every branch receives the same arguments, and
// generic is the fallback for any set not matched.
template <typename W>
void inner_product_any(const float* x, size_t n, float* out, const W* weight, const float* bias, int outputs)
{
#if defined(ZV_NCNN_HAVE_AVX2)
    // AVX-512 takes AVX2's build: the product is bound by reading the
    // weights, and every build gives the same bits anyway. (Halves widened
    // sixteen at a time by AVX-512 ran slower than eight at a time.)
    if (current_isa() == Isa::kAvx512 || current_isa() == Isa::kAvx2)
        return avx2::inner_product(x, n, out, weight, bias, outputs);
#endif
#if defined(ZV_NCNN_HAVE_NEON)
    if (current_isa() == Isa::kNeon)
        return neon::inner_product(x, n, out, weight, bias, outputs);
#endif
    generic::inner_product(x, n, out, weight, bias, outputs);
}

template <typename W>
int innerproduct_any(const Mat& in, Mat& out, const W* weight, const float* bias, int outputs)
{
    out.create(outputs);
    if (out.empty())
        return -1;
    const size_t plane = static_cast<size_t>(in.w) * in.h;
    const size_t n = plane * in.c;
    const float* x = in.data;
    // A copy is allocated only when the channels are spaced apart (cstep != plane). One channel,
    // or channels packed back to back, are read in place. For example, a 3x3 plane with a cstep of
    // 12 would otherwise read 3 gap floats as inputs.
    AlignedFloats flat(in.c > 1 && in.cstep != plane ? n : 0);
    if (in.c > 1 && in.cstep != plane) {
        // Channels are padded to 16 bytes: gather them into (c, h, w) order.
        if (!flat)
            return -1;
        for (int q = 0; q < in.c; q++)
            std::memcpy(flat.get() + plane * q, in.channel(q).data, plane * sizeof(float));
        x = flat.get();
    }
    inner_product_any(x, n, out.data, weight, bias, outputs);
    return 0;
}

} // namespace

// There are two overloads, one for float weights and one for uint16_t weights, and both share
// innerproduct_any.
int innerproduct_fast(const Mat& in, Mat& out, const float* weight, const float* bias, int outputs)
{
    return innerproduct_any(in, out, weight, bias, outputs);
}

int innerproduct_fast(const Mat& in, Mat& out, const uint16_t* weight, const float* bias, int outputs)
{
    return innerproduct_any(in, out, weight, bias, outputs);
}

// This entry point takes a raw span with no Mat. The depthwise code uses it so that a whole-plane
// window sums exactly as the inner product does.
void inner_product_span(const float* x, size_t n, float* out, const float* weight, const float* bias, int outputs)
{
    inner_product_any(x, n, out, weight, bias, outputs);
}

int softmax_fast(const Mat& in, Mat& out, int axis)
{
    // Only a 3-D blob reduced across channels (axis 0) takes this path. Every other case goes to
    // softmax_ref.
    if (in.dims != 3 || axis != 0)
        return softmax_ref(in, out, axis);
    out.create(in.w, in.h, in.c);
    const size_t plane = static_cast<size_t>(in.w) * in.h;
    AlignedFloats scratch(2 * plane);
    if (out.empty() || !scratch)
        return -1;
    float* maxv = scratch.get();
    float* sum = maxv + plane;
    // Subtracting the per-position maximum over channels keeps every exp argument at or below 0,
    // so exp cannot overflow. The largest term is then 1, so the sum is at least 1. For example,
    // values 1000 and 999 give exps 1 and 0.368 and outputs 0.731 and 0.269.
    std::copy(in.data, in.data + plane, maxv);
    for (int q = 1; q < in.c; q++) {
        const float* s = in.channel(q);
        for (size_t i = 0; i < plane; i++)
            maxv[i] = std::max(maxv[i], s[i]);
    }
    std::fill(sum, sum + plane, 0.f);
    for (int q = 0; q < in.c; q++) {
        const float* s = in.channel(q);
        float* d = out.channel(q);
        for (size_t i = 0; i < plane; i++) {
            d[i] = std::exp(s[i] - maxv[i]);
            sum[i] += d[i];
        }
    }
    // Each position needs one division, after which every channel only multiplies.
    for (size_t i = 0; i < plane; i++)
        sum[i] = 1.f / sum[i];
    for (int q = 0; q < in.c; q++) {
        float* d = out.channel(q);
        for (size_t i = 0; i < plane; i++)
            d[i] *= sum[i];
    }
    return 0;
}

// max/min rather than a branch, so that the loop vectorises.
void prelu_span(const float* src, float* dst, size_t n, float slope)
{
#if defined(ZV_NCNN_HAVE_AVX2)
    // This dispatches in the same order as convolution_fast. NEON's routine carries a different
    // name but takes the same arguments.
    if (current_isa() == Isa::kAvx512)
        return avx512::prelu_span(src, dst, n, slope);
    if (current_isa() == Isa::kAvx2)
        return avx2::prelu_span(src, dst, n, slope);
#endif
#if defined(ZV_NCNN_HAVE_NEON)
    if (current_isa() == Isa::kNeon)
        return neon::prelu_plane(src, dst, n, slope);
#endif
    for (size_t i = 0; i < n; i++) {
        const float v = src[i];
        // For v = -2 and slope 0.25, this is 0 + (-2 * 0.25) = -0.5. For v = 3, it is 3 + 0 = 3.
        dst[i] = std::max(v, 0.f) + std::min(v, 0.f) * slope;
    }
}

int prelu_fast(const Mat& in, Mat& out, const float* slope, int slope_count)
{
    // 1-D and 2-D blobs are the small inner-product outputs.
    if (in.dims != 3)
        return prelu_ref(in, out, slope, slope_count);
    out.create(in.w, in.h, in.c);
    if (out.empty())
        return -1;
    const size_t plane = static_cast<size_t>(in.w) * in.h;
    // With slope_count > 1, each channel q uses slope[q], so slope must have at least c entries.
    // Otherwise slope[0] is shared by all channels.
    for (int q = 0; q < in.c; q++)
        prelu_span(in.channel(q), out.channel(q), plane, slope[slope_count > 1 ? q : 0]);
    return 0;
}

// Source and destination are the same plane. Each element is read before it is written, so the
// in-place update gives the same values as prelu_fast.
void prelu_inplace(Mat& blob, const float* slope, int slope_count)
{
    const size_t plane = static_cast<size_t>(blob.w) * blob.h;
    for (int q = 0; q < blob.c; q++)
        prelu_span(blob.channel(q), blob.channel(q), plane, slope[slope_count > 1 ? q : 0]);
}

} // namespace kernel
} // namespace ncnn
