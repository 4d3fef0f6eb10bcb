// SSE2 implementations of the reciprocal quantisers, the matrix-only intra quantiser of
// mode 4 and the inverse quantisers; each equals its plain reference bit for bit.
#include "transform/dct_internal.h"
#include "transform/quant_internal.h"
#include "transform/transform.h"

#include <algorithm>
#include <emmintrin.h>

namespace {

// Runs the reciprocal quantisers, the intra prequantiser and the inverse quantisers on eight
// 16-bit lanes at a time, handing some of them to AVX2 routines after a CPU check. The quantiser
// lanes treat position 0 like the others; afterwards the positions from the limit on are zeroed
// and intra forms overwrite the DC. The inverse quantisers collect out-of-range input as they go
// and, if they find some, run the plain form over the same output. Intra forms and that fallback
// read src after dst has been written, so the two blocks must not overlap. Forms using
// qscale_reciprocals need init_quant_reciprocals to have run.
inline int32_t limit_index() { return std::clamp<int32_t>(max_quant_index, 1, 64); }

// Zeroes positions at or beyond limit (row order).
inline void zero_from(int16_t *dst, int32_t limit) {
    // A limit of 64 leaves the block as it is.
    for (int i = limit; i < 64; ++i) dst[i] = 0;
}

// Has to stay the same formula as intra_dc in quant.cpp, including the shift that rounds down for
// negative sums, or the DC would differ from the reference.
inline int16_t dc_level(int16_t f0, int32_t dcp) {
    dcp &= 3;
    return static_cast<int16_t>((f0 + intra_dc_round[dcp]) >> intra_dc_shift[dcp]);
}

// Sign mask and magnitude of the coefficients limited to -2047..2047.
inline void split(__m128i f, __m128i &neg, __m128i &mag) {
    const __m128i lim = _mm_set1_epi16(2047);
    // Limiting first bounds the magnitude, so the later shift by 4 gives at most 32752 and fits
    // the lane. It also removes -32768, whose magnitude has no signed 16-bit value.
    __m128i fc = _mm_max_epi16(_mm_min_epi16(f, lim), _mm_sub_epi16(_mm_setzero_si128(), lim));
    neg = _mm_srai_epi16(fc, 15);
    // With neg = -1 the XOR inverts the bits and the subtraction adds one: -5 becomes 4, then 5.
    // With neg = 0 the value passes unchanged. apply_sign uses the same identity to put the sign
    // back.
    mag = _mm_sub_epi16(_mm_xor_si128(fc, neg), neg);
}
inline __m128i apply_sign(__m128i m, __m128i neg) {
    return _mm_sub_epi16(_mm_xor_si128(m, neg), neg);
}

// Vector form of recip_intra_one. It fills all 64 positions, including position 0, so the caller
// has to set the DC afterwards.
template <bool Mpeg2>
void quant_intra_lanes(int16_t *dst, const int16_t *src, const uint16_t *table, uint16_t rq, uint16_t off) {
    const __m128i vrq = _mm_set1_epi16(static_cast<int16_t>(rq));
    const __m128i voff = _mm_set1_epi16(static_cast<int16_t>(off));
    const __m128i lmax = _mm_set1_epi16(Mpeg2 ? 2047 : 255);
    const __m128i s2047 = _mm_set1_epi16(2047);
    for (int i = 0; i < 64; i += 8) {
        __m128i f = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
        __m128i rw = _mm_loadu_si128(reinterpret_cast<const __m128i *>(table + i));
        __m128i neg, mag;
        split(f, neg, mag);
        __m128i s = _mm_mulhi_epu16(_mm_slli_epi16(mag, 4), rw);
        // neg is -1 in negative lanes, so the subtraction gives a limit of 2048 there and 2047
        // elsewhere. The signed minimum is valid because s stays below 32768.
        if (Mpeg2) s = _mm_min_epi16(s, _mm_sub_epi16(s2047, neg));
        // The multiply is unsigned, so a reciprocal of 65535 or a sum above 32767 is still read
        // correctly.
        __m128i l = _mm_mulhi_epu16(_mm_add_epi16(s, voff), vrq);
        l = _mm_min_epi16(l, lmax);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), apply_sign(l, neg));
    }
}

template <bool Mpeg2>
void quant_intra_simd(int16_t *dst, const int16_t *src, const uint16_t *table, uint16_t rq,
                      uint16_t off, int32_t dcp, int32_t limit) {
    // The CPU is asked once per template instance, on the first call. Only the MPEG-2 version has
    // an AVX2 path; the MPEG-1 version uses the SSE2 lanes on every CPU.
    static const bool avx2 = cpu_has_avx2();
    if (Mpeg2 && avx2)
        quant_intra_mpeg2_lanes_avx2(dst, src, table, rq, off);
    else
        quant_intra_lanes<Mpeg2>(dst, src, table, rq, off);
    zero_from(dst, limit);
    // Has to come after the lanes, which leave an AC-style value at position 0.
    dst[0] = dc_level(src[0], dcp);
}

// Applies the matrix reciprocal and then the scale reciprocal, with no rounding offset, so small
// values fall to zero. With W = 16 and q = 8, a magnitude of 7 gives 7 x 8192 >> 16 = 0 and one of
// 8 gives 1.
void quant_nonintra_lanes(int16_t *dst, const int16_t *src, const uint16_t *table, uint16_t rq,
                          int16_t lim) {
    const __m128i vrq = _mm_set1_epi16(static_cast<int16_t>(rq));
    const __m128i lmax = _mm_set1_epi16(lim);
    for (int i = 0; i < 64; i += 8) {
        __m128i f = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
        __m128i rw = _mm_loadu_si128(reinterpret_cast<const __m128i *>(table + i));
        __m128i neg, mag;
        split(f, neg, mag);
        __m128i a = _mm_mulhi_epu16(_mm_slli_epi16(mag, 4), rw);
        // Both operands are below 32768, so the signed minimum orders them correctly.
        __m128i l = _mm_min_epi16(_mm_mulhi_epu16(a, vrq), lmax);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), apply_sign(l, neg));
    }
}

// Inlined into each form, so that the full-block forms end in a tail call of the lanes.
inline __attribute__((always_inline)) void quant_nonintra_simd(int16_t *dst, const int16_t *src,
                                                               const uint16_t *table, uint16_t rq,
                                                               int16_t lim, int32_t limit) {
    static const bool avx2 = cpu_has_avx2();
    if (avx2)
        quant_nonintra_lanes_avx2(dst, src, table, rq, lim);
    else
        quant_nonintra_lanes(dst, src, table, rq, lim);
    // The lanes always cover the whole block, so the limit is applied to their output. Position 0
    // survives because limit_index is at least 1.
    zero_from(dst, limit);
}

}  // namespace

// Reaches the SSE2 lanes directly, whatever the CPU supports.
void quant_nonintra_lanes_sse2(int16_t *dst, const int16_t *src, const uint16_t *table, uint16_t rq,
                               int16_t lim) {
    quant_nonintra_lanes(dst, src, table, rq, lim);
}

// Stops before the zeroing and the DC, so dst[0] is not a usable DC level on return.
void quant_intra_mpeg2_lanes_sse2(int16_t *dst, const int16_t *src, const uint16_t *table, uint16_t rq,
                                  uint16_t off) {
    quant_intra_lanes<true>(dst, src, table, rq, off);
}

// The scale reciprocal follows the type given to init_quant_reciprocals, while the offset follows
// qst; the two have to name the same type.
void quant_intra_mpeg1_mmx(int16_t *dst, const int16_t *src, const uint16_t *table, int32_t code,
                           int32_t *, int32_t dcp, int32_t qst) {
    quant_intra_simd<false>(dst, src, table, qscale_reciprocals[code & 31][0],
                            quant_offset(qst, code), dcp, limit_index());
}
// Covers all 64 positions regardless of max_quant_index, as its reference does.
void quant_intra_mpeg2_mmx(int16_t *dst, const int16_t *src, const uint16_t *table, int32_t code,
                           int32_t *, int32_t dcp, int32_t qst) {
    quant_intra_simd<true>(dst, src, table, qscale_reciprocals[code & 31][0],
                           quant_offset(qst, code), dcp, 64);
}
// Takes the scale reciprocal from the constant table by qst, where scale 1 has 65535 after the
// cast, and it honours max_quant_index.
void quant_intra_mpeg2_sse2(int16_t *dst, const int16_t *src, const uint16_t *table,
                            int32_t code, int32_t *, int32_t dcp, int32_t qst) {
    quant_intra_simd<true>(
        dst, src, table, static_cast<uint16_t>(quantiser_scale_reciprocals[qst ? 1 : 0][code & 31]),
        quant_offset(qst, code), dcp, limit_index());
}
// Levels are limited to 255 and the full block is kept. The scale type argument is ignored, since
// qscale_reciprocals already depends on it.
void quant_nonintra_mpeg1_mmx(int16_t *dst, const int16_t *src, const uint16_t *table,
                              int32_t code, int32_t *, int32_t) {
    quant_nonintra_simd(dst, src, table, qscale_reciprocals[code & 31][0], 255, 64);
}
// Among the three non-intra forms, this is the one that applies max_quant_index.
void quant_nonintra_mpeg2_mmx(int16_t *dst, const int16_t *src, const uint16_t *table,
                              int32_t code, int32_t *, int32_t) {
    quant_nonintra_simd(dst, src, table, qscale_reciprocals[code & 31][0], 2047, limit_index());
}
void quant_nonintra_mpeg2_sse2(int16_t *dst, const int16_t *src, const uint16_t *table,
                               int32_t code, int32_t *, int32_t qst) {
    quant_nonintra_simd(dst, src, table,
                        static_cast<uint16_t>(quantiser_scale_reciprocals[qst ? 1 : 0][code & 31]),
                        2047, 64);
}

// Follows prequant_intra_sse2_c operation by operation. Changing the order, or using the
// approximate reciprocal instruction, could alter the last bit and so a rounded result.
void prequant_intra_sse2(int16_t *dst, const int16_t *src, const uint16_t *matrix, int32_t dcp) {
    const __m128 one = _mm_set1_ps(1.0f), two = _mm_set1_ps(2.0f);
    const __m128i lim = _mm_set1_epi16(2047), nlim = _mm_set1_epi16(-2047);
    const __m128i zero = _mm_setzero_si128();
    for (int i = 0; i < 64; i += 8) {
        __m128i f = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
        __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i *>(matrix + i));
        w = _mm_sub_epi16(w, _mm_cmpeq_epi16(w, zero));  // an entry of 0 counts as 1
        __m128i sign = _mm_srai_epi16(f, 15);
        // Interleaving with the sign mask widens to 32 bits, which is needed because 16 x F can
        // exceed 16 bits. The weights are interleaved with zero instead, since they are unsigned.
        __m128i f_lo = _mm_slli_epi32(_mm_unpacklo_epi16(f, sign), 4);
        __m128i f_hi = _mm_slli_epi32(_mm_unpackhi_epi16(f, sign), 4);
        __m128 w_lo = _mm_cvtepi32_ps(_mm_unpacklo_epi16(w, zero));
        __m128 w_hi = _mm_cvtepi32_ps(_mm_unpackhi_epi16(w, zero));
        __m128 r0_lo = _mm_div_ps(one, w_lo), r0_hi = _mm_div_ps(one, w_hi);
        // The Newton step r0 x (2 - w x r0), in the same single precision as the reference.
        __m128 r_lo = _mm_mul_ps(r0_lo, _mm_sub_ps(two, _mm_mul_ps(w_lo, r0_lo)));
        __m128 r_hi = _mm_mul_ps(r0_hi, _mm_sub_ps(two, _mm_mul_ps(w_hi, r0_hi)));
        // Rounds by the current SSE rounding mode, ties to even by default, so 4.5 becomes 4 and
        // 5.5 becomes 6.
        __m128i l_lo = _mm_cvtps_epi32(_mm_mul_ps(_mm_cvtepi32_ps(f_lo), r_lo));
        __m128i l_hi = _mm_cvtps_epi32(_mm_mul_ps(_mm_cvtepi32_ps(f_hi), r_hi));
        // The pack saturates to 16 bits before the limits apply, so even 16 x 32767 with W = 1
        // ends at 2047 instead of wrapping.
        __m128i l = _mm_max_epi16(_mm_min_epi16(_mm_packs_epi32(l_lo, l_hi), lim), nlim);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), l);
    }
    dst[0] = dc_level(src[0], dcp);
}

// ---- Inverse quantisers ---------------------------------------------------------------------

namespace {

// The lanes cover levels within -2047..2047 and matrix entries up to 255 with q up to 128
// (q x W within 16 bits); iquant_simd returns false when an input lies outside, and the
// caller then runs the plain form over the same output.
template <bool Intra, bool Oddify>
bool iquant_simd(int16_t *dst, const int16_t *src, const uint16_t *matrix, int32_t q) {
    // 255 x 128 = 32640 still fits a signed lane, while 255 x 129 = 32895 does not. This early
    // return leaves dst unwritten; a failure found later returns after the whole block has been
    // stored.
    if (q < 0 || q > 128) return false;
    const __m128i vq = _mm_set1_epi16(static_cast<int16_t>(q));
    const __m128i hi = _mm_set1_epi16(2047), lo = _mm_set1_epi16(-2048);
    const __m128i nlim = _mm_set1_epi16(-2047);
    const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1);
    __m128i bad = zero;
    for (int i = 0; i < 64; i += 8) {
        __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
        __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i *>(matrix + i));
        // Offending lanes are gathered instead of branching in the loop. The shift on the next
        // line leaves a nonzero value for each matrix entry of 256 or more.
        bad = _mm_or_si128(bad, _mm_or_si128(_mm_cmpgt_epi16(l, hi), _mm_cmplt_epi16(l, nlim)));
        bad = _mm_or_si128(bad, _mm_srli_epi16(w, 8));
        __m128i qw = _mm_mullo_epi16(w, vq);  // at most 255 x 128
        __m128i k = l;
        if (!Intra) {
            // The comparisons give -1 where true, so sgn is 1, -1 or 0 for positive, negative and
            // zero levels. A zero level keeps k = 0 and rebuilds as 0 without the separate test of
            // the plain form.
            __m128i sgn = _mm_sub_epi16(_mm_cmplt_epi16(l, zero), _mm_cmpgt_epi16(l, zero));
            k = _mm_add_epi16(_mm_add_epi16(l, l), sgn);
        }
        // The low and high halves of each product are interleaved into full 32-bit values. The
        // largest magnitude, 4095 x 32640, fits easily.
        __m128i plo = _mm_mullo_epi16(k, qw), phi = _mm_mulhi_epi16(k, qw);
        __m128i p0 = _mm_unpacklo_epi16(plo, phi), p1 = _mm_unpackhi_epi16(plo, phi);
        const int shift = Intra ? 4 : 5;
        // An arithmetic shift rounds down, but the plain form's division truncates toward zero.
        // Adding 15 or 31 to negative products corrects this: -100 / 16 becomes (-100 + 15) >> 4 =
        // -6, where the bare shift gives -7.
        const __m128i bias = _mm_set1_epi32((1 << shift) - 1);
        p0 = _mm_srai_epi32(_mm_add_epi32(p0, _mm_and_si128(_mm_srai_epi32(p0, 31), bias)), shift);
        p1 = _mm_srai_epi32(_mm_add_epi32(p1, _mm_and_si128(_mm_srai_epi32(p1, 31), bias)), shift);
        // Saturation keeps large values outside the final range with their sign intact, so the
        // clamp below gives the same limit as it would on 32-bit values.
        __m128i v = _mm_packs_epi32(p0, p1);
        if (Oddify) {
            // An even non-zero value moves one toward zero.
            __m128i even = _mm_cmpeq_epi16(_mm_and_si128(v, one), zero);
            __m128i nonzero = _mm_xor_si128(_mm_cmpeq_epi16(v, zero), _mm_set1_epi16(-1));
            // -1 for positive and +1 for negative values.
            __m128i step = _mm_sub_epi16(_mm_cmpgt_epi16(v, zero), _mm_cmplt_epi16(v, zero));
            v = _mm_add_epi16(v, _mm_and_si128(_mm_and_si128(even, nonzero), step));
        }
        // Comes after the step to odd values, in the order of the plain form.
        v = _mm_max_epi16(_mm_min_epi16(v, hi), lo);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), v);
    }
    // Any nonzero bit: a matrix entry of 256 or more leaves only low bits in `bad`.
    return _mm_movemask_epi8(_mm_cmpeq_epi8(bad, zero)) == 0xFFFF;
}

// Same result as mismatch_control without summing: XOR folds the block into eight lanes whose low
// bits together carry the parity.
inline void mismatch_control_simd(int16_t *dst) {
    __m128i acc = _mm_setzero_si128();
    for (int i = 0; i < 64; i += 8)
        acc = _mm_xor_si128(acc, _mm_loadu_si128(reinterpret_cast<const __m128i *>(dst + i)));
    // The parity of the sum is the parity of the XOR of all low bits.
    int mask = _mm_movemask_epi8(_mm_slli_epi16(acc, 7));
    // The shift by 7 moved each lane's low bit to the top of its low byte, where movemask picks it
    // up. The mask 0x5555 keeps those bytes and drops the high ones, which carry bit 8 of the
    // lanes.
    int parity = __builtin_popcount(mask & 0x5555) & 1;
    if (!parity) dst[63] = static_cast<int16_t>(dst[63] ^ 1);
}

}  // namespace

// Returns the bare lanes: position 0 is rebuilt like an AC level and no parity correction is made,
// so both are left to the caller.
bool iquant_intra_mpeg2_lanes_sse2(int16_t *dst, const int16_t *src, const uint16_t *matrix, int32_t q) {
    return iquant_simd<true, false>(dst, src, matrix, q);
}
bool iquant_nonintra_mpeg2_lanes_sse2(int16_t *dst, const int16_t *src, const uint16_t *matrix, int32_t q) {
    return iquant_simd<false, false>(dst, src, matrix, q);
}

void iquant_intra_mpeg1_mmx(int16_t *dst, const int16_t *src, const uint16_t *matrix, int32_t q,
                            int32_t dcp) {
    // The fallback rewrites the whole block, DC included, so nothing remains to be done after it.
    if (!iquant_simd<true, true>(dst, src, matrix, q)) return iquant_intra_mpeg1(dst, src, matrix, q, dcp);
    dst[0] = static_cast<int16_t>(src[0] * (1 << (3 - (dcp & 3))));
}

void iquant_nonintra_mpeg1_mmx(int16_t *dst, const int16_t *src, const uint16_t *matrix,
                               int32_t q) {
    // Position 0 is an ordinary level in non-intra blocks and MPEG-1 has no block parity step, so
    // the lanes' output is final.
    if (!iquant_simd<false, true>(dst, src, matrix, q)) return iquant_nonintra_mpeg1(dst, src, matrix, q);
}

void iquant_intra_mpeg2_mmx(int16_t *dst, const int16_t *src, const uint16_t *matrix, int32_t q,
                            int32_t dcp) {
    static const bool avx2 = cpu_has_avx2();
    if (avx2) {
        // The parity of the sum comes with the lanes; the DC replaces lane 0's low bit.
        int32_t odd = 0;
        // odd is used only when the lanes succeed; otherwise the plain form starts again from src.
        if (!iquant_intra_mpeg2_lanes_parity_avx2(dst, src, matrix, q, &odd))
            return iquant_intra_mpeg2(dst, src, matrix, q, dcp);
        const int16_t dc = static_cast<int16_t>(src[0] * (1 << (3 - (dcp & 3))));
        // odd still counts the lane value of position 0. If lanes left 5 there with an odd sum and
        // the DC is 8, the low bits differ, odd becomes 0, and dst[63] is flipped below.
        odd ^= (dst[0] ^ dc) & 1;
        dst[0] = dc;
        if (!odd) dst[63] = static_cast<int16_t>(dst[63] ^ 1);
        return;
    }
    if (!iquant_simd<true, false>(dst, src, matrix, q)) return iquant_intra_mpeg2(dst, src, matrix, q, dcp);
    // The DC has to be in place before the parity is taken on the next line.
    dst[0] = static_cast<int16_t>(src[0] * (1 << (3 - (dcp & 3))));
    mismatch_control_simd(dst);
}

// Both names give the same reconstruction, so this one shares the other's CPU choice and fallback.
void iquant_intra_mpeg2_sse2(int16_t *dst, const int16_t *src, const uint16_t *matrix, int32_t q,
                             int32_t dcp) {
    iquant_intra_mpeg2_mmx(dst, src, matrix, q, dcp);
}

void iquant_nonintra_mpeg2_mmx(int16_t *dst, const int16_t *src, const uint16_t *matrix,
                               int32_t q) {
    static const bool avx2 = cpu_has_avx2();
    if (avx2) {
        // The AVX2 routine and the plain form both include mismatch control; applying it again
        // here would find an odd sum and change nothing, so the function returns at once.
        if (!iquant_nonintra_mpeg2_avx2(dst, src, matrix, q)) iquant_nonintra_mpeg2(dst, src, matrix, q);
        return;
    }
    if (!iquant_simd<false, false>(dst, src, matrix, q)) return iquant_nonintra_mpeg2(dst, src, matrix, q);
    // Reached only on the SSE2 path after the lanes succeed, as those lanes leave the parity open.
    mismatch_control_simd(dst);
}
