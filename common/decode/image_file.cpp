// Reading and writing picture files over stb (implemented in stb_impl.cpp).
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include "image_geometry.h"
#include "img_decode.h"
#include "picture_checks.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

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

// The bytes of a file; not zeroed first, as the file's own overwrite them.
struct FileBytes {
    std::unique_ptr<unsigned char[]> data;
    size_t size = 0;
};

// The whole file, once: the checks and the decoder see the same bytes.
bool ReadFile(const char* path, FileBytes* bytes)
{
    FILE* file = OpenRegular(path);
    if (!file)
        return false;
    bool ok = std::fseek(file, 0, SEEK_END) == 0;
    const long size = ok ? std::ftell(file) : -1;
    ok = ok && size > 0 && size <= IMG_MAX_FILE_BYTES && std::fseek(file, 0, SEEK_SET) == 0;
    if (ok) {
        bytes->data.reset(new (std::nothrow) unsigned char[size_t(size)]);
        bytes->size = size_t(size);
        ok = bytes->data != nullptr;
    }
    ok = ok && std::fread(bytes->data.get(), 1, bytes->size, file) == bytes->size;
    std::fclose(file);
    return ok;
}

// The decoder reads the file's bytes through these callbacks, not from
// memory: from memory it takes bytes past the end for zeros and returns a
// picture with a zero-filled tail. `overrun` records that it asked for a byte
// the file does not have; a skip past the end alone is no such read (the
// padding after a picture's last row is never looked at).
struct ByteSource {
    const unsigned char* bytes;
    size_t size;
    size_t at;
    bool overrun;
};

int ReadBytes(void* user, char* data, int wanted)
{
    ByteSource& source = *static_cast<ByteSource*>(user);
    if (wanted <= 0)
        return 0;
    if (source.at >= source.size) {
        source.overrun = true;
        return 0;
    }
    const size_t n = std::min(size_t(wanted), source.size - source.at);
    std::memcpy(data, source.bytes + source.at, n);
    source.at += n;
    return int(n);
}

void SkipBytes(void* user, int n)
{
    ByteSource& source = *static_cast<ByteSource*>(user);
    if (n > 0)
        source.at += std::min(size_t(n), source.size - source.at);
}

int AtEnd(void* user)
{
    const ByteSource& source = *static_cast<const ByteSource*>(user);
    return source.at >= source.size;
}

// Pixels only for a picture the file holds whole.
unsigned char* Decode(const FileBytes& bytes, IMAGE_* image)
{
    const stbi_io_callbacks callbacks = {ReadBytes, SkipBytes, AtEnd};
    ByteSource source = {bytes.data.get(), bytes.size, 0, false};
    unsigned char* pixels =
        stbi_load_from_callbacks(&callbacks, &source, &image->width, &image->height, &image->channels, 0);
    if (pixels && source.overrun) {
        stbi_image_free(pixels);
        pixels = nullptr;
    }
    return pixels;
}

} // namespace

IMAGE_* imread(char const* path)
{
    IMAGE_* image = new (std::nothrow) IMAGE_();
    FileBytes bytes;
    if (image && path && ReadFile(path, &bytes) && zv_decode::PictureAcceptable(bytes.data.get(), bytes.size))
        image->data = Decode(bytes, image);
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
