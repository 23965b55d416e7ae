#ifndef MODEL_FILES_H
#define MODEL_FILES_H

// File handling shared by the model-directory commands: the trained weights
// they read and the model files they write.

#include <cstdint>
#include <string>
#include <vector>

namespace model_files {

using Bytes = std::vector<uint8_t>;

// Reads a whole file into `out`; false when it cannot be read.
bool ReadFile(const std::string &path, Bytes &out);

// Writes `size` bytes to `path`; false when the file cannot be written whole
// (checked after the close, where a full disk shows).
bool WriteFile(const std::string &path, const void *data, size_t size);
inline bool WriteFile(const std::string &path, const Bytes &bytes) {
  return WriteFile(path, bytes.data(), bytes.size());
}

// Creates `dir` and its parents; false when that fails.
bool MakeDir(const std::string &dir);

// The folder trained weights are read from: `name` under share/zylvision/
// weights beside an installed tool (<bin>/../share/...), else `built_in`,
// the folder in the source tree.
std::string WeightsDir(const std::string &built_in, const std::string &name);

// Writes each file as dir/name; returns an empty string, or what failed.
struct NamedBytes {
  std::string name;
  Bytes bytes;
};
std::string WriteFiles(const std::string &dir,
                       const std::vector<NamedBytes> &files);

} // namespace model_files

#endif // MODEL_FILES_H
