// AVX2 implementations of the byte-SAD kernels: two rows of 16 samples a step, the same
// packing to unsigned bytes with saturation and the same exact sums as the SSE forms; and of
// the SSE2 energy kernel, sixteen samples a step.
#include "kernels/kernels_internal.h"

#include <cstddef>
#include <immintrin.h>

namespace kernels::avx2 {

namespace {
inline __m256i ld(const int16_t *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }
inline __m128i ld128(const int16_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }

template <bool Buffer>
int32_t byte_sad(const int16_t *cur, const int16_t *other, int32_t rows, int32_t stride) {
    const std::ptrdiff_t other_stride = Buffer ? 16 : stride;
    __m256i acc = _mm256_setzero_si256();
    int32_t r = 0;
    for (; r + 2 <= rows; r += 2, cur += 2 * std::ptrdiff_t(stride), other += 2 * other_stride) {
        // Both operands packed in the same order; the sum does not depend on it.
        const __m256i c = _mm256_packus_epi16(ld(cur), ld(cur + stride));
        const __m256i o = _mm256_packus_epi16(ld(other), ld(other + other_stride));
        acc = _mm256_add_epi64(acc, _mm256_sad_epu8(c, o));
    }
    __m128i sum = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    if (r < rows) {
        const __m128i c = _mm_packus_epi16(ld128(cur), ld128(cur + 8));
        const __m128i o = _mm_packus_epi16(ld128(other), ld128(other + 8));
        sum = _mm_add_epi64(sum, _mm_sad_epu8(c, o));
    }
    sum = _mm_add_epi64(sum, _mm_srli_si128(sum, 8));
    const int32_t total = _mm_cvtsi128_si32(sum);
    _mm256_zeroupper();
    return total;
}
}  // namespace

int32_t sad16_sse_bounded(const int16_t *cur, const int16_t *ref, int32_t rows, int32_t stride, int32_t bound) {
    // The same sums as sad16_sse; after every fourth row a partial sum that has reached the
    // bound is returned (the sum can only grow).
    __m256i acc = _mm256_setzero_si256();
    int32_t r = 0;
    const ptrdiff_t s = stride;
    for (; r + 4 <= rows; r += 4, cur += 4 * s, ref += 4 * s) {
        const __m256i c0 = _mm256_packus_epi16(ld(cur), ld(cur + s));
        const __m256i o0 = _mm256_packus_epi16(ld(ref), ld(ref + s));
        const __m256i c1 = _mm256_packus_epi16(ld(cur + 2 * s), ld(cur + 3 * s));
        const __m256i o1 = _mm256_packus_epi16(ld(ref + 2 * s), ld(ref + 3 * s));
        acc = _mm256_add_epi64(acc, _mm256_add_epi64(_mm256_sad_epu8(c0, o0), _mm256_sad_epu8(c1, o1)));
        if (r + 4 < rows) {
            __m128i t = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
            t = _mm_add_epi64(t, _mm_srli_si128(t, 8));
            const int32_t partial = _mm_cvtsi128_si32(t);
            if (partial >= bound) {
                _mm256_zeroupper();
                return partial;
            }
        }
    }
    __m128i sum = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    for (; r < rows; ++r, cur += s, ref += s) {
        const __m128i c = _mm_packus_epi16(ld128(cur), ld128(cur + 8));
        const __m128i o = _mm_packus_epi16(ld128(ref), ld128(ref + 8));
        sum = _mm_add_epi64(sum, _mm_sad_epu8(c, o));
    }
    sum = _mm_add_epi64(sum, _mm_srli_si128(sum, 8));
    const int32_t total = _mm_cvtsi128_si32(sum);
    _mm256_zeroupper();
    return total;
}

// As the SSE2 form: 16-bit wrapping differences of saturated subtraction and 16-bit wrapping
// squares, summed as unsigned in 32 bits, and the unsigned saturating sum of the samples. The
// 32-bit sums wrap the same in any order, and an unsigned saturating sum of non-negative terms
// is min(total, 65535) in any order too, so the sixteen lanes fold into the eight exactly.
void block_diff_energy_sse2(const int16_t *a, const int16_t *b, int32_t *ssd, int32_t *sumsq, int32_t *sum) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i d2 = zero, a2 = zero, s = zero;
    for (int i = 0; i < 64; i += 16) {
        const __m256i va = ld(a + i), vb = ld(b + i);
        const __m256i d = _mm256_subs_epi16(va, vb);
        const __m256i dd = _mm256_mullo_epi16(d, d), aa = _mm256_mullo_epi16(va, va);
        d2 = _mm256_add_epi32(d2, _mm256_add_epi32(_mm256_unpacklo_epi16(dd, zero), _mm256_unpackhi_epi16(dd, zero)));
        a2 = _mm256_add_epi32(a2, _mm256_add_epi32(_mm256_unpacklo_epi16(aa, zero), _mm256_unpackhi_epi16(aa, zero)));
        s = _mm256_adds_epu16(s, va);
    }
    auto total32 = [](__m256i v) {
        __m128i t = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        t = _mm_add_epi32(t, _mm_shuffle_epi32(t, _MM_SHUFFLE(1, 0, 3, 2)));
        t = _mm_add_epi32(t, _mm_shuffle_epi32(t, _MM_SHUFFLE(2, 3, 0, 1)));
        return uint32_t(_mm_cvtsi128_si32(t));
    };
    const __m128i s8 = _mm_adds_epu16(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
    const __m128i z = _mm_setzero_si128();
    __m128i w = _mm_add_epi32(_mm_unpacklo_epi16(s8, z), _mm_unpackhi_epi16(s8, z));
    w = _mm_add_epi32(w, _mm_shuffle_epi32(w, _MM_SHUFFLE(1, 0, 3, 2)));
    w = _mm_add_epi32(w, _mm_shuffle_epi32(w, _MM_SHUFFLE(2, 3, 0, 1)));
    *ssd = int32_t(uint32_t(*ssd) + total32(d2));
    *sumsq = int32_t(uint32_t(*sumsq) + total32(a2));
    *sum = int32_t(uint32_t(*sum) + uint32_t(_mm_cvtsi128_si32(w)));
    _mm256_zeroupper();
}

int32_t sad16_sse(const int16_t *cur, const int16_t *ref, int32_t rows, int32_t stride) {
    return rows > 0 ? byte_sad<false>(cur, ref, rows, stride) : 0;
}
int32_t sad16_buffer_sse(const int16_t *cur, const int16_t *pred, int32_t rows, int32_t stride) {
    return rows > 0 ? byte_sad<true>(cur, pred, rows, stride) : 0;
}

// The SSE2 form's sums with a lane per column: saturating sums of non-negative terms end at
// min(65535, their total) in any order, so folding the halves with saturation gives its lanes.
int32_t sad16_avg2_mmx(const int16_t *cur, const int16_t *p1, const int16_t *p2, int32_t rows, int32_t stride) {
    const __m256i one = _mm256_set1_epi16(1);
    __m256i acc = _mm256_setzero_si256();
    for (int32_t r = 0; r < rows; ++r, cur += stride, p1 += stride, p2 += stride) {
        const __m256i c = ld(cur);
        const __m256i v = _mm256_srai_epi16(_mm256_add_epi16(_mm256_add_epi16(ld(p1), ld(p2)), one), 1);
        acc = _mm256_adds_epu16(acc, _mm256_or_si256(_mm256_subs_epu16(c, v), _mm256_subs_epu16(v, c)));
    }
    const __m128i eight = _mm_adds_epu16(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    const __m128i four = _mm_adds_epu16(eight, _mm_srli_si128(eight, 8));
    __m128i wide = _mm_unpacklo_epi16(four, _mm_setzero_si128());
    wide = _mm_add_epi32(wide, _mm_srli_si128(wide, 8));
    wide = _mm_add_epi32(wide, _mm_srli_si128(wide, 4));
    const int32_t total = _mm_cvtsi128_si32(wide);
    _mm256_zeroupper();
    return total;
}

// dst = dst + src with signed saturation, then limited to 0..255 (what the SSE2 form's pack to
// unsigned bytes and widening give), sixteen a step.
void add_clip_block(int16_t *dst, const int16_t *src, int32_t count) {
    const int32_t n = count * 8;
    const __m256i zero = _mm256_setzero_si256(), top = _mm256_set1_epi16(255);
    int32_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256i v = _mm256_adds_epi16(ld(dst + i), ld(src + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i), _mm256_max_epi16(_mm256_min_epi16(v, top), zero));
    }
    if (i < n) {
        const __m128i v = _mm_adds_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(dst + i)),
                                         _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i),
                         _mm_max_epi16(_mm_min_epi16(v, _mm_set1_epi16(255)), _mm_setzero_si128()));
    }
    _mm256_zeroupper();
}

// a -= b with signed saturation over count groups of eight samples, sixteen a step.
void sub_block_inplace_sat(int16_t *a, const int16_t *b, int32_t count) {
    const int32_t n = count * 8;
    int32_t i = 0;
    for (; i + 16 <= n; i += 16)
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(a + i), _mm256_subs_epi16(ld(a + i), ld(b + i)));
    if (i < n) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + i));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(a + i), _mm_subs_epi16(x, y));
    }
    _mm256_zeroupper();
}

}  // namespace kernels::avx2
