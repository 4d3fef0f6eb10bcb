// The picture loop: codes the pictures of one GOP in coding order.
#include <algorithm>
#include <cstring>
#include <vector>

#include "records/session_values.h"
#include "bitstream/bitstream.h"
#include "encoder/extensions.h"
#include "encoder/headers.h"
#include "records/internals.h"
#include "encoder/pipeline.h"
#include "encoder/pipeline_support.h"
#include "encoder/user_data.h"
#include "foundation/frame.h"
#include "input/callbacks.h"
#include "input/frame_store.h"
#include "pelorix/result.h"
#include "platform/cancel_request.h"
#include "ratecontrol/ratecontrol.h"


namespace {

const char* const kTypeNames[9] = {"forbidden", "I", "P", "B", "SP", "D", "KI", "KP", "KB"};

// Automatic scan choice from the coefficient statistics: the arrangement whose
// low scan positions hold more weight wins.
int32_t choose_alternate_scan(const int32_t* stats) {
    int64_t zigzag = 0, alternate = 0;
    for (int32_t pos = 0; pos < 64; ++pos) {
        int32_t zz_rank = zigzag_scan_rank[pos];
        int32_t alt_rank = alternate_scan_rank[pos];
        zigzag += int64_t(stats[pos]) * (64 - zz_rank);
        alternate += int64_t(stats[pos]) * (64 - alt_rank);
    }
    return alternate > zigzag ? 1 : 0;
}

// A picture coded under rate-control mode 4 is held back until it is known to fit
// the VBV buffer: its bytes go to a staging area instead of the host, so that an
// oversized picture can be coded again in place, with nothing of it in the output.
struct PictureStage {
    std::vector<uint8_t> bytes;
    BitstreamIoRoutine host_routine = nullptr;
    uint32_t word_index = 0, free_bits = 32, partial_word = 0, bit_count = 0;
    bool active = false;
};
PictureStage picture_stage;

int stage_bytes(Bitstream*, void* buffer, int size, int count) {
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    picture_stage.bytes.insert(picture_stage.bytes.end(), p, p + size_t(size) * size_t(count));
    return size * count;
}

// Starts holding the picture back; false when the complete words before it cannot be written.
bool begin_stage(Bitstream* bs) {
    if (!bitstream_flush(bs)) return false;
    picture_stage.bytes.clear();
    picture_stage.host_routine = bs->write_routine;
    picture_stage.word_index = bs->word_index;
    picture_stage.free_bits = bs->free_bits;
    picture_stage.partial_word = bs->buffer[bs->word_index];
    picture_stage.bit_count = bs->bit_count;
    bs->write_routine = stage_bytes;
    picture_stage.active = true;
    return true;
}

// Drops what was written of the picture: the writer stands where the picture began.
void rewind_stage(Bitstream* bs) {
    picture_stage.bytes.clear();
    bs->word_index = picture_stage.word_index;
    bs->free_bits = picture_stage.free_bits;
    bs->buffer[bs->word_index] = picture_stage.partial_word;
    bs->bit_count = picture_stage.bit_count;
}

// Hands the held-back bytes to the host; false when the host did not take them all.
bool end_stage(Bitstream* bs) {
    if (!picture_stage.active) return true;
    bs->write_routine = picture_stage.host_routine;
    picture_stage.active = false;
    if (picture_stage.bytes.empty()) return true;
    const int n = int(picture_stage.bytes.size());
    const bool ok = bs->write_routine && bs->write_routine(bs, picture_stage.bytes.data(), 1, n) == n;
    picture_stage.bytes.clear();
    if (!ok) bs->write_failed = 1;
    return ok;
}

// Leaves the staging on the way out of a failure, so the host's routine is back.
struct StageGuard {
    Bitstream* bs;
    ~StageGuard() {
        if (picture_stage.active) {
            bs->write_routine = picture_stage.host_routine;
            picture_stage.active = false;
            picture_stage.bytes.clear();
        }
    }
};

void allocate_macroblock_records(qveInternals* in, MPEG2Sequence* seq) {
    const int32_t* g = in->geometry[in->coding_geometry_index];
    size_t count = size_t(g[0] / 16) * size_t(g[1] / 16);
    in->macroblock_records = static_cast<MacroblockRecord*>(
        pipeline_services::alloc_zeroed(count * size_t(kMacroblockRecordBytes), "send_group_of_picture"));
    if (!in->macroblock_records) throw QORA_MEMORY_ERROR;
    PictureCodingExtensionParams* pce = seq->picture_coding_extension;
    pce->f_code_forward_horizontal = pce->f_code_forward_vertical = 1;
    pce->f_code_backward_horizontal = pce->f_code_backward_vertical = 1;
}

}  // namespace

const char* picture_type_name(int32_t type) {
    return (type >= 0 && type <= 8) ? kTypeNames[type] : "forbidden";
}

void coding_order(int32_t i, int32_t M, int32_t off, int32_t* type, int32_t* display) {
    if (i == 0) {
        *type = kPictureI;
        *display = M != 0 ? off : 0;
        return;
    }
    if (M == 0) {
        *type = kPictureI;
        *display = i;
        return;
    }
    int32_t r = (i - off) % M;
    if (r == 1 || M == 1) {
        *type = kPictureP;
        *display = i + M - 1;
    } else {
        *type = kPictureB;
        *display = i - 1;
    }
}

// Pulldown 1 repeats the first field of the even-numbered pictures; the field order
// of picture p is inverted when an odd number of them precede it since the run's first.
static int32_t pulldown_order_inverted(int32_t first, int32_t p) {
    auto evens_below = [](int32_t x) { return x > 0 ? (x + 1) / 2 : 0; };
    return ((evens_below(p) - evens_below(first)) & 1) ? 1 : 0;
}

void advance_time_code(GopHeaderParams* g, int32_t frame_rate) {
    g->time_code_pictures += 1;
    if (int64_t(g->time_code_pictures) * 1000 >= frame_rate) {
        g->time_code_pictures -= (frame_rate + 999) / 1000;
        g->time_code_seconds += 1;
    }
    if (g->time_code_seconds > 59) {
        g->time_code_seconds -= 60;
        g->time_code_minutes += 1;
        if (g->drop_frame_flag && frame_rate >= 29960 && frame_rate <= 29980 && g->time_code_minutes % 10 != 0)
            g->time_code_pictures += 2;
    }
    if (g->time_code_minutes > 59) {
        g->time_code_minutes -= 60;
        g->time_code_hours += 1;
    }
    if (g->time_code_hours > 23) g->time_code_hours -= 24;
}

int32_t picture_callbacks(EncoderContext* ctx, int32_t started) {
    int32_t r = 0;
    if (ctx->progressCallback) {
        int32_t k = ctx->input_format.interlace_mode == 2 ? 2 : 1;
        r |= ctx->progressCallback(k * started, ctx->internals->pictures_to_code);
    }
    if (ctx->pollCallback) r |= ctx->pollCallback(0, 0, 0);
    if (platform::cancel_requested()) r |= 1;  // a host's cancel request (Ctrl-C)
    return r;
}

int32_t send_gop(EncoderContext* ctx, Bitstream* bs, int32_t n, int32_t M, int32_t first_gop) {
    qveInternals* in = ctx->internals;
    MPEG2Sequence* seq = ctx->sequence;
    RateControlState* rc = ctx->rate_control;
    SequenceHeaderParams* sh = seq->sequence_header;
    SequenceExtensionParams* se = seq->sequence_extension;
    GopHeaderParams* gh = seq->gop_header;
    PictureHeaderParams* ph = seq->picture_header;
    PictureCodingExtensionParams* pce = seq->picture_coding_extension;

    const int32_t N = ctx->N;
    const int32_t Mx = M != 0 ? M : 1;
    int32_t L, off;
    if (first_gop) {
        const int32_t L0 = N - Mx + 1;
        // Bit 0x100 lengthens the first GOP to N + 1 pictures, never past the run's end.
        if (n > L0) n = (compatibility_mode & 0x100) ? std::min(N + 1, in->pictures_to_code - in->pictures_done) : L0;
        L = std::max(L0, n);
        off = 0;
    } else {
        L = std::max(N, n);
        off = Mx - 1;
    }

    // Frame rate of the sequence (the exact value of its code); a GOP's budget counts
    // frames, also while field pictures double rate control's picture rate.
    double frame_rate = rc_frame_rate_of_code(sh->frame_rate_code);
    if (frame_rate <= 0.0) frame_rate = double(sh->frame_rate) / 1000.0;
    const double G = frame_rate > 0 ? double(ctx->bit_rate) * double(L) / frame_rate : 0.0;
    rc->gop_bits = G;
    rc->R = rc_to_int(double(rc->R) + G);
    if (rc->R < 0) {
        pipeline_services::warning("Initial GOP Bits %d (%d)!", rc->R, rc_to_int(G));
        if (rc->R < -1000000) rc->R = 0;
    } else {
        pipeline_services::info("Initial GOP Bits %d (%d)", rc->R, rc_to_int(G));
    }

    GopCounts c{};
    c.L = L;
    if (M != 0) {
        c.ni0 = 1;
        if (first_gop) {
            c.np0 = double((M + L - 1) / M - 1);
        } else {
            c.np0 = double(L / M - 1);
        }
        c.nb0 = double(L - 1) - c.np0;
        if (first_gop)
            pipeline_services::info("First GOP: Number of I/P/B Frames = %.1f/%.1f/%.1f (later %d/%d)", c.ni0, c.np0, c.nb0, L,
                       L / M - 1);
    } else {
        c.ni0 = L;
        c.np0 = c.nb0 = 0;
    }
    c.ni = c.ni0;
    c.np = c.np0;
    c.nb = c.nb0;

    in->scene_cut_state = 0;
    if (ctx->rc_mode < 3) rc_init_gop(ctx);
    if (n <= 0) {
        in->pictures_done += std::max(n, 0);
        in->scene_cut_in_gop = 0;
        return 0;
    }

    const int32_t* geo = in->geometry[in->coding_geometry_index];
    const int32_t H = geo[0], W = geo[1];
    int32_t Mcur = M;
    bool fallback = false;
    in->anchor_distance = M;

    for (int32_t i = 0; i < n; ++i) {
        int32_t type, d;
        coding_order(i, Mcur, off, &type, &d);
        if (fallback && i > 0) {
            type = kPictureP;
            d = i;
        }
        const int32_t base = in->first_picture + in->pictures_done;

    restart_picture:
        ph->picture_coding_type = type;
        ph->forward_f_code = ph->backward_f_code = 1;

        int32_t nfields = 1;
        if (ctx->field_mode == 1 || ctx->field_mode == 2 || (ctx->field_mode == 3 && i == 0)) {
            nfields = 2;
            pipeline_services::info("frame will be encoded as two fields");
        }

        if (ctx->pulldown == 1) {
            if (pce->progressive_frame == 0) pipeline_services::warning("3:2 Pulldown in non-progressive mode?");
            const int32_t p = base + d;
            pce->repeat_first_field = (p % 2 == 0) ? 1 : 0;
            uint8_t* restarted = reinterpret_cast<uint8_t*>(&ctx->reserved_444);
            if (!*restarted) {
                *restarted = 1;
                pipeline_services::trace(3, "Pulldown pnum %d rff %d tff %d", p, pce->repeat_first_field, pce->top_field_first);
                rc_init(ctx);
            }
            pipeline_services::trace(3, "Pulldown pnum %d rff %d tff %d", p, pce->repeat_first_field, pce->top_field_first);
        }

        int32_t T = 0;
        if (ctx->fixed_quant == 0) {
            T = rc_target_bits(ctx, c.ni, c.np, c.nb);
            rc->T = T;
        }

        // Every field of an anchor or B picture must be there before its first field is
        // coded: falling back after that would leave the coded field without its pair
        // and promote a half-reconstructed anchor as the next picture's reference.
        if (d < n && nfields == 2 && !pce->progressive_frame) {
            bool complete = true;
            for (int32_t f = 0; f < nfields && complete; ++f) {
                const int32_t s = get_picture_structure(i, f, ctx->field_mode, pce->top_field_first);
                if (s != kFramePicture) complete = get_pic(picture_range_reader, 2 * (base + d) + f) != nullptr;
            }
            if (!complete) {
                if (in->current_recon) release_picture(&in->current_recon, !is_ring_frame(in, in->current_recon));
                if (d == i) {
                    // The input ends inside this picture: a lone field is not coded.
                    pipeline_services::trace(0, "Could not load both fields of frame %d", base + d);
                    return 1;
                }
                if (i > 0) type = kPictureP;
                d = i;
                Mcur = 1;
                in->anchor_distance = 1;
                fallback = true;
                goto restart_picture;
            }
        }
        for (int32_t f = 0; f < nfields; ++f) {
            pce->picture_structure = get_picture_structure(i, f, ctx->field_mode, pce->top_field_first);
            const bool field_picture = pce->picture_structure != kFramePicture;
            take_reconstruction(in, ctx->M);
            if (!field_picture) prefault_reconstruction(in);
            in->macroblock_count = (H * W) / 256;
            if (field_picture) in->macroblock_count /= 2;
            rc->frame_rate = field_picture ? 2.0 * frame_rate : frame_rate;
            if (ctx->fixed_quant == 0) rc_vbv_control(ctx, bs, type, f, T);
            if (f == 0) {
                if (field_picture)
                    split_picture_fields(in);
                else
                    combine_pictures(in);
                if (type == kPictureI || type == kPictureP) promote_anchor(in, pce->picture_structure);
            }

            const bool by_frame = pce->progressive_frame || !field_picture;
            const int32_t cur = by_frame ? base + d : 2 * (base + d) + f;
            const int32_t alt = by_frame ? base + i : 2 * (base + i) + f;
            // A picture displayed after the GOP's last one belongs to the next GOP even
            // when the input has it (a GOP whose length is no multiple of M): taking it
            // here would code it twice and lose the one before it.
            in->current_picture = d < n ? get_pic(picture_range_reader, cur) : nullptr;
            if (!in->current_picture) {
                // The input or the GOP ended before this anchor: code what is left as
                // anchors in display order; the GOP's first picture stays an I picture.
                in->current_picture = get_pic(picture_range_reader, alt);
                if (!in->current_picture) {
                    pipeline_services::trace(0, "Could not load frame %d/%d", alt, cur);
                    release_picture(&in->current_recon, !is_ring_frame(in, in->current_recon));
                    return 1;
                }
                release_picture(&in->current_recon, !is_ring_frame(in, in->current_recon));
                if (i > 0) type = kPictureP;
                d = i;
                Mcur = 1;
                in->anchor_distance = 1;
                fallback = true;
                goto restart_picture;
            }
            if (in->current_picture && ctx->pulldown == 2) pce->repeat_first_field = in->current_picture->repeat_first_field;
            // 3:2 cadence: the field order inverts after every picture that repeats its
            // first field (tff/rff 1/1, 0/0, 0/1, 1/0, ...). The picture's flag tells the
            // coding extension to invert the sequence's field order, as under mode 2.
            if (in->current_picture && ctx->pulldown == 1)
                in->current_picture->top_field_first = pulldown_order_inverted(in->first_picture, base + d);

            if (!field_picture)
                pipeline_services::info("%s, %d / %2d in group", picture_type_name(type), base + d, d);
            else
                pipeline_services::info("Field %d / %2d in group, type %d", 2 * (base + d) + pce->picture_structure - 1, d, type);

            if (scene_cut_check(ctx, c, first_gop, i, d, type, f, pce->picture_structure, M)) return 0;

            const int32_t pn = (se->progressive_sequence || !field_picture) ? base + d : 2 * (base + d) + f;
            if (pn <= 0) {
                pipeline_services::error("Internal Error in qve_enc(%d): cannot load pic: %d", __LINE__, pn);
                return 1;
            }
            if (!in->macroblock_records) allocate_macroblock_records(in, seq);
            if (in->fast_estimator && ctx->no_motion_vectors == 0 && motion_services.estimate_picture)
                motion_services.estimate_picture(ctx, pn, type, d, off);
            if (ctx->fixed_quant == 0) rc_pic2(ctx, bs, type, f);

            // A stop (Cancel, Ctrl-C, a callback's result) ends the run before an anchor's
            // first field only: the B pictures displayed before the last coded anchor and
            // an anchor's second field are coded first, so that the output holds every
            // picture up to its last one in display order.
            in->stop_pending |= picture_callbacks(ctx, in->pictures_started++);
            if (in->stop_pending && type != kPictureB && f == 0) {
                const int32_t stop = in->stop_pending;
                in->stop_pending = 0;
                release_picture(&in->current_recon, !is_ring_frame(in, in->current_recon));
                return stop;
            }
            StageGuard stage_guard{bs};
            // The run's first picture under rate control starts from guessed values:
            // it is held back too, so that a picture far below its target can be
            // coded again once from what it showed.
            bool first_guess = ctx->fixed_quant == 0 && rc_start_values_guessed(ctx);
            if ((ctx->rc_mode == 4 || first_guess) && !begin_stage(bs)) {
                pipeline_services::trace_error(0, "Could not write frame...");
                return QORA_WRITE_ERROR;
            }

        code_picture:
            in->field_dct_macroblocks = 0;
            in->intra_macroblocks = 0;
            send_picture_header(ctx, d, bs);
            if (ctx->profile == 31) {
                // The marker packet goes with the picture coding extension, which
                // every MPEG-2 picture header needs.
                if (mpeg2_flag) send_extension(ctx, 8, 0, bs);
                send_user_data_packet(bs, seq, in->pictures_done + d);
            } else if (mpeg2_flag) {
                send_extension(ctx, 8, 0, bs);
                if (ctx->profile == 9) send_extension(ctx, 3, 0, bs);
            }
            if (ctx->editing_info) send_editing_info(2, bs, seq);
            if (ctx->svcd_scan_info && ph->picture_coding_type == kPictureI) send_extension(ctx, 9, 0, bs);

            const int32_t rows = in->macroblock_count / std::max(in->macroblocks_per_row, 1);
            for (int32_t r = 0; r < rows; ++r)
                send_slice(ctx, r * in->macroblocks_per_row, in->macroblocks_per_row, W, H, bs);

            if (picture_stage.active && first_guess) {
                first_guess = false;
                const uint32_t picture_bits = bitstream_bit_count(bs) - picture_stage.bit_count;
                if (rc_retry_first_picture(ctx, bs, type, f, picture_bits)) {
                    rewind_stage(bs);
                    goto code_picture;
                }
            }
            if (picture_stage.active) {
                // Rate-control mode 4 (the stage may also be held for the first picture's
                // second attempt): a picture larger than the VBV buffer is coded
                // again with a coarser fixed quantiser (never above 31), in place: no
                // headers are repeated, and nothing of the first attempt is written.
                const uint32_t picture_bits = bitstream_bit_count(bs) - picture_stage.bit_count;
                if (ctx->rc_mode == 4 && picture_bits > uint32_t(rc->vbv_size) && rc->vbv_size > 0 &&
                    ctx->fixed_quant < 31) {
                    rewind_stage(bs);
                    rc_reset(ctx);
                    ctx->fixed_quant = std::min(ctx->fixed_quant + 1, 31);
                    ctx->max_mquant = std::max(std::min(ctx->max_mquant + 1, 31), ctx->fixed_quant);
                    pipeline_services::info("picture of %u bits exceeds the VBV buffer (%d) - coding it again with quantiser %d",
                               picture_bits, rc->vbv_size, ctx->fixed_quant);
                    goto code_picture;
                }
                if (!end_stage(bs)) {
                    pipeline_services::trace_error(0, "Could not write frame...");
                    return QORA_WRITE_ERROR;
                }
            }

            if (in->recon_observer && in->current_recon)
                in->recon_observer(in->recon_observer_user, in->current_recon, base + d - in->first_picture,
                                   pce->picture_structure, type);

            // Scan for the next picture.
            if (ctx->mpeg_version == 2 && mpeg2_flag && (!field_picture || f == nfields - 1)) {
                if (ctx->alternate_scan >= 0)
                    pce->alternate_scan = ctx->alternate_scan;
                else
                    pce->alternate_scan = choose_alternate_scan(in->scan_statistics);
            }
            if (!mpeg2_flag) pce->alternate_scan = 0;
            scan_table = pce->alternate_scan == 1 ? alternate_scan_table : zigzag_scan_table;

            keep_reconstruction(in, type, pce->picture_structure, pce->top_field_first, pce->repeat_first_field);
            if (f == 0) {
                if (type == kPictureI)
                    c.ni -= 1;
                else if (type == kPictureP)
                    c.np -= 1;
                else if (type == kPictureB)
                    c.nb -= 1;
            }

            uint32_t bits = bitstream_bit_count(bs);
            if (ctx->rc_mode < 2) {
                if (ph->vbv_delay != 65535.0) vbv_update(ctx, bs);
            }
            if (ctx->fixed_quant == 0) {
                PicAdjust(ctx, bs, pce->picture_structure, ph->picture_coding_type, f);
                if (!field_picture || f == nfields - 1) fade_check(ctx, c, type, bits);
            }
            bits = bitstream_bit_count(bs);
            if (in->flush_each_picture) {
                // Complete words go out now; the partial last word waits for the next
                // picture, so that no zero stuffing runs ahead of the next start code
                // (strict decoders reject more than a byte of it at a slice end).
                if (!bitstream_flush(bs)) {
                    pipeline_services::trace_error(0, "Could not write frame...");
                    return QORA_WRITE_ERROR;
                }
            }
            bitstream_add_to_total(bs);
            if (ctx->log_flags > 1)
                pipeline_services::info("frame end (%d / %d bits, est %d, diff %d = %d percent, total %d)...", int32_t(bits),
                           int32_t(bits), T, T - int32_t(bits), T ? int32_t(100.0 * bits / T) : 0,
                           int32_t(bs->byte_total));
            if (in->current_recon) release_picture(&in->current_recon, !is_ring_frame(in, in->current_recon));
            if ((!field_picture || f == nfields - 1) && ctx->freeze_time_code == 0) advance_time_code(gh, sh->frame_rate);
            picture_counter += 1;
        }
    }

    in->pictures_done += n;
    rc->R += rc_to_int(rc->carried_bits);
    rc->carried_bits = 0;
    in->scene_cut_in_gop = 0;
    return 0;
}
