// wk_delta FROM TO OUT: writes the delta patch that turns model image FROM
// into model image TO (the "<model>.delta" file of a hallway model).

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "wk_builder.h"

namespace {

bool ReadFile(const char* path, wkbuilder::Bytes* out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s FROM.wk TO.wk OUT.delta\n", argv[0]);
        return 2;
    }
    wkbuilder::Bytes from, to;
    if (!ReadFile(argv[1], &from) || !ReadFile(argv[2], &to)) {
        std::fprintf(stderr, "wk_delta: cannot read %s or %s\n", argv[1], argv[2]);
        return 1;
    }
    if (from.size() > INT32_MAX || to.size() > INT32_MAX) {
        std::fprintf(stderr, "wk_delta: model too large\n");
        return 1;
    }
    std::string name = argv[1];
    name = name.substr(name.find_last_of('/') + 1);
    const wkbuilder::Bytes delta = wkbuilder::BuildDelta(wkbuilder::DiffImages(name, from, to));
    std::ofstream out(argv[3], std::ios::binary);
    out.write(reinterpret_cast<const char*>(delta.data()), static_cast<std::streamsize>(delta.size()));
    // A small delta sits in the stream's buffer until the close: its write error shows only there.
    out.close();
    if (!out) {
        std::fprintf(stderr, "wk_delta: cannot write %s\n", argv[3]);
        return 1;
    }
    return 0;
}
