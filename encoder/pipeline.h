// Encoding pipeline: the main loop, the GOP loop, the picture loop, the
// reference picture slots, the slice layer and the macroblock coder.
// Data flows one way: main loop -> GOP -> picture -> slice -> macroblock.
#pragma once

#include <cstdint>

#include "records/internals.h"
#include "records/pipeline_state.h"
#include "pelorix/encoder.h"

struct Bitstream;
struct Frame;

// ---- Main loop and GOP loop ---------------------------------------------------------
// One encoding run: set-up, sequence header, then the GOPs (or a return after the
// headers in GOP-by-GOP operation). 0, 16 (parameters), 5 (frame store), 4 (memory),
// or the first nonzero result of qve_EncodeGop.
int32_t qve_EncoderMain(EncoderContext* context);
// qve_EncodeGop is exported (pelorix/encoder.h).

// The run's statistics, at the end of a run that had no error: "VBV Overflows: %d",
// "VBV Underflows: %d", "Detected Fades: %d", "Detected Scene Cuts: %d", each
// only when not 0.
void report_run_statistics(const EncoderContext* context);

// Releases the per-run buffers of the pipeline; safe to call twice.
void qve_delete_buffers(qveInternals* internals, mbInfo* mb_info, int32_t M);
// vbv_delay less the transmission time of the pending header bits, not below 0.
double vbv_delay_after_header(Bitstream* bitstream, int32_t bit_rate, double vbv_delay);
// Number of GOPs needed for `pictures` pictures with the first GOP of `first` and
// later ones of N pictures.
uint32_t gop_count_for(uint32_t pictures, uint32_t first, uint32_t N);

// ---- Picture loop -------------------------------------------------------------------
int32_t send_gop(EncoderContext* context, Bitstream* bitstream, int32_t n, int32_t M, int32_t first_gop);
int32_t picture_callbacks(EncoderContext* context, int32_t pictures_started);
void release_picture(Frame** slot, int32_t release);

// Picture type (1 I, 2 P, 3 B) and display index of coding index i of a GOP whose
// I picture is displayed at `off` (M 0: all I pictures in display order).
void coding_order(int32_t i, int32_t M, int32_t off, int32_t* type, int32_t* display);

// GOP time code advance by one frame (frame_rate in thousandths of a hertz).
struct GopHeaderParams;
void advance_time_code(GopHeaderParams* gop, int32_t frame_rate);

// Name of a picture_coding_type for the log ("I", "P", "B", ...).
const char* picture_type_name(int32_t type);

// ---- Reference picture slots --------------------------------------------------------
void take_reconstruction(qveInternals* internals, int32_t M);
// A frame picture writes every sample of its reconstruction: its pages are made present in
// one go rather than faulted in one by one.
void prefault_reconstruction(qveInternals* internals);
void promote_anchor(qveInternals* internals, int32_t picture_structure);
void keep_reconstruction(qveInternals* internals, int32_t picture_coding_type, int32_t picture_structure,
                         int32_t top_field_first, int32_t repeat_first_field);
void split_picture_fields(qveInternals* internals);
void combine_pictures(qveInternals* internals);
// Lets a slot's frame go: released unless it belongs to the reconstruction ring.
void let_go_frame(qveInternals* internals, Frame** slot);
// True when the frame belongs to the ring of reconstruction frames.
bool is_ring_frame(const qveInternals* internals, const Frame* frame);

// ---- Scene-cut and fade detection ---------------------------------------------------
struct GopCounts {
    int32_t L;                  // pictures of the GOP's bit budget
    double ni0, np0, nb0;       // initial counts of I, P, B pictures
    double ni, np, nb;          // remaining counts
};
// 1 when a cut was taken (the GOP ends), else 0.
int32_t scene_cut_check(EncoderContext* context, const GopCounts& counts, int32_t first_gop, int32_t i,
                        int32_t d, int32_t type, int32_t f, int32_t picture_structure, int32_t M);
// Luma difference metric between the current picture and the forward reference.
int32_t scene_cut_metric(const qveInternals* internals, int32_t picture_structure);
void fade_check(EncoderContext* context, const GopCounts& counts, int32_t type, uint32_t bits);

// ---- Slice layer --------------------------------------------------------------------
void send_slice(EncoderContext* context, int32_t first_macroblock, int32_t count, int32_t width,
                int32_t height, Bitstream* bitstream);
// slice_vertical_position and its extension for a macroblock row.
void slice_position(int32_t row, int32_t vertical_size, int32_t* position, int32_t* extension);
int32_t mv_cost_weight_for(int32_t bit_rate);
void motion_comp_frame(EncoderContext* context, int32_t mv_cost_weight, int16_t* predictors, int32_t address,
                       int32_t* cost, int32_t width, int32_t height, int16_t** prediction);
void motion_comp_field(EncoderContext* context, int32_t mv_cost_weight, int32_t second_field, int16_t* predictors,
                       int32_t address, int32_t* cost, int32_t width, int32_t height, int16_t** prediction);

// ---- Macroblock coding --------------------------------------------------------------
int32_t send_macroblock(EncoderContext* context, mbInfo* mb_info, int16_t* predictors, int32_t intra_picture,
                        int32_t address, int32_t first_in_slice, Bitstream* bitstream);
