#ifndef NNIE_NET_H
#define NNIE_NET_H

// The network of a loaded model, run on the CPU through the ncnn subset.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace nnie_sim {

// Dense channel-major floats: element (c, y, x) at (c * h + y) * w + x.
struct Tensor {
    int w = 0, h = 0, c = 0;
    std::vector<float> data;
};

class Network;

// Builds the network from its param and weight sections (the bytes are
// copied); 0 or HI_ERR_SVP_NNIE_BAD_MODEL.
int LoadNetwork(const uint8_t* param, size_t param_size, const uint8_t* weights, size_t weights_size,
                std::shared_ptr<const Network>* out);

// Feeds inputs[k] to blob in_blobs[k], then extracts each blob of out_blobs
// into outputs; 0, or HI_ERR_SVP_NNIE_BAD_MODEL when the network fails. The
// inputs are wrapped, not copied; the network only reads them.
// Safe to call from several threads on one network.
int RunNetwork(const Network& net, const std::vector<int>& in_blobs, std::vector<Tensor>& inputs,
               const std::vector<int>& out_blobs, std::vector<Tensor>* outputs);

} // namespace nnie_sim

#endif // NNIE_NET_H
