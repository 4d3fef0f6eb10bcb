// Encoder working state that outlives a single call: picture counters, GOP
// state, scene-cut bookkeeping, picture geometries, the picture slots and the
// per-macroblock arrays; plus the macroblock block buffers (mbInfo) and the
// estimator's candidate records (MacroblockRecord).
#pragma once

#include <cstdint>

struct Frame;
struct Bitstream;
struct EncoderContext;
class FastMotionEstimator;

// Entries of the geometry table: (height, width, chroma height, chroma width).
enum GeometryIndex : int32_t {
    kGeometryHalf420 = 0,
    kGeometryHalf422 = 1,
    kGeometryHalfRounded = 2,
    kGeometry420 = 3,
    kGeometry422 = 4,
    kGeometryRounded = 5,
};

// Picture kinds (picture_coding_type); 4 is a P field that follows an I field
// of the same frame, written into the stream as 2.
enum PictureCodingType : int32_t {
    kPictureI = 1,
    kPictureP = 2,
    kPictureB = 3,
    kPicturePAfterIField = 4,
};

// picture_structure values.
enum PictureStructure : int32_t {
    kTopField = 1,
    kBottomField = 2,
    kFramePicture = 3,
};

// Observer of the reconstruction of each coded picture or field, called after
// its slices (before the frame goes into a reference slot or is dropped).
// display_number is the frame-store number of the picture (relative to the
// run's first picture, counting from 0).  Used by test hosts and tools to
// compare the encoder's reconstruction with a decoder's output.
using ReconstructionObserver = void (*)(void* user, const Frame* recon,
                                        int32_t display_number,
                                        int32_t picture_structure,
                                        int32_t picture_coding_type);

// A picture count that stands for an input of unknown length (a live source, a pipe): in
// a run whose input tells no length (input_ends_run) every picture the input delivers is
// coded, and the input's end is the run's end.
constexpr int32_t kUnknownPictureCount = 1000000000;

struct qveInternals {
    int32_t first_picture;
    int32_t end_picture;
    int32_t pictures_to_code;
    int32_t pictures_started;
    int32_t pictures_done;
    uint32_t field_dct_macroblocks;
    int32_t macroblock_count;
    int32_t macroblocks_per_row;
    int32_t scene_cut_in_gop;
    int32_t scene_cut_count;
    int32_t fade_count;
    int32_t compensation_option;
    int32_t adaptive_field_mode;
    int32_t intra_macroblocks;
    int32_t scene_cut_state;
    int32_t previous_motion_type;
    int32_t dc_reset_pending;
    int32_t previous_mb_address;
    int32_t last_field_selects[4];
    int32_t gop_state;
    int32_t flush_each_picture;
    int32_t alloc_recon_per_picture;
    int32_t older_anchor_top_field_first;
    int32_t older_anchor_picture_structure;
    int32_t older_anchor_repeat_first_field;
    int32_t anchor_top_field_first;
    int32_t anchor_picture_structure;
    int32_t anchor_repeat_first_field;
    int32_t previous_sad;
    int32_t temp_frame_next;
    int32_t temp_frame_count;
    // Bit i: the pages of ring frame i have been made present (a matter of speed only).
    uint64_t prefaulted_ring_frames;
    int32_t field_estimation_enabled;
    int32_t field_prediction_enabled;
    int32_t last_error;
    Bitstream* bitstream;
    FastMotionEstimator* fast_estimator;
    int32_t input_geometry_index;
    int32_t coding_geometry_index;
    int32_t geometry[6][4];
    int32_t picture_statistics[64];
    int32_t scan_statistics[64];
    const uint16_t* intra_matrix_set;
    const uint16_t* non_intra_matrix_set;
    int16_t dc_predictors[3];
    int16_t dual_prime_dmv[2];
    Frame* current_picture;
    Frame* current_recon;
    Frame* forward_reference;
    Frame* newest_anchor;
    Frame* forward_reference_bottom;
    Frame* newest_anchor_bottom;
    Frame** temp_frames;
    uint32_t* macroblock_motion_types;  // one per macroblock
    int16_t* macroblock_vectors;        // 8 per macroblock: four {vertical, horizontal}
    int16_t* macroblock_field_selects;  // entries of 2; forward j, backward macroblock_count + j
    struct MacroblockRecord* macroblock_records;

    // Not touched by reset_internals: set by a host or tool for the session.
    ReconstructionObserver recon_observer;
    void* recon_observer_user;
    // GOPs coded in this run (0 before the first); counts every GOP header written.
    int32_t gops_coded;
    // Anchor distance of the GOP being coded: its M, 1 in a short last GOP and from the
    // picture on where the input ended early (0 before the first GOP). The picture-level
    // motion estimation takes its references at this distance.
    int32_t anchor_distance;
    // A stop asked for by a callback or a cancel request, held until the next anchor's
    // first field (0 when none is pending).
    int32_t stop_pending;
    // 1: the host's input tells no length (a picture count below 0, or a frame count of 0
    // or 1): with pictures_to_code at kUnknownPictureCount, the input's end ends the run.
    int32_t input_ends_run;
};

// One candidate displacement of the estimator, in whole samples.  The array of
// a picture holds kMacroblockRecordPlanes planes of one entry per macroblock of
// a frame (plane k starts at entry k * frame macroblock count), 48 bytes a
// macroblock in all.
struct MacroblockRecord {
    int16_t vertical;
    int16_t horizontal;
};
inline constexpr int kMacroblockRecordPlanes = 12;
inline constexpr int kMacroblockRecordBytes = kMacroblockRecordPlanes * int(sizeof(MacroblockRecord));
static_assert(kMacroblockRecordBytes == 48, "48 bytes of candidates a macroblock");

// Block buffers of the macroblock being coded: each table holds block_count
// pointers to 64 signed 16-bit values, contiguous, 128 bytes apart.
struct mbInfo {
    int16_t** blocks;
    int16_t** prediction;
    int16_t** coefficients;
    int16_t** levels;
    int16_t** dequantised;
    int32_t block_count;
};

// Running macroblock number since the last per-run reset (numbers macroblocks,
// not pictures); debug dumps start once it reaches debug_start_picture.
extern int32_t debug_picture_number;

// Per-run reset of the working state (leaves options, geometry, counters
// of the input and the observer alone; releases nothing).
void reset_internals(qveInternals* internals);
