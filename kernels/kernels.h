// Pixel kernels on 16-bit samples: the 23-slot motion_kernel_table filled once per session by
// init_motion_kernels(cpu mode), and the block kernels that callers call by name.
//
// Operands: samples are signed 16-bit (picture data 0..255); strides count samples; a 16-wide
// buffer holds rows of 16 samples back to back; a block is 64 samples, 8 rows of 8; "count"
// counts runs of 8 samples.  A row or count of 0 or less touches nothing and sums to 0.
//
// Each form installed for a CPU mode (plain, MMX, SSE, SSE2 arithmetic) has a plain C++
// reference here; the results of all forms agree for samples 0..255 and at most 64 rows, and
// differ outside that range exactly as each form's arithmetic says.
#ifndef PELORIX_MOTION_COMPENSATION_KERNELS_H
#define PELORIX_MOTION_COMPENSATION_KERNELS_H

#include "pelorix/foundation.h"
#include <cstdint>

#include "pelorix/result.h"

using copy_samples_fn = void (*)(void *dst, const void *src, int32_t bytes);
using copy_block8x8_in_fn = void (*)(int16_t *dst, const int16_t *src, int32_t stride);
using load_block16_fn = void (*)(int16_t *dst, const int16_t *src, int32_t rows, int32_t stride);
using store_block16_fn = void (*)(int16_t *dst, const int16_t *src, int32_t rows, int32_t stride);
using copy_block16_fn = void (*)(int16_t *dst, const int16_t *src, int32_t rows, int32_t stride);
using copy_block8_fn = void (*)(int16_t *dst, const int16_t *src, int32_t rows,
                                int32_t dst_stride, int32_t src_stride);
using sad16_contiguous_fn = int32_t (*)(const int16_t *a, const int16_t *b, int32_t rows);
using sad16_fn = int32_t (*)(const int16_t *cur, const int16_t *ref, int32_t rows, int32_t stride);
// A SAD that may stop early: the exact sum of its form when that is below `bound`, otherwise
// some partial sum at least `bound` (for callers that only ask whether the sum is below it).
using sad16_bounded_fn = int32_t (*)(const int16_t *cur, const int16_t *ref, int32_t rows, int32_t stride,
                                     int32_t bound);
using sad16_buffer_fn = int32_t (*)(const int16_t *cur, const int16_t *pred, int32_t rows,
                                    int32_t stride);
using sad16_avg2_fn = int32_t (*)(const int16_t *cur, const int16_t *p1, const int16_t *p2,
                                  int32_t rows, int32_t stride);
using sad16x16_avg2_buffers_fn = int32_t (*)(const int16_t *cur, const int16_t *p1,
                                             const int16_t *p2, int32_t stride);
using block_diff_energy_fn = void (*)(const int16_t *a, const int16_t *b, int32_t *ssd,
                                      int32_t *sumsq, int32_t *sum);
using block_sum_sumsq_fn = void (*)(const int16_t *a, int32_t *sumsq, int32_t *sum);
using clip_rows_u8_fn = void (*)(int16_t *blk, int32_t count);
using clip_block_u8_fn = void (*)(int16_t *blk);
using sub_block_inplace_fn = void (*)(int16_t *a, const int16_t *b, int32_t count);
using add_blocks_fn = void (*)(int16_t *dst, const int16_t *a, const int16_t *b, int32_t count);
using sub_blocks_fn = void (*)(int16_t *dst, const int16_t *a, const int16_t *b, int32_t count);
using avg_block8_fn = void (*)(int16_t *dst, const int16_t *src, int32_t rows, int32_t dst_stride,
                               int32_t src_stride);
using abs_acc_diff_fn = void (*)(int16_t *a, const int16_t *x, const int16_t *b,
                                 const int16_t *c);
using abs_acc_double_fn = void (*)(int16_t *a, const int16_t *b);
using abs_acc_dual_fn = void (*)(int16_t *a, int16_t *b, const int16_t *c);

// The 23 slots, in their fixed order.  Null until the first init_motion_kernels.
struct MotionKernelTable {
    copy_samples_fn copy_samples;                      // 1
    copy_block8x8_in_fn copy_block8x8_in;              // 2 (written in mode 0 only)
    load_block16_fn load_block16_aligned;              // 3
    load_block16_fn load_block16;                      // 4
    store_block16_fn store_block16;                    // 5
    copy_block16_fn copy_block16;                      // 6
    copy_block8_fn copy_block8;                        // 7
    sad16_contiguous_fn sad16_contiguous;              // 8
    sad16_fn sad16;                                    // 9
    sad16_buffer_fn sad16_buffer;                      // 10
    sad16_avg2_fn sad16_avg2;                          // 11
    sad16x16_avg2_buffers_fn sad16x16_avg2_buffers;    // 12
    block_diff_energy_fn block_diff_energy;            // 13
    block_sum_sumsq_fn block_sum_sumsq;                // 14
    clip_rows_u8_fn clip_rows_u8;                      // 15
    clip_block_u8_fn clip_block_u8;                    // 16
    sub_block_inplace_fn sub_block_inplace;            // 17
    add_blocks_fn add_blocks;                          // 18
    sub_blocks_fn sub_blocks;                          // 19
    avg_block8_fn avg_block8;                          // 20
    abs_acc_diff_fn abs_acc_diff;                      // 21
    abs_acc_double_fn abs_acc_double;                  // 22
    abs_acc_dual_fn abs_acc_dual;                      // 23
};

extern MotionKernelTable motion_kernel_table;

// Fills motion_kernel_table for CPU mode 0 plain, 1 MMX, 2 SSE, 3 3DNow, 4 SSE2; any other
// value installs the mode-1 column.  Every slot but copy_block8x8_in is written in modes other
// than 0.  Where cpu_simd_support() reports SSE2, SSE2 implementations equal to the installed
// forms take their slots.
void init_motion_kernels(int32_t cpu_mode);

// ---------------------------------------------------------------------------------------------
// The forms (plain C++ definitions of each form's arithmetic)
// ---------------------------------------------------------------------------------------------
namespace kernels {
// Plain forms (slot 1's plain form is copy_bytes_c, slot 2's copy_block8x8_from_frame).
void load_block16_c(int16_t *dst, const int16_t *src, int32_t rows, int32_t stride);
void store_block16_c(int16_t *dst, const int16_t *src, int32_t rows, int32_t stride);
void copy_block16_c(int16_t *dst, const int16_t *src, int32_t rows, int32_t stride);
void copy_block8_c(int16_t *dst, const int16_t *src, int32_t rows, int32_t dst_stride,
                   int32_t src_stride);
int32_t sad16_contiguous_c(const int16_t *a, const int16_t *b, int32_t rows);
int32_t sad16_c(const int16_t *cur, const int16_t *ref, int32_t rows, int32_t stride);
int32_t sad16_buffer_c(const int16_t *cur, const int16_t *pred, int32_t rows, int32_t stride);
int32_t sad16_avg2_c(const int16_t *cur, const int16_t *p1, const int16_t *p2, int32_t rows,
                     int32_t stride);
int32_t sad16x16_avg2_buffers_c(const int16_t *cur, const int16_t *p1, const int16_t *p2,
                                int32_t stride);
void block_diff_energy_c(const int16_t *a, const int16_t *b, int32_t *ssd, int32_t *sumsq,
                         int32_t *sum);
void block_sum_sumsq_c(const int16_t *a, int32_t *sumsq, int32_t *sum);
void clip_rows_u8_c(int16_t *blk, int32_t count);
void clip_block_u8_c(int16_t *blk);
void sub_block_inplace_c(int16_t *a, const int16_t *b, int32_t count);
void add_blocks_c(int16_t *dst, const int16_t *a, const int16_t *b, int32_t count);
void sub_blocks_c(int16_t *dst, const int16_t *a, const int16_t *b, int32_t count);
void avg_block8_c(int16_t *dst, const int16_t *src, int32_t rows, int32_t dst_stride,
                  int32_t src_stride);

// MMX-arithmetic forms (saturating 16-bit lanes, four lanes).
void copy_samples_mmx(void *dst, const void *src, int32_t bytes);   // 16-byte steps
void load_block16_mmx(int16_t *dst, const int16_t *src, int32_t rows, int32_t stride);
void store_block16_mmx(int16_t *dst, const int16_t *src, int32_t rows, int32_t stride);
void copy_block16_mmx(int16_t *dst, const int16_t *src, int32_t rows, int32_t stride);
void copy_block8_mmx(int16_t *dst, const int16_t *src, int32_t rows, int32_t dst_stride,
                     int32_t src_stride);
int32_t sad16_contiguous_mmx(const int16_t *a, const int16_t *b, int32_t rows);
int32_t sad16_mmx(const int16_t *cur, const int16_t *ref, int32_t rows, int32_t stride);
int32_t sad16_buffer_mmx(const int16_t *cur, const int16_t *pred, int32_t rows, int32_t stride);
int32_t sad16_avg2_mmx(const int16_t *cur, const int16_t *p1, const int16_t *p2, int32_t rows,
                       int32_t stride);
int32_t sad16x16_avg2_buffers_mmx(const int16_t *cur, const int16_t *p1, const int16_t *p2,
                                  int32_t stride);
void block_diff_energy_mmx(const int16_t *a, const int16_t *b, int32_t *ssd, int32_t *sumsq,
                           int32_t *sum);
void clip_rows_u8_mmx(int16_t *blk, int32_t count);  // rows of 8 samples
void clip_block_u8_mmx(int16_t *blk);
void sub_block_inplace_mmx(int16_t *a, const int16_t *b, int32_t count);
void add_blocks_mmx(int16_t *dst, const int16_t *a, const int16_t *b, int32_t count);
void sub_blocks_mmx(int16_t *dst, const int16_t *a, const int16_t *b, int32_t count);
void avg_block8_mmx(int16_t *dst, const int16_t *src, int32_t rows, int32_t dst_stride,
                    int32_t src_stride);
void abs_acc_diff_mmx(int16_t *a, const int16_t *x, const int16_t *b, const int16_t *c);
void abs_acc_double_mmx(int16_t *a, const int16_t *b);
void abs_acc_dual_mmx(int16_t *a, int16_t *b, const int16_t *c);

// SSE-arithmetic forms (byte SAD of samples packed to 0..255 with saturation).
void copy_samples_sse(void *dst, const void *src, int32_t bytes);   // 32-byte steps
void load_block16_aligned_sse(int16_t *dst, const int16_t *src, int32_t rows, int32_t stride);
void load_block16_sse(int16_t *dst, const int16_t *src, int32_t rows, int32_t stride);
int32_t sad16_sse(const int16_t *cur, const int16_t *ref, int32_t rows, int32_t stride);
int32_t sad16_buffer_sse(const int16_t *cur, const int16_t *pred, int32_t rows, int32_t stride);
void sub_block_inplace_sse(int16_t *a, const int16_t *b, int32_t count);

// SSE2-arithmetic forms.
void load_block16_aligned_sse2(int16_t *dst, const int16_t *src, int32_t rows, int32_t stride);
void load_block16_sse2(int16_t *dst, const int16_t *src, int32_t rows, int32_t stride);
void store_block16_sse2(int16_t *dst, const int16_t *src, int32_t rows, int32_t stride);
void copy_block8_sse2(int16_t *dst, const int16_t *src, int32_t rows, int32_t dst_stride,
                      int32_t src_stride);
void block_diff_energy_sse2(const int16_t *a, const int16_t *b, int32_t *ssd, int32_t *sumsq,
                            int32_t *sum);
void clip_rows_u8_sse2(int16_t *blk, int32_t count);
void clip_block_u8_sse2(int16_t *blk);
void avg_block8_sse2(int16_t *dst, const int16_t *src, int32_t rows, int32_t dst_stride,
                     int32_t src_stride);
void abs_acc_diff_sse2(int16_t *a, const int16_t *x, const int16_t *b, const int16_t *c);
void abs_acc_double_sse2(int16_t *a, const int16_t *b);
void abs_acc_dual_sse2(int16_t *a, int16_t *b, const int16_t *c);
}  // namespace kernels

// ---------------------------------------------------------------------------------------------
// Block kernels called by name
// ---------------------------------------------------------------------------------------------
void copy_block8x8_from_frame(int16_t *dst, const int16_t *src, int32_t stride);
void copy_block8x8_from_frame_mmx(int16_t *dst, const int16_t *src, int32_t stride);
void copy_block8x8_to_frame_mmx(int16_t *dst, const int16_t *src, int32_t stride);
// dst rows and src on 16-byte boundaries.
void copy_block8x8_to_frame_sse2(int16_t *dst, const int16_t *src, int32_t stride);
void copy_bytes_c(void *dst, const void *src, int32_t bytes);
// Sum of |sat(a - b)| over rows x 16 values in four 16-bit lanes saturating at 32767
// (_c: the plain definition; the other runs the SSE2 implementation where the CPU has it).
int32_t sad_rows16_mmx(const int16_t *a, const int16_t *b, int32_t rows);
int32_t sad_rows16_mmx_c(const int16_t *a, const int16_t *b, int32_t rows);
// dst = clamp(dst + src, 0, 255) over count x 8 samples (the sum saturating to 16 bits).
void add_clip_block_mmx(int16_t *dst, const int16_t *src, int32_t count);
void add_clip_block_mmx_c(int16_t *dst, const int16_t *src, int32_t count);
// dst = (a + b + 1) >> 1 over count x 8 samples (16-bit wrapping sum).
void average_blocks_mmx(int16_t *dst, const int16_t *a, const int16_t *b, int32_t count);
void average_blocks_mmx_c(int16_t *dst, const int16_t *a, const int16_t *b, int32_t count);


// ---------------------------------------------------------------------------------------------
// Interpolating SAD kernels of the half-pel refinement
// ---------------------------------------------------------------------------------------------
// Each reads one to four reference blocks p, q, r, s (and the current block cur) inside planes
// of plane_width samples a row, row k of an operand k * line_step * plane_width samples after
// its first sample; writes its predictions contiguously (block_width samples a row, rows rows)
// and returns the SAD of the first one, the others through sad2 and sad3:
//   copy:             dst = p
//   avg2:             dst = avg2(p, q)
//   avg4:             dst = avg4(p, q, r, s)
//   avg4_avg2:        dst = avg4(p, q, r, s), dst2 = avg2(q, r)
//   avg4_avg2_avg2:   dst = avg4(p, q, r, s), dst2 = avg2(q, s), dst3 = avg2(r, s)
// with avg2(a, b) = (a + b + 1) >> 1 and avg4(a, b, c, d) = (a + b + c + d + 2) >> 2.
// Three forms: plain (exact 32-bit sums, any block_width), MMX (four 16-bit lanes, block_width
// a multiple of 4) and SSE2 (eight lanes, a multiple of 8).  The lane forms form predictions
// and SADs with wrapping 16-bit lanes (the absolute difference by compare-and-mask), lane k
// holding the positions j = k mod lanes of every row, and add the lanes as unsigned 16-bit
// values at the end; for samples 0..255 and blocks up to 1028 (MMX) or 2056 (SSE2) samples
// the three forms give the same buffers and sums.
using halfpel_sad_copy_fn = int32_t (*)(const int16_t *cur, const int16_t *p, int32_t block_width,
                                        int32_t rows, int32_t line_step, int32_t plane_width,
                                        int16_t *dst);
using halfpel_sad_avg2_fn = int32_t (*)(const int16_t *cur, const int16_t *p, const int16_t *q,
                                        int32_t block_width, int32_t rows, int32_t line_step,
                                        int32_t plane_width, int16_t *dst);
using halfpel_sad_avg4_fn = int32_t (*)(const int16_t *cur, const int16_t *p, const int16_t *q,
                                        const int16_t *r, const int16_t *s, int32_t block_width,
                                        int32_t rows, int32_t line_step, int32_t plane_width,
                                        int16_t *dst);
using halfpel_sad_avg4_avg2_fn = int32_t (*)(const int16_t *cur, const int16_t *p,
                                             const int16_t *q, const int16_t *r, const int16_t *s,
                                             int32_t block_width, int32_t rows, int32_t line_step,
                                             int32_t plane_width, int16_t *dst, int16_t *dst2,
                                             int32_t *sad2);
using halfpel_sad_avg4_avg2_avg2_fn = int32_t (*)(const int16_t *cur, const int16_t *p,
                                                  const int16_t *q, const int16_t *r,
                                                  const int16_t *s, int32_t block_width,
                                                  int32_t rows, int32_t line_step,
                                                  int32_t plane_width, int16_t *dst, int16_t *dst2,
                                                  int16_t *dst3, int32_t *sad2, int32_t *sad3);

#define PELORIX_DECLARE_HALFPEL_FORM(sfx)                                                          \
    int32_t halfpel_sad_copy_##sfx(const int16_t *cur, const int16_t *p, int32_t block_width,     \
                                   int32_t rows, int32_t line_step, int32_t plane_width,           \
                                   int16_t *dst);                                                  \
    int32_t halfpel_sad_avg2_##sfx(const int16_t *cur, const int16_t *p, const int16_t *q,        \
                                   int32_t block_width, int32_t rows, int32_t line_step,           \
                                   int32_t plane_width, int16_t *dst);                             \
    int32_t halfpel_sad_avg4_##sfx(const int16_t *cur, const int16_t *p, const int16_t *q,        \
                                   const int16_t *r, const int16_t *s, int32_t block_width,        \
                                   int32_t rows, int32_t line_step, int32_t plane_width,           \
                                   int16_t *dst);                                                  \
    int32_t halfpel_sad_avg4_avg2_##sfx(const int16_t *cur, const int16_t *p, const int16_t *q,   \
                                        const int16_t *r, const int16_t *s, int32_t block_width,   \
                                        int32_t rows, int32_t line_step, int32_t plane_width,      \
                                        int16_t *dst, int16_t *dst2, int32_t *sad2);               \
    int32_t halfpel_sad_avg4_avg2_avg2_##sfx(                                                      \
        const int16_t *cur, const int16_t *p, const int16_t *q, const int16_t *r,                  \
        const int16_t *s, int32_t block_width, int32_t rows, int32_t line_step,                    \
        int32_t plane_width, int16_t *dst, int16_t *dst2, int16_t *dst3, int32_t *sad2,            \
        int32_t *sad3);

// The members of the family.  halfpel_sad_*_mmx and _sse2 run SSE2 (or AVX2) code where the
// processor has it and the plain definition of their arithmetic (the _ref members) otherwise.
PELORIX_DECLARE_HALFPEL_FORM(c)
PELORIX_DECLARE_HALFPEL_FORM(mmx)
PELORIX_DECLARE_HALFPEL_FORM(sse2)
namespace kernels {
PELORIX_DECLARE_HALFPEL_FORM(mmx_ref)
PELORIX_DECLARE_HALFPEL_FORM(sse2_ref)
}  // namespace kernels

// The refinement's passes over a 16-wide block with a form's members, run in one call: candidate 4
// from F into `whole`, the others into buf[i] where `sides` has their neighbours (bit 0 above,
// 1 below, 2 left, 3 right). The same kernels in the same order as calling them one by one.
using halfpel_passes16_fn = void (*)(const int16_t *cur, const int16_t *f, int32_t rows, int32_t line_step,
                                     int32_t plane_width, uint32_t sides, int16_t *whole, int16_t (*buf)[256],
                                     int32_t *sad);
// The SADs alone of the candidates that refinement_passes forms (sad[i] for each candidate whose
// neighbours `sides` has; the others are left as they are), without forming any prediction: for
// samples 0..255 the sums that the form's passes give.
using halfpel_scores16_fn = void (*)(const int16_t *cur, const int16_t *f, int32_t rows, int32_t line_step,
                                     int32_t plane_width, uint32_t sides, int32_t *sad);
// scores16 that also gives, in first_half, the same sums over the first rows / 2 rows alone.
using halfpel_scores16_split_fn = void (*)(const int16_t *cur, const int16_t *f, int32_t rows, int32_t line_step,
                                           int32_t plane_width, uint32_t sides, int32_t *sad, int32_t *first_half);
// Candidate i (0..8, its neighbours inside the plane) of a 16-wide block formed into pred, rows
// of 16: the samples that the form's passes store for it.
using halfpel_form16_fn = void (*)(const int16_t *f, int32_t rows, int32_t line_step, int32_t plane_width,
                                   int32_t candidate, int16_t *pred);
// One form of the family: the plain forms, the MMX forms or the SSE2 forms.
struct HalfpelSadKernels {
    halfpel_sad_copy_fn copy;
    halfpel_sad_avg2_fn avg2;
    halfpel_sad_avg4_fn avg4;
    halfpel_sad_avg4_avg2_fn avg4_avg2;
    halfpel_sad_avg4_avg2_avg2_fn avg4_avg2_avg2;
    // Set where the members are the AVX2 code (one call instead of five), else null.
    halfpel_passes16_fn passes16 = nullptr;
    // Set where AVX2 code scores the candidates of a 16-wide block, else null.
    halfpel_scores16_fn scores16 = nullptr;
    // Set with scores16, else null.
    halfpel_form16_fn form16 = nullptr;
    halfpel_scores16_split_fn scores16_split = nullptr;
};
// The forms of a CPU mode: SSE2 in mode 4, plain in mode 0, MMX in every other mode.
const HalfpelSadKernels &halfpel_sad_kernels(int32_t cpu_mode);

// The exported copy helpers memcpy_mmx and memcpy_sse2 are declared in pelorix/foundation.h.

// The early-stopping SAD whose sums are those of the sad16 form `form`, or null when there is none.
sad16_bounded_fn sad16_bounded_for(sad16_fn form);

#endif
