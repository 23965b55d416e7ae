// Type indices of the layers the subset reads, as the binary param format numbers them.
#ifndef ZV_NCNN_LAYER_TYPE_H
#define ZV_NCNN_LAYER_TYPE_H

namespace ncnn {
namespace LayerType {
enum LayerType {
    Eltwise = 3,
    Convolution = 6,
    Dropout = 9,
    InnerProduct = 15,
    Input = 16,
    MemoryData = 19,
    Pooling = 21,
    PReLU = 23,
    Softmax = 32,
    Split = 33,
    ConvolutionDepthWise = 42,
};
} // namespace LayerType
} // namespace ncnn

#endif
