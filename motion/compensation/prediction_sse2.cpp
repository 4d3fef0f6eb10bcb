// SSE2 code of the interpolation fast paths of prediction forming: blocks whose samples and
// interpolation neighbours all lie inside the reference plane.
#include "motion/compensation/prediction_internal.h"

#include <emmintrin.h>

namespace mc::simd {

namespace {
// Unaligned access, because a block may start at any sample and the neighbour loads at a + 1 are
// one sample off in any case.
inline __m128i ld(const int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void st(int16_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// kColumns 0 takes the width from columns_ at run time; any other value fixes the loop count at
// compile time.
template <int hy, int hx, bool average, int kColumns>
void rows_of(const int16_t* src, ptrdiff_t src_step, ptrdiff_t next, int32_t rows, int32_t columns_, int16_t* out,
             ptrdiff_t out_step) {
    const __m128i one = _mm_set1_epi16(1), two = _mm_set1_epi16(2);
    const int32_t columns = kColumns ? kColumns : columns_;
    for (int32_t i = 0; i < rows; ++i, src += src_step, out += out_step) {
        // Whole vectors of 8 samples are read and stored, so a width of 12 would write 16; columns
        // must be a multiple of 8.
        for (int32_t j = 0; j < columns; j += 8) {
            const int16_t* a = src + j;
            __m128i v;
            if constexpr (!hy && !hx) {
                v = ld(a);
            } else if constexpr (!hy) {
                v = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(ld(a), ld(a + 1)), one), 1);
            } else if constexpr (!hx) {
                v = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(ld(a), ld(a + next)), one), 1);
            } else {
                // All four samples are summed before the single rounding. Averaging pairs first
                // would round twice: 0, 1, 0, 0 gives (1 + 2) >> 2 = 0 here, but 1 in two steps.
                // At 16383 the sum reaches 65534, which fits the lane only as unsigned, hence the
                // logical shift.
                const __m128i s = _mm_add_epi16(_mm_add_epi16(ld(a), ld(a + 1)),
                                                _mm_add_epi16(ld(a + next), ld(a + next + 1)));
                v = _mm_srli_epi16(_mm_add_epi16(s, two), 2);
            }
            // Blends with what out already holds, after the interpolation has been rounded: 10 and
            // 13 give 12.
            if constexpr (average) v = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(ld(out + j), v), one), 1);
            st(out + j, v);
        }
    }
}

template <bool average>
void dispatch(const int16_t* src, ptrdiff_t src_step, ptrdiff_t next, int32_t hy, int32_t hx, int32_t rows,
              int32_t columns, int16_t* out, ptrdiff_t out_step) {
    // Chroma blocks are 8 wide, luma blocks 16: both with constant row loops.
#define PELORIX_ROWS(y, x)                                                                   \
    (columns == 8    ? rows_of<y, x, average, 8>(src, src_step, next, rows, 8, out, out_step)   \
     : columns == 16 ? rows_of<y, x, average, 16>(src, src_step, next, rows, 16, out, out_step) \
                     : rows_of<y, x, average, 0>(src, src_step, next, rows, columns, out, out_step))
    // Only zero or non-zero counts: the sign of hy is ignored, the vertical direction comes from
    // next, and the horizontal neighbour is always a + 1.
    switch (2 * (hy != 0) + (hx != 0)) {
    case 0: PELORIX_ROWS(0, 0); break;
    case 1: PELORIX_ROWS(0, 1); break;
    case 2: PELORIX_ROWS(1, 0); break;
    default: PELORIX_ROWS(1, 1); break;
    }
#undef PELORIX_ROWS
}
}  // namespace

void interpolate_rows(const int16_t* src, ptrdiff_t src_step, ptrdiff_t next, int32_t hy, int32_t hx, int32_t rows,
                      int32_t columns, int16_t* out, ptrdiff_t out_step, bool average) {
    if (average)
        dispatch<true>(src, src_step, next, hy, hx, rows, columns, out, out_step);
    else
        dispatch<false>(src, src_step, next, hy, hx, rows, columns, out, out_step);
}

}  // namespace mc::simd
