// Process-wide values of the encoding pipeline that the stages read: the picture count,
// the motion services that the motion stages install, and whether a B picture's
// reconstruction is watched.
#pragma once

#include <cstdint>

#include "pelorix/encoder.h"

// ---- Process-wide values of the pipeline -------------------------------------------
// Pictures coded so far in the process (a field picture counts one).
extern int32_t picture_counter;

// Picture-level motion estimation and macroblock motion compensation come from
// the motion subsystems.  Until they are installed here, a run that would code P
// or B pictures is refused (QORA_FEATURE_NOT_SUPPORTED) before anything is written.
struct MotionServices {
    // Candidate vectors of a picture into the macroblock records, f_codes set.
    void (*estimate_picture)(EncoderContext* context, int32_t picture_number, int32_t type,
                             int32_t display_index, int32_t gop_offset);
    // Prediction of one macroblock of a P or B frame picture into the prediction
    // picture and the prediction blocks; decision arrays written.
    void (*compensate_frame)(EncoderContext* context, int32_t mv_cost_weight, int16_t* predictors,
                             int32_t address, int32_t* cost, int32_t width, int32_t height,
                             int16_t** prediction);
    // The same for a macroblock of a P or B field picture.
    void (*compensate_field)(EncoderContext* context, int32_t mv_cost_weight, int32_t second_field,
                             int16_t* predictors, int32_t address, int32_t* cost, int32_t width,
                             int32_t height, int16_t** prediction);
};
extern MotionServices motion_services;

// True when something looks at a B picture's reconstruction: a reconstruction observer, or the
// block logs (log_flags 0x08, 0x80). No picture refers to a B picture, so otherwise its
// reconstruction is neither rebuilt nor written.
bool b_reconstruction_watched(const EncoderContext* context);
