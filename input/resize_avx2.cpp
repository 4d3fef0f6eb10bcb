// AVX2 passes of the linear resize (reached only when the processor has AVX2).
#include <immintrin.h>

#include "input/resize_passes.h"

// The two passes of a bilinear resize, eight or sixteen samples at a time. The vertical pass
// blends two source lines into a row of 32-bit sums scaled by 256, and the horizontal pass blends
// pairs from that row and removes the combined scale of 65536. Each hands its leftover samples to
// the plain form, so any count works and nothing past it is touched.
void resize_vertical_avx2(const int16_t* a, const int16_t* b, int32_t w, int32_t* row, int32_t count) {
    const __m256i weights = _mm256_set1_epi32((w << 16) | (256 - w));
    int32_t x = 0;
    for (; x + 16 <= count; x += 16) {
        __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + x));
        __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + x));
        // unpack works per 128-bit lane: lo holds samples 0-3 and 8-11, hi 4-7 and 12-15.
        __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi16(va, vb), weights);
        __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi16(va, vb), weights);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + x), _mm256_permute2x128_si256(lo, hi, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + x + 8), _mm256_permute2x128_si256(lo, hi, 0x31));
    }
    resize_vertical_plain(a + x, b + x, w, row + x, count - x);
}

void resize_horizontal_avx2(const int32_t* row, const int32_t* i0, const int32_t* i1, const int32_t* wx,
                            int16_t* out, int32_t count) {
    const __m256i full = _mm256_set1_epi32(256);
    // Both weight pairs sum to 256, so half of 65536 rounds to nearest: 25600 and 51200 with wx 64
    // give 8192000, plus 32768, shifted to 125.
    const __m256i half = _mm256_set1_epi32(32768);
    int32_t x = 0;
    for (; x + 8 <= count; x += 8) {
        __m256i j0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(i0 + x));
        __m256i j1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(i1 + x));
        __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wx + x));
        // The indices count 32-bit elements, hence the scale of 4 bytes.
        __m256i s0 = _mm256_i32gather_epi32(row, j0, 4);
        __m256i s1 = _mm256_i32gather_epi32(row, j1, 4);
        __m256i v = _mm256_add_epi32(_mm256_mullo_epi32(s0, _mm256_sub_epi32(full, w)), _mm256_mullo_epi32(s1, w));
        v = _mm256_srai_epi32(_mm256_add_epi32(v, half), 16);
        __m128i packed = _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), packed);
    }
    resize_horizontal_plain(row, i0 + x, i1 + x, wx + x, out + x, count - x);
}
