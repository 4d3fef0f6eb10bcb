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

// The lane arithmetic of the MPEG-2 inverse quantisers' vector form (before the DC and the
// mismatch control), with 8 (SSE2) or 16 (AVX2) lanes a step; false when an input lies outside
// the lanes' range (the output is then not used).  The AVX2 code runs only where the CPU has it.
bool iquant_intra_mpeg2_lanes_sse2(int16_t *dst, const int16_t *src, const uint16_t *matrix, int32_t q);
bool iquant_nonintra_mpeg2_lanes_sse2(int16_t *dst, const int16_t *src, const uint16_t *matrix, int32_t q);
bool iquant_intra_mpeg2_lanes_avx2(int16_t *dst, const int16_t *src, const uint16_t *matrix, int32_t q);
bool iquant_nonintra_mpeg2_lanes_avx2(int16_t *dst, const int16_t *src, const uint16_t *matrix, int32_t q);
// The same lanes, with *odd set to the parity of the sum of the 64 outputs.
bool iquant_intra_mpeg2_lanes_parity_avx2(int16_t *dst, const int16_t *src, const uint16_t *matrix, int32_t q,
                                          int32_t *odd);
// The whole MPEG-2 non-intra inverse quantiser (mismatch control included), sixteen lanes a step
// in magnitudes; false when an input lies outside the range of the lanes above (the output is
// then not used).  Runs only where the CPU has AVX2.
bool iquant_nonintra_mpeg2_avx2(int16_t *dst, const int16_t *src, const uint16_t *matrix, int32_t q);
// The reciprocal non-intra quantisers' lanes (before the positions from the limit on are zeroed).
void quant_nonintra_lanes_sse2(int16_t *dst, const int16_t *src, const uint16_t *table, uint16_t rq, int16_t lim);
void quant_nonintra_lanes_avx2(int16_t *dst, const int16_t *src, const uint16_t *table, uint16_t rq, int16_t lim);
// The MPEG-2 reciprocal intra quantiser's lanes (quant_intra_simd<true> in quant_sse2.cpp), sixteen
// a step, before the positions from the limit on are zeroed and the DC is set.
void quant_intra_mpeg2_lanes_sse2(int16_t *dst, const int16_t *src, const uint16_t *table, uint16_t rq,
                                  uint16_t off);
void quant_intra_mpeg2_lanes_avx2(int16_t *dst, const int16_t *src, const uint16_t *table, uint16_t rq,
                                  uint16_t off);

#endif
