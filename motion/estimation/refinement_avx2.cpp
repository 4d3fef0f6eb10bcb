// AVX2 form of the refinement. A line pair's 16 visited samples fill the 16 lanes of one
// register in visit order (the even columns of the first line left to right, then the odd
// columns of the second right to left). Gradients and their reciprocal steps do not depend
// on the displacement and are formed once per line pair. While the displacement stays the
// same, every sample's error, step and evaluation follow from it at once, so the walk
// advances to the first sample that moves the displacement or matches exactly, takes the
// smallest error of the samples before it, applies that sample as the reference does, and
// goes on from the next one with the new displacement. Blocks on the picture's outer lines
// or columns, and samples whose reference lines would leave the picture, take the
// reference's steps.
#include <immintrin.h>

#include "motion/estimation/refinement.h"
#include "motion/estimation/refinement_internal.h"

namespace {

// Lanes 0-7: samples 0, 2, ..., 14 of `first`; lanes 8-15: samples 15, 13, ..., 1 of `second`.
inline __m256i visit_order(__m256i first, __m256i second) {
    const __m256i even_low = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1,  //
                                              0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i odd_reversed_high = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 14, 15, 10, 11, 6, 7, 2, 3,  //
                                                       -1, -1, -1, -1, -1, -1, -1, -1, 14, 15, 10, 11, 6, 7, 2, 3);
    // Quadwords: first's evens 0-6, second's odds 7-1, first's evens 8-14, second's odds 15-9.
    const __m256i v = _mm256_or_si256(_mm256_shuffle_epi8(first, even_low), _mm256_shuffle_epi8(second, odd_reversed_high));
    return _mm256_permute4x64_epi64(v, 0x78);  // quadwords 0, 2, 3, 1
}

inline __m256i load16(const int16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

// 16 x fme_gradient_reciprocals[g] for gradient magnitudes g of 0..255: round(1024 / g) is
// (floor(2048 / g) + 1) >> 1, and the single-precision quotient of 2048 / g lies too near
// 2048 / g to cross an integer (the table test checks every g).
inline __m256i reciprocal_steps(__m256i magnitude) {
    const __m256 num = _mm256_set1_ps(2048.0f);
    auto half = [&](__m128i g16) {
        const __m256i g = _mm256_cvtepi16_epi32(g16);
        const __m256i gs = _mm256_max_epi32(g, _mm256_set1_epi32(1));
        const __m256i q = _mm256_cvttps_epi32(_mm256_div_ps(num, _mm256_cvtepi32_ps(gs)));
        __m256i t = _mm256_srli_epi32(_mm256_add_epi32(q, _mm256_set1_epi32(1)), 1);
        const __m256i live = _mm256_and_si256(_mm256_cmpgt_epi32(g, _mm256_set1_epi32(2)),
                                              _mm256_cmpgt_epi32(_mm256_set1_epi32(255), g));
        return _mm256_slli_epi32(_mm256_and_si256(t, live), 4);
    };
    const __m256i lo = half(_mm256_castsi256_si128(magnitude));
    const __m256i hi = half(_mm256_extracti128_si256(magnitude, 1));
    return _mm256_permute4x64_epi64(_mm256_packs_epi32(lo, hi), 0xD8);
}

// Visit lane i of the line pair at py: its sample position.
inline int32_t lane_x(int32_t x, int32_t i) { return i < 8 ? x + 2 * i : x + 15 - 2 * (i - 8); }
inline int32_t lane_y(int32_t py, int32_t i) { return i < 8 ? py : py + 1; }

}  // namespace

FmeVector fme_refine_avx2(int16_t* const* cur, int16_t* const* ref, int32_t x, int32_t y, int32_t block_height,
                          int32_t block_width, int32_t height, int32_t width, int32_t search_area,
                          FmeVector start) {
    // Every visited sample off the outer border, and its gradient neighbours inside the picture.
    if (block_width != 16 || x < 1 || x + 17 > width || y < 1 || y + block_height + 1 > height)
        return fme_refine_c(cur, ref, x, y, block_height, block_width, height, width, search_area, start);
    const bool clamp = search_area > 0 && search_area <= 32767;
    const __m256i area_hi = _mm256_set1_epi16(static_cast<int16_t>(clamp ? search_area : 32767));
    const __m256i area_lo = _mm256_set1_epi16(static_cast<int16_t>(clamp ? -search_area : -32768));
    const __m256i lane_index = _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m256i all = _mm256_set1_epi16(-1);
    fme::RefineState s;
    alignas(32) int16_t next_dx[16], next_dy[16];
    for (int32_t py = y; py <= y + block_height - 2; py += 2) {
        const int16_t* c0 = cur[py] + x;
        const int16_t* c1 = cur[py + 1] + x;
        const __m256i c = visit_order(load16(c0), load16(c1));
        const __m256i gx = visit_order(_mm256_sub_epi16(load16(c0 - 1), load16(c0 + 1)),
                                       _mm256_sub_epi16(load16(c1 - 1), load16(c1 + 1)));
        const __m256i gy = visit_order(_mm256_sub_epi16(load16(cur[py - 1] + x), load16(c1)),
                                       _mm256_sub_epi16(load16(c0), load16(cur[py + 2] + x)));
        const __m256i tx = reciprocal_steps(_mm256_abs_epi16(gx));
        const __m256i ty = reciprocal_steps(_mm256_abs_epi16(gy));
        int16_t dy = start.dy, dx = start.dx;
        int32_t i = 0;
        while (i < 16) {
            const int32_t rx = x + dx, ry = py + dy;
            if (rx < 0 || rx + 16 > width || ry < 0 || ry + 2 > height) {
                // Reference lines leave the picture: the rest of the pair sample by sample.
                for (; i < 16 && !s.exact; ++i)
                    fme::visit(cur, ref, width, height, search_area, lane_x(x, i), lane_y(py, i), dy, dx, s);
                break;
            }
            const __m256i r = visit_order(load16(ref[ry] + rx), load16(ref[ry + 1] + rx));
            const __m256i e = _mm256_sub_epi16(r, c);
            const __m256i ae = _mm256_abs_epi16(e);
            const __m256i vdx = _mm256_set1_epi16(dx), vdy = _mm256_set1_epi16(dy);
            // (T * |e| + 1024) >> 11 = (16 T * |e| + 2^14) >> 15, signed by e and by the gradient.
            __m256i ndx = _mm256_add_epi16(vdx, _mm256_sign_epi16(_mm256_sign_epi16(_mm256_mulhrs_epi16(tx, ae), e), gx));
            __m256i ndy = _mm256_add_epi16(vdy, _mm256_sign_epi16(_mm256_sign_epi16(_mm256_mulhrs_epi16(ty, ae), e), gy));
            if (clamp) {
                ndx = _mm256_max_epi16(_mm256_min_epi16(ndx, area_hi), area_lo);
                ndy = _mm256_max_epi16(_mm256_min_epi16(ndy, area_hi), area_lo);
            }
            const __m256i zero_error = _mm256_cmpeq_epi16(e, _mm256_setzero_si256());
            const __m256i moved = _mm256_andnot_si256(
                zero_error, _mm256_xor_si256(_mm256_and_si256(_mm256_cmpeq_epi16(ndx, vdx), _mm256_cmpeq_epi16(ndy, vdy)), all));
            const __m256i from_i = _mm256_cmpgt_epi16(lane_index, _mm256_set1_epi16(static_cast<int16_t>(i - 1)));
            const uint32_t zeros = uint32_t(_mm256_movemask_epi8(zero_error));
            const uint32_t events =
                uint32_t(_mm256_movemask_epi8(_mm256_and_si256(_mm256_or_si256(moved, zero_error), from_i)));
            const int32_t k = events ? int32_t(__builtin_ctz(events)) / 2 : 16;
            if (k > i) {
                // Samples i .. k-1 keep the displacement; their errors are evaluated at it.
                const __m256i in_span =
                    _mm256_and_si256(from_i, _mm256_cmpgt_epi16(_mm256_set1_epi16(static_cast<int16_t>(k)), lane_index));
                const __m256i masked = _mm256_or_si256(ae, _mm256_andnot_si256(in_span, all));
                const __m128i m8 = _mm_min_epu16(_mm256_castsi256_si128(masked), _mm256_extracti128_si256(masked, 1));
                const int32_t m = _mm_cvtsi128_si32(_mm_minpos_epu16(m8)) & 0xFFFF;
                if (m < s.e_best) {
                    s.e_best = m;
                    s.r = FmeVector{dy, dx};
                }
            }
            if (k == 16) break;
            if ((zeros >> (2 * k)) & 1) return FmeVector{dy, dx};  // an exact match at this displacement
            // Sample k moves the displacement; then its error at the new one.
            _mm256_store_si256(reinterpret_cast<__m256i*>(next_dx), ndx);
            _mm256_store_si256(reinterpret_cast<__m256i*>(next_dy), ndy);
            dx = next_dx[k];
            dy = next_dy[k];
            const int32_t px = lane_x(x, k), qy = lane_y(py, k);
            const int32_t ex = px + dx, ey = qy + dy;
            if (ex >= 0 && ex < width && ey >= 0 && ey < height) {
                const int32_t e2 = int32_t(ref[ey][ex]) - cur[qy][px];
                if (e2 == 0) return FmeVector{dy, dx};
                if (std::abs(e2) < s.e_best) {
                    s.e_best = std::abs(e2);
                    s.r = FmeVector{dy, dx};
                }
            }
            i = k + 1;
        }
        if (s.exact) return s.r;
    }
    return s.r;
}
