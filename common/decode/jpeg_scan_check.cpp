// Walks every scan of a JPEG as the decoder (stb_impl.cpp) reads it: the same
// segments, tables, block order, restart handling and bit counts, but no
// coefficient arithmetic beyond telling which coefficients are zero, which a
// progressive refinement needs to know how many bits it reads.
#include "jpeg_scan_check.h"

#include "img_decode.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace zv_decode {

namespace {

constexpr unsigned char kDht = 0xC4, kSof0 = 0xC0, kSof1 = 0xC1, kSof2 = 0xC2, kDri = 0xDD, kSos = 0xDA,
                        kDqt = 0xDB, kDnl = 0xDC, kCom = 0xFE, kApp0 = 0xE0, kApp15 = 0xEF;
// The decoder looks codes of up to 9 bits up in one step; so do we, with
// codes up to 10 bits and, for AC coefficients, their magnitude bits too.
constexpr int kDecoderFastBits = 9, kLookupBits = 10;
constexpr size_t kMaxComponents = 4;
// Past any coefficient: where an end-of-band code leaves a block.
constexpr int kEndOfBlock = 128;
constexpr unsigned kOneBit = 1u << 11;

// A Huffman table as the decoder builds it: canonical codes from the counts
// per length, a one-step lookup for short codes, limits per length for the
// rest.
struct HuffmanTable {
    bool defined = false;
    uint16_t fast[1 << kLookupBits]; // code length << 8 | symbol; 0 where no code that short
    // A code and its magnitude bits, when both fit: their length | step << 6
    // (the length alone in the bits a 64-bit shift reads), and kOneBit for
    // an AC magnitude of one bit. AC: a nonzero
    // coefficient's step is its zero run + 1, an end-of-band code's (no
    // magnitude bits) is 0. DC: the step is 1. 0 for any other code.
    uint16_t coefficient[1 << kLookupBits];
    uint32_t maxcode[18]; // one past the last code of each length, left-aligned to 16 bits
    int delta[17];        // symbol index minus code, per length
    unsigned char values[256];
};

// What the decoder's table builder accepts: at most 256 codes (the existing
// check), no length holding more codes than it has room for, and no code of
// the 256th symbol in the short-code lookup, where the decoder's index 255
// means "no code" and it would then read that code with the wrong length.
bool BuildTable(const unsigned char counts[16], const unsigned char* values, unsigned total, bool ac, HuffmanTable* t)
{
    unsigned char size[257];
    uint16_t codes[256];
    unsigned k = 0;
    for (int len = 1; len <= 16; ++len)
        for (unsigned j = 0; j < counts[len - 1]; ++j)
            size[k++] = static_cast<unsigned char>(len);
    size[k] = 0;
    uint32_t code = 0;
    k = 0;
    for (int len = 1; len <= 16; ++len) {
        t->delta[len] = int(k) - int(code);
        if (size[k] == len) {
            while (size[k] == len)
                codes[k++] = static_cast<uint16_t>(code++);
            if (code - 1 >= (1u << len))
                return false;
        }
        t->maxcode[len] = code << (16 - len);
        code <<= 1;
    }
    t->maxcode[17] = 0xFFFFFFFFu;
    if (total == 256 && size[255] <= kDecoderFastBits)
        return false;
    std::fill(t->fast, t->fast + (1 << kLookupBits), uint16_t(0));
    std::fill(t->coefficient, t->coefficient + (1 << kLookupBits), uint16_t(0));
    for (unsigned i = 0; i < total; ++i) {
        const int len = size[i], magnitude = values[i] & 15;
        if (len > kLookupBits)
            break; // lengths only grow
        const unsigned first = unsigned(codes[i]) << (kLookupBits - len), count = 1u << (kLookupBits - len);
        std::fill(t->fast + first, t->fast + first + count, static_cast<uint16_t>(len << 8 | values[i]));
        unsigned entry = 0;
        if (!ac && values[i] <= 15 && len + values[i] <= kLookupBits)
            entry = unsigned(len + values[i]) | 1u << 6;
        else if (ac && values[i] == 0x00)
            entry = unsigned(len);
        else if (ac && magnitude != 0 && len + magnitude <= kLookupBits)
            entry = unsigned(len + magnitude) | unsigned((values[i] >> 4) + 1) << 6 | (magnitude == 1 ? kOneBit : 0);
        std::fill(t->coefficient + first, t->coefficient + first + count, static_cast<uint16_t>(entry));
    }
    std::copy(values, values + total, t->values);
    t->defined = true;
    return true;
}

// 8 bytes as a number, the first one highest.
uint64_t BigEndian8(const unsigned char* p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap64(v);
#endif // __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return v;
}

// Whether one of the 8 bytes is 0xFF (a zero byte of the complement).
bool HasByteFF(uint64_t v)
{
    const uint64_t x = ~v;
    return ((x - 0x0101010101010101u) & ~x & 0x8080808080808080u) != 0;
}

// The bits of one restart interval (or a whole scan without restarts): the
// bytes up to the next marker, 0xFF 0x00 read as 0xFF. Past the marker the
// decoder would read zeros; here a read that reaches past it fails.
class ScanBits {
public:
    ScanBits(const unsigned char* p, size_t n) : p_(p), n_(n) {}

    void Start(size_t at)
    {
        next_ = at;
        acc_ = 0;
        count_ = 0;
        ended_ = false;
    }

    // Whether `bits` more bits lie before the marker.
    bool Have(int bits)
    {
        if (count_ < bits)
            Fill();
        return count_ >= bits;
    }

    // Takes `bits` (0 to 16) bits, false when they run past the marker.
    bool Take(int bits, unsigned* value)
    {
        if (!Have(bits))
            return false;
        *value = bits ? unsigned(acc_ >> (64 - bits)) : 0;
        Skip(bits);
        return true;
    }
    bool Skip(int bits)
    {
        if (!Have(bits))
            return false;
        acc_ <<= bits;
        count_ -= bits;
        return true;
    }

    // The next 16 bits, zeros past the marker as the decoder sees them, with
    // 16 more behind them (a code and its magnitude) unless the marker comes
    // first.
    unsigned Peek()
    {
        if (count_ < 32)
            Fill();
        return unsigned(acc_ >> 48);
    }

    // The next symbol of the table; -1 when no code matches or the code runs
    // past the marker.
    int Decode(const HuffmanTable& t)
    {
        const unsigned peek = Peek();
        const unsigned entry = t.fast[peek >> (16 - kLookupBits)];
        int len = int(entry >> 8), symbol = int(entry & 0xFF);
        if (entry == 0) {
            for (len = kLookupBits + 1; peek >= t.maxcode[len]; ++len) {
            }
            if (len == 17)
                return -1;
            symbol = t.values[int(peek >> (16 - len)) + t.delta[len]];
        }
        if (len > count_)
            return -1;
        acc_ <<= len;
        count_ -= len;
        return symbol;
    }

    // Steps over the nonzero AC coefficients from k, while k < end, whose
    // code and magnitude `lookup` holds (HuffmanTable::coefficient), calling
    // coefficient(k) after each; returns k at the first code it does not
    // hold or where the data ends, kEndOfBlock after an end-of-band code.
    // The bits stay in registers meanwhile.
    template <typename Coefficient>
    int Coefficients(const uint16_t* lookup, int k, int end, Coefficient&& coefficient)
    {
        uint64_t acc = acc_;
        int count = count_;
        while (k < end) {
            if (count < 32) {
                acc_ = acc;
                count_ = count;
                Fill();
                acc = acc_;
                count = count_;
            }
            const unsigned entry = lookup[acc >> (64 - kLookupBits)];
            const int length = int(entry & 63);
            if (entry == 0 || length > count)
                break;
            acc <<= length;
            count -= length;
            const int step = int(entry >> 6 & 31);
            if (step == 0) {
                k = kEndOfBlock;
                break;
            }
            k += step;
            coefficient(k);
        }
        acc_ = acc;
        count_ = count;
        return k;
    }

    // At the end of a restart interval: whether the decoder meets a restart
    // marker there and starts over after it. It looks for one only while it
    // holds fewer than 24 bits it has not used, as a valid file's few padding
    // bits are.
    bool Restart()
    {
        Fill();
        if (!ended_ || count_ >= 24 || marker_ < 0xD0 || marker_ > 0xD7)
            return false;
        Start(after_marker_);
        return true;
    }

    // Where the marker that ends the data lies, or where reading stopped if
    // it has not been met: from there the next marker is looked for.
    size_t Resume() const { return ended_ ? data_end_ : next_; }

private:
    void Fill()
    {
        if (count_ > 56 || ended_)
            return;
        // Locals: the bytes read could alias the members.
        size_t next = next_;
        uint64_t acc = acc_;
        int count = count_;
        // Most often the next 8 bytes hold no 0xFF: as many as fit at once.
        if (n_ - next >= 8) {
            const uint64_t bytes = BigEndian8(p_ + next);
            if (!HasByteFF(bytes)) {
                const int take = (64 - count) >> 3;
                acc |= (bytes & (~uint64_t(0) << (64 - 8 * take))) >> count;
                next_ = next + size_t(take);
                acc_ = acc;
                count_ = count + 8 * take;
                return;
            }
        }
        while (count <= 56) {
            if (next >= n_) {
                End(n_, 0, n_);
                break;
            }
            const unsigned char b = p_[next];
            if (b == 0xFF) {
                size_t j = next + 1;
                while (j < n_ && p_[j] == 0xFF)
                    ++j; // fill bytes
                if (j < n_ && p_[j] != 0x00) {
                    End(next, p_[j], j + 1);
                    break;
                }
                next = std::min(j + 1, n_); // a stuffed 0xFF (at the file's end the decoder reads a 0)
            } else {
                ++next;
            }
            acc |= uint64_t(b) << (56 - count);
            count += 8;
        }
        next_ = next;
        acc_ = acc;
        count_ = count;
    }

    void End(size_t data_end, unsigned char marker, size_t after_marker)
    {
        ended_ = true;
        data_end_ = data_end;
        marker_ = marker;
        after_marker_ = after_marker;
    }

    const unsigned char* p_;
    size_t n_;
    size_t next_ = 0;   // next byte to read
    uint64_t acc_ = 0;  // unread bits, first one highest
    int count_ = 0;     // how many
    bool ended_ = false;
    size_t data_end_ = 0, after_marker_ = 0;
    unsigned char marker_ = 0;
};

// Bits set in v, without a call: the baseline x86-64 and ARM targets have no
// popcount instruction, and the compiler's library routine cost a tenth of
// a progressive picture's walk.
int Popcount(uint64_t v)
{
    v = v - ((v >> 1) & 0x5555555555555555u);
    v = (v & 0x3333333333333333u) + ((v >> 2) & 0x3333333333333333u);
    v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
    return int((v * 0x0101010101010101u) >> 56);
}

// Value of `bits` received bits as the decoder extends them.
int Extend(unsigned v, int bits)
{
    return (v >> (bits - 1)) ? int(v) : int(v) - (1 << bits) + 1;
}

struct Component {
    int id = 0, h = 1, v = 1;
    int tq = 0;         // quantization table
    int hd = 0, ha = 0; // Huffman tables, as the last scan of the component set them
    int blocks_w = 0, blocks_h = 0;
    bool coded = false; // all its blocks decoded (progressive: its first DC scan)
    // Progressive: per block, bit k set when the k-th coefficient in zigzag
    // order is not zero; allocated at the component's first AC scan.
    std::vector<uint64_t> nonzero;
};

class ScanCheck {
public:
    ScanCheck(const unsigned char* p, size_t n) : p_(p), n_(n), bits_(p, n) {}

    size_t Segment(unsigned char marker, size_t at, size_t length)
    {
        const size_t next = at + length;
        if (marker == kDht)
            return Tables(at, length) ? next : kStopJpegWalk;
        if (marker == kDri) {
            if (length != 4)
                return kStopJpegWalk;
            restart_interval_ = Byte(at + 2) << 8 | Byte(at + 3);
            return next;
        }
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
            unsigned char counts[16], values[256];
            unsigned total = 0;
            for (int k = 0; k < 16; ++k)
                total += counts[k] = static_cast<unsigned char>(Byte(i++));
            if (total > 256)
                return false;
            for (unsigned k = 0; k < total; ++k)
                values[k] = static_cast<unsigned char>(Byte(i++));
            if (!BuildTable(counts, values, total, kind != 0, kind ? &ac_[slot] : &dc_[slot]))
                return false;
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
            Component& comp = comp_[c];
            if (h_max % comp.h != 0 || v_max % comp.v != 0)
                return false; // the decoder only upsamples by whole factors
            const int x = (width * comp.h + h_max - 1) / h_max, y = (height * comp.v + v_max - 1) / v_max;
            comp.blocks_w = (x + 7) >> 3;
            comp.blocks_h = (y + 7) >> 3;
        }
        mcus_x_ = (width + 8 * h_max - 1) / (8 * h_max);
        mcus_y_ = (height + 8 * v_max - 1) / (8 * v_max);
        components_ = count;
        progressive_ = progressive;
        frame_ = true;
        return true;
    }

    // A scan header and its entropy-coded data; returns where its data ends.
    size_t Scan(size_t at, size_t length)
    {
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
        } else {
            se_ = 63; // whatever the header says, as the decoder takes it
        }
        if (!Prepare())
            return kStopJpegWalk;
        band_ = (~uint64_t(0) >> (63 - se_)) & (~uint64_t(0) << ss_);
        bits_.Start(at + length);
        if (!Blocks())
            return kStopJpegWalk;
        for (int i = 0; i < scan_n_; ++i)
            if (!progressive_ || (ss_ == 0 && ah_ == 0))
                comp_[order_[i]].coded = true;
        return bits_.Resume();
    }

    // The tables the scan reads are defined (the decoder's are not cleared;
    // a sequential scan scales its coefficients as it goes), and an AC scan's
    // component has had its first DC scan, which clears the coefficients that
    // AC refinement looks at.
    bool Prepare()
    {
        for (int i = 0; i < scan_n_; ++i) {
            Component& comp = comp_[order_[i]];
            const bool dc = !progressive_ || (ss_ == 0 && ah_ == 0);
            const bool ac = !progressive_ || ss_ > 0;
            if ((dc && !dc_[comp.hd].defined) || (ac && !ac_[comp.ha].defined) || (!progressive_ && !quant_[comp.tq]))
                return false;
            if (!progressive_)
                continue;
            if (ss_ == 0 && ah_ == 0 && !comp.nonzero.empty()) {
                std::fill(comp.nonzero.begin(), comp.nonzero.end(), uint64_t(0));
            } else if (ss_ > 0) {
                if (!comp.coded)
                    return false;
                if (comp.nonzero.empty()) {
                    try {
                        comp.nonzero.assign(size_t(comp.blocks_w) * comp.blocks_h, 0);
                    } catch (const std::bad_alloc&) {
                        return false;
                    }
                }
            }
        }
        return true;
    }

    // Every block of the scan in the decoder's order, counting restart
    // intervals in MCUs. The kind of scan is told once, not per block.
    bool Blocks()
    {
        if (!progressive_)
            return EachBlock([this](Component& comp, int64_t) { return Sequential(comp); });
        if (ss_ == 0) {
            if (ah_ == 0)
                return EachBlock([this](Component& comp, int64_t) { return DcFirst(comp); });
            return EachBlock([this](Component&, int64_t) { return bits_.Skip(1); });
        }
        Component& comp = comp_[order_[0]];
        const HuffmanTable& table = ac_[comp.ha];
        uint64_t* nonzero = comp.nonzero.data();
        if (ah_ > 0)
            return EachBlock([&](Component&, int64_t b) { return AcRefine(table, &nonzero[b]); });
        // A magnitude of at most 16 - al bits stays nonzero when the decoder
        // scales it into 16 bits: so are all those the lookup holds.
        if (al_ + kLookupBits <= 16)
            return EachBlock([&](Component&, int64_t b) { return AcFirst<true>(table, &nonzero[b]); });
        return EachBlock([&](Component&, int64_t b) { return AcFirst<false>(table, &nonzero[b]); });
    }

    template <typename Block>
    bool EachBlock(Block&& block)
    {
        todo_ = restart_interval_ ? restart_interval_ : INT64_MAX;
        eob_run_ = 0;
        if (scan_n_ == 1) {
            // One component: its blocks in rows, each block an MCU.
            Component& comp = comp_[order_[0]];
            const int64_t total = int64_t(comp.blocks_w) * comp.blocks_h;
            for (int64_t b = 0; b < total;) {
                if (eob_run_ > 0) {
                    // A run of AC blocks without new coefficients: a
                    // refinement reads a correction bit for each one they
                    // have, a first scan nothing.
                    const int64_t run = std::min({int64_t(eob_run_), todo_, total - b});
                    if (ah_ > 0 && !SkipCorrections(&comp.nonzero[size_t(b)], run))
                        return false;
                    eob_run_ -= int(run);
                    todo_ -= run;
                    b += run;
                } else {
                    if (!block(comp, b))
                        return false;
                    ++b;
                    --todo_;
                }
                if (todo_ <= 0 && !EndOfInterval(b == total))
                    return false;
            }
            return true;
        }
        const int64_t mcus = int64_t(mcus_x_) * mcus_y_;
        for (int64_t m = 0; m < mcus; ++m) {
            for (int i = 0; i < scan_n_; ++i) {
                Component& comp = comp_[order_[i]];
                for (int b = comp.h * comp.v; b > 0; --b)
                    if (!block(comp, 0)) // sequential or DC: no per-block state
                        return false;
            }
            if (--todo_ <= 0 && !EndOfInterval(m + 1 == mcus))
                return false;
        }
        return true;
    }

    // The decoder ends a scan early when an interval ends without a restart
    // marker: the rest of the picture would be left undecoded.
    bool EndOfInterval(bool last)
    {
        if (!bits_.Restart() && !last)
            return false;
        todo_ = restart_interval_ ? restart_interval_ : INT64_MAX;
        eob_run_ = 0;
        return true;
    }

    bool DcFirst(const Component& comp)
    {
        const HuffmanTable& table = dc_[comp.hd];
        const unsigned entry = table.coefficient[bits_.Peek() >> (16 - kLookupBits)];
        if (entry != 0)
            return bits_.Skip(int(entry & 63));
        const int t = bits_.Decode(table);
        return t >= 0 && t <= 15 && bits_.Skip(t);
    }

    bool Sequential(const Component& comp)
    {
        if (!DcFirst(comp))
            return false;
        const HuffmanTable& table = ac_[comp.ha];
        for (int k = 1; k < 64;) {
            k = bits_.Coefficients(table.coefficient, k, 64, [](int) {});
            if (k >= 64)
                break;
            const int rs = bits_.Decode(table);
            if (rs < 0)
                return false;
            if ((rs & 15) == 0) {
                if (rs != 0xF0)
                    break; // end of block
                k += 16;
            } else {
                k += (rs >> 4) + 1;
                if (!bits_.Skip(rs & 15))
                    return false;
            }
        }
        return true;
    }

    // First AC scan: the coefficients it gives, scaled by 2^al into 16 bits
    // as the decoder stores them, are what refinement later reads around.
    // With kAlwaysNonzero, a code and magnitude that the lookup holds give a
    // nonzero coefficient.
    template <bool kAlwaysNonzero>
    bool AcFirst(const HuffmanTable& table, uint64_t* nonzero)
    {
        for (int k = ss_; k <= se_;) {
            if (kAlwaysNonzero) {
                uint64_t mask = *nonzero;
                k = bits_.Coefficients(table.coefficient, k, se_ + 1,
                                       [&mask](int next) { mask |= uint64_t(1) << std::min(next - 1, 63); });
                *nonzero = mask;
                if (k > se_)
                    break;
            }
            const int rs = bits_.Decode(table);
            if (rs < 0)
                return false;
            const int s = rs & 15, r = rs >> 4;
            if (s == 0) {
                if (r < 15)
                    return EobRun(r);
                k += 16;
                continue;
            }
            k += r;
            unsigned v = 0;
            if (!bits_.Take(s, &v))
                return false;
            const uint64_t bit = uint64_t(1) << std::min(k++, 63);
            if ((unsigned(Extend(v, s)) << al_) & 0xFFFF)
                *nonzero |= bit;
            else
                *nonzero &= ~bit;
        }
        return true;
    }

    // Refinement: one correction bit for each coefficient already not zero,
    // in runs counted over the zero ones. A symbol's run ends at the
    // (run + 1)-th zero coefficient from k: found in the mask, not stepped to.
    bool AcRefine(const HuffmanTable& table, uint64_t* nonzero)
    {
        int k = ss_;
        do {
            int s = 1, r = 0;
            const unsigned entry = table.coefficient[bits_.Peek() >> (16 - kLookupBits)];
            if (entry & kOneBit) {
                if (!bits_.Skip(int(entry & 63))) // the code and the value's bit
                    return false;
                r = int(entry >> 6 & 31) - 1;
            } else {
                const int rs = bits_.Decode(table);
                if (rs < 0)
                    return false;
                s = rs & 15;
                r = rs >> 4;
                if (s == 0 && r < 15) {
                    // End of band: correction bits for the rest of it.
                    return EobRun(r) && SkipBits(Popcount(*nonzero & band_ & (~uint64_t(0) << k)));
                }
                if (s != 0 && (s != 1 || !bits_.Skip(1)))
                    return false; // refinement gives only 1-bit values
            }
            // Of the coefficients passed, all but the zeros take a correction bit.
            uint64_t zeros = band_ & (~uint64_t(0) << k) & ~*nonzero;
            int passed = 0;
            for (; passed < r && zeros != 0; ++passed)
                zeros &= zeros - 1;
            if (zeros == 0)
                return SkipBits(se_ + 1 - k - passed); // the run passes the band's end
            const int z = __builtin_ctzll(zeros);
            if (!SkipBits(z - k - r))
                return false;
            if (s != 0)
                *nonzero |= uint64_t(1) << z;
            k = z + 1;
        } while (k <= se_);
        return true;
    }

    // The correction bits of `run` blocks that an end-of-band run covers.
    bool SkipCorrections(const uint64_t* nonzero, int64_t run)
    {
        int64_t bits = 0;
        for (int64_t i = 0; i < run; ++i)
            bits += Popcount(nonzero[i] & band_);
        return SkipBits(bits);
    }

    // Any number of bits, in pieces the bit reader takes.
    bool SkipBits(int64_t bits)
    {
        for (; bits > 32; bits -= 32)
            if (!bits_.Skip(32))
                return false;
        return bits_.Skip(int(bits));
    }

    // An end-of-band symbol: this block and 2^r - 1 + (r more bits) after it.
    bool EobRun(int r)
    {
        unsigned extra = 0;
        if (!bits_.Take(r, &extra))
            return false;
        eob_run_ = (1 << r) - 1 + int(extra);
        return true;
    }

    const unsigned char* p_;
    size_t n_;
    ScanBits bits_;
    HuffmanTable dc_[4], ac_[4];
    bool quant_[4] = {};
    Component comp_[kMaxComponents];
    int components_ = 0;
    bool frame_ = false, progressive_ = false;
    int mcus_x_ = 0, mcus_y_ = 0;
    int restart_interval_ = 0;
    int scan_n_ = 0, order_[kMaxComponents] = {};
    int ss_ = 0, se_ = 0, ah_ = 0, al_ = 0;
    uint64_t band_ = 0; // the scan's coefficients, by zigzag position
    int64_t todo_ = 0;
    int eob_run_ = 0;
};

} // namespace

bool JpegScansComplete(const unsigned char* bytes, size_t size)
{
    // The scans are counted before any is walked: a file of many costs its
    // walk and its decoding in proportion, not its bytes.
    int scans = 0;
    const JpegWalkEnd end = WalkJpegSegments(bytes, size, [&scans](unsigned char marker, size_t at, size_t length) {
        return marker == kSos && ++scans > kMaxJpegScans ? kStopJpegWalk : at + length;
    });
    if (end != JpegWalkEnd::kEndMarker)
        return end == JpegWalkEnd::kNotJpeg;
    // 36 KB of tables: not for the caller's stack.
    const std::unique_ptr<ScanCheck> check(new (std::nothrow) ScanCheck(bytes, size));
    if (!check)
        return false;
    switch (WalkJpegSegments(bytes, size, [&check](unsigned char marker, size_t at, size_t length) {
        return check->Segment(marker, at, length);
    })) {
    case JpegWalkEnd::kNotJpeg:
        return true;
    case JpegWalkEnd::kEndMarker:
        return check->Complete();
    default:
        return false;
    }
}

} // namespace zv_decode
