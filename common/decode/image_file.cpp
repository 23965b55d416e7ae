// Reading and writing picture files over stb (implemented in stb_impl.cpp).
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include "image_geometry.h"
#include "img_decode.h"

#include <cstdlib>
#include <cstring>
#include <new>

IMAGE_* imread(char const* path)
{
    IMAGE_* image = new (std::nothrow) IMAGE_();
    if (image && path)
        image->data = stbi_load(path, &image->width, &image->height, &image->channels, 0);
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
