// Rate-control state, initialisation, GOP check, picture targets, picture start
// and picture update.
#include "ratecontrol/ratecontrol.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "ratecontrol/rc_internal.h"
#include "ratecontrol/rc_log.h"

using namespace rcint;

// Shares a bit budget among pictures and keeps each one within the VBV buffer. rc_init prepares a
// run; then, for each picture, rc_target_bits turns the remaining budget R and the complexities X
// into a target, rc_vbv_control bounds it, rc_pic2 loads the starting fullness, and PicAdjust
// feeds the bits and quantiser used back into R, X and d0. Between coding and PicAdjust,
// rc_retry_first_picture may ask for the first picture to be coded again. This state hangs off the
// context, but rc_params and activity_buffers are shared by all contexts.
const RateControlParams rc_default_params = {1.1, 1.1, 160.0, 60.0, 30.0, 115.0, 10.0, 1.4};
const RateControlParams rc_small_picture_params = {1.2, 1.2, 130.0, 60.0, 10.0, 100.0, 3.0, 1.4};
RateControlParams rc_params = rc_default_params;

// Converting an out-of-range double to int is undefined in C++, so the limits are tested first.
// NaN gives 0; the rest truncates towards zero, so 2.9 gives 2 and -2.9 gives -2.
int32_t rc_to_int(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (value <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return int32_t(value);
}

// Code 0 and codes outside the table both give 0.0, which rc_reset takes as unknown.
double rc_frame_rate_of_code(int code) {
    static const double table[14] = {0.0, 23.976, 24.0, 25.0, 29.97, 30.0, 50.0,
                                     59.94, 60.0, 1.0, 5.0, 10.0, 12.0, 15.0};
    if (code < 0 || code > 13) return 0.0;
    return table[code];
}

namespace {

int32_t saturate64(int64_t v) {
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return int32_t(v);
}

bool verbose_report(const EncoderContext* c) {
    return c->log_flags > 1 || rclog::trace_enabled(2, 2);
}

}  // namespace

// ---- Allocation -------------------------------------------------------------------

int rc_alloc(EncoderContext* context) {
    // May be called again on the same context: the state and the shared buffers are each allocated
    // only when absent.
    if (!context) return QORA_PARAMETERS_INVALID;
    if (!context->rate_control) {
        auto* rc = static_cast<RateControlState*>(rclog::calloc_record(sizeof(RateControlState), "rc"));
        if (!rc) return QORA_MEMORY_ERROR;
        // Negative means that no delay has been written yet. rc_clear leaves this field alone, so
        // a later run can still recognise a delay computed by an earlier one.
        rc->vbv_delay_written = -1.0;
        context->rate_control = rc;
    }
    if (!activity_buffers) {
        // The array is published in activity_buffers only once all four blocks exist; a failure
        // part-way frees the blocks already made, so a later call starts again from nothing.
        auto** array = static_cast<int16_t**>(rclog::calloc_record(4 * sizeof(int16_t*), "rc"));
        if (!array) return QORA_MEMORY_ERROR;
        for (int i = 0; i < 4; ++i) {
            array[i] = static_cast<int16_t*>(rclog::aligned_block(128, 16));
            if (!array[i]) {
                for (int j = 0; j < i; ++j) rclog::free_aligned_block(array[j]);
                rclog::free_record(array);
                return QORA_MEMORY_ERROR;
            }
            std::memset(array[i], 0, 128);
        }
        activity_buffers = array;
    }
    select_activity_function(context);
    return 0;
}

// The activity buffers do not belong to the context: they are released even when context is null.
// Pointers are cleared after freeing, so a second call does nothing.
int rc_free(EncoderContext* context) {
    if (activity_buffers) {
        for (int i = 0; i < 4; ++i) {
            if (activity_buffers[i]) {
                rclog::free_aligned_block(activity_buffers[i]);
                activity_buffers[i] = nullptr;
            }
        }
        rclog::free_record(activity_buffers);
        activity_buffers = nullptr;
    }
    if (context && context->rate_control) {
        rclog::free_record(context->rate_control);
        context->rate_control = nullptr;
    }
    return 0;
}

// Leaves X, d0 and the field weights as they are; rc_init calls rc_reset straight afterwards to
// set those. The VBV sizes and maxbits put here are placeholders until rc_init_vbv computes them.
void rc_clear(RateControlState* rc) {
    if (!rc) return;
    rc->Q = rc->Q_sum = rc->avgQ = rc->Q_count = 0.0;
    rc->d = rc->carried_bits = rc->dd0 = 0.0;
    for (int i = 0; i < 3; ++i) {
        rc->avg_act[i] = -1e11;
        rc->act_sum[i] = 0.0;
    }
    rc->R = 0;
    rc->T = 0;
    rc->vbv_fullness = 65535;
    rc->vbv_size = 65535;
    rc->prev_mquant = 2;
    rc->avg_mquant = 0;
    rc->var_intra = rc->var_inter = 0;
    rc->mquant_sum = 0;
    rc->vbv_overflows = rc->vbv_underflows = 0;
    rc->mb_count = 1;
    rc->maxbits = 0x7fffffff;
}

// ---- Per-run initialisation ---------------------------------------------------------

void rc_reset(EncoderContext* context) {
    RateControlState* rc = context->rate_control;
    if (!rc) return;
    rclog::info("Resetting rate control");
    const double br = divisor_bit_rate(context);
    // A vbv_delay counts ticks of a 90 kHz clock, and this factor turns ticks into bits. At
    // 4,000,000 bit/s a tick is worth 44.44 bits, and the largest 16-bit delay, 65535, about
    // 2,912,667 bits.
    rc->bits_per_tick = vbv_bit_rate(context) / 90000.0;
    rc->max_buffer_bits = rc->bits_per_tick * 65535.0;

    // Without sequence headers the stream counts as progressive, and code 0 leads to the 25 Hz
    // fallback below.
    int code = 0, progressive = 1;
    if (context->sequence && context->sequence->sequence_header)
        code = context->sequence->sequence_header->frame_rate_code;
    if (context->sequence && context->sequence->sequence_extension)
        progressive = context->sequence->sequence_extension->progressive_sequence;
    double fr = rc_frame_rate_of_code(code);
    if (fr <= 0.0) {
        rclog::warning("Unknown frame_rate_code %d - rate control assumes 25 Hz", code);
        fr = 25.0;
    }
    rc->frame_rate = fr;
    // For interlaced sequences the period is that of one field: 0.02 s at 25 frames a second.
    rc->picture_period = progressive ? 1.0 / fr : 0.5 / fr;

    int width = context->input_format.width;
    // Replaces the global set, so the formulas in the other methods follow the context that was
    // reset last.
    rc_params = ((compatibility_mode & 4) && width < 640) ? rc_small_picture_params : rc_default_params;

    // Start complexities grow with the bit rate. rc_target_bits recognises a value that no picture
    // has updated by computing the same expression and comparing for exact equality, so a change
    // to the formula for X[2] or X[3] must be made there too.
    rc->X[1] = rc_params.Xi_num * br / rc_params.X_div;
    rc->X[2] = 60.0 * br / rc_params.X_div;
    rc->X[3] = rc_params.Xb_num * br / rc_params.X_div;

    // Indexed by field, then picture kind. rc_vbv_control divides a target by these weights: 3 to
    // 1 gives the first field of an intra pair 300,000 of 400,000 bits and the second 100,000.
    rc->field_weight[0][1] = (context->M == 0 || context->field_mode == 1) ? 1.0 : 3.0;
    rc->field_weight[1][1] = 1.0;
    rc->field_weight[0][2] = rc->field_weight[1][2] = 1.0;
    rc->field_weight[0][3] = rc->field_weight[1][3] = 1.0;

    const double w = width > 0 ? double(width) : 720.0;
    // The starting fullness gives the same first quantiser to every picture kind:
    // the quantiser reads fullness against the reaction parameter of the pictures
    // coded (2 x bit rate / picture rate), and a run of field pictures codes two
    // pictures a frame period, so its fullness is counted in field units.
    const bool field_run = context->field_mode == 1 || context->field_mode == 2;
    // At 4,000,000 bit/s and 25 frames a second this is 320,000 for frame pictures and 160,000 for
    // a field run.
    const double r = 2.0 * br / (field_run ? 2.0 * fr : fr);
    const double s = 720.0 / w;
    // The bit rate cancels out, since r is proportional to it: at 25 Hz, width 720 and frame
    // pictures, base is 320000 * d0_num / 31 at any rate. A lower rate then starts coarser only
    // because the quantiser weighs the same fullness against a smaller r. Half the width doubles s
    // and divides base by 4.
    const double base = (r * rc_params.d0_num / 31.0) / (s * (br / 4000000.0) * s);
    for (int f = 0; f < 2; ++f) {
        rc->d0[f][1] = base;
        rc->d0[f][2] = base;
        rc->d0[f][3] = rc_params.d0_B_factor * base;
    }
    for (int i = 0; i < 6; ++i) rc->target[i] = 0;
    rc->T = 0;
}

// Needs the complexities and frame rate that rc_reset has just set. It derives the buffer size,
// the ceiling maxbits and the first vbv_delay, in that order, as each depends on the one before.
void rc_init_vbv(EncoderContext* context) {
    RateControlState* rc = context->rate_control;
    if (!rc) return;
    const double br = divisor_bit_rate(context);
    int64_t units = 0;
    if (context->sequence && context->sequence->sequence_header)
        units = context->sequence->sequence_header->vbv_buffer_size;
    // The header counts in units of 16384 bits: 112 gives 1,835,008 bits. The product is formed in
    // 64 bits and then clamped, and a negative count becomes 0.
    rc->vbv_size = saturate64(std::max<int64_t>(units, 0) * 16384);
    rc->vbv_size_warned = 0;
    // Five per cent of the buffer stays in reserve: 1,743,257 of 1,835,008 bits.
    const int64_t cap = int64_t(95) * rc->vbv_size / 100;

    int64_t maxbits = cap;
    if (context->M != 0) {
        const int N = context->N;
        const int n = N / context->M;
        const double denom = double(N - n) * rc->X[3] + double(n - 1) * rc->X[2] + rc->X[1];
        const double fr = divisor_frame_rate(rc);
        if (denom > 0.0) {
            const double share = br * double(N) * 2.5 * rc->X[1] / denom / fr;
            const int64_t bound = rc_to_int(share);
            if (bound < maxbits) maxbits = bound;
        }
    }
    rc->maxbits = saturate64(maxbits);

    PictureHeaderParams* ph = picture_header(context);
    if (ph) {
        const double v = ph->vbv_delay;
        // A preset value of the frozen kind (3600, 3003, 65535) stays for the whole
        // run; a value the model computed earlier never freezes it.
        const int32_t iv = rc_to_int(v);
        // The comparison uses the truncated value, so 3600.4 counts as 3600.
        rc->vbv_delay_frozen =
            (v >= 1.0 && v != rc->vbv_delay_written && (iv == 65535 || iv == 3600 || iv == 3003)) ? 1 : 0;
        // At the start of a run, a delay the model itself left at the end of an earlier
        // run of this context is no preset: the run starts its VBV afresh.
        const bool run_start = !context->internals || context->internals->pictures_started == 0;
        const bool left_by_model = run_start && rc->vbv_delay_written >= 1.0 && v == rc->vbv_delay_written;
        if (left_by_model) rc->vbv_delay_frozen = 0;
        // NaN needs its own test because it fails every comparison. The computed delay is the time
        // needed to fill maxbits: 1,743,257 bits at 4,000,000 bit/s give 39223 ticks, about 0.44
        // s.
        if (v < 1.0 || std::isnan(v) || left_by_model) {
            // A computed delay stays below 65535: that value means "no delay given"
            // (variable rate) in the stream and makes the picture loop skip the model.
            ph->vbv_delay = std::floor(90000.0 * double(rc->maxbits) / vbv_bit_rate(context));
            if (ph->vbv_delay > 65534.0) ph->vbv_delay = 65534.0;
        }
        if (ph->vbv_delay > 65535.0) ph->vbv_delay = 65535.0;
        // A frozen delay is not recorded as written; otherwise the next run would take the
        // caller's preset for a value of the model and replace it.
        if (!rc->vbv_delay_frozen) rc->vbv_delay_written = ph->vbv_delay;
    }
    rc->vbv_fullness = rc->maxbits;
}

void rc_init(EncoderContext* context) {
    if (!context || !context->rate_control) return;
    // With a fixed quantiser no bit rate is required. The failure is thrown as the error constant
    // itself, not as a std::exception, so a handler must catch that type.
    if (context->fixed_quant == 0 && context_bit_rate(context) <= 0.0) {
        rclog::warning("Rate control needs a bit rate above 0");
        throw QORA_PARAMETERS_INVALID;
    }
    RateControlState* rc = context->rate_control;
    // The order matters: rc_clear wipes the counters, rc_reset sets the rates and complexities,
    // and rc_init_vbv reads those.
    rc_clear(rc);
    rc_reset(context);
    rc_init_vbv(context);
    rc->vbv_control_lines = 0;
    rc->vbv_picture_limit = 0;
    // Zero marks all start values as guesses again, which reopens the single retry in
    // rc_retry_first_picture.
    rc->start_slots_coded = 0;
    if (rate_log_asked(context)) {
        if (!rate_log_file) {
            // Opening for a run empties an old log. If the stream is still open from an earlier
            // run, it is kept and this run's lines follow the earlier ones.
            rc_open_rate_log("w+");
            if (rate_log_file) rclog::info("Opening Logfile %s", rc_rate_log_path());
        }
    }
    if (rate_log_file) {
        PictureHeaderParams* ph = picture_header(context);
        std::fprintf(rate_log_file, "InitialComplexity: rate control init\n");
        std::fprintf(rate_log_file, "d0ipb=%.2f %.2f %.2f Xipb %.2f %.2f %.2f, maxbits=%d, vbv=%d\n",
                     rc->d0[0][1], rc->d0[0][2], rc->d0[0][3], rc->X[1], rc->X[2], rc->X[3],
                     rc->maxbits, ph ? rc_to_int(ph->vbv_delay) : 0);
    }
}

// ---- GOP check and picture targets --------------------------------------------------

void rc_init_gop(EncoderContext* context) {
    RateControlState* rc = context->rate_control;
    if (!rc) return;
    const double br = divisor_bit_rate(context);
    // The flags are read as a signed number, so both 0 and a value with the top bit set select the
    // narrow limits.
    const bool wide = int32_t(context->rc_flags) > 0;
    const double k = wide ? 1.5 : 0.7;
    const double m = wide ? 2.5 : 1.2;
    if (rc->X[1] < k * rc->X[2]) {
        rclog::trace(2, "rc_init_gop: small X[I] (%.1f / %.1f)", rc->X[1], rc->X[2]);
        rc->X[1] = m * rc->X[2];
    }
    if (4.0 * rc->X[2] < rc->X[1])
        rclog::trace(2, "rc_init_gop: large X[I] (%.1f / %.1f)", rc->X[1], rc->X[2]);
    if (rc->X[2] < rc->X[3])
        rclog::trace(2, "rc_init_gop: small X[P] (%.1f / %.1f)", rc->X[2], rc->X[3]);
    // An exact match means that X[1] is still at this start value, so it is estimated from the
    // other two kinds instead: X[2] = 60 and X[3] = 42 give (224 + 160) * 0.5 = 192.
    if (rc->X[1] == 160.0 * br / rc_params.X_div) {
        const double fresh = (5.333333333333333 * rc->X[3] + 2.6666666666666665 * rc->X[2]) * 0.5;
        rclog::trace(2, "rc_init_gop: reset X[I] (%.1f / %.1f)", rc->X[1], fresh);
        rc->X[1] = fresh;
    }
    rclog::trace(3, "GopInit X[I] = %.3f X[P] = %.3f X[B] = %.3f", rc->X[1], rc->X[2], rc->X[3]);
}

// nI, nP and nB count the pictures that still share R. The result is the target for a whole frame;
// rc_vbv_control splits it for field pictures and applies the limits.
int rc_target_bits(EncoderContext* context, double nI, double nP, double nB) {
    RateControlState* rc = context->rate_control;
    if (!rc) return 0;
    const double br = divisor_bit_rate(context);
    const double fr = divisor_frame_rate(rc);
    // Counts that ran below 0 (a shortened GOP, an extra I picture) count as 0.
    if (!(nI > 0.0)) nI = 0.0;
    // Written as a negated test so that NaN also becomes 0.
    if (!(nP > 0.0)) nP = 0.0;
    if (!(nB > 0.0)) nB = 0.0;

    double XP;
    // X[2] still at its start value means that no P picture has been measured, so P is taken as
    // twice as complex as B.
    if (rc->X[2] == 60.0 * br / rc_params.X_div) {
        XP = 2.0 * rc->X[3];
    } else {
        XP = rc->X[2];
        // P has been measured but B has not, so B is set to just under half of P, and the value
        // stays in the state. Taking off 1 keeps the test 2 * X[3] == X[2] further down from
        // matching: X[2] = 1,000,000 gives 499,999.
        if (rc->X[3] == rc_params.Xb_num * br / rc_params.X_div) rc->X[3] = 0.5 * rc->X[2] - 1.0;
    }
    int type = 1;
    if (PictureHeaderParams* ph = picture_header(context)) type = ph->picture_coding_type;
    const double Xt = (type == 1 || type == 4) ? rc->X[1] : (type == 2 ? XP : rc->X[3]);
    // The remaining work, measured in pictures like this one. For a P picture with nP = 2, nB = 6,
    // XP = 60 and X[3] = 30, D is (120 + 180) / 60 = 5, so R = 2,000,000 gives T = 400,000.
    const double D = (nI * rc->X[1] + nP * XP + nB * rc->X[3]) / Xt;

    // An eighth of the average frame: 20,000 bits at 4,000,000 bit/s and 25 Hz.
    const double tmin_d = std::floor(br / (8.0 * fr) + 0.5);
    int32_t T;
    // A zero complexity for this kind makes D infinite or NaN, which this test catches as well.
    if (D > 0.0 && std::isfinite(D)) {
        T = rc_to_int(double(rc->R) / D);
    } else {
        // No remaining complexity to share the budget by: give the minimum.
        rclog::warning("Picture target without remaining complexity (div=%.2f) - using the minimum", D);
        T = rc_to_int(tmin_d);
    }
    if (2.0 * rc->X[3] == rc->X[2]) rc->X[2] = 60.0 * br / 115.0;

    // This only warns: T is returned as it is, and rc_vbv_control raises the target to its own
    // minimum.
    if (double(T) < tmin_d) {
        if (T < 0)
            rclog::warning("T_Picture < 0 (%d)", T);
        else
            rclog::warning("T_Picture < T_Min (%d,%d)", T, rc_to_int(tmin_d));
    }
    if (verbose_report(context)) {
        // The sums are those of the picture before, so this must run before rc_pic2 clears them.
        rc->avg_mquant = rc->mb_count > 0 ? int32_t(uint32_t(rc->mquant_sum) / uint32_t(rc->mb_count)) : 0;
        char line[512];
        std::snprintf(line, sizeof line, "R=%d T=%d div=%.2f= %.1f*%.0f+%.1f*%.0f+%.1f*%.0f Q=%.2f mq=%d",
                      rc->R, T, D, nI, rc->X[1], nP, rc->X[2], nB, rc->X[3], rc->Q, rc->avg_mquant);
        rclog::info("%s", line);
        if (rate_log_file) std::fprintf(rate_log_file, "%s\n", line);
    }
    return T;
}

// Stores the target of this picture or field, then moves it inside the range the buffer allows.
// Each move also shifts the starting fullness d0, so that the quantiser works towards the new
// target and not the old one.
void rc_vbv_control(EncoderContext* context, Bitstream* bs, int type, int field, int T) {
    RateControlState* rc = context->rate_control;
    if (!rc) return;
    const double br = divisor_bit_rate(context);
    const double fr = divisor_frame_rate(rc);
    const int t = type_slot(type);
    const int ti = target_index(type);
    const int f = field_index(field);
    PictureHeaderParams* ph = picture_header(context);
    PictureCodingExtensionParams* pce = picture_coding_extension(context);

    double vd = ph ? ph->vbv_delay : 1.0;
    // The negated test also catches NaN.
    if (!(vd >= 1.0)) {
        rclog::warning("vbv_delay low");
        vd = 1.0;
    }
    // Safety margin kept from both buffer limits: 13,333 bits at 4,000,000 bit/s.
    const int32_t delta = rc_to_int(br / 300.0);

    const int structure = pce ? pce->picture_structure : 3;
    // Structure 3 is a frame picture and takes all of T. A field takes its weighted part, or half
    // when the weights add up to nothing.
    if (structure == 3) {
        rc->target[ti] = T;
    } else {
        const double wsum = rc->field_weight[0][t] + rc->field_weight[1][t];
        rc->target[ti] = wsum > 0.0 ? rc_to_int(double(T) * rc->field_weight[f][t] / wsum)
                                    : rc_to_int(double(T) * 0.5);
    }
    if (verbose_report(context)) {
        char line[256];
        std::snprintf(line, sizeof line, "%d bits R=%d rem=%d T=%d", rc->target[ti], rc->R,
                      saturate64(int64_t(rc->R) - rc->target[ti]), T);
        rclog::info("%s", line);
        if (rate_log_file) std::fprintf(rate_log_file, "%s\n", line);
    }
    // Applied before the buffer limits, which may still push the target below this minimum.
    const int32_t tmin = rc_to_int(br / (fr * 8.0));
    if (rc->target[ti] < tmin) {
        rc->target[ti] = tmin;
        rclog::info("Minimal Target Bits reached: %d", tmin);
    }
    // x is what the buffer holds when the picture is taken out, so thr_lo is the most it may use.
    // thr_hi is the least it must use, or the bits arriving over one frame period would overfill
    // the buffer. At 4,000,000 bit/s, 25 Hz, a delay of 39223 and a buffer of 1,835,008 bits,
    // thr_lo is 1,743,244 and thr_hi is 1,743,244 + 160,000 - 1,835,008 = 68,236.
    const double x = vd * rc->bits_per_tick;
    const int32_t thr_hi = saturate64(int64_t(rc_to_int(x + vbv_bit_rate(context) / fr)) - rc->vbv_size);
    const int32_t thr_lo = rc_to_int(x);
    rc->vbv_picture_limit = std::max(thr_lo, 0);
    if (thr_hi < 0) {
        if (rclog::trace_enabled(2, 2))
            rclog::trace(2, "Bit Buffer Threshold < 0 (%d - %d)", thr_lo, rc->vbv_size);
    }
    if (std::FILE* log = rate_log_if_asked(context)) {
        std::fprintf(log,
                     "picture %d (%d), d=%.2f t=%d, Xipb %.2f %.2f %.2f, Thr %d - %d, vbv_delay=%d, R=%d, "
                     "count=%d\n",
                     rc->vbv_control_lines++, type, rc->d0[f][t], rc->target[ti], rc->X[1], rc->X[2], rc->X[3],
                     thr_lo, thr_hi, rc_to_int(vd), rc->R, int(bit_count(bs)));
        std::fflush(log);
    }
    if (int64_t(rc->target[ti]) < int64_t(thr_hi) + delta) {
        rclog::info("VBV overflow control applied");
        // The target is too small, so e is negative: it lowers d0, which makes the quantiser finer
        // and uses more bits. With the limits above, a target of 60,000 gives e = -21,569 and
        // becomes 81,569.
        const int64_t e = int64_t(rc->target[ti]) - thr_hi - delta;
        if (rate_log_file)
            std::fprintf(rate_log_file, "Thres_down: add d0=%.2f += (%d - %d - %d)=%.2f\n", rc->d0[f][t],
                         rc->target[ti], thr_hi, delta, double(e));
        rc->target[ti] = saturate64(int64_t(thr_hi) + delta);
        rc->d0[f][t] += double(e);
    } else if (int64_t(rc->target[ti]) > int64_t(thr_lo) - delta) {
        rclog::info("VBV underflow control applied");
        // The target is too large, so e is positive and raises d0 for a coarser quantiser. With
        // the same limits, 1,740,000 gives e = 10,089 and becomes 1,729,911.
        const int64_t e = int64_t(delta) + rc->target[ti] - thr_lo;
        if (rate_log_file) {
            std::fprintf(rate_log_file, "Thres_up: add d0=%.2f+=(T=%d - Thr=%d + delta=%d)=%.2f", rc->d0[f][t],
                         rc->target[ti], thr_lo, delta, double(e));
            std::fprintf(rate_log_file, " new T=%d\n", saturate64(int64_t(thr_lo) - delta));
        }
        rc->target[ti] = saturate64(int64_t(thr_lo) - delta);
        // Compatibility bit 8 raises the fullness by the fixed margin, whatever the size of the
        // cut.
        rc->d0[f][t] += (compatibility_mode & 8) ? double(delta) : double(e);
    }
    if (rc->target[ti] <= 0) rclog::warning("Available Bits < 0 !");
}

// Must follow rc_vbv_control, which may have changed both the target and the d0 value loaded here.
void rc_pic2(EncoderContext* context, Bitstream* bs, int type, int field) {
    RateControlState* rc = context->rate_control;
    if (!rc) return;
    const int t = type_slot(type);
    const int f = field_index(field);
    if (qveInternals* in = context->internals) {
        std::memset(in->picture_statistics, 0, sizeof in->picture_statistics);
        // Cleared for the first field only, so that the second field adds to the same scan
        // statistics.
        if (f == 0) std::memset(in->scan_statistics, 0, sizeof in->scan_statistics);
    }
    rc->Q = 0.0;
    rc->d = rc->d0[f][t];
    rc->Q_sum = rc->Q_count = 0.0;
    rc->mb_count = 1;
    rc->mquant_sum = 0;
    rc->avg_mquant = 0;
    rc->d_sum = 0.0;
    rc->d_count = 0;
    // While the start values are guesses, the activity averages are set aside so that a retry can
    // undo what the first attempt added to them.
    if (rc->start_slots_coded == 0) {
        for (int i = 0; i < 3; ++i) {
            rc->saved_avg_act[i] = rc->avg_act[i];
            rc->saved_act_sum[i] = rc->act_sum[i];
        }
    }
    const int ti = target_index(type);
    rclog::trace(3, "d=%5.2f, d0[%d]=%.2f, t=%d, count=%d rc_pic2", rc->d, f * 5 + t, rc->d0[f][t],
                 rc->target[ti], int(bit_count(bs)));
    if (rate_log_file)
        std::fprintf(rate_log_file, "d=%5.2f, d0[%d]=%.2f, t=%d, count=%d rc_pic2\n", rc->d, f * 5 + t,
                     rc->d0[f][t], rc->target[ti], int(bit_count(bs)));
}

// The finest start a guess may lead to: a reference quantiser of 4.
static double start_floor(const EncoderContext* context, const RateControlState* rc) {
    // Solves quantiser = 31 * d / r for d, where r is twice the bits of a frame: at 4,000,000
    // bit/s and 25 Hz, 4 * 320,000 / 31 is about 41,290.
    return 4.0 * (2.0 * divisor_bit_rate(context) / divisor_frame_rate(rc)) / 31.0;
}

// Turns false once PicAdjust has marked a slot or a retry has been considered.
bool rc_start_values_guessed(const EncoderContext* context) {
    return context && context->rate_control && context->rate_control->start_slots_coded == 0;
}

// Call it after coding and before PicAdjust, which marks a slot and so rules a retry out. On true
// the caller must code the picture again; R is still untouched, because PicAdjust is what charges
// the bits.
bool rc_retry_first_picture(EncoderContext* context, Bitstream* bs, int type, int field, uint32_t bits) {
    RateControlState* rc = context->rate_control;
    if (!rc || rc->start_slots_coded != 0 || rc->d_count <= 0) return false;
    // Bit 30 lies outside the slot bits, which end at 8, so it makes the value nonzero without
    // marking a slot as coded. It is set even if the checks below decline.
    rc->start_slots_coded = 1 << 30;  // once: the second attempt is final
    const int t = type_slot(type);
    const int f = field_index(field);
    const double target = double(rc->target[target_index(type)]);
    if (!(target > 0.0) || bits == 0) return false;
    const double ratio = double(bits) / target;
    // Only a clear shortfall is worth a second pass; a picture that overshot is left to the normal
    // feedback.
    if (ratio >= 2.0 / 3.0) return false;
    // Bits fall about as 1 / quantiser, and the quantiser follows the fullness: the
    // fullness the picture ran at, scaled by how far it fell short, meets the target.
    const double d_mean = std::max(rc->d_sum / rc->d_count, 0.0);
    // A mean fullness of 200,000 with 90,000 bits for a target of 300,000 gives 60,000. The ratio
    // counts as at least 0.1, so one attempt cannot lower the fullness more than tenfold. Where d0
    // already lies below the floor, fresh cannot be smaller than d0 and the retry is declined.
    const double fresh = std::max(d_mean * std::max(ratio, 0.1), std::min(start_floor(context, rc), rc->d0[f][t]));
    if (!(fresh < rc->d0[f][t])) return false;
    rclog::info("First picture: %u bits for a target of %d - coding it again from fullness %.0f (was %.0f)", bits,
                rc_to_int(target), fresh, rc->d0[f][t]);
    if (rate_log_file)
        std::fprintf(rate_log_file, "Restart: %u bits for t=%d, d0=%.2f -> %.2f\n", bits, rc_to_int(target),
                     rc->d0[f][t], fresh);
    rc->d0[f][t] = fresh;
    for (int i = 0; i < 3; ++i) {
        rc->avg_act[i] = rc->saved_avg_act[i];
        rc->act_sum[i] = rc->saved_act_sum[i];
    }
    // Clears the statistics of the first attempt and loads the new d0. The saved averages are not
    // overwritten, since start_slots_coded is no longer 0.
    rc_pic2(context, bs, type, field);
    return true;
}

// ---- Picture update --------------------------------------------------------------------

void PicAdjust(EncoderContext* context, Bitstream* bs, int picture_structure, int type, int field) {
    RateControlState* rc = context->rate_control;
    if (!rc) return;
    const int t = type_slot(type);
    const int f = field_index(field);
    const uint32_t B = bit_count(bs);
    // May go below 0: overspending is carried on and reduces later targets.
    rc->R = saturate64(int64_t(rc->R) - int64_t(B));
    if (rc->d < 0.0) {
        rclog::trace(3, "Resetting d");
        rc->d = 0.0;
    }
    // The next picture of this kind and field continues from the fullness at which this one ended.
    rc->d0[f][t] = rc->d;
    // Start values are a guess: every slot not yet coded since rc_init starts from
    // what this picture ended at (B pictures in the start proportion), so that the
    // first P and B pictures do not repeat the first picture's ramp.
    const double floor_d = start_floor(context, rc);
    // Bits 1 to 3 stand for the kinds in the first field, bits 6 to 8 for those in the second. A
    // frame picture marks both, as its d0 is copied to the second field below.
    rc->start_slots_coded |= 1 << (5 * f + t);
    if (picture_structure == 3) rc->start_slots_coded |= 1 << (5 + t);
    for (int g = 0; g < 2; ++g) {
        for (int u = 1; u <= 3; ++u) {
            if (rc->start_slots_coded & (1 << (5 * g + u))) continue;
            const double scale_u = u == 3 ? rc_params.d0_B_factor : 1.0;
            const double scale_t = t == 3 ? rc_params.d0_B_factor : 1.0;
            // Never coarser than the start value, and never finer than a reference
            // quantiser of 4: a first picture that ended nearly empty says little
            // about how fine the next may be without running the VBV buffer dry.
            const double proposed = std::max(rc->d * scale_u / scale_t, floor_d);
            if (proposed < rc->d0[g][u]) rc->d0[g][u] = proposed;
        }
    }

    int64_t S = 0;
    int32_t mbs = 0;
    if (qveInternals* in = context->internals) {
        S = in->picture_statistics[0];
        mbs = in->macroblock_count;
    }
    double Qa = 1.0;
    // The sum carries 8 fractional bits: 3,456,000 over 1350 macroblocks is a mean of 10. Without
    // statistics Qa stays 1, so the complexity does not drop to 0.
    if (S != 0 && mbs > 0) Qa = double(S) / (double(mbs) * 256.0);
    rc->Q_sum += Qa;
    rc->Q_count += 1.0;
    rc->avgQ = rc->Q_sum / rc->Q_count;
    // Dividing by Kp or Kb brings P and B quantisers to a common scale, so that the complexities
    // can be added up in rc_target_bits. Type 4 is not divided.
    if (t == 2 && type != 4)
        rc->Q = Qa / rc_params.Kp;
    else if (t == 3)
        rc->Q = Qa / rc_params.Kb;
    else
        rc->Q = Qa;

    if (picture_structure == 3) {
        rc->X[t] = rc->Q * double(B);
        // Keeps both fields in step, so a field picture coded later starts from current values.
        rc->d0[1][t] = rc->d0[0][t];
    } else if (f == 0) {
        // The complexity needs both fields, so the first one only leaves its quantiser and bits
        // for the second. Despite its name, first_field_error holds that quantiser.
        rc->first_field_error = rc->Q;
        rc->first_field_bits = saturate64(B);
    } else {
        // Mean quantiser times the bits of both fields: 10 and 12 with 300,000 and 100,000 bits
        // give 11 * 400,000 = 4,400,000.
        rc->X[t] = (rc->Q + rc->first_field_error) * (double(B) + double(rc->first_field_bits)) * 0.5;
        // The weights are the complexities of the two fields, and rc_vbv_control splits the next
        // target of this kind by them. With the same numbers they are 3,000,000 and 1,200,000, so
        // the first field gets about 71 per cent.
        rc->field_weight[0][t] = double(rc->first_field_bits) * rc->first_field_error;
        rc->field_weight[1][t] = double(B) * rc->Q;
    }
    // After a first field the X[t] printed here is still the one from before this pair.
    if (rate_log_file)
        std::fprintf(rate_log_file, "PicAdjust d=%5.2f, t=%d, R=%d, X[%d]=%.2f Q=%.2f, avgQ=%.2f, count=%d\n",
                     rc->d, rc->target[target_index(type)], rc->R, t, rc->X[t], rc->Q, rc->avgQ, int(B));
}
