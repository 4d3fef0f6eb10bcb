// Building blocks of the macroblock motion compensation: vector costs, prediction
// errors, chroma vectors, prediction forming with half-sample interpolation, the
// half-pel refinement of a whole-sample vector and the dual-prime search.
//
// Samples are 16-bit values 0..255 in planes whose stride is the plane width.
// Vectors are {vertical, horizontal}; whole samples where the name says so, half
// samples everywhere else.  Field vectors count lines of one field vertically.
#pragma once

#include <cstdint>

namespace mc {

// Vector cost: weight x (len(dy) + len(dx)), len(d) = 1 for d = 0, |d| + 2 otherwise.
// The field form halves the predictor's vertical component (arithmetic shift: the
// predictors stay in frame units) and adds 1 for the field select.
int32_t mv_cost_frame(const int16_t* vector, const int16_t* predictor, int32_t weight);
int32_t mv_cost_field(const int16_t* vector, const int16_t* predictor, int32_t weight);

// SAD of the rows first_row + row_step * i (i < rows) of cur (rows of row_length
// samples) against rows of row_length samples at base + offset1 (+ i * row_length),
// or, when offset2 differs, against the rounded average of the rows at offset1 and
// offset2.  0 when rows < 1.
int32_t prediction_sad(const int16_t* cur, int32_t row_step, int32_t first_row, const int16_t* base, int32_t rows,
                       int32_t row_length, int32_t offset1, int32_t offset2);

// Chroma displacement of a luma vector (half samples): whole-sample parts and the
// half-sample case 3 h_y + h_x + 4 (h = -1, 0, +1; 4 means no interpolation).
// 4:2:0 halves both components (truncating), 4:2:2 only the horizontal one.
void chroma_vector(int16_t dy, int16_t dx, int32_t chroma_format, int16_t* out_dy, int16_t* out_dx,
                   int32_t* out_case);

// Forms rows / field_factor lines of `columns` samples: destination line
// y + dest_field + field_factor * k, columns x.., from source line
// y + dest_field + field_offset + field_factor * (dy + k), columns x + dx.., at the
// half-sample position of `half_case` (h = -1 halfway toward the previous line or
// column, +1 toward the next; vertical neighbours field_factor lines apart).
// average 0 stores, 1 replaces d by (d + p + 1) >> 1.  Reads outside the plane take
// the nearest sample of the same field.  dst holds the plane's lines from dest_first_line on
// and its columns from dest_first_column on, dest_pitch samples a line (0: the plane width) --
// a buffer of the samples a macroblock writes; all 0: the whole plane.
void form_prediction(const int16_t* src, int16_t* dst, int32_t plane_height, int32_t plane_width, int32_t rows,
                     int32_t columns, int32_t dy, int32_t dx, int32_t half_case, int32_t field_factor,
                     int32_t field_offset, int32_t dest_field, int32_t average, int32_t y, int32_t x,
                     int32_t dest_first_line = 0, int32_t dest_first_column = 0, int32_t dest_pitch = 0);

// Luma prediction of rows x 16 samples into out (rows of 16): row i from plane line
// line0 + line_step * (floor(vy / 2) + i), columns x0 + floor(vx / 2).., interpolated
// half a sample further down or right where vy or vx is odd (vertical neighbours
// line_step lines apart).  Reads outside the plane take the nearest sample of the
// same field.
void predict_luma(const int16_t* ref, int32_t height, int32_t width, int32_t line0, int32_t line_step, int32_t rows,
                  int32_t x0, int32_t vy, int32_t vx, int16_t* out);

// Half-pel refinement of the whole-sample vector (dy, dx).  mode 1: a 16 x 16 frame
// block; mode 2: the 8 lines y0 + cur_field + 2i against the reference lines
// y0 + cur_field + 2 dy + ref_line_offset + 2i.  With half_pel 0 the result is
// (2dy, 2dx) and the whole-sample block; otherwise the best of the nine half-sample
// positions around it that stay inside the picture and do not step outward from a
// vector on the range limit (first in raster order on equal SADs).  pred (may be
// null) receives the winner's prediction, rows x 16.  best_sad (may be null) receives the
// winner's SAD against the current lines when the half-sample search formed it, else -1.
void refine_halfpel(const int16_t* cur, const int16_t* ref, int32_t height, int32_t width, int32_t block_height,
                    int32_t block_width, int32_t dy, int32_t dx, int32_t mode, int32_t ref_line_offset,
                    int32_t cur_field, int32_t y0, int32_t x0, int32_t range_v, int32_t range_h, int16_t* out_dy,
                    int16_t* out_dx, int16_t* pred, int32_t half_pel, int32_t* best_sad = nullptr);

// The refinements of a 16 x 16 block (line step 1) at (y0, x0) and of its upper and lower 16 x 8
// halves (at y0 and y0 + 8), each from its own whole-sample vector whole[k] = {dy, dx}: the
// results of the three refine_halfpel calls (vectors into out[k], predictions into pred[k],
// SADs into best_sad[k]). A half whose vector and neighbours are those of the block takes its
// SADs from the block's pass (the sums over its rows) instead of a pass of its own.
void refine_halfpel_with_halves(const int16_t* cur, const int16_t* ref, int32_t height, int32_t width,
                                const int32_t whole[3][2], int32_t y0, int32_t x0, int32_t range_v, int32_t range_h,
                                int16_t out[3][2], int16_t* const pred[3], int32_t half_pel, int32_t best_sad[3]);

// Starts fetching the reference samples a refinement of the whole-sample vector (dy, dx) reads
// (the 16 x 16 frame block, or with mode 2 the rows of both fields, one sample and line around
// it); nothing when the block leaves the picture.  A hint only: no result depends on it.
void prefetch_refinement(const int16_t* ref, int32_t height, int32_t width, int32_t dy, int32_t dx, int32_t y0,
                         int32_t x0);

// The same for the chroma block (rows x 8 samples with a margin of one) a luma vector
// (whole samples) points at, in a chroma plane of ch lines of cw samples.
void prefetch_chroma(const int16_t* plane, int32_t ch, int32_t cw, int32_t rows, int32_t cy, int32_t cx);

// Starts fetching, for writing, the rows x cols samples at (y, x) of a plane of the given pitch
// (cols at most 32 samples, in one or two lines): the reconstruction lines a macroblock's
// prediction and rebuilt samples go to, which would otherwise miss on every first store.
// A hint only.
void prefetch_for_writing(const int16_t* plane, int32_t pitch, int32_t rows, int32_t cols, int32_t y, int32_t x);

// Division by 2 rounded to the nearest integer, halves away from zero.
inline int32_t half_away(int32_t v) { return v >= 0 ? (v + 1) / 2 : -((-v + 1) / 2); }

// Opposite-parity vectors of a frame-picture dual-prime prediction with base
// vector (vy, vx) and differential vector (dmv_dy, dmv_dx): the top field from the
// bottom reference field (tb) and the bottom field from the top one (bt).
void dual_prime_vectors(int32_t vy, int32_t vx, int32_t dmv_dy, int32_t dmv_dx, int32_t top_field_first,
                        int16_t tb[2], int16_t bt[2]);

inline constexpr int32_t kNoDualPrime = 17000000;

// Dual-prime search of a frame-picture macroblock (current_block: 16 x 16, rows of
// 16) around the base field vector (vy, vx): the nine differential vectors in the
// order dmv_dy -1..1 (outer), dmv_dx -1..1; a differential vector counts only when
// every field block it reads lies inside its reference field.  The strictly
// smallest SAD wins; pred (8 top-field rows, then 8 bottom-field rows) and the dmv
// are written at each new best; best_sad is kNoDualPrime when none counted.
void search_dual_prime(const int16_t* current_block, const int16_t* ref, int32_t height, int32_t width, int32_t vy,
                       int32_t vx, int32_t y0, int32_t x0, int32_t top_field_first, int16_t* pred, int16_t* dmv_dy,
                       int16_t* dmv_dx, int32_t* best_sad);

}  // namespace mc
