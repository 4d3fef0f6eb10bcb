// Vector costs, prediction errors, chroma vectors, prediction forming, half-pel
// refinement and the frame-picture dual-prime search.
#include "motion/compensation/prediction.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "foundation/cpu.h"
#include "kernels/kernels.h"
#include "kernels/kernels_internal.h"
#include "motion/compensation/prediction_internal.h"

namespace mc {

namespace {

// Block prediction for motion compensation: it costs motion vectors, forms predictions at
// half-sample positions and picks the refinement or dual-prime candidate with the least sum of
// absolute differences (SAD). Work on samples ends in interpolate_rows when everything read lies
// inside the plane, and otherwise in interpolate, which clamps each coordinate. The searches take
// whole-sample vectors, try neighbours half a sample away, and return vectors in half-sample units
// with the winning block stored as contiguous rows of 16. Planes are int16_t arrays whose pitch is
// their width, and a line step of 2 walks one field of a frame. Kernels come from tables that may
// lack an entry, so the code tests those pointers and falls back to another route.
int32_t vector_length(int32_t d) { return d == 0 ? 1 : std::abs(d) + 2; }

// A line of the plane for a read at `line`: inside it unchanged, outside the nearest
// line of the same field (step 2) or of the frame (step 1).
int32_t clamp_line(int32_t line, int32_t height, int32_t step) {
    if (line >= 0 && line < height) return line;
    if (step == 2 && height >= 2) {
        const int32_t parity = line & 1;
        if (line < 0) return parity;
        int32_t last = height - 1;
        if ((last & 1) != parity) last -= 1;
        return last;
    }
    return std::clamp(line, 0, std::max(height - 1, 0));
}

// The inner max keeps the upper bound at 0 or more, because std::clamp requires its bounds to be
// in order even for a zero width.
int32_t clamp_column(int32_t x, int32_t width) { return std::clamp(x, 0, std::max(width - 1, 0)); }

// Sample (line, x) with the half-sample offsets hy, hx in {0, 1} toward the next
// line (line_step lines down) and column.
inline int32_t interpolate(const int16_t* plane, int32_t height, int32_t width, int32_t line, int32_t x,
                           int32_t line_step, int32_t hy, int32_t hx) {
    // Each coordinate is clamped separately, so a block partly outside the plane repeats the edge
    // samples. The early returns below also leave unused neighbours unread.
    const int32_t l0 = clamp_line(line, height, line_step);
    const int32_t c0 = clamp_column(x, width);
    const int16_t* r0 = plane + size_t(l0) * size_t(width);
    if (!hy && !hx) return r0[c0];
    // On the right edge c1 equals c0, and the rounded average of a sample with itself is that
    // sample, so the edge value comes back unchanged.
    const int32_t c1 = clamp_column(x + 1, width);
    if (!hy) return (r0[c0] + r0[c1] + 1) >> 1;
    const int32_t l1 = clamp_line(line + line_step, height, line_step);
    const int16_t* r1 = plane + size_t(l1) * size_t(width);
    if (!hx) return (r0[c0] + r1[c0] + 1) >> 1;
    // Four samples are summed before one rounding. Averaging two rounded pairs would differ: 0, 1,
    // 0, 0 gives (1 + 2) >> 2 = 0, while pairs would give 1 and 0, then 1.
    return (r0[c0] + r0[c1] + r1[c0] + r1[c1] + 2) >> 2;
}

// Compares rows of 16 where a advances by a_step samples and b is packed, so a block in a plane
// can be measured against a candidate buffer.
int32_t sad_rows(const int16_t* a, int32_t a_step, const int16_t* b, int32_t rows) {
    int32_t s = 0;
    for (int32_t i = 0; i < rows; ++i)
        for (int32_t j = 0; j < 16; ++j) s += std::abs(int32_t(a[i * a_step + j]) - b[i * 16 + j]);
    return s;
}

}  // namespace

// Scalar form without clamping: the caller must ensure that column j + 1 is readable when hx is
// set and the row at `next` when hy is set. `next` is separate from src_step, so the vertical
// neighbour need not be the following row of the loop.
void interpolate_rows_c(const int16_t* src, ptrdiff_t src_step, ptrdiff_t next, int32_t hy, int32_t hx, int32_t rows,
                        int32_t columns, int16_t* out, ptrdiff_t out_step, bool average) {
    for (int32_t i = 0; i < rows; ++i, src += src_step, out += out_step) {
        const int16_t* a = src;
        const int16_t* b = src + next;
        for (int32_t j = 0; j < columns; ++j) {
            int32_t v;
            if (!hy && !hx) v = a[j];
            else if (!hy) v = (a[j] + a[j + 1] + 1) >> 1;
            else if (!hx) v = (a[j] + b[j] + 1) >> 1;
            else v = (a[j] + a[j + 1] + b[j] + b[j + 1] + 2) >> 2;
            // Averaging happens after the interpolated value has been rounded, so out must already
            // hold the first prediction. For example, 10 in out and v = 13 give (10 + 13 + 1) >> 1
            // = 12.
            out[j] = int16_t(average ? (out[j] + v + 1) >> 1 : v);
        }
    }
}

void interpolate_rows(const int16_t* src, ptrdiff_t src_step, ptrdiff_t next, int32_t hy, int32_t hx, int32_t rows,
                      int32_t columns, int16_t* out, ptrdiff_t out_step, bool average) {
    // The choice is made once, on the first call, and kept for the life of the process; later
    // changes to what kernels_use_sse2 reports have no effect here.
    static const bool simd = kernels_use_sse2();
    // The vector form is used only for column counts that are multiples of 8; other widths take
    // the scalar loop.
    if (simd && columns % 8 == 0)
        simd::interpolate_rows(src, src_step, next, hy, hx, rows, columns, out, out_step, average);
    else
        interpolate_rows_c(src, src_step, next, hy, hx, rows, columns, out, out_step, average);
}

// Cost of coding v against predictor p, vertical component first. With weight 2, v = (3, 0) and p
// = (0, 0), the lengths are 3 + 2 = 5 and 1, so the result is 12. Differences are narrowed to 16
// bits before they are measured.
int32_t mv_cost_frame(const int16_t* v, const int16_t* p, int32_t weight) {
    const int16_t dy = int16_t(v[0] - p[0]);
    const int16_t dx = int16_t(v[1] - p[1]);
    return weight * (vector_length(dy) + vector_length(dx));
}

int32_t mv_cost_field(const int16_t* v, const int16_t* p, int32_t weight) {
    // The predictor is in frame units vertically, so it is halved to match a field vector. The
    // shift rounds down: -3 becomes -2. The horizontal component needs no scaling, and the extra 1
    // in the sum makes a field vector cost one unit more than equal differences would in frame
    // mode.
    const int16_t dy = int16_t(v[0] - (p[0] >> 1));
    const int16_t dx = int16_t(v[1] - p[1]);
    return weight * (vector_length(dy) + vector_length(dx) + 1);
}

// SAD between selected rows of cur and a packed prediction at base + offset1, or the rounded
// average of the predictions at the two offsets. Equal offsets mean a single prediction. Rows of
// cur start at first_row and advance by row_step, so 1 and 2 there select the lower field of a
// frame block.
int32_t prediction_sad(const int16_t* cur, int32_t row_step, int32_t first_row, const int16_t* base, int32_t rows,
                       int32_t row_length, int32_t offset1, int32_t offset2) {
    const MotionKernelTable& t = motion_kernel_table;
    if (row_length == 16 && t.sad16 && t.sad16_avg2) {
        // Whole 16 x 16 blocks in one kernel call, other shapes row by row.
        const bool single = offset1 == offset2;
        const int16_t* a = base + offset1;
        const int16_t* b = base + offset2;
        // This call takes cur and the prediction with the same stride of 16, which fits only
        // consecutive rows starting at row 0.
        if (rows == 16 && row_step == 1 && first_row == 0)
            return single ? t.sad16(cur, a, 16, 16) : t.sad16_avg2(cur, a, b, 16, 16);
        // Only the stride of cur is passed, 16 * row_step, while the prediction stays packed. That
        // lets field rows be measured in one call, but only for a single prediction.
        if (single && t.sad16_buffer && rows <= 64)
            return t.sad16_buffer(cur + size_t(first_row) * 16, a, rows, 16 * row_step);
        int32_t s = 0;
        for (int32_t i = 0; i < rows; ++i) {
            const int16_t* c = cur + size_t(first_row + row_step * i) * 16;
            // With one row per call the stride argument does not matter, so any row_step works,
            // including for averaged predictions.
            s += single ? t.sad16(c, a + 16 * i, 1, 16) : t.sad16_avg2(c, a + 16 * i, b + 16 * i, 1, 16);
        }
        return s;
    }
    // Plain loop for other row lengths or when either of the two basic kernels is absent. It
    // rounds the average up on halves, (a + b + 1) >> 1.
    int32_t s = 0;
    for (int32_t i = 0; i < rows; ++i) {
        const int16_t* c = cur + size_t(first_row + row_step * i) * size_t(row_length);
        const int16_t* a = base + offset1 + size_t(i) * size_t(row_length);
        if (offset1 == offset2) {
            for (int32_t j = 0; j < row_length; ++j) s += std::abs(int32_t(c[j]) - a[j]);
        } else {
            const int16_t* b = base + offset2 + size_t(i) * size_t(row_length);
            for (int32_t j = 0; j < row_length; ++j) s += std::abs(int32_t(c[j]) - ((a[j] + b[j] + 1) >> 1));
        }
    }
    return s;
}

void chroma_vector(int16_t dy, int16_t dx, int32_t chroma_format, int16_t* out_dy, int16_t* out_dx,
                   int32_t* out_case) {
    // C division truncates toward zero, as the chroma vector derivation wants.
    const int32_t cy = chroma_format == 422 ? dy : dy / 2;
    // Horizontal chroma resolution is halved whatever the format, while the vertical component is
    // kept whole only for 422.
    const int32_t cx = dx / 2;
    // The chroma vector is split into whole samples and a signed half-sample remainder of -1, 0 or
    // 1. For dy = -3, dx = 5 outside 422: cy = -1 and cx = 2, so iy = 0, hy = -1, ix = 1, hx = 0
    // and the case is 3 * -1 + 0 + 4 = 1. Case 4 is a whole-sample vector.
    const int32_t iy = cy / 2, ix = cx / 2;
    const int32_t hy = cy - 2 * iy, hx = cx - 2 * ix;
    *out_dy = int16_t(iy);
    *out_dx = int16_t(ix);
    *out_case = 3 * hy + hx + 4;
}

void form_prediction(const int16_t* src, int16_t* dst, int32_t plane_height, int32_t plane_width, int32_t rows,
                     int32_t columns, int32_t dy, int32_t dx, int32_t half_case, int32_t field_factor,
                     int32_t field_offset, int32_t dest_field, int32_t average, int32_t y, int32_t x,
                     int32_t dest_first_line, int32_t dest_first_column, int32_t dest_pitch) {
    // An invalid case or field factor leaves dst untouched, as does a block with no lines.
    if (field_factor < 1 || half_case < 0 || half_case > 8) return;
    // Undoes the packing of chroma_vector: case 1 gives hy = 1 / 3 - 1 = -1 and hx = 1 % 3 - 1 =
    // 0.
    const int32_t hy = half_case / 3 - 1, hx = half_case % 3 - 1;
    // h = -1 is the midpoint between the previous line (column) and this one.
    const int32_t base_dy = dy + (hy < 0 ? -1 : 0), iy = hy != 0 ? 1 : 0;
    // Interpolation only runs toward the next line or column, so a negative half starts one sample
    // earlier and then uses the same forward midpoint.
    const int32_t base_dx = dx + (hx < 0 ? -1 : 0), ix = hx != 0 ? 1 : 0;
    // rows counts frame lines; with field_factor 2, a 16-row block yields 8 lines of one field.
    const int32_t lines = rows / field_factor;
    if (lines <= 0) return;
    // dst may be a smaller window than the plane. Its pitch and its first line and column are
    // given separately, and a pitch of 0 or less means the plane's width.
    const ptrdiff_t dp = dest_pitch > 0 ? dest_pitch : plane_width;
    {
        // Every destination sample inside the plane and every sample read too: no clamping.
        const int32_t d_first = y + dest_field, d_last = d_first + field_factor * (lines - 1);
        const int32_t s_first = y + dest_field + field_offset + field_factor * base_dy;
        const int32_t s_last = s_first + field_factor * (lines - 1 + iy);
        const int32_t s_x = x + base_dx;
        // The source bounds include iy and ix, the additional line and column that interpolation
        // reads. Leaving them out would let a block touching the bottom or right edge read past
        // it.
        if (d_first >= 0 && d_last < plane_height && x >= 0 && x + columns <= plane_width && s_first >= 0 &&
            s_last < plane_height && s_x >= 0 && s_x + columns + ix <= plane_width && columns > 0) {
            // The same pitch steps between rows and reaches the vertical neighbour, so field
            // interpolation mixes lines of one parity only.
            const ptrdiff_t pitch = ptrdiff_t(field_factor) * plane_width;
            interpolate_rows(src + ptrdiff_t(s_first) * plane_width + s_x, pitch, pitch, iy, ix, lines, columns,
                             dst + ptrdiff_t(d_first - dest_first_line) * dp + (x - dest_first_column),
                             ptrdiff_t(field_factor) * dp, average != 0);
            return;
        }
    }
    // Edge path: destination samples outside the plane are skipped, while source coordinates
    // outside it are clamped, so the part of the block within the plane is still predicted.
    for (int32_t k = 0; k < lines; ++k) {
        const int32_t dl = y + dest_field + field_factor * k;
        if (dl < 0 || dl >= plane_height) continue;
        const int32_t sl = y + dest_field + field_offset + field_factor * (base_dy + k);
        // The pointer is shifted back by dest_first_column so that d can be indexed by the plane
        // column x + j.
        int16_t* d = dst + ptrdiff_t(dl - dest_first_line) * dp - dest_first_column;
        for (int32_t j = 0; j < columns; ++j) {
            if (x + j < 0 || x + j >= plane_width) continue;
            const int32_t p = interpolate(src, plane_height, plane_width, sl, x + base_dx + j, field_factor, iy, ix);
            d[x + j] = int16_t(average ? (d[x + j] + p + 1) >> 1 : p);
        }
    }
}

void predict_luma(const int16_t* ref, int32_t height, int32_t width, int32_t line0, int32_t line_step, int32_t rows,
                  int32_t x0, int32_t vy, int32_t vx, int16_t* out) {
    // The shift rounds down and the mask is never negative, so the half always points forward: -3
    // becomes iy = -2 with hy = 1, meaning -2 + 0.5 = -1.5.
    const int32_t iy = vy >> 1, hy = vy & 1;
    const int32_t ix = vx >> 1, hx = vx & 1;
    if (rows <= 0) return;
    // hy and hx extend the tested area by one line or column only when interpolation really needs
    // it. Blocks failing the test take the clamped loop below.
    const int32_t first = line0 + line_step * iy, last = first + line_step * (rows - 1 + hy);
    const int32_t left = x0 + ix;
    if (first >= 0 && last < height && left >= 0 && left + 16 + hx <= width) {
        // Inside the plane: no clamping.
        const ptrdiff_t pitch = ptrdiff_t(line_step) * width;
        interpolate_rows(ref + ptrdiff_t(first) * width + left, pitch, pitch, hy, hx, rows, 16, out, 16, false);
        return;
    }
    for (int32_t i = 0; i < rows; ++i) {
        const int32_t line = line0 + line_step * (iy + i);
        for (int32_t j = 0; j < 16; ++j)
            out[i * 16 + j] = int16_t(interpolate(ref, height, width, line, x0 + ix + j, line_step, hy, hx));
    }
}

namespace {

// The refinement for blocks whose whole-sample block may reach outside the picture: each
// candidate formed with clamped reads and then measured.
void refine_halfpel_clamped(const int16_t* cur, const int16_t* ref, int32_t height, int32_t width, int32_t block_height,
                    int32_t block_width, int32_t dy, int32_t dx, int32_t mode, int32_t ref_line_offset,
                    int32_t cur_field, int32_t y0, int32_t x0, int32_t range_v, int32_t range_h, int16_t* out_dy,
                    int16_t* out_dx, int16_t* pred, int32_t half_pel, int32_t* best_sad) {
    // -1 remains the answer when half_pel is off, since no SAD is measured then.
    if (best_sad) *best_sad = -1;
    mode = mode == 2 ? 2 : 1;
    const int32_t rows = block_height / mode;
    const int32_t cur_line = y0 + (mode == 2 ? cur_field : 0);
    const int32_t L = cur_line + mode * dy + (mode == 2 ? ref_line_offset : 0);
    const int32_t X = x0 + dx;
    const int16_t* c = cur + size_t(cur_line) * size_t(width) + x0;
    const int32_t c_step = mode * width;
    alignas(16) int16_t candidate[16 * 16];
    alignas(16) int16_t best_block[16 * 16];

    // The whole-sample block: its first line is L = line0 + mode * 2dy / 2.
    const int32_t line0 = L - mode * dy;
    if (!half_pel) {
        *out_dy = int16_t(2 * dy);
        *out_dx = int16_t(2 * dx);
        if (pred) predict_luma(ref, height, width, line0, mode, rows, x0, 2 * dy, 2 * dx, pred);
        return;
    }
    // A half step toward a side needs the neighbouring line of the same field or frame to exist,
    // and is also barred when the whole-sample vector already sits on the search range limit.
    const bool up = L - mode >= 0 && dy != -range_v;
    const bool down = L + mode * rows <= height - 1 && dy != range_v;
    const bool left = X > 0 && dx != -range_h;
    const bool right = X + block_width <= width - 1 && dx != range_h;
    int32_t best = 300000, best_oy = 0, best_ox = 0;
    bool have = false;
    for (int32_t oy = -1; oy <= 1; ++oy) {
        if ((oy < 0 && !up) || (oy > 0 && !down)) continue;
        for (int32_t ox = -1; ox <= 1; ++ox) {
            if ((ox < 0 && !left) || (ox > 0 && !right)) continue;
            predict_luma(ref, height, width, line0, mode, rows, x0, 2 * dy + oy, 2 * dx + ox, candidate);
            const int32_t s = sad_rows(c, c_step, candidate, rows);
            // The centre is never skipped, so a candidate is always recorded. Strict comparison
            // keeps the earliest in scan order on a tie, which matches the index order used by
            // refine_halfpel.
            if (!have || s < best) {
                best = s;
                best_oy = oy;
                best_ox = ox;
                have = true;
                std::memcpy(best_block, candidate, size_t(rows) * 16 * sizeof(int16_t));
            }
        }
    }
    *out_dy = int16_t(2 * dy + best_oy);
    *out_dx = int16_t(2 * dx + best_ox);
    if (best_sad && have) *best_sad = best;
    if (pred) std::memcpy(pred, best_block, size_t(rows) * 16 * sizeof(int16_t));
}

// Candidate i of the refinement of the whole-sample block F (rows of 16, `line` samples apart)
// into pred, by the member and operands that the five passes form it with.
void build_candidate(const HalfpelSadKernels& hk, const int16_t* c, const int16_t* F, ptrdiff_t line, int32_t rows,
                     int32_t step, int32_t width, int32_t i, int16_t* pred) {
    // Candidates are numbered 3 * (oy + 1) + (ox + 1), so 4 is F itself. U and D are the lines
    // above and below in the same field or frame. The members also return a SAD against c, which
    // is ignored here because the winner is already known.
    const int16_t *U = F - line, *D = F + line;
    switch (i) {
    case 0: hk.avg4(c, U - 1, U, F - 1, F, 16, rows, step, width, pred); break;
    case 1: hk.avg2(c, U, F, 16, rows, step, width, pred); break;
    case 2: hk.avg4(c, U, F, F + 1, U + 1, 16, rows, step, width, pred); break;
    case 3: hk.avg2(c, F - 1, F, 16, rows, step, width, pred); break;
    case 5: hk.avg2(c, F + 1, F, 16, rows, step, width, pred); break;
    case 6: hk.avg4(c, F - 1, F, D, D - 1, 16, rows, step, width, pred); break;
    case 7: hk.avg2(c, D, F, 16, rows, step, width, pred); break;
    case 8: hk.avg4(c, F + 1, D, D + 1, F, 16, rows, step, width, pred); break;
    default: hk.copy(c, F, 16, rows, step, width, pred); break;
    }
}

}  // namespace

void refine_halfpel(const int16_t* cur, const int16_t* ref, int32_t height, int32_t width, int32_t block_height,
                    int32_t block_width, int32_t dy, int32_t dx, int32_t mode, int32_t ref_line_offset,
                    int32_t cur_field, int32_t y0, int32_t x0, int32_t range_v, int32_t range_h, int16_t* out_dy,
                    int16_t* out_dx, int16_t* pred, int32_t half_pel, int32_t* best_sad) {
    const int32_t step = mode == 2 ? 2 : 1;
    const int32_t rows = block_height / step;
    const int32_t cur_line = y0 + (step == 2 ? cur_field : 0);
    // L is the picture line where the whole-sample reference block starts. In field mode dy counts
    // field lines, hence the factor 2, and ref_line_offset selects the parity relative to
    // cur_line.
    const int32_t L = cur_line + step * dy + (step == 2 ? ref_line_offset : 0);
    const int32_t X = x0 + dx;
    // The five-pass search needs the whole-sample block F inside the picture (the callers
    // keep it there); anything else takes the clamped search.
    if (block_width != 16 || rows < 1 || rows > 16 || L < 0 || L + step * (rows - 1) > height - 1 || X < 0 ||
        X + 16 > width) {
        refine_halfpel_clamped(cur, ref, height, width, block_height, block_width, dy, dx, mode, ref_line_offset,
                               cur_field, y0, x0, range_v, range_h, out_dy, out_dx, pred, half_pel, best_sad);
        return;
    }
    if (best_sad) *best_sad = -1;
    const ptrdiff_t w = width;
    const int16_t* F = ref + ptrdiff_t(L) * w + X;
    const MotionKernelTable& kt = motion_kernel_table;
    if (!half_pel) {
        *out_dy = int16_t(2 * dy);
        *out_dx = int16_t(2 * dx);
        if (pred) {
            // load_block16 is used only for 16 consecutive lines; field rows and shorter blocks
            // are copied row by row.
            if (rows == 16 && step == 1 && kt.load_block16)
                kt.load_block16(pred, F, 16, width);
            else
                for (int32_t k = 0; k < rows; ++k)
                    std::memcpy(pred + 16 * k, F + k * step * w, 16 * sizeof(int16_t));
        }
        return;
    }
    const int16_t* c = cur + ptrdiff_t(cur_line) * w + x0;
    const bool up = L - step >= 0 && dy != -range_v;
    const bool down = L + step * rows <= height - 1 && dy != range_v;
    const bool left = X > 0 && dx != -range_h;
    const bool right = X + block_width <= width - 1 && dx != range_h;
    // One vertical neighbour away, which is two picture lines in field mode.
    const ptrdiff_t line = step * w;

    int32_t sad[9];
    // Skipped candidates keep 300000, which exceeds 256 * 255 = 65280, the largest SAD of a 16 x
    // 16 block of 8-bit samples, so they lose to a measured one.
    for (int32_t& v : sad) v = 300000;
    const HalfpelSadKernels& hk = halfpel_sad_kernels(cpu_mode);
    // Bits 1, 2, 4 and 8 stand for up, down, left and right. A diagonal candidate needs both of
    // its sides.
    const uint32_t sides = (up ? 1u : 0u) | (down ? 2u : 0u) | (left ? 4u : 0u) | (right ? 8u : 0u);
    if (hk.scores16) {
        // The SADs alone, then only the winner formed, by the same member the passes use for it.
        hk.scores16(c, F, rows, step, width, sides, sad);
        // Starting at index 0 is fine even if that candidate was skipped, because its 300000 loses
        // to a real SAD. On a tie the lowest index wins.
        int32_t best = 0;
        for (int32_t i = 1; i < 9; ++i)
            if (sad[i] < sad[best]) best = i;
        *out_dy = int16_t(2 * dy + best / 3 - 1);
        *out_dx = int16_t(2 * dx + best % 3 - 1);
        if (best_sad) *best_sad = sad[best];
        if (pred) {
            if (hk.form16)
                hk.form16(F, rows, step, width, best, pred);
            else
                build_candidate(hk, c, F, line, rows, step, width, best, pred);
        }
        return;
    }
    // One buffer per candidate, since this route forms each block while measuring it and learns
    // the winner only at the end.
    alignas(32) int16_t buf[9][256];
    // The whole-sample candidate goes straight to pred: no copy when it wins.
    int16_t* const whole = pred ? pred : buf[4];
    if (hk.passes16) {
        hk.passes16(c, F, rows, step, width, sides, whole, buf, sad);
    } else {
        // The members one by one, in the same order.
        struct Members {
            const HalfpelSadKernels& hk;
            const int16_t* c;
            int32_t rows, step, width;
            int32_t copy(const int16_t* p, int16_t* d) const { return hk.copy(c, p, 16, rows, step, width, d); }
            int32_t avg2(const int16_t* p, const int16_t* q, int16_t* d) const {
                return hk.avg2(c, p, q, 16, rows, step, width, d);
            }
            int32_t avg4(const int16_t* p, const int16_t* q, const int16_t* r, const int16_t* s, int16_t* d) const {
                return hk.avg4(c, p, q, r, s, 16, rows, step, width, d);
            }
            int32_t avg4_avg2(const int16_t* p, const int16_t* q, const int16_t* r, const int16_t* s, int16_t* d,
                              int16_t* d2, int32_t* sad2) const {
                return hk.avg4_avg2(c, p, q, r, s, 16, rows, step, width, d, d2, sad2);
            }
            int32_t avg4_avg2_avg2(const int16_t* p, const int16_t* q, const int16_t* r, const int16_t* s,
                                   int16_t* d, int16_t* d2, int16_t* d3, int32_t* sad2, int32_t* sad3) const {
                return hk.avg4_avg2_avg2(c, p, q, r, s, 16, rows, step, width, d, d2, d3, sad2, sad3);
            }
        };
        refinement_passes(Members{hk, c, rows, step, width}, F, line, sides, whole, buf, sad);
    }
    int32_t best = 0;
    for (int32_t i = 1; i < 9; ++i)
        if (sad[i] < sad[best]) best = i;
    *out_dy = int16_t(2 * dy + best / 3 - 1);
    *out_dx = int16_t(2 * dx + best % 3 - 1);
    if (best_sad) *best_sad = sad[best];
    // Candidate 4 was written directly into pred, so copying buf[4] would overwrite it with data
    // that was never formed there.
    if (pred && best != 4) {
        const int32_t bytes = rows * 16 * int32_t(sizeof(int16_t));
        if (kt.copy_samples && bytes % 32 == 0)
            kt.copy_samples(pred, buf[best], bytes);
        else
            std::memcpy(pred, buf[best], size_t(bytes));
    }
}

void refine_halfpel_with_halves(const int16_t* cur, const int16_t* ref, int32_t height, int32_t width,
                                const int32_t whole[3][2], int32_t y0, int32_t x0, int32_t range_v, int32_t range_h,
                                int16_t out[3][2], int16_t* const pred[3], int32_t half_pel, int32_t best_sad[3]) {
    // Index 0 is the full 16-row block, 1 its upper half and 2 its lower half, which starts 8
    // lines further down.
    const int32_t top[3] = {y0, y0, y0 + 8}, rows[3] = {16, 8, 8};
    // Runs an independent frame-mode refinement for one of the three blocks, used where its scores
    // cannot be shared.
    auto separate = [&](int32_t k) {
        refine_halfpel(cur, ref, height, width, rows[k], 16, whole[k][0], whole[k][1], 1, 0, 0, top[k], x0, range_v,
                       range_h, &out[k][0], &out[k][1], pred[k], half_pel, &best_sad[k]);
    };
    const HalfpelSadKernels& hk = halfpel_sad_kernels(cpu_mode);
    const int32_t dy = whole[0][0], dx = whole[0][1];
    const int32_t L = y0 + dy, X = x0 + dx;
    // Neighbours of a block of `n` rows whose whole-sample block starts on line `first`, as
    // refine_halfpel finds them.
    auto sides_of = [&](int32_t first, int32_t n) {
        const bool up = first - 1 >= 0 && dy != -range_v;
        const bool down = first + n <= height - 1 && dy != range_v;
        const bool left = X > 0 && dx != -range_h;
        const bool right = X + 16 <= width - 1 && dx != range_h;
        return (up ? 1u : 0u) | (down ? 2u : 0u) | (left ? 4u : 0u) | (right ? 8u : 0u);
    };
    // The full block counts as shared from the start; the halves join it only if they pass the
    // test below.
    bool shared[3] = {true, false, false};
    if (half_pel && hk.scores16_split && hk.form16 && L >= 0 && L + 15 <= height - 1 && X >= 0 && X + 16 <= width) {
        const uint32_t sides = sides_of(L, 16);
        for (int32_t k = 1; k < 3; ++k)
            shared[k] = whole[k][0] == dy && whole[k][1] == dx && sides_of(top[k] + dy, 8) == sides;
    }
    // With neither half shared, splitting the scores would gain nothing.
    if (!shared[1] && !shared[2]) {
        for (int32_t k = 0; k < 3; ++k) separate(k);
        return;
    }
    const uint32_t sides = sides_of(L, 16);
    const ptrdiff_t w = width;
    const int16_t* F = ref + ptrdiff_t(L) * w + X;
    const int16_t* c = cur + ptrdiff_t(y0) * w + x0;
    int32_t sad[3][9];
    for (auto& row : sad)
        for (int32_t& v : row) v = 300000;
    // One pass fills the full block's scores and those of its upper 8 rows, for the same
    // candidates.
    hk.scores16_split(c, F, 16, 1, width, sides, sad[0], sad[1]);
    // The lower half's sums: the block's less the upper half's, for the candidates measured.
    for (int32_t i = 0; i < 9; ++i)
        if (sad[0][i] != 300000) sad[2][i] = sad[0][i] - sad[1][i];
    for (int32_t k = 0; k < 3; ++k) {
        if (!shared[k]) {
            separate(k);
            continue;
        }
        int32_t best = 0;
        for (int32_t i = 1; i < 9; ++i)
            if (sad[k][i] < sad[k][best]) best = i;
        out[k][0] = int16_t(2 * dy + best / 3 - 1);
        out[k][1] = int16_t(2 * dx + best % 3 - 1);
        best_sad[k] = sad[k][best];
        // The lower half starts 8 lines into F, and only the winning candidate is formed.
        if (pred[k]) hk.form16(F + (k == 2 ? 8 * w : 0), rows[k], 1, width, best, pred[k]);
    }
}

void prefetch_refinement(const int16_t* ref, int32_t height, int32_t width, int32_t dy, int32_t dx, int32_t y0,
                         int32_t x0) {
    // The window is the 16 x 16 block plus one sample on each side, 18 x 18, which covers the
    // half-sample neighbours. If it would leave the plane, nothing is hinted.
    const int32_t top = y0 + dy - 1, left = x0 + dx - 1;
    if (top < 0 || top + 18 > height || left < 0 || left + 18 > width) return;
    const int16_t* row = ref + ptrdiff_t(top) * width + left;
    for (int32_t k = 0; k < 18; ++k, row += width) {
        // A row of 18 samples is 36 bytes and can straddle two 64-byte cache lines, so its first
        // and last samples are both hinted.
        __builtin_prefetch(row);
        __builtin_prefetch(row + 17);
    }
}

// The chroma lines go to the second-level cache only (locality 2): their hints then do not hold
// first-level fill buffers that the luma window's lines need.
void prefetch_chroma(const int16_t* plane, int32_t ch, int32_t cw, int32_t rows, int32_t cy, int32_t cx) {
    // Same margin of one sample around a block 8 columns wide, giving 10 columns and rows + 2
    // lines.
    const int32_t top = cy - 1, left = cx - 1;
    if (top < 0 || top + rows + 2 > ch || left < 0 || left + 10 > cw) return;
    const int16_t* row = plane + ptrdiff_t(top) * cw + left;
    for (int32_t k = 0; k < rows + 2; ++k, row += cw) {
        __builtin_prefetch(row, 0, 2);
        __builtin_prefetch(row + 9, 0, 2);
    }
}

void prefetch_for_writing(const int16_t* plane, int32_t pitch, int32_t rows, int32_t cols, int32_t y, int32_t x) {
    if (rows <= 0 || cols <= 0) return;
    const int16_t* row = plane + ptrdiff_t(y) * pitch + x;
    for (int32_t k = 0; k < rows; ++k, row += pitch) {
        // The second argument asks for the line with intent to write. Only the two ends of each
        // row are hinted, and y and x are not checked against the plane.
        __builtin_prefetch(row, 1);
        __builtin_prefetch(row + cols - 1, 1);
    }
}

void dual_prime_vectors(int32_t vy, int32_t vx, int32_t dmv_dy, int32_t dmv_dx, int32_t top_field_first,
                        int16_t tb[2], int16_t bt[2]) {
    // The base vector spans two field periods, while opposite-parity fields are one or three
    // apart, so it is scaled by 1/2 or 3/2 depending on which field comes first.
    const int32_t m_tb = top_field_first ? 1 : 3;
    const int32_t m_bt = top_field_first ? 3 : 1;
    // The vertical -1 and +1 account for the half-line offset between the two parities. With the
    // top field first, vector (4, 6) and zero dmv, tb is (2 - 1, 3) = (1, 3) and bt is (6 + 1, 9)
    // = (7, 9).
    tb[0] = int16_t(half_away(m_tb * vy) + dmv_dy - 1);
    tb[1] = int16_t(half_away(m_tb * vx) + dmv_dx);
    bt[0] = int16_t(half_away(m_bt * vy) + dmv_dy + 1);
    bt[1] = int16_t(half_away(m_bt * vx) + dmv_dx);
}

namespace {

// True when an 8-line field block at field line y0 / 2 with vector (wy, wx) (half
// samples, field units) reads only samples of its reference field, interpolation
// neighbours included.
bool field_block_inside(int32_t height, int32_t width, int32_t y0, int32_t x0, int32_t wy, int32_t wx) {
    const int32_t top = y0 / 2 + (wy >> 1);
    const int32_t bottom = top + 7 + (wy & 1);
    const int32_t left = x0 + (wx >> 1);
    const int32_t right = left + 15 + (wx & 1);
    return top >= 0 && bottom <= height / 2 - 1 && left >= 0 && right <= width - 1;
}

}  // namespace

void search_dual_prime(const int16_t* current_block, const int16_t* ref, int32_t height, int32_t width, int32_t vy,
                       int32_t vx, int32_t y0, int32_t x0, int32_t top_field_first, int16_t* pred, int16_t* dmv_dy,
                       int16_t* dmv_dx, int32_t* best_sad) {
    // If no candidate is usable, best_sad returns kNoDualPrime and pred and the dmv outputs are
    // left unwritten, so callers must test it first.
    int32_t best = kNoDualPrime;
    // The same-parity predictions use the base vector for both fields: both must
    // stay inside their fields, or dual prime is not available here.
    if (field_block_inside(height, width, y0, x0, vy, vx)) {
        alignas(16) int16_t same_top[128], same_bottom[128], opp_top[128], opp_bottom[128];
        // These two blocks do not depend on the differential vector, so they are formed once
        // before the nine candidates are tried.
        predict_luma(ref, height, width, y0, 2, 8, x0, vy, vx, same_top);
        predict_luma(ref, height, width, y0 + 1, 2, 8, x0, vy, vx, same_bottom);
        for (int32_t my = -1; my <= 1; ++my) {
            for (int32_t mx = -1; mx <= 1; ++mx) {
                int16_t tb[2], bt[2];
                dual_prime_vectors(vy, vx, my, mx, top_field_first, tb, bt);
                // Both opposite-parity blocks must fit; a candidate with either one outside is
                // dropped instead of being clamped.
                if (!field_block_inside(height, width, y0, x0, tb[0], tb[1]) ||
                    !field_block_inside(height, width, y0, x0, bt[0], bt[1]))
                    continue;
                // Top field from the bottom reference field and vice versa.
                predict_luma(ref, height, width, y0 + 1, 2, 8, x0, tb[0], tb[1], opp_top);
                predict_luma(ref, height, width, y0, 2, 8, x0, bt[0], bt[1], opp_bottom);
                int32_t s = 0;
                for (int32_t i = 0; i < 8; ++i)
                    for (int32_t j = 0; j < 16; ++j) {
                        const int32_t t = (same_top[i * 16 + j] + opp_top[i * 16 + j] + 1) >> 1;
                        const int32_t b = (same_bottom[i * 16 + j] + opp_bottom[i * 16 + j] + 1) >> 1;
                        // current_block has its fields interleaved, so row i of the top field is
                        // row 2 * i and that of the bottom field is row 2 * i + 1.
                        s += std::abs(current_block[(2 * i) * 16 + j] - t) +
                             std::abs(current_block[(2 * i + 1) * 16 + j] - b);
                    }
                if (s < best) {
                    best = s;
                    *dmv_dy = int16_t(my);
                    *dmv_dx = int16_t(mx);
                    // The prediction is stored at once because the next candidate overwrites
                    // opp_top and opp_bottom. pred holds the 8 top-field rows first and then the 8
                    // bottom-field rows, unlike the interleaved current_block.
                    for (int32_t k = 0; k < 128; ++k) {
                        pred[k] = int16_t((same_top[k] + opp_top[k] + 1) >> 1);
                        pred[128 + k] = int16_t((same_bottom[k] + opp_bottom[k] + 1) >> 1);
                    }
                }
            }
        }
    }
    *best_sad = best;
}

}  // namespace mc
