// Whole-sample search centres from the zero vector and the neighbours' vectors.
#include "motion/compensation/centre_search.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "kernels/kernels.h"

namespace {

constexpr int32_t kFieldOffsets[4][2] = {{0, 0}, {1, 0}, {0, 1}, {-1, 1}};

// The kernel path ignores the limit, while the loop may return a partial sum, so the result is
// good only for a comparison with that same limit.
int32_t block_sad(const int16_t* cur, const int16_t* ref, int32_t width, int32_t cur_line, int32_t ref_line,
                  int32_t step, int32_t rows, int32_t x0, int32_t rx, int32_t limit) {
    // A sum that stops early at the limit and the whole sum decide alike (neither is below it).
    if (motion_kernel_table.sad16 && rows <= 64)
        return motion_kernel_table.sad16(cur + size_t(cur_line) * size_t(width) + x0,
                                         ref + size_t(ref_line) * size_t(width) + rx, rows, step * width);
    int32_t s = 0;
    for (int32_t i = 0; i < rows && s < limit; ++i) {
        // The line must not be negative, since size_t would wrap it to a huge offset; inside()
        // rules that out for the reference.
        const int16_t* a = cur + size_t(cur_line + step * i) * size_t(width) + x0;
        const int16_t* b = ref + size_t(ref_line + step * i) * size_t(width) + rx;
        for (int32_t j = 0; j < 16; ++j) s += std::abs(a[j] - b[j]);
    }
    return s;
}

}  // namespace

void choose_centre(const int16_t* cur, const int16_t* ref, int32_t height, int32_t width, int32_t y0, int32_t x0,
                   int32_t mode, int32_t r, int32_t c, int32_t range_v, int32_t range_h, const int16_t (*candidates)[2],
                   int32_t candidate_count, int32_t radius, int16_t out[2]) {
    const int32_t step = mode == 2 ? 2 : 1;
    const int32_t rows = mode == 2 ? 8 : 16;
    const int32_t cur_line = y0 + (mode == 2 ? c : 0);
    auto inside = [&](int32_t dy, int32_t dx) {
        // The upper bounds are exclusive: a range of 8 admits -8 to 7. In mode 2, dy counts field
        // lines.
        if (dy < -range_v || dy > range_v - 1 || dx < -range_h || dx > range_h - 1) return false;
        // In mode 2 with y0 = 16, c = 1, r = -1 and dy = -8, first is 17 - 16 - 1 = 0 and last is
        // 14.
        const int32_t first = cur_line + step * dy + (mode == 2 ? r : 0);
        const int32_t last = first + step * (rows - 1);
        return first >= 0 && last <= height - 1 && x0 + dx >= 0 && x0 + dx + 16 <= width;
    };
    // The zero vector is also the result when no position passes inside(), as with a vertical
    // range of 0.
    int32_t best = INT32_MAX, by = 0, bx = 0;
    auto visit = [&](int32_t dy, int32_t dx) {
        if (!inside(dy, dx)) return;
        const int32_t ref_line = cur_line + step * dy + (mode == 2 ? r : 0);
        const int32_t s = block_sad(cur, ref, width, cur_line, ref_line, step, rows, x0, x0 + dx, best);
        // A tie keeps the earlier position, so zero wins over an equal match, and positions
        // repeated by overlapping windows change nothing.
        if (s < best) {
            best = s;
            by = dy;
            bx = dx;
        }
    };
    visit(0, 0);
    for (int32_t k = 0; k < candidate_count; ++k) {
        const int32_t cy = candidates[k][0], cx = candidates[k][1];
        for (int32_t dy = -radius; dy <= radius; ++dy)
            for (int32_t dx = -radius; dx <= radius; ++dx) visit(cy + dy, cx + dx);
    }
    out[0] = int16_t(by);
    out[1] = int16_t(bx);
}

// Macroblocks must come in raster order within a picture, because the left and upper entries read
// here are results of earlier calls. Unusable input returns without writing.
void search_frame_centres(const CentreSearchInput& in) {
    if (!in.cur_y || !in.fwd_y || !in.vector_field || in.width < 16 || in.height < 16) return;
    const int32_t mb_cols = in.width / 16;
    const int32_t count = mb_cols * (in.height / 16);
    const int32_t a = in.mb_address;
    if (a < 0 || a >= count) return;
    // With 4 columns, address 6 gives y0 = 16 and x0 = 32.
    const int32_t y0 = 16 * (a / mb_cols), x0 = 16 * (a % mb_cols);
    auto entry = [&](int32_t plane, int32_t mb) { return in.vector_field + 2 * (size_t(plane) * size_t(count) + size_t(mb)); };
    auto plane_search = [&](int32_t plane, const int16_t* ref, int32_t mode, int32_t r, int32_t c, int32_t rv,
                            int32_t rh) {
        int16_t cand[2][2];
        int32_t n = 0;
        // Without this test, a - 1 at the start of a row would be the last macroblock of the row
        // above.
        if (x0 > 0) {
            const int16_t* e = entry(plane, a - 1);
            cand[n][0] = e[0];
            cand[n][1] = e[1];
            ++n;
        }
        if (y0 > 0) {
            const int16_t* e = entry(plane, a - mb_cols);
            cand[n][0] = e[0];
            cand[n][1] = e[1];
            ++n;
        }
        // The first macroblock of a picture has no neighbour: a wider look around zero.
        const int32_t radius = n == 0 ? 4 : 2;
        if (n == 0) {
            cand[0][0] = cand[0][1] = 0;
            n = 1;
        }
        choose_centre(in.cur_y, ref, in.height, in.width, y0, x0, mode, r, c, rv, rh, cand, n, radius,
                      entry(plane, a));
    };
    auto direction = [&](int32_t first_plane, const int16_t* ref, int32_t rv, int32_t rh) {
        plane_search(first_plane + 4, ref, 1, 0, 0, rv, rh);
        // One field line spans two picture lines, so half the vertical range covers the same
        // distance.
        if (in.field_planes)
            for (int32_t k = 0; k < 4; ++k)
                plane_search(first_plane + k, ref, 2, kFieldOffsets[k][0], kFieldOffsets[k][1], rv / 2, rh);
    };
    direction(0, in.fwd_y, in.fwd_range_v, in.fwd_range_h);
    if (in.bwd_y) direction(5, in.bwd_y, in.bwd_range_v, in.bwd_range_h);
}
