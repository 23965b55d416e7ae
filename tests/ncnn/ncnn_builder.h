// Writes networks in ncnn's binary param and weight form, for tests that
// need a real network with chosen weights.
#ifndef ZV_TESTS_NCNN_BUILDER_H
#define ZV_TESTS_NCNN_BUILDER_H

#include "layer_type.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace ncnn_test {

namespace LayerType = ncnn::LayerType;

// A parameter id with its 32-bit value (an int, or a float's bits).
struct Param {
    int32_t id;
    uint32_t word;
    static Param i(int32_t id, int32_t v)
    {
        uint32_t w;
        std::memcpy(&w, &v, 4);
        return Param{id, w};
    }
    static Param f(int32_t id, float v)
    {
        uint32_t w;
        std::memcpy(&w, &v, 4);
        return Param{id, w};
    }
};

class NetBuilder {
public:
    NetBuilder& layer(int32_t type, std::vector<int32_t> bottoms, std::vector<int32_t> tops,
                      std::vector<Param> params = {})
    {
        layers_++;
        put(layer_bytes_, type);
        put(layer_bytes_, static_cast<int32_t>(bottoms.size()));
        put(layer_bytes_, static_cast<int32_t>(tops.size()));
        for (int32_t b : bottoms)
            put(layer_bytes_, b);
        for (int32_t t : tops) {
            put(layer_bytes_, t);
            blobs_ = std::max(blobs_, t + 1);
        }
        for (const Param& p : params) {
            put(layer_bytes_, p.id);
            put(layer_bytes_, static_cast<int32_t>(p.word));
        }
        put(layer_bytes_, -233);
        return *this;
    }
    // A convolution or inner-product weight array: tag 0, then raw floats.
    NetBuilder& tagged(const std::vector<float>& v)
    {
        put(weights_, 0);
        return raw(v);
    }
    // A bare 32-bit word, e.g. an unsupported array tag.
    NetBuilder& word(int32_t v)
    {
        put(weights_, v);
        return *this;
    }
    // Bias, PReLU slopes, MemoryData values: floats without a tag.
    NetBuilder& raw(const std::vector<float>& v)
    {
        for (float f : v) {
            int32_t w;
            std::memcpy(&w, &f, 4);
            put(weights_, w);
        }
        return *this;
    }

    std::vector<unsigned char> param() const
    {
        std::vector<unsigned char> out;
        put(out, 7767517);
        put(out, layers_);
        put(out, blobs_);
        out.insert(out.end(), layer_bytes_.begin(), layer_bytes_.end());
        return out;
    }
    const std::vector<unsigned char>& model() const { return weights_; }

    static void put(std::vector<unsigned char>& out, int32_t v)
    {
        uint32_t u;
        std::memcpy(&u, &v, 4);
        for (int i = 0; i < 4; i++)
            out.push_back(static_cast<unsigned char>(u >> (8 * i)));
    }

private:
    int32_t layers_ = 0;
    int32_t blobs_ = 0;
    std::vector<unsigned char> layer_bytes_;
    std::vector<unsigned char> weights_;
};

} // namespace ncnn_test

#endif
