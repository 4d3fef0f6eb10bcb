// RGB to working format: the plain Q15 studio-range members and the reference of the
// Q12 BT.601 members.
#include <algorithm>
#include <cstring>

#include "input/convert_kernels.h"
#include "pelorix/convert.h"

namespace pelorix::input {

// Turns packed 15, 24 and 32-bit RGB pictures into separate 16-bit Y, U and V planes, with chroma
// halved across and, for 4:2:0, also down. On the Q15 path an export packs its settings into a
// Q15Job, and q15_420 or q15_422 fetches lines through source_row and pixels through read_pixel
// before applying nine weights. The Q12 path uses fixed weights instead and goes through
// rgb_q12_420_vec, which picks the SSE2 form or the scalar reference. The exports differ in pixel
// layout, row order, field choice, output pitch and where the weights come from.
const int32_t colour_matrix_q15[7][9] = {
    {6963, 23442, 2363, -3768, -12648, 16384, 16384, -14877, -1507},  // 1 BT.709
    {9798, 19235, 3736, -5538, -10846, 16384, 16384, -13730, -2654},  // 2 unspecified
    {9798, 19235, 3736, -5538, -10846, 16384, 16384, -13730, -2654},  // 3 reserved
    {9830, 19333, 3604, -5538, -10846, 16384, 16384, -13795, -2589},  // 4 FCC
    {9798, 19235, 3736, -5538, -10846, 16384, 16384, -13730, -2654},  // 5 BT.470-2 B, G
    {9798, 19235, 3736, -5538, -10846, 16384, 16384, -13730, -2654},  // 6 SMPTE 170M
    {6947, 22970, 2851, -3801, -12583, 16384, 16384, -14582, -1802},  // 7 SMPTE 240M
};

// Serves the exports that take no matrix and the fallback in colour_matrix_row. As in the table,
// three weights each make Y, U and V, in the order R, G, B; the numbers equal the FCC row.
const int32_t fixed_coefficients_q15[9] = {9830, 19333, 3604, -5538, -10846, 16384, 16384, -13795, -2589};

// The index counts from 0 while the row notes count from 1, so 0 gives BT.709 and 6 gives SMPTE
// 240M. A value outside that range, such as -1 or 7, gets the fixed set, so the result is never
// null.
const int32_t* colour_matrix_row(int32_t index) {
    if (index < 0 || index > 6) return fixed_coefficients_q15;
    return colour_matrix_q15[index];
}

namespace {

// Channels are held as 32-bit values so that sums over a block, up to 4 * 255 = 1020, need no
// further widening.
struct Rgb {
    int32_t r, g, b;
};

// Pixel readers by source layout.
enum class Layout { Rgb24, Rgb32, Rgb32Swapped, Rgb15 };

// Brings each layout to channels in the range 0 to 255. The column x is not checked here; the
// callers stop at width / 2 pairs, which keeps 2 * p + 1 inside the row.
inline Rgb read_pixel(const uint8_t* row, int32_t x, Layout layout) {
    switch (layout) {
        case Layout::Rgb24: {
            const uint8_t* p = row + 3 * x;
            return {p[2], p[1], p[0]};
        }
        case Layout::Rgb32: {
            const uint8_t* p = row + 4 * x;
            return {p[2], p[1], p[0]};
        }
        case Layout::Rgb32Swapped: {
            const uint8_t* p = row + 4 * x;
            // Byte 0 of the pixel is skipped, and the colours follow in the order R, G, B, the
            // reverse of the other 32-bit layout.
            return {p[1], p[2], p[3]};
        }
        case Layout::Rgb15: {
            const uint8_t* p = row + 2 * x;
            // The two bytes form a little-endian word with red in bits 10 to 14, green in 5 to 9
            // and blue in 0 to 4. Each lands in the top five bits of a byte with the low three
            // left 0, so 0x7FFF reads as 248, 248, 248.
            int32_t v = p[0] | (p[1] << 8);
            return {(v >> 7) & 0xF8, (v >> 2) & 0xF8, (v << 3) & 0xF8};
        }
    }
    return {0, 0, 0};
}

inline int32_t bytes_per_pixel(Layout layout) {
    switch (layout) {
        case Layout::Rgb24: return 3;
        case Layout::Rgb15: return 2;
        default: return 4;
    }
}

// The exports fill this by position in braces, so reordering the fields would silently change
// their meaning. The job only borrows src and k for the length of the call.
struct Q15Job {
    int32_t width, height;
    const uint8_t* src;
    Layout layout;
    bool bottom_up;
    int32_t field;      // -1 whole picture, 0 top field (lines 0, 2, ..), 1 bottom field
    int32_t y_pitch;    // samples
    const int32_t* k;   // nine Q15 weights
};

// Memory row of picture line n.
inline const uint8_t* source_row(const Q15Job& j, int32_t n) {
    // Source rows follow one another without padding: a 24-bit row of 5 pixels takes 15 bytes, not
    // 16.
    int32_t pitch = bytes_per_pixel(j.layout) * j.width;
    int32_t row = j.bottom_up ? j.height - 1 - n : n;
    return j.src + static_cast<int64_t>(row) * pitch;
}

// Walks the picture in 2 by 2 blocks. Each pixel gets its own luma, and the mean colour of the
// block gives one U and one V. An odd last column or line is left out.
void q15_420(const Q15Job& j, int16_t* Y, int16_t* U, int16_t* V) {
    if (!j.src || !Y || !U || !V || j.width < 2 || j.height < 2) return;
    const int32_t pairs = j.width / 2;
    // A field holds half the lines and each chroma line needs two of them, hence the quarter: 480
    // lines give 120 pairs. With a field chosen, fewer than 4 lines give no pairs and nothing is
    // written.
    const int32_t line_pairs = j.field < 0 ? j.height / 2 : j.height / 4;
    const int32_t c_pitch = j.y_pitch / 2;
    for (int32_t k = 0; k < line_pairs; ++k) {
        int32_t n0, n1;
        if (j.field < 0) {
            n0 = 2 * k;
            n1 = 2 * k + 1;
        } else {
            n0 = 4 * k + j.field;
            n1 = n0 + 2;
        }
        const uint8_t* r0 = source_row(j, n0);
        const uint8_t* r1 = source_row(j, n1);
        // Output lines are counted by k, not by source line, so a field is stored as a compact
        // picture of half height.
        int16_t* y0 = Y + static_cast<int64_t>(2 * k) * j.y_pitch;
        int16_t* y1 = y0 + j.y_pitch;
        int16_t* u = U + static_cast<int64_t>(k) * c_pitch;
        int16_t* v = V + static_cast<int64_t>(k) * c_pitch;
        for (int32_t p = 0; p < pairs; ++p) {
            Rgb a = read_pixel(r0, 2 * p, j.layout), b = read_pixel(r0, 2 * p + 1, j.layout);
            Rgb c = read_pixel(r1, 2 * p, j.layout), d = read_pixel(r1, 2 * p + 1, j.layout);
            y0[2 * p] = static_cast<int16_t>(q15_luma(j.k, a.r, a.g, a.b));
            y0[2 * p + 1] = static_cast<int16_t>(q15_luma(j.k, b.r, b.g, b.b));
            y1[2 * p] = static_cast<int16_t>(q15_luma(j.k, c.r, c.g, c.b));
            y1[2 * p + 1] = static_cast<int16_t>(q15_luma(j.k, d.r, d.g, d.b));
            // Averaging comes before the matrix, and the division drops the remainder: 10 + 10 +
            // 10 + 13 = 43 gives 10.
            int32_t mr = (a.r + b.r + c.r + d.r) / 4;
            int32_t mg = (a.g + b.g + c.g + d.g) / 4;
            int32_t mb = (a.b + b.b + c.b + d.b) / 4;
            u[p] = static_cast<int16_t>(q15_chroma(j.k + 3, mr, mg, mb));
            v[p] = static_cast<int16_t>(q15_chroma(j.k + 6, mr, mg, mb));
        }
    }
}

// Chroma is halved only across, so each source line yields its own U and V line. Output rows lie
// width luma samples and width / 2 chroma samples apart.
void q15_422(const Q15Job& j, int16_t* Y, int16_t* U, int16_t* V) {
    if (!j.src || !Y || !U || !V || j.width < 2 || j.height < 1) return;
    const int32_t pairs = j.width / 2;
    for (int32_t n = 0; n < j.height; ++n) {
        const uint8_t* r = source_row(j, n);
        int16_t* y = Y + static_cast<int64_t>(n) * j.width;
        int16_t* u = U + static_cast<int64_t>(n) * (j.width / 2);
        int16_t* v = V + static_cast<int64_t>(n) * (j.width / 2);
        for (int32_t p = 0; p < pairs; ++p) {
            Rgb a = read_pixel(r, 2 * p, j.layout), b = read_pixel(r, 2 * p + 1, j.layout);
            y[2 * p] = static_cast<int16_t>(q15_luma(j.k, a.r, a.g, a.b));
            y[2 * p + 1] = static_cast<int16_t>(q15_luma(j.k, b.r, b.g, b.b));
            int32_t mr = (a.r + b.r) / 2, mg = (a.g + b.g) / 2, mb = (a.b + b.b) / 2;
            u[p] = static_cast<int16_t>(q15_chroma(j.k + 3, mr, mg, mb));
            v[p] = static_cast<int16_t>(q15_chroma(j.k + 6, mr, mg, mb));
        }
    }
}

// Rounds a width up to a multiple of 16, so 722 becomes 736 and 720 stays. The upper bound keeps w
// + 15 from overflowing; zero and negative widths pass through for q15_420 to reject.
inline int32_t padded16(int32_t w) { return w > 0 && w <= INT32_MAX - 15 ? (w + 15) & ~15 : w; }
// Bytes of a packed source row; 0 for a width no picture has (the converters then refuse it),
// so a host's absurd width never overflows the pitch.
inline int32_t packed_row_bytes(int32_t w, int32_t bpp) { return w > 0 && w <= INT32_MAX / bpp ? w * bpp : 0; }

}  // namespace

// Does the work of convertRGB32ToYUV420SE but places luma rows exactly w samples apart, so a width
// of 100 uses a pitch of 100 instead of 112.
void rgb32_q15_420_working_pitch(int32_t w, int32_t h, const uint8_t* src, int16_t* Y, int16_t* U, int16_t* V,
                                 int32_t matrix) {
    q15_420({w, h, src, Layout::Rgb32, true, -1, w, colour_matrix_row(matrix)}, Y, U, V);
}

// Handles 3 and 4-byte pixels alike by passing bpp to rgb_q12_pair, which fills one 2 by 2 block
// per call. The source pitch is in bytes and may exceed the pixel data; the output is tightly
// packed.
void rgb_q12_420_ref(int32_t width, int32_t height, const uint8_t* src, int32_t pitch, int32_t bpp, int32_t field,
                     int16_t* Y, int16_t* U, int16_t* V) {
    if (!src || !Y || !U || !V || width < 2 || height < 2) return;
    const int32_t line_pairs = field < 0 ? height / 2 : height / 4;
    const int32_t pairs = width / 2;
    const int32_t cw = width / 2;
    for (int32_t k = 0; k < line_pairs; ++k) {
        int32_t n0 = field < 0 ? 2 * k : 4 * k + field;
        int32_t n1 = field < 0 ? n0 + 1 : n0 + 2;
        // The source is bottom-up, so picture line n0 is counted back from the last row.
        const uint8_t* r0 = src + static_cast<int64_t>(height - 1 - n0) * pitch;
        const uint8_t* r1 = src + static_cast<int64_t>(height - 1 - n1) * pitch;
        int16_t* y0 = Y + static_cast<int64_t>(2 * k) * width;
        int16_t* y1 = y0 + width;
        int16_t* u = U + static_cast<int64_t>(k) * cw;
        int16_t* v = V + static_cast<int64_t>(k) * cw;
        for (int32_t p = 0; p < pairs; ++p)
            rgb_q12_pair(r0 + 2 * p * bpp, r1 + 2 * p * bpp, bpp, y0 + 2 * p, y1 + 2 * p, u + p, v + p);
    }
}

}  // namespace pelorix::input

using namespace pelorix::input;

namespace {
// The choice is made on every call and both forms take the same arguments, so a change to the
// signature or line selection must be made in both.
void rgb_q12_420_vec(int32_t w, int32_t h, const uint8_t* src, int32_t pitch, int32_t bpp, int32_t field, int16_t* Y,
                     int16_t* U, int16_t* V) {
    if (vector_forms_allowed())
        rgb_q12_420_sse2(w, h, src, pitch, bpp, field, Y, U, V);
    else
        rgb_q12_420_ref(w, h, src, pitch, bpp, field, Y, U, V);
}
}  // namespace

extern "C" {

PELORIX_API void convertRGB24ToYUV420SE(int32_t w, int32_t h, const uint8_t* src, int16_t* Y, int16_t* U, int16_t* V,
                                        int32_t, int32_t) {
    q15_420({w, h, src, Layout::Rgb24, true, -1, w, fixed_coefficients_q15}, Y, U, V);
}

PELORIX_API void convertRGB15ToYUV420SE(int32_t w, int32_t h, const uint8_t* src, int16_t* Y, int16_t* U, int16_t* V,
                                        int32_t, int32_t) {
    q15_420({w, h, src, Layout::Rgb15, true, -1, w, fixed_coefficients_q15}, Y, U, V);
}

PELORIX_API void convertRGB24ToYUV420SE_dontflip(int32_t w, int32_t h, const uint8_t* src, int16_t* Y, int16_t* U,
                                                 int16_t* V, int32_t, int32_t matrix) {
    q15_420({w, h, src, Layout::Rgb24, false, -1, w, colour_matrix_row(matrix)}, Y, U, V);
}

// A nonzero byte_order selects the layout with its colours in bytes 1 to 3. Luma rows are spaced
// by the padded width and chroma rows by half of it, so the caller's planes need that room: 722
// pixels wide means 736 and 368 samples per row.
PELORIX_API void convertRGB32ToYUV420SE_dontflip(int32_t w, int32_t h, const uint8_t* src, int16_t* Y, int16_t* U,
                                                 int16_t* V, int32_t byte_order, int32_t matrix) {
    q15_420({w, h, src, byte_order ? Layout::Rgb32Swapped : Layout::Rgb32, false, -1, padded16(w),
             colour_matrix_row(matrix)},
            Y, U, V);
}

PELORIX_API void convertRGB32ToYUV420SE(int32_t w, int32_t h, const uint8_t* src, int16_t* Y, int16_t* U, int16_t* V,
                                        int32_t, int32_t matrix) {
    q15_420({w, h, src, Layout::Rgb32, true, -1, padded16(w), colour_matrix_row(matrix)}, Y, U, V);
}

// A nonzero selector takes the even lines, zero the odd ones.
PELORIX_API void convertRGB24ToYUV420SE_interlaced(int32_t w, int32_t h, const uint8_t* src, int16_t* Y, int16_t* U,
                                                   int16_t* V, int32_t selector, int32_t matrix) {
    q15_420({w, h, src, Layout::Rgb24, true, selector ? 0 : 1, w, colour_matrix_row(matrix)}, Y, U, V);
}

// Unlike the 24-bit interlaced export, this one reads the source top-down, so field parity is
// counted from the first row in memory.
PELORIX_API void convertRGB32ToYUV420SE_interlaced(int32_t w, int32_t h, const uint8_t* src, int16_t* Y, int16_t* U,
                                                   int16_t* V, int32_t selector, int32_t matrix) {
    q15_420({w, h, src, Layout::Rgb32, false, selector ? 0 : 1, w, colour_matrix_row(matrix)}, Y, U, V);
}

// The matrix index arrives in the seventh argument here, but in the eighth for the 32-bit 4:2:2
// export.
PELORIX_API void convertRGB24ToYUV422SE(int32_t w, int32_t h, const uint8_t* src, int16_t* Y, int16_t* U, int16_t* V,
                                        int32_t matrix, int32_t) {
    q15_422({w, h, src, Layout::Rgb24, true, -1, w, colour_matrix_row(matrix)}, Y, U, V);
}

PELORIX_API void convertRGB32ToYUV422SE(int32_t w, int32_t h, const uint8_t* src, int16_t* Y, int16_t* U, int16_t* V,
                                        int32_t, int32_t matrix) {
    q15_422({w, h, src, Layout::Rgb32, true, -1, w, colour_matrix_row(matrix)}, Y, U, V);
}

// A pitch of zero or less means tightly packed rows, so width 10 gives 30 bytes.
PELORIX_API void convertRGB24ToYUV420SE_MMX(int32_t w, int32_t h, const uint8_t* src, int16_t* Y, int16_t* U,
                                            int16_t* V, int32_t pitch, int32_t) {
    rgb_q12_420_vec(w, h, src, pitch > 0 ? pitch : packed_row_bytes(w, 3), 3, -1, Y, U, V);
}

PELORIX_API void convertRGB32ToYUV420SE_MMX(int32_t w, int32_t h, const uint8_t* src, int16_t* Y, int16_t* U,
                                            int16_t* V, int32_t pitch, int32_t) {
    rgb_q12_420_vec(w, h, src, pitch > 0 ? pitch : packed_row_bytes(w, 4), 4, -1, Y, U, V);
}

PELORIX_API void convertRGB24ToYUV420SE_MMX_interlaced(int32_t w, int32_t h, const uint8_t* src, int16_t* Y,
                                                       int16_t* U, int16_t* V, int32_t selector, int32_t pitch) {
    // Reads 4-byte pixels although the name says RGB24 (kept: hosts rely on the layout).
    rgb_q12_420_vec(w, h, src, pitch > 0 ? pitch : packed_row_bytes(w, 4), 4, selector == 1 ? 0 : 1, Y, U, V);
}

}  // extern "C"
