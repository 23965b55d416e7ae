/*
 * Small file helpers for the model-directory tools: binary whole-file reads and writes, directory
 * creation, finding the trained-weights folder relative to the running executable, and writing a
 * list of named files in order.
 */
#include "model_files.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace model_files {

bool ReadFile(const std::string &path, Bytes &out) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return false;
  out.assign(std::istreambuf_iterator<char>(in),
             std::istreambuf_iterator<char>());
  // The copy stops at end of file; only a hard stream error counts as failure, so an empty file
  // returns true with `out` empty.
  return !in.bad();
}

bool WriteFile(const std::string &path, const void *data, size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char *>(data), std::streamsize(size));
  out.close();
  // close() flushes, so a late write error shows in the stream state tested here instead of being
  // lost in the destructor.
  return bool(out);
}

bool MakeDir(const std::string &dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return !ec && std::filesystem::is_directory(dir, ec);
}

std::string WeightsDir(const std::string &built_in, const std::string &name) {
  std::error_code ec;
  // If /proc/self/exe cannot be read, the in-tree folder is used; a tool at <prefix>/bin/tool
  // looks in <prefix>/share/zylvision/weights/<name>.
  const std::filesystem::path exe =
      std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const std::filesystem::path installed =
        exe.parent_path().parent_path() / "share/zylvision/weights" / name;
    if (std::filesystem::is_directory(installed, ec))
      return installed.string();
  }
  return built_in;
}

std::string WriteFiles(const std::string &dir,
                       const std::vector<NamedBytes> &files) {
  // Stops at the first file that fails; files written before it stay on disk.
  for (const NamedBytes &f : files) {
    const std::string path = dir + "/" + f.name;
    if (!WriteFile(path, f.bytes))
      return "cannot write " + path;
  }
  return std::string();
}

} // namespace model_files
