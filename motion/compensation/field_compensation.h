// Motion compensation of one macroblock of a P or B field picture: field (16 x 16)
// and 16 x 8 prediction from each reference field given (top and bottom of the
// forward and, for B fields, the backward reference), forward, backward and
// interpolated, and for P fields the zero vector from the same-parity field.  Each
// reference searched takes three planes of the estimator's vector field (16 x 16,
// upper and lower 16 x 8 halves, in reference order F0, F1, B0, B1; a missing
// reference takes none), and each candidate is refined to half samples from its own.
#pragma once

#include <cstdint>

struct Frame;

struct FieldCompensationInput {
    int32_t weight = 1;                // vector cost weight
    const int16_t* pmv = nullptr;      // the slice's eight predictors
    int32_t mb_address = 0;            // macroblock number within the field
    int32_t picture_structure = 1;     // 1 top field, 2 bottom field
    // Reference fields addressed by field select 0 (top) and 1 (bottom); a null one
    // is not used.  P fields need the field of their own parity.
    const Frame* fwd_top = nullptr;
    const Frame* fwd_bottom = nullptr;
    const Frame* bwd_top = nullptr;     // B fields
    const Frame* bwd_bottom = nullptr;
    const Frame* current = nullptr;    // the field being coded
    int32_t picture_kind = 'p';        // 'p' or 'b'
    int32_t dual_prime = 0;            // P fields: dual prime may be chosen (code 7)
    int32_t sep_field = 0;             // picture-structure option "sep_field": same-parity prediction only
    int32_t chroma_format = 420;       // 420 or 422
    int32_t field_height = 0;          // luma lines of the field
    int32_t width = 0;                 // luma samples per line, also the stride
    int32_t fwd_limit_y = 8, fwd_limit_x = 8, bwd_limit_y = 8, bwd_limit_x = 8;
    const int16_t* vector_field = nullptr;  // estimator candidates, planes of one entry per macroblock
    uint32_t* mb_mctype = nullptr;
    int16_t* mb_vectors = nullptr;
    int16_t* mb_field_select = nullptr;     // forward plane, backward plane field_select_plane entries on
    int32_t field_select_plane = 0;
    Frame* prediction = nullptr;            // receives the prediction (field geometry)
};

// Field-picture mode codes written into mb_mctype: 0 zero vector (P), 1 16 x 8
// (P forward, B interpolated), 2 field (P forward, B interpolated), 3 / 4 backward
// 16 x 8 / field, 5 / 6 forward 16 x 8 / field, 7 dual prime (P).
// 0, or -1 when an argument is unusable (nothing written then).
// Macroblocks given each field-picture code since the process started (statistics).
extern uint64_t field_mode_counts[8];
int32_t field_field_compensation(const FieldCompensationInput& in, int32_t* best_cost);
