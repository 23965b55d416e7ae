// The MTCNN cascade on a 640x480 and a 1920x1080 picture made of the test
// photographs, single-threaded, with the thresholds the face libraries use.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "img_decode.h"
#include "mat.h"
#include "mtcnn.h"

namespace {

ncnn::Mat LoadPhoto(const char* name)
{
    const std::string path = std::string(ZV_SOURCE_DIR) + "/tests/data/" + name;
    IMAGE_* img = imread(path.c_str());
    ncnn::Mat m;
    if (img && img->data && img->channels == 3)
        m = ncnn::Mat::from_pixels(img->data, ncnn::Mat::PIXEL_RGB, img->width, img->height);
    free_img(img);
    if (m.empty()) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(1);
    }
    return m;
}

// The two photographs side by side, scaled to the picture's height, repeated
// until the width is filled: a few real faces among real backgrounds.
ncnn::Mat MakePicture(int w, int h)
{
    const ncnn::Mat photos[2] = {LoadPhoto("grace_hopper.jpg"), LoadPhoto("astronaut.png")};
    ncnn::Mat picture(w, h, 3);
    int x = 0;
    for (int k = 0; x < w; ++k) {
        const ncnn::Mat& photo = photos[k % 2];
        ncnn::Mat scaled;
        ncnn::resize_bilinear(photo, scaled, photo.w * h / photo.h, h);
        const int span = std::min(scaled.w, w - x);
        for (int q = 0; q < 3; ++q)
            for (int y = 0; y < h; ++y)
                std::memcpy(picture.channel(q).row(y) + x, scaled.channel(q).row(y), sizeof(float) * span);
        x += span;
    }
    return picture;
}

const ncnn::Mat& Picture(int index)
{
    static const ncnn::Mat pictures[2] = {MakePicture(640, 480), MakePicture(1920, 1080)};
    return pictures[index];
}

void Configure(MTCNN& mtcnn, const ncnn::Mat& picture, int min_face)
{
    mtcnn.UsePictureSettings(picture.w, picture.h);
    mtcnn.SetMinFaceSize(min_face);
}

// args: picture (0 = 640x480, 1 = 1920x1080), minimum face
void BM_DetectByScale(benchmark::State& state)
{
    const ncnn::Mat& picture = Picture(int(state.range(0)));
    MTCNN mtcnn;
    Configure(mtcnn, picture, int(state.range(1)));
    size_t faces_found = 0;
    ncnn::Mat work = picture.clone();
    for (auto _ : state) {
        // The search blanks the faces it finds: start each run from the picture.
        state.PauseTiming();
        std::memcpy(work.data, picture.data, picture.total() * sizeof(float));
        std::vector<Bbox> faces;
        state.ResumeTiming();
        mtcnn.DetectByScale(work, faces);
        faces_found = faces.size();
    }
    state.counters["faces"] = double(faces_found);
}

void BM_DetectLargestFace(benchmark::State& state)
{
    ncnn::Mat picture = Picture(int(state.range(0)));
    MTCNN mtcnn;
    Configure(mtcnn, picture, int(state.range(1)));
    float score = 0;
    for (auto _ : state) {
        Bbox face;
        mtcnn.DetectLargestFace(picture, &face);
        score = face.score;
    }
    state.counters["score"] = score;
}

void Sizes(benchmark::internal::Benchmark* b)
{
    for (int picture : {0, 1})
        for (int min_face : {40, 120})
            b->Args({picture, min_face});
    b->ArgNames({"picture", "min_face"})->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_DetectByScale)->Apply(Sizes);
BENCHMARK(BM_DetectLargestFace)->Apply(Sizes);

} // namespace

BENCHMARK_MAIN();
