// SSE2 implementations of the pixel kernels (bit for bit equal to the forms in kernels.h).
#ifndef PELORIX_MOTION_COMPENSATION_KERNELS_INTERNAL_H
#define PELORIX_MOTION_COMPENSATION_KERNELS_INTERNAL_H

#include <cstddef>
#include "kernels/kernels.h"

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
// Copies (every copy form: the forms differ only in the unit a byte count is rounded down to).
void copy_bytes_steps(void *dst, const void *src, int32_t bytes, int32_t unit);
void copy_samples_mmx(void *dst, const void *src, int32_t bytes);  // 16-byte units
void copy_samples_sse(void *dst, const void *src, int32_t bytes);  // 32-byte units
void load_block16_mmx(int16_t *dst, const int16_t *src, int32_t rows, int32_t stride);
void load_block16_aligned_sse(int16_t *dst, const int16_t *src, int32_t rows, int32_t stride);
void load_block16_sse(int16_t *dst, const int16_t *src, int32_t rows, int32_t stride);
void load_block16_aligned_sse2(int16_t *dst, const int16_t *src, int32_t rows, int32_t stride);
void load_block16_sse2(int16_t *dst, const int16_t *src, int32_t rows, int32_t stride);
void store_block16_mmx(int16_t *dst, const int16_t *src, int32_t rows, int32_t stride);
void store_block16_sse2(int16_t *dst, const int16_t *src, int32_t rows, int32_t stride);
void copy_block16_mmx(int16_t *dst, const int16_t *src, int32_t rows, int32_t stride);
void copy_block8_mmx(int16_t *dst, const int16_t *src, int32_t rows, int32_t dst_stride,
                     int32_t src_stride);
void copy_block8_sse2(int16_t *dst, const int16_t *src, int32_t rows, int32_t dst_stride,
                      int32_t src_stride);
void load_block16(int16_t *dst, const int16_t *src, int32_t rows, int32_t stride);
void store_block16(int16_t *dst, const int16_t *src, int32_t rows, int32_t stride);
void copy_block16(int16_t *dst, const int16_t *src, int32_t rows, int32_t stride);
void copy_block8(int16_t *dst, const int16_t *src, int32_t rows, int32_t dst_stride,
                 int32_t src_stride);
}  // namespace kernels::sse2

// AVX2 implementations of the byte-SAD forms and of the SSE2 energy form.
namespace kernels::avx2 {
void block_diff_energy_sse2(const int16_t *a, const int16_t *b, int32_t *ssd, int32_t *sumsq, int32_t *sum);
int32_t sad16_sse(const int16_t *cur, const int16_t *ref, int32_t rows, int32_t stride);
int32_t sad16_buffer_sse(const int16_t *cur, const int16_t *pred, int32_t rows, int32_t stride);
void sub_block_inplace_sat(int16_t *a, const int16_t *b, int32_t count);
void add_clip_block(int16_t *dst, const int16_t *src, int32_t count);
int32_t sad16_avg2_mmx(const int16_t *cur, const int16_t *p1, const int16_t *p2, int32_t rows, int32_t stride);
int32_t sad16_sse_bounded(const int16_t *cur, const int16_t *ref, int32_t rows, int32_t stride, int32_t bound);
}  // namespace kernels::avx2

// memcpy_sse2: len / 16 units of 16 bytes with non-temporal stores (plain stores when dst is
// not on a 16-byte boundary), fenced.
void *memcpy_stream_sse2(void *dst, const void *src, uint32_t len);

// SSE2 implementations of the block kernels called by name.
int32_t sad_rows16_mmx_sse2(const int16_t *a, const int16_t *b, int32_t rows);
void add_clip_block_mmx_sse2(int16_t *dst, const int16_t *src, int32_t count);
void average_blocks_mmx_sse2(int16_t *dst, const int16_t *a, const int16_t *b, int32_t count);

// True when the SSE2 implementations may run (cpu_simd_support, or the processor itself).
bool kernels_use_sse2();
// True when the AVX2 implementations may run.
bool kernels_use_avx2();

// The half-pel refinement's passes over the candidates of a 16-wide block whose whole-sample
// block F lies inside the plane: candidate 4 (F) into `whole`, the others into buf[i] where
// `sides` has their neighbours (bit 0 above, 1 below, 2 left, 3 right), the combined kernels
// where both sides of a diagonal exist. `k` runs one kernel on operands in the plane (a row
// `line` samples below the one before) with the block's rows and line step: k.copy(p, d),
// k.avg2(p, q, d), k.avg4(p, q, r, s, d), k.avg4_avg2(p, q, r, s, d, d2, &sad2) and
// k.avg4_avg2_avg2(p, q, r, s, d, d2, d3, &sad2, &sad3), each returning the first SAD.
template <class Kernels>
inline void refinement_passes(const Kernels &k, const int16_t *F, std::ptrdiff_t line, uint32_t sides, int16_t *whole,
                              int16_t (*buf)[256], int32_t *sad) {
    const bool up = sides & 1, down = sides & 2, left = sides & 4, right = sides & 8;
    const int16_t *U = F - line, *D = F + line;
    sad[4] = k.copy(F, whole);
    if (up && left) {
        sad[0] = k.avg4_avg2_avg2(U - 1, U, F - 1, F, buf[0], buf[1], buf[3], &sad[1], &sad[3]);
    } else {
        if (up) sad[1] = k.avg2(U, F, buf[1]);
        if (left) sad[3] = k.avg2(F - 1, F, buf[3]);
    }
    if (up && right)
        sad[2] = k.avg4_avg2(U, F, F + 1, U + 1, buf[2], buf[5], &sad[5]);
    else if (right)
        sad[5] = k.avg2(F + 1, F, buf[5]);
    if (down && left)
        sad[6] = k.avg4_avg2(F - 1, F, D, D - 1, buf[6], buf[7], &sad[7]);
    else if (down)
        sad[7] = k.avg2(D, F, buf[7]);
    if (down && right) sad[8] = k.avg4(F + 1, D, D + 1, F, buf[8]);
}

namespace kernels::simd {
// The lane forms of the interpolating SAD kernels (op 0 copy, 1 avg2, 2 avg4, 3 avg4_avg2,
// 4 avg4_avg2_avg2; lanes 4 for the MMX form, 8 for the SSE2 form) for block widths that are
// multiples of 8, bit for bit equal to their definitions; AVX2 code where avx2 is set and the
// width is a multiple of 16.
int32_t halfpel_sad(bool avx2, int op, int lanes, const int16_t *cur, const int16_t *p,
                    const int16_t *q, const int16_t *r, const int16_t *s, int32_t bw,
                    int32_t rows, int32_t line_step, int32_t plane_width, int16_t *d1,
                    int16_t *d2, int16_t *d3, int32_t *sad2, int32_t *sad3);
// The members of a lane form (lanes 4: MMX, 8: SSE2) as direct entries: SSE2 code for widths
// that are multiples of 8, AVX2 code for width 16, the definition (or the narrower code) for
// the rest.
HalfpelSadKernels halfpel_members_sse2(int lanes);
HalfpelSadKernels halfpel_members_avx2(int lanes);
// The scores16 entry of the lane forms (kernels.h): exact sums for samples 0..255.
void halfpel_scores16_avx2(const int16_t *cur, const int16_t *f, int32_t rows, int32_t line_step, int32_t plane_width,
                           uint32_t sides, int32_t *sad);
void halfpel_scores16_split_avx2(const int16_t *cur, const int16_t *f, int32_t rows, int32_t line_step,
                                 int32_t plane_width, uint32_t sides, int32_t *sad, int32_t *first_half);
// The form16 entry of the lane forms (kernels.h): the same wrapping 16-bit sums as the passes.
void halfpel_form16_avx2(const int16_t *f, int32_t rows, int32_t line_step, int32_t plane_width, int32_t candidate,
                         int16_t *pred);
int32_t halfpel_sad_avx2(int op, int lanes, const int16_t *cur, const int16_t *p,
                         const int16_t *q, const int16_t *r, const int16_t *s, int32_t bw,
                         int32_t rows, int32_t line_step, int32_t plane_width, int16_t *d1,
                         int16_t *d2, int16_t *d3, int32_t *sad2, int32_t *sad3);
}  // namespace kernels::simd

#endif
