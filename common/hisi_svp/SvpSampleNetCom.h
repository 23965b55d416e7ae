#ifndef SVP_SAMPLE_NET_COM_H
#define SVP_SAMPLE_NET_COM_H

// Reading model images into media memory, and set-up and release of the
// parameter blocks that a network runs from: the one-segment block and the
// general (multi-segment) block.

#include "SvpSampleCom.h"
#include "hi_nnie.h"

// Network kind argument of the set-up; accepted and not used.
typedef enum hiSVP_SAMPLE_WK_DETECT_NET_TYPE_E {
    SVP_SAMPLE_WK_DETECT_NET_RPN = 0,
    SVP_SAMPLE_WK_DETECT_NET_ROI = 1,
    SVP_SAMPLE_WK_DETECT_NET_SSD = 2, // the face detection network
    SVP_SAMPLE_WK_DETECT_NET_CNN = 3,
    SVP_SAMPLE_WK_DETECT_NET_BUTT
} SVP_SAMPLE_WK_DETECT_NET_TYPE_E;
typedef SVP_SAMPLE_WK_DETECT_NET_TYPE_E hiSVP_SAMPLE_WK_DETECT_NET_TYPE_E;

// Configuration of a one-segment network; the set-up reads only the two counts.
typedef struct hiSVP_NNIE_CFG_S {
    const HI_CHAR* pszModelName;
    const HI_CHAR* pszImageList;
    HI_U32 u32MaxInputNum;
    HI_U32 u32MaxRoiNum;
} SVP_NNIE_CFG_S;
typedef SVP_NNIE_CFG_S hiSVP_NNIE_CFG_S;

// Configuration of a general network.
typedef struct hiSVP_WK_CFG_S {
    const HI_CHAR* pszModelName; // read only by SvpSampleWkInit
    HI_U32 u32Reserved;
    HI_U32 u32MaxInputNum;
    HI_U32 u32MaxRoiNum;
} SVP_WK_CFG_S;
typedef SVP_WK_CFG_S hiSVP_WK_CFG_S;

// A one-segment network. The owner zeroes it and copies a loaded model record
// into stModel and stModelBuf before the set-up.
typedef struct hiSVP_NNIE_ONE_SEG_DET_S {
    HI_U32 u32TotalImgNum;
    HI_U32 u32TmpBufSize;
    SVP_NNIE_MODEL_S stModel;
    SVP_MEM_INFO_S stModelBuf;
    SVP_MEM_INFO_S stTmpBuf;
    SVP_MEM_INFO_S stTskBuf;
    HI_U32 u32TaskBufSize;
    SVP_BLOB_S astSrc[SVP_NNIE_MAX_INPUT_NUM];
    SVP_BLOB_S astDst[SVP_NNIE_MAX_OUTPUT_NUM];
    SVP_NNIE_FORWARD_CTRL_S stForwardCtrl;
    HI_S32* ps32ResultMem; // the owner's
} SVP_NNIE_ONE_SEG_DET_S;
typedef SVP_NNIE_ONE_SEG_DET_S hiSVP_NNIE_ONE_SEG_DET_S;

// A general network: blobs of all segments numbered consecutively in segment order.
typedef struct hiSVP_WK_PARAM_RUNONCE_S {
    HI_U32 u32TmpBufSize;
    SVP_NNIE_MODEL_S stModel;
    SVP_MEM_INFO_S stModelBuf;
    SVP_MEM_INFO_S stTmpBuf;
    SVP_MEM_INFO_S stTskBuf;
    HI_U32 au32TaskBufSize[SVP_NNIE_MAX_NET_SEG_NUM];
    SVP_BLOB_S astSrc[SVP_NNIE_MAX_INPUT_NUM];
    SVP_BLOB_S astDst[SVP_NNIE_MAX_OUTPUT_NUM];
    SVP_BLOB_S astRPN[SVP_NNIE_MAX_OUTPUT_NUM];
    SVP_NNIE_FORWARD_CTRL_S astForwardCtrl[SVP_NNIE_MAX_NET_SEG_NUM];
    SVP_NNIE_FORWARD_WITHBBOX_CTRL_S astForwardWithBboxCtrl[SVP_NNIE_MAX_NET_SEG_NUM];
} SVP_WK_PARAM_RUNONCE_S;
typedef SVP_WK_PARAM_RUNONCE_S hiSVP_WK_PARAM_RUNONCE_S;

// Frees a record's block when it holds one and zeroes the record, so that a
// second release finds nothing.
void SvpSampleMemRelease(hiSVP_MEM_INFO_S* mem);

// The whole model file into a new media-memory block of its size, named by the path.
int SvpSampleReadWK(char* path, hiSVP_MEM_INFO_S* buf);

// The whole model file into a new block of `size` bytes (zero beyond the
// file), named by the path; u32Size is the file's length. A file longer than
// `size` is refused.
int SvpSampleReadWK_2(char* path, hiSVP_MEM_INFO_S* buf, int size);
// As SvpSampleReadWK with the default block name "ai_mem1".
int SvpReadWK(char const* path, hiSVP_MEM_INFO_S* buf);

// Temporary and task buffer, one blob per node and the forward control of a
// one-segment block; 0 or an error code, with nothing left allocated.
int SvpSampleOneSegDetCnnInit_step2(hiSVP_NNIE_CFG_S* cfg, hiSVP_NNIE_ONE_SEG_DET_S* block, hiSVP_NNIE_ID_E core,
                                    hiSVP_SAMPLE_WK_DETECT_NET_TYPE_E net_type);
// Frees what the set-up allocated, unloads the model and frees its buffer
// through the block's copy, and zeroes the block. Safe to call twice.
void SvpSampleOneSegDetCnnDeinit(hiSVP_NNIE_ONE_SEG_DET_S* block);

// Set-up of a general block on the model copied into it; the model stays loaded.
int SvpSampleWkInit_Onet(hiSVP_WK_CFG_S* cfg, hiSVP_WK_PARAM_RUNONCE_S* block, unsigned* src_align,
                         unsigned* dst_align, _LSTMRunTimeCtx* ctx, hiSVP_NNIE_ID_E core);
// Reads and loads the model named by cfg, then sets the block up as SvpSampleWkInit_Onet.
int SvpSampleWkInit(hiSVP_WK_CFG_S* cfg, hiSVP_WK_PARAM_RUNONCE_S* block, unsigned* src_align, unsigned* dst_align,
                    _LSTMRunTimeCtx* ctx, hiSVP_NNIE_ID_E core);
// Frees the blobs and buffers of a general block; the model stays loaded.
// Safe to call twice.
void SvpSampleWkDeinit(hiSVP_WK_PARAM_RUNONCE_S* block);

// Holds the support library's nnie0_mutex, under which every forward and
// query of the face libraries runs; taken by polling every 100 microseconds.
class SvpNnieLock {
public:
    SvpNnieLock();
    ~SvpNnieLock();
    SvpNnieLock(const SvpNnieLock&) = delete;
    SvpNnieLock& operator=(const SvpNnieLock&) = delete;
};

// How long a task that keeps answering "not finished" is waited for.
#define SVP_SAMPLE_QUERY_BUDGET_MS 200

// Blocking query of a forward's task, asked again after `pause_us` while the
// task has not finished, until it has or the budget is spent; 0 or the last
// code. Call it with the lock held: an unfinished task may still write its
// outputs, so the lock must not pass to another forward before this returns.
int SvpSampleQueryUntilDone(SVP_NNIE_ID_E core, SVP_NNIE_HANDLE handle, unsigned pause_us);

#endif // SVP_SAMPLE_NET_COM_H
