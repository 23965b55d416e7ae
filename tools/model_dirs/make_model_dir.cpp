// The commands that write a model directory for a library on the
// accelerator stand-in; the build picks the library with ZV_MODEL_DIR_KIND:
//   make_visage_model_dir <dir> [x1,y1,x2,y2[,score]]...
//       detection network replaying the given face boxes (network pixels of
//       the 320x180 input; none by default), the trained O-Net, the
//       landmark-score network and the hallway delta;
//   make_likeness_model_dir <dir>
//       the trained feature network, the trained O-Net and alg_config;
//   make_watchpost_model_dir <dir>
//       the object detector's test network, which replays a person and a car
//       on landscape frames and a bicycle on portrait ones.

#include <cstdio>
#include <string>
#include <vector>

#include "likeness_model_dir.h"
#include "model_files.h"
#include "objdet_models.h"
#include "visage_models.h"

#define ZV_KIND_VISAGE 1
#define ZV_KIND_LIKENESS 2
#define ZV_KIND_WATCHPOST 3

namespace {

#if ZV_MODEL_DIR_KIND == ZV_KIND_VISAGE
const char kWhat[] = "Visage";
const char kUsage[] = "usage: %s <model directory> [x1,y1,x2,y2[,score]]...\n"
                      "  face boxes the detection network replays, in pixels "
                      "of its 320x180 input;\n"
                      "  score 0-1, 0.95 when left out\n";
const bool kTakesBoxes = true;

bool ParseBox(const char *text, visage_models::NetFace *face) {
  face->score = 0.95f;
  const int n = std::sscanf(text, "%f,%f,%f,%f,%f", &face->x1, &face->y1,
                            &face->x2, &face->y2, &face->score);
  return n >= 4 && face->x2 > face->x1 && face->y2 > face->y1;
}

// Empty, or what failed; *bad_argument for a box that does not parse.
std::string Write(const std::string &dir, int argc, char **argv,
                  bool *bad_argument) {
  std::vector<visage_models::NetFace> faces;
  for (int i = 2; i < argc; ++i) {
    visage_models::NetFace f{};
    if (!ParseBox(argv[i], &f)) {
      *bad_argument = true;
      return std::string("not a box: ") + argv[i];
    }
    faces.push_back(f);
  }
  return visage_models::WriteModelDir(dir, faces, {});
}
#elif ZV_MODEL_DIR_KIND == ZV_KIND_LIKENESS
const char kWhat[] = "Likeness";
const char kUsage[] = "usage: %s <model directory>\n";
const bool kTakesBoxes = false;

std::string Write(const std::string &dir, int, char **, bool *) {
  return likeness_model_dir::WriteModelDir(dir);
}
#elif ZV_MODEL_DIR_KIND == ZV_KIND_WATCHPOST
const char kWhat[] = "Watchpost";
const char kUsage[] = "usage: %s <model directory>\n";
const bool kTakesBoxes = false;

std::string Write(const std::string &dir, int, char **, bool *) {
  return objdet_models::WriteStandardModelDir(dir);
}
#else
#error "ZV_MODEL_DIR_KIND names no library"
#endif

} // namespace

int main(int argc, char **argv) {
  if (argc < 2 || (argc > 2 && !kTakesBoxes)) {
    std::fprintf(stderr, kUsage, argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  if (!model_files::MakeDir(dir)) {
    std::fprintf(stderr, "cannot create %s\n", dir.c_str());
    return 1;
  }
  bool bad_argument = false;
  const std::string error = Write(dir, argc, argv, &bad_argument);
  if (!error.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return bad_argument ? 2 : 1;
  }
  std::printf("%s model directory: %s\n", kWhat, dir.c_str());
  return 0;
}
