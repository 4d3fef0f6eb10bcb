// Internals shared by the DCT forms and their SIMD implementations.
#ifndef PELORIX_TRANSFORM_DCT_INTERNAL_H
#define PELORIX_TRANSFORM_DCT_INTERNAL_H

#include <atomic>
#include <cstdint>
#include <cstring>
#include <xmmintrin.h>

// 32-bit integer with wrapping arithmetic (the integer DCT forms and their SIMD lanes agree on
// every input, the extreme ones included).
struct wint {
    int32_t v;
    constexpr wint(int32_t x = 0) : v(x) {}
    friend constexpr wint operator+(wint a, wint b) { return wint(static_cast<int32_t>(static_cast<uint32_t>(a.v) + static_cast<uint32_t>(b.v))); }
    friend constexpr wint operator-(wint a, wint b) { return wint(static_cast<int32_t>(static_cast<uint32_t>(a.v) - static_cast<uint32_t>(b.v))); }
    friend constexpr wint operator*(wint a, wint b) { return wint(static_cast<int32_t>(static_cast<uint32_t>(a.v) * static_cast<uint32_t>(b.v))); }
    friend constexpr wint operator>>(wint a, int n) { return wint(a.v >> n); }
    friend constexpr wint operator|(wint a, wint b) { return wint(a.v | b.v); }
    wint &operator+=(wint b) { return *this = *this + b; }
    wint &operator-=(wint b) { return *this = *this - b; }
    constexpr explicit operator bool() const { return v != 0; }
};

// a[k][n] = c(k)/2 cos((2n+1) k pi / 16), single precision: the orthonormal 1-D basis.
struct alignas(32) DctMatrix {
    float a[8][8];
    // a[k][7 - n] == (-1)^k a[k][n] and a[4][n] == +-a[0][n] (signs + - - + + - - +) hold
    // exactly for the values as rounded: the SIMD forms then form each such product once and
    // add or subtract it (x - p is x + (-p) exactly). False if this maths library's cosines
    // break either.
    bool symmetric;
    // a[k][n] in each of eight lanes: the vector forms multiply by it straight from memory
    // instead of broadcasting it into a register first.
    alignas(32) float wide[8][8][8];
};
const DctMatrix &dct_matrix();

// The same matrix without a call once dct_matrix() has run (the SIMD forms read it so that they
// keep their rows in registers instead of saving them around a call).
extern std::atomic<const DctMatrix *> dct_matrix_ready;
inline const DctMatrix &dct_matrix_fast() {
    const DctMatrix *m = dct_matrix_ready.load(std::memory_order_acquire);
    return __builtin_expect(m != nullptr, 1) ? *m : dct_matrix();
}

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

// SSE2 forms of the 16-bit fixed-point pair (bit for bit equal to fdct_3dnow / idct_mmx).
void fdct_3dnow_sse2(int16_t *dst, const int16_t *src);
void idct_mmx_sse2(int16_t *dst, const int16_t *src);

// AVX2 forms of the integer pair (bit for bit equal to fdct_int / idct_int).
void fdct_int_avx2(int16_t *dst, const int16_t *src);
void idct_int_avx2(int16_t *dst, const int16_t *src);

// cos((2n+1) k pi / 16) at [k][n], with the factor 1/sqrt(2) folded in for k = 0: the
// constants of the double-precision pair.
void fill_float_dct_constants(double c[8][8]);
// SSE2 forms of the double-precision pair (bit for bit equal to fdct_float / idct_float).
void fdct_float_sse2(int16_t *dst, const int16_t *src);
void idct_float_sse2(int16_t *dst, const int16_t *src);
// AVX2 forms of the double-precision pair (bit for bit equal to fdct_float / idct_float).
void fdct_float_avx2(int16_t *dst, const int16_t *src);
void idct_float_avx2(int16_t *dst, const int16_t *src);

// True when the processor and the operating system support AVX2.
bool cpu_has_avx2();

#endif
