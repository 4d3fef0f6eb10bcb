// AVX2 forms of the double-precision DCT pair (fdct_float, idct_float): four outputs per
// register, the same products and sums in the same order as the plain forms.  Reached only
// when the CPU has AVX2.
#include "transform/dct_internal.h"
#include "transform/dct_sse2_helpers.h"
#include "transform/transform.h"

#include <immintrin.h>

namespace {

// Round half away from zero as the plain forms do: trunc(v + 0.5) above 0, trunc(v - 0.5)
// otherwise; then the low 16 bits of the integer.
inline __m128i round_away_epi32(__m256d v) {
    const __m256d half = _mm256_set1_pd(0.5), mhalf = _mm256_set1_pd(-0.5);
    __m256d pos = _mm256_cmp_pd(v, _mm256_setzero_pd(), _CMP_GT_OQ);
    __m256d r = _mm256_round_pd(_mm256_add_pd(v, _mm256_blendv_pd(mhalf, half, pos)),
                                _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    return _mm256_cvttpd_epi32(r);
}
inline __m128i low16(__m128i a, __m128i b) {
    a = _mm_srai_epi32(_mm_slli_epi32(a, 16), 16);
    b = _mm_srai_epi32(_mm_slli_epi32(b, 16), 16);
    return _mm_packs_epi32(a, b);
}

}  // namespace

void fdct_float_avx2(int16_t *dst, const int16_t *src) {
    const auto c = float_dct_constants();
    // Columns of c as vectors over the output index: ct[x][half] = c[v][x] for v in the half.
    alignas(32) double rows[8][8];
    for (int y = 0; y < 8; ++y) {
        __m256d lo = _mm256_setzero_pd(), hi = _mm256_setzero_pd();
        for (int x = 0; x < 8; ++x) {
            __m256d in = _mm256_set1_pd(static_cast<double>(src[8 * y + x]));
            lo = _mm256_add_pd(lo, _mm256_mul_pd(in, _mm256_setr_pd(c[0][x], c[1][x], c[2][x], c[3][x])));
            hi = _mm256_add_pd(hi, _mm256_mul_pd(in, _mm256_setr_pd(c[4][x], c[5][x], c[6][x], c[7][x])));
        }
        _mm256_store_pd(rows[y], lo);
        _mm256_store_pd(rows[y] + 4, hi);
    }
    const __m256d quarter = _mm256_set1_pd(0.25);
    for (int u = 0; u < 8; ++u) {
        __m256d lo = _mm256_setzero_pd(), hi = _mm256_setzero_pd();
        for (int y = 0; y < 8; ++y) {
            __m256d k = _mm256_set1_pd(c[u][y]);
            lo = _mm256_add_pd(lo, _mm256_mul_pd(_mm256_load_pd(rows[y]), k));
            hi = _mm256_add_pd(hi, _mm256_mul_pd(_mm256_load_pd(rows[y] + 4), k));
        }
        __m128i a = round_away_epi32(_mm256_mul_pd(lo, quarter));
        __m128i b = round_away_epi32(_mm256_mul_pd(hi, quarter));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 8 * u), low16(a, b));
    }
}

void idct_float_avx2(int16_t *dst, const int16_t *src) {
    const auto c = float_dct_constants();
    alignas(32) double rows[8][8];
    const __m256d quarter = _mm256_set1_pd(0.25);
    for (int u = 0; u < 8; ++u) {
        __m256d lo = _mm256_setzero_pd(), hi = _mm256_setzero_pd();
        for (int v = 0; v < 8; ++v) {
            __m256d in = _mm256_set1_pd(static_cast<double>(src[8 * u + v]));
            lo = _mm256_add_pd(lo, _mm256_mul_pd(in, _mm256_loadu_pd(c[v])));
            hi = _mm256_add_pd(hi, _mm256_mul_pd(in, _mm256_loadu_pd(c[v] + 4)));
        }
        _mm256_store_pd(rows[u], _mm256_mul_pd(lo, quarter));
        _mm256_store_pd(rows[u] + 4, _mm256_mul_pd(hi, quarter));
    }
    const __m128i lo16 = _mm_set1_epi16(-256), hi16 = _mm_set1_epi16(255);
    for (int y = 0; y < 8; ++y) {
        __m256d lo = _mm256_setzero_pd(), hi = _mm256_setzero_pd();
        for (int u = 0; u < 8; ++u) {
            __m256d k = _mm256_set1_pd(c[u][y]);
            lo = _mm256_add_pd(lo, _mm256_mul_pd(_mm256_load_pd(rows[u]), k));
            hi = _mm256_add_pd(hi, _mm256_mul_pd(_mm256_load_pd(rows[u] + 4), k));
        }
        __m128i v = low16(round_away_epi32(lo), round_away_epi32(hi));
        v = _mm_max_epi16(_mm_min_epi16(v, hi16), lo16);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 8 * y), v);
    }
}
