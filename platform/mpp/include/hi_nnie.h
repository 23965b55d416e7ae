#ifndef HI_NNIE_H
#define HI_NNIE_H

// Records of the neural-network accelerator (NNIE): the loaded model with its
// segments and nodes, and the controls of a forward.

#include "hi_comm_svp.h"
#include "hi_errno.h"
#include "hi_type.h"

#define SVP_NNIE_MAX_NET_SEG_NUM 8
#define SVP_NNIE_MAX_INPUT_NUM 16
#define SVP_NNIE_MAX_OUTPUT_NUM 16
#define SVP_NNIE_NODE_NAME_LEN 32

// A submitted forward; valid from HI_MPI_SVP_NNIE_Forward until its query reports it finished.
typedef HI_S32 SVP_NNIE_HANDLE;

typedef enum hiSVP_NNIE_ID_E {
    SVP_NNIE_ID_0 = 0,
    SVP_NNIE_ID_1 = 1,
    SVP_NNIE_ID_BUTT
} SVP_NNIE_ID_E;

typedef enum hiSVP_NNIE_NET_TYPE_E {
    SVP_NNIE_NET_TYPE_CNN = 0,
    SVP_NNIE_NET_TYPE_ROI = 1,
    SVP_NNIE_NET_TYPE_RECURRENT = 2,
    SVP_NNIE_NET_TYPE_BUTT
} SVP_NNIE_NET_TYPE_E;

// One input or output of a segment. Vector nodes (SVP_BLOB_TYPE_VEC_S32) are
// one row of u32Width values per image.
typedef struct hiSVP_NNIE_NODE_S {
    SVP_BLOB_TYPE_E enType;
    union {
        struct {
            HI_U32 u32Width;
            HI_U32 u32Height;
            HI_U32 u32Chn;
        } stWhc;
        HI_U32 u32Dim;
    } unShape;
    HI_U32 u32NodeId;
    HI_CHAR szName[SVP_NNIE_NODE_NAME_LEN];
} SVP_NNIE_NODE_S;
typedef SVP_NNIE_NODE_S hiSVP_NNIE_NODE_S;

typedef struct hiSVP_NNIE_SEG_S {
    SVP_NNIE_NET_TYPE_E enNetType;
    HI_U16 u16SrcNum;
    HI_U16 u16DstNum;
    HI_U16 u16RoiPoolNum;
    HI_U16 u16MaxStep;
    SVP_NNIE_NODE_S astSrcNode[SVP_NNIE_MAX_INPUT_NUM];
    SVP_NNIE_NODE_S astDstNode[SVP_NNIE_MAX_OUTPUT_NUM];
} SVP_NNIE_SEG_S;
typedef SVP_NNIE_SEG_S hiSVP_NNIE_SEG_S;

// Filled by HI_MPI_SVP_NNIE_LoadModel. stBase is the model image it was loaded
// from: the model stays tied to that buffer until it is unloaded, and copies of
// the record name the same loaded model.
typedef struct hiSVP_NNIE_MODEL_S {
    HI_U32 u32TmpBufSize;
    HI_U32 u32NetSegNum;
    SVP_NNIE_SEG_S astSeg[SVP_NNIE_MAX_NET_SEG_NUM];
    SVP_MEM_INFO_S stBase;
} SVP_NNIE_MODEL_S;
typedef SVP_NNIE_MODEL_S hiSVP_NNIE_MODEL_S;

typedef struct hiSVP_NNIE_FORWARD_CTRL_S {
    HI_U32 u32SrcNum;
    HI_U32 u32DstNum;
    HI_U32 u32NetSegId;
    SVP_NNIE_ID_E enNnieId;
    SVP_MEM_INFO_S stTmpBuf;
    SVP_MEM_INFO_S stTskBuf;
} SVP_NNIE_FORWARD_CTRL_S;
typedef SVP_NNIE_FORWARD_CTRL_S hiSVP_NNIE_FORWARD_CTRL_S;

typedef struct hiSVP_NNIE_FORWARD_WITHBBOX_CTRL_S {
    HI_U32 u32SrcNum;
    HI_U32 u32DstNum;
    HI_U32 u32ProposalNum;
    HI_U32 u32NetSegId;
    SVP_NNIE_ID_E enNnieId;
    SVP_MEM_INFO_S stTmpBuf;
    SVP_MEM_INFO_S stTskBuf;
} SVP_NNIE_FORWARD_WITHBBOX_CTRL_S;
typedef SVP_NNIE_FORWARD_WITHBBOX_CTRL_S hiSVP_NNIE_FORWARD_WITHBBOX_CTRL_S;

// Error codes of the module (0xA033xxxx).
#ifndef HI_ERR_SVP_NNIE_ILLEGAL_PARAM
#define HI_ERR_SVP_NNIE_ILLEGAL_PARAM HI_DEF_ERR(HI_ID_SVP_NNIE, HI_ERR_CAUSE_ILLEGAL_PARAM) // 0xA0338003
#endif
#define HI_ERR_SVP_NNIE_EXIST HI_DEF_ERR(HI_ID_SVP_NNIE, HI_ERR_CAUSE_EXIST)               // 0xA0338004
#define HI_ERR_SVP_NNIE_UNEXIST HI_DEF_ERR(HI_ID_SVP_NNIE, HI_ERR_CAUSE_UNEXIST)           // 0xA0338005: model not loaded
#define HI_ERR_SVP_NNIE_NULL_PTR HI_DEF_ERR(HI_ID_SVP_NNIE, HI_ERR_CAUSE_NULL_PTR)         // 0xA0338006
#define HI_ERR_SVP_NNIE_NOT_SUPPORT HI_DEF_ERR(HI_ID_SVP_NNIE, HI_ERR_CAUSE_NOT_SUPPORT)   // 0xA0338008
#define HI_ERR_SVP_NNIE_NOMEM HI_DEF_ERR(HI_ID_SVP_NNIE, HI_ERR_CAUSE_NOMEM)               // 0xA033800C
#define HI_ERR_SVP_NNIE_SYS_TIMEOUT HI_DEF_ERR(HI_ID_SVP_NNIE, HI_ERR_CAUSE_SYS_TIMEOUT)   // 0xA0338040
#define HI_ERR_SVP_NNIE_QUERY_TIMEOUT HI_DEF_ERR(HI_ID_SVP_NNIE, HI_ERR_CAUSE_QUERY_TIMEOUT) // 0xA0338041: not finished
#define HI_ERR_SVP_NNIE_OPEN_FILE HI_DEF_ERR(HI_ID_SVP_NNIE, 0x43)                         // 0xA0338043
#define HI_ERR_SVP_NNIE_READ_FILE HI_DEF_ERR(HI_ID_SVP_NNIE, 0x44)                         // 0xA0338044
#define HI_ERR_SVP_NNIE_BAD_MODEL HI_DEF_ERR(HI_ID_SVP_NNIE, 0x48)                         // 0xA0338048: image refused

#endif // HI_NNIE_H
