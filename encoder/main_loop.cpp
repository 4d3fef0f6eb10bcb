// The body of one encoding run (qve_EncoderMain) and the GOP loop (qve_EncodeGop).
#include <algorithm>
#include <new>
#include <cstring>

#include "records/session_values.h"
#include "bitstream/bitstream.h"
#include "encoder/extensions.h"
#include "encoder/headers.h"
#include "records/internals.h"
#include "records/run_hooks.h"
#include "encoder/pipeline.h"
#include "encoder/pipeline_support.h"
#include "encoder/user_data.h"
#include "encoder/vlc.h"
#include "foundation/frame.h"
#include "input/frame_store.h"
#include "pelorix/result.h"
#include "ratecontrol/ratecontrol.h"

namespace {

double gop_timer_start_ms = 0.0;
double run_timer_start_ms = 0.0;
// A run whose input tells no length (a picture count below 0, as the options record sets
// for a live source or a pipe, or a frame count of 0 or 1) codes every picture the input
// delivers: the input's end is the run's end. The host families that count their
// pictures themselves (buffer, push) set the count when their input ends.
bool length_unknown(const qveInternals* in) {
    return in->input_ends_run && in->pictures_to_code >= kUnknownPictureCount;
}

// Frames of the GOP starting at `base` that the frame store could read before the input
// ended (the picture loop codes every one of them).
int32_t frames_read_from(int32_t base) {
    const PictureRangeReader* r = picture_range_reader;
    if (!r) return 0;
    const int32_t last = r->numbers_fields() ? (r->last_picture - 1) / 2 : r->last_picture;
    return std::max(last - base + 1, 0);
}

// Whether the input still has the picture that the next GOP starts with.
bool input_has_frame(int32_t picture) {
    PictureRangeReader* r = picture_range_reader;
    if (!r) return false;
    return get_pic(r, r->numbers_fields() ? 2 * picture : picture) != nullptr;
}

// Text of a result code, for the log.
const char* result_text(int32_t code) { return qoraGetLastErrorMsg(code); }

void write_sequence_headers(EncoderContext* ctx, Bitstream* bs, int32_t with_user_data) {
    send_sequence_header(ctx, bs);
    if (mpeg2_flag) {
        send_extension(ctx, 1, with_user_data, bs);
        if (ctx->sequence_display_ext) send_extension(ctx, 2, with_user_data, bs);
    }
}

// Blocks of the prediction table start zeroed, so that the statistics of the
// first intra picture (measured against the prediction as it stands) are defined.
void clear_prediction_blocks(mbInfo* mb) {
    if (!mb || !mb->prediction) return;
    for (int32_t b = 0; b < mb->block_count; ++b)
        if (mb->prediction[b]) std::memset(mb->prediction[b], 0, 64 * sizeof(int16_t));
}

}  // namespace

uint32_t gop_count_for(uint32_t pictures, uint32_t first, uint32_t N) {
    if (N == 0) N = 1;
    if (pictures > first) return (pictures - first - 1) / N + 2;
    return 1;
}

double vbv_delay_after_header(Bitstream* bs, int32_t bit_rate, double vbv_delay) {
    if (bit_rate <= 0) return vbv_delay;  // no rate to convert with: leave it as it is
    double v = vbv_delay - double(bitstream_bit_count(bs)) * 90000.0 / double(bit_rate);
    return v > 0.0 ? v : 0.0;
}

void report_run_statistics(const EncoderContext* ctx) {
    if (!ctx) return;
    if (const RateControlState* rc = ctx->rate_control) {
        if (rc->vbv_overflows) pipeline_services::info("VBV Overflows: %d", rc->vbv_overflows);
        if (rc->vbv_underflows) pipeline_services::info("VBV Underflows: %d", rc->vbv_underflows);
    }
    if (const qveInternals* in = ctx->internals) {
        if (in->fade_count) pipeline_services::info("Detected Fades: %d", in->fade_count);
        if (in->scene_cut_count) pipeline_services::info("Detected Scene Cuts: %d", in->scene_cut_count);
    }
}

void qve_delete_buffers(qveInternals* in, mbInfo* mb, int32_t /*M*/) {
    // The run is over (also a GOP-by-GOP run at its finishing call): a timed run's
    // thread priority goes back.
    pipeline_services::restore_run_priority();
    try {
        if (in) {
            // Slots first: a slot frame is released unless it belongs to the ring.
            let_go_frame(in, &in->current_recon);
            let_go_frame(in, &in->forward_reference);
            let_go_frame(in, &in->newest_anchor);
            let_go_frame(in, &in->forward_reference_bottom);
            let_go_frame(in, &in->newest_anchor_bottom);
            if (in->temp_frames) {
                for (int32_t i = 0; i < in->temp_frame_count; ++i)
                    if (in->temp_frames[i]) pipeline_services::frame_release(&in->temp_frames[i]);
                pipeline_services::release(in->temp_frames);
                in->temp_frames = nullptr;
            }
            in->temp_frame_count = 0;
            in->temp_frame_next = 0;
            pipeline_services::release(in->macroblock_motion_types);
            in->macroblock_motion_types = nullptr;
            pipeline_services::release(in->macroblock_vectors);
            in->macroblock_vectors = nullptr;
            pipeline_services::release(in->macroblock_field_selects);
            in->macroblock_field_selects = nullptr;
        }
        run_hooks.free_block_tables(mb);
        if (in && in->macroblock_records) {
            pipeline_services::release(in->macroblock_records);
            in->macroblock_records = nullptr;
        }
        free_run_level_table();
    } catch (...) {
        pipeline_services::warning("qve_delete_buffers");
    }
}

int32_t qve_EncoderMain(EncoderContext* ctx) {
    pipeline_services::trace(1, "Entering qve_EncoderMain");
    if (!ctx || !ctx->internals || !ctx->sequence || !ctx->bitstream) return QORA_PARAMETERS_INVALID;
    qveInternals* in = ctx->internals;
    MPEG2Sequence* seq = ctx->sequence;
    Bitstream* bs = ctx->bitstream;

    // A GOP holds at least one anchor period.
    if (ctx->M > ctx->N) {
        pipeline_services::warning("anchor distance %d longer than the GOP (%d), using %d", ctx->M, ctx->N, ctx->N);
        ctx->M = ctx->N;
    }
    // P and B pictures need motion estimation and compensation.
    if (ctx->M != 0 && ctx->N > 1 && (!motion_services.compensate_frame || !motion_services.compensate_field)) {
        pipeline_services::error("P and B pictures need motion compensation, which this build does not have; "
                    "code I pictures only (N 1 or M 0)");
        return QORA_FEATURE_NOT_SUPPORTED;
    }
    if (run_hooks.setup(ctx) != 0) {
        qve_delete_buffers(in, ctx->mb_info, ctx->M);
        return QORA_MEMORY_ERROR;
    }
    rc_init(ctx);
    clear_prediction_blocks(ctx->mb_info);

    // A run codes its own pictures from the first one on, also when the context
    // ran before (the count of pictures done is not part of the per-run reset).
    in->pictures_done = 0;
    in->pictures_to_code = ctx->picture_count;
    if (in->pictures_to_code < 0) in->pictures_to_code = kUnknownPictureCount;  // as many as the input delivers
    if (length_unknown(in)) pipeline_services::info("number of pictures not known: coding until the input ends");
    const uint32_t F = ctx->M <= 1 ? uint32_t(ctx->N) : uint32_t(ctx->N - std::max(ctx->M, 1) + 1);
    const uint32_t P = uint32_t(in->pictures_to_code - in->pictures_done);
    seq->gops_left = int32_t(gop_count_for(P, F, uint32_t(ctx->N)));
    pipeline_services::info("number of pictures to be coded=%u, groups=%u", uint32_t(in->pictures_to_code),
               uint32_t(seq->gops_left));
    bitstream_add_to_total(bs);

    if (run_hooks.check_parameters(ctx) != 0) return QORA_PARAMETERS_INVALID;

    if (!picture_range_reader || read_picture_range(picture_range_reader) != 0) {
        qve_delete_buffers(in, ctx->mb_info, ctx->M);
        return QORA_READ_ERROR;
    }
    // An input of unknown length that ended while the first pictures were read: its
    // length is known now.
    if (length_unknown(in)) {
        const PictureRangeReader* r = picture_range_reader;
        const int32_t held = r->numbers_fields() ? (r->last_picture - r->first_picture + 1) / 2
                                                 : r->last_picture - r->first_picture + 1;
        const int32_t range = r->numbers_fields() ? r->range_size / 2 : r->range_size;
        if (held < range) {
            in->pictures_to_code = std::max(held, 1);
            seq->gops_left = int32_t(gop_count_for(uint32_t(in->pictures_to_code), F, uint32_t(ctx->N)));
        }
    }

    if (ctx->timing) {
        pipeline_services::warning("Starting timer");
        pipeline_services::raise_run_priority();
        run_timer_start_ms = pipeline_services::now_ms();
    }

    bitstream_align_byte(bs);
    send_sequence_header(ctx, bs);
    if (mpeg2_flag) {
        pipeline_services::trace(2, "Encoding MPEG2");
        send_extension(ctx, 1, 1, bs);
        if (ctx->sequence_display_ext) send_extension(ctx, 2, 0, bs);
    } else {
        pipeline_services::trace(2, "Encoding MPEG1");
    }

    if (ctx->gop_by_gop && test_mode == 0) return 0;

    int32_t gop = 0;
    pipeline_services::info("GOP %d is being encoded", gop);
    int32_t r = qve_EncodeGop(ctx);
    while (r == 0 && seq->gops_left != 0) {
        pipeline_services::info("GOP %d is being encoded", ++gop);
        r = qve_EncodeGop(ctx);
    }

    if (ctx->timing) {
        double seconds = (pipeline_services::now_ms() - run_timer_start_ms) / 1000.0;
        pipeline_services::restore_run_priority();
        pipeline_services::warning("timer stopped");
        pipeline_services::error("Time: %9.4f (%9.4f frames/s)", seconds,
                    seconds > 0 ? double(ctx->picture_count) / seconds : 0.0);
    }
    qve_delete_buffers(in, ctx->mb_info, ctx->M);
    return r;
}

int32_t qve_EncodeGop(EncoderContext* ctx) {
    // One session per process: a GOP of another session's record waits for no one.
    RunStep scope(ctx);
    if (scope.refused()) return scope.refused() == kStepClosed ? 1 : scope.refused();
    pipeline_services::trace(3, "+qve_EncodeGop");
    gop_timer_start_ms = pipeline_services::now_ms();
    if (!ctx || !ctx->internals || !ctx->sequence || !ctx->rate_control || !ctx->bitstream) return 1;
    qveInternals* in = ctx->internals;
    MPEG2Sequence* seq = ctx->sequence;
    RateControlState* rc = ctx->rate_control;
    Bitstream* bs = ctx->bitstream;

    const double B = double(ctx->avg_bit_rate);
    const int32_t P = in->pictures_to_code - in->pictures_done;
    if (P <= 0) {
        pipeline_services::info("No Pictures Left");
        seq->gops_left = 0;
        return 1;
    }
    // Pictures left but no GOP counted for them (a scene cut ended a GOP early):
    // count the GOPs again from the pictures that remain.
    if (seq->gops_left <= 0) seq->gops_left = int32_t(gop_count_for(uint32_t(P), uint32_t(ctx->N), uint32_t(ctx->N)));

    if ((compatibility_mode & 16) && in->pictures_to_code < ctx->N) {
        ctx->N = in->pictures_to_code;
        ctx->M = std::min(ctx->M, in->pictures_to_code);
        if (ctx->M != 0 && ctx->N % ctx->M != 0) ctx->M -= 1;
    }
    int32_t L = ctx->N, A = ctx->M;
    // The last GOP holds only the pictures left, so that it never runs past the
    // input; it keeps the N/M pattern, and the picture loop codes the pictures after
    // its last anchor as P pictures (and the GOP's first as its I picture when it
    // holds fewer than M).
    if (P < ctx->N) L = P;

    int32_t r = 0;
    try {
        const int32_t base = in->first_picture + in->pictures_done;
        // An input of unknown length that ended at the last GOP's end: no GOP header
        // without a picture after it.
        if (length_unknown(in) && !input_has_frame(base)) {
            pipeline_services::info("No Pictures Left");
            in->pictures_to_code = in->pictures_done;
            seq->gops_left = 0;
            return 1;
        }
        rc->R -= int32_t(bitstream_bit_count(bs));
        bitstream_add_to_total(bs);
        const int32_t first_gop = in->gop_state == 2 ? 1 : 0;
        seq->gop_header->closed_gop = (first_gop || ctx->M <= 1) ? 1 : 0;
        send_gop_header(ctx, bs);
        // MPEG-1 carries the host's user data after the first GOP header, with the
        // same guard against forged start codes as the MPEG-2 extensions.
        if (!mpeg2_flag && first_gop && ctx->user_data && ctx->user_data_length > 0)
            write_user_data(bs, ctx->user_data, size_t(ctx->user_data_length));
        rc->R -= int32_t(bitstream_bit_count(bs));
        if (!first_gop)
            seq->picture_header->vbv_delay =
                vbv_delay_after_header(bs, int32_t(B), seq->picture_header->vbv_delay);
        bitstream_add_to_total(bs);
        in->gops_coded += 1;

        r = send_gop(ctx, bs, L, A, first_gop);
        if (r == 1 && length_unknown(in)) {
            // The input ended inside this GOP: the picture loop coded every picture it
            // had, and the run ends with them.
            in->pictures_done += std::min(frames_read_from(base), L);
            in->pictures_to_code = in->pictures_done;
            r = 0;
        }
        if (r != 0) {
            pipeline_services::trace(2, "send_gop returned %d", r);
            return r;
        }
        if (in->gop_state) in->gop_state -= 1;
        // GOPs still needed for the pictures that remain.
        const int32_t left = in->pictures_to_code - in->pictures_done;
        seq->gops_left = left > 0 ? int32_t((int64_t(left) + ctx->N - 1) / std::max(ctx->N, 1)) : 0;
        if (seq->gops_left != 0 && ctx->repeat_sequence_header) write_sequence_headers(ctx, bs, 0);

        double v = seq->picture_header->vbv_delay;
        if (int64_t(v) < 65535) v = vbv_delay_after_header(bs, int32_t(B), v);
        if (v > 65535.0) {
            pipeline_services::warning("VBV = %f (after gop) - recalc", v);
            v = vbv_delay_after_header(bs, int32_t(B), v);
            if (v > 65535.0) {
                pipeline_services::warning("VBV = %f (STILL after gop) - resetting", v);
                v = 65535.0;
            }
        }
        seq->picture_header->vbv_delay = v;
        rc->R -= int32_t(bitstream_bit_count(bs));
        bitstream_add_to_total(bs);
        pipeline_services::info("Total/Average Qerr: %.2f,%.2f", rc->Q_sum, rc->avgQ);
    } catch (qora_return_values e) {
        pipeline_services::trace(1, "send_gop exception %d", int(e));
        r = int32_t(e);
        if (r != 0) {
            pipeline_services::trace_error(0, "EncodeGop returns %d (%s)", r, result_text(r));
            if (r == QORA_INTERRUPT || r == QORA_READ_ERROR) {
                int f = bitstream_flush(bs);
                pipeline_services::trace_error(0, "RemoveBitstream (flush) returns %d (%s)", f, result_text(f));
            }
            seq->gops_left = 0;
        }
    } catch (int e) {
        r = e;
        if (r != 0) {
            pipeline_services::trace_error(0, "EncodeGop throws error value %d", r);
            seq->gops_left = 0;
        }
    } catch (const std::bad_alloc&) {
        r = QORA_MEMORY_ERROR;
        pipeline_services::trace_error(0, "EncodeGop throws error value %d", r);
        seq->gops_left = 0;
    } catch (...) {
        r = QORA_UNKNOWN_ERROR;
        pipeline_services::trace_error(0, "EncodeGop throws error value %d", r);
        seq->gops_left = 0;
    }
    if (r != 0) in->last_error = r;
    pipeline_services::info("GOP Time %9.4f ms", pipeline_services::now_ms() - gop_timer_start_ms);
    pipeline_services::trace(2, "-qve_EncodeGop");
    return r;
}
