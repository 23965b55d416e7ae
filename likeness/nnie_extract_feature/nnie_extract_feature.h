#ifndef NNIE_EXTRACT_FEATURE_H
#define NNIE_EXTRACT_FEATURE_H

// The feature extractor behind IFaceMatcherEx: the 512-value feature network
// and the 48x48 landmark network (O-Net) on the NNIE, the CPU face finder for
// pictures, and the two extraction roads (pictures, frames with a face list).

#include <list>
#include <string>
#include <vector>

#include "IFaceMatcher.h"
#include "SvpSampleNetCom.h"
#include "nnie_model.h"
#include "share.h"

class MTCNN;

// Model files, appended to the model directory as written.
#define FEATURE_MODEL_FILE "/model-inplaced-r50-emore_3519av100_chip.wk"
#define FEATURE_ONET_MODEL_FILE "/det3_mark_48x48_col_3519av100_chip.wk"
// Room of the model path buffers, terminating zero included.
#define FEATURE_PATH_ROOM 128

// Last error codes.
enum {
    FEATURE_ERR_NOT_INITIALISED = 1,
    FEATURE_ERR_SETUP = 2,
    FEATURE_ERR_ALG_CONFIG = 3,
    FEATURE_ERR_BUFFER_SMALL = 4,
    FEATURE_ERR_FORMAT = 100,
    FEATURE_ERR_NO_FACE = 102,
    FEATURE_ERR_EXTRACT = 103,
};

enum { FEATURE_ONET_BATCH = 16, FEATURE_ONET_MAX_BATCHES = 20 };
// Media memory of the frame input: three planes of 1088 x 1920 bytes, so
// 1920x1080 and 1080x1920 frames both fit; larger frames are refused.
#define FEATURE_FRAME_ROOM (3u * 1088u * 1920u)

// The process-wide holder of model 0 (features) or any other index (O-Net),
// created and loaded on first use from the directory of the first Init whose
// load succeeds; null while no load has succeeded.
NNIE_MODEL* GetMatcherNNIEModel(int index);

// Fills an 8-bit planar blob from a raw planar file, plane by plane and row
// by row; 0, or -1 when the file cannot be opened or comes short.
int ReadBlobFile(const char* path, hiSVP_BLOB_S* blob);

// Runs the network once on `input` on NNIE core 0 under nnie0_mutex; 0 or the
// forward's or query's code. `core` is not used.
int SvpSampleCnnClassificationForward(hiSVP_NNIE_ONE_SEG_DET_S* net, const hiSVP_BLOB_S* input, int core);

// Describes `blob` as one 3-plane 8-bit image of width x height (stride
// rounded up to 16) and copies packed pixels into it, bytes reversed: plane 0
// gets byte 2 of each pixel.
void PackedToPlanar(const unsigned char* packed, int width, int height, hiSVP_BLOB_S* blob);

// Squares and enlarges one record's box in place within a width x height frame.
void SquareFaceBox(FaceResult* face, int width, int height);

// Debugging aids of the frame road, called by nothing in the library.
// Writes image 0 of an 8-bit blob (stride x height x channels bytes) to
// "<prefix><stamp>_<stride>x<height>_0_id_<id>.y"; 0, or -1 when the file
// cannot be written.
int DumpCropBlob(const char* prefix, long long stamp, const hiSVP_BLOB_S* blob, int id);
// Prints a blob's width, height and stride.
void PrintBlobShape(const hiSVP_BLOB_S* blob);
// Writes one line per face, box corners then the five landmarks, to the
// picture's name with its extension replaced by ".box", echoing each line;
// 0, or -1 when the file cannot be written.
int WriteFaceBoxFile(const char* picture, const std::list<FaceResult>& faces);

class NNIE_Extract_Feature : public IFaceMatcherEx {
public:
    NNIE_Extract_Feature();
    ~NNIE_Extract_Feature() override;
    NNIE_Extract_Feature(const NNIE_Extract_Feature&) = delete;
    NNIE_Extract_Feature& operator=(const NNIE_Extract_Feature&) = delete;

    ErrorCode Init(const char* a, const char* b) override;
    const char* Version() override;
    MatcherMode Mode() override;
    int FeatureSize() override;
    int ExtractFeature(const Img_Packed* image, const Img_Rect* rect, FeatureResult* out, int size) override;
    int Reserved(int a, int b, int c) override;
    int Compare(const FaceFeature* a, const FaceFeature* b) override;
    int LastError() override;
    ErrorCode Init(const char* key, const char* value, const char* model_path) override;
    const char* SDKVersion() override;
    uint32_t AlgVersion() override;
    int ExtractFeature(const Img_Frame* frame, std::list<FaceResult>* faces, FeatureResult* out,
                       unsigned size) override;
    int GetFeatureNorm(const FaceFeature* feature, float* out) override;
    int SetNNIECoreID(int id) override;
    int GetNNIECoreID() override;
    int GetNNIECoreNumber() override;

    void SetMode(MatcherMode mode) { mode_ = mode; }

    // The landmark stage of narrow frames: the boxes whose face probability
    // is above `threshold` go to `kept` with their landmarks. 0, or -1 when a
    // network pass failed. `core` is not used.
    int RunOnet(std::vector<FaceInfo>* boxes, const hiSVP_BLOB_S* frame, double threshold, char stage, int core,
                std::vector<FaceInfo>* kept);
    // Crops boxes start.. of one batch (at most 16) into crops[0..]; index[k]
    // is the box of crop k. A box whose crop cannot be had is left out.
    // Returns the number of crops; *next is the first box of the next batch.
    int CropFaces(int start, int total, std::vector<FaceInfo>* boxes, const hiSVP_BLOB_S* frame,
                  hiSVP_BLOB_S crops[FEATURE_ONET_BATCH], int index[FEATURE_ONET_BATCH], int* next);

    // Whether a loaded model is the network of its place: the feature
    // network's output the one 512-value row the feature reader expects, the
    // O-Net's input and three outputs those the landmark stage reads.
    static bool FeatureNetUsable(const SVP_NNIE_MODEL_S& model);
    static bool OnetUsable(const SVP_NNIE_MODEL_S& model);

private:
    void ReleaseFeatureNet();
    // Releases the blobs and both networks (a failed Init leaves nothing set up).
    void ReleaseNetworks();
    // The feature of the aligned face in buf_blob3 into `entry`'s feature and
    // trailer; false after a network failure, with nothing written.
    bool RunFeatureNet(FeatureEntry* entry, float* squared_length);
    void LandmarkStage(std::list<FaceResult>* faces);
    // One face of the frame road into entry `slot`; false when it failed.
    bool FrameFace(FaceResult* face, FeatureEntry* slot);
    uint32_t TrailerVersion() const;

    int last_error_ = 0;
    bool initialised_ = false;
    uint32_t max_input_num_ = 1;
    hiSVP_NNIE_ONE_SEG_DET_S feature_net_;
    MatcherMode mode_ = MODE_NNIE_DEFAULT;
    hiSVP_BLOB_S buf_blob;
    hiSVP_BLOB_S buf_blob3;
    hiSVP_WK_PARAM_RUNONCE_S onet_;
    int core_id_ = 0;
    std::string model_path;
    uint32_t alg_version_ = 0;
    std::vector<FaceInfo> padded_;
    MTCNN* mtcnn_ = nullptr;
    bool onet_ready_ = false;
};

#endif // NNIE_EXTRACT_FEATURE_H
