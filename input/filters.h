// Vertical FIR filters on 16-bit planes and the translation of 4:2:2 fields into 4:2:0.
#pragma once

#include <cstdint>

struct Frame;

struct FilterDescriptor {
    const int32_t* taps;
    int32_t rounding;       // added before the shift when rounding_flag is set
    int32_t shift;          // arithmetic right shift of the sum
    int32_t count;          // number of taps
    int32_t rounding_flag;
};

// 0: field chroma, selector 0; 1: field chroma, selector 1 (top field phase); 2: progressive chroma.
extern const FilterDescriptor filter_descriptors[3];

// Filters src (lines x width, line length width) into dst of the same size; with decimate
// only the even lines of dst are written. Lines beyond the plane repeat its first / last line;
// results are clamped to 0..255.
void filter_vertical(int16_t* dst, const int16_t* src, int32_t lines, int32_t width, FilterDescriptor desc,
                     int32_t decimate);
// The same into a new plane (tag "filter", release with checked_free); null when out of memory.
int16_t* filter_plane(const int16_t* src, int32_t lines, int32_t width, FilterDescriptor desc, int32_t decimate);
void filter_vertical_default(int16_t* dst, const int16_t* src, int32_t lines, int32_t width);

// A new picture (falloc) in the 4:2:0 layout of one 4:2:2 field picture src (codes 5 -> 4 cut,
// then 4 -> 3; 2 -> 1 -> 0). The field's lines are the first half of the lines of its layout.
// selector 0 or 1 chooses descriptor 0 or 1. Null for another format code or when out of memory;
// src stays the caller's.
Frame* translate_to_420(const int32_t (*table)[4], const Frame* src, int8_t selector);
