// Reading and writing picture files over stb (implemented in stb_impl.cpp).
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include "image_geometry.h"
#include "img_decode.h"
#include "picture_checks.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Only a regular file is read, opened without waiting: a FIFO would block
// the open for ever, and other kinds hold no picture.
FILE* OpenRegular(const char* path)
{
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    FILE* file = nullptr;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && fcntl(fd, F_SETFL, 0) == 0)
        file = fdopen(fd, "rb");
    if (!file && fd >= 0)
        close(fd);
    return file;
}

// The whole file, once: the checks and the decoder see the same bytes.
bool ReadFile(const char* path, std::vector<unsigned char>* bytes)
{
    FILE* file = OpenRegular(path);
    if (!file)
        return false;
    bool ok = std::fseek(file, 0, SEEK_END) == 0;
    const long size = ok ? std::ftell(file) : -1;
    ok = ok && size > 0 && size <= IMG_MAX_FILE_BYTES && std::fseek(file, 0, SEEK_SET) == 0;
    if (ok) {
        try {
            bytes->resize(size_t(size));
        } catch (const std::bad_alloc&) {
            ok = false;
        }
    }
    ok = ok && std::fread(bytes->data(), 1, bytes->size(), file) == bytes->size();
    std::fclose(file);
    return ok;
}

} // namespace

IMAGE_* imread(char const* path)
{
    IMAGE_* image = new (std::nothrow) IMAGE_();
    std::vector<unsigned char> bytes;
    if (image && path && ReadFile(path, &bytes) && zv_decode::PictureAcceptable(bytes.data(), bytes.size()))
        image->data = stbi_load_from_memory(bytes.data(), int(bytes.size()), &image->width, &image->height,
                                            &image->channels, 0);
    if (image && !image->data)
        *image = IMAGE_();
    return image;
}

IMAGE_* imcopy_deep(IMAGE_* image)
{
    if (!image)
        return nullptr;
    IMAGE_* copy = new (std::nothrow) IMAGE_();
    if (!copy)
        return nullptr;
    size_t bytes = 0;
    if (!image->data || !zv_decode::PixelBytes(*image, &bytes))
        return copy; // no pixels to copy: the same answer as an unreadable file
    // malloc, like stb, so that free_img releases both kinds the same way
    copy->data = static_cast<unsigned char*>(std::malloc(bytes));
    if (copy->data) {
        std::memcpy(copy->data, image->data, bytes);
        copy->height = image->height;
        copy->width = image->width;
        copy->channels = image->channels;
    }
    return copy;
}

int imwrite(char const* path, IMAGE_* image)
{
    size_t bytes = 0;
    if (!path || !image || !image->data || !zv_decode::PixelBytes(*image, &bytes) || image->channels > 4)
        return 0;
    return stbi_write_jpg(path, image->width, image->height, image->channels, image->data, 100);
}

void free_img(IMAGE_* image)
{
    if (!image)
        return;
    if (image->data)
        stbi_image_free(image->data);
    delete image;
}
