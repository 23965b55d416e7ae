// Network graph loaded from ncnn's binary param and weight format, and the
// extractor that runs it. See platform/ncnn/README.md for the exact format.
#ifndef ZV_NCNN_NET_H
#define ZV_NCNN_NET_H

#include "mat.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace ncnn {

struct Option {
    // Release intermediate blobs as soon as their last consumer has run.
    bool lightmode = true;
    // false runs every layer on its reference path (tests compare the two).
    bool use_fast_path = true;
    // Inner-product weights held in half precision, as ncnn does by default:
    // half the bytes to read, each weight rounded to the nearest half (ties
    // to even; below the smallest normal half, to zero or that half). Read
    // by load_model; a layer whose weights a half cannot hold keeps floats.
    bool use_fp16_storage = true;
};

class Extractor;

class Net {
public:
    Net();
    ~Net();
    Net(const Net&) = delete;
    Net& operator=(const Net&) = delete;

    // Each load returns the number of bytes consumed, or -1 when the data is
    // malformed; a failed load leaves the net cleared.
    // The forms without a length trust the data to be well formed: use them
    // only on data compiled into the program.
    int load_param(const unsigned char* mem);
    int load_param(const unsigned char* mem, size_t size);
    // Weights are read in layer order; needs a loaded param.
    int load_model(const unsigned char* mem);
    int load_model(const unsigned char* mem, size_t size);

    void clear();

    // The extractor refers to this net, which must outlive it.
    Extractor create_extractor() const;

    size_t layer_count() const;
    size_t blob_count() const;

    Option opt;

private:
    friend class Extractor;
    struct Graph;
    std::unique_ptr<Graph> graph_;
};

class Extractor {
public:
    void set_light_mode(bool enable);
    // 0 on success, -1 for an unknown blob index or an empty Mat.
    int input(int blob_index, const Mat& in);
    // Runs only the layers the blob depends on. 0 on success, -1 when the
    // index is unknown, an input is missing or a layer cannot run on its input.
    int extract(int blob_index, Mat& feat);

private:
    friend class Net;
    explicit Extractor(const Net* net);

    const Net* net_;
    Option opt_;
    std::vector<Mat> blobs_;
    std::vector<int> pending_uses_;
};

} // namespace ncnn

#endif
