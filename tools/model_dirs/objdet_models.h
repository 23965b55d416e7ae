#ifndef OBJDET_MODELS_H
#define OBJDET_MODELS_H

// A model directory for the object detector on the accelerator stand-in: a
// network whose fourteen outputs replay given YOLO entries, so a forward
// places known objects. The hallway form (portrait input) is the delta patch.

#include <string>
#include <vector>

#include "wk_builder.h"

namespace objdet_models {

// One anchor of one cell: the decoder's eight entries.
struct Entry {
    int layer;   // 0 coarse, 1 fine
    int anchor;  // 0..2
    int column, row;
    float tx, ty, tw, th, obj;
    float person, bicycle, car;
};

// The model file the detector loads.
extern const char kModelName[];

// The detector's network for a net_w x net_h input (736 x 416, or 416 x 736
// for portrait video): fourteen S32 outputs, seven per YOLO layer, replaying
// `entries`. Tests alter it to make networks the detector cannot run.
wkbuilder::ModelSpec ModelSpec(int net_w, int net_h, const std::vector<Entry>& entries);

// Writes the model (landscape entries) and its delta (portrait entries) into
// `dir`. Returns an empty string, or what failed.
std::string WriteModelDir(const std::string& dir, const std::vector<Entry>& normal,
                          const std::vector<Entry>& hallway);

// The directory the sample and the model-directory tool write: a person on
// the fine grid and a car on the coarse one in landscape, a bicycle in portrait.
std::string WriteStandardModelDir(const std::string& dir);

} // namespace objdet_models

#endif // OBJDET_MODELS_H
