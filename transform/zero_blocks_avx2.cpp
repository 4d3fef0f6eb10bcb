// AVX2 form of the all-zero test (the same answer as residual_quantises_to_zero_c on every
// input): rows i and i + 4 share a register, the vertical Hadamard stages pair registers and
// then register halves, the horizontal ones pair lanes by shuffles.
#include "transform/zero_blocks.h"

#include <immintrin.h>

#include <cmath>

namespace {

// a + b where the mask is clear, b' - a' (the partner's value minus this one) where it is set:
// with t the partners of v, blend(v + t, t - v) is one butterfly stage.
template <int Mask16>
inline __m256i stage16(__m256i v, __m256i t) {
    return _mm256_blend_epi16(_mm256_add_epi16(v, t), _mm256_sub_epi16(t, v), Mask16);
}

inline __m256i horizontal(__m256i v, __m256i swap1) {
    v = stage16<0xAA>(v, _mm256_shuffle_epi8(v, swap1));                          // lanes x, x ^ 1
    v = stage16<0xCC>(v, _mm256_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));       // x, x ^ 2
    v = stage16<0xF0>(v, _mm256_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));       // x, x ^ 4
    return v;
}

// Rows i and i + 4 (low and high halves): a + b in the low half, a - b in the high one.
inline __m256i across_halves(__m256i v) {
    const __m256i t = _mm256_permute2x128_si256(v, v, 0x01);
    return _mm256_blend_epi32(_mm256_add_epi16(v, t), _mm256_sub_epi16(t, v), 0xF0);
}

}  // namespace

bool residual_quantises_to_zero_avx2(const int16_t *f, const ZeroLimits &limits) {
    if (limits.energy_limit == 0) return false;
    auto pair = [f](int i) {
        return _mm256_loadu2_m128i(reinterpret_cast<const __m128i *>(f + 8 * (i + 4)),
                                   reinterpret_cast<const __m128i *>(f + 8 * i));
    };
    __m256i r0 = pair(0), r1 = pair(1), r2 = pair(2), r3 = pair(3);
    {
        // Values within -511..511: v + 511 within 0..1022 as unsigned (saturating subtraction).
        const __m256i bias = _mm256_set1_epi16(511), span = _mm256_set1_epi16(1022);
        auto out = [&](__m256i v) { return _mm256_subs_epu16(_mm256_add_epi16(v, bias), span); };
        const __m256i any = _mm256_or_si256(_mm256_or_si256(out(r0), out(r1)), _mm256_or_si256(out(r2), out(r3)));
        if (!_mm256_testz_si256(any, any)) {
            _mm256_zeroupper();
            return false;
        }
    }
    // Vertical: rows (0, 1) (2, 3) (4, 5) (6, 7), then (0, 2) (1, 3) (4, 6) (5, 7), then (i, i + 4).
    auto bf = [](__m256i &a, __m256i &b) {
        const __m256i s = _mm256_add_epi16(a, b), d = _mm256_sub_epi16(a, b);
        a = s, b = d;
    };
    bf(r0, r1), bf(r2, r3);
    bf(r0, r2), bf(r1, r3);
    r0 = across_halves(r0), r1 = across_halves(r1), r2 = across_halves(r2), r3 = across_halves(r3);
    const __m256i swap1 = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6, 7, 4, 5,
                                           10, 11, 8, 9, 14, 15, 12, 13);
    r0 = horizontal(r0, swap1), r1 = horizontal(r1, swap1), r2 = horizontal(r2, swap1), r3 = horizontal(r3, swap1);
    // r_i: vertical index i (low half) and i + 4 (high half), lanes the horizontal index; every
    // output within -32704..32704. One above the limit's root already fails; below it every square
    // is under 2^28 and a group pair's sum of at most 16 of them fits 32 bits.
    const __m256i root = _mm256_set1_epi16(int16_t(std::sqrt(double(limits.energy_limit))));
    const __m256i big = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpgt_epi16(_mm256_abs_epi16(r0), root), _mm256_cmpgt_epi16(_mm256_abs_epi16(r1), root)),
        _mm256_or_si256(_mm256_cmpgt_epi16(_mm256_abs_epi16(r2), root), _mm256_cmpgt_epi16(_mm256_abs_epi16(r3), root)));
    if (!_mm256_testz_si256(big, big)) {
        _mm256_zeroupper();
        return false;
    }
    // Squares in 32-bit lanes: lo = horizontal indices 0..3, hi = 4..7 of each half.
    auto sq_lo = [](__m256i v) { return _mm256_unpacklo_epi16(_mm256_mullo_epi16(v, v), _mm256_mulhi_epi16(v, v)); };
    auto sq_hi = [](__m256i v) { return _mm256_unpackhi_epi16(_mm256_mullo_epi16(v, v), _mm256_mulhi_epi16(v, v)); };
    // Vertical groups: {0} = r0 low, {3} = r3 low, {5, 6} = r1 high + r2 high,
    // {1, 2, 4, 7} = r1 low + r2 low + r0 high + r3 high.
    const __m256i m12_lo = _mm256_add_epi32(sq_lo(r1), sq_lo(r2)), m12_hi = _mm256_add_epi32(sq_hi(r1), sq_hi(r2));
    const __m256i s0_lo = sq_lo(r0), s0_hi = sq_hi(r0), s3_lo = sq_lo(r3), s3_hi = sq_hi(r3);
    // e_g: the vertical group g's energy at horizontal indices 0..7.
    const __m256i e0 = _mm256_permute2x128_si256(s0_lo, s0_hi, 0x20);
    const __m256i e1 = _mm256_permute2x128_si256(s3_lo, s3_hi, 0x20);
    const __m256i e2 = _mm256_permute2x128_si256(m12_lo, m12_hi, 0x31);
    const __m256i e3 = _mm256_add_epi32(
        _mm256_permute2x128_si256(m12_lo, m12_hi, 0x20),
        _mm256_add_epi32(_mm256_permute2x128_si256(s0_lo, s0_hi, 0x31), _mm256_permute2x128_si256(s3_lo, s3_hi, 0x31)));
    // The horizontal groups of one e: lanes 0 and 1 hold x0 and x3, lane 2 x5 + x6, lane 4
    // x1 + x2 + x4 + x7; the other lanes hold single terms of a group, which never exceed it.
    const __m256i order = _mm256_setr_epi32(0, 3, 5, 6, 1, 2, 4, 7);
    auto groups = [&order](__m256i e) {
        const __m256i p = _mm256_permutevar8x32_epi32(e, order);
        const __m256i q = _mm256_add_epi32(p, _mm256_shuffle_epi32(p, _MM_SHUFFLE(2, 3, 0, 1)));
        const __m256i r = _mm256_add_epi32(q, _mm256_shuffle_epi32(q, _MM_SHUFFLE(1, 0, 3, 2)));
        return _mm256_blend_epi32(_mm256_blend_epi32(p, q, 0x04), r, 0x10);
    };
    const __m256i worst = _mm256_max_epu32(_mm256_max_epu32(groups(e0), groups(e1)), _mm256_max_epu32(groups(e2), groups(e3)));
    const __m256i limit = _mm256_set1_epi32(int32_t(limits.energy_limit));
    const bool within = _mm256_movemask_epi8(_mm256_cmpeq_epi32(_mm256_max_epu32(worst, limit), limit)) == -1;
    _mm256_zeroupper();
    return within;
}
