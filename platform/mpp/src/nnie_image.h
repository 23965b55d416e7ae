#ifndef NNIE_IMAGE_H
#define NNIE_IMAGE_H

// Parsing and validation of a model image (nnie_image_format.h).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hi_nnie.h"

namespace nnie_sim {

struct Node {
    uint32_t type = 0;
    uint32_t width = 0, height = 0, channels = 0;
    int32_t net_blob = -1; // blob of the network the node is bound to
    std::string name;
    std::vector<float> mean, scale; // per channel, empty for none
};

struct Segment {
    uint32_t net_type = 0;
    uint16_t roi_pool_num = 0;
    uint16_t max_step = 0;
    uint32_t task_buf_size = 0;
    std::vector<Node> src, dst;
};

struct Image {
    uint32_t tmp_buf_size = 0;
    std::vector<Segment> segments;
    const uint8_t* param = nullptr; // inside the caller's buffer
    uint32_t param_size = 0;
    const uint8_t* weights = nullptr;
    uint32_t weights_size = 0;
    int32_t blob_count = 0;
};

// Checks every field of the `size` bytes at `data`; 0, or HI_ERR_SVP_NNIE_BAD_MODEL.
int ParseImage(const uint8_t* data, size_t size, Image* out);
// The SDK's view of a parsed image.
void FillModelRecord(const Image& image, SVP_NNIE_MODEL_S* model);

} // namespace nnie_sim

#endif // NNIE_IMAGE_H
