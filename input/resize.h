// Plane resize with linear interpolation (our own, for 16-bit samples holding 0..255) and
// the crop plan of the 720-pixel conversions.
#pragma once

#include <cstdint>

struct ResizeRect {
    int32_t x, y, width, height;
};

enum class ResizeForm { Plain, Simd };

// Scales the source rectangle by the two factors into dst from its first sample, clipped to
// dst_width x dst_height (the scaled size is rect size x factor, rounded). Bilinear weights in
// 1/256 steps; results rounded to nearest. 0 on success; 1 for null planes, non-positive sizes
// or factors, or a rectangle outside the source. Pitches are in bytes.
int32_t resize_plane_linear(const int16_t* src, int32_t src_width, int32_t src_height, int32_t src_pitch,
                            ResizeRect rect, int16_t* dst, int32_t dst_pitch, int32_t dst_width, int32_t dst_height,
                            double x_factor, double y_factor, ResizeForm form = ResizeForm::Simd);

// Process-wide plan of the crop conversion (rewritten by every plan_resize).
struct ResizePlan {
    int32_t target_width, target_height, source_width, source_height;
    int32_t horizontal_mode;  // 1 none, 2 by 2, 3 by 1.5
    int32_t vertical_step;    // 1 or 2
    int32_t crop_left, crop_right, crop_top, crop_bottom;
    int32_t pad_left, pad_right, pad_top, pad_bottom;
    int32_t source_start, source_x_start;
    int32_t top_pad_samples, bottom_pad_samples;
    int32_t rows_used;
    int32_t source_x_end, source_x_count, source_row_step;
    int32_t chroma_pad_left, chroma_pad_right;
    int32_t chroma_source_start, chroma_source_x_start;
    int32_t chroma_top_pad_samples, chroma_bottom_pad_samples;
    int32_t chroma_rows_used;
    int32_t chroma_source_x_end, chroma_source_x_count, chroma_source_row_step;
};
extern ResizePlan resize_plan;

void plan_resize(int32_t source_width, int32_t source_height, int32_t target_width, int32_t target_height);
void crop_pad_planes(const int16_t* sY, const int16_t* sU, const int16_t* sV, int16_t* tY, int16_t* tU, int16_t* tV);
int32_t resize_crop(int32_t sw, int32_t sh, int32_t tw, int32_t th, int16_t* const* source, int16_t* const* target,
                    int32_t flags);
