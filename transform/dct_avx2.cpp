// AVX2 form of our 8x8 DCT pair: one row of eight outputs per register, the same products and
// sums in the same order as fdct_ipp_c / idct_ipp_c.  Reached only when the CPU has AVX2.
#include "transform/dct_avx2_helpers.h"
#include "transform/dct_internal.h"
#include "transform/transform.h"

#include <immintrin.h>

namespace {

inline void load_rows(__m256 r[8], const int16_t *src) {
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
    const auto &a = dct_matrix().a;
    __m256 acc[8];
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) acc[k] = _mm256_mul_ps(_mm256_set1_ps(Transposed ? a[0][k] : a[k][0]), in[0]);
#pragma GCC unroll 7
    for (int n = 1; n < 8; ++n) {
        const __m256 x = in[n];
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k)
            acc[k] = _mm256_add_ps(acc[k], _mm256_mul_ps(_mm256_set1_ps(Transposed ? a[n][k] : a[k][n]), x));
    }
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) out[k] = acc[k];
}

// The forward pass of apply<false> with the products of row 4 taken from row 0: a[4][n] x is
// +-(a[0][n] x) exactly, and adding its negation is subtracting it.
inline void apply_symmetric(__m256 out[8], const __m256 in[8]) {
    const auto &a = dct_matrix().a;
    __m256 acc[8];
    {
        const __m256 p = _mm256_mul_ps(_mm256_set1_ps(a[0][0]), in[0]);
        acc[0] = p;
        acc[4] = p;
    }
#pragma GCC unroll 8
    for (int k = 1; k < 8; ++k)
        if (k != 4) acc[k] = _mm256_mul_ps(_mm256_set1_ps(a[k][0]), in[0]);
#pragma GCC unroll 7
    for (int n = 1; n < 8; ++n) {
        const __m256 x = in[n];
        const __m256 p = _mm256_mul_ps(_mm256_set1_ps(a[0][n]), x);
        acc[0] = _mm256_add_ps(acc[0], p);
        acc[4] = ((n + 1) & 2) ? _mm256_sub_ps(acc[4], p) : _mm256_add_ps(acc[4], p);
#pragma GCC unroll 8
        for (int k = 1; k < 8; ++k)
            if (k != 4) acc[k] = _mm256_add_ps(acc[k], _mm256_mul_ps(_mm256_set1_ps(a[k][n]), x));
    }
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) out[k] = acc[k];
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

// acc[k] = a[n][k] x (Start) or acc[k] + a[n][k] x, for k = 0..7, written out so that the
// sums stay in registers.
#define PELORIX_TERM(k, start)                                                                     \
    acc[k] = (start) ? _mm256_mul_ps(_mm256_broadcast_ss(&arow[k]), x)                             \
                     : _mm256_add_ps(acc[k], _mm256_mul_ps(_mm256_broadcast_ss(&arow[k]), x))
template <bool Start>
__attribute__((always_inline)) inline void terms(__m256 (&acc)[8], const float *arow, __m256 x) {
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
        const __m256 p = _mm256_mul_ps(_mm256_broadcast_ss(&arow[k]), x);                          \
        acc[k] = _mm256_add_ps(acc[k], p);                                                         \
        acc[7 - k] = Odd ? _mm256_sub_ps(acc[7 - k], p) : _mm256_add_ps(acc[7 - k], p);            \
    }
template <bool Odd>
__attribute__((always_inline)) inline void paired_terms(__m256 (&acc)[8], const float *arow, __m256 x) {
    PELORIX_PAIR(0);
    PELORIX_PAIR(1);
    PELORIX_PAIR(2);
    PELORIX_PAIR(3);
}
#undef PELORIX_PAIR

// The sums of terms<> over the set bits of mask, in ascending order; xs(n) is the input of row
// n. With a symmetric matrix the rows after the first take the paired form, each row its own
// constant n so that its sign is known.
template <typename Inputs>
__attribute__((always_inline)) inline void row_sums(__m256 (&acc)[8], const float (*a)[8], uint32_t mask,
                                                    bool symmetric, Inputs xs) {
    int n = __builtin_ctz(mask);
    mask &= mask - 1;
    terms<true>(acc, a[n], xs(n));
    if (!symmetric) {
        while (mask) {
            n = __builtin_ctz(mask);
            mask &= mask - 1;
            terms<false>(acc, a[n], xs(n));
        }
        return;
    }
    if (mask & 0x02u) paired_terms<true>(acc, a[1], xs(1));
    if (mask & 0x04u) paired_terms<false>(acc, a[2], xs(2));
    if (mask & 0x08u) paired_terms<true>(acc, a[3], xs(3));
    if (mask & 0x10u) paired_terms<false>(acc, a[4], xs(4));
    if (mask & 0x20u) paired_terms<true>(acc, a[5], xs(5));
    if (mask & 0x40u) paired_terms<false>(acc, a[6], xs(6));
    if (mask & 0x80u) paired_terms<true>(acc, a[7], xs(7));
}

// out[y] = sum over the set bits v of mask, ascending, of a[v][:] * g[y][v], for y = 0..3.
__attribute__((always_inline)) inline void few_columns(__m256 *out, const __m256 *g, const float (*a)[8],
                                                       uint32_t mask) {
    const __m256 g0 = g[0], g1 = g[1], g2 = g[2], g3 = g[3];
    int n = __builtin_ctz(mask);
    mask &= mask - 1;
    __m256 row = _mm256_loadu_ps(a[n]);
    __m256i lane = _mm256_set1_epi32(n);
    __m256 o0 = _mm256_mul_ps(row, _mm256_permutevar8x32_ps(g0, lane));
    __m256 o1 = _mm256_mul_ps(row, _mm256_permutevar8x32_ps(g1, lane));
    __m256 o2 = _mm256_mul_ps(row, _mm256_permutevar8x32_ps(g2, lane));
    __m256 o3 = _mm256_mul_ps(row, _mm256_permutevar8x32_ps(g3, lane));
    while (mask) {
        n = __builtin_ctz(mask);
        mask &= mask - 1;
        row = _mm256_loadu_ps(a[n]);
        lane = _mm256_set1_epi32(n);
        o0 = _mm256_add_ps(o0, _mm256_mul_ps(row, _mm256_permutevar8x32_ps(g0, lane)));
        o1 = _mm256_add_ps(o1, _mm256_mul_ps(row, _mm256_permutevar8x32_ps(g1, lane)));
        o2 = _mm256_add_ps(o2, _mm256_mul_ps(row, _mm256_permutevar8x32_ps(g2, lane)));
        o3 = _mm256_add_ps(o3, _mm256_mul_ps(row, _mm256_permutevar8x32_ps(g3, lane)));
    }
    out[0] = o0;
    out[1] = o1;
    out[2] = o2;
    out[3] = o3;
}

// Every row and column as the plain form takes them, with paired products and no branches:
// on coded blocks the branches that leave out zero rows and columns mispredict more than
// the terms they save cost (about 53 against 58 ns a block).
inline void idct_dense_symmetric(int16_t *dst, const int16_t *src, const float (*a)[8]) {
    auto row = [src](int n) {
        return _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 8 * n))));
    };
    __m256 acc[8];
    terms<true>(acc, a[0], row(0));
    paired_terms<true>(acc, a[1], row(1));
    paired_terms<false>(acc, a[2], row(2));
    paired_terms<true>(acc, a[3], row(3));
    paired_terms<false>(acc, a[4], row(4));
    paired_terms<true>(acc, a[5], row(5));
    paired_terms<false>(acc, a[6], row(6));
    paired_terms<true>(acc, a[7], row(7));
    transpose8x8_ps(acc);
    __m256 out[8];
    terms<true>(out, a[0], acc[0]);
    paired_terms<true>(out, a[1], acc[1]);
    paired_terms<false>(out, a[2], acc[2]);
    paired_terms<true>(out, a[3], acc[3]);
    paired_terms<false>(out, a[4], acc[4]);
    paired_terms<true>(out, a[5], acc[5]);
    paired_terms<false>(out, a[6], acc[6]);
    paired_terms<true>(out, a[7], acc[7]);
    store_rounded(dst, out, true);
}

}  // namespace

void fdct_ipp_avx2(int16_t *dst, const int16_t *src) {
    __m256 x[8], c[8];
    load_rows(x, src);
    if (dct_matrix().symmetric) {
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

// Coded blocks are sparse: most rows and columns of levels are zero.  A zero row (pass one) or a
// zero column (pass two) only adds products a * 0 = +-0 to each sum, and x + (+-0) == x for every
// nonzero x, so leaving those terms out changes no sum except for the sign of a zero, which the
// rounding to integers does not see.  The remaining terms keep their order.
void idct_ipp_avx2(int16_t *dst, const int16_t *src) {
    const DctMatrix &matrix = dct_matrix();
    if (matrix.symmetric) {
        idct_dense_symmetric(dst, src, matrix.a);
        return;
    }
    const auto &a = matrix.a;
    __m128i rows[8];
    __m128i any = _mm_setzero_si128();
    uint32_t row_mask = 0;
    for (int i = 0; i < 8; ++i) {
        rows[i] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 8 * i));
        any = _mm_or_si128(any, rows[i]);
        row_mask |= uint32_t(!_mm_testz_si128(rows[i], rows[i])) << i;
    }
    if (row_mask == 0) {
        for (int i = 0; i < 8; ++i)
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 8 * i), _mm_setzero_si128());
        return;
    }
    // One bit per nonzero column.
    const __m128i zero_cols = _mm_cmpeq_epi16(any, _mm_setzero_si128());
    const uint32_t col_mask = ~uint32_t(_mm_movemask_epi8(_mm_packs_epi16(zero_cols, zero_cols))) & 0xFFu;

    // Pass one: g[y][:] = sum over nonzero rows u of a[u][y] F[u][:].  The sums stay in
    // registers (constant indices only); the rows are read from memory by index.
    const bool symmetric = dct_matrix().symmetric;
    __m256 acc[8];
    row_sums(acc, a, row_mask, symmetric,
             [&](int n) { return _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(rows[n])); });
    // acc[y] holds g[y][:]; g[y][v] is zero wherever column v of F is.
    if (__builtin_popcount(col_mask) > 4) {
        // Pass two on the transposed sums: out[x][:] = sum over nonzero columns v of
        // a[v][x] g[:][v].
        transpose8x8_ps(acc);
        __m256 g[8];
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) g[k] = acc[k];
        __m256 out[8];
        row_sums(out, a, col_mask, symmetric, [&](int n) { return g[n]; });
        store_rounded(dst, out, true);
        return;
    }
    // Few columns: pass two row by row, out[y][:] = sum over nonzero columns v of
    // a[v][:] g[y][v], the products a[v][x] g[y][v] in the order v ascending as above; g[y][v] is
    // broadcast from its lane, so that the rows come out in order and need no transposes.  Four
    // rows at a time, so that the sums and their rows of g stay in registers.
    __m256 out[8];
    few_columns(out, acc, a, col_mask);
    few_columns(out + 4, acc + 4, a, col_mask);
    const __m128i hi = _mm_set1_epi16(255), lo = _mm_set1_epi16(-256);
    for (int y = 0; y < 8; ++y) {
        const __m256i v = _mm256_cvtps_epi32(out[y]);
        __m128i p = _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        p = _mm_max_epi16(_mm_min_epi16(p, hi), lo);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 8 * y), p);
    }
}
