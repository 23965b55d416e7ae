#ifndef LIKENESS_MODEL_DIR_H
#define LIKENESS_MODEL_DIR_H

// The Likeness model directory on the accelerator stand-in: the feature
// model image around the trained MobileFaceNet of this folder, the landmark
// model image around the trained O-Net, and alg_config.

#include <cstdint>
#include <string>
#include <vector>

namespace likeness_model_dir {

using Bytes = std::vector<uint8_t>;

// File names the extractor opens in its model directory.
extern const char kFeatureModelFile[];
extern const char kOnetModelFile[];
extern const char kAlgConfigFile[];
// First line of alg_config: the algorithm version carried by every feature.
extern const char kAlgVersion[];

// The feature model image: 112x112 8-bit planes R, G, B in, each normalised
// as (v - 127.5) / 128, one 512-value vector out (192 values, then zeros).
// Empty when the network files cannot be read.
Bytes TrainedFeatureModel();

// Writes the three files into `dir` (created if missing). Returns an empty
// string, or what failed.
std::string WriteModelDir(const std::string& dir);

} // namespace likeness_model_dir

#endif // LIKENESS_MODEL_DIR_H
