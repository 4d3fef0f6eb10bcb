// AVX2 code of the lane forms of the interpolating SAD kernels: sixteen wrapping 16-bit lanes,
// folded into the eight of the SSE2 form or the four of the MMX form at the end.
#include "kernels/kernels_internal.h"

#include <immintrin.h>

#include <cstddef>

namespace kernels::simd {

namespace {

// Unaligned access is needed because a reference block may begin at any sample of its plane, such
// as one to the left of another operand.
inline __m256i ld(const int16_t *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }
// Writes 16 samples whatever the block width, so the output needs room for a whole register at
// each position.
inline void st(int16_t *p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v); }

// Absolute difference of wrapping 16-bit lanes: vpabsw gives what compare-and-mask gives,
// (d ^ m) - m with m = d >> 15, -32768 staying -32768.
inline __m256i absdiff(__m256i c, __m256i v) { return _mm256_abs_epi16(_mm256_sub_epi16(c, v)); }

// Lanes k and k + 8 make lane k of the SSE2 form, lanes k and k + 4 of that lane k of the
// MMX form (wrapping additions).
inline int32_t lane_total(__m256i acc16, int lanes) {
    __m128i acc = _mm_add_epi16(_mm256_castsi256_si128(acc16), _mm256_extracti128_si256(acc16, 1));
    // The byte shift brings lanes 4 to 7 down onto 0 to 3. The upper four lanes keep stale values
    // afterwards, which is harmless because the four-lane case below unpacks only the low half.
    if (lanes == 4) acc = _mm_add_epi16(acc, _mm_srli_si128(acc, 8));
    const __m128i zero = _mm_setzero_si128();
    // Interleaving with zero widens the lanes as unsigned, matching the uint16_t lanes of the
    // plain definition. A signed widening would turn sums from 32768 up into negative ones.
    __m128i w = lanes == 4 ? _mm_unpacklo_epi16(acc, zero)
                           : _mm_add_epi32(_mm_unpacklo_epi16(acc, zero), _mm_unpackhi_epi16(acc, zero));
    w = _mm_add_epi32(w, _mm_srli_si128(w, 8));
    w = _mm_add_epi32(w, _mm_srli_si128(w, 4));
    return _mm_cvtsi128_si32(w);
}

// op uses the numbers 0 to 4 of the dispatchers. A nonzero kWidth fixes the row width at compile
// time and bw is then ignored; with 0 the width comes from bw and must be a multiple of 16, since
// a width of 24 would make the inner loop read and write 32 samples per row.
template <int op, int kWidth>
int32_t run(int lanes, const int16_t *cur, const int16_t *p, const int16_t *q, const int16_t *r, const int16_t *s,
            int32_t bw, int32_t rows, int32_t line_step, int32_t plane_width, int16_t *d1, int16_t *d2, int16_t *d3,
            int32_t *sad2, int32_t *sad3) {
    const __m256i one = _mm256_set1_epi16(1), two = _mm256_set1_epi16(2);
    // Sixteen lanes may wrap here without harm: folding them later is addition modulo 65536 too,
    // so the result equals what eight or four lanes would have held all along.
    __m256i a1 = _mm256_setzero_si256(), a2 = a1, a3 = a1;
    const ptrdiff_t step = ptrdiff_t(line_step) * plane_width;
    const ptrdiff_t width = kWidth ? kWidth : bw;
    // One offset for every plane operand and one for the outputs.
    ptrdiff_t o = 0, d = 0;
    // The planes advance by the line step and the outputs by the block width, so predictions come
    // out packed, as in the plain definition.
    for (int32_t k = 0; k < rows; ++k, o += step, d += width) {
        for (ptrdiff_t j = 0; j < width; j += 16) {
            const __m256i c = ld(cur + o + j);
            const __m256i P = ld(p + o + j);
            if constexpr (op == 0) {
                st(d1 + d + j, P);
                a1 = _mm256_add_epi16(a1, absdiff(c, P));
            } else if constexpr (op == 1) {
                // The shift has to be arithmetic, because a wrapped sum can be negative. The
                // unsigned rounding average instruction would differ there: 20000 and 20000 must
                // give -12768, as in the definition.
                const __m256i v = _mm256_srai_epi16(_mm256_add_epi16(_mm256_add_epi16(P, ld(q + o + j)), one), 1);
                st(d1 + d + j, v);
                a1 = _mm256_add_epi16(a1, absdiff(c, v));
            } else {
                const __m256i Q = ld(q + o + j), R = ld(r + o + j), S = ld(s + o + j);
                if constexpr (op == 2) {
                    const __m256i v =
                        _mm256_srai_epi16(_mm256_add_epi16(_mm256_add_epi16(_mm256_add_epi16(P, Q), _mm256_add_epi16(R, S)), two), 2);
                    st(d1 + d + j, v);
                    a1 = _mm256_add_epi16(a1, absdiff(c, v));
                } else if constexpr (op == 3) {
                    // The sum Q + R serves both averages. With P, Q, R, S = 1, 2, 4, 8 it is 6, so
                    // v2 = 7 >> 1 = 3 and v = (6 + 9 + 2) >> 2 = 4. The rounding constant is added
                    // separately each time, so t has to stay unrounded.
                    const __m256i t = _mm256_add_epi16(Q, R);
                    const __m256i v2 = _mm256_srai_epi16(_mm256_add_epi16(t, one), 1);
                    const __m256i v = _mm256_srai_epi16(_mm256_add_epi16(_mm256_add_epi16(t, _mm256_add_epi16(P, S)), two), 2);
                    st(d1 + d + j, v);
                    st(d2 + d + j, v2);
                    a1 = _mm256_add_epi16(a1, absdiff(c, v));
                    a2 = _mm256_add_epi16(a2, absdiff(c, v2));
                } else {
                    // Here the shared pair is Q + S, and R + S gives the third output. For 1, 2,
                    // 4, 8 this yields v2 = 11 >> 1 = 5, v = (10 + 5 + 2) >> 2 = 4 and v3 = 13 >>
                    // 1 = 6.
                    const __m256i t = _mm256_add_epi16(Q, S);
                    const __m256i v2 = _mm256_srai_epi16(_mm256_add_epi16(t, one), 1);
                    const __m256i v = _mm256_srai_epi16(_mm256_add_epi16(_mm256_add_epi16(t, _mm256_add_epi16(P, R)), two), 2);
                    const __m256i v3 = _mm256_srai_epi16(_mm256_add_epi16(_mm256_add_epi16(R, S), one), 1);
                    st(d1 + d + j, v);
                    st(d2 + d + j, v2);
                    st(d3 + d + j, v3);
                    a1 = _mm256_add_epi16(a1, absdiff(c, v));
                    a2 = _mm256_add_epi16(a2, absdiff(c, v2));
                    a3 = _mm256_add_epi16(a3, absdiff(c, v3));
                }
            }
        }
    }
    // Lower operations contain no store through sad2 or sad3, which is why their callers may pass
    // null.
    if constexpr (op >= 3) *sad2 = lane_total(a2, lanes);
    if constexpr (op == 4) *sad3 = lane_total(a3, lanes);
    return lane_total(a1, lanes);
}

}  // namespace

// Turns the run-time operation into a template argument. The caller must ensure AVX2 support and a
// width that is a multiple of 16; neither is checked here.
int32_t halfpel_sad_avx2(int op, int lanes, const int16_t *cur, const int16_t *p, const int16_t *q,
                         const int16_t *r, const int16_t *s, int32_t bw, int32_t rows, int32_t line_step,
                         int32_t plane_width, int16_t *d1, int16_t *d2, int16_t *d3, int32_t *sad2, int32_t *sad3) {
    int32_t result;
// The argument must be a literal, since it becomes a template argument. Width 16 gets its own
// instantiation, in which the inner loop runs exactly once per row.
#define PELORIX_RUN(o)                                                                                             \
    (bw == 16 ? run<o, 16>(lanes, cur, p, q, r, s, bw, rows, line_step, plane_width, d1, d2, d3, sad2, sad3)      \
              : run<o, 0>(lanes, cur, p, q, r, s, bw, rows, line_step, plane_width, d1, d2, d3, sad2, sad3))
    switch (op) {
    case 0: result = PELORIX_RUN(0); break;
    case 1: result = PELORIX_RUN(1); break;
    case 2: result = PELORIX_RUN(2); break;
    case 3: result = PELORIX_RUN(3); break;
    // Any operation outside 0 to 3 lands here and needs all three outputs and both extra sums to
    // be valid pointers.
    default: result = PELORIX_RUN(4); break;
    }
#undef PELORIX_RUN
    // Clears the upper register halves so that SSE code running afterwards does not pay the
    // transition penalty. The result is already in an ordinary integer.
    _mm256_zeroupper();
    return result;
}


// ---- Direct members (the table entries of the lane forms) -----------------------------------

namespace {

// Taking the SAD as an argument forces the kernel to finish before the registers are cleared, and
// lets the clean-up sit inside a conditional expression.
inline int32_t finish(int32_t v) {
    _mm256_zeroupper();
    return v;
}

template <int lanes>
int32_t fallback(int op, const int16_t *cur, const int16_t *p, const int16_t *q, const int16_t *r, const int16_t *s,
                 int32_t bw, int32_t rows, int32_t ls, int32_t pw, int16_t *d1, int16_t *d2, int16_t *d3,
                 int32_t *sad2, int32_t *sad3) {
    // Other widths: the SSE2 members, which leave what they do not cover to the definition.
    static const HalfpelSadKernels k = halfpel_members_sse2(lanes);
    // The table is built once per lane count, and the numbering is that of run, so both paths of a
    // member compute the same operation.
    switch (op) {
    case 0: return k.copy(cur, p, bw, rows, ls, pw, d1);
    case 1: return k.avg2(cur, p, q, bw, rows, ls, pw, d1);
    case 2: return k.avg4(cur, p, q, r, s, bw, rows, ls, pw, d1);
    case 3: return k.avg4_avg2(cur, p, q, r, s, bw, rows, ls, pw, d1, d2, sad2);
    default: return k.avg4_avg2_avg2(cur, p, q, r, s, bw, rows, ls, pw, d1, d2, d3, sad2, sad3);
    }
}

// Picks up its operands by name from the function that uses it, so each user must have variables
// called q, r, s, d1, d2, d3, sad2 and sad3 in scope, even where they are null.
#define PELORIX_ENTRY_FULL(o) finish(run<o, 16>(lanes, cur, p, q, r, s, bw, rows, ls, pw, d1, d2, d3, sad2, sad3))
#define PELORIX_ENTRY(o) finish(run<o, 16>(lanes, cur, p, nullptr, nullptr, nullptr, bw, rows, ls, pw, dst, nullptr, nullptr, nullptr, nullptr))

template <int lanes>
int32_t m_copy(const int16_t *cur, const int16_t *p, int32_t bw, int32_t rows, int32_t ls, int32_t pw, int16_t *dst) {
    // Only width 16 takes the AVX2 code; a width of 32 also goes to the fallback, although run
    // could handle it with kWidth 0.
    return (bw == 16) ? PELORIX_ENTRY(0) : fallback<lanes>(0, cur, p, nullptr, nullptr, nullptr, bw, rows, ls, pw, dst,
                                                          nullptr, nullptr, nullptr, nullptr);
}
template <int lanes>
int32_t m_avg2(const int16_t *cur, const int16_t *p, const int16_t *q, int32_t bw, int32_t rows, int32_t ls,
               int32_t pw, int16_t *dst) {
    // These nulls exist to satisfy the names in the macro; operation 1 reads only p and q and
    // writes only d1.
    const int16_t *r = nullptr, *s = nullptr;
    int16_t *d2 = nullptr, *d3 = nullptr;
    int32_t *sad2 = nullptr, *sad3 = nullptr;
    int16_t *d1 = dst;
    return (bw == 16) ? PELORIX_ENTRY_FULL(1) : fallback<lanes>(1, cur, p, q, r, s, bw, rows, ls, pw, d1, d2, d3, sad2, sad3);
}
template <int lanes>
int32_t m_avg4(const int16_t *cur, const int16_t *p, const int16_t *q, const int16_t *r, const int16_t *s, int32_t bw,
               int32_t rows, int32_t ls, int32_t pw, int16_t *dst) {
    int16_t *d2 = nullptr, *d3 = nullptr;
    int32_t *sad2 = nullptr, *sad3 = nullptr;
    int16_t *d1 = dst;
    return (bw == 16) ? PELORIX_ENTRY_FULL(2) : fallback<lanes>(2, cur, p, q, r, s, bw, rows, ls, pw, d1, d2, d3, sad2, sad3);
}
template <int lanes>
int32_t m_avg4_avg2(const int16_t *cur, const int16_t *p, const int16_t *q, const int16_t *r, const int16_t *s,
                    int32_t bw, int32_t rows, int32_t ls, int32_t pw, int16_t *dst, int16_t *dst2, int32_t *sad2) {
    // Operation 3 has two outputs, so only the third output and its sum are null.
    int16_t *d3 = nullptr;
    int32_t *sad3 = nullptr;
    int16_t *d1 = dst, *d2 = dst2;
    return (bw == 16) ? PELORIX_ENTRY_FULL(3) : fallback<lanes>(3, cur, p, q, r, s, bw, rows, ls, pw, d1, d2, d3, sad2, sad3);
}
template <int lanes>
int32_t m_avg4_avg2_avg2(const int16_t *cur, const int16_t *p, const int16_t *q, const int16_t *r, const int16_t *s,
                         int32_t bw, int32_t rows, int32_t ls, int32_t pw, int16_t *dst, int16_t *dst2,
                         int16_t *dst3, int32_t *sad2, int32_t *sad3) {
    int16_t *d1 = dst, *d2 = dst2, *d3 = dst3;
    return (bw == 16) ? PELORIX_ENTRY_FULL(4) : fallback<lanes>(4, cur, p, q, r, s, bw, rows, ls, pw, d1, d2, d3, sad2, sad3);
}
#undef PELORIX_ENTRY
#undef PELORIX_ENTRY_FULL

// The refinement's passes with the members above for 16-wide blocks, without a call, a table
// read and a state change per pass.
template <int lanes>
struct Passes16 {
    // m_passes16 fills these four fields by position, so their order must stay in step with its
    // initialiser.
    const int16_t *c;
    int32_t rows, ls, pw;
    // None of these passes clears the upper register halves; m_passes16 does so once after the
    // last of them, so other users of this struct must do the same.
    int32_t copy(const int16_t *p, int16_t *d) const {
        return run<0, 16>(lanes, c, p, nullptr, nullptr, nullptr, 16, rows, ls, pw, d, nullptr, nullptr, nullptr, nullptr);
    }
    int32_t avg2(const int16_t *p, const int16_t *q, int16_t *d) const {
        return run<1, 16>(lanes, c, p, q, nullptr, nullptr, 16, rows, ls, pw, d, nullptr, nullptr, nullptr, nullptr);
    }
    int32_t avg4(const int16_t *p, const int16_t *q, const int16_t *r, const int16_t *s, int16_t *d) const {
        return run<2, 16>(lanes, c, p, q, r, s, 16, rows, ls, pw, d, nullptr, nullptr, nullptr, nullptr);
    }
    int32_t avg4_avg2(const int16_t *p, const int16_t *q, const int16_t *r, const int16_t *s, int16_t *d,
                      int16_t *d2, int32_t *sad2) const {
        return run<3, 16>(lanes, c, p, q, r, s, 16, rows, ls, pw, d, d2, nullptr, sad2, nullptr);
    }
    int32_t avg4_avg2_avg2(const int16_t *p, const int16_t *q, const int16_t *r, const int16_t *s, int16_t *d,
                           int16_t *d2, int16_t *d3, int32_t *sad2, int32_t *sad3) const {
        return run<4, 16>(lanes, c, p, q, r, s, 16, rows, ls, pw, d, d2, d3, sad2, sad3);
    }
};

template <int lanes>
void m_passes16(const int16_t *c, const int16_t *F, int32_t rows, int32_t ls, int32_t pw, uint32_t sides,
                int16_t *whole, int16_t (*buf)[256], int32_t *sad) {
    // The line distance is widened before multiplying and equals the step that run derives from ls
    // and pw. A buf entry holds 256 samples, which is 16 packed rows of 16, so a pass that writes
    // into one must not have more than 16 rows.
    refinement_passes(Passes16<lanes>{c, rows, ls, pw}, F, ptrdiff_t(ls) * pw, sides, whole, buf, sad);
    _mm256_zeroupper();
}

}  // namespace

// Any value other than 4 yields the eight-lane table. The last three entries are the same
// functions in both tables, as they take no lane count.
HalfpelSadKernels halfpel_members_avx2(int lanes) {
    if (lanes == 4)
        return {m_copy<4>, m_avg2<4>, m_avg4<4>, m_avg4_avg2<4>, m_avg4_avg2_avg2<4>, m_passes16<4>, halfpel_scores16_avx2,
                halfpel_form16_avx2, halfpel_scores16_split_avx2};
    return {m_copy<8>, m_avg2<8>, m_avg4<8>, m_avg4_avg2<8>, m_avg4_avg2_avg2<8>, m_passes16<8>, halfpel_scores16_avx2,
            halfpel_form16_avx2, halfpel_scores16_split_avx2};
}

}  // namespace kernels::simd
