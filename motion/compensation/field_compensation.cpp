// Field-picture macroblock compensation with same-parity prediction.
#include "motion/compensation/field_compensation.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "foundation/frame.h"
#include "motion/compensation/frame_compensation.h"
#include "motion/compensation/prediction.h"

namespace {

struct Candidate {
    int16_t v16[2], vu[2], vl[2];
    alignas(16) int16_t p16[256];
    alignas(16) int16_t pu[128];
    alignas(16) int16_t pl[128];
};

int32_t block_sad(const int16_t* cur, const int16_t* pred, int32_t rows) {
    int32_t s = 0;
    for (int32_t k = 0; k < rows * 16; ++k) s += std::abs(cur[k] - pred[k]);
    return s;
}

int32_t avg_sad(const int16_t* cur, const int16_t* a, const int16_t* b, int32_t rows) {
    int32_t s = 0;
    for (int32_t k = 0; k < rows * 16; ++k) s += std::abs(cur[k] - ((a[k] + b[k] + 1) >> 1));
    return s;
}

// Whole-sample SAD of the 16 x 16 block at (y0 + dy, x0 + dx) of the reference.
int32_t whole_sad(const int16_t* cur, const int16_t* ref, int32_t width, int32_t y0, int32_t x0, int32_t dy,
                  int32_t dx) {
    int32_t s = 0;
    for (int32_t i = 0; i < 16; ++i) {
        const int16_t* r = ref + size_t(y0 + dy + i) * size_t(width) + size_t(x0 + dx);
        for (int32_t j = 0; j < 16; ++j) s += std::abs(cur[i * 16 + j] - r[j]);
    }
    return s;
}

// Searches one reference field: the centre is the best of the zero vector and the
// estimator's entries that keep the block inside the field and the range; the 16 x 16
// block and its two 16 x 8 halves are refined around it.
void search_reference(const FieldCompensationInput& in, const int16_t* cur_block, const int16_t* ref, int32_t y0,
                      int32_t x0, int32_t limit_y, int32_t limit_x, int32_t count, Candidate* c) {
    const int32_t h = in.field_height, w = in.width;
    int32_t best_dy = 0, best_dx = 0;
    int32_t best = whole_sad(cur_block, ref, w, y0, x0, 0, 0);
    if (in.vector_field) {
        for (int32_t p = 0; p < 4; ++p) {
            const int16_t* e = in.vector_field + 2 * (size_t(p) * size_t(count) + size_t(in.mb_address));
            const int32_t dy = e[0], dx = e[1];
            if (dy < -limit_y || dy > limit_y - 1 || dx < -limit_x || dx > limit_x - 1) continue;
            if (y0 + dy < 0 || y0 + dy + 16 > h || x0 + dx < 0 || x0 + dx + 16 > w) continue;
            const int32_t s = whole_sad(cur_block, ref, w, y0, x0, dy, dx);
            if (s < best) {
                best = s;
                best_dy = dy;
                best_dx = dx;
            }
        }
    }
    const int16_t* cur = in.current->y;
    const int32_t hp = compensation_half_pel;
    mc::refine_halfpel(cur, ref, h, w, 16, 16, best_dy, best_dx, 1, 0, 0, y0, x0, limit_y, limit_x, &c->v16[0],
                       &c->v16[1], c->p16, hp);
    mc::refine_halfpel(cur, ref, h, w, 8, 16, best_dy, best_dx, 1, 0, 0, y0, x0, limit_y, limit_x, &c->vu[0],
                       &c->vu[1], c->pu, hp);
    mc::refine_halfpel(cur, ref, h, w, 8, 16, best_dy, best_dx, 1, 0, 0, y0 + 8, x0, limit_y, limit_x, &c->vl[0],
                       &c->vl[1], c->pl, hp);
}

}  // namespace

uint64_t field_mode_counts[8] = {};

int32_t field_field_compensation(const FieldCompensationInput& in, int32_t* best_cost) {
    const bool b = in.picture_kind == 'b';
    if (!in.pmv || !in.fwd || !in.current || !in.prediction || (b && !in.bwd) || !in.mb_mctype || !in.mb_vectors ||
        !in.mb_field_select || in.width < 16 || in.field_height < 16 ||
        (in.picture_kind != 'p' && in.picture_kind != 'b'))
        return -1;
    const int32_t mb_cols = in.width / 16, mb_rows = in.field_height / 16;
    const int32_t count = mb_cols * mb_rows;
    if (in.mb_address < 0 || in.mb_address >= count) return -1;
    const int32_t row = in.mb_address / mb_cols, col = in.mb_address % mb_cols;
    const int32_t y0 = 16 * row, x0 = 16 * col, w = in.width;
    const int16_t same = int16_t(in.picture_structure == 2 ? 1 : 0);

    alignas(16) int16_t cur[256];
    for (int32_t i = 0; i < 16; ++i)
        std::memcpy(cur + i * 16, in.current->y + size_t(y0 + i) * size_t(w) + x0, 16 * sizeof(int16_t));
    static Candidate fc, bc;
    search_reference(in, cur, in.fwd->y, y0, x0, in.fwd_limit_y, in.fwd_limit_x, count, &fc);
    if (b) search_reference(in, cur, in.bwd->y, y0, x0, in.bwd_limit_y, in.bwd_limit_x, count, &bc);

    const int16_t* pf1 = in.pmv;
    const int16_t* pf2 = in.pmv + 2;
    const int16_t* pb1 = in.pmv + 4;
    const int16_t* pb2 = in.pmv + 6;
    const int32_t wt = in.weight;
    auto cost = [&](const int16_t* v, const int16_t* p) { return mc::mv_cost_field(v, p, wt); };
    const int16_t* cur_u = cur;
    const int16_t* cur_l = cur + 128;

    uint32_t code = 0;
    int16_t vectors[4][2] = {};
    int32_t nvec = 1;
    bool fwd_sel = false, bwd_sel = false, fwd_both = false, bwd_both = false;
    alignas(16) int16_t luma[256];
    int32_t total = 0;
    auto put = [&](int16_t* dst, const int16_t* src, int32_t n) { std::memcpy(dst, src, size_t(n) * sizeof(int16_t)); };
    auto put_avg = [&](int16_t* dst, const int16_t* a, const int16_t* bb, int32_t n) {
        for (int32_t k = 0; k < n; ++k) dst[k] = int16_t((a[k] + bb[k] + 1) >> 1);
    };
    auto set = [](int16_t* d, const int16_t* s) {
        d[0] = s[0];
        d[1] = s[1];
    };

    if (!b) {
        const int32_t c0 = block_sad(cur, fc.p16, 16) + cost(fc.v16, pf1);
        const int32_t c2 = block_sad(cur_u, fc.pu, 8) + cost(fc.vu, pf1) + block_sad(cur_l, fc.pl, 8) +
                           cost(fc.vl, pf2);
        const int32_t nomc = whole_sad(cur, in.fwd->y, w, y0, x0, 0, 0);
        int32_t best = c0;
        code = 2;
        if (c2 < best) {
            best = c2;
            code = 1;
        }
        if (nomc <= best) {
            best = nomc;
            code = 0;
        }
        total = best;
        fwd_sel = fwd_both = true;
        if (code == 2) {
            set(vectors[0], fc.v16);
            put(luma, fc.p16, 256);
        } else if (code == 1) {
            set(vectors[0], fc.vu);
            set(vectors[1], fc.vl);
            nvec = 2;
            put(luma, fc.pu, 128);
            put(luma + 128, fc.pl, 128);
        } else {
            for (int32_t i = 0; i < 16; ++i)
                std::memcpy(luma + i * 16, in.fwd->y + size_t(y0 + i) * size_t(w) + x0, 16 * sizeof(int16_t));
        }
    } else {
        int32_t c[6];
        c[0] = avg_sad(cur, fc.p16, bc.p16, 16) + cost(fc.v16, pf1) + cost(bc.v16, pb1);
        c[1] = block_sad(cur, bc.p16, 16) + cost(bc.v16, pb1);
        c[2] = block_sad(cur, fc.p16, 16) + cost(fc.v16, pf1);
        c[3] = block_sad(cur_u, fc.pu, 8) + cost(fc.vu, pf1) + block_sad(cur_l, fc.pl, 8) + cost(fc.vl, pf2);
        c[4] = block_sad(cur_u, bc.pu, 8) + cost(bc.vu, pb1) + block_sad(cur_l, bc.pl, 8) + cost(bc.vl, pb2);
        c[5] = avg_sad(cur_u, fc.pu, bc.pu, 8) + cost(fc.vu, pf1) + cost(bc.vu, pb1) +
               avg_sad(cur_l, fc.pl, bc.pl, 8) + cost(fc.vl, pf2) + cost(bc.vl, pb2);
        int32_t k = 0;
        for (int32_t i = 1; i < 6; ++i)
            if (c[i] < c[k]) k = i;
        total = c[k];
        switch (k) {
        case 0:
            code = 2;
            set(vectors[0], fc.v16);
            set(vectors[1], bc.v16);
            nvec = 2;
            fwd_sel = bwd_sel = true;
            put_avg(luma, fc.p16, bc.p16, 256);
            break;
        case 1:
            code = 4;
            set(vectors[0], bc.v16);
            bwd_sel = true;
            put(luma, bc.p16, 256);
            break;
        case 2:
            code = 6;
            set(vectors[0], fc.v16);
            fwd_sel = true;
            put(luma, fc.p16, 256);
            break;
        case 3:
            code = 5;
            set(vectors[0], fc.vu);
            set(vectors[1], fc.vl);
            nvec = 2;
            fwd_sel = fwd_both = true;
            put(luma, fc.pu, 128);
            put(luma + 128, fc.pl, 128);
            break;
        case 4:
            code = 3;
            set(vectors[0], bc.vu);
            set(vectors[1], bc.vl);
            nvec = 2;
            bwd_sel = bwd_both = true;
            put(luma, bc.pu, 128);
            put(luma + 128, bc.pl, 128);
            break;
        default:
            code = 1;
            set(vectors[0], fc.vu);
            set(vectors[1], fc.vl);
            set(vectors[2], bc.vu);
            set(vectors[3], bc.vl);
            nvec = 4;
            fwd_sel = bwd_sel = fwd_both = bwd_both = true;
            put_avg(luma, fc.pu, bc.pu, 128);
            put_avg(luma + 128, fc.pl, bc.pl, 128);
            break;
        }
    }

    // Decision arrays.
    const size_t a = size_t(in.mb_address);
    in.mb_mctype[a] = code;
    field_mode_counts[code & 7] += 1;
    for (int32_t k = 0; k < nvec; ++k) set(in.mb_vectors + a * 8 + 2 * k, vectors[k]);
    if (fwd_sel) {
        in.mb_field_select[a * 2] = same;
        if (fwd_both) in.mb_field_select[a * 2 + 1] = same;
    }
    if (bwd_sel) {
        const size_t o = (size_t(in.field_select_plane) + a) * 2;
        in.mb_field_select[o] = same;
        if (bwd_both) in.mb_field_select[o + 1] = same;
    }
    if (best_cost) *best_cost = total;

    // Luma prediction.
    for (int32_t i = 0; i < 16; ++i)
        std::memcpy(in.prediction->y + size_t(y0 + i) * size_t(w) + x0, luma + i * 16, 16 * sizeof(int16_t));

    // Chroma prediction from the same-parity fields.
    const bool c422 = in.chroma_format == 422;
    const int32_t crows = c422 ? 16 : 8;
    const int32_t ch = c422 ? in.field_height : in.field_height / 2, cw = w / 2;
    const int32_t cy = crows * row, cx = 8 * col;
    auto chroma = [&](const Frame* ref, const int16_t* v, int32_t rows, int32_t y, int32_t average) {
        int16_t dy, dx;
        int32_t half_case;
        mc::chroma_vector(v[0], v[1], in.chroma_format, &dy, &dx, &half_case);
        mc::form_prediction(ref->u, in.prediction->u, ch, cw, rows, 8, dy, dx, half_case, 1, 0, 0, average, y, cx);
        mc::form_prediction(ref->v, in.prediction->v, ch, cw, rows, 8, dy, dx, half_case, 1, 0, 0, average, y, cx);
    };
    const int32_t half = crows / 2;
    switch (code) {
    case 0: {
        const int16_t zero[2] = {0, 0};
        chroma(in.fwd, zero, crows, cy, 0);
        break;
    }
    case 2:
        chroma(in.fwd, vectors[0], crows, cy, 0);
        if (b) chroma(in.bwd, vectors[1], crows, cy, 1);
        break;
    case 4:
        chroma(in.bwd, vectors[0], crows, cy, 0);
        break;
    case 6:
        chroma(in.fwd, vectors[0], crows, cy, 0);
        break;
    case 1:
        chroma(in.fwd, vectors[0], half, cy, 0);
        chroma(in.fwd, vectors[1], half, cy + half, 0);
        if (b) {
            chroma(in.bwd, vectors[2], half, cy, 1);
            chroma(in.bwd, vectors[3], half, cy + half, 1);
        }
        break;
    case 3:
        chroma(in.bwd, vectors[0], half, cy, 0);
        chroma(in.bwd, vectors[1], half, cy + half, 0);
        break;
    case 5:
        chroma(in.fwd, vectors[0], half, cy, 0);
        chroma(in.fwd, vectors[1], half, cy + half, 0);
        break;
    default:
        break;
    }
    return 0;
}
