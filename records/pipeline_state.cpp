// Process-wide values of the encoding pipeline (records/pipeline_state.h).
#include "records/pipeline_state.h"

#include "records/internals.h"

int32_t picture_counter = 0;
MotionServices motion_services = {};

bool b_reconstruction_watched(const EncoderContext* ctx) {
    return ctx->internals->recon_observer != nullptr || (ctx->log_flags & (0x08 | 0x80)) != 0;
}
