// Output converters back to RGB for display: the floating-point family (bottom-up RGB24)
// and the table family (32-bit pixels, crop or placement into another destination size).
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "pelorix/convert.h"

namespace {

// One table per chroma product, so the table converters need only additions and one clamp lookup
// per colour byte. Their sums run from -226 (blue, luma 0, Cb 0) to 480 (blue, luma 255, Cb 255),
// inside the clamp range; larger factors could index outside it.
struct ChromaTables {
    int32_t cr_to_r[256];
    int32_t cb_to_g[256];
    int32_t cr_to_g[256];
    int32_t cb_to_b[256];
    uint8_t clamp_storage[768];
    const uint8_t* clamp_byte() const { return clamp_storage + 256; }  // indexed -256 .. 511

    void fill() {
        for (int i = 0; i < 256; ++i) {
            // 128 is neutral and gives 0. The cast truncates toward zero: entry 0 holds -179 (from
            // -179.47), entry 255 holds 178 (from 178.07).
            cr_to_r[i] = static_cast<int32_t>((i - 128) * 1.40208770291);
            cb_to_g[i] = static_cast<int32_t>((i - 128) * 0.344102331921);
            cr_to_g[i] = static_cast<int32_t>((i - 128) * 0.714225834977);
            cb_to_b[i] = static_cast<int32_t>((i - 128) * 1.77179519564);
        }
        for (int i = -256; i < 512; ++i) clamp_storage[i + 256] = static_cast<uint8_t>(std::clamp(i, 0, 255));
    }
    // Filled at load, so a converter called before the init export still converts.
    ChromaTables() { fill(); }
};

const ChromaTables chroma_to_rgb_tables;

// Clamping comes first because casting an out-of-range double to uint8_t is undefined. The
// fraction is dropped, so 41.9 becomes 41.
inline uint8_t clamp_trunc(double v) { return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0)); }

// Works on planes without row padding: luma rows of width samples, chroma rows of width / 2,
// output rows of 3 * width bytes. Luma is used without offset or scaling. Null planes or too small
// sizes leave the destination untouched, as does the last column of an odd width.
template <typename S>
void float_to_rgb24(int32_t width, int32_t height, const S* Y, const S* U, const S* V, uint8_t* dst, bool is422) {
    if (!Y || !U || !V || !dst || width < 2 || height < 1) return;
    const int32_t cw = width / 2;
    const int32_t pairs = width / 2;
    const int32_t step = is422 ? 1 : 2;
    const int32_t groups = height / step;
    for (int32_t k = 0; k < groups; ++k) {
        for (int32_t p = 0; p < pairs; ++p) {
            // The 64-bit product keeps large pictures from overflowing the index.
            const int64_t ci = static_cast<int64_t>(k) * cw + p;
            const double u = static_cast<double>(U[ci]) - 128.0;
            const double v = static_cast<double>(V[ci]) - 128.0;
            const double dr = 1.14 * v, dg = -0.581 * v - 0.394 * u, db = 2.03 * u;
            for (int32_t l = 0; l < step; ++l) {
                const int32_t n = k * step + l;
                uint8_t* row = dst + static_cast<int64_t>(height - 1 - n) * 3 * width;
                for (int32_t i = 0; i < 2; ++i) {
                    const int32_t x = 2 * p + i;
                    const double y = static_cast<double>(Y[static_cast<int64_t>(n) * width + x]);
                    // Bytes are stored blue, green, red.
                    row[3 * x] = clamp_trunc(y + db);
                    row[3 * x + 1] = clamp_trunc(y + dg);
                    row[3 * x + 2] = clamp_trunc(y + dr);
                }
            }
        }
    }
}

// Source rows are sw rounded up to 16, chroma rows half of that. A negative dh selects top-down
// output, while the sign of dw is ignored. INT32_MIN is refused because std::abs cannot represent
// its result.
void table_to_32(int32_t sw, int32_t sh, int32_t dw, int32_t dh, const uint8_t* Y, const uint8_t* U, const uint8_t* V,
                 uint8_t* dst, bool is422, bool bgr) {
    if (!Y || !U || !V || !dst || sw < 1 || sh < 1 || dw == INT32_MIN || dh == INT32_MIN) return;
    const ChromaTables& t = chroma_to_rgb_tables;
    const uint8_t* clamp = t.clamp_byte();
    const int32_t w16 = (sw + 15) & ~15;
    const int32_t adw = std::abs(dw), adh = std::abs(dh);
    const bool bottom_up = dh >= 0;
    // Limited by the padded width, not sw, and kept even: sw 350 into dw 400 writes 352 columns.
    // Destination pixels beyond them keep their contents.
    const int32_t columns = std::min(w16, adw) / 2 * 2;
    const int32_t lines = std::min(sh, adh);
    // A source that is too tall loses its top lines. With sh 288, dh 240 and rows of 352, luma
    // advances 48 * 352 = 16896 samples and 4:2:0 chroma 4224, which is 24 rows of 176.
    if (sh > adh) {
        const int32_t skip = sh - adh;
        Y += static_cast<int64_t>(skip) * w16;
        const int64_t coff = is422 ? static_cast<int64_t>(skip) * w16 / 2 : static_cast<int64_t>(skip) * w16 / 4;
        U += coff;
        V += coff;
    }
    const int32_t cw = w16 / 2;
    // 4:2:0 lines go in pairs sharing a chroma row, so 5 lines give 4.
    const int32_t rows = is422 ? lines : lines / 2 * 2;
    for (int32_t n = 0; n < rows; ++n) {
        const int32_t crow = is422 ? n : n / 2;
        const uint8_t* yr = Y + static_cast<int64_t>(n) * w16;
        const uint8_t* ur = U + static_cast<int64_t>(crow) * cw;
        const uint8_t* vr = V + static_cast<int64_t>(crow) * cw;
        uint8_t* out = dst + static_cast<int64_t>(bottom_up ? adh - 1 - n : n) * 4 * adw;
        for (int32_t x = 0; x < columns; ++x) {
            const int32_t y = yr[x], u = ur[x / 2], v = vr[x / 2];
            const uint8_t b = clamp[y + t.cb_to_b[u]];
            const uint8_t g = clamp[y - t.cb_to_g[u] - t.cr_to_g[v]];
            const uint8_t r = clamp[y + t.cr_to_r[v]];
            uint8_t* p = out + 4 * x;
            // The fourth byte of a pixel is never written: byte 0 in this order, byte 3 in the
            // other.
            if (bgr) {
                p[1] = r, p[2] = g, p[3] = b;
            } else {
                p[0] = b, p[1] = g, p[2] = r;
            }
        }
    }
}

}  // namespace

extern "C" {

// Takes 16-bit samples; values outside 0 .. 255 enter the arithmetic as they are, and only the
// result is clamped.
PELORIX_API void convertYUV420SEToRGB24(int32_t width, int32_t height, const int16_t* Y, const int16_t* U,
                                        const int16_t* V, uint8_t* destination) {
    float_to_rgb24(width, height, Y, U, V, destination, false);
}
PELORIX_API void convertYUV420ToRGB24flip(int32_t width, int32_t height, const uint8_t* Y, const uint8_t* U,
                                          const uint8_t* V, uint8_t* destination) {
    float_to_rgb24(width, height, Y, U, V, destination, false);
}
PELORIX_API void convertYUV422ToRGB24flip(int32_t width, int32_t height, const uint8_t* Y, const uint8_t* U,
                                          const uint8_t* V, uint8_t* destination) {
    float_to_rgb24(width, height, Y, U, V, destination, true);
}

// The tables are built when the library loads (so no converter ever sees empty tables);
// nothing is left to do here, and concurrent conversions are never disturbed.
PELORIX_API void convertYUV420toRGB32init(void) {}

PELORIX_API void convertYUV420toRGB32(int32_t sw, int32_t sh, int32_t dw, int32_t dh, const uint8_t* Y,
                                      const uint8_t* U, const uint8_t* V, uint8_t* destination) {
    table_to_32(sw, sh, dw, dh, Y, U, V, destination, false, false);
}
PELORIX_API void convertYUV420toBGR32(int32_t sw, int32_t sh, int32_t dw, int32_t dh, const uint8_t* Y,
                                      const uint8_t* U, const uint8_t* V, uint8_t* destination) {
    table_to_32(sw, sh, dw, dh, Y, U, V, destination, false, true);
}
// Unlike the 4:2:0 exports, this reads one chroma row for each line, so an odd last line is
// converted too.
PELORIX_API void convertYUV422toRGB32(int32_t sw, int32_t sh, int32_t dw, int32_t dh, const uint8_t* Y,
                                      const uint8_t* U, const uint8_t* V, uint8_t* destination) {
    table_to_32(sw, sh, dw, dh, Y, U, V, destination, true, false);
}
PELORIX_API void convertYUV422toBGR32(int32_t sw, int32_t sh, int32_t dw, int32_t dh, const uint8_t* Y,
                                      const uint8_t* U, const uint8_t* V, uint8_t* destination) {
    table_to_32(sw, sh, dw, dh, Y, U, V, destination, true, true);
}

}  // extern "C"
