// SSE2 form of our 8x8 DCT pair: the same single-precision products and sums, in the same
// order per output, as fdct_ipp_c / idct_ipp_c, four outputs per register.
#include "transform/dct_internal.h"
#include "transform/dct_sse2_helpers.h"
#include "transform/transform.h"

#include <emmintrin.h>

namespace {

// A float 8x8 block as 8 rows of two halves.
struct FBlock {
    __m128 lo[8], hi[8];
};

inline void load_rows(FBlock &b, const int16_t *src) {
    for (int i = 0; i < 8; ++i) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 8 * i));
        __m128i s = _mm_srai_epi16(v, 15);
        b.lo[i] = _mm_cvtepi32_ps(_mm_unpacklo_epi16(v, s));
        b.hi[i] = _mm_cvtepi32_ps(_mm_unpackhi_epi16(v, s));
    }
}

// out[k][:] = sum over n of m(k, n) in[n][:], accumulated n = 0..7 in order.  coef(k, n) gives
// the scalar; Transposed picks a[n][k] instead of a[k][n].
template <bool Transposed>
inline void apply(FBlock &out, const FBlock &in) {
    const auto &a = dct_matrix_fast().a;
    for (int k = 0; k < 8; ++k) {
        __m128 c = _mm_set1_ps(Transposed ? a[0][k] : a[k][0]);
        __m128 lo = _mm_mul_ps(c, in.lo[0]), hi = _mm_mul_ps(c, in.hi[0]);
        for (int n = 1; n < 8; ++n) {
            c = _mm_set1_ps(Transposed ? a[n][k] : a[k][n]);
            lo = _mm_add_ps(lo, _mm_mul_ps(c, in.lo[n]));
            hi = _mm_add_ps(hi, _mm_mul_ps(c, in.hi[n]));
        }
        out.lo[k] = lo;
        out.hi[k] = hi;
    }
}

inline void transpose(FBlock &b) {
    // Four 4x4 transposes; the off-diagonal quarters swap.
    _MM_TRANSPOSE4_PS(b.lo[0], b.lo[1], b.lo[2], b.lo[3]);
    _MM_TRANSPOSE4_PS(b.hi[4], b.hi[5], b.hi[6], b.hi[7]);
    _MM_TRANSPOSE4_PS(b.hi[0], b.hi[1], b.hi[2], b.hi[3]);
    _MM_TRANSPOSE4_PS(b.lo[4], b.lo[5], b.lo[6], b.lo[7]);
    for (int i = 0; i < 4; ++i) {
        __m128 t = b.hi[i];
        b.hi[i] = b.lo[4 + i];
        b.lo[4 + i] = t;
    }
}

inline void store_rounded(int16_t *dst, const FBlock &b, bool clamp_output) {
    __m128i r[8];
    const __m128i hi = _mm_set1_epi16(255), lo = _mm_set1_epi16(-256);
    for (int i = 0; i < 8; ++i) {
        r[i] = _mm_packs_epi32(_mm_cvtps_epi32(b.lo[i]), _mm_cvtps_epi32(b.hi[i]));
        if (clamp_output) r[i] = _mm_max_epi16(_mm_min_epi16(r[i], hi), lo);
    }
    transpose8x8_epi16(r);
    for (int i = 0; i < 8; ++i) _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 8 * i), r[i]);
}

// out[k] = sum over the set bits n of mask (ascending) of a[n][k] in[n], for k = 0..7; the
// eight sums are written out so that they stay in registers.
#define PELORIX_TERM(k, start)                                                                     \
    out##k = (start) ? _mm_mul_ps(_mm_set1_ps(a[n][k]), v) : _mm_add_ps(out##k, _mm_mul_ps(_mm_set1_ps(a[n][k]), v))
#define PELORIX_TERMS(start)                                                                       \
    PELORIX_TERM(0, start);                                                                        \
    PELORIX_TERM(1, start);                                                                        \
    PELORIX_TERM(2, start);                                                                        \
    PELORIX_TERM(3, start);                                                                        \
    PELORIX_TERM(4, start);                                                                        \
    PELORIX_TERM(5, start);                                                                        \
    PELORIX_TERM(6, start);                                                                        \
    PELORIX_TERM(7, start)
// mask is nonzero.
inline void sparse_pass(__m128 out[8], const __m128 in[8], const float (&a)[8][8], uint32_t mask) {
    __m128 out0, out1, out2, out3, out4, out5, out6, out7;
    int n = __builtin_ctz(mask);
    mask &= mask - 1;
    __m128 v = in[n];
    PELORIX_TERMS(true);
    while (mask) {
        n = __builtin_ctz(mask);
        mask &= mask - 1;
        v = in[n];
        PELORIX_TERMS(false);
    }
    out[0] = out0, out[1] = out1, out[2] = out2, out[3] = out3;
    out[4] = out4, out[5] = out5, out[6] = out6, out[7] = out7;
}
#undef PELORIX_TERMS
#undef PELORIX_TERM

}  // namespace

void fdct_ipp_sse2(int16_t *dst, const int16_t *src) {
    FBlock x, c;
    load_rows(x, src);
    apply<false>(c, x);  // c[u][:] = sum_y a[u][y] f[y][:]
    transpose(c);        // c[x][u]
    apply<false>(x, c);  // x[v][u] = sum_x a[v][x] c[u][x]
    store_rounded(dst, x, false);
}

// Zero rows (pass one) and zero columns (pass two) of levels are left out, as in the AVX2 form:
// their products are +-0, which changes no sum except for the sign of a zero.
void idct_ipp_sse2(int16_t *dst, const int16_t *src) {
    const auto &a = dct_matrix_fast().a;
    const __m128i zero = _mm_setzero_si128();
    __m128i any = zero;
    uint32_t row_mask = 0;
    for (int i = 0; i < 8; ++i) {
        const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 8 * i));
        any = _mm_or_si128(any, r);
        row_mask |= uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi16(r, zero)) != 0xFFFF) << i;
    }
    if (row_mask == 0) {
        for (int i = 0; i < 8; ++i) _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 8 * i), zero);
        return;
    }
    const __m128i zero_cols = _mm_cmpeq_epi16(any, zero);
    const uint32_t col_mask = ~uint32_t(_mm_movemask_epi8(_mm_packs_epi16(zero_cols, zero_cols))) & 0xFFu;

    FBlock x, g;
    load_rows(x, src);
    // g[y][:] = sum over nonzero rows u of a[u][y] F[u][:], u ascending; then
    // x[x][y] = sum over nonzero columns v of a[v][x] g[y][v], v ascending.
    sparse_pass(g.lo, x.lo, a, row_mask);
    sparse_pass(g.hi, x.hi, a, row_mask);
    transpose(g);  // g[v][y]; zero wherever column v of F is
    sparse_pass(x.lo, g.lo, a, col_mask);
    sparse_pass(x.hi, g.hi, a, col_mask);
    store_rounded(dst, x, true);
}
