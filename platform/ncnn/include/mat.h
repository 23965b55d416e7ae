// Tensor of 32-bit floats with shared, reference-counted storage.
//
// Copies share the data; clone() makes a deep copy. A 3-D Mat stores its
// channels cstep floats apart, each channel starting on a 16-byte boundary.
// channel() returns a non-owning view that must not outlive its parent.
#ifndef ZV_NCNN_MAT_H
#define ZV_NCNN_MAT_H

#include <cstddef>
#include <memory>
#include <type_traits>

namespace ncnn {

class Mat;
namespace detail {
// True when no other Mat shares the data, so it may be overwritten in place.
bool sole_owner(const Mat& m);
} // namespace detail

class Mat {
public:
    enum PixelType {
        PIXEL_CONVERT_SHIFT = 16,
        PIXEL_FORMAT_MASK = 0x0000ffff,
        PIXEL_CONVERT_MASK = 0xffff0000,

        PIXEL_RGB = 1,
        PIXEL_BGR = 2,
        PIXEL_GRAY = 3,

        PIXEL_RGB2BGR = PIXEL_RGB | (PIXEL_BGR << PIXEL_CONVERT_SHIFT),
        PIXEL_BGR2RGB = PIXEL_BGR | (PIXEL_RGB << PIXEL_CONVERT_SHIFT),
    };

    Mat() = default;
    explicit Mat(int w);
    Mat(int w, int h);
    Mat(int w, int h, int c);
    // Wraps caller-owned memory without taking ownership (cstep = w * h).
    Mat(int w, int h, int c, float* external);

    Mat(const Mat&) = default;
    Mat(Mat&&) noexcept;
    Mat& operator=(const Mat&) = default;
    Mat& operator=(Mat&&) noexcept;
    ~Mat() = default;

    // Allocation failure or a non-positive size leaves the Mat empty.
    void create(int w);
    void create(int w, int h);
    void create(int w, int h, int c);
    void release();

    bool empty() const { return data == nullptr || total() == 0; }
    size_t total() const { return cstep * static_cast<size_t>(c); }
    Mat clone() const;
    void fill(float v);

    Mat channel(int q);
    const Mat channel(int q) const;
    float* row(int y) { return data + static_cast<size_t>(w) * y; }
    const float* row(int y) const { return data + static_cast<size_t>(w) * y; }

    operator float*() { return data; }
    operator const float*() const { return data; }
    // Any integer index: with one fixed index type, m[i] would be ambiguous
    // against the built-in subscript through the pointer conversion wherever
    // the index needs a conversion (an int where ptrdiff_t is int).
    template <typename Index, typename = std::enable_if_t<std::is_integral<Index>::value>>
    float& operator[](Index i)
    {
        return data[i];
    }
    template <typename Index, typename = std::enable_if_t<std::is_integral<Index>::value>>
    const float& operator[](Index i) const
    {
        return data[i];
    }

    // 8-bit interleaved pixels to planar floats 0-255; unknown types give an empty Mat.
    static Mat from_pixels(const unsigned char* pixels, int type, int w, int h);
    // v = (v - mean[q]) * norm[q] per channel; either array may be null.
    void substract_mean_normalize(const float* mean_vals, const float* norm_vals);

    float* data = nullptr;
    int dims = 0;
    int w = 0;
    int h = 0;
    int c = 0;
    size_t cstep = 0;

private:
    friend bool detail::sole_owner(const Mat& m);
    void allocate(int dims, int w, int h, int c);
    std::shared_ptr<float> storage_;
};

// Bilinear resize with half-pixel centres; an empty source or a non-positive
// size gives an empty dst.
void resize_bilinear(const Mat& src, Mat& dst, int w, int h);

// Packed 8-bit pixels of three channels read in place as the planes
// from_pixels makes of them: row y starts at rows[y], and plane q holds byte
// order[q] of each pixel.
struct PixelRows {
    const unsigned char* const* rows = nullptr;
    int w = 0;
    int h = 0;
    int order[3] = {0, 1, 2};
};

// The same values as resize_bilinear of the planes' cw x ch part at (left,
// top), without converting the planes; a part not inside the picture, or a
// non-positive size, gives an empty dst.
void resize_bilinear(const PixelRows& src, int left, int top, int cw, int ch, Mat& dst, int w, int h);

// Copies src without the given margins; negative margins or nothing left give an empty dst.
void copy_cut_border(const Mat& src, Mat& dst, int top, int bottom, int left, int right);

} // namespace ncnn

#endif
