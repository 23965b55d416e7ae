// Layers of mobile networks: depthwise convolution and element-wise sum.
#include "kernels_mobile.h"
#include "layer.h"
#include "layer_checks.h"

namespace ncnn {
namespace detail {

namespace {

// One filter per channel (ncnn's ConvolutionDepthWise with group equal to
// the channel count; other groupings are refused).
class ConvolutionDepthWise final : public PreluFoldable<ConvolutionDepthWise> {
public:
    // Only the scalar ids 0 to 7 and 14 to 16 are allowed; any other id, or any array, refuses the
    // layer. Missing pads chain from pad_left: top defaults to left, right to left, and bottom to
    // top. So 4=1 alone pads 1 on every side, and 4=1 with 14=2 pads 1 left and right and 2 top
    // and bottom.
    int load_param(const ParamDict& pd) override
    {
        if (!pd.only_scalars({0, 1, 2, 3, 4, 5, 6, 7, 14, 15, 16}))
            return -1;
        channels_ = pd.get(0, 0);
        g_.kernel = pd.get(1, 0);
        const int dilation = pd.get(2, 1);
        g_.stride = pd.get(3, 1);
        g_.pad_left = pd.get(4, 0);
        g_.pad_top = pd.get(14, g_.pad_left);
        g_.pad_right = pd.get(15, g_.pad_left);
        g_.pad_bottom = pd.get(16, g_.pad_top);
        bias_term_ = pd.get(5, 0);
        const int weight_count = pd.get(6, 0);
        const int group = pd.get(7, 1);
        // Only a positive kernel and stride, a dilation of 1, a bias_term_ that is_flag accepts
        // and a group equal to the channel count pass.
        if (channels_ <= 0 || g_.kernel <= 0 || dilation != 1 || g_.stride <= 0 || !is_flag(bias_term_) ||
            group != channels_)
            return -1;
        // As for Convolution: no side padded by a whole kernel.
        for (int p : {g_.pad_left, g_.pad_top, g_.pad_right, g_.pad_bottom}) {
            if (p < 0 || p >= g_.kernel)
                return -1;
        }
        // The weights must be exactly one kernel × kernel filter per channel, counted in 64 bits.
        // For example, kernel 3 with 32 channels needs weight_count 288.
        const long long per_channel = static_cast<long long>(g_.kernel) * g_.kernel;
        if (per_channel > weight_count || static_cast<long long>(weight_count) != per_channel * channels_)
            return -1;
        weight_count_ = weight_count;
        return 0;
    }
    int load_model(ModelBin& mb) override
    {
        // Weights are read with a type tag and bias without one, and bias only when bias_term_ is
        // set. Both sizes come from load_param, which must have succeeded first.
        if (mb.load(weight_, static_cast<size_t>(weight_count_), true) != 0)
            return -1;
        if (bias_term_ && mb.load(bias_, static_cast<size_t>(channels_), false) != 0)
            return -1;
        return 0;
    }
    int infer_shape(const std::vector<Shape>& in, std::vector<Shape>& out) const override
    {
        const Shape& s = in[0];
        // The input must be a valid three-dimensional blob with exactly channels_ planes.
        if (!valid_blob(s) || s.dims != 3 || s.c != channels_)
            return -1;
        const long long ow = kernel::padded_out_size(s.w, g_.kernel, g_.stride, g_.pad_left, g_.pad_right);
        const long long oh = kernel::padded_out_size(s.h, g_.kernel, g_.stride, g_.pad_top, g_.pad_bottom);
        // Each output side must lie in 1..kMaxSide before it is narrowed to int.
        if (ow <= 0 || oh <= 0 || ow > kMaxSide || oh > kMaxSide)
            return -1;
        out.assign(1, Shape{3, static_cast<int>(ow), static_cast<int>(oh), channels_});
        return 0;
    }
    // The forward, with the slopes of a PReLU to apply or null (PreluFoldable).
    int run(const Mat& b, Mat& t, const Option& opt, const float* slope, int slope_count) const
    {
        // bias_ is only filled when bias_term_ is set, so null is passed otherwise.
        const float* bias = bias_term_ ? bias_.data() : nullptr;
        // opt.use_fast_path picks the kernel; both get the same weights, bias and geometry.
        return opt.use_fast_path ? kernel::depthwise_fast(b, t, weight_.data(), bias, g_, slope, slope_count)
                                 : kernel::depthwise_ref(b, t, weight_.data(), bias, g_);
    }

private:
    kernel::DepthwiseGeometry g_{};
    int channels_ = 0;
    int bias_term_ = 0;
    int weight_count_ = 0;
    std::vector<float> weight_;
    std::vector<float> bias_;
};

// Sum of two blobs of one shape (residual connections). Only operation 1
// (sum) without coefficients; a missing operation means 0, the product.
class Eltwise final : public Layer {
public:
    int load_param(const ParamDict& pd) override
    {
        if (!pd.only_scalars({0}))
            return -1;
        // Only operation 1 passes; a missing id 0 reads as 0 and is refused.
        return pd.get(0, 0) == 1 ? 0 : -1;
    }
    // Exactly two bottoms and one top. Net::load_param asks this before the layer's parameters are
    // read.
    bool accepts_io(size_t nb, size_t nt) const override { return nb == 2 && nt == 1; }
    int infer_shape(const std::vector<Shape>& in, std::vector<Shape>& out) const override
    {
        // The operands must agree in dims, w, h and c; the output takes the first operand's shape.
        if (in.size() != 2 || !valid_blob(in[0]) || in[0].dims != in[1].dims || in[0].w != in[1].w ||
            in[0].h != in[1].h || in[0].c != in[1].c)
            return -1;
        out.assign(1, in[0]);
        return 0;
    }
    int forward(const std::vector<Mat>& in, std::vector<Mat>& out, const Option& opt) const override
    {
        std::vector<Shape> shapes;
        // The shapes are checked again from the actual Mats, since any Mat can be given as input
        // at run time.
        if (in.size() != 2 || in[0].empty() || in[1].empty() ||
            infer_shape({Shape::of(in[0]), Shape::of(in[1])}, shapes) != 0)
            return -1;
        out.resize(1);
        return opt.use_fast_path ? kernel::eltwise_sum_fast(in[0], in[1], out[0])
                                 : kernel::eltwise_sum_ref(in[0], in[1], out[0]);
    }
};

} // namespace

std::unique_ptr<Layer> create_mobile_layer(int type)
{
    // Types not built here yield null.
    switch (type) {
    case LayerType::ConvolutionDepthWise: return std::make_unique<ConvolutionDepthWise>();
    case LayerType::Eltwise: return std::make_unique<Eltwise>();
    default: return nullptr;
    }
}

} // namespace detail
} // namespace ncnn
