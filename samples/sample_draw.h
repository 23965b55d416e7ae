#ifndef SAMPLE_DRAW_H
#define SAMPLE_DRAW_H

// Drawing for the sample's pictures: an RGB canvas with boxes, lines and a
// small bitmap font, written as PNG (lines and letters stay sharp).

#include <cstdint>
#include <string>
#include <vector>

namespace sample {

struct Rgb {
    uint8_t r, g, b;
};

class Canvas {
public:
    Canvas(int w, int h, Rgb fill);
    int width() const { return w_; }
    int height() const { return h_; }
    uint8_t* data() { return px_.data(); }
    const uint8_t* data() const { return px_.data(); }

    void Fill(int x, int y, int w, int h, Rgb c);
    // Outline `t` pixels thick, inside the rectangle.
    void Box(int x, int y, int w, int h, Rgb c, int t = 2);
    void Line(int x0, int y0, int x1, int y1, Rgb c, int t = 2);
    // Upper-case letters, digits and " .:-=#/()"; lower case is drawn upper.
    // Each glyph is 6 x 8 pixels times `scale`, on a dark backing.
    void Text(int x, int y, const std::string& text, Rgb c, int scale = 2);
    // Copies `src` scaled by nearest neighbour into the rectangle.
    void Paste(const Canvas& src, int x, int y, int w, int h);
    // Copies packed RGB rows (pw x 3 bytes each) scaled into the rectangle.
    void PasteRgb(const uint8_t* rgb, int pw, int ph, int x, int y, int w, int h);
    // Writes a PNG; false when it cannot.
    bool Write(const std::string& path) const;

private:
    void Put(int x, int y, Rgb c);
    int w_, h_;
    std::vector<uint8_t> px_;
};

} // namespace sample

#endif // SAMPLE_DRAW_H
