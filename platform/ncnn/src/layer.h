// Layers of the subset, the parameter dictionary and the weight reader.
#ifndef ZV_NCNN_LAYER_H
#define ZV_NCNN_LAYER_H

#include "layer_type.h"
#include "mat.h"
#include "net.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

namespace ncnn {

// Bounds checked little-endian reader over a byte range.
class ByteReader {
public:
    ByteReader(const unsigned char* data, size_t size) : data_(data), size_(size) {}
    bool read_i32(int32_t& v);
    bool read_f32(float* dst, size_t count);
    size_t remaining() const { return size_ - pos_; }
    size_t consumed() const { return pos_; }

private:
    const unsigned char* data_;
    size_t size_;
    size_t pos_ = 0;
};

// Parameters of one layer: raw 32-bit words, read as int or float by the layer.
class ParamDict {
public:
    static constexpr int kMaxId = 32;

    int read(ByteReader& r);
    int get(int id, int def) const;
    float get(int id, float def) const;
    // True when every id present is one of `allowed` and none is an array.
    bool only_scalars(std::initializer_list<int> allowed) const;

private:
    struct Entry {
        bool present = false;
        bool is_array = false;
        uint32_t word = 0;
    };
    Entry entries_[kMaxId];
};

// Weight arrays of one layer; a tagged array starts with a 32-bit tag, 0 = raw float32.
class ModelBin {
public:
    explicit ModelBin(ByteReader& r) : r_(r) {}
    int load(std::vector<float>& dst, size_t count, bool tagged);

private:
    ByteReader& r_;
};

// Blob shape; dims 0 means unknown (shape inference stops there).
struct Shape {
    int dims = 0;
    int w = 0;
    int h = 0;
    int c = 0;

    static Shape of(const Mat& m) { return Shape{m.dims, m.w, m.h, m.c}; }
    bool known() const { return dims > 0; }
    // Blobs beyond 1 GiB are refused: a crafted network (a huge pooling
    // window, say) must not make a small input allocate without bound.
    bool within_limit() const
    {
        return static_cast<unsigned long long>(w) * static_cast<unsigned long long>(h) *
                   static_cast<unsigned long long>(c) <=
               (1ull << 28);
    }
};

class Layer {
public:
    virtual ~Layer() = default;
    int type = 0;
    std::vector<int> bottoms;
    std::vector<int> tops;

    // All return 0 on success, -1 on invalid data.
    virtual int load_param(const ParamDict& pd) = 0;
    virtual int load_model(ModelBin&) { return 0; }
    // After load_model: the weights in the form the net's options ask for.
    virtual int create_pipeline(const Option&) { return 0; }
    // Output shapes for the given input shapes, checked against the weights.
    virtual int infer_shape(const std::vector<Shape>& in, std::vector<Shape>& out) const;
    virtual int forward(const std::vector<Mat>& in, std::vector<Mat>& out, const Option& opt) const = 0;
    // A one-in one-out layer may overwrite its input when nobody else holds it
    // (light mode, last consumer). Returns 1 when it declines, 0 when done.
    virtual int forward_inplace(Mat&, const Option&) const { return 1; }
    // A layer whose output only feeds the PReLU `prelu` may apply it as it
    // writes: out then holds the PReLU's output, exactly as the two layers
    // give one after the other. Returns 1 when it declines.
    virtual int forward_with_prelu(const std::vector<Mat>&, std::vector<Mat>&, const Layer& /*prelu*/,
                                   const Option&) const
    {
        return 1;
    }
    // A layer whose output only feeds an element-wise sum may add it into
    // the sum's other operand `sum` (a blob nobody else holds) as it writes:
    // sum then holds the sum's output, exactly as the two layers give one
    // after the other. Returns 1 when it declines, leaving sum as it was.
    virtual int forward_sum_into(const std::vector<Mat>&, Mat& /*sum*/, const Option&) const { return 1; }
    // For a PReLU: its slopes when they fit a blob of shape s (count set to
    // 1 or s.c), else null.
    virtual const float* prelu_slopes(const Shape&, int& /*count*/) const { return nullptr; }
    // Allowed bottom and top counts for the layer type.
    virtual bool accepts_io(size_t n_bottom, size_t n_top) const { return n_bottom == 1 && n_top == 1; }
};

// Null for a type index outside the subset.
std::unique_ptr<Layer> create_layer(int type);

} // namespace ncnn

#endif
