#ifndef HI_ERRNO_H
#define HI_ERRNO_H

// Error codes of the media platform: 0xA0000000 | module << 16 | level << 13 | cause.
// Every module reports its errors at level 4 (error).

#define HI_DEF_ERR(mod, cause) ((int)(0xA0000000u | ((unsigned)(mod) << 16) | (4u << 13) | (unsigned)(cause)))

enum {
    HI_ID_SYS = 0x02,
    HI_ID_VB = 0x01,
    HI_ID_VGS = 0x2D,
    HI_ID_IVE = 0x1D,
    HI_ID_SVP_NNIE = 0x33,
};

// Causes shared by every module.
enum {
    HI_ERR_CAUSE_INVALID_DEVID = 1,
    HI_ERR_CAUSE_INVALID_CHNID = 2,
    HI_ERR_CAUSE_ILLEGAL_PARAM = 3,
    HI_ERR_CAUSE_EXIST = 4,
    HI_ERR_CAUSE_UNEXIST = 5,
    HI_ERR_CAUSE_NULL_PTR = 6,
    HI_ERR_CAUSE_NOT_CONFIG = 7,
    HI_ERR_CAUSE_NOT_SUPPORT = 8,
    HI_ERR_CAUSE_NOT_PERM = 9,
    HI_ERR_CAUSE_NOMEM = 12,
    HI_ERR_CAUSE_NOBUF = 13,
    HI_ERR_CAUSE_BUSY = 16,
    HI_ERR_CAUSE_SYS_TIMEOUT = 0x40,
    HI_ERR_CAUSE_QUERY_TIMEOUT = 0x41, // a queried task has not finished yet
};

#define HI_ERR_SYS_ILLEGAL_PARAM HI_DEF_ERR(HI_ID_SYS, HI_ERR_CAUSE_ILLEGAL_PARAM)
#define HI_ERR_SYS_NULL_PTR HI_DEF_ERR(HI_ID_SYS, HI_ERR_CAUSE_NULL_PTR)
#define HI_ERR_SYS_UNEXIST HI_DEF_ERR(HI_ID_SYS, HI_ERR_CAUSE_UNEXIST)
#define HI_ERR_SYS_NOMEM HI_DEF_ERR(HI_ID_SYS, HI_ERR_CAUSE_NOMEM)
#define HI_ERR_SYS_NOT_PERM HI_DEF_ERR(HI_ID_SYS, HI_ERR_CAUSE_NOT_PERM)
#define HI_ERR_SYS_BUSY HI_DEF_ERR(HI_ID_SYS, HI_ERR_CAUSE_BUSY)

#endif // HI_ERRNO_H
