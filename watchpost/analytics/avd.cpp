// Abnormal-video measures and the object watcher. The image work runs on
// the IVE engine; the CPU only walks sampled edges, sums histogram bins and
// reads block corners of the integral images.

#include "avd.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common.h"
#include "mpi_ive.h"
#include "mpi_sys.h"

namespace {

// A gradient must be strictly greater than this, so a Sobel response of exactly 149 on an axis
// starts no walk on that axis.
constexpr int kEdgeThreshold = 149; // gradients above this start an edge walk
// Blocks are width / 8 by height / 8, rounded down, so the rightmost width % 8 columns and bottom
// height % 8 rows fall in no block. For example, width 100 gives 12-pixel blocks covering columns
// 0 to 95.
constexpr unsigned kBlocks = 8;     // block grid of the texture statistics, per side
// A block counts as flat when the integer part of its luma standard deviation is at most this
// value.
constexpr unsigned kFlatDeviation = 80;
// Each element of a combined integral image packs two fields: the low 28 bits hold the pixel sum
// and the bits above hold the squared sum. 28 + 36 bits fill the 64-bit element exactly.
constexpr HI_U64 kSumMask = (HI_U64{1} << 28) - 1;
// Width of the squared-sum field, which BlockSums reads after shifting the element right by 28.
constexpr HI_U64 kSqMask = (HI_U64{1} << 36) - 1;

// Turns a 64-bit virtual address field of an engine image or memory record into a typed CPU
// pointer.
template <typename T>
T* Ptr(HI_U64 virt)
{
    return reinterpret_cast<T*>(static_cast<uintptr_t>(virt));
}

// An 8-bit header over plane `plane` of an image.
hiIVE_IMAGE_S PlaneHeader(hiIVE_IMAGE_S const& image, int plane)
{
    // Zeroed first, so every plane slot other than slot 0 is empty.
    hiIVE_IMAGE_S h = {};
    h.enType = IVE_IMAGE_TYPE_U8C1;
    h.u32Width = image.u32Width;
    h.u32Height = image.u32Height;
    // Width and height are copied unchanged from the source, so the header presumes the chosen
    // plane has full image size. This holds for the luma plane and for the planes of the planar
    // CSC output used below.
    h.au64PhyAddr[0] = image.au64PhyAddr[plane];
    h.au64VirAddr[0] = image.au64VirAddr[plane];
    h.au32Stride[0] = image.au32Stride[plane];
    return h;
}

// Width of the monotone ramp through index i of a line of n samples, `step`
// bytes apart, rising or falling as the neighbours of i say.
int RampWidth(const uint8_t* line, int i, int n, std::ptrdiff_t step)
{
    // Reads sample k of the line, `step` bytes per sample: 1 walks along a row, the row stride
    // walks down a column.
    auto at = [&](int k) { return line[k * step]; };
    // Reads i - 1 and i + 1, so the caller must keep 1 <= i <= n - 2. Equal neighbours pick the
    // falling branch. For example, samples 10, 20, 30, 30 at i = 1 are rising: lo moves to 0, and
    // hi stops at 2 because 30 > 30 fails, giving width 3.
    const bool rising = at(i - 1) < at(i + 1);
    int lo = i, hi = i;
    if (rising) {
        while (lo > 0 && at(lo - 1) < at(lo))
            --lo;
        while (hi < n - 1 && at(hi + 1) > at(hi))
            ++hi;
    } else {
        // Each walk needs strictly monotone steps, so a plateau ends the ramp on that side.
        while (lo > 0 && at(lo - 1) > at(lo))
            --lo;
        while (hi < n - 1 && at(hi + 1) < at(hi))
            ++hi;
    }
    // Counts samples inclusively, so a point whose neighbours do not extend the ramp still has
    // width 1.
    return hi - lo + 1;
}

// Sum of a block of the combined integral image (inclusive corners), taken
// modulo the field widths: a block's own sums fit, so the wrap cancels.
void BlockSums(const HI_U64* integ, size_t pitch, unsigned x0, unsigned y0, unsigned x1, unsigned y1, HI_U64* sum,
               HI_U64* sq)
{
    // `pitch` is counted in 64-bit elements, not bytes.
    auto elem = [&](unsigned x, unsigned y) { return integ[static_cast<size_t>(y) * pitch + x]; };
    // Inclusion–exclusion over the inclusive block: D - B - C + A. Corners beyond the top or left
    // edge count as zero.
    const HI_U64 d = elem(x1, y1);
    const HI_U64 b = y0 > 0 ? elem(x1, y0 - 1) : 0;
    const HI_U64 c = x0 > 0 ? elem(x0 - 1, y1) : 0;
    // Each field is masked out before subtracting, and the result is masked again. Any borrow that
    // crosses the field width is therefore cut off, and the result is the block's own sum or
    // squared sum.
    const HI_U64 a = (x0 > 0 && y0 > 0) ? elem(x0 - 1, y0 - 1) : 0;
    *sum = ((d & kSumMask) - (b & kSumMask) - (c & kSumMask) + (a & kSumMask)) & kSumMask;
    *sq = ((d >> 28) - (b >> 28) - (c >> 28) + (a >> 28)) & kSqMask;
}

} // namespace

// Returns 1 minus the normalised cross correlation. If both energies are zero the pictures count
// as unchanged (0); if only one is zero they count as fully changed (1). For example, numerator 50
// with both quad sums 100 gives correlation 50 / (10 * 10) = 0.5 and change 0.5.
float ChangeFromCorrelation(HI_U64 numerator, HI_U64 quad1, HI_U64 quad2)
{
    if (quad1 == 0 || quad2 == 0)
        return (quad1 == 0 && quad2 == 0) ? 0.0f : 1.0f;
    const double corr = static_cast<double>(numerator) /
                        (std::sqrt(static_cast<double>(quad1)) * std::sqrt(static_cast<double>(quad2)));
    return static_cast<float>(1.0 - corr);
}

// ---------------------------------------------------------------- set-up

int IVE_HIST_Init(hiIVE_HIST_S* hist, unsigned width, unsigned height)
{
    // Only the size and type of stSrc are filled in. Its addresses stay zero until a caller points
    // it at a plane before running the histogram.
    std::memset(hist, 0, sizeof *hist);
    hist->stSrc.enType = IVE_IMAGE_TYPE_U8C1;
    hist->stSrc.u32Width = width;
    hist->stSrc.u32Height = height;
    // One 32-bit counter per bin. On failure nothing else has been allocated, so the error code is
    // returned directly.
    int ret = COMM_IVE_CreateMemInfo(&hist->stDst, IVE_HIST_NUM * sizeof(HI_U32), "[STR]HIST_stDst");
    if (ret != 0) {
        KIV_PRINT("COMM_IVE_CreateMemInfo fail\n");
        return ret;
    }
    // Clears the bins so the buffer starts from zero.
    std::memset(Ptr<void>(hist->stDst.u64VirAddr), 0, hist->stDst.u32Size);
    return 0;
}

// Frees only the histogram output; stSrc owns no memory.
void IVE_HIST_Uninit(hiIVE_HIST_S* hist)
{
    COMM_IVE_FreeMemInfo(&hist->stDst);
}

int IVE_Sobel_Init(hiIVE_SOBEL_S* sobel, unsigned short width, unsigned short height)
{
    // A 5x5 mask with the 3x3 Sobel x kernel (-1 0 1 / -2 0 2 / -1 0 1) in its centre and zeros
    // around it. With IVE_SOBEL_OUT_CTRL_BOTH, the engine writes both stDstH and stDstV from it.
    static const HI_S8 kMask[25] = {0, 0, 0, 0, 0, 0, -1, 0, 1, 0, 0, -2, 0, 2, 0, 0, -1, 0, 1, 0, 0, 0, 0, 0, 0};
    std::memset(sobel, 0, sizeof *sobel);
    // The vertical output is created only when the horizontal one succeeded. Either failure leads
    // to Uninit, which frees both fields as the memset left them.
    int ret = COMM_IVE_CreateImage(&sobel->stDstH, IVE_IMAGE_TYPE_S16C1, width, height, "[STR]SOBEL_stDstH");
    if (ret == 0)
        ret = COMM_IVE_CreateImage(&sobel->stDstV, IVE_IMAGE_TYPE_S16C1, width, height, "[STR]SOBEL_stDstV");
    if (ret != 0) {
        KIV_PRINT("COMM_IVE_CreateImage fail\n");
        IVE_Sobel_Uninit(sobel);
        return ret;
    }
    sobel->stCtrl.enOutCtrl = IVE_SOBEL_OUT_CTRL_BOTH;
    std::memcpy(sobel->stCtrl.as8Mask, kMask, sizeof kMask);
    return 0;
}

void IVE_Sobel_Uninit(hiIVE_SOBEL_S* sobel)
{
    COMM_IVE_FreeImage(&sobel->stDstH);
    COMM_IVE_FreeImage(&sobel->stDstV);
}

// Sets up the colour-cast part in a fixed order: planar three-channel output, histograms, two
// chroma copies, two 32-bit integral images. Any failure calls Uninit on the whole struct and
// returns that error.
int IVE_CSC_Init(hiIVE_CSC_S* csc, unsigned short width, unsigned short height)
{
    std::memset(csc, 0, sizeof *csc);
    int ret = COMM_IVE_CreateImage(&csc->stDst, IVE_IMAGE_TYPE_U8C3_PLANAR, width, height, "[STR]CSC_Dst");
    if (ret != 0) {
        KIV_PRINT("COMM_IVE_CreateImage fail\n");
        IVE_CSC_Uninit(csc);
        return ret;
    }
    // The BT.709 YUV-to-Lab mode. Output planes 1 and 2 are the two chroma channels that
    // color_cast_detect1 centres by subtracting 128.
    csc->stCtrl.enMode = IVE_CSC_MODE_PIC_BT709_YUV2LAB;
    // Every histogram gets full image size; color_cast_detect1 fills entries 0 and 1.
    for (hiIVE_HIST_S& hist : csc->astHist) {
        ret = IVE_HIST_Init(&hist, width, height);
        if (ret != 0) {
            KIV_PRINT("IVE_HIST_Init fail\n");
            IVE_CSC_Uninit(csc);
            return ret;
        }
    }
    // A table of image, type and name drives the four allocations, so each one shares the same
    // failure path.
    struct {
        hiIVE_IMAGE_S* image;
        IVE_IMAGE_TYPE_E type;
        const char* name;
    } const images[] = {
        {&csc->stA, IVE_IMAGE_TYPE_U8C1, "[STR]CSC_stA"},
        {&csc->stB, IVE_IMAGE_TYPE_U8C1, "[STR]CSC_stB"},
        {&csc->stIntegA, IVE_IMAGE_TYPE_U32C1, "[STR]CSC_stIntegA"},
        {&csc->stIntegB, IVE_IMAGE_TYPE_U32C1, "[STR]CSC_stIntegB"},
    };
    for (const auto& img : images) {
        ret = COMM_IVE_CreateImage(img.image, img.type, width, height, img.name);
        if (ret != 0) {
            KIV_PRINT("COMM_IVE_CreateImage fail\n");
            IVE_CSC_Uninit(csc);
            return ret;
        }
    }
    // Sum-only output: each element of stIntegA and stIntegB holds a plain running sum, read back
    // as a 32-bit value in color_cast_detect1.
    csc->stIntegCtrl.enOutCtrl = IVE_INTEG_OUT_CTRL_SUM;
    return 0;
}

void IVE_CSC_Uninit(hiIVE_CSC_S* csc)
{
    COMM_IVE_FreeImage(&csc->stDst);
    for (hiIVE_HIST_S& hist : csc->astHist)
        IVE_HIST_Uninit(&hist);
    COMM_IVE_FreeImage(&csc->stA);
    COMM_IVE_FreeImage(&csc->stB);
    COMM_IVE_FreeImage(&csc->stIntegA);
    COMM_IVE_FreeImage(&csc->stIntegB);
}

// Allocates a 64-bit integral image, a luma reference image and the NCC result record. A failure
// at any step calls Uninit and returns the error.
int IVE_SCENE_CHANGE_Init(hiIVE_SCENE_CHANGE_S* scene, unsigned width, unsigned height)
{
    std::memset(scene, 0, sizeof *scene);
    int ret = COMM_IVE_CreateImage(&scene->stInteg, IVE_IMAGE_TYPE_U64C1, width, height, "[STR]SCENE_stInteg");
    if (ret == 0)
        ret = COMM_IVE_CreateImage(&scene->stRefImg, IVE_IMAGE_TYPE_U8C1, width, height, "[STR]SCENE_stRefImg");
    if (ret != 0) {
        KIV_PRINT("COMM_IVE_CreateImage fail\n");
        IVE_SCENE_CHANGE_Uninit(scene);
        return ret;
    }
    ret = COMM_IVE_CreateMemInfo(&scene->stDst, sizeof(IVE_NCC_DST_MEM_S), "[STR]SCENE_stDst");
    if (ret != 0) {
        KIV_PRINT("COMM_IVE_CreateMemInfo fail\n");
        IVE_SCENE_CHANGE_Uninit(scene);
        return ret;
    }
    std::memset(Ptr<void>(scene->stDst.u64VirAddr), 0, scene->stDst.u32Size);
    // Combine mode packs sum and squared sum into each 64-bit element; BlockSums splits them with
    // kSumMask and a 28-bit shift.
    scene->stIntegCtrl.enOutCtrl = IVE_INTEG_OUT_CTRL_COMBINE;
    // Stored as 16-bit values. For example, 1920 / 8 = 240 and 1024 / 8 = 128.
    scene->u16BlockW = static_cast<HI_U16>(width / kBlocks);
    scene->u16BlockH = static_cast<HI_U16>(height / kBlocks);
    return 0;
}

void IVE_SCENE_CHANGE_Uninit(hiIVE_SCENE_CHANGE_S* scene)
{
    COMM_IVE_FreeImage(&scene->stInteg);
    COMM_IVE_FreeImage(&scene->stRefImg);
    COMM_IVE_FreeMemInfo(&scene->stDst);
}

// Zeroes the state, creates the YUV420SP copy of the input, then sets up Sobel, CSC and
// scene-change in that order. The chain stops at the first failure. The ready flags record which
// parts exist, so Uninit and IVE_AvdProcImage touch only those parts.
int IVE_AVD_Init(KIV_AVD_IVE_S* state, unsigned short width, unsigned short height)
{
    std::memset(state, 0, sizeof *state);
    state->u16Width = width;
    state->u16Height = height;
    int ret = COMM_IVE_CreateImage(&state->stSrcImg, IVE_IMAGE_TYPE_YUV420SP, width, height, "[STR]AVD_stSrcImg");
    if (ret != 0) {
        KIV_PRINT("COMM_IVE_CreateImageByCached fail\n");
        IVE_AVD_Uninit(state);
        return ret;
    }
    // A part that cannot be set up fails the whole: a handle must not run
    // with a measure silently off.
    ret = IVE_Sobel_Init(&state->stSobel, width, height);
    // When a part's own Init fails, that Init has already released what it made, so its flag stays
    // false and nothing is freed twice.
    state->bSobelReady = ret == 0;
    if (ret == 0) {
        ret = IVE_CSC_Init(&state->stCsc, width, height);
        state->bCscReady = ret == 0;
    }
    if (ret == 0) {
        ret = IVE_SCENE_CHANGE_Init(&state->stSceneChange, width, height);
        state->bSceneChangeReady = ret == 0;
    }
    // Names the first part whose flag is false. Later flags stay false after the memset, so the
    // first false flag is the part that failed.
    if (ret != 0)
        KIV_PRINT("%s fail\n", !state->bSobelReady ? "IVE_Sobel_Init"
                               : !state->bCscReady  ? "IVE_CSC_Init"
                                                    : "IVE_SCENE_CHANGE_Init");
    // bRefValid is already zero from the memset, so the first scene-change run only stores a
    // reference.
    state->u32RunCount = 0;
    return ret;
}

// Frees the source image and each part whose ready flag is set, then clears the flags. A second
// call therefore frees only the source image again.
void IVE_AVD_Uninit(KIV_AVD_IVE_S* state)
{
    COMM_IVE_FreeImage(&state->stSrcImg);
    if (state->bSobelReady)
        IVE_Sobel_Uninit(&state->stSobel);
    if (state->bCscReady)
        IVE_CSC_Uninit(&state->stCsc);
    if (state->bSceneChangeReady)
        IVE_SCENE_CHANGE_Uninit(&state->stSceneChange);
    state->bSobelReady = state->bCscReady = state->bSceneChangeReady = 0;
}

// With both cleared, the next scene_change_detect skips NCC, stores a fresh reference and reports
// change 0.
void IVE_AVD_ResetReference(KIV_AVD_IVE_S* state)
{
    state->u32RunCount = 0;
    state->bRefValid = 0;
}

// ---------------------------------------------------------------- measures

int blur_detect4(KIV_AVD_IVE_S* state, float* out)
{
    // Blur score: Sobel on the luma plane, then, at every fourth pixel in both directions, the
    // width of the luma ramp along each axis whose gradient passes kEdgeThreshold. The mean width
    // is returned, so wider ramps (softer edges) give a larger value.
    hiIVE_SOBEL_S& sobel = state->stSobel;
    sobel.stSrc = PlaneHeader(state->stSrcImg, 0);
    IVE_HANDLE handle = 0;
    // Submitted with the instant flag; COMM_IVE_WaitTask then blocks until the handle's task is
    // done, before the CPU reads the outputs.
    int ret = HI_MPI_IVE_Sobel(&handle, &sobel.stSrc, &sobel.stDstH, &sobel.stDstV, &sobel.stCtrl, HI_TRUE);
    if (ret != HI_SUCCESS) {
        KIV_PRINT("HI_MPI_IVE_Sobel fail,Error(%#x)\n", ret);
        return ret;
    }
    ret = COMM_IVE_WaitTask(handle);
    if (ret != HI_SUCCESS) {
        KIV_PRINT("HI_MPI_IVE_Query fail,Error(%#x)\n", ret);
        return ret;
    }
    const int w = static_cast<int>(sobel.stSrc.u32Width), h = static_cast<int>(sobel.stSrc.u32Height);
    // With fewer than 3 rows there is no interior row to sample. The score is then 100, the same
    // value returned when no edge is found.
    if (h < 3) {
        *out = 100.0f;
        return 0;
    }
    const uint8_t* luma = Ptr<uint8_t>(sobel.stSrc.au64VirAddr[0]);
    const std::ptrdiff_t stride = sobel.stSrc.au32Stride[0];
    const HI_S16* gx = Ptr<HI_S16>(sobel.stDstH.au64VirAddr[0]);
    const HI_S16* gy = Ptr<HI_S16>(sobel.stDstV.au64VirAddr[0]);
    const std::ptrdiff_t gstride = sobel.stDstH.au32Stride[0];
    long total = 0;
    long count = 0;
    // Starting at 1 and stopping before the last row and column keeps i - 1 and i + 1 inside the
    // line that RampWidth reads.
    for (int y = 1; y < h - 1; y += 4) {
        for (int x = 1; x < w - 1; x += 4) {
            // gx and gy share the horizontal output's stride; both were created with the same type
            // and size in IVE_Sobel_Init.
            const int ax = std::abs(gx[y * gstride + x]);
            const int ay = std::abs(gy[y * gstride + x]);
            // A strong horizontal gradient is measured along the row (step 1); a strong vertical
            // one down the column (step = stride).
            const int u = ax > kEdgeThreshold ? RampWidth(luma + y * stride, x, w, 1) : 0;
            const int v = ay > kEdgeThreshold ? RampWidth(luma + x, y, h, stride) : 0;
            if (u == 0 && v == 0)
                continue;
            ++count;
            // When both axes have a ramp, the shorter one counts. For example, u = 3 and v = 7 add
            // 3. Each sample with any ramp adds 1 to count.
            total += (u == 0) ? v : (v == 0) ? u : std::min(u, v);
        }
    }
    *out = count == 0 ? 100.0f : static_cast<float>(total) / static_cast<float>(count);
    return 0;
}

// Colour-cast measure: converts the frame to Lab on the engine, then takes the mean offsets of the
// two chroma channels from 128 and their mean absolute deviation. factor is the length of the
// offset vector divided by the length of the deviation vector. Both planar and packed outputs are
// handled.
int color_cast_detect1(KIV_AVD_IVE_S* state, float* factor, float* offset_a, float* offset_b)
{
    hiIVE_CSC_S& csc = state->stCsc;
    // The CSC output must match the size passed to IVE_AVD_Init, because it is allocated once and
    // reused every run.
    if (state->u16Width != csc.stDst.u32Width || state->u16Height != csc.stDst.u32Height) {
        KIV_PRINT("Input DST imageSize not match with IVE_CSC_Init!!!\n");
        return -1;
    }
    if (csc.stDst.enType != IVE_IMAGE_TYPE_U8C3_PLANAR && csc.stDst.enType != IVE_IMAGE_TYPE_U8C3_PACKAGE) {
        KIV_PRINT("Input DST imageType is not supported yet!!!\n");
        return -1;
    }
    csc.stSrc = state->stSrcImg;
    if (csc.stSrc.enType != IVE_IMAGE_TYPE_YUV420SP && csc.stSrc.enType != IVE_IMAGE_TYPE_YUV422SP) {
        KIV_PRINT("Input SRC imageType is not supported yet!!!\n");
        return -1;
    }
    IVE_HANDLE handle = 0;
    // The histogram and integral tasks below reuse `handle`, so each wait is on the handle from
    // the most recent submission.
    int ret = HI_MPI_IVE_CSC(&handle, &csc.stSrc, &csc.stDst, &csc.stCtrl, HI_TRUE);
    if (ret != HI_SUCCESS) {
        KIV_PRINT("HI_MPI_IVE_CSC fail,Error(%#x)\n", ret);
        return ret;
    }
    const unsigned w = csc.stDst.u32Width, h = csc.stDst.u32Height;
    const double n = static_cast<double>(w) * h;
    double ma = 0, mb = 0;
    // Filled by the engine in the planar path and on the CPU in the packed path; both paths then
    // share the deviation loop.
    HI_U32 hist[2][IVE_HIST_NUM];
    if (csc.stDst.enType == IVE_IMAGE_TYPE_U8C3_PLANAR) {
        for (int i = 0; i < 2; ++i) {
            // Planes 1 and 2 of the Lab output, i.e. the two chroma channels.
            csc.astHist[i].stSrc = PlaneHeader(csc.stDst, i + 1);
            ret = HI_MPI_IVE_Hist(&handle, &csc.astHist[i].stSrc, &csc.astHist[i].stDst, HI_TRUE);
            if (ret != HI_SUCCESS) {
                KIV_PRINT("HI_MPI_IVE_Hist fail,Error(%#x)\n", ret);
                return ret;
            }
        }
        ret = COMM_IVE_WaitTask(handle);
        if (ret != HI_SUCCESS) {
            KIV_PRINT("HI_MPI_IVE_Query fail,Error(%#x)\n", ret);
            return ret;
        }
        // Copies the engine's bins to the stack so the deviation loop reads plain memory.
        for (int i = 0; i < 2; ++i)
            std::memcpy(hist[i], Ptr<void>(csc.astHist[i].stDst.u64VirAddr), sizeof hist[i]);
        // Copies of the two chroma planes, row by row at each image's stride.
        hiIVE_IMAGE_S* copies[2] = {&csc.stA, &csc.stB};
        hiIVE_IMAGE_S* integs[2] = {&csc.stIntegA, &csc.stIntegB};
        // Each copy gets its own integral image. A failed submission is only logged; the wait that
        // follows decides whether the function fails.
        for (int i = 0; i < 2; ++i) {
            const uint8_t* from = Ptr<uint8_t>(csc.stDst.au64VirAddr[i + 1]);
            uint8_t* to = Ptr<uint8_t>(copies[i]->au64VirAddr[0]);
            for (unsigned y = 0; y < h; ++y)
                std::memcpy(to + static_cast<size_t>(y) * copies[i]->au32Stride[0],
                            from + static_cast<size_t>(y) * csc.stDst.au32Stride[i + 1], w);
            ret = HI_MPI_IVE_Integ(&handle, copies[i], integs[i], &csc.stIntegCtrl, HI_TRUE);
            if (ret != HI_SUCCESS)
                KIV_PRINT("HI_MPI_IVE_Integ fail,Error(%#x)\n", ret);
        }
        ret = COMM_IVE_WaitTask(handle);
        if (ret != HI_SUCCESS) {
            KIV_PRINT("HI_MPI_IVE_Query fail,Error(%#x)\n", ret);
            return ret;
        }
        // In an inclusive integral image, element (w - 1, h - 1) holds the total of the plane.
        // Dividing by the pixel count and subtracting 128 gives the mean offset. For example, a
        // 64x64 plane of all 128 totals 524288, so the offset is 0. The largest total, 255 * 1920
        // * 1024, still fits in 32 bits.
        const size_t last = static_cast<size_t>(h - 1) * csc.stIntegA.au32Stride[0] + (w - 1);
        ma = Ptr<HI_U32>(csc.stIntegA.au64VirAddr[0])[last] / n - 128.0;
        mb = Ptr<HI_U32>(csc.stIntegB.au64VirAddr[0])[last] / n - 128.0;
    } else {
        ret = COMM_IVE_WaitTask(handle);
        if (ret != HI_SUCCESS) {
            KIV_PRINT("HI_MPI_IVE_Query fail,Error(%#x)\n", ret);
            return ret;
        }
        // Interleaved output: the same sums on the CPU.
        std::memset(hist, 0, sizeof hist);
        // In packed output each pixel is three bytes; bytes 1 and 2 of each triple are read as the
        // two chroma channels.
        HI_U64 sums[2] = {0, 0};
        const uint8_t* px = Ptr<uint8_t>(csc.stDst.au64VirAddr[0]);
        for (unsigned y = 0; y < h; ++y)
            for (unsigned x = 0; x < w; ++x)
                for (int i = 0; i < 2; ++i) {
                    const uint8_t v = px[static_cast<size_t>(y) * csc.stDst.au32Stride[0] * 3 + x * 3 + i + 1];
                    ++hist[i][v];
                    sums[i] += v;
                }
        ma = sums[0] / n - 128.0;
        mb = sums[1] / n - 128.0;
    }
    // Mean absolute deviation of each chroma channel from its mean offset.
    long da = 0, db = 0;
    // Bin i holds chroma value i, so i - 128 is its offset. Each bin adds count * |offset - mean|,
    // and the running total is truncated to a whole number at every step.
    for (int i = 0; i < IVE_HIST_NUM; ++i) {
        da = static_cast<long>(da + hist[0][i] * std::fabs((i - 128) - ma));
        db = static_cast<long>(db + hist[1][i] * std::fabs((i - 128) - mb));
    }
    // spread is the Euclidean length of the two mean absolute deviations. The 0.001 keeps the
    // division finite when every pixel has the same chroma. For example, offsets (3, 4) with
    // spread 5 give factor about 1.
    const double spread = std::sqrt((da / n) * (da / n) + (db / n) * (db / n));
    *factor = static_cast<float>(std::sqrt(ma * ma + mb * mb) / (spread + 0.001));
    *offset_a = static_cast<float>(ma);
    *offset_b = static_cast<float>(mb);
    return 0;
}

// Integrates the luma plane in combined mode and, when a finished reference exists, runs NCC
// between the current luma and that reference. It then copies the current luma into the reference
// with DMA and waits for all of it. change comes from the NCC sums; flat_ratio is the share of 8x8
// grid blocks whose luma deviation is at most kFlatDeviation.
int scene_change_detect(KIV_AVD_IVE_S* state, float* flat_ratio, float* change)
{
    hiIVE_SCENE_CHANGE_S& scene = state->stSceneChange;
    scene.stSrc = PlaneHeader(state->stSrcImg, 0);
    IVE_HANDLE handle = 0;
    int ret = HI_MPI_IVE_Integ(&handle, &scene.stSrc, &scene.stInteg, &scene.stIntegCtrl, HI_TRUE);
    // A failed integral does not stop the run: the reference is still refreshed and change is
    // still reported, but flat_ratio is left as the caller set it.
    const bool have_integ = ret == HI_SUCCESS;
    if (!have_integ)
        KIV_PRINT("HI_MPI_IVE_Integ fail,Error(%#x)\n", ret);
    bool have_ncc = false;
    // NCC needs a reference from an earlier run whose copy finished.
    if (state->u32RunCount >= 1 && state->bRefValid) {
        ret = HI_MPI_IVE_NCC(&handle, &scene.stSrc, &scene.stRefImg, &scene.stDst, HI_TRUE);
        if (ret == HI_SUCCESS)
            have_ncc = true;
        else
            KIV_PRINT("HI_MPI_IVE_NCC fail,Error(%#x)\n", ret);
    }
    // Source and destination describe the whole luma plane, each with its own stride, so the DMA
    // replaces the reference with this picture.
    hiIVE_DATA_S from = {scene.stSrc.au64PhyAddr[0], scene.stSrc.au64VirAddr[0], scene.stSrc.au32Stride[0],
                         scene.stSrc.u32Width, scene.stSrc.u32Height, 0};
    hiIVE_DATA_S to = {scene.stRefImg.au64PhyAddr[0], scene.stRefImg.au64VirAddr[0], scene.stRefImg.au32Stride[0],
                       scene.stRefImg.u32Width, scene.stRefImg.u32Height, 0};
    hiIVE_DMA_CTRL_S dma = {IVE_DMA_MODE_DIRECT_COPY, 0, 0, 0, 0};
    // Until the copy below is known to be done, the reference is not this picture.
    state->bRefValid = 0;
    // Queued without the instant flag; the single wait below covers the handle returned here.
    ret = HI_MPI_IVE_DMA(&handle, &from, &to, &dma, HI_FALSE);
    if (ret != HI_SUCCESS) {
        KIV_PRINT("HI_MPI_IVE_DMA fail,Error(%#x)\n", ret);
        return ret;
    }
    ret = COMM_IVE_WaitTask(handle);
    if (ret != HI_SUCCESS) {
        KIV_PRINT("HI_MPI_IVE_Query fail,Error(%#x)\n", ret);
        return ret;
    }
    // Set only after the wait succeeded. On any earlier return the flag stays 0, and the next run
    // skips NCC.
    state->bRefValid = 1;
    // The NCC record is read only after the wait, when the engine has written it.
    if (have_ncc) {
        IVE_NCC_DST_MEM_S sums;
        std::memcpy(&sums, Ptr<void>(scene.stDst.u64VirAddr), sizeof sums);
        *change = ChangeFromCorrelation(sums.u64Numerator, sums.u64QuadSum1, sums.u64QuadSum2);
    } else {
        *change = 0.0f;
    }
    if (!have_integ)
        return 0;
    const unsigned bw = scene.u16BlockW, bh = scene.u16BlockH;
    const HI_U64* integ = Ptr<HI_U64>(scene.stInteg.au64VirAddr[0]);
    const size_t pitch = scene.stInteg.au32Stride[0];
    // Pixel count of one block, used for both the mean and the mean square.
    const HI_U64 area = static_cast<HI_U64>(bw) * bh;
    unsigned flat = 0;
    for (unsigned r = 0; r < kBlocks; ++r) {
        for (unsigned c = 0; c < kBlocks; ++c) {
            HI_U64 s = 0, q = 0;
            // Block corners are inclusive. For example, with width 640 the block size is 80, and
            // column block 1 covers x = 80 to 159.
            BlockSums(integ, pitch, c * bw, r * bh, (c + 1) * bw - 1, (r + 1) * bh - 1, &s, &q);
            const HI_U64 mean = s / area;
            // Variance as mean of squares minus square of mean, in integer division. For example,
            // a block of all 100 gives s = 100 * area and q = 10000 * area, so mean 100 and var 0:
            // flat.
            const HI_U64 var = q / area - mean * mean;
            if (static_cast<unsigned>(std::sqrt(static_cast<double>(var))) <= kFlatDeviation)
                ++flat;
        }
    }
    *flat_ratio = static_cast<float>(flat) / (kBlocks * kBlocks);
    return 0;
}

// ---------------------------------------------------------------- one run

int IVE_AvdProcImage(KIV_AVD_IVE_S* state, hiIVE_IMAGE_S const* image, KIV_AVD_FUNC_ENABLED_S* enables,
                     SceneProperty* sp)
{
    // The state pointer is not checked here, and sp is left untouched on these early returns.
    if (sp == nullptr || image == nullptr || enables == nullptr)
        return -1;
    const unsigned w = image->u32Width, h = image->u32Height;
    // The bounds come from AVD_MIN_SIZE, AVD_MAX_WIDTH and AVD_MAX_HEIGHT, and the input must also
    // match the size given to IVE_AVD_Init.
    if (h < AVD_MIN_SIZE || h > AVD_MAX_HEIGHT || w < AVD_MIN_SIZE || w > AVD_MAX_WIDTH) {
        KIV_PRINT("Input Resolution must between 64x64 and 1920x1024!!!\n");
        return -1;
    }
    // Cleared before any measure runs, so a disabled, unready or failed measure reads as zero in
    // sp.
    std::memset(sp, 0, sizeof *sp);
    hiIVE_IMAGE_S& src = state->stSrcImg;
    if (w != src.u32Width || h != src.u32Height) {
        KIV_PRINT("Input SRC imageSize not match with IVE_AVD_Init!!!\n");
        return -1;
    }
    if (src.enType != IVE_IMAGE_TYPE_YUV420SP && src.enType != IVE_IMAGE_TYPE_YUV422SP) {
        KIV_PRINT("Input SRC imageType is not supported yet!!!\n");
        return -1;
    }
    // Both strides of the internal source image are reset to the width aligned to 16 on every
    // call, and the input rows are laid out to that stride.
    const unsigned stride = COMM_IVE_CalcStride(w, 16);
    src.au32Stride[0] = src.au32Stride[1] = stride;
    uint8_t* luma = Ptr<uint8_t>(src.au64VirAddr[0]);
    // The chroma plane starts right after stride * h bytes of luma in the same buffer.
    uint8_t* chroma = luma + static_cast<size_t>(stride) * h;
    const uint8_t* in_luma = Ptr<uint8_t>(image->au64VirAddr[0]);
    const uint8_t* in_chroma = Ptr<uint8_t>(image->au64VirAddr[1]);
    for (unsigned y = 0; y < h; ++y)
        std::memcpy(luma + static_cast<size_t>(y) * stride, in_luma + static_cast<size_t>(y) * image->au32Stride[0], w);
    // One interleaved chroma row per two luma rows, rounded up. For example, h = 481 copies 241
    // chroma rows.
    for (unsigned y = 0; y < (h + 1) / 2; ++y)
        std::memcpy(chroma + static_cast<size_t>(y) * stride, in_chroma + static_cast<size_t>(y) * image->au32Stride[1],
                    w);
    // Writes the CPU cache back over both planes so the engine reads the bytes just copied.
    int ret = HI_MPI_SYS_MmzFlushCache(src.au64PhyAddr[0], luma, stride * h + stride * ((h + 1) / 2));
    if (ret != HI_SUCCESS) {
        KIV_PRINT("HI_MPI_SYS_MmzFlushCache fail,Error(%#x)\n", ret);
        return ret;
    }
    // Blur disabled sets the off mark to 10000. Blur enabled but Sobel not ready leaves blur_value
    // at the zero set by the memset.
    if (enables->clarity == 0) {
        sp->blur_value = 0.0f;
        sp->blur_off_mark = 10000.0f;
    } else if (state->bSobelReady) {
        float v = 0.0f;
        if (blur_detect4(state, &v) == 0)
            sp->blur_value = v;
    }
    // Each measure writes its outputs only when it returns 0; otherwise the zeros from the memset
    // stand.
    if (state->bCscReady && enables->color_cast) {
        float k = 0, a = 0, b = 0;
        if (color_cast_detect1(state, &k, &a, &b) == 0) {
            sp->cast_factor = k;
            sp->cast_offset_a = a;
            sp->cast_offset_b = b;
        }
    }
    if (state->bSceneChangeReady && enables->scene_change) {
        float flat = 0, change = 0;
        if (scene_change_detect(state, &flat, &change) == 0) {
            sp->flat_ratio = flat;
            sp->change_score = change;
        }
    }
    // Counts every call that got past the copy and flush, whichever measures ran.
    // scene_change_detect needs it to be at least 1 before it compares.
    ++state->u32RunCount;
    return 0;
}

// Wraps one contiguous frame buffer of w * h luma bytes followed by interleaved chroma rows, both
// at stride = width. need = w * h + w * ceil(h / 2). For example, 640x480 needs 307200 + 153600 =
// 460800 bytes. It is computed in 64 bits so large sizes do not wrap.
int IVE_AvdProc(KIV_AVD_IVE_S* state, unsigned char* yuv, int size, unsigned width, unsigned height,
                KIV_AVD_FUNC_ENABLED_S* enables, SceneProperty* sp)
{
    const unsigned long long need = static_cast<unsigned long long>(width) * height +
                                    static_cast<unsigned long long>(width) * ((height + 1) / 2);
    if (sp == nullptr || yuv == nullptr || size < 0 || static_cast<unsigned long long>(size) < need)
        return -1;
    hiIVE_IMAGE_S packed = {};
    packed.enType = IVE_IMAGE_TYPE_YUV420SP;
    packed.u32Width = width;
    packed.u32Height = height;
    // Only virtual addresses are set; IVE_AvdProcImage reads the input through virtual addresses
    // and strides alone.
    packed.au64VirAddr[0] = reinterpret_cast<uintptr_t>(yuv);
    packed.au64VirAddr[1] = reinterpret_cast<uintptr_t>(yuv) + static_cast<uint64_t>(width) * height;
    packed.au32Stride[0] = packed.au32Stride[1] = width;
    return IVE_AvdProcImage(state, &packed, enables, sp);
}

// ---------------------------------------------------------------- measures nothing calls

float blur_detect1(unsigned char* y, int width, int height, int stride)
{
    // Sharpness as the mean, over interior pixels, of absolute differences to the four direct
    // neighbours plus 0.707 times those to the four diagonal ones. Sharper images give larger
    // values.
    if (y == nullptr || width < 3 || height < 3)
        return 0.0f;
    double sum = 0;
    for (int r = 1; r < height - 1; ++r)
        for (int c = 1; c < width - 1; ++c) {
            const unsigned char* p = y + r * stride + c;
            const int direct = std::abs(*p - p[-1]) + std::abs(*p - p[1]) + std::abs(*p - p[-stride]) +
                               std::abs(*p - p[stride]);
            const int diagonal = std::abs(*p - p[-stride - 1]) + std::abs(*p - p[-stride + 1]) +
                                 std::abs(*p - p[stride - 1]) + std::abs(*p - p[stride + 1]);
            sum += direct + 0.707 * diagonal;
        }
    return static_cast<float>(sum / (static_cast<double>(height - 2) * (width - 2)));
}

// Mean over all pixels except the last row and column of the squared right and down differences.
// Images under 2x2 give 0.
float blur_detect2(unsigned char* y, int width, int height, int stride)
{
    if (y == nullptr || width < 2 || height < 2)
        return 0.0f;
    double sum = 0;
    for (int r = 0; r < height - 1; ++r)
        for (int c = 0; c < width - 1; ++c) {
            const unsigned char* p = y + r * stride + c;
            const int dx = p[1] - *p, dy = p[stride] - *p;
            sum += dx * dx + dy * dy;
        }
    return static_cast<float>(sum / (static_cast<double>(height - 1) * (width - 1)));
}

// Mean of squared differences between pixels two columns apart in every row; widths under 3 give
// 0.
float blur_detect3(unsigned char* y, int width, int height, int stride)
{
    if (y == nullptr || width < 3 || height < 1)
        return 0.0f;
    double sum = 0;
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width - 2; ++c) {
            const int d = y[r * stride + c + 2] - y[r * stride + c];
            sum += d * d;
        }
    return static_cast<float>(sum / (static_cast<double>(height) * (width - 2)));
}

// Creates an edge image, a magnitude image, an edge stack and a hysteresis work buffer. The stack
// holds a size header plus one 16-bit point per element of stride * height, so it can hold one
// entry per pixel. Any failure calls Uninit and returns.
int IVE_Canny_Init(hiSAMPLE_IVE_CANNY_INFO_S* canny, unsigned width, unsigned height)
{
    std::memset(canny, 0, sizeof *canny);
    int ret = COMM_IVE_CreateImage(&canny->stEdge, IVE_IMAGE_TYPE_U8C1, width, height, "[STR]CANNY_stEdge");
    if (ret == 0)
        ret = COMM_IVE_CreateImage(&canny->stMag, IVE_IMAGE_TYPE_U16C1, width, height, "[STR]CANNY_stMag");
    if (ret != 0) {
        KIV_PRINT("COMM_IVE_CreateImage fail\n");
        IVE_Canny_Uninit(canny);
        return ret;
    }
    const unsigned stride = canny->stEdge.au32Stride[0];
    ret = COMM_IVE_CreateMemInfo(&canny->stStack,
                                 static_cast<unsigned>(sizeof(IVE_CANNY_STACK_SIZE_S) +
                                                       sizeof(IVE_POINT_U16_S) * stride * height),
                                 "[STR]CANNY_stStack");
    if (ret == 0)
        ret = COMM_IVE_CreateMemInfo(&canny->stCannyHysEdgeCtrl.stMem, stride * height, "[STR]CANNY_EdgeCtrl");
    if (ret != 0) {
        KIV_PRINT("COMM_IVE_CreateMemInfo fail\n");
        IVE_Canny_Uninit(canny);
        return ret;
    }
    // The same Sobel-x mask as IVE_Sobel_Init. Hysteresis keeps pixels above 150 and connected
    // pixels above 50.
    static const HI_S8 kMask[25] = {0, 0, 0, 0, 0, 0, -1, 0, 1, 0, 0, -2, 0, 2, 0, 0, -1, 0, 1, 0, 0, 0, 0, 0, 0};
    std::memcpy(canny->stCannyHysEdgeCtrl.as8Mask, kMask, sizeof kMask);
    canny->stCannyHysEdgeCtrl.u16LowThr = 50;
    canny->stCannyHysEdgeCtrl.u16HighThr = 150;
    return 0;
}

// Frees every resource IVE_Canny_Init may have created.
void IVE_Canny_Uninit(hiSAMPLE_IVE_CANNY_INFO_S* canny)
{
    COMM_IVE_FreeImage(&canny->stEdge);
    COMM_IVE_FreeImage(&canny->stMag);
    COMM_IVE_FreeMemInfo(&canny->stStack);
    COMM_IVE_FreeMemInfo(&canny->stCannyHysEdgeCtrl.stMem);
}

// Builds and frees the Canny resources on each call. It runs hysteresis edges on the luma plane,
// finishes them with HI_MPI_IVE_CannyEdge, and averages the horizontal ramp width at every nonzero
// edge pixel. The engine error is returned and *out is left unchanged when a step fails; no edges
// gives 100.
int blur_detect5(KIV_AVD_IVE_S* state, float* out)
{
    hiSAMPLE_IVE_CANNY_INFO_S canny;
    const unsigned w = state->stSrcImg.u32Width, h = state->stSrcImg.u32Height;
    int ret = IVE_Canny_Init(&canny, w, h);
    if (ret != 0)
        return ret;
    canny.stSrc = PlaneHeader(state->stSrcImg, 0);
    IVE_HANDLE handle = 0;
    ret = HI_MPI_IVE_CannyHysEdge(&handle, &canny.stSrc, &canny.stEdge, &canny.stStack, &canny.stCannyHysEdgeCtrl,
                                  HI_TRUE);
    if (ret != HI_SUCCESS) {
        KIV_PRINT("HI_MPI_IVE_CannyHysEdge fail,Error(%#x)\n", ret);
    } else if ((ret = COMM_IVE_WaitTask(handle)) != HI_SUCCESS) {
        KIV_PRINT("HI_MPI_IVE_Query fail,Error(%#x)\n", ret);
    } else if ((ret = HI_MPI_IVE_CannyEdge(&canny.stEdge, &canny.stStack)) != HI_SUCCESS) {
        KIV_PRINT("HI_MPI_IVE_CannyEdge fail,Error(%#x)\n", ret);
    } else {
        const uint8_t* edge = Ptr<uint8_t>(canny.stEdge.au64VirAddr[0]);
        const uint8_t* luma = Ptr<uint8_t>(canny.stSrc.au64VirAddr[0]);
        long total = 0, count = 0;
        // x runs from 1 to w - 2, so RampWidth always has both neighbours.
        for (unsigned y = 0; y < h; ++y)
            for (unsigned x = 1; x + 1 < w; ++x)
                if (edge[y * canny.stEdge.au32Stride[0] + x] != 0) {
                    total += RampWidth(luma + y * canny.stSrc.au32Stride[0], static_cast<int>(x), static_cast<int>(w), 1);
                    ++count;
                }
        *out = count == 0 ? 100.0f : static_cast<float>(total) / static_cast<float>(count);
    }
    IVE_Canny_Uninit(&canny);
    return ret;
}

// Counts the points that sit on the nonnegative cross-product side of every segment of the
// polyline line[0..m-1]. For example, segment (0,0)→(10,0) accepts (5,3), since 10*3 - 0*5 = 30,
// and rejects (5,-3) with -30. Bad arguments or fewer than two line points give 0. The products
// are formed in 64 bits.
int IVE_Linear2DClassifer(hiPOINT_S* points, int n, hiPOINT_S* line, int m)
{
    if (points == nullptr || line == nullptr || n <= 0 || m < 2)
        return 0;
    int accepted = 0;
    for (int i = 0; i < n; ++i) {
        bool inside = true;
        for (int k = 0; k + 1 < m && inside; ++k) {
            const int64_t sx = line[k + 1].s32X - line[k].s32X, sy = line[k + 1].s32Y - line[k].s32Y;
            const int64_t px = points[i].s32X - line[k].s32X, py = points[i].s32Y - line[k].s32Y;
            inside = sx * py - sy * px >= 0;
        }
        accepted += inside ? 1 : 0;
    }
    return accepted;
}

// ---------------------------------------------------------------- object watcher

int KIV_Object_Watcher_Init(ObjectWatcher* w, unsigned width, unsigned height, unsigned long long virt,
                            unsigned long long phys)
{
    // The watcher wraps a caller-owned luma frame, given by its virtual and physical addresses,
    // and owns the ROI buffers and the NCC record. Each Process copies the ROI into
    // roi_images[cur_index] and compares it with roi_images[1 - cur_index], then flips cur_index
    // between 0 and 1.
    std::memset(w, 0, sizeof *w);
    w->frame_luma.enType = IVE_IMAGE_TYPE_U8C1;
    w->frame_luma.u32Width = width;
    w->frame_luma.u32Height = height;
    // The frame stride is taken as the width aligned to 16, not passed in, so the caller's frame
    // must use that layout.
    w->frame_luma.au32Stride[0] = COMM_IVE_CalcStride(width, 16);
    w->frame_luma.au64VirAddr[0] = virt;
    w->frame_luma.au64PhyAddr[0] = phys;
    int ret = 0;
    // Each ROI buffer has full frame size, so any ROI that passes the bounds check in Process
    // fits.
    for (hiIVE_IMAGE_S& img : w->roi_images) {
        ret = COMM_IVE_CreateImage(&img, IVE_IMAGE_TYPE_U8C1, width, height, "Objwatcher");
        if (ret != 0) {
            KIV_PRINT("COMM_IVE_CreateImage failed!\n");
            KIV_Object_Watcher_Uninit(w);
            return ret;
        }
    }
    ret = COMM_IVE_CreateMemInfo(&w->ncc_mem, sizeof(IVE_NCC_DST_MEM_S), "Objwatcher2");
    if (ret != 0) {
        KIV_PRINT("COMM_IVE_CreateMemInfo failed!\n");
        KIV_Object_Watcher_Uninit(w);
        return ret;
    }
    std::memset(Ptr<void>(w->ncc_mem.u64VirAddr), 0, w->ncc_mem.u32Size);
    // The first Process only stores a copy and reports change 0.
    w->cur_index = 0;
    w->first_run = 1;
    return 0;
}

void KIV_Object_Watcher_Uninit(ObjectWatcher* w)
{
    for (hiIVE_IMAGE_S& img : w->roi_images)
        COMM_IVE_FreeImage(&img);
    COMM_IVE_FreeMemInfo(&w->ncc_mem);
}

// Setting the same ROI again keeps the stored copy. A new ROI discards the comparison state but
// keeps cur_index.
void KIV_Object_Watcher_SetRoi(ObjectWatcher* w, HI_U32 x, HI_U32 y, HI_U32 width, HI_U32 height)
{
    if (x == w->roi_x && y == w->roi_y && width == w->roi_w && height == w->roi_h)
        return;
    w->roi_x = x;
    w->roi_y = y;
    w->roi_w = width;
    w->roi_h = height;
    // The copy of the old area says nothing about the new one.
    w->first_run = 1;
    w->change_value = 0.0f;
}

int KIV_Object_Watcher_Process(ObjectWatcher* w)
{
    // Width and height must each be at least 32.
    if (w->roi_w <= 31 || w->roi_h <= 31) {
        KIV_PRINT("Error! The aoi of object watcher must be larger than 32x32!\n");
        return -1;
    }
    if (w->roi_x + w->roi_w > w->frame_luma.u32Width || w->roi_y + w->roi_h > w->frame_luma.u32Height) {
        KIV_PRINT("Error! The aoi of object watcher must lie inside the image!\n");
        return -1;
    }
    hiIVE_IMAGE_S& target = w->roi_images[w->cur_index];
    // Clears the whole target buffer before the copy, so bytes beyond the ROI in each row of the
    // ROI stride are zero.
    std::memset(Ptr<void>(target.au64VirAddr[0]), 0, static_cast<size_t>(target.au32Stride[0]) * target.u32Height);
    // ROI copies use a stride from the ROI width, not the buffer's own stride. The header lambda
    // gives NCC the same layout.
    const HI_U32 roi_stride = COMM_IVE_CalcStride(w->roi_w, 16);
    // Byte offset of the ROI's top-left corner, added to both the physical and the virtual frame
    // address.
    const HI_U64 offset = static_cast<HI_U64>(w->roi_y) * w->frame_luma.au32Stride[0] + w->roi_x;
    hiIVE_DATA_S from = {w->frame_luma.au64PhyAddr[0] + offset, w->frame_luma.au64VirAddr[0] + offset,
                         w->frame_luma.au32Stride[0], w->roi_w, w->roi_h, 0};
    hiIVE_DATA_S to = {target.au64PhyAddr[0], target.au64VirAddr[0], roi_stride, w->roi_w, w->roi_h, 0};
    hiIVE_DMA_CTRL_S dma = {IVE_DMA_MODE_DIRECT_COPY, 0, 0, 0, 0};
    IVE_HANDLE handle = 0;
    // DMA and NCC are queued without the instant flag and covered by the one wait below.
    int ret = HI_MPI_IVE_DMA(&handle, &from, &to, &dma, HI_FALSE);
    if (ret != HI_SUCCESS) {
        KIV_PRINT("HI_MPI_IVE_DMA fail,Error(%#x)\n", ret);
        return ret;
    }
    bool compared = false;
    // The other buffer holds the previous run's finished copy; first_run is cleared only after a
    // wait succeeds.
    if (!w->first_run) {
        auto header = [&](hiIVE_IMAGE_S const& img) {
            hiIVE_IMAGE_S h = img;
            h.au32Stride[0] = roi_stride;
            h.u32Width = w->roi_w;
            h.u32Height = w->roi_h;
            return h;
        };
        hiIVE_IMAGE_S a = header(target), b = header(w->roi_images[1 - w->cur_index]);
        ret = HI_MPI_IVE_NCC(&handle, &a, &b, &w->ncc_mem, HI_FALSE);
        if (ret == HI_SUCCESS)
            compared = true;
        else
            KIV_PRINT("HI_MPI_IVE_NCC fail,Error(%#x)\n", ret);
    }
    // A failed wait returns with first_run and cur_index unchanged, so the next run writes into
    // the same buffer again.
    ret = COMM_IVE_WaitTask(handle);
    if (ret != HI_SUCCESS) {
        KIV_PRINT("Error(%#x),HI_MPI_IVE_Query failed!\n", ret);
        return ret;
    }
    // Only a finished copy becomes the reference of the next run.
    w->first_run = 0;
    if (compared) {
        IVE_NCC_DST_MEM_S sums;
        std::memcpy(&sums, Ptr<void>(w->ncc_mem.u64VirAddr), sizeof sums);
        w->change_value = ChangeFromCorrelation(sums.u64Numerator, sums.u64QuadSum1, sums.u64QuadSum2);
    } else {
        w->change_value = 0.0f;
    }
    // The next run writes the other buffer and leaves this copy as its reference.
    w->cur_index = 1 - w->cur_index;
    return 0;
}
