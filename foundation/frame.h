// Frame: one picture in the working format (three planes of 16-bit samples 0..255,
// plane width as stride, no margins), reference-counted.
#pragma once

#include <cstdint>

struct Frame {
    int16_t* y;
    int16_t* u;
    int16_t* v;
    int32_t format;              // index of the picture geometry; set by the creator
    int32_t ref_count;           // number of holders; 1 after falloc
    int32_t repeat_first_field;  // set by the picture reader
    int32_t top_field_first;     // set by the picture reader
};

// New frame with ref_count 1 and all three planes (16-byte aligned). Null when the
// record or any plane cannot be allocated (nothing stays allocated then) or the sizes
// are negative or too large. format and the flags are 0.
Frame* falloc(int32_t width, int32_t height, int32_t chroma_width, int32_t chroma_height);
// Drops the holder's reference; releases the frame with the last one. Always clears
// *holder. Null holder or null frame: nothing happens.
void frame_free(Frame** holder);
// A second holder takes the frame: increments ref_count and returns the frame.
inline Frame* frame_retain(Frame* frame)
{
    if (frame)
        ++frame->ref_count;
    return frame;
}
