#ifndef WATCHPOST_ANALYTICS_AVD_H
#define WATCHPOST_ANALYTICS_AVD_H

// Abnormal-video measures (clarity, colour cast, scene change) and the
// object watcher, on the image engine.

#include "hi_comm_ive.h"
#include "hi_type.h"

// The measures of one run, eleven floats in this order.
typedef struct SceneProperty {
    float sp_reserved0;
    float blur_off_mark; // 10000.0 when clarity measuring was off
    float sp_reserved2;
    float sp_reserved3;
    float blur_value; // mean edge width in pixels, 100 without a strong edge
    float sp_reserved5;
    float cast_factor;
    float cast_offset_a;
    float cast_offset_b;
    float flat_ratio;   // fraction of the 64 blocks with little texture
    float change_score; // 1 - correlation with the previous run's luma
} SceneProperty;

typedef struct KIV_AVD_FUNC_ENABLED_S {
    int scene_change;
    int unused;
    int clarity;
    int color_cast;
} KIV_AVD_FUNC_ENABLED_S;

typedef struct hiIVE_SOBEL_S {
    hiIVE_IMAGE_S stSrc; // header of the source's luma plane
    hiIVE_IMAGE_S stDstH;
    hiIVE_IMAGE_S stDstV;
    hiIVE_SOBEL_CTRL_S stCtrl;
} hiIVE_SOBEL_S;

typedef struct hiIVE_HIST_S {
    hiIVE_IMAGE_S stSrc;
    hiIVE_MEM_INFO_S stDst; // IVE_HIST_NUM u32 bins
} hiIVE_HIST_S;

typedef struct hiIVE_CSC_S {
    hiIVE_IMAGE_S stSrc;
    hiIVE_IMAGE_S stDst; // three planes: L, A, B
    hiIVE_CSC_CTRL_S stCtrl;
    hiIVE_HIST_S astHist[2];
    hiIVE_IMAGE_S stA;
    hiIVE_IMAGE_S stB;
    hiIVE_IMAGE_S stIntegA;
    hiIVE_IMAGE_S stIntegB;
    hiIVE_INTEG_CTRL_S stIntegCtrl; // sum only
} hiIVE_CSC_S;

typedef struct hiIVE_SCENE_CHANGE_S {
    hiIVE_IMAGE_S stSrc;
    hiIVE_IMAGE_S stInteg;
    hiIVE_INTEG_CTRL_S stIntegCtrl; // combined sum and sum of squares
    HI_U16 u16BlockW;
    HI_U16 u16BlockH;
    hiIVE_IMAGE_S stRefImg; // the previous run's luma
    hiIVE_MEM_INFO_S stDst; // correlation sums
} hiIVE_SCENE_CHANGE_S;

typedef struct KIV_AVD_IVE_S {
    hiIVE_IMAGE_S stSrcImg;
    HI_U16 u16Width;
    HI_U16 u16Height;
    hiIVE_SOBEL_S stSobel;
    int bSobelReady;
    hiIVE_CSC_S stCsc;
    int bCscReady;
    hiIVE_SCENE_CHANGE_S stSceneChange;
    int bSceneChangeReady;
    unsigned int u32RunCount;
    int bRefValid; // the reference image holds the luma of a finished run
} KIV_AVD_IVE_S;

// Sizes the measures accept.
enum { AVD_MIN_SIZE = 64, AVD_MAX_WIDTH = 1920, AVD_MAX_HEIGHT = 1024 };

int IVE_AVD_Init(KIV_AVD_IVE_S* state, unsigned short width, unsigned short height);
void IVE_AVD_Uninit(KIV_AVD_IVE_S* state);
// One run on packed input: h luma rows of w bytes, then the chroma rows.
int IVE_AvdProc(KIV_AVD_IVE_S* state, unsigned char* yuv, int size, unsigned width, unsigned height,
                KIV_AVD_FUNC_ENABLED_S* enables, SceneProperty* sp);
// The same run on a semi-planar image that keeps its own strides.
int IVE_AvdProcImage(KIV_AVD_IVE_S* state, hiIVE_IMAGE_S const* image, KIV_AVD_FUNC_ENABLED_S* enables,
                     SceneProperty* sp);
// The next run takes a fresh reference instead of comparing with an old one.
void IVE_AVD_ResetReference(KIV_AVD_IVE_S* state);

int blur_detect4(KIV_AVD_IVE_S* state, float* out);
int color_cast_detect1(KIV_AVD_IVE_S* state, float* factor, float* offset_a, float* offset_b);
int scene_change_detect(KIV_AVD_IVE_S* state, float* flat_ratio, float* change);

int IVE_Sobel_Init(hiIVE_SOBEL_S* sobel, unsigned short width, unsigned short height);
void IVE_Sobel_Uninit(hiIVE_SOBEL_S* sobel);
int IVE_CSC_Init(hiIVE_CSC_S* csc, unsigned short width, unsigned short height);
void IVE_CSC_Uninit(hiIVE_CSC_S* csc);
int IVE_SCENE_CHANGE_Init(hiIVE_SCENE_CHANGE_S* scene, unsigned width, unsigned height);
void IVE_SCENE_CHANGE_Uninit(hiIVE_SCENE_CHANGE_S* scene);
int IVE_HIST_Init(hiIVE_HIST_S* hist, unsigned width, unsigned height);
void IVE_HIST_Uninit(hiIVE_HIST_S* hist);

// Measures that the engine itself does not use.
float blur_detect1(unsigned char* y, int width, int height, int stride);
float blur_detect2(unsigned char* y, int width, int height, int stride);
float blur_detect3(unsigned char* y, int width, int height, int stride);

typedef struct hiSAMPLE_IVE_CANNY_INFO_S {
    hiIVE_IMAGE_S stSrc;
    hiIVE_IMAGE_S stEdge;
    hiIVE_IMAGE_S stMag;
    hiIVE_MEM_INFO_S stStack;
    hiIVE_CANNY_HYS_EDGE_CTRL_S stCannyHysEdgeCtrl;
} hiSAMPLE_IVE_CANNY_INFO_S;

int IVE_Canny_Init(hiSAMPLE_IVE_CANNY_INFO_S* canny, unsigned width, unsigned height);
void IVE_Canny_Uninit(hiSAMPLE_IVE_CANNY_INFO_S* canny);
// Mean horizontal edge width over the Canny edge pixels of the source's
// luma; 100 when there is no edge, as for the clarity measure.
int blur_detect5(KIV_AVD_IVE_S* state, float* out);

typedef struct hiPOINT_S {
    HI_S32 s32X;
    HI_S32 s32Y;
} hiPOINT_S;

// Points that lie on the accepting (left, counter-clockwise) side of every
// segment of the polyline `line` of m points, or on it.
int IVE_Linear2DClassifer(hiPOINT_S* points, int n, hiPOINT_S* line, int m);

// 1 - a.b / (|a| |b|) from the three correlation sums. Two black images are
// the same picture (0); a black and a non-black one are unrelated (1).
float ChangeFromCorrelation(HI_U64 numerator, HI_U64 quad1, HI_U64 quad2);

// The object watcher: one area of the analysis image, compared run to run.
typedef struct ObjectWatcher {
    hiIVE_IMAGE_S frame_luma;
    HI_U32 roi_x;
    HI_U32 roi_y;
    HI_U32 roi_w;
    HI_U32 roi_h;
    hiIVE_IMAGE_S roi_images[2];
    hiIVE_MEM_INFO_S ncc_mem;
    HI_U32 cur_index;
    HI_U32 first_run;
    float change_value;
    HI_U32 reserved;
} ObjectWatcher;

int KIV_Object_Watcher_Init(ObjectWatcher* w, unsigned width, unsigned height, unsigned long long virt,
                            unsigned long long phys);
void KIV_Object_Watcher_Uninit(ObjectWatcher* w);
int KIV_Object_Watcher_Process(ObjectWatcher* w);
// Sets the area; a different area than before starts a fresh comparison.
void KIV_Object_Watcher_SetRoi(ObjectWatcher* w, HI_U32 x, HI_U32 y, HI_U32 width, HI_U32 height);

#endif // WATCHPOST_ANALYTICS_AVD_H
