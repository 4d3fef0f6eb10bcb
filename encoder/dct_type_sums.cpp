// The line-difference sums of the DCT type decision: the plain definition and its SSE2 form.
#include "encoder/mb_syntax.h"

#include <emmintrin.h>

#include "foundation/cpu.h"

namespace {

// Luma sample (y, x) of the 16x16 area of four blocks.
inline int32_t luma(const int16_t *const blocks[4], int y, int x) {
    return blocks[(y >> 3) * 2 + (x >> 3)][(y & 7) * 8 + (x & 7)];
}

// Sum over the 16-bit lanes pairs of d^2 (d = a - b) into 32-bit lanes.
inline __m128i squares(__m128i acc, __m128i a, __m128i b) {
    const __m128i d = _mm_sub_epi16(a, b);
    return _mm_add_epi32(acc, _mm_madd_epi16(d, d));
}

inline int32_t total(__m128i v) {
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(v);
}

}  // namespace

void dct_type_sums_c(const int16_t *b0, const int16_t *b1, const int16_t *b2, const int16_t *b3, int32_t *frame_sum,
                     int32_t *field_sum) {
    const int16_t *const blocks[4] = {b0, b1, b2, b3};
    int32_t frame = 0, field = 0;
    for (int x = 0; x < 16; ++x) {
        for (int y = 0; y < 15; ++y) {
            if (y == 7) continue;  // the pair of lines 7 and 8 lies across the two halves
            int32_t d = luma(blocks, y, x) - luma(blocks, y + 1, x);
            frame += d * d;
        }
        for (int y = 0; y < 14; ++y) {
            int32_t d = luma(blocks, y, x) - luma(blocks, y + 2, x);
            field += d * d;
        }
    }
    *frame_sum = frame;
    *field_sum = field;
}

// Samples within -1023..1023 (pictures and residuals always are): every difference fits 16 bits
// and no sum exceeds 224 x 2046^2 < 2^31, so the lanes give the exact sums; other blocks take the
// plain definition.
void dct_type_sums_sse2(const int16_t *b0, const int16_t *b1, const int16_t *b2, const int16_t *b3, int32_t *frame_sum,
                        int32_t *field_sum) {
    __m128i left[16], right[16];
    const __m128i bias = _mm_set1_epi16(1023), span = _mm_set1_epi16(2046);
    __m128i out = _mm_setzero_si128();
    for (int y = 0; y < 16; ++y) {
        const int16_t *l = (y < 8 ? b0 : b2) + 8 * (y & 7), *r = (y < 8 ? b1 : b3) + 8 * (y & 7);
        left[y] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(l));
        right[y] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(r));
        out = _mm_or_si128(out, _mm_subs_epu16(_mm_add_epi16(left[y], bias), span));
        out = _mm_or_si128(out, _mm_subs_epu16(_mm_add_epi16(right[y], bias), span));
    }
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(out, _mm_setzero_si128())) != 0xFFFF) {
        dct_type_sums_c(b0, b1, b2, b3, frame_sum, field_sum);
        return;
    }
    __m128i frame = _mm_setzero_si128(), field = _mm_setzero_si128();
    for (int y = 0; y < 15; ++y) {
        if (y != 7) {
            frame = squares(frame, left[y], left[y + 1]);
            frame = squares(frame, right[y], right[y + 1]);
        }
        if (y < 14) {
            field = squares(field, left[y], left[y + 2]);
            field = squares(field, right[y], right[y + 2]);
        }
    }
    *frame_sum = total(frame);
    *field_sum = total(field);
}

dct_type_sums_fn dct_type_sums_for_processor() {
    return (cpu_simd_support() & CPU_SIMD_SSE2) ? dct_type_sums_sse2 : dct_type_sums_c;
}
