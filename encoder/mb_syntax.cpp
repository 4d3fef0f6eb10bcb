// Macroblock-layer syntax and the DCT type decision.
#include "encoder/mb_syntax.h"

#include "records/session_values.h"
#include "encoder/extensions.h"
#include "encoder/headers.h"
#include "records/internals.h"

namespace {

// Turns macroblock decisions into the bits of an MPEG-1 or MPEG-2 slice. A caller writes the slice
// start code, then the rest of the slice header, and then one header per macroblock, whose fields
// go out in syntax order. Addresses and motion vectors are sent as differences, so the previous
// address and the predictors live with the caller, are updated as values are written and have to
// stay equal to what a decoder holds. Values that fail a check are logged and raise
// QORA_UNKNOWN_ERROR.
constexpr const char *kModule = "qve_enc";

inline void put(Bitstream *bs, uint32_t value, uint32_t n) { bitstream_put_bits(bs, value, n); }
inline void put(Bitstream *bs, const VlcCode &c) { bitstream_put_bits(bs, c.code, c.length); }
// Flags become exactly 0 or 1, because they are used in index arithmetic and compared with table
// rows.
inline int32_t b(int32_t v) { return v != 0 ? 1 : 0; }

// One component of a motion vector: motion_code, sign, motion_residual.
void put_component(Bitstream *bs, int32_t delta, int32_t f_code) {
    // The shift needs f_code >= 1, which check_component has established before a component gets
    // here.
    int32_t f = 1 << (f_code - 1);
    int32_t h = 16 * f;
    // The decoder adds the difference modulo 2h, so the shorter way round is sent. One correction
    // is enough while vector and predictor are both in range. With f_code 2, h is 32 and a
    // difference of 40 becomes -24.
    if (delta > h - 1) delta -= 2 * h;
    if (delta < -h) delta += 2 * h;
    if (delta == 0) {
        put(bs, 1, 1);
        return;
    }
    int32_t a = delta < 0 ? -delta : delta;
    // Splits a - 1 into a coarse step and f_code - 1 low bits. For -24 with f = 2: residual 23 % 2
    // = 1 and magnitude 25 / 2 = 12, which decodes as (12 - 1) * 2 + 1 + 1 = 24. The extreme -h
    // gives magnitude 16, the last table entry.
    int32_t residual = (a - 1) % f;
    int32_t magnitude = (a + f - 1) / f;
    if (magnitude > 16) {
        // Cannot happen for a vector within its range; checked by the caller.
        syntax_log::info(kModule, "Max Motion Magnitude");
        throw QORA_UNKNOWN_ERROR;
    }
    const VlcCode &c = vlc::motion_code[magnitude];
    put(bs, c);
    put(bs, delta < 0 ? 1u : 0u, 1);
    // With f_code 1 there is no residual field, as the magnitude is already exact.
    if (f_code > 1) put(bs, uint32_t(residual), uint32_t(f_code - 1));
}

void put_dmvector(Bitstream *bs, int16_t dmv) {
    // Only the sign selects the code: entry 0 is zero, 1 positive, 2 negative.
    put(bs, vlc::dmvector[dmv == 0 ? 0 : (dmv > 0 ? 1 : 2)]);
}

void check_component(const char *name, int32_t value, int32_t f_code) {
    // The f_code limits are tested first, so the range functions never shift by a negative count.
    // At f_code 9 the range is -4096 to 4095.
    if (f_code < 1 || f_code > 9 || value < motion_range_low(f_code) || value > motion_range_high(f_code)) {
        syntax_log::error(kModule, "%s motion vector %d outside the range of f_code %d", name, value, f_code);
        throw QORA_UNKNOWN_ERROR;
    }
}

}  // namespace

int32_t decide_dct_type(const int16_t *b0, const int16_t *b1, const int16_t *b2, const int16_t *b3) {
    static const dct_type_sums_fn sums = dct_type_sums_for_processor();
    int32_t frame = 0, field = 0;
    sums(b0, b1, b2, b3, &frame, &field);
    // Equal sums choose the frame DCT.
    return field < frame ? 1 : 0;
}

VlcCode macroblock_type_code(int32_t picture_coding_type, int32_t intra, int32_t quant, int32_t coded,
                             int32_t forward, int32_t backward) {
    intra = b(intra);
    quant = b(quant);
    coded = b(coded);
    forward = b(forward);
    backward = b(backward);
    const vlc::MacroblockTypeRow *row = nullptr;
    switch (picture_coding_type) {
    case 1:
        // Only quant selects the row here; a call without intra is caught by the flag comparison
        // below.
        row = &vlc::macroblock_type_i[quant];
        break;
    case 2:
    case 4: {
        // Without quant or intra, the index is 0 for forward and coded, 1 for coded only and 2 for
        // forward only. With neither flag it comes to 3, the intra row, which the comparison below
        // then rejects.
        int i = quant && intra ? 6 : quant ? 5 - forward : intra ? 3 : 3 - 2 * coded - forward;
        if (i >= 0 && i < 7) row = &vlc::macroblock_type_p[i];
        break;
    }
    case 3: {
        // Each direction or coded flag moves the index by its own weight: backward and coded
        // without quant give 6 + 1 - 4 = 3. Sets without any direction land on rows meant for
        // others, for example coded alone on 7, the quant row for both directions.
        int i = quant && intra ? 10
                : quant        ? 10 - 2 * forward - backward
                : intra        ? 6
                               : 6 + coded - 2 * forward - 4 * backward;
        if (i >= 0 && i < 11) row = &vlc::macroblock_type_b[i];
        break;
    }
    default:
        break;
    }
    // An intra macroblock has no pattern flag of its own: all its blocks are coded.
    int32_t pattern = intra ? 0 : coded;
    // Several flag sets share an index, so this comparison, not the index range, decides whether a
    // combination exists. It also covers picture types without a table, where row is still null.
    if (!row || row->intra != intra || row->quant != quant || row->forward != forward ||
        row->backward != backward || row->pattern != pattern) {
        syntax_log::error(kModule, "no macroblock_type for picture type %d intra %d quant %d coded %d fwd %d bwd %d",
                          picture_coding_type, intra, quant, coded, forward, backward);
        throw QORA_UNKNOWN_ERROR;
    }
    return row->code;
}

void send_macroblock_type(MPEG2Sequence *sequence, int32_t intra, int32_t quant, int32_t coded, int32_t forward,
                          int32_t backward, Bitstream *bs) {
    int32_t type = sequence->picture_header->picture_coding_type;
    if (type < 1 || type > 4) return;  // no table for it: nothing is written
    put(bs, macroblock_type_code(type, intra, quant, coded, forward, backward));
}

void send_address_increment(Bitstream *bs, int32_t increment) {
    if (increment < 1) {
        syntax_log::error(kModule, "macroblock address increment %d", increment);
        throw QORA_UNKNOWN_ERROR;
    }
    // The loop stops at 33, which has a code of its own: 66 is one escape and the code for 33, and
    // 70 is two escapes and the code for 4.
    while (increment > 33) {
        put(bs, vlc::macroblock_escape);
        increment -= 33;
    }
    put(bs, vlc::macroblock_address_increment[increment]);
}

void send_coded_block_pattern(Bitstream *bs, uint32_t cbp, int32_t chroma_format, uint32_t cbp_1, int32_t mpeg2) {
    // Masking comes before the zero test, so a value with bits only above the low six counts as 0.
    cbp &= 63;
    if (cbp == 0 && !mpeg2) {
        syntax_log::error(kModule, "coded_block_pattern 0 in an MPEG-1 stream");
        throw QORA_UNKNOWN_ERROR;
    }
    put(bs, vlc::coded_block_pattern[cbp]);
    if (mpeg2 && chroma_format == 2) put(bs, cbp_1 & 3, 2);
}

void write_motion_vector(Bitstream *bs, const int16_t vector[2], int16_t predictor[2], int32_t f_code_horizontal,
                         int32_t f_code_vertical, int32_t field_vector, int32_t field_select, int32_t dual,
                         int32_t picture_structure, const int16_t dual_prime_dmv[2]) {
    bool field_in_frame = field_vector && picture_structure == 3;
    // The predictor is kept in frame lines while the field vector counts field lines, hence the
    // halving here and the doubling below. With predictor 10 and vector 7, the difference sent is
    // 7 - 5 = 2 and 14 is stored.
    int32_t vertical_pred = field_in_frame ? (predictor[0] >> 1) : predictor[0];
    // Both components are checked before the first bit goes out, so a rejected vector leaves the
    // stream and the predictor as they were on entry.
    check_component("horizontal", vector[1], f_code_horizontal);
    check_component("vertical", vector[0], f_code_vertical);
    if (field_vector && !dual) put(bs, field_select ? 1u : 0u, 1);
    put_component(bs, int16_t(vector[1] - predictor[1]), f_code_horizontal);
    // The predictor takes the full vector, not the wrapped difference, just as the decoder
    // reconstructs it.
    predictor[1] = vector[1];
    if (dual) put_dmvector(bs, dual_prime_dmv[1]);
    put_component(bs, int16_t(vector[0] - vertical_pred), f_code_vertical);
    predictor[0] = field_in_frame ? int16_t(vector[0] * 2) : vector[0];
    if (dual) put_dmvector(bs, dual_prime_dmv[0]);
}

void send_motion_vectors(EncoderContext *context, Bitstream *bs, const int16_t vector[2], int16_t predictor[2],
                         int32_t f_code_horizontal, int32_t f_code_vertical, int32_t field_vector,
                         int32_t field_select, int32_t dual) {
    // Without a picture coding extension the picture counts as a frame picture, and without
    // internals the dual-prime differences are zero.
    const PictureCodingExtensionParams *pce = context->sequence->picture_coding_extension;
    int32_t structure = pce ? pce->picture_structure : 3;
    const int16_t zero[2] = {0, 0};
    const int16_t *dmv = context->internals ? context->internals->dual_prime_dmv : zero;
    write_motion_vector(bs, vector, predictor, f_code_horizontal, f_code_vertical, field_vector, field_select, dual,
                        structure, dmv);
}

void slice_vertical_position_of(int32_t row, int32_t vertical_size, int32_t *position, int32_t *extension) {
    // Above 2800 lines the row is split into seven low bits and an extension: row 130 gives
    // position 3 and extension 1, and 1 * 128 + 3 - 1 is 130 again.
    if (vertical_size > 2800) {
        *position = (row & 127) + 1;
        *extension = row >> 7;
    } else {
        *position = row + 1;
        *extension = 0;
    }
}

void write_slice_start(Bitstream *bs, int32_t row, int32_t vertical_size, int32_t mpeg2) {
    int32_t position, extension;
    slice_vertical_position_of(row, vertical_size, &position, &extension);
    // 175 is 2800 / 16, the last row that needs no extension. The test precedes the alignment, so
    // a refused row adds nothing to the stream.
    if (position < 1 || position > 175 || (!mpeg2 && extension)) {
        syntax_log::error(kModule, "macroblock row %d cannot be addressed by a slice", row);
        throw QORA_UNKNOWN_ERROR;
    }
    bitstream_align_byte(bs);
    // The position is the last byte of the start code: row 0 gives 0x00000101.
    put(bs, 0x100u + uint32_t(position), 32);
    if (mpeg2 && vertical_size > 2800) put(bs, uint32_t(extension), 3);
}

void send_slice_header_rest(Bitstream *bs, int32_t quantiser_scale_code, SliceHeaderParams *slice, int32_t mpeg2) {
    // Has to follow write_slice_start directly. A null slice record is allowed and yields just
    // this code and the closing zero bit.
    put(bs, uint32_t(quantiser_scale_code), 5);
    if (mpeg2 && slice && slice->intra_slice_flag) {
        // This leading 1 tells the decoder that the intra-slice fields follow; a 0 here would be
        // read as the closing extra_bit_slice.
        put(bs, 1, 1);
        put(bs, b(slice->intra_slice), 1);
        put(bs, uint32_t(slice->reserved_bits), 7);
    }
    if (slice && slice->extra_bit_slice) {
        // MPEG-1 carries the information byte; MPEG-2 reserves extra_bit_slice 1, so the
        // byte is dropped there (once, as it would have been sent once).
        if (!mpeg2) {
            put(bs, 1, 1);
            put(bs, uint32_t(slice->extra_information_slice) & 0xFF, 8);
        }
        slice->extra_bit_slice = 0;
    }
    put(bs, 0, 1);
}

void write_macroblock_header(Bitstream *bs, const MacroblockSyntax &mb, const MacroblockPictureSyntax &pic,
                             MacroblockSliceState &slice) {
    // 1. address increment
    int32_t increment = mb.address - *slice.previous_mb_address;
    // With the previous address at one before the row's first macroblock, that macroblock gets
    // increment 1. Skipped ones raise it: previous 44 and address 48 give 4. A repeated or lower
    // address is rejected.
    send_address_increment(bs, increment);
    *slice.previous_mb_address = mb.address;

    // 2. macroblock_type
    int32_t type = pic.picture_coding_type == 4 ? 2 : pic.picture_coding_type;
    int32_t forward = type == 1 ? 0 : b(mb.forward);
    int32_t backward = type == 3 ? b(mb.backward) : 0;
    int32_t intra = b(mb.intra);
    // Clearing coded for intra also keeps the block pattern from being sent at the end.
    int32_t coded = intra ? 0 : b(mb.coded);
    put(bs, macroblock_type_code(type, intra, mb.quant, coded, forward, backward));

    bool frame_picture = pic.picture_structure == 3;
    bool odd = (mb.motion_type & 1) != 0;
    // Dual prime's motion type 7 is odd too, so the choices below test dual before odd or exclude
    // it.
    bool dual = b(mb.dual) && type == 2;
    if (pic.mpeg2 && frame_picture && pic.frame_pred_frame_dct && (forward || backward) && (odd || dual)) {
        // Without frame_motion_type the decoder predicts frame-based: field or dual-prime
        // vectors would be read as something else.
        syntax_log::error(kModule, "motion type %d in a frame picture with frame_pred_frame_dct", mb.motion_type);
        throw QORA_UNKNOWN_ERROR;
    }
    // 3. motion type
    if (pic.mpeg2 && (forward || backward)) {
        if (frame_picture) {
            // With frame_pred_frame_dct set the decoder assumes frame prediction and expects no
            // bits here.
            if (!pic.frame_pred_frame_dct) put(bs, dual ? 3u : (odd ? 1u : 2u), 2);
        } else {
            // The codes swap meaning between structures: an odd type is 1 (field) in a frame
            // picture but 2 (16x8) in a field picture.
            put(bs, dual ? 3u : (odd ? 2u : 1u), 2);
        }
    }
    // 4. dct_type
    if (pic.mpeg2 && frame_picture && !pic.frame_pred_frame_dct && (intra || coded)) put(bs, b(mb.dct_type), 1);
    // 5. quantiser
    if (mb.quant) put(bs, uint32_t(mb.quantiser_scale_code), 5);

    // 6. motion vectors
    int16_t *pmv = slice.motion_vector_predictors;
    // Concealment vectors travel in intra macroblocks, use the forward f_codes and predictors, and
    // are followed by a marker bit.
    bool concealment = intra && pic.mpeg2 && pic.concealment_motion_vectors;
    // A frame picture with frame_pred_frame_dct carries frame vectors only.
    bool field_based = frame_picture ? (odd && !pic.frame_pred_frame_dct) || dual : true;
    bool two_vectors = frame_picture ? (odd && !pic.frame_pred_frame_dct && !dual) : (odd && !dual);
    if (intra) {
        // An intra macroblock carries at most one concealment vector: a frame vector in a frame
        // picture, a field vector with its select bit in a field picture.
        field_based = !frame_picture;
        two_vectors = false;
    }
    if (forward || concealment) {
        int32_t fh = pic.f_code[0][0];
        int32_t fv = pic.mpeg2 ? pic.f_code[0][1] : pic.f_code[0][0];
        if (slice.last_field_selects) slice.last_field_selects[0] = mb.field_selects[0][0];
        write_motion_vector(bs, mb.vectors[0], pmv + 0, fh, fv, field_based && pic.mpeg2, mb.field_selects[0][0],
                            dual, pic.picture_structure, pic.dual_prime_dmv);
        if (!two_vectors) {
            // A single vector also sets the second predictor, as the decoder does; otherwise the
            // next two-vector macroblock would be coded against a stale value.
            pmv[2] = pmv[0];
            pmv[3] = pmv[1];
        } else {
            if (slice.last_field_selects) slice.last_field_selects[1] = mb.field_selects[0][1];
            // Two vectors are field or 16x8 vectors, so the select bit is written, and dual prime
            // cannot occur here.
            write_motion_vector(bs, mb.vectors[1], pmv + 2, fh, fv, 1, mb.field_selects[0][1], 0,
                                pic.picture_structure, pic.dual_prime_dmv);
        }
    }
    if (backward) {
        int32_t fh = pic.f_code[1][0];
        int32_t fv = pic.mpeg2 ? pic.f_code[1][1] : pic.f_code[1][0];
        // Backward vectors sit behind the forward ones: at 2 and 3 after a forward pair (type 1),
        // at 1 after a single forward vector (type 2). Without forward prediction they start at 0.
        int position = mb.motion_type == 1 ? 2 : (mb.motion_type == 2 ? 1 : 0);
        if (!forward) position = 0;
        write_motion_vector(bs, mb.vectors[position], pmv + 4, fh, fv, field_based && pic.mpeg2,
                            mb.field_selects[1][0], 0, pic.picture_structure, pic.dual_prime_dmv);
        if (slice.last_field_selects) slice.last_field_selects[2] = mb.field_selects[1][0];
        if (!two_vectors) {
            pmv[6] = pmv[4];
            pmv[7] = pmv[5];
        } else {
            if (slice.last_field_selects) slice.last_field_selects[3] = mb.field_selects[1][1];
            write_motion_vector(bs, mb.vectors[position + 1], pmv + 6, fh, fv, 1, mb.field_selects[1][1], 0,
                                pic.picture_structure, pic.dual_prime_dmv);
        }
    }

    // 7. room for the coded block pattern and the blocks' first codes
    bitstream_flush_if_near_full(bs, 250);
    // 8. concealment marker
    if (concealment) put(bs, 1, 1);
    // 9. coded block pattern
    if (coded) {
        uint32_t cbp = 0;
        // Block 0 ends up in bit 5 and block 5 in bit 0: flags for blocks 0 and 5 alone give 33.
        for (int i = 0; i < 6; ++i) cbp = (cbp << 1) | uint32_t(b(mb.coded_flags[i]));
        uint32_t cbp_1 = (uint32_t(b(mb.coded_flags[6])) << 1) | uint32_t(b(mb.coded_flags[7]));
        send_coded_block_pattern(bs, cbp, pic.chroma_format, cbp_1, pic.mpeg2);
    }
}

MacroblockPictureSyntax macroblock_picture_syntax_of(const EncoderContext *context) {
    MacroblockPictureSyntax p;
    const MPEG2Sequence *seq = context->sequence;
    const PictureHeaderParams &ph = *seq->picture_header;
    // Both references are bound for MPEG-1 as well, so both records must exist; the sequence
    // extension is needed for MPEG-2 only.
    const PictureCodingExtensionParams &pce = *seq->picture_coding_extension;
    p.mpeg2 = mpeg2_flag;
    p.picture_coding_type = ph.picture_coding_type;
    if (p.mpeg2) {
        p.picture_structure = pce.picture_structure;
        p.frame_pred_frame_dct = frame_pred_frame_dct_in_use(pce);
        p.concealment_motion_vectors = concealment_vectors_in_use(ph, pce, 1);
        p.chroma_format = seq->sequence_extension->chroma_format;
        p.f_code[0][0] = pce.f_code_forward_horizontal;
        p.f_code[0][1] = pce.f_code_forward_vertical;
        p.f_code[1][0] = pce.f_code_backward_horizontal;
        p.f_code[1][1] = pce.f_code_backward_vertical;
    } else {
        // MPEG-1: frame pictures, frame prediction, and the f_codes of the picture header.
        p.picture_structure = 3;
        // This value keeps the motion type and dct_type bits out of the macroblock header and
        // limits it to frame vectors.
        p.frame_pred_frame_dct = 1;
        p.concealment_motion_vectors = 0;
        p.chroma_format = 1;
        p.f_code[0][0] = p.f_code[0][1] = ph.forward_f_code;
        p.f_code[1][0] = p.f_code[1][1] = ph.backward_f_code;
    }
    // Without internals the differences keep their zero defaults.
    if (context->internals) {
        p.dual_prime_dmv[0] = context->internals->dual_prime_dmv[0];
        p.dual_prime_dmv[1] = context->internals->dual_prime_dmv[1];
    }
    return p;
}
