// SSE2 implementations of the hot pixel kernels, each bit for bit equal to the plain definition
// of the form it accelerates (kernels.cpp), for every operand value.
#include "kernels/kernels_internal.h"

#include <emmintrin.h>

namespace kernels::sse2 {

namespace {
// Computes difference sums, block energies, clips, saturating adds and subtracts, averages and
// copies over 16-bit samples, eight to a register. The difference sums come in two kinds: some
// clamp samples to bytes and use the byte-SAD instruction, while others gather saturating 16-bit
// lanes that are folded to four before widening. The named load, store and copy forms forward to a
// few shared loops. No state is kept between calls, and pointers may be unaligned; only
// memcpy_stream_sse2 looks at alignment, to choose its kind of store.
inline __m128i load_row(const int16_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
inline void store(int16_t *p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }

// |x - y| of unsigned 16-bit lanes.
inline __m128i udiff(__m128i x, __m128i y) {
    // Saturating subtraction leaves 0 in the direction that would go below zero, so the OR keeps
    // the other: 3 and 10 give 0 | 7 = 7. Negative samples are read as large unsigned values, so
    // -1 against 1 gives 65534.
    return _mm_or_si128(_mm_subs_epu16(x, y), _mm_subs_epu16(y, x));
}
// Total of four saturating lanes (columns k, k+4, k+8, k+12) from eight lanes that each hold
// columns j and j+8: lanes j and j+4 combine with saturation, then widen and add.
inline int32_t four_lane_total(__m128i acc) {
    // Lane totals are never negative, so saturating at this late point gives the same min(65535,
    // total) as filling four lanes from the start. 40000 and 30000 fold to 65535, which is why the
    // fold precedes the widening.
    __m128i folded = _mm_adds_epu16(acc, _mm_srli_si128(acc, 8));
    __m128i wide = _mm_unpacklo_epi16(folded, _mm_setzero_si128());
    wide = _mm_add_epi32(wide, _mm_srli_si128(wide, 8));
    wide = _mm_add_epi32(wide, _mm_srli_si128(wide, 4));
    return _mm_cvtsi128_si32(wide);
}
inline int32_t hsum_epi32(__m128i v) {
    // Two shift-and-add steps bring the sum of all four lanes into lane 0, wrapping at 32 bits.
    v = _mm_add_epi32(v, _mm_srli_si128(v, 8));
    v = _mm_add_epi32(v, _mm_srli_si128(v, 4));
    return _mm_cvtsi128_si32(v);
}
// Rounded average with wrapping sum and sign-keeping shift.
inline __m128i avg_wrap(__m128i a, __m128i b) {
    // 20000 and 20000 with the rounding 1 wrap to -25535 and shift to -12768, which udiff then
    // reads as 52768. The unsigned average instruction would return 20000, so it cannot replace
    // this.
    return _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(a, b), _mm_set1_epi16(1)), 1);
}
inline __m128i sad_bytes(__m128i a0, __m128i a1, __m128i b0, __m128i b1) {
    // Packing clamps samples to 0..255, so 300 counts as 255 and -5 as 0. The result holds one sum
    // per eight columns, at most 8 * 255 = 2040 each, in 32-bit lanes 0 and 2.
    return _mm_sad_epu8(_mm_packus_epi16(a0, a1), _mm_packus_epi16(b0, b1));
}
}  // namespace

int32_t sad16_sse(const int16_t *cur, const int16_t *ref, int32_t rows, int32_t stride) {
    __m128i acc = _mm_setzero_si128();
    for (int r = 0; r < rows; ++r, cur += stride, ref += stride)
        acc = _mm_add_epi32(acc, sad_bytes(load_row(cur), load_row(cur + 8), load_row(ref), load_row(ref + 8)));
    // Lanes 1 and 3 stay zero throughout, so adding lanes 0 and 2 gives the whole sum.
    return _mm_cvtsi128_si32(acc) + _mm_cvtsi128_si32(_mm_srli_si128(acc, 8));
}

int32_t sad16_buffer_sse(const int16_t *cur, const int16_t *pred, int32_t rows, int32_t stride) {
    __m128i acc = _mm_setzero_si128();
    // pred is a packed block and moves 16 samples per row; stride applies to cur alone.
    for (int r = 0; r < rows; ++r, cur += stride, pred += 16)
        acc = _mm_add_epi32(acc, sad_bytes(load_row(cur), load_row(cur + 8), load_row(pred), load_row(pred + 8)));
    return _mm_cvtsi128_si32(acc) + _mm_cvtsi128_si32(_mm_srli_si128(acc, 8));
}

// Both halves of a row go to one accumulator, so lane j gathers columns j and j + 8. With samples
// 0..255 and 16 rows a lane reaches at most 32 * 255 = 8160, and 16320 once folded, so saturation
// only shows with larger values or many more rows.
int32_t sad16_mmx(const int16_t *cur, const int16_t *ref, int32_t rows, int32_t stride) {
    __m128i acc = _mm_setzero_si128();
    for (int r = 0; r < rows; ++r, cur += stride, ref += stride) {
        acc = _mm_adds_epu16(acc, udiff(load_row(cur), load_row(ref)));
        acc = _mm_adds_epu16(acc, udiff(load_row(cur + 8), load_row(ref + 8)));
    }
    return four_lane_total(acc);
}

int32_t sad16_buffer_mmx(const int16_t *cur, const int16_t *pred, int32_t rows, int32_t stride) {
    __m128i acc = _mm_setzero_si128();
    for (int r = 0; r < rows; ++r, cur += stride, pred += 16) {
        acc = _mm_adds_epu16(acc, udiff(load_row(cur), load_row(pred)));
        acc = _mm_adds_epu16(acc, udiff(load_row(cur + 8), load_row(pred + 8)));
    }
    return four_lane_total(acc);
}

int32_t sad16_contiguous_mmx(const int16_t *a, const int16_t *b, int32_t rows) {
    // A stride of 16 makes the first block packed as well.
    return sad16_buffer_mmx(a, b, rows, 16);
}

// The average of p1 and p2 is compared directly and not stored. All three pointers move by the
// same stride.
int32_t sad16_avg2_mmx(const int16_t *cur, const int16_t *p1, const int16_t *p2, int32_t rows,
                       int32_t stride) {
    __m128i acc = _mm_setzero_si128();
    for (int r = 0; r < rows; ++r, cur += stride, p1 += stride, p2 += stride) {
        acc = _mm_adds_epu16(acc, udiff(load_row(cur), avg_wrap(load_row(p1), load_row(p2))));
        acc = _mm_adds_epu16(acc, udiff(load_row(cur + 8), avg_wrap(load_row(p1 + 8), load_row(p2 + 8))));
    }
    return four_lane_total(acc);
}

int32_t sad16x16_avg2_buffers_mmx(const int16_t *cur, const int16_t *p1, const int16_t *p2,
                                  int32_t stride) {
    __m128i acc = _mm_setzero_si128();
    // The height is fixed at 16, and p1 and p2 are packed; only cur follows stride.
    for (int r = 0; r < 16; ++r, cur += stride, p1 += 16, p2 += 16) {
        acc = _mm_adds_epu16(acc, udiff(load_row(cur), avg_wrap(load_row(p1), load_row(p2))));
        acc = _mm_adds_epu16(acc, udiff(load_row(cur + 8), avg_wrap(load_row(p1 + 8), load_row(p2 + 8))));
    }
    return four_lane_total(acc);
}

namespace {
// Energy with 16-bit squares; Lanes4 folds the eight sum lanes into the four of the MMX form.
template <bool Lanes4>
void diff_energy(const int16_t *a, const int16_t *b, int32_t *ssd, int32_t *sumsq, int32_t *sum) {
    const __m128i zero = _mm_setzero_si128();
    __m128i d2 = zero, a2 = zero, s = zero;
    for (int i = 0; i < 64; i += 8) {
        __m128i va = load_row(a + i), vb = load_row(b + i);
        __m128i d = _mm_subs_epi16(va, vb);
        // Only the low 16 bits of each square survive, and they are widened as unsigned. A
        // difference of 255 gives 65025 exactly, 256 gives 0, and 300 gives 90000 - 65536 = 24464.
        __m128i dd = _mm_mullo_epi16(d, d), aa = _mm_mullo_epi16(va, va);
        d2 = _mm_add_epi32(d2, _mm_add_epi32(_mm_unpacklo_epi16(dd, zero), _mm_unpackhi_epi16(dd, zero)));
        a2 = _mm_add_epi32(a2, _mm_add_epi32(_mm_unpacklo_epi16(aa, zero), _mm_unpackhi_epi16(aa, zero)));
        // This sum saturates as unsigned, so a single sample of -1 fills its lane to 65535.
        // Samples 0..255 reach at most 8 * 255 = 2040 per lane.
        s = _mm_adds_epu16(s, va);
    }
    int32_t total;
    // The two forms differ only in this total, and only when a folded pair passes 65535. The three
    // results are added to what the caller's variables already hold, so these must be set before
    // the first block; the unsigned casts make overflow wrap instead of being undefined.
    if (Lanes4) {
        total = four_lane_total(s);
    } else {
        __m128i w = _mm_add_epi32(_mm_unpacklo_epi16(s, zero), _mm_unpackhi_epi16(s, zero));
        total = hsum_epi32(w);
    }
    *ssd = static_cast<int32_t>(static_cast<uint32_t>(*ssd) + static_cast<uint32_t>(hsum_epi32(d2)));
    *sumsq = static_cast<int32_t>(static_cast<uint32_t>(*sumsq) + static_cast<uint32_t>(hsum_epi32(a2)));
    *sum = static_cast<int32_t>(static_cast<uint32_t>(*sum) + static_cast<uint32_t>(total));
}
}  // namespace

void block_diff_energy_mmx(const int16_t *a, const int16_t *b, int32_t *ssd, int32_t *sumsq,
                           int32_t *sum) {
    diff_energy<true>(a, b, ssd, sumsq, sum);
}
void block_diff_energy_sse2(const int16_t *a, const int16_t *b, int32_t *ssd, int32_t *sumsq,
                            int32_t *sum) {
    diff_energy<false>(a, b, ssd, sumsq, sum);
}

void clip_block_u8(int16_t *blk) {
    const __m128i zero = _mm_setzero_si128();
    for (int i = 0; i < 64; i += 16) {
        // Packing does the clamping, and interleaving with zero bytes restores 16-bit lanes in
        // their original order.
        __m128i p = _mm_packus_epi16(load_row(blk + i), load_row(blk + i + 8));
        store(blk + i, _mm_unpacklo_epi8(p, zero));
        store(blk + i + 8, _mm_unpackhi_epi8(p, zero));
    }
}

// count is in groups of eight samples, so 8 covers a block of 64. Results stop at the 16-bit
// limits: 30000 minus -10000 gives 32767.
void sub_block_inplace_sat(int16_t *a, const int16_t *b, int32_t count) {
    for (int i = 0; i < count * 8; i += 8) store(a + i, _mm_subs_epi16(load_row(a + i), load_row(b + i)));
}
// Both operands of a group are loaded before the group is stored, so dst may be the same block as
// a or b.
void add_blocks_sat(int16_t *dst, const int16_t *a, const int16_t *b, int32_t count) {
    for (int i = 0; i < count * 8; i += 8) store(dst + i, _mm_adds_epi16(load_row(a + i), load_row(b + i)));
}
void sub_blocks_sat(int16_t *dst, const int16_t *a, const int16_t *b, int32_t count) {
    for (int i = 0; i < count * 8; i += 8) store(dst + i, _mm_subs_epi16(load_row(a + i), load_row(b + i)));
}

void avg_block8(int16_t *dst, const int16_t *src, int32_t rows, int32_t dst_stride,
                int32_t src_stride) {
    // dst is an operand as well as the result: src is averaged into the eight columns already
    // there, so a repeated call changes the block again.
    for (int r = 0; r < rows; ++r, dst += dst_stride, src += src_stride)
        store(dst, avg_wrap(load_row(dst), load_row(src)));
}

}  // namespace kernels::sse2

// ---- Block kernels called by name -----------------------------------------------------------

int32_t sad_rows16_mmx_sse2(const int16_t *a, const int16_t *b, int32_t rows) {
    // Each lane of the plain form ends at min(32767, the total of its |sat(a - b)|), whatever
    // the order, so partial lanes (columns j and j + 8 of the two halves of each row) combine
    // with saturating adds into the four lanes of columns k, k + 4, k + 8, k + 12.
    const __m128i zero = _mm_setzero_si128();
    __m128i lo = zero, hi = zero;
    // Adds |d| without forming it, since 32768 does not fit a signed lane. From acc = 100 and d =
    // -7 the steps give 93, 100 and 107. Adding d must come first: acc = 32760 and d = -10 give
    // 32750, 32760, 32767, whereas subtracting first would saturate early and end at 32757.
    auto step = [&zero](__m128i &acc, __m128i d) {
        __m128i neg = _mm_min_epi16(d, zero);
        acc = _mm_adds_epi16(acc, d);
        acc = _mm_subs_epi16(acc, neg);
        acc = _mm_subs_epi16(acc, neg);
    };
    auto ld = [](const int16_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); };
    // Both blocks are packed at 16 samples per row, so one index serves all rows.
    for (int i = 0; i < rows * 16; i += 16) {
        step(lo, _mm_subs_epi16(ld(a + i), ld(b + i)));
        step(hi, _mm_subs_epi16(ld(a + i + 8), ld(b + i + 8)));
    }
    __m128i comb = _mm_adds_epi16(lo, hi);
    comb = _mm_adds_epi16(comb, _mm_srli_si128(comb, 8));
    // Lanes lie in 0..32767 here, so widening with zeros is exact and the total is at most 4 *
    // 32767 = 131068.
    __m128i wide = _mm_unpacklo_epi16(comb, zero);
    wide = _mm_add_epi32(wide, _mm_srli_si128(wide, 8));
    wide = _mm_add_epi32(wide, _mm_srli_si128(wide, 4));
    return _mm_cvtsi128_si32(wide);
}

void add_clip_block_mmx_sse2(int16_t *dst, const int16_t *src, int32_t count) {
    const __m128i zero = _mm_setzero_si128();
    for (int i = 0; i < count * 8; i += 8) {
        // The addition has to saturate before the clamp: 32760 + 20 stays at 32767 and becomes
        // 255, while a wrapped sum would be negative and become 0. In the usual range 250 + 20
        // gives 255, and 5 - 20 gives 0.
        __m128i v = _mm_adds_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(dst + i)),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i)));
        v = _mm_unpacklo_epi8(_mm_packus_epi16(v, v), zero);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), v);
    }
}

void average_blocks_mmx_sse2(int16_t *dst, const int16_t *a, const int16_t *b, int32_t count) {
    const __m128i one = _mm_set1_epi16(1);
    for (int i = 0; i < count * 8; i += 8) {
        // The sum wraps as in avg_wrap, so the result is the true rounded average only while a + b
        // + 1 fits a signed 16-bit lane.
        __m128i s = _mm_add_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(a + i)),
                                  _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + i)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), _mm_srai_epi16(_mm_add_epi16(s, one), 1));
    }
}

// ---- Copies ---------------------------------------------------------------------------------

namespace kernels::sse2 {

namespace {
inline __m128i ldu(const int16_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
inline void stu(int16_t *p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }
}  // namespace

void copy_bytes_steps(void *dst, const void *src, int32_t bytes, int32_t unit) {
    // Also stops zero and negative counts before the conversion to size_t, which would turn a
    // negative one into a huge length.
    if (bytes < unit) return;
    // Bytes beyond the last full unit are not copied: of 50 bytes, a unit of 16 copies 48 and a
    // unit of 32 copies 32. unit must be a multiple of 16 for the loops to reach n exactly.
    const size_t n = size_t(bytes / unit) * size_t(unit);
    auto *d = static_cast<uint8_t *>(dst);
    const auto *s = static_cast<const uint8_t *>(src);
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i + 16));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + i), a);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + i + 16), b);
    }
    // Runs at most once, when n is an odd multiple of 16, and so never for a unit of 32.
    for (; i + 16 <= n; i += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + i),
                         _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i)));
}

// Gathers plane rows into a packed block: stride applies to src, while dst moves by 16.
void load_block16(int16_t *dst, const int16_t *src, int32_t rows, int32_t stride) {
    for (int r = 0; r < rows; ++r, dst += 16, src += stride) {
        stu(dst, ldu(src));
        stu(dst + 8, ldu(src + 8));
    }
}
// The reverse of load_block16: stride now applies to dst and the packed side is src.
void store_block16(int16_t *dst, const int16_t *src, int32_t rows, int32_t stride) {
    for (int r = 0; r < rows; ++r, dst += stride, src += 16) {
        stu(dst, ldu(src));
        stu(dst + 8, ldu(src + 8));
    }
}
// One stride serves both sides, so source and destination need the same row distance; copy_block8
// takes a separate one for each.
void copy_block16(int16_t *dst, const int16_t *src, int32_t rows, int32_t stride) {
    for (int r = 0; r < rows; ++r, dst += stride, src += stride) {
        stu(dst, ldu(src));
        stu(dst + 8, ldu(src + 8));
    }
}
void copy_block8(int16_t *dst, const int16_t *src, int32_t rows, int32_t dst_stride, int32_t src_stride) {
    for (int r = 0; r < rows; ++r, dst += dst_stride, src += src_stride) stu(dst, ldu(src));
}

// One name per form, so that a slot tells which form it holds.
void copy_samples_mmx(void *dst, const void *src, int32_t bytes) { copy_bytes_steps(dst, src, bytes, 16); }
void copy_samples_sse(void *dst, const void *src, int32_t bytes) { copy_bytes_steps(dst, src, bytes, 32); }
// Every name gets the same body with unaligned loads and stores, so the forms called aligned
// demand no alignment either.
#define PELORIX_LOAD_FORM(name) \
    void name(int16_t *dst, const int16_t *src, int32_t rows, int32_t stride) { load_block16(dst, src, rows, stride); }
PELORIX_LOAD_FORM(load_block16_mmx)
PELORIX_LOAD_FORM(load_block16_aligned_sse)
PELORIX_LOAD_FORM(load_block16_sse)
PELORIX_LOAD_FORM(load_block16_aligned_sse2)
PELORIX_LOAD_FORM(load_block16_sse2)
#undef PELORIX_LOAD_FORM
void store_block16_mmx(int16_t *dst, const int16_t *src, int32_t rows, int32_t stride) {
    store_block16(dst, src, rows, stride);
}
void store_block16_sse2(int16_t *dst, const int16_t *src, int32_t rows, int32_t stride) {
    store_block16(dst, src, rows, stride);
}
void copy_block16_mmx(int16_t *dst, const int16_t *src, int32_t rows, int32_t stride) {
    copy_block16(dst, src, rows, stride);
}
void copy_block8_mmx(int16_t *dst, const int16_t *src, int32_t rows, int32_t dst_stride, int32_t src_stride) {
    copy_block8(dst, src, rows, dst_stride, src_stride);
}
void copy_block8_sse2(int16_t *dst, const int16_t *src, int32_t rows, int32_t dst_stride, int32_t src_stride) {
    copy_block8(dst, src, rows, dst_stride, src_stride);
}

}  // namespace kernels::sse2

void *memcpy_stream_sse2(void *dst, const void *src, uint32_t len) {
    // Rounds down to whole 16-byte units: a len of 40 copies 32 bytes, and the last 8 are left to
    // the caller.
    const size_t n = size_t(len / 16) * 16;
    auto *d = static_cast<uint8_t *>(dst);
    const auto *s = static_cast<const uint8_t *>(src);
    if ((reinterpret_cast<uintptr_t>(d) & 15) != 0) {
        // The non-temporal store needs an aligned destination; any other gets plain stores.
        for (size_t i = 0; i < n; i += 16)
            _mm_storeu_si128(reinterpret_cast<__m128i *>(d + i), _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i)));
        // This path needs no fence, as plain stores already keep their order on x86.
        return dst;
    }
    for (size_t i = 0; i < n; i += 16)
        _mm_stream_si128(reinterpret_cast<__m128i *>(d + i), _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i)));
    // Streaming stores are weakly ordered: make them visible before the caller reads dst.
    _mm_sfence();
    return dst;
}
