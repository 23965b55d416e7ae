#ifndef TESTS_MTCNN_PROBE_H
#define TESTS_MTCNN_PROBE_H

#include <string>

#include "img_decode.h"
#include "mat.h"
#include "mtcnn.h"

// Opens the cascade's internal steps and state to the tests.
struct MtcnnProbe : MTCNN {
    using MTCNN::GenerateCandidates;
    using MTCNN::Nms;
    using MTCNN::PyramidScales;
    using MTCNN::RefineBoxes;
    using MTCNN::RunLaterStages;
    using MTCNN::RunONet;
    using MTCNN::RunRNet;
    using MTCNN::onet_boxes;
    using MTCNN::pnet_boxes;
    using MTCNN::rnet_boxes;
    using MTCNN::SetImage;
    using MTCNN::kNmsMin;
    using MTCNN::kNmsUnion;
    using MTCNN::image;
    using MTCNN::threshold;
};

inline std::string TestDataPath(const char* name)
{
    return std::string(ZV_SOURCE_DIR) + "/tests/data/" + name;
}

// A committed test picture as the callers hand it to the cascade.
inline ncnn::Mat LoadPicture(const char* name)
{
    IMAGE_* img = imread(TestDataPath(name).c_str());
    ncnn::Mat m;
    if (img && img->data && img->channels == 3)
        m = ncnn::Mat::from_pixels(img->data, ncnn::Mat::PIXEL_RGB, img->width, img->height);
    free_img(img);
    return m;
}

#endif // TESTS_MTCNN_PROBE_H
