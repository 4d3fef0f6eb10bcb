// AVX2 form of the refinement. A line pair's 16 visited samples fill the 16 lanes of one
// register (the even columns of the first line, the odd columns of the second; the lanes
// are not in visit order, the masks are reordered instead). Gradients, their reciprocal
// steps and the outer-border lanes do not depend on the displacement and are formed once
// per line pair. While the displacement stays the same, every sample's error, step and
// evaluation follow from it at once, so the walk advances to the first sample (in visit
// order) that moves the displacement or matches exactly, takes the smallest error of the
// samples before it, applies that sample as the reference does, and goes on from the next
// one with the new displacement. Samples whose reference lines would leave the picture
// take the reference's steps one by one.
#include <immintrin.h>

#include "motion/estimation/refinement.h"
#include "motion/estimation/refinement_internal.h"

namespace {

// Register lanes (quadwords): samples 0, 2, 4, 6 of `first`; 7, 5, 3, 1 of `second`; 8, 10,
// 12, 14 of `first`; 15, 13, 11, 9 of `second`. In visit order the quadwords are 0, 2, 3, 1.
inline __m256i pair_lanes(__m256i first, __m256i second) {
    const __m256i even_low = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1,  //
                                              0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i odd_reversed_high = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 14, 15, 10, 11, 6, 7, 2, 3,  //
                                                       -1, -1, -1, -1, -1, -1, -1, -1, 14, 15, 10, 11, 6, 7, 2, 3);
    return _mm256_or_si256(_mm256_shuffle_epi8(first, even_low), _mm256_shuffle_epi8(second, odd_reversed_high));
}
// Visit index of each register lane.
inline __m256i visit_index() { return _mm256_setr_epi16(0, 1, 2, 3, 12, 13, 14, 15, 4, 5, 6, 7, 8, 9, 10, 11); }
// A movemask of register lanes (two bits a lane), and the lanes themselves, in visit order.
inline uint32_t in_visit_order(uint32_t m) { return (m & 0xFFu) | ((m >> 8) & 0xFFFF00u) | ((m & 0xFF00u) << 16); }
inline __m256i in_visit_order(__m256i v) { return _mm256_permute4x64_epi64(v, 0x78); }

inline __m256i load16(const int16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
// Samples -1 .. 14 and 1 .. 16 of a line from its samples 0 .. 15 (the missing one is zero).
inline __m256i shifted_right(__m256i v) { return _mm256_alignr_epi8(v, _mm256_permute2x128_si256(v, v, 0x08), 14); }
inline __m256i shifted_left(__m256i v) { return _mm256_alignr_epi8(_mm256_permute2x128_si256(v, v, 0x81), v, 2); }

// 16 x fme_gradient_reciprocals[g] for gradient magnitudes g of 0..255: round(1024 / g) is
// (floor(2048 / g) + 1) >> 1, and the single-precision quotient of 2048 / g lies too near
// 2048 / g to cross an integer (the refinement test meets every g).
inline __m256i reciprocal_steps(__m256i magnitude) {
    const __m256 num = _mm256_set1_ps(2048.0f);
    auto half = [&](__m128i g16) {
        const __m256i g = _mm256_cvtepi16_epi32(g16);
        const __m256i gs = _mm256_max_epi32(g, _mm256_set1_epi32(1));
        const __m256i q = _mm256_cvttps_epi32(_mm256_div_ps(num, _mm256_cvtepi32_ps(gs)));
        const __m256i t = _mm256_srli_epi32(_mm256_add_epi32(q, _mm256_set1_epi32(1)), 1);
        const __m256i live = _mm256_and_si256(_mm256_cmpgt_epi32(g, _mm256_set1_epi32(2)),
                                              _mm256_cmpgt_epi32(_mm256_set1_epi32(255), g));
        return _mm256_slli_epi32(_mm256_and_si256(t, live), 4);
    };
    const __m256i lo = half(_mm256_castsi256_si128(magnitude));
    const __m256i hi = half(_mm256_extracti128_si256(magnitude, 1));
    return _mm256_permute4x64_epi64(_mm256_packs_epi32(lo, hi), 0xD8);
}

// Sample position of visit index i in the line pair at py.
inline int32_t visit_x(int32_t x, int32_t i) { return i < 8 ? x + 2 * i : x + 15 - 2 * (i - 8); }
inline int32_t visit_y(int32_t py, int32_t i) { return i < 8 ? py : py + 1; }

}  // namespace

FmeVector fme_refine_avx2(int16_t* const* cur, int16_t* const* ref, int32_t x, int32_t y, int32_t block_height,
                          int32_t block_width, int32_t height, int32_t width, int32_t search_area,
                          FmeVector start, FmeVector* upper_half) {
    if (block_width != 16 || x < 0 || x + 16 > width || y < 0 || y + block_height > height)
        return fme_refine_c(cur, ref, x, y, block_height, block_width, height, width, search_area, start,
                            upper_half);
    const bool clamp = search_area > 0 && search_area <= 32767;
    const __m256i area_hi = _mm256_set1_epi16(static_cast<int16_t>(clamp ? search_area : 32767));
    const __m256i area_lo = _mm256_set1_epi16(static_cast<int16_t>(clamp ? -search_area : -32768));
    const __m256i zero = _mm256_setzero_si256();
    const __m256i all = _mm256_set1_epi16(-1);
    const __m256i visit = visit_index();
    const bool left_edge = x == 0, right_edge = x + 16 == width;
    // Lanes of the outer columns (no update step there); none away from the left and right edges.
    const __m256i border_columns = _mm256_or_si256(
        left_edge ? pair_lanes(_mm256_setr_epi16(-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), zero) : zero,
        right_edge ? pair_lanes(zero, _mm256_setr_epi16(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1)) : zero);
    const __m256i first_line = pair_lanes(all, zero), second_line = pair_lanes(zero, all);
    fme::RefineState s;
    alignas(32) int16_t next_dx[16], next_dy[16];
    const int32_t half_last = y + block_height / 2 - 2;  // the upper half's last line pair
    if (upper_half && half_last < y) *upper_half = s.r;
    for (int32_t py = y; py <= y + block_height - 2; py += 2) {
        // The walk so far is the upper half's when it leaves the half's last line pair.
        auto pair_done = [&] {
            if (upper_half && py <= half_last && (s.exact || py + 2 > half_last)) *upper_half = s.r;
        };
        const int16_t* c0 = cur[py] + x;
        const int16_t* c1 = cur[py + 1] + x;
        const __m256i l0 = load16(c0), l1 = load16(c1);
        const __m256i c = pair_lanes(l0, l1);
        // Horizontal neighbours: loaded, or shifted in from the line where it ends at an edge
        // (the outer lanes have no step, so the shifted-in zero is never used).
        const __m256i left0 = left_edge ? shifted_right(l0) : load16(c0 - 1);
        const __m256i left1 = left_edge ? shifted_right(l1) : load16(c1 - 1);
        const __m256i right0 = right_edge ? shifted_left(l0) : load16(c0 + 1);
        const __m256i right1 = right_edge ? shifted_left(l1) : load16(c1 + 1);
        const __m256i gx = pair_lanes(_mm256_sub_epi16(left0, right0), _mm256_sub_epi16(left1, right1));
        // Vertical neighbours; on the top and bottom lines (outer lanes) any line serves.
        const __m256i above = py > 0 ? load16(cur[py - 1] + x) : l0;
        const __m256i below = py + 2 < height ? load16(cur[py + 2] + x) : l1;
        const __m256i gy = pair_lanes(_mm256_sub_epi16(above, l1), _mm256_sub_epi16(l0, below));
        __m256i border = border_columns;
        if (py == 0) border = _mm256_or_si256(border, first_line);
        if (py + 1 == height - 1) border = _mm256_or_si256(border, second_line);
        const __m256i tx = reciprocal_steps(_mm256_abs_epi16(gx));
        const __m256i ty = reciprocal_steps(_mm256_abs_epi16(gy));
        int16_t dy = start.dy, dx = start.dx;
        int32_t i = 0;
        while (i < 16) {
            const int32_t rx = x + dx, ry = py + dy;
            if (rx < 0 || rx + 16 > width || ry < 0 || ry + 2 > height) {
                // Reference lines leave the picture: the rest of the pair sample by sample.
                for (; i < 16 && !s.exact; ++i)
                    fme::visit(cur, ref, width, height, search_area, visit_x(x, i), visit_y(py, i), dy, dx, s);
                break;
            }
            const __m256i e = _mm256_sub_epi16(pair_lanes(load16(ref[ry] + rx), load16(ref[ry + 1] + rx)), c);
            const __m256i ae = _mm256_abs_epi16(e);
            const __m256i vdx = _mm256_set1_epi16(dx), vdy = _mm256_set1_epi16(dy);
            // (T * |e| + 1024) >> 11 = (16 T * |e| + 2^14) >> 15, with the sign of e times that of
            // the gradient.
            __m256i ndx = _mm256_add_epi16(vdx, _mm256_sign_epi16(_mm256_mulhrs_epi16(tx, ae), _mm256_sign_epi16(e, gx)));
            __m256i ndy = _mm256_add_epi16(vdy, _mm256_sign_epi16(_mm256_mulhrs_epi16(ty, ae), _mm256_sign_epi16(e, gy)));
            if (clamp) {
                ndx = _mm256_max_epi16(_mm256_min_epi16(ndx, area_hi), area_lo);
                ndy = _mm256_max_epi16(_mm256_min_epi16(ndy, area_hi), area_lo);
            }
            const __m256i exact = _mm256_cmpeq_epi16(e, zero);
            // Lanes that neither move the displacement nor match exactly.
            const __m256i calm = _mm256_andnot_si256(
                exact, _mm256_or_si256(border, _mm256_and_si256(_mm256_cmpeq_epi16(ndx, vdx), _mm256_cmpeq_epi16(ndy, vdy))));
            const uint32_t events = ~in_visit_order(uint32_t(_mm256_movemask_epi8(calm))) & (0xFFFFFFFFu << (2 * i));
            const int32_t k = events ? int32_t(__builtin_ctz(events)) / 2 : 16;
            {
                // Samples i .. k-1 keep the displacement; their errors are evaluated at it (an empty
                // span gives 0xFFFF, above every error).
                const __m256i outside = _mm256_or_si256(_mm256_cmpgt_epi16(_mm256_set1_epi16(int16_t(i)), visit),
                                                        _mm256_cmpgt_epi16(visit, _mm256_set1_epi16(int16_t(k - 1))));
                const __m256i masked = _mm256_or_si256(ae, outside);
                const __m128i m8 = _mm_min_epu16(_mm256_castsi256_si128(masked), _mm256_extracti128_si256(masked, 1));
                const int32_t m = _mm_cvtsi128_si32(_mm_minpos_epu16(m8)) & 0xFFFF;
                const bool better = m < s.e_best;
                const FmeVector here{dy, dx};
                s.e_best = better ? m : s.e_best;
                s.r = better ? here : s.r;
            }
            if (k == 16) break;
            if ((in_visit_order(uint32_t(_mm256_movemask_epi8(exact))) >> (2 * k)) & 1) {
                s.r = FmeVector{dy, dx};
                s.exact = true;
                break;
            }
            // Sample k moves the displacement; then its error at the new one.
            _mm256_store_si256(reinterpret_cast<__m256i*>(next_dx), in_visit_order(ndx));
            _mm256_store_si256(reinterpret_cast<__m256i*>(next_dy), in_visit_order(ndy));
            dx = next_dx[k];
            dy = next_dy[k];
            const int32_t px = visit_x(x, k), qy = visit_y(py, k);
            const int32_t ex = px + dx, ey = qy + dy;
            if (ex >= 0 && ex < width && ey >= 0 && ey < height) {
                const int32_t e2 = int32_t(ref[ey][ex]) - cur[qy][px];
                if (e2 == 0) {
                    s.r = FmeVector{dy, dx};
                    s.exact = true;
                    break;
                }
                if (std::abs(e2) < s.e_best) {
                    s.e_best = std::abs(e2);
                    s.r = FmeVector{dy, dx};
                }
            }
            i = k + 1;
        }
        pair_done();
        if (s.exact) return s.r;
    }
    return s.r;
}

void fme_reciprocal_steps_avx2(const int16_t* magnitudes, int16_t* steps) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(steps), reciprocal_steps(load16(magnitudes)));
}
