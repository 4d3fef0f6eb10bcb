// Macroblock quantiser: reference quantiser from the virtual-buffer fullness,
// scaled by the adaptive-quantisation factor (variance rule or activity rule).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "ratecontrol/rc_internal.h"
#include "ratecontrol/rc_log.h"

using namespace rcint;

namespace {

// Regroups four frame-ordered luma blocks (a 16x16 area) into field line order:
// blocks 0 and 1 take the top field's lines, blocks 2 and 3 the bottom field's.
void frame_to_field_copy(int16_t* const* frame, int16_t (*field)[64]) {
    for (int y = 0; y < 16; ++y) {
        // Rows 0 to 7 of the result take the even lines and rows 8 to 15 the odd ones. For y = 5
        // the line is 10, so row 2 of frame block 2 or 3 goes to row 5 of field block 0 or 1; for
        // y = 8 the line is 1.
        const int line = y < 8 ? 2 * y : 2 * (y - 8) + 1;
        for (int x = 0; x < 16; ++x) {
            const int16_t v = frame[(line / 8) * 2 + x / 8][(line % 8) * 8 + x % 8];
            field[(y / 8) * 2 + x / 8][(y % 8) * 8 + x % 8] = v;
        }
    }
}

// Compares the macroblock's activity with the average for its picture type and returns a factor
// between 2/3 and 1.5, where busy blocks get a coarser quantiser. Each call also adds to the sums
// in rc from which later averages are formed, so it must run once per macroblock, starting with
// the one flagged first_mb.
double activity_factor(int type, int picture_structure, uint32_t speed_flags, int16_t* const* blocks,
                       int16_t* const* predictions, int first_mb, int dct_type, int intra, int mb_total,
                       RateControlState* rc) {
    const int t = type == 3 ? 2 : (type == 2 || type == 4) ? 1 : 0;
    const bool field_picture = picture_structure != 3;
    const double weight = field_picture ? 2.0 : 1.0;
    // The sum gathered since this slot's last reset becomes the average, so a picture is measured
    // against earlier ones rather than itself. An average below -1e10 or a count of zero starts
    // the slot at 450.
    if (first_mb) {
        const double count = double(mb_total) * (field_picture ? 0.5 : 1.0);
        rc->activity_blocks = (speed_flags & 4) ? 1 : 4;
        if (rc->avg_act[t] >= -1e10 && count > 0.0)
            rc->avg_act[t] = rc->act_sum[t] / count;
        else
            rc->avg_act[t] = 450.0;
        rc->act_sum[t] = 0.0;
    }
    const int n = rc->activity_blocks == 1 ? 1 : 4;
    double avg = rc->avg_act[t];
    // Written as a negated test so that NaN is replaced as well; the divisions below rely on a
    // positive average.
    if (!(avg > 0.0)) avg = 450.0;  // never formed (no first macroblock seen)

    alignas(16) int16_t local[4][64];
    int16_t* work[4];
    // With activity_buffers set, every call shares the same scratch blocks, so two calls must not
    // run at the same time.
    for (int i = 0; i < 4; ++i) work[i] = (activity_buffers && activity_buffers[i]) ? activity_buffers[i] : local[i];
    int16_t* source[4];
    int16_t* error[4];

    const bool i_picture = type == 1;
    if (!intra || !i_picture) {
        alignas(16) int16_t regrouped[4][64];
        int16_t* pred[4];
        // With field DCT the blocks are taken to be in field line order, so the prediction is
        // regrouped to match them sample by sample.
        if (dct_type == 1) {
            frame_to_field_copy(predictions, regrouped);
            for (int i = 0; i < 4; ++i) pred[i] = regrouped[i];
        } else {
            for (int i = 0; i < 4; ++i) pred[i] = predictions[i];
        }
        for (int i = 0; i < n; ++i) {
            for (int k = 0; k < 64; ++k) {
                // For intra macroblocks the blocks hold the source, so subtracting gives the
                // prediction error. Otherwise they hold the error, and adding the prediction
                // rebuilds the source.
                const int v = intra ? int(blocks[i][k]) - int(pred[i][k]) : int(blocks[i][k]) + int(pred[i][k]);
                work[i][k] = int16_t(v);
            }
        }
        for (int i = 0; i < n; ++i) {
            source[i] = intra ? blocks[i] : work[i];
            error[i] = intra ? work[i] : blocks[i];
        }
    } else {
        for (int i = 0; i < n; ++i) source[i] = blocks[i];
    }

    // Adding 1 keeps the activity of a flat block above zero, which the division by a1 further
    // down needs.
    const double a1 = double(block_activity_func(n, source)) + 1.0;
    double a;
    if (i_picture) {
        a = a1;
        rc->act_sum[0] += weight * a1;
    } else {
        const double a2 = double(block_activity_func(n, error)) + 1.0;
        rc->act_sum[0] += weight * a1;
        // If the error is no busier than the source, its activity counts. Otherwise the source's
        // does, and when that exceeds the average it is mirrored below it: with avg 450, a1 900
        // and a2 1000, a becomes 225 and the factor 0.875, a finer quantiser instead of the 1.14
        // that 900 would give.
        if (a2 <= a1) {
            a = a2;
        } else {
            a = a1;
            if (avg < a1) {
                a = avg * avg / a1;
                if (a == 0.0) a = 1.0;
            }
        }
        rc->act_sum[t] += weight * a;
    }
    // An activity equal to the average gives exactly 1; four times the average gives 7 / 5.5,
    // about 1.27.
    return (1.5 * a + avg) / (1.5 * avg + a);
}

}  // namespace

double rc_variance_factor(int intra, RateControlState* rc) {
    const int v = intra ? rc->var_intra : rc->var_inter;
    if (v > 50 && v < 100) return 1.0 / (1.0 + 0.5 * (1.0 - double(v - 50) / 50.0));
    return 1.0 / 1.5;
}

double rc_activity_factor(MPEG2Sequence* sequence, int16_t* const* blocks, int16_t* const* predictions,
                          int first_mb, int dct_type, int intra, int mb_total, RateControlState* rc) {
    int type = 1, structure = 3;
    if (sequence && sequence->picture_header) type = sequence->picture_header->picture_coding_type;
    if (sequence && sequence->picture_coding_extension)
        structure = sequence->picture_coding_extension->picture_structure;
    const uint32_t speed = current_encoder_context ? current_encoder_context->speed_flags : 0u;
    return activity_factor(type, structure, speed, blocks, predictions, first_mb, dct_type, intra, mb_total, rc);
}

int rc_calc_mquant(EncoderContext* context, int intra, int mb_index, int mb_total, double d,
                   unsigned picture_number, Bitstream* bs, double* mq0_out) {
    RateControlState* rc = context->rate_control;
    if (!rc) return 1;
    const double br = divisor_bit_rate(context);
    // r sets how strongly fullness acts on the quantiser: with divisors of 6000000 and 30, r is
    // 400000, and a fullness d of 100000 gives Qj = 7.75.
    const double r = 2.0 * br / divisor_frame_rate(rc);
    double Qj = d * 31.0 / r;
    // The floor applies before the activity or variance factor, so the final quantiser can still
    // end up lower.
    if (context->min_mquant != 0 && Qj < double(context->min_mquant)) Qj = double(context->min_mquant);

    double f;
    MPEG2Sequence* seq = context->sequence;
    // The activity rule needs both the blocks and their prediction; if either is missing, the
    // variance rule is used even when the flag asks for activity. Macroblock 0 is what triggers
    // the new average, so each picture has to start with it.
    if ((context->rc_flags & 1) && context->mb_info && context->mb_info->blocks && context->mb_info->prediction) {
        int type = 1, structure = 3, dct_type = 0;
        if (seq && seq->picture_header) type = seq->picture_header->picture_coding_type;
        if (seq && seq->picture_coding_extension) structure = seq->picture_coding_extension->picture_structure;
        if (seq && seq->macroblock_header) dct_type = seq->macroblock_header->dct_type;
        f = activity_factor(type, structure, context->speed_flags, context->mb_info->blocks,
                            context->mb_info->prediction, mb_index == 0, dct_type, intra, mb_total, rc);
    } else {
        f = rc_variance_factor(intra, rc);
    }
    const double mq0 = Qj * f;
    int mquant;
    // NaN is caught here because it fails every comparison and converting it to int is undefined;
    // it gets the coarsest step. Other values round to nearest, so 7.75 gives 8.
    if (mq0 > 31.0 || std::isnan(mq0))
        mquant = 31;
    else if (mq0 < 1.0)
        mquant = 1;
    else
        mquant = int(mq0 + 0.5);
    if (mquant > 31) mquant = 31;
    // Underflow guard (constant bit rate): project the picture's bits so far over
    // all its macroblocks; past 92 % of the buffer's content at removal the
    // quantiser grows in proportion (bits fall about as 1/q).
    if (context->rc_mode == 0 && rc->vbv_picture_limit > 0 && mb_index > 0 && mb_total > mb_index) {
        const double projected = double(bit_count(bs)) * double(mb_total) / double(mb_index);
        const double limit = 0.92 * double(rc->vbv_picture_limit);
        if (projected > limit) {
            const double guarded = std::max(mq0, 1.0) * projected / limit;
            const int q = guarded >= 31.0 ? 31 : int(std::ceil(guarded));
            // The guard only ever raises the quantiser.
            if (q > mquant) {
                rclog::trace(3, "VBV guard: mb %d projected %.0f of %d bits, mq %d -> %d", mb_index, projected,
                             rc->vbv_picture_limit, mquant, q);
                mquant = q;
            }
        }
    }
    // This ceiling applies to intra macroblocks only and comes after the guard, so it can take
    // back what the guard added.
    if (intra && context->max_mquant != 0 && context->max_mquant < mquant) mquant = context->max_mquant;

    // Summed after all limits, so the total reflects the quantisers actually returned.
    rc->mquant_sum += mquant;
    rc->mb_count += 1;
    rc->d_sum += d;
    rc->d_count += 1;

    if (std::FILE* log = rate_log_if_asked(context, int64_t(picture_number))) {
        PictureHeaderParams* ph = picture_header(context);
        const int32_t err = context->internals ? context->internals->picture_statistics[0] : 0;
        std::fprintf(log,
                     "mbx=%5d, intra=%d, mq=%d  mq0=%.2f  Qj=%.2f  q2=%.2f  d=%5.2f, vbv_d=%.1f  err=%d, var %d %d, "
                     "count=%d RC1\n",
                     int(picture_number), intra, mquant, mq0, Qj, f, d, ph ? ph->vbv_delay : 0.0, err,
                     rc->var_intra, rc->var_inter, int(bit_count(bs)));
    }
    // The caller gets the value before rounding, clamping, guard and ceiling. It is left unwritten
    // when there is no rate-control state.
    if (mq0_out) *mq0_out = mq0;
    return mquant;
}

void rc_macroblock_variances(const int16_t* const* source, const int16_t* const* predictions,
                             int32_t* var_intra, int32_t* var_inter) {
    int64_t s1 = 0, s2 = 0, e2 = 0;
    for (int b = 0; b < 4; ++b) {
        for (int k = 0; k < 64; ++k) {
            const int64_t s = source[b][k];
            s1 += s;
            s2 += s * s;
            if (predictions) {
                const int64_t e = s - predictions[b][k];
                e2 += e * e;
            }
        }
    }
    // Shifting by 8 divides by the 256 samples. With half of them 0 and half 20, s1 is 2560 and s2
    // 51200, so the variance is (51200 - 25600) / 256 = 100.
    const int64_t vi = (s2 - ((s1 * s1) >> 8)) >> 8;
    // This is a mean square, with no mean removed: a prediction off by 3 everywhere gives 9.
    // Without predictions it is 0.
    const int64_t ve = e2 >> 8;
    // Differences of 16-bit samples can reach 65535, whose square does not fit in 32 bits, so the
    // results are clamped rather than wrapped.
    auto sat = [](int64_t v) {
        return int32_t(std::min<int64_t>(std::max<int64_t>(v, std::numeric_limits<int32_t>::min()),
                                         std::numeric_limits<int32_t>::max()));
    };
    if (var_intra) *var_intra = sat(vi);
    if (var_inter) *var_inter = sat(ve);
}
