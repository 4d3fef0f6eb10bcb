// Internals shared by the quantiser forms and their SIMD implementations.
#ifndef PELORIX_TRANSFORM_QUANT_INTERNAL_H
#define PELORIX_TRANSFORM_QUANT_INTERNAL_H

#include <cstdint>
#include <xmmintrin.h>

inline int32_t round_nearest_even_f(float v) { return _mm_cvtss_si32(_mm_set_ss(v)); }

// (3q + 4) >> 3 for the quantiser_scale of (q_scale_type, code).
uint16_t quant_offset(int32_t qst, int32_t code);

#endif
