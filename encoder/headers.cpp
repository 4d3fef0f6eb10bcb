// Sequence, group-of-pictures and picture headers.
#include "encoder/headers.h"

#include <cmath>

#include "records/session_values.h"
#include "encoder/vlc.h"

namespace {

constexpr const char *kModule = "qve_enc";

inline void put(Bitstream *bs, uint32_t value, uint32_t n) { bitstream_put_bits(bs, value, n); }
inline uint32_t flag(int32_t v) { return v != 0 ? 1u : 0u; }

void put_matrix(Bitstream *bs, const uint16_t *matrix) {
    // Matrices always travel in the zigzag order, whatever scan the pictures use.
    for (int k = 0; k < 64; ++k) put(bs, matrix[vlc_zigzag_order[k]], 8);
}

// Logs the value and throws. write_picture_header calls it before putting any bit, so a refused
// picture leaves no partial header behind.
[[noreturn]] void reject(const char *what, int32_t value) {
    syntax_log::error(kModule, "%s %d cannot be coded", what, value);
    throw QORA_PARAMETERS_INVALID;
}

}  // namespace

// Index 0 only fills the gap before code 1. Codes outside 1 to 8 give 0.0, so a caller that
// divides by the result must check the code first.
double frame_rate_hz_of_code(int32_t code) {
    static const double rates[9] = {0.0, 24000.0 / 1001, 24.0, 25.0, 30000.0 / 1001, 30.0, 50.0, 60000.0 / 1001, 60.0};
    return code >= 1 && code <= 8 ? rates[code] : 0.0;
}

// Gives the bit rate in units of 400 bit/s. write_sequence_header sends the low 18 bits and
// write_sequence_extension the rest, so both must get their value here.
uint32_t bit_rate_value_of(const SequenceHeaderParams &sh, int32_t profile, int32_t mpeg2) {
    // Tested first, so it also wins over profile 101. The division below would give 120000 for
    // this rate.
    if (sh.bit_rate == 48000000) return 125000;
    if (profile == 101) return 0x3FFFF;
    int64_t rate = sh.bit_rate;
    // The sum is made in 64 bits, so adding 399 cannot overflow. For 1150000 the result is 2875,
    // and for 1150001 it is 2876.
    int64_t v = rate > 0 ? (rate + 399) / 400 : 1;  // an upper bound: round up; 0 is forbidden
    int64_t max = mpeg2 ? 0x3FFFFFFF : 0x3FFFF;   // MPEG-1: 0x3FFFF announces a variable rate
    return uint32_t(v > max ? max : v);
}

// The profile test comes before the rate control mode, so profile 10 gets 3600 in each mode and
// its vbv_delay is not used.
uint32_t vbv_delay_value_of(double vbv_delay, int32_t rc_mode, int32_t profile) {
    if (profile == 10) return 3600;
    if (rc_mode != 0) return 0xFFFF;
    // Constant rate: every picture carries a real delay; 0xFFFF would mark the whole
    // sequence as variable-rate, so it is never mixed in.
    double t = std::trunc(vbv_delay);
    // Written as a negated comparison so that NaN also ends up as 1. A delay of 0.7 is cut to 0
    // and becomes 1 as well, while 70000 is held at 0xFFFE.
    if (!(t >= 1.0)) return 1;
    if (t > 65534.0) return 0xFFFE;
    return uint32_t(t);
}

// Collects what the header writers need, so they can work without a context. The MPEG-2 choice
// comes from the global mpeg2_flag, not from the context, and each matrix falls back to its
// built-in table on its own.
HeaderOptions header_options_of(const EncoderContext *context) {
    HeaderOptions o;
    o.mpeg2 = mpeg2_flag;
    o.profile = context->profile;
    o.rc_mode = context->rc_mode;
    o.log_flags = context->log_flags;
    const MPEG2Sequence *seq = context->sequence;
    o.intra_matrix = seq && seq->intra_matrix ? seq->intra_matrix : intra_quant_matrix;
    o.nonintra_matrix = seq && seq->nonintra_matrix ? seq->nonintra_matrix : nonintra_quant_matrix;
    return o;
}

// Tests the MPEG-1 limits from picture size to buffer size; one miss is enough to return false.
bool meets_constrained_parameters(const SequenceHeaderParams &sh, int64_t bit_rate, int32_t vbv_buffer_size) {
    const int32_t w = sh.horizontal_size, h = sh.vertical_size;
    if (w <= 0 || h <= 0 || w > 768 || h > 576) return false;
    // Partial macroblocks count as whole ones: 352x288 gives 22 * 18 = 396, which just fits.
    const int64_t macroblocks = int64_t((w + 15) / 16) * ((h + 15) / 16);
    if (macroblocks > 396) return false;
    if (sh.frame_rate_code < 1 || sh.frame_rate_code > 5) return false;  // at most 30 Hz
    // Limits macroblocks per second to 9900. 352x288 reaches this at 25 Hz, and at 30 Hz its 11880
    // is too many, while 352x240 with 330 macroblocks passes at 30 Hz. The small margin absorbs
    // floating-point rounding.
    if (double(macroblocks) * frame_rate_hz_of_code(sh.frame_rate_code) > 396.0 * 25.0 + 1e-6) return false;
    if (bit_rate <= 0 || bit_rate > 1856000) return false;
    return vbv_buffer_size <= 20;
}

void write_sequence_header(Bitstream *bs, const SequenceHeaderParams &sh, const HeaderOptions &opt) {
    // In MPEG-1 the value is already limited to 18 bits, so the mask further down loses nothing.
    // In MPEG-2 the cut-off bits travel in the sequence extension.
    uint32_t rate = bit_rate_value_of(sh, opt.profile, opt.mpeg2);
    int32_t vbv = sh.vbv_buffer_size;
    if (!opt.mpeg2 && vbv > 1023) vbv = 1023;  // MPEG-1 has no extension for the upper bits
    if (opt.log_flags & 1) {
        syntax_log::info(kModule, "sequence_header {");
        syntax_log::info(kModule, "  %dx%d, %3.2f Hz (%d), br=%d (%d) asp %d", sh.horizontal_size,
                         sh.vertical_size, frame_rate_hz_of_code(sh.frame_rate_code), sh.frame_rate_code,
                         sh.bit_rate, int(rate & 0x3FFFF), sh.aspect_ratio_information);
        syntax_log::info(kModule, "  vbvbuf %d (%dK), constraint %d, load_q %d   }", sh.vbv_buffer_size,
                         int(int64_t(sh.vbv_buffer_size) * 16384 / 8), sh.constrained_parameters_flag,
                         sh.load_intra_quantiser_matrix);
    }
    bitstream_align_byte(bs);  // a start code is always byte-aligned
    put(bs, kSequenceHeaderCode, 32);
    // Only the low 12 bits fit, so a width of 4096 is sent as 0 and relies on the sequence
    // extension for the rest.
    put(bs, uint32_t(sh.horizontal_size) & 0xFFF, 12);
    put(bs, uint32_t(sh.vertical_size) & 0xFFF, 12);
    put(bs, uint32_t(sh.aspect_ratio_information), 4);
    put(bs, uint32_t(sh.frame_rate_code), 4);
    put(bs, rate & 0x3FFFF, 18);
    put(bs, 1, 1);
    put(bs, uint32_t(vbv) & 0x3FF, 10);
    // MPEG-2 streams always carry 0 here.
    // MPEG-1 sets it only for a stream within the constrained parameters.
    const bool constrained =
        sh.constrained_parameters_flag && meets_constrained_parameters(sh, int64_t(rate & 0x3FFFF) * 400, vbv);
    // The check uses the announced, rounded-up rate: 1856000 bit/s becomes 4640 * 400 and passes,
    // while 1856001 becomes 4641 * 400 = 1856400 and fails.
    put(bs, opt.mpeg2 ? 0u : flag(constrained), 1);
    // The flag is 1 only if there is a matrix to send, because a decoder reads 64 bytes after it.
    bool load_intra = sh.load_intra_quantiser_matrix != 0 && opt.intra_matrix;
    put(bs, load_intra, 1);
    if (load_intra) put_matrix(bs, opt.intra_matrix);
    bool load_nonintra = sh.load_non_intra_quantiser_matrix != 0 && opt.nonintra_matrix;
    put(bs, load_nonintra, 1);
    if (load_nonintra) put_matrix(bs, opt.nonintra_matrix);
    bitstream_align_byte(bs);
}

// Puts 25 bits and does not align, so the caller can add the closed and broken flags directly
// behind them. The 1 between minutes and seconds is a marker bit.
void send_time_code(GopHeaderParams *gop, Bitstream *bs) {
    put(bs, flag(gop->drop_frame_flag), 1);
    put(bs, uint32_t(gop->time_code_hours), 5);
    put(bs, uint32_t(gop->time_code_minutes), 6);
    put(bs, 1, 1);
    put(bs, uint32_t(gop->time_code_seconds), 6);
    put(bs, uint32_t(gop->time_code_pictures), 6);
}

void write_gop_header(Bitstream *bs, const GopHeaderParams &gop, const SequenceHeaderParams *sh,
                      const HeaderOptions &opt) {
    if (opt.log_flags & 1) {
        // Serves the log line only. frame_rate counts in thousandths of a hertz: at 25000, a time
        // code of 1 minute, 2 seconds and 3 pictures gives 1500 + 50 + 3 = 1553. Without a
        // sequence header just the pictures are counted.
        int64_t fr = sh ? sh->frame_rate : 0;
        int64_t n = (int64_t(gop.time_code_pictures) * 1000 + int64_t(gop.time_code_minutes) * 60 * fr +
                     fr * gop.time_code_seconds) / 1000;
        syntax_log::info(kModule, "GOP { %2d:%2d:%2d:%2d (%d) closed %d broken %d", gop.time_code_hours,
                         gop.time_code_minutes, gop.time_code_seconds, gop.time_code_pictures, int(n),
                         gop.closed_gop, gop.broken_link);
    }
    bitstream_align_byte(bs);  // a start code is always byte-aligned
    put(bs, kGroupStartCode, 32);
    // send_time_code takes a pointer to a writable record, so the constant argument is copied
    // first.
    GopHeaderParams copy = gop;
    send_time_code(&copy, bs);
    put(bs, flag(gop.closed_gop), 1);
    put(bs, flag(gop.broken_link), 1);
    bitstream_align_byte(bs);
}

void write_picture_header(Bitstream *bs, PictureHeaderParams &ph, int32_t temporal_reference,
                          const HeaderOptions &opt) {
    int32_t type = ph.picture_coding_type;
    if (type < 1 || type > 4) reject("picture_coding_type", type);
    // The stream has no type 4 for this coder: it goes out as type 2, with forward fields only,
    // while the record keeps 4.
    int32_t coded_type = type == 4 ? 2 : type;
    bool forward = coded_type == 2 || coded_type == 3;
    bool backward = coded_type == 3;
    if (!opt.mpeg2) {
        // MPEG-1 carries the f_codes here, in 3 bits; 0 is forbidden.
        if (forward && (ph.forward_f_code < 1 || ph.forward_f_code > 7)) reject("forward_f_code", ph.forward_f_code);
        if (backward && (ph.backward_f_code < 1 || ph.backward_f_code > 7))
            reject("backward_f_code", ph.backward_f_code);
    }
    uint32_t delay = vbv_delay_value_of(ph.vbv_delay, opt.rc_mode, opt.profile);
    // The record is changed only after the checks have passed. It keeps the full number, while the
    // stream has the low 10 bits, so 1025 is sent as 1.
    ph.temporal_reference = temporal_reference;
    bitstream_align_byte(bs);  // a start code is always byte-aligned
    put(bs, kPictureStartCode, 32);
    put(bs, uint32_t(temporal_reference) & 0x3FF, 10);
    put(bs, uint32_t(coded_type), 3);
    put(bs, delay, 16);
    if (forward) {
        // MPEG-2: full_pel flags are 0 and the f_codes 7; the real ones travel in the
        // picture coding extension.
        put(bs, opt.mpeg2 ? 0u : flag(ph.full_pel_forward_vector), 1);
        put(bs, opt.mpeg2 ? 7u : uint32_t(ph.forward_f_code), 3);
    }
    if (backward) {
        put(bs, opt.mpeg2 ? 0u : flag(ph.full_pel_backward_vector), 1);
        put(bs, opt.mpeg2 ? 7u : uint32_t(ph.backward_f_code), 3);
    }
    // The record's field is both switch and content: a nonzero value is itself the information
    // byte.
    if (ph.extra_bit_picture && !opt.mpeg2) {
        // One information byte, closed by a 0 extra_bit_picture (MPEG-2 reserves it).
        put(bs, 1, 1);
        put(bs, uint32_t(ph.extra_bit_picture), 8);
    }
    // This closing 0 is written for each picture, with or without an information byte, as it tells
    // a decoder that no more bytes follow.
    put(bs, 0, 1);
    bitstream_align_byte(bs);
}

// Needs no alignment afterwards, since the code itself is four whole bytes.
void write_sequence_end(Bitstream *bs) {
    bitstream_align_byte(bs);
    put(bs, kSequenceEndCode, 32);
}

void send_sequence_header(EncoderContext *context, Bitstream *bs) {
    write_sequence_header(bs, *context->sequence->sequence_header, header_options_of(context));
}

void send_gop_header(EncoderContext *context, Bitstream *bs) {
    write_gop_header(bs, *context->sequence->gop_header, context->sequence->sequence_header,
                     header_options_of(context));
}

// Works on the session's own picture header, so the temporal reference stays stored there after
// the call.
void send_picture_header(EncoderContext *context, int32_t temporal_reference, Bitstream *bs) {
    write_picture_header(bs, *context->sequence->picture_header, temporal_reference, header_options_of(context));
}
