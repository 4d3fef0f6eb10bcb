// AVX2 code of the MPEG-2 inverse quantisers' vector form: the same 16-bit lane arithmetic as
// iquant_simd in quant_sse2.cpp, sixteen lanes a step.  Reached only when the CPU has AVX2.
#include "transform/quant_internal.h"

#include <immintrin.h>

namespace {

// With `odd`, also the parity of the sum of the 64 outputs (that of the XOR of their low bits).
template <bool Intra>
bool iquant_avx2(int16_t *dst, const int16_t *src, const uint16_t *matrix, int32_t q, int32_t *odd = nullptr) {
    if (q < 0 || q > 128) return false;
    const __m256i vq = _mm256_set1_epi16(static_cast<int16_t>(q));
    const __m256i hi = _mm256_set1_epi16(2047), lo = _mm256_set1_epi16(-2048);
    const __m256i nlim = _mm256_set1_epi16(-2047);
    const __m256i zero = _mm256_setzero_si256();
    const int shift = Intra ? 4 : 5;
    const __m256i bias = _mm256_set1_epi32((1 << shift) - 1);
    __m256i bad = zero, bits = zero;
    for (int i = 0; i < 64; i += 16) {
        const __m256i l = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i));
        const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(matrix + i));
        bad = _mm256_or_si256(bad, _mm256_or_si256(_mm256_cmpgt_epi16(l, hi), _mm256_cmpgt_epi16(nlim, l)));
        bad = _mm256_or_si256(bad, _mm256_srli_epi16(w, 8));
        const __m256i qw = _mm256_mullo_epi16(w, vq);
        __m256i k = l;
        if (!Intra) {
            const __m256i sgn = _mm256_sub_epi16(_mm256_cmpgt_epi16(zero, l), _mm256_cmpgt_epi16(l, zero));
            k = _mm256_add_epi16(_mm256_add_epi16(l, l), sgn);
        }
        const __m256i plo = _mm256_mullo_epi16(k, qw), phi = _mm256_mulhi_epi16(k, qw);
        // unpack per 128-bit half and pack back per half: the lane order is kept
        __m256i p0 = _mm256_unpacklo_epi16(plo, phi), p1 = _mm256_unpackhi_epi16(plo, phi);
        p0 = _mm256_srai_epi32(_mm256_add_epi32(p0, _mm256_and_si256(_mm256_srai_epi32(p0, 31), bias)), shift);
        p1 = _mm256_srai_epi32(_mm256_add_epi32(p1, _mm256_and_si256(_mm256_srai_epi32(p1, 31), bias)), shift);
        __m256i v = _mm256_packs_epi32(p0, p1);
        v = _mm256_max_epi16(_mm256_min_epi16(v, hi), lo);
        bits = _mm256_xor_si256(bits, v);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i), v);
    }
    const bool ok = _mm256_testz_si256(bad, bad) != 0;  // any bit (a matrix entry of 256 sets a low one)
    if (odd) {
        // Bit 0 of each lane to the top of its low byte: the even mask bits are the low bits.
        const uint32_t low = uint32_t(_mm256_movemask_epi8(_mm256_slli_epi16(bits, 7))) & 0x55555555u;
        *odd = __builtin_popcount(low) & 1;
    }
    _mm256_zeroupper();
    return ok;
}

}  // namespace

bool iquant_intra_mpeg2_lanes_avx2(int16_t *dst, const int16_t *src, const uint16_t *matrix, int32_t q) {
    return iquant_avx2<true>(dst, src, matrix, q);
}
bool iquant_nonintra_mpeg2_lanes_avx2(int16_t *dst, const int16_t *src, const uint16_t *matrix, int32_t q) {
    return iquant_avx2<false>(dst, src, matrix, q);
}
bool iquant_intra_mpeg2_lanes_parity_avx2(int16_t *dst, const int16_t *src, const uint16_t *matrix, int32_t q,
                                          int32_t *odd) {
    return iquant_avx2<true>(dst, src, matrix, q, odd);
}

// ((2l + sgn l) q W) / 32 truncated is sgn l x (((2|l| + 1) qW) >> 5): with |l| <= 2047 and
// qW <= 32640 the product has 27 bits, its high half is nonzero only where the magnitude is at
// least 2048 (clamped anyway), so the low half shifted, or all ones, then the clamp to 2047 (2048
// for a negative level) and the sign of l (0 for l = 0) give the value.  Negation keeps the low
// bit, so the parity of the sum is that of the XOR of the values before the sign.
bool iquant_nonintra_mpeg2_avx2(int16_t *dst, const int16_t *src, const uint16_t *matrix, int32_t q) {
    if (q < 0 || q > 128) return false;
    const __m256i vq = _mm256_set1_epi16(static_cast<int16_t>(q));
    const __m256i zero = _mm256_setzero_si256(), one = _mm256_set1_epi16(1);
    const __m256i l2047 = _mm256_set1_epi16(2047);
    __m256i level_max = zero, matrix_max = zero, bits = zero;
    for (int i = 0; i < 64; i += 16) {
        const __m256i l = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i));
        const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(matrix + i));
        const __m256i a = _mm256_abs_epi16(l);  // -32768 stays 0x8000: caught unsigned below
        level_max = _mm256_max_epu16(level_max, a);
        matrix_max = _mm256_max_epu16(matrix_max, w);
        const __m256i qw = _mm256_mullo_epi16(w, vq);
        const __m256i k = _mm256_or_si256(_mm256_add_epi16(a, a), one);
        const __m256i lo = _mm256_mullo_epi16(k, qw), hi = _mm256_mulhi_epu16(k, qw);
        __m256i m = _mm256_or_si256(_mm256_srli_epi16(lo, 5), _mm256_cmpgt_epi16(hi, zero));
        m = _mm256_min_epu16(m, _mm256_sub_epi16(l2047, _mm256_srai_epi16(l, 15)));
        const __m256i v = _mm256_sign_epi16(m, l);
        bits = _mm256_xor_si256(bits, v);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i), v);
    }
    // Levels within -2047..2047 and matrix entries below 256.
    const __m256i bad = _mm256_or_si256(_mm256_srli_epi16(level_max, 11), _mm256_srli_epi16(matrix_max, 8));
    const bool ok = _mm256_testz_si256(bad, bad) != 0;
    const uint32_t low = uint32_t(_mm256_movemask_epi8(_mm256_slli_epi16(bits, 7))) & 0x55555555u;
    _mm256_zeroupper();
    if (!ok) return false;
    if (!(__builtin_popcount(low) & 1)) dst[63] = static_cast<int16_t>(dst[63] ^ 1);
    return true;
}

namespace {

// Sixteen coefficients limited to -2047..2047: their sign masks and magnitudes.
struct Magnitudes {
    __m256i neg, mag;
};
inline Magnitudes magnitudes(const int16_t *src) {
    const __m256i f = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src));
    const __m256i fc = _mm256_max_epi16(_mm256_min_epi16(f, _mm256_set1_epi16(2047)), _mm256_set1_epi16(-2047));
    const __m256i neg = _mm256_srai_epi16(fc, 15);
    return {neg, _mm256_sub_epi16(_mm256_xor_si256(fc, neg), neg)};
}
inline void store_signed(int16_t *dst, __m256i level, __m256i neg) {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst), _mm256_sub_epi16(_mm256_xor_si256(level, neg), neg));
}
inline __m256i load_table(const uint16_t *table) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(table));
}

}  // namespace

// The reciprocal non-intra quantiser's lanes (quant_nonintra_simd in quant_sse2.cpp), sixteen a
// step, before the positions from the limit on are zeroed.
void quant_nonintra_lanes_avx2(int16_t *dst, const int16_t *src, const uint16_t *table, uint16_t rq,
                               int16_t lim) {
    const __m256i vrq = _mm256_set1_epi16(static_cast<int16_t>(rq));
    const __m256i lmax = _mm256_set1_epi16(lim);
    for (int i = 0; i < 64; i += 16) {
        const Magnitudes m = magnitudes(src + i);
        const __m256i a = _mm256_mulhi_epu16(_mm256_slli_epi16(m.mag, 4), load_table(table + i));
        store_signed(dst + i, _mm256_min_epi16(_mm256_mulhi_epu16(a, vrq), lmax), m.neg);
    }
    _mm256_zeroupper();
}

void quant_intra_mpeg2_lanes_avx2(int16_t *dst, const int16_t *src, const uint16_t *table, uint16_t rq,
                                  uint16_t off) {
    const __m256i vrq = _mm256_set1_epi16(static_cast<int16_t>(rq));
    const __m256i voff = _mm256_set1_epi16(static_cast<int16_t>(off));
    const __m256i l2047 = _mm256_set1_epi16(2047);
    for (int i = 0; i < 64; i += 16) {
        const Magnitudes m = magnitudes(src + i);
        __m256i s = _mm256_mulhi_epu16(_mm256_slli_epi16(m.mag, 4), load_table(table + i));
        s = _mm256_min_epi16(s, _mm256_sub_epi16(l2047, m.neg));  // 2047, or 2048 for a negative one
        store_signed(dst + i, _mm256_min_epi16(_mm256_mulhi_epu16(_mm256_add_epi16(s, voff), vrq), l2047), m.neg);
    }
    _mm256_zeroupper();
}
