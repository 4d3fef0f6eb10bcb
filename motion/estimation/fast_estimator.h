// Picture-level motion estimation: the fast estimator (temporal, spatial and
// scan-order candidates scored by SAD, then a pel-recursive refinement), its P and
// B passes over frame and field pictures, two optional worker threads for the 16x16
// frame plane, and the per-picture driver that chooses the f_code values.
//
// Vectors are whole-sample {dy, dx} pairs (vertical first; field vectors in field
// lines).  Every stored vector keeps its block inside the estimated picture.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/event_object.h"
#include "platform/thread.h"

struct EncoderContext;
struct Frame;

// One vector entry; same layout as the pipeline's MacroblockRecord.
struct FmeVector {
    int16_t dy;
    int16_t dx;
};

// Refines `start` for the block_height x block_width block at (x, y) of `cur` against `ref`
// (row tables of a height x width picture): line pairs from the top, each restarting from
// `start`, a forward walk over the even columns of the first line and a backward walk over
// the odd columns of the second; each visited sample pushes the displacement by its error
// over the local gradient (steps through fme_gradient_reciprocals, each component clamped
// to +-search_area when that is positive) and the displacement with the smallest sample
// error wins, an exact match at once. Returns that displacement ((0, 0) when no error
// below 255 was seen). When `upper_half` is not null it receives what the walk had found
// when it left the block's first block_height / 2 lines: the refinement of the upper half
// from the same start (its line pairs are the first ones of the block's walk).
using fme_refine_fn = FmeVector (*)(int16_t* const* cur, int16_t* const* ref, int32_t x, int32_t y,
                                    int32_t block_height, int32_t block_width, int32_t height, int32_t width,
                                    int32_t search_area, FmeVector start, FmeVector* upper_half);

// The estimator's kernel slots, chosen once per estimator from the CPU mode
// (fme_kernels_for_mode, motion/estimation/refinement.h).
struct FmeKernels {
    fme_refine_fn refine;
};

// Reciprocal gradients of the refinement: round(1024 / g) for 3 <= g <= 254, else 0.
extern const int32_t fme_gradient_reciprocals[256];

// 16-byte-aligned blocks of the estimator (allocation tag "c++New"); null on failure.
void* fme_alloc(size_t size);
void fme_free(void* block);

// A set of vector planes over a block grid: one contiguous zeroed data block and a
// table of row addresses (row r starts at entry r * columns).
struct MotionVectorField {
    FmeVector* data = nullptr;
    FmeVector** rows = nullptr;
    int32_t row_count = 0;
    int32_t columns = 0;
};

class FastMotionEstimator;

// A worker thread's share of one frame plane.
struct FmeWorkerSlot {
    int32_t row_begin = 0;
    int32_t row_end = 0;
    EventObject start_event{true};
    EventObject done_event{true};
    FastMotionEstimator* estimator = nullptr;
    int16_t* const* cur_rows = nullptr;
    int16_t* const* ref_rows = nullptr;
    FmeVector** history = nullptr;
    FmeVector** output = nullptr;
    int32_t height = 0;
    int32_t width = 0;
    int32_t block_height = 16;
    int32_t block_width = 16;
    // Set by the estimator before it wakes the worker for the last time.
    bool stop = false;
    platform::Thread thread;
    bool running = false;
};

class FastMotionEstimator {
public:
    // m: history fields per direction (the anchor distance M); prog: nonzero for no
    // field estimation in frame pictures; height, width: the coding picture (used
    // rounded down to multiples of 16; width is also the line stride of the
    // pictures); pic_st: 3 frame pictures, 0 field pictures; threads: above 1 starts
    // the two workers; mmx: CPU mode (-1 counts as 1); search_area: above 0 limits
    // each refined component to +-search_area.
    FastMotionEstimator(int32_t m, int32_t prog, int32_t height, int32_t width, int32_t pic_st, int32_t threads,
                        int32_t mmx, int32_t search_area);
    ~FastMotionEstimator();
    FastMotionEstimator(const FastMotionEstimator&) = delete;
    FastMotionEstimator& operator=(const FastMotionEstimator&) = delete;

    // False when an allocation of the construction failed (the object must not be used).
    bool valid() const { return valid_; }

    // P (and I) pictures: planes 0-4 of a frame picture into vector_field (5 x
    // mb_count entries); maxima[0] vertical, maxima[1] horizontal.
    void fme_frame_pass(const Frame* reference, const Frame* current, FmeVector* vector_field, int32_t* maxima);
    // P field pictures (each Frame one field of height / 2 lines); second_reference
    // may be null; picture_structure 1 top, else bottom; maxima of 4 (2 and 3 only
    // with a second reference).
    void fme_field_pass(const Frame* second_reference, const Frame* reference, const Frame* current,
                        FmeVector* vector_field, int32_t picture_structure, int32_t* maxima);
    // B frame pictures: forward planes 0-4, backward planes 5-9; maxima of 4.
    void fme_frame_pass_b(const Frame* past_reference, const Frame* current, const Frame* future_reference, int32_t k,
                          FmeVector* vector_field, int32_t* maxima);
    // One direction of a frame-picture estimate over filled row tables.
    void fme_frame_pass_ref(int16_t* const* current_rows, int16_t* const* current_top_rows,
                            int16_t* const* current_bottom_rows, int16_t* const* reference_rows,
                            int16_t* const* reference_top_rows, int16_t* const* reference_bottom_rows,
                            FmeVector** history, FmeVector** output);
    // B field pictures: two forward then two backward sections; maxima of 8.
    void fme_field_pass_b(const Frame* past_top, const Frame* past_bottom, const Frame* current,
                          const Frame* future_top, const Frame* future_bottom, int32_t k, int32_t picture_structure,
                          FmeVector* vector_field, int32_t* maxima);

    // Block estimators.  Rows of the tables are lines of the searched picture.
    void fme_estimate_rows(int16_t* const* cur_rows, int16_t* const* ref_rows, FmeVector** history,
                           FmeVector** output, int32_t block_height, int32_t block_width, int32_t height,
                           int32_t width, int32_t row_begin, int32_t row_end);
    void fme_estimate_field_rows(int16_t* const* cur_rows, int16_t* const* ref_rows, FmeVector** history,
                                 FmeVector** output, int32_t block_height, int32_t block_width, int32_t height,
                                 int32_t width);
    // The 16x16 frame plane: with one thread one range over the whole height; with
    // more, split at a macroblock row near the middle and the two halves run on the
    // workers (on the calling thread for a worker that could not start).
    void estimate_frame_plane(int16_t* const* cur_rows, int16_t* const* ref_rows, FmeVector** history,
                              FmeVector** output);
    // Line where the frame plane is split.
    int32_t frame_plane_split() const;

    // Largest |component| measures m(v) (v + 1 above 0, -v otherwise; at least 1)
    // over `row_count` rows from `first_row` of a history field.
    static void maxima_of_rows(FmeVector* const* rows, int32_t first_row, int32_t row_count, int32_t columns,
                               int32_t* vertical, int32_t* horizontal);

    // Read access for the driver and tests.
    int32_t m() const { return m_; }
    int32_t prog() const { return prog_; }
    int32_t pic_st() const { return pic_st_; }
    int32_t section_rows() const { return section_rows_; }
    int32_t threads() const { return threads_; }
    int32_t mmx() const { return mmx_; }
    const FmeKernels& kernels() const { return kernels_; }
    int32_t search_area() const { return search_area_; }
    int32_t mb_rows() const { return mb_rows_; }
    int32_t mb_cols() const { return mb_cols_; }
    int32_t height() const { return height_; }
    int32_t width() const { return width_; }
    int32_t workers_running() const;
    MotionVectorField* forward_field(int32_t i) { return (i >= 0 && i < m_) ? &forward_fields_[i] : nullptr; }
    MotionVectorField* backward_field(int32_t i) { return (i >= 0 && i < m_) ? &backward_fields_[i] : nullptr; }

private:
    friend void fme_worker_thread(FmeWorkerSlot* slot);
    void release();
    // Frame lines, one field of a frame (parity 0 top, 1 bottom), lines of a field picture.
    void fill_frame_rows(int16_t** table, const Frame* frame) const;
    void fill_field_rows(int16_t** table, const Frame* frame, int32_t parity) const;
    void fill_plane_rows(int16_t** table, const Frame* frame) const;
    // Per-block work shared by both layouts.
    struct BlockJob;
    void estimate_block(const BlockJob& job) const;

    FmeKernels kernels_{};
    int32_t m_ = 0;
    int32_t prog_ = 0;
    int32_t pic_st_ = 3;
    int32_t section_rows_ = 0;
    int32_t threads_ = 1;
    int32_t mmx_ = 0;
    int32_t search_area_ = 0;
    int32_t block_height_ = 16;
    int32_t block_width_ = 16;
    int32_t mb_rows_ = 0;
    int32_t mb_cols_ = 0;
    MotionVectorField* forward_fields_ = nullptr;
    MotionVectorField* backward_fields_ = nullptr;
    int32_t height_ = 0;
    int32_t width_ = 0;
    int32_t stride_ = 0;  // line stride of the pictures in samples
    // Line tables: arrays of line addresses, allocated for every pass kind.
    int16_t** frame_rows_[3] = {};
    int16_t** frame_field_rows_[6] = {};
    int16_t** field_rows_[5] = {};
    FmeWorkerSlot slots_[2];
    bool valid_ = false;
};

void fme_worker_thread(FmeWorkerSlot* slot);

// Builds an estimator for a run (null when memory runs out) and installs the
// picture-level estimation into the pipeline's motion services.
FastMotionEstimator* create_fast_estimator(int32_t m, int32_t prog, int32_t height, int32_t width, int32_t pic_st,
                                           int32_t threads, int32_t mmx, int32_t search_area);
void destroy_fast_estimator(FastMotionEstimator* estimator);
// Installs motion_estimation_picture as motion_services.estimate_picture.
void register_motion_estimation();

// ---- Picture-level driver ---------------------------------------------------------
// Estimates picture n (picture_coding_type 1 I, 2 or 4 P, 3 B) into the context's
// macroblock records and sets the f_code values.
void motion_estimation_picture(EncoderContext* context, FastMotionEstimator* estimator, int32_t picture_number,
                               int32_t picture_coding_type, int32_t display_index, int32_t i_picture_offset);

// Smallest f_code whose range covers r (normal rule: 8 -> 1, 16 -> 2, ...,
// 2048 -> 9, above -> 15); the halved rule halves every bound.
int32_t fme_f_code_for_range(int32_t r);
int32_t fme_f_code_for_range_halved(int32_t r);
// Largest f_code the stream may carry: 7 for MPEG-1; for MPEG-2 the limits of the
// level in profile_and_level_indication (horizontal and vertical), else 9.
void fme_f_code_limits(int32_t mpeg2, int32_t profile_and_level, int32_t* horizontal, int32_t* vertical);
// Clamps components to the range of an f_code: -(4 << f) .. (4 << f) - 1.
void fme_clamp_vectors(FmeVector* vectors, size_t count, int32_t f_code_vertical, int32_t f_code_horizontal);

// Source of the pictures the driver fetches (the run's frame store by default);
// tests install their own.  Returns the previous source.
using FmePictureSource = Frame* (*)(int32_t picture_number);
FmePictureSource fme_set_picture_source(FmePictureSource source);
