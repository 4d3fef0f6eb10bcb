// AVX2 forms of the plain quantisers: the same double-precision quotients, four positions per
// register, bit for bit equal to the plain forms.  An integer quotient a div b of the plain forms
// is trunc(a / b) in double precision here, which is exact for these magnitudes (the true
// quotient lies at least 1/b away from the next integer unless it is one).  Reached only when
// the CPU has AVX2.
#include "transform/quant_internal.h"
#include "transform/transform.h"

#include <immintrin.h>

namespace {

using d4 = __m256d;

inline d4 load_coef(const int16_t *p) {
    return _mm256_cvtepi32_pd(_mm_cvtepi16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p))));
}
inline d4 load_weight(const uint16_t *p) {
    __m128i w = _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)));
    w = _mm_sub_epi32(w, _mm_cmpeq_epi32(w, _mm_setzero_si128()));  // an entry of 0 counts as 1
    return _mm256_cvtepi32_pd(w);
}
inline d4 trunc(d4 v) { return _mm256_round_pd(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC); }
// trunc(v + 0.5) above 0, trunc(v - 0.5) otherwise.
inline d4 rnd(d4 v) {
    d4 pos = _mm256_cmp_pd(v, _mm256_setzero_pd(), _CMP_GT_OQ);
    return trunc(_mm256_add_pd(v, _mm256_blendv_pd(_mm256_set1_pd(-0.5), _mm256_set1_pd(0.5), pos)));
}
inline d4 clamp(d4 v, double lo, double hi) {
    return _mm256_max_pd(_mm256_min_pd(v, _mm256_set1_pd(hi)), _mm256_set1_pd(lo));
}
inline void store4(int16_t *p, d4 v) {
    __m128i i = _mm256_cvttpd_epi32(v);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(p), _mm_packs_epi32(i, i));
}
inline int16_t dc_level(int16_t f0, int32_t dcp) {
    dcp &= 3;
    return static_cast<int16_t>((f0 + intra_dc_round[dcp]) >> intra_dc_shift[dcp]);
}
// Plain integer helpers: no library templates in this file, so no copy of one compiled for AVX2
// can stand in for the one the rest of the library uses.
inline int32_t at_least_one(int32_t v) { return v < 1 ? 1 : v; }
inline int32_t limit_index() {
    const int32_t m = max_quant_index;
    return m < 1 ? 1 : (m > 64 ? 64 : m);
}

template <bool Mpeg2>
void quant_intra(int16_t *dst, const int16_t *src, const uint16_t *matrix, int32_t code,
                 int32_t dcp, int32_t qst) {
    const int32_t q = quantiser_scale_table[qst ? 1 : 0][code & 31];
    if (q == 0) {
        Mpeg2 ? quant_intra_mpeg2(dst, src, matrix, code, nullptr, dcp, qst)
              : quant_intra_mpeg1(dst, src, matrix, code, nullptr, dcp, qst);
        return;
    }
    const d4 vq = _mm256_set1_pd(q), off = _mm256_set1_pd((3 * q + 4) >> 3);
    const d4 sixteen = _mm256_set1_pd(16.0);
    const double lmax = Mpeg2 ? 2047 : 255;
    for (int i = 0; i < 64; i += 4) {
        d4 r = rnd(_mm256_div_pd(_mm256_mul_pd(sixteen, load_coef(src + i)), load_weight(matrix + i)));
        if (Mpeg2) r = clamp(r, -2048, 2047);
        d4 pos = _mm256_cmp_pd(r, _mm256_setzero_pd(), _CMP_GT_OQ);
        d4 a = _mm256_blendv_pd(_mm256_sub_pd(r, off), _mm256_add_pd(r, off), pos);
        store4(dst + i, clamp(trunc(_mm256_div_pd(a, vq)), -lmax, lmax));
    }
    for (int i = limit_index(); i < 64; ++i) dst[i] = 0;
    dst[0] = dc_level(src[0], dcp);
}

// (16F) div W or (8F) div W, clamped, for all 64 positions.
template <int Scale>
inline d4 matrix_quotient(const int16_t *src, const uint16_t *matrix, int i) {
    return trunc(_mm256_div_pd(_mm256_mul_pd(_mm256_set1_pd(Scale), load_coef(src + i)),
                               load_weight(matrix + i)));
}

}  // namespace

void quant_intra_mpeg1_avx2(int16_t *dst, const int16_t *src, const uint16_t *matrix, int32_t code,
                            int32_t *code_out, int32_t dcp, int32_t qst) {
    quant_intra<false>(dst, src, matrix, code, dcp, qst);
    if (code_out) *code_out = code;
}

void quant_intra_mpeg2_avx2(int16_t *dst, const int16_t *src, const uint16_t *matrix, int32_t code,
                            int32_t *, int32_t dcp, int32_t qst) {
    quant_intra<true>(dst, src, matrix, code, dcp, qst);
}

void quant_nonintra_mpeg1_avx2(int16_t *dst, const int16_t *src, const uint16_t *matrix,
                               int32_t code, int32_t *, int32_t) {
    const d4 c = _mm256_set1_pd(at_least_one(code & 31));
    for (int i = 0; i < 64; i += 4)
        store4(dst + i, clamp(trunc(_mm256_div_pd(matrix_quotient<8>(src, matrix, i), c)), -255, 255));
}

void quant_nonintra_mpeg2_avx2(int16_t *dst, const int16_t *src, const uint16_t *matrix,
                               int32_t code, int32_t *, int32_t qst) {
    const d4 q = _mm256_set1_pd(at_least_one(quantiser_scale_table[qst ? 1 : 0][code & 31]));
    const d4 sixteen = _mm256_set1_pd(16.0);
    for (int i = 0; i < 64; i += 4) {
        d4 r = rnd(_mm256_div_pd(_mm256_mul_pd(sixteen, load_coef(src + i)), load_weight(matrix + i)));
        store4(dst + i, clamp(trunc(_mm256_div_pd(r, q)), -2047, 2047));
    }
}

void prequant_intra_avx2(int16_t *dst, const int16_t *src, const uint16_t *matrix, int32_t dcp) {
    for (int i = 0; i < 64; i += 4) store4(dst + i, clamp(matrix_quotient<16>(src, matrix, i), -2047, 2047));
    dst[0] = dc_level(src[0], dcp);
}

void prequant_nonintra_avx2(int16_t *dst, const int16_t *src, const uint16_t *matrix) {
    for (int i = 0; i < 64; i += 4) store4(dst + i, clamp(matrix_quotient<16>(src, matrix, i), -2047, 2047));
}
