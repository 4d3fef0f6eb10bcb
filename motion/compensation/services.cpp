// The compensation's entries in the pipeline's motion services: the frame-picture
// and field-picture macroblock hooks, which gather the planes, ranges and decision
// arrays of the current picture, run the compensation and fetch the prediction
// blocks for the macroblock coder.
#include <algorithm>

#include "records/session_values.h"
#include "records/sequence_records.h"
#include "records/internals.h"
#include "records/pipeline_state.h"
#include "foundation/frame.h"
#include "motion/compensation/centre_search.h"
#include "motion/compensation/field_compensation.h"
#include "motion/compensation/frame_compensation.h"

namespace {

// True when the picture-level estimator left no candidates for this run.
bool without_estimator(const EncoderContext* ctx) {
    return (!ctx->internals->fast_estimator || !motion_services.estimate_picture) && ctx->no_motion_vectors == 0;
}

int32_t range_of(int32_t f_code) { return 1 << (std::clamp(f_code, 1, 9) + 2); }

// An unwatched B frame picture's macroblock predictions go to these buffers instead of the
// reconstruction planes, whose lines then need not be touched (one encoder per process, as the
// compensation's own work buffers). Laid out as a picture one macroblock wide and high: 16 x 16
// luma, then the two chroma blocks (8 or, in 4:2:2, 16 lines of 8).
struct PredictionBuffers {
    alignas(32) int16_t samples[16 * 16 + 2 * 8 * 16];
};
PredictionBuffers prediction_buffers;

bool buffers_for(EncoderContext* ctx, bool b_picture, int32_t width, MacroblockPrediction* buffers) {
    if (!b_picture || b_reconstruction_watched(ctx) || width < 16) return false;
    const size_t chroma = size_t(8) * size_t(ctx->chroma_mode == 2 ? 16 : 8);
    buffers->y = prediction_buffers.samples;
    buffers->u = buffers->y + 16 * 16;
    buffers->v = buffers->u + chroma;
    return true;
}

void compensate_frame_hook(EncoderContext* ctx, int32_t weight, int16_t* predictors, int32_t address, int32_t* cost,
                           int32_t width, int32_t height, int16_t** prediction) {
    qveInternals* in = ctx->internals;
    MPEG2Sequence* seq = ctx->sequence;
    const PictureCodingExtensionParams* pce = seq->picture_coding_extension;
    const int32_t type = seq->picture_header->picture_coding_type;
    const bool b_picture = type == kPictureB;
    Frame* cur = in->current_picture;
    Frame* fwd = in->forward_reference;
    Frame* bwd = b_picture ? in->newest_anchor : nullptr;
    Frame* rec = in->current_recon;
    if (!cur || !fwd || !rec || (b_picture && !bwd)) throw QORA_UNKNOWN_ERROR;
    // Progressive input (or speed bit 0x8000) outside the plain CPU mode takes the
    // frame-only path; field and dual-prime prediction also need MPEG-2 syntax and
    // field prediction allowed in the picture coding extension.
    const bool by_type = (ctx->input_format.interlace_mode == 0 || (ctx->speed_flags & 0x8000u)) && ctx->cpu_mode > 0;
    const int32_t frame_pred_only =
        (by_type || !mpeg2_flag || in->field_prediction_enabled == 0 || pce->frame_pred_frame_dct != 0) ? 1 : 0;
    const int32_t dual_prime_allowed = (mpeg2_flag && ctx->M == 1 && !b_picture) ? 1 : 0;
    const int32_t chroma_format = ctx->chroma_mode == 2 ? 422 : 420;
    compensation_half_pel = ctx->half_pel;
    if (without_estimator(ctx)) {
        // No picture-level estimator in this run: the centres come from a small
        // search around the zero vector and the neighbours' vectors.
        CentreSearchInput cs;
        cs.cur_y = cur->y;
        cs.fwd_y = fwd->y;
        cs.bwd_y = bwd ? bwd->y : nullptr;
        cs.height = height;
        cs.width = width;
        cs.fwd_range_v = range_of(pce->f_code_forward_vertical);
        cs.fwd_range_h = range_of(pce->f_code_forward_horizontal);
        cs.bwd_range_v = range_of(pce->f_code_backward_vertical);
        cs.bwd_range_h = range_of(pce->f_code_backward_horizontal);
        cs.field_planes = frame_pred_only == 0;
        cs.mb_address = address;
        cs.vector_field = reinterpret_cast<int16_t*>(in->macroblock_records);
        search_frame_centres(cs);
    }
    const int16_t* vf = reinterpret_cast<const int16_t*>(in->macroblock_records);
    const int32_t fv = range_of(pce->f_code_forward_vertical), fh = range_of(pce->f_code_forward_horizontal);
    const int32_t bv = range_of(pce->f_code_backward_vertical), bh = range_of(pce->f_code_backward_horizontal);
    const int32_t kind = b_picture ? 'b' : 'p';
    MacroblockPrediction buffers{};
    const bool to_buffers = buffers_for(ctx, b_picture, width, &buffers);
    int32_t r;
    if (by_type) {
        int32_t best = 0;
        r = motion_comp_by_type(weight, predictors, address, fwd->y, cur->y, bwd ? bwd->y : nullptr, fwd->u, cur->u,
                                bwd ? bwd->u : nullptr, fwd->v, cur->v, bwd ? bwd->v : nullptr, kind, chroma_format,
                                height, width, fv, fh, bv, bh, vf, in->macroblock_motion_types, in->macroblock_vectors,
                                in->macroblock_field_selects, rec->y, rec->u, rec->v, &best, ctx->speed_flags,
                                to_buffers ? &buffers : nullptr);
    } else {
        r = f_f_compensation(frame_pred_only, weight, predictors, address, pce->picture_structure,
                             pce->top_field_first, dual_prime_allowed, fwd->y, cur->y, bwd ? bwd->y : nullptr, fwd->u,
                             cur->u, bwd ? bwd->u : nullptr, fwd->v, cur->v, bwd ? bwd->v : nullptr, kind,
                             chroma_format, height, width, fv, fh, bv, bh, 16, 16, vf, in->macroblock_motion_types,
                             in->macroblock_vectors, in->macroblock_field_selects, rec->y, rec->u, rec->v,
                             to_buffers ? &buffers : nullptr);
    }
    if (r != 0) throw QORA_UNKNOWN_ERROR;
    if (cost) *cost = f_f_last_total();
    if (to_buffers) {
        int16_t* planes[3] = {buffers.y, buffers.u, buffers.v};
        fetch_macroblock_func(prediction, planes, 0, 16);
        return;
    }
    int16_t* planes[3] = {rec->y, rec->u, rec->v};
    fetch_macroblock_func(prediction, planes, address, width);
}

void compensate_field_hook(EncoderContext* ctx, int32_t weight, int32_t second_field, int16_t* predictors,
                           int32_t address, int32_t* cost, int32_t width, int32_t height, int16_t** prediction) {
    (void)second_field;
    qveInternals* in = ctx->internals;
    MPEG2Sequence* seq = ctx->sequence;
    const PictureCodingExtensionParams* pce = seq->picture_coding_extension;
    const int32_t type = seq->picture_header->picture_coding_type;
    const bool b_picture = type == kPictureB;
    const int32_t structure = pce->picture_structure;
    const bool top = structure == kTopField;
    // Reference fields.  B fields: both fields of the past and of the future
    // reference frame.  P fields: the field of their own parity of the past reference
    // frame and the field of the other parity most recently coded: the first field
    // of their own frame when they are the second field, else the past frame's.
    Frame* own = top ? in->forward_reference : in->forward_reference_bottom;
    Frame* other_in_frame = top ? in->newest_anchor_bottom : in->newest_anchor;
    Frame* other = other_in_frame ? other_in_frame : (top ? in->forward_reference_bottom : in->forward_reference);
    Frame* fwd = b_picture ? own : (own ? own : other);
    Frame* bwd = b_picture ? (top ? in->newest_anchor : in->newest_anchor_bottom) : nullptr;
    Frame* cur = in->current_picture;
    Frame* rec = in->current_recon;
    if (!cur || !fwd || !rec || (b_picture && !bwd)) throw QORA_UNKNOWN_ERROR;
    const int32_t chroma_format = ctx->chroma_mode == 2 ? 422 : 420;
    compensation_half_pel = ctx->half_pel;
    // The slice layer passes the frame height; a field has half its lines.
    height /= 2;
    FieldCompensationInput f;
    f.weight = weight;
    f.pmv = predictors;
    f.mb_address = address;
    f.picture_structure = structure;
    if (b_picture) {
        f.fwd_top = in->forward_reference;
        f.fwd_bottom = in->forward_reference_bottom;
        f.bwd_top = in->newest_anchor;
        f.bwd_bottom = in->newest_anchor_bottom;
    } else {
        (top ? f.fwd_top : f.fwd_bottom) = own;
        (top ? f.fwd_bottom : f.fwd_top) = other;
    }
    f.current = cur;
    f.picture_kind = b_picture ? 'b' : 'p';
    // Dual prime needs MPEG-2 and no B pictures between the references.
    f.dual_prime = (mpeg2_flag && ctx->M == 1 && !b_picture) ? 1 : 0;
    f.sep_field = ctx->field_mode == 1 ? 1 : 0;
    f.chroma_format = chroma_format;
    f.field_height = height;
    f.width = width;
    f.fwd_limit_y = range_of(pce->f_code_forward_vertical);
    f.fwd_limit_x = range_of(pce->f_code_forward_horizontal);
    f.bwd_limit_y = range_of(pce->f_code_backward_vertical);
    f.bwd_limit_x = range_of(pce->f_code_backward_horizontal);
    f.vector_field = reinterpret_cast<const int16_t*>(in->macroblock_records);
    f.mb_mctype = in->macroblock_motion_types;
    f.mb_vectors = in->macroblock_vectors;
    f.mb_field_select = in->macroblock_field_selects;
    f.field_select_plane = in->macroblock_count;
    f.prediction = rec;
    if (without_estimator(ctx) && in->macroblock_records && width >= 16 && height >= 16) {
        // No picture-level estimator: centres from the zero vector and the
        // neighbours, one per reference field in the planes the compensation reads
        // (three a reference, in the order top and bottom forward, top and bottom
        // backward; the halves start from the 16 x 16 centre).
        const int32_t mb_cols = width / 16, count = mb_cols * (height / 16);
        if (address >= 0 && address < count) {
            int16_t* vf = reinterpret_cast<int16_t*>(in->macroblock_records);
            const int32_t y0 = 16 * (address / mb_cols), x0 = 16 * (address % mb_cols);
            auto centre = [&](int32_t plane, const Frame* ref, int32_t rv, int32_t rh) {
                int16_t cand[2][2];
                int32_t n = 0;
                auto take = [&](int32_t mb) {
                    const int16_t* e = vf + 2 * (size_t(plane) * size_t(count) + size_t(mb));
                    cand[n][0] = e[0];
                    cand[n][1] = e[1];
                    ++n;
                };
                if (x0 > 0) take(address - 1);
                if (y0 > 0) take(address - mb_cols);
                const int32_t radius = n == 0 ? 4 : 2;
                if (n == 0) cand[n][0] = cand[n][1] = 0, n = 1;
                choose_centre(cur->y, ref->y, height, width, y0, x0, 1, 0, 0, rv, rh, cand, n, radius,
                              vf + 2 * (size_t(plane) * size_t(count) + size_t(address)));
            };
            const Frame* refs[4] = {f.fwd_top, f.fwd_bottom, f.bwd_top, f.bwd_bottom};
            int32_t plane = 0;
            for (int32_t r = 0; r < 4; ++r) {
                if (!refs[r]) continue;
                const bool forward = r < 2;
                centre(plane, refs[r], forward ? f.fwd_limit_y : f.bwd_limit_y, forward ? f.fwd_limit_x : f.bwd_limit_x);
                int16_t* e = vf + 2 * (size_t(plane) * size_t(count) + size_t(address));
                for (int32_t k = 1; k < 3; ++k) {
                    int16_t* h = vf + 2 * (size_t(plane + k) * size_t(count) + size_t(address));
                    h[0] = e[0];
                    h[1] = e[1];
                }
                plane += 3;
            }
        }
    }
    int32_t best = 0;
    if (field_field_compensation(f, &best) != 0) throw QORA_UNKNOWN_ERROR;
    if (cost) *cost = best;
    int16_t* planes[3] = {rec->y, rec->u, rec->v};
    fetch_macroblock_func(prediction, planes, address, width);
}

struct Registrar {
    Registrar() { register_motion_compensation(); }
} registrar;

}  // namespace

void register_motion_compensation() {
    motion_services.compensate_frame = compensate_frame_hook;
    motion_services.compensate_field = compensate_field_hook;
}
