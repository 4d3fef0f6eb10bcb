// Macroblock-layer syntax: the slice header after its start code, macroblock address
// increment, macroblock_type, motion types, dct_type, quantiser, motion vectors, coded
// block pattern, and the DCT type decision.
//
// Everything here writes what the syntax of the picture requires; values that the
// syntax cannot carry (a vector outside the f_code range, a flag combination without a
// macroblock_type code, cbp 0 in MPEG-1) are rejected with an exception instead of
// being written as a stream that decodes to something else.
#ifndef PELORIX_ENCODER_MB_SYNTAX_H
#define PELORIX_ENCODER_MB_SYNTAX_H

#include <cstdint>

#include "records/sequence_records.h"
#include "bitstream/bitstream.h"
#include "encoder/vlc.h"
#include "pelorix/encoder.h"

// --- DCT type decision -------------------------------------------------------------------

// 1 (field DCT) when the same-field line differences are smaller than the adjacent-line
// differences of the 16x16 luma area formed by the four blocks, else 0 (frame DCT).
int32_t decide_dct_type(const int16_t *b0, const int16_t *b1, const int16_t *b2, const int16_t *b3);
// The decision's sums: squared differences of adjacent lines (not across lines 7 and 8) and of
// lines two apart, over the 16 columns. The plain definition and its SSE2 form give the same
// sums on every block; decide_dct_type takes the form for the processor, chosen once.
using dct_type_sums_fn = void (*)(const int16_t *b0, const int16_t *b1, const int16_t *b2, const int16_t *b3,
                                  int32_t *frame_sum, int32_t *field_sum);
void dct_type_sums_c(const int16_t *b0, const int16_t *b1, const int16_t *b2, const int16_t *b3, int32_t *frame_sum,
                     int32_t *field_sum);
void dct_type_sums_sse2(const int16_t *b0, const int16_t *b1, const int16_t *b2, const int16_t *b3, int32_t *frame_sum,
                        int32_t *field_sum);
dct_type_sums_fn dct_type_sums_for_processor();

// --- macroblock_type ---------------------------------------------------------------------

// The code of (picture type, flags); type 4 uses the P table. Raises QORA_UNKNOWN_ERROR
// when no row has exactly these flags (such a macroblock cannot be written).
VlcCode macroblock_type_code(int32_t picture_coding_type, int32_t intra, int32_t quant, int32_t coded,
                             int32_t forward, int32_t backward);
void send_macroblock_type(MPEG2Sequence *sequence, int32_t intra, int32_t quant, int32_t coded, int32_t forward,
                          int32_t backward, Bitstream *bs);

// --- address increment, coded block pattern ---------------------------------------------------

// macroblock_escape for every 33, then the code of the rest (increment >= 1).
void send_address_increment(Bitstream *bs, int32_t increment);
// coded_block_pattern (cbp of blocks 0..5, block 0 in the most significant bit) and, for
// 4:2:2, coded_block_pattern_1 (blocks 6, 7). cbp 0 exists in MPEG-2 only.
void send_coded_block_pattern(Bitstream *bs, uint32_t cbp, int32_t chroma_format, uint32_t cbp_1, int32_t mpeg2);

// --- motion vectors ------------------------------------------------------------------------

// Range of a vector component for an f_code: -16f .. 16f - 1 with f = 2^(f_code - 1).
inline int32_t motion_range_low(int32_t f_code) { return -16 * (1 << (f_code - 1)); }
inline int32_t motion_range_high(int32_t f_code) { return 16 * (1 << (f_code - 1)) - 1; }

// One motion vector with the motion_vertical_field_select before it (field vectors that
// are not dual prime) and, for dual prime, the dmvector after each component. Vectors
// and predictors are {vertical, horizontal}; a field vector in a frame picture keeps its
// predictor in frame units. Raises QORA_UNKNOWN_ERROR for a component outside the range
// of its f_code (the decoder would reconstruct another vector).
void write_motion_vector(Bitstream *bs, const int16_t vector[2], int16_t predictor[2], int32_t f_code_horizontal,
                         int32_t f_code_vertical, int32_t field_vector, int32_t field_select, int32_t dual,
                         int32_t picture_structure, const int16_t dual_prime_dmv[2]);
void send_motion_vectors(EncoderContext *context, Bitstream *bs, const int16_t vector[2], int16_t predictor[2],
                         int32_t f_code_horizontal, int32_t f_code_vertical, int32_t field_vector,
                         int32_t field_select, int32_t dual);

// --- slice header ------------------------------------------------------------------------

// slice_vertical_position (and its extension above 2800 lines) of macroblock row `row`.
void slice_vertical_position_of(int32_t row, int32_t vertical_size, int32_t *position, int32_t *extension);
// The slice start code of a macroblock row (with slice_vertical_position_extension when
// the picture is taller than 2800 lines; MPEG-2 only). Aligns first.
void write_slice_start(Bitstream *bs, int32_t row, int32_t vertical_size, int32_t mpeg2);
// What follows the start code: quantiser_scale_code, the optional intra-slice fields
// (MPEG-2) and extra_bit_slice 0. An extra information byte asked for by the record
// (extra_bit_slice set) goes into this slice in MPEG-1 and is dropped in MPEG-2, where
// extra_bit_slice 1 is reserved; either way the request is cleared, so at most one slice
// carries it.
void send_slice_header_rest(Bitstream *bs, int32_t quantiser_scale_code, SliceHeaderParams *slice, int32_t mpeg2);

// --- macroblock header ---------------------------------------------------------------------

// The decisions of one macroblock, as the macroblock coder hands them over.
struct MacroblockSyntax {
    int32_t address = 0;        // macroblock address in the picture (raster order)
    int32_t intra = 0, quant = 0, forward = 0, backward = 0, coded = 0;
    int32_t coded_flags[8] = {};
    int32_t dual = 0;           // dual prime (motion type 7)
    int32_t quantiser_scale_code = 1;
    int32_t motion_type = 0;    // codes 0..7 of the macroblock decision arrays
    int16_t vectors[4][2] = {}; // four {vertical, horizontal} positions
    int16_t field_selects[2][2] = {};  // [forward, backward][first, second]
    int32_t dct_type = 0;
};

// The picture-level values the macroblock layer reads.
struct MacroblockPictureSyntax {
    int32_t mpeg2 = 1;
    int32_t picture_coding_type = 1;  // 1, 2, 3 or 4 (P)
    int32_t picture_structure = 3;
    int32_t frame_pred_frame_dct = 1;
    int32_t concealment_motion_vectors = 0;  // as written in the picture coding extension
    int32_t chroma_format = 1;
    int32_t f_code[2][2] = {{1, 1}, {1, 1}};  // [forward, backward][horizontal, vertical]
    int16_t dual_prime_dmv[2] = {0, 0};
};

// The slice state the macroblock layer reads and updates.
struct MacroblockSliceState {
    int32_t *previous_mb_address;   // set to row * macroblocks_per_row - 1 at a slice start
    int16_t *motion_vector_predictors;  // eight values: fwd first, fwd second, bwd first, bwd second
    int32_t *last_field_selects;    // four values (may be null)
};

// Writes the macroblock layer up to (not including) the blocks: address increment,
// macroblock_type, motion type, dct_type, quantiser_scale_code, motion vectors, the
// concealment marker bit and the coded block pattern.
void write_macroblock_header(Bitstream *bs, const MacroblockSyntax &mb, const MacroblockPictureSyntax &pic,
                             MacroblockSliceState &slice);

// The picture values of a context (records, run flags, dual_prime_dmv).
MacroblockPictureSyntax macroblock_picture_syntax_of(const EncoderContext *context);

#endif
