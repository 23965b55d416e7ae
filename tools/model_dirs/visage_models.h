#ifndef VISAGE_MODELS_H
#define VISAGE_MODELS_H

// A model directory for the face detector on the accelerator stand-in: real
// model images whose networks give known answers.
// - detection: replays location and confidence outputs that place the given
//   faces (boxes in network pixels) at their nearest priors; the hallway
//   form (portrait input, its own faces) is the delta patch beside it;
// - O-Net: the trained O-Net weights the CPU cascade embeds, with the input
//   preprocessing mean 127.5, scale 1/128;
// - landmark score: five outputs per face, the first the mean brightness of
//   the crop (0..1).

#include <cstdint>
#include <string>
#include <vector>

#include "img_types.h"

namespace visage_models {

using Bytes = std::vector<uint8_t>;

struct NetFace {
    float x1, y1, x2, y2; // network pixels
    float score;
};

// Detection model for a net_w x net_h input (320x180, or 180x320 in hallway).
Bytes DetectionModel(int net_w, int net_h, const std::vector<NetFace>& faces);
Bytes OnetModel();
Bytes LandmarkScoreModel();

// Writes the three model files and the delta into `dir` (which must exist).
// Returns an empty string, or what failed.
std::string WriteModelDir(const std::string& dir, const std::vector<NetFace>& faces,
                          const std::vector<NetFace>& hallway_faces);

// A YVU 4:2:0 semi-planar frame in media memory, as the camera hands them
// over: luma plane, then interleaved V and U at half resolution.
class YvuFrame {
public:
    // Where the pixels live: a media-memory block of their own, or a block
    // of the host's common video-buffer pools (what the object detector and
    // the analytics engine need).
    enum Memory { kMediaMemory, kVideoBuffer };
    // A w x h frame (w and h even) filled with grey `luma`; `pts` in microseconds.
    YvuFrame(int w, int h, uint64_t pts, int luma = 110, Memory memory = kMediaMemory);
    ~YvuFrame();
    YvuFrame(const YvuFrame&) = delete;
    YvuFrame& operator=(const YvuFrame&) = delete;

    bool ok() const { return virt_ != nullptr; }
    // Paints packed RGB pixels (rows of pw x 3 bytes) with their top-left corner at (x, y).
    void Paint(const uint8_t* rgb, int pw, int ph, int x, int y);
    // Fills a rectangle with one colour.
    void Fill(int x, int y, int w, int h, uint8_t r, uint8_t g, uint8_t b);

    Img_Frame frame{};

private:
    void SetPixel(int x, int y, uint8_t r, uint8_t g, uint8_t b);
    uint8_t* virt_ = nullptr;
    size_t size_ = 0;
    uint32_t block_ = ~0u; // video-buffer block, when in one
};

// Prior count of the six-layer decoder at 320x180 (either orientation).
constexpr int kPriors = 4841;

} // namespace visage_models

#endif // VISAGE_MODELS_H
