// Code tables and the DCT coefficient writers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "config/encoder_context.h"
#include "encoder/vlc.h"
#include "foundation/cpu.h"
#include "syntax_test_util.h"

using syntax_test::B;
using syntax_test::CaptureWriter;

namespace {

struct Entry {
    uint32_t code;
    uint32_t length;
    int id;
};

std::string bits_of(uint32_t code, uint32_t length) {
    std::string s;
    for (uint32_t i = length; i-- > 0;) s += ((code >> i) & 1) ? '1' : '0';
    return s;
}

// No code is a prefix of another (or equal to it).
void expect_prefix_free(const std::vector<Entry> &t, const char *name) {
    for (size_t i = 0; i < t.size(); ++i)
        for (size_t j = 0; j < t.size(); ++j) {
            if (i == j) continue;
            const Entry &a = t[i], &b = t[j];
            if (a.length > b.length) continue;
            EXPECT_NE(b.code >> (b.length - a.length), a.code)
                << name << ": " << bits_of(a.code, a.length) << " (id " << a.id << ") is a prefix of "
                << bits_of(b.code, b.length) << " (id " << b.id << ")";
        }
}

// Sum of 2^-length, scaled by 2^28.
uint64_t kraft(const std::vector<Entry> &t) {
    uint64_t s = 0;
    for (const Entry &e : t) s += uint64_t(1) << (28 - e.length);
    return s;
}
constexpr uint64_t kOne = uint64_t(1) << 28;

// Decodes one code of the table from a bit string at *pos.
int decode(const std::vector<Entry> &t, const std::string &bits, size_t *pos) {
    for (const Entry &e : t) {
        if (*pos + e.length > bits.size()) continue;
        if (bits.compare(*pos, e.length, bits_of(e.code, e.length)) == 0) {
            *pos += e.length;
            return e.id;
        }
    }
    return -1;
}

std::vector<Entry> from(const VlcCode *codes, int first, int count) {
    std::vector<Entry> t;
    for (int i = first; i < first + count; ++i) t.push_back({codes[i].code, codes[i].length, i});
    return t;
}

// Coefficient table in the "next coefficient" context: every pair with its sign bit,
// the end of block and the escape. Ids: run * 100 + level, negative level for sign 1.
std::vector<Entry> coefficient_table(int table) {
    std::vector<Entry> t;
    const RunLevelCode *rows = table == 0 ? vlc::dct_coefficients_0 : vlc::dct_coefficients_1;
    int n = table == 0 ? vlc::dct_coefficients_0_count : vlc::dct_coefficients_1_count;
    for (int i = 0; i < n; ++i) {
        const RunLevelCode &r = rows[i];
        t.push_back({uint32_t(r.code) << 1, r.length + 1u, r.run * 100 + r.level});
        t.push_back({(uint32_t(r.code) << 1) | 1, r.length + 1u, -(r.run * 100 + r.level)});
    }
    const VlcCode eob = table == 0 ? vlc::end_of_block_0 : vlc::end_of_block_1;
    t.push_back({eob.code, eob.length, 9999});
    t.push_back({vlc::coefficient_escape.code, vlc::coefficient_escape.length, 8888});
    return t;
}

}  // namespace

TEST(CodeTables, ArePrefixFreeAndCompleteWhereTheSyntaxIs) {
    // Address increment with escape and stuffing.
    std::vector<Entry> mba = from(vlc::macroblock_address_increment, 1, 33);
    mba.push_back({vlc::macroblock_escape.code, vlc::macroblock_escape.length, 100});
    mba.push_back({vlc::macroblock_stuffing.code, vlc::macroblock_stuffing.length, 101});
    expect_prefix_free(mba, "address increment");
    std::vector<Entry> cbp = from(vlc::coded_block_pattern, 0, 64);
    expect_prefix_free(cbp, "coded block pattern");
    std::vector<Entry> dcl = from(vlc::dc_size_luminance, 0, 12);
    std::vector<Entry> dcc = from(vlc::dc_size_chrominance, 0, 12);
    expect_prefix_free(dcl, "dc luminance");
    expect_prefix_free(dcc, "dc chrominance");
    EXPECT_EQ(kraft(dcl), kOne);
    EXPECT_EQ(kraft(dcc), kOne);
    std::vector<Entry> mv;
    mv.push_back({1, 1, 0});
    for (int m = 1; m <= 16; ++m) {
        mv.push_back({vlc::motion_code[m].code << 1, vlc::motion_code[m].length + 1u, m});
        mv.push_back({(vlc::motion_code[m].code << 1) | 1, vlc::motion_code[m].length + 1u, -m});
    }
    expect_prefix_free(mv, "motion code");
    // 0000 0010 and 0000 0001 / 0000 0000 prefixes are unused: 1 - 3/256 ... of the space.
    EXPECT_EQ(kraft(mv), kOne - (kOne >> 8) * 3);
    // The coded block pattern uses every codeword except the all-zero nine bits.
    EXPECT_EQ(kraft(cbp), kOne - (kOne >> 9));
    std::vector<Entry> p, bt;
    for (int i = 0; i < 7; ++i) p.push_back({vlc::macroblock_type_p[i].code.code, vlc::macroblock_type_p[i].code.length, i});
    for (int i = 0; i < 11; ++i) bt.push_back({vlc::macroblock_type_b[i].code.code, vlc::macroblock_type_b[i].code.length, i});
    expect_prefix_free(p, "macroblock_type P");
    expect_prefix_free(bt, "macroblock_type B");
    // Coefficient tables: every code below the forbidden 0000 0000 0000 prefix is used
    // in table zero; table one leaves six 12-bit codes (0000 0001 xxxx) and four 13-bit
    // codes (0000 0000 1100 x, 1101 0, 1011 1) unused, the places of table zero's codes
    // that it moved to shorter ones.
    std::vector<Entry> t0 = coefficient_table(0), t1 = coefficient_table(1);
    expect_prefix_free(t0, "coefficients 0");
    expect_prefix_free(t1, "coefficients 1");
    EXPECT_EQ(vlc::dct_coefficients_0_count, 111);
    EXPECT_EQ(vlc::dct_coefficients_1_count, 111);
    EXPECT_EQ(kraft(t0), kOne - (kOne >> 12));
    EXPECT_EQ(kraft(t1), kOne - (kOne >> 12) - 6 * (kOne >> 12) - 4 * (kOne >> 13));
}

TEST(CodeTables, CoverageMatchesTheLargestLevelOfEachRun) {
    for (int table = 0; table < 2; ++table) {
        std::map<int, int> max_level;
        const RunLevelCode *rows = table == 0 ? vlc::dct_coefficients_0 : vlc::dct_coefficients_1;
        int n = table == 0 ? vlc::dct_coefficients_0_count : vlc::dct_coefficients_1_count;
        std::map<std::pair<int, int>, int> seen;
        for (int i = 0; i < n; ++i) {
            max_level[rows[i].run] = std::max(max_level[rows[i].run], int(rows[i].level));
            EXPECT_EQ(++seen[std::make_pair(int(rows[i].run), int(rows[i].level))], 1);
        }
        for (int run = 0; run < 32; ++run) {
            EXPECT_EQ(max_level[run], vlc::max_level_for_run(run)) << run;
            // every level up to the largest has a code
            for (int l = 1; l <= vlc::max_level_for_run(run); ++l) EXPECT_EQ(seen[std::make_pair(run, l)], 1);
        }
    }
    EXPECT_EQ(vlc::max_level_for_run(32), 0);
    // Table layouts: escape and end of block in the unused level-0 slots.
    EXPECT_EQ(vlc::table_b14[0][0].length, 6);
    EXPECT_EQ(vlc::table_b14[1][0].code, 2u);
}

TEST(CodeTables, EveryCodeRoundTripsThroughWriterAndReader) {
    // Coefficient pairs, both tables, both signs, through the writers' pair coder.
    for (int table = 0; table < 2; ++table) {
        std::vector<Entry> t = coefficient_table(table);
        CaptureWriter w;
        std::vector<int> ids;
        for (int run = 0; run < 32; ++run)
            for (int level = 1; level <= vlc::max_level_for_run(run); ++level)
                for (int sign : {1, -1}) {
                    vlc::CodedPair c = vlc::run_level_code_mpeg2(run, sign * level, table);
                    bitstream_put_bits(&w.bs, c.code, c.length);
                    ids.push_back(sign * (run * 100 + level));
                }
        std::string bits = w.bits();
        size_t pos = 0;
        for (int id : ids) ASSERT_EQ(decode(t, bits, &pos), id) << "table " << table;
        EXPECT_EQ(pos, bits.size());
    }
    // Address increments through the writer (escapes included).
    {
        std::vector<Entry> mba = from(vlc::macroblock_address_increment, 1, 33);
        mba.push_back({vlc::macroblock_escape.code, vlc::macroblock_escape.length, 100});
        CaptureWriter w;
        for (int inc = 1; inc <= 33; ++inc)
            bitstream_put_bits(&w.bs, vlc::macroblock_address_increment[inc].code,
                               vlc::macroblock_address_increment[inc].length);
        std::string bits = w.bits();
        size_t pos = 0;
        for (int inc = 1; inc <= 33; ++inc) ASSERT_EQ(decode(mba, bits, &pos), inc);
    }
}

TEST(CodeTables, MacroblockTypeRowsCarryTheStandardFlags) {
    // (code, quant, forward, backward, pattern, intra)
    EXPECT_EQ(B("1"), bits_of(vlc::macroblock_type_i[0].code.code, vlc::macroblock_type_i[0].code.length));
    EXPECT_EQ(B("01"), bits_of(vlc::macroblock_type_i[1].code.code, vlc::macroblock_type_i[1].code.length));
    const auto &b_intra_quant = vlc::macroblock_type_b[10];
    EXPECT_EQ(bits_of(b_intra_quant.code.code, b_intra_quant.code.length), "000001");
    EXPECT_TRUE(b_intra_quant.intra && b_intra_quant.quant);
    const auto &b_interp = vlc::macroblock_type_b[0];
    EXPECT_EQ(bits_of(b_interp.code.code, b_interp.code.length), "10");
    EXPECT_TRUE(b_interp.forward && b_interp.backward && !b_interp.pattern);
}

TEST(CoefficientWriters, WriteTheDocumentedBits) {
    struct Case {
        const char *name;
        int mpeg2;
        std::vector<std::pair<int, int>> levels;  // (raster position, level)
        int kind;  // 0 non-intra, 1 intra AC table zero, 2 intra AC table one
        std::string expected;
    };
    const Case cases[] = {
        {"non-intra +1 at DC: first-coefficient code", 1, {{0, 1}}, 0, B("10 10")},
        {"non-intra -1 at DC", 1, {{0, -1}}, 0, B("11 10")},
        {"non-intra +1 at scan 1", 1, {{1, 1}}, 0, B("0110 10")},
        {"non-intra +2 at DC uses the ordinary code", 1, {{0, 2}}, 0, B("0100 0 10")},
        {"intra AC +1 at scan 1 is 11s", 1, {{1, 1}}, 1, B("110 10")},
        {"intra table one ends with 0110", 1, {{1, 1}}, 2, B("100 0110")},
        {"intra, no AC: end of block only", 1, {}, 1, B("10")},
        // scan position 40 of the zigzag is raster 29: run 40
        {"MPEG-2 escape run 40 level +3", 1, {{29, 3}}, 0, B("0000 01 101000 0000 0000 0011 10")},
        {"MPEG-1 escape run 40 level +3", 0, {{29, 3}}, 0, B("0000 01 101000 0000 0011 10")},
        {"MPEG-1 escape level +128", 0, {{1, 1}, {8, 128}}, 0, B("011 0 0000 01 000000 0000 0000 1000 0000 10")},
        {"MPEG-1 escape level -128", 0, {{1, 1}, {8, -128}}, 0, B("011 0 0000 01 000000 1000 0000 1000 0000 10")},
        {"MPEG-2 escape level -2047", 1, {{1, 1}, {8, -2047}}, 0, B("011 0 0000 01 000000 1000 0000 0001 10")},
    };
    for (const Case &c : cases) {
        int16_t block[64] = {};
        for (auto [pos, level] : c.levels) block[pos] = int16_t(level);
        CaptureWriter w;
        if (c.kind == 0) {
            if (c.mpeg2)
                send_nonintra_block_mpeg2(block, vlc_zigzag_order, &w.bs);
            else
                send_nonintra_block_mpeg1(&w.bs, block);
        } else if (c.kind == 1) {
            send_intra_ac_b14(block, vlc_zigzag_order, &w.bs);
        } else {
            send_intra_ac_b15(block, vlc_zigzag_order, &w.bs);
        }
        EXPECT_EQ(w.bits(), c.expected) << c.name;
    }
}

// Every run and signed level through the block writers gives the pair's code: each code of both
// tables, the escapes just past the largest level of every run, long runs and large levels.
TEST(CoefficientWriters, EveryRunAndLevelGivesItsPairCode) {
    std::vector<int> magnitudes = {63, 64, 65, 127, 128, 255, 2047};
    for (int a = 1; a <= 42; ++a) magnitudes.push_back(a);
    for (int kind = 0; kind < 3; ++kind)
        for (int run = 0; run <= 62; ++run)
            for (int a : magnitudes)
                for (int sign : {1, -1}) {
                    const int level = sign * a;
                    int16_t block[64] = {};
                    std::string expected;
                    const int table = kind == 2 ? 1 : 0;
                    if (kind == 0) {  // a leading ordinary pair, so that the first-coefficient code stays out
                        block[vlc_zigzag_order[0]] = 3;
                        const vlc::CodedPair first = vlc::run_level_code_mpeg2(0, 3, 0);
                        expected += bits_of(first.code, first.length);
                    }
                    block[vlc_zigzag_order[1 + run]] = int16_t(level);
                    const vlc::CodedPair c = vlc::run_level_code_mpeg2(run, level, table);
                    expected += bits_of(c.code, c.length);
                    expected += table ? B("0110") : B("10");
                    CaptureWriter w;
                    if (kind == 0)
                        send_nonintra_block_mpeg2(block, vlc_zigzag_order, &w.bs);
                    else if (kind == 1)
                        send_intra_ac_b14(block, vlc_zigzag_order, &w.bs);
                    else
                        send_intra_ac_b15(block, vlc_zigzag_order, &w.bs);
                    ASSERT_EQ(w.bits(), expected) << "kind " << kind << " run " << run << " level " << level;
                }
}

TEST(CoefficientWriters, DcDifferentials) {
    struct Case {
        int predictor, value;
        bool luma;
        std::string expected;
    };
    const Case cases[] = {
        {128, 127, true, B("00 0")},
        {0, 255, true, B("1111110 11111111")},
        {128, 128, true, B("100")},
        {128, 128, false, B("00")},
        {100, 97, false, B("10 00")},       // -3: size 2, bits 3 - 3 = 00
        {1024, 3071, true, B("111111111 11111111111")},  // +2047: size 11
        {1024, -1023, false, B("1111111111 00000000000")},  // -2047: size 11, bits 0
    };
    for (const Case &c : cases) {
        int16_t block[64] = {};
        block[0] = int16_t(c.value);
        int16_t pred = int16_t(c.predictor);
        CaptureWriter w;
        if (c.luma)
            send_dc_luma(block, &pred, &w.bs);
        else
            send_dc_chroma(block, &pred, &w.bs);
        EXPECT_EQ(w.bits(), B(c.expected)) << c.predictor << " -> " << c.value;
        EXPECT_EQ(pred, block[0]);
    }
}

TEST(CoefficientWriters, Mpeg1LookupTableEqualsTheRule) {
    init_run_level_table();
    for (int level = -255; level <= 255; ++level) {
        if (level == 0) continue;
        for (int run = 0; run < 64; ++run) {
            VlcCode e = run_level_table_entry(level, run);
            vlc::CodedPair c = vlc::run_level_code_mpeg1(run, level);
            ASSERT_EQ(e.code, c.code) << level << "/" << run;
            ASSERT_EQ(e.length, c.length);
            if (run >= 32 || std::abs(level) > vlc::max_level_for_run(run)) {
                EXPECT_EQ(e.length, std::abs(level) < 128 ? 20u : 28u);
            }
        }
    }
    free_run_level_table();
    free_run_level_table();  // a second free is harmless
}

TEST(CoefficientWriters, IntraMacroblockOrderAndPredictors) {
    // 4:2:2 MPEG-2: eight blocks, chrominance Cb Cr Cb Cr with carried predictors.
    int16_t blocks[8][64] = {};
    const int16_t dc[8] = {130, 130, 126, 126, 129, 127, 131, 127};
    for (int b = 0; b < 8; ++b) blocks[b][0] = dc[b];
    int16_t *ptr[8];
    for (int b = 0; b < 8; ++b) ptr[b] = blocks[b];
    int16_t pred[3] = {128, 128, 128};
    CoefficientCoding cc{1, 0, 8, pred};
    CaptureWriter w;
    send_intra_blocks_with(cc, &w.bs, ptr, vlc_zigzag_order);
    // luma: +2 (01 10), 0 (100), -4 (101 011), 0 (100); chroma Cb +1 (01 1), Cr -1 (01 0),
    // Cb +2 (10 10), Cr 0 (00); each block followed by end of block 10.
    std::string expected = B("01 10 10  100 10  101 011 10  100 10  01 1 10  01 0 10  10 10 10  00 10");
    EXPECT_EQ(w.bits(), expected);
    EXPECT_EQ(pred[0], 126);
    EXPECT_EQ(pred[1], 131);
    EXPECT_EQ(pred[2], 127);
}

TEST(CoefficientWriters, Mpeg1ChromaUsesZigzagToTheLastPosition) {
    // A coefficient at the last zigzag position, passed with an alternate-order table:
    // MPEG-1 knows only the zigzag order and must still send it.
    int16_t blocks[6][64] = {};
    for (auto &b : blocks) b[0] = 128;
    blocks[4][63] = 1;
    int16_t *ptr[8] = {blocks[0], blocks[1], blocks[2], blocks[3], blocks[4], blocks[5], nullptr, nullptr};
    uint32_t reversed[64];
    for (int i = 0; i < 64; ++i) reversed[i] = uint32_t(63 - i);
    reversed[0] = 0;
    int16_t pred[3] = {128, 128, 128};
    CoefficientCoding cc{0, 0, 6, pred};
    CaptureWriter a, b;
    send_intra_blocks_with(cc, &a.bs, ptr, reversed);
    pred[0] = pred[1] = pred[2] = 128;
    send_intra_blocks_with(cc, &b.bs, ptr, vlc_zigzag_order);
    EXPECT_EQ(a.bits(), b.bits());
    // the Cb block: DC 00, escape run 62 level 1 (0000 01 111110 00000001), end of block
    EXPECT_NE(a.bits().find(B("00 0000 01 111110 00000001 10")), std::string::npos);
}

// The block writers visit only the nonzero scan positions and keep the writer's state in
// registers; they must write what the plain loop over all 64 positions writes, through
// flushes and buffer growth, for every scan order and for levels that need escapes.
namespace {

void plain_block(const int16_t *block, const uint32_t *scan, int kind, Bitstream *bs) {
    int from = kind == 0 ? 0 : 1;
    if (kind == 0 && (block[scan[0]] == 1 || block[scan[0]] == -1)) {
        bitstream_put_bits(bs, block[scan[0]] == 1 ? 0x2u : 0x3u, 2);
        from = 1;
    }
    int run = 0;
    for (int i = from; i < 64; ++i) {
        const int level = block[scan[i]];
        if (level == 0) {
            ++run;
            continue;
        }
        const vlc::CodedPair c = vlc::run_level_code_mpeg2(run, level, kind == 2 ? 1 : 0);
        bitstream_put_bits(bs, c.code, c.length);
        run = 0;
    }
    const VlcCode eob = kind == 2 ? vlc::end_of_block_1 : vlc::end_of_block_0;
    bitstream_put_bits(bs, eob.code, eob.length);
}

}  // namespace

namespace {
// Lowers the SIMD allowed for the coefficient writers while alive.
struct SimdLimit {
    uint32_t old;
    explicit SimdLimit(uint32_t limit) : old(cpu_limit_simd(limit)) { choose_coefficient_writer_forms(); }
    ~SimdLimit() {
        cpu_limit_simd(old);
        choose_coefficient_writer_forms();
    }
};
}  // namespace

// Both forms of the scan mask (the byte shuffles where AVX2 is allowed, the rank loop without).
class CoefficientWriterForms : public ::testing::TestWithParam<uint32_t> {};

TEST_P(CoefficientWriterForms, BlockWritersEqualThePlainLoop) {
    const SimdLimit limit(GetParam());
    uint32_t scans[2][64];
    const uint32_t *const orders[4] = {zigzag_scan_table, alternate_scan_table, scans[0], scans[1]};
    for (int i = 0; i < 64; ++i) scans[0][i] = vlc_zigzag_order[i];
    uint32_t state = 12345;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    for (int i = 0; i < 64; ++i) scans[1][i] = uint32_t(i);
    for (int i = 63; i > 0; --i) std::swap(scans[1][i], scans[1][next() % uint32_t(i + 1)]);
    for (int hold = 0; hold < 2; ++hold)
        for (int s = 0; s < 4; ++s)
            for (int kind = 0; kind < 3; ++kind) {
                const uint32_t *scan = orders[s];
                CaptureWriter fast(kBitstreamMinCapacity), plain(kBitstreamMinCapacity);
                bitstream_hold_flushes(&fast.bs, hold);
                bitstream_hold_flushes(&plain.bs, hold);
                for (int n = 0; n < 3000; ++n) {
                    int16_t block[64] = {};
                    const int shape = n % 5;
                    const int density = shape == 0 ? 64 : (shape == 1 ? 12 : 3);
                    const int range = shape == 3 ? 4000 : (shape == 4 ? 32767 : (n % 2 ? 3 : 40));
                    for (int k = 0; k < 64; ++k)
                        if (int(next() % 64) < density)
                            block[k] = int16_t(int(next() % uint32_t(2 * range + 1)) - range);
                    if (shape == 4 && n % 10 == 4) block[scan[0]] = int16_t(n % 20 == 4 ? 1 : -1);
                    if (n % 7 == 0) block[scan[63]] = -32768;
                    if (kind == 0)
                        send_nonintra_block_mpeg2(block, scan, &fast.bs);
                    else if (kind == 1)
                        send_intra_ac_b14(block, scan, &fast.bs);
                    else
                        send_intra_ac_b15(block, scan, &fast.bs);
                    plain_block(block, scan, kind, &plain.bs);
                    ASSERT_EQ(fast.bs.bit_count, plain.bs.bit_count) << "block " << n;
                }
                EXPECT_EQ(fast.finish(), plain.finish()) << "hold " << hold << " scan " << s << " kind " << kind;
            }
}

INSTANTIATE_TEST_SUITE_P(Simd, CoefficientWriterForms, ::testing::Values(~0u, uint32_t(CPU_SIMD_SSE2)),
                         [](const ::testing::TestParamInfo<uint32_t>& i) {
                             return i.param == ~0u ? std::string("AllForms") : std::string("NoAvx2");
                         });

TEST(CoefficientWriters, BlockWriterLeavesAFailedFlushAsThePlainWriterDoes) {
    CaptureWriter fast(kBitstreamMinCapacity), plain(kBitstreamMinCapacity);
    fast.accept = plain.accept = 0;
    int16_t block[64];
    for (int k = 0; k < 64; ++k) block[k] = int16_t((k * 37) % 11 - 5);
    int thrown_fast = -1, thrown_plain = -1;
    for (int n = 0; n < 2000 && thrown_fast < 0; ++n) {
        try {
            send_nonintra_block_mpeg2(block, zigzag_scan_table, &fast.bs);
        } catch (...) {
            thrown_fast = n;
        }
    }
    for (int n = 0; n < 2000 && thrown_plain < 0; ++n) {
        try {
            plain_block(block, zigzag_scan_table, 0, &plain.bs);
        } catch (...) {
            thrown_plain = n;
        }
    }
    ASSERT_GE(thrown_fast, 0);
    EXPECT_EQ(thrown_fast, thrown_plain);
    EXPECT_EQ(fast.bs.word_index, plain.bs.word_index);
    EXPECT_EQ(fast.bs.free_bits, plain.bs.free_bits);
    EXPECT_EQ(fast.bs.bit_count, plain.bs.bit_count);
    // Every word written so far, the partial one included (the rest of the buffer is unused).
    EXPECT_EQ(0, std::memcmp(fast.bs.buffer, plain.bs.buffer, (fast.bs.word_index + 1) * sizeof(uint32_t)));
}
