// Field-picture macroblock compensation with same-parity prediction.
#include "motion/compensation/field_compensation.h"

#include "kernels/kernels.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "foundation/frame.h"
#include "motion/compensation/frame_compensation.h"
#include "motion/compensation/prediction.h"

namespace {

struct Candidate {
    int16_t v16[2], vu[2], vl[2];
    // The SADs of p16, pu and pl against the current lines as the refinement found them, or -1.
    int32_t s16 = -1, su = -1, sl = -1;
    alignas(16) int16_t p16[256];
    alignas(16) int16_t pu[128];
    alignas(16) int16_t pl[128];
};

int32_t block_sad(const int16_t* cur, const int16_t* pred, int32_t rows) {
    // Every form of sad16_buffer is exact for samples 0..255 and up to 64 rows.
    if (motion_kernel_table.sad16_buffer) return motion_kernel_table.sad16_buffer(cur, pred, rows, 16);
    int32_t s = 0;
    for (int32_t k = 0; k < rows * 16; ++k) s += std::abs(cur[k] - pred[k]);
    return s;
}

int32_t avg_sad(const int16_t* cur, const int16_t* a, const int16_t* b, int32_t rows) {
    if (motion_kernel_table.sad16_avg2) return motion_kernel_table.sad16_avg2(cur, a, b, rows, 16);
    int32_t s = 0;
    for (int32_t k = 0; k < rows * 16; ++k) s += std::abs(cur[k] - ((a[k] + b[k] + 1) >> 1));
    return s;
}

// Whole-sample SAD of the 16 x 16 block at (y0 + dy, x0 + dx) of the reference.
int32_t whole_sad(const int16_t* cur, const int16_t* ref, int32_t width, int32_t y0, int32_t x0, int32_t dy,
                  int32_t dx) {
    // |reference - current| with the current block as the 16-wide buffer.
    if (motion_kernel_table.sad16_buffer)
        return motion_kernel_table.sad16_buffer(ref + size_t(y0 + dy) * size_t(width) + size_t(x0 + dx), cur, 16,
                                                width);
    int32_t s = 0;
    for (int32_t i = 0; i < 16; ++i) {
        const int16_t* r = ref + size_t(y0 + dy + i) * size_t(width) + size_t(x0 + dx);
        for (int32_t j = 0; j < 16; ++j) s += std::abs(cur[i * 16 + j] - r[j]);
    }
    return s;
}

// Refines one reference field's three candidates, each from its own plane of the
// estimator's vector field (16 x 16 from `plane`, upper and lower 16 x 8 halves from
// the two planes after it). A candidate whose block would leave the field or the
// vector range (an estimator that left none) starts from the zero vector instead.
void search_reference(const FieldCompensationInput& in, const int16_t* ref, int32_t y0, int32_t x0,
                      int32_t limit_y, int32_t limit_x, int32_t count, int32_t plane, Candidate* c) {
    const int32_t h = in.field_height, w = in.width;
    auto start = [&](int32_t p, int32_t top, int32_t rows, int32_t* dy, int32_t* dx) {
        *dy = *dx = 0;
        if (!in.vector_field) return;
        const int16_t* e = in.vector_field + 2 * (size_t(p) * size_t(count) + size_t(in.mb_address));
        const int32_t vy = e[0], vx = e[1];
        if (vy < -limit_y || vy > limit_y - 1 || vx < -limit_x || vx > limit_x - 1) return;
        if (top + vy < 0 || top + vy + rows > h || x0 + vx < 0 || x0 + vx + 16 > w) return;
        *dy = vy;
        *dx = vx;
    };
    const int16_t* cur = in.current->y;
    const int32_t hp = compensation_half_pel;
    int32_t whole[3][2];
    start(plane, y0, 16, &whole[0][0], &whole[0][1]);
    start(plane + 1, y0, 8, &whole[1][0], &whole[1][1]);
    start(plane + 2, y0 + 8, 8, &whole[2][0], &whole[2][1]);
    int16_t out[3][2];
    int16_t* const pred[3] = {c->p16, c->pu, c->pl};
    int32_t sad[3];
    mc::refine_halfpel_with_halves(cur, ref, h, w, whole, y0, x0, limit_y, limit_x, out, pred, hp, sad);
    c->v16[0] = out[0][0], c->v16[1] = out[0][1], c->s16 = sad[0];
    c->vu[0] = out[1][0], c->vu[1] = out[1][1], c->su = sad[1];
    c->vl[0] = out[2][0], c->vl[1] = out[2][1], c->sl = sad[2];
}

// Dual prime of a field macroblock: the same-parity prediction with (vy, vx) from
// `own`, averaged with the opposite-parity prediction from `other` with the derived
// vector half_away(v) + e + dmv (e = -1 in a top field, +1 in a bottom one).  The
// strictly smallest SAD of the nine dmv wins; kNoDualPrime when no dmv keeps both
// blocks inside their fields.
int32_t field_dual_prime(const int16_t* cur, const Frame* own, const Frame* other, int32_t h, int32_t w, int32_t y0,
                         int32_t x0, int32_t vy, int32_t vx, int32_t top, int16_t* pred, int16_t dmv[2]) {
    auto inside = [&](int32_t wy, int32_t wx) {
        const int32_t t = y0 + (wy >> 1), l = x0 + (wx >> 1);
        return t >= 0 && t + 15 + (wy & 1) <= h - 1 && l >= 0 && l + 15 + (wx & 1) <= w - 1;
    };
    int32_t best = mc::kNoDualPrime;
    if (!inside(vy, vx)) return best;
    alignas(16) int16_t same[256], opp[256];
    mc::predict_luma(own->y, h, w, y0, 1, 16, x0, vy, vx, same);
    const int32_t e = top ? -1 : 1;
    for (int32_t my = -1; my <= 1; ++my)
        for (int32_t mx = -1; mx <= 1; ++mx) {
            const int32_t oy = mc::half_away(vy) + e + my, ox = mc::half_away(vx) + mx;
            if (!inside(oy, ox)) continue;
            mc::predict_luma(other->y, h, w, y0, 1, 16, x0, oy, ox, opp);
            int32_t sad = 0;
            if (motion_kernel_table.sad16_avg2)
                sad = motion_kernel_table.sad16_avg2(cur, same, opp, 16, 16);
            else
                for (int32_t k = 0; k < 256; ++k) sad += std::abs(cur[k] - ((same[k] + opp[k] + 1) >> 1));
            if (sad < best) {
                best = sad;
                dmv[0] = int16_t(my);
                dmv[1] = int16_t(mx);
                for (int32_t k = 0; k < 256; ++k) pred[k] = int16_t((same[k] + opp[k] + 1) >> 1);
            }
        }
    return best;
}

}  // namespace

uint64_t field_mode_counts[8] = {};

int32_t field_field_compensation(const FieldCompensationInput& in, int32_t* best_cost) {
    const bool b = in.picture_kind == 'b';
    const int16_t same = int16_t(in.picture_structure == 2 ? 1 : 0);
    const Frame* refs[4] = {in.fwd_top, in.fwd_bottom, b ? in.bwd_top : nullptr, b ? in.bwd_bottom : nullptr};
    if (!in.pmv || !in.current || !in.prediction || (!refs[0] && !refs[1]) || (b && !refs[same]) ||
        (b && !refs[2] && !refs[3]) || !in.mb_mctype ||
        !in.mb_vectors || !in.mb_field_select || in.width < 16 || in.field_height < 16 ||
        (in.picture_kind != 'p' && in.picture_kind != 'b'))
        return -1;
    const int32_t mb_cols = in.width / 16, mb_rows = in.field_height / 16;
    const int32_t count = mb_cols * mb_rows;
    if (in.mb_address < 0 || in.mb_address >= count) return -1;
    const int32_t row = in.mb_address / mb_cols, col = in.mb_address % mb_cols;
    const int32_t y0 = 16 * row, x0 = 16 * col, w = in.width;

    alignas(16) int16_t cur[256];
    for (int32_t i = 0; i < 16; ++i)
        std::memcpy(cur + i * 16, in.current->y + size_t(y0 + i) * size_t(w) + x0, 16 * sizeof(int16_t));
    // Candidates F0, F1 (forward top, bottom), B0, B1 (backward), in this order; each
    // reference searched takes the next three planes of the vector field, so a P field
    // predicted from its own frame only finds its one reference's candidates in
    // planes 0 to 2.
    static Candidate cand[4];
    int32_t plane = 0;
    for (int32_t r = 0; r < 4; ++r) {
        if (!refs[r]) continue;
        const bool fwd = r < 2;
        search_reference(in, refs[r]->y, y0, x0, fwd ? in.fwd_limit_y : in.bwd_limit_y,
                         fwd ? in.fwd_limit_x : in.bwd_limit_x, count, plane, &cand[r]);
        plane += 3;
    }
    // "sep_field": same-parity prediction only; every opposite-parity candidate loses
    // and dual prime is off. A P field whose own parity is missing (predicted from its
    // own frame) keeps to the field it has.
    const bool own_frame_only = !b && !refs[same];
    const bool sep_field = in.sep_field != 0 && !own_frame_only;

    const int16_t* pf1 = in.pmv;
    const int16_t* pf2 = in.pmv + 2;
    const int16_t* pb1 = in.pmv + 4;
    const int16_t* pb2 = in.pmv + 6;
    const int32_t wt = in.weight;
    auto cost = [&](const int16_t* v, const int16_t* p) { return mc::mv_cost_field(v, p, wt); };
    // Each candidate's vector costs once: [reference][16 x 16, upper 16 x 8, lower 16 x 8].
    int32_t vcost[4][3] = {};
    for (int32_t r = 0; r < 4; ++r) {
        if (!refs[r]) continue;
        const int16_t* p1 = r < 2 ? pf1 : pb1;
        const int16_t* p2 = r < 2 ? pf2 : pb2;
        vcost[r][0] = cost(cand[r].v16, p1);
        vcost[r][1] = cost(cand[r].vu, p1);
        vcost[r][2] = cost(cand[r].vl, p2);
    }
    const int16_t* cur_u = cur;
    const int16_t* cur_l = cur + 128;
    // A reference that is not given loses every comparison: its costs are those of
    // the other field of the direction plus 1.
    auto fill_missing = [&](int32_t* v, int32_t first) {
        if (!refs[first]) v[0] = v[1] + 1;
        if (!refs[first + 1]) v[1] = v[0] + 1;
    };

    uint32_t code = 0;
    int16_t vectors[4][2] = {};
    int16_t sel[4] = {same, same, same, same};  // forward first, second; backward first, second
    int32_t nvec = 1;
    bool write_sel[4] = {false, false, false, false};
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
    // Half costs of one direction (first reference index r0 = 0 or 2).
    struct Halves {
        int32_t c16[2], u[2], l[2];
    };
    auto halves = [&](int32_t r0) {
        Halves h{};
        for (int32_t k = 0; k < 2; ++k) {
            const Candidate& c = cand[r0 + k];
            if (!refs[r0 + k]) continue;
            // The refinement's own SAD where it found one: the same lines against the same
            // prediction, and every SAD form is exact for samples 0..255.
            h.c16[k] = (c.s16 >= 0 ? c.s16 : block_sad(cur, c.p16, 16)) + vcost[r0 + k][0];
            h.u[k] = (c.su >= 0 ? c.su : block_sad(cur_u, c.pu, 8)) + vcost[r0 + k][1];
            h.l[k] = (c.sl >= 0 ? c.sl : block_sad(cur_l, c.pl, 8)) + vcost[r0 + k][2];
        }
        fill_missing(h.c16, r0);
        fill_missing(h.u, r0);
        fill_missing(h.l, r0);
        return h;
    };
    // 16 x 8 winners: the first field only when strictly cheaper.
    auto upper_of = [](const Halves& h) { return h.u[0] < h.u[1] ? 0 : 1; };
    auto lower_of = [](const Halves& h) { return h.l[0] < h.l[1] ? 0 : 1; };

    if (!b) {
        Halves f = halves(0);
        const int16_t other = int16_t(1 - same);
        if (sep_field) {
            // The opposite-parity field costs one more than the own one, everywhere.
            f.c16[other] = f.c16[same] + 1;
            f.u[other] = f.u[same] + 1;
            f.l[other] = f.l[same] + 1;
        }
        // 16 x 8: the better half of each pair (the bottom field wins a tie, below).
        const int32_t c2 = std::min(f.u[0], f.u[1]) + std::min(f.l[0], f.l[1]);
        // Without a field of its own parity a P field has no zero-vector prediction:
        // its cost exceeds every candidate's.
        const int32_t nomc = refs[same] ? whole_sad(cur, refs[same]->y, w, y0, x0, 0, 0) : f.c16[0] + f.c16[1];
        int32_t costs[4] = {f.c16[0], f.c16[1], c2, INT32_MAX};
        alignas(16) static int16_t dual_block[256];
        int16_t dmv[2] = {0, 0};
        if (in.dual_prime && !sep_field && refs[same] && refs[other]) {
            const int32_t dp = field_dual_prime(cur, refs[same], refs[other], in.field_height, w, y0, x0,
                                                cand[same].v16[0], cand[same].v16[1], same == 0, dual_block, dmv);
            if (dp < mc::kNoDualPrime)
                costs[3] = dp + wt * (1 + std::abs(dmv[0]) + std::abs(dmv[1])) + vcost[same][0];
        }
        int32_t k = 0;
        for (int32_t i = 1; i < 4; ++i)
            if (costs[i] < costs[k]) k = i;
        total = costs[k];
        write_sel[0] = write_sel[1] = true;
        if (nomc <= total) {
            total = nomc;
            code = 0;
            for (int32_t i = 0; i < 16; ++i)
                std::memcpy(luma + i * 16, refs[same]->y + size_t(y0 + i) * size_t(w) + x0, 16 * sizeof(int16_t));
        } else if (k == 3) {
            code = 7;
            set(vectors[0], cand[same].v16);
            set(vectors[1], dmv);
            nvec = 2;
            put(luma, dual_block, 256);
        } else if (k < 2) {
            code = 2;
            set(vectors[0], cand[k].v16);
            sel[0] = sel[1] = int16_t(k);
            put(luma, cand[k].p16, 256);
        } else {
            code = 1;
            const int32_t u = upper_of(f), l = lower_of(f);
            set(vectors[0], cand[u].vu);
            set(vectors[1], cand[l].vl);
            nvec = 2;
            sel[0] = int16_t(u);
            sel[1] = int16_t(l);
            put(luma, cand[u].pu, 128);
            put(luma + 128, cand[l].pl, 128);
        }
    } else {
        Halves f = halves(0);
        Halves bw = halves(2);
        int64_t c[11];
        // Interpolated field predictions of each pair (F, B).
        for (int32_t i = 0; i < 4; ++i) {
            const int32_t fr = i >> 1, br = 2 + (i & 1);
            if (refs[fr] && refs[br])
                c[i] = avg_sad(cur, cand[fr].p16, cand[br].p16, 16) + vcost[fr][0] + vcost[br][0];
            else
                c[i] = INT32_MAX;
        }
        c[4] = bw.c16[0];
        c[5] = bw.c16[1];
        c[6] = f.c16[0];
        c[7] = f.c16[1];
        int64_t pu[4], pl[4];
        for (int32_t i = 0; i < 4; ++i) {
            const int32_t fr = i >> 1, br = 2 + (i & 1);
            if (refs[fr] && refs[br]) {
                pu[i] = avg_sad(cur_u, cand[fr].pu, cand[br].pu, 8) + vcost[fr][1] + vcost[br][1];
                pl[i] = avg_sad(cur_l, cand[fr].pl, cand[br].pl, 8) + vcost[fr][2] + vcost[br][2];
            } else {
                pu[i] = pl[i] = INT32_MAX / 4;
            }
        }
        if (sep_field) {
            // Mixed-parity interpolations lose, then the opposite parity loses in each
            // direction (pairs: 0 = (F0, B0), 1 = (F0, B1), 2 = (F1, B0), 3 = (F1, B1)).
            c[1] = c[2] = c[0] + 1 + c[3];
            pu[1] = pu[2] = pu[0] + 1 + pu[3];
            pl[1] = pl[2] = pl[0] + 1 + pl[3];
            const int32_t s0 = same, s1 = 1 - same;  // own and opposite parity
            const int32_t own_pair = same == 0 ? 0 : 3, other_pair = 3 - own_pair;
            c[other_pair] = c[own_pair] + 1;
            c[4 + s1] = c[4 + s0] + 1;
            c[6 + s1] = c[6 + s0] + 1;
            f.u[s1] = f.u[s0] + 1;
            f.l[s1] = f.l[s0] + 1;
            bw.u[s1] = bw.u[s0] + 1;
            bw.l[s1] = bw.l[s0] + 1;
            pu[other_pair] = pu[own_pair] + 1;
            pl[other_pair] = pl[own_pair] + 1;
        }
        c[8] = std::min(f.u[0], f.u[1]) + std::min(f.l[0], f.l[1]);
        c[9] = std::min(bw.u[0], bw.u[1]) + std::min(bw.l[0], bw.l[1]);
        int32_t iu = 0, il = 0;
        for (int32_t i = 1; i < 4; ++i) {
            if (pu[i] < pu[iu]) iu = i;
            if (pl[i] < pl[il]) il = i;
        }
        c[10] = pu[iu] + pl[il];
        int32_t k = 0;
        for (int32_t i = 1; i < 11; ++i)
            if (c[i] < c[k]) k = i;
        total = int32_t(std::min<int64_t>(c[k], INT32_MAX));
        if (k < 4) {
            const int32_t fr = k >> 1, br = 2 + (k & 1);
            code = 2;
            set(vectors[0], cand[fr].v16);
            set(vectors[1], cand[br].v16);
            nvec = 2;
            sel[0] = int16_t(fr);
            sel[2] = int16_t(br - 2);
            write_sel[0] = write_sel[2] = true;
            put_avg(luma, cand[fr].p16, cand[br].p16, 256);
        } else if (k < 8) {
            const bool backward = k < 6;
            const int32_t r = (backward ? 2 : 0) + (k & 1);
            code = backward ? 4 : 6;
            set(vectors[0], cand[r].v16);
            sel[backward ? 2 : 0] = int16_t(r & 1);
            write_sel[backward ? 2 : 0] = true;
            put(luma, cand[r].p16, 256);
        } else if (k < 10) {
            const bool backward = k == 9;
            const Halves& h = backward ? bw : f;
            const int32_t base = backward ? 2 : 0;
            const int32_t u = upper_of(h), l = lower_of(h);
            code = backward ? 3 : 5;
            set(vectors[0], cand[base + u].vu);
            set(vectors[1], cand[base + l].vl);
            nvec = 2;
            sel[base] = int16_t(u);
            sel[base + 1] = int16_t(l);
            write_sel[base] = write_sel[base + 1] = true;
            put(luma, cand[base + u].pu, 128);
            put(luma + 128, cand[base + l].pl, 128);
        } else {
            const int32_t fu = iu >> 1, bu = 2 + (iu & 1), fl = il >> 1, bl = 2 + (il & 1);
            code = 1;
            set(vectors[0], cand[fu].vu);
            set(vectors[1], cand[fl].vl);
            set(vectors[2], cand[bu].vu);
            set(vectors[3], cand[bl].vl);
            nvec = 4;
            sel[0] = int16_t(fu);
            sel[1] = int16_t(fl);
            sel[2] = int16_t(bu - 2);
            sel[3] = int16_t(bl - 2);
            for (bool& x : write_sel) x = true;
            put_avg(luma, cand[fu].pu, cand[bu].pu, 128);
            put_avg(luma + 128, cand[fl].pl, cand[bl].pl, 128);
        }
    }

    // Decision arrays.
    const size_t a = size_t(in.mb_address);
    in.mb_mctype[a] = code;
    field_mode_counts[code & 7] += 1;
    for (int32_t k = 0; k < nvec; ++k) set(in.mb_vectors + a * 8 + 2 * k, vectors[k]);
    const size_t fo = a * 2, bo = (size_t(in.field_select_plane) + a) * 2;
    if (write_sel[0]) in.mb_field_select[fo] = sel[0];
    if (write_sel[1]) in.mb_field_select[fo + 1] = sel[1];
    if (write_sel[2]) in.mb_field_select[bo] = sel[2];
    if (write_sel[3]) in.mb_field_select[bo + 1] = sel[3];
    if (best_cost) *best_cost = total;

    // Luma prediction.
    for (int32_t i = 0; i < 16; ++i)
        std::memcpy(in.prediction->y + size_t(y0 + i) * size_t(w) + x0, luma + i * 16, 16 * sizeof(int16_t));

    // Chroma prediction from the selected fields.
    const bool c422 = in.chroma_format == 422;
    const int32_t crows = c422 ? 16 : 8;
    const int32_t ch = c422 ? in.field_height : in.field_height / 2, cw = w / 2;
    const int32_t cy = crows * row, cx = 8 * col;
    // Chroma follows the luma vector with half-sample interpolation, as every decoder
    // forms it; the whole-sample chroma of speed bit 0x20 is not applied (the
    // reconstruction would drift from the decoded pictures).
    auto chroma = [&](const Frame* ref, const int16_t* v, int32_t rows, int32_t y, int32_t average) {
        int16_t dy, dx;
        int32_t half_case;
        mc::chroma_vector(v[0], v[1], in.chroma_format, &dy, &dx, &half_case);
        mc::form_prediction(ref->u, in.prediction->u, ch, cw, rows, 8, dy, dx, half_case, 1, 0, 0, average, y, cx);
        mc::form_prediction(ref->v, in.prediction->v, ch, cw, rows, 8, dy, dx, half_case, 1, 0, 0, average, y, cx);
    };
    auto fref = [&](int32_t s) { return refs[s & 1]; };
    auto bref = [&](int32_t s) { return refs[2 + (s & 1)]; };
    const int32_t half = crows / 2;
    switch (code) {
    case 0: {
        const int16_t zero[2] = {0, 0};
        chroma(refs[same], zero, crows, cy, 0);
        break;
    }
    case 2:
        chroma(fref(sel[0]), vectors[0], crows, cy, 0);
        if (b) chroma(bref(sel[2]), vectors[1], crows, cy, 1);
        break;
    case 4:
        chroma(bref(sel[2]), vectors[0], crows, cy, 0);
        break;
    case 6:
        chroma(fref(sel[0]), vectors[0], crows, cy, 0);
        break;
    case 1:
        chroma(fref(sel[0]), vectors[0], half, cy, 0);
        chroma(fref(sel[1]), vectors[1], half, cy + half, 0);
        if (b) {
            chroma(bref(sel[2]), vectors[2], half, cy, 1);
            chroma(bref(sel[3]), vectors[3], half, cy + half, 1);
        }
        break;
    case 3:
        chroma(bref(sel[2]), vectors[0], half, cy, 0);
        chroma(bref(sel[3]), vectors[1], half, cy + half, 0);
        break;
    case 5:
        chroma(fref(sel[0]), vectors[0], half, cy, 0);
        chroma(fref(sel[1]), vectors[1], half, cy + half, 0);
        break;
    case 7: {
        const int16_t derived[2] = {int16_t(mc::half_away(vectors[0][0]) + (same == 0 ? -1 : 1) + vectors[1][0]),
                                    int16_t(mc::half_away(vectors[0][1]) + vectors[1][1])};
        chroma(refs[same], vectors[0], crows, cy, 0);
        chroma(refs[1 - same], derived, crows, cy, 1);
        break;
    }
    default:
        break;
    }
    return 0;
}
