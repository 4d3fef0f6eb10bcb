// The block estimator's pel-recursive refinement as a kernel slot: a plain reference and an
// AVX2 form that computes exactly the same displacement (samples 0..255, as the working
// format holds them). The slot is chosen once per estimator from the CPU mode.
#pragma once

#include <cstdint>

#include "motion/estimation/fast_estimator.h"

// fme_refine_fn and FmeKernels are declared with the estimator.

// Plain references first; CPU modes other than 0 lay the accelerated forms over them
// where this machine runs them.
FmeKernels fme_kernels_for_mode(int32_t cpu_mode);

FmeVector fme_refine_c(int16_t* const* cur, int16_t* const* ref, int32_t x, int32_t y, int32_t block_height,
                       int32_t block_width, int32_t height, int32_t width, int32_t search_area, FmeVector start,
                       FmeVector* upper_half = nullptr);
// 16-wide blocks inside the picture; any other block goes to the reference. Only where the
// machine runs AVX2 (as the slot is laid).
FmeVector fme_refine_avx2(int16_t* const* cur, int16_t* const* ref, int32_t x, int32_t y, int32_t block_height,
                          int32_t block_width, int32_t height, int32_t width, int32_t search_area, FmeVector start,
                          FmeVector* upper_half = nullptr);
// The AVX2 form's 16 x fme_gradient_reciprocals[g] for 16 magnitudes g of 0..255 (from a
// single-precision quotient; the test compares every g with the table). AVX2 only.
void fme_reciprocal_steps_avx2(const int16_t* magnitudes, int16_t* steps);
