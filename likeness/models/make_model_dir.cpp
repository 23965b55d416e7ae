// Writes a complete Likeness model directory: make_likeness_model_dir <dir>
#include <cstdio>

#include "likeness_model_dir.h"

int main(int argc, char** argv)
{
    // Exactly one argument, the target directory; anything else prints usage and exits with 2.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <model directory>\n", argv[0]);
        return 2;
    }
    const std::string error = likeness_model_dir::WriteModelDir(argv[1]);
    // A non-empty string is the error text; it exits with 1.
    if (!error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::printf("Likeness model directory: %s\n", argv[1]);
    return 0;
}
