// MPEG-2 extension structures and the user data step after them.
#include "encoder/extensions.h"

#include "records/session_values.h"
#include "records/internals.h"
#include "encoder/user_data.h"
#include "encoder/vlc.h"
#include "foundation/frame.h"

namespace {

constexpr const char *kModule = "qve_enc";
// Tested as a mask, so either bit alone is enough to force the interlaced flags.
constexpr uint32_t kForceInterlacedBits = 0x10000 | 0x20000;

inline void put(Bitstream *bs, uint32_t value, uint32_t n) { bitstream_put_bits(bs, value, n); }
// Reduces any nonzero setting to 1, so a one-bit field gets a clean 0 or 1 even from a value such
// as 2 or -1.
inline uint32_t flag(int32_t v) { return v != 0 ? 1u : 0u; }

// Sends 64 entries of 8 bits in zigzag order, even when the picture itself uses the alternate
// scan.
void put_matrix(Bitstream *bs, const uint16_t *matrix) {
    for (int k = 0; k < 64; ++k) put(bs, matrix[vlc_zigzag_order[k]], 8);
}

// Accepts only codes a used direction may carry. The value 15, which marks an unused direction, is
// refused here and is put in by the writer itself.
void check_f_code(const char *name, int32_t f) {
    if (f < 1 || f > 9) {
        syntax_log::error(kModule, "%s %d cannot be coded", name, f);
        throw QORA_PARAMETERS_INVALID;
    }
}

}  // namespace

const uint8_t kScanInformationBytes[14] = {0x10, 0x0E, 0x00, 0x80, 0x81, 0x00, 0x80,
                                           0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Carries the upper bits of numbers whose lower bits write_sequence_header has already sent. Both
// must be given the same header record and profile, or a decoder joins halves that do not belong
// together.
void write_sequence_extension(Bitstream *bs, const SequenceHeaderParams &sh, const SequenceExtensionParams &se,
                              uint32_t speed_flags, const HeaderOptions &opt) {
    int32_t progressive = (speed_flags & kForceInterlacedBits) ? 0 : se.progressive_sequence;
    if (opt.log_flags & 1)
        syntax_log::info(kModule, "seq_ext:  profile/level = 0x%x   progressive = %d  chroma = %d ",
                         se.profile_and_level_indication, progressive, se.chroma_format);
    // The last argument selects the 30-bit MPEG-2 range, whatever opt.mpeg2 says. At 150000000
    // bit/s the value is 375000: the header sends its low 18 bits, 112856, and this extension
    // sends 1.
    uint32_t rate = bit_rate_value_of(sh, opt.profile, 1);
    bitstream_align_byte(bs);  // a start code is always byte-aligned
    put(bs, kExtensionStartCode, 32);
    put(bs, kSequenceExtensionId, 4);
    put(bs, uint32_t(se.profile_and_level_indication), 8);
    put(bs, flag(progressive), 1);
    put(bs, uint32_t(se.chroma_format), 2);
    // The sequence header holds the low 12 bits. A width of 1920 gives 0 here, while 4096 gives 1
    // here and 0 in the header.
    put(bs, uint32_t(sh.horizontal_size) >> 12, 2);
    put(bs, uint32_t(sh.vertical_size) >> 12, 2);
    put(bs, rate >> 18, 12);
    // A marker bit, which keeps long runs of zeros from looking like a start code.
    put(bs, 1, 1);
    // The header has the low 10 bits: a buffer size of 1835 is sent as 811 there and 1 here.
    put(bs, uint32_t(sh.vbv_buffer_size) >> 10, 8);
    put(bs, flag(se.low_delay), 1);
    put(bs, uint32_t(se.frame_rate_extension_n), 2);
    put(bs, uint32_t(se.frame_rate_extension_d), 5);
    bitstream_align_byte(bs);
}

void write_sequence_display_extension(Bitstream *bs, const SequenceDisplayExtensionParams &sde) {
    bitstream_align_byte(bs);  // a start code is always byte-aligned
    put(bs, kExtensionStartCode, 32);
    put(bs, kSequenceDisplayExtensionId, 4);
    put(bs, uint32_t(sde.video_format), 3);
    put(bs, flag(sde.colour_description), 1);
    // The three colour bytes exist in the stream only when the flag just written is 1, so the same
    // field has to steer both.
    if (sde.colour_description) {
        put(bs, uint32_t(sde.colour_primaries), 8);
        put(bs, uint32_t(sde.transfer_characteristics), 8);
        put(bs, uint32_t(sde.matrix_coefficients), 8);
    }
    put(bs, uint32_t(sde.display_horizontal_size), 14);
    put(bs, 1, 1);
    put(bs, uint32_t(sde.display_vertical_size), 14);
    bitstream_align_byte(bs);
}

void write_quant_matrix_extension(Bitstream *bs, bool load_intra, const uint16_t *intra, bool load_nonintra,
                                  const uint16_t *nonintra) {
    // A matrix that is asked for but absent counts as not loaded. The flag bit and the 64 bytes
    // after it must agree, or a decoder would read the following fields as matrix entries.
    load_intra = load_intra && intra;
    load_nonintra = load_nonintra && nonintra;
    bitstream_align_byte(bs);  // a start code is always byte-aligned
    put(bs, kExtensionStartCode, 32);
    put(bs, kQuantMatrixExtensionId, 4);
    put(bs, load_intra, 1);
    if (load_intra) put_matrix(bs, intra);
    put(bs, load_nonintra, 1);
    if (load_nonintra) put_matrix(bs, nonintra);
    // With both chroma flags at 0, chroma blocks use the matrices of the luminance blocks.
    put(bs, 0, 1);  // load_chroma_intra_quantiser_matrix
    put(bs, 0, 1);  // load_chroma_non_intra_quantiser_matrix
    bitstream_align_byte(bs);
}

// Settles the flags in order of rising priority: the record, then the forced interlaced bits, then
// pulldown, then the limits of a field picture. Moving a step changes which rule wins.
PictureCodingFlags picture_coding_flags(const PictureHeaderParams &ph, const PictureCodingExtensionParams &pce,
                                        const PictureCodingOptions &opt) {
    bool frame_picture = pce.picture_structure == 3;
    int32_t progressive = pce.progressive_frame;
    int32_t top = frame_picture ? pce.top_field_first : 0;
    if (opt.speed_flags & kForceInterlacedBits) {
        top = pce.top_field_first;
        progressive = 0;
    }
    // Comes after the forced interlaced bits, so pulldown makes a frame picture progressive even
    // when those bits are set. In the inversion below, only a delivered flag of 1 counts; 0 and -1
    // leave the record's value. With pulldown 2, a record flag of 1 and a delivered flag of 1, the
    // result is 0.
    if (opt.pulldown) progressive = 1;
    // Under pulldown the delivered picture's flag inverts the field order (mode 2:
    // set by the reader after each repeated field; mode 1: set by the picture loop).
    if ((opt.pulldown == 1 || opt.pulldown == 2) && opt.frame_top_field_first > 0) top = 1 - flag(top);
    PictureCodingFlags f{};
    // Must stay the last override, since pulldown may have set both values for a field picture as
    // well.
    if (!frame_picture) {
        // A field picture is never progressive and carries no frame-only flags.
        top = 0;
        progressive = 0;
    }
    f.top_field_first = int32_t(flag(top));
    f.progressive_frame = int32_t(flag(progressive));
    // repeat_first_field needs a progressive frame (one not split into fields).
    f.repeat_first_field = frame_picture && f.progressive_frame ? int32_t(flag(pce.repeat_first_field)) : 0;
    f.frame_pred_frame_dct = frame_pred_frame_dct_in_use(pce);
    // Uses the same picture type test as concealment_vectors_in_use, so a change here must be made
    // there too, or the macroblock layer would send vectors the extension does not announce.
    f.concealment_motion_vectors = ph.picture_coding_type == 1 ? 0 : int32_t(flag(pce.concealment_motion_vectors));
    return f;
}

// The mpeg2 argument makes the record's flag count for nothing in an MPEG-1 stream, which has no
// picture coding extension to announce it.
bool concealment_vectors_in_use(const PictureHeaderParams &ph, const PictureCodingExtensionParams &pce, int32_t mpeg2) {
    return mpeg2 && ph.picture_coding_type != 1 && pce.concealment_motion_vectors != 0;
}

void write_picture_coding_extension(Bitstream *bs, const PictureHeaderParams &ph, PictureCodingExtensionParams &pce,
                                    const PictureCodingOptions &opt) {
    // Type 4 is coded as a P picture, so it needs valid forward codes and sends no backward ones.
    int32_t type = ph.picture_coding_type == 4 ? 2 : ph.picture_coding_type;
    bool forward = type == 2 || type == 3;
    bool backward = type == 3;
    // These checks come before the first bit is put, so a rejected code throws with the stream and
    // the record unchanged. Directions the picture does not use are not checked.
    if (forward) {
        check_f_code("f_code_forward_horizontal", pce.f_code_forward_horizontal);
        check_f_code("f_code_forward_vertical", pce.f_code_forward_vertical);
    }
    if (backward) {
        check_f_code("f_code_backward_horizontal", pce.f_code_backward_horizontal);
        check_f_code("f_code_backward_vertical", pce.f_code_backward_vertical);
    }
    PictureCodingFlags f = picture_coding_flags(ph, pce, opt);
    // In 4:2:0 this flag has to equal progressive_frame, and in other formats it has to be 0. It
    // is taken from the settled flags, not from the record, and the record keeps the result after
    // the call.
    pce.chroma_420_type = opt.chroma_format == 1 ? f.progressive_frame : 0;
    // Negative settings become 0. The two bits stand for 8 to 11 bits of DC precision, so 0 means
    // 8 and 3 means 11.
    int32_t dc_precision = pce.intra_dc_precision < 0 ? 0 : pce.intra_dc_precision;
    bitstream_align_byte(bs);  // a start code is always byte-aligned
    put(bs, kExtensionStartCode, 32);
    put(bs, kPictureCodingExtensionId, 4);
    // The order is fixed: forward horizontal, forward vertical, then the backward pair. A P
    // picture with codes 3 and 2 sends 3, 2, 15, 15.
    put(bs, forward ? uint32_t(pce.f_code_forward_horizontal) : 15u, 4);
    put(bs, forward ? uint32_t(pce.f_code_forward_vertical) : 15u, 4);
    put(bs, backward ? uint32_t(pce.f_code_backward_horizontal) : 15u, 4);
    put(bs, backward ? uint32_t(pce.f_code_backward_vertical) : 15u, 4);
    put(bs, uint32_t(dc_precision), 2);
    put(bs, uint32_t(pce.picture_structure), 2);
    put(bs, uint32_t(f.top_field_first), 1);
    put(bs, uint32_t(f.frame_pred_frame_dct), 1);
    put(bs, uint32_t(f.concealment_motion_vectors), 1);
    put(bs, flag(pce.q_scale_type), 1);
    // Only the value 1 selects the alternative table here; other nonzero values give 0, unlike the
    // fields that go through flag.
    put(bs, pce.intra_vlc_format == 1 ? 1u : 0u, 1);
    put(bs, flag(pce.alternate_scan), 1);
    put(bs, uint32_t(f.repeat_first_field), 1);
    put(bs, uint32_t(pce.chroma_420_type), 1);
    put(bs, uint32_t(f.progressive_frame), 1);
    put(bs, flag(pce.composite_display_flag), 1);
    if (pce.composite_display_flag) {
        put(bs, flag(pce.v_axis), 1);
        put(bs, uint32_t(pce.field_sequence), 3);
        put(bs, flag(pce.sub_carrier), 1);
        put(bs, uint32_t(pce.burst_amplitude), 7);
        put(bs, uint32_t(pce.sub_carrier_phase), 8);
    }
    bitstream_align_byte(bs);
}

// The fields after the start code add up to 88 bits, exactly 11 bytes. The marker bits before each
// part of the number belong to that layout and must stay.
void write_copyright_extension(Bitstream *bs, const CopyrightExtensionParams &c) {
    bitstream_align_byte(bs);
    put(bs, kExtensionStartCode, 32);
    put(bs, kCopyrightExtensionId, 4);
    put(bs, flag(c.copyright_flag), 1);
    put(bs, uint32_t(c.copyright_identifier), 8);
    put(bs, flag(c.original_or_copy), 1);
    put(bs, 0, 7);  // reserved
    put(bs, 1, 1);
    put(bs, uint32_t(c.copyright_number_1), 20);
    put(bs, 1, 1);
    put(bs, uint32_t(c.copyright_number_2), 22);
    put(bs, 1, 1);
    put(bs, uint32_t(c.copyright_number_3), 22);
    bitstream_align_byte(bs);
}

// In a progressive sequence the count is of displayed frames, so a repeat gives 2 or, with
// top_field_first, 3. Otherwise it is of displayed fields: 1 for a field picture, 2 for a frame
// picture and 3 when its first field is repeated.
int32_t frame_centre_offset_count(int32_t progressive_sequence, int32_t picture_structure, int32_t top_field_first,
                                  int32_t repeat_first_field) {
    if (progressive_sequence) return repeat_first_field ? (top_field_first ? 3 : 2) : 1;
    if (picture_structure != 3) return 1;
    return repeat_first_field ? 3 : 2;
}

void write_picture_display_extension(Bitstream *bs, const PictureDisplayExtensionParams &p, int32_t count) {
    // A decoder works out the number of offsets from the picture flags, as it is not in the
    // stream. The caller should therefore pass the result of frame_centre_offset_count; the clamp
    // only bounds the loop.
    if (count < 1) count = 1;
    if (count > 3) count = 3;
    bitstream_align_byte(bs);
    put(bs, kExtensionStartCode, 32);
    put(bs, kPictureDisplayExtensionId, 4);
    for (int32_t i = 0; i < count; ++i) {
        put(bs, uint32_t(p.frame_centre_horizontal_offset), 16);
        put(bs, 1, 1);
        put(bs, uint32_t(p.frame_centre_vertical_offset), 16);
        put(bs, 1, 1);
    }
    bitstream_align_byte(bs);
}

// Needs a context with a sequence and its sequence extension record. The current picture is
// optional: without one the frame flag keeps its -1, and pulldown does not invert the field order.
PictureCodingOptions picture_coding_options_of(const EncoderContext *context) {
    PictureCodingOptions o;
    o.speed_flags = context->speed_flags;
    o.pulldown = context->pulldown;
    o.chroma_format = context->sequence->sequence_extension->chroma_format;
    const qveInternals *in = context->internals;
    if (in && in->current_picture) o.frame_top_field_first = in->current_picture->top_field_first ? 1 : 0;
    return o;
}

// Takes its options from header_options_of, as send_sequence_header does, so both halves of the
// bit rate come from the same profile.
void send_sequence_extension(EncoderContext *context, Bitstream *bs) {
    const MPEG2Sequence *seq = context->sequence;
    write_sequence_extension(bs, *seq->sequence_header, *seq->sequence_extension, context->speed_flags,
                             header_options_of(context));
}

void send_sequence_display_extension(EncoderContext *context, Bitstream *bs) {
    write_sequence_display_extension(bs, *context->sequence->sequence_display_extension);
}

// header_options_of falls back to the built-in tables, so a load flag without a matrix of the
// sequence's own sends the built-in one.
void send_quant_matrix_extension(EncoderContext *context, Bitstream *bs) {
    const SequenceHeaderParams &sh = *context->sequence->sequence_header;
    HeaderOptions o = header_options_of(context);
    write_quant_matrix_extension(bs, sh.load_intra_quantiser_matrix != 0, o.intra_matrix,
                                 sh.load_non_intra_quantiser_matrix != 0, o.nonintra_matrix);
}

// Hands over the session's own record, so the chroma_420_type worked out during writing is kept
// there.
void send_picture_coding_extension(EncoderContext *context, Bitstream *bs) {
    MPEG2Sequence *seq = context->sequence;
    write_picture_coding_extension(bs, *seq->picture_header, *seq->picture_coding_extension,
                                   picture_coding_options_of(context));
}

// with_user_data is looked at only for kExtUserDataOnly, which returns early without it. For other
// identifiers the user data follows whenever the context holds some.
void send_extension(EncoderContext *context, int32_t id, int32_t with_user_data, Bitstream *bs) {
    if (id == kExtUserDataOnly && !with_user_data) return;
    switch (id) {
    case kExtSequence:
        syntax_log::info(kModule, "sending sequence extension");
        send_sequence_extension(context, bs);
        // Editing info goes out directly after the sequence extension and before the host's user
        // data.
        if (context->editing_info) {
            syntax_log::info(kModule, "sending editing info");
            send_editing_info(0, bs, context->sequence);
        }
        break;
    case kExtSequenceDisplay:
        syntax_log::info(kModule, "sending sequence display extension");
        send_sequence_display_extension(context, bs);
        break;
    case kExtQuantMatrix:
        syntax_log::trace("sending quant matrix extension");
        send_quant_matrix_extension(context, bs);
        break;
    case kExtPictureCoding:
        send_picture_coding_extension(context, bs);
        break;
    // Sent as a user data record, so it has no extension start code or 4-bit identifier.
    case kExtScanInformation:
        syntax_log::trace("sending dummy svcd scan info");
        write_user_data(bs, kScanInformationBytes, sizeof kScanInformationBytes);
        break;
    // kExtUserDataOnly lands here too: it writes no structure and goes on to the user data below.
    default:
        break;
    }
    if (context->user_data && context->user_data_length > 0) {
        syntax_log::trace("Sending user data %d bytes", context->user_data_length);
        write_user_data(bs, context->user_data, size_t(context->user_data_length));
    }
}
