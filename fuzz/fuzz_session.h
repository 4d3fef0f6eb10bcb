// A session of the encoder for the targets that need one: opened afresh for every input
// (qve_EncoderInit on the same record releases the previous input's session), quiet.
#pragma once

#include <cstring>

#include "config/encoder_context.h"
#include "fuzz_support.h"
#include "pelorix/encoder.h"

namespace fuzz_support {

// Messages are dropped; levels 4 and 5 end the operation as the default handler does.
inline int32_t quiet_messages(int32_t level, const char*, const char*) {
    if (level >= 4) throw 1;
    return 0;
}

// The record of the session, opened afresh; null when the session could not be opened.
inline EncoderContext* fresh_session() {
    static EncoderContext record;
    isolate_settings();
    record.size = int32_t(sizeof record);
    if (qve_EncoderInit(&record) != PELORIX_ENCODER_VERSION) return nullptr;
    record.messageCallback = quiet_messages;
    record.log_flags = 0;
    return &record;
}

// Clears what the record points at in the caller's memory (argument texts).
inline void forget_borrowed_names(EncoderContext* c) {
    c->parameter_file_name = nullptr;
    c->log_file_name = nullptr;
}

}  // namespace fuzz_support
