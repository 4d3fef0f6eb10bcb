// Motion compensation of one macroblock of a P or B frame picture: the estimator's
// whole-sample candidates refined to half samples, frame, field and dual-prime
// candidates measured, the prediction mode chosen, and the decision and the
// prediction left for the macroblock coder.
#pragma once

#include <cstdint>

// Prediction modes of a macroblock (macroblock_motion_types).
enum MotionCompensationMode : uint32_t {
    MC_NONE = 0,            // P: zero vector, nothing coded
    MC_FIELD = 1,           // P: forward field; B: interpolated field
    MC_FRAME = 2,           // P: forward frame; B: interpolated frame
    MC_BACKWARD_FIELD = 3,
    MC_BACKWARD_FRAME = 4,
    MC_FORWARD_FIELD = 5,
    MC_FORWARD_FRAME = 6,
    MC_DUAL_PRIME = 7,
};

// Candidate slots of a frame-picture macroblock and where their predictions lie in
// the candidate prediction buffer (samples).
inline constexpr int32_t kCandidateSlots = 10;
inline constexpr int32_t kCandidateOffsets[kCandidateSlots] = {256, 384, 512, 640, 0, 1024, 1152, 1280, 1408, 768};

// The half-pel switch (the context's half_pel) the compensation reads on every call.
extern int32_t compensation_half_pel;

// Buffers that take one macroblock's prediction instead of the reconstruction planes, for a
// picture whose reconstruction nothing reads (a B picture nobody watches): y holds its 16 x 16
// luma samples, u and v its chroma lines (8, or 16 in 4:2:2) of 8 samples each.  The prediction
// is then written only there: no reconstruction line is touched, and the few lines written stay
// in the first-level cache.
struct MacroblockPrediction {
    int16_t* y;
    int16_t* u;
    int16_t* v;
};

// One macroblock of a P ('p') or B ('b') frame picture.  Planes hold 16-bit samples,
// luma stride `width`, chroma stride the chroma plane width.  vector_field: twelve
// planes of one {dy, dx} whole-sample entry per macroblock.  mb_field_selects: two
// planes (forward, backward) of {top select, bottom select} per macroblock.  Writes
// the macroblock's mode, vectors and field selects and its prediction into the
// reconstruction planes (or into `buffers`).  0, or -1 for a block size other than 16 x 16
// or a missing plane (nothing written then).
int32_t f_f_compensation(int32_t frame_pred_only, int32_t mv_cost_weight, const int16_t* pmv, int32_t mb_address,
                         int32_t picture_structure, int32_t top_field_first, int32_t dual_prime_allowed,
                         const int16_t* fwd_y, const int16_t* cur_y, const int16_t* bwd_y, const int16_t* fwd_u,
                         const int16_t* cur_u, const int16_t* bwd_u, const int16_t* fwd_v, const int16_t* cur_v,
                         const int16_t* bwd_v, int32_t picture_type, int32_t chroma_format, int32_t height,
                         int32_t width, int32_t fwd_range_v, int32_t fwd_range_h, int32_t bwd_range_v,
                         int32_t bwd_range_h, int32_t block_height, int32_t block_width, const int16_t* vector_field,
                         uint32_t* mb_modes, int16_t* mb_vectors, int16_t* mb_field_selects, int16_t* recon_y,
                         int16_t* recon_u, int16_t* recon_v, const MacroblockPrediction* buffers = nullptr);

// Macroblocks given each mode by f_f_compensation since the process started
// (statistics for hosts and tests; the encoding thread only writes them).
extern uint64_t frame_mode_counts[8];

// Frame-only compensation of a progressive frame picture's macroblock: the forward
// (and backward) 16 x 16 frame candidates against the zero vector (P) or against each
// other (B).  Speed bit 0x40 switches the decision off: P macroblocks take the zero
// vector, B macroblocks the whole-sample forward vector, best_cost 0.
int32_t motion_comp_by_type(int32_t mv_cost_weight, const int16_t* pmv, int32_t mb_address, const int16_t* fwd_y,
                            const int16_t* cur_y, const int16_t* bwd_y, const int16_t* fwd_u, const int16_t* cur_u,
                            const int16_t* bwd_u, const int16_t* fwd_v, const int16_t* cur_v, const int16_t* bwd_v,
                            int32_t picture_type, int32_t chroma_format, int32_t height, int32_t width,
                            int32_t fwd_range_v, int32_t fwd_range_h, int32_t bwd_range_v, int32_t bwd_range_h,
                            const int16_t* vector_field, uint32_t* mb_modes, int16_t* mb_vectors,
                            int16_t* mb_field_selects, int16_t* recon_y, int16_t* recon_u, int16_t* recon_v,
                            int32_t* best_cost, uint32_t speed_flags, const MacroblockPrediction* buffers = nullptr);

// Total of the mode chosen by the last f_f_compensation call (the SAD plus the
// vector cost; the zero-vector SAD for MC_NONE).
int32_t f_f_last_total();

// Mode decisions on the candidate totals (exposed for tests).  P: totals 0 frame,
// 1..4 field, 5..6 dual prime; returns the index, or -1 for the zero vector.
// B: the 27 totals; returns the winning index.
int32_t decide_p_frame(const int32_t* totals, int32_t zero_vector_sad, int32_t frame_pred_only,
                       int32_t dual_prime_allowed);
int32_t decide_b_frame(const int32_t* totals);

// Installs the compensation into the pipeline's motion services (also done at
// load time; the static archive needs the explicit call).
void register_motion_compensation();
