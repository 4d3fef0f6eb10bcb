// The refinement's reference form and the estimator's kernel slots.
#include "motion/estimation/refinement.h"

#include "foundation/cpu.h"
#include "motion/estimation/refinement_internal.h"

// The plain kernel carries one RefineState through all line pairs, so the best displacement
// outlives each pair's restart; the selector returns this kernel or the AVX2 one.
FmeVector fme_refine_c(int16_t* const* cur, int16_t* const* ref, int32_t x, int32_t y, int32_t block_height,
                       int32_t block_width, int32_t height, int32_t width, int32_t search_area, FmeVector start,
                       FmeVector* upper_half) {
    fme::RefineState s;
    const int32_t half_last = y + block_height / 2 - 2;  // the upper half's last line pair
    // Blocks under 4 lines have no pair in the upper half, so the initial state is reported.
    if (upper_half && half_last < y) *upper_half = s.r;
    for (int32_t py = y; py <= y + block_height - 2 && !s.exact; py += 2) {
        int16_t dy = start.dy, dx = start.dx;
        for (int32_t px = x; px <= x + block_width - 2 && !s.exact; px += 2)
            fme::visit(cur, ref, width, height, search_area, px, py, dy, dx, s);
        for (int32_t px = x + block_width - 1; px >= x + 1 && !s.exact; px -= 2)
            fme::visit(cur, ref, width, height, search_area, px, py + 1, dy, dx, s);
        // An exact match ends the walk early, so the result must be stored then too. For 8 lines
        // at y = 0, half_last is 2.
        if (upper_half && py <= half_last && (s.exact || py + 2 > half_last)) *upper_half = s.r;
    }
    return s.r;
}

FmeKernels fme_kernels_for_mode(int32_t cpu_mode) {
    FmeKernels k{&fme_refine_c};
    if (cpu_mode == 0) return k;
    // A nonzero mode without AVX2 support keeps the plain kernel.
    if (cpu_simd_support() & CPU_SIMD_AVX2) k.refine = &fme_refine_avx2;
    return k;
}
