// Shared helpers of the rate-control sources.
#pragma once

#include <cstdint>

#include "records/session_values.h"
#include "records/sequence_records.h"
#include "bitstream/bitstream.h"
#include "records/internals.h"
#include "ratecontrol/ratecontrol.h"

namespace rcint {

// Slot of a picture type in the tables indexed by type and field: 4 (a P field
// after an I field) counts as 1; anything outside 1..4 is treated as 1.
inline int type_slot(int type) { return (type >= 1 && type <= 3) ? type : 1; }
// Index into target[]: the type itself (0..5 exist); outside 1..4 as 1.
inline int target_index(int type) { return (type >= 1 && type <= 4) ? type : 1; }
inline int field_index(int field) { return field ? 1 : 0; }

// The bit rate rate control works with: the context's average bit rate (set by
// input validation), else the requested bit rate; 0 when neither is positive.
inline double context_bit_rate(const EncoderContext* c) {
    if (c->avg_bit_rate > 0) return double(c->avg_bit_rate);
    if (c->bit_rate > 0) return double(c->bit_rate);
    return 0.0;
}
// The same, never below 1 bit/s, for divisions (rc_init rejects 0 while rate
// control is on; a fixed-quantiser run without a rate must not produce NaN).
inline double divisor_bit_rate(const EncoderContext* c) {
    double br = context_bit_rate(c);
    return br > 0.0 ? br : 1.0;
}
// The rate at which the decoder's buffer fills: the sequence header's bit rate
// (what the stream declares and vbv_delay values are read against), else the
// context's. Budgets and quantisers use context_bit_rate, which input
// validation may set a little lower to leave headroom; the VBV arithmetic must
// use the declared rate or the coded delays drift from the stream.
inline double vbv_bit_rate(const EncoderContext* c) {
    if (c->sequence && c->sequence->sequence_header && c->sequence->sequence_header->bit_rate > 0)
        return double(c->sequence->sequence_header->bit_rate);
    return divisor_bit_rate(c);
}

// Picture rate for divisions: the state's, else 25 Hz when it was never set.
inline double divisor_frame_rate(const RateControlState* rc) {
    return rc->frame_rate > 0.0 ? rc->frame_rate : 25.0;
}

// The rate log asked for by the context at this point of the run.
// `number` is the running macroblock number compared with debug_start_picture
// (debug_picture_number when not given).
bool rate_log_asked(const EncoderContext* c);
bool rate_log_asked(const EncoderContext* c, int64_t number);
// When asked: opens the log in mode "a" if it is not open and returns it; null
// when not asked or it cannot be opened.
std::FILE* rate_log_if_asked(const EncoderContext* c);
std::FILE* rate_log_if_asked(const EncoderContext* c, int64_t number);

inline PictureHeaderParams* picture_header(EncoderContext* c) {
    return (c->sequence && c->sequence->picture_header) ? c->sequence->picture_header : nullptr;
}
inline PictureCodingExtensionParams* picture_coding_extension(EncoderContext* c) {
    return (c->sequence && c->sequence->picture_coding_extension)
               ? c->sequence->picture_coding_extension
               : nullptr;
}

inline uint32_t bit_count(const Bitstream* bs) { return bs ? bitstream_bit_count(bs) : 0u; }

}  // namespace rcint
