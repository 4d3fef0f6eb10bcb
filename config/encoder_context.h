// Encoder configuration and set-up: context defaults, session opening, options
// (command line, parameter file, profiles), validation and per-run set-up.
// Process-wide values of one encoder session live here.
#pragma once

#include <cstdint>
#include <string>

#include "records/sequence_records.h"
#include "records/session_values.h"
#include "pelorix/encoder.h"

struct Frame;

// Built-in quantiser matrices.
extern const uint16_t default_intra_matrix[64];
extern const uint16_t flat_nonintra_matrix[64];
const uint16_t* intra_matrix_for_set(int32_t set_number);
const uint16_t* non_intra_matrix_for_set(int32_t set_number);

// Profiling timers of the main loop (0 whole run, 1 each GOP).
struct TimerRecord {
    int64_t start;
    int64_t stop;
    int64_t unused;
    int64_t total;
    int64_t frequency;
};
extern TimerRecord timer_table[10];
void timer_table_init();

// ---- Context record and session ----------------------------------------------------

// Fills the defaults and allocates the owned sub-records. 0, or 4 (memory) when a
// sub-record could not be allocated (then nothing is left allocated and the record
// must not be used for a run).
int32_t init_encoder_context(EncoderContext* context);
// Releases what the record owns; clears current_encoder_context when it names it.
int32_t free_encoder_context(EncoderContext* context);
// Releases the four owned sub-records (and what they hold) and clears their pointers.
void release_sub_records(EncoderContext* context);

// Session initialiser: 0, or -1 for a null context or one without its sequence.
int32_t qve_EncoderInitSession(EncoderContext* context);
int32_t set_memory_callbacks(MemoryAllocCallback alloc_cb, MemoryFreeCallback free_cb);
int32_t set_motion_estimation_mode(EncoderContext* context, int32_t mode);
void reset_session_counters(qveInternals* internals);
void print_version_banner();
int32_t os_version_text(char* buffer, int32_t size);
// Name of a CPU mode in the banner ("MMX", "SSE", ...; "Non-MMX" otherwise).
const char* cpu_mode_name(int32_t mode);

// Coefficient count the quantisers can safely process: 16..64 in steps of 16
// (rounded down; below 16 gives 16).
int32_t safe_max_quant_index(int32_t value);
// Realtime speed tier chosen for a power value, 0..9, or 10 for the top tier.
int32_t speed_tier_for_power(const int32_t thresholds[10], int32_t power);

// ---- Motion estimator and frame store of a run ------------------------------------

int32_t init_fast_estimator(EncoderContext* context);
void delete_fast_estimator(EncoderContext* context);
int32_t init_frame_buffer(EncoderContext* context);
void delete_frame_buffer();
// Reading mode of the frame store for a context (0 progressive frames, 1 fields, 2 frames).
int32_t frame_store_reading_mode(const EncoderContext* context);

// ---- Options ----------------------------------------------------------------------

// The full option list as print_usage writes it.
std::string usage_text();
void print_short_usage();
void print_usage();
int32_t apply_profile(EncoderContext* context);

// Parameter file: 0 read; 1 input file cannot be opened; 2 malformed contents;
// 8 parameter file cannot be opened.
int32_t read_parameter_file(EncoderContext* context, MPEG2Sequence* sequence);
// After a run has read the parameter file again: applies the options that followed -a
// on the command line that named it (and its input and output names) over the file.
// 0, or 1 when one of them is refused.
int32_t reapply_options_after_parameter_file(EncoderContext* context);
// True when the last command line stopped at the help it asked for (-h, -?, -~).
bool command_line_asked_for_help();
// Warns about the input options of the last command line on this context (-x, -y, -f,
// -i, -b) that the input file's own format overrode.
void report_input_overrides(const EncoderContext* context);
// Output name "%s.m%dv" from the input name when no output name is set. 0, or
// 12 when the derived name does not fit its buffer or would name the input file.
int32_t make_output_filename(EncoderContext* context);
// Copies a name into the output-name buffer (250 bytes, allocated at first use).
// 0, or 12 when the name is longer than 249 characters (nothing is copied).
int32_t set_output_filename(EncoderContext* context, const char* name);
// True when the output name names the input file (same text or same file).
bool output_names_input(const EncoderContext* context);
// Size of the input- and output-name buffers.
inline constexpr int32_t kFileNameBufferSize = 250;

// Command-line numbers: leading blanks, one sign, digits up to the first non-digit,
// no digits give 0; values beyond 32 bits saturate.
int32_t parse_option_number(const char* text);

// ---- Validation and per-run set-up -------------------------------------------------

// 0 valid; 1 bit rate; 2 picture size; 3 frame rate; 4 no pictures; 6 4:4:4/RGB
// planes; 7 YUV9 planes; 8 other plane layout; 9 an option outside its range;
// 10 the output file would overwrite the input file.
int32_t check_input(EncoderContext* context);
// True when the coded (resized) size is complete and used instead of the source size:
// all four coded values at least 2.
bool uses_coded_size(const ImageFormatInfo& format);
// Frame-rate code (1..13) within 10 mHz of a rate in mHz, accepted for the MPEG
// version; 0 when none.
int32_t frame_rate_code_for(int32_t frame_rate, int32_t mpeg_version);
// Exact rate (mHz) of a frame-rate code, 0 for an unknown code.
int32_t frame_rate_of_code(int32_t code);

// Per-run set-up. 0, or 4 (memory) when a buffer could not be allocated (what was
// allocated stays recorded and is released by free_run_buffers).
int32_t encoder_setup(EncoderContext* context);
int32_t init_buffers(qveInternals* internals, mbInfo* mb_info, int32_t M);
int32_t alloc_block_tables(mbInfo* mb_info);
void free_block_tables(mbInfo* mb_info);
// Releases the run's per-macroblock arrays (motion types, vectors, field selects).
void free_macroblock_records(qveInternals* internals);
// Releases the run's per-macroblock arrays, temporary frames and block tables.
void free_run_buffers(EncoderContext* context);
void select_mb_fetch(int32_t cpu_mode, int32_t chroma_mode);

int32_t set_sequence_parameters(EncoderContext* context);
int32_t profile_level_vbv_size(int32_t code);
// 0 go on; 1 bit rate below 1000; 2 non-positive vbv_delay.
int32_t check_parameters(EncoderContext* context);

