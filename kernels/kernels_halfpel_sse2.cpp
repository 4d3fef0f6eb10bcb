// SSE2 code of the lane forms of the interpolating SAD kernels: eight wrapping 16-bit lanes,
// folded into the four lanes of the MMX form where that form is asked for.
#include "kernels/kernels_internal.h"

#include <emmintrin.h>

#include <cstddef>

namespace kernels::simd {

namespace {

// Builds a copied or averaged prediction from one, two or four operand rows of 16-bit samples,
// stores it packed, and sums its absolute difference from the current block. Callers enter through
// halfpel_sad, which selects the operation at run time, or through the entries listed by
// halfpel_members_sse2, which test the width first. Both reach the template run unless AVX2 code
// or the plain definitions take the call. There up to three accumulators of wrapping lanes are
// filled, and lane_total reduces each to one number after the last row.
inline __m128i ld(const int16_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
inline void st(int16_t *p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }

// Compare-and-mask absolute difference of wrapping 16-bit lanes.
inline __m128i absdiff(__m128i c, __m128i v) {
    // The mask m is -1 for a negative lane and 0 otherwise, so xor and subtract negate only
    // negative lanes: d = -5 gives d ^ m = 4, then 4 - (-1) = 5. A d of -32768 keeps its bits,
    // which the unsigned widening in lane_total treats as 32768.
    const __m128i d = _mm_sub_epi16(c, v);
    const __m128i m = _mm_srai_epi16(d, 15);
    return _mm_sub_epi16(_mm_xor_si128(d, m), m);
}

// Lanes k and k + 4 of the SSE2 form make lane k of the MMX form (wrapping additions).
inline int32_t lane_total(__m128i acc, int lanes) {
    // The fold has to come before widening because the four-lane form drops the carry: lanes of
    // 40000 and 30000 become 4464 here, while the eight-lane path counts 70000.
    if (lanes == 4) acc = _mm_add_epi16(acc, _mm_srli_si128(acc, 8));
    const __m128i zero = _mm_setzero_si128();
    // Interleaving with zero widens the lanes as unsigned, so a lane above 32767 still counts as
    // positive. With four lanes the upper half is left out, since the fold has already added it
    // in.
    __m128i w = lanes == 4 ? _mm_unpacklo_epi16(acc, zero)
                           : _mm_add_epi32(_mm_unpacklo_epi16(acc, zero), _mm_unpackhi_epi16(acc, zero));
    w = _mm_add_epi32(w, _mm_srli_si128(w, 8));
    w = _mm_add_epi32(w, _mm_srli_si128(w, 4));
    return _mm_cvtsi128_si32(w);
}

// Operands and outputs that an op does not use may be null: if constexpr removes their loads,
// stores and steps. bw must be a multiple of 8, as every inner pass reads and writes eight
// samples. With no rows nothing is stored and the sums are 0.
template <int op>
int32_t run(int lanes, const int16_t *cur, const int16_t *p, const int16_t *q, const int16_t *r, const int16_t *s,
            int32_t bw, int32_t rows, int32_t line_step, int32_t plane_width, int16_t *d1, int16_t *d2, int16_t *d3,
            int32_t *sad2, int32_t *sad3) {
    const __m128i one = _mm_set1_epi16(1), two = _mm_set1_epi16(2);
    __m128i a1 = _mm_setzero_si128(), a2 = a1, a3 = a1;
    // Widened before multiplying so that the product cannot overflow 32 bits. A line_step of 2 in
    // a plane 720 wide moves 1440 samples per row.
    const ptrdiff_t step = ptrdiff_t(line_step) * plane_width;
    for (int32_t k = 0; k < rows; ++k) {
        for (int32_t j = 0; j < bw; j += 8) {
            const __m128i c = ld(cur + j);
            const __m128i P = ld(p + j);
            if constexpr (op == 0) {
                st(d1 + j, P);
                a1 = _mm_add_epi16(a1, absdiff(c, P));
            } else if constexpr (op == 1) {
                // The sum wraps at 16 bits and the shift keeps the sign: 3 and 4 give 8 >> 1 = 4,
                // but 20000 and 20000 give 40001, read as -25535, and end at -12768.
                const __m128i v = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(P, ld(q + j)), one), 1);
                st(d1 + j, v);
                a1 = _mm_add_epi16(a1, absdiff(c, v));
            } else {
                const __m128i Q = ld(q + j), R = ld(r + j), S = ld(s + j);
                if constexpr (op == 2) {
                    // Adding 2 before the shift rounds halves up: 1, 2, 3 and 4 sum to 10, and 12
                    // >> 2 = 3.
                    const __m128i v =
                        _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_add_epi16(P, Q), _mm_add_epi16(R, S)), two), 2);
                    st(d1 + j, v);
                    a1 = _mm_add_epi16(a1, absdiff(c, v));
                } else if constexpr (op == 3) {
                    // Q + R serves both results, so operand order matters: the middle two operands
                    // are the pair averaged into d2.
                    const __m128i t = _mm_add_epi16(Q, R);
                    const __m128i v2 = _mm_srai_epi16(_mm_add_epi16(t, one), 1);
                    const __m128i v = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(t, _mm_add_epi16(P, S)), two), 2);
                    st(d1 + j, v);
                    st(d2 + j, v2);
                    a1 = _mm_add_epi16(a1, absdiff(c, v));
                    a2 = _mm_add_epi16(a2, absdiff(c, v2));
                } else {
                    // S belongs to both pairs: Q and S make d2, R and S make d3. refinement_passes
                    // therefore passes the whole-sample block last and gets its averages with the
                    // row above and the column to the left in the same pass.
                    const __m128i t = _mm_add_epi16(Q, S);
                    const __m128i v2 = _mm_srai_epi16(_mm_add_epi16(t, one), 1);
                    const __m128i v = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(t, _mm_add_epi16(P, R)), two), 2);
                    const __m128i v3 = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(R, S), one), 1);
                    st(d1 + j, v);
                    st(d2 + j, v2);
                    st(d3 + j, v3);
                    a1 = _mm_add_epi16(a1, absdiff(c, v));
                    a2 = _mm_add_epi16(a2, absdiff(c, v2));
                    a3 = _mm_add_epi16(a3, absdiff(c, v3));
                }
            }
        }
        cur += step;
        p += step;
        if constexpr (op >= 1) q += step;
        if constexpr (op >= 2) {
            r += step;
            s += step;
        }
        // Outputs are packed, so each needs bw * rows samples whatever the plane width.
        d1 += bw;
        if constexpr (op >= 3) d2 += bw;
        if constexpr (op == 4) d3 += bw;
    }
    if constexpr (op >= 3) *sad2 = lane_total(a2, lanes);
    if constexpr (op == 4) *sad3 = lane_total(a3, lanes);
    return lane_total(a1, lanes);
}

}  // namespace

// The width is not tested for a multiple of 8 here; the caller must ensure it. A width of 24 stays
// with the eight-lane code even when avx2 is set, because 24 % 16 is 8.
int32_t halfpel_sad(bool avx2, int op, int lanes, const int16_t *cur, const int16_t *p, const int16_t *q,
                    const int16_t *r, const int16_t *s, int32_t bw, int32_t rows, int32_t line_step,
                    int32_t plane_width, int16_t *d1, int16_t *d2, int16_t *d3, int32_t *sad2, int32_t *sad3) {
    if (avx2 && bw % 16 == 0)
        return halfpel_sad_avx2(op, lanes, cur, p, q, r, s, bw, rows, line_step, plane_width, d1, d2, d3, sad2, sad3);
    switch (op) {
    case 0: return run<0>(lanes, cur, p, q, r, s, bw, rows, line_step, plane_width, d1, d2, d3, sad2, sad3);
    case 1: return run<1>(lanes, cur, p, q, r, s, bw, rows, line_step, plane_width, d1, d2, d3, sad2, sad3);
    case 2: return run<2>(lanes, cur, p, q, r, s, bw, rows, line_step, plane_width, d1, d2, d3, sad2, sad3);
    case 3: return run<3>(lanes, cur, p, q, r, s, bw, rows, line_step, plane_width, d1, d2, d3, sad2, sad3);
    default: return run<4>(lanes, cur, p, q, r, s, bw, rows, line_step, plane_width, d1, d2, d3, sad2, sad3);
    }
}


// ---- Direct members (the table entries of the lane forms) -----------------------------------

namespace {

// Takes the widths that run cannot. lanes still selects between two definitions, so an entry keeps
// its own form at every width.
template <int lanes>
int32_t fallback(int op, const int16_t *cur, const int16_t *p, const int16_t *q, const int16_t *r, const int16_t *s,
                 int32_t bw, int32_t rows, int32_t ls, int32_t pw, int16_t *d1, int16_t *d2, int16_t *d3,
                 int32_t *sad2, int32_t *sad3) {
    switch (op) {
    case 0: return lanes == 4 ? kernels::halfpel_sad_copy_mmx_ref(cur, p, bw, rows, ls, pw, d1)
                              : kernels::halfpel_sad_copy_sse2_ref(cur, p, bw, rows, ls, pw, d1);
    case 1: return lanes == 4 ? kernels::halfpel_sad_avg2_mmx_ref(cur, p, q, bw, rows, ls, pw, d1)
                              : kernels::halfpel_sad_avg2_sse2_ref(cur, p, q, bw, rows, ls, pw, d1);
    case 2: return lanes == 4 ? kernels::halfpel_sad_avg4_mmx_ref(cur, p, q, r, s, bw, rows, ls, pw, d1)
                              : kernels::halfpel_sad_avg4_sse2_ref(cur, p, q, r, s, bw, rows, ls, pw, d1);
    case 3: return lanes == 4 ? kernels::halfpel_sad_avg4_avg2_mmx_ref(cur, p, q, r, s, bw, rows, ls, pw, d1, d2, sad2)
                              : kernels::halfpel_sad_avg4_avg2_sse2_ref(cur, p, q, r, s, bw, rows, ls, pw, d1, d2, sad2);
    default:
        return lanes == 4 ? kernels::halfpel_sad_avg4_avg2_avg2_mmx_ref(cur, p, q, r, s, bw, rows, ls, pw, d1, d2, d3,
                                                                        sad2, sad3)
                          : kernels::halfpel_sad_avg4_avg2_avg2_sse2_ref(cur, p, q, r, s, bw, rows, ls, pw, d1, d2,
                                                                         d3, sad2, sad3);
    }
}

// Both macros pick up names such as lanes, ls and pw from the function they expand in. This is why
// the shorter members declare null locals for the arguments they lack.
#define PELORIX_ENTRY_FULL(o) run<o>(lanes, cur, p, q, r, s, bw, rows, ls, pw, d1, d2, d3, sad2, sad3)
#define PELORIX_ENTRY(o) run<o>(lanes, cur, p, nullptr, nullptr, nullptr, bw, rows, ls, pw, dst, nullptr, nullptr, nullptr, nullptr)

template <int lanes>
int32_t m_copy(const int16_t *cur, const int16_t *p, int32_t bw, int32_t rows, int32_t ls, int32_t pw, int16_t *dst) {
    // The test for a positive width is needed because 0 and -8 also leave no remainder by 8. Those
    // go to the definition, as does a width of 12.
    return (bw > 0 && bw % 8 == 0) ? PELORIX_ENTRY(0) : fallback<lanes>(0, cur, p, nullptr, nullptr, nullptr, bw, rows, ls, pw, dst,
                                                          nullptr, nullptr, nullptr, nullptr);
}
template <int lanes>
int32_t m_avg2(const int16_t *cur, const int16_t *p, const int16_t *q, int32_t bw, int32_t rows, int32_t ls,
               int32_t pw, int16_t *dst) {
    const int16_t *r = nullptr, *s = nullptr;
    int16_t *d2 = nullptr, *d3 = nullptr;
    int32_t *sad2 = nullptr, *sad3 = nullptr;
    int16_t *d1 = dst;
    return (bw > 0 && bw % 8 == 0) ? PELORIX_ENTRY_FULL(1) : fallback<lanes>(1, cur, p, q, r, s, bw, rows, ls, pw, d1, d2, d3, sad2, sad3);
}
template <int lanes>
int32_t m_avg4(const int16_t *cur, const int16_t *p, const int16_t *q, const int16_t *r, const int16_t *s, int32_t bw,
               int32_t rows, int32_t ls, int32_t pw, int16_t *dst) {
    int16_t *d2 = nullptr, *d3 = nullptr;
    int32_t *sad2 = nullptr, *sad3 = nullptr;
    int16_t *d1 = dst;
    return (bw > 0 && bw % 8 == 0) ? PELORIX_ENTRY_FULL(2) : fallback<lanes>(2, cur, p, q, r, s, bw, rows, ls, pw, d1, d2, d3, sad2, sad3);
}
template <int lanes>
int32_t m_avg4_avg2(const int16_t *cur, const int16_t *p, const int16_t *q, const int16_t *r, const int16_t *s,
                    int32_t bw, int32_t rows, int32_t ls, int32_t pw, int16_t *dst, int16_t *dst2, int32_t *sad2) {
    int16_t *d3 = nullptr;
    int32_t *sad3 = nullptr;
    int16_t *d1 = dst, *d2 = dst2;
    return (bw > 0 && bw % 8 == 0) ? PELORIX_ENTRY_FULL(3) : fallback<lanes>(3, cur, p, q, r, s, bw, rows, ls, pw, d1, d2, d3, sad2, sad3);
}
template <int lanes>
int32_t m_avg4_avg2_avg2(const int16_t *cur, const int16_t *p, const int16_t *q, const int16_t *r, const int16_t *s,
                         int32_t bw, int32_t rows, int32_t ls, int32_t pw, int16_t *dst, int16_t *dst2,
                         int16_t *dst3, int32_t *sad2, int32_t *sad3) {
    int16_t *d1 = dst, *d2 = dst2, *d3 = dst3;
    return (bw > 0 && bw % 8 == 0) ? PELORIX_ENTRY_FULL(4) : fallback<lanes>(4, cur, p, q, r, s, bw, rows, ls, pw, d1, d2, d3, sad2, sad3);
}
#undef PELORIX_ENTRY
#undef PELORIX_ENTRY_FULL

}  // namespace

HalfpelSadKernels halfpel_members_sse2(int lanes) {
    // Entries are matched by position, so their order must follow the members of
    // HalfpelSadKernels. Any lanes value other than 4 yields the eight-lane set.
    if (lanes == 4) return {m_copy<4>, m_avg2<4>, m_avg4<4>, m_avg4_avg2<4>, m_avg4_avg2_avg2<4>};
    return {m_copy<8>, m_avg2<8>, m_avg4<8>, m_avg4_avg2<8>, m_avg4_avg2_avg2<8>};
}

}  // namespace kernels::simd
