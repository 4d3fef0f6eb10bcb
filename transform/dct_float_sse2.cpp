// SSE2 forms of the double-precision DCT pair (fdct_float, idct_float): two outputs per
// register, the same products and sums in the same order as the plain forms.
#include "transform/dct_internal.h"
#include "transform/dct_sse2_helpers.h"
#include "transform/transform.h"

#include <emmintrin.h>

namespace {

// Round half away from zero (trunc(v + 0.5) above 0, trunc(v - 0.5) otherwise); the values are
// far inside the 32-bit range, so the truncating conversion of v +- 0.5 is that rounding.
inline __m128i round_away_epi32(__m128d v) {
    // The comparison gives an all-ones mask where v is above 0, and that mask picks which half is
    // added. Zero takes the -0.5 case and still truncates to 0; 2.5 becomes 3.0 and gives 3, -2.5
    // becomes -3.0 and gives -3.
    __m128d pos = _mm_cmpgt_pd(v, _mm_setzero_pd());
    __m128d half = _mm_or_pd(_mm_and_pd(pos, _mm_set1_pd(0.5)), _mm_andnot_pd(pos, _mm_set1_pd(-0.5)));
    return _mm_cvttpd_epi32(_mm_add_pd(v, half));
}
// Four 32-bit values (two conversions) to the low 16 bits of each.
inline __m128i low16(__m128i a01, __m128i a23, __m128i a45, __m128i a67) {
    // Each conversion leaves its two integers in the low half of its register, so joining low
    // halves puts the eight values in output order.
    __m128i lo = _mm_unpacklo_epi64(a01, a23), hi = _mm_unpacklo_epi64(a45, a67);
    // Shifting up and back sign-extends the low 16 bits, which keeps the signed pack from
    // saturating: 40000 becomes -25536, not 32767.
    lo = _mm_srai_epi32(_mm_slli_epi32(lo, 16), 16);
    hi = _mm_srai_epi32(_mm_slli_epi32(hi, 16), 16);
    return _mm_packs_epi32(lo, hi);
}

}  // namespace

// The first loop reads all of src into rows before dst is written, so the transform can run in
// place.
void fdct_float_sse2(int16_t *dst, const int16_t *src) {
    const auto c = float_dct_constants();
    alignas(16) double rows[8][8];
    for (int y = 0; y < 8; ++y) {
        // acc[h] gathers outputs 2h and 2h + 1 of row y. The terms are added with x ascending
        // because a floating-point sum depends on its order.
        __m128d acc[4] = {_mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd()};
        for (int x = 0; x < 8; ++x) {
            __m128d in = _mm_set1_pd(static_cast<double>(src[8 * y + x]));
            for (int h = 0; h < 4; ++h)
                acc[h] = _mm_add_pd(acc[h], _mm_mul_pd(in, _mm_setr_pd(c[2 * h][x], c[2 * h + 1][x])));
        }
        for (int h = 0; h < 4; ++h) _mm_store_pd(rows[y] + 2 * h, acc[h]);
    }
    const __m128d quarter = _mm_set1_pd(0.25);
    for (int u = 0; u < 8; ++u) {
        __m128d acc[4] = {_mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd()};
        for (int y = 0; y < 8; ++y) {
            __m128d k = _mm_set1_pd(c[u][y]);
            for (int h = 0; h < 4; ++h)
                acc[h] = _mm_add_pd(acc[h], _mm_mul_pd(_mm_load_pd(rows[y] + 2 * h), k));
        }
        __m128i r[4];
        for (int h = 0; h < 4; ++h) r[h] = round_away_epi32(_mm_mul_pd(acc[h], quarter));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 8 * u), low16(r[0], r[1], r[2], r[3]));
    }
}

void idct_float_sse2(int16_t *dst, const int16_t *src) {
    const auto c = float_dct_constants();
    alignas(16) double rows[8][8];
    const __m128d quarter = _mm_set1_pd(0.25);
    for (int u = 0; u < 8; ++u) {
        __m128d acc[4] = {_mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd()};
        for (int v = 0; v < 8; ++v) {
            __m128d in = _mm_set1_pd(static_cast<double>(src[8 * u + v]));
            // Neighbouring outputs lie side by side in c[v], so a pair loads directly, where the
            // forward row pass has to gather it from two rows of c.
            for (int h = 0; h < 4; ++h)
                acc[h] = _mm_add_pd(acc[h], _mm_mul_pd(in, _mm_loadu_pd(c[v] + 2 * h)));
        }
        for (int h = 0; h < 4; ++h) _mm_store_pd(rows[u] + 2 * h, _mm_mul_pd(acc[h], quarter));
    }
    const __m128i lo16 = _mm_set1_epi16(-256), hi16 = _mm_set1_epi16(255);
    for (int y = 0; y < 8; ++y) {
        __m128d acc[4] = {_mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd()};
        for (int u = 0; u < 8; ++u) {
            __m128d k = _mm_set1_pd(c[u][y]);
            for (int h = 0; h < 4; ++h)
                acc[h] = _mm_add_pd(acc[h], _mm_mul_pd(_mm_load_pd(rows[u] + 2 * h), k));
        }
        __m128i r[4];
        for (int h = 0; h < 4; ++h) r[h] = round_away_epi32(acc[h]);
        // The wrap to 16 bits comes before the clip, so a value of 40000 would end at -256 rather
        // than 255; swapping the two steps would change such results.
        __m128i v = low16(r[0], r[1], r[2], r[3]);
        v = _mm_max_epi16(_mm_min_epi16(v, hi16), lo16);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 8 * y), v);
    }
}
