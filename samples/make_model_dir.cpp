// Writes a model directory for Visage or Watchpost on the accelerator
// stand-in:
//   make_visage_model_dir <dir> [x1,y1,x2,y2[,score]]...
//       detection network replaying the given face boxes (network pixels of
//       the 320x180 input; none by default), the trained O-Net, the
//       landmark-score network and the hallway delta;
//   make_watchpost_model_dir <dir>
//       the object detector's test network, which replays a person and a car
//       on landscape frames and a bicycle on portrait ones.

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "objdet_models.h"
#include "visage_models.h"

#ifdef ZV_MAKE_VISAGE
namespace {

bool ParseBox(const char* text, visage_models::NetFace* face)
{
    face->score = 0.95f;
    const int n = std::sscanf(text, "%f,%f,%f,%f,%f", &face->x1, &face->y1, &face->x2, &face->y2, &face->score);
    return n >= 4 && face->x2 > face->x1 && face->y2 > face->y1;
}

} // namespace
#endif

int main(int argc, char** argv)
{
#ifdef ZV_MAKE_VISAGE
    const char* usage = "usage: %s <model directory> [x1,y1,x2,y2[,score]]...\n"
                        "  face boxes the detection network replays, in pixels of its 320x180 input;\n"
                        "  score 0-1, 0.95 when left out\n";
    const int max_args = argc;
#else
    const char* usage = "usage: %s <model directory>\n";
    const int max_args = 2;
#endif
    if (argc < 2 || argc > max_args) {
        std::fprintf(stderr, usage, argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        std::fprintf(stderr, "cannot create %s\n", dir.c_str());
        return 1;
    }
#ifdef ZV_MAKE_VISAGE
    std::vector<visage_models::NetFace> faces;
    for (int i = 2; i < argc; ++i) {
        visage_models::NetFace f{};
        if (!ParseBox(argv[i], &f)) {
            std::fprintf(stderr, "not a box: %s\n", argv[i]);
            return 2;
        }
        faces.push_back(f);
    }
    const std::string error = visage_models::WriteModelDir(dir, faces, {});
    const char* what = "Visage";
#else
    const std::string error = objdet_models::WriteStandardModelDir(dir);
    const char* what = "Watchpost";
#endif
    if (!error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::printf("%s model directory: %s\n", what, dir.c_str());
    return 0;
}
