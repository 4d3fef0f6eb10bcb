// VBV buffer model: plays each coded picture through the decoder's buffer,
// adds zero stuffing against overflow (constant bit rate), counts overflows and
// underflows and computes the next picture's vbv_delay.
#include <cmath>
#include <limits>
#include <string>

#include "ratecontrol/rc_internal.h"
#include "ratecontrol/rc_log.h"

using namespace rcint;

namespace {

// Time from the removal of this picture to the removal of the next, in units
// of p (a frame period for progressive sequences, else a field period).
int duration_periods(int progressive, int low_delay, int type, int structure, int tff, int rff,
                     int anchor_structure, int anchor_tff, int anchor_rff) {
    const bool b = type == 3;
    const bool arff = anchor_rff > 0, atff = anchor_tff > 0;
    if (progressive) {
        if (low_delay) return rff ? (atff ? 3 : 2) : 1;
        if (b) return rff ? (tff ? 3 : 2) : 1;
        return arff ? (atff ? 3 : 2) : 1;
    }
    const bool frame = structure == 3;
    if (low_delay) return frame ? (rff ? 3 : 2) : 1;
    if (b) return frame ? (rff ? 3 : 2) : 1;
    if (frame) return arff ? 3 : 2;
    if (structure == 1) return 1;
    return (anchor_structure == 3 && arff) ? 2 : 1;
}

int32_t trunc_int(double v) { return rc_to_int(v); }

// The next picture's start code is in the buffer before its vbv_delay starts
// to run, so it adds to the occupancy at the next removal: room is kept for it
// (without it a fully stuffed buffer overflows by a few bits).
constexpr double kStartCodeBits = 32.0;

StuffingObserver g_stuffing_observer = nullptr;
void* g_stuffing_user = nullptr;

}  // namespace

void vbv_update(EncoderContext* context, Bitstream* bs) {
    RateControlState* rc = context->rate_control;
    PictureHeaderParams* ph = picture_header(context);
    if (!rc || !ph) return;
    if (context_bit_rate(context) <= 0.0) return;  // no bit rate: nothing to model
    if (rc->vbv_size <= 0) {
        // No buffer to model (set-up chose none): stuffing against it would take
        // every bit the rate allows.
        if (!rc->vbv_size_warned) rclog::warning("VBV model without a buffer size - not run");
        rc->vbv_size_warned = 1;
        return;
    }
    const double br = vbv_bit_rate(context);
    const double bpt = rc->bits_per_tick > 0.0 ? rc->bits_per_tick : br / 90000.0;
    const double max_buffer_bits = rc->max_buffer_bits > 0.0 ? rc->max_buffer_bits : bpt * 65535.0;

    PictureCodingExtensionParams* pce = picture_coding_extension(context);
    int progressive = 1, low_delay = 0;
    if (context->sequence && context->sequence->sequence_extension) {
        progressive = context->sequence->sequence_extension->progressive_sequence;
        low_delay = context->sequence->sequence_extension->low_delay;
    }
    const int structure = pce ? pce->picture_structure : 3;
    const int tff = pce ? pce->top_field_first : 0;
    const int rff = pce ? pce->repeat_first_field : 0;
    int a_structure = -1, a_tff = -1, a_rff = -1;
    if (qveInternals* in = context->internals) {
        a_structure = in->older_anchor_picture_structure;
        a_tff = in->older_anchor_top_field_first;
        a_rff = in->older_anchor_repeat_first_field;
    }
    double period = rc->picture_period;
    if (!(period > 0.0)) period = progressive ? 1.0 / divisor_frame_rate(rc) : 0.5 / divisor_frame_rate(rc);
    const double dur = period * duration_periods(progressive, low_delay, ph->picture_coding_type, structure, tff,
                                                 rff, a_structure, a_tff, a_rff);

    const double B = double(bit_count(bs));
    const double vd = ph->vbv_delay;

    // 1. model fullness
    const int32_t F = trunc_int(double(rc->vbv_fullness) + dur * br - B);
    rc->vbv_fullness = F > rc->vbv_size ? rc_to_int(double(rc->vbv_size) - B) : F;

    // 2. occupancy at this picture's removal, after it, and at the next removal
    const double before = bpt * vd;
    double after = before - B;
    double bn = after + dur * br;

    auto report_line = [&](bool as_message) {
        char line[256];
        std::snprintf(line, sizeof line, "bits %d vbv_del %d buf before/after %d/%d bn=%d, max=%d", trunc_int(B),
                      trunc_int(vd), trunc_int(before), trunc_int(after), trunc_int(bn), rc->vbv_size);
        if (as_message) rclog::info("%s", line);
        return std::string(line);
    };
    if (rate_log_file) std::fprintf(rate_log_file, "%s\n", report_line(false).c_str());

    // 4. stuffing against overflow at the next removal
    int64_t S = int64_t(trunc_int((bn + kStartCodeBits - double(rc->vbv_size)) * 0.125)) + 2;
    if (S < 0) S = 0;
    if (S != 0) {
        if ((compatibility_mode & 0x20) && S > 4000) S += 4;
        if (context->rc_mode == 0)
            rclog::info("filling %d bytes", int(S));
        else
            rclog::info("filling %d bytes - skipped for vbr", int(S));
        report_line(true);
        after = before - (8.0 * double(S) + B);
        bn = after + dur * br;
    }
    // 6. more than a vbv_delay can express
    if (bn > max_buffer_bits) {
        const int64_t e = int64_t(trunc_int(bn - max_buffer_bits)) / 8;
        rclog::info("filling more %d bytes (%d)", int(e + 2), trunc_int(max_buffer_bits));
        report_line(true);
        S += e + 2;
        after = before - (8.0 * double(S) + B);
        bn = after + dur * br;
    }
    // 7. underflow and overflow
    if (after < 0.0) {
        rc->vbv_underflows += 1;
        rclog::warning("VBV buffer underflow: %d, %d ", trunc_int(before), trunc_int(after));
        if (rate_log_file)
            std::fprintf(rate_log_file, "VBV buffer underflow: %d, %d \n", trunc_int(before), trunc_int(after));
        if (bn < 0.0) {
            rclog::warning("Buffer Below 0 - You should use a higher bit rate");
            ph->vbv_delay = 2.0;
            bn = 0.0;
        }
    } else if (bn + kStartCodeBits > double(rc->vbv_size)) {
        rclog::warning("VBV buffer overflow: %d, %d ", trunc_int(before), trunc_int(after));
        if (rate_log_file)
            std::fprintf(rate_log_file, "VBV buffer overflow: %d, %d \n", trunc_int(before), trunc_int(after));
        rc->vbv_overflows += 1;
    }
    // 8. next vbv_delay. A preset 3600, 3003 or 65535 stays for the run; a value
    // the model computed is always computed again.
    const int32_t v = trunc_int(ph->vbv_delay);
    int32_t real_R;
    if (rc->vbv_delay_frozen && (v == 65535 || v == 3600 || v == 3003)) {
        real_R = trunc_int(br);
    } else {
        if (v > 65535) rclog::warning("VBV = %.2f (before calc)", double(v));
        double next = bn * 90000.0 / br;
        if (next > 65535.0) {
            rclog::warning("VBV = %.2f (after calc)", next);
            next = 65535.0;
        }
        // 65535 would read as "no delay given" and stop the model for the next
        // picture; a computed delay stays just below it.
        if (next > 65534.0) next = 65534.0;
        ph->vbv_delay = next;
        rc->vbv_delay_written = next;
        const double span = dur + (double(v) - next) / 90000.0;
        real_R = span > 0.0 ? trunc_int(B / span) : 0;
    }
    // 9. stuffing output
    if (S != 0) {
        if (S > int64_t(std::numeric_limits<int32_t>::max() / 8)) S = std::numeric_limits<int32_t>::max() / 8;
        if (context->rc_mode == 0 && bs) {
            if (g_stuffing_observer) g_stuffing_observer(g_stuffing_user, bs, S);
            const int64_t words = S / 4;
            bitstream_put_zero_words(bs, words);
            for (int64_t i = 0; i < S - 4 * words; ++i) bitstream_put_bits(bs, 0, 8);
        } else if (bs) {
            bs->bit_count += uint32_t(8 * S);
        }
        rc->d += 8.0 * double(S);
    }
    rclog::trace(3, "bits %d vbv_del %.1f buf before/after %.1f/%.1f real_R %d", int(bit_count(bs)),
                 ph->vbv_delay, before, after, real_R);
}

void rc_set_stuffing_observer(StuffingObserver observer, void* user) {
    g_stuffing_observer = observer;
    g_stuffing_user = user;
}

void rc_report_statistics(EncoderContext* context) {
    if (!context || !context->rate_control) return;
    rclog::info("VBV Overflows: %d", context->rate_control->vbv_overflows);
    rclog::info("VBV Underflows: %d", context->rate_control->vbv_underflows);
}
