// Rate control and the VBV model: GOP budgets, picture targets, macroblock
// quantisers with adaptive quantisation, the picture update, the VBV buffer
// model with stuffing and vbv_delay, and the spatial activity measures.
//
// All rate-control state lives in one RateControlState per EncoderContext
// (its `rate_control` field). The picture loop and the macroblock coder read
// and write the fields named below; everything else goes through the calls.
// Only the encoding thread touches this state.
#pragma once

#include <cstdint>
#include <cstdio>

#include "pelorix/encoder.h"

struct RateControlState {
    double bits_per_tick;     // bit rate / 90000
    double max_buffer_bits;   // 65535 * bits_per_tick: largest occupancy a vbv_delay can express
    double gop_bits;          // bits granted to the current GOP (written by the picture loop)
    double frame_rate;        // pictures per second (doubled by the loop while a field is coded)
    double picture_period;    // 1 / frame_rate (progressive) or 0.5 / frame_rate
    double Q;                 // during a picture: sum of quantiser_scale; after PicAdjust: mean error / K
    double Q_sum;             // sum of mean quantisation errors since the last rc_pic2
    double avgQ;              // Q_sum / Q_count
    double Q_count;
    double d;                 // virtual-buffer fullness of the picture being coded (bits)
    double carried_bits;      // bits set aside by the fade handling
    double dd0;               // d at the picture's first macroblock (written by the coder)
    double d0[2][5];          // starting fullness by field and picture type
    double X[5];              // complexity by picture type (1 I, 2 P, 3 B)
    double field_weight[2][5];
    double avg_act[3];        // average activity per macroblock of the previous I, P, B picture
    double act_sum[3];
    int32_t R;                // bits remaining in the GOP budget
    int32_t T;                // target bits of the current frame
    int32_t target[6];        // target of the current picture or field by picture type
    int32_t vbv_fullness;     // model VBV occupancy in bits
    int32_t vbv_size;         // VBV buffer size in bits
    int32_t prev_mquant;      // quantiser last sent (kept by the macroblock coder)
    int32_t avg_mquant;
    int32_t var_intra;        // source variance figure of the current macroblock
    int32_t var_inter;        // prediction-error figure of the current macroblock
    int32_t mb_count;         // 1 + quantisers computed in the picture
    int32_t mquant_sum;
    int32_t maxbits;          // initial VBV fullness, bound of the first picture budget
    int32_t vbv_overflows;
    int32_t vbv_underflows;

    // Kept across rc_clear (rc_alloc zero-fills them).
    int32_t activity_blocks;      // luma blocks the activity measure looks at (1 or 4)
    int32_t vbv_delay_frozen;     // the run started with a preset vbv_delay that the model keeps
    double vbv_delay_written;     // the last vbv_delay the model computed (-1 none)
    double first_field_error;     // picture update: first field's mean error and bits
    int32_t first_field_bits;
    int32_t vbv_control_lines;    // numbering of the per-picture rate-log lines
    int32_t vbv_size_warned;      // the run was told once that there is no buffer to model
    int32_t vbv_picture_limit;    // bits the current picture may take before the buffer runs dry (0 none)
    // Start values: bit 5f + t is set once a picture of type t and field slot f was
    // coded since rc_init; until then that slot's starting fullness follows the
    // slots already coded.
    int32_t start_slots_coded;
    double d_sum;                 // sum of d over the quantisers computed in the picture
    int32_t d_count;
    double saved_avg_act[3], saved_act_sum[3];  // activity averages at the start of the run's first picture
};

// Parameter set chosen by rc_reset.
struct RateControlParams {
    double Kp, Kb, Xi_num, Xp_num, Xb_num, X_div, d0_num, d0_B_factor;
};
extern RateControlParams rc_params;
extern const RateControlParams rc_default_params;
extern const RateControlParams rc_small_picture_params;

// ---- Session and run ------------------------------------------------------------

// Allocates the record (zero-filled) when the context has none, the four
// activity work blocks once per process, and selects the activity measure.
// 0, or QORA_MEMORY_ERROR (4) when an allocation failed (nothing half-made is kept).
int rc_alloc(EncoderContext* context);
void rc_clear(RateControlState* rc);
int rc_free(EncoderContext* context);
// Start values from the bit rate ("Resetting rate control").
void rc_reset(EncoderContext* context);
// VBV size, initial fullness and initial vbv_delay.
void rc_init_vbv(EncoderContext* context);
// Per run: clear, reset, VBV limits, opening lines of the rate log. Raises
// QORA_PARAMETERS_INVALID when rate control is on (fixed_quant 0) without a
// positive bit rate.
void rc_init(EncoderContext* context);

// ---- GOP and picture ------------------------------------------------------------

void rc_init_gop(EncoderContext* context);
// Frame target from R and the remaining picture counts (current one included).
int rc_target_bits(EncoderContext* context, double nI, double nP, double nB);
// Field split, minimum and VBV clamps of the target; writes target[type].
void rc_vbv_control(EncoderContext* context, Bitstream* bs, int type, int field, int T);
// Picture start: statistics cleared, d = d0[field][type].
void rc_pic2(EncoderContext* context, Bitstream* bs, int type, int field);
// True while no picture has been coded since rc_init: the picture about to be
// coded starts from guessed start values.
bool rc_start_values_guessed(const EncoderContext* context);
// After the slices of the run's first picture (before the VBV model): when it took
// less than two thirds of its target `bits`, moves its starting fullness to where
// it would have met the target (never finer than a reference quantiser of 4), puts
// the rate-control state back to the picture's start and returns true: the picture
// is to be coded again. At most once per run.
bool rc_retry_first_picture(EncoderContext* context, Bitstream* bs, int type, int field, uint32_t bits);
// Picture end: R, d0, complexity (after vbv_update).
void PicAdjust(EncoderContext* context, Bitstream* bs, int picture_structure, int type, int field);
// VBV model after each coded picture: fullness, stuffing, counters, next vbv_delay.
void vbv_update(EncoderContext* context, Bitstream* bs);

// Observer of the stuffing the VBV model writes (constant bit rate): called with
// the bit writer just before `bytes` zero bytes are appended to it. For test
// hosts and tools that need to find the stuffing in the stream; null by default.
using StuffingObserver = void (*)(void* user, Bitstream* bs, int64_t bytes);
void rc_set_stuffing_observer(StuffingObserver observer, void* user);

// The finishing call's statistics lines: "VBV Overflows: %d" and
// "VBV Underflows: %d" (level 0, tag "qve_enc"). Nothing without a record.
void rc_report_statistics(EncoderContext* context);

// ---- Macroblock -----------------------------------------------------------------

// quantiser_scale_code 1..31 for a macroblock; stores the unrounded scaled
// quantiser through mq0 (when not null). At constant bit rate a picture whose
// bits so far, projected over its macroblocks, would take more than the buffer
// holds at its removal gets a correspondingly coarser quantiser (the picture
// target alone does not keep the buffer from running dry).
int rc_calc_mquant(EncoderContext* context, int intra, int mb_index, int mb_total, double d,
                   unsigned picture_number, Bitstream* bs, double* mq0);
double rc_variance_factor(int intra, RateControlState* rc);
// blocks: the macroblock's luma blocks as the coder holds them (source for intra,
// prediction error for inter); predictions: the prediction blocks.
double rc_activity_factor(MPEG2Sequence* sequence, int16_t* const* blocks,
                          int16_t* const* predictions, int first_mb, int dct_type, int intra,
                          int mb_total, RateControlState* rc);
// The two luma statistics of a macroblock as the coder writes them before asking
// for the quantiser: var_intra = (S2 - (S1*S1 >> 8)) >> 8 over the source samples,
// var_inter = (sum of squared prediction errors) >> 8. Computed in 64 bits (the
// square of the sum does not fit 32 bits on bright macroblocks); saturated to int32.
// `source` are the four luma source blocks, `predictions` the prediction blocks.
void rc_macroblock_variances(const int16_t* const* source, const int16_t* const* predictions,
                             int32_t* var_intra, int32_t* var_inter);

// ---- Activity measures ----------------------------------------------------------

using BlockActivityFunction = int (*)(int n, int16_t** blocks);
extern BlockActivityFunction block_activity_func;
int block_activity_scans_c(int n, int16_t** blocks);
int block_activity_zigzag_c(int n, int16_t** blocks);
int block_activity_scans_mmx(int n, int16_t** blocks);
int block_activity_zigzag_mmx(int n, int16_t** blocks);
void select_activity_function(EncoderContext* context);
extern int16_t** activity_buffers;

// ---- Rate log -------------------------------------------------------------------

// The open rate log, null while none is open.
extern std::FILE* rate_log_file;
// Directory of the rate log ("rate.log" in it). The log is written only when
// bit 2 (4) of the context's log_flags asks and a directory is named: the one
// set here, else the product setting "DebugDirectory"; never by default.
// Null returns to the setting; an empty text means no directory at all.
void rc_set_log_directory(const char* directory);
// Path of the rate log last opened (empty before).
const char* rc_rate_log_path();
// Opens the rate log ("w+": truncate, "a": append) when a directory is named; the
// file is created owner-only, never through a symbolic link, and an existing file
// of another user is left alone. Returns rate_log_file.
std::FILE* rc_open_rate_log(const char* mode);
void rc_close_rate_log();

// ---- Numeric helpers ------------------------------------------------------------

// Truncation toward zero that saturates at the int32 range (NaN gives 0).
int32_t rc_to_int(double value);
// Pictures per second of a frame_rate_code (0 for an unknown code).
double rc_frame_rate_of_code(int code);
