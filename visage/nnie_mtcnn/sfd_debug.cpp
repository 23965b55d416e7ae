/*
 * Reads fixed-point network outputs into floats, writes one plane or a whole image of an 8-bit
 * planar blob to a raw file, and paints face landmarks into a blob before cutting each face out to
 * its own file. Every writer first checks the blob with IsPlanarU8, builds its path with Format so
 * an over-long name is refused, and ends in WriteRows, which copies row by row and so either drops
 * or keeps the stride padding. DumpBlobPlane and DumpBatchPlane also create their folders with
 * MakeFolders before writing. Blob memory is reached through BlobData from the blob's 64-bit
 * virtual address, and the only allocation is the crop blob in PaintFacePoints, freed after each
 * dump. The int-returning functions give -1 on rejected input or a failed write.
 */
#include "sfd_debug.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "SvpSampleCom.h"
#include "zylnnie.h"

namespace {

// The address is held as a 64-bit integer; going through uintptr_t lets the same cast build where
// pointers are 32 bits.
template <typename T>
T* BlobData(const hiSVP_BLOB_S& blob)
{
    return reinterpret_cast<T*>(static_cast<uintptr_t>(blob.u64VirAddr));
}

// Every 8-bit writer starts here, so a null, non-U8, unmapped or empty blob, or one whose stride
// is shorter than a row, is refused before any address is computed from it.
bool IsPlanarU8(const hiSVP_BLOB_S* blob)
{
    return blob != nullptr && blob->enType == SVP_BLOB_TYPE_U8 && blob->u64VirAddr != 0 &&
           blob->unShape.stWhc.u32Width != 0 && blob->unShape.stWhc.u32Height != 0 &&
           blob->u32Stride >= blob->unShape.stWhc.u32Width;
}

// "<root>" and "<root>/<folder>", each when missing.
bool MakeFolders(const char* root, int folder)
{
    char path[64];
    std::snprintf(path, sizeof path, "%s/%d", root, folder);
    // mkdir creates one level at a time, so the root is made before root/folder; a folder that
    // already exists (EEXIST) counts as success, so repeated dumps into the same folder work.
    for (const char* p : {root, static_cast<const char*>(path)}) {
        if (mkdir(p, 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

// Writes `rows` rows of `width` bytes, `stride` bytes apart. 0 or -1.
int WriteRows(const char* path, const unsigned char* data, size_t rows, size_t width, size_t stride)
{
    // Rows are read at data + r x stride but only width bytes of each are written, so with stride
    // 64 and width 60 the 4 padding bytes of every row are left out of the file.
    FILE* file = std::fopen(path, "wb");
    if (file == nullptr) {
        std::printf("open file(%s) failed!\n", path);
        return -1;
    }
    int ret = 0;
    // The loop stops at the first short write; a failed close is reported too, since buffered
    // bytes may only reach the file there.
    for (size_t r = 0; r < rows && ret == 0; ++r) {
        if (std::fwrite(data + r * stride, 1, width, file) != width)
            ret = -1;
    }
    if (std::fclose(file) != 0)
        ret = -1;
    return ret;
}

// Plane `plane` of image `image`, rows packed.
int WritePlane(const char* path, const hiSVP_BLOB_S* blob, unsigned image, unsigned plane)
{
    const auto& s = blob->unShape.stWhc;
    if (!IsPlanarU8(blob) || image >= blob->u32Num || plane >= s.u32Chn)
        return -1;
    // One image holds every channel plane one after another, each plane height x stride bytes;
    // with stride 64, height 48 and 3 channels an image is 9216 bytes, so image 1, plane 2 starts
    // at 9216 + 2 x 48 x 64 = 15360.
    const size_t image_bytes = size_t(blob->u32Stride) * s.u32Height * s.u32Chn;
    const unsigned char* base =
        BlobData<unsigned char>(*blob) + image * image_bytes + size_t(plane) * s.u32Height * blob->u32Stride;
    return WriteRows(path, base, s.u32Height, s.u32Width, blob->u32Stride);
}

// A file name that did not fit its buffer would write elsewhere.
template <typename... Args>
bool Format(char (&path)[256], const char* format, Args... args)
{
    // snprintf returns the length it wanted, not what it wrote: a negative value (encoding error)
    // or one of 256 or more means the name was cut or unusable, and the caller then writes
    // nothing.
    const int n = std::snprintf(path, sizeof path, format, args...);
    return n > 0 && size_t(n) < sizeof path;
}

} // namespace

int ReadQ12Output(const hiSVP_BLOB_S* blob, float* out, size_t capacity)
{
    // Only signed 32-bit outputs are read; each value is a Q12 fixed-point number, so the raw word
    // is divided by 4096 below.
    if (blob == nullptr || out == nullptr || blob->enType != SVP_BLOB_TYPE_S32 || blob->u64VirAddr == 0)
        return -1;
    const auto& s = blob->unShape.stWhc;
    // The byte distance from one image to the next in the batch: all channel planes of all rows,
    // each row stride bytes.
    const size_t image_bytes = size_t(blob->u32Stride) * s.u32Chn * s.u32Height;
    // The four values lie in row 0, or run on through rows without padding.
    const bool holds = s.u32Width >= 4 ||
                       (blob->u32Stride == s.u32Width * 4 && uint64_t(s.u32Width) * s.u32Height * s.u32Chn >= 4);
    // Even when four values fit, a stride shorter than a row of 32-bit words is refused, so the
    // 16-byte copy below never leaves the image's first row unless rows run on unpadded.
    if (!holds || blob->u32Stride < s.u32Width * 4)
        return -1;
    size_t written = 0;
    // Images are read only while four more floats fit: with capacity 10 and three images, two
    // images are read and 8 is returned.
    for (size_t n = 0; n < blob->u32Num && written + 4 <= capacity; ++n) {
        HI_S32 v[4]; // copied out: a blob row need not align its words
        std::memcpy(v, BlobData<unsigned char>(*blob) + n * image_bytes, sizeof v);
        for (int k = 0; k < 4; ++k)
            out[written++] = float(v[k]) / 4096.f;
    }
    return int(written);
}

int ReadDetectionOutputs(const NNIE_SFD& sfd, std::vector<float>& loc, std::vector<float>& conf)
{
    // Output 0 of the detection network goes into loc and output 1 into conf, each sized for four
    // floats per image before the read.
    std::vector<float>* outs[2] = {&loc, &conf};
    for (int j = 0; j < 2; ++j) {
        const hiSVP_BLOB_S& blob = sfd.stDetNet.astDst[j];
        outs[j]->assign(size_t(blob.u32Num) * 4, 0.f);
        const int n = ReadQ12Output(&blob, outs[j]->data(), outs[j]->size());
        // A failed output leaves its own vector empty; when conf fails, loc keeps the values
        // already read.
        if (n < 0) {
            outs[j]->clear();
            return -1;
        }
        // Trimmed to the floats actually read, which can be fewer than the space assigned.
        outs[j]->resize(size_t(n));
    }
    return 0;
}

int DumpBlobPlane(const hiSVP_BLOB_S* blob, int folder, const char* name, int plane)
{
    char path[256];
    // Only image 0 is dumped; the width and height are put into the name so the headerless plane
    // can be reopened with the right size.
    if (!IsPlanarU8(blob) || name == nullptr || plane < 0 || !MakeFolders("0625", folder) ||
        !Format(path, "0625/%d/%s_%dx%d_%d.y", folder, name, int(blob->unShape.stWhc.u32Width),
                int(blob->unShape.stWhc.u32Height), plane))
        return -1;
    return WritePlane(path, blob, 0, unsigned(plane));
}

int DumpBlobRgb(const hiSVP_BLOB_S* blob, const char* prefix, int index)
{
    char path[256];
    if (!IsPlanarU8(blob) || prefix == nullptr ||
        !Format(path, "%s%d_%dx%d_%d.rgb", prefix, index, int(blob->unShape.stWhc.u32Width),
                int(blob->unShape.stWhc.u32Height), int(blob->u32Stride)))
        return -1;
    const auto& s = blob->unShape.stWhc;
    // Writes height x channels rows of the full stride, so image 0's memory lands in the file
    // exactly as it lies, padding included, which is why the stride is part of the name.
    return WriteRows(path, BlobData<unsigned char>(*blob), size_t(s.u32Height) * s.u32Chn, blob->u32Stride,
                     blob->u32Stride);
}

int DumpBatchPlane(const hiSVP_BLOB_S* blob, int folder, int frame, int image, int plane)
{
    char path[256];
    // Unlike DumpBlobPlane, any image of the batch can be chosen, and the frame number leads the
    // name so dumps of one folder sort by frame.
    if (!IsPlanarU8(blob) || image < 0 || plane < 0 || !MakeFolders("0627", folder) ||
        !Format(path, "0627/%d/%d_%dx%d_%d_%d.y", folder, frame, int(blob->unShape.stWhc.u32Width),
                int(blob->unShape.stWhc.u32Height), image, plane))
        return -1;
    return WritePlane(path, blob, unsigned(image), unsigned(plane));
}

int PaintFacePoints(hiSVP_BLOB_S* blob, const std::vector<FaceInfo>& faces)
{
    if (!IsPlanarU8(blob) || blob->u32Num == 0)
        return -1;
    const auto& s = blob->unShape.stWhc;
    // Sizes as int so the square bounds below can go below zero before being clipped.
    const int W = int(s.u32Width), H = int(s.u32Height);
    unsigned char* base = BlobData<unsigned char>(*blob);
    // Bytes from one channel plane to the next in image 0; each painted pixel is written in every
    // plane at the same row and column.
    const size_t plane_bytes = size_t(blob->u32Stride) * s.u32Height;
    int crops = 0;
    for (size_t i = 0; i < faces.size(); ++i) {
        const FaceInfo& f = faces[i];
        // Limited so that the sums below cannot overflow whatever the list holds.
        auto coord = [](float v) { return std::min(std::max(SvpSaturateInt(v), -(1 << 24)), 1 << 24); };
        int px[5], py[5];
        for (int k = 0; k < 5; ++k) {
            px[k] = coord(f.landmark_x[k]);
            py[k] = coord(f.landmark_y[k]);
        }
        const int bx = coord(f.x1), by = coord(f.y1);
        std::printf("faces1:(%d,%d),(%d,%d),(%d,%d),(%d,%d),(%d,%d)\n", px[0], py[0], px[1], py[1], px[2], py[2],
                    px[3], py[3], px[4], py[4]);
        std::printf("faces2:(%d,%d),(%d,%d),(%d,%d),(%d,%d),(%d,%d)\n", px[0] - bx, py[0] - by, px[1] - bx,
                    py[1] - by, px[2] - bx, py[2] - by, px[3] - bx, py[3] - by, px[4] - bx, py[4] - by);
        // Squares are clipped to the blob: landmarks may lie outside the frame.
        for (int k = 0; k < 5; ++k) {
            // A landmark at (0, 5) in a 100-wide blob paints columns 0 and 1 only; a landmark at
            // (-10, 5) paints nothing, because the lower column bound 0 exceeds the upper bound
            // -9.
            for (int y = std::max(py[k] - 1, 0); y <= std::min(py[k] + 1, H - 1); ++y) {
                for (int x = std::max(px[k] - 1, 0); x <= std::min(px[k] + 1, W - 1); ++x) {
                    for (unsigned c = 0; c < s.u32Chn; ++c)
                        base[c * plane_bytes + size_t(y) * blob->u32Stride + size_t(x)] = 255;
                }
            }
        }
    }
    for (size_t i = 0; i < faces.size(); ++i) {
        const FaceInfo& f = faces[i];
        if (!(f.x1 >= 0 && f.y1 >= 0 && f.x2 > f.x1 && f.y2 > f.y1 && f.x2 <= float(W) && f.y2 <= float(H)))
            continue; // only boxes wholly inside the blob can be cut
        rect area;
        // Truncation toward zero: a box from 10.7 to 40.2 starts at 10 and is 40 - 10 = 30 wide.
        area.x = int(f.x1);
        area.y = int(f.y1);
        area.width = int(f.x2) - area.x;
        area.height = int(f.y2) - area.y;
        // A box narrower than one pixel can truncate to zero width even though x2 > x1, and then
        // has nothing to cut.
        if (area.width <= 0 || area.height <= 0)
            continue;
        hiSVP_BLOB_S crop = {};
        // A one-image blob with the source's channel count and the box's size, rows aligned to 16
        // bytes; its stride can therefore exceed the width and is then named in the dump file.
        if (SvpSampleMallocBlob(&crop, SVP_BLOB_TYPE_U8, 1, s.u32Chn, unsigned(area.width), unsigned(area.height), 16,
                                nullptr) != 0)
            continue;
        // A crop is counted only when both the cut and its dump succeed; the face's index in the
        // list becomes the file index, so skipped faces leave gaps.
        if (crop_from_blob(blob, &crop, &area) == 0 && DumpBlobRgb(&crop, "faces_crop_", int(i)) == 0)
            ++crops;
        // Freed on every path once allocated, whether or not the cut or the dump worked.
        SvpSampleFreeBlob(&crop);
    }
    return crops;
}
