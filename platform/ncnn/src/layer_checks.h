// Checks shared by the layer implementations (layers.cpp, layers_mobile.cpp).
#ifndef ZV_NCNN_LAYER_CHECKS_H
#define ZV_NCNN_LAYER_CHECKS_H

#include "layer.h"

#include <limits>
#include <memory>
#include <vector>

namespace ncnn {
namespace detail {

constexpr long long kMaxSide = std::numeric_limits<int>::max();

// A blob seen as w x h x c, whatever its dims.
inline bool valid_blob(const Shape& s)
{
    return s.dims >= 1 && s.dims <= 3 && s.w > 0 && s.h > 0 && s.c > 0;
}

inline bool is_flag(int v)
{
    return v == 0 || v == 1;
}

// Runs the forward of a one-in one-out layer after checking the input shape.
template <typename L, typename Fn>
int forward_checked(const L& layer, const std::vector<Mat>& in, std::vector<Mat>& out, Fn&& run)
{
    std::vector<Shape> shapes;
    if (in.size() != 1 || in[0].empty() || layer.infer_shape({Shape::of(in[0])}, shapes) != 0 ||
        !shapes[0].within_limit())
        return -1;
    out.resize(1);
    return run(in[0], out[0]);
}

// A one-in one-out layer that can apply the PReLU reading its output as it
// writes (fast path only). Derived::run(bottom, top, opt, slope, slope_count)
// gets the PReLU's slopes, or null for the plain forward.
template <typename Derived>
class PreluFoldable : public Layer {
public:
    int forward(const std::vector<Mat>& in, std::vector<Mat>& out, const Option& opt) const override
    {
        return run_checked(in, out, opt, nullptr);
    }
    int forward_with_prelu(const std::vector<Mat>& in, std::vector<Mat>& out, const Layer& prelu,
                           const Option& opt) const override
    {
        return opt.use_fast_path ? run_checked(in, out, opt, &prelu) : 1;
    }

private:
    int run_checked(const std::vector<Mat>& in, std::vector<Mat>& out, const Option& opt, const Layer* prelu) const
    {
        const Derived& self = static_cast<const Derived&>(*this);
        return forward_checked(self, in, out, [&](const Mat& bottom, Mat& top) {
            const float* slope = nullptr;
            int count = 0;
            if (prelu) {
                std::vector<Shape> s;
                // Declined when the slopes do not fit the output.
                if (self.infer_shape({Shape::of(bottom)}, s) != 0 || !(slope = prelu->prelu_slopes(s[0], count)))
                    return 1;
            }
            return self.run(bottom, top, opt, slope, count);
        });
    }
};

// Layer types of layers_mobile.cpp; null for others.
std::unique_ptr<Layer> create_mobile_layer(int type);

} // namespace detail
} // namespace ncnn

#endif
