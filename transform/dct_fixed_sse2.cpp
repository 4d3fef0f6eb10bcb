// SSE2 forms of the 16-bit fixed-point DCT pair (fdct_3dnow, idct_mmx): eight columns per
// register, the same saturating 16-bit steps as the plain forms, bit for bit.
#include "transform/dct_internal.h"
#include "transform/dct_sse2_helpers.h"
#include "transform/transform.h"

#include <emmintrin.h>

namespace {

inline __m128i adds(__m128i a, __m128i b) { return _mm_adds_epi16(a, b); }
inline __m128i subs(__m128i a, __m128i b) { return _mm_subs_epi16(a, b); }
inline __m128i c16(int v) { return _mm_set1_epi16(static_cast<int16_t>(v)); }
// (a * t + 32768) >> 16: the truncated high half plus bit 15 of the low half.
inline __m128i rmulh(__m128i a, int t) {
    __m128i vt = c16(t);
    // Adding 32768 carries into the high half exactly when bit 15 of the low half is set, so no
    // 32-bit step is needed. With a = 2 and t = 27146 the product 54292 has high half 0 and bit 15
    // set, giving 1.
    return _mm_add_epi16(_mm_mulhi_epi16(a, vt), _mm_srli_epi16(_mm_mullo_epi16(a, vt), 15));
}
inline __m128i mulh(__m128i a, int c) { return _mm_mulhi_epi16(a, c16(c)); }

// ---- fdct_3dnow -----------------------------------------------------------------------------

struct RowConstants {
    // [k][pair]: interleaved (T_r(k, 2p), T_r(k, 2p + 1)) for rows r = 0..3 (lo) and 4..7 (hi).
    __m128i lo[8][2], hi[8][2];
    RowConstants() {
        for (int k = 0; k < 8; ++k)
            for (int p = 0; p < 2; ++p) {
                alignas(16) int16_t l[8], h[8];
                // Interleaved by row to match the unpacked inputs: one madd then yields, per row,
                // both products of pair p already summed. Coefficients differ by row, hence
                // separate lo and hi tables.
                for (int r = 0; r < 4; ++r) {
                    l[2 * r] = fdct_3dnow_row_coefficient(r, k, 2 * p);
                    l[2 * r + 1] = fdct_3dnow_row_coefficient(r, k, 2 * p + 1);
                    h[2 * r] = fdct_3dnow_row_coefficient(r + 4, k, 2 * p);
                    h[2 * r + 1] = fdct_3dnow_row_coefficient(r + 4, k, 2 * p + 1);
                }
                lo[k][p] = _mm_load_si128(reinterpret_cast<const __m128i *>(l));
                hi[k][p] = _mm_load_si128(reinterpret_cast<const __m128i *>(h));
            }
    }
};
const RowConstants &row_constants() {
    // Built on the first call and shared afterwards; C++ makes this initialisation thread-safe.
    static const RowConstants c;
    return c;
}

// (p0 + p1 + 2^19) >> 20 without 32-bit overflow.
inline __m128i exact_round_sum(__m128i p0, __m128i p1) {
    // Each product splits into a signed multiple of 2^20 and a non-negative remainder, so the
    // remainders plus 2^19 stay far below 2^31. For p0 = p1 = 2^30 the direct sum would overflow;
    // here h = 2048, l >> 20 = 0, and the result is 2048.
    const __m128i mask = _mm_set1_epi32(0xFFFFF);
    __m128i h = _mm_add_epi32(_mm_srai_epi32(p0, 20), _mm_srai_epi32(p1, 20));
    __m128i l = _mm_add_epi32(_mm_add_epi32(_mm_and_si128(p0, mask), _mm_and_si128(p1, mask)),
                              _mm_set1_epi32(1 << 19));
    return _mm_add_epi32(h, _mm_srai_epi32(l, 20));
}

}  // namespace

// All of src is loaded before the first store, so dst may be the same block.
void fdct_3dnow_sse2(int16_t *dst, const int16_t *src) {
    __m128i x[8];
    for (int k = 0; k < 8; ++k) x[k] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 8 * k));
    // Column pass, eight columns at once.
    __m128i s07 = _mm_slli_epi16(adds(x[0], x[7]), 3), s16 = _mm_slli_epi16(adds(x[1], x[6]), 3);
    __m128i s25 = _mm_slli_epi16(adds(x[2], x[5]), 3), s34 = _mm_slli_epi16(adds(x[3], x[4]), 3);
    __m128i d07 = _mm_slli_epi16(subs(x[0], x[7]), 3), d34 = _mm_slli_epi16(subs(x[3], x[4]), 3);
    // The shift is 4, not 3, because 23170 / 65536 is about 0.354: the extra doubling makes the
    // net factor about 0.707. Shifts wrap rather than saturate, so these differences must stay
    // within -2048..2047.
    __m128i d16 = _mm_slli_epi16(subs(x[1], x[6]), 4), d25 = _mm_slli_epi16(subs(x[2], x[5]), 4);
    __m128i e10 = adds(s07, s34), e13 = subs(s07, s34), e11 = adds(s16, s25), e12 = subs(s16, s25);
    __m128i X[8];
    X[0] = adds(e10, e11);
    X[4] = subs(e10, e11);
    X[2] = adds(e13, rmulh(e12, 27146));
    X[6] = subs(rmulh(e13, 27146), e12);
    __m128i u = rmulh(adds(d16, d25), 23170), w = rmulh(subs(d16, d25), 23170);
    __m128i p1 = adds(d34, w), p4 = subs(d34, w), q3 = adds(d07, u), q7 = subs(d07, u);
    X[1] = adds(q3, rmulh(p1, 13036));
    X[7] = subs(rmulh(q3, 13036), p1);
    // The factor wanted is 43790 / 65536, too large for a signed 16-bit constant. Multiplying by
    // 43790 - 65536 = -21746 and adding the operand back gives the same product.
    X[3] = subs(q7, adds(rmulh(p4, -21746), p4));
    X[5] = adds(adds(rmulh(q7, -21746), q7), p4);
    // Row pass: vector n holds element n of every row.
    transpose8x8_epi16(X);
    __m128i sum[4], dif[4];
    for (int n = 0; n < 4; ++n) {
        sum[n] = adds(X[n], X[7 - n]);
        dif[n] = subs(X[n], X[7 - n]);
    }
    __m128i pairs[2][2][2];  // [sum/dif][pair][lo/hi rows]
    for (int t = 0; t < 2; ++t) {
        const __m128i *v = t ? dif : sum;
        pairs[t][0][0] = _mm_unpacklo_epi16(v[0], v[1]);
        pairs[t][0][1] = _mm_unpackhi_epi16(v[0], v[1]);
        pairs[t][1][0] = _mm_unpacklo_epi16(v[2], v[3]);
        pairs[t][1][1] = _mm_unpackhi_epi16(v[2], v[3]);
    }
    const RowConstants &rc = row_constants();
    __m128i y[8];
    for (int k = 0; k < 8; ++k) {
        // Even outputs use the mirrored sums and odd ones the differences, so each needs four
        // products instead of eight.
        const int t = k & 1;
        __m128i lo = exact_round_sum(_mm_madd_epi16(pairs[t][0][0], rc.lo[k][0]),
                                     _mm_madd_epi16(pairs[t][1][0], rc.lo[k][1]));
        __m128i hi = exact_round_sum(_mm_madd_epi16(pairs[t][0][1], rc.hi[k][0]),
                                     _mm_madd_epi16(pairs[t][1][1], rc.hi[k][1]));
        y[k] = _mm_packs_epi32(lo, hi);  // y[k] holds output k of rows 0..7
    }
    transpose8x8_epi16(y);
    for (int k = 0; k < 8; ++k) _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 8 * k), y[k]);
}

// ---- idct_mmx -------------------------------------------------------------------------------

namespace {
inline void idct_mmx_pass(__m128i x[8]) {
    // The bias makes up for mulh rounding down: bias * c is near 32768, as in 3 * 12540 = 37620,
    // so it acts as a rounding term. A zero input still gives 0.
    auto H = [](__m128i a, int bias, int c) { return mulh(adds(a, c16(bias)), c); };
    __m128i t2 = adds(H(x[2], 1, 30274), H(x[6], 3, 12540));
    __m128i t6 = subs(H(x[2], 3, 12540), H(x[6], 1, 30274));
    __m128i a0 = H(x[0], 1, 23170), a4 = H(x[4], 1, 23170);
    __m128i e0 = adds(a0, a4), e1 = subs(a0, a4);
    __m128i E0 = adds(e0, t2), E3 = subs(e0, t2), E1 = adds(e1, t6), E2 = subs(e1, t6);
    __m128i o1 = adds(H(x[1], 1, 32138), H(x[7], 6, 6393));
    __m128i o7 = subs(H(x[1], 6, 6393), H(x[7], 1, 32138));
    __m128i o3 = adds(H(x[3], 1, 27246), H(x[5], 2, 18205));
    __m128i o5 = subs(H(x[5], 1, 27246), H(x[3], 2, 18205));
    // Doubled before the multiply for a net factor of about 0.707; the doubling wraps outside
    // -16384..16383.
    __m128i bb = mulh(adds(_mm_slli_epi16(subs(o1, o3), 1), c16(1)), 23170);
    __m128i cc = mulh(adds(_mm_slli_epi16(subs(o7, o5), 1), c16(1)), 23170);
    __m128i s13 = adds(o1, o3), s75 = adds(o7, o5), sbc = adds(bb, cc), dbc = subs(bb, cc);
    // Outputs n and 7 - n are the sum and difference of the same even and odd parts. The inputs
    // are overwritten only now, when all have been read.
    x[0] = adds(E0, s13);
    x[7] = subs(E0, s13);
    x[1] = adds(E1, sbc);
    x[6] = subs(E1, sbc);
    x[2] = adds(E2, dbc);
    x[5] = subs(E2, dbc);
    x[3] = adds(E3, s75);
    x[4] = subs(E3, s75);
}
}  // namespace

void idct_mmx_sse2(int16_t *dst, const int16_t *src) {
    __m128i x[8];
    // Four fraction bits are added here and rounded off at the end, so coefficients must lie in
    // -2048..2047. A lone first coefficient of 80 becomes 1280, then 452 after the columns, 160
    // after the rows, and (160 + 8) >> 4 = 10 everywhere.
    for (int k = 0; k < 8; ++k)
        x[k] = _mm_slli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 8 * k)), 4);
    idct_mmx_pass(x);  // down the columns
    transpose8x8_epi16(x);
    idct_mmx_pass(x);  // along the rows
    transpose8x8_epi16(x);
    const __m128i eight = c16(8), top = c16(255);
    for (int k = 0; k < 8; ++k) {
        // Only the upper bound is applied; negative results are stored as they are.
        __m128i v = _mm_srai_epi16(_mm_add_epi16(x[k], eight), 4);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 8 * k), _mm_min_epi16(v, top));
    }
}
