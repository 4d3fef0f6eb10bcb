// Vector form of the Q12 BT.601 RGB members: four pixels (two chroma blocks) per step.
#include <emmintrin.h>

#include <algorithm>
#include <cstring>

#include "input/convert_kernels.h"

namespace pelorix::input {
namespace {

// Four pixels as B, G, R, X bytes (X arbitrary; its weights are 0). `room` is the number of
// bytes readable from p: a 3-byte group reads 16 bytes only when they lie inside the row.
template <int Bpp>
inline __m128i load4(const uint8_t* p, int64_t room) {
    // Four 4-byte pixels fill the register exactly, so this load never reads beyond the group and
    // needs no bounds test.
    if constexpr (Bpp == 4) {
        (void)room;
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    } else {
        // The four pixels take 12 bytes but the load takes 16. In a row of 8 pixels the first
        // group has 24 bytes left and loads directly; the last has 12 and goes through the copy
        // below.
        if (room >= 16) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            // Shifts of 3, 6 and 9 bytes bring each pixel to the start of a 32-bit lane. The
            // fourth byte of a lane is then the next pixel's blue, which the zero weight cancels.
            const __m128i p01 = _mm_unpacklo_epi32(a, _mm_srli_si128(a, 3));
            const __m128i p23 = _mm_unpacklo_epi32(_mm_srli_si128(a, 6), _mm_srli_si128(a, 9));
            return _mm_unpacklo_epi64(p01, p23);
        }
        // Copies exactly 12 bytes, so the end of the last row is not overrun.
        alignas(16) uint8_t t[16] = {};
        for (int i = 0; i < 4; ++i) std::memcpy(t + 4 * i, p + 3 * i, 3);
        return _mm_load_si128(reinterpret_cast<const __m128i*>(t));
    }
}

// Sums adjacent 32-bit lanes of a madd result: lanes (0+1, 2+3) of lo and hi -> 4 lanes.
inline __m128i pair_sums(__m128i lo, __m128i hi) {
    // Shifting each 64-bit half right by 32 lines up its upper lane with its lower one, so the
    // wanted sums land in lanes 0 and 2. The shuffles then gather those lanes.
    __m128i a = _mm_add_epi32(lo, _mm_srli_epi64(lo, 32));
    __m128i b = _mm_add_epi32(hi, _mm_srli_epi64(hi, 32));
    a = _mm_shuffle_epi32(a, _MM_SHUFFLE(3, 3, 2, 0));
    b = _mm_shuffle_epi32(b, _MM_SHUFFLE(3, 3, 2, 0));
    return _mm_unpacklo_epi64(a, b);
}

template <int Bpp>
void q12_rows(int32_t width, const uint8_t* r0, const uint8_t* r1, int16_t* y0, int16_t* y1, int16_t* u,
              int16_t* v) {
    const __m128i zero = _mm_setzero_si128();
    // Weights follow the byte order B, G, R, X. White gives 255 * 3531 = 900405; adding 65536 and
    // shifting by 12 yields 235, and black yields 16.
    const __m128i wy = _mm_setr_epi16(401, 2077, 1053, 0, 401, 2077, 1053, 0);
    // Both chroma weight sets sum to 0, so a grey block keeps only the offset: 2097152 >> 14 =
    // 128.
    const __m128i wu = _mm_setr_epi16(1798, -1192, -606, 0, 1798, -1192, -606, 0);
    const __m128i wv = _mm_setr_epi16(-291, -1507, 1798, 0, -291, -1507, 1798, 0);
    const __m128i yoff = _mm_set1_epi32(65536);
    const __m128i coff = _mm_set1_epi32(2097152);
    const int32_t groups = width / 4;
    for (int32_t g = 0; g < groups; ++g) {
        // Counts the source bytes left in this row, which is what load4 needs to choose its 3-byte
        // path.
        const int64_t room = static_cast<int64_t>(width - 4 * g) * Bpp;
        __m128i a = load4<Bpp>(r0 + 4 * g * Bpp, room);
        __m128i b = load4<Bpp>(r1 + 4 * g * Bpp, room);
        __m128i alo = _mm_unpacklo_epi8(a, zero), ahi = _mm_unpackhi_epi8(a, zero);
        __m128i blo = _mm_unpacklo_epi8(b, zero), bhi = _mm_unpackhi_epi8(b, zero);
        __m128i ya = pair_sums(_mm_madd_epi16(alo, wy), _mm_madd_epi16(ahi, wy));
        __m128i yb = pair_sums(_mm_madd_epi16(blo, wy), _mm_madd_epi16(bhi, wy));
        ya = _mm_srai_epi32(_mm_add_epi32(ya, yoff), 12);
        yb = _mm_srai_epi32(_mm_add_epi32(yb, yoff), 12);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(y0 + 4 * g), _mm_packs_epi32(ya, ya));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(y1 + 4 * g), _mm_packs_epi32(yb, yb));
        // Column sums of the two lines, then the two pixels of each block.
        __m128i slo = _mm_add_epi16(alo, blo), shi = _mm_add_epi16(ahi, bhi);
        // Adds the right pixel's column sums to the left one's. A block total is at most 4 * 255 =
        // 1020, well inside a 16-bit lane.
        slo = _mm_add_epi16(slo, _mm_srli_si128(slo, 8));
        shi = _mm_add_epi16(shi, _mm_srli_si128(shi, 8));
        __m128i s = _mm_unpacklo_epi64(slo, shi);  // SB0 SG0 SR0 x SB1 SG1 SR1 x
        __m128i m = _mm_madd_epi16(s, wu);
        __m128i uu = _mm_add_epi32(m, _mm_srli_epi64(m, 32));
        m = _mm_madd_epi16(s, wv);
        __m128i vv = _mm_add_epi32(m, _mm_srli_epi64(m, 32));
        // The shift is 12 for the weights plus 2 for the four summed pixels, so no precision is
        // lost to averaging before the matrix.
        uu = _mm_srai_epi32(_mm_add_epi32(_mm_shuffle_epi32(uu, _MM_SHUFFLE(3, 3, 2, 0)), coff), 14);
        vv = _mm_srai_epi32(_mm_add_epi32(_mm_shuffle_epi32(vv, _MM_SHUFFLE(3, 3, 2, 0)), coff), 14);
        uu = _mm_packs_epi32(uu, uu);
        vv = _mm_packs_epi32(vv, vv);
        // The low 32 bits hold two 16-bit samples; memcpy stores them without needing alignment.
        int32_t ub = _mm_cvtsi128_si32(uu), vb = _mm_cvtsi128_si32(vv);
        std::memcpy(u + 2 * g, &ub, 4);
        std::memcpy(v + 2 * g, &vb, 4);
    }
    // Finishes a pair left over by the groups of four: with width 10, two groups cover chroma
    // columns 0 to 3 and this loop does column 4.
    for (int32_t p = 2 * groups; p < width / 2; ++p)
        rgb_q12_pair(r0 + 2 * p * Bpp, r1 + 2 * p * Bpp, Bpp, y0 + 2 * p, y1 + 2 * p, u + p, v + p);
}

}  // namespace

void rgb_q12_420_sse2(int32_t width, int32_t height, const uint8_t* src, int32_t pitch, int32_t bpp, int32_t field,
                      int16_t* Y, int16_t* U, int16_t* V) {
    if (!src || !Y || !U || !V || width < 2 || height < 2) return;
    // Only these two pixel sizes have a q12_rows instance; for others the output stays untouched.
    if (bpp != 3 && bpp != 4) return;
    const int32_t line_pairs = field < 0 ? height / 2 : height / 4;
    const int32_t cw = width / 2;
    for (int32_t k = 0; k < line_pairs; ++k) {
        int32_t n0 = field < 0 ? 2 * k : 4 * k + field;
        int32_t n1 = field < 0 ? n0 + 1 : n0 + 2;
        const uint8_t* r0 = src + static_cast<int64_t>(height - 1 - n0) * pitch;
        const uint8_t* r1 = src + static_cast<int64_t>(height - 1 - n1) * pitch;
        int16_t* y0 = Y + static_cast<int64_t>(2 * k) * width;
        if (bpp == 4)
            q12_rows<4>(width, r0, r1, y0, y0 + width, U + static_cast<int64_t>(k) * cw, V + static_cast<int64_t>(k) * cw);
        else
            q12_rows<3>(width, r0, r1, y0, y0 + width, U + static_cast<int64_t>(k) * cw, V + static_cast<int64_t>(k) * cw);
    }
}

}  // namespace pelorix::input
