// Feeds arbitrary bytes to imread as a picture file, then draws into, copies
// and frees what it returns: the helpers a host calls on any file it is given.
//
// Input layout: the whole input is the file; its first 16 bytes, read as four
// little-endian ints, also place the box and the point that are drawn.
#include "img_decode.h"
#include "memcheck_defined.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// One scratch file per process, rewritten for every input.
class ScratchFile {
public:
    ScratchFile()
    {
        char name[] = "/tmp/imread_fuzz_XXXXXX";
        fd_ = mkstemp(name);
        if (fd_ < 0)
            std::abort();
        path_ = name;
    }
    ~ScratchFile()
    {
        close(fd_);
        unlink(path_.c_str());
    }
    const char* Write(const uint8_t* data, size_t size)
    {
        if (ftruncate(fd_, 0) != 0 || pwrite(fd_, data, size, 0) != static_cast<ssize_t>(size))
            std::abort();
        return path_.c_str();
    }

private:
    int fd_ = -1;
    std::string path_;
};

int Param(const uint8_t* data, size_t size, size_t index)
{
    int32_t v = 0;
    if (size >= 4 * (index + 1))
        std::memcpy(&v, data + 4 * index, 4);
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static ScratchFile file;
    IMAGE_* image = imread(file.Write(data, size));
    if (image == nullptr)
        return 0;
    if (image->data != nullptr) {
        // Every pixel handed back comes from the file (under valgrind).
        zv_test::CheckDefined(image->data, size_t(image->width) * image->height * image->channels);
        const int a = Param(data, size, 0), b = Param(data, size, 1), c = Param(data, size, 2),
                  d = Param(data, size, 3);
        img_draw_box(image, a % 4096, b % 4096, c % 4096, d % 4096, a ^ d, (b & 7) - 1);
        img_draw_point(image, c % 4096, a % 4096, (d & 31) - 2, b);
        IMAGE_* copy = imcopy_deep(image);
        if (copy == nullptr || copy->data == nullptr ||
            std::memcmp(copy->data, image->data, size_t(image->width) * image->height * image->channels) != 0)
            std::abort(); // a copy must hold the same pixels
        free_img(copy);
    }
    free_img(image);
    return 0;
}
