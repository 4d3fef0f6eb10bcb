// Block estimator: per block, the best of at most three candidate vectors (the
// temporal one from the history plane, the block above, the block before it in the
// serpentine scan) by SAD, then a pel-recursive refinement over a checkerboard of
// half the block's samples, kept only when its SAD is strictly smaller.
#include <cstdlib>

#include "records/session_values.h"
#include "kernels/kernels.h"
#include "motion/estimation/fast_estimator.h"
#include "motion/estimation/refinement.h"
#include "pelorix/encoder.h"

namespace {

constexpr int32_t reciprocal(int g) { return (g < 3 || g > 254) ? 0 : (2048 / g + 1) / 2; }

}  // namespace

// round(1024 / g): (2048 / g + 1) / 2 rounds to nearest (no value lies half-way).
const int32_t fme_gradient_reciprocals[256] = {
#define R4(b) reciprocal(b), reciprocal(b + 1), reciprocal(b + 2), reciprocal(b + 3)
#define R16(b) R4(b), R4(b + 4), R4(b + 8), R4(b + 12)
    R16(0),   R16(16),  R16(32),  R16(48),  R16(64),  R16(80),  R16(96),  R16(112),
    R16(128), R16(144), R16(160), R16(176), R16(192), R16(208), R16(224), R16(240),
#undef R16
#undef R4
};

// The refinement of a whole field block also yields its upper half's from the same start.
struct HalfMemo {
    bool valid = false;
    FmeVector start{0, 0};
    FmeVector result{0, 0};
};

struct FastMotionEstimator::BlockJob {
    int16_t* const* cur;
    int16_t* const* ref;
    int32_t x, y;           // top-left sample of the block
    int32_t bh, bw;         // block size
    int32_t height, width;  // searched picture, in lines of the tables and samples
    int32_t stride;         // memory distance of two table lines, in samples
    FmeVector history;
    const FmeVector* above;     // null when not a candidate
    const FmeVector* previous;  // null when not a candidate
    FmeVector* out;
    bool refine;
    fme_refine_fn refine_fn;
    int32_t search_area;
    sad16_fn sad;
    sad16_bounded_fn bounded;  // the same sums, stopping once the bound is reached; may be null
    HalfMemo* record = nullptr;       // receives the upper half's refinement (whole field blocks)
    const HalfMemo* reuse = nullptr;  // taken instead of refining when it starts from the same vector
};

namespace {

inline bool same(FmeVector a, FmeVector b) { return a.dy == b.dy && a.dx == b.dx; }

sad16_fn sad_kernel() { return motion_kernel_table.sad16 ? motion_kernel_table.sad16 : kernels::sad16_c; }

bool refinement_switched_off() {
    const EncoderContext* c = current_encoder_context;
    return c && (c->speed_flags & 0x80u);
}

}  // namespace

void FastMotionEstimator::estimate_block(const BlockJob& j) const {
    auto inside = [&](FmeVector v) {
        const int32_t rx = j.x + v.dx, ry = j.y + v.dy;
        return rx >= 0 && rx + j.bw <= j.width && ry >= 0 && ry + j.bh <= j.height;
    };
    auto sad = [&](FmeVector v) { return j.sad(j.cur[j.y] + j.x, j.ref[j.y + v.dy] + j.x + v.dx, j.bh, j.stride); };
    // The SAD where only "below bound" matters: exact below it, some value not below it otherwise.
    auto sad_below = [&](FmeVector v, int32_t bound) {
        return j.bounded ? j.bounded(j.cur[j.y] + j.x, j.ref[j.y + v.dy] + j.x + v.dx, j.bh, j.stride, bound) : sad(v);
    };

    // The history candidate keeps its block inside the picture while histories are
    // used with one layout only; a vector that would leave it is replaced by zero.
    FmeVector best = inside(j.history) ? j.history : FmeVector{0, 0};
    int32_t best_sad = sad(best);
    if (best_sad == 0) {
        *j.out = best;
        return;
    }
    for (const FmeVector* c : {j.above, j.previous}) {
        if (!c) continue;
        const FmeVector v = *c;
        if (same(v, best) || !inside(v)) continue;
        const int32_t s = sad_below(v, best_sad);
        if (s < best_sad) {
            best = v;
            best_sad = s;
            if (s == 0) {
                *j.out = best;
                return;
            }
        }
    }
    if (!j.refine) {
        *j.out = best;
        return;
    }

    // Pel-recursive refinement (the kernel slot); its result is kept only when its SAD is smaller.
    FmeVector r;
    if (j.reuse && j.reuse->valid && same(j.reuse->start, best)) {
        r = j.reuse->result;
    } else {
        r = j.refine_fn(j.cur, j.ref, j.x, j.y, j.bh, j.bw, j.height, j.width, j.search_area, best,
                        j.record ? &j.record->result : nullptr);
        if (j.record) {
            j.record->valid = true;
            j.record->start = best;
        }
    }
    if (!same(r, best) && inside(r)) {
        if (sad_below(r, best_sad) < best_sad) best = r;
    }
    *j.out = best;
}

void FastMotionEstimator::fme_estimate_rows(int16_t* const* cur_rows, int16_t* const* ref_rows, FmeVector** history,
                                            FmeVector** output, int32_t block_height, int32_t block_width,
                                            int32_t height, int32_t width, int32_t row_begin, int32_t row_end) {
    if (block_height <= 0 || block_width <= 0) return;
    const int32_t cols = width / block_width;
    BlockJob j{};
    j.cur = cur_rows;
    j.ref = ref_rows;
    j.bh = block_height;
    j.bw = block_width;
    j.height = height;
    j.width = width;
    // Tables of 8-line blocks list every other line of an interleaved frame.
    j.stride = block_height == 8 ? 2 * stride_ : stride_;
    j.refine = !refinement_switched_off();
    j.refine_fn = kernels_.refine;
    j.search_area = search_area_;
    j.sad = sad_kernel();
    j.bounded = sad16_bounded_for(j.sad);
    bool left_to_right = true;
    for (int32_t y = row_begin; y < row_end && y + block_height <= height; y += block_height) {
        const int32_t by = y / block_height;
        for (int32_t i = 0; i < cols; ++i) {
            const int32_t bx = left_to_right ? i : cols - 1 - i;
            j.x = bx * block_width;
            j.y = y;
            j.history = history[by][bx];
            j.above = y > row_begin ? &output[by - 1][bx] : nullptr;
            j.previous = i > 0 ? &output[by][left_to_right ? bx - 1 : bx + 1] : nullptr;
            j.out = &output[by][bx];
            // Cache hints for the block two ahead in the scan: its lines and those its history
            // vector points at. They change no result.
            if (i + 2 < cols) {
                const int32_t ax = (left_to_right ? bx + 2 : bx - 2) * block_width;
                const FmeVector hv = history[by][left_to_right ? bx + 2 : bx - 2];
                const int32_t ry = y + hv.dy, rx = ax + hv.dx;
                const bool ref_inside = ry >= 0 && ry + j.bh <= height && rx >= 0 && rx + block_width <= width;
                // The current lines only where this block starts a cache line the block before it
                // in the scan did not touch (a line holds two 16-sample blocks).
                const int32_t before = left_to_right ? ax - block_width : ax + block_width;
                const bool cur_new = (uintptr_t(cur_rows[y] + ax) >> 6) != (uintptr_t(cur_rows[y] + before) >> 6);
                for (int32_t r = 0; r < j.bh; ++r) {
                    if (cur_new) __builtin_prefetch(cur_rows[y + r] + ax);
                    if (ref_inside) __builtin_prefetch(ref_rows[ry + r] + rx);
                }
            }
            estimate_block(j);
        }
        left_to_right = !left_to_right;
    }
}

void FastMotionEstimator::fme_estimate_field_rows(int16_t* const* cur_rows, int16_t* const* ref_rows,
                                                  FmeVector** history, FmeVector** output, int32_t block_height,
                                                  int32_t block_width, int32_t height, int32_t width) {
    if (block_height < 2 || block_width <= 0) return;
    const int32_t cols = width / block_width;
    // Whole block rows only: a partial last row (field heights that are not a
    // multiple of the block height) keeps the vectors it holds.
    const int32_t nrows = height / block_height;
    const int32_t half = block_height / 2;
    BlockJob j{};
    j.cur = cur_rows;
    j.ref = ref_rows;
    j.bw = block_width;
    j.height = height;
    j.width = width;
    j.stride = stride_;
    j.refine = !refinement_switched_off();
    j.refine_fn = kernels_.refine;
    j.search_area = search_area_;
    j.sad = sad_kernel();
    j.bounded = sad16_bounded_for(j.sad);
    bool left_to_right = true;
    for (int32_t by = 0; by < nrows; ++by) {
        const int32_t y = by * block_height;
        for (int32_t i = 0; i < cols; ++i) {
            const int32_t bx = left_to_right ? i : cols - 1 - i;
            const int32_t pbx = left_to_right ? bx - 1 : bx + 1;
            j.x = bx * block_width;
            // The whole block's walk over its upper lines is the upper half's when both start
            // from the same vector.
            HalfMemo memo;
            for (int32_t p = 0; p < 3; ++p) {
                const int32_t row = p * nrows + by;
                j.y = p == 2 ? y + half : y;
                j.bh = p == 0 ? block_height : half;
                j.history = history[row][bx];
                j.above = by > 0 ? &output[row - 1][bx] : nullptr;
                j.previous = i > 0 ? &output[row][pbx] : nullptr;
                j.out = &output[row][bx];
                j.record = p == 0 ? &memo : nullptr;
                j.reuse = p == 1 ? &memo : nullptr;
                estimate_block(j);
            }
        }
        left_to_right = !left_to_right;
    }
}
