// Internals shared by the DCT forms and their SIMD implementations.
#ifndef PELORIX_TRANSFORM_DCT_INTERNAL_H
#define PELORIX_TRANSFORM_DCT_INTERNAL_H

#include <cstdint>
#include <cstring>
#include <xmmintrin.h>

// a[k][n] = c(k)/2 cos((2n+1) k pi / 16), single precision: the orthonormal 1-D basis.
struct alignas(32) DctMatrix {
    float a[8][8];
};
const DctMatrix &dct_matrix();

// Round to nearest, ties to even (the conversion the SIMD forms use).
inline int32_t round_nearest_even(float v) { return _mm_cvtss_si32(_mm_set_ss(v)); }

// Contiguous block copy used by the fixed-point forms for their work block.
inline void copy_block8x8_from_frame_block(int16_t *dst, const int16_t *src) {
    std::memcpy(dst, src, 64 * sizeof(int16_t));
}

// T_r(k, n) of the fixed-point forward row pass (tests check the quoted entries).
int16_t fdct_3dnow_row_coefficient(int r, int k, int n);

// SIMD implementations of our DCT pair (bit for bit equal to fdct_ipp_c / idct_ipp_c).
void fdct_ipp_sse2(int16_t *dst, const int16_t *src);
void idct_ipp_sse2(int16_t *dst, const int16_t *src);
void fdct_ipp_avx2(int16_t *dst, const int16_t *src);
void idct_ipp_avx2(int16_t *dst, const int16_t *src);

// True when the processor and the operating system support AVX2.
bool cpu_has_avx2();

#endif
