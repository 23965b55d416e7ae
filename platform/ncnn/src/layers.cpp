// The layer types of the subset: parameters, weights, shape rules, forward.
#include "kernels.h"
#include "kernels_mobile.h"
#include "layer.h"
#include "layer_checks.h"

#include <cstring>
#include <limits>

namespace ncnn {

// Every top gets the first input's shape, or the unknown Shape (dims 0) when there is no input.
int Layer::infer_shape(const std::vector<Shape>& in, std::vector<Shape>& out) const
{
    out.assign(tops.size(), in.empty() ? Shape() : in[0]);
    return 0;
}

namespace {

using detail::forward_checked;
using detail::is_flag;
using detail::kMaxSide;
using detail::valid_blob;

class Input final : public Layer {
public:
    int load_param(const ParamDict& pd) override
    {
        if (!pd.only_scalars({0, 1, 2}))
            return -1;
        w_ = pd.get(0, 0);
        h_ = pd.get(1, 0);
        c_ = pd.get(2, 0);
        // Zero leaves a side undeclared; negative values are refused.
        return w_ >= 0 && h_ >= 0 && c_ >= 0 ? 0 : -1;
    }
    bool accepts_io(size_t nb, size_t nt) const override { return nb == 0 && nt == 1; }
    // The declared shape only serves the load-time checks; any input size runs.
    int infer_shape(const std::vector<Shape>&, std::vector<Shape>& out) const override
    {
        Shape s;
        // Picks the most specific shape whose sides are all positive. With w and h but c 0 the
        // shape is 2-D; with only w it is 1-D; with none it stays unknown (dims 0).
        if (w_ > 0 && h_ > 0 && c_ > 0)
            s = Shape{3, w_, h_, c_};
        else if (w_ > 0 && h_ > 0)
            s = Shape{2, w_, h_, 1};
        else if (w_ > 0)
            s = Shape{1, w_, 1, 1};
        out.assign(1, s);
        return 0;
    }
    // The extractor supplies the input blob; the layer itself never runs.
    int forward(const std::vector<Mat>&, std::vector<Mat>&, const Option&) const override { return -1; }

private:
    int w_ = 0;
    int h_ = 0;
    int c_ = 0;
};

// Folds a following PReLU through PreluFoldable, which calls run with the slopes, or with null for
// a plain forward.
class Convolution final : public detail::PreluFoldable<Convolution> {
public:
    int load_param(const ParamDict& pd) override
    {
        if (!pd.only_scalars({0, 1, 2, 3, 4, 5, 6, 14, 15, 16}))
            return -1;
        // Ids 0 to 6 are output channels, kernel, dilation, stride, pad, bias flag and weight
        // count. Ids 14 to 16 override the top, right and bottom pads: top and right default to
        // pad, and bottom defaults to top.
        g_.outch = pd.get(0, 0);
        g_.kernel = pd.get(1, 0);
        g_.dilation = pd.get(2, 1);
        g_.stride = pd.get(3, 1);
        g_.pad = pd.get(4, 0);
        bias_term_ = pd.get(5, 0);
        weight_count_ = pd.get(6, 0);
        // Sides that differ (TFLite's SAME padding): the fast GEMM reads
        // around the input, the other kernels run unpadded on a padded copy.
        border_.left = g_.pad;
        border_.top = pd.get(14, g_.pad);
        border_.right = pd.get(15, g_.pad);
        border_.bottom = pd.get(16, border_.top);
        if (g_.outch <= 0 || g_.kernel <= 0 || g_.dilation <= 0 || g_.stride <= 0 || !is_flag(bias_term_) ||
            weight_count_ <= 0)
            return -1;
        // Padding as wide as the kernel would only add outputs that see nothing
        // but padding; refusing it also bounds the output by input plus kernel.
        const long long extent = static_cast<long long>(g_.dilation) * (g_.kernel - 1) + 1;
        // With kernel 3 and dilation 1 the extent is 3, so each pad must be 0, 1 or 2.
        for (int p : {border_.left, border_.top, border_.right, border_.bottom}) {
            if (p < 0 || p >= extent)
                return -1;
        }
        // With equal sides, g_.pad alone pads and the border is cleared. Otherwise the border
        // carries all four sides and g_.pad becomes 0 so that padding is not counted twice.
        if (border_.uniform())
            border_ = kernel::ConvBorder{};
        else
            g_.pad = 0;
        // Checked in two steps: outputs x kernel x kernel can overflow 64 bits.
        const long long per_row = static_cast<long long>(g_.outch) * g_.kernel;
        // per_row is below 2^62, and once it is bounded by the int weight count, per_input fits
        // too. For example, 16 outputs, kernel 3 and 432 weights give per_row 48, per_input 144
        // and inch_ 3.
        if (per_row > weight_count_)
            return -1;
        const long long per_input = per_row * g_.kernel;
        if (per_input > weight_count_ || weight_count_ % per_input != 0)
            return -1;
        inch_ = static_cast<int>(weight_count_ / per_input);
        return 0;
    }
    int load_model(ModelBin& mb) override
    {
        // The weights are tagged and the bias is untagged.
        if (mb.load(weight_, static_cast<size_t>(weight_count_), true) != 0)
            return -1;
        if (bias_term_ && mb.load(bias_, static_cast<size_t>(g_.outch), false) != 0)
            return -1;
        // The fast-path layouts are built once here from weight_, which is kept for the reference
        // and padded paths.
        packed_ = kernel::pack_conv_weights(weight_.data(), g_.outch, inch_ * g_.kernel * g_.kernel);
        // Few output pixels (the cascade's last layers) take the channels in
        // the lanes; a 1x1 layer's pixels have their own path.
        if (g_.kernel > 1)
            lanes_ = kernel::transpose_conv_weights(weight_.data(), g_.outch, inch_ * g_.kernel * g_.kernel);
        // Winograd's weights too where it pays for a large enough input.
        if (kernel::winograd_pays(g_, inch_, kMaxSide, kMaxSide))
            winograd_ = kernel::winograd_transform_weights(weight_.data(), g_.outch, inch_);
        return 0;
    }
    int infer_shape(const std::vector<Shape>& in, std::vector<Shape>& out) const override
    {
        const Shape& s = in[0];
        // The input channel count must match what the weight count implied at load time.
        if (!valid_blob(s) || s.c != inch_)
            return -1;
        // Sizes come from the padded input. g_.pad is 0 whenever the border is not, so each pad
        // counts once.
        const long long ow =
            kernel::conv_out_size(s.w + border_.left + border_.right, g_.kernel, g_.dilation, g_.stride, g_.pad);
        const long long oh =
            kernel::conv_out_size(s.h + border_.top + border_.bottom, g_.kernel, g_.dilation, g_.stride, g_.pad);
        // Outputs beyond int range are refused.
        if (ow <= 0 || oh <= 0 || ow > kMaxSide || oh > kMaxSide)
            return -1;
        out.assign(1, Shape{3, static_cast<int>(ow), static_cast<int>(oh), g_.outch});
        return 0;
    }
    // The forward, with the slopes of a PReLU to apply or null (PreluFoldable).
    int run(const Mat& bottom, Mat& t, const Option& opt, const float* slope, int slope_count) const
    {
        return compute(bottom, t, opt, slope, slope_count, false);
    }
    // Only a 3-D sum of exactly this layer's output shape is accepted; any other case returns 1
    // and leaves sum as it was.
    int forward_sum_into(const std::vector<Mat>& in, Mat& sum, const Option& opt) const override
    {
        std::vector<Shape> s;
        if (!opt.use_fast_path || in.size() != 1 || in[0].empty() || infer_shape({Shape::of(in[0])}, s) != 0 ||
            sum.dims != 3 || sum.w != s[0].w || sum.h != s[0].h || sum.c != s[0].c)
            return 1;
        return compute(in[0], sum, opt, nullptr, 0, true);
    }

private:
    // Whether the fast path takes Winograd for a (padded) input of w x h.
    bool uses_winograd(int w, int h) const
    {
        const long long outw = kernel::conv_out_size(w, g_.kernel, g_.dilation, g_.stride, g_.pad);
        const long long outh = kernel::conv_out_size(h, g_.kernel, g_.dilation, g_.stride, g_.pad);
        return !winograd_.empty() && kernel::winograd_pays(g_, inch_, static_cast<int>(outw), static_cast<int>(outh));
    }
    // With `add`, only on the fast path: t += the output; 1 (nothing done)
    // where Winograd runs, whose sums the separate layers must give.
    int compute(const Mat& bottom, Mat& t, const Option& opt, const float* slope, int slope_count, bool add) const
    {
        const float* bias = bias_term_ ? bias_.data() : nullptr;
        // Winograd is decided first because add cannot use it. The fast GEMM reads the border
        // itself, while the reference and Winograd paths need a padded copy when the sides differ.
        // slope reaches here only from forward_with_prelu, which PreluFoldable allows only on the
        // fast path, so the reference call needs none.
        const bool winograd = opt.use_fast_path && uses_winograd(bottom.w + border_.left + border_.right,
                                                                 bottom.h + border_.top + border_.bottom);
        if (add && winograd)
            return 1;
        if (opt.use_fast_path && !winograd)
            return kernel::convolution_fast(bottom, t, packed_.data(), bias, g_, slope, slope_count, add, border_,
                                            lanes_.empty() ? nullptr : lanes_.data());
        // Stays empty when the border is uniform; b then refers to bottom itself.
        Mat padded;
        if (!border_.uniform() &&
            kernel::pad_blob(bottom, padded, border_.top, border_.bottom, border_.left, border_.right) != 0)
            return -1;
        const Mat& b = border_.uniform() ? bottom : padded;
        if (!opt.use_fast_path)
            return kernel::convolution_ref(b, t, weight_.data(), bias, g_);
        return kernel::convolution_winograd(b, t, winograd_.data(), bias, g_, slope, slope_count);
    }

    // Extra zero rows and columns read around the input; all zero when the
    // four sides are equal and the kernel pads by itself.
    kernel::ConvBorder border_;
    kernel::ConvGeometry g_{};
    int bias_term_ = 0;
    int weight_count_ = 0;
    int inch_ = 0;
    std::vector<float> weight_;
    std::vector<float> bias_;
    std::vector<float> packed_;
    kernel::LaneWeights lanes_;
    std::vector<float> winograd_;
};

// The weight count must divide by outputs, and infer_shape then requires the input to hold
// weight_count_/outputs_ elements in any shape. For example, 1024 weights and 4 outputs need 256
// input elements.
class InnerProduct final : public Layer {
public:
    int load_param(const ParamDict& pd) override
    {
        if (!pd.only_scalars({0, 1, 2}))
            return -1;
        outputs_ = pd.get(0, 0);
        bias_term_ = pd.get(1, 0);
        weight_count_ = pd.get(2, 0);
        if (outputs_ <= 0 || !is_flag(bias_term_) || weight_count_ <= 0 || weight_count_ % outputs_ != 0)
            return -1;
        return 0;
    }
    int load_model(ModelBin& mb) override
    {
        if (mb.load(weight_, static_cast<size_t>(weight_count_), true) != 0)
            return -1;
        if (bias_term_ && mb.load(bias_, static_cast<size_t>(outputs_), false) != 0)
            return -1;
        return 0;
    }
    int infer_shape(const std::vector<Shape>& in, std::vector<Shape>& out) const override
    {
        const Shape& s = in[0];
        if (!valid_blob(s) ||
            static_cast<long long>(s.w) * s.h * s.c != static_cast<long long>(weight_count_ / outputs_))
            return -1;
        out.assign(1, Shape{1, outputs_, 1, 1});
        return 0;
    }
    // Converts every weight to half. If any one fails, the floats are kept and loading still
    // succeeds. swap releases weight_'s storage, which clear would not be sure to do.
    int create_pipeline(const Option& opt) override
    {
        if (!opt.use_fp16_storage)
            return 0;
        std::vector<uint16_t> halves(weight_.size());
        for (size_t i = 0; i < weight_.size(); i++)
            if (!kernel::half_from_float(weight_[i], halves[i]))
                return 0;
        half_weight_ = std::move(halves);
        std::vector<float>().swap(weight_);
        return 0;
    }
    int forward(const std::vector<Mat>& in, std::vector<Mat>& out, const Option& opt) const override
    {
        return forward_checked(*this, in, out, [&](const Mat& b, Mat& t) {
            const float* bias = bias_term_ ? bias_.data() : nullptr;
            // Half weights are used whenever present; the fast and reference paths each have an
            // overload for both weight types.
            if (!half_weight_.empty())
                return opt.use_fast_path ? kernel::innerproduct_fast(b, t, half_weight_.data(), bias, outputs_)
                                         : kernel::innerproduct_ref(b, t, half_weight_.data(), bias, outputs_);
            return opt.use_fast_path ? kernel::innerproduct_fast(b, t, weight_.data(), bias, outputs_)
                                     : kernel::innerproduct_ref(b, t, weight_.data(), bias, outputs_);
        });
    }

private:
    int outputs_ = 0;
    int bias_term_ = 0;
    int weight_count_ = 0;
    // Either the floats as loaded, or their halves (use_fp16_storage).
    std::vector<float> weight_;
    std::vector<uint16_t> half_weight_;
    std::vector<float> bias_;
};

class Pooling final : public Layer {
public:
    // The type and global flags must be 0 or 1. A non-global layer needs a positive kernel and
    // stride and a pad below the kernel. A global one ignores kernel, stride and pad.
    int load_param(const ParamDict& pd) override
    {
        if (!pd.only_scalars({0, 1, 2, 3, 4}))
            return -1;
        g_.type = pd.get(0, 0);
        g_.kernel = pd.get(1, 0);
        g_.stride = pd.get(2, 1);
        g_.pad = pd.get(3, 0);
        global_ = pd.get(4, 0);
        if (!is_flag(g_.type) || !is_flag(global_))
            return -1;
        if (!global_ && (g_.kernel <= 0 || g_.stride <= 0 || g_.pad < 0 || g_.pad >= g_.kernel))
            return -1;
        return 0;
    }
    int infer_shape(const std::vector<Shape>& in, std::vector<Shape>& out) const override
    {
        const Shape& s = in[0];
        if (!valid_blob(s))
            return -1;
        if (global_) {
            out.assign(1, Shape{1, s.c, 1, 1});
            return 0;
        }
        const long long ow = kernel::pool_out_size(s.w, g_.kernel, g_.stride, g_.pad);
        const long long oh = kernel::pool_out_size(s.h, g_.kernel, g_.stride, g_.pad);
        // Zero when the kernel is wider than the padded input.
        if (ow <= 0 || oh <= 0)
            return -1;
        out.assign(1, Shape{3, static_cast<int>(ow), static_cast<int>(oh), s.c});
        return 0;
    }
    int forward(const std::vector<Mat>& in, std::vector<Mat>& out, const Option& opt) const override
    {
        return forward_checked(*this, in, out, [&](const Mat& b, Mat& t) {
            if (global_)
                return kernel::pooling_global(b, t, g_.type);
            return opt.use_fast_path ? kernel::pooling_fast(b, t, g_) : kernel::pooling_ref(b, t, g_);
        });
    }

private:
    kernel::PoolGeometry g_{};
    int global_ = 0;
};

class PReLU final : public Layer {
public:
    int load_param(const ParamDict& pd) override
    {
        if (!pd.only_scalars({0}))
            return -1;
        slope_count_ = pd.get(0, 0);
        return slope_count_ > 0 ? 0 : -1;
    }
    int load_model(ModelBin& mb) override { return mb.load(slope_, static_cast<size_t>(slope_count_), false); }
    int infer_shape(const std::vector<Shape>& in, std::vector<Shape>& out) const override
    {
        const Shape& s = in[0];
        if (!valid_blob(s))
            return -1;
        const int axis_len = s.dims == 3 ? s.c : (s.dims == 2 ? s.h : s.w);
        // One shared slope, or one per element of the outermost axis, matching how prelu_ref
        // indexes them.
        if (slope_count_ != 1 && slope_count_ != axis_len)
            return -1;
        out.assign(1, s);
        return 0;
    }
    int forward(const std::vector<Mat>& in, std::vector<Mat>& out, const Option& opt) const override
    {
        return forward_checked(*this, in, out, [&](const Mat& b, Mat& t) {
            return opt.use_fast_path ? kernel::prelu_fast(b, t, slope_.data(), slope_count_)
                                     : kernel::prelu_ref(b, t, slope_.data(), slope_count_);
        });
    }
    // Runs in place only on the fast path and only for 3-D blobs whose shape fits the slopes.
    // Otherwise it returns 1 so the caller runs forward instead.
    int forward_inplace(Mat& blob, const Option& opt) const override
    {
        int count = 0;
        if (!opt.use_fast_path || !prelu_slopes(Shape::of(blob), count))
            return 1;
        kernel::prelu_inplace(blob, slope_.data(), slope_count_);
        return 0;
    }
    // Only 3-D blobs: those are what prelu_fast runs plane by plane.
    const float* prelu_slopes(const Shape& s, int& count) const override
    {
        std::vector<Shape> shapes;
        if (s.dims != 3 || infer_shape({s}, shapes) != 0)
            return nullptr;
        count = slope_count_;
        return slope_.data();
    }

private:
    int slope_count_ = 0;
    std::vector<float> slope_;
};

class Softmax final : public Layer {
public:
    int load_param(const ParamDict& pd) override
    {
        if (!pd.only_scalars({0}))
            return -1;
        axis_ = pd.get(0, 0);
        // The range is checked at load time. Whether the axis exists is checked per blob: axis -1
        // on a 2-D blob resolves to 1, while axis 2 there resolves to -1 and infer_shape fails.
        return axis_ >= -3 && axis_ <= 2 ? 0 : -1;
    }
    int infer_shape(const std::vector<Shape>& in, std::vector<Shape>& out) const override
    {
        if (!valid_blob(in[0]) || resolved_axis(in[0].dims) < 0)
            return -1;
        out.assign(1, in[0]);
        return 0;
    }
    int forward(const std::vector<Mat>& in, std::vector<Mat>& out, const Option& opt) const override
    {
        return forward_checked(*this, in, out, [&](const Mat& b, Mat& t) {
            return opt.use_fast_path ? kernel::softmax_fast(b, t, resolved_axis(b.dims))
                                     : kernel::softmax_ref(b, t, resolved_axis(b.dims));
        });
    }

private:
    // Negative axes count from the last; -1 when the blob has no such axis.
    int resolved_axis(int dims) const
    {
        const int a = axis_ < 0 ? dims + axis_ : axis_;
        return a >= 0 && a < dims ? a : -1;
    }
    int axis_ = 0;
};

class Split final : public Layer {
public:
    int load_param(const ParamDict& pd) override { return pd.only_scalars({}) ? 0 : -1; }
    bool accepts_io(size_t nb, size_t nt) const override { return nb == 1 && nt >= 1; }
    // Every top shares the bottom's data; no layer writes into its input.
    int forward(const std::vector<Mat>& in, std::vector<Mat>& out, const Option&) const override
    {
        if (in.size() != 1 || in[0].empty())
            return -1;
        out.assign(tops.size(), in[0]);
        return 0;
    }
};

// Identity at inference time.
class Dropout final : public Layer {
public:
    int load_param(const ParamDict& pd) override { return pd.only_scalars({}) ? 0 : -1; }
    int forward(const std::vector<Mat>& in, std::vector<Mat>& out, const Option&) const override
    {
        if (in.size() != 1 || in[0].empty())
            return -1;
        out.assign(1, in[0]);
        return 0;
    }
};

// Replays a constant tensor stored with the weights.
class MemoryData final : public Layer {
public:
    int load_param(const ParamDict& pd) override
    {
        if (!pd.only_scalars({0, 1, 2}))
            return -1;
        const int w = pd.get(0, 0);
        const int h = pd.get(1, 0);
        const int c = pd.get(2, 0);
        // h may be 0 only when c is 0. Thus w=10 alone gives a 1-D shape, w and h a 2-D one, and
        // all three a 3-D one.
        if (w <= 0 || h < 0 || c < 0 || (c > 0 && h == 0))
            return -1;
        shape_ = c > 0 ? Shape{3, w, h, c} : (h > 0 ? Shape{2, w, h, 1} : Shape{1, w, 1, 1});
        return 0;
    }
    bool accepts_io(size_t nb, size_t nt) const override { return nb == 0 && nt == 1; }
    int load_model(ModelBin& mb) override
    {
        const size_t plane = static_cast<size_t>(shape_.w) * static_cast<size_t>(shape_.h);
        // Guards that plane*c floats, in bytes, fit size_t. c is at least 1 for every shape built
        // in load_param.
        if (plane > std::numeric_limits<size_t>::max() / 4 / static_cast<size_t>(shape_.c))
            return -1;
        std::vector<float> values;
        if (mb.load(values, plane * static_cast<size_t>(shape_.c), false) != 0)
            return -1;
        if (!kernel::create_blob(data_, shape_.dims, shape_.w, shape_.h, shape_.c))
            return -1;
        // Copies plane by plane through channel(q), since the blob is filled one channel at a time
        // rather than as one flat run.
        for (int q = 0; q < shape_.c; q++)
            std::memcpy(data_.channel(q).data, values.data() + plane * q, plane * sizeof(float));
        return 0;
    }
    int infer_shape(const std::vector<Shape>&, std::vector<Shape>& out) const override
    {
        out.assign(1, shape_);
        return 0;
    }
    // A copy, so that a caller writing into the extracted blob cannot change the net.
    int forward(const std::vector<Mat>&, std::vector<Mat>& out, const Option&) const override
    {
        out.assign(1, data_.clone());
        return out[0].empty() ? -1 : 0;
    }

private:
    Shape shape_;
    Mat data_;
};

} // namespace

// Types not handled here go to create_mobile_layer, whose null becomes the result. Every layer
// created gets its type recorded.
std::unique_ptr<Layer> create_layer(int type)
{
    std::unique_ptr<Layer> layer;
    switch (type) {
    case LayerType::Convolution: layer = std::make_unique<Convolution>(); break;
    case LayerType::Dropout: layer = std::make_unique<Dropout>(); break;
    case LayerType::InnerProduct: layer = std::make_unique<InnerProduct>(); break;
    case LayerType::Input: layer = std::make_unique<Input>(); break;
    case LayerType::MemoryData: layer = std::make_unique<MemoryData>(); break;
    case LayerType::Pooling: layer = std::make_unique<Pooling>(); break;
    case LayerType::PReLU: layer = std::make_unique<PReLU>(); break;
    case LayerType::Softmax: layer = std::make_unique<Softmax>(); break;
    case LayerType::Split: layer = std::make_unique<Split>(); break;
    default:
        layer = detail::create_mobile_layer(type);
        if (!layer)
            return nullptr;
    }
    layer->type = type;
    return layer;
}

} // namespace ncnn
