// Drawing into host pictures. Corners, thickness and radius come from the
// host unchecked, so every range is computed in 64 bits and clipped to the
// picture before a byte is touched.
#include "image_geometry.h"
#include "img_decode.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

struct Canvas {
    unsigned char* data;
    int64_t width;
    int64_t height;
    int64_t channels;
    int painted; // bytes of the colour written per pixel
    unsigned char colour[4];
};

bool OpenCanvas(IMAGE_* image, int colour, Canvas* canvas)
{
    size_t bytes = 0;
    if (!image || !image->data || !zv_decode::PixelBytes(*image, &bytes))
        return false;
    canvas->data = image->data;
    canvas->width = image->width;
    canvas->height = image->height;
    canvas->channels = image->channels;
    canvas->painted = std::min(image->channels, 4);
    const uint32_t c = uint32_t(colour);
    for (int k = 0; k < 4; ++k)
        canvas->colour[k] = static_cast<unsigned char>(c >> (8 * k));
    return true;
}

void PaintPixel(const Canvas& canvas, int64_t x, int64_t y)
{
    unsigned char* p = canvas.data + (y * canvas.width + x) * canvas.channels;
    for (int k = 0; k < canvas.painted; ++k)
        p[k] = canvas.colour[k];
}

// Columns x0..x1 and rows y0..y1, both inclusive, clipped to the picture.
void PaintRect(const Canvas& canvas, int64_t x0, int64_t y0, int64_t x1, int64_t y1)
{
    x0 = std::max<int64_t>(x0, 0);
    y0 = std::max<int64_t>(y0, 0);
    x1 = std::min(x1, canvas.width - 1);
    y1 = std::min(y1, canvas.height - 1);
    for (int64_t y = y0; y <= y1; ++y)
        for (int64_t x = x0; x <= x1; ++x)
            PaintPixel(canvas, x, y);
}

} // namespace

void img_draw_box(IMAGE_* image, int x1, int y1, int x2, int y2, int colour, int thickness)
{
    Canvas canvas;
    if (thickness <= 0 || !OpenCanvas(image, colour, &canvas))
        return;
    const int64_t l = std::clamp<int64_t>(x1, 0, canvas.width);
    const int64_t r = std::clamp<int64_t>(x2, 0, canvas.width);
    const int64_t t = std::clamp<int64_t>(y1, 0, canvas.height);
    const int64_t b = std::clamp<int64_t>(y2, 0, canvas.height);
    const int64_t th = thickness;
    // The top and left bands lie inside the corners, the bottom and right ones outside.
    PaintRect(canvas, l, t, r + th - 1, t + th - 1);
    PaintRect(canvas, l, b, r + th - 1, b + th - 1);
    PaintRect(canvas, l, t, l + th - 1, b - 1);
    PaintRect(canvas, r, t, r + th - 1, b - 1);
}

void img_draw_point(IMAGE_* image, int x, int y, int radius, int colour)
{
    Canvas canvas;
    if (!OpenCanvas(image, colour, &canvas))
        return;
    const int64_t r = std::min<int64_t>(std::max(radius, 0), std::min(canvas.width, canvas.height));
    const int64_t cx = x, cy = y;
    const int64_t i0 = std::max<int64_t>(cx - r, 0), i1 = std::min(cx + r - 1, canvas.width - 1);
    const int64_t j0 = std::max<int64_t>(cy - r, 0), j1 = std::min(cy + r - 1, canvas.height - 1);
    const float limit = float(r);
    for (int64_t j = j0; j <= j1; ++j) {
        for (int64_t i = i0; i <= i1; ++i) {
            const float di = float(i - cx), dj = float(j - cy);
            if (std::sqrt(di * di + dj * dj) < limit)
                PaintPixel(canvas, i, j);
        }
    }
}
