// Writes the seed corpora of the ncnn and model-image fuzz targets: small
// real networks, model images and delta patches made by the same builder the
// tests use, the trained P-Net, and a few damaged or hostile inputs.
//
//   make_fuzz_seeds <fuzz folder>
// writes <fuzz folder>/ncnn/corpus, nnie/corpus_load and nnie/corpus_delta.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "layer_type.h"
#include "nnie_models.h"
#include "wk_builder.h"

namespace {

using wkbuilder::Bytes;
using wkbuilder::NetWriter;

bool Write(const std::string& path, const Bytes& bytes)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    const bool ok = bytes.empty() || std::fwrite(bytes.data(), bytes.size(), 1, f) == 1;
    return std::fclose(f) == 0 && ok;
}

bool Read(const std::string& path, Bytes* bytes)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    bytes->clear();
    uint8_t buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        bytes->insert(bytes->end(), buf, buf + n);
    std::fclose(f);
    return true;
}

std::vector<float> Ramp(size_t n, int period = 7)
{
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = float(int(i % period) - period / 2) / 8.f;
    return v;
}

// The ncnn target's input: the input-shape byte, the param length, the param
// and the weights. Shape byte: width 1 + (s & 15), height 1 + 3 * ((s >> 4) & 7),
// channels 1 + 2 * (s >> 7).
Bytes NcnnInput(uint8_t shape, const Bytes& param, const Bytes& weights)
{
    Bytes out{shape};
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(param.size() >> (8 * i)));
    out.insert(out.end(), param.begin(), param.end());
    out.insert(out.end(), weights.begin(), weights.end());
    return out;
}

Bytes NcnnInput(uint8_t shape, const NetWriter& net) { return NcnnInput(shape, net.ParamBytes(), net.ModelBytes()); }

// 8 x 7 x 3, the input of the small networks below.
constexpr uint8_t kShape8x7x3 = 0x80 | 2 << 4 | 7;

// Convolution, PReLU, max pooling, inner product, softmax: the O-Net's road in small.
NetWriter ConvPoolClassify()
{
    NetWriter net;
    int b = net.Input(8, 7, 3);
    b = net.Convolution(b, 4, 3, 1, 1, Ramp(4 * 3 * 9), Ramp(4, 3));
    b = net.PReLU(b, {0.25f, 0.1f, 0.5f, 0.f});
    b = net.Pooling(b, 0, 2, 2);
    b = net.InnerProduct(b, 3, Ramp(3 * 4 * 4 * 4), Ramp(3)); // pooled to 4 x 4 x 4
    net.Softmax(b);
    return net;
}

// Strided unpadded convolution, global average pooling and dropout.
NetWriter StridedGlobalPool()
{
    NetWriter net;
    int b = net.Input(8, 7, 3);
    b = net.Convolution(b, 2, 3, 2, 0, Ramp(2 * 3 * 9, 5), {});
    b = net.Pooling(b, 1, 2, 2, 0, true);
    net.Dropout(b);
    return net;
}

// A MobileFaceNet block: 1x1 expansion, a blob read twice through Split, 3x3
// depthwise, element-wise sum.
NetWriter DepthwiseResidual()
{
    NetWriter net;
    int b = net.Input(8, 7, 3);
    b = net.Convolution(b, 4, 1, 1, 0, Ramp(4 * 3), Ramp(4));
    const std::vector<int> copies = net.Split(b, 2);
    const int dw = net.NewBlob();
    net.Layer(ncnn::LayerType::ConvolutionDepthWise, {copies[0]}, {dw},
              {NetWriter::I(0, 4), NetWriter::I(1, 3), NetWriter::I(3, 1), NetWriter::I(4, 1), NetWriter::I(5, 1),
               NetWriter::I(6, 4 * 9), NetWriter::I(7, 4)});
    net.Weights(Ramp(4 * 9, 5), true);
    net.Weights(Ramp(4, 3), false);
    const int sum = net.NewBlob();
    net.Layer(ncnn::LayerType::Eltwise, {dw, copies[1]}, {sum}, {NetWriter::I(0, 1)});
    net.PReLU(sum, {0.25f});
    return net;
}

// Wide enough for the packed and 3x3 fast paths: 8 channels in and out.
NetWriter WideConvolution()
{
    NetWriter net;
    int b = net.Input(12, 10, 3);
    b = net.Convolution(b, 8, 1, 1, 0, Ramp(8 * 3), {});
    b = net.Convolution(b, 8, 3, 1, 1, Ramp(8 * 8 * 9, 11), Ramp(8));
    net.Pooling(b, 0, 3, 2, 1);
    return net;
}

// A network that replays its weights, whatever the input.
NetWriter Replay()
{
    NetWriter net;
    net.Input(4, 4, 1);
    const int m = net.MemoryData(3, 2, 2, Ramp(12));
    net.Softmax(net.InnerProduct(m, 2, Ramp(2 * 12), {}));
    return net;
}

bool NcnnSeeds(const std::string& dir, const std::string& source)
{
    bool ok = true;
    ok &= Write(dir + "/conv_pool_classify", NcnnInput(kShape8x7x3, ConvPoolClassify()));
    ok &= Write(dir + "/strided_global_pool", NcnnInput(kShape8x7x3, StridedGlobalPool()));
    ok &= Write(dir + "/depthwise_residual", NcnnInput(kShape8x7x3, DepthwiseResidual()));
    ok &= Write(dir + "/wide_convolution", NcnnInput(0x80 | 3 << 4 | 11, WideConvolution()));
    ok &= Write(dir + "/replay", NcnnInput(3, Replay()));

    // The trained P-Net on a 12 x 13 x 3 input.
    Bytes param, weights;
    if (!Read(source + "/visage/mtcnn_models/pnet.param.bin", &param) ||
        !Read(source + "/visage/mtcnn_models/pnet.bin", &weights))
        return false;
    ok &= Write(dir + "/trained_pnet", NcnnInput(0x80 | 4 << 4 | 11, param, weights));

    // Damaged: weights four bytes short, a layer type the subset does not
    // know, a layer reading a blob nobody writes.
    NetWriter net = ConvPoolClassify();
    Bytes cut = net.ModelBytes();
    cut.resize(cut.size() - 4);
    ok &= Write(dir + "/weights_cut_short", NcnnInput(kShape8x7x3, net.ParamBytes(), cut));
    NetWriter unknown;
    unknown.Layer(999, {}, {unknown.NewBlob()}, {});
    ok &= Write(dir + "/unknown_layer_type", NcnnInput(kShape8x7x3, unknown));
    NetWriter dangling;
    const int in = dangling.Input(8, 7, 3);
    dangling.Pooling(in + 5, 0, 2, 2);
    ok &= Write(dir + "/bottom_never_written", NcnnInput(kShape8x7x3, dangling));
    return ok;
}

bool LoadSeeds(const std::string& dir)
{
    using namespace nnie_test;
    bool ok = true;
    ok &= Write(dir + "/one_segment", wkbuilder::BuildModelImage(ConvSegmentsModel(1)));
    ok &= Write(dir + "/three_segments", wkbuilder::BuildModelImage(ConvSegmentsModel(3, 5, 3)));
    ok &= Write(dir + "/replay_s32", wkbuilder::BuildModelImage(ReplayModel(3, 2, 2, Ramp(12))));
    ok &= Write(dir + "/replay_vector", wkbuilder::BuildModelImage(ReplayModel(3, 2, 2, Ramp(12), 4)));
    ModelSpec pre = ConvSegmentsModel(1);
    pre.segments[0].src[0].mean = {104.f, 117.f};
    pre.segments[0].src[0].scale = {0.0078125f, 0.0078125f};
    ok &= Write(dir + "/input_mean_scale", wkbuilder::BuildModelImage(pre));

    // Hostile: a temporary buffer no network needs, and an image cut inside its node table.
    ModelSpec huge = ConvSegmentsModel(1);
    huge.tmp_buf_size = 0xFFFFFFF0u;
    ok &= Write(dir + "/tmp_buffer_0xfffffff0", wkbuilder::BuildModelImage(huge));
    Bytes cut = wkbuilder::BuildModelImage(ConvSegmentsModel(1));
    cut.resize(48);
    ok &= Write(dir + "/cut_in_node_table", cut);
    return ok;
}

bool DeltaSeeds(const std::string& dir)
{
    using namespace nnie_test;
    // The model the delta target patches.
    const Bytes base = wkbuilder::BuildModelImage(ConvSegmentsModel(2, 6, 4));
    const std::string name = "conv_segments.wk";
    bool ok = true;
    ok &= Write(dir + "/no_change", wkbuilder::BuildDelta(wkbuilder::DiffImages(name, base, base)));
    ok &= Write(dir + "/portrait_input",
                wkbuilder::BuildDelta(wkbuilder::DiffImages(name, base, wkbuilder::BuildModelImage(ConvSegmentsModel(2, 4, 6)))));
    ModelSpec other = ConvSegmentsModel(2, 6, 4);
    other.tmp_buf_size = 4096;
    other.segments[1].task_buf_size = 8192;
    ok &= Write(dir + "/buffer_sizes",
                wkbuilder::BuildDelta(wkbuilder::DiffImages(name, base, wkbuilder::BuildModelImage(other))));
    ok &= Write(dir + "/one_segment",
                wkbuilder::BuildDelta(wkbuilder::DiffImages(name, base, wkbuilder::BuildModelImage(ConvSegmentsModel(1)))));

    // Hostile: a header alone that declares a 256 MiB patched model, a record
    // past the buffer, a record table cut short.
    wkbuilder::DeltaSpec big;
    big.src_name = name;
    big.src_len = int32_t(base.size());
    big.dst_len = 256 << 20;
    ok &= Write(dir + "/patched_length_256mib", wkbuilder::BuildDelta(big));
    wkbuilder::DeltaSpec past;
    past.src_name = name;
    past.src_len = past.dst_len = int32_t(base.size());
    past.records.push_back({uint32_t(base.size()) + 4096, Bytes{1, 2, 3, 4}});
    ok &= Write(dir + "/record_past_the_end", wkbuilder::BuildDelta(past));
    Bytes cut = wkbuilder::BuildDelta(wkbuilder::DiffImages(name, base, wkbuilder::BuildModelImage(other)));
    cut.resize(156);
    ok &= Write(dir + "/records_cut_short", cut);
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_fuzz_seeds <fuzz folder>\n");
        return 2;
    }
    const std::string fuzz = argv[1];
    if (!NcnnSeeds(fuzz + "/ncnn/corpus", ZV_SOURCE_DIR) || !LoadSeeds(fuzz + "/nnie/corpus_load") ||
        !DeltaSeeds(fuzz + "/nnie/corpus_delta")) {
        std::fprintf(stderr, "make_fuzz_seeds: cannot write the seeds under %s\n", fuzz.c_str());
        return 1;
    }
    return 0;
}
