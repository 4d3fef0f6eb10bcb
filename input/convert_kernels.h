// Converter kernels behind the exported converter family: the plain reference of every
// arithmetic profile and its vector form. The exports pick one; the equivalence tests
// compare both on the same inputs.
#pragma once

#include <cstdint>

namespace pelorix::input {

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
