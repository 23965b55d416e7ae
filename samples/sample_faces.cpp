// Visage and Likeness as a camera host drives them. Pictures go through the
// CPU cascade and come out as annotated JPEGs; video frames made from the
// same photographs go through the NNIE pipeline on the accelerator stand-in;
// then Likeness turns every face found into a feature and compares them all.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "IFaceDetector.h"
#include "IFaceMatcher.h"
#include "img_decode.h"
#include "likeness_model_dir.h"
#include "sample.h"
#include "sample_draw.h"
#include "visage_models.h"

namespace sample {

namespace {

using visage_models::NetFace;
using visage_models::YvuFrame;

struct Photo {
    const char* file;
    int frame_x, frame_y; // where it goes in the 1920x1080 frame
};
const Photo kPhotos[] = {{"astronaut.png", 300, 284}, {"grace_hopper.jpg", 1100, 240}};
constexpr int kFrameW = 1920, kFrameH = 1080;

// Colours as the drawing helpers take them: lowest byte into channel 0 (R).
constexpr int kColourBox = 0x00FF00;   // green
constexpr int kColourPoint = 0x0000FF; // red

template <class T> struct DestroyDeleter {
    void operator()(T* p) const { Destroy(p); }
};
using DetectorPtr = std::unique_ptr<IFaceDetector, DestroyDeleter<IFaceDetector>>;
using MatcherPtr = std::unique_ptr<IFaceMatcher, DestroyDeleter<IFaceMatcher>>;

IFaceDetectorEx* NewDetector(DetectorPtr& holder, const std::string& model_dir)
{
    holder.reset(Create(IFaceDetector::MODE_NNIE_DEFAULT));
    if (holder == nullptr)
        return nullptr;
    IFaceDetectorEx* d = static_cast<IFaceDetectorEx*>(holder.get());
    if (d->Init(nullptr, nullptr, model_dir.c_str()) != 0) {
        std::fprintf(stderr, "sample: detector Init failed on %s (last error %d)\n", model_dir.c_str(),
                     d->LastError());
        holder.reset();
        return nullptr;
    }
    return d;
}

void PrintRecord(const char* where, const FaceResult& r)
{
    std::printf("%s: id %d box (%d, %d, %d x %d) score %u pose %u size-pose %.1f eyes %d landmarks", where, r.id, r.x,
                r.y, r.w, r.h, r.det_score, r.pose_score, double(r.size_pose_score), r.eye_distance);
    for (int k = 0; k < 5; ++k)
        std::printf(" (%d, %d)", r.landmarks[k][0], r.landmarks[k][1]);
    std::printf("\n");
}

void Annotate(IMAGE_* image, const FaceResult& r, bool landmarks)
{
    img_draw_box(image, r.x, r.y, r.x + r.w, r.y + r.h, kColourBox, 2);
    if (!landmarks)
        return;
    for (int k = 0; k < 5; ++k)
        img_draw_point(image, r.landmarks[k][0], r.landmarks[k][1], 3, kColourPoint);
}

struct Photos {
    std::vector<IMAGE_*> images;
    ~Photos()
    {
        for (IMAGE_* img : images)
            free_img(img);
    }
    bool usable(size_t i) const { return images[i]->data != nullptr && images[i]->channels == 3; }
};

// Picture calls: every face and the largest face of each photograph, drawn
// into a copy that is written as "<name>_faces.jpg". Returns the largest
// faces, in photograph order (zero records where none was found).
std::vector<FaceResult> RunPictures(IFaceDetectorEx* d, const Paths& paths, Photos& photos, Summary& summary)
{
    std::vector<FaceResult> largest;
    for (const Photo& p : kPhotos) {
        const std::string path = paths.data + "/" + p.file;
        IMAGE_* img = imread(path.c_str());
        photos.images.push_back(img);
        FaceResult best = {};
        if (!photos.usable(photos.images.size() - 1)) {
            std::fprintf(stderr, "sample: cannot read %s as an RGB picture\n", path.c_str());
            largest.push_back(best);
            continue;
        }
        Img_Packed packed = {IMG_PACKED_RGB, img->width, img->height, img->data};
        std::list<FaceResult> faces;
        const int n = d->DoDetect(&packed, nullptr, faces);
        summary.picture_faces += n;
        std::printf("picture %s (%dx%d): %d face(s)\n", p.file, img->width, img->height, n);
        for (const FaceResult& r : faces)
            PrintRecord("  DoDetect", r);
        if (d->DoDetectLargestFace(&packed, nullptr, &best) == 1)
            PrintRecord("  DoDetectLargestFace", best);
        largest.push_back(best);

        IMAGE_* drawn = imcopy_deep(img);
        for (const FaceResult& r : faces)
            Annotate(drawn, r, true);
        std::string name = p.file;
        name = paths.out + "/" + name.substr(0, name.find('.')) + "_faces.jpg";
        if (imwrite(name.c_str(), drawn))
            std::printf("  wrote %s\n", name.c_str());
        else
            std::fprintf(stderr, "sample: cannot write %s\n", name.c_str());
        free_img(drawn);
    }
    return largest;
}

// One face of the comparison: where its feature came from and its crop.
struct Face {
    std::string label;
    FaceFeature feature;
    Canvas crop{112, 112, Rgb{0, 0, 0}};
};

void Crop(Canvas& crop, const uint8_t* rgb, int w, int h, int x, int y, int size)
{
    x = std::max(0, std::min(x, w - 1));
    y = std::max(0, std::min(y, h - 1));
    size = std::max(1, std::min(size, std::min(w - x, h - y)));
    for (int j = 0; j < 112; ++j)
        for (int i = 0; i < 112; ++i) {
            const uint8_t* s = rgb + (size_t(y + j * size / 112) * size_t(w) + size_t(x + i * size / 112)) * 3;
            crop.Fill(i, j, 1, 1, Rgb{s[0], s[1], s[2]});
        }
}

Rgb ScoreColour(int score)
{
    if (score < 0)
        return Rgb{90, 90, 90};
    if (score >= 70)
        return Rgb{40, 150, 60};
    if (score >= 40)
        return Rgb{190, 160, 30};
    return Rgb{170, 50, 40};
}

// The Compare table of every pair, printed and drawn.
void CompareAll(IFaceMatcher* m, const std::vector<Face>& faces, const Paths& paths, Summary& summary)
{
    const int n = int(faces.size());
    std::printf("Compare scores (0-100; -1 when the trailers do not match):\n%-26s", "");
    for (int j = 0; j < n; ++j)
        std::printf(" %6d", j);
    std::printf("\n");
    const int cell = 120, head = 128;
    Canvas table(head + n * cell, head + n * cell + 48, Rgb{30, 30, 30});
    for (int i = 0; i < n; ++i) {
        table.Paste(faces[size_t(i)].crop, 8, head + i * cell + 4, 112, 112);
        table.Paste(faces[size_t(i)].crop, head + i * cell + 4, 8, 112, 112);
        table.Text(12, head + i * cell + 8, std::to_string(i), Rgb{255, 255, 255}, 2);
        table.Text(head + i * cell + 8, 12, std::to_string(i), Rgb{255, 255, 255}, 2);
        std::printf("%d %-24s", i, faces[size_t(i)].label.c_str());
        for (int j = 0; j < n; ++j) {
            const int score = m->Compare(&faces[size_t(i)].feature, &faces[size_t(j)].feature);
            ++summary.scores;
            std::printf(" %6d", score);
            table.Fill(head + j * cell + 2, head + i * cell + 2, cell - 4, cell - 4, ScoreColour(score));
            table.Text(head + j * cell + 30, head + i * cell + 50, std::to_string(score), Rgb{255, 255, 255}, 4);
        }
        std::printf("\n");
    }
    table.Text(8, head + n * cell + 10, "COMPARE SCORES 0-100", Rgb{255, 255, 255}, 2);
    table.Text(8, head + n * cell + 32, summary.feature_network, Rgb{255, 255, 255}, 1);
    const std::string name = paths.out + "/likeness_scores.png";
    if (table.Write(name))
        std::printf("  wrote %s\n", name.c_str());
}

// Features of the largest face of each photograph (picture road) and of
// every face of the video frame (frame road), then their comparison.
bool RunLikeness(const Paths& paths, const Photos& photos, const std::vector<FaceResult>& largest,
                 const YvuFrame& frame, const std::list<FaceResult>& frame_faces, const std::vector<uint8_t>& canvas,
                 Summary& summary)
{
    // The directory the build target likeness_model_dir makes; written here
    // through the same code so the sample runs from any folder.
    const std::string model_dir = paths.out + "/likeness_models";
    const std::string error = likeness_model_dir::WriteModelDir(model_dir);
    if (!error.empty()) {
        std::fprintf(stderr, "sample: %s\n", error.c_str());
        return false;
    }
    summary.feature_network = "trained MobileFaceNet (192 of the 512 values)";
    std::printf("likeness: model directory %s, feature network: %s\n", model_dir.c_str(),
                summary.feature_network.c_str());
    MatcherPtr holder(Create(IFaceMatcher::MODE_NNIE_DEFAULT));
    IFaceMatcherEx* m = static_cast<IFaceMatcherEx*>(holder.get());
    if (m == nullptr || m->Init(nullptr, nullptr, model_dir.c_str()) != 0) {
        std::fprintf(stderr, "sample: feature extractor Init failed on %s\n", model_dir.c_str());
        return false;
    }
    std::printf("  algorithm version %#x, feature size %d bytes\n", m->AlgVersion(), m->FeatureSize());

    std::vector<Face> faces;
    // The output buffer: a 16-byte header and 2180 bytes per face.
    // operator new aligns the vector's storage for any record.
    std::vector<uint8_t> buffer(16 + sizeof(FeatureEntry) * 8);
    FeatureResult* out = static_cast<FeatureResult*>(static_cast<void*>(buffer.data()));
    auto entry = [&](uint32_t i) { return static_cast<const FeatureEntry*>(static_cast<void*>(buffer.data() + 16)) + i; };
    for (size_t i = 0; i < photos.images.size(); ++i) {
        if (!photos.usable(i))
            continue;
        const IMAGE_* img = photos.images[i];
        // Likeness takes pictures as BGR, the plane order of its frame road
        // and of its network; imread gives RGB.
        std::vector<unsigned char> bgr(img->data, img->data + size_t(img->width) * size_t(img->height) * 3);
        for (size_t k = 0; k < bgr.size(); k += 3)
            std::swap(bgr[k], bgr[k + 2]);
        Img_Packed packed = {IMG_PACKED_BGR, img->width, img->height, bgr.data()};
        // The picture road returns 1 when it wrote a feature.
        if (m->ExtractFeature(&packed, nullptr, out, int(buffer.size())) != 1) {
            std::printf("  %s: no feature (last error %d)\n", kPhotos[i].file, m->LastError());
            continue;
        }
        Face f;
        f.label = std::string(kPhotos[i].file) + " picture";
        f.feature = entry(0)->feature;
        const FaceResult& r = largest[i];
        Crop(f.crop, img->data, img->width, img->height, r.x, r.y, std::max(r.w, r.h));
        faces.push_back(f);
    }
    std::list<FaceResult> list = frame_faces;
    // The frame road returns 0 when the last face got its feature.
    const int rc = m->ExtractFeature(&frame.frame, &list, out, unsigned(buffer.size()));
    std::printf("  frame road: %d, %u feature(s)\n", rc, out->magic == FEATURE_RESULT_MAGIC ? out->count : 0u);
    for (uint32_t i = 0; out->magic == FEATURE_RESULT_MAGIC && i < out->count; ++i) {
        Face f;
        const FaceResult& r = entry(i)->face;
        f.label = "frame face " + std::to_string(r.id);
        f.feature = entry(i)->feature;
        Crop(f.crop, canvas.data(), kFrameW, kFrameH, r.x, r.y, std::max(r.w, r.h));
        faces.push_back(f);
    }
    for (size_t i = 0; i < faces.size(); ++i) {
        float norm = 0;
        m->GetFeatureNorm(&faces[i].feature, &norm);
        std::printf("  feature %zu (%s): squared raw length %.3f, version %#x, first values %.4f %.4f %.4f\n", i,
                    faces[i].label.c_str(), double(norm), faces[i].feature.trailer[6],
                    double(faces[i].feature.feature[0]), double(faces[i].feature.feature[1]),
                    double(faces[i].feature.feature[2]));
    }
    summary.features = int(faces.size());
    CompareAll(m, faces, paths, summary);
    return true;
}

} // namespace

bool MakeDir(const std::string& path)
{
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    return !ec;
}

bool RunFaces(const Paths& paths, Summary& summary)
{
    const std::string model_dir = paths.out + "/visage_models";
    if (!MakeDir(model_dir)) {
        std::fprintf(stderr, "sample: cannot create %s\n", model_dir.c_str());
        return false;
    }

    // 1. Pictures, on the CPU cascade. Init needs the model directory even
    //    though pictures do not use it: a first one without faces serves.
    std::string error = visage_models::WriteModelDir(model_dir, {}, {});
    if (!error.empty()) {
        std::fprintf(stderr, "sample: %s\n", error.c_str());
        return false;
    }
    Photos photos;
    std::vector<FaceResult> largest;
    {
        DetectorPtr holder;
        IFaceDetectorEx* d = NewDetector(holder, model_dir);
        if (d == nullptr)
            return false;
        largest = RunPictures(d, paths, photos, summary);
    }
    for (size_t i = 0; i < photos.images.size(); ++i)
        if (!photos.usable(i))
            return false;

    // 2. Video frames. The stand-in's detection network replays boxes: it is
    //    built to place them where the picture calls found the faces in the
    //    frame. The O-Net runs the trained weights, so the landmarks are real.
    std::vector<NetFace> net_faces;
    for (size_t i = 0; i < largest.size(); ++i) {
        const FaceResult& r = largest[i];
        if (r.w <= 0)
            continue;
        const float x = float(kPhotos[i].frame_x + r.x), y = float(kPhotos[i].frame_y + r.y);
        net_faces.push_back({x / 6, y / 6, (x + float(r.w)) / 6, (y + float(r.h)) / 6, 0.95f - 0.05f * float(i)});
    }
    error = visage_models::WriteModelDir(model_dir, net_faces, {});
    if (!error.empty()) {
        std::fprintf(stderr, "sample: %s\n", error.c_str());
        return false;
    }
    std::vector<uint8_t> canvas(size_t(kFrameW) * kFrameH * 3, 110);
    for (size_t i = 0; i < photos.images.size(); ++i) {
        if (!photos.usable(i))
            continue;
        const IMAGE_* img = photos.images[i];
        for (int j = 0; j < img->height; ++j)
            std::memcpy(&canvas[(size_t(kPhotos[i].frame_y + j) * kFrameW + size_t(kPhotos[i].frame_x)) * 3],
                        img->data + size_t(j) * size_t(img->width) * 3, size_t(img->width) * 3);
    }
    std::unique_ptr<YvuFrame> full; // the first full-size frame, kept for Likeness
    std::list<FaceResult> full_faces;
    {
        DetectorPtr holder;
        IFaceDetectorEx* d = NewDetector(holder, model_dir);
        if (d == nullptr)
            return false;
        d->EnableTracker(1);
        FaceDetParam param = {{0, 1, 0, 1, 1, 0, 0, 0, 0}}; // eye distance on as well
        d->SetParam(&param);
        // Two frames 40 ms apart (the second reuses the detection), then the
        // same scene at 960x540, where no landmark stage runs.
        struct Step {
            int w, h;
            uint64_t pts;
        };
        const Step steps[] = {{kFrameW, kFrameH, 1000000}, {kFrameW, kFrameH, 1040000}, {kFrameW / 2, kFrameH / 2, 1100000}};
        for (const Step& s : steps) {
            if (s.w != kFrameW)
                d->TrackReset(0); // a new stream size: earlier tracks do not carry over
            auto frame = std::make_unique<YvuFrame>(s.w, s.h, s.pts, 110, YvuFrame::kVideoBuffer);
            if (!frame->ok()) {
                std::fprintf(stderr, "sample: no video buffer for a %dx%d frame\n", s.w, s.h);
                return false;
            }
            const int step = kFrameW / s.w;
            std::vector<uint8_t> row(size_t(s.w) * 3);
            for (int y = 0; y < s.h; ++y) {
                for (int x = 0; x < s.w; ++x)
                    std::memcpy(&row[size_t(x) * 3], &canvas[(size_t(y * step) * kFrameW + size_t(x * step)) * 3], 3);
                frame->Paint(row.data(), s.w, 1, 0, y);
            }
            std::list<FaceResult> faces;
            const int n = d->DoDetect(&frame->frame, 0, faces);
            summary.frame_faces += n;
            std::printf("frame %dx%d at %llu us: %d face(s)\n", s.w, s.h, static_cast<unsigned long long>(s.pts), n);
            for (const FaceResult& r : faces)
                PrintRecord("  DoDetect", r);
            if (full == nullptr && s.w == kFrameW) {
                full = std::move(frame);
                full_faces = faces;
            }
        }
        std::vector<uint8_t> drawn = canvas;
        IMAGE_ scene = {drawn.data(), kFrameH, kFrameW, 3};
        for (const FaceResult& r : full_faces)
            Annotate(&scene, r, true);
        const std::string name = paths.out + "/frame_faces.jpg";
        if (imwrite(name.c_str(), &scene))
            std::printf("  wrote %s\n", name.c_str());
    }

    // 3. Likeness on the same faces: the host hands it the frame and the
    //    list Visage filled for it.
    return full != nullptr && RunLikeness(paths, photos, largest, *full, full_faces, canvas, summary);
}

} // namespace sample
