// Internal operations of the exported drivers, shared by the host families.
#pragma once

#include <cstdint>

struct EncoderContext;

// The context that qve_EncodeCmd runs on and qve_SetBitstreamBuffer acts on.
extern EncoderContext* global_encoder_context;

int32_t apply_test_mode(int32_t mode, EncoderContext* context);
// Headless: installs text progress on standard error when a window was asked for.
void open_encoder_window(EncoderContext* context);
// Output name, bit writer, host routines, estimator, frame store, then the main loop.
int32_t encoder_proc(EncoderContext* context);
// Ends a run: end code after a clean run, statistics, release. The run's result.
int32_t encoder_finish(EncoderContext* context);
// Input file, estimator, frame store and the bit writer (closed: buffered bits go out).
// *close_result (when given) receives the close's result, 0 when bytes were lost.
void release_encode_resources(EncoderContext* context, int32_t* close_result);
