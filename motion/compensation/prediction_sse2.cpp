// SSE2 code of the interpolation fast paths of prediction forming: blocks whose samples and
// interpolation neighbours all lie inside the reference plane.
#include "motion/compensation/prediction_internal.h"

#include <emmintrin.h>

namespace mc::simd {

namespace {
inline __m128i ld(const int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void st(int16_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

template <int hy, int hx, bool average>
void rows_of(const int16_t* src, ptrdiff_t src_step, ptrdiff_t next, int32_t rows, int32_t columns, int16_t* out,
             ptrdiff_t out_step) {
    const __m128i one = _mm_set1_epi16(1), two = _mm_set1_epi16(2);
    for (int32_t i = 0; i < rows; ++i, src += src_step, out += out_step) {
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
                const __m128i s = _mm_add_epi16(_mm_add_epi16(ld(a), ld(a + 1)),
                                                _mm_add_epi16(ld(a + next), ld(a + next + 1)));
                v = _mm_srli_epi16(_mm_add_epi16(s, two), 2);
            }
            if constexpr (average) v = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(ld(out + j), v), one), 1);
            st(out + j, v);
        }
    }
}

template <bool average>
void dispatch(const int16_t* src, ptrdiff_t src_step, ptrdiff_t next, int32_t hy, int32_t hx, int32_t rows,
              int32_t columns, int16_t* out, ptrdiff_t out_step) {
    switch (2 * (hy != 0) + (hx != 0)) {
    case 0: rows_of<0, 0, average>(src, src_step, next, rows, columns, out, out_step); break;
    case 1: rows_of<0, 1, average>(src, src_step, next, rows, columns, out, out_step); break;
    case 2: rows_of<1, 0, average>(src, src_step, next, rows, columns, out, out_step); break;
    default: rows_of<1, 1, average>(src, src_step, next, rows, columns, out, out_step); break;
    }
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
