// Identity on real faces with the shipped feature network, through the
// library's exports: realistic variants of one photograph (another crop and
// scale, a few degrees of rotation, brightness and contrast, JPEG quality,
// noise) must score above every pair of different people, on the picture
// road and on the frame road (a frame that holds the photograph).
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include "IFaceMatcher.h"
#include "img_decode.h"
#include "likeness_model_dir.h"
#include "sweep.h"
#include "visage_models.h"

namespace {

// A result buffer as the library's record; operator new aligns the storage.
FeatureResult* AsResult(std::vector<uint8_t>& buf) { return static_cast<FeatureResult*>(static_cast<void*>(buf.data())); }

// Packed RGB.
struct Picture {
    // Pixels are stored row by row, three bytes each, so the pixel (x, y) starts at byte (y*w +
    // x)*3. at() does no bounds check, so callers keep 0 <= x < w and 0 <= y < h.
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
    uint8_t* at(int x, int y) { return rgb.data() + (size_t(y) * w + x) * 3; }
    const uint8_t* at(int x, int y) const { return rgb.data() + (size_t(y) * w + x) * 3; }
};

// Pixel coordinates of a rectangle with (x1, y1) as its top-left corner; its width is x2 - x1 and
// its height is y2 - y1.
struct Box {
    double x1, y1, x2, y2;
};

struct Person {
    const char* file;
    Box face; // where the face is in the photograph
};

// tests/data/README.md says where each photograph comes from.
const Person kPeople[] = {
    {"astronaut.png", {175, 60, 275, 170}},
    {"grace_hopper.jpg", {150, 105, 375, 335}},
    {"camera.png", {172, 98, 258, 196}},
};

// Any load failure returns a Picture with w == 0, and Samples treats that as a failure. This
// covers an image that imread cannot open, one with no pixel data, or one whose channel count is
// neither 1 nor 3.
Picture Load(const std::string& file) {
    Picture p;
    IMAGE_* img = imread((std::string(ZV_SOURCE_DIR) + "/tests/data/" + file).c_str());
    if (img == nullptr) {
        return p;
    }
    if (img->data != nullptr && (img->channels == 1 || img->channels == 3)) {
        p.w = img->width;
        p.h = img->height;
        p.rgb.resize(size_t(p.w) * p.h * 3);
        for (size_t i = 0; i < size_t(p.w) * p.h; ++i) {
            for (int k = 0; k < 3; ++k) {
                // A grey image repeats its one byte in all three channels, so pixel i = 5 reads
                // data[5] three times. A 3-channel image copies data[15 + k] across.
                p.rgb[i * 3 + k] = img->data[i * img->channels + (img->channels == 3 ? k : 0)];
            }
        }
    }
    free_img(img);
    return p;
}

// A similarity transform of the photograph: scale s and rotation `degrees`
// about the face centre, which lands at (cx, cy) of a w x h output; the
// rest is grey. The face box moves with it.
struct Geometry {
    double scale, degrees;
    int w, h;
    double cx, cy;
};

// Works by inverse mapping: each output pixel is traced back to a point in the source and sampled
// bilinearly. An output pixel is left grey when any of the four source pixels it would blend falls
// outside the source.
Picture Warp(const Picture& src, const Box& face, const Geometry& g, Box* moved) {
    Picture out;
    out.w = g.w;
    out.h = g.h;
    out.rgb.assign(size_t(g.w) * g.h * 3, 128);
    const double a = g.degrees * M_PI / 180, c = cos(a), s = sin(a);
    const double fx = (face.x1 + face.x2) / 2, fy = (face.y1 + face.y2) / 2;
    for (int y = 0; y < g.h; ++y) {
        for (int x = 0; x < g.w; ++x) {
            // For "as taken" (scale 1, centre 256,240) on astronaut.png, whose face centre is
            // (225,115), output x = 0 maps to source x = -31. So the left strip of that output
            // stays grey.
            const double dx = (x - g.cx) / g.scale, dy = (y - g.cy) / g.scale;
            // This undoes a rotation by `degrees` around the face centre, so the output shows the
            // source turned by that angle.
            const double sx = fx + c * dx + s * dy, sy = fy - s * dx + c * dy;
            const int x0 = int(floor(sx)), y0 = int(floor(sy));
            // The test needs x0 + 1 < src.w and y0 + 1 < src.h, so all four neighbours read below
            // lie inside the source.
            if (x0 < 0 || y0 < 0 || x0 + 1 >= src.w || y0 + 1 >= src.h) {
                continue;
            }
            const double tx = sx - x0, ty = sy - y0;
            for (int k = 0; k < 3; ++k) {
                const double v = (1 - ty) * ((1 - tx) * src.at(x0, y0)[k] + tx * src.at(x0 + 1, y0)[k]) +
                                 ty * ((1 - tx) * src.at(x0, y0 + 1)[k] + tx * src.at(x0 + 1, y0 + 1)[k]);
                out.at(x, y)[k] = uint8_t(lround(v));
            }
        }
    }
    // The moved box is only scaled and re-centred, never rotated. For grace_hopper.jpg at scale
    // 0.8, its 225-pixel width gives a half width of 90, so the box spans x = 120 to 300 around cx
    // = 210.
    const double hw = (face.x2 - face.x1) / 2 * g.scale, hh = (face.y2 - face.y1) / 2 * g.scale;
    *moved = Box{g.cx - hw, g.cy - hh, g.cx + hw, g.cy + hh};
    return out;
}

// Rounds first, then clamps to 0..255. For example, 300.4 becomes 255 and -3.2 becomes 0.
uint8_t Clamp(double v) { return uint8_t(std::min(255.0, std::max(0.0, std::round(v)))); }

// Contrast scales each byte's distance from mid-grey 128, then brightness is added. With contrast
// 0.8 and brightness 30, a byte of 228 becomes 100*0.8 + 158 = 238. With contrast 1 and brightness
// 0, bytes are unchanged.
void Photometric(Picture* p, double contrast, double brightness) {
    for (uint8_t& v : p->rgb) {
        v = Clamp((v - 128.0) * contrast + 128.0 + brightness);
    }
}

// Independent Gaussian noise is added to every channel byte. The fixed seed makes every run build
// the same noisy picture.
void Noise(Picture* p, double sigma, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> n(0, sigma);
    for (uint8_t& v : p->rgb) {
        v = Clamp(v + n(rng));
    }
}

// stb calls this once per encoded chunk, and each chunk is appended to the vector passed as
// `context`.
void WriteBytes(void* context, void* data, int size) {
    auto* out = static_cast<std::vector<uint8_t>*>(context);
    out->insert(out->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
}

// The picture goes through an in-memory JPEG round trip and the decoded RGB bytes replace the
// pixels. The function returns false if encoding fails, if decoding fails, or if the decoded size
// differs, and in that case the pixels are left as they were.
bool Jpeg(Picture* p, int quality) {
    std::vector<uint8_t> file;
    if (!stbi_write_jpg_to_func(WriteBytes, &file, p->w, p->h, 3, p->rgb.data(), quality)) {
        return false;
    }
    int w = 0, h = 0, n = 0;
    unsigned char* px = stbi_load_from_memory(file.data(), int(file.size()), &w, &h, &n, 3);
    if (px == nullptr || w != p->w || h != p->h) {
        stbi_image_free(px);
        return false;
    }
    memcpy(p->rgb.data(), px, p->rgb.size());
    stbi_image_free(px);
    return true;
}

// A recipe applied in a fixed order in Samples: warp, then photometric change, then noise if noise
// > 0, then JPEG.
struct Variant {
    const char* name;
    Geometry geometry;
    double contrast, brightness, noise;
    int jpeg_quality; // 0: none
};

// Pictures of at most 512x512 pixels, so the picture road looks for faces
// from 40 pixels up.
const Variant kVariants[] = {
    {"as taken", {1.0, 0, 512, 512, 256, 240}, 1, 0, 0, 0},
    {"tight crop", {1.0, 0, 380, 400, 190, 200}, 1, 0, 0, 0},
    {"scaled 0.8", {0.8, 0, 420, 440, 210, 210}, 1, 0, 0, 0},
    {"scaled 1.15", {1.15, 0, 512, 512, 250, 250}, 1, 0, 0, 0},
    {"rotated 6 degrees", {1.0, 6, 512, 512, 256, 240}, 1, 0, 0, 0},
    {"rotated -5 degrees", {1.0, -5, 500, 500, 240, 250}, 1, 0, 0, 0},
    {"brighter, flatter", {1.0, 0, 512, 512, 256, 240}, 0.8, 30, 0, 0},
    {"darker, harder", {1.0, 0, 512, 512, 256, 240}, 1.2, -25, 0, 0},
    {"JPEG quality 30", {1.0, 0, 512, 512, 256, 240}, 1, 0, 0, 30},
    {"noise sigma 6", {0.95, 0, 512, 512, 256, 240}, 1, 0, 6, 0},
};

// `person` indexes kPeople, `variant` points into kVariants, and `face` is the box moved by Warp,
// in the picture's own coordinates.
struct Sample {
    int person;
    const Variant* variant;
    Picture picture;
    Box face;
};

// Under the emulator every third variant (as taken, scaled, photometric,
// noise): still same-face and different-face pairs on both roads.
constexpr size_t kVariantStep = 3;

// Uses the same InSample predicate as Samples, so SetUp can predict how many samples Samples
// should hold.
size_t VariantsInRun() {
    size_t n = 0;
    for (size_t v = 0; v < sizeof(kVariants) / sizeof(kVariants[0]); ++v) {
        n += zv_testing::InSample(v, kVariantStep);
    }
    return n;
}

// Every variant of every person, built once.
const std::vector<Sample>& Samples() {
    // Built once on first use and then cached. Any load or JPEG failure yields an empty vector for
    // the whole run, and SetUp's size assertion then fails every test.
    static const std::vector<Sample> samples = [] {
        std::vector<Sample> all;
        for (int p = 0; p < int(sizeof(kPeople) / sizeof(kPeople[0])); ++p) {
            const Picture photo = Load(kPeople[p].file);
            if (photo.w == 0) {
                return std::vector<Sample>();
            }
            // The seed restarts at 1 for each person, so each person's noisy variants take the
            // same noise sequence.
            unsigned seed = 1;
            for (const Variant& v : kVariants) {
                // The variant's index is recovered from its address within kVariants.
                if (!zv_testing::InSample(size_t(&v - kVariants), kVariantStep)) {
                    continue;
                }
                Sample s{p, &v, Picture(), Box()};
                s.picture = Warp(photo, kPeople[p].face, v.geometry, &s.face);
                Photometric(&s.picture, v.contrast, v.brightness);
                if (v.noise > 0) {
                    Noise(&s.picture, v.noise, seed++);
                }
                if (v.jpeg_quality > 0 && !Jpeg(&s.picture, v.jpeg_quality)) {
                    return std::vector<Sample>();
                }
                all.push_back(std::move(s));
            }
        }
        return all;
    }();
    return samples;
}

// Makes a fresh directory under /tmp and writes the model files into it. error() is empty only if
// both steps succeeded. The destructor removes the three named files and then the directory.
class ModelDir {
public:
    ModelDir() {
        char tmpl[] = "/tmp/likeness_identity.XXXXXX";
        if (mkdtemp(tmpl) != nullptr) {
            path_ = tmpl;
            error_ = likeness_model_dir::WriteModelDir(path_);
        } else {
            error_ = "no scratch directory";
        }
    }
    ~ModelDir() {
        for (const char* f : {likeness_model_dir::kFeatureModelFile, likeness_model_dir::kOnetModelFile,
                              likeness_model_dir::kAlgConfigFile}) {
            remove((path_ + "/" + f).c_str());
        }
        rmdir(path_.c_str());
    }
    const std::string& path() const { return path_; }
    const std::string& error() const { return error_; }

private:
    std::string path_, error_;
};

struct Destroyer {
    void operator()(IFaceMatcher* m) const { Destroy(m); }
};

// The roads read the feature at byte 16 plus the entry's feature offset, so the first 16 bytes
// come before the entry.
enum { kResultBytes = 16 + 2180 };

// `feature` is meaningful only when `ok` is true, that is, when a road got exactly one face.
struct Extracted {
    bool ok = false;
    FaceFeature feature;
};

// One matcher and one model directory are shared by all tests. Setup failures are recorded rather
// than thrown, and SetUp then fails each test on them.
class Identity : public testing::Test {
protected:
    // If the directory cannot be prepared, matcher_ stays null and init_ stays -1. The library's
    // stdout during Init is captured and discarded.
    static void SetUpTestSuite() {
        dir_ = new ModelDir();
        if (!dir_->error().empty()) {
            return;
        }
        matcher_ = Create(IFaceMatcher::MODE_NNIE_DEFAULT);
        testing::internal::CaptureStdout();
        init_ = static_cast<IFaceMatcherEx*>(matcher_)->Init(nullptr, nullptr, dir_->path().c_str());
        testing::internal::GetCapturedStdout();
    }
    static void TearDownTestSuite() {
        if (matcher_ != nullptr) {
            testing::internal::CaptureStdout();
            Destroy(matcher_);
            testing::internal::GetCapturedStdout();
            matcher_ = nullptr;
        }
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        ASSERT_EQ(dir_->error(), "");
        ASSERT_EQ(init_, 0);
        // Three people times the selected variants; with all ten variants selected, that is 30
        // samples.
        ASSERT_EQ(Samples().size(), sizeof(kPeople) / sizeof(kPeople[0]) * VariantsInRun());
    }

    static IFaceMatcherEx* ex() { return static_cast<IFaceMatcherEx*>(matcher_); }

    // The picture road; `bgr` hands the same pixels over as a BGR picture.
    static Extracted FromPicture(const Picture& p, bool bgr = false) {
        Extracted e;
        std::vector<uint8_t> pixels = p.rgb;
        if (bgr) {
            for (size_t i = 0; i < pixels.size(); i += 3) {
                std::swap(pixels[i], pixels[i + 2]);
            }
        }
        Img_Packed image = {bgr ? IMG_PACKED_BGR : IMG_PACKED_RGB, p.w, p.h, pixels.data()};
        std::vector<uint8_t> buf(kResultBytes, 0);
        testing::internal::CaptureStdout();
        const int found = matcher_->ExtractFeature(&image, nullptr, AsResult(buf), int(buf.size()));
        testing::internal::GetCapturedStdout();
        if (found == 1) {
            e.ok = true;
            // The feature is copied out of the byte buffer rather than read in place through a
            // cast.
            memcpy(&e.feature, buf.data() + 16 + offsetof(FeatureEntry, feature), sizeof(FaceFeature));
        }
        return e;
    }

    // The frame road: the picture painted into a narrow frame (so the
    // library's own landmark stage places the points) with its face box.
    static Extracted FromFrame(const Sample& s) {
        Extracted e;
        const int fw = 1024, fh = 720, left = 200, top = 40;
        visage_models::YvuFrame frame(fw, fh, 0);
        // A 512x512 picture needs 712x552 of frame, which fits. Anything larger leaves ok false.
        if (!frame.ok() || s.picture.w + left > fw || s.picture.h + top > fh) {
            return e;
        }
        frame.Paint(s.picture.rgb.data(), s.picture.w, s.picture.h, left, top);
        FaceResult face;
        memset(&face, 0, sizeof face);
        face.x = int(s.face.x1) + left;
        face.y = int(s.face.y1) + top;
        face.w = int(s.face.x2 - s.face.x1);
        face.h = int(s.face.y2 - s.face.y1);
        std::list<FaceResult> faces = {face};
        std::vector<uint8_t> buf(kResultBytes, 0);
        testing::internal::CaptureStdout();
        const int failed =
            ex()->ExtractFeature(&frame.frame, &faces, AsResult(buf), unsigned(buf.size()));
        testing::internal::GetCapturedStdout();
        if (failed == 0 && AsResult(buf)->count == 1) {
            e.ok = true;
            memcpy(&e.feature, buf.data() + 16 + offsetof(FeatureEntry, feature), sizeof(FaceFeature));
        }
        return e;
    }

    // Pairs starts its trackers at 101 and -1, so its labels of the worst and best pairs assume
    // scores within 0..100.
    static int Score(const Extracted& a, const Extracted& b) { return matcher_->Compare(&a.feature, &b.feature); }

    // Every sample through each road, once for all tests (the network is
    // slow in the sanitizer build).
    static const std::vector<Extracted>& PictureFeatures() {
        // Extraction failures are cached as ok == false and are not retried in later tests.
        static const std::vector<Extracted> features = [] {
            std::vector<Extracted> f;
            for (const Sample& s : Samples()) {
                f.push_back(FromPicture(s.picture));
            }
            return f;
        }();
        return features;
    }
    static const std::vector<Extracted>& FrameFeatures() {
        static const std::vector<Extracted> features = [] {
            std::vector<Extracted> f;
            for (const Sample& s : Samples()) {
                f.push_back(FromFrame(s));
            }
            return f;
        }();
        return features;
    }
    // Feature i belongs to Samples()[i], because both feature lists were built in Samples order.
    // The first sample with no feature names the failure.
    static testing::AssertionResult AllExtracted(const std::vector<Extracted>& features) {
        for (size_t i = 0; i < features.size(); ++i) {
            if (!features[i].ok) {
                const Sample& s = Samples()[i];
                return testing::AssertionFailure() << "no feature of " << kPeople[s.person].file << " "
                                                   << s.variant->name;
            }
        }
        return testing::AssertionSuccess();
    }

    static ModelDir* dir_;
    static IFaceMatcher* matcher_;
    static int init_;
};

ModelDir* Identity::dir_ = nullptr;
IFaceMatcher* Identity::matcher_ = nullptr;
int Identity::init_ = -1;

struct Distribution {
    std::vector<int> same, different;
    std::vector<double> same_cos, different_cos; // the cosines under the scores
    std::string worst_same, best_different;
};

// A plain dot product with no normalisation. It equals the cosine only for unit-length features.
double Cosine(const Extracted& a, const Extracted& b) {
    double dot = 0;
    for (int i = 0; i < FACE_FEATURE_DIM; ++i) {
        dot += double(a.feature.feature[i]) * b.feature.feature[i];
    }
    return dot;
}

// Sorts its own copy. For an even count the reported median is the upper middle, so four values
// report index 2.
std::string CosineSummary(std::vector<double> v) {
    if (v.empty()) {
        return "none";
    }
    std::sort(v.begin(), v.end());
    char text[96];
    snprintf(text, sizeof text, "cosine min %.3f, median %.3f, max %.3f", v.front(), v[v.size() / 2], v.back());
    return text;
}

std::string Summary(std::vector<int> v) {
    if (v.empty()) {
        return "none";
    }
    std::sort(v.begin(), v.end());
    char text[96];
    snprintf(text, sizeof text, "%zu pairs, min %d, median %d, max %d", v.size(), v.front(), v[v.size() / 2],
             v.back());
    return text;
}

// Scores of every pair of samples; `a` and `b` are the two roads' features
// (the same vector for one road).
Distribution Pairs(const std::vector<Extracted>& a, const std::vector<Extracted>& b, bool cross,
                   int (*score)(const Extracted&, const Extracted&)) {
    Distribution d;
    const std::vector<Sample>& s = Samples();
    int lowest = 101, highest = -1;
    for (size_t i = 0; i < s.size(); ++i) {
        for (size_t j = cross ? 0 : i + 1; j < s.size(); ++j) {
            if (cross && i == j) {
                continue;
            }
            const int v = score(a[i], b[j]);
            const std::string what = std::string(kPeople[s[i].person].file) + " " + s[i].variant->name + " / " +
                                     kPeople[s[j].person].file + " " + s[j].variant->name;
            if (s[i].person == s[j].person) {
                d.same.push_back(v);
                d.same_cos.push_back(Cosine(a[i], b[j]));
                // The comparison is strict, so among equal scores the first pair met keeps the
                // label.
                if (v < lowest) {
                    lowest = v;
                    d.worst_same = what;
                }
            } else {
                d.different.push_back(v);
                d.different_cos.push_back(Cosine(a[i], b[j]));
                if (v > highest) {
                    highest = v;
                    d.best_different = what;
                }
            }
        }
    }
    return d;
}

// An ASSERT here returns only from this helper. The test passes only if the lowest same-face score
// is strictly above the highest different-face score; a tie fails.
void ExpectSeparated(const Distribution& d, const char* road) {
    ASSERT_FALSE(d.same.empty());
    ASSERT_FALSE(d.different.empty());
    const int worst_same = *std::min_element(d.same.begin(), d.same.end());
    const int best_different = *std::max_element(d.different.begin(), d.different.end());
    printf("%s: same face %s (%s); different faces %s (%s)\n", road, Summary(d.same).c_str(),
           CosineSummary(d.same_cos).c_str(), Summary(d.different).c_str(), CosineSummary(d.different_cos).c_str());
    printf("  lowest same: %s; highest different: %s\n", d.worst_same.c_str(), d.best_different.c_str());
    EXPECT_GT(worst_same, best_different) << road << ": lowest same-face pair " << d.worst_same
                                          << ", highest different-face pair " << d.best_different;
}

TEST_F(Identity, SameFaceScoresAboveDifferentFacesOnThePictureRoad) {
    const std::vector<Extracted>& features = PictureFeatures();
    // Pairing is skipped unless every sample yielded a feature, since a missing feature's bytes
    // are not meaningful.
    ASSERT_TRUE(AllExtracted(features));
    ExpectSeparated(Pairs(features, features, false, Score), "picture road");
}

TEST_F(Identity, SameFaceScoresAboveDifferentFacesOnTheFrameRoad) {
    const std::vector<Extracted>& features = FrameFeatures();
    ASSERT_TRUE(AllExtracted(features));
    ExpectSeparated(Pairs(features, features, false, Score), "frame road");
}

// A face enrolled from a picture is recognised in a frame: each picture-road
// feature against every frame-road feature of other variants.
TEST_F(Identity, PictureAndFrameRoadsAgree) {
    // Both caches must be complete before any picture feature is scored against a frame feature.
    ASSERT_TRUE(AllExtracted(PictureFeatures()));
    ASSERT_TRUE(AllExtracted(FrameFeatures()));
    ExpectSeparated(Pairs(PictureFeatures(), FrameFeatures(), true, Score), "picture against frame");
}

// The same pixels as an RGB and as a BGR picture reach the network in
// opposite plane orders; the features must still say the same person.
TEST_F(Identity, PlaneOrderOfThePictureDoesNotChangeWhoItIs) {
    std::vector<int> scores;
    std::vector<double> cosines;
    for (const Sample& s : Samples()) {
        // Only the "as taken" variant of each person is checked.
        if (s.variant != &kVariants[0]) {
            continue;
        }
        // The address arithmetic is valid because Samples() returns the same cached vector on
        // every call.
        const Extracted& rgb = PictureFeatures()[size_t(&s - Samples().data())];
        const Extracted bgr = FromPicture(s.picture, true);
        ASSERT_TRUE(rgb.ok && bgr.ok) << kPeople[s.person].file;
        scores.push_back(Score(rgb, bgr));
        cosines.push_back(Cosine(rgb, bgr));
    }
    printf("RGB against BGR picture of the same pixels: %s (%s)\n", Summary(scores).c_str(),
           CosineSummary(cosines).c_str());
    for (int v : scores) {
        // Each person's RGB and BGR features must score at least 90 against each other.
        EXPECT_GE(v, 90);
    }
}

} // namespace
