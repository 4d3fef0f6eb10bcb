// Frame-picture macroblock compensation: search, candidate costs, mode decision
// and the outputs for the macroblock coder.
#include "motion/compensation/frame_compensation.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <emmintrin.h>

#include "kernels/kernels.h"
#include "motion/compensation/prediction.h"

// Predicts one macroblock of a P or B frame picture. Each call refines the estimator's vectors
// into candidate predictions held in one static work area, turns each SAD plus its vector cost
// into a total, and picks a mode from those totals. The chosen luma is written while the mode is
// being settled; mode, vectors and field selects follow, and chroma comes last, built from the
// chosen vectors. The work area and the decision switch are shared by every call, so calls must
// not overlap, and the last total is valid only until the next successful call.
int32_t compensation_half_pel = 1;
uint64_t frame_mode_counts[8] = {};

namespace {

using mc::mv_cost_field;
using mc::mv_cost_frame;
using mc::prediction_sad;

// Work buffers of the encoding thread (one encoder per process).  Fixed sizes:
// the block is always 16 x 16, so nothing is allocated per run.
struct FrameWork {
    // The macroblock being coded, packed at 16 samples a line so that SADs against it do not
    // depend on the picture stride.
    alignas(16) int16_t current_block[256];
    // Indexed through kCandidateOffsets: a frame slot takes 256 samples and a field slot 128 (8
    // lines of 16). Slot 4 lies at 0..255, slot 0 at 256..383 and slot 9 at 768..1023, so no two
    // slots overlap.
    alignas(16) int16_t candidate_predictions[8 * 3 * 256];
    // One 16 x 8 top-field prediction followed by the bottom-field one at +128, for each of the
    // two base vectors tried.
    alignas(16) int16_t dual_prime_predictions[2][256];
    // Refined {vertical, horizontal} vectors. A slot not searched in this call still holds an
    // earlier macroblock's vector, so only searched slots may be read.
    int16_t candidate_vectors[kCandidateSlots][2];
    int32_t candidate_sads[kCandidateSlots];  // the refinement's SAD of each slot, or -1
    int16_t dmv[2][2];
    int32_t dual_sad[2];
    // Outlives the call so that f_f_last_total and motion_comp_by_type can read it. A call that
    // returns -1 leaves the previous value here.
    int32_t last_total;
};
FrameWork work;
// Set while motion_comp_by_type runs with its prediction decision switched off.
bool decision_off = false;

// (reference line offset, current field) of the field slots 0..3 (and 5..8).
constexpr int32_t kFieldOffsets[4][2] = {{0, 0}, {1, 0}, {0, 1}, {-1, 1}};
// Reference field (0 top, 1 bottom) of the field slots 0..3.
constexpr int16_t kSlotSelect[4] = {0, 1, 1, 0};
// P field candidates 1..4: (top-field slot, bottom-field slot).
constexpr int32_t kPFieldPairs[4][2] = {{0, 2}, {0, 3}, {1, 2}, {1, 3}};
// Single-direction field candidates of a B picture in index order (17..20 backward
// with slots + 5, 22..25 forward): (top-field slot, bottom-field slot).
constexpr int32_t kBFieldPairs[4][2] = {{1, 3}, {1, 2}, {0, 3}, {0, 2}};

// Interpolated field candidate i (0..15): forward/backward top-field slots and
// forward/backward bottom-field slots.
void interpolated_field_slots(int32_t i, int32_t* ft, int32_t* bt, int32_t* fb, int32_t* bb) {
    *ft = (i & 8) ? 0 : 1;
    *bt = ((i & 4) ? 0 : 1) + 5;
    *fb = (i & 2) ? 2 : 3;
    *bb = ((i & 1) ? 2 : 3) + 5;
}

// The luma prediction is written straight into the reconstruction frame (line step `pitch`).
void interleave_fields(int16_t* dst, ptrdiff_t pitch, const int16_t* top, const int16_t* bottom) {
    for (int32_t i = 0; i < 8; ++i) {
        std::memcpy(dst + (2 * i) * pitch, top + i * 16, 16 * sizeof(int16_t));
        std::memcpy(dst + (2 * i + 1) * pitch, bottom + i * 16, 16 * sizeof(int16_t));
    }
}

// (a + b + 1) >> 1 of 16 samples, as (a | b) - ((a ^ b) >> 1): the same value for any 16-bit
// a and b, with no intermediate wider than 16 bits.
inline void average_row(int16_t* dst, const int16_t* a, const int16_t* b) {
    for (int32_t j = 0; j < 16; j += 8) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + j));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + j));
        // Example: a = 5 and b = 8 give 13 - (13 >> 1) = 13 - 6 = 7, the same as (5 + 8 + 1) >> 1.
        // The shift must be arithmetic, or a negative a ^ b would give a wrong result.
        const __m128i avg = _mm_sub_epi16(_mm_or_si128(x, y), _mm_srai_epi16(_mm_xor_si128(x, y), 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + j), avg);
    }
}

// Each field is averaged from its own forward and backward prediction before interleaving, so the
// two fields may use different reference parities.
void interleave_average(int16_t* dst, ptrdiff_t pitch, const int16_t* ft, const int16_t* bt, const int16_t* fb,
                        const int16_t* bb) {
    for (int32_t i = 0; i < 8; ++i) {
        average_row(dst + (2 * i) * pitch, ft + i * 16, bt + i * 16);
        average_row(dst + (2 * i + 1) * pitch, fb + i * 16, bb + i * 16);
    }
}

// The strides are separate because candidates are packed at 16 samples a line while a reference
// plane uses the picture width.
void copy_rows(int16_t* dst, ptrdiff_t pitch, const int16_t* src, ptrdiff_t src_pitch) {
    for (int32_t i = 0; i < 16; ++i) std::memcpy(dst + i * pitch, src + i * src_pitch, 16 * sizeof(int16_t));
}

// Whole-sample vector of a candidate kept inside the f_code range and the picture;
// a vector that would read outside the reference picture becomes the zero vector.
void sanitise(const int16_t* v, int32_t range_v, int32_t range_h, bool field, int32_t r, int32_t c, int32_t y0,
              int32_t x0, int32_t height, int32_t width, int32_t* dy, int32_t* dx) {
    *dy = std::clamp<int32_t>(v[0], -range_v, range_v - 1);
    *dx = std::clamp<int32_t>(v[1], -range_h, range_h - 1);
    bool inside;
    if (field) {
        const int32_t L = y0 + c + 2 * *dy + r;
        inside = L >= 0 && L + 14 <= height - 1;
    } else {
        inside = y0 + *dy >= 0 && y0 + *dy + 16 <= height;
    }
    inside = inside && x0 + *dx >= 0 && x0 + *dx + 16 <= width;
    // Both components are dropped together, since half of a vector would point at an unrelated
    // block. The zero vector always fits: r + c is 0 or 1 for each field slot, so the co-located
    // lines stay within the macroblock.
    if (!inside) *dy = *dx = 0;
}

}  // namespace

int32_t f_f_last_total() { return work.last_total; }

// The strict comparison keeps the lowest index on a tie, so frame beats field and field beats dual
// prime. The zero vector then wins ties against that winner: with totals 900, 860, 850, 850, 870
// and a zero-vector SAD of 850, index 2 is found but -1 is returned. With frame_pred_only set,
// only totals[0] is read.
int32_t decide_p_frame(const int32_t* totals, int32_t zero_vector_sad, int32_t frame_pred_only,
                       int32_t dual_prime_allowed) {
    int32_t best = 0;
    if (!frame_pred_only) {
        const int32_t last = dual_prime_allowed ? 6 : 4;
        for (int32_t k = 1; k <= last; ++k)
            if (totals[k] < totals[best]) best = k;
    }
    return zero_vector_sad <= totals[best] ? -1 : best;
}

// Here a tie goes to the later index, the opposite of the P decision. The result depends on the
// order of the scan, so the loops cannot be merged into one ascending pass.
int32_t decide_b_frame(const int32_t* totals) {
    int32_t best = 0;
    for (int32_t k = 1; k <= 25; ++k) {
        if (k == 16 || k == 21) continue;
        if (totals[k] <= totals[best]) best = k;
    }
    // The frame candidates come after all field ones, so a frame mode wins a tie with any field
    // mode. Among themselves the order is interpolated, backward, forward: if all 27 totals are
    // equal, 26 is returned.
    for (int32_t k : {16, 21, 26})
        if (totals[k] <= totals[best]) best = k;
    return best;
}

// Works in a fixed order: check arguments, refine candidates, form totals, decide and write luma,
// store mode, vectors and selects, then predict chroma. pmv must hold eight values, a {vertical,
// horizontal} pair for each of first forward, second forward, first backward and second backward
// predictor.
int32_t f_f_compensation(int32_t frame_pred_only, int32_t w, const int16_t* pmv, int32_t mb_address,
                         int32_t picture_structure, int32_t top_field_first, int32_t dual_prime_allowed,
                         const int16_t* fwd_y, const int16_t* cur_y, const int16_t* bwd_y, const int16_t* fwd_u,
                         const int16_t* /*cur_u*/, const int16_t* bwd_u, const int16_t* fwd_v,
                         const int16_t* /*cur_v*/, const int16_t* bwd_v, int32_t picture_type, int32_t chroma_format,
                         int32_t height, int32_t width, int32_t fwd_range_v, int32_t fwd_range_h, int32_t bwd_range_v,
                         int32_t bwd_range_h, int32_t block_height, int32_t block_width, const int16_t* vector_field,
                         uint32_t* mb_modes, int16_t* mb_vectors, int16_t* mb_field_selects, int16_t* recon_y,
                         int16_t* recon_u, int16_t* recon_v, const MacroblockPrediction* buffers) {
    (void)picture_structure;
    const bool b_picture = picture_type == 'b';
    // All rejections happen here and at the address check below, before any output or work buffer
    // is touched. The backward planes are required only for a B picture, so a P caller may pass
    // null for them.
    if (block_height != 16 || block_width != 16 || width < 16 || height < 16 || !fwd_y || !cur_y || !fwd_u ||
        !fwd_v || !vector_field || !mb_modes || !mb_vectors || !mb_field_selects || !recon_y || !recon_u ||
        !recon_v || (b_picture && (!bwd_y || !bwd_u || !bwd_v)) || (picture_type != 'b' && picture_type != 'p'))
        return -1;

    // Geometry.
    const int32_t mb_cols = width / 16, mb_rows = height / 16;
    // Entries per plane of the vector field and of the field selects. Only whole macroblocks
    // count: the divisions round down, so a picture 728 samples wide has 45 columns.
    const int32_t count = mb_cols * mb_rows;
    if (mb_address < 0 || mb_address >= count) return -1;
    const int32_t row = mb_address / mb_cols, column = mb_address % mb_cols;
    const int32_t y0 = 16 * row, x0 = 16 * column;
    const bool c422 = chroma_format == 422;
    const int32_t ch = c422 ? height : height / 2, cw = width / 2;
    // Chroma lines per macroblock: 4:2:2 keeps the full vertical resolution and any other format
    // value is handled as 4:2:0. The width is 8 samples in both cases.
    const int32_t crows = c422 ? 16 : 8;
    const int32_t cy0 = c422 ? y0 : y0 / 2, cx0 = x0 / 2;
    // With the decision switched off, refinement is told to stay on whole samples whatever the
    // global switch says.
    const int32_t half_pel = decision_off ? 0 : compensation_half_pel;
    // Where the prediction goes: the reconstruction planes, or the macroblock's own buffer
    // (16 x 16 luma, then its two chroma blocks, 8 samples a line).
    const bool to_buffers = buffers && buffers->y && buffers->u && buffers->v;
    // The buffers are used only when all three pointers are set; otherwise all three planes go to
    // the reconstruction, never a mixture.
    int16_t* const dest_y = to_buffers ? buffers->y : recon_y;
    int16_t* const dest_u = to_buffers ? buffers->u : recon_u;
    int16_t* const dest_v = to_buffers ? buffers->v : recon_v;
    // The macroblock's chroma origin is subtracted from destination positions when a buffer is
    // used, so its first sample falls at offset 0 of the buffer.
    const int32_t dest_chroma_line = to_buffers ? cy0 : 0, dest_chroma_column = to_buffers ? cx0 : 0;
    const int32_t dest_chroma_pitch = to_buffers ? 8 : cw;
    // Dual prime starts from the refined vectors of field slots 0 and 2. With frame_pred_only
    // those slots are not searched and would hold stale vectors, so it has to be excluded here.
    const bool dual = !b_picture && dual_prime_allowed && !frame_pred_only;

    FrameWork& wk = work;
    int16_t* cp = wk.candidate_predictions;
    // Marks each slot as not measured. Without this, frame_sad and field_sad could take an earlier
    // macroblock's SAD for the current one.
    for (int32_t& sad : wk.candidate_sads) sad = -1;
    // Planes follow one another with two values an entry. In a 720 x 480 picture (1350
    // macroblocks), slot 4 of macroblock 10 is entry 5410, at int16_t offset 10820.
    auto plane_entry = [&](int32_t p) { return vector_field + 2 * (size_t(p) * size_t(count) + size_t(mb_address)); };

    // Search.
    auto frame_candidate = [&](int32_t slot, const int16_t* ref, int32_t rv, int32_t rh) {
        // The vector is clamped and bounds-checked before refinement, so the half-sample search
        // starts from a block that lies wholly inside the reference.
        int32_t dy, dx;
        sanitise(plane_entry(slot), rv, rh, false, 0, 0, y0, x0, height, width, &dy, &dx);
        mc::refine_halfpel(cur_y, ref, height, width, 16, 16, dy, dx, 1, 0, 0, y0, x0, rv, rh,
                           &wk.candidate_vectors[slot][0], &wk.candidate_vectors[slot][1], cp + kCandidateOffsets[slot],
                           half_pel, &wk.candidate_sads[slot]);
    };
    auto field_candidates = [&](int32_t first_slot, const int16_t* ref, int32_t rv, int32_t rh) {
        // Field vectors count field lines, each two frame lines apart, so the vertical range is
        // halved. The horizontal range is unchanged.
        const int32_t frv = rv / 2;
        for (int32_t k = 0; k < 4; ++k) {
            const int32_t slot = first_slot + k;
            const int32_t r = kFieldOffsets[k][0], c = kFieldOffsets[k][1];
            int32_t dy, dx;
            sanitise(plane_entry(slot), frv, rh, true, r, c, y0, x0, height, width, &dy, &dx);
            mc::refine_halfpel(cur_y, ref, height, width, 16, 16, dy, dx, 2, r, c, y0, x0, frv, rh,
                               &wk.candidate_vectors[slot][0], &wk.candidate_vectors[slot][1],
                               cp + kCandidateOffsets[slot], half_pel, &wk.candidate_sads[slot]);
        }
    };
    const MotionKernelTable& kt = motion_kernel_table;
    if (kt.load_block16)
        kt.load_block16(wk.current_block, cur_y + size_t(y0) * size_t(width) + x0, 16, width);
    else
        for (int32_t i = 0; i < 16; ++i)
            std::memcpy(wk.current_block + i * 16, cur_y + size_t(y0 + i) * size_t(width) + x0, 16 * sizeof(int16_t));

    // The forward frame candidate is needed in every mode of operation, including with the
    // decision off, where a B macroblock takes it without comparison.
    frame_candidate(4, fwd_y, fwd_range_v, fwd_range_h);
    if (!frame_pred_only) field_candidates(0, fwd_y, fwd_range_v, fwd_range_h);
    int32_t zero_vector_sad = 0;
    if (!b_picture) {
        if (kt.sad16_buffer) {
            // |reference - current| over the co-located block, the current block as the buffer.
            zero_vector_sad = kt.sad16_buffer(fwd_y + size_t(y0) * size_t(width) + x0, wk.current_block, 16, width);
        } else {
            // Same sum as the kernel: the 16 x 16 block at the same position in the forward
            // reference, with no vector cost added.
            for (int32_t i = 0; i < 16; ++i) {
                const int16_t* a = wk.current_block + i * 16;
                const int16_t* b = fwd_y + size_t(y0 + i) * size_t(width) + x0;
                for (int32_t j = 0; j < 16; ++j) zero_vector_sad += std::abs(a[j] - b[j]);
            }
        }
        if (dual) {
            for (int32_t s = 0; s < 2; ++s) {
                // Slots 0 and 2 are the same-parity candidates, top from top and bottom from
                // bottom. This must run after field_candidates, which leaves their refined vectors
                // here.
                const int16_t* base = wk.candidate_vectors[s == 0 ? 0 : 2];
                mc::search_dual_prime(wk.current_block, fwd_y, height, width, base[0], base[1], y0, x0,
                                      top_field_first, wk.dual_prime_predictions[s], &wk.dmv[s][0], &wk.dmv[s][1],
                                      &wk.dual_sad[s]);
            }
        }
    } else {
        frame_candidate(9, bwd_y, bwd_range_v, bwd_range_h);
        if (!frame_pred_only) field_candidates(5, bwd_y, bwd_range_v, bwd_range_h);
    }

    // Costs.
    const int16_t* pmv0f = pmv;
    const int16_t* pmv1f = pmv + 2;
    const int16_t* pmv0b = pmv + 4;
    const int16_t* pmv1b = pmv + 6;
    auto vec = [&](int32_t slot) { return wk.candidate_vectors[slot]; };
    // Field vector cost: top-field slots (0, 1, 5, 6) against the first predictor of
    // their direction, bottom-field slots against the second.
    auto field_cost = [&](int32_t slot) {
        const bool backward = slot >= 5;
        // Slot modulo 5 removes the direction: 0 and 1 predict the top field, 2 and 3 the bottom.
        // Slot 7, for instance, is backward and bottom, so it is costed against pmv + 6. Frame
        // slots 4 and 9 must not be passed in.
        const bool top = (slot % 5) < 2;
        const int16_t* p = backward ? (top ? pmv0b : pmv1b) : (top ? pmv0f : pmv1f);
        return mv_cost_field(vec(slot), p, w);
    };
    const int16_t* cb = wk.current_block;
    // A single slot's SAD is the one its refinement found (the same lines against the same
    // prediction) when it found one.
    auto frame_sad = [&](int32_t slot) {
        if (wk.candidate_sads[slot] >= 0) return wk.candidate_sads[slot];
        return prediction_sad(cb, 1, 0, cp, 16, 16, kCandidateOffsets[slot], kCandidateOffsets[slot]);
    };
    auto field_sad = [&](int32_t first_row, int32_t slot1, int32_t slot2) {
        // The stored SAD covers only the lines of the slot's own field, so it is reused only when
        // one slot is asked for on those lines. Two different slots mean an interpolated
        // prediction, which refinement never measured.
        if (slot1 == slot2 && first_row == (slot1 % 5 >= 2 ? 1 : 0) && wk.candidate_sads[slot1] >= 0)
            return wk.candidate_sads[slot1];
        return prediction_sad(cb, 2, first_row, cp, 8, 16, kCandidateOffsets[slot1], kCandidateOffsets[slot2]);
    };

    // Stays in force for a P macroblock when no candidate beats the zero vector; every B path
    // below replaces it.
    uint32_t mode = MC_NONE;
    int16_t vectors[4][2] = {};
    // First index is the direction (0 forward, 1 backward), second the field being predicted (0
    // top, 1 bottom).
    int16_t selects[2][2] = {{0, 0}, {0, 0}};
    bool write_forward_selects = false, write_backward_selects = false;
    int32_t chosen_total = zero_vector_sad;
    // The chosen luma prediction goes straight to the reconstruction frame (or the buffers).
    const ptrdiff_t pitch = to_buffers ? 16 : width;
    int16_t* chosen = to_buffers ? dest_y : dest_y + ptrdiff_t(y0) * pitch + x0;
    auto copy_vec = [](int16_t* dst, const int16_t* src) {
        dst[0] = src[0];
        dst[1] = src[1];
    };

    if (!b_picture) {
        int32_t totals[7];
        totals[0] = mv_cost_frame(vec(4), pmv0f, w) + frame_sad(4);
        // Placeholders so that no total is left uninitialised. Those not overwritten below are not
        // compared either, because decide_p_frame gets the same frame_pred_only and dual settings.
        for (int32_t k = 1; k <= 6; ++k) totals[k] = mc::kNoDualPrime;
        if (!frame_pred_only) {
            for (int32_t k = 0; k < 4; ++k) {
                const int32_t t = kPFieldPairs[k][0], b = kPFieldPairs[k][1];
                totals[k + 1] = field_cost(t) + field_cost(b) + field_sad(0, t, t) + field_sad(1, b, b);
            }
        }
        if (dual) {
            for (int32_t s = 0; s < 2; ++s) {
                const int32_t base = s == 0 ? 0 : 2;
                // Summed in 64 bits and capped, so that a very large SAD or weight cannot wrap
                // into a low total and win. The differential costs w * (1 + |d0| + |d1|): with w =
                // 4 and a differential of {-1, 1} it adds 12.
                const int64_t t = int64_t(wk.dual_sad[s]) + field_cost(base) +
                                  int64_t(w) * (1 + std::abs(wk.dmv[s][0]) + std::abs(wk.dmv[s][1]));
                totals[5 + s] = int32_t(std::min<int64_t>(t, INT32_MAX));
            }
        }
        // With the decision off, -1 selects the zero vector even if a candidate has a lower total.
        const int32_t best = decision_off ? -1 : decide_p_frame(totals, zero_vector_sad, frame_pred_only, dual ? 1 : 0);
        if (best == 0) {
            mode = MC_FRAME;
            copy_vec(vectors[0], vec(4));
            copy_rows(chosen, pitch, cp + kCandidateOffsets[4], 16);
        } else if (best >= 1 && best <= 4) {
            mode = MC_FIELD;
            // Example: best = 3 takes pair {1, 2}, so both fields are predicted from the bottom
            // reference field and both selects become 1.
            const int32_t t = kPFieldPairs[best - 1][0], b = kPFieldPairs[best - 1][1];
            copy_vec(vectors[0], vec(t));
            copy_vec(vectors[1], vec(b));
            selects[0][0] = kSlotSelect[t];
            selects[0][1] = kSlotSelect[b];
            write_forward_selects = true;
            interleave_fields(chosen, pitch, cp + kCandidateOffsets[t], cp + kCandidateOffsets[b]);
        } else if (best >= 5) {
            mode = MC_DUAL_PRIME;
            const int32_t s = best - 5;
            copy_vec(vectors[0], vec(s == 0 ? 0 : 2));
            // The second vector entry carries the small differential, not a full vector. The
            // chroma step below derives the opposite-parity vectors from it and the base.
            copy_vec(vectors[1], wk.dmv[s]);
            selects[0][0] = 0;
            selects[0][1] = 1;
            write_forward_selects = true;
            interleave_fields(chosen, pitch, wk.dual_prime_predictions[s], wk.dual_prime_predictions[s] + 128);
        }
        if (best >= 0) chosen_total = totals[best];
    } else {
        // Layout: 0..15 interpolated field, 16 interpolated frame, 17..20 backward field, 21
        // backward frame, 22..25 forward field, 26 forward frame.
        int32_t totals[27];
        totals[26] = mv_cost_frame(vec(4), pmv0f, w) + frame_sad(4);
        totals[21] = mv_cost_frame(vec(9), pmv0b, w) + frame_sad(9);
        totals[16] = mv_cost_frame(vec(4), pmv0f, w) + mv_cost_frame(vec(9), pmv0b, w) +
                     prediction_sad(cb, 1, 0, cp, 16, 16, kCandidateOffsets[4], kCandidateOffsets[9]);
        // Frame prediction only: every field total would be one above the interpolated frame's,
        // so only the three frame candidates can win and the field totals are not formed.
        const bool frame_only_decision = frame_pred_only && totals[16] < INT32_MAX;
        if (frame_pred_only && !frame_only_decision) {
            for (int32_t k = 0; k < 26; ++k)
                if (k != 16 && k != 21) totals[k] = totals[16] + 1;
        } else if (!frame_pred_only) {
            // Each field slot's vector cost once, and each interpolated half's SAD once: the top
            // half depends only on its two top-field slots, the bottom half on its two bottom ones.
            int32_t cost[9];
            for (int32_t slot = 0; slot < 9; ++slot)
                if (slot != 4) cost[slot] = field_cost(slot);
            // Eight SADs serve all sixteen interpolated candidates, where measuring both halves of
            // each would take 32.
            int32_t top_sad[2][2], bottom_sad[2][2];  // [forward slot 0, 1][backward 5, 6]; [2, 3][7, 8]
            for (int32_t f = 0; f < 2; ++f)
                for (int32_t b = 0; b < 2; ++b) {
                    top_sad[f][b] = field_sad(0, f, 5 + b);
                    bottom_sad[f][b] = field_sad(1, 2 + f, 7 + b);
                }
            for (int32_t k = 0; k < 4; ++k) {
                // For k = 0 the pair is {1, 3}: total 22 uses forward slots 1 and 3, and total 17
                // uses backward slots 6 and 8.
                const int32_t t = kBFieldPairs[k][0], b = kBFieldPairs[k][1];
                totals[22 + k] = cost[t] + cost[b] + field_sad(0, t, t) + field_sad(1, b, b);
                totals[17 + k] = cost[t + 5] + cost[b + 5] + field_sad(0, t + 5, t + 5) + field_sad(1, b + 5, b + 5);
            }
            for (int32_t i = 0; i < 16; ++i) {
                int32_t ft, bt, fb, bb;
                interpolated_field_slots(i, &ft, &bt, &fb, &bb);
                // Example: i = 5 selects slots 1 and 5 for the top field and 3 and 7 for the
                // bottom, so it adds their four costs to top_sad[1][0] and bottom_sad[1][0].
                totals[i] = cost[ft] + cost[bt] + cost[fb] + cost[bb] + top_sad[ft][bt - 5] + bottom_sad[fb - 2][bb - 7];
            }
        }
        // Forward frame is the starting choice and remains so when the decision is off.
        int32_t best = 26;
        if (decision_off) {
        } else if (frame_only_decision) {
            // decide_b_frame's order: the last of the lowest among 16, 21, 26.
            best = 16;
            if (totals[21] <= totals[best]) best = 21;
            if (totals[26] <= totals[best]) best = 26;
        } else {
            best = decide_b_frame(totals);
        }
        chosen_total = totals[best];
        auto select_of = [](int32_t slot) { return kSlotSelect[slot % 5]; };
        if (best < 16) {
            mode = MC_FIELD;
            int32_t ft, bt, fb, bb;
            interpolated_field_slots(best, &ft, &bt, &fb, &bb);
            // Stored as forward top, forward bottom, backward top, backward bottom, which differs
            // from the order the slots are returned in. The chroma step relies on this layout.
            copy_vec(vectors[0], vec(ft));
            copy_vec(vectors[1], vec(fb));
            copy_vec(vectors[2], vec(bt));
            copy_vec(vectors[3], vec(bb));
            selects[0][0] = select_of(ft);
            selects[0][1] = select_of(fb);
            selects[1][0] = select_of(bt);
            selects[1][1] = select_of(bb);
            write_forward_selects = write_backward_selects = true;
            interleave_average(chosen, pitch, cp + kCandidateOffsets[ft], cp + kCandidateOffsets[bt],
                               cp + kCandidateOffsets[fb], cp + kCandidateOffsets[bb]);
        } else if (best == 16) {
            mode = MC_FRAME;
            copy_vec(vectors[0], vec(4));
            copy_vec(vectors[1], vec(9));
            const int16_t* a = cp + kCandidateOffsets[4];
            const int16_t* b = cp + kCandidateOffsets[9];
            for (int32_t i = 0; i < 16; ++i) average_row(chosen + i * pitch, a + i * 16, b + i * 16);
        } else if (best == 21 || best == 26) {
            const int32_t slot = best == 21 ? 9 : 4;
            mode = best == 21 ? MC_BACKWARD_FRAME : MC_FORWARD_FRAME;
            copy_vec(vectors[0], vec(slot));
            copy_rows(chosen, pitch, cp + kCandidateOffsets[slot], 16);
        } else {
            // Only 17..20 and 22..25 remain here. Example: best = 19 is backward with k = 2, so
            // pair {0, 3} becomes slots 5 and 8, both taken from the top reference field.
            const bool backward = best < 21;
            const int32_t k = best - (backward ? 17 : 22);
            const int32_t add = backward ? 5 : 0;
            const int32_t t = kBFieldPairs[k][0] + add, b = kBFieldPairs[k][1] + add;
            mode = backward ? MC_BACKWARD_FIELD : MC_FORWARD_FIELD;
            copy_vec(vectors[0], vec(t));
            copy_vec(vectors[1], vec(b));
            // A single-direction backward mode keeps its vectors in entries 0 and 1 but its
            // selects in the backward row, so vectors and selects are indexed differently.
            selects[backward ? 1 : 0][0] = select_of(t);
            selects[backward ? 1 : 0][1] = select_of(b);
            (backward ? write_backward_selects : write_forward_selects) = true;
            interleave_fields(chosen, pitch, cp + kCandidateOffsets[t], cp + kCandidateOffsets[b]);
        }
    }
    // Must come before the total is stored, since motion_comp_by_type reports the stored value as
    // the cost.
    if (decision_off) chosen_total = 0;
    wk.last_total = chosen_total;

    // Outputs: mode, vectors, selects.
    mb_modes[mb_address] = mode;
    frame_mode_counts[mode & 7] += 1;
    // Eight values per macroblock, room for four vectors. Only the entries the mode uses are
    // written; the rest keep their old contents, so a reader must go by the mode.
    int16_t* mv = mb_vectors + size_t(mb_address) * 8;
    // Interpolated field takes 4 vectors, interpolated frame 2, and a field mode in one direction
    // 2. Dual prime also takes 2, base and differential, and the remaining frame modes take 1.
    const int32_t written = mode == MC_NONE                                   ? 0
                            : (mode == MC_FIELD && b_picture)                 ? 4
                            : (mode == MC_FRAME && b_picture)                 ? 2
                            : (mode == MC_FIELD || mode == MC_BACKWARD_FIELD ||
                               mode == MC_FORWARD_FIELD || mode == MC_DUAL_PRIME) ? 2
                                                                              : 1;
    for (int32_t k = 0; k < written; ++k) copy_vec(mv + 2 * k, vectors[k]);
    if (write_forward_selects) {
        mb_field_selects[size_t(mb_address) * 2] = selects[0][0];
        mb_field_selects[size_t(mb_address) * 2 + 1] = selects[0][1];
    }
    if (write_backward_selects) {
        // The backward plane starts count entries after the forward one: with 1350 macroblocks,
        // macroblock 10 has its backward selects at 2720 and 2721.
        mb_field_selects[size_t(count + mb_address) * 2] = selects[1][0];
        mb_field_selects[size_t(count + mb_address) * 2 + 1] = selects[1][1];
    }

    // The next macroblock's frame candidates are read first there, and its prediction is written
    // to the reconstruction: start fetching both.
    if (mb_address + 1 < count) {
        // This is the estimator's raw vector, before the clamping and refinement the next call
        // applies, so it only approximates the lines that call will read. No output depends on it.
        const int16_t* nf = vector_field + 2 * (size_t(4) * size_t(count) + size_t(mb_address + 1));
        const int32_t ny0 = 16 * ((mb_address + 1) / mb_cols), nx0 = 16 * ((mb_address + 1) % mb_cols);
        const int32_t ncy0 = c422 ? ny0 : ny0 / 2, ncx0 = nx0 / 2;
        const int32_t ncdy = c422 ? nf[0] : nf[0] / 2;
        mc::prefetch_refinement(fwd_y, height, width, nf[0], nf[1], ny0, nx0);
        if (!to_buffers) {
            mc::prefetch_for_writing(recon_y, width, 16, 16, ny0, nx0);
            mc::prefetch_for_writing(recon_u, cw, crows, 8, ncy0, ncx0);
            mc::prefetch_for_writing(recon_v, cw, crows, 8, ncy0, ncx0);
        }
        mc::prefetch_chroma(fwd_u, ch, cw, crows, ncy0 + ncdy, ncx0 + nf[1] / 2);
        mc::prefetch_chroma(fwd_v, ch, cw, crows, ncy0 + ncdy, ncx0 + nf[1] / 2);
        if (b_picture) {
            const int16_t* nb = vector_field + 2 * (size_t(9) * size_t(count) + size_t(mb_address + 1));
            const int32_t nbdy = c422 ? nb[0] : nb[0] / 2;
            mc::prefetch_refinement(bwd_y, height, width, nb[0], nb[1], ny0, nx0);
            mc::prefetch_chroma(bwd_u, ch, cw, crows, ncy0 + nbdy, ncx0 + nb[1] / 2);
            mc::prefetch_chroma(bwd_v, ch, cw, crows, ncy0 + nbdy, ncx0 + nb[1] / 2);
        }
    }

    // Luma prediction of an uncompensated block (the others are already in place).
    if (mode == MC_NONE) copy_rows(chosen, pitch, fwd_y + size_t(y0) * size_t(width) + x0, width);

    // Chroma prediction.
    auto chroma = [&](const int16_t* su, const int16_t* sv, const int16_t* v, int32_t field_factor,
                      int32_t field_offset, int32_t dest_field, int32_t average) {
        int16_t cy, cx;
        int32_t half_case;
        // The luma vector is converted once and used for both chroma planes, so the two always
        // move together.
        mc::chroma_vector(v[0], v[1], chroma_format, &cy, &cx, &half_case);
        mc::form_prediction(su, dest_u, ch, cw, crows, 8, cy, cx, half_case, field_factor, field_offset, dest_field,
                            average, cy0, cx0, dest_chroma_line, dest_chroma_column, dest_chroma_pitch);
        mc::form_prediction(sv, dest_v, ch, cw, crows, 8, cy, cx, half_case, field_factor, field_offset, dest_field,
                            average, cy0, cx0, dest_chroma_line, dest_chroma_column, dest_chroma_pitch);
    };
    auto field_chroma = [&](const int16_t* su, const int16_t* sv, const int16_t* top, const int16_t* bottom,
                            const int16_t* sel, int32_t average) {
        // The offset is the reference field's parity minus the predicted field's: 0 or 1 for the
        // top field, -1 or 0 for the bottom, the same line offsets as in kFieldOffsets.
        chroma(su, sv, top, 2, sel[0] - 0, 0, average);
        chroma(su, sv, bottom, 2, sel[1] - 1, 1, average);
    };
    switch (mode) {
    case MC_NONE:
        for (int32_t i = 0; i < crows; ++i) {
            const size_t o = size_t(cy0 + i) * size_t(cw) + size_t(cx0);
            // With buffers this reduces to i * 8; with the reconstruction planes it equals the
            // source offset o.
            const ptrdiff_t d = ptrdiff_t(cy0 + i - dest_chroma_line) * dest_chroma_pitch + (cx0 - dest_chroma_column);
            std::memcpy(dest_u + d, fwd_u + o, 8 * sizeof(int16_t));
            std::memcpy(dest_v + d, fwd_v + o, 8 * sizeof(int16_t));
        }
        break;
    case MC_FRAME:
        chroma(fwd_u, fwd_v, vectors[0], 1, 0, 0, 0);
        // The backward pass runs second with averaging on, because it is combined with the forward
        // prediction already at the destination. Swapping the two calls would lose one direction.
        if (b_picture) chroma(bwd_u, bwd_v, vectors[1], 1, 0, 0, 1);
        break;
    case MC_FORWARD_FRAME:
        chroma(fwd_u, fwd_v, vectors[0], 1, 0, 0, 0);
        break;
    case MC_BACKWARD_FRAME:
        chroma(bwd_u, bwd_v, vectors[0], 1, 0, 0, 0);
        break;
    case MC_FIELD:
        field_chroma(fwd_u, fwd_v, vectors[0], vectors[1], selects[0], 0);
        if (b_picture) field_chroma(bwd_u, bwd_v, vectors[2], vectors[3], selects[1], 1);
        break;
    case MC_FORWARD_FIELD:
        field_chroma(fwd_u, fwd_v, vectors[0], vectors[1], selects[0], 0);
        break;
    case MC_BACKWARD_FIELD:
        field_chroma(bwd_u, bwd_v, vectors[0], vectors[1], selects[1], 0);
        break;
    case MC_DUAL_PRIME: {
        const int16_t* base = vectors[0];
        int16_t tb[2], bt[2];
        mc::dual_prime_vectors(base[0], base[1], vectors[1][0], vectors[1][1], top_field_first, tb, bt);
        // Both fields first get their same-parity prediction from the base vector. The derived
        // vectors then average in the opposite parity: tb reads the bottom field for top lines
        // (+1) and bt the top field for bottom lines (-1).
        chroma(fwd_u, fwd_v, base, 2, 0, 0, 0);
        chroma(fwd_u, fwd_v, base, 2, 0, 1, 0);
        chroma(fwd_u, fwd_v, tb, 2, 1, 0, 1);
        chroma(fwd_u, fwd_v, bt, 2, -1, 1, 1);
        break;
    }
    default:
        break;
    }
    return 0;
}

int32_t motion_comp_by_type(int32_t mv_cost_weight, const int16_t* pmv, int32_t mb_address, const int16_t* fwd_y,
                            const int16_t* cur_y, const int16_t* bwd_y, const int16_t* fwd_u, const int16_t* cur_u,
                            const int16_t* bwd_u, const int16_t* fwd_v, const int16_t* cur_v, const int16_t* bwd_v,
                            int32_t picture_type, int32_t chroma_format, int32_t height, int32_t width,
                            int32_t fwd_range_v, int32_t fwd_range_h, int32_t bwd_range_v, int32_t bwd_range_h,
                            const int16_t* vector_field, uint32_t* mb_modes, int16_t* mb_vectors,
                            int16_t* mb_field_selects, int16_t* recon_y, int16_t* recon_u, int16_t* recon_v,
                            int32_t* best_cost, uint32_t speed_flags, const MacroblockPrediction* buffers) {
    // Passed through a file-level flag rather than an argument, so it has to be set before the
    // call and cleared after it. Left set, it would switch off the decision in later direct calls
    // of f_f_compensation.
    decision_off = (speed_flags & 0x40) != 0;
    // Frame prediction only is requested and dual prime is disallowed, so field slots are neither
    // searched nor read, and the top_field_first value passed has no effect on the result.
    const int32_t r = f_f_compensation(1, mv_cost_weight, pmv, mb_address, 3, 1, 0, fwd_y, cur_y, bwd_y, fwd_u, cur_u,
                                       bwd_u, fwd_v, cur_v, bwd_v, picture_type, chroma_format, height, width,
                                       fwd_range_v, fwd_range_h, bwd_range_v, bwd_range_h, 16, 16, vector_field,
                                       mb_modes, mb_vectors, mb_field_selects, recon_y, recon_u, recon_v, buffers);
    decision_off = false;
    // On failure best_cost is left untouched, as the stored total would belong to an earlier
    // macroblock.
    if (r == 0 && best_cost) *best_cost = work.last_total;
    return r;
}
