#ifndef VISAGE_MTCNN_MODELS_H
#define VISAGE_MTCNN_MODELS_H

// The three MTCNN networks built into the library, in ncnn's binary param and
// weight form.

#include <cstddef>

enum class MtcnnNet { kPNet, kRNet, kONet };

struct MtcnnModel {
    const unsigned char* param;
    size_t param_size;
    const unsigned char* weights;
    size_t weights_size;
};

MtcnnModel GetMtcnnModel(MtcnnNet net);

#endif // VISAGE_MTCNN_MODELS_H
