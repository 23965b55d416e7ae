// Conversion of the detector's results into the engine's target table, and
// the IVE allocation helpers.

#include "common.h"

#include <cstdint>
#include <cstring>

#include "ive_image.h"

namespace {

// Scaled edge of a box: the integer sum first, then the float product,
// truncated; negative products clamp to 0 and the result is kept in 16 bits.
HI_U16 ScaleEdge(int64_t edge, float scale)
{
    const float v = static_cast<float>(edge) * scale;
    // Catches negative products, zero and NaN; a zero frame size makes the scale infinite, so an
    // edge of 0 yields NaN here and returns 0, while a positive edge yields infinity and returns
    // 0xFFFF below.
    if (!(v > 0.0f))
        return 0;
    // Products of 2^32 or more would make the conversion to unsigned int undefined, so they are
    // capped first.
    if (v >= 4294967296.0f)
        return 0xFFFF; // beyond any video size; keeps the conversion defined
    // The cast to HI_U16 keeps the low 16 bits, so a product of 70000.7 truncates to 70000 and is
    // stored as 4464.
    return static_cast<HI_U16>(static_cast<unsigned int>(v));
}

void ScaleBox(int x, int y, int w, int h, float sx, float sy, hiIVE_REGION_S* region)
{
    // The host's boxes are not checked, so their edges are summed in 64 bits.
    region->u16Left = ScaleEdge(x, sx);
    // The right and bottom edges are the start plus the size, added in 64 bits so that large host
    // values cannot overflow int.
    region->u16Right = ScaleEdge(static_cast<int64_t>(x) + w, sx);
    region->u16Top = ScaleEdge(y, sy);
    region->u16Bottom = ScaleEdge(static_cast<int64_t>(y) + h, sy);
}

template <typename Result>
void Take(std::vector<Result> const& results, int cls, float sx, float sy, BlobProperty_S* table, unsigned* n)
{
    for (const DetResult& r : results) {
        // The table has room for 100 entries; once it is full, every later result, including those
        // of later classes, is dropped.
        if (*n >= 100)
            return;
        BlobProperty_S& b = table[(*n)++];
        b.s32TrackId = r.track_id;
        b.s32Confidence = r.score;
        b.s32Class = cls;
        ScaleBox(r.x, r.y, r.w, r.h, sx, sy, &b.stRegion);
        ScaleBox(r.old_box.x, r.old_box.y, r.old_box.w, r.old_box.h, sx, sy, &b.stOldRegion);
    }
}

} // namespace

int copy_CNN_results_to_blobBuffer(ImageResult const& result, BlobProperty_S* table, unsigned int* count,
                                   int frameWidth, int frameHeight)
{
    // All 100 slots are zeroed, so entries past the returned count read as zero.
    std::memset(table, 0, sizeof(BlobProperty_S) * 100);
    // Scales map frame pixels to the target space: an edge at x becomes x * KIV_SPACE_WIDTH /
    // frameWidth.
    const float sx = static_cast<float>(KIV_SPACE_WIDTH) / static_cast<float>(frameWidth);
    const float sy = static_cast<float>(KIV_SPACE_HEIGHT) / static_cast<float>(frameHeight);
    unsigned n = 0;
    // The order persons, cars, bikes decides which results survive the 100-entry cap.
    Take(result.persons, KIV_CLASS_PERSON, sx, sy, table, &n);
    Take(result.cars, KIV_CLASS_CAR, sx, sy, table, &n);
    Take(result.bikes, KIV_CLASS_BIKE, sx, sy, table, &n);
    *count = n;
    return 0;
}

unsigned int COMM_IVE_CalcStride(unsigned int width, unsigned int align)
{
    return ZvIveCalcStride(width, align);
}

int COMM_IVE_CreateImage(hiIVE_IMAGE_S* image, IVE_IMAGE_TYPE_E type, unsigned int width, unsigned int height,
                         char const* name)
{
    return ZvIveCreateImage(image, type, width, height, name, 0, __func__);
}

int COMM_IVE_CreateMemInfo(hiIVE_MEM_INFO_S* mem, unsigned int size, char const* name)
{
    return ZvIveCreateMemInfo(mem, size, name, __func__);
}

int COMM_IVE_CreateImageByCached(hiIVE_IMAGE_S* image, IVE_IMAGE_TYPE_E type, unsigned int width,
                                 unsigned int height, char const* name)
{
    // Only U8C1 and S8C1 images reach the cached allocation; for any other type the header is
    // filled with a 16-aligned stride but nothing is allocated, and -1 is returned.
    if (image != nullptr && type != IVE_IMAGE_TYPE_U8C1 && type != IVE_IMAGE_TYPE_S8C1) {
        image->enType = type;
        image->u32Width = width;
        image->u32Height = height;
        image->au32Stride[0] = COMM_IVE_CalcStride(width, 16);
        KIV_PRINT("Image type %d cannot be allocated\n", static_cast<int>(type));
        return -1;
    }
    return ZvIveCreateImage(image, type, width, height, name, ZV_IVE_CACHED, __func__);
}

void COMM_IVE_FreeImage(hiIVE_IMAGE_S* image)
{
    ZvIveFreeImage(image);
}

void COMM_IVE_FreeMemInfo(hiIVE_MEM_INFO_S* mem)
{
    ZvIveFreeMemInfo(mem);
}

int COMM_IVE_WaitTask(IVE_HANDLE handle)
{
    return ZvIveWaitTask(handle);
}
