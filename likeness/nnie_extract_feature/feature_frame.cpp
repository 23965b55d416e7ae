// The frame road: every face of a video frame's face list into a feature,
// with the O-Net finding the landmarks first on frames narrower than 1080.

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <iostream>
#include <string>

#include "SvpSampleCom.h"
#include "mpi_nnie.h"
#include "feature_record.h"
#include "nnie_extract_feature.h"
#include "warpaffine.h"
#include "zylnnie.h"


namespace {

// Frames at least this wide skip LandmarkStage and keep the face list as given.
const unsigned kWideFrame = 1080;
// Minimum O-Net score; RunOnet keeps a face only when its score is strictly greater.
const double kOnetThreshold = 0.8;
// Most faces LandmarkStage passes on; later faces are dropped with an error set.
const int kMaxLandmarkFaces = FEATURE_ONET_BATCH * FEATURE_ONET_MAX_BATCHES;

// A float box coordinate as an int; values beyond the int range (a host's
// box can be anything) are clamped instead of overflowing.
int ToInt(double v) {
    // NaN fails this comparison and also yields -2^30; 1e12 gives 2^30, and -3.7 truncates toward
    // zero to -3.
    if (!(v > -1073741824.0)) {
        return -1073741824;
    }
    if (v > 1073741824.0) {
        return 1073741824;
    }
    return static_cast<int>(v);
}

// Clears bit 0: 7 becomes 6 and, in two's complement, -3 becomes -4, so odd negatives round down.
int EvenDown(int v) { return v & ~1; }

// Row `row` of a blob, one stride apart; callers divide its int32 values by 4096, reading them as
// fixed point with 12 fractional bits.
const int32_t* Q12Row(const hiSVP_BLOB_S& blob, int row) {
    return reinterpret_cast<const int32_t*>(static_cast<uintptr_t>(blob.u64VirAddr) +
                                            static_cast<size_t>(row) * blob.u32Stride);
}

// True for a signed 32-bit vector output holding at least min_width values per row.
bool UsableVectorNode(const SVP_NNIE_NODE_S& node, unsigned min_width) {
    return node.enType == SVP_BLOB_TYPE_VEC_S32 && node.unShape.stWhc.u32Width >= min_width;
}

// Flushes each output blob's bytes (count x channels x height x stride) before RunOnet reads them;
// the loop stops at the output array's size.
void FlushOutputs(hiSVP_WK_PARAM_RUNONCE_S* net) {
    const unsigned outputs = net->astForwardCtrl[0].u32DstNum;
    for (unsigned j = 0; j < outputs && j < SVP_NNIE_MAX_OUTPUT_NUM; ++j) {
        hiSVP_BLOB_S& b = net->astDst[j];
        void* virt = reinterpret_cast<void*>(static_cast<uintptr_t>(b.u64VirAddr));
        SvpSampleFlushCache(b.u64PhyAddr, virt,
                            b.u32Num * b.unShape.stWhc.u32Chn * b.unShape.stWhc.u32Height * b.u32Stride);
    }
}

} // namespace

// Turns the box into an even square around its centre, with side equal to the longer edge. The
// side doubles, growing half a side each way, when it is under half of both frame sizes; the
// square is then moved into the frame. Example: 40x20 at 100,100 in 1920x1080 gives side 40 at
// 100,90, doubled to 80 at 80,70.
void SquareFaceBox(FaceResult* face, int width, int height) {
    const float w = static_cast<float>(face->w), h = static_cast<float>(face->h);
    const float side = h > w ? h : w;
    float x = static_cast<float>(face->x + (w - side) * 0.5);
    float y = static_cast<float>(face->y + (h - side) * 0.5);
    float scale = 1.0f;
    // Integer division: in a 101-wide frame the side must be under 50 to double.
    if (side < width / 2 && side < height / 2) {
        scale = 2.0f;
        x = static_cast<float>(x - side * 0.5);
        y = static_cast<float>(y - side * 0.5);
    }
    if (x < 0) {
        x = 0;
    }
    if (y < 0) {
        y = 0;
    }
    // Applied after the clamp at 0, so a square larger than the frame ends up with a negative
    // origin; FrameFace rejects such squares by their size.
    if (scale * side + x > width) {
        x = width - scale * side;
    }
    if (scale * side + y > height) {
        y = height - scale * side;
    }
    // Origin and side are made even; rounding the origin down may move the square one pixel left
    // or up.
    face->x = EvenDown(ToInt(x));
    face->y = EvenDown(ToInt(y));
    face->w = EvenDown(ToInt(scale * side));
    face->h = face->w;
}

// Writes the blob's stride x height x channels bytes to a file named from prefix, stamp, stride,
// height and id. Returns 0 only if the name fits, the file opens, every byte is written and the
// close succeeds.
int DumpCropBlob(const char* prefix, long long stamp, const hiSVP_BLOB_S* blob, int id) {
    printf("---write crop:%lld\n", stamp);
    if (prefix == nullptr || blob == nullptr || blob->u64VirAddr == 0) {
        return -1;
    }
    char name[256];
    const int length = snprintf(name, sizeof(name), "%s%lld_%dx%d_%d_id_%d.y", prefix, stamp,
                                static_cast<int>(blob->u32Stride), static_cast<int>(blob->unShape.stWhc.u32Height), 0,
                                id);
    // A cut name would write some other file.
    if (length < 0 || static_cast<size_t>(length) >= sizeof(name)) {
        return -1;
    }
    FILE* file = fopen(name, "wb+");
    if (file == nullptr) {
        return -1;
    }
    const size_t bytes =
        static_cast<size_t>(blob->u32Stride) * blob->unShape.stWhc.u32Height * blob->unShape.stWhc.u32Chn;
    const void* data = reinterpret_cast<const void*>(static_cast<uintptr_t>(blob->u64VirAddr));
    const bool written = fwrite(data, 1, bytes, file) == bytes;
    return fclose(file) == 0 && written ? 0 : -1;
}

// Debug print of a blob's width, height and stride.
void PrintBlobShape(const hiSVP_BLOB_S* blob) {
    printf("---blob w=%d,h=%d,stride=%d\n", static_cast<int>(blob->unShape.stWhc.u32Width),
           static_cast<int>(blob->unShape.stWhc.u32Height), static_cast<int>(blob->u32Stride));
}

// Writes one line per face to the picture name, cut at its last '.', plus ".box". Each line holds
// left, top, right and bottom, then five landmark x,y pairs. Right and bottom are summed in 64
// bits so that x + w cannot overflow. Returns -1 if opening, any write or the close fails.
int WriteFaceBoxFile(const char* picture, const std::list<FaceResult>& faces) {
    std::string name = picture;
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) {
        name.erase(dot);
    }
    std::cout << "pureName:" << name << std::endl;
    FILE* file = fopen((name + ".box").c_str(), "w");
    if (file == nullptr) {
        return -1;
    }
    std::cout << "find boxes:" << faces.size() << std::endl;
    bool written = true;
    for (const FaceResult& f : faces) {
        char line[512];
        int used = snprintf(line, sizeof(line), "%f,%f,%f,%f", static_cast<double>(f.x), static_cast<double>(f.y),
                            static_cast<double>(static_cast<int64_t>(f.x) + f.w),
                            static_cast<double>(static_cast<int64_t>(f.y) + f.h));
        for (int p = 0; p < 5; ++p) {
            used += snprintf(line + used, sizeof(line) - static_cast<size_t>(used), ",%f,%f",
                             static_cast<double>(f.landmarks[p][0]), static_cast<double>(f.landmarks[p][1]));
        }
        written = fprintf(file, "%s\n", line) > 0 && written;
        std::cout << "boxes:" << line << std::endl;
        for (int p = 0; p < 5; ++p) {
            printf("facePts[%d]: Ptx=%d, Pty=%d\n", p, f.landmarks[p][0], f.landmarks[p][1]);
        }
    }
    return fclose(file) == 0 && written ? 0 : -1;
}

// Accepts the O-Net only with a three-channel U8 input and at least three vector outputs of widths
// at least 4, 10 and 2. RunOnet reads these as box regression, five landmark x/y pairs, and a
// score pair.
bool NNIE_Extract_Feature::OnetUsable(const SVP_NNIE_MODEL_S& model) {
    const SVP_NNIE_SEG_S& seg = model.astSeg[0];
    if (seg.u16SrcNum < 1 || seg.u16DstNum < 3) {
        return false;
    }
    const SVP_NNIE_NODE_S& in = seg.astSrcNode[0];
    return in.enType == SVP_BLOB_TYPE_U8 && in.unShape.stWhc.u32Chn == 3 && UsableVectorNode(seg.astDstNode[0], 4) &&
           UsableVectorNode(seg.astDstNode[1], 10) && UsableVectorNode(seg.astDstNode[2], 2);
}

// Cuts up to FEATURE_ONET_BATCH faces from boxes[start, total) out of the frame into newly
// allocated blobs. It records each crop's face number in index and sets *next to the first face
// not yet examined. padded_[i] must hold face i's squared, padded box. Invalid or failed faces are
// skipped with last_error_ set and take no slot; the caller frees the returned crops.
int NNIE_Extract_Feature::CropFaces(int start, int total, std::vector<FaceInfo>* boxes, const hiSVP_BLOB_S* frame,
                                    hiSVP_BLOB_S crops[FEATURE_ONET_BATCH], int index[FEATURE_ONET_BATCH],
                                    int* next) {
    int count = 0;
    int i = start;
    for (; i < total && count < FEATURE_ONET_BATCH; ++i) {
        FaceInfo& a = (*boxes)[i];
        const FaceInfo& p = padded_[i];
        const int left = ToInt(p.x1 > a.x1 ? p.x1 - a.x1 : a.x1 - p.x1);
        const int top = ToInt(p.y1 > a.y1 ? p.y1 - a.y1 : a.y1 - p.y1);
        const int right = ToInt(p.x2 > a.x2 ? p.x2 - a.x2 : a.x2 - p.x2);
        const int bottom = ToInt(p.y2 > a.y2 ? p.y2 - a.y2 : a.y2 - p.y2);
        // Width is the padded extent from one pixel left of the padded corner, plus the padding on
        // both sides. Box 10..50 padded to 5..55 gives rx 4 and width 55 - 4 + 5 + 5 = 61.
        const int rx = ToInt(p.x1 - 1), ry = ToInt(p.y1 - 1);
        // Each term is clamped to 2^30, so their sum needs 64 bits.
        int64_t width = int64_t(ToInt(p.x2)) - rx + left + right;
        int64_t height = int64_t(ToInt(p.y2)) - ry + top + bottom;
        // An odd size loses one pixel, mirrored in the original box's right or bottom edge, so
        // crops stay even: 61 becomes 60 and x2 becomes 49.
        if (width & 1) {
            --width;
            a.x2 -= 1;
        }
        if (height & 1) {
            --height;
            a.y2 -= 1;
        }
        // The crop runs from the clamped corner over the whole square; a
        // square that overhangs the right or bottom edge is cut with zeros
        // there. One that is empty, larger than the frame or wholly outside
        // it has nothing to cut and is left out of the batch. Wholly left or
        // above shows as a padded box turned inside out (its right or bottom
        // below the left or top raised to 1).
        const int64_t frame_w = frame->unShape.stWhc.u32Width, frame_h = frame->unShape.stWhc.u32Height;
        if (width <= 0 || height <= 0 || width > frame_w || height > frame_h || rx < 0 || ry < 0 || rx >= frame_w ||
            ry >= frame_h || p.x2 < p.x1 || p.y2 < p.y1) {
            last_error_ = FEATURE_ERR_EXTRACT;
            continue;
        }
        hiSVP_BLOB_S& crop = crops[count];
        memset(&crop, 0, sizeof(crop));
        crop.enType = frame->enType;
        crop.u32Num = 1;
        crop.unShape.stWhc.u32Chn = frame->unShape.stWhc.u32Chn;
        crop.unShape.stWhc.u32Width = static_cast<unsigned>(width);
        crop.unShape.stWhc.u32Height = static_cast<unsigned>(height);
        // Row bytes are aligned to 16 by SvpSampleAlign; the allocation size below is channels x
        // stride x height.
        crop.u32Stride = SvpSampleAlign(static_cast<unsigned>(width) * SvpSampleGetInputTypeSize(frame->enType), 16);
        const unsigned size = crop.u32Num * crop.unShape.stWhc.u32Chn * crop.u32Stride * crop.unShape.stWhc.u32Height;
        HI_U64 phys = 0;
        void* virt = nullptr;
        // An allocation failure skips only this face, with the setup error.
        const int ret = SvpSampleMalloc(nullptr, nullptr, &phys, &virt, size);
        if (ret != 0) {
            printf("---0000u32Num=%d,u32Chn=%d,stride=%d,height=%d\n\n", crop.u32Num, crop.unShape.stWhc.u32Chn,
                   crop.u32Stride, crop.unShape.stWhc.u32Height);
            printf("\n---malloc blob mem failed!,s32Ret:0x%x,u32Size=%d\n\n", ret, size);
            last_error_ = FEATURE_ERR_SETUP;
            continue;
        }
        crop.u64PhyAddr = phys;
        crop.u64VirAddr = reinterpret_cast<uintptr_t>(virt);
        int cut;
        // A square inside the frame is copied directly. One that overhangs the right or bottom
        // edge is first zeroed, then gets only its in-frame part.
        if (rx + width <= frame_w && ry + height <= frame_h) {
            rect area = {rx, ry, static_cast<int>(width), static_cast<int>(height)};
            cut = crop_from_blob(frame, &crop, &area);
        } else {
            memset(virt, 0, size);
            cut = getCropImageWithZeroBorder(frame, ry, static_cast<int>(std::min<int64_t>(ry + height, frame_h)), rx,
                                             static_cast<int>(std::min<int64_t>(rx + width, frame_w)), 0, 0, 0, 0,
                                             &crop);
        }
        if (cut != 0) {
            last_error_ = FEATURE_ERR_EXTRACT;
            SvpSampleFreeBlob(&crop);
            continue;
        }
        // index maps each batch slot to its face number, so skipped faces shift nothing.
        index[count++] = i;
    }
    *next = i;
    return count;
}

// Runs the O-Net over all boxes in batches of crops, cutting the next batch while the NNIE works
// on the current one. Faces scoring above threshold go into kept with score and box regression,
// and with frame-coordinate landmarks when stage is 'o'. A forward or query failure returns -1 and
// keeps earlier batches' faces; padded_ is cleared on every return.
int NNIE_Extract_Feature::RunOnet(std::vector<FaceInfo>* boxes, const hiSVP_BLOB_S* frame, double threshold,
                                  char stage, int /*core*/, std::vector<FaceInfo>* kept) {
    kept->clear();
    const int total = static_cast<int>(boxes->size());
    hiSVP_BLOB_S crops[FEATURE_ONET_BATCH];
    int index[FEATURE_ONET_BATCH];
    int next_index[FEATURE_ONET_BATCH];
    int next = 0;
    int count = total > 0 ? CropFaces(0, total, boxes, frame, crops, index, &next) : 0;
    int result = 0;
    // Loops while a batch is pending or faces remain, since a batch can come out empty when all
    // its faces were skipped.
    while (count > 0 || next < total) {
        hiSVP_BLOB_S& input = onet_.astSrc[0];
        // With no crops, resized stays -1 and no pass runs for this round.
        const int resized = count > 0 ? resize_blob3(crops, &input, count) : -1;
        if (count > 0 && resized != 0) {
            last_error_ = FEATURE_ERR_EXTRACT; // the batch's faces are lost
        }
        input.u32Num = static_cast<unsigned>(count);
        // The crops are freed whether or not the input was filled, so the array can take the next
        // batch.
        for (int k = 0; k < count; ++k) {
            SvpSampleFreeBlob(&crops[k]);
        }
        int next_count = 0;
        int after = next;
        bool ran = false;
        if (resized == 0) {
            // The lock object lives until the end of this block, covering both forward and query.
            SvpNnieLock lock;
            onet_.astForwardCtrl[0].enNnieId = SVP_NNIE_ID_0;
            ++g_forward_count_nnie0;
            SVP_NNIE_HANDLE handle = 0;
            int ret = HI_MPI_SVP_NNIE_Forward(&handle, onet_.astSrc, &onet_.stModel, onet_.astDst,
                                              &onet_.astForwardCtrl[0], HI_TRUE);
            if (ret != 0) {
                printf("Error(%#x): CNN_Forward failed!", ret);
                result = -1;
                break;
            }
            // The next batch is cut while the NNIE works on this one.
            if (next < total) {
                next_count = CropFaces(next, total, boxes, frame, crops, next_index, &after);
            }
            ret = SvpSampleQueryUntilDone(SVP_NNIE_ID_0, handle, 1);
            if (ret != 0) {
                printf("Error(%#x): query failed!", ret);
                // Leaving the loop here would strand the already-cut next batch, so it is freed
                // first.
                for (int k = 0; k < next_count; ++k) {
                    SvpSampleFreeBlob(&crops[k]);
                }
                result = -1;
                break;
            }
            ran = true;
        } else if (next < total) {
            next_count = CropFaces(next, total, boxes, frame, crops, next_index, &after);
        }
        // Results are read only after a completed pass; a batch whose input failed adds no faces.
        if (ran) {
            FlushOutputs(&onet_);
            // For stage 'o' the score pair is output 2, after the landmark output 1; otherwise it
            // is output 1.
            const int pairs = stage == 'o' ? 2 : 1;
            for (int j = 0; j < count; ++j) {
                const int32_t* reg = Q12Row(onet_.astDst[0], j);
                const int32_t* pair = Q12Row(onet_.astDst[pairs], j);
                // Second value of the pair in 12-bit fixed point: 3686 / 4096 is about 0.9, above
                // the 0.8 threshold.
                const float score = static_cast<float>(pair[1] / 4096.0);
                if (!(static_cast<double>(score) > threshold)) {
                    continue;
                }
                FaceInfo face = (*boxes)[index[j]];
                face.score = score;
                for (int r = 0; r < 4; ++r) {
                    face.reg[r] = static_cast<float>(reg[r] / 4096.0);
                }
                if (stage == 'o') {
                    const int32_t* marks = Q12Row(onet_.astDst[1], j);
                    for (int p = 0; p < 5; ++p) {
                        // Landmarks are fractions of the box, which may carry CropFaces's odd-size
                        // trim. For box 10..49 and 2048 (0.5), x = 10 + 0.5 x 40 - 1 = 29.
                        face.landmark_x[p] =
                            static_cast<float>(face.x1 + marks[p] / 4096.0 * (face.x2 - face.x1 + 1) - 1);
                        face.landmark_y[p] =
                            static_cast<float>(face.y1 + marks[5 + p] / 4096.0 * (face.y2 - face.y1 + 1) - 1);
                    }
                }
                std::cout << "index=" << j << "   x1=" << face.x1 << ",y1=" << face.y1 << " x2=" << face.x2
                          << ",y2=" << face.y2 << " score=" << face.score << std::endl;
                kept->push_back(face);
            }
        }
        // The next batch becomes current; index is copied whole, but only the first next_count
        // entries count.
        count = next_count;
        memcpy(index, next_index, sizeof(index));
        next = after;
    }
    padded_.clear();
    return result;
}

// Replaces the face list with the faces the O-Net accepts. Up to kMaxLandmarkFaces boxes are put
// in corner form, squared and padded into padded_, and run through RunOnet. The kept faces are
// rebuilt with O-Net landmarks, ids renumbered from 0 and all other fields zeroed. If the network
// is not ready, the list is left empty.
void NNIE_Extract_Feature::LandmarkStage(std::list<FaceResult>* faces) {
    std::vector<FaceInfo> boxes;
    for (const FaceResult& r : *faces) {
        if (static_cast<int>(boxes.size()) == kMaxLandmarkFaces) {
            last_error_ = FEATURE_ERR_EXTRACT; // the stage's batch bookkeeping ends here; later faces are dropped
            break;
        }
        FaceInfo box;
        memset(&box, 0, sizeof(box));
        box.x1 = static_cast<float>(r.x);
        box.y1 = static_cast<float>(r.y);
        // Summed in 64 bits so that x + w cannot overflow int.
        box.x2 = static_cast<float>(static_cast<int64_t>(r.x) + r.w);
        box.y2 = static_cast<float>(static_cast<int64_t>(r.y) + r.h);
        box.id = r.id;
        boxes.push_back(box);
    }
    const int fw = static_cast<int>(buf_blob.unShape.stWhc.u32Width);
    const int fh = static_cast<int>(buf_blob.unShape.stWhc.u32Height);
    // padded_ gets one entry per box, which CropFaces reads at the same index.
    BoxRegress_Bbox2Square_Padding(boxes, 2, fw, fh, padded_);
    std::vector<FaceInfo> accepted;
    // A failed network pass loses the faces of its batch and those after it.
    if (!boxes.empty() && (!onet_ready_ || RunOnet(&boxes, &buf_blob, kOnetThreshold, 'o', core_id_, &accepted) != 0)) {
        last_error_ = FEATURE_ERR_EXTRACT;
    }
    // Cleared here as well, because RunOnet does not run when boxes is empty or the network is not
    // ready.
    padded_.clear();
    faces->clear();
    int id = 0;
    for (const FaceInfo& f : accepted) {
        FaceResult r;
        memset(&r, 0, sizeof(r));
        r.id = id++;
        r.x = ToInt(f.x1);
        r.y = ToInt(f.y1);
        // Width and height are x2 - x1 without +1, the inverse of the conversion above.
        r.w = ToInt(f.x2 - f.x1);
        r.h = ToInt(f.y2 - f.y1);
        for (int p = 0; p < 5; ++p) {
            r.landmarks[p][0] = ToInt(f.landmark_x[p]);
            r.landmarks[p][1] = ToInt(f.landmark_y[p]);
        }
        faces->push_back(r);
    }
}

// Extracts one face's feature into slot. The face box is squared in place, the landmarks are
// shifted into the square, and the square is cut from the RGB frame in buf_blob. The cut is
// aligned by the landmarks into buf_blob3 before the feature net runs. On success the slot
// receives the squared face record and its norm; on failure last_error_ is set and false is
// returned, with the face already squared.
bool NNIE_Extract_Feature::FrameFace(FaceResult* face, FeatureEntry* slot) {
    // Five x values followed by five y values.
    double points[10];
    for (int p = 0; p < 5; ++p) {
        points[p] = face->landmarks[p][0];
        points[p + 5] = face->landmarks[p][1];
    }
    const int fw = static_cast<int>(buf_blob.unShape.stWhc.u32Width);
    const int fh = static_cast<int>(buf_blob.unShape.stWhc.u32Height);
    // Squaring pulls any box into the frame, so a box with no pixel in it
    // is told apart first.
    const bool outside = int64_t(face->x) + face->w <= 0 || int64_t(face->y) + face->h <= 0 || face->x >= fw ||
                         face->y >= fh;
    SquareFaceBox(face, fw, fh);
    for (int p = 0; p < 5; ++p) {
        points[p] -= face->x;
        points[p + 5] -= face->y;
    }
    // A square that is empty or larger than the frame (a face bigger than
    // the frame) cannot be cut out; refusing it here also keeps its size
    // from overflowing the crop's byte count.
    if (outside || face->w <= 0 || face->h <= 0 || face->w > fw || face->h > fh) {
        printf("---crop blob faild...0x%x\n", static_cast<unsigned>(ZYLNNIE_ERR_ILLEGAL_PARAM));
        last_error_ = FEATURE_ERR_EXTRACT;
        return false;
    }
    hiSVP_BLOB_S crop;
    memset(&crop, 0, sizeof(crop));
    crop.enType = SVP_BLOB_TYPE_U8;
    crop.u32Num = 1;
    crop.unShape.stWhc.u32Chn = 3;
    crop.unShape.stWhc.u32Width = static_cast<unsigned>(face->w);
    crop.unShape.stWhc.u32Height = static_cast<unsigned>(face->h);
    // The buffer is three planes of stride x height bytes.
    crop.u32Stride = SvpSampleAlign(static_cast<unsigned>(face->w), 16);
    const unsigned size = 3 * crop.u32Stride * static_cast<unsigned>(face->h);
    HI_U64 phys = 0;
    void* virt = nullptr;
    if (SvpSampleMalloc(nullptr, nullptr, &phys, &virt, size) != 0) {
        printf("---malloc buf_blob mmz faild...u32Num=%d,u32SrcC=%d,hight=%d,stride=%d,u32Size=%d\n\n", 1, 3, face->h,
               crop.u32Stride, size);
        last_error_ = FEATURE_ERR_SETUP;
        return false;
    }
    crop.u64PhyAddr = phys;
    crop.u64VirAddr = reinterpret_cast<uintptr_t>(virt);
    rect area = {face->x, face->y, face->w, face->h};
    const int ret = crop_from_blob(&buf_blob, &crop, &area);
    if (ret != 0) {
        printf("---crop blob faild...0x%x\n\n", static_cast<unsigned>(ret));
        last_error_ = FEATURE_ERR_EXTRACT;
        SvpSampleFreeBlob(&crop);
        return false;
    }
    const int aligned =
        align_by_points2(points, static_cast<unsigned char*>(virt), face->w, face->h, static_cast<int>(crop.u32Stride),
                         reinterpret_cast<unsigned char*>(static_cast<uintptr_t>(buf_blob3.u64VirAddr)));
    // Only the crop is freed; the aligned face stays in buf_blob3's memory.
    SvpSampleFreeBlob(&crop);
    if (aligned != 0) {
        last_error_ = FEATURE_ERR_EXTRACT;
        return false;
    }

    float squared_length = 0.0f;
    if (!RunFeatureNet(slot, &squared_length)) {
        puts("SvpSampleCnnClassificationForword failed");
        last_error_ = FEATURE_ERR_EXTRACT;
        return false;
    }
    // The record is copied only after the feature succeeded, so a failed face leaves nothing that
    // gets counted.
    memcpy(&slot->face, face, sizeof(FaceResult));
    SetRecordNorm(&slot->face, squared_length);
    return true;
}

// Fills out with one feature entry for each face that succeeds, and sets out->count to their
// number. A small buffer or missing initialisation returns 0 and zeroes out. A frame that cannot
// be converted, or a failed last face, returns 1. Otherwise it returns 0, with last_error_ holding
// any earlier face failure.
int NNIE_Extract_Feature::ExtractFeature(const Img_Frame* frame, std::list<FaceResult>* faces, FeatureResult* out,
                                         unsigned size) {
    // Nothing is written; the error tells a missing buffer from missing initialisation.
    if (out == nullptr) {
        last_error_ = initialised_ ? FEATURE_ERR_BUFFER_SMALL : FEATURE_ERR_NOT_INITIALISED;
        return 0;
    }
    if (!initialised_) {
        memset(out, 0, size);
        last_error_ = FEATURE_ERR_NOT_INITIALISED;
        return 0;
    }
    const uint64_t records = faces != nullptr ? faces->size() : 0;
    // Room for one entry per face is checked in 64 bits before any work: 3 faces need the header
    // offset plus 3 entries.
    if (records * sizeof(FeatureEntry) + offsetof(FeatureResult, entries) > size) {
        memset(out, 0, size);
        last_error_ = FEATURE_ERR_BUFFER_SMALL;
        return 0;
    }
    // From here out has a valid header with count 0, so the early returns below leave an empty
    // result.
    out->magic = FEATURE_RESULT_MAGIC;
    out->count = 0;
    if (!SvpSampleFrameReadable(frame, FEATURE_FRAME_ROOM)) {
        printf("---yuv2rgb3 failed.\n\n");
        last_error_ = FEATURE_ERR_FORMAT; // sizes, strides or planes the conversion must not read
        return 1;
    }
    if (yuv2rgb3(frame, &buf_blob) != 0) {
        printf("---yuv2rgb3 failed.\n\n");
        return 1;
    }
    // Without a face list the call only converts the frame.
    if (faces == nullptr) {
        return 0;
    }
    // On narrow frames the O-Net rewrites the caller's list, possibly dropping faces; wide frames
    // keep it as given.
    if (buf_blob.unShape.stWhc.u32Width < kWideFrame) {
        LandmarkStage(faces);
    }
    unsigned n = 0;
    bool last_failed = false;
    for (FaceResult& face : *faces) {
        // A failed face leaves no entry: the slot is reused by the next one.
        last_failed = !FrameFace(&face, FeatureResultEntry(out, n));
        if (!last_failed) {
            ++n;
        }
    }
    out->count = n;
    // Only the last face decides the return value; earlier failures show only in count and
    // last_error_.
    return last_failed ? 1 : 0;
}
