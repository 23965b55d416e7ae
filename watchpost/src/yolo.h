#ifndef WATCHPOST_YOLO_H
#define WATCHPOST_YOLO_H

// Decoding of the object detector's YOLOv3 outputs: the layer records the
// network output is copied into, box decoding, per-class suppression.

#include <stdint.h>

#include <vector>

#include "hi_comm_svp.h"

// One decoding layer. Made by make_yolo_layer, released by free_yolo_layer.
struct YOLOV3_LAYER {
    uint32_t batch;
    uint32_t anchor_total;   // pairs in `anchors`
    uint32_t anchor_num;     // anchors of this layer
    uint32_t channels;       // anchor_num x (class_num + 5)
    uint32_t height;
    uint32_t width;
    uint32_t reserved;
    uint32_t out_channels;
    uint32_t out_height;
    uint32_t out_width;
    uint32_t class_num;
    uint32_t output_size;    // height x width x channels
    uint32_t input_size;
    int* mask;               // anchor_num indices into `anchors`
    float* anchors;          // anchor_total (width, height) pairs, network pixels
    float* output;           // batch x output_size
};

// Left, top, width, height.
struct box {
    int32_t x;
    int32_t y;
    int32_t w;
    int32_t h;
};

// One decoded box; the leading group is a `box`.
struct detection {
    int32_t x = 0;
    int32_t y = 0;
    int32_t w = 0;
    int32_t h = 0;
    int32_t score = 0;        // 0-100, set when the result is built
    int32_t label = 0;        // class count when decoded, then the chosen class or -1
    std::vector<float> prob;  // per class
    float obj_score = 0;
    int32_t sort_index = 0;   // class the suppression currently sorts by

    box as_box() const { return box{x, y, w, h}; }
};

YOLOV3_LAYER make_yolo_layer(unsigned batch, unsigned w, unsigned h, unsigned anchor_num, unsigned anchor_total,
                             unsigned class_num, unsigned net_w);
void free_yolo_layer(YOLOV3_LAYER layer);

// Plane a x (class_num + 5) + entry of the anchor that `location` falls in.
int entry_index(YOLOV3_LAYER const& l, int batch, int location, int entry);

// One output blob of Q12 integers into the layer, from channel `first_channel`
// on. Channels, rows and columns beyond either side are left out.
void CopyDataBlob2Layer(hiSVP_BLOB_S* blob, YOLOV3_LAYER* layer, int first_channel);

int yolo_num_detections(YOLOV3_LAYER const& l, float thresh);
int num_detections(std::vector<YOLOV3_LAYER> const& layers, float thresh);

// The box of anchor `n` at cell (column, row) in video pixels, clamped to the
// frame; `out` gets x, y, w, h.
void get_yolo_box(YOLOV3_LAYER const& l, int n, int index, int column, int row, int video_w, int video_h,
                  int net_w, int net_h, detection& out);
void get_yolo_detections(YOLOV3_LAYER const& l, int video_w, int video_h, int net_w, int net_h, float thresh,
                         std::vector<detection>& out);
void fill_network_boxes(std::vector<detection>& out, std::vector<YOLOV3_LAYER> const& layers, int video_w,
                        int video_h, int net_w, int net_h, float thresh);
// Appends the boxes whose objectness exceeds `thresh`; `count` = their number.
void get_network_boxes(std::vector<detection>& out, std::vector<YOLOV3_LAYER> const& layers, int video_w,
                       int video_h, int net_w, int net_h, float thresh, int& count);

float overlap(float x1, float w1, float x2, float w2);
float box_intersection(box a, box b);
float box_union(box a, box b);
float box_iou(box a, box b);

bool nms_comparator(detection const& a, detection const& b);
// Per class: sorts by that class's probability and zeroes it in every later
// box that overlaps a kept one by more than `thresh`.
void do_nms(std::vector<detection>& dets, int total, int classes, float thresh);

// Logistic through the Q12 exponential.
void activate_array(float* values, unsigned n);
void forward_yolo_layer(YOLOV3_LAYER& l);

#endif // WATCHPOST_YOLO_H
