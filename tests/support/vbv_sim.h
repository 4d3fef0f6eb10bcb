// Independent VBV check for tests: a buffer simulation in the manner of the
// video buffering verifier of ISO/IEC 13818-2 Annex C (constant bit rate, the
// vbv_delay of each picture given), and a small elementary-stream scanner that
// collects what the simulation needs (picture sizes, vbv_delay values, bit
// rate, buffer size, picture rate and display flags).
//
// It shares no code with the encoder's own VBV model, so that the two can be
// compared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vbvsim {

// One coded picture as the buffer sees it.
struct Picture {
    uint64_t bits = 0;            // the picture's unit: the headers before it, the picture, stuffing
    uint64_t start_code_end = 0;  // bits from the unit's start to the end of its picture start code
    int vbv_delay = 0xFFFF;       // coded value in 90 kHz ticks; 0xFFFF: not given
    double duration = 0.0;        // seconds from this picture's removal to the next one's
    int picture_coding_type = 0;  // 1 I, 2 P, 3 B (informative)
};

struct Params {
    double bit_rate = 0.0;        // bit/s
    uint64_t vbv_size_bits = 0;   // buffer size
};

struct PictureResult {
    double removal_time = 0.0;        // seconds from the stream's first bit
    double occupancy_before = 0.0;    // bits in the buffer just before the removal
    double occupancy_after = 0.0;     // ... and just after it
    double implied_vbv_delay = 0.0;   // removal time - arrival of the start code, in ticks
    bool underflow = false;           // the picture had not fully arrived at its removal
    bool overflow = false;            // the buffer held more than its size before the removal
};

struct Result {
    bool ok = false;                  // false: the input cannot be simulated (see error)
    std::string error;
    int underflows = 0;
    int overflows = 0;
    double max_occupancy = 0.0;
    // Largest difference between a coded vbv_delay and the one the removal times
    // from the picture rate imply (ticks), over all pictures after the first.
    double max_vbv_delay_error = 0.0;
    uint64_t total_bits = 0;
    std::vector<PictureResult> pictures;
};

// Constant-rate simulation: bits enter at the bit rate from time 0 (the
// stream's first bit) until the stream ends; picture 0 is removed vbv_delay
// ticks after its start code arrived, every later one `duration` after the
// one before. Needs a coded vbv_delay on the first picture.
Result simulate(const std::vector<Picture>& pictures, const Params& params);

// Variable-rate simulation (no vbv_delay given): bits enter at the bit rate
// while the buffer is not full; the first picture is removed when the buffer
// first becomes full (or the stream has fully arrived), every later one
// `duration` after the one before. A picture not fully arrived at its removal
// is an underflow (its removal then waits for its last bit). Overflow cannot
// happen in this mode; max_vbv_delay_error stays 0.
Result simulate_variable(const std::vector<Picture>& pictures, const Params& params);

// What the scanner reads from an elementary stream.
struct StreamInfo {
    Params params;
    double frame_rate = 0.0;
    int progressive_sequence = 1;
    int low_delay = 0;
    bool mpeg2 = false;
    std::vector<Picture> pictures;    // durations filled from the picture rate and flags
};

// Scans an MPEG-1 or MPEG-2 video elementary stream. false with a reason for a
// stream without a sequence header or pictures.
bool parse_stream(const uint8_t* data, size_t size, StreamInfo* info, std::string* error);

// parse_stream followed by simulate.
Result check_stream(const uint8_t* data, size_t size, StreamInfo* info = nullptr);

}  // namespace vbvsim
