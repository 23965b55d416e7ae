/*
 * Extracts a face feature on NNIE core 0. Init reads the algorithm version from alg_config,
 * allocates a frame blob and an aligned-face blob, and binds the process-wide feature and O-Net
 * model holders to this extractor's own network buffers. ExtractFeature finds the largest face
 * with the MTCNN cascade and aligns it from five landmarks. It then writes the aligned face as
 * planar channels into buf_blob3, runs the feature network and fills one entry of the host's
 * result buffer. Model holders are created once under getClass_mutex1 and shared by every
 * extractor, while blobs, task buffers and the cascade belong to each extractor and go through
 * ReleaseNetworks. ExtractFeature does nothing until Init has fully succeeded.
 */
#include "nnie_extract_feature.h"

#include <ctype.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <climits>
#include <cstdint>

#include "SvpSampleCom.h"
#include "feature_record.h"
#include "mpi_nnie.h"
#include "mtcnn.h"
#include "warpaffine.h"
#include "zylnnie.h"

namespace {

const char kSourcePath[] = "nnie_extract_feature/nnie_extract_feature";

// Frame input: described as a hallway frame, with room for either orientation.
const unsigned kFrameBlobWidth = 1080, kFrameBlobHeight = 1920;
const unsigned kFaceSide = ALIGNED_FACE_SIDE;
const int kEntryBytes = static_cast<int>(sizeof(FeatureEntry));
// The bytes before the first entry. A result buffer must hold at least this plus one entry.
const int kHeaderBytes = static_cast<int>(offsetof(FeatureResult, entries));
// A picture wider or taller than this gets a stricter first-stage threshold and a larger minimum
// face.
const int kSmallPicture = 512;

// Model holders of the process: 0 the feature model, 1 the O-Net.
NNIE_MODEL* g_models[2] = {nullptr, nullptr};
// Each buffer holds a directory followed by a model file name and is only written inside TakeModel
// under getClass_mutex1.
char g_model_paths[2][FEATURE_PATH_ROOM] = {};

// Only describes the blob: three U8 channels, one image, with the stride being the width aligned
// to 16. The addresses come from AllocBlobMemory.
void DescribeU8Blob(hiSVP_BLOB_S* blob, unsigned width, unsigned height) {
    blob->enType = SVP_BLOB_TYPE_U8;
    blob->u32Num = 1;
    blob->unShape.stWhc.u32Chn = 3;
    blob->unShape.stWhc.u32Width = width;
    blob->unShape.stWhc.u32Height = height;
    blob->u32Stride = SvpSampleAlign(width, 16);
}

// Addresses are stored only on success, so a failed allocation leaves them zero and Init's
// u64VirAddr == 0 test tries again on the next call.
int AllocBlobMemory(hiSVP_BLOB_S* blob, unsigned size) {
    void* virt = nullptr;
    HI_U64 phys = 0;
    const int ret = SvpSampleMalloc(nullptr, nullptr, &phys, &virt, size);
    if (ret == 0) {
        blob->u64PhyAddr = phys;
        blob->u64VirAddr = reinterpret_cast<uintptr_t>(virt);
    }
    return ret;
}

// The zeroed addresses let a later Init see the blob as unallocated and allocate it anew.
void FreeBlobMemory(hiSVP_BLOB_S* blob) {
    SvpSampleFree(blob->u64PhyAddr, reinterpret_cast<void*>(static_cast<uintptr_t>(blob->u64VirAddr)));
    blob->u64PhyAddr = 0;
    blob->u64VirAddr = 0;
}

// The version at the start of alg_config's first line, read as the camera's
// 32-bit strtoul reads hexadecimal, so that every build agrees: a number
// beyond 32 bits gives ffffffff rather than its low digits.
uint32_t ReadAlgVersion(const char* line) {
    const char* p = line;
    while (isspace(static_cast<unsigned char>(*p))) {
        ++p;
    }
    // Leading blanks are skipped only to see the sign, because strtoull itself skips them and
    // negates a negative result.
    const bool negative = *p == '-';
    // errno is cleared so that ERANGE reflects this call alone.
    errno = 0;
    const unsigned long long value = strtoull(line, nullptr, 16);
    // Undoing the negation gives the magnitude. Worked case: "-10" parses to 2^64 - 16, magnitude
    // 16, result 0xfffffff0. "-1" gives 0xffffffff. A line with no hex digits gives 0, which
    // AlgVersion reports as unknown.
    const unsigned long long magnitude = negative ? 0ull - value : value;
    if (errno == ERANGE || magnitude > UINT32_MAX) {
        return UINT32_MAX;
    }
    const uint32_t low = static_cast<uint32_t>(magnitude);
    return negative ? 0u - low : low;
}

// Copies `dir` and the model file name into the holder's path buffer and
// creates the holder, once per process. A holder whose load failed, or whose
// file holds another network than its place needs, is not kept: the path
// buffer goes back to the directory and null is returned, so a later Init
// (on a directory that has the file) loads it. A kept holder is always
// loaded with its own network, and extractors copy its record without the
// lock.
NNIE_MODEL* TakeModel(int index, const char* dir) {
    // Any nonzero index selects the O-Net slot.
    const int slot = index == 0 ? 0 : 1;
    pthread_mutex_lock(&getClass_mutex1);
    if (g_models[slot] == nullptr) {
        // With a null dir, as from GetMatcherNNIEModel, whatever directory an earlier failed
        // attempt left in the buffer is used, or an empty prefix.
        if (dir != nullptr) {
            snprintf(g_model_paths[slot], FEATURE_PATH_ROOM, "%s", dir);
        }
        const char* file = slot == 0 ? FEATURE_MODEL_FILE : FEATURE_ONET_MODEL_FILE;
        // The length is taken after the directory copy, so the failure path can cut the buffer
        // back to just the directory.
        const size_t used = strlen(g_model_paths[slot]);
        snprintf(g_model_paths[slot] + used, FEATURE_PATH_ROOM - used, "%s", file);
        NNIE_MODEL* model = new NNIE_MODEL();
        model->init(g_model_paths[slot], 0);
        const SVP_NNIE_MODEL_S& loaded = model->stZylModel.stModel;
        const bool fits = slot == 0 ? NNIE_Extract_Feature::FeatureNetUsable(loaded)
                                    : NNIE_Extract_Feature::OnetUsable(loaded);
        // A nonzero model buffer address is the sign that init loaded the file. The holder must
        // both load and fit its slot to be kept.
        if (model->stZylModel.stModelBuf.u64VirAddr != 0 && fits) {
            g_models[slot] = model;
        } else {
            // Only a loaded model has anything to unload and release before the holder is deleted.
            if (model->stZylModel.stModelBuf.u64VirAddr != 0) {
                HI_MPI_SVP_NNIE_UnloadModel(&model->stZylModel.stModel);
                SvpSampleMemRelease(&model->stZylModel.stModelBuf);
            }
            delete model;
            g_model_paths[slot][used] = '\0';
        }
    }
    // The slot is read under the lock, so a caller sees either null or a fully checked holder.
    NNIE_MODEL* model = g_models[slot];
    pthread_mutex_unlock(&getClass_mutex1);
    return model;
}

} // namespace

// Returns the existing holder, or tries a load from the directory left in the path buffer.
NNIE_MODEL* GetMatcherNNIEModel(int index) { return TakeModel(index, nullptr); }

// Reads the file channel by channel and row by row: width bytes per row, placed at stride spacing,
// leaving row padding untouched. A file shorter than channels × height × width bytes returns -1.
int ReadBlobFile(const char* path, hiSVP_BLOB_S* blob) {
    FILE* file = SvpSampleOpenFile(path, "rb");
    if (file == nullptr) {
        SVP_SAMPLE_REPORT(kSourcePath, "open file(%s) failed!", path);
        return -1;
    }
    const unsigned c_num = blob->unShape.stWhc.u32Chn, h_num = blob->unShape.stWhc.u32Height;
    const unsigned width = blob->unShape.stWhc.u32Width;
    unsigned char* base = reinterpret_cast<unsigned char*>(static_cast<uintptr_t>(blob->u64VirAddr));
    for (unsigned c = 0; c < c_num; ++c) {
        for (unsigned h = 0; h < h_num; ++h) {
            unsigned char* row = base + (static_cast<size_t>(c) * h_num + h) * blob->u32Stride;
            if (fread(row, 1, width, file) != width) {
                SVP_SAMPLE_REPORT(kSourcePath, "fread failed, (n,c,h)=(%d,%d,%d)!", 0, c, h);
                fclose(file);
                return -1;
            }
        }
    }
    fclose(file);
    return 0;
}

// Holds SvpNnieLock for both the forward and the query, and always runs on NNIE 0 whatever core is
// passed. The count is raised even when the forward fails.
int SvpSampleCnnClassificationForward(hiSVP_NNIE_ONE_SEG_DET_S* net, const hiSVP_BLOB_S* input, int /*core*/) {
    SvpNnieLock lock;
    net->stForwardCtrl.enNnieId = SVP_NNIE_ID_0;
    ++g_forward_count_nnie0;
    SVP_NNIE_HANDLE handle = 0;
    int ret = HI_MPI_SVP_NNIE_Forward(&handle, input, &net->stModel, net->astDst, &net->stForwardCtrl, HI_TRUE);
    if (ret != 0) {
        printf("Error(%#x): CNN_Forward failed!", ret);
        return ret;
    }
    // A 15 ms pause comes before SvpSampleQueryUntilDone waits on the handle.
    usleep(15000);
    ret = SvpSampleQueryUntilDone(SVP_NNIE_ID_0, handle, 1);
    if (ret != 0) {
        printf("Error(%#x): query failed!", ret);
    }
    return ret;
}

// Channel order is reversed: plane 0 takes byte 2 of each pixel and plane 2 takes byte 0. A packed
// pixel (10, 20, 30) becomes 30, 20, 10 across the planes. Source rows are read as tightly packed
// width × 3 bytes, and the blob must already have memory for three stride × height planes.
void PackedToPlanar(const unsigned char* packed, int width, int height, hiSVP_BLOB_S* blob) {
    DescribeU8Blob(blob, static_cast<unsigned>(width), static_cast<unsigned>(height));
    const size_t stride = blob->u32Stride;
    const size_t plane = stride * static_cast<size_t>(height);
    unsigned char* dst = reinterpret_cast<unsigned char*>(static_cast<uintptr_t>(blob->u64VirAddr));
    for (int y = 0; y < height; ++y) {
        const unsigned char* src = packed + static_cast<size_t>(y) * width * 3;
        unsigned char* row = dst + static_cast<size_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            row[x] = src[3 * x + 2];
            row[plane + x] = src[3 * x + 1];
            row[2 * plane + x] = src[3 * x];
        }
    }
}

// The zeroed structs give a never-initialised extractor zero segment counts and zero blob
// addresses when it is released.
NNIE_Extract_Feature::NNIE_Extract_Feature() {
    memset(&feature_net_, 0, sizeof(feature_net_));
    memset(&buf_blob, 0, sizeof(buf_blob));
    memset(&buf_blob3, 0, sizeof(buf_blob3));
    memset(&onet_, 0, sizeof(onet_));
}

NNIE_Extract_Feature::~NNIE_Extract_Feature() {
    if (mtcnn_ != nullptr) {
        delete mtcnn_;
        mtcnn_ = nullptr;
        puts("release mtcnn...");
    }
    ReleaseNetworks();
    puts("~NNIE_Extract_Feature.");
}

// Used by the destructor and every failing step of Init. The shared model holders stay loaded.
void NNIE_Extract_Feature::ReleaseNetworks() {
    FreeBlobMemory(&buf_blob);
    FreeBlobMemory(&buf_blob3);
    ReleaseFeatureNet();
    SvpSampleWkDeinit(&onet_);
    memset(&onet_, 0, sizeof(onet_));
    onet_ready_ = false;
}

// As the one-segment release, but the model stays loaded: it belongs to the
// process-wide holder, which later extractors copy and run.
void NNIE_Extract_Feature::ReleaseFeatureNet() {
    // The segment count is clamped to the array bound. A zeroed feature_net_ skips the loop
    // entirely.
    const unsigned segs = feature_net_.stModel.u32NetSegNum < SVP_NNIE_MAX_NET_SEG_NUM
                              ? feature_net_.stModel.u32NetSegNum
                              : SVP_NNIE_MAX_NET_SEG_NUM;
    for (unsigned s = 0; s < segs; ++s) {
        const SVP_NNIE_SEG_S& seg = feature_net_.stModel.astSeg[s];
        for (unsigned j = 0; j < seg.u16DstNum && j < SVP_NNIE_MAX_OUTPUT_NUM; ++j) {
            SvpSampleFreeBlob(&feature_net_.astDst[j]);
        }
        for (unsigned j = 0; j < seg.u16SrcNum && j < SVP_NNIE_MAX_INPUT_NUM; ++j) {
            SvpSampleFreeBlob(&feature_net_.astSrc[j]);
        }
    }
    SvpSampleMemRelease(&feature_net_.stTskBuf);
    SvpSampleMemRelease(&feature_net_.stTmpBuf);
    // Zeroing means a second release finds no segments and no buffers.
    memset(&feature_net_, 0, sizeof(feature_net_));
}

// The two-argument form always refuses with 3 and names the three-argument Init.
ErrorCode NNIE_Extract_Feature::Init(const char* /*a*/, const char* /*b*/) {
    printf("---init error,please init class use api:\n\nErrorCode NNIE_Extract_Feature::Init(const char* key, "
           "const char* value, const char* model_path)\n\n");
    return 3;
}

const char* NNIE_Extract_Feature::Version() { return "1.0.28"; }

IFaceMatcher::MatcherMode NNIE_Extract_Feature::Mode() { return mode_; }

int NNIE_Extract_Feature::FeatureSize() { return static_cast<int>(sizeof(FaceFeature)); }

int NNIE_Extract_Feature::Reserved(int, int, int) { return 0; }

int NNIE_Extract_Feature::Compare(const FaceFeature* a, const FaceFeature* b) { return CompareFeatures(a, b); }

int NNIE_Extract_Feature::LastError() { return last_error_; }

const char* NNIE_Extract_Feature::SDKVersion() { return "1.0.18_Dec 21 2019_10:27:00"; }

// Logs and returns the unknown marker when alg_config was missing, had no first line, or parsed as
// 0.
uint32_t NNIE_Extract_Feature::AlgVersion() {
    if (alg_version_ == 0) {
        puts("read alg version error.");
        return FEATURE_VERSION_UNKNOWN;
    }
    return alg_version_;
}

// The same mapping as AlgVersion, without logging, for feature trailers.
uint32_t NNIE_Extract_Feature::TrailerVersion() const {
    return alg_version_ != 0 ? alg_version_ : FEATURE_VERSION_UNKNOWN;
}

// Fails with FEATURE_ERR_EXTRACT for a null feature or output, or a trailer without the magic.
int NNIE_Extract_Feature::GetFeatureNorm(const FaceFeature* feature, float* out) {
    if (!ReadFeatureNorm(feature, out)) {
        last_error_ = FEATURE_ERR_EXTRACT;
        return -1;
    }
    return 0;
}

// The core id is forced to 0 whatever is asked, matching the forward call, which only uses NNIE 0.
int NNIE_Extract_Feature::SetNNIECoreID(int) {
    core_id_ = 0;
    return 0;
}

int NNIE_Extract_Feature::GetNNIECoreID() { return core_id_; }

int NNIE_Extract_Feature::GetNNIECoreNumber() { return 2; }

// Accepts a model only when its first segment has at least one input and exactly one output. The
// input must be a 3-channel U8 square of kFaceSide, as buf_blob3 is, and the output a VEC_S32 row
// FACE_FEATURE_DIM wide, so SvpSampleGetResult fills exactly one feature.
bool NNIE_Extract_Feature::FeatureNetUsable(const SVP_NNIE_MODEL_S& model) {
    const SVP_NNIE_SEG_S& seg = model.astSeg[0];
    if (seg.u16SrcNum < 1 || seg.u16DstNum != 1) {
        return false;
    }
    const SVP_NNIE_NODE_S& in = seg.astSrcNode[0];
    const SVP_NNIE_NODE_S& out = seg.astDstNode[0];
    return in.enType == SVP_BLOB_TYPE_U8 && in.unShape.stWhc.u32Width == kFaceSide &&
           in.unShape.stWhc.u32Height == kFaceSide && in.unShape.stWhc.u32Chn == 3 &&
           out.enType == SVP_BLOB_TYPE_VEC_S32 && out.unShape.stWhc.u32Width == FACE_FEATURE_DIM;
}

ErrorCode NNIE_Extract_Feature::Init(const char* key, const char* /*value*/, const char* model_dir) {
    print_zylnnie_version();
    printf("---extract_feature wk version:%s\n", "1.0.1");
    if (initialised_) {
        return 0; // everything is set up already; a second set-up would leak the first
    }
    // The directory and the longer model name share 128-byte path buffers.
    if (model_dir == nullptr || strlen(model_dir) + strlen(FEATURE_MODEL_FILE) >= FEATURE_PATH_ROOM) {
        last_error_ = FEATURE_ERR_SETUP;
        return FEATURE_ERR_SETUP;
    }
    model_path = model_dir;

    // A missing alg_config only sets last_error_. Set-up continues, and trailers then carry the
    // unknown version.
    const std::string config = model_path + "/alg_config";
    FILE* file = SvpSampleOpenRegularFile(config.c_str());
    if (file == nullptr) {
        printf("Cannot open input file: %s\n", config.c_str());
        last_error_ = FEATURE_ERR_ALG_CONFIG;
    } else {
        char line[256] = {};
        // Only the first line is parsed. An empty file leaves alg_version_ unchanged.
        if (fgets(line, sizeof(line), file) != nullptr) {
            alg_version_ = ReadAlgVersion(line);
        }
        fclose(file);
    }
    const char* sdk = SDKVersion();
    const uint32_t alg = AlgVersion();
    printf("---SDKVersion:%s\n---AlgVersion:0x%x, at %s,%s\n", sdk, alg, "Dec 21 2019", "10:27:00");

    // Blobs still allocated from an earlier call are kept rather than allocated again.
    if (buf_blob.u64VirAddr == 0) {
        DescribeU8Blob(&buf_blob, kFrameBlobWidth, kFrameBlobHeight);
        if (AllocBlobMemory(&buf_blob, FEATURE_FRAME_ROOM) != 0) {
            puts("---malloc buf_blob mmz faild...");
            last_error_ = FEATURE_ERR_SETUP;
            return FEATURE_ERR_SETUP;
        }
    }
    if (buf_blob3.u64VirAddr == 0) {
        DescribeU8Blob(&buf_blob3, kFaceSide, kFaceSide);
        if (AllocBlobMemory(&buf_blob3, ALIGNED_FACE_BYTES) != 0) {
            puts("---malloc buf_blob3 mmz faild...");
            // Frees buf_blob, which was allocated just above.
            ReleaseNetworks();
            last_error_ = FEATURE_ERR_SETUP;
            return FEATURE_ERR_SETUP;
        }
    }

    // The length check above guarantees this copy is not truncated.
    char dir_copy[FEATURE_PATH_ROOM];
    snprintf(dir_copy, sizeof(dir_copy), "%s", model_dir);
    // An already kept holder is returned as is, even if it was loaded from another directory.
    NNIE_MODEL* features = TakeModel(0, model_dir);
    // Frees this extractor's buffers from any earlier failed set-up before it rebinds.
    ReleaseFeatureNet();
    int ret = -1;
    if (features != nullptr) {
        // Copies the holder's model record and buffer descriptor. The holder keeps the loaded
        // model, which ReleaseFeatureNet never unloads.
        feature_net_.stModel = features->stZylModel.stModel;
        feature_net_.stModelBuf = features->stZylModel.stModelBuf;
        hiSVP_NNIE_CFG_S cfg = {dir_copy, "./image_bgr_test_list.txt", max_input_num_, 0};
        // This step gives the extractor its own input, output and task buffers for the shared
        // model.
        ret = SvpSampleOneSegDetCnnInit_step2(&cfg, &feature_net_, SVP_NNIE_ID_0, SVP_SAMPLE_WK_DETECT_NET_SSD);
    }
    if (ret != 0) {
        memset(&feature_net_, 0, sizeof(feature_net_));
        puts("SvpSampleOneSegCnnInitMem failed...");
        ReleaseNetworks();
        last_error_ = FEATURE_ERR_SETUP;
        return FEATURE_ERR_SETUP;
    }

    // The cascade is built once per extractor and reused by a later Init. Its minimum face is
    // reset each time.
    if (mtcnn_ == nullptr) {
        mtcnn_ = new MTCNN();
    }
    mtcnn_->SetMinFaceSize(40);

    if (key != nullptr) {
        ReadBlobFile(key, &buf_blob); // a debugging input; the first frame overwrites it
    }

    NNIE_MODEL* onet = TakeModel(1, model_dir);
    // Any earlier O-Net state of this extractor is torn down before it binds to the slot 1 holder.
    SvpSampleWkDeinit(&onet_);
    memset(&onet_, 0, sizeof(onet_));
    onet_ready_ = false;
    if (onet != nullptr) {
        onet_.stModel = onet->stZylModel.stModel;
        onet_.stModelBuf = onet->stZylModel.stModelBuf;
        hiSVP_WK_CFG_S onet_cfg = {dir_copy, 0, FEATURE_ONET_BATCH, 0};
        // Narrow frames need the O-Net: an extractor without it is not set up.
        onet_ready_ = SvpSampleWkInit_Onet(&onet_cfg, &onet_, nullptr, nullptr, nullptr, SVP_NNIE_ID_0) == 0;
    }
    // Failing here also undoes the feature network and both blobs set up above.
    if (!onet_ready_) {
        ReleaseNetworks();
        last_error_ = FEATURE_ERR_SETUP;
        return FEATURE_ERR_SETUP;
    }

    puts("---init Onet in match class ok!");
    // Set only after every step succeeds, which makes a later Init return 0 at once.
    initialised_ = true;
    return 0;
}

// Runs on buf_blob3, which ExtractFeature has just filled, then writes the unit feature and a
// trailer with the squared length and version.
bool NNIE_Extract_Feature::RunFeatureNet(FeatureEntry* entry, float* squared_length) {
    if (SvpSampleCnnClassificationForward(&feature_net_, &buf_blob3, core_id_) != 0) {
        return false;
    }
    SvpSampleGetResult(&feature_net_.astDst[0], entry->feature.feature, squared_length);
    WriteFeatureTrailer(&entry->feature, *squared_length, TrailerVersion());
    return true;
}

// Returns the number of entries written, 1 or 0. On 0 the cause is in last_error_, except when
// Init has not succeeded.
int NNIE_Extract_Feature::ExtractFeature(const Img_Packed* image, const Img_Rect* rect, FeatureResult* out,
                                         int size) {
    if (!initialised_) {
        return 0;
    }
    if (out == nullptr || size < kHeaderBytes + kEntryBytes) {
        last_error_ = FEATURE_ERR_BUFFER_SMALL;
        return 0;
    }
    if (image == nullptr) {
        memset(out, 0, kHeaderBytes + kEntryBytes);
        last_error_ = FEATURE_ERR_FORMAT;
        return 0;
    }
    // Either side over 512 counts as large: 640×480 gets threshold 0.9 and a minimum face of 120,
    // while 512×512 gets 0.7 and 40. The settings stay on the cascade for later calls.
    if (image->width > kSmallPicture || image->height > kSmallPicture) {
        mtcnn_->SetThresholds(0.9f, 0.8f, 0.8f);
        mtcnn_->SetMinFaceSize(120);
    } else {
        mtcnn_->SetThresholds(0.7f, 0.8f, 0.8f);
        mtcnn_->SetMinFaceSize(40);
    }
    // Header and first entry are zeroed, so every later failure leaves count 0.
    memset(out, 0, kHeaderBytes + kEntryBytes);

    int pixel_type = 0;
    switch (image->format) {
    case IMG_PACKED_RGB:
        pixel_type = ncnn::Mat::PIXEL_RGB;
        break;
    case IMG_PACKED_BGR:
        pixel_type = ncnn::Mat::PIXEL_BGR2RGB;
        break;
    // Pixel-less input passes the format check but is never searched, so it ends as no face.
    case IMG_PACKED_NO_PIXELS:
        break;
    default:
        puts("Detector Only support RGB or BGR image");
        last_error_ = FEATURE_ERR_FORMAT;
        return 0;
    }

    Bbox face;
    memset(&face, 0, sizeof(face));
    // 64-bit values keep the products and sums of the host's ints from overflowing. A 1920×1080
    // picture has 2073600 pixels, far below INT_MAX / 3.
    const int64_t w = image->width, h = image->height;
    // The picture and rectangle come from the host: a picture the cascade
    // cannot read, or a rectangle not wholly inside it, has no face to find.
    bool searchable = image->format != IMG_PACKED_NO_PIXELS && image->data != nullptr && w > 0 && h > 0 &&
                      w * h <= INT_MAX / 3; // w * h fits, w * h * 3 may not
    if (searchable && rect != nullptr) {
        // Worked case: x 100 with width 200 needs 300 ≤ w.
        searchable = rect->x >= 0 && rect->y >= 0 && rect->width > 0 && rect->height > 0 &&
                     int64_t(rect->x) + rect->width <= w && int64_t(rect->y) + rect->height <= h;
    }
    if (searchable) {
        ncnn::Mat mat = ncnn::Mat::from_pixels(image->data, pixel_type, image->width, image->height);
        if (rect != nullptr) {
            ncnn::Mat cut;
            // The margins are top, bottom, left and right. With height 1080, y 100 and rectangle
            // height 400, the bottom margin is 1080 - 100 - 400 = 580.
            ncnn::copy_cut_border(mat, cut, rect->y, image->height - rect->y - rect->height, rect->x,
                                  image->width - rect->width - rect->x);
            mat = cut;
        }
        mtcnn_->DetectLargestFace(mat, &face);
    }
    // The negated test also rejects a NaN score and the zeroed face left when no search ran.
    if (!(face.score >= 0.5f)) {
        puts("---cannot find face");
        last_error_ = FEATURE_ERR_NO_FACE;
        return 0;
    }

    double points[10];
    // Landmarks are relative to the cut, and alignment reads the whole picture, so indices 0..4
    // (x) are shifted by the rectangle's x and 5..9 (y) by its y.
    const double dx = rect != nullptr ? rect->x : 0, dy = rect != nullptr ? rect->y : 0;
    for (int p = 0; p < 5; ++p) {
        points[p] = face.landmarks[p] + dx;
        points[p + 5] = face.landmarks[p + 5] + dy;
    }
    unsigned char* aligned = static_cast<unsigned char*>(malloc(ALIGNED_FACE_BYTES));
    if (aligned == nullptr) {
        last_error_ = FEATURE_ERR_EXTRACT;
        return 0;
    }
    // The row stride is width × 3, which matches the tightly packed rows used for detection.
    if (align_by_points_ncnn(points, image->data, image->width, image->height, image->width * 3, aligned) != 0) {
        free(aligned);
        last_error_ = FEATURE_ERR_EXTRACT;
        return 0;
    }
    // The magic is set before the network runs, so a network failure returns magic with count 0.
    out->magic = FEATURE_RESULT_MAGIC;
    out->count = 0;
    PackedToPlanar(aligned, kFaceSide, kFaceSide, &buf_blob3);
    free(aligned);

    // Entry 0 starts right after the header in the host's buffer, whose size was checked above.
    FeatureEntry* entry = FeatureResultEntry(out, 0);
    float squared_length = 0.0f;
    if (!RunFeatureNet(entry, &squared_length)) {
        puts("---SvpSampleCnnClassificationForword failed");
        last_error_ = FEATURE_ERR_EXTRACT;
        return 0;
    }
    // The same squared length also goes into the face record.
    SetRecordNorm(&entry->face, squared_length);
    const float pct = face.score * 100.0f;
    // Worked case: a score of 0.937 becomes 93.7, then 93 after truncation. Values are clamped to
    // 0..100.
    entry->face.det_score = static_cast<uint8_t>(pct >= 100.0f ? 100 : (pct > 0.0f ? static_cast<int>(pct) : 0));
    // Count becomes 1 only after every step has succeeded.
    out->count = 1;
    return 1;
}
