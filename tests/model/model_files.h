#ifndef MODEL_FILES_H
#define MODEL_FILES_H

// Model and delta files on disk for the load tests: a scratch folder removed
// at the end of the test.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "nnie_models.h"

namespace model_test {

class ScratchDir {
public:
    ScratchDir()
    {
        char tmpl[] = "/tmp/nnie_model_test.XXXXXX";
        const char* made = mkdtemp(tmpl);
        EXPECT_NE(made, nullptr);
        if (made != nullptr)
            path_ = made;
    }
    // Only the folder this object made is removed; without one there is nothing to remove.
    ~ScratchDir()
    {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    // Writes `bytes` to `name` in the folder and returns the full path.
    std::string Write(const std::string& name, const nnie_test::Bytes& bytes) const
    {
        const std::string full = path_ + "/" + name;
        FILE* f = std::fopen(full.c_str(), "wb");
        EXPECT_NE(f, nullptr) << full;
        if (f != nullptr) {
            if (!bytes.empty())
                std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
        return full;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

} // namespace model_test

#endif // MODEL_FILES_H
