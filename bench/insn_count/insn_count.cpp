// Runs one kernel of the NEON-covered fast paths a given number of times, on
// the portable code or on the build's best instruction set, for instruction
// counting (run.sh runs it under qemu-arm with the counting plugin; the count
// per call is the difference of two repetition counts, so set-up cancels).
// The same source makes insn_count_scalar, where nothing is vectorised.
//
//   insn_count                        lists the kernels
//   insn_count <kernel> portable|fast <repetitions>
#include "kernels.h"
#include "kernels_mobile.h"
#include "mat.h"
#include "net.h"
#include "warpaffine.h"
#include "zylnnie_kernels.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

namespace k = ncnn::kernel;

using Body = std::function<void()>;
// Prepares the inputs (not counted per call) and returns one call.
using Setup = std::function<Body(bool fast)>;

std::mt19937 g_rng(20261214);

std::vector<uint8_t> random_bytes(size_t n)
{
    std::vector<uint8_t> v(n);
    for (uint8_t& b : v)
        b = static_cast<uint8_t>(g_rng());
    return v;
}

void fill(ncnn::Mat& m)
{
    std::uniform_real_distribution<float> d(-1.f, 1.f);
    for (int q = 0; q < m.c; q++)
        for (int i = 0; i < m.w * m.h; i++)
            m.channel(q)[i] = d(g_rng);
}

zylnnie::SimdLevel level(bool fast)
{
    return fast ? zylnnie::BestSimdLevel() : zylnnie::SimdLevel::kPortable;
}

// A 1920x1080 frame to the network's planes, like the frame road.
Body yuv2rgb(bool fast)
{
    constexpr uint32_t w = 1920, h = 1080;
    auto frame = std::make_shared<std::vector<uint8_t>>(random_bytes(w * h * 3 / 2));
    auto planes = std::make_shared<std::vector<uint8_t>>(3 * w * h);
    return [=] {
        zylnnie::YvuToRgbArgs a{frame->data(), w, frame->data() + w * h, w,
                                {planes->data(), planes->data() + w * h, planes->data() + 2 * w * h}, w, w, h};
        zylnnie::YvuToRgbWith(level(fast), a);
    };
}

// One 1920x1080 plane to the detector's 320x180.
Body resize(bool fast)
{
    constexpr uint32_t sw = 1920, sh = 1080, dw = 320, dh = 180;
    auto src = std::make_shared<std::vector<uint8_t>>(random_bytes(sw * sh));
    auto dst = std::make_shared<std::vector<uint8_t>>(dw * dh);
    auto row = std::make_shared<std::vector<int16_t>>(sw + 1);
    auto xs = std::make_shared<zylnnie::ResizeAxis>(zylnnie::MakeResizeAxis(sw, dw));
    auto ys = std::make_shared<zylnnie::ResizeAxis>(zylnnie::MakeResizeAxis(sh, dh));
    return [=] {
        zylnnie::ResizeArgs a{src->data(), sw, sw, sh, dst->data(), dw, dw, dh};
        zylnnie::ResizePlaneWith(level(fast), a, *xs, *ys, row->data());
    };
}

// A face of a 240x240 picture, turned a little (the alignment benchmark's),
// warped to the 112x112 template in either layout. The warp inverts its
// matrix, so each call takes a fresh copy.
Setup warp(bool planar)
{
    return [=](bool fast) -> Body {
        constexpr int side = 240;
        auto src = std::make_shared<std::vector<uint8_t>>(random_bytes(size_t{side} * side * 3));
        auto dst = std::make_shared<std::vector<uint8_t>>(ALIGNED_FACE_BYTES);
        double points[10], M[6];
        for (int k = 0; k < 10; k++)
            points[k] = 8 + 2 * face_template_112[k] + (k == 0 ? 3 : 0);
        fitSimilarityTransform(points, face_template_112, M);
        WarpIsa isas[WARP_ISA_COUNT];
        const WarpIsa isa = fast ? isas[warpIsas(isas) - 1] : WARP_PORTABLE;
        return [=] {
            double m[6] = {M[0], M[1], M[2], M[3], M[4], M[5]};
            if (planar)
                warpFacePlanarWith(isa, m, dst->data(), side, side, src->data(), side);
            else
                warpFacePackedWith(isa, m, dst->data(), side, side, src->data(), side * 3);
        };
    };
}

void pin_isa(bool fast)
{
    k::set_isa(fast ? k::available_isas().back() : k::Isa::kGeneric);
}

// A convolution at one of the cascade's shapes.
Setup conv(int w, int h, int inch, int outch, int kernel)
{
    return [=](bool fast) -> Body {
        pin_isa(fast);
        auto in = std::make_shared<ncnn::Mat>(w, h, inch);
        fill(*in);
        const int per_output = inch * kernel * kernel;
        std::vector<float> weight(static_cast<size_t>(outch) * per_output);
        for (float& v : weight)
            v = std::uniform_real_distribution<float>(-0.1f, 0.1f)(g_rng);
        auto packed = std::make_shared<std::vector<float>>(k::pack_conv_weights(weight.data(), outch, per_output));
        auto bias = std::make_shared<std::vector<float>>(outch, 0.01f);
        auto out = std::make_shared<ncnn::Mat>();
        const k::ConvGeometry g{outch, kernel, 1, 1, 0};
        return [=] { k::convolution_fast(*in, *out, packed->data(), bias->data(), g); };
    };
}

// O-Net's first fully connected layer: 3x3x128 inputs, 256 outputs.
Body inner_product(bool fast)
{
    pin_isa(fast);
    auto in = std::make_shared<ncnn::Mat>(3, 3, 128);
    fill(*in);
    auto weight = std::make_shared<std::vector<float>>(size_t{256} * 3 * 3 * 128, 0.01f);
    auto out = std::make_shared<ncnn::Mat>();
    return [=] { k::innerproduct_fast(*in, *out, weight->data(), nullptr, 256); };
}

// P-Net's first pooling (2x2, stride 2) and PReLU at a 192x144 scale.
Body pooling(bool fast)
{
    pin_isa(fast);
    auto in = std::make_shared<ncnn::Mat>(190, 142, 10);
    fill(*in);
    auto out = std::make_shared<ncnn::Mat>();
    return [=] { k::pooling_fast(*in, *out, k::PoolGeometry{k::kPoolMax, 2, 2, 0}); };
}

Body prelu(bool fast)
{
    pin_isa(fast);
    auto in = std::make_shared<ncnn::Mat>(190, 142, 10);
    fill(*in);
    auto slope = std::make_shared<std::vector<float>>(10, 0.25f);
    auto out = std::make_shared<ncnn::Mat>();
    return [=] { k::prelu_fast(*in, *out, slope->data(), 10); };
}

// MobileFaceNet's first depthwise layer (3x3, SAME padding, stride 1) and a
// residual sum of that size.
Body depthwise(bool fast)
{
    pin_isa(fast);
    auto in = std::make_shared<ncnn::Mat>(56, 56, 64);
    fill(*in);
    auto weight = std::make_shared<std::vector<float>>(64 * 9, 0.1f);
    auto out = std::make_shared<ncnn::Mat>();
    return [=] { k::depthwise_fast(*in, *out, weight->data(), nullptr, k::DepthwiseGeometry{3, 1, 1, 1, 1, 1}); };
}

Body eltwise_sum(bool fast)
{
    pin_isa(fast);
    auto a = std::make_shared<ncnn::Mat>(56, 56, 64);
    auto b = std::make_shared<ncnn::Mat>(56, 56, 64);
    fill(*a);
    fill(*b);
    auto out = std::make_shared<ncnn::Mat>();
    return [=] { k::eltwise_sum_fast(*a, *b, *out); };
}

std::vector<unsigned char> read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The trained O-Net on one 48x48 crop, every output extracted.
Body onet(bool fast)
{
    pin_isa(fast);
    const std::string base = std::string(ZV_SOURCE_DIR) + "/visage/mtcnn_models/onet";
    const auto param = read_file(base + ".param.bin");
    const auto model = read_file(base + ".bin");
    auto net = std::make_shared<ncnn::Net>();
    if (net->load_param(param.data(), param.size()) < 0 || net->load_model(model.data(), model.size()) < 0) {
        std::fprintf(stderr, "cannot load %s\n", base.c_str());
        std::exit(1);
    }
    auto in = std::make_shared<ncnn::Mat>(48, 48, 3);
    fill(*in);
    return [=] {
        ncnn::Extractor ex = net->create_extractor();
        ex.input(0, *in);
        for (int blob : {21, 19, 20}) {
            ncnn::Mat out;
            ex.extract(blob, out);
        }
    };
}

struct Kernel {
    const char* name;
    Setup setup;
};

const std::vector<Kernel>& kernels()
{
    static const std::vector<Kernel> list = {
        {"yuv2rgb_1920x1080", yuv2rgb},
        {"resize_1920x1080_to_320x180", resize},
        {"align_warp_packed_240x240", warp(false)},
        {"align_warp_planar_240x240", warp(true)},
        {"conv_pnet2_95x71x10_to_16_3x3", conv(95, 71, 10, 16, 3)},
        {"conv_onet2_23x23x32_to_64_3x3", conv(23, 23, 32, 64, 3)},
        {"conv_1x1_91x67x32_to_2", conv(91, 67, 32, 2, 1)},
        {"inner_product_1152_to_256", inner_product},
        {"pool_max_2x2_190x142x10", pooling},
        {"prelu_190x142x10", prelu},
        {"depthwise_3x3_56x56x64", depthwise},
        {"eltwise_sum_56x56x64", eltwise_sum},
        {"onet_forward_48x48", onet},
    };
    return list;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 1) {
        for (const Kernel& kernel : kernels())
            std::printf("%s\n", kernel.name);
        return 0;
    }
    const bool fast = argc == 4 && std::strcmp(argv[2], "fast") == 0;
    if (argc != 4 || (!fast && std::strcmp(argv[2], "portable") != 0)) {
        std::fprintf(stderr, "usage: insn_count [<kernel> portable|fast <repetitions>]\n");
        return 2;
    }
    const int reps = std::atoi(argv[3]);
    for (const Kernel& kernel : kernels()) {
        if (std::strcmp(kernel.name, argv[1]) != 0)
            continue;
        const Body call = kernel.setup(fast);
        for (int i = 0; i < reps; i++)
            call();
        return 0;
    }
    std::fprintf(stderr, "unknown kernel %s\n", argv[1]);
    return 2;
}
