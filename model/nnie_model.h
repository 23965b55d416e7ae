#ifndef NNIE_MODEL_H
#define NNIE_MODEL_H

// A network model loaded from a .wk file into media memory, optionally
// patched by its "<model path>.delta" file (hallway mode).

#include "SvpSampleNetCom.h"

typedef struct ZYL_NNIE_MODEL_S {
    SVP_NNIE_MODEL_S stModel;  // filled by the load
    SVP_MEM_INFO_S stModelBuf; // the image the loaded model refers to
} ZYL_NNIE_MODEL_S;

// Holder of one model. The record is all zero until a load succeeds; the
// holder never releases the model (the release of a one-segment network that
// copied the record does).
class NNIE_MODEL {
public:
    NNIE_MODEL();
    ~NNIE_MODEL();
    // Loads the model at `path`, patched when hallway_mode is not 0. A failure
    // is only printed: the record then stays zero.
    void init(char* path, int hallway_mode);

    ZYL_NNIE_MODEL_S stZylModel;
};

// Reads, patches (hallway_mode not 0) and loads the model; 0 or an error code,
// with the record zero and nothing left allocated after a failure. `core` and
// `net_type` are not used.
int zyl_load_NNIE_MODEL(char* path, ZYL_NNIE_MODEL_S* model, hiSVP_NNIE_ID_E core,
                        hiSVP_SAMPLE_WK_DETECT_NET_TYPE_E net_type, int hallway_mode);

#endif // NNIE_MODEL_H
