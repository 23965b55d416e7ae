#ifndef WATCHPOST_ANALYTICS_COMMON_H
#define WATCHPOST_ANALYTICS_COMMON_H

// Targets of the analytics engine and the helpers that allocate IVE images
// and memories in media memory.

#include <cstdio>

#include "hi_comm_ive.h"
#include "image_result.h"

// "[function]-line: " before a message, as every analytics message carries.
#define KIV_PRINT(...)                                     \
    do {                                                   \
        std::printf("[%s]-%d: ", __func__, __LINE__);      \
        std::printf(__VA_ARGS__);                          \
    } while (0)

// The engine's fixed coordinate space.
enum { KIV_SPACE_WIDTH = 352, KIV_SPACE_HEIGHT = 288 };

enum { KIV_CLASS_PERSON = 0, KIV_CLASS_CAR = 1, KIV_CLASS_BIKE = 2 };

// One target of the handle's table, boxes in the 352x288 space.
typedef struct BlobProperty_S {
    int s32TrackId;
    hiIVE_REGION_S stRegion;    // current box
    hiIVE_REGION_S stOldRegion; // the box its track had earlier; zero when untracked
    int s32Confidence;
    int s32Class; // KIV_CLASS_*
} BlobProperty_S;

int copy_CNN_results_to_blobBuffer(ImageResult const& result, BlobProperty_S* table, unsigned int* count,
                                   int frameWidth, int frameHeight);

unsigned int COMM_IVE_CalcStride(unsigned int width, unsigned int align);
int COMM_IVE_CreateImage(hiIVE_IMAGE_S* image, IVE_IMAGE_TYPE_E type, unsigned int width, unsigned int height,
                         char const* name);
int COMM_IVE_CreateMemInfo(hiIVE_MEM_INFO_S* mem, unsigned int size, char const* name);
int COMM_IVE_CreateImageByCached(hiIVE_IMAGE_S* image, IVE_IMAGE_TYPE_E type, unsigned int width,
                                 unsigned int height, char const* name);

// Frees what the helpers above allocated (only when both addresses are set)
// and clears the addresses, so a second release is harmless.
void COMM_IVE_FreeImage(hiIVE_IMAGE_S* image);
void COMM_IVE_FreeMemInfo(hiIVE_MEM_INFO_S* mem);

// Waits for an IVE task: a blocking query, repeated after a short sleep
// while the engine answers "not finished". Returns the last answer.
int COMM_IVE_WaitTask(IVE_HANDLE handle);

#endif // WATCHPOST_ANALYTICS_COMMON_H
