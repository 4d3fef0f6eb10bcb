// Shared run control of the host families (see run_control.h).
#include "api/run_control.h"

#include "config/encoder_context.h"
#include "bitstream/bitstream.h"
#include "records/internals.h"

void set_run_picture_count(EncoderContext* context, int32_t total) {
    if (!context) return;
    if (total < 0) total = 0;
    context->picture_count = total;
    context->input_format.frame_count = total;
    qveInternals* in = context->internals;
    // A count of zero or less in the internals means there is no pipeline state to correct, so
    // only the context and input format change.
    if (!in || in->pictures_to_code <= 0) return;  // not started: the set-up derives the rest
    in->pictures_to_code = total;
    if (in->first_picture > 0) in->end_picture = in->first_picture + total;
    if (!context->sequence) return;
    // Pictures already coded count towards the total, so a total at or below pictures_done leaves
    // no GOPs.
    int32_t left = total - in->pictures_done;
    if (left <= 0) {
        context->sequence->gops_left = 0;
        return;
    }
    int32_t n = context->N > 0 ? context->N : 1;
    int32_t m = context->M > 1 ? context->M : 1;
    if (in->gops_coded == 0) {
        // With M above 1 the first GOP takes M - 1 pictures fewer than N. For N 12, M 3 it takes
        // 10, so 50 pictures left give (50 - 10 - 1) / 12 + 2 = 5 GOPs.
        int32_t first = context->M <= 1 ? n : n - m + 1;
        if (first < 1) first = 1;
        context->sequence->gops_left = left > first ? (left - first - 1) / n + 2 : 1;
    } else {
        // Rounds up so that a short last GOP counts: 25 left with N 12 gives 3.
        context->sequence->gops_left = (left + n - 1) / n;
    }
}

bool run_completed(const EncoderContext* context) {
    if (!context || !context->internals) return false;
    const qveInternals* in = context->internals;
    if (in->last_error != 0) return false;
    if (in->pictures_to_code <= 0 || in->pictures_done < in->pictures_to_code) return false;
    const Bitstream* bs = in->bitstream ? in->bitstream : context->bitstream;
    if (bs && bs->write_failed) return false;
    return true;
}

void record_run_failure(EncoderContext* context, int32_t result) {
    if (!context || !context->internals || result == 0) return;
    // The first failure is kept; later ones do not replace it.
    if (context->internals->last_error == 0) context->internals->last_error = result;
}

int32_t run_last_error(const EncoderContext* context) {
    // Zero also comes back without internals, so it does not prove completion; run_completed does.
    if (!context || !context->internals) return 0;
    return context->internals->last_error;
}
