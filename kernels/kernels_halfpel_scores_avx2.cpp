// AVX2 scoring of the half-pel refinement's candidates of a 16-wide block: the nine SADs that the
// five passes give, without writing any candidate.
//
// Each reference row r of the search window gives F_r, the left pair sum L_r + F_r and the right
// pair sum F_r + R_r (16-bit lanes); the candidates of output row k then follow from rows k and
// k + 1 (the candidates below) and from what row k - 1 gave (the candidates above, which are the
// ones below of the row before): avg2 = (a + b + 1) >> 1 and avg4 = (a + b + c + d + 2) >> 2 on
// the same sums as the passes form, so every candidate sample is the one the passes store. The
// differences are taken on bytes (two candidates packed into one register, vpsadbw against the
// current row packed twice): for samples 0..255 every candidate is 0..255 and the byte sums are
// the exact sums, which are also what the passes' 16-bit lanes add up to for blocks of up to 256
// samples.
#include "kernels/kernels_internal.h"

#include <immintrin.h>

#include <cstddef>

namespace kernels::simd {

namespace {

inline __m256i ld(const int16_t *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }

inline __m256i avg2(__m256i a, __m256i b, __m256i one) {
    return _mm256_srai_epi16(_mm256_add_epi16(_mm256_add_epi16(a, b), one), 1);
}
inline __m256i half(__m256i pair, __m256i one) { return _mm256_srai_epi16(_mm256_add_epi16(pair, one), 1); }
inline __m256i avg4(__m256i pair_a, __m256i pair_b, __m256i two) {
    return _mm256_srai_epi16(_mm256_add_epi16(_mm256_add_epi16(pair_a, pair_b), two), 2);
}

// Byte SADs of candidate rows a and b against the current row (packed twice in cc): 64-bit lanes
// 0 and 2 hold a's, 1 and 3 b's.
inline __m256i sad_pair(__m256i acc, __m256i a, __m256i b, __m256i cc) {
    return _mm256_add_epi64(acc, _mm256_sad_epu8(_mm256_packus_epi16(a, b), cc));
}
inline int32_t first_of(__m256i acc) {
    return int32_t(_mm256_extract_epi64(acc, 0) + _mm256_extract_epi64(acc, 2));
}
inline int32_t second_of(__m256i acc) {
    return int32_t(_mm256_extract_epi64(acc, 1) + _mm256_extract_epi64(acc, 3));
}

// One reference row: the row itself and its two horizontal pair sums (only those whose side
// exists are read).
template <bool left, bool right>
struct Row {
    __m256i f, hl, hr;
    explicit Row(const int16_t *p) {
        f = ld(p);
        hl = left ? _mm256_add_epi16(ld(p - 1), f) : f;
        hr = right ? _mm256_add_epi16(f, ld(p + 1)) : f;
    }
};

// With Split, first_half also receives the sums over rows 0 .. rows / 2 - 1.
template <uint32_t sides, bool Split>
void scores(const int16_t *cur, const int16_t *F, int32_t rows, int32_t ls, int32_t pw, int32_t *sad,
            int32_t *first_half) {
    constexpr bool up = sides & 1, down = sides & 2, left = sides & 4, right = sides & 8;
    const __m256i one = _mm256_set1_epi16(1), two = _mm256_set1_epi16(2);
    const ptrdiff_t line = ptrdiff_t(ls) * pw;
    // a: 4 and 3; b: 5 and 7; c: 6 and 8; d: 0 and 1; e: 2.
    __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a, e = a;
    // The candidates between row k - 1 and row k (above the output row): 1, 0 and 2.
    __m256i v_up = a, d_ul = a, d_ur = a;
    auto store = [&](int32_t *out) {
        out[4] = first_of(a);
        if constexpr (left) out[3] = second_of(a);
        if constexpr (right) out[5] = first_of(b);
        if constexpr (down) out[7] = second_of(b);
        if constexpr (down && left) out[6] = first_of(c);
        if constexpr (down && right) out[8] = second_of(c);
        if constexpr (up && left) out[0] = first_of(d);
        if constexpr (up) out[1] = second_of(d);
        if constexpr (up && right) out[2] = first_of(e);
    };
    Row<left, right> row(F);
    if constexpr (up) {
        const Row<left, right> above(F - line);
        v_up = avg2(above.f, row.f, one);
        d_ul = avg4(above.hl, row.hl, two);
        d_ur = avg4(above.hr, row.hr, two);
    }
    for (int32_t k = 0; k < rows; ++k) {
        const __m256i cr = ld(cur + k * line);
        const __m256i cc = _mm256_packus_epi16(cr, cr);
        const __m256i h_l = left ? half(row.hl, one) : cr;
        const __m256i h_r = right ? half(row.hr, one) : cr;
        a = sad_pair(a, row.f, h_l, cc);
        if constexpr (up) d = sad_pair(d, left ? d_ul : cr, v_up, cc);
        if constexpr (up && right) e = sad_pair(e, d_ur, cr, cc);
        // The row below: inside the block, or the one below it where the candidates below exist.
        if (down || k + 1 < rows) {
            const Row<left, right> below(F + (k + 1) * line);
            if constexpr (up || down) {
                const __m256i v = avg2(row.f, below.f, one);
                const __m256i dl = left ? avg4(row.hl, below.hl, two) : cr;
                const __m256i dr = right ? avg4(row.hr, below.hr, two) : cr;
                if constexpr (down) {
                    b = sad_pair(b, h_r, v, cc);
                    c = sad_pair(c, dl, dr, cc);
                }
                v_up = v, d_ul = dl, d_ur = dr;
            }
            row = below;
        }
        if constexpr (!down) b = sad_pair(b, h_r, cr, cc);
        if constexpr (Split)
            if (k == rows / 2 - 1) store(first_half);
    }
    store(sad);
}

}  // namespace

void halfpel_scores16_avx2(const int16_t *cur, const int16_t *F, int32_t rows, int32_t ls, int32_t pw,
                           uint32_t sides, int32_t *sad) {
    using Fn = void (*)(const int16_t *, const int16_t *, int32_t, int32_t, int32_t, int32_t *, int32_t *);
    static constexpr Fn table[16] = {
        scores<0, false>,  scores<1, false>,  scores<2, false>,  scores<3, false>,  scores<4, false>,  scores<5, false>,
        scores<6, false>,  scores<7, false>,  scores<8, false>,  scores<9, false>,  scores<10, false>, scores<11, false>,
        scores<12, false>, scores<13, false>, scores<14, false>, scores<15, false>};
    table[sides & 15](cur, F, rows, ls, pw, sad, nullptr);
    _mm256_zeroupper();
}

void halfpel_scores16_split_avx2(const int16_t *cur, const int16_t *F, int32_t rows, int32_t ls, int32_t pw,
                                 uint32_t sides, int32_t *sad, int32_t *first_half) {
    using Fn = void (*)(const int16_t *, const int16_t *, int32_t, int32_t, int32_t, int32_t *, int32_t *);
    static constexpr Fn table[16] = {
        scores<0, true>,  scores<1, true>,  scores<2, true>,  scores<3, true>,  scores<4, true>,  scores<5, true>,
        scores<6, true>,  scores<7, true>,  scores<8, true>,  scores<9, true>,  scores<10, true>, scores<11, true>,
        scores<12, true>, scores<13, true>, scores<14, true>, scores<15, true>};
    table[sides & 15](cur, F, rows, ls, pw, sad, first_half);
    _mm256_zeroupper();
}

void halfpel_form16_avx2(const int16_t *F, int32_t rows, int32_t ls, int32_t pw, int32_t i, int16_t *pred) {
    const ptrdiff_t line = ptrdiff_t(ls) * pw;
    const int32_t vy = i / 3 - 1, vx = i % 3 - 1;
    const int16_t *p = F + (vy < 0 ? -line : 0) + (vx < 0 ? -1 : 0);
    // The second operand of a horizontal and of a vertical average.
    const ptrdiff_t across = vx != 0 ? 1 : 0, down = vy != 0 ? line : 0;
    __m256i *out = reinterpret_cast<__m256i *>(pred);
    const __m256i one = _mm256_set1_epi16(1), two = _mm256_set1_epi16(2);
    if (vx == 0 && vy == 0) {
        for (int32_t k = 0; k < rows; ++k) _mm256_storeu_si256(out + k, ld(p + k * line));
    } else if (vx == 0 || vy == 0) {
        const ptrdiff_t second = across + down;
        for (int32_t k = 0; k < rows; ++k) {
            const int16_t *r = p + k * line;
            _mm256_storeu_si256(out + k, avg2(ld(r), ld(r + second), one));
        }
    } else {
        for (int32_t k = 0; k < rows; ++k) {
            const int16_t *r = p + k * line;
            const __m256i upper = _mm256_add_epi16(ld(r), ld(r + 1)), lower = _mm256_add_epi16(ld(r + line), ld(r + line + 1));
            _mm256_storeu_si256(out + k, avg4(upper, lower, two));
        }
    }
    _mm256_zeroupper();
}

}  // namespace kernels::simd
