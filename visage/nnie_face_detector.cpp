/*
 * Implements the NNIE face detector that the Create and Destroy factory functions hand out. Init
 * builds the MTCNN cascade, the NNIE_SFD frame pipeline and one SORT tracker, and DoDetect runs
 * the pipeline on a video frame and turns its boxes into FaceResult records. A frame whose time
 * stamp falls within the reuse window of the previous frame may take the pipeline's cached boxes
 * instead of a fresh detection. That choice uses a process-wide per-channel time stamp store
 * together with the detector's own m_prevReuse. Per-face scores are filled only where the matching
 * entry of m_param is non-zero, and SetParam changes only the entries the mask enables. Release
 * undoes Init and runs both before a second set-up and in the destructor.
 */
#include "nnie_face_detector.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <new>

#include "zylnnie.h"

namespace {

// SetParam may change only the entries that are non-zero here, which are 1, 3 and 4; kDefaultParam
// switches on entries 3 and 4.
const FaceDetParam kDefaultMask = {{0, 1, 0, 1, 1, 0, 0, 0, 0}};
const FaceDetParam kDefaultParam = {{0, 0, 0, 1, 1, 0, 0, 0, 0}};

// Time stamp of the last frame per channel, shared by the process (so by
// every detector, on whatever thread drives it); `seen` tells a first frame
// from one whose time stamp happens to be small.
struct LastFrame {
    uint64_t pts;
    bool seen;
};
// Guards g_lastFrame; the reader and the writer copy the whole record under it, so pts and seen
// always match each other.
std::mutex g_lastFrameLock;
// Static storage starts zeroed, so every channel begins with seen false.
LastFrame g_lastFrame[VISAGE_CHANNELS];

// The channel must be below VISAGE_CHANNELS; the index is not checked.
LastFrame ReadLastFrame(int channel)
{
    std::lock_guard<std::mutex> lock(g_lastFrameLock);
    return g_lastFrame[channel];
}

void StoreLastFrame(int channel, uint64_t pts)
{
    std::lock_guard<std::mutex> lock(g_lastFrameLock);
    g_lastFrame[channel] = LastFrame{pts, true};
}

} // namespace

IFaceDetector::~IFaceDetector()
{
    std::cout << "~~IFaceDetector\n";
}

IFaceDetectorEx::IFaceDetectorEx() {}

IFaceDetectorEx::~IFaceDetectorEx() {}

// Only the eight codes in kModes are accepted; any other mode, or a failed allocation, gives
// nullptr. The accepted code is stored unchanged, so Mode() later returns it.
IFaceDetector* Create(IFaceDetector::DetectorMode mode)
{
    std::printf("---will create Class IFaceDetector...\n");
    static const uint32_t kModes[] = {0x80000001u, 0x80010001u, 0x80030001u, 0x80040001u,
                                      0x08005001u, 1u,          0x80020001u, 2u};
    for (uint32_t accepted : kModes) {
        if (uint32_t(mode) == accepted) {
            NNIE_FaceDetector* detector = new (std::nothrow) NNIE_FaceDetector();
            if (detector != nullptr)
                detector->SetMode(int(mode));
            return detector;
        }
    }
    return nullptr;
}

// Takes the pointer by reference so the caller's copy is cleared after deletion; a null pointer
// returns at once, so a second call on the same variable does nothing.
void Destroy(IFaceDetector*& detector)
{
    if (detector == nullptr)
        return;
    delete detector;
    detector = nullptr;
    std::printf("----test0\n");
    std::printf("----test01\n");
}

// Treats (pose, face_w) as a point in a plane. Four corners a1..a4 carry score heights z and span
// pose 30..100 and width 100..320. Each diagonal splits that quadrilateral into two triangles. The
// result is the average of the heights, at the query point, of the planes of the two triangles
// picked by the side tests. Points outside the quadrilateral are extrapolated on those planes.
// Example: pose 30 and width 100 is corner a1, which both planes pass through, so the score is 50.
float SizePoseScore(int face_w, int pose)
{
    struct P {
        float x, y, z;
    };
    const P a1 = {30, 100, 50}, a2 = {100, 100, 80}, a3 = {100, 320, 100}, a4 = {30, 320, 60};
    const float qx = float(pose), qy = float(face_w);
    // Signed value telling on which side of the line through a and b the point (x, y) lies. A
    // point on the line gives 0, and two points on the same side give a product of at least zero.
    auto side = [](float x, float y, const P& a, const P& b) {
        return (b.y - a.y) * x + (a.x - b.x) * y + (b.x * a.y - a.x * b.y);
    };
    // Height at the query point of the plane through p1, p2 and p3, taken from the plane's normal
    // (A, B, C) and offset D. A plane nearly parallel to z (|C| tiny) gives 0.
    auto height = [&](const P& p1, const P& p2, const P& p3) {
        const float A = (p2.y - p1.y) * (p3.z - p1.z) - (p2.z - p1.z) * (p3.y - p1.y);
        const float B = (p2.z - p1.z) * (p3.x - p1.x) - (p2.x - p1.x) * (p3.z - p1.z);
        const float C = (p2.x - p1.x) * (p3.y - p1.y) - (p2.y - p1.y) * (p3.x - p1.x);
        const float D = -(A * p1.x + B * p1.y + C * p1.z);
        return std::fabs(C) > 0.0001f ? (-A * qx - B * qy - D) / C : 0.f;
    };
    // Of the two triangles on the a1–a3 diagonal, takes the one with a4 if the query lies on a4's
    // side of the diagonal or on it, and otherwise the one with a2.
    const float z1 = side(qx, qy, a1, a3) * side(a4.x, a4.y, a1, a3) >= 0 ? height(a1, a3, a4) : height(a1, a3, a2);
    // The same choice on the a4–a2 diagonal, between the triangle with a1 and the one with a3.
    const float z2 = side(qx, qy, a4, a2) * side(a1.x, a1.y, a4, a2) >= 0 ? height(a4, a2, a1) : height(a4, a2, a3);
    return (z1 + z2) / 2;
}

uint8_t ScorePercent(float score)
{
    const float percent = score * 100.0f; // in float: 0.29f gives 29, as in double it would give 28
    if (!(percent > 0.0f))
        return 0; // NaN too
    // Percentages of 100 or more cap at 100; below that the float is truncated, so 0.999 gives 99.
    return percent >= 100.0f ? 100 : uint8_t(percent);
}

// Differences are taken in 64 bits, and the float distance goes through SvpSaturateInt and is then
// capped at 32767 to fit int16_t. Example: landmarks (100, 50) and (160, 130) give dx = -60 and dy
// = -80, so the distance is 100.
int16_t EyeDistance(const FaceResult& r)
{
    const int64_t dx = int64_t(r.landmarks[0][0]) - r.landmarks[1][0];
    const int64_t dy = int64_t(r.landmarks[0][1]) - r.landmarks[1][1];
    const float d = std::sqrt(float(dx * dx + dy * dy));
    return int16_t(std::min(SvpSaturateInt(d), 32767));
}

// Copies size, pixel format, the three plane strides and addresses, the crop offsets and the time
// stamp; every other field of `video` is left as it was. The pixel format value is cast across
// without translation.
void FrameToVideoFrame(const Img_Frame* frame, VIDEO_FRAME_INFO_S* video)
{
    VIDEO_FRAME_S& v = video->stVFrame;
    v.u32Width = frame->u32Width;
    v.u32Height = frame->u32Height;
    v.enPixelFormat = PIXEL_FORMAT_E(frame->enPixelFormat);
    for (int i = 0; i < 3; ++i) {
        v.u32Stride[i] = frame->u32Stride[i];
        v.u64PhyAddr[i] = frame->u64PhyAddr[i];
        v.u64VirAddr[i] = frame->u64VirAddr[i];
    }
    v.s16OffsetTop = frame->s16OffsetTop;
    v.s16OffsetBottom = frame->s16OffsetBottom;
    v.s16OffsetLeft = frame->s16OffsetLeft;
    v.s16OffsetRight = frame->s16OffsetRight;
    v.u64PTS = frame->u64PTS;
}

NNIE_FaceDetector::NNIE_FaceDetector()
    : m_sfd(nullptr), m_lastError(0), m_initialised(0), m_mode(0), m_tracking(), m_coreId(0), m_mtcnn(nullptr),
      m_trackers(), m_trackerCount(0), m_paramMask(), m_param(), m_reuse(0), m_prevReuse()
{
}

NNIE_FaceDetector::~NNIE_FaceDetector()
{
    std::printf("~~~~NNIE_FaceDetector.\n");
    Release();
}

// Each step clears its pointer or count, so a repeated call finds nothing left to free. The
// tracker loop relies on m_trackerCount counting only the trackers actually created.
void NNIE_FaceDetector::Release()
{
    if (m_sfd != nullptr) {
        m_sfd->Deinit();
        delete m_sfd;
        m_sfd = nullptr;
    }
    delete m_mtcnn;
    m_mtcnn = nullptr;
    // Assigning an empty vector releases the rows' storage, which clear() would keep.
    m_rows = std::vector<const unsigned char*>();
    for (int i = 0; i < m_trackerCount; ++i) {
        delete m_trackers[i];
        m_trackers[i] = nullptr;
    }
    m_trackerCount = 0;
    m_initialised = 0;
}

// This two-argument form sets nothing up and always returns 3; only the three-argument form
// prepares the detector.
ErrorCode NNIE_FaceDetector::Init(const char*, const char*)
{
    std::puts("---init error,please init class use api:\n\nErrorCode Init(const char* key, const char* value,const "
              "char* model_path)\n");
    return 3;
}

// The value argument is ignored, while key and model_path go to NNIE_SFD::Init. A failed
// allocation returns FACE_ERR_NOMEM with everything released. A failed frame pipeline also returns
// FACE_ERR_NOMEM, but the detector is still marked initialised.
ErrorCode NNIE_FaceDetector::Init(const char* key, const char* /*value*/, const char* model_path)
{
    print_zylnnie_version();
    std::printf("---detector wk version:%s\n", VISAGE_DETECTOR_WK_VERSION);
    std::printf("---SDKVersion:%s,AlgVersion:0x%x, at %s,%s\n", SDKVersion(), AlgVersion(), __DATE__, __TIME__);
    Release(); // a second Init replaces the first set-up

    m_mtcnn = new (std::nothrow) MTCNN();
    if (m_mtcnn == nullptr) {
        m_lastError = FACE_ERR_NOMEM;
        return FACE_ERR_NOMEM;
    }
    m_mtcnn->SetThresholds(0.8f, 0.8f, 0.6f);

    m_sfd = new (std::nothrow) NNIE_SFD();
    if (m_sfd == nullptr) {
        m_lastError = FACE_ERR_NOMEM;
        std::puts("new class NNIE_SFD failed.");
        Release();
        return FACE_ERR_NOMEM;
    }
    // Without the frame pipeline (its model files missing, say) the detector
    // still serves pictures, which need only the cascade; Init says so with 2
    // and frame calls are refused.
    ErrorCode result = 0;
    if (m_sfd->Init(key, model_path, m_coreId) != 0) {
        delete m_sfd;
        m_sfd = nullptr;
        m_lastError = FACE_ERR_NOMEM;
        result = FACE_ERR_NOMEM;
    }

    // One tracker is made. At the first failed allocation, m_trackerCount is set to the number
    // built so far, so that Release frees only those.
    m_trackerCount = 1;
    for (int i = 0; i < m_trackerCount; ++i) {
        m_trackers[i] = new (std::nothrow) SORT();
        if (m_trackers[i] == nullptr) {
            m_lastError = FACE_ERR_NOMEM;
            std::puts("new class tracker failed.");
            m_trackerCount = i;
            Release();
            return FACE_ERR_NOMEM;
        }
        // Tracking starts switched off; EnableTracker(1) turns it on for channel 0.
        EnableTracker(0);
    }
    // Parameters return to their defaults on every Init, so values set through SetParam do not
    // survive a second Init.
    m_paramMask = kDefaultMask;
    m_param = kDefaultParam;
    m_initialised = 1;
    return result;
}

const char* NNIE_FaceDetector::Version()
{
    return VISAGE_VERSION;
}

const char* NNIE_FaceDetector::SDKVersion()
{
    return VISAGE_VERSION;
}

int NNIE_FaceDetector::AlgVersion()
{
    return 0;
}

int NNIE_FaceDetector::Mode()
{
    return m_mode;
}

int NNIE_FaceDetector::LastError()
{
    return m_lastError;
}

// Returns -1 while no tracker exists (before Init, after Release or after a failed tracker
// allocation). Otherwise it sets channel 0's flag, which DoDetect reads.
int NNIE_FaceDetector::EnableTracker(int on)
{
    if (m_trackerCount <= 0)
        return -1;
    m_tracking[0] = on;
    return 0;
}

// The channel argument is ignored: channel 0's tracker is the one reset.
int NNIE_FaceDetector::TrackReset(int)
{
    if (m_trackerCount <= 0)
        return -1;
    m_trackers[0]->reset();
    return 0;
}

int NNIE_FaceDetector::SetNNIECoreID(int)
{
    m_coreId = 0; // the face libraries share core 0 under one lock
    return 0;
}

int NNIE_FaceDetector::GetNNIECoreID()
{
    return m_coreId;
}

int NNIE_FaceDetector::GetNNIECoreNumber()
{
    return 2;
}

int NNIE_FaceDetector::SetReserved1(int)
{
    return 0;
}
int NNIE_FaceDetector::GetReserved1()
{
    return 0;
}
int NNIE_FaceDetector::SetReserved2(int)
{
    return 0;
}
int NNIE_FaceDetector::GetReserved2()
{
    return 0;
}
int NNIE_FaceDetector::SetReserved3(int)
{
    return 0;
}
int NNIE_FaceDetector::GetReserved3()
{
    return 0;
}

// Entries whose mask value is zero keep their current value, so a caller may pass a full record
// and only the enabled entries change.
int NNIE_FaceDetector::SetParam(const FaceDetParam* p)
{
    if (p == nullptr)
        return -1;
    for (int i = 0; i < 9; ++i) {
        if (m_paramMask.param[i] != 0)
            m_param.param[i] = p->param[i];
    }
    return 0;
}

int NNIE_FaceDetector::GetParam(FaceDetParam* p)
{
    if (p == nullptr)
        return -1;
    *p = m_param;
    return 0;
}

int NNIE_FaceDetector::GetParamMask(FaceDetParam* p)
{
    if (p == nullptr)
        return -1;
    *p = m_paramMask;
    return 0;
}

// Returns the number of records put in `faces`; problems are reported through LastError, and a
// refused call returns 0. The reserved argument is ignored, and the reuse state always comes from
// channel 0.
int NNIE_FaceDetector::DoDetect(const Img_Frame* frame, int, std::list<FaceResult>& faces)
{
    faces.clear();
    if (!m_initialised || frame == nullptr) {
        m_lastError = FACE_ERR_NOT_READY_OR_NO_FACE;
        return 0;
    }
    // The first frame of the process has nothing to reuse.
    const LastFrame last = ReadLastFrame(0);
    // Unsigned subtraction: a time stamp older than the stored one wraps to a huge value and so
    // never counts as within the window. Example: a stored 1,000,000 µs and this frame at
    // 1,040,000 µs give 40,000, inside 44999.
    const uint64_t since = frame->u64PTS - last.pts;
    // A reuse is refused right after a reused frame, so at most every other frame skips the
    // detection network.
    const int reuse = last.seen && since <= VISAGE_REUSE_WINDOW_US && m_prevReuse[0] != 1 ? 1 : 0;
    m_reuse = reuse;

    if (m_sfd != nullptr) {
        // Cleared first, so that afterwards the flag tells whether this frame's Detect switched
        // orientation.
        m_sfd->mode_changed = 0;
        std::vector<FaceInfo> boxes;
        if (m_sfd->Detect(frame, m_coreId, reuse, boxes) < 0)
            m_lastError = FACE_ERR_FORMAT; // a frame the kernels must not read: sizes, strides or planes
        // A face lost to memory, or a frame lost to a switch of orientation
        // whose network could not be set up, is no "no face".
        if (m_sfd->CropMemoryFailed() || !m_sfd->DetectionReady())
            m_lastError = FACE_ERR_NOMEM;
        const bool tracking = m_trackerCount > 0 && m_tracking[0] != 0;
        // A switch of orientation changes the detection network, so the tracker's history from the
        // old network is dropped.
        if (m_sfd->mode_changed && tracking)
            m_trackers[0]->reset();
        // Narrow frames keep the pipeline's boxes unsquared and without landmarks;
        // NNIE_SFD::Detect returns its raw detection boxes for them.
        const bool narrow = frame->u32Width < SFD_WIDE_FRAME;
        if (!boxes.empty()) {
            // SquareBoxes also lowers the score of boxes within 10 pixels of the frame's edges,
            // and this happens before det_score is taken below.
            if (!narrow)
                SquareBoxes(boxes, int(frame->u32Width), int(frame->u32Height));
            for (size_t i = 0; i < boxes.size(); ++i) {
                const FaceInfo& b = boxes[i];
                FaceResult r;
                // Zeroing first leaves each score that was not requested at 0, and the landmarks
                // too on narrow frames.
                std::memset(&r, 0, sizeof r);
                // The id is the position in this frame's list, given before any tracking.
                r.id = int(i);
                r.x = SvpSaturateInt(b.x1);
                r.y = SvpSaturateInt(b.y1);
                r.w = SvpSaturateInt(b.x2 - b.x1);
                r.h = SvpSaturateInt(b.y2 - b.y1);
                if (!narrow) {
                    for (int k = 0; k < 5; ++k) {
                        r.landmarks[k][0] = SvpSaturateInt(b.landmark_x[k]);
                        r.landmarks[k][1] = SvpSaturateInt(b.landmark_y[k]);
                    }
                }
                if (m_param.param[FACE_PARAM_DET_SCORE] != 0)
                    r.det_score = ScorePercent(b.score);
                if (m_param.param[FACE_PARAM_POSE_SCORE] != 0) {
                    r.pose_score = ScorePercent(b.pose_est_score);
                    // Uses the already rounded pose percent and the saturated box width.
                    r.size_pose_score = SizePoseScore(r.w, r.pose_score);
                }
                if (m_param.param[FACE_PARAM_EYE_DISTANCE] != 0)
                    r.eye_distance = EyeDistance(r);
                faces.push_back(r);
            }
        }
        std::printf("---find faces:%d\n", int(faces.size()));
        if (tracking)
            m_trackers[0]->track_faces(faces);
    } else {
        m_lastError = FACE_ERR_NOMEM; // set up for pictures only
    }
    // The cap comes after tracking, so the tracker sees every detection.
    if (faces.size() > VISAGE_MAX_FACES)
        faces.resize(VISAGE_MAX_FACES);
    // Stored on every call that passed the readiness check, even without a pipeline, so the next
    // frame's reuse choice follows this one.
    StoreLastFrame(0, frame->u64PTS);
    m_prevReuse[0] = reuse;
    return int(faces.size());
}
