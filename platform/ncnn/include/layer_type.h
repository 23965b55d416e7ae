// Layer type indices of the binary param format: a layer's index is its
// position in ncnn's layer registry, so this list runs in that order from 0
// and only grows at the end. The subset builds the types create_layer knows;
// the others are listed so that every number keeps its place.
#ifndef ZV_NCNN_LAYER_TYPE_H
#define ZV_NCNN_LAYER_TYPE_H

namespace ncnn {
namespace LayerType {
enum LayerType {
    AbsVal,
    ArgMax,
    BatchNorm,
    Bias,
    BNLL,
    Concat,
    Convolution,
    Crop,
    Deconvolution,
    Dropout,
    Eltwise,
    ELU,
    Embed,
    Exp,
    Flatten,
    InnerProduct,
    Input,
    Log,
    LRN,
    MemoryData,
    MVN,
    Pooling,
    Power,
    PReLU,
    Proposal,
    Reduction,
    ReLU,
    Reshape,
    ROIPooling,
    Scale,
    Sigmoid,
    Slice,
    Softmax,
    Split,
    SPP,
    TanH,
    Threshold,
    Tile,
    RNN,
    LSTM,
    BinaryOp,
    UnaryOp,
    ConvolutionDepthWise,
};

// A name dropped or inserted above shifts every later number.
static_assert(Bias == 3 && Eltwise == 10 && Split == 33 && ConvolutionDepthWise == 42,
              "layer types out of the format's order");
} // namespace LayerType
} // namespace ncnn

#endif
