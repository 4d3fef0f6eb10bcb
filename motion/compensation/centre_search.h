// Whole-sample search centres for runs without a picture-level estimator: for one
// macroblock, the candidate vectors of every plane the compensation reads are
// chosen from the zero vector and the vectors already chosen for the left and upper
// neighbours, each refined by a small whole-sample search, and written into the
// picture's vector field in the estimator's layout.
#pragma once

#include <cstdint>

struct CentreSearchInput {
    const int16_t* cur_y = nullptr;
    const int16_t* fwd_y = nullptr;
    const int16_t* bwd_y = nullptr;  // null: forward planes only
    int32_t height = 0, width = 0;   // luma lines and samples (also the stride)
    int32_t fwd_range_v = 8, fwd_range_h = 8, bwd_range_v = 8, bwd_range_h = 8;
    bool field_planes = true;        // also the field planes (0..3, 5..8)
    int32_t mb_address = 0;
    int16_t* vector_field = nullptr;  // 12 planes of {dy, dx} per macroblock
};

// Whole-sample vector of the smallest SAD within `radius` of each candidate
// (zero first, then the neighbours), keeping the block inside the picture and the
// range; mode 1 a 16 x 16 frame block, mode 2 the field block of current field c
// from reference lines offset r.
void choose_centre(const int16_t* cur, const int16_t* ref, int32_t height, int32_t width, int32_t y0, int32_t x0,
                   int32_t mode, int32_t r, int32_t c, int32_t range_v, int32_t range_h, const int16_t (*candidates)[2],
                   int32_t candidate_count, int32_t radius, int16_t out[2]);

// Fills the macroblock's entries of planes 0..4 (forward) and, with a backward
// reference, 5..9 of the frame-picture vector field.
void search_frame_centres(const CentreSearchInput& in);
