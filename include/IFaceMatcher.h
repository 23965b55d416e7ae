#ifndef IFACE_MATCHER_H
#define IFACE_MATCHER_H

// Face features of Likeness: the interface the camera's host application
// drives, the records it receives, and the factory pair. The order of the
// virtual operations is part of the binary interface: never reorder, insert
// or remove one. Stored features come back to Compare later, so every byte
// position of FaceFeature and FeatureResult is fixed.
// Caller guarantees: one thread at a time per extractor; extractors on other
// threads may run at once (they share the loaded models, and their network
// passes take turns with Visage's). Compare reads nothing of the extractor.
//
// The models are the process's: the first Init that finds usable ones loads
// them, and they stay loaded until the process ends. Every later Init, of
// any extractor, uses them whatever its own directory holds: on a directory
// without model files (or one that does not exist, its path within 84
// characters) it returns 0, and its alg_config is still read from its own
// directory (missing: last error 3).
//
// Last error (LastError()): 1 frame call before Init, 2 memory or network
// set-up failed, 3 alg_config missing (Init still succeeds), 4 output buffer
// too small, 100 refused picture format or frame, 102 no face, 103 crop or
// network failure, or a feature without the magic. A call that succeeds
// leaves it as it was (it is never cleared): read it only after a failure.
//
// Plane order of pictures: hand Likeness BGR pictures (IMG_PACKED_BGR). The
// feature network takes the aligned face as planes R, G, B, the order the
// frame road uses and the bundled network was trained in; a BGR picture
// reaches it in that order, an RGB picture as B, G, R. Both find the same
// face, but the RGB feature is off (on the test photographs a cosine of
// 0.97 against the BGR one; more on other faces), and BGR pictures agree
// better with frames of the same face. imread returns RGB: swap bytes 0
// and 2 of each pixel first.
//
// Compare scores int(cosine x 100) + 25, limited to 0..100: orthogonal
// features score 25, a cosine of 0.75 or more 100. A guide, not a promise:
// on the project's test photographs (three people, ten variants each: crop,
// scale, rotation, light, JPEG, noise) the bundled network gave BGR pictures
// of the same person 100, of different people 21..45; frames 73..100 and
// 25..64; a picture against a frame 68..100 and 20..65.

#include <stddef.h>
#include <stdint.h>

#include <list>

#include "img_types.h"
#include "zyl_export.h"

typedef int ErrorCode;

// Optional search rectangle of the picture road, in picture pixels.
typedef struct Img_Rect {
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
} Img_Rect;

enum { FACE_FEATURE_DIM = 512 };
constexpr uint32_t FEATURE_MAGIC = 20180818;        // trailer[7] of every FaceFeature
constexpr uint32_t FEATURE_RESULT_MAGIC = 20190107; // header magic of FeatureResult
// Version written when alg_config gave none; such a feature compares with any.
constexpr uint32_t FEATURE_VERSION_UNKNOWN = 0x1000001;

// A unit-length feature with its trailer: [0] the squared length of the raw
// network output (float bits), [1..5] zero, [6] algorithm version, [7] magic.
typedef struct FaceFeature {
    float feature[FACE_FEATURE_DIM];
    uint32_t trailer[8];
} FaceFeature;

// One face of a FeatureResult. The record's bytes 72..75 hold the same
// squared length as the feature's trailer[0].
typedef struct FeatureEntry {
    FaceResult face;
    FaceFeature feature;
} FeatureEntry;

// Output of both extraction calls: a header, then `count` packed entries.
typedef struct FeatureResult {
    uint32_t magic;
    uint32_t reserved0;
    uint32_t count;
    uint32_t reserved1;
    FeatureEntry entries[1]; // really `count` of them; the host sizes the buffer
} FeatureResult;

static_assert(sizeof(FaceResult) == 100, "FaceResult is 100 bytes");
static_assert(sizeof(Img_Rect) == 16, "Img_Rect is 16 bytes");
static_assert(sizeof(FaceFeature) == 2080, "FaceFeature is 2080 bytes");
static_assert(offsetof(FaceFeature, trailer) == 2048, "trailer follows the 512 floats");
static_assert(sizeof(FeatureEntry) == 2180, "entry stride is FeatureSize() + 100");
static_assert(offsetof(FeatureEntry, feature) == 100, "feature follows the face record");
static_assert(offsetof(FeatureResult, count) == 8, "count at byte 8");
static_assert(offsetof(FeatureResult, entries) == 16, "entries start at byte 16");

class ZYL_EXPORT IFaceMatcher {
public:
    // Values accepted by Create; the mode has no further effect.
    enum MatcherMode : uint32_t {
        MODE_NNIE_DEFAULT = 0x80000001u,
        MODE_NNIE_1 = 0x80010001u,
        MODE_NNIE_2 = 0x80020001u,
        MODE_NNIE_3 = 0x80030001u,
        MODE_NNIE_4 = 0x80040001u,
        MODE_NNIE_5 = 0x08005001u,
        MODE_CPU = 4u,
    };

    virtual ~IFaceMatcher() = 0;
    // Obsolete form; refuses with 3. Use IFaceMatcherEx's three-argument Init.
    virtual ErrorCode Init(const char* a, const char* b) = 0;
    // "1.0.28".
    virtual const char* Version() = 0;
    // The mode given to Create.
    virtual MatcherMode Mode() = 0;
    // Byte size of one FaceFeature.
    virtual int FeatureSize() = 0;
    // Feature of the largest face of a picture, searched in `rect` when not
    // null (the same search as Visage's DoDetectLargestFace); 1 when one
    // entry was written, else 0. The entry's face record carries only the
    // detection score and the squared length (bytes 72..75), no box or
    // landmarks. Errors: 4 `size` below 2196, 100 format (or a null
    // picture), 102 no face, 103 network failure; before Init it returns 0
    // and sets nothing.
    // Caller guarantees: `out` has room for `size` bytes, at least 16 + 2180.
    virtual int ExtractFeature(const Img_Packed* image, const Img_Rect* rect, FeatureResult* out, int size) = 0;
    // Does nothing; 0.
    virtual int Reserved(int a, int b, int c) = 0;
    // Similarity 0..100 (above), or -1 when the trailers do not allow a
    // comparison or either pointer is null. Needs no Init.
    virtual int Compare(const FaceFeature* a, const FaceFeature* b) = 0;
    // The last error (above); 0 until a call sets it.
    virtual int LastError() = 0;
};

class ZYL_EXPORT IFaceMatcherEx : public IFaceMatcher {
public:
    IFaceMatcherEx();
    ~IFaceMatcherEx() override;

    // Sets the extractor up from the model files in `model_path` (at most 84
    // characters) and reads its alg_config. `key` may name a raw planar file
    // preloaded into the frame input; `value` is unused. 0 (also without
    // alg_config: last error 3), or 2 (last error 2) when memory or the
    // networks cannot be set up: the model files missing or not the expected
    // networks while no earlier Init of the process has loaded them (above),
    // or the path too long. After a 2 a later Init may succeed. A second Init
    // after a successful one does nothing and returns 0 (the directory and
    // alg_config of the first stay).
    virtual ErrorCode Init(const char* key, const char* value, const char* model_path) = 0;
    // "1.0.18_Dec 21 2019_10:27:00".
    virtual const char* SDKVersion() = 0;
    // The algorithm version every feature of this extractor carries: the
    // hexadecimal number that starts the first line of alg_config, as Init
    // read it. Blanks, a sign and "0x" may lead and anything may follow the
    // digits; only the first 255 characters of the line are read; a number
    // of more than 32 bits reads as ffffffff, a negative one modulo 2^32.
    // When there is none (no Init yet, no file, an empty file, a first line
    // that does not start with a number, or the number 0) it prints "read
    // alg version error." and returns FEATURE_VERSION_UNKNOWN.
    virtual uint32_t AlgVersion() = 0;
    // Features of every face of `faces` in a video frame, one entry per face
    // that got one. Returns 0 when the last face got its feature (or the list
    // is empty), 1 when it failed or the frame is refused (last error 100,
    // count 0). 0 with last error 1 before Init, 4 when `size` is below 16 +
    // 2180 per face (the buffer cleared). A face lost to a failure sets 2 or
    // 103 and the others go on. Frames narrower than 1080 pixels run the
    // landmark stage first and replace the list with the faces it accepts. A
    // frame is refused unless width and height are even and not 0, both
    // strides are at least the width, each plane (luma stride x height,
    // chroma stride x height / 2) has nonzero addresses and lies in media
    // memory (a video-buffer block is too) that its virtual address maps in
    // this process at its physical address (the block's own mapping, one of
    // HI_MPI_SYS_Mmap or any other), and (width rounded up to 16) x height is
    // at most 1920 x 1088.
    // Caller guarantees: `faces` is the list Visage filled for this frame, and
    // `out` has room for `size` bytes, at least 16 + 2180 per face.
    virtual int ExtractFeature(const Img_Frame* frame, std::list<FaceResult>* faces, FeatureResult* out,
                               unsigned size) = 0;
    // The squared raw length stored in a feature; 0, or -1 with last error
    // 103 without the magic.
    virtual int GetFeatureNorm(const FaceFeature* feature, float* out) = 0;
    // The accelerator core is always 0: SetNNIECoreID keeps 0 whatever `id`
    // and returns 0, GetNNIECoreID returns 0, GetNNIECoreNumber 2.
    virtual int SetNNIECoreID(int id) = 0;
    virtual int GetNNIECoreID() = 0;
    virtual int GetNNIECoreNumber() = 0;

    using IFaceMatcher::ExtractFeature;
    using IFaceMatcher::Init;
};

// An extractor for one of the accepted modes, not yet initialised; null for any other mode.
// It is an IFaceMatcherEx: static_cast to reach the three-argument Init and the frame calls.
ZYL_EXPORT IFaceMatcher* Create(IFaceMatcher::MatcherMode mode);
// Deletes the extractor and sets the pointer to null; nothing else for null
// (it prints its line in both cases).
ZYL_EXPORT void Destroy(IFaceMatcher*& matcher);

#endif // IFACE_MATCHER_H
