// Follows a JPEG's marker segments as the decoder (stb_impl.cpp) reads them:
// the same tables, frame and scan headers, without the scans' entropy-coded
// data, which the decoder itself refuses when it ends before the picture does
// (stb_fixes.cmake).
#include "jpeg_scan_check.h"

#include "img_decode.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace zv_decode {

namespace {

constexpr unsigned char kDht = 0xC4, kSof0 = 0xC0, kSof1 = 0xC1, kSof2 = 0xC2, kDri = 0xDD, kSos = 0xDA,
                        kDqt = 0xDB, kDnl = 0xDC, kCom = 0xFE, kApp0 = 0xE0, kApp15 = 0xEF;
// The decoder looks codes of up to 9 bits up in one step.
constexpr int kDecoderFastBits = 9;
constexpr size_t kMaxComponents = 4;

// What the decoder's table builder accepts: at most 256 codes (the existing
// check), no length holding more codes than it has room for, and no code of
// the 256th symbol in the short-code lookup, where the decoder's index 255
// means "no code" and it would then read that code with the wrong length.
bool TableFits(const unsigned char counts[16], unsigned total)
{
    unsigned char size[257];
    unsigned k = 0;
    for (int len = 1; len <= 16; ++len)
        for (unsigned j = 0; j < counts[len - 1]; ++j)
            size[k++] = static_cast<unsigned char>(len);
    size[k] = 0;
    uint32_t code = 0;
    k = 0;
    for (int len = 1; len <= 16; ++len) {
        if (size[k] == len) {
            while (size[k] == len) {
                ++k;
                ++code;
            }
            if (code - 1 >= (1u << len))
                return false;
        }
        code <<= 1;
    }
    return total != 256 || size[255] > kDecoderFastBits;
}

struct Component {
    int id = 0, h = 1, v = 1;
    int tq = 0;         // quantization table
    int hd = 0, ha = 0; // Huffman tables, as the last scan of the component set them
    bool coded = false; // by a scan (progressive: its first DC scan)
};

class ScanCheck {
public:
    ScanCheck(const unsigned char* p, size_t n) : p_(p), n_(n) {}

    size_t Segment(unsigned char marker, size_t at, size_t length)
    {
        const size_t next = at + length;
        if (marker == kDht)
            return Tables(at, length) ? next : kStopJpegWalk;
        if (marker == kDri)
            return length == 4 ? next : kStopJpegWalk;
        if (marker == kSof0 || marker == kSof1 || marker == kSof2)
            return !frame_ && Frame(marker == kSof2, at, length) ? next : kStopJpegWalk;
        if (marker == kSos)
            return frame_ ? Scan(at, length) : kStopJpegWalk;
        if (marker == kDqt)
            return Quantization(at, length) ? next : kStopJpegWalk;
        if (marker == kCom || (marker >= kApp0 && marker <= kApp15) || (marker == kDnl && frame_))
            return next; // nothing a scan depends on
        return kStopJpegWalk; // a marker the decoder refuses
    }

    // At the end marker: every component coded and, as the decoder scales
    // a progressive picture's coefficients only now, its table defined.
    bool Complete() const
    {
        if (!frame_)
            return false;
        for (int c = 0; c < components_; ++c)
            if (!comp_[c].coded || !quant_[comp_[c].tq])
                return false;
        return true;
    }

private:
    int Byte(size_t i) const { return i < n_ ? p_[i] : 0; } // the decoder reads 0 past the end

    // A DQT segment, read as the decoder reads it: which tables it defines.
    bool Quantization(size_t at, size_t length)
    {
        int64_t left = int64_t(length) - 2;
        for (size_t i = at + 2; left > 0;) {
            const int q = Byte(i), precision = q >> 4, slot = q & 15;
            if (precision > 1 || slot > 3)
                return false;
            quant_[slot] = true;
            i += precision ? 129 : 65;
            left -= precision ? 129 : 65;
        }
        return left == 0;
    }

    // A DHT segment, read as the decoder reads it.
    bool Tables(size_t at, size_t length)
    {
        int64_t left = int64_t(length) - 2;
        size_t i = at + 2;
        while (left > 0) {
            const int q = Byte(i++), kind = q >> 4, slot = q & 15;
            if (kind > 1 || slot > 3)
                return false;
            unsigned char counts[16];
            unsigned total = 0;
            for (int k = 0; k < 16; ++k)
                total += counts[k] = static_cast<unsigned char>(Byte(i++));
            if (total > 256 || !TableFits(counts, total))
                return false;
            i += total;
            (kind ? ac_ : dc_)[slot] = true;
            left -= 17 + int64_t(total);
        }
        return left == 0;
    }

    bool Frame(bool progressive, size_t at, size_t length)
    {
        const int height = Byte(at + 3) << 8 | Byte(at + 4), width = Byte(at + 5) << 8 | Byte(at + 6);
        const int count = Byte(at + 7);
        if (Byte(at + 2) != 8 || width == 0 || height == 0 || (count != 1 && count != 3 && count != 4) ||
            length != size_t(8 + 3 * count) || int64_t(width) * height > int64_t(IMG_MAX_PIXELS))
            return false;
        int h_max = 1, v_max = 1;
        for (int c = 0; c < count; ++c) {
            Component& comp = comp_[c];
            comp.id = Byte(at + 8 + 3 * c);
            const int hv = Byte(at + 9 + 3 * c);
            comp.h = hv >> 4;
            comp.v = hv & 15;
            comp.tq = Byte(at + 10 + 3 * c);
            if (comp.h < 1 || comp.h > 4 || comp.v < 1 || comp.v > 4 || comp.tq > 3)
                return false;
            h_max = std::max(h_max, comp.h);
            v_max = std::max(v_max, comp.v);
        }
        for (int c = 0; c < count; ++c) {
            const Component& comp = comp_[c];
            if (h_max % comp.h != 0 || v_max % comp.v != 0)
                return false; // the decoder only upsamples by whole factors
        }
        components_ = count;
        progressive_ = progressive;
        frame_ = true;
        return true;
    }

    // A scan header; its entropy-coded data is left to the decoder.
    size_t Scan(size_t at, size_t length)
    {
        if (++scans_ > kMaxJpegScans)
            return kStopJpegWalk;
        scan_n_ = Byte(at + 2);
        if (scan_n_ < 1 || scan_n_ > components_ || length != size_t(6 + 2 * scan_n_))
            return kStopJpegWalk;
        for (int i = 0; i < scan_n_; ++i) {
            const int id = Byte(at + 3 + 2 * i), tables = Byte(at + 4 + 2 * i);
            int c = 0;
            while (c < components_ && comp_[c].id != id)
                ++c;
            if (c == components_ || (tables >> 4) > 3 || (tables & 15) > 3)
                return kStopJpegWalk;
            // A sequential scan decodes its components whole: a second one
            // would cost a whole picture again, and no encoder writes it.
            if (!progressive_ && comp_[c].coded)
                return kStopJpegWalk;
            comp_[c].hd = tables >> 4;
            comp_[c].ha = tables & 15;
            order_[i] = c;
        }
        const size_t s = at + 3 + 2 * size_t(scan_n_);
        ss_ = Byte(s);
        se_ = Byte(s + 1);
        ah_ = Byte(s + 2) >> 4;
        al_ = Byte(s + 2) & 15;
        if (progressive_) {
            if (ss_ > 63 || se_ > 63 || ss_ > se_ || ah_ > 13 || al_ > 13)
                return kStopJpegWalk;
            if (ss_ == 0 ? se_ != 0 : scan_n_ != 1)
                return kStopJpegWalk; // the decoder codes DC and AC in separate scans, AC one component at a time
        } else if (ss_ != 0 || ah_ != 0 || al_ != 0) {
            return kStopJpegWalk;
        }
        if (!Prepare())
            return kStopJpegWalk;
        for (int i = 0; i < scan_n_; ++i)
            if (!progressive_ || (ss_ == 0 && ah_ == 0))
                comp_[order_[i]].coded = true;
        return at + length;
    }

    // The tables the scan reads are defined (the decoder's are not cleared;
    // a sequential scan scales its coefficients as it goes), and an AC scan's
    // component has had its first DC scan, which clears the coefficients that
    // AC refinement looks at.
    bool Prepare() const
    {
        for (int i = 0; i < scan_n_; ++i) {
            const Component& comp = comp_[order_[i]];
            const bool dc = !progressive_ || (ss_ == 0 && ah_ == 0);
            const bool ac = !progressive_ || ss_ > 0;
            if ((dc && !dc_[comp.hd]) || (ac && !ac_[comp.ha]) || (!progressive_ && !quant_[comp.tq]))
                return false;
            if (progressive_ && ss_ > 0 && !comp.coded)
                return false;
        }
        return true;
    }

    const unsigned char* p_;
    size_t n_;
    bool dc_[4] = {}, ac_[4] = {};
    bool quant_[4] = {};
    Component comp_[kMaxComponents];
    int components_ = 0;
    bool frame_ = false, progressive_ = false;
    int scan_n_ = 0, order_[kMaxComponents] = {};
    int ss_ = 0, se_ = 0, ah_ = 0, al_ = 0;
    int scans_ = 0;
};

} // namespace

bool JpegScansComplete(const unsigned char* bytes, size_t size)
{
    ScanCheck check(bytes, size);
    switch (WalkJpegSegments(bytes, size, [&check](unsigned char marker, size_t at, size_t length) {
        return check.Segment(marker, at, length);
    })) {
    case JpegWalkEnd::kNotJpeg:
        return true;
    case JpegWalkEnd::kEndMarker:
        return check.Complete();
    default:
        return false;
    }
}

} // namespace zv_decode
