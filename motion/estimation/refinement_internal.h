// One visited sample of the refinement, shared by the reference and by the accelerated
// forms for the samples they do not cover.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "motion/estimation/fast_estimator.h"

namespace fme {

struct RefineState {
    int32_t e_best = 255;  // smallest |error| seen
    FmeVector r{0, 0};     // the displacement where it was seen
    bool exact = false;    // an error of 0: the walk ends
};

inline int16_t step_toward(int16_t d, int32_t e, int32_t g) {
    if (g == 0) return d;
    const int32_t ag = g < 0 ? -g : g;
    const int32_t ae = e < 0 ? -e : e;
    const int32_t step = (fme_gradient_reciprocals[ag > 255 ? 255 : ag] * ae + 1024) >> 11;
    const bool positive = (e > 0) == (g > 0);
    return static_cast<int16_t>(positive ? d + step : d - step);
}

inline int16_t clamp_area(int16_t v, int32_t area) {
    if (area <= 0) return v;
    if (v > area) return static_cast<int16_t>(area);
    if (v < -area) return static_cast<int16_t>(-area);
    return v;
}

// Sample (px, py) with the running displacement (dy, dx): an update step where the
// reference sample lies inside the picture and (px, py) is off its outer border, then the
// evaluation of the error at the displacement that results.
inline void visit(int16_t* const* cur, int16_t* const* ref, int32_t width, int32_t height, int32_t search_area,
                  int32_t px, int32_t py, int16_t& dy, int16_t& dx, RefineState& s) {
    int32_t rx = px + dx, ry = py + dy;
    if (rx >= 0 && rx < width && ry >= 0 && ry < height && px > 0 && px < width - 1 && py > 0 && py < height - 1) {
        const int16_t* line = cur[py];
        const int32_t gx = static_cast<int16_t>(line[px - 1] - line[px + 1]);
        const int32_t gy = static_cast<int16_t>(cur[py - 1][px] - cur[py + 1][px]);
        const int32_t e = int32_t(ref[ry][rx]) - line[px];
        if (e != 0) {
            dx = clamp_area(step_toward(dx, e, gx), search_area);
            dy = clamp_area(step_toward(dy, e, gy), search_area);
        }
        rx = px + dx;
        ry = py + dy;
    }
    if (rx >= 0 && rx < width && ry >= 0 && ry < height) {
        const int32_t e = int32_t(ref[ry][rx]) - cur[py][px];
        if (e == 0) {
            s.r = FmeVector{dy, dx};
            s.exact = true;
        } else if (std::abs(e) < s.e_best) {
            s.e_best = std::abs(e);
            s.r = FmeVector{dy, dx};
        }
    }
}

}  // namespace fme
