#ifndef SVP_SAMPLE_COM_H
#define SVP_SAMPLE_COM_H

// Media memory, blob and file helpers shared by every NNIE user: plain
// functions over the system module's media memory and the C file API. They
// keep no state.

#include <cstdio>

#include "hi_comm_svp.h"
#include "hi_errno.h"
#include "img_types.h"

// Error report of the support code on standard error:
// "[File]:<source path>, [Line]:<line>, [Error]: <message>\n".
#define SVP_SAMPLE_REPORT(path, ...)                                              \
    do {                                                                          \
        std::fprintf(stderr, "[File]:%s, [Line]:%d, [Error]: ", path, __LINE__); \
        std::fprintf(stderr, __VA_ARGS__);                                        \
        std::fputc('\n', stderr);                                                 \
    } while (0)

#define HI_ERR_SVP_NNIE_ILLEGAL_PARAM HI_DEF_ERR(HI_ID_SVP_NNIE, HI_ERR_CAUSE_ILLEGAL_PARAM) // 0xA0338003

// Run-time context of a recurrent network. Every caller in the system passes none.
typedef struct _LSTMRunTimeCtx {
    HI_S32 s32XtStep;  // a sequence blob's u64VirAddrStep, widened with its sign
    HI_U32 u32Num;     // a sequence blob's u32Num
    HI_U32 u32MaxStep; // compared with a recurrent segment's u16MaxStep
    HI_U32 u32TotalT;  // multiplies a sequence blob's size
} _LSTMRunTimeCtx;

// A detection box as the print reads it; the last two words are not read.
typedef struct hiSVP_SAMPLE_BOX_S {
    HI_FLOAT f32Xmin;
    HI_FLOAT f32Xmax;
    HI_FLOAT f32Ymin;
    HI_FLOAT f32Ymax;
    HI_FLOAT f32ClsScore;
    HI_U32 u32ClassIdx;
    HI_U32 u32Mask;
} SVP_SAMPLE_BOX_S;
typedef SVP_SAMPLE_BOX_S hiSVP_SAMPLE_BOX_S;

// Smallest multiple of align (nonzero) not below size.
unsigned SvpSampleAlign(unsigned size, unsigned align);

// Whether the frame's three colour planes, as the frame conversion lays them
// out (rows of the width rounded up to 16 bytes, planes back to back), fit in
// `room` bytes. The support library promises no such check, so the owner of
// the block makes it before every conversion.
bool SvpSampleFrameFits(const Img_Frame* frame, HI_U64 room);

// Whether the pixel kernels may read the frame: it fits `room` as above, its
// width and height are even and not 0 (4:2:0 halves both), both strides are
// at least the width, and each plane (luma stride x height, chroma stride x
// height / 2) is media memory (a video-buffer block is too) mapped in this
// process at its virtual address: that address and the plane's last byte map
// the plane's physical start and end (HI_MPI_SYS_GetVirMemInfo), through the
// block's own mapping, HI_MPI_SYS_Mmap or any other. A huge stride cannot
// pass: its plane outgrows every mapping. The frame road of each face library
// refuses any other frame before touching it.
bool SvpSampleFrameReadable(const Img_Frame* frame, HI_U64 room);

// Media memory in block `name` ("ai_mem0" when null); returns the allocator's code.
int SvpSampleMalloc(const char* name, const char* zone, HI_U64* phys, void** virt, unsigned size);
// Media memory into a record, block `name` ("ai_mem1" when null); u32Size is set
// to `size` whatever the outcome.
int SvpSampleMallocMem(const char* name, const char* zone, unsigned size, hiSVP_MEM_INFO_S* mem);
// Cached forms of the two above, default block "ai_mem_cached".
int SvpSampleMalloc_Cached(const char* name, const char* zone, HI_U64* phys, void** virt, unsigned size);
int SvpSampleMallocMemCached(const char* name, const char* zone, unsigned size, hiSVP_MEM_INFO_S* mem);

int SvpSampleFlushCache(HI_U64 phys, void* virt, unsigned size);
int SvpSampleFlushMemCache(hiSVP_MEM_INFO_S* mem, unsigned size);

// Frees when both addresses are nonzero, else does nothing.
void SvpSampleFree(HI_U64 phys, void* virt);
// Frees a record's block when it holds one; the record keeps its values.
void SvpSampleMemFree(hiSVP_MEM_INFO_S* mem);

// Opens an existing regular file for reading (all callers read, so `mode`
// is not used); null (with a report on standard output) otherwise.
FILE* SvpSampleOpenFile(const char* path, const char* mode);
// Opens a regular file for reading without waiting on a FIFO; null with
// errno set otherwise, EINVAL for a file of another kind. Prints nothing.
FILE* SvpSampleOpenRegularFile(const char* path);
void SvpSampleCloseFile(FILE* file);

// Shapes and allocates a blob of `type` in block "ai_mem0"; 0 or an error code.
int SvpSampleMallocBlob(hiSVP_BLOB_S* blob, unsigned type, unsigned num, unsigned chn, unsigned width,
                        unsigned height, unsigned align, _LSTMRunTimeCtx* ctx);
// Frees the blob's memory and zeroes the record.
void SvpSampleFreeBlob(hiSVP_BLOB_S* blob);
// A blob of `count` rows of four 32-bit words.
int SvpSampleMallocRPNBlob(hiSVP_BLOB_S* blob, unsigned count, unsigned align);
void SvpSampleFreeRPNBlob(hiSVP_BLOB_S* blob);

// Element size in bytes of a blob type: 4 for the 32-bit types, else 1.
unsigned SvpSampleGetInputTypeSize(unsigned type);

// Fills the blob's images from the raw files named, one word each, in `list`.
int SvpSampleImgReadFromImglist(FILE* list, hiSVP_BLOB_S* blob);

void SvpSampleDetectionPrint(hiSVP_SAMPLE_BOX_S* boxes, unsigned count);

#endif // SVP_SAMPLE_COM_H
