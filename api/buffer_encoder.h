// The buffer-encoding family's object: an encoder context run GOP by GOP, a ring
// of converted host frames, the conversion chain into the ring's format, and the
// caller's output buffer of the current GOP.
#pragma once

#include <thread>

#include <cstdint>

#include "input/conversion_chain.h"
#include "pelorix/qvebuf.h"

struct EncoderContext;
struct MPEG2Sequence;
struct Bitstream;

inline constexpr int32_t kBufferRingMax = 30;

class BufferEncoder {
public:
    BufferEncoder();
    ~BufferEncoder();
    BufferEncoder(const BufferEncoder&) = delete;
    BufferEncoder& operator=(const BufferEncoder&) = delete;

    bool constructed() const { return sequence_params && params && context; }
    int32_t init();
    int32_t setParams(const int32_t header[10], uint32_t fourcc);
    int32_t setupConversion(uint32_t fourcc, int32_t interlace_mode, int32_t top_field_first,
                            const int32_t header[10]);
    void getFrameSizes(uint32_t fourcc);
    void applySequenceParams();
    void applyParams();
    void readSequenceParams();
    void readParams();
    int32_t writeFrame(const uint8_t* frame, int32_t* more);
    uint8_t* getRingFrame(int32_t k);
    int32_t getVideo(int32_t n, int16_t** Y, int16_t** U, int16_t** V);
    int32_t encodeGop(uint8_t* out, int32_t* size);
    int32_t writeBitstream(const void* buffer, int32_t element_size, int32_t count);
    int32_t resizeRing(int32_t n);

    uint8_t* frames[kBufferRingMax];
    int32_t consumed[kBufferRingMax];
    int32_t free_slots = 0;
    int32_t ring_size = 0;
    int32_t last_frame_written = -1;
    int32_t write_index = 0;
    int32_t frame_size = 0;
    int32_t bitmap_chain = 0;
    uint8_t* convert_buffer_a = nullptr;
    uint8_t* convert_buffer_b = nullptr;
    BitmapToRgb24Stage bitmap_stage;
    Rgb24ToIyu2Stage iyu2_stage;
    FourccConvertStage fourcc_stage;
    FrameLayout layout;
    // One field of an interlaced ring frame, for a frame store that reads fields.
    FrameLayout field_layout;
    int32_t source_format[11];
    uint32_t source_fourcc = 0;
    uint32_t target_fourcc = 0;
    int32_t field_mode = 0;
    int32_t field_parity = 0;
    int32_t initialised = 0;
    BufferSequenceParams* sequence_params = nullptr;
    BufferEncoderParams* params = nullptr;
    MPEG2Sequence* sequence = nullptr;
    EncoderContext* context = nullptr;
    int32_t started = 0;
    int32_t end_of_input = 0;
    int32_t out_capacity = 0;
    int32_t out_produced = 0;
    uint8_t* out_ptr = nullptr;
    // Set once the run has ended (stream finished or failed): later GOP calls code nothing.
    int32_t ended = 0;
    // Thread that opened the family's session (qveBuf_Init).
    std::thread::id owner_thread = std::this_thread::get_id();
    int32_t end_result = 1;
    // Bytes of a host frame (the format's image size).
    int32_t source_size = 0;

private:
    void releaseFrames();
    void releaseRun();
};

// The process's buffer encoder (null when none exists).
extern BufferEncoder* buffer_encoder;
