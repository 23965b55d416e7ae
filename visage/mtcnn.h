#ifndef VISAGE_MTCNN_H
#define VISAGE_MTCNN_H

// MTCNN face cascade on the CPU: P-Net proposes boxes over a scale pyramid,
// R-Net and O-Net reject and refine them on 24x24 and 48x48 crops, O-Net also
// places five landmarks. The three networks are built into the library.
//
// Pictures are ncnn::Mat of three float planes (R, G, B) holding 0-255, as
// ncnn::Mat::from_pixels makes them; coordinates are pixels of that Mat.

#include <cstdint>
#include <vector>

#include "net.h"

struct Bbox {
    float score;     // face probability of the last stage that kept the box
    int32_t x1;
    int32_t y1;
    int32_t x2;      // exclusive: a crop takes columns x1 .. x2 - 1
    int32_t y2;      // exclusive: a crop takes rows y1 .. y2 - 1
    float area;      // (x2 - x1) * (y2 - y1)
    float landmarks[10];  // five x, then five y; zero until O-Net sets them
    float regression[4];  // corner offsets as fractions of the box's width and height
};

// A region of DetectInRegions, in picture pixels; right and bottom exclusive.
struct MtcnnRegion {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
};

// True when a's score is smaller than b's.
bool CompareBboxScore(Bbox a, Bbox b);

// Sets rows y1 .. y2 - 1, columns x1 .. x2 - 1 of every channel to value;
// does nothing unless 0 <= x1 <= x2 <= width and 0 <= y1 <= y2 <= height.
void FillMatRect(ncnn::Mat& m, float value, int x1, int y1, int x2, int y2);

class MTCNN {
public:
    MTCNN();
    ~MTCNN();
    MTCNN(const MTCNN&) = delete;
    MTCNN& operator=(const MTCNN&) = delete;

    void SetThresholds(float p, float r, float o);
    void SetMinFaceSize(int size);
    int GetMinFaceSize();
    // The picture calls' settings: pictures larger than 512 pixels either way
    // look for faces from 120 pixels with stricter thresholds, smaller ones
    // from 40.
    void UsePictureSettings(int width, int height);

    // Appends the faces of the picture, smallest faces first, and stops once
    // faces holds six or more. Each face found is blanked (set to 0) in the
    // picture, which shares its pixels with the caller's Mat.
    void DetectByScale(ncnn::Mat& image, std::vector<Bbox>& faces);
    // Zeroes *face, then copies into it the best face of the largest scale
    // that has one; a score of 0 means no face.
    void DetectLargestFace(ncnn::Mat& image, Bbox* face);
    // Both searches on packed pixels read in place, with the same results as
    // on the planes they stand for; the caller's pixels are not changed.
    void DetectByScale(const ncnn::PixelRows& picture, std::vector<Bbox>& faces);
    void DetectLargestFace(const ncnn::PixelRows& picture, Bbox* face);

    // Further searches, one P-Net pass over a pre-reduced picture.
    void Detect(ncnn::Mat& image, std::vector<Bbox>& faces);
    void DetectDownscaled(ncnn::Mat& image, std::vector<Bbox>& faces);
    void DetectInRegions(ncnn::Mat& image, std::vector<Bbox>& faces, const std::vector<MtcnnRegion>& regions);

protected:
    enum { kNmsMin = 1, kNmsUnion = 2 };

    // Boxes of P-Net cells whose face probability exceeds threshold[0].
    void GenerateCandidates(const ncnn::Mat& prob, const ncnn::Mat& reg, std::vector<Bbox>& out, float scale);
    // Greedy suppression; the list ends sorted from the highest score down.
    void Nms(std::vector<Bbox>& boxes, float overlap, int mode);
    // Applies the regression, squares and clamps each box.
    void RefineBoxes(std::vector<Bbox>& boxes, int height, int width);
    void RunPNet();
    void RunRNet();
    void RunONet();

    // Pyramid scales from the largest (smallest faces) down. small_picture_rule
    // lets a picture shorter than min_face still be searched at one scale.
    std::vector<float> PyramidScales(bool small_picture_rule) const;
    // One scale of the cascade; true when onet_boxes holds faces afterwards.
    bool DetectScale(float scale);
    // R-Net and O-Net on the suppressed pnet_boxes; true when faces remain.
    bool RunLaterStages();
    void ForwardPNet(const ncnn::Mat& in, ncnn::Mat& prob, ncnn::Mat& reg);
    void SetImage(const ncnn::Mat& img);
    void SetPixels(const ncnn::PixelRows& picture);
    void DropPicture();
    void SearchScales(std::vector<Bbox>& faces);
    void SearchLargest(Bbox* face);
    // The part x1 .. x2 - 1, y1 .. y2 - 1 of the picture resized to w x h;
    // empty when the part is not inside the picture.
    void ResizePart(int x1, int y1, int x2, int y2, ncnn::Mat& out, int w, int h);
    // The pixels of box, resized to side x side and normalised for a network.
    void CropInput(const Bbox& box, int side, ncnn::Mat& in);
    // Sets the box's pixels to 0 in the picture searched.
    void BlankFace(const Bbox& box);

    ncnn::Net pnet;
    ncnn::Net rnet;
    ncnn::Net onet;
    ncnn::Mat image;
    // The packed picture when rows is set, else image is searched; a blanked
    // row's pointer moves into blanked_rows.
    ncnn::PixelRows pixels;
    std::vector<const unsigned char*> pixel_rows;
    std::vector<unsigned char> blanked_rows;
    ncnn::Mat scaled_image;
    float nms_threshold[3];
    float threshold[3];
    float mean[3];
    float norm[3];
    int32_t min_det_size;
    std::vector<Bbox> pnet_boxes;
    std::vector<Bbox> rnet_boxes;
    std::vector<Bbox> onet_boxes;
    int32_t img_w;
    int32_t img_h;
    int32_t min_face;
    float factor;
};

#endif // VISAGE_MTCNN_H
