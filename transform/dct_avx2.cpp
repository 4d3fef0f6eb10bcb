// AVX2 form of our 8x8 DCT pair: one row of eight outputs per register, the same products and
// sums in the same order as fdct_ipp_c / idct_ipp_c.  Reached only when the CPU has AVX2.
#include "transform/dct_internal.h"
#include "transform/transform.h"

#include <immintrin.h>

namespace {

inline void transpose8x8_ps(__m256 r[8]) {
    __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
    __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    __m256 u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
    __m256 u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
    __m256 u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
    __m256 u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
    r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
    r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
    r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
    r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
    r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
    r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
    r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
    r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

inline void load_rows(__m256 r[8], const int16_t *src) {
    for (int i = 0; i < 8; ++i) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 8 * i));
        r[i] = _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(v));
    }
}

template <bool Transposed>
inline void apply(__m256 out[8], const __m256 in[8]) {
    const auto &a = dct_matrix().a;
    for (int k = 0; k < 8; ++k) {
        __m256 acc = _mm256_mul_ps(_mm256_set1_ps(Transposed ? a[0][k] : a[k][0]), in[0]);
        for (int n = 1; n < 8; ++n)
            acc = _mm256_add_ps(acc,
                                _mm256_mul_ps(_mm256_set1_ps(Transposed ? a[n][k] : a[k][n]), in[n]));
        out[k] = acc;
    }
}

inline void store_rounded(int16_t *dst, __m256 r[8], bool clamp_output) {
    transpose8x8_ps(r);  // round after the transpose: the conversion is per value
    const __m128i hi = _mm_set1_epi16(255), lo = _mm_set1_epi16(-256);
    for (int i = 0; i < 8; ++i) {
        __m256i v = _mm256_cvtps_epi32(r[i]);
        __m128i p = _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        if (clamp_output) p = _mm_max_epi16(_mm_min_epi16(p, hi), lo);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 8 * i), p);
    }
}

}  // namespace

void fdct_ipp_avx2(int16_t *dst, const int16_t *src) {
    __m256 x[8], c[8];
    load_rows(x, src);
    apply<false>(c, x);
    transpose8x8_ps(c);
    apply<false>(x, c);
    store_rounded(dst, x, false);
}

void idct_ipp_avx2(int16_t *dst, const int16_t *src) {
    __m256 x[8], g[8];
    load_rows(x, src);
    apply<true>(g, x);
    transpose8x8_ps(g);
    apply<true>(x, g);
    store_rounded(dst, x, true);
}
