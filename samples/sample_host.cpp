// The sample host: drives libVisage.so the way a camera's host application
// does. Pictures go through the CPU cascade and come out as annotated JPEGs;
// video frames made from the same photographs go through the NNIE pipeline on
// the accelerator stand-in, and their face records are printed.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "IFaceDetector.h"
#include "img_decode.h"
#include "mpp_testing.h"
#include "visage_models.h"
#include "zylnnie.h"

namespace {

using visage_models::NetFace;
using visage_models::YvuFrame;

struct Photo {
    const char* file;
    int frame_x, frame_y; // where it goes in the 1920x1080 frame
};
const Photo kPhotos[] = {{"astronaut.png", 300, 284}, {"grace_hopper.jpg", 1100, 240}};

// Colours as the drawing helpers take them: lowest byte into channel 0 (R).
constexpr int kColourBox = 0x00FF00;   // green
constexpr int kColourPoint = 0x0000FF; // red

struct DetectorDeleter {
    void operator()(IFaceDetector* d) const
    {
        IFaceDetector* p = d;
        Destroy(p);
    }
};
using DetectorPtr = std::unique_ptr<IFaceDetector, DetectorDeleter>;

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

bool MakeDir(const std::string& path)
{
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    return !ec;
}

// Picture calls: every face and the largest face of each photograph, drawn
// into a copy that is written as "<name>_faces.jpg". Returns the largest
// faces, in photograph order (zero records where none was found).
std::vector<FaceResult> RunPictures(IFaceDetectorEx* d, const std::string& data_dir, const std::string& out_dir,
                                    std::vector<IMAGE_*>& photos)
{
    std::vector<FaceResult> largest;
    for (const Photo& p : kPhotos) {
        const std::string path = data_dir + "/" + p.file;
        IMAGE_* img = imread(path.c_str());
        photos.push_back(img);
        FaceResult best = {};
        if (img->data == nullptr || img->channels != 3) {
            std::fprintf(stderr, "sample: cannot read %s as an RGB picture\n", path.c_str());
            largest.push_back(best);
            continue;
        }
        Img_Packed packed = {IMG_PACKED_RGB, img->width, img->height, img->data};
        std::list<FaceResult> faces;
        const int n = d->DoDetect(&packed, nullptr, faces);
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
        name = out_dir + "/" + name.substr(0, name.find('.')) + "_faces.jpg";
        if (imwrite(name.c_str(), drawn))
            std::printf("  wrote %s\n", name.c_str());
        else
            std::fprintf(stderr, "sample: cannot write %s\n", name.c_str());
        free_img(drawn);
    }
    return largest;
}

// Copies packed RGB pixels into an RGB canvas at (x, y).
void Blit(std::vector<uint8_t>& canvas, int cw, const IMAGE_* img, int x, int y)
{
    for (int j = 0; j < img->height; ++j)
        std::memcpy(&canvas[(size_t(y + j) * cw + x) * 3], img->data + size_t(j) * img->width * 3,
                    size_t(img->width) * 3);
}

} // namespace

int main(int argc, char** argv)
{
    std::string data_dir = "samples/data";
    std::string out_dir = "out";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--data") == 0)
            data_dir = argv[i + 1];
        else if (std::strcmp(argv[i], "--out") == 0)
            out_dir = argv[i + 1];
    }
    print_zylnnie_version();
    std::printf("sample data: %s, output: %s\n", data_dir.c_str(), out_dir.c_str());
    const std::string model_dir = out_dir + "/visage_models";
    if (!MakeDir(model_dir)) {
        std::fprintf(stderr, "sample: cannot create %s\n", model_dir.c_str());
        return 1;
    }

    // 1. Pictures, on the CPU cascade. Init needs the model directory even
    //    though pictures do not use it: a first one without faces serves.
    std::string error = visage_models::WriteModelDir(model_dir, {}, {});
    if (!error.empty()) {
        std::fprintf(stderr, "sample: %s\n", error.c_str());
        return 1;
    }
    std::vector<IMAGE_*> photos;
    std::vector<FaceResult> largest;
    {
        DetectorPtr holder;
        IFaceDetectorEx* d = NewDetector(holder, model_dir);
        if (d == nullptr)
            return 1;
        largest = RunPictures(d, data_dir, out_dir, photos);
    }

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
        return 1;
    }
    const int fw = 1920, fh = 1080;
    std::vector<uint8_t> canvas(size_t(fw) * fh * 3, 110);
    for (size_t i = 0; i < photos.size(); ++i) {
        if (photos[i]->data != nullptr && photos[i]->channels == 3)
            Blit(canvas, fw, photos[i], kPhotos[i].frame_x, kPhotos[i].frame_y);
    }
    {
        DetectorPtr holder;
        IFaceDetectorEx* d = NewDetector(holder, model_dir);
        if (d == nullptr)
            return 1;
        d->EnableTracker(1);
        FaceDetParam param = {{0, 1, 0, 1, 1, 0, 0, 0, 0}}; // eye distance on as well
        d->SetParam(&param);
        std::list<FaceResult> faces;
        // Two frames 40 ms apart (the second reuses the detection), then the
        // same scene at 960x540, where no landmark stage runs.
        struct Step {
            int w, h;
            uint64_t pts;
        };
        const Step steps[] = {{fw, fh, 1000000}, {fw, fh, 1040000}, {fw / 2, fh / 2, 1100000}};
        std::list<FaceResult> full_frame;
        for (const Step& s : steps) {
            if (s.w != fw)
                d->TrackReset(0); // a new stream size: earlier tracks do not carry over
            YvuFrame frame(s.w, s.h, s.pts);
            if (!frame.ok()) {
                std::fprintf(stderr, "sample: no media memory for a frame\n");
                return 1;
            }
            const int step = fw / s.w;
            std::vector<uint8_t> row(size_t(s.w) * 3);
            for (int y = 0; y < s.h; ++y) {
                for (int x = 0; x < s.w; ++x)
                    std::memcpy(&row[size_t(x) * 3], &canvas[(size_t(y * step) * fw + size_t(x * step)) * 3], 3);
                frame.Paint(row.data(), s.w, 1, 0, y);
            }
            const int n = d->DoDetect(&frame.frame, 0, faces);
            std::printf("frame %dx%d at %llu us: %d face(s)\n", s.w, s.h, static_cast<unsigned long long>(s.pts), n);
            for (const FaceResult& r : faces)
                PrintRecord("  DoDetect", r);
            if (s.w == fw && full_frame.empty())
                full_frame = faces;
        }
        IMAGE_ scene = {canvas.data(), fh, fw, 3};
        for (const FaceResult& r : full_frame)
            Annotate(&scene, r, true);
        const std::string name = out_dir + "/frame_faces.jpg";
        if (imwrite(name.c_str(), &scene))
            std::printf("  wrote %s\n", name.c_str());
    }
    for (IMAGE_* img : photos)
        free_img(img);
    std::printf("media memory blocks left at exit: %zu\n", mpp_testing::LiveBlockCount());
    return 0;
}
