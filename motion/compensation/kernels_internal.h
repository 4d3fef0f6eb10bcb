// SSE2 implementations of the pixel kernels (bit for bit equal to the forms in kernels.h).
#ifndef PELORIX_MOTION_COMPENSATION_KERNELS_INTERNAL_H
#define PELORIX_MOTION_COMPENSATION_KERNELS_INTERNAL_H

#include "motion/compensation/kernels.h"

namespace kernels::sse2 {
int32_t sad16_sse(const int16_t *cur, const int16_t *ref, int32_t rows, int32_t stride);
int32_t sad16_buffer_sse(const int16_t *cur, const int16_t *pred, int32_t rows, int32_t stride);
int32_t sad16_mmx(const int16_t *cur, const int16_t *ref, int32_t rows, int32_t stride);
int32_t sad16_buffer_mmx(const int16_t *cur, const int16_t *pred, int32_t rows, int32_t stride);
int32_t sad16_contiguous_mmx(const int16_t *a, const int16_t *b, int32_t rows);
int32_t sad16_avg2_mmx(const int16_t *cur, const int16_t *p1, const int16_t *p2, int32_t rows,
                       int32_t stride);
int32_t sad16x16_avg2_buffers_mmx(const int16_t *cur, const int16_t *p1, const int16_t *p2,
                                  int32_t stride);
void block_diff_energy_mmx(const int16_t *a, const int16_t *b, int32_t *ssd, int32_t *sumsq,
                           int32_t *sum);
void block_diff_energy_sse2(const int16_t *a, const int16_t *b, int32_t *ssd, int32_t *sumsq,
                            int32_t *sum);
void clip_block_u8(int16_t *blk);  // every form of clip_block_u8
void sub_block_inplace_sat(int16_t *a, const int16_t *b, int32_t count);  // MMX and SSE forms
void add_blocks_sat(int16_t *dst, const int16_t *a, const int16_t *b, int32_t count);
void sub_blocks_sat(int16_t *dst, const int16_t *a, const int16_t *b, int32_t count);
void avg_block8(int16_t *dst, const int16_t *src, int32_t rows, int32_t dst_stride,
                int32_t src_stride);  // MMX and SSE2 forms
}  // namespace kernels::sse2

// SSE2 implementations of the block kernels called by name.
int32_t sad_rows16_mmx_sse2(const int16_t *a, const int16_t *b, int32_t rows);
void add_clip_block_mmx_sse2(int16_t *dst, const int16_t *src, int32_t count);
void average_blocks_mmx_sse2(int16_t *dst, const int16_t *a, const int16_t *b, int32_t count);

// True when the SSE2 implementations may run (cpu_simd_support, or the processor itself).
bool kernels_use_sse2();

#endif
