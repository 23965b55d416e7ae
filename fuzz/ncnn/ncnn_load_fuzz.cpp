// Feeds arbitrary bytes to the param and weight loaders and, when both accept
// them, runs every blob of the network on a small input.
//
// Input layout: byte 0 picks the input size, bytes 1-4 the param length
// (little-endian), then the param bytes, then the weight bytes.
#include "mat.h"
#include "net.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5)
        return 0;
    const int shape = data[0];
    const size_t param_len = static_cast<size_t>(data[1]) | static_cast<size_t>(data[2]) << 8 |
                             static_cast<size_t>(data[3]) << 16 | static_cast<size_t>(data[4]) << 24;
    data += 5;
    size -= 5;
    if (param_len > size)
        return 0;

    ncnn::Net net;
    if (net.load_param(data, param_len) < 0)
        return 0;
    if (net.load_model(data + param_len, size - param_len) < 0)
        return 0;

    ncnn::Mat in(1 + (shape & 15), 1 + ((shape >> 4) & 7) * 3, 1 + (shape >> 7) * 2);
    in.fill(0.5f);
    for (size_t b = 0; b < net.blob_count(); b++) {
        ncnn::Extractor ex = net.create_extractor();
        ex.set_light_mode((b & 1) != 0);
        ex.input(0, in);
        ncnn::Mat out;
        ex.extract(static_cast<int>(b), out);
    }
    return 0;
}
