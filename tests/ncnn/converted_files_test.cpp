// The converted networks of the repository in the form ncnn itself reads:
// every layer type one the subset builds from its table, and no blob read by
// two layers (ncnn's extractor hands a blob to one reader; a converter puts a
// Split in front of several).
#include "layer.h"
#include "net.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::vector<unsigned char> read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Keeps the layer's type id and its bottom blob ids; top ids are read but not stored.
struct LayerRecord {
    int32_t type = 0;
    std::vector<int32_t> bottoms;
};

// The layer records of a binary param block, parameters stepped over.
bool read_layers(const std::vector<unsigned char>& bytes, std::vector<LayerRecord>& layers)
{
    ncnn::ByteReader r(bytes.data(), bytes.size());
    int32_t magic = 0, layer_count = 0, blob_count = 0;
    // The header is the magic 7767517 followed by the layer and blob counts; short data, a wrong
    // magic or a non-positive layer count rejects the block.
    if (!r.read_i32(magic) || magic != 7767517 || !r.read_i32(layer_count) || !r.read_i32(blob_count) ||
        layer_count <= 0)
        return false;
    for (int32_t i = 0; i < layer_count; i++) {
        LayerRecord l;
        int32_t nb = 0, nt = 0, v = 0;
        // Negative counts are rejected, so the loop below cannot run on a count read from a
        // corrupt block.
        if (!r.read_i32(l.type) || !r.read_i32(nb) || !r.read_i32(nt) || nb < 0 || nt < 0)
            return false;
        // The nb bottom ids come first and then the nt top ids, so only the first nb values are
        // kept.
        for (int32_t k = 0; k < nb + nt; k++) {
            if (!r.read_i32(v))
                return false;
            if (k < nb)
                l.bottoms.push_back(v);
        }
        // Parameters are ids ended by -233. An ordinary id carries one word. An id of -23300 or
        // less is an array whose length comes next, so -23301 with length 3 takes four more words.
        for (int32_t id = 0; id != -233;) {
            if (!r.read_i32(id))
                return false;
            int32_t words = id == -233 ? 0 : 1;
            if (id <= -23300 && !r.read_i32(words))
                return false;
            for (int32_t k = 0; k < words; k++)
                if (!r.read_i32(v))
                    return false;
        }
        layers.push_back(std::move(l));
    }
    // Trailing bytes after the last layer also count as a malformed block.
    return r.remaining() == 0;
}

TEST(ConvertedFiles, LayerTypesOfTheTableAndOneReaderPerBlob)
{
    for (const char* dir : {"visage/mtcnn_models", "likeness/models"}) {
        int files = 0;
        for (const auto& entry : fs::directory_iterator(fs::path(ZV_SOURCE_DIR) / dir)) {
            const std::string name = entry.path().filename().string();
            const std::string suffix = ".param.bin";
            // Only names longer than ".param.bin" and ending with it are checked; the matching
            // weights file is the same stem with ".bin", so x.param.bin pairs with x.bin.
            if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
                continue;
            files++;
            SCOPED_TRACE(std::string(dir) + "/" + name);
            const auto param = read_file(entry.path());
            const auto model = read_file(entry.path().parent_path() / (name.substr(0, name.size() - suffix.size()) + ".bin"));
            std::vector<LayerRecord> layers;
            ASSERT_TRUE(read_layers(param, layers));
            // Counts how many layers read each blob id; ++ returns the count after it is raised,
            // so a second reader gives 2 and fails.
            std::map<int32_t, int> readers;
            for (size_t i = 0; i < layers.size(); i++) {
                // A null result means the subset cannot build that layer type.
                EXPECT_NE(ncnn::create_layer(layers[i].type), nullptr) << "layer " << i << " type " << layers[i].type;
                for (int32_t b : layers[i].bottoms)
                    EXPECT_EQ(++readers[b], 1) << "blob " << b << " read again by layer " << i;
            }
            ncnn::Net net;
            // Expects each loader to report the whole buffer as consumed.
            EXPECT_EQ(net.load_param(param.data(), param.size()), static_cast<int>(param.size()));
            EXPECT_EQ(net.load_model(model.data(), model.size()), static_cast<int>(model.size()));
        }
        // Without this check, a directory with no converted file would pass without testing
        // anything.
        EXPECT_GT(files, 0) << "no converted network in " << dir;
    }
}

} // namespace
