// The motion kernel table, the plain definitions of every form it installs, and the block
// kernels called by name.
#include "kernels/kernels.h"

#include "foundation/cpu.h"
#include "kernels/kernels_internal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

// Holds the shared table of block copy, difference and accumulation routines and decides which
// form each slot calls. init_motion_kernels first fills the slots by mode with forms defined here,
// then swaps in SSE2 and finally AVX2 versions where the processor has them, matching slots by
// function address. It has to run before a slot is called, and it writes the table without a lock,
// so it must not overlap with calls through it. The kernels called by name bypass the table, and
// those with several forms pick one at their first call and keep it.
MotionKernelTable motion_kernel_table{};

// The weak declaration lets the program link without a definition. Its address is then null, which
// is why the two probes below test the address before calling and otherwise ask the compiler's own
// processor check.
uint32_t cpu_simd_support() __attribute__((weak));

bool kernels_use_sse2() {
    if (&cpu_simd_support) return (cpu_simd_support() & CPU_SIMD_SSE2) != 0;
    // The builtin's data may not be filled yet if a probe runs during static initialization;
    // repeating the call is harmless.
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse2");
}

bool kernels_use_avx2() {
    if (&cpu_simd_support) return (cpu_simd_support() & CPU_SIMD_AVX2) != 0;
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

namespace {

// Behaves as a saturating 16-bit SIMD operation: 40000 becomes 32767, where wrap16 would give
// -25536.
inline int16_t sat16(int32_t v) { return static_cast<int16_t>(std::clamp<int32_t>(v, -32768, 32767)); }
inline int16_t wrap16(int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }
inline uint16_t u16(int16_t v) { return static_cast<uint16_t>(v); }
inline int16_t clamp_u8(int32_t v) { return static_cast<int16_t>(std::clamp<int32_t>(v, 0, 255)); }
// Rounded average as the SIMD forms form it: wrapping 16-bit sum, sign-keeping shift.
inline int16_t avg_wrap(int16_t a, int16_t b) {
    // The sum wraps before the shift, so 32767 and 1 give -16384 instead of 16384. For samples in
    // 0..255 the result equals the ordinary rounded average.
    return static_cast<int16_t>(wrap16(int32_t(a) + b + 1) >> 1);
}

// Four 16-bit lanes with unsigned saturation (lane k: columns k, k+4, k+8, k+12).
struct SatLanesU {
    // Kept in 32 bits so that the addition can't wrap before it is limited; a lane itself stays
    // within 65535.
    uint32_t lane[4] = {0, 0, 0, 0};
    // A lane that reaches 65535 stays there. Each 16-column row adds four differences to a lane,
    // so differences of 255 add 1020 a row: 64 rows reach 65280 and still fit, a 65th would
    // saturate.
    void add(int column, uint16_t v) {
        uint32_t &l = lane[column & 3];
        l = std::min<uint32_t>(l + v, 65535);
    }
    int32_t total() const { return static_cast<int32_t>(lane[0] + lane[1] + lane[2] + lane[3]); }
};
// |x - y| of two samples read as unsigned 16-bit values.
inline uint16_t udiff(int16_t x, int16_t y) {
    // The unsigned reading matters for negative samples: -1 against 0 gives 65535, while the plain
    // forms give 1.
    uint16_t a = u16(x), b = u16(y);
    return a > b ? static_cast<uint16_t>(a - b) : static_cast<uint16_t>(b - a);
}
// Clamps both samples before subtracting, so 300 against 250 counts as 5 rather than 50.
inline int32_t byte_diff(int16_t x, int16_t y) { return std::abs(clamp_u8(x) - clamp_u8(y)); }

}  // namespace

// ---- Block kernels called by name -----------------------------------------------------------

void copy_block8x8_from_frame(int16_t *dst, const int16_t *src, int32_t stride) {
    // The block is packed at 8 samples a row, while stride counts samples, not bytes, because it
    // is added to an int16_t pointer. Source and destination must not overlap.
    for (int r = 0; r < 8; ++r) std::memcpy(dst + 8 * r, src + r * stride, 8 * sizeof(int16_t));
}
void copy_block8x8_from_frame_mmx(int16_t *dst, const int16_t *src, int32_t stride) {
    copy_block8x8_from_frame(dst, src, stride);
}
void copy_block8x8_to_frame_mmx(int16_t *dst, const int16_t *src, int32_t stride) {
    for (int r = 0; r < 8; ++r) std::memcpy(dst + r * stride, src + 8 * r, 8 * sizeof(int16_t));
}
void copy_block8x8_to_frame_sse2(int16_t *dst, const int16_t *src, int32_t stride) {
    copy_block8x8_to_frame_mmx(dst, src, stride);
}
void copy_bytes_c(void *dst, const void *src, int32_t bytes) {
    // The test also keeps a negative count from turning into a huge size_t. The tail is copied to
    // the last byte, unlike in the copy_samples forms.
    if (bytes > 0) std::memcpy(dst, src, static_cast<size_t>(bytes));
}

int32_t sad_rows16_mmx(const int16_t *a, const int16_t *b, int32_t rows) {
    // The static is set once, at the first call, and its initialization is thread-safe; later
    // calls only go through the pointer.
    static const auto fn = kernels_use_sse2() ? sad_rows16_mmx_sse2 : sad_rows16_mmx_c;
    return fn(a, b, rows);
}

int32_t sad_rows16_mmx_c(const int16_t *a, const int16_t *b, int32_t rows) {
    int32_t lane[4] = {0, 0, 0, 0};
    for (int i = 0; i < rows * 16; ++i) {
        const int32_t d = sat16(int32_t(a[i]) - b[i]);
        int32_t &l = lane[i & 3];
        // Adding d and then subtracting its negative part twice adds |d| without an absolute-value
        // instruction. With l = 100 and d = -5 the lane goes 95, 100, 105; a positive d passes
        // through the last two steps unchanged.
        const int32_t neg = d < 0 ? d : 0;
        l = sat16(l + d);
        // Saturation applies at each step, so the steps can't be merged: a lane at 0 with d =
        // -32768 goes to -32768, back to 0, then stops at 32767.
        l = sat16(l - neg);
        l = sat16(l - neg);
    }
    int32_t total = 0;
    // After each sample a lane is between 0 and 32767, so the total can't exceed 131068.
    for (int k = 0; k < 4; ++k) total += u16(static_cast<int16_t>(lane[k]));
    return total;
}

void add_clip_block_mmx(int16_t *dst, const int16_t *src, int32_t count) {
    // AVX2 has to be asked about first: a processor with it also reports SSE2, and the reverse
    // order would never reach the AVX2 form.
    static const auto fn = kernels_use_avx2()   ? kernels::avx2::add_clip_block
                           : kernels_use_sse2() ? add_clip_block_mmx_sse2
                                                : add_clip_block_mmx_c;
    fn(dst, src, count);
}

void add_clip_block_mmx_c(int16_t *dst, const int16_t *src, int32_t count) {
    // count is in groups of 8 samples. Saturating first doesn't change the outcome, since the
    // 16-bit limits lie outside 0..255 on both sides.
    for (int i = 0; i < count * 8; ++i) dst[i] = clamp_u8(sat16(int32_t(dst[i]) + src[i]));
}

void average_blocks_mmx(int16_t *dst, const int16_t *a, const int16_t *b, int32_t count) {
    static const auto fn = kernels_use_sse2() ? average_blocks_mmx_sse2 : average_blocks_mmx_c;
    fn(dst, a, b, count);
}

void average_blocks_mmx_c(int16_t *dst, const int16_t *a, const int16_t *b, int32_t count) {
    for (int i = 0; i < count * 8; ++i) dst[i] = avg_wrap(a[i], b[i]);
}

extern "C" PELORIX_API void *memcpy_mmx(void *dst, const void *src, int32_t len) {
    // Copies whole 8-byte units only: a len of 20 moves 16 bytes and leaves the last 4 of dst as
    // they were. A caller that needs the tail must copy it itself. A len below 8, negative ones
    // included, copies nothing.
    if (len >= 8) std::memcpy(dst, src, static_cast<size_t>(len / 8) * 8);
    return dst;
}
extern "C" PELORIX_API void *memcpy_sse2(void *dst, const void *src, uint32_t len) {
    static const bool simd = kernels_use_sse2();
    // Applies to both paths, so neither the streaming copy nor the plain one sees fewer than 16
    // bytes.
    if (len < 16) return dst;
    if (simd) return memcpy_stream_sse2(dst, src, len);
    // Rounds down to whole 16-byte units, so 40 bytes copy 32.
    std::memcpy(dst, src, static_cast<size_t>(len / 16) * 16);
    return dst;
}

// ---- Plain forms ----------------------------------------------------------------------------

namespace kernels {

// Gathers rows that lie stride samples apart into a packed block of 16 samples a row, the layout
// sad16_buffer_c expects for pred. store_block16_c is the reverse.
void load_block16_c(int16_t *dst, const int16_t *src, int32_t rows, int32_t stride) {
    for (int r = 0; r < rows; ++r) std::memcpy(dst + 16 * r, src + r * stride, 16 * sizeof(int16_t));
}
void store_block16_c(int16_t *dst, const int16_t *src, int32_t rows, int32_t stride) {
    for (int r = 0; r < rows; ++r) std::memcpy(dst + r * stride, src + 16 * r, 16 * sizeof(int16_t));
}
void copy_block16_c(int16_t *dst, const int16_t *src, int32_t rows, int32_t stride) {
    // One stride serves both sides, so this suits two planes of equal pitch; copy_block8_c takes
    // separate strides.
    for (int r = 0; r < rows; ++r)
        std::memcpy(dst + r * stride, src + r * stride, 16 * sizeof(int16_t));
}
void copy_block8_c(int16_t *dst, const int16_t *src, int32_t rows, int32_t dst_stride,
                   int32_t src_stride) {
    for (int r = 0; r < rows; ++r)
        std::memcpy(dst + r * dst_stride, src + r * src_stride, 8 * sizeof(int16_t));
}
// The plain differences go into one 32-bit sum with no lane limit, so they can exceed what the MMX
// forms return for the same large input.
int32_t sad16_contiguous_c(const int16_t *a, const int16_t *b, int32_t rows) {
    int32_t s = 0;
    for (int i = 0; i < rows * 16; ++i) s += std::abs(int32_t(a[i]) - b[i]);
    return s;
}
int32_t sad16_c(const int16_t *cur, const int16_t *ref, int32_t rows, int32_t stride) {
    int32_t s = 0;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < 16; ++c) s += std::abs(int32_t(cur[r * stride + c]) - ref[r * stride + c]);
    return s;
}
int32_t sad16_buffer_c(const int16_t *cur, const int16_t *pred, int32_t rows, int32_t stride) {
    int32_t s = 0;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < 16; ++c) s += std::abs(int32_t(cur[r * stride + c]) - pred[16 * r + c]);
    return s;
}
int32_t sad16_avg2_c(const int16_t *cur, const int16_t *p1, const int16_t *p2, int32_t rows,
                     int32_t stride) {
    int32_t s = 0;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < 16; ++c) {
            // Both predictions lie in planes with the stride of cur, so one index serves all
            // three; sad16x16_avg2_buffers_c takes them as packed blocks instead.
            const int k = r * stride + c;
            // The average is formed in 32 bits and rounds halves up: 3 and 4 give 4.
            s += std::abs(int32_t(cur[k]) - ((int32_t(p1[k]) + p2[k] + 1) >> 1));
        }
    return s;
}
int32_t sad16x16_avg2_buffers_c(const int16_t *cur, const int16_t *p1, const int16_t *p2,
                                int32_t stride) {
    int32_t s = 0;
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c)
            s += std::abs(int32_t(cur[r * stride + c]) -
                          ((int32_t(p1[16 * r + c]) + p2[16 * r + c] + 1) >> 1));
    return s;
}
void block_diff_energy_c(const int16_t *a, const int16_t *b, int32_t *ssd, int32_t *sumsq,
                         int32_t *sum) {
    // Unsigned totals let the additions to the caller's values wrap instead of overflowing a
    // signed integer. The outputs are accumulated, so the caller must set them before the first
    // block.
    uint32_t d2 = 0, a2 = 0, s = 0;
    for (int i = 0; i < 64; ++i) {
        const int32_t d = int32_t(a[i]) - b[i];
        d2 += static_cast<uint32_t>(d * d);
        a2 += static_cast<uint32_t>(int32_t(a[i]) * a[i]);
        s += static_cast<uint32_t>(int32_t(a[i]));
    }
    *ssd = static_cast<int32_t>(static_cast<uint32_t>(*ssd) + d2);
    *sumsq = static_cast<int32_t>(static_cast<uint32_t>(*sumsq) + a2);
    *sum = static_cast<int32_t>(static_cast<uint32_t>(*sum) + s);
}
// Overwrites both outputs, unlike block_diff_energy_c, which adds to them.
void block_sum_sumsq_c(const int16_t *a, int32_t *sumsq, int32_t *sum) {
    int32_t a2 = 0, s = 0;
    for (int i = 0; i < 64; ++i) {
        a2 += int32_t(a[i]) * a[i];
        s += a[i];
    }
    *sumsq = a2;
    *sum = s;
}
void clip_rows_u8_c(int16_t *blk, int32_t count) {
    for (int i = 0; i < count * 8; ++i) blk[i] = clamp_u8(blk[i]);
}
void clip_block_u8_c(int16_t *blk) { clip_rows_u8_c(blk, 8); }
void sub_block_inplace_c(int16_t *a, const int16_t *b, int32_t count) {
    // Wraps on overflow: 32767 minus -1 gives -32768, where the MMX form stops at 32767. Ordinary
    // sample differences are the same in both.
    for (int i = 0; i < count * 8; ++i) a[i] = wrap16(int32_t(a[i]) - b[i]);
}
void add_blocks_c(int16_t *dst, const int16_t *a, const int16_t *b, int32_t count) {
    for (int i = 0; i < count * 8; ++i) dst[i] = wrap16(int32_t(a[i]) + b[i]);
}
void sub_blocks_c(int16_t *dst, const int16_t *a, const int16_t *b, int32_t count) {
    for (int i = 0; i < count * 8; ++i) dst[i] = wrap16(int32_t(a[i]) - b[i]);
}
void avg_block8_c(int16_t *dst, const int16_t *src, int32_t rows, int32_t dst_stride,
                  int32_t src_stride) {
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < 8; ++c) {
            // dst is both input and output: the new prediction is averaged onto what is already
            // there, so the block must be filled beforehand.
            int16_t &d = dst[r * dst_stride + c];
            d = static_cast<int16_t>((int32_t(d) + src[r * src_stride + c] + 1) >> 1);
        }
}

// ---- MMX arithmetic -------------------------------------------------------------------------

void copy_samples_mmx(void *dst, const void *src, int32_t bytes) {
    // The count is in bytes and is cut to whole 16-byte units. For 50 bytes this copies 48,
    // copy_samples_sse copies 32 and copy_bytes_c, used in mode 0, copies all 50.
    if (bytes >= 16) std::memcpy(dst, src, static_cast<size_t>(bytes / 16) * 16);
}
void load_block16_mmx(int16_t *dst, const int16_t *src, int32_t rows, int32_t stride) {
    load_block16_c(dst, src, rows, stride);
}
void store_block16_mmx(int16_t *dst, const int16_t *src, int32_t rows, int32_t stride) {
    store_block16_c(dst, src, rows, stride);
}
void copy_block16_mmx(int16_t *dst, const int16_t *src, int32_t rows, int32_t stride) {
    copy_block16_c(dst, src, rows, stride);
}
void copy_block8_mmx(int16_t *dst, const int16_t *src, int32_t rows, int32_t dst_stride,
                     int32_t src_stride) {
    copy_block8_c(dst, src, rows, dst_stride, src_stride);
}
// Equals the plain sum while no lane saturates. With samples in 0..255, sixteen rows put at most
// 16320 in a lane, far from the limit.
int32_t sad16_contiguous_mmx(const int16_t *a, const int16_t *b, int32_t rows) {
    SatLanesU acc;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < 16; ++c) acc.add(c, udiff(a[16 * r + c], b[16 * r + c]));
    return acc.total();
}
int32_t sad16_mmx(const int16_t *cur, const int16_t *ref, int32_t rows, int32_t stride) {
    SatLanesU acc;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < 16; ++c) acc.add(c, udiff(cur[r * stride + c], ref[r * stride + c]));
    return acc.total();
}
int32_t sad16_buffer_mmx(const int16_t *cur, const int16_t *pred, int32_t rows, int32_t stride) {
    SatLanesU acc;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < 16; ++c) acc.add(c, udiff(cur[r * stride + c], pred[16 * r + c]));
    return acc.total();
}
int32_t sad16_avg2_mmx(const int16_t *cur, const int16_t *p1, const int16_t *p2, int32_t rows,
                       int32_t stride) {
    SatLanesU acc;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < 16; ++c) {
            const int k = r * stride + c;
            // The predictions are averaged with 16-bit wrapping before the unsigned difference is
            // taken, so results part from sad16_avg2_c only when samples leave the normal range.
            acc.add(c, udiff(cur[k], avg_wrap(p1[k], p2[k])));
        }
    return acc.total();
}
int32_t sad16x16_avg2_buffers_mmx(const int16_t *cur, const int16_t *p1, const int16_t *p2,
                                  int32_t stride) {
    SatLanesU acc;
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c)
            acc.add(c, udiff(cur[r * stride + c], avg_wrap(p1[16 * r + c], p2[16 * r + c])));
    return acc.total();
}

namespace {
// Energy with 16-bit squares (low halves, zero-extended) and the sum of a in `lanes` 16-bit
// lanes with unsigned saturation (lane k: samples k, k + lanes, ...).
void diff_energy_lanes(const int16_t *a, const int16_t *b, int32_t *ssd, int32_t *sumsq,
                       int32_t *sum, int lanes) {
    uint32_t d2 = 0, a2 = 0;
    uint32_t lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 64; ++i) {
        // The saturated difference fits 16 bits, so its square fits a signed 32-bit product.
        const int32_t d = sat16(int32_t(a[i]) - b[i]);
        // Only the low half of the square counts. Differences up to 255 are exact, as 65025 fits;
        // a difference of 300 contributes 24464 instead of 90000.
        d2 += static_cast<uint16_t>(d * d);
        a2 += static_cast<uint16_t>(int32_t(a[i]) * a[i]);
        // lanes must be 1 to 8 to stay within the array; the callers pass 4 or 8.
        uint32_t &l = lane[i % lanes];
        // A negative sample reads as a large unsigned value, so a single -1 already fills its lane
        // to 65535.
        l = std::min<uint32_t>(l + u16(a[i]), 65535);
    }
    uint32_t s = 0;
    for (int k = 0; k < lanes; ++k) s += lane[k];
    *ssd = static_cast<int32_t>(static_cast<uint32_t>(*ssd) + d2);
    *sumsq = static_cast<int32_t>(static_cast<uint32_t>(*sumsq) + a2);
    *sum = static_cast<int32_t>(static_cast<uint32_t>(*sum) + s);
}
// target += |v| by subtracting the negative part, then adding the positive part, each step
// saturating.
inline int16_t acc_abs_two_steps(int16_t target, int16_t v) {
    // For a given v at most one of the two steps changes the target. With v = -32768 and a target
    // of 0, this step stops at 32767.
    int16_t t = sat16(int32_t(target) - (v < 0 ? v : 0));
    return sat16(int32_t(t) + (v > 0 ? v : 0));
}
}  // namespace

void block_diff_energy_mmx(const int16_t *a, const int16_t *b, int32_t *ssd, int32_t *sumsq,
                           int32_t *sum) {
    // Four lanes take 16 samples each and saturate sooner than the eight of the SSE2 form. If all
    // 64 samples are 5000, each lane stops at 65535 and the sum is 262140, while eight lanes hold
    // 40000 each and give the full 320000.
    diff_energy_lanes(a, b, ssd, sumsq, sum, 4);
}
void clip_rows_u8_mmx(int16_t *blk, int32_t count) { clip_rows_u8_c(blk, count); }
void clip_block_u8_mmx(int16_t *blk) { clip_rows_u8_c(blk, 8); }
void sub_block_inplace_mmx(int16_t *a, const int16_t *b, int32_t count) {
    for (int i = 0; i < count * 8; ++i) a[i] = sat16(int32_t(a[i]) - b[i]);
}
void add_blocks_mmx(int16_t *dst, const int16_t *a, const int16_t *b, int32_t count) {
    for (int i = 0; i < count * 8; ++i) dst[i] = sat16(int32_t(a[i]) + b[i]);
}
void sub_blocks_mmx(int16_t *dst, const int16_t *a, const int16_t *b, int32_t count) {
    for (int i = 0; i < count * 8; ++i) dst[i] = sat16(int32_t(a[i]) - b[i]);
}
void avg_block8_mmx(int16_t *dst, const int16_t *src, int32_t rows, int32_t dst_stride,
                    int32_t src_stride) {
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < 8; ++c) {
            int16_t &d = dst[r * dst_stride + c];
            d = avg_wrap(d, src[r * src_stride + c]);
        }
}
void abs_acc_diff_mmx(int16_t *a, const int16_t *, const int16_t *b, const int16_t *c) {
    // Adds |c - b| to a, with the difference saturated first; the second pointer is not read.
    for (int i = 0; i < 64; ++i) a[i] = acc_abs_two_steps(a[i], sat16(int32_t(c[i]) - b[i]));
}
void abs_acc_double_mmx(int16_t *a, const int16_t *b) {
    // Doubling wraps before the absolute value is taken: 20000 becomes -25536 and adds 25536.
    for (int i = 0; i < 64; ++i) a[i] = acc_abs_two_steps(a[i], wrap16(int32_t(b[i]) * 2));
}
void abs_acc_dual_mmx(int16_t *a, int16_t *b, const int16_t *c) {
    for (int i = 0; i < 64; ++i) {
        a[i] = acc_abs_two_steps(a[i], c[i]);
        b[i] = acc_abs_two_steps(b[i], c[i]);
    }
}

// ---- SSE arithmetic -------------------------------------------------------------------------

void copy_samples_sse(void *dst, const void *src, int32_t bytes) {
    if (bytes >= 32) std::memcpy(dst, src, static_cast<size_t>(bytes / 32) * 32);
}
// Shares its body with the other load forms but keeps its own name, because lay_sse2_kernels
// recognizes by address which form a slot holds.
void load_block16_aligned_sse(int16_t *dst, const int16_t *src, int32_t rows, int32_t stride) {
    load_block16_c(dst, src, rows, stride);
}
void load_block16_sse(int16_t *dst, const int16_t *src, int32_t rows, int32_t stride) {
    load_block16_c(dst, src, rows, stride);
}
// Clamping to bytes limits each difference to 255, so the rows can be summed in 32 bits without
// lane saturation. Samples outside 0..255 give other results than in sad16_mmx.
int32_t sad16_sse(const int16_t *cur, const int16_t *ref, int32_t rows, int32_t stride) {
    int32_t s = 0;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < 16; ++c) s += byte_diff(cur[r * stride + c], ref[r * stride + c]);
    return s;
}
int32_t sad16_buffer_sse(const int16_t *cur, const int16_t *pred, int32_t rows, int32_t stride) {
    int32_t s = 0;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < 16; ++c) s += byte_diff(cur[r * stride + c], pred[16 * r + c]);
    return s;
}
void sub_block_inplace_sse(int16_t *a, const int16_t *b, int32_t count) {
    sub_block_inplace_mmx(a, b, count);
}

// ---- SSE2 arithmetic ------------------------------------------------------------------------

void load_block16_aligned_sse2(int16_t *dst, const int16_t *src, int32_t rows, int32_t stride) {
    load_block16_c(dst, src, rows, stride);
}
void load_block16_sse2(int16_t *dst, const int16_t *src, int32_t rows, int32_t stride) {
    load_block16_c(dst, src, rows, stride);
}
void store_block16_sse2(int16_t *dst, const int16_t *src, int32_t rows, int32_t stride) {
    store_block16_c(dst, src, rows, stride);
}
void copy_block8_sse2(int16_t *dst, const int16_t *src, int32_t rows, int32_t dst_stride,
                      int32_t src_stride) {
    copy_block8_c(dst, src, rows, dst_stride, src_stride);
}
void block_diff_energy_sse2(const int16_t *a, const int16_t *b, int32_t *ssd, int32_t *sumsq,
                            int32_t *sum) {
    diff_energy_lanes(a, b, ssd, sumsq, sum, 8);
}
void clip_rows_u8_sse2(int16_t *blk, int32_t count) { clip_rows_u8_c(blk, count); }
void clip_block_u8_sse2(int16_t *blk) { clip_rows_u8_c(blk, 8); }
void avg_block8_sse2(int16_t *dst, const int16_t *src, int32_t rows, int32_t dst_stride,
                     int32_t src_stride) {
    avg_block8_mmx(dst, src, rows, dst_stride, src_stride);
}
void abs_acc_diff_sse2(int16_t *a, const int16_t *x, const int16_t *b, const int16_t *c) {
    abs_acc_diff_mmx(a, x, b, c);
}
void abs_acc_double_sse2(int16_t *a, const int16_t *b) { abs_acc_double_mmx(a, b); }
void abs_acc_dual_sse2(int16_t *a, int16_t *b, const int16_t *c) {
    for (int i = 0; i < 64; ++i) {
        // Taking |c| once for both targets differs from the MMX form at the edge: a target of -1
        // with c = -32768 ends at 32766 here and at 32767 there.
        const int16_t m = acc_abs_two_steps(0, c[i]);  // |c| saturated: -32768 gives 32767
        a[i] = sat16(int32_t(a[i]) + m);
        b[i] = sat16(int32_t(b[i]) + m);
    }
}

}  // namespace kernels

// ---- The table ------------------------------------------------------------------------------

namespace {
// Declared ahead because init_motion_kernels calls it before its definition at the end of the
// file.
void fill_motion_kernels(int32_t mode);

// Lays the SSE2 implementations over the slots holding the forms they equal.
void lay_sse2_kernels() {
    MotionKernelTable &t = motion_kernel_table;
    // Replaces a slot only if it still holds the given form, so the choice made by mode decides
    // which SSE2 version goes in. Once replaced, a slot no longer matches the later lines for it.
    // Slots with plain _c forms match nothing and stay as they are, as do clip_rows_u8 and the
    // abs_acc slots, which have no line here.
    auto lay = [](auto &slot, auto ref, auto fast) {
        if (slot == ref) slot = fast;
    };
    lay(t.copy_samples, &kernels::copy_samples_mmx, &kernels::sse2::copy_samples_mmx);
    lay(t.copy_samples, &kernels::copy_samples_sse, &kernels::sse2::copy_samples_sse);
    lay(t.load_block16_aligned, &kernels::load_block16_mmx, &kernels::sse2::load_block16_mmx);
    lay(t.load_block16_aligned, &kernels::load_block16_aligned_sse, &kernels::sse2::load_block16_aligned_sse);
    lay(t.load_block16_aligned, &kernels::load_block16_aligned_sse2, &kernels::sse2::load_block16_aligned_sse2);
    lay(t.load_block16, &kernels::load_block16_mmx, &kernels::sse2::load_block16_mmx);
    lay(t.load_block16, &kernels::load_block16_sse, &kernels::sse2::load_block16_sse);
    lay(t.load_block16, &kernels::load_block16_sse2, &kernels::sse2::load_block16_sse2);
    lay(t.store_block16, &kernels::store_block16_mmx, &kernels::sse2::store_block16_mmx);
    lay(t.store_block16, &kernels::store_block16_sse2, &kernels::sse2::store_block16_sse2);
    lay(t.copy_block16, &kernels::copy_block16_mmx, &kernels::sse2::copy_block16_mmx);
    lay(t.copy_block8, &kernels::copy_block8_mmx, &kernels::sse2::copy_block8_mmx);
    lay(t.copy_block8, &kernels::copy_block8_sse2, &kernels::sse2::copy_block8_sse2);
    lay(t.sad16, &kernels::sad16_sse, &kernels::sse2::sad16_sse);
    lay(t.sad16, &kernels::sad16_mmx, &kernels::sse2::sad16_mmx);
    lay(t.sad16_buffer, &kernels::sad16_buffer_sse, &kernels::sse2::sad16_buffer_sse);
    lay(t.sad16_buffer, &kernels::sad16_buffer_mmx, &kernels::sse2::sad16_buffer_mmx);
    lay(t.sad16_contiguous, &kernels::sad16_contiguous_mmx, &kernels::sse2::sad16_contiguous_mmx);
    lay(t.sad16_avg2, &kernels::sad16_avg2_mmx, &kernels::sse2::sad16_avg2_mmx);
    lay(t.sad16x16_avg2_buffers, &kernels::sad16x16_avg2_buffers_mmx,
        &kernels::sse2::sad16x16_avg2_buffers_mmx);
    lay(t.block_diff_energy, &kernels::block_diff_energy_mmx, &kernels::sse2::block_diff_energy_mmx);
    lay(t.block_diff_energy, &kernels::block_diff_energy_sse2, &kernels::sse2::block_diff_energy_sse2);
    lay(t.clip_block_u8, &kernels::clip_block_u8_mmx, &kernels::sse2::clip_block_u8);
    lay(t.clip_block_u8, &kernels::clip_block_u8_sse2, &kernels::sse2::clip_block_u8);
    // Both names lead to one SSE2 version because sub_block_inplace_sse simply calls the MMX form.
    lay(t.sub_block_inplace, &kernels::sub_block_inplace_mmx, &kernels::sse2::sub_block_inplace_sat);
    lay(t.sub_block_inplace, &kernels::sub_block_inplace_sse, &kernels::sse2::sub_block_inplace_sat);
    lay(t.add_blocks, &kernels::add_blocks_mmx, &kernels::sse2::add_blocks_sat);
    lay(t.sub_blocks, &kernels::sub_blocks_mmx, &kernels::sse2::sub_blocks_sat);
    lay(t.avg_block8, &kernels::avg_block8_mmx, &kernels::sse2::avg_block8);
    lay(t.avg_block8, &kernels::avg_block8_sse2, &kernels::sse2::avg_block8);
}
}  // namespace

// Gives the bounded partner of a sad16 form, or null if there is none, so the caller needs a path
// without it. Only the AVX2 version of sad16_sse has one, which the table holds after modes 2 and
// 4 on a suitable processor.
sad16_bounded_fn sad16_bounded_for(sad16_fn form) {
    if (form == &kernels::avx2::sad16_sse && kernels_use_avx2()) return &kernels::avx2::sad16_sse_bounded;
    return nullptr;
}

void init_motion_kernels(int32_t mode) {
    // The order is fixed: filling overwrites slots laid by an earlier call, and the AVX2 step
    // looks for the addresses that the SSE2 step has just stored. In mode 4, sad16 goes from
    // kernels::sad16_sse to the sse2 version and then to the avx2 one.
    fill_motion_kernels(mode);
    if (kernels_use_sse2()) lay_sse2_kernels();
    if (kernels_use_avx2()) {
        MotionKernelTable &t = motion_kernel_table;
        if (t.sad16 == &kernels::sse2::sad16_sse) t.sad16 = &kernels::avx2::sad16_sse;
        if (t.sad16_buffer == &kernels::sse2::sad16_buffer_sse) t.sad16_buffer = &kernels::avx2::sad16_buffer_sse;
        // Only mode 4 gets here with a match, since modes 2 and 3 use the four-lane energy, whose
        // saturation differs.
        if (t.block_diff_energy == &kernels::sse2::block_diff_energy_sse2)
            t.block_diff_energy = &kernels::avx2::block_diff_energy_sse2;
        if (t.sub_block_inplace == &kernels::sse2::sub_block_inplace_sat)
            t.sub_block_inplace = &kernels::avx2::sub_block_inplace_sat;
        if (t.sad16_avg2 == &kernels::sse2::sad16_avg2_mmx) t.sad16_avg2 = &kernels::avx2::sad16_avg2_mmx;
    }
}

namespace {
void fill_motion_kernels(int32_t mode) {
    using namespace kernels;
    MotionKernelTable &t = motion_kernel_table;
    // Set before the switch because every mode uses this form, including mode 0, where the other
    // sums are mostly plain.
    t.sad16_contiguous = sad16_contiguous_mmx;
    // Slots common to modes 2, 3 and 4.
    auto common = [&] {
        t.copy_block16 = copy_block16_mmx;
        t.sad16_avg2 = sad16_avg2_mmx;
        t.sad16x16_avg2_buffers = sad16x16_avg2_buffers_mmx;
        t.block_sum_sumsq = block_sum_sumsq_c;
        t.add_blocks = add_blocks_mmx;
        t.sub_blocks = sub_blocks_mmx;
    };
    switch (mode) {
    case 2:
        common();
        // Mode 2 takes the SSE copies, loads and byte-clamped sums and keeps MMX forms for most of
        // the rest. The copy works in 32-byte units here, against 16 in modes 3 and 4.
        t.copy_samples = copy_samples_sse;
        t.load_block16_aligned = load_block16_aligned_sse;
        t.load_block16 = load_block16_sse;
        t.store_block16 = store_block16_mmx;
        t.copy_block8 = copy_block8_mmx;
        t.sad16 = sad16_sse;
        t.sad16_buffer = sad16_buffer_sse;
        t.block_diff_energy = block_diff_energy_mmx;
        t.clip_rows_u8 = clip_rows_u8_mmx;
        t.clip_block_u8 = clip_block_u8_mmx;
        t.sub_block_inplace = sub_block_inplace_sse;
        t.avg_block8 = avg_block8_mmx;
        t.abs_acc_diff = abs_acc_diff_mmx;
        t.abs_acc_double = abs_acc_double_mmx;
        t.abs_acc_dual = abs_acc_dual_mmx;
        return;
    case 3:
        common();
        t.copy_samples = copy_samples_mmx;
        t.load_block16_aligned = load_block16_mmx;
        t.load_block16 = load_block16_mmx;
        t.store_block16 = store_block16_mmx;
        t.copy_block8 = copy_block8_mmx;
        // This mode pairs an unclamped sad16 with a clamped sad16_buffer, so the two agree only
        // for samples in 0..255: 300 against 250 counts 50 in the first and 5 in the second.
        t.sad16 = sad16_mmx;
        t.sad16_buffer = sad16_buffer_sse;
        t.block_diff_energy = block_diff_energy_mmx;
        t.clip_rows_u8 = clip_rows_u8_mmx;
        t.clip_block_u8 = clip_block_u8_mmx;
        t.sub_block_inplace = sub_block_inplace_mmx;
        t.avg_block8 = avg_block8_mmx;
        t.abs_acc_diff = abs_acc_diff_mmx;
        t.abs_acc_double = abs_acc_double_mmx;
        t.abs_acc_dual = abs_acc_dual_mmx;
        return;
    case 4:
        common();
        t.copy_samples = copy_samples_mmx;
        t.load_block16_aligned = load_block16_aligned_sse2;
        t.load_block16 = load_block16_sse2;
        t.store_block16 = store_block16_sse2;
        t.copy_block8 = copy_block8_sse2;
        t.sad16 = sad16_sse;
        t.sad16_buffer = sad16_buffer_sse;
        // The eight-lane energy sets this mode apart from the others and makes the slot eligible
        // for the AVX2 version.
        t.block_diff_energy = block_diff_energy_sse2;
        t.clip_rows_u8 = clip_rows_u8_sse2;
        t.clip_block_u8 = clip_block_u8_sse2;
        t.sub_block_inplace = sub_block_inplace_sse;
        t.avg_block8 = avg_block8_sse2;
        t.abs_acc_diff = abs_acc_diff_sse2;
        t.abs_acc_double = abs_acc_double_sse2;
        t.abs_acc_dual = abs_acc_dual_sse2;
        return;
    default:
        break;
    }
    // Modes 0, 1 and every other value.
    t.copy_block8 = copy_block8_mmx;
    // Mode 0 shares these slots too, so its sad16_buffer has saturating lanes although its sad16
    // is the plain sum.
    t.sad16_buffer = sad16_buffer_mmx;
    t.clip_rows_u8 = clip_rows_u8_mmx;
    t.clip_block_u8 = clip_block_u8_mmx;
    t.avg_block8 = avg_block8_mmx;
    t.abs_acc_diff = abs_acc_diff_mmx;
    t.abs_acc_double = abs_acc_double_mmx;
    t.abs_acc_dual = abs_acc_dual_mmx;
    // Mode 0 takes the plain arithmetic: full-width squares and sums, wrapping add and subtract,
    // and a copy that includes the tail. Most of these slots also keep their plain form on SSE2
    // and AVX2 processors.
    if (mode == 0) {
        t.copy_samples = copy_bytes_c;
        t.copy_block8x8_in = copy_block8x8_from_frame;
        t.load_block16_aligned = load_block16_c;
        t.load_block16 = load_block16_c;
        t.store_block16 = store_block16_c;
        t.copy_block16 = copy_block16_c;
        t.sad16 = sad16_c;
        t.sad16_avg2 = sad16_avg2_c;
        t.sad16x16_avg2_buffers = sad16x16_avg2_buffers_c;
        t.block_diff_energy = block_diff_energy_c;
        t.block_sum_sumsq = block_sum_sumsq_c;
        t.sub_block_inplace = sub_block_inplace_c;
        t.add_blocks = add_blocks_c;
        t.sub_blocks = sub_blocks_c;
        return;
    }
    // Mode 1 and unknown values such as -1 end up here with MMX forms, which lay_sse2_kernels can
    // then replace.
    t.copy_samples = copy_samples_mmx;
    t.load_block16_aligned = load_block16_mmx;
    t.load_block16 = load_block16_mmx;
    t.store_block16 = store_block16_mmx;
    t.copy_block16 = copy_block16_mmx;
    t.sad16 = sad16_mmx;
    t.sad16_avg2 = sad16_avg2_mmx;
    t.sad16x16_avg2_buffers = sad16x16_avg2_buffers_mmx;
    t.block_diff_energy = block_diff_energy_mmx;
    // The same function in every mode, with no SIMD version laid over it, so its results don't
    // depend on the mode or processor.
    t.block_sum_sumsq = block_sum_sumsq_c;
    t.sub_block_inplace = sub_block_inplace_mmx;
    t.add_blocks = add_blocks_mmx;
    t.sub_blocks = sub_blocks_mmx;
}
}  // namespace
