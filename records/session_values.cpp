// Process-wide values of one encoder session (declared in records/session_values.h).
#include "records/session_values.h"

// 255 turns on the eight lowest switch bits.
int32_t compatibility_mode = 255;
// 64 covers the whole 8x8 block, so nothing is cut off until a lower count is set.
int32_t max_quant_index = 64;
int32_t max_distortion_index = 64;
int32_t cpu_mhz = 1000;
int32_t system_power = 10000;
char host_exe_name[256] = "Pelorix Encoder";
int32_t test_mode = 0;
char plugin_path[256] = "";
int32_t debug_start_picture = 0;

// Starts as the MPEG default intra matrix. It is writable, and init_sequence_defaults hands out
// its address. The source lines don't follow the matrix rows: row 1 begins at the ninth value.
uint16_t intra_quant_matrix[64] = {
    8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37, 19, 22, 26, 27, 29, 34,
    34, 38, 22, 22, 26, 27, 29, 34, 37, 40, 22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32,
    35, 40, 48, 58, 26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83};
uint16_t nonintra_quant_matrix[64] = {
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16};

int32_t mpeg2_flag = 0;
// Four luminance and two chrominance blocks; 4:2:2 adds two more chrominance blocks.
int32_t blocks_per_macroblock = 6;
// Null until a routine is chosen, so that choice has to come before the first macroblock is
// fetched.
config_fetch_macroblock_fn fetch_macroblock_func = nullptr;

// ---- Scan tables -------------------------------------------------------------------

constexpr uint32_t zigzag_scan_table[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The extern declaration in the header gives this table external linkage; constexpr alone would
// keep it local to this source file.
constexpr uint32_t alternate_scan_table[64] = {
    0,  8,  16, 24, 1,  9,  2,  10, 17, 25, 32, 40, 48, 56, 57, 49, 41, 33, 26, 18, 3,  11,
    4,  12, 19, 27, 34, 42, 50, 58, 35, 43, 51, 59, 20, 28, 5,  13, 6,  14, 21, 29, 36, 44,
    52, 60, 37, 45, 53, 61, 22, 30, 7,  15, 23, 31, 38, 46, 54, 62, 39, 47, 55, 63};

namespace {

// Wraps the array because a function can't return a bare array.
struct ScanRanks {
    uint16_t rank[64];
};

constexpr ScanRanks ranks_of(const uint32_t (&scan)[64]) {
    ScanRanks r{};
    // Inverts the scan: zigzag_scan_table[2] is 8, so rank[8] becomes 2. The scan must hold each
    // position 0 to 63 once; a missing position would keep rank 0.
    for (int i = 0; i < 64; ++i) r.rank[scan[i]] = static_cast<uint16_t>(i);
    return r;
}

}  // namespace

namespace {
constexpr ScanRanks kZigzagRanks = ranks_of(zigzag_scan_table);
constexpr ScanRanks kAlternateRanks = ranks_of(alternate_scan_table);
}  // namespace

// The 64 ranks of a ScanRanks as an initialiser list (the tables stay constant data).
#define RANKS64(T)                                                                                       \
    T.rank[0], T.rank[1], T.rank[2], T.rank[3], T.rank[4], T.rank[5], T.rank[6], T.rank[7], T.rank[8],     \
        T.rank[9], T.rank[10], T.rank[11], T.rank[12], T.rank[13], T.rank[14], T.rank[15], T.rank[16],     \
        T.rank[17], T.rank[18], T.rank[19], T.rank[20], T.rank[21], T.rank[22], T.rank[23], T.rank[24],    \
        T.rank[25], T.rank[26], T.rank[27], T.rank[28], T.rank[29], T.rank[30], T.rank[31], T.rank[32],    \
        T.rank[33], T.rank[34], T.rank[35], T.rank[36], T.rank[37], T.rank[38], T.rank[39], T.rank[40],    \
        T.rank[41], T.rank[42], T.rank[43], T.rank[44], T.rank[45], T.rank[46], T.rank[47], T.rank[48],    \
        T.rank[49], T.rank[50], T.rank[51], T.rank[52], T.rank[53], T.rank[54], T.rank[55], T.rank[56],    \
        T.rank[57], T.rank[58], T.rank[59], T.rank[60], T.rank[61], T.rank[62], T.rank[63]
// An array can't be initialised from another array, so the macro spells out the elements.
const uint16_t zigzag_scan_rank[64] = {RANKS64(kZigzagRanks)};
const uint16_t alternate_scan_rank[64] = {RANKS64(kAlternateRanks)};
#undef RANKS64

// Only the scan has a switchable pointer; code that uses ranks must itself pick the rank table
// that matches.
const uint32_t* scan_table = zigzag_scan_table;
