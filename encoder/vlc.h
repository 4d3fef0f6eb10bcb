// Variable-length code tables of the video syntax and the DCT coefficient writers.
//
// Tables hold (length, code) pairs, codes right-aligned, without sign bits unless stated.
// The coefficient writers put the quantised levels of one macroblock: intra blocks as DC
// differential plus run/level pairs, non-intra blocks as run/level pairs with the short
// first-coefficient code, escapes (MPEG-1 8/16-bit levels, MPEG-2 12-bit levels) and end
// of block.
#ifndef PELORIX_ENCODER_VLC_H
#define PELORIX_ENCODER_VLC_H

#include <cstdint>

#include "bitstream/bitstream.h"
#include "pelorix/encoder.h"

struct VlcCode {
    uint8_t length;
    uint32_t code;
};

// One row of a DCT coefficient table: run, level (magnitude) and the code without sign.
struct RunLevelCode {
    uint8_t run;
    uint8_t level;
    uint8_t length;
    uint16_t code;
};

namespace vlc {

// macroblock_address_increment 1..33 (entry 0 unused), escape (adds 33) and stuffing.
extern const VlcCode macroblock_address_increment[34];
inline constexpr VlcCode macroblock_escape{11, 0x008};
inline constexpr VlcCode macroblock_stuffing{11, 0x00F};

// macroblock_type rows in the order of the standard's tables for I, P and B pictures,
// with the flags of each row.
struct MacroblockTypeRow {
    VlcCode code;
    uint8_t quant, forward, backward, pattern, intra;
};
extern const MacroblockTypeRow macroblock_type_i[2];
extern const MacroblockTypeRow macroblock_type_p[7];
extern const MacroblockTypeRow macroblock_type_b[11];

// coded_block_pattern 0..63 (entry 0 exists in MPEG-2 only).
extern const VlcCode coded_block_pattern[64];

// motion_code magnitude 0..16 without the sign bit; dmvector index 0 (0), 1 (+1), 2 (-1).
extern const VlcCode motion_code[17];
extern const VlcCode dmvector[3];

// dct_dc_size_luminance / chrominance, sizes 0..11.
extern const VlcCode dc_size_luminance[12];
extern const VlcCode dc_size_chrominance[12];

// DCT coefficient tables zero and one: every (run, level) with a code, without sign bit.
extern const RunLevelCode dct_coefficients_0[];
extern const int dct_coefficients_0_count;
extern const RunLevelCode dct_coefficients_1[];
extern const int dct_coefficients_1_count;
inline constexpr VlcCode end_of_block_0{2, 0x2};   // 10
inline constexpr VlcCode end_of_block_1{4, 0x6};   // 0110
inline constexpr VlcCode coefficient_escape{6, 0x1};  // 0000 01
// First coefficient of a non-intra block, run 0 level 1: "1s" instead of "11s".
inline constexpr VlcCode first_coefficient_0_1{1, 0x1};

// Largest level with a code for a run (0 for runs of 32 and more).
int max_level_for_run(int run);

// Table zero as a 32 x 41 array [run][level] (escape at [0][0], end of block at [1][0]).
extern VlcCode table_b14[32][41];
// Both tables by signed level, as the writers read them: [run][level + kPackedLevelOffset] holds
// (code with its sign bit) << 5 | length for every pair with a code, and 0 where the pair has
// none (an escape). Levels beyond +-40 and runs from 32 on have no code in either table; a row
// has 96 entries so that its start is a shift and an add away, and there is a row for every run
// a block can have (0..63), so that the writers test the level alone.
inline constexpr int kPackedLevelOffset = 40;
inline constexpr int kPackedLevels = 96;
inline constexpr int kPackedRuns = 64;
extern uint32_t packed_b14[kPackedRuns][kPackedLevels];
extern uint32_t packed_b15[kPackedRuns][kPackedLevels];
// The packed entry of (run, level) in table zero (0) or one (1), or 0 for an escape.
inline uint32_t packed_code(int table, int run, int level) {
    const uint32_t at = uint32_t(level + kPackedLevelOffset);
    if (uint32_t(run) >= uint32_t(kPackedRuns) || at >= uint32_t(kPackedLevels)) return 0;
    return (table == 1 ? packed_b15 : packed_b14)[run][at];
}

// The code and length of a (run, level) pair as the writers put it, escape included:
// table zero or one for MPEG-2, the MPEG-1 escape form for MPEG-1. For tests and checks.
struct CodedPair {
    uint32_t code;
    uint32_t length;  // at most 28 bits (an MPEG-1 escape with a 16-bit level)
};
CodedPair run_level_code_mpeg2(int run, int level, int table);
CodedPair run_level_code_mpeg1(int run, int level);
// The differential bits of a DC difference: size, then the size bits.
int dc_size_of(int difference);

}  // namespace vlc

// --- run/level lookup table (MPEG-1) ------------------------------------------------------

// Allocates and fills the MPEG-1 run/level lookup table and the signed table zero at the
// first call; later calls do nothing. Raises QORA_MEMORY_ERROR when allocation fails.
void init_run_level_table();
// Picks the coefficient writers' accelerated forms from cpu_simd_support() (its limit included);
// run by every run's set-up.
void choose_coefficient_writer_forms();
void free_run_level_table();
// Entry of the lookup table for level -255..255 and run 0..63 (table must be built).
VlcCode run_level_table_entry(int level, int run);

// --- coefficient writers ---------------------------------------------------------------

// What the coefficient writers need to know about the run, picture and slice.
struct CoefficientCoding {
    int32_t mpeg2;              // 1: MPEG-2 syntax
    int32_t intra_vlc_format;   // MPEG-2 intra blocks: 0 table zero, 1 table one
    int32_t block_count;        // 6 (4:2:0) or 8 (4:2:2)
    int16_t *dc_predictors;     // luminance, Cb, Cr; replaced after each intra block
};

void send_dc_luma(const int16_t *block, int16_t *predictor, Bitstream *bs);
void send_dc_chroma(const int16_t *block, int16_t *predictor, Bitstream *bs);
void send_intra_luma_mpeg1(Bitstream *bs, const int16_t *block, int16_t *predictor);
void send_run_level_mpeg1(int run, int level, Bitstream *bs);
void send_intra_ac_b14(const int16_t *block, const uint32_t *scan, Bitstream *bs);
void send_intra_ac_b15(const int16_t *block, const uint32_t *scan, Bitstream *bs);
void send_run_level_mpeg2(int run, int level_magnitude, int sign, Bitstream *bs);
void send_nonintra_block_mpeg1(Bitstream *bs, const int16_t *block);
void send_nonintra_block_mpeg2(const int16_t *block, const uint32_t *scan, Bitstream *bs);

// All blocks of an intra macroblock / the coded blocks of a non-intra macroblock.
// MPEG-1 always uses the zigzag order (it has no other scan), whatever scan is passed.
void send_intra_blocks_with(const CoefficientCoding &cc, Bitstream *bs, int16_t *const blocks[8],
                            const uint32_t *scan);
void send_nonintra_blocks_with(const CoefficientCoding &cc, Bitstream *bs, int16_t *const blocks[8],
                               const uint32_t *scan, const int32_t coded[8]);
// The same with the run's values: mpeg2_flag, blocks_per_macroblock, the picture coding
// extension's intra_vlc_format and the DC predictors of the context's internal state.
void send_intra_blocks(EncoderContext *context, Bitstream *bs, int16_t *const blocks[8], const uint32_t *scan);
void send_nonintra_blocks(EncoderContext *context, Bitstream *bs, int16_t *const blocks[8], const uint32_t *scan,
                          const int32_t coded[8]);

// The zigzag order (raster position of each scan index), the only order of MPEG-1.
extern const uint32_t vlc_zigzag_order[64];

#endif
