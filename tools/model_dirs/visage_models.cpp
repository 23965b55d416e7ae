/*
 * Builds the face pipeline's model directory. The detection network's outputs are constant
 * location and confidence arrays encoding chosen face boxes. The directory also holds the trained
 * O-Net as a model image, a small landmark-score network, and a delta that turns the 320x180
 * detector into the 180x320 one. EncodeFaces works backwards from each box to a prior and its
 * offsets. YvuFrame allocates a YVU 4:2:0 semi-planar frame in a video-buffer block or a system
 * allocation, fills it with flat luma and neutral chroma, and lets tests draw RGB pixels into it.
 */
#include "visage_models.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "model_files.h"
#include "mpi_sys.h"
#include "mpi_vb.h"
#include "wk_builder.h"

namespace visage_models {

namespace {

using wkbuilder::MakeNode;
using wkbuilder::ModelSpec;
using wkbuilder::NetWriter;
using wkbuilder::NodeSpec;
using wkbuilder::SegmentSpec;

// Layer k has a cell every 4<<k pixels and priors of side 16<<k, so prior sides run 16, 32, up to
// 512.
constexpr int kLayers = 6;
// Divisors applied when encoding: kVarCentre to the centre offsets, kVarSize to the log size
// ratios.
constexpr double kVarCentre = 409 / 4096.0;
constexpr double kVarSize = 819 / 4096.0;

// Location and confidence outputs that decode into `faces`.
void EncodeFaces(int net_w, int net_h, const std::vector<NetFace>& faces, std::vector<float>& loc,
                 std::vector<float>& conf)
{
    // Every prior starts as background, with confidence (1, 0) and zero offsets, so only priors a
    // face is assigned to score as faces.
    loc.assign(size_t(kPriors) * 4, 0.f);
    conf.assign(size_t(kPriors) * 2, 0.f);
    for (int k = 0; k < kPriors; ++k)
        conf[size_t(k) * 2] = 1.f;
    for (const NetFace& f : faces) {
        const double bw = f.x2 - f.x1, bh = f.y2 - f.y1;
        const double bcx = (f.x1 + f.x2) / 2.0, bcy = (f.y1 + f.y2) / 2.0;
        // The layer whose prior size is nearest the face, the cell under its centre.
        int layer = 0;
        for (int k = 1; k < kLayers; ++k) {
            // Picks the layer with the smallest |log(longer side / prior side)|, and a tie keeps
            // the lower layer. For a 40-pixel face the ratios 2.5, 1.25 and 0.625 choose layer 1
            // (32).
            if (std::fabs(std::log(std::max(bw, bh) / (16 << k))) < std::fabs(std::log(std::max(bw, bh) / (16 << layer))))
                layer = k;
        }
        int first = 0;
        // Priors are numbered layer after layer, row by row within a layer, and `first` counts the
        // cells of all earlier layers with partial cells rounded up. At 320x180, layer 0 alone has
        // 80x45 = 3600 cells.
        for (int k = 0; k < layer; ++k) {
            const int div = 1 << (k + 2);
            first += ((net_w + div - 1) / div) * ((net_h + div - 1) / div);
        }
        const int div = 1 << (layer + 2);
        const int cols = (net_w + div - 1) / div, rows = (net_h + div - 1) / div;
        const int step = 4 << layer, size = 16 << layer;
        // The cell under the box centre, clamped into the grid so that a centre on or past an edge
        // still names a real prior.
        const int cx = std::min(cols - 1, std::max(0, int(bcx / step)));
        const int cy = std::min(rows - 1, std::max(0, int(bcy / step)));
        const float pcx = (float(cx) + 0.5f) * float(step), pcy = (float(cy) + 0.5f) * float(step);
        // The decoder's prior: corners truncated to int.
        const int px1 = int(pcx - size / 2.f), px2 = int(pcx + size / 2.f);
        const int py1 = int(pcy - size / 2.f), py2 = int(pcy + size / 2.f);
        const double pw = px2 - px1, ph = py2 - py1;
        const size_t prior = size_t(first + cy * cols + cx);
        // The centre offset is measured from the prior's centre in units of kVarCentre times the
        // prior's side. A box centred at x 50 under a 32-wide prior centred at 48 stores 2 /
        // (kVarCentre * 32).
        loc[prior * 4 + 0] = float((bcx - (px1 + px2) / 2.0) / (kVarCentre * pw));
        loc[prior * 4 + 1] = float((bcy - (py1 + py2) / 2.0) / (kVarCentre * ph));
        // Sizes are log ratios to the prior's side divided by kVarSize, so a box exactly the
        // prior's size encodes 0.
        loc[prior * 4 + 2] = float(std::log(bw / pw) / kVarSize);
        loc[prior * 4 + 3] = float(std::log(bh / ph) / kVarSize);
        // Two faces that land on the same prior overwrite each other, and the later one in `faces`
        // wins.
        conf[prior * 2] = 1.f - f.score;
        conf[prior * 2 + 1] = f.score;
    }
}

} // namespace

Bytes DetectionModel(int net_w, int net_h, const std::vector<NetFace>& faces)
{
    std::vector<float> loc, conf;
    EncodeFaces(net_w, net_h, faces, loc, conf);
    NetWriter net;
    const int in = net.Input(net_w, net_h, 3);
    // The outputs are memory-data blobs, not derived from `in`, so a forward yields the encoded
    // arrays whatever pixels are fed.
    const int loc_blob = net.MemoryData(kPriors * 4, 1, 1, loc);
    const int conf_blob = net.MemoryData(kPriors * 2, 1, 1, conf);
    SegmentSpec seg;
    seg.src.push_back(MakeNode(1, uint32_t(net_w), uint32_t(net_h), 3, in, "data"));
    seg.dst.push_back(MakeNode(4, kPriors * 4, 1, 1, loc_blob, "mbox_loc"));
    seg.dst.push_back(MakeNode(4, kPriors * 2, 1, 1, conf_blob, "mbox_conf"));
    ModelSpec spec;
    spec.segments.push_back(seg);
    spec.param = net.ParamBytes();
    spec.weights = net.ModelBytes();
    return wkbuilder::BuildModelImage(spec);
}

Bytes OnetModel()
{
    ModelSpec spec;
    // Returns empty when either file cannot be read; both WriteModelDir here and the Likeness tool
    // report that as an error.
    const std::string dir = model_files::WeightsDir(ZV_MTCNN_DIR, "mtcnn");
    if (!model_files::ReadFile(dir + "/onet.param.bin", spec.param) ||
        !model_files::ReadFile(dir + "/onet.bin", spec.weights))
        return Bytes();
    // Blobs of the converted O-Net: input 0, regression 19, landmarks 20, probability 21.
    SegmentSpec seg;
    // These blob numbers index the converted param file as read, while DetectionModel's come from
    // NetWriter.
    NodeSpec in = MakeNode(1, 48, 48, 3, 0, "data");
    in.mean.assign(3, 127.5f);
    in.scale.assign(3, 1.f / 128);
    seg.src.push_back(in);
    seg.dst.push_back(MakeNode(4, 4, 1, 1, 19, "conv6-2"));
    seg.dst.push_back(MakeNode(4, 10, 1, 1, 20, "conv6-3"));
    seg.dst.push_back(MakeNode(4, 2, 1, 1, 21, "prob1"));
    spec.segments.push_back(seg);
    return wkbuilder::BuildModelImage(spec);
}

Bytes LandmarkScoreModel()
{
    NetWriter net;
    const int in = net.Input(48, 48, 3);
    // Reduces each plane to one value, so the inner product below has three inputs: 15 weights for
    // 5 outputs.
    const int pooled = net.Pooling(in, 1, 48, 48, 0, true);
    // Five outputs: a row of 20 bytes lies 32 bytes from the next image's,
    // so a reader that ignores the stride reads the wrong face's score.
    const float third = 1.f / 3;
    std::vector<float> weights(15, 0.f);
    // Only output 0 gets weights, a third on each pooled plane; outputs 1 to 4 are just the biases
    // 0.25, 0.5, 1 and 0.75.
    weights[0] = weights[1] = weights[2] = third;
    const int out = net.InnerProduct(pooled, 5, weights, {0, 0.25f, 0.5f, 1, 0.75f});
    SegmentSpec seg;
    NodeSpec src = MakeNode(1, 48, 48, 3, in, "data");
    src.mean.assign(3, 0.f);
    // Mean 0 and scale 1/255 map input bytes onto 0 to 1.
    src.scale.assign(3, 1.f / 255);
    seg.src.push_back(src);
    seg.dst.push_back(MakeNode(4, 5, 1, 1, out, "score"));
    ModelSpec spec;
    spec.segments.push_back(seg);
    spec.param = net.ParamBytes();
    spec.weights = net.ModelBytes();
    return wkbuilder::BuildModelImage(spec);
}

std::string WriteModelDir(const std::string& dir, const std::vector<NetFace>& faces,
                          const std::vector<NetFace>& hallway_faces)
{
    // The hallway detector swaps width and height; EncodeFaces derives each layer's grid from the
    // size it is given.
    const Bytes normal = DetectionModel(320, 180, faces);
    const Bytes hallway = DetectionModel(180, 320, hallway_faces);
    const Bytes onet = OnetModel();
    if (onet.empty())
        return "the O-Net weights in " + model_files::WeightsDir(ZV_MTCNN_DIR, "mtcnn") + " cannot be read";
    const std::string det = "deploy6_detout_180x320_3519av100_chip.wk";
    // The delta names its source model by file name only: the directory may
    // be written under a staging folder, or moved after it is made.
    const Bytes delta = wkbuilder::BuildDelta(wkbuilder::DiffImages(det, normal, hallway));
    // Files are written in this order, and the first one that cannot be written stops the rest.
    return model_files::WriteFiles(dir, {{det, normal},
                                         {det + ".delta", delta},
                                         {"det3_mark_48x48_col_3519av100_chip.wk", onet},
                                         {"mapping_deploy_3516cv500.wk", LandmarkScoreModel()}});
}

YvuFrame::YvuFrame(int w, int h, uint64_t pts, int luma, Memory memory)
{
    // The stride rounds the width up to a multiple of 16, so 1921 becomes 1936. The buffer is a
    // stride*h luma plane plus an interleaved VU plane half that size.
    const uint32_t stride = (uint32_t(w) + 15) & ~15u;
    size_ = size_t(stride) * uint32_t(h) * 3 / 2;
    HI_U64 phys = 0;
    void* virt = nullptr;
    if (memory == kVideoBuffer) {
        block_ = HI_MPI_VB_GetBlock(VB_INVALID_POOLID, size_, nullptr);
        // On failure virt_ stays null, so Paint and Fill do nothing and the destructor returns at
        // once.
        if (block_ == VB_INVALID_HANDLE)
            return;
        phys = HI_MPI_VB_Handle2PhysAddr(block_);
        virt = HI_MPI_SYS_Mmap(phys, HI_U32(size_));
        if (virt == nullptr) {
            // The block is released here because the destructor frees nothing while virt_ is null.
            HI_MPI_VB_ReleaseBlock(block_);
            block_ = VB_INVALID_HANDLE;
            return;
        }
    } else if (HI_MPI_SYS_MmzAlloc(&phys, &virt, "frame", nullptr, HI_U32(size_)) != 0) {
        return;
    }
    virt_ = static_cast<uint8_t*>(virt);
    std::memset(virt_, luma, size_t(stride) * uint32_t(h));
    // Chroma 128 is neutral, so a fresh frame is flat grey at `luma`.
    std::memset(virt_ + size_t(stride) * uint32_t(h), 128, size_t(stride) * uint32_t(h) / 2);
    frame.u32Width = uint32_t(w);
    frame.u32Height = uint32_t(h);
    frame.enPixelFormat = IMG_PIXEL_FORMAT_YVU_SEMIPLANAR_420;
    frame.u32Stride[0] = frame.u32Stride[1] = frame.u32Stride[2] = stride;
    frame.u64PhyAddr[0] = phys;
    // Planes 1 and 2 both point at the interleaved VU plane right after the luma.
    frame.u64PhyAddr[1] = frame.u64PhyAddr[2] = phys + uint64_t(stride) * uint32_t(h);
    frame.u64VirAddr[0] = reinterpret_cast<uintptr_t>(virt_);
    frame.u64VirAddr[1] = frame.u64VirAddr[2] = frame.u64VirAddr[0] + uint64_t(stride) * uint32_t(h);
    frame.u64PTS = pts;
}

YvuFrame::~YvuFrame()
{
    if (virt_ == nullptr)
        return;
    // A video-buffer block is unmapped and then released; any other buffer is freed by its
    // physical address.
    if (block_ != VB_INVALID_HANDLE) {
        HI_MPI_SYS_Munmap(virt_, HI_U32(size_));
        HI_MPI_VB_ReleaseBlock(block_);
    } else {
        HI_MPI_SYS_MmzFree(frame.u64PhyAddr[0], virt_);
    }
}

void YvuFrame::SetPixel(int x, int y, uint8_t r, uint8_t g, uint8_t b)
{
    // Off-frame coordinates are ignored, so Paint and Fill clip anything that reaches past the
    // edges.
    if (x < 0 || y < 0 || uint32_t(x) >= frame.u32Width || uint32_t(y) >= frame.u32Height)
        return;
    const uint32_t stride = frame.u32Stride[0];
    // Limited range, clamped and rounded: luma 16 to 235 and chroma 16 to 240. White (255, 255,
    // 255) gives luma 16 + 219 = 235, and V and U of 128.
    const double yv = 16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255;
    virt_[size_t(y) * stride + uint32_t(x)] = uint8_t(std::lround(std::min(235.0, std::max(16.0, yv))));
    // Chroma of the top-left pixel of each 2x2 block serves the block.
    if ((x & 1) == 0 && (y & 1) == 0) {
        const double v = 128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255;
        const double u = 128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255;
        // VU rows start after the luma plane, one per two image rows; at even x, V is at byte x
        // and U at x + 1.
        uint8_t* vu = virt_ + size_t(stride) * frame.u32Height + size_t(y / 2) * stride + uint32_t(x);
        vu[0] = uint8_t(std::lround(std::min(240.0, std::max(16.0, v))));
        vu[1] = uint8_t(std::lround(std::min(240.0, std::max(16.0, u))));
    }
}

void YvuFrame::Paint(const uint8_t* rgb, int pw, int ph, int x, int y)
{
    if (!ok())
        return;
    for (int j = 0; j < ph; ++j) {
        for (int i = 0; i < pw; ++i) {
            // rgb is a packed pw x ph image, three bytes per pixel with R first.
            const uint8_t* p = rgb + (size_t(j) * pw + i) * 3;
            SetPixel(x + i, y + j, p[0], p[1], p[2]);
        }
    }
}

void YvuFrame::Fill(int x, int y, int w, int h, uint8_t r, uint8_t g, uint8_t b)
{
    if (!ok())
        return;
    // Through SetPixel only even-row, even-column pixels set chroma, so a fill starting at an odd
    // x or y leaves its first block's chroma to the pixel above or left of it.
    for (int j = 0; j < h; ++j) {
        for (int i = 0; i < w; ++i)
            SetPixel(x + i, y + j, r, g, b);
    }
}

} // namespace visage_models
