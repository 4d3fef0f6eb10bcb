// Push encoder internals visible to tests: the module options and the picture
// queue's state.
#pragma once

#include <cstdint>

#include "pelorix/push_encoder.h"

struct EncoderContext;

// Module-wide options (13 signed 32-bit words in this order).
struct PushEncoderOptions {
    int32_t codec;
    int32_t profile;
    int32_t bit_rate;
    int32_t N;
    int32_t M;
    int32_t reserved_14;
    int32_t speed;
    int32_t motion_mode;
    int32_t reserved_20;
    int32_t frame_rate;   // thousandths of a hertz
    int32_t interlace;
    int32_t coded_width;
    int32_t coded_height;
    int32_t resize;
    int32_t option13;
};

// Snapshot of the module state for tests.
struct PushEncoderStatus {
    PushEncoderOptions options;
    int32_t picture_width;
    int32_t picture_height;
    int32_t input_buffer_size;     // bytes of each input sample (0 before a start)
    int32_t queue_capacity;        // pictures the encoder side can hold
    int32_t thread_running;
    const char* settings_key;
    const EncoderContext* context;
};
PushEncoderStatus push_encoder_status();

// The encoder entry points the push encoder calls. Tests replace them to exercise the
// hand-over without the encoder core; null restores the library's own.
struct PushEntrySlots {
    int32_t (*init)(EncoderContext*);
    int32_t (*encode)(EncoderContext*);
    int32_t (*encode_gop)(EncoderContext*);
    int32_t (*finish)(EncoderContext*);
};
void push_encoder_set_entry_slots(const PushEntrySlots* slots);

// Bytes a picture of the subtype and size takes in a sample; 0 for an unknown subtype.
int64_t push_picture_bytes(const PelorixGuid& subtype, int32_t width, int32_t height);

// Most coded bytes the encoder holds for the host before a write is refused.
inline constexpr int64_t kPushOutputLimit = 64ll << 20;
// Size of each output sample: the most coded bytes one GetOutputBuffer hands over.
inline constexpr int32_t kPushOutputSampleSize = 512000;
