// Converter kernels behind the exported converter family: the plain reference of every
// arithmetic profile and its vector form. The exports pick one; the equivalence tests
// compare both on the same inputs.
#pragma once

#include <atomic>
#include <cstdint>

namespace pelorix::input {

// CPU mode of the converter dispatcher (qoraConvertToYUV): read once, by the first call of
// the process, while the pending flag is set (as it is at load).
extern std::atomic<int32_t> converter_cpu_mode;
extern std::atomic<bool> converter_cpu_mode_pending;

// True when the vector forms may run (SSE2 present and not limited away); otherwise every
// vector-named member runs its plain reference, with the same result.
bool vector_forms_allowed();

// ---- RGB, Q15 studio-range arithmetic (plain members) ----------------------------------

// Weights Yr, Yg, Yb, Ur, Ug, Ub, Vr, Vg, Vb (Q15); row = matrix_coefficients - 1.
extern const int32_t colour_matrix_q15[7][9];
// The fixed FCC set of convertRGB24ToYUV420SE and convertRGB15ToYUV420SE (equals row 3).
extern const int32_t fixed_coefficients_q15[9];
// Row of a colour-matrix index; an index outside 0..6 falls back to row 3 (the fixed set).
const int32_t* colour_matrix_row(int32_t index);

inline int32_t q15_luma(const int32_t* k, int32_t r, int32_t g, int32_t b) {
    int32_t s = k[0] * r + k[1] * g + k[2] * b;
    return static_cast<int32_t>(static_cast<uint8_t>((((s * 219) >> 8) + 540672) >> 15));
}
inline int32_t q15_chroma(const int32_t* w, int32_t r, int32_t g, int32_t b) {
    int32_t c = w[0] * r + w[1] * g + w[2] * b;
    return static_cast<int32_t>(static_cast<uint8_t>((((c * 224) >> 8) + 4210688) >> 15));
}

// Bottom-up RGB32 into YUV420SE with the working pitch (the Q15 arithmetic of
// convertRGB32ToYUV420SE, whose own pitch is the width rounded up to 16).
void rgb32_q15_420_working_pitch(int32_t width, int32_t height, const uint8_t* src, int16_t* Y, int16_t* U,
                                 int16_t* V, int32_t matrix);

// ---- RGB, Q12 BT.601 arithmetic (vector-named members) ----------------------------------

// One 2 x 2 block of a bottom-up BGR(X) source (a upper line, b lower, bpp bytes a pixel)
// with the Q12 BT.601 rule: two luma samples of each line, one U and one V: the plain form,
// and the vector form's tail.
static inline void rgb_q12_pair(const uint8_t* a, const uint8_t* b, int32_t bpp, int16_t* y0, int16_t* y1,
                                int16_t* u, int16_t* v) {
    auto sat16 = [](int32_t x) { return static_cast<int16_t>(x < -32768 ? -32768 : x > 32767 ? 32767 : x); };
    int32_t sr = 0, sg = 0, sb = 0;
    for (int32_t i = 0; i < 2; ++i) {
        const uint8_t* p = a + i * bpp;
        const uint8_t* q = b + i * bpp;
        y0[i] = sat16((1053 * p[2] + 2077 * p[1] + 401 * p[0] + 65536) >> 12);
        y1[i] = sat16((1053 * q[2] + 2077 * q[1] + 401 * q[0] + 65536) >> 12);
        sr += p[2] + q[2];
        sg += p[1] + q[1];
        sb += p[0] + q[0];
    }
    *u = sat16((1798 * sb - 1192 * sg - 606 * sr + 2097152) >> 14);
    *v = sat16((1798 * sr - 1507 * sg - 291 * sb + 2097152) >> 14);
}

// One picture (field < 0) or one field (field 0 top, 1 bottom) of a bottom-up RGB source
// with bytes_per_pixel 3 or 4 (blue, green, red[, unused]) and the given row pitch, into
// YUV420SE with the working pitch. Whole pixel pairs of whole line pairs are converted.
void rgb_q12_420_ref(int32_t width, int32_t height, const uint8_t* src, int32_t pitch, int32_t bytes_per_pixel,
                     int32_t field, int16_t* Y, int16_t* U, int16_t* V);
void rgb_q12_420_sse2(int32_t width, int32_t height, const uint8_t* src, int32_t pitch, int32_t bytes_per_pixel,
                      int32_t field, int16_t* Y, int16_t* U, int16_t* V);

// ---- Packed 4:2:2 YUV --------------------------------------------------------------------

// Byte positions inside a 4-byte group of two pixels.
struct PackedOrder {
    int32_t y0, u, y1, v;
};
inline constexpr PackedOrder kOrderYUY2{0, 1, 2, 3};
inline constexpr PackedOrder kOrderUYVY{1, 0, 3, 2};

enum class ChromaRule : int32_t {
    UpperLine = 0,  // chroma of the upper line of each pair
    Mean = 1,       // (upper + lower) / 2, truncated
};

// Pixel pairs [from, to) of one line pair (r0 upper, r1 lower) of a packed 4:2:2 source to
// luma lines y0, y1 and chroma lines u, v: the plain form, and the vector forms' tail.
static inline void packed_420_pairs(const uint8_t* r0, const uint8_t* r1, PackedOrder o, ChromaRule rule,
                                    int32_t from, int32_t to, int16_t* y0, int16_t* y1, int16_t* u, int16_t* v) {
    for (int32_t j = from; j < to; ++j) {
        const uint8_t* a = r0 + 4 * j;
        const uint8_t* b = r1 + 4 * j;
        y0[2 * j] = a[o.y0];
        y0[2 * j + 1] = a[o.y1];
        y1[2 * j] = b[o.y0];
        y1[2 * j + 1] = b[o.y1];
        if (rule == ChromaRule::Mean) {
            u[j] = static_cast<int16_t>((a[o.u] + b[o.u]) / 2);
            v[j] = static_cast<int16_t>((a[o.v] + b[o.v]) / 2);
        } else {
            u[j] = a[o.u];
            v[j] = a[o.v];
        }
    }
}

// Pixel pairs [from, to) of one packed 4:2:2 line r to lines y, u, v of YUV422SE.
static inline void packed_422_pairs(const uint8_t* r, PackedOrder o, int32_t from, int32_t to, int16_t* y, int16_t* u,
                                    int16_t* v) {
    for (int32_t j = from; j < to; ++j) {
        y[2 * j] = r[4 * j + o.y0];
        y[2 * j + 1] = r[4 * j + o.y1];
        u[j] = r[4 * j + o.u];
        v[j] = r[4 * j + o.v];
    }
}

// Packed 4:2:2 to YUV420SE; field < 0 the whole picture, 0/1 top/bottom field (rows 4k+f, 4k+f+2).
void packed_420_ref(int32_t width, int32_t height, const uint8_t* src, PackedOrder order, ChromaRule rule,
                    int32_t field, int16_t* Y, int16_t* U, int16_t* V);
void packed_420_sse2(int32_t width, int32_t height, const uint8_t* src, PackedOrder order, ChromaRule rule,
                     int32_t field, int16_t* Y, int16_t* U, int16_t* V);
// Packed 4:2:2 to YUV422SE.
void packed_422_ref(int32_t width, int32_t height, const uint8_t* src, PackedOrder order, int16_t* Y, int16_t* U,
                    int16_t* V);
void packed_422_sse2(int32_t width, int32_t height, const uint8_t* src, PackedOrder order, int16_t* Y, int16_t* U,
                     int16_t* V);

// ---- Sample-width lines ------------------------------------------------------------------

// dst[i] = src[i], converting from the last sample to the first (dst may equal src).
void widen8to16_ref(int16_t* dst, const uint8_t* src, int32_t count);
void widen8to16_sse2(int16_t* dst, const uint8_t* src, int32_t count);

using WidenFn = void (*)(int16_t*, const uint8_t*, int32_t);
// The form of widen8to16 for a CPU mode (4: SSE2 form; 1, 2: MMX form; else plain). All forms
// give the same result and convert from the last sample backwards.
WidenFn widen8to16_form(int32_t cpu_mode);

// Planar I420 layout widened with the given line helper; swap_chroma for YV12.
void planar_420(int32_t width, int32_t height, const uint8_t* src, int16_t* Y, int16_t* U, int16_t* V,
                bool swap_chroma, WidenFn widen);

}  // namespace pelorix::input
