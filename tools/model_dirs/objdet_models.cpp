/*
 * Builds the object detector's test model directory. ModelSpec lays the given entries into two
 * zeroed 24-channel grids, one cell per 32 and per 16 input pixels. It then cuts each grid into
 * seven constant memory-data outputs, so the network emits those values whatever the input.
 * WriteModelDir builds a landscape and a portrait image this way and stores the portrait one only
 * as a delta against the landscape file.
 */
#include "objdet_models.h"

#include "model_files.h"
#include "wk_builder.h"

namespace objdet_models {

const char kModelName[] = "objdetect_736x416_3519a_v910_420000.wk";

namespace {

using wkbuilder::Bytes;
using wkbuilder::MakeNode;

// Each layer's 24 channels come in seven outputs: first channel and count.
// Together they cover every channel once.
const int kFirst[7] = {2, 10, 18, 0, 4, 12, 20};
// The counts sum to 24, and the channel ranges are 2-3, 10-11, 18-19, 0-1, 4-9, 12-17 and 20-23.
const int kCount[7] = {2, 2, 2, 2, 6, 6, 4};

} // namespace

wkbuilder::ModelSpec ModelSpec(int net_w, int net_h, const std::vector<Entry>& entries)
{
    // Integer division drops any partial cell: 736x416 gives a 23x13 coarse grid and a 46x26 fine
    // grid.
    const int gw[2] = {net_w / 32, net_w / 16};
    const int gh[2] = {net_h / 32, net_h / 16};
    std::vector<float> planes[2];
    for (int l = 0; l < 2; ++l)
        planes[l].assign(size_t(24) * gw[l] * gh[l], 0.f);
    for (const Entry& e : entries) {
        const float values[8] = {e.tx, e.ty, e.tw, e.th, e.obj, e.person, e.bicycle, e.car};
        // Values go to channel anchor*8+k, stored plane after plane. The standard person (layer 1,
        // anchor 0, column 23, row 13) on a 46x26 grid puts its person value (k 5) at 5*1196 +
        // 13*46 + 23 = 6601.
        const size_t plane = size_t(gw[e.layer]) * gh[e.layer];
        for (int k = 0; k < 8; ++k)
            planes[e.layer][size_t(e.anchor * 8 + k) * plane + size_t(e.row) * gw[e.layer] + e.column] = values[k];
    }
    wkbuilder::NetWriter net;
    wkbuilder::SegmentSpec seg;
    seg.src.push_back(MakeNode(1, uint32_t(net_w), uint32_t(net_h), 3, net.Input(net_w, net_h, 3), "data"));
    for (int l = 0; l < 2; ++l) {
        const size_t plane = size_t(gw[l]) * gh[l];
        for (int b = 0; b < 7; ++b) {
            // Each output copies kCount[b] whole channel planes starting at channel kFirst[b]; the
            // coarse layer gives out0 to out6 and the fine layer out7 to out13.
            std::vector<float> data(planes[l].begin() + long(kFirst[b] * plane),
                                    planes[l].begin() + long((kFirst[b] + kCount[b]) * plane));
            const int blob = net.MemoryData(gw[l], gh[l], kCount[b], data);
            seg.dst.push_back(MakeNode(0, uint32_t(gw[l]), uint32_t(gh[l]), uint32_t(kCount[b]), blob,
                                   "out" + std::to_string(l * 7 + b)));
        }
    }
    wkbuilder::ModelSpec spec;
    spec.segments.push_back(seg);
    spec.param = net.ParamBytes();
    spec.weights = net.ModelBytes();
    return spec;
}

std::string WriteModelDir(const std::string& dir, const std::vector<Entry>& normal,
                          const std::vector<Entry>& hallway)
{
    // Landscape takes `normal` and portrait (416x736) takes `hallway`; only the landscape image is
    // written out whole.
    const Bytes landscape = wkbuilder::BuildModelImage(ModelSpec(736, 416, normal));
    const Bytes portrait = wkbuilder::BuildModelImage(ModelSpec(416, 736, hallway));
    // The delta names its source by file name only, as the face detector's does.
    const Bytes delta = wkbuilder::BuildDelta(wkbuilder::DiffImages(kModelName, landscape, portrait));
    return model_files::WriteFiles(dir, {{kModelName, landscape}, {std::string(kModelName) + ".delta", delta}});
}

std::string WriteStandardModelDir(const std::string& dir)
{
    // Fields follow Entry's order: layer, anchor, column, row, tx, ty, tw, th, obj, person,
    // bicycle, car. The car sits at coarse cell (5, 5) with obj 0.5, and the person and bicycle on
    // the fine grid with obj 0.75.
    const Entry person = {1, 0, 23, 13, 0.5f, 0.5f, 0, 0, 0.75f, 1, 0, 0};
    const Entry car = {0, 0, 5, 5, 0.5f, 0.5f, 0, 0, 0.5f, 0, 0, 1};
    const Entry bike = {1, 1, 10, 30, 0.5f, 0.5f, 0, 0, 0.75f, 0, 1, 0};
    return WriteModelDir(dir, {person, car}, {bike});
}

} // namespace objdet_models
