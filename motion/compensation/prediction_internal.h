// Interpolation of blocks that lie inside their reference plane, shared by prediction forming
// and its accelerated code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mc {

// Row i of `rows` (columns samples, out + i * out_step) from the source row src + i * src_step:
// the sample itself, or half a sample toward the next column (hx) and toward the row `next`
// samples further on (hy), rounded as (a + b + 1) >> 1 and (a + b + c + d + 2) >> 2.  average
// replaces each output sample o by (o + p + 1) >> 1.  Every sample read must lie inside the
// plane.  The accelerated form (columns a multiple of 8) works in 16-bit lanes and equals the
// plain one for samples 0..16383 (picture samples are 0..255).
void interpolate_rows_c(const int16_t* src, ptrdiff_t src_step, ptrdiff_t next, int32_t hy, int32_t hx, int32_t rows,
                        int32_t columns, int16_t* out, ptrdiff_t out_step, bool average);
// The accelerated form where the processor has it and columns is a multiple of 8, else the plain.
void interpolate_rows(const int16_t* src, ptrdiff_t src_step, ptrdiff_t next, int32_t hy, int32_t hx, int32_t rows,
                      int32_t columns, int16_t* out, ptrdiff_t out_step, bool average);

namespace simd {
void interpolate_rows(const int16_t* src, ptrdiff_t src_step, ptrdiff_t next, int32_t hy, int32_t hx, int32_t rows,
                      int32_t columns, int16_t* out, ptrdiff_t out_step, bool average);
}  // namespace simd

}  // namespace mc
