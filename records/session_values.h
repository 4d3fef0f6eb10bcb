// Process-wide values of one encoder session that every stage reads: the running context,
// the algorithm switches, the per-run syntax values, matrices and scan tables, and the run's
// macroblock fetch routine. Declared here, below every stage; the session and run set-up
// (config/) writes them.
#pragma once

#include <cstdint>

#include "pelorix/encoder.h"

// ---- Process-wide session values -------------------------------------------------

// Context of the running session (set by qve_EncoderInitSession, cleared when freed;
// defined in foundation/messages.cpp, whose message handler reads it).
extern EncoderContext* current_encoder_context;
// Algorithm switch bits (copy of the context's compatibility_mode).
extern int32_t compatibility_mode;
// Coefficients per block processed by the quantisers (16, 32, 48 or 64).
extern int32_t max_quant_index;
// Coefficient count of the block distortion measures (set by the realtime tiers).
extern int32_t max_distortion_index;
// Processor clock in MHz (banner) and the power compared with the realtime tiers.
extern int32_t cpu_mhz;
extern int32_t system_power;
// Base name of the host executable (initially "Pelorix Encoder").
extern char host_exe_name[256];
// Test mode of the drivers (command-line option -#).
extern int32_t test_mode;
// Plug-in directory given by the command line (-@); 255 characters at most.
extern char plugin_path[256];
// Running macroblock number from which the coder's debug logs are written (-q).
extern int32_t debug_start_picture;

// Per-run values of the set-up.
extern int32_t mpeg2_flag;                 // 1 when the run writes MPEG-2 syntax
extern int32_t blocks_per_macroblock;      // 6 for 4:2:0 coding, 8 for 4:2:2
extern uint16_t intra_quant_matrix[64];    // current matrices, raster order
extern uint16_t nonintra_quant_matrix[64];
extern const uint32_t* scan_table;         // raster positions in scan order

// Constant scan tables (raster position of each scan index) and ranks (scan index
// of each raster position).
extern const uint32_t zigzag_scan_table[64];
extern const uint32_t alternate_scan_table[64];
extern const uint16_t zigzag_scan_rank[64];
extern const uint16_t alternate_scan_rank[64];

// Macroblock fetch routine of the run (chosen by select_mb_fetch).
using config_fetch_macroblock_fn = void (*)(int16_t* const* blocks, int16_t* const* planes,
                                            int32_t macroblock, int32_t width);
extern config_fetch_macroblock_fn fetch_macroblock_func;
