#ifndef ZYLNNIE_H
#define ZYLNNIE_H

// The maker's NNIE support library: frame conversion and blob scaling for the
// network inputs, and the process-wide locks every camera library shares.
//
// Blobs here are 8-bit planar blobs (type SVP_BLOB_TYPE_U8): image i,
// plane c, row r starts at u64VirAddr + ((i * u32Chn + c) * u32Height + r) * u32Stride.
// A blob's memory must be one block of media memory: the functions read and
// write a blob only after the system module confirms that the bytes its shape
// describes lie in the block at u64PhyAddr, mapped at u64VirAddr.

#include <pthread.h>

#include "hi_comm_ive.h"
#include "hi_comm_svp.h"
#include "hi_errno.h"
#include "img_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Results of the blob services: 0, or one code per cause.
#define ZYLNNIE_ERR_NULL_PTR HI_DEF_ERR(HI_ID_SVP_NNIE, HI_ERR_CAUSE_NULL_PTR)           // 0xA0338006
#define ZYLNNIE_ERR_ILLEGAL_PARAM HI_DEF_ERR(HI_ID_SVP_NNIE, HI_ERR_CAUSE_ILLEGAL_PARAM) // 0xA0338003
// The data does not fit the blob's media memory, or the blob is not in media memory.
#define ZYLNNIE_ERR_NOBUF HI_DEF_ERR(HI_ID_SVP_NNIE, HI_ERR_CAUSE_NOBUF) // 0xA033800D
// Scratch memory for a scaling could not be had.
#define ZYLNNIE_ERR_NOMEM HI_DEF_ERR(HI_ID_SVP_NNIE, HI_ERR_CAUSE_NOMEM) // 0xA033800C

// A rectangle of a blob in pixels: top-left corner and size.
struct rect {
    int x, y, width, height;
};
typedef struct rect rect;

// Converts the frame (YVU 4:2:0 semi-planar, read through its virtual
// addresses and strides of planes 0 and 1; crop offsets and time stamp are
// not read) into image 0 of the three-plane `blob` as planes R, G, B, BT.601
// limited range, each chroma sample serving its 2x2 luma block. On success
// the blob's width and height become the frame's and its stride the width
// rounded up to 16. The blob's room is its media-memory block from
// u64PhyAddr to the block's end, not its current shape, so a caller
// allocates once for its largest frame and the shape may change from frame
// to frame; blobs that share one block are not kept apart. A frame that does
// not fit is refused with ZYLNNIE_ERR_NOBUF; on any error nothing is written.
int yuv2rgb3(const Img_Frame* frame, hiSVP_BLOB_S* blob);

// Scales image 0 of `src` bilinearly (pixel centres aligned) into image 0 of
// `dst` at the width, height and stride already set in `dst`, every plane.
// Both blobs need the same plane count. On error nothing is written.
int resize_blob(const hiSVP_BLOB_S* src, hiSVP_BLOB_S* dst);

// Scales image 0 of srcs[i] into image i of the batched `dst` for i < n, at
// dst's width, height and stride; u32Num of `dst` is not read or changed.
// Every blob is checked before anything is written; n = 0 does nothing.
int resize_blob3(const hiSVP_BLOB_S* srcs, hiSVP_BLOB_S* dst, int n);

// Copies the rectangle of image 0 of `src` into image 0 of `dst`, whose width
// and height must equal the rectangle's. A rectangle that is not wholly
// inside the source is refused (ZYLNNIE_ERR_ILLEGAL_PARAM), nothing written.
int crop_from_blob(const hiSVP_BLOB_S* src, hiSVP_BLOB_S* dst, rect* area);

// Allocates `size` bytes of media memory into `mem` (addresses and size);
// returns the allocator's code and leaves `mem` unchanged on failure.
int IveMallocMem(hiIVE_MEM_INFO_S* mem, unsigned size);

// Every NNIE forward and query of the face libraries runs inside nnie0_mutex.
extern pthread_mutex_t nnie0_mutex;
// Linked but never taken.
extern pthread_mutex_t nnie1_mutex;
// Held while a model holder is created and loaded (Visage, Watchpost / Likeness).
extern pthread_mutex_t getClass_mutex0;
extern pthread_mutex_t getClass_mutex1;
// Incremented under nnie0_mutex before each forward of the face libraries.
extern int g_forward_count_nnie0;

// Prints the library's version on standard output.
void print_zylnnie_version(void);

#ifdef __cplusplus
}
#endif

#endif // ZYLNNIE_H
