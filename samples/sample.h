#ifndef SAMPLE_H
#define SAMPLE_H

// The sample host's parts: each drives one library the way a camera host
// does and adds what it saw to the summary.

#include <string>

namespace sample {

struct Summary {
    int picture_faces = 0;
    int frame_faces = 0;
    int features = 0;
    int scores = 0;
    int objects = 0;
    int events = 0;
    std::string feature_network;
};

struct Paths {
    std::string data; // the bundled photographs
    std::string out;  // pictures and model directories
};

// Visage on the photographs and on video frames made of them, then Likeness
// on every face found. False when a library cannot be set up.
bool RunFaces(const Paths& paths, Summary& summary);
// The object detector with its test network on a few video frames.
bool RunObjects(const Paths& paths, Summary& summary);
// The analytics engine on a short synthetic video with three rules.
bool RunAnalytics(const Paths& paths, Summary& summary);

// Creates a folder and its parents; false when it cannot.
bool MakeDir(const std::string& path);

} // namespace sample

#endif // SAMPLE_H
