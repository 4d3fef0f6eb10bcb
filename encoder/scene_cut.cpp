// Scene-cut detection (a jump of the luma difference to the previous anchor ends
// the GOP, so that the next one starts with an I picture at the cut) and fade
// detection (a picture far below its bit target restarts rate control).
#include <algorithm>
#include <cstring>
#include <cstdlib>

#include "records/session_values.h"
#include "records/internals.h"
#include "encoder/pipeline.h"
#include "encoder/pipeline_support.h"
#include "foundation/frame.h"
#include "ratecontrol/ratecontrol.h"

int32_t scene_cut_metric(const qveInternals* in, int32_t picture_structure) {
    const Frame* cur = in->current_picture;
    const Frame* ref = in->forward_reference;
    if (!cur || !ref) return 0;
    const int32_t* g = in->geometry[in->coding_geometry_index];
    const int64_t H = g[0], W = g[1];
    const int16_t* a = cur->y;
    const int16_t* b = ref->y;
    int64_t sum = 0;
    if (picture_structure == kFramePicture) {
        for (int64_t off = 0; off < H * W; off += 2 * W) sum += std::abs(int32_t(a[off]) - int32_t(b[off]));
    } else {
        const int64_t end = H * W / 2;
        for (int64_t off = 0; off < end; ++off) sum += std::abs(int32_t(a[off]) - int32_t(b[off]));
    }
    return sum > INT32_MAX - 1 ? INT32_MAX - 1 : int32_t(sum);
}

int32_t scene_cut_check(EncoderContext* ctx, const GopCounts& c, int32_t first_gop, int32_t i, int32_t d, int32_t type,
                        int32_t f, int32_t picture_structure, int32_t M) {
    qveInternals* in = ctx->internals;
    if ((ctx->scene_cut_detection & 2) && f == 0 && (type == kPictureI || type == kPictureP) && M != 0 &&
        !(first_gop && i == 0)) {
        const int32_t D = scene_cut_metric(in, picture_structure);
        if (type == kPictureI) {
            in->previous_sad = D + 1;
        } else if (in->previous_sad == 0) {
            in->previous_sad = D + 1;
        } else {
            if (ctx->log_flags > 1) pipeline_services::info("scene cut thresholds: current=%d prev=%d", D, in->previous_sad);
            if (int64_t(D) > 2 * int64_t(in->previous_sad)) {
                pipeline_services::info("scene cut!");
                in->scene_cut_state = 1;
            }
            in->previous_sad = D + 1;
        }
    }
    if (in->scene_cut_state == 1 && in->scene_cut_in_gop == 0) {
        RateControlState* rc = ctx->rate_control;
        in->scene_cut_in_gop = 1;
        in->scene_cut_count += 1;
        in->pictures_done += rc_to_int(double(c.L) - (c.np + c.nb));
        rc->R += rc_to_int(rc->carried_bits);
        pipeline_services::info("scene cut at picture %d - inserting I pic (%d %d %d %d %d)", d + in->pictures_done,
                   in->pictures_done, d, c.L, rc_to_int(c.np), rc_to_int(c.nb));
        release_picture(&in->current_recon, !is_ring_frame(in, in->current_recon));
        return 1;
    }
    return 0;
}

void fade_check(EncoderContext* ctx, const GopCounts& c, int32_t type, uint32_t bits) {
    if (!(ctx->scene_cut_detection & 1)) return;
    qveInternals* in = ctx->internals;
    RateControlState* rc = ctx->rate_control;
    const int64_t k = compatibility_mode == 0 ? 5 : 4;
    if (type < 1 || type > 4) return;
    if (!(k * int64_t(bits) < int64_t(rc->target[type]))) return;
    in->fade_count += 1;
    pipeline_services::info("Fade candidate");
    if (rate_log_file) std::fputs("Fade candidate\n", rate_log_file);
    // The restart renews the complexities and the budget shares; the virtual buffers
    // keep any fullness below the restart value, so that a cheap picture's successors
    // do not start coarser than it ended (under constant rate they would miss their
    // targets and the VBV model would fill the buffer with stuffing instead).
    double d0[2][5];
    std::memcpy(d0, rc->d0, sizeof d0);
    rc_reset(ctx);
    for (int f = 0; f < 2; ++f)
        for (int t = 1; t <= 3; ++t) rc->d0[f][t] = std::min(rc->d0[f][t], d0[f][t]);
    const double s0 = rc->X[1] * c.ni0 + rc->X[2] * c.np0 + rc->X[3] * c.nb0;
    const double s = rc->X[1] * c.ni + rc->X[2] * c.np + rc->X[3] * c.nb;
    if (s0 == 0.0 || rc->frame_rate <= 0.0) return;  // nothing to redistribute by
    const double q = s / s0;
    const double B = double(rc->R) + double(rc_to_int(rc->carried_bits));
    const double S = (B - q * double(ctx->bit_rate) * double(c.L) / rc->frame_rate) / (1.0 + q);
    rc->carried_bits = S;
    rc->R = rc_to_int(B - double(rc_to_int(S)));
}
