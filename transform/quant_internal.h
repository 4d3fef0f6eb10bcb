// Internals shared by the quantiser forms and their SIMD implementations.
#ifndef PELORIX_TRANSFORM_QUANT_INTERNAL_H
#define PELORIX_TRANSFORM_QUANT_INTERNAL_H

#include <cstdint>
#include <xmmintrin.h>

inline int32_t round_nearest_even_f(float v) { return _mm_cvtss_si32(_mm_set_ss(v)); }

// (3q + 4) >> 3 for the quantiser_scale of (q_scale_type, code).
uint16_t quant_offset(int32_t qst, int32_t code);

// AVX2 forms of the plain quantisers (bit for bit equal to the plain forms).
void quant_intra_mpeg1_avx2(int16_t *dst, const int16_t *src, const uint16_t *matrix, int32_t code,
                            int32_t *code_out, int32_t dcp, int32_t qst);
void quant_intra_mpeg2_avx2(int16_t *dst, const int16_t *src, const uint16_t *matrix, int32_t code,
                            int32_t *code_out, int32_t dcp, int32_t qst);
void quant_nonintra_mpeg1_avx2(int16_t *dst, const int16_t *src, const uint16_t *matrix,
                               int32_t code, int32_t *code_out, int32_t qst);
void quant_nonintra_mpeg2_avx2(int16_t *dst, const int16_t *src, const uint16_t *matrix,
                               int32_t code, int32_t *code_out, int32_t qst);
void prequant_intra_avx2(int16_t *dst, const int16_t *src, const uint16_t *matrix, int32_t dcp);
void prequant_nonintra_avx2(int16_t *dst, const int16_t *src, const uint16_t *matrix);

#endif
