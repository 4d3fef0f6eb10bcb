// A test host of the encoder: fills an EncoderContext, delivers moving synthetic
// pictures (texture, edges, motion) through the picture callback, collects the
// written stream through the write callback and the encoder's reconstruction
// through the reconstruction observer, and drives a whole run the way a host
// application does (session, validation, run, finish).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/decoders.h"

struct EncoderContext;

namespace pelorix_test {

struct HostSettings {
    int mpeg_version = 2;
    int width = 352;
    int height = 288;
    int chroma_format = 420;      // 420 or 422
    int chroma_mode = -1;         // the context's chroma_mode (-1: 2 for 4:2:2, else 0)
    bool source_420 = false;      // 4:2:2 sequences: the host delivers 4:2:0 pictures
    bool field_pictures = false;  // interlaced input coded as field pictures
    bool interlaced = false;      // interlaced input coded as frame pictures
    int fixed_quant = 4;          // 0: rate control
    int N = 1;
    int M = 1;
    int pictures = 4;
    bool gop_by_gop = false;
    int scene_cut_detection = 1;
    int frame_rate = 25000;       // thousandths of a hertz
    int bit_rate = 8000000;
    int cpu_mode = 4;             // pinned so that output does not depend on the machine
    int rc_mode = 1;
    int repeat_sequence_header = 1;
    // Content: pictures from cut_at on show a different scene (-1: none).
    int cut_at = -1;
    // Content: pictures from flat_from on are one flat grey (-1: none).
    int flat_from = -1;
    // Speed and algorithm bits of the context (speed_flags, compatibility_mode).
    uint32_t speed_flags = 1;
    int compatibility_mode = 255;
    int pulldown = 0;  // 3:2 pulldown mode of the context (2: the host flags even frames to repeat a field)
    int noise = 0;     // amplitude of pseudo-random noise added to the luma (costly to code)
    bool still = false;  // every picture shows the first one (nothing moves)
    bool comb = false;   // the two fields differ strongly (bright top lines, dark bottom lines)
    bool woven = false;  // interlaced motion: each field shows the scene at its own time
    bool bottom_first = false;  // the bottom field is the first in time (input and stream)
    long fail_write_after = -1;  // the write callback takes nothing once this many bytes were taken
    std::string user_data;       // the context's user data (empty: none)
    // Picture count the source can deliver (-1: as many as asked for).
    int source_pictures = -1;
    // Field pictures: fields the source can deliver (-1: every field of its pictures).
    int source_fields = -1;
    // Runs on the same context, one after the other (the second stream is kept apart).
    int runs = 1;
    // One macroblock per slice (as the profiles with short slices code).
    bool one_macroblock_per_slice = false;
    // The progress callback asks to stop when this many pictures were started (-1: never).
    int stop_after = -1;
    // Called with the filled context just before the run, as a host sets its own values
    // (for instance in the context's sequence records).
    std::function<void(EncoderContext*)> configure;
    // Called from the progress callback on the thread that runs the encoder.
    std::function<void()> on_progress;
    // Planes the picture callback hands over as its own: 1 *Y, 2 *Y and *U, 3 all three
    // (0: it fills the library's planes).
    int host_planes = 0;
    // The callback writes only the picture's own lines (or the field's), as the file
    // plug-in does, and leaves the plane's lines below them as they were.
    bool own_lines_only = false;
    // Install the reconstruction observer (run.recon is filled only then); without it the
    // encoder is free to leave out what only an observer would see, as with real hosts.
    bool watch_reconstruction = true;
};

struct HostRun {
    int result = -1;        // result of the main loop (and of the last GOP call)
    int finish_result = -1;
    int gop_calls = 0;      // GOP-by-GOP: calls of qve_EncodeGop that returned 0
    int scene_cuts = 0;
    int fades = 0;
    int pictures_started = 0;
    std::vector<uint8_t> stream;
    std::vector<uint8_t> second_stream;  // of the second run (runs = 2)
    int second_result = -1;
    std::vector<Picture8> source;  // display order, what the callback delivered
    std::vector<Picture8> recon;   // display order, the encoder's reconstruction
    std::vector<std::string> messages;
    bool has_message(const std::string& text) const;
};

// The synthetic picture k (display order, from 0) of a sequence.
Picture8 make_source_picture(const HostSettings& s, int k);

// One whole run.
HostRun encode_with_host(const HostSettings& s);

// Text describing the settings (for test names and failure messages).
std::string describe(const HostSettings& s);

}  // namespace pelorix_test
