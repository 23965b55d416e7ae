/*
 * Holds an ncnn network behind the opaque Network type. LoadNetwork builds it once from a model's
 * param and weight sections and hands it out as a shared const pointer. RunNetwork feeds dense
 * channel-major tensors to blob indices and copies each requested output back into a dense Tensor.
 */
#include "nnie_net.h"

#include <cstdint>
#include <cstring>

#include "hi_nnie.h"
#include "net.h"

namespace nnie_sim {

class Network {
public:
    ncnn::Net net;
};

int LoadNetwork(const uint8_t* param, size_t param_size, const uint8_t* weights, size_t weights_size,
                std::shared_ptr<const Network>* out)
{
    // Both sizes are later compared with an int return value, so larger sections are refused here
    // rather than truncated by the cast.
    if (param_size > INT32_MAX || weights_size > INT32_MAX)
        return HI_ERR_SVP_NNIE_BAD_MODEL;
    auto network = std::make_shared<Network>();
    // Each section must be consumed exactly: trailing bytes mean the image
    // and its network disagree.
    if (network->net.load_param(param, param_size) != static_cast<int>(param_size) ||
        network->net.load_model(weights, weights_size) != static_cast<int>(weights_size))
        return HI_ERR_SVP_NNIE_BAD_MODEL;
    *out = std::move(network);
    return 0;
}

int RunNetwork(const Network& network, const std::vector<int>& in_blobs, std::vector<Tensor>& inputs,
               const std::vector<int>& out_blobs, std::vector<Tensor>* outputs)
{
    // Each call gets its own extractor, which holds that run's intermediate blobs while the shared
    // net is only read.
    ncnn::Extractor ex = network.net.create_extractor();
    for (size_t k = 0; k < in_blobs.size(); ++k) {
        Tensor& t = inputs[k];
        // Wrapped, not copied: the caller rebuilds the inputs for every image.
        if (ex.input(in_blobs[k], ncnn::Mat(t.w, t.h, t.c, t.data.data())) != 0)
            return HI_ERR_SVP_NNIE_BAD_MODEL;
    }
    outputs->resize(out_blobs.size());
    for (size_t k = 0; k < out_blobs.size(); ++k) {
        ncnn::Mat m;
        if (ex.extract(out_blobs[k], m) != 0 || m.empty())
            return HI_ERR_SVP_NNIE_BAD_MODEL;
        Tensor& t = (*outputs)[k];
        t.w = m.w;
        // Lower-dimension results get unit sizes: a 1-D result of 10 values becomes w=10, h=1,
        // c=1.
        t.h = m.dims >= 2 ? m.h : 1;
        t.c = m.dims >= 3 ? m.c : 1;
        const size_t plane = size_t(t.w) * t.h;
        t.data.resize(plane * t.c);
        // ncnn pads each channel to cstep elements, so channels are copied one plane at a time;
        // with w=3, h=2 each copy moves 6 floats from offset cstep*q to 6*q.
        for (int q = 0; q < t.c; ++q)
            std::memcpy(t.data.data() + plane * q, m.data + m.cstep * q, plane * sizeof(float));
    }
    return 0;
}

} // namespace nnie_sim
