// AVX2 form of the MMX-profile non-intra distortion measure (distortion_nonintra_mmx in
// drivers.cpp): the same saturating lane sums for coded blocks, the same exact sums of
// magnitudes for uncoded ones, sixteen values a step.  Reached only when the CPU has AVX2.
#include "transform/transform.h"

#include <algorithm>
#include <cstdlib>
#include <immintrin.h>

namespace {

// As sad_rows16_mmx: every lane ends at min(32767, the total of its |sat(a - b)|) whatever the
// order, so one 16-lane row a step combines, by saturating adds, into the four lanes of columns
// k, k + 4, k + 8, k + 12, whose unsigned values are summed.
int32_t saturated_rows(const int16_t *a, const int16_t *b, int32_t rows) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i acc = zero;
    for (int i = 0; i < rows * 16; i += 16) {
        const __m256i d = _mm256_subs_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(a + i)),
                                            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b + i)));
        const __m256i neg = _mm256_min_epi16(d, zero);
        acc = _mm256_subs_epi16(_mm256_subs_epi16(_mm256_adds_epi16(acc, d), neg), neg);
    }
    __m128i comb = _mm_adds_epi16(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    comb = _mm_adds_epi16(comb, _mm_srli_si128(comb, 8));
    __m128i wide = _mm_cvtepu16_epi32(comb);
    wide = _mm_add_epi32(wide, _mm_srli_si128(wide, 8));
    wide = _mm_add_epi32(wide, _mm_srli_si128(wide, 4));
    return _mm_cvtsi128_si32(wide);
}

// The exact sum of |a[i]| over i < n (|-32768| is 32768: the magnitudes widen unsigned).
int32_t magnitudes(const int16_t *a, int32_t n) {
    __m256i acc = _mm256_setzero_si256();
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256i m = _mm256_abs_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(a + i)));
        acc = _mm256_add_epi32(acc, _mm256_cvtepu16_epi32(_mm256_castsi256_si128(m)));
        acc = _mm256_add_epi32(acc, _mm256_cvtepu16_epi32(_mm256_extracti128_si256(m, 1)));
    }
    if (i + 8 <= n) {
        const __m128i m = _mm_abs_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(a + i)));
        acc = _mm256_add_epi32(acc, _mm256_cvtepu16_epi32(m));
        i += 8;
    }
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    s = _mm_add_epi32(s, _mm_srli_si128(s, 8));
    s = _mm_add_epi32(s, _mm_srli_si128(s, 4));
    int32_t total = _mm_cvtsi128_si32(s);
    for (; i < n; ++i) total += std::abs(int32_t(a[i]));
    return total;
}

}  // namespace

void distortion_nonintra_mmx_avx2(const int32_t *coded, int16_t *const *coefficients,
                                  int16_t *const *dequantised, int32_t *sum) {
    const int32_t n = std::clamp<int32_t>(max_distortion_index, 0, 64);
    for (int b = 0; b < 4; ++b)
        *sum += coded[b] ? saturated_rows(coefficients[b], dequantised[b], n / 16) : magnitudes(coefficients[b], n);
}
