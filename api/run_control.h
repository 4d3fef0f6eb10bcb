// Helpers the host families share for driving a run GOP by GOP: fixing the
// number of pictures once the end of the input is known, and telling a run that
// coded every picture from one that stopped early.
#pragma once

#include <cstdint>

struct EncoderContext;

// Sets the run's picture count to `total` (context, input format and, once the run
// has started, the pipeline's count and the GOPs left), so the GOP loop codes exactly
// the pictures the host delivered.
void set_run_picture_count(EncoderContext* context, int32_t total);

// True when every picture of the run was coded and nothing failed to reach the output.
bool run_completed(const EncoderContext* context);

// Remembers a failure in the internal state, so that the finishing call reports it
// and writes no end code after it.
void record_run_failure(EncoderContext* context, int32_t result);

// Result of the last run of the context as the finishing call will report it.
int32_t run_last_error(const EncoderContext* context);
