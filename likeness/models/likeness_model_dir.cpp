/*
 * Builds a model directory. It creates the directory and builds the feature network's model image
 * from the param and weight files in the models directory. It then writes that image, the O-Net
 * image and a short config text under fixed names. TrainedFeatureModel checks the param file's
 * blob count, then describes one segment with a 112x112 three-channel input and a 512-wide vector
 * output for wkbuilder::BuildModelImage. WriteModelDir returns an empty string on success, or else
 * the text of the first error.
 */
#include "likeness_model_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "visage_models.h"
#include "wk_builder.h"

namespace likeness_model_dir {

// Names of the three files WriteModelDir writes into the directory; kAlgVersion forms the config
// file's first line.
const char kFeatureModelFile[] = "model-inplaced-r50-emore_3519av100_chip.wk";
const char kOnetModelFile[] = "det3_mark_48x48_col_3519av100_chip.wk";
const char kAlgConfigFile[] = "alg_config";
const char kAlgVersion[] = "2";

namespace {

// Blobs of the converted network (tools/mtcnn_convert/tflite_to_ncnn.py
// prints the output blob): the input is blob 0, the widened last
// convolution writes the last one.
constexpr int kInputBlob = 0;
constexpr int kOutputBlob = 97;
constexpr uint32_t kBlobCount = 98;

// Returns false if opening, writing or flushing fails, because each failure sets the stream state
// and flush returns the stream; an existing file is truncated.
bool WriteFile(const std::string& path, const void* data, size_t size)
{
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char*>(data), std::streamsize(size));
    return bool(out.flush());
}

// Reads four bytes at `at` as unsigned little-endian, so the caller must ensure at + 4 <=
// b.size(); bytes 01 02 00 00 give 0x0201 = 513.
uint32_t LittleEndian32(const Bytes& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

} // namespace

Bytes TrainedFeatureModel()
{
    wkbuilder::ModelSpec spec;
    const std::string dir = visage_models::WeightsDir(ZV_LIKENESS_MODELS_DIR, "mobilefacenet");
    // A missing file yields an empty result, which WriteModelDir reports as a read failure.
    if (!visage_models::ReadFile(dir + "/mobilefacenet.param.bin", spec.param) ||
        !visage_models::ReadFile(dir + "/mobilefacenet.bin", spec.weights))
        return Bytes();
    // The blob numbers below belong to this conversion: refuse another.
    if (spec.param.size() < 12 || LittleEndian32(spec.param, 8) != kBlobCount)
        return Bytes();
    wkbuilder::SegmentSpec seg;
    wkbuilder::NodeSpec in;
    in.type = 1; // U8 planes
    in.width = in.height = 112;
    in.channels = 3;
    in.net_blob = kInputBlob;
    in.name = "data";
    in.mean.assign(3, 127.5f);
    in.scale.assign(3, 1.f / 128);
    seg.src.push_back(in);
    wkbuilder::NodeSpec out;
    out.type = 4; // one vector per image
    out.width = 512;
    out.height = out.channels = 1;
    out.net_blob = kOutputBlob;
    out.name = "fc1";
    seg.dst.push_back(out);
    spec.segments.push_back(seg);
    return wkbuilder::BuildModelImage(spec);
}

std::string WriteModelDir(const std::string& dir)
{
    // Only the last path component is created; an existing entry (EEXIST) is accepted, so a rerun
    // overwrites the files.
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        return "cannot create " + dir;
    // Both images are built before any write, so a read failure leaves existing files untouched.
    const Bytes feature = TrainedFeatureModel();
    if (feature.empty())
        return "the feature network in " ZV_LIKENESS_MODELS_DIR " cannot be read";
    const Bytes onet = visage_models::OnetModel();
    if (onet.empty())
        return "the O-Net weights cannot be read";
    const std::string config = std::string(kAlgVersion) + "\nMobileFaceNet, 192 of 512 values\n";
    if (!WriteFile(dir + "/" + kFeatureModelFile, feature.data(), feature.size()))
        return "cannot write " + dir + "/" + kFeatureModelFile;
    if (!WriteFile(dir + "/" + kOnetModelFile, onet.data(), onet.size()))
        return "cannot write " + dir + "/" + kOnetModelFile;
    if (!WriteFile(dir + "/" + kAlgConfigFile, config.data(), config.size()))
        return "cannot write " + dir + "/" + kAlgConfigFile;
    return std::string();
}

} // namespace likeness_model_dir
