// A test that proves, before the forward transform, that every level of a non-intra block will
// be zero: a bound on the transform's outputs from the residual's Walsh-Hadamard transform,
// against the smallest magnitude the quantiser in use maps to a nonzero level.
#ifndef PELORIX_TRANSFORM_ZERO_BLOCKS_H
#define PELORIX_TRANSFORM_ZERO_BLOCKS_H

#include <cstdint>

#include "transform/transform.h"

// Limits for one quantiser_scale code of the slots' non-intra quantiser (zero_blocks.cpp says
// why they hold): a residual whose values lie within -511..511 and whose Hadamard group energies
// are all below energy_limit transforms into outputs that all quantise to 0.
struct ZeroLimits {
    uint32_t energy_limit = 0;
};
// Limits for (slots, code, q_scale_type); null when the slots' forward form has no proven bound.
// Worked out once per quantiser and code and kept until the library's quantiser tables are
// filled again or the slots, the contents of a table of the caller's or the quantised count change.
const ZeroLimits *zero_limits(const TransformSlots &slots, int32_t code, int32_t qst);

// True when the 64 residual values are proven to give only zero levels under `limits`: the plain
// reference and its SSE2 and AVX2 forms (the same answer on every input).
bool residual_quantises_to_zero_c(const int16_t *residual, const ZeroLimits &limits);
bool residual_quantises_to_zero_sse2(const int16_t *residual, const ZeroLimits &limits);
bool residual_quantises_to_zero_avx2(const int16_t *residual, const ZeroLimits &limits);  // where the CPU has AVX2

// The bound's constants of a forward form: an unrounded output is at most
// sqrt(G / 64) + error x S, G the largest group energy of the residual's Hadamard transform and
// S the sum of its magnitudes. usable is false where no such bound is proven (the fixed-point
// forms).
struct FdctBound {
    bool usable = false;
    double error = 0;
};
FdctBound fdct_bound(dct_fn form);

#endif
