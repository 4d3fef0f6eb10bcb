// Variable-length code tables and the DCT coefficient writers.
#include "encoder/vlc.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include <emmintrin.h>

#include "records/session_values.h"
#include "records/sequence_records.h"
#include "records/internals.h"
#include "encoder/vlc_internal.h"
#include "foundation/cpu.h"

namespace {

// A code written as its bits ("0000 01"); blanks are ignored.
constexpr VlcCode B(const char *s) {
    VlcCode c{0, 0};
    for (; *s; ++s) {
        if (*s == ' ') continue;
        c.code = (c.code << 1) | uint32_t(*s == '1');
        c.length = uint8_t(c.length + 1);
    }
    return c;
}

constexpr RunLevelCode RL(int run, int level, const char *s) {
    VlcCode c = B(s);
    return RunLevelCode{uint8_t(run), uint8_t(level), c.length, uint16_t(c.code)};
}

}  // namespace

namespace vlc {

const VlcCode macroblock_address_increment[34] = {
    {0, 0},
    B("1"), B("011"), B("010"), B("0011"), B("0010"), B("0001 1"), B("0001 0"),
    B("0000 111"), B("0000 110"), B("0000 1011"), B("0000 1010"), B("0000 1001"), B("0000 1000"),
    B("0000 0111"), B("0000 0110"), B("0000 0101 11"), B("0000 0101 10"), B("0000 0101 01"),
    B("0000 0101 00"), B("0000 0100 11"), B("0000 0100 10"), B("0000 0100 011"),
    B("0000 0100 010"), B("0000 0100 001"), B("0000 0100 000"), B("0000 0011 111"),
    B("0000 0011 110"), B("0000 0011 101"), B("0000 0011 100"), B("0000 0011 011"),
    B("0000 0011 010"), B("0000 0011 001"), B("0000 0011 000"),
};

// Flags: quant, forward, backward, pattern, intra.
const MacroblockTypeRow macroblock_type_i[2] = {
    {B("1"), 0, 0, 0, 0, 1},
    {B("01"), 1, 0, 0, 0, 1},
};
const MacroblockTypeRow macroblock_type_p[7] = {
    {B("1"), 0, 1, 0, 1, 0},
    {B("01"), 0, 0, 0, 1, 0},
    {B("001"), 0, 1, 0, 0, 0},
    {B("0001 1"), 0, 0, 0, 0, 1},
    {B("0001 0"), 1, 1, 0, 1, 0},
    {B("0000 1"), 1, 0, 0, 1, 0},
    {B("0000 01"), 1, 0, 0, 0, 1},
};
const MacroblockTypeRow macroblock_type_b[11] = {
    {B("10"), 0, 1, 1, 0, 0},
    {B("11"), 0, 1, 1, 1, 0},
    {B("010"), 0, 0, 1, 0, 0},
    {B("011"), 0, 0, 1, 1, 0},
    {B("0010"), 0, 1, 0, 0, 0},
    {B("0011"), 0, 1, 0, 1, 0},
    {B("0001 1"), 0, 0, 0, 0, 1},
    {B("0001 0"), 1, 1, 1, 1, 0},
    {B("0000 11"), 1, 1, 0, 1, 0},
    {B("0000 10"), 1, 0, 1, 1, 0},
    {B("0000 01"), 1, 0, 0, 0, 1},
};

const VlcCode coded_block_pattern[64] = {
    B("0000 0000 1"), B("0101 1"), B("0100 1"), B("0011 01"),          // 0..3
    B("1101"), B("0010 111"), B("0010 011"), B("0001 1111"),            // 4..7
    B("1100"), B("0010 110"), B("0010 010"), B("0001 1110"),            // 8..11
    B("1001 1"), B("0001 1011"), B("0001 0111"), B("0001 0011"),        // 12..15
    B("1011"), B("0010 101"), B("0010 001"), B("0001 1101"),            // 16..19
    B("1000 1"), B("0001 1001"), B("0001 0101"), B("0001 0001"),        // 20..23
    B("0011 11"), B("0000 1111"), B("0000 1101"), B("0000 0001 1"),     // 24..27
    B("0111 1"), B("0000 1011"), B("0000 0111"), B("0000 0011 1"),      // 28..31
    B("1010"), B("0010 100"), B("0010 000"), B("0001 1100"),            // 32..35
    B("0011 10"), B("0000 1110"), B("0000 1100"), B("0000 0001 0"),     // 36..39
    B("1000 0"), B("0001 1000"), B("0001 0100"), B("0001 0000"),        // 40..43
    B("0111 0"), B("0000 1010"), B("0000 0110"), B("0000 0011 0"),      // 44..47
    B("1001 0"), B("0001 1010"), B("0001 0110"), B("0001 0010"),        // 48..51
    B("0110 1"), B("0000 1001"), B("0000 0101"), B("0000 0010 1"),      // 52..55
    B("0110 0"), B("0000 1000"), B("0000 0100"), B("0000 0010 0"),      // 56..59
    B("111"), B("0101 0"), B("0100 0"), B("0011 00"),                   // 60..63
};

const VlcCode motion_code[17] = {
    B("1"), B("01"), B("001"), B("0001"), B("0000 11"), B("0000 101"), B("0000 100"), B("0000 011"),
    B("0000 0101 1"), B("0000 0101 0"), B("0000 0100 1"), B("0000 0100 01"), B("0000 0100 00"),
    B("0000 0011 11"), B("0000 0011 10"), B("0000 0011 01"), B("0000 0011 00"),
};
const VlcCode dmvector[3] = {B("0"), B("10"), B("11")};

const VlcCode dc_size_luminance[12] = {
    B("100"), B("00"), B("01"), B("101"), B("110"), B("1110"), B("1111 0"), B("1111 10"),
    B("1111 110"), B("1111 1110"), B("1111 1111 0"), B("1111 1111 1"),
};
const VlcCode dc_size_chrominance[12] = {
    B("00"), B("01"), B("10"), B("110"), B("1110"), B("1111 0"), B("1111 10"), B("1111 110"),
    B("1111 1110"), B("1111 1111 0"), B("1111 1111 10"), B("1111 1111 11"),
};

// Codes shared by both coefficient tables (the long codes).
#define PELORIX_COMMON_LONG_CODES                                                              \
    RL(1, 6, "0000 0000 1011 0"), RL(1, 7, "0000 0000 1010 1"), RL(2, 5, "0000 0000 1010 0"),  \
        RL(3, 4, "0000 0000 1001 1"), RL(5, 3, "0000 0000 1001 0"), RL(9, 2, "0000 0000 1000 1"), \
        RL(10, 2, "0000 0000 1000 0"), RL(22, 1, "0000 0000 1111 1"), RL(23, 1, "0000 0000 1111 0"), \
        RL(24, 1, "0000 0000 1110 1"), RL(25, 1, "0000 0000 1110 0"), RL(26, 1, "0000 0000 1101 1"), \
        RL(0, 16, "0000 0000 0111 11"), RL(0, 17, "0000 0000 0111 10"), RL(0, 18, "0000 0000 0111 01"), \
        RL(0, 19, "0000 0000 0111 00"), RL(0, 20, "0000 0000 0110 11"), RL(0, 21, "0000 0000 0110 10"), \
        RL(0, 22, "0000 0000 0110 01"), RL(0, 23, "0000 0000 0110 00"), RL(0, 24, "0000 0000 0101 11"), \
        RL(0, 25, "0000 0000 0101 10"), RL(0, 26, "0000 0000 0101 01"), RL(0, 27, "0000 0000 0101 00"), \
        RL(0, 28, "0000 0000 0100 11"), RL(0, 29, "0000 0000 0100 10"), RL(0, 30, "0000 0000 0100 01"), \
        RL(0, 31, "0000 0000 0100 00"), RL(0, 32, "0000 0000 0011 000"), RL(0, 33, "0000 0000 0010 111"), \
        RL(0, 34, "0000 0000 0010 110"), RL(0, 35, "0000 0000 0010 101"), RL(0, 36, "0000 0000 0010 100"), \
        RL(0, 37, "0000 0000 0010 011"), RL(0, 38, "0000 0000 0010 010"), RL(0, 39, "0000 0000 0010 001"), \
        RL(0, 40, "0000 0000 0010 000"), RL(1, 8, "0000 0000 0011 111"), RL(1, 9, "0000 0000 0011 110"), \
        RL(1, 10, "0000 0000 0011 101"), RL(1, 11, "0000 0000 0011 100"), RL(1, 12, "0000 0000 0011 011"), \
        RL(1, 13, "0000 0000 0011 010"), RL(1, 14, "0000 0000 0011 001"), RL(1, 15, "0000 0000 0001 0011"), \
        RL(1, 16, "0000 0000 0001 0010"), RL(1, 17, "0000 0000 0001 0001"), RL(1, 18, "0000 0000 0001 0000"), \
        RL(6, 3, "0000 0000 0001 0100"), RL(11, 2, "0000 0000 0001 1010"), RL(12, 2, "0000 0000 0001 1001"), \
        RL(13, 2, "0000 0000 0001 1000"), RL(14, 2, "0000 0000 0001 0111"), RL(15, 2, "0000 0000 0001 0110"), \
        RL(16, 2, "0000 0000 0001 0101"), RL(27, 1, "0000 0000 0001 1111"), RL(28, 1, "0000 0000 0001 1110"), \
        RL(29, 1, "0000 0000 0001 1101"), RL(30, 1, "0000 0000 0001 1100"), RL(31, 1, "0000 0000 0001 1011")

// Table zero: (0, 1) is listed with its ordinary code "11"; the first coefficient of a
// non-intra block uses "1" instead.
const RunLevelCode dct_coefficients_0[] = {
    RL(0, 1, "11"), RL(1, 1, "011"), RL(0, 2, "0100"), RL(2, 1, "0101"), RL(0, 3, "0010 1"),
    RL(3, 1, "0011 1"), RL(4, 1, "0011 0"), RL(1, 2, "0001 10"), RL(5, 1, "0001 11"), RL(6, 1, "0001 01"),
    RL(7, 1, "0001 00"), RL(0, 4, "0000 110"), RL(2, 2, "0000 100"), RL(8, 1, "0000 111"),
    RL(9, 1, "0000 101"), RL(0, 5, "0010 0110"), RL(0, 6, "0010 0001"), RL(1, 3, "0010 0101"),
    RL(3, 2, "0010 0100"), RL(10, 1, "0010 0111"), RL(11, 1, "0010 0011"), RL(12, 1, "0010 0010"),
    RL(13, 1, "0010 0000"), RL(0, 7, "0000 0010 10"), RL(1, 4, "0000 0011 00"), RL(2, 3, "0000 0010 11"),
    RL(4, 2, "0000 0011 11"), RL(5, 2, "0000 0010 01"), RL(14, 1, "0000 0011 10"), RL(15, 1, "0000 0011 01"),
    RL(16, 1, "0000 0010 00"), RL(0, 8, "0000 0001 1101"), RL(0, 9, "0000 0001 1000"),
    RL(0, 10, "0000 0001 0011"), RL(0, 11, "0000 0001 0000"), RL(1, 5, "0000 0001 1011"),
    RL(2, 4, "0000 0001 0100"), RL(3, 3, "0000 0001 1100"), RL(4, 3, "0000 0001 0010"),
    RL(6, 2, "0000 0001 1110"), RL(7, 2, "0000 0001 0101"), RL(8, 2, "0000 0001 0001"),
    RL(17, 1, "0000 0001 1111"), RL(18, 1, "0000 0001 1010"), RL(19, 1, "0000 0001 1001"),
    RL(20, 1, "0000 0001 0111"), RL(21, 1, "0000 0001 0110"), RL(0, 12, "0000 0000 1101 0"),
    RL(0, 13, "0000 0000 1100 1"), RL(0, 14, "0000 0000 1100 0"), RL(0, 15, "0000 0000 1011 1"),
    PELORIX_COMMON_LONG_CODES,
};
const int dct_coefficients_0_count = int(sizeof dct_coefficients_0 / sizeof dct_coefficients_0[0]);

const RunLevelCode dct_coefficients_1[] = {
    RL(0, 1, "10"), RL(1, 1, "010"), RL(0, 2, "110"), RL(2, 1, "0010 1"), RL(0, 3, "0111"),
    RL(3, 1, "0011 1"), RL(4, 1, "0001 10"), RL(1, 2, "0011 0"), RL(5, 1, "0001 11"), RL(6, 1, "0000 110"),
    RL(7, 1, "0000 100"), RL(0, 4, "1110 0"), RL(2, 2, "0000 111"), RL(8, 1, "0000 101"),
    RL(9, 1, "1111 000"), RL(0, 5, "1110 1"), RL(0, 6, "0001 01"), RL(1, 3, "1111 001"),
    RL(3, 2, "0010 0110"), RL(10, 1, "1111 010"), RL(11, 1, "0010 0001"), RL(12, 1, "0010 0101"),
    RL(13, 1, "0010 0100"), RL(0, 7, "0001 00"), RL(1, 4, "0010 0111"), RL(2, 3, "1111 1100"),
    RL(4, 2, "1111 1101"), RL(5, 2, "0000 0010 0"), RL(14, 1, "0000 0010 1"), RL(15, 1, "0000 0011 1"),
    RL(16, 1, "0000 0011 01"), RL(0, 8, "1111 011"), RL(0, 9, "1111 100"), RL(0, 10, "0010 0011"),
    RL(0, 11, "0010 0010"), RL(1, 5, "0010 0000"), RL(2, 4, "0000 0011 00"), RL(3, 3, "0000 0001 1100"),
    RL(4, 3, "0000 0001 0010"), RL(6, 2, "0000 0001 1110"), RL(7, 2, "0000 0001 0101"),
    RL(8, 2, "0000 0001 0001"), RL(17, 1, "0000 0001 1111"), RL(18, 1, "0000 0001 1010"),
    RL(19, 1, "0000 0001 1001"), RL(20, 1, "0000 0001 0111"), RL(21, 1, "0000 0001 0110"),
    RL(0, 12, "1111 1010"), RL(0, 13, "1111 1011"), RL(0, 14, "1111 1110"), RL(0, 15, "1111 1111"),
    PELORIX_COMMON_LONG_CODES,
};
const int dct_coefficients_1_count = int(sizeof dct_coefficients_1 / sizeof dct_coefficients_1[0]);

#undef PELORIX_COMMON_LONG_CODES

int max_level_for_run(int run) {
    static const uint8_t max_level[32] = {40, 18, 5, 4, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2,
                                          2,  1,  1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    return run >= 0 && run < 32 ? max_level[run] : 0;
}

VlcCode table_b14[32][41];
uint32_t packed_b14[kPackedRuns][kPackedLevels];
uint32_t packed_b15[kPackedRuns][kPackedLevels];

namespace {
inline uint32_t packed(uint32_t code, uint32_t length, int level) {
    return (((code << 1) | (level < 0 ? 1u : 0u)) << 5) | (length + 1);
}
struct TableBuilder {
    TableBuilder() {
        std::memset(table_b14, 0, sizeof table_b14);
        std::memset(packed_b14, 0, sizeof packed_b14);
        std::memset(packed_b15, 0, sizeof packed_b15);
        for (int i = 0; i < dct_coefficients_0_count; ++i) {
            const RunLevelCode &e = dct_coefficients_0[i];
            table_b14[e.run][e.level] = VlcCode{e.length, e.code};
            for (const int level : {int(e.level), -int(e.level)})
                packed_b14[e.run][level + kPackedLevelOffset] = packed(e.code, e.length, level);
        }
        table_b14[0][0] = coefficient_escape;
        table_b14[1][0] = end_of_block_0;
        for (int i = 0; i < dct_coefficients_1_count; ++i) {
            const RunLevelCode &e = dct_coefficients_1[i];
            for (const int level : {int(e.level), -int(e.level)})
                packed_b15[e.run][level + kPackedLevelOffset] = packed(e.code, e.length, level);
        }
    }
};
const TableBuilder table_builder;
}  // namespace

CodedPair run_level_code_mpeg2(int run, int level, int table) {
    if (const uint32_t e = packed_code(table, run, level)) return CodedPair{e >> 5, e & 31u};
    int a = level < 0 ? -level : level;
    if (a > 2047) a = 2047;
    uint32_t field = level < 0 ? uint32_t(4096 - a) : uint32_t(a);
    return CodedPair{((0x40u + uint32_t(run)) << 12) | field, 24};
}

namespace {
// MPEG-1 escape level: 8 bits for -127..127, 16 bits for the magnitudes 128..255.
CodedPair mpeg1_escape_level(int level) {
    if (level >= -127 && level <= 127) return CodedPair{uint32_t(level) & 0xFF, 8};
    if (level > 0) return CodedPair{uint32_t(level), 16};
    return CodedPair{0x8000u | uint32_t(level + 256), 16};
}
inline int clamp_mpeg1(int level) { return level < -255 ? -255 : (level > 255 ? 255 : level); }
}  // namespace

CodedPair run_level_code_mpeg1(int run, int level) {
    level = clamp_mpeg1(level);
    if (const uint32_t p = packed_code(0, run, level)) return CodedPair{p >> 5, p & 31u};
    CodedPair e = mpeg1_escape_level(level);
    return CodedPair{((0x40u + uint32_t(run)) << e.length) | e.code, 12 + e.length};
}

int dc_size_of(int difference) {
    int a = difference < 0 ? -difference : difference;
    int size = 0;
    while (a) {
        ++size;
        a >>= 1;
    }
    return size;
}

}  // namespace vlc

const uint32_t vlc_zigzag_order[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

// --- run/level lookup table ---------------------------------------------------------------

namespace {
// The run's view of the table: null outside a run, as the run's set-up and release have it.
const VlcCode *run_level_table = nullptr;  // 511 levels x 64 runs; entry (level, run)
constexpr int kLookupLevels = 511;
constexpr int kLookupRuns = 64;

inline const VlcCode &lookup(int level, int run) {
    return run_level_table[(level + 255) * kLookupRuns + run];
}

// Each entry is what run_level_code_mpeg1 gives for its pair; the escape level code
// depends on the level alone, so it is formed once per level.
void fill_run_level_table(VlcCode *table) {
    for (int level = -255; level <= 255; ++level) {
        VlcCode *row = table + (level + 255) * kLookupRuns;
        if (level == 0) {
            for (int run = 0; run < kLookupRuns; ++run) row[run] = VlcCode{0, 0};
            continue;
        }
        const vlc::CodedPair e = vlc::mpeg1_escape_level(level);
        for (int run = 0; run < kLookupRuns; ++run) {
            if (const uint32_t p = vlc::packed_code(0, run, level)) {
                row[run] = VlcCode{uint8_t(p & 31u), p >> 5};
            } else {
                row[run] = VlcCode{uint8_t(12 + e.length), ((0x40u + uint32_t(run)) << e.length) | e.code};
            }
        }
    }
}

// The table's contents are constants: it is filled once per process and every run uses
// it (a host that codes clip after clip, or a fuzzer, does not fill it per session).
// Null when it could not be allocated.
const VlcCode *process_run_level_table() {
    static const VlcCode *table = [] {
        auto *t = new (std::nothrow) VlcCode[size_t(kLookupLevels) * kLookupRuns];
        if (t) fill_run_level_table(t);
        return t;
    }();
    return table;
}
}  // namespace

void init_run_level_table() {
    if (run_level_table) return;
    run_level_table = process_run_level_table();
    if (!run_level_table) {
        syntax_log::error("mem", "Memory overflow - malloc(%d) failed.",
                          int(kLookupLevels * kLookupRuns * sizeof(VlcCode)));
        throw QORA_MEMORY_ERROR;
    }
}

void free_run_level_table() { run_level_table = nullptr; }

VlcCode run_level_table_entry(int level, int run) {
    init_run_level_table();
    return lookup(level, run);
}

// --- coefficient writers ------------------------------------------------------------------

namespace {

inline void put(Bitstream *bs, const VlcCode &c) { bitstream_put_bits(bs, c.code, c.length); }

void send_dc(const int16_t *block, int16_t *predictor, Bitstream *bs, const VlcCode *size_table) {
    int d = int(block[0]) - int(*predictor);
    int size = vlc::dc_size_of(d);
    if (size > 11) size = 11;  // cannot happen for levels within the 11-bit range
    put(bs, size_table[size]);
    if (size > 0) {
        uint32_t bits = d > 0 ? uint32_t(d) : uint32_t(d + (1 << size) - 1);
        bitstream_put_bits(bs, bits, uint32_t(size));
    }
    *predictor = block[0];
}

inline void put_pair_mpeg1_lookup(Bitstream *bs, int run, int level) {
    if (level < -255) level = -255;
    if (level > 255) level = 255;
    const VlcCode &e = lookup(level, run);
    bitstream_put_bits(bs, e.code, e.length);
}

// AC loop over scan positions [from, 64) with the given pair writer, then end of block.
template <typename PairWriter>
void send_ac(const int16_t *block, const uint32_t *scan, int from, PairWriter &&pair) {
    int run = 0;
    for (int i = from; i < 64; ++i) {
        int level = block[scan[i]];
        if (level == 0) {
            ++run;
            continue;
        }
        pair(run, level);
        run = 0;
    }
}

}  // namespace

void send_dc_luma(const int16_t *block, int16_t *predictor, Bitstream *bs) {
    send_dc(block, predictor, bs, vlc::dc_size_luminance);
}

void send_dc_chroma(const int16_t *block, int16_t *predictor, Bitstream *bs) {
    send_dc(block, predictor, bs, vlc::dc_size_chrominance);
}

void send_run_level_mpeg1(int run, int level, Bitstream *bs) {
    vlc::CodedPair c = vlc::run_level_code_mpeg1(run, level);
    bitstream_put_bits(bs, c.code, c.length);
}

void send_run_level_mpeg2(int run, int level_magnitude, int sign, Bitstream *bs) {
    vlc::CodedPair c = vlc::run_level_code_mpeg2(run, sign ? -level_magnitude : level_magnitude, 0);
    bitstream_put_bits(bs, c.code, c.length);
}

void send_intra_luma_mpeg1(Bitstream *bs, const int16_t *block, int16_t *predictor) {
    init_run_level_table();
    int d = int(block[0]) - int(*predictor);
    if (d < -255) d = -255;
    if (d > 255) d = 255;
    int16_t dc = int16_t(*predictor + d);
    send_dc(&dc, predictor, bs, vlc::dc_size_luminance);
    send_ac(block, vlc_zigzag_order, 1, [bs](int run, int level) { put_pair_mpeg1_lookup(bs, run, level); });
    put(bs, vlc::end_of_block_0);
}

namespace {

// The bit writer's state held in registers for one block: the same words, bit counts and flush
// points as bitstream_put_bits, without reloading the state after every store.
class BlockWriter {
public:
    explicit BlockWriter(Bitstream *bs) : bs_(bs) { load(); }
    ~BlockWriter() {
        if (active_) store();
    }
    BlockWriter(const BlockWriter &) = delete;
    BlockWriter &operator=(const BlockWriter &) = delete;

    // n is 0..24 here.  The current word is kept in a register and stored when it is full
    // (and when the writer hands back), as bitstream_put_bits leaves it in the buffer.
    inline void put(uint32_t value, uint32_t n) {
        value &= (1u << n) - 1u;
        bits_ += n;
        if (index_ >= limit_) flush();
        if (n < free_) {
            free_ -= n;
            word_ |= value << free_;
        } else if (n > free_) {
            const uint32_t r = n - free_;
            buffer_[index_++] = word_ | (value >> r);
            free_ = 32 - r;
            word_ = value << free_;
        } else {
            buffer_[index_++] = word_ | value;
            word_ = 0;
            free_ = 32;
        }
    }

private:
    void load() {
        buffer_ = bs_->buffer;
        index_ = bs_->word_index;
        free_ = bs_->free_bits;
        limit_ = bs_->flush_limit;
        word_ = buffer_[index_];
        bits_ = 0;
    }
    void store() {
        buffer_[index_] = word_;
        bs_->word_index = index_;
        bs_->free_bits = free_;
        bs_->bit_count += bits_;
        bits_ = 0;
    }
    // A flush that fails raises; the stream is then left as the flush left it.
    void flush() {
        store();
        active_ = false;
        bitstream_flush_full(bs_);
        active_ = true;
        load();
    }

    Bitstream *bs_;
    uint32_t *buffer_;
    uint32_t index_, free_, limit_, bits_, word_;
    bool active_ = true;
};

// The writer for a block that cannot reach the flush limit: a block's codes take at most
// 64 x 24 + 2 + 6 bits (49 words), so with more words than that before the limit no put of the
// block flushes, and the per-put check goes. The pending bits are kept right-aligned in a
// 64-bit register; the words written, the partial word left and the counts are those of
// bitstream_put_bits.
class RoomyBlockWriter {
public:
    static constexpr uint32_t kWordsPerBlock = 50;
    static bool fits(const Bitstream *bs) {
        return bs->word_index < bs->flush_limit && bs->flush_limit - bs->word_index > kWordsPerBlock;
    }
    explicit RoomyBlockWriter(Bitstream *bs)
        : bs_(bs), buffer_(bs->buffer), index_(bs->word_index), fill_(32 - bs->free_bits), start_index_(index_),
          start_fill_(fill_) {
        acc_ = fill_ ? uint64_t(buffer_[index_] >> bs->free_bits) : 0;
    }
    ~RoomyBlockWriter() {
        buffer_[index_] = fill_ ? uint32_t(acc_ << (32 - fill_)) : 0u;
        bs_->word_index = index_;
        bs_->free_bits = 32 - fill_;
        bs_->bit_count += (index_ - start_index_) * 32 + fill_ - start_fill_;
    }
    RoomyBlockWriter(const RoomyBlockWriter &) = delete;
    RoomyBlockWriter &operator=(const RoomyBlockWriter &) = delete;

    // n is 1..24 here and value has no bits above n (every code of the coefficient tables, an
    // escape, "1s" and the end of block). Without a branch: the word at index_ is written every
    // time, a finished word or the pending bits, which a later put or the destructor overwrite.
    inline void put(uint32_t value, uint32_t n) {
        acc_ = (acc_ << n) | value;
        fill_ += n;
        const uint32_t full = fill_ >> 5;  // fill_ < 64
        fill_ &= 31u;
        buffer_[index_] = uint32_t(acc_ >> fill_);
        index_ += full;
    }

private:
    Bitstream *bs_;
    uint32_t *buffer_;
    uint32_t index_, fill_, start_index_, start_fill_;
    uint64_t acc_;
};

// The AVX2 mask runs only where cpu_simd_support() allows AVX2 (which a limit may lower): chosen
// at first use and again at every run's set-up, not per block.
std::atomic<int> avx2_scan_mask{-1};

}  // namespace

void choose_coefficient_writer_forms() {
    avx2_scan_mask.store((cpu_simd_support() & CPU_SIMD_AVX2) ? 1 : 0, std::memory_order_relaxed);
}

namespace {

// The shuffles of a standard scan for the AVX2 mask, made from its ranks.
ScanShuffle make_scan_shuffle(const uint16_t *rank) {
    ScanShuffle s{};
    for (auto &pair : s.index)
        for (auto &k : pair)
            for (uint8_t &b : k) b = 0x80;
    for (int p = 0; p < 64; ++p) {
        const int i = rank[p] & 63;  // the scan position of raster position p
        s.index[i / 32][p / 16][i % 32] = uint8_t(p % 16);
    }
    return s;
}

bool use_avx2_scan_mask() {
    int v = avx2_scan_mask.load(std::memory_order_relaxed);
    if (v < 0) {
        choose_coefficient_writer_forms();
        v = avx2_scan_mask.load(std::memory_order_relaxed);
    }
    return v == 1;
}

// The mask of the nonzero levels in scan order (bit i = scan position i).  For the two standard
// scans: by byte shuffles where AVX2 runs, else the raster mask is found with vector compares
// and each nonzero position is moved to its rank; any other order is scanned position by
// position.
inline uint64_t scan_mask(const int16_t *block, const uint32_t *scan, bool avx2) {
    const uint16_t *rank = scan == zigzag_scan_table       ? zigzag_scan_rank
                           : scan == alternate_scan_table ? alternate_scan_rank
                                                          : nullptr;
    if (rank && avx2) {
        static const ScanShuffle zigzag = make_scan_shuffle(zigzag_scan_rank);
        static const ScanShuffle alternate = make_scan_shuffle(alternate_scan_rank);
        return scan_order_nonzero_avx2(block, rank == zigzag_scan_rank ? zigzag : alternate);
    }
    uint64_t mask = 0;
    if (!rank) {
        for (int i = 0; i < 64; ++i) mask |= uint64_t(block[scan[i] & 63] != 0) << i;
        return mask;
    }
    uint64_t zero = 0;
    const __m128i nil = _mm_setzero_si128();
    for (int i = 0; i < 64; i += 16) {
        const __m128i a = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(block + i)), nil);
        const __m128i b = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(block + i + 8)), nil);
        zero |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_packs_epi16(a, b)))) << i;
    }
    for (uint64_t raster = ~zero; raster; raster &= raster - 1)
        mask |= uint64_t(1) << (rank[__builtin_ctzll(raster)] & 63);
    return mask;
}

// One run/level pair with the table of intra_vlc_format (0 or 1); escapes as run_level_code_mpeg2.
template <int Table, class Writer>
inline void put_pair_mpeg2(Writer &w, uint32_t run, int level) {
    // run < 64: the difference of two scan positions of one block.
    const uint32_t at = uint32_t(level + vlc::kPackedLevelOffset);
    if (at < uint32_t(vlc::kPackedLevels)) {
        const uint32_t e = (Table == 1 ? vlc::packed_b15 : vlc::packed_b14)[run & 63][at];
        if (e) {
            w.put(e >> 5, e & 31u);
            return;
        }
    }
    const vlc::CodedPair c = vlc::run_level_code_mpeg2(int(run), level, Table);
    w.put(c.code, c.length);
}

// The AC pairs of scan positions [from, 64): only the nonzero positions are visited.
template <int Table, class Writer>
inline void send_ac_mpeg2(Writer &w, const int16_t *block, const uint32_t *scan, uint64_t nonzero,
                          int from) {
    nonzero &= ~uint64_t(0) << from;
    int next = from;
    while (nonzero) {
        const int i = __builtin_ctzll(nonzero);
        nonzero &= nonzero - 1;
        put_pair_mpeg2<Table>(w, uint32_t(i - next), block[scan[i] & 63]);
        next = i + 1;
    }
}

}  // namespace

namespace {
enum BlockKind { kNonintraB14, kIntraB14, kIntraB15 };

// The codes of one block after its DC (intra) or whole (non-intra), and its end of block.
template <int Kind, class Writer>
__attribute__((always_inline)) inline void write_codes(Writer &w, const int16_t *block, const uint32_t *scan,
                                                       uint64_t nonzero) {
    if constexpr (Kind == kNonintraB14) {
        int from = 0;
        const int first = block[scan[0] & 63];
        if (first == 1 || first == -1) {
            w.put(first == 1 ? 0x2u : 0x3u, 2);  // "1s"
            from = 1;
        }
        send_ac_mpeg2<0>(w, block, scan, nonzero, from);
        w.put(vlc::end_of_block_0.code, vlc::end_of_block_0.length);
    } else if constexpr (Kind == kIntraB14) {
        send_ac_mpeg2<0>(w, block, scan, nonzero, 1);
        w.put(vlc::end_of_block_0.code, vlc::end_of_block_0.length);
    } else {
        send_ac_mpeg2<1>(w, block, scan, nonzero, 1);
        w.put(vlc::end_of_block_1.code, vlc::end_of_block_1.length);
    }
}

// One block through the accumulator writer when it cannot reach the flush point, else through
// the checking one.
template <int Kind>
__attribute__((always_inline)) inline void write_block(const int16_t *block, const uint32_t *scan, Bitstream *bs,
                                                       uint64_t nonzero) {
    if (RoomyBlockWriter::fits(bs)) {
        RoomyBlockWriter w(bs);
        write_codes<Kind>(w, block, scan, nonzero);
    } else {
        BlockWriter w(bs);
        write_codes<Kind>(w, block, scan, nonzero);
    }
}

// The same code built for the AVX2-era instruction set (shifts by a register count without
// the flag merge, trailing-zero counts), taken where the AVX2 scan mask runs: the same words.
template <int Kind>
__attribute__((target("avx2,bmi,bmi2,lzcnt,popcnt"), noinline)) void write_block_wide(const int16_t *block, const uint32_t *scan,
                                                                          Bitstream *bs, uint64_t nonzero) {
    write_block<Kind>(block, scan, bs, nonzero);
}

template <int Kind>
inline void send_block(const int16_t *block, const uint32_t *scan, Bitstream *bs) {
    const bool avx2 = use_avx2_scan_mask();
    const uint64_t nonzero = scan_mask(block, scan, avx2);
    if (avx2)
        write_block_wide<Kind>(block, scan, bs, nonzero);
    else
        write_block<Kind>(block, scan, bs, nonzero);
}
}  // namespace

void send_intra_ac_b14(const int16_t *block, const uint32_t *scan, Bitstream *bs) {
    send_block<kIntraB14>(block, scan, bs);
}

void send_intra_ac_b15(const int16_t *block, const uint32_t *scan, Bitstream *bs) {
    send_block<kIntraB15>(block, scan, bs);
}

void send_nonintra_block_mpeg2(const int16_t *block, const uint32_t *scan, Bitstream *bs) {
    send_block<kNonintraB14>(block, scan, bs);
}

void send_nonintra_block_mpeg1(Bitstream *bs, const int16_t *block) {
    init_run_level_table();
    int from = 0;
    int first = block[0];
    if (first == 1 || first == -1) {
        bitstream_put_bits(bs, first == 1 ? 0x2u : 0x3u, 2);
        from = 1;
    }
    send_ac(block, vlc_zigzag_order, from, [bs](int run, int level) { put_pair_mpeg1_lookup(bs, run, level); });
    put(bs, vlc::end_of_block_0);
}

void send_intra_blocks_with(const CoefficientCoding &cc, Bitstream *bs, int16_t *const blocks[8],
                            const uint32_t *scan) {
    int16_t *pred = cc.dc_predictors;
    int count = cc.block_count == 8 ? 8 : 6;
    if (cc.mpeg2) {
        for (int b = 0; b < count; ++b) {
            if (b < 4)
                send_dc_luma(blocks[b], &pred[0], bs);
            else
                send_dc_chroma(blocks[b], &pred[1 + (b & 1)], bs);
            if (cc.intra_vlc_format == 1)
                send_intra_ac_b15(blocks[b], scan, bs);
            else
                send_intra_ac_b14(blocks[b], scan, bs);
        }
        return;
    }
    // MPEG-1 has 4:2:0 only and the zigzag order only; the chrominance AC loop covers the
    // whole block so that nothing the encoder reconstructs goes unsent.
    for (int b = 0; b < 4; ++b) send_intra_luma_mpeg1(bs, blocks[b], &pred[0]);
    for (int b = 4; b < 6; ++b) {
        send_dc_chroma(blocks[b], &pred[1 + (b & 1)], bs);
        send_ac(blocks[b], vlc_zigzag_order, 1, [bs](int run, int level) { send_run_level_mpeg1(run, level, bs); });
        put(bs, vlc::end_of_block_0);
    }
}

void send_nonintra_blocks_with(const CoefficientCoding &cc, Bitstream *bs, int16_t *const blocks[8],
                               const uint32_t *scan, const int32_t coded[8]) {
    int count = cc.mpeg2 ? (cc.block_count == 8 ? 8 : 6) : 6;
    for (int b = 0; b < count; ++b) {
        if (!coded[b]) continue;
        if (cc.mpeg2)
            send_nonintra_block_mpeg2(blocks[b], scan, bs);
        else
            send_nonintra_block_mpeg1(bs, blocks[b]);
    }
}

namespace {
CoefficientCoding coding_of(EncoderContext *context) {
    CoefficientCoding cc{};
    cc.mpeg2 = mpeg2_flag;
    cc.block_count = blocks_per_macroblock;
    const PictureCodingExtensionParams *pce = context->sequence->picture_coding_extension;
    cc.intra_vlc_format = pce && pce->intra_vlc_format == 1 ? 1 : 0;
    cc.dc_predictors = context->internals->dc_predictors;
    return cc;
}
}  // namespace

void send_intra_blocks(EncoderContext *context, Bitstream *bs, int16_t *const blocks[8], const uint32_t *scan) {
    send_intra_blocks_with(coding_of(context), bs, blocks, scan);
}

void send_nonintra_blocks(EncoderContext *context, Bitstream *bs, int16_t *const blocks[8], const uint32_t *scan,
                          const int32_t coded[8]) {
    send_nonintra_blocks_with(coding_of(context), bs, blocks, scan, coded);
}
