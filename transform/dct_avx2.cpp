// AVX2 form of our 8x8 DCT pair: one row of eight outputs per register, the same products and
// sums in the same order as fdct_ipp_c / idct_ipp_c.  Reached only when the CPU has AVX2.
#include "transform/dct_avx2_helpers.h"
#include "transform/dct_internal.h"
#include "transform/transform.h"

#include <immintrin.h>

namespace {

inline void load_rows(__m256 r[8], const int16_t *src) {
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 8 * i));
        r[i] = _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(v));
    }
}

// out[k] = sum over n of m(k, n) in[n], accumulated n = 0..7 in order for every k.  The eight
// sums advance together (one input row at a time), so that they overlap instead of waiting on
// one another; each sum sees the same products in the same order.
template <bool Transposed>
inline void apply(__m256 out[8], const __m256 in[8]) {
    const auto &w = dct_matrix_fast().wide;
    auto a = [&w](int k, int n) { return _mm256_load_ps(Transposed ? w[n][k] : w[k][n]); };
    __m256 acc[8];
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) acc[k] = _mm256_mul_ps(a(k, 0), in[0]);
#pragma GCC unroll 7
    for (int n = 1; n < 8; ++n) {
        const __m256 x = in[n];
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) acc[k] = _mm256_add_ps(acc[k], _mm256_mul_ps(a(k, n), x));
    }
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) out[k] = acc[k];
}

// The forward pass of apply<false> with the products of row 4 taken from row 0: a[4][n] x is
// +-(a[0][n] x) exactly, and adding its negation is subtracting it.
inline void apply_symmetric(__m256 out[8], const __m256 in[8]) {
    const auto &w = dct_matrix_fast().wide;
    auto a = [&w](int k, int n) { return _mm256_load_ps(w[k][n]); };
    __m256 acc[8];
    {
        const __m256 p = _mm256_mul_ps(a(0, 0), in[0]);
        acc[0] = p;
        acc[4] = p;
    }
#pragma GCC unroll 8
    for (int k = 1; k < 8; ++k)
        if (k != 4) acc[k] = _mm256_mul_ps(a(k, 0), in[0]);
#pragma GCC unroll 7
    for (int n = 1; n < 8; ++n) {
        const __m256 x = in[n];
        const __m256 p = _mm256_mul_ps(a(0, n), x);
        acc[0] = _mm256_add_ps(acc[0], p);
        acc[4] = ((n + 1) & 2) ? _mm256_sub_ps(acc[4], p) : _mm256_add_ps(acc[4], p);
#pragma GCC unroll 8
        for (int k = 1; k < 8; ++k)
            if (k != 4) acc[k] = _mm256_add_ps(acc[k], _mm256_mul_ps(a(k, n), x));
    }
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) out[k] = acc[k];
}

// r[v] holds column v of the result (lane u = row u). Each value is rounded, saturated to 16
// bits (and clamped for the inverse transform) exactly as before a transpose, and the columns
// are turned into rows in 16-bit lanes: fewer shuffles than turning the floats.
inline void store_rounded(int16_t *dst, __m256 r[8], bool clamp_output) {
    __m256i p[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
        // Per 128-bit half h: columns 2k, 2k + 1 of rows 4h..4h + 3.
        p[k] = _mm256_packs_epi32(_mm256_cvtps_epi32(r[2 * k]), _mm256_cvtps_epi32(r[2 * k + 1]));
        if (clamp_output)
            p[k] = _mm256_max_epi16(_mm256_min_epi16(p[k], _mm256_set1_epi16(255)), _mm256_set1_epi16(-256));
    }
    const __m256i a = _mm256_unpacklo_epi16(p[0], p[1]), b = _mm256_unpackhi_epi16(p[0], p[1]);  // columns 0 2 | 1 3
    const __m256i c = _mm256_unpacklo_epi16(p[2], p[3]), d = _mm256_unpackhi_epi16(p[2], p[3]);  // columns 4 6 | 5 7
    const __m256i e0 = _mm256_unpacklo_epi16(a, b), e1 = _mm256_unpackhi_epi16(a, b);  // columns 0-3 of rows 0,1 | 2,3
    const __m256i f0 = _mm256_unpacklo_epi16(c, d), f1 = _mm256_unpackhi_epi16(c, d);  // columns 4-7
    const __m256i r0 = _mm256_unpacklo_epi64(e0, f0), r1 = _mm256_unpackhi_epi64(e0, f0);  // rows 0 | 4, 1 | 5
    const __m256i r2 = _mm256_unpacklo_epi64(e1, f1), r3 = _mm256_unpackhi_epi64(e1, f1);  // rows 2 | 6, 3 | 7
    __m256i *out = reinterpret_cast<__m256i *>(dst);
    _mm256_storeu_si256(out + 0, _mm256_permute2x128_si256(r0, r1, 0x20));  // rows 0, 1
    _mm256_storeu_si256(out + 1, _mm256_permute2x128_si256(r2, r3, 0x20));  // rows 2, 3
    _mm256_storeu_si256(out + 2, _mm256_permute2x128_si256(r0, r1, 0x31));  // rows 4, 5
    _mm256_storeu_si256(out + 3, _mm256_permute2x128_si256(r2, r3, 0x31));  // rows 6, 7
}

// acc[k] = a[n][k] x (Start) or acc[k] + a[n][k] x, for k = 0..7, written out so that the
// sums stay in registers.
#define PELORIX_TERM(k, start)                                                                     \
    acc[k] = (start) ? _mm256_mul_ps(_mm256_load_ps(arow[k]), x)                                   \
                     : _mm256_add_ps(acc[k], _mm256_mul_ps(_mm256_load_ps(arow[k]), x))
template <bool Start>
__attribute__((always_inline)) inline void terms(__m256 (&acc)[8], const float (*arow)[8], __m256 x) {
    PELORIX_TERM(0, Start);
    PELORIX_TERM(1, Start);
    PELORIX_TERM(2, Start);
    PELORIX_TERM(3, Start);
    PELORIX_TERM(4, Start);
    PELORIX_TERM(5, Start);
    PELORIX_TERM(6, Start);
    PELORIX_TERM(7, Start);
}
#undef PELORIX_TERM

// terms<false> for a row n of the matrix with a[n][7 - k] == (-1)^n a[n][k]: each product
// serves the sums k and 7 - k, added to one and, for odd n, subtracted from the other.
#define PELORIX_PAIR(k)                                                                            \
    {                                                                                              \
        const __m256 p = _mm256_mul_ps(_mm256_load_ps(arow[k]), x);                                \
        acc[k] = _mm256_add_ps(acc[k], p);                                                         \
        acc[7 - k] = Odd ? _mm256_sub_ps(acc[7 - k], p) : _mm256_add_ps(acc[7 - k], p);            \
    }
template <bool Odd>
__attribute__((always_inline)) inline void paired_terms(__m256 (&acc)[8], const float (*arow)[8], __m256 x) {
    PELORIX_PAIR(0);
    PELORIX_PAIR(1);
    PELORIX_PAIR(2);
    PELORIX_PAIR(3);
}
#undef PELORIX_PAIR

// Terms of row n (1..7) of the matrix: paired when the matrix is symmetric.
template <bool Symmetric, int N>
__attribute__((always_inline)) inline void row_terms(__m256 (&acc)[8], const float (*arow)[8], __m256 x) {
    if constexpr (Symmetric)
        paired_terms<(N & 1) != 0>(acc, arow, x);
    else
        terms<false>(acc, arow, x);
}

// One pass, out[k] = sum over n of a[n][k] in(n), n ascending as in the plain form.
template <bool Symmetric, typename Inputs>
__attribute__((always_inline)) inline void inverse_pass(__m256 (&acc)[8], const float (*a)[8][8], Inputs in) {
    terms<true>(acc, a[0], in(0));
    row_terms<Symmetric, 1>(acc, a[1], in(1));
    row_terms<Symmetric, 2>(acc, a[2], in(2));
    row_terms<Symmetric, 3>(acc, a[3], in(3));
    row_terms<Symmetric, 4>(acc, a[4], in(4));
    row_terms<Symmetric, 5>(acc, a[5], in(5));
    row_terms<Symmetric, 6>(acc, a[6], in(6));
    row_terms<Symmetric, 7>(acc, a[7], in(7));
}

// Every row and column as the plain form takes them, without branches. (Leaving out zero
// rows and columns would change no result, but on coded blocks the branches that do so
// mispredict more than the terms they save cost: about 58 against 53 ns a block.)
template <bool Symmetric>
void idct_dense(int16_t *dst, const int16_t *src, const float (*a)[8][8]) {
    auto row = [src](int n) {
        return _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 8 * n))));
    };
    __m256 acc[8];
    inverse_pass<Symmetric>(acc, a, row);  // acc[y] = g[y][:]
    transpose8x8_ps(acc);                  // acc[v] = g[:][v]
    __m256 out[8];
    inverse_pass<Symmetric>(out, a, [&acc](int n) { return acc[n]; });
    store_rounded(dst, out, true);
}

}  // namespace

void fdct_ipp_avx2(int16_t *dst, const int16_t *src) {
    __m256 x[8], c[8];
    load_rows(x, src);
    if (dct_matrix_fast().symmetric) {
        apply_symmetric(c, x);
        transpose8x8_ps(c);
        apply_symmetric(x, c);
    } else {
        apply<false>(c, x);
        transpose8x8_ps(c);
        apply<false>(x, c);
    }
    store_rounded(dst, x, false);
}

void idct_ipp_avx2(int16_t *dst, const int16_t *src) {
    const DctMatrix &matrix = dct_matrix_fast();
    if (matrix.symmetric)
        idct_dense<true>(dst, src, matrix.wide);
    else
        idct_dense<false>(dst, src, matrix.wide);
}
