/*
 * Builds the Likeness model directory. It reads the trained MobileFaceNet parameter and weight
 * files, rejects any conversion whose blob count differs, and wraps them into a model image with
 * one 112x112 three-plane input and one 512-value output. WriteModelDir writes that image beside
 * the O-Net image from visage_models and a two-line alg_config. It returns an empty string on
 * success, or else a message for the first step that failed, stopping there.
 */
#include "likeness_model_dir.h"

#include "model_files.h"
#include "visage_models.h"
#include "wk_builder.h"

namespace likeness_model_dir {

const char kFeatureModelFile[] = "model-inplaced-r50-emore_3519av100_chip.wk";
const char kOnetModelFile[] = "det3_mark_48x48_col_3519av100_chip.wk";
const char kAlgConfigFile[] = "alg_config";
const char kAlgVersion[] = "2";

namespace {

// Blobs of the converted network (tools/mtcnn_convert/tflite_to_ncnn.py
// prints the output blob): the input is blob 0, the widened last
// convolution writes the last one.
constexpr int kInputBlob = 0;
constexpr int kOutputBlob = 121;
constexpr uint32_t kBlobCount = 122;

// Assembles four bytes starting at `at`, lowest first; bytes at through at + 3 must lie inside b,
// as the size check of 12 before the one call ensures for offset 8.
uint32_t LittleEndian32(const Bytes& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

} // namespace

Bytes TrainedFeatureModel()
{
    wkbuilder::ModelSpec spec;
    const std::string dir = model_files::WeightsDir(ZV_LIKENESS_MODELS_DIR, "mobilefacenet");
    // If either file cannot be read the result is an empty image, which WriteModelDir turns into
    // its error message.
    if (!model_files::ReadFile(dir + "/mobilefacenet.param.bin", spec.param) ||
        !model_files::ReadFile(dir + "/mobilefacenet.bin", spec.weights))
        return Bytes();
    // The blob numbers below belong to this conversion: refuse another.
    if (spec.param.size() < 12 || LittleEndian32(spec.param, 8) != kBlobCount)
        return Bytes();
    wkbuilder::SegmentSpec seg;
    // With mean 127.5 and scale 1/128 on each plane, byte 0 maps to -0.996 and byte 255 to 0.996.
    wkbuilder::NodeSpec in = wkbuilder::MakeNode(1, 112, 112, 3, kInputBlob, "data"); // U8 planes
    in.mean.assign(3, 127.5f);
    in.scale.assign(3, 1.f / 128);
    seg.src.push_back(in);
    seg.dst.push_back(wkbuilder::MakeNode(4, 512, 1, 1, kOutputBlob, "fc1")); // one vector per image
    spec.segments.push_back(seg);
    return wkbuilder::BuildModelImage(spec);
}

std::string WriteModelDir(const std::string& dir)
{
    // The directory is made before any model is built, so a bad path fails first; MakeDir also
    // succeeds for a directory that already exists.
    if (!model_files::MakeDir(dir))
        return "cannot create " + dir;
    const Bytes feature = TrainedFeatureModel();
    if (feature.empty())
        return "the feature network in " + model_files::WeightsDir(ZV_LIKENESS_MODELS_DIR, "mobilefacenet") +
               " cannot be read";
    const Bytes onet = visage_models::OnetModel();
    if (onet.empty())
        return "the O-Net weights cannot be read";
    // alg_config is the version line and then a description line, each ending in a newline.
    const std::string config = std::string(kAlgVersion) + "\nMobileFaceNet, 192 of 512 values\n";
    return model_files::WriteFiles(dir, {{kFeatureModelFile, feature},
                                         {kOnetModelFile, onet},
                                         {kAlgConfigFile, Bytes(config.begin(), config.end())}});
}

} // namespace likeness_model_dir
