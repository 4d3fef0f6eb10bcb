// Macroblock coder: intra/inter decision, prediction error, DCT type, quantiser,
// transform and quantisation, skip decision, reconstruction and the macroblock
// syntax.
#include <algorithm>
#include <cstring>

#include "records/session_values.h"
#include "bitstream/bitstream.h"
#include "encoder/debug_dumps.h"
#include "records/internals.h"
#include "encoder/mb_syntax.h"
#include "encoder/vlc.h"
#include "encoder/pipeline.h"
#include "encoder/pipeline_support.h"
#include "foundation/frame.h"
#include "kernels/kernels.h"
#include "ratecontrol/ratecontrol.h"
#include "transform/transform.h"

namespace {

constexpr int16_t kDcReset[4] = {128, 256, 512, 1024};

struct LumaStatistics {
    int32_t mean_error;  // e: mean squared prediction error
    int32_t variance;    // v: source variance
};

// e and v of n luma blocks of source s against prediction p.
LumaStatistics luma_statistics(int16_t* const* source, int16_t* const* prediction, int32_t n, int32_t cpu) {
    int32_t E = 0, S2 = 0, S = 0;
    for (int32_t b = 0; b < n; ++b) {
        if (cpu != 0 && motion_kernel_table.block_diff_energy) {
            motion_kernel_table.block_diff_energy(source[b], prediction[b], &E, &S2, &S);
        } else {
            for (int32_t k = 0; k < 64; ++k) {
                int32_t s = source[b][k], p = prediction[b][k];
                E += (s - p) * (s - p);
                S2 += s * s;
                S += s;
            }
        }
    }
    LumaStatistics st;
    st.mean_error = E >> 8;
    const uint32_t sq = uint32_t(S) * uint32_t(S);
    st.variance = int32_t((uint32_t(S2) - (sq >> 8)) >> 8);
    return st;
}

int32_t process_cpu_mode(const EncoderContext* ctx) { return ctx->cpu_mode; }

// Remainder that takes the sign of the dividend (as C's %).
int32_t inherited_type(int32_t p) { return p + (p % 2); }

}  // namespace

int32_t send_macroblock(EncoderContext* ctx, mbInfo* mb, int16_t* predictors, int32_t intra_picture, int32_t address,
                        int32_t first_in_slice, Bitstream* bs) {
    qveInternals* in = ctx->internals;
    MPEG2Sequence* seq = ctx->sequence;
    RateControlState* rc = ctx->rate_control;
    PictureCodingExtensionParams* pce = seq->picture_coding_extension;
    const int32_t type = seq->picture_header->picture_coding_type;
    const int32_t structure = pce->picture_structure;
    const int32_t cpu = process_cpu_mode(ctx);
    const int32_t nblocks = mb->block_count;
    const int32_t mb_width = in->geometry[in->coding_geometry_index][1] / 16;

    // 1.
    debug_picture_number += 1;
    MacroblockDumps dumps(ctx, mb);
    const int32_t mpr = std::max(in->macroblocks_per_row, 1);
    const int32_t last_in_row = ((address + 1) % mpr) == 0 ? 1 : 0;
    int16_t vectors[8];
    std::memcpy(vectors, in->macroblock_vectors + size_t(address) * 8, sizeof vectors);
    uint32_t motion_type = in->macroblock_motion_types[address];
    if (address == 0) rc->dd0 = rc->d;

    // 2. A slice starts with the macroblock before its own as the reference of
    // the address increment, so that the first increment is its column + 1.
    if (first_in_slice) {
        in->dc_reset_pending = 1;
        in->previous_motion_type = -1;
        in->previous_mb_address = mb_width > 0 ? (address / mb_width) * mb_width - 1 : address - 1;
    }

    // 3.
    const int32_t dual = motion_type == 7 ? 1 : 0;
    if (dual) {
        in->dual_prime_dmv[0] = vectors[2];
        in->dual_prime_dmv[1] = vectors[3];
    }

    // 4. Intra test.
    int32_t intra = 0;
    bool stats_computed = false;
    LumaStatistics st{0, 0};
    if (type == kPictureI) {
        intra = intra_picture;
    } else if (ctx->no_intra_b == 0 &&
               (type == kPictureP || type == kPicturePAfterIField ||
                (type == kPictureB && address - in->previous_mb_address <= 1))) {
        const int32_t n = ctx->realtime ? 2 : 4;
        st = luma_statistics(mb->blocks, mb->prediction, n, cpu);
        intra = (st.mean_error > n + 5 && st.variance < st.mean_error) ? 1 : 0;
        stats_computed = true;
    }
    if (!stats_computed && !(ctx->rc_flags & 1) && ctx->rc_mode != 3) {
        st = luma_statistics(mb->blocks, mb->prediction, 4, cpu);
        stats_computed = true;
    }
    // 5.
    in->intra_macroblocks += intra;
    rc->var_intra = stats_computed ? st.variance : 0;
    rc->var_inter = stats_computed ? st.mean_error : 0;

    // 6.
    int32_t forward = 0, backward = 0;
    bool predictors_reset = false;
    if (!intra) {
        forward = (motion_type != 0 && motion_type != 3 && motion_type != 4) ? 1 : 0;
        backward = (type == kPictureB && motion_type < 5) ? 1 : 0;
        for (int32_t b = 0; b < nblocks; ++b) motion_kernel_table.sub_block_inplace(mb->blocks[b], mb->prediction[b], 8);
        const int16_t reset = kDcReset[std::clamp(pce->intra_dc_precision, 0, 3)];
        in->dc_predictors[0] = in->dc_predictors[1] = in->dc_predictors[2] = reset;
        if (first_in_slice ||
            ((type == kPictureP || type == kPicturePAfterIField) && motion_type == 0 && !last_in_row)) {
            std::memset(predictors, 0, 8 * sizeof(int16_t));
            predictors_reset = true;
        }
    } else {
        in->macroblock_motion_types[address] = 0;
        motion_type = 0;
        if (pce->concealment_motion_vectors == 0 || first_in_slice) std::memset(predictors, 0, 8 * sizeof(int16_t));
    }

    // 7. DCT type.
    int32_t dct_type = 0;
    if (!(ctx->speed_flags & 0x40000) && structure == kFramePicture && pce->frame_pred_frame_dct == 0)
        dct_type = decide_dct_type(mb->blocks[0], mb->blocks[1], mb->blocks[2], mb->blocks[3]);
    // In 4:2:2 the chroma blocks (4/6 Cb, 5/7 Cr) follow the luma's DCT type.
    const bool chroma_fields = seq->sequence_extension && seq->sequence_extension->chroma_format == 2;
    if (dct_type) {
        frame_to_field_blocks(mb->blocks, 8);
        if (chroma_fields) frame_to_field_blocks(mb->blocks + 4, 8);
    }
    seq->macroblock_header->dct_type = dct_type;

    // 8. Quantiser.
    double mq0 = 0.0;
    int32_t mquant = ctx->fixed_quant;
    if (mquant == 0)
        mquant = rc_calc_mquant(ctx, intra, address, in->macroblock_count, rc->d, uint32_t(debug_picture_number), bs,
                                &mq0);
    if (!mpeg2_flag && (compatibility_mode & 0x40) && mquant < 2) mquant = 2;
    if (ctx->rc_mode > 2 && ctx->max_mquant != 0) mquant = std::min(mquant, ctx->max_mquant);
    mquant = std::clamp(mquant, 1, 31);

    // 9. Transform and quantisation.
    TransformParams tp;
    // Speed bits 0x1000 (no reconstruction), 0x200 and 0x400 (no intra reconstruction)
    // would leave the encoder's reference holding the source, not what a decoder
    // rebuilds: every prediction from it would drift. 0x1000 acts only on pictures that
    // nothing predicts from and no one watches; 0x200 and 0x400 have no effect (such
    // pictures skip the inverse transform anyway, and their copy of the source would
    // only falsify the measure that rate control weighs the picture by).
    // An I picture is a reference unless every picture is intra (a field's partner may
    // be predicted from it).
    const bool all_intra_frames = (ctx->N <= 1 || ctx->M == 0) && pce->picture_structure == 3;
    const bool reference_picture = type == kPictureI ? !all_intra_frames : type != kPictureB;
    const bool open_loop_allowed = !reference_picture && !b_reconstruction_watched(ctx);
    tp.speed_flags = ctx->speed_flags & ~0x600u;
    tp.intra_dc_precision = pce->intra_dc_precision;
    tp.q_scale_type = pce->q_scale_type;
    tp.blocks_per_macroblock = nblocks;
    // No picture refers to a B picture: its reconstruction is rebuilt only for whoever watches it.
    tp.reconstruct = type != kPictureB || b_reconstruction_watched(ctx);
    int32_t coded_flags[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int32_t coded_out = 0, distortion = 0, second = 0;
    int32_t code = mquant;
    if (dumps.active()) dumps.before_transform();
    if ((ctx->speed_flags & 0x1000) && cpu != 0 && open_loop_allowed)
        transform_macroblock_noreco(tp, intra, mb->blocks, mb->coefficients, mb->levels, mb->dequantised, mquant,
                                    &code, coded_flags, &coded_out, &distortion, &second);
    else if (pce->q_scale_type == 1 && mquant == 1)
        transform_macroblock_prequant(tp, intra, mb->blocks, mb->coefficients, mb->levels, mb->dequantised, 1, &code,
                                      coded_flags, &coded_out, &distortion, &second);
    else
        transform_macroblock(tp, intra, mb->blocks, mb->coefficients, mb->levels, mb->dequantised, mquant, &code,
                             coded_flags, &coded_out, &distortion, &second);
    mquant = std::clamp(code, 1, 31);
    in->picture_statistics[0] += distortion;
    int32_t coded = 0;
    if (!intra) {
        // A non-intra block is coded only when it has a level to send: the first
        // code of a block is a coefficient, so an empty coded block would not
        // decode.  The drivers flag a block only when it has one.
        for (int32_t b = 0; b < nblocks; ++b) coded |= coded_flags[b];
    } else {
        for (int32_t b = 0; b < nblocks; ++b) coded_flags[b] = 1;
    }
    if (dumps.active())
        dumps.after_transform(cpu, intra, predictors_reset ? 4 : (intra ? 8 : nblocks), mquant, mq0,
                              int32_t(in->picture_statistics[0]), bitstream_bit_count(bs), coded_flags);

    // 10.
    rc->Q += quantiser_scale_table[pce->q_scale_type ? 1 : 0][mquant];

    // 11.
    if (first_in_slice) {
        rc->prev_mquant = mquant;
        send_slice_header_rest(bs, mquant, seq->slice_header, mpeg2_flag);
    }

    // 12.
    in->field_dct_macroblocks += uint32_t(dct_type);

    int32_t skipped = 0;
    bool edge_zero_vector = false;
    if (ctx->M != 0) {
        // 14. Skip test.
        const bool edge = first_in_slice || last_in_row;
        if ((type == kPictureP || type == kPictureB) && !coded && !edge && !intra) {
            if (motion_type == 0) {
                skipped = 1;
            } else if (type == kPictureB && int32_t(motion_type) == inherited_type(in->previous_motion_type)) {
                const int16_t* fs = in->macroblock_field_selects;
                const int32_t fsel_f = fs ? fs[size_t(address) * 2] : 0;
                const int32_t fsel_b = fs ? fs[size_t(in->macroblock_count + address) * 2] : 0;
                const bool field = structure != kFramePicture;
                const int32_t same = structure - 1;
                if (motion_type == 2) {
                    skipped = vectors[0] == predictors[0] && vectors[1] == predictors[1] &&
                              vectors[2] == predictors[4] && vectors[3] == predictors[5] &&
                              (!field || (fsel_f == same && fsel_b == same));
                } else if (motion_type == 4) {
                    skipped = vectors[0] == predictors[4] && vectors[1] == predictors[5] && (!field || fsel_b == same);
                } else if (motion_type == 6) {
                    skipped = vectors[0] == predictors[0] && vectors[1] == predictors[1] && (!field || fsel_f == same);
                }
            }
        }
        if (skipped) {
            in->macroblock_motion_types[address] = 0;
            motion_type = 0;
            forward = backward = 0;
        }
        if (coded && last_in_row && !intra && motion_type == 0 && (type == kPictureP || type == kPicturePAfterIField))
            std::memset(predictors, 0, 8 * sizeof(int16_t));

        // 15. Reconstruction into the prediction picture.
        if (!skipped && in->current_recon && tp.reconstruct) {
            // Field blocks mix into the frame blocks of their pair: an uncoded field block
            // adds nothing (zero), and every frame block then takes its residual.
            const bool mixed = dct_type && !intra;
            if (mixed)
                for (int32_t b = 0; b < nblocks; ++b)
                    if (!coded_flags[b]) std::memset(mb->blocks[b], 0, 64 * sizeof(int16_t));
            if (dct_type) {
                field_to_frame_blocks(mb->blocks, 8);
                if (chroma_fields) field_to_frame_blocks(mb->blocks + 4, 8);
            }
            for (int32_t b = 0; b < nblocks; ++b) {
                int16_t* blk = mb->blocks[b];
                if (!intra) {
                    if (coded_flags[b] || mixed) {
                        if (cpu != 0)
                            add_clip_block_mmx(blk, mb->prediction[b], 8);
                        else
                            for (int32_t k = 0; k < 64; ++k)
                                blk[k] = int16_t(std::clamp(int32_t(blk[k]) + mb->prediction[b][k], 0, 255));
                    } else {
                        std::memcpy(blk, mb->prediction[b], 64 * sizeof(int16_t));
                    }
                } else if (cpu != 0 && motion_kernel_table.clip_block_u8) {
                    motion_kernel_table.clip_block_u8(blk);
                } else {
                    for (int32_t k = 0; k < 64; ++k) blk[k] = int16_t(std::clamp(int32_t(blk[k]), 0, 255));
                }
            }
            Frame* r = in->current_recon;
            int16_t* planes[3] = {r->y, r->u, r->v};
            put_macroblock(planes, mb->blocks, address, mb_width * 16, ctx->chroma_mode);
        }
        if (dumps.active()) dumps.after_reconstruction(intra, coded, skipped, bitstream_bit_count(bs));

        // 16. Last decisions.
        if (intra) {
            in->previous_motion_type = -2;
        } else {
            if ((type == kPictureP || type == kPicturePAfterIField) && !coded && motion_type == 0 &&
                (first_in_slice || last_in_row)) {
                // Sent as motion-compensated with a zero vector and no coded block
                // (also a P field after an I field: a slice never begins or ends
                // with a skipped macroblock).
                forward = 1;
                backward = 0;
                motion_type = 2;
                in->macroblock_motion_types[address] = 2;
                vectors[0] = vectors[1] = 0;
                edge_zero_vector = true;
            }
            if (!coded && !forward && !backward) {
                const uint32_t B = bitstream_bit_count(bs);
                const int32_t T = rc->target[std::clamp(type, 0, 5)];
                rc->d = double(B) + rc->dd0 - double(T) * address / std::max(in->macroblock_count, 1);
                if (rate_log_file)
                    std::fprintf(rate_log_file, "d=%5.2f, dd0=%.2f, t=%d, nb=%d, mb=%d,  count=%d NONCODED\n", rc->d,
                                 rc->dd0, T, address, in->macroblock_count, int32_t(B));
                return 0;
            }
            in->previous_motion_type = int32_t(motion_type);
        }
    } else if (intra) {
        in->previous_motion_type = -2;
    }

    // 17. Quantiser flag.
    int32_t quant = 0;
    if (coded || intra) {
        quant = mquant != rc->prev_mquant ? 1 : 0;
        rc->prev_mquant = mquant;
    }

    // 18. Macroblock layer.
    MacroblockSyntax m;
    m.address = address;
    m.intra = intra;
    m.quant = quant;
    m.forward = forward;
    m.backward = backward;
    m.coded = coded;
    for (int32_t b = 0; b < 8; ++b) m.coded_flags[b] = coded_flags[b];
    m.dual = dual;
    m.quantiser_scale_code = mquant;
    m.motion_type = int32_t(motion_type);
    for (int32_t v = 0; v < 4; ++v) {
        m.vectors[v][0] = vectors[2 * v];
        m.vectors[v][1] = vectors[2 * v + 1];
    }
    if (const int16_t* fs = in->macroblock_field_selects) {
        m.field_selects[0][0] = fs[size_t(address) * 2];
        m.field_selects[0][1] = fs[size_t(address) * 2 + 1];
        m.field_selects[1][0] = fs[size_t(in->macroblock_count + address) * 2];
        m.field_selects[1][1] = fs[size_t(in->macroblock_count + address) * 2 + 1];
    }
    m.dct_type = dct_type;
    // A macroblock without prediction sent with a zero vector at a slice edge is
    // predicted as a skipped one would be: from the field of its own parity.
    if (edge_zero_vector && structure != kFramePicture) m.field_selects[0][0] = int16_t(structure - 1);
    MacroblockPictureSyntax pic = macroblock_picture_syntax_of(ctx);
    MacroblockSliceState slice{&in->previous_mb_address, predictors, in->last_field_selects};
    const int32_t increment = address - in->previous_mb_address;
    write_macroblock_header(bs, m, pic, slice);
    if (intra) {
        if (in->dc_reset_pending) {
            const int16_t reset = int16_t(128 << std::clamp(pce->intra_dc_precision, 0, 3));
            in->dc_predictors[0] = in->dc_predictors[1] = in->dc_predictors[2] = reset;
            in->dc_reset_pending = 0;
        }
        send_intra_blocks(ctx, bs, mb->levels, scan_table);
    } else if (coded) {
        send_nonintra_blocks(ctx, bs, mb->levels, scan_table, coded_flags);
    }
    if (dumps.active()) dumps.after_blocks(coded_flags);
    in->previous_mb_address = address;

    // 19. Virtual buffer.
    const uint32_t B = bitstream_bit_count(bs);
    const int32_t T = rc->target[std::clamp(type, 0, 5)];
    rc->d = double(B) + rc->dd0 - double(T) * address / std::max(in->macroblock_count, 1);
    if (rate_log_file)
        std::fprintf(rate_log_file, "d=%5.2f, dd0=%.2f, t=%d, nb=%d, mb=%d,  last=%d, count=%d EOB\n", rc->d, rc->dd0, T,
                     increment, in->macroblock_count, address, int32_t(B));
    return 0;
}
