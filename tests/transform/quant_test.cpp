// InitDCT's slot table and the quantisers' fixed cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/cpu.h"
#include "foundation/messages.h"

#include "transform/dct_internal.h"
#include "transform/quant_internal.h"
#include "transform/transform.h"
#include "transform_test_util.h"

using ttest::Block;

namespace {

// Pins down two things: which functions and tables InitDCT installs in transform_slots for each
// mode, and the exact levels the quantisers and inverse quantisers give for worked inputs. Tests
// of the plain forms pass the matrix itself, while the MMX and SSE2 quantisers read global
// reciprocal tables, so InitDCT or init_quant_reciprocals has to run before them. Those tables,
// the slots and max_quant_index are shared by all tests; the fixtures put max_quant_index back to
// 64, and QuantTest rebuilds the tables before each test. The last groups capture InitDCT's
// messages and try zero matrices, null matrices and a CPU limited to no SIMD.
uint16_t kIntra[64] = {8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37,
                       19, 22, 26, 27, 29, 34, 34, 38, 22, 22, 26, 27, 29, 34, 37, 40,
                       22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32, 35, 40, 48, 58,
                       26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83};
uint16_t kFlat[64];

// Fills kFlat during static initialisation, before main runs a test; until then the array is all
// zero.
struct FlatInit {
    FlatInit() { std::fill(kFlat, kFlat + 64, 16); }
} flat_init;

// The form a slot holds, with accelerated forms named by the reference they replace.
template <typename Fn>
bool holds(Fn slot, Fn ref, Fn fast) {
    // The reference is accepted even where an accelerated partner exists, so a slot that stays on
    // the plain form passes too; a third function fails.
    return slot == ref || slot == fast;
}

class InitDctTest : public ::testing::Test {
  protected:
    // The index limit is a global, so a changed value would carry over into the next test; 64
    // covers the whole block.
    void TearDown() override { max_quant_index = 64; }
};

TEST_F(InitDctTest, SlotTablePerMode) {
    // The first three fields are inputs to InitDCT and the rest is what it must install. Only
    // reference forms are listed; the lambdas below derive the accelerated partner for the CPU at
    // hand.
    struct Row {
        int mode, mpeg, compat;
        dct_fn fdct_ref, idct_ref;
        quant_intra_fn qi_ref;
        quant_nonintra_fn qn_ref;
        iquant_intra_fn ii_ref;
        iquant_nonintra_fn in_ref;
        prequant_intra_fn pq_ref;
        bool reciprocal_tables;
        distortion_intra_fn di;
    };
    // In mode 0 the compat value decides between the transforms: 255 gives the integer pair, 0 the
    // floating-point pair. Mode 4 is a mixture: with MPEG-2 its non-intra inverse quantiser is
    // still the MMX one, and with MPEG-1 only the intra prequantiser is an SSE2 form. Mode 7
    // expects the same set as mode 1, and an mpeg value of 3 expects the MPEG-1 quantisers, as
    // only 2 selects those of MPEG-2.
    const Row rows[] = {
        {0, 2, 255, fdct_int, idct_int, quant_intra_mpeg2, quant_nonintra_mpeg2, iquant_intra_mpeg2,
         iquant_nonintra_mpeg2, prequant_intra, false, distortion_intra_c},
        {0, 2, 0, fdct_float, idct_float, quant_intra_mpeg2, quant_nonintra_mpeg2,
         iquant_intra_mpeg2, iquant_nonintra_mpeg2, prequant_intra, false, distortion_intra_c},
        {0, 1, 255, fdct_int, idct_int, quant_intra_mpeg1, quant_nonintra_mpeg1, iquant_intra_mpeg1,
         iquant_nonintra_mpeg1, prequant_intra, false, distortion_intra_c},
        {1, 2, 255, fdct_ipp_c, idct_ipp_c, quant_intra_mpeg2_mmx_c, quant_nonintra_mpeg2_mmx_c,
         iquant_intra_mpeg2_mmx_c, iquant_nonintra_mpeg2_mmx_c, prequant_intra, true,
         distortion_intra_mmx},
        {2, 1, 0, fdct_ipp_c, idct_ipp_c, quant_intra_mpeg1_mmx_c, quant_nonintra_mpeg1_mmx_c,
         iquant_intra_mpeg1_mmx_c, iquant_nonintra_mpeg1_mmx_c, prequant_intra, true,
         distortion_intra_mmx},
        {3, 2, 255, fdct_3dnow, idct_mmx, quant_intra_mpeg2_mmx_c, quant_nonintra_mpeg2_mmx_c,
         iquant_intra_mpeg2_mmx_c, iquant_nonintra_mpeg2_mmx_c, prequant_intra, true,
         distortion_intra_mmx},
        {4, 2, 255, fdct_ipp_c, idct_ipp_c, quant_intra_mpeg2_sse2_c, quant_nonintra_mpeg2_sse2_c,
         iquant_intra_mpeg2_sse2_c, iquant_nonintra_mpeg2_mmx_c, prequant_intra_sse2_c, true,
         distortion_intra_mmx},
        {4, 1, 255, fdct_ipp_c, idct_ipp_c, quant_intra_mpeg1_mmx_c, quant_nonintra_mpeg1_mmx_c,
         iquant_intra_mpeg1_mmx_c, iquant_nonintra_mpeg1_mmx_c, prequant_intra_sse2_c, true,
         distortion_intra_mmx},
        {7, 2, 255, fdct_ipp_c, idct_ipp_c, quant_intra_mpeg2_mmx_c, quant_nonintra_mpeg2_mmx_c,
         iquant_intra_mpeg2_mmx_c, iquant_nonintra_mpeg2_mmx_c, prequant_intra, true,
         distortion_intra_mmx},
        {1, 3, 255, fdct_ipp_c, idct_ipp_c, quant_intra_mpeg1_mmx_c, quant_nonintra_mpeg1_mmx_c,
         iquant_intra_mpeg1_mmx_c, iquant_nonintra_mpeg1_mmx_c, prequant_intra, true,
         distortion_intra_mmx},
    };
    // Accelerated partners of the references above.
    auto fast_of_dct = [](dct_fn f) -> dct_fn {
        // The ipp and float transforms have an SSE2 form to fall back on, but the integer pair has
        // AVX2 forms only. Without AVX2 the integer pair reaches the last return, which leaves the
        // reference as the one accepted answer.
        if (f == fdct_ipp_c) return cpu_has_avx2() ? fdct_ipp_avx2 : fdct_ipp_sse2;
        if (f == idct_ipp_c) return cpu_has_avx2() ? idct_ipp_avx2 : idct_ipp_sse2;
        if (f == fdct_3dnow) return fdct_3dnow_sse2;
        if (f == fdct_int && cpu_has_avx2()) return fdct_int_avx2;
        if (f == idct_int && cpu_has_avx2()) return idct_int_avx2;
        if (f == fdct_float) return cpu_has_avx2() ? fdct_float_avx2 : fdct_float_sse2;
        if (f == idct_float) return cpu_has_avx2() ? idct_float_avx2 : idct_float_sse2;
        if (f == idct_mmx) return idct_mmx_sse2;
        return f;
    };
    auto fast_qi = [](quant_intra_fn f) -> quant_intra_fn {
        if (f == quant_intra_mpeg1 && cpu_has_avx2()) return quant_intra_mpeg1_avx2;
        if (f == quant_intra_mpeg2 && cpu_has_avx2()) return quant_intra_mpeg2_avx2;
        // The MMX and SSE2 partners carry no CPU condition here, unlike the AVX2 ones above; holds
        // still accepts the reference if they are not installed.
        if (f == quant_intra_mpeg1_mmx_c) return quant_intra_mpeg1_mmx;
        if (f == quant_intra_mpeg2_mmx_c) return quant_intra_mpeg2_mmx;
        if (f == quant_intra_mpeg2_sse2_c) return quant_intra_mpeg2_sse2;
        return f;
    };
    auto fast_qn = [](quant_nonintra_fn f) -> quant_nonintra_fn {
        if (f == quant_nonintra_mpeg1 && cpu_has_avx2()) return quant_nonintra_mpeg1_avx2;
        if (f == quant_nonintra_mpeg2 && cpu_has_avx2()) return quant_nonintra_mpeg2_avx2;
        if (f == quant_nonintra_mpeg1_mmx_c) return quant_nonintra_mpeg1_mmx;
        if (f == quant_nonintra_mpeg2_mmx_c) return quant_nonintra_mpeg2_mmx;
        if (f == quant_nonintra_mpeg2_sse2_c) return quant_nonintra_mpeg2_sse2;
        return f;
    };
    auto fast_ii = [](iquant_intra_fn f) -> iquant_intra_fn {
        if (f == iquant_intra_mpeg1_mmx_c) return iquant_intra_mpeg1_mmx;
        if (f == iquant_intra_mpeg2_mmx_c) return iquant_intra_mpeg2_mmx;
        if (f == iquant_intra_mpeg2_sse2_c) return iquant_intra_mpeg2_sse2;
        return f;
    };
    auto fast_in = [](iquant_nonintra_fn f) -> iquant_nonintra_fn {
        if (f == iquant_nonintra_mpeg1_mmx_c) return iquant_nonintra_mpeg1_mmx;
        if (f == iquant_nonintra_mpeg2_mmx_c) return iquant_nonintra_mpeg2_mmx;
        return f;
    };
    for (const Row &r : rows) {
        // A different mode first: nothing of it may stay behind.
        InitDCT(r.mode == 3 ? 0 : 3, r.mpeg == 2 ? 1 : 2, 1, kFlat, kIntra, r.compat ^ 1);
        // The call before this one differs in every argument: mode, MPEG version, q_scale_type,
        // the two matrices swapped, and the lowest compat bit flipped (255 becomes 254). A matrix
        // pointer left over from it would therefore fail the last checks of the loop.
        InitDCT(r.mode, r.mpeg, 0, kIntra, kFlat, r.compat);
        const TransformSlots &s = transform_slots;
        SCOPED_TRACE(::testing::Message() << "mode " << r.mode << " mpeg " << r.mpeg);
        EXPECT_TRUE(holds(s.fdct_func, r.fdct_ref, fast_of_dct(r.fdct_ref)));
        EXPECT_TRUE(holds(s.idct_func, r.idct_ref, fast_of_dct(r.idct_ref)));
        EXPECT_TRUE(holds(s.quant_intra_func, r.qi_ref, fast_qi(r.qi_ref)));
        EXPECT_TRUE(holds(s.quant_nonintra_func, r.qn_ref, fast_qn(r.qn_ref)));
        EXPECT_TRUE(holds(s.iquant_intra_func, r.ii_ref, fast_ii(r.ii_ref)));
        EXPECT_TRUE(holds(s.iquant_nonintra_func, r.in_ref, fast_in(r.in_ref)));
        // The SSE2 prequantiser rounds differently from the plain one, so its reference pairs with
        // the SSE2 form even on an AVX2 machine. The plain reference pairs with the AVX2 form.
        EXPECT_TRUE(holds(s.prequant_intra_func, r.pq_ref,
                          r.pq_ref == prequant_intra_sse2_c ? prequant_intra_sse2
                          : cpu_has_avx2()                  ? prequant_intra_avx2
                                                            : r.pq_ref));
        EXPECT_TRUE(holds(s.prequant_nonintra_func, prequant_nonintra,
                          cpu_has_avx2() ? prequant_nonintra_avx2 : prequant_nonintra));
        // Distortion slots are compared exactly, with no reference accepted in place of the fast
        // form. The non-intra choice follows from the intra one: plain goes with plain, otherwise
        // AVX2 support decides.
        EXPECT_EQ(s.distortion_intra_func, r.di);
        EXPECT_EQ(s.distortion_nonintra_func, r.di == distortion_intra_c ? distortion_nonintra_c
                                              : cpu_has_avx2()            ? distortion_nonintra_mmx_avx2
                                                                          : distortion_nonintra_mmx);
        // These are pointer comparisons. Modes with reciprocal arithmetic must point at the global
        // tables, mode 0 at the caller's matrices.
        EXPECT_EQ(s.quant_intra_table, r.reciprocal_tables ? intra_quant_reciprocals : kIntra);
        EXPECT_EQ(s.quant_nonintra_table, r.reciprocal_tables ? nonintra_quant_reciprocals : kFlat);
        // The slots keep the caller's own pointers and not copies, so a matrix must live as long
        // as the slots are used with it.
        EXPECT_EQ(s.intra_matrix, kIntra);
        EXPECT_EQ(s.nonintra_matrix, kFlat);
    }
}

// Matrix entries are 65536 / W, rounded: 6 gives 10922.67, stored as 10923, and 16 gives 4096. W =
// 1 would give 65536, one more than 16 bits hold, so it is limited to 65535.
TEST_F(InitDctTest, ReciprocalTables) {
    uint16_t m[64];
    std::fill(m, m + 64, 16);
    m[0] = 1;
    m[1] = 2;
    m[2] = 6;
    InitDCT(1, 2, 0, m, m, 255);
    EXPECT_EQ(intra_quant_reciprocals[0], 65535);
    EXPECT_EQ(intra_quant_reciprocals[1], 32768);
    EXPECT_EQ(intra_quant_reciprocals[2], 10923);
    EXPECT_EQ(nonintra_quant_reciprocals[3], 4096);
    // With q_scale_type 0 the scale is twice the code. Code 1 gives 65536 / 2 = 32768, limited to
    // 32767, the signed 16-bit maximum; code 2 gives 65536 / 4 = 16384 and code 3 gives 10923.
    EXPECT_EQ(qscale_reciprocals[1][0], 32767);
    EXPECT_EQ(qscale_reciprocals[2][3], 16384);
    EXPECT_EQ(qscale_reciprocals[3][0], 10923);
    InitDCT(1, 2, 1, m, m, 255);
    EXPECT_EQ(qscale_reciprocals[1][0], 32767);  // quantiser_scale 1, limited
    // With q_scale_type 1, code 31 stands for scale 112, and 65536 / 112 = 585.14 rounds to 585.
    EXPECT_EQ(qscale_reciprocals[31][0], 585);
}

// ---- Quantiser cases ------------------------------------------------------------------------

class QuantTest : public ::testing::Test {
  protected:
    // Both reciprocal tables are built from the flat matrix with q_scale_type 0. A test that uses
    // another matrix or scale type has to call init_quant_reciprocals again before it runs a
    // reciprocal form.
    void SetUp() override {
        std::fill(flat, flat + 64, 16);
        init_quant_reciprocals(0, flat, flat);
    }
    void TearDown() override { max_quant_index = 64; }
    uint16_t flat[64];
    // Tests set just the coefficients they need, as the input starts at zero. The output starts
    // with no defined contents, so it may be read only after a quantiser has written it.
    Block in = ttest::filled(0), out;
};

TEST_F(QuantTest, IntraDcByPrecision) {
    struct Case {
        int16_t f0;
        int dcp;
        int16_t level;
    };
    // The DC divisor is 8 shifted right by the precision: 1020 / 8 = 127.5 becomes 128, and then
    // 255, 510 and 1020. Halves round upwards and not away from zero: (-1020 + 4) >> 3 = -127, (4
    // + 4) >> 3 = 1 and (3 + 4) >> 3 = 0.
    const Case cases[] = {{1020, 0, 128}, {1020, 1, 255}, {1020, 2, 510}, {1020, 3, 1020},
                          {-1020, 0, -127}, {3, 0, 0}, {4, 0, 1}};
    const quant_intra_fn forms[] = {quant_intra_mpeg1, quant_intra_mpeg2, quant_intra_mpeg2_mmx,
                                    quant_intra_mpeg2_sse2, quant_intra_mpeg1_mmx};
    for (const Case &c : cases)
        for (quant_intra_fn f : forms) {
            in[0] = c.f0;
            // The plain forms divide by the matrix and the others multiply by its reciprocal, so
            // each has to be given its own kind of table.
            const uint16_t *table = (f == quant_intra_mpeg1 || f == quant_intra_mpeg2)
                                        ? flat
                                        : intra_quant_reciprocals;
            // Code 5 is passed throughout, yet the expected DC levels depend on the precision
            // alone.
            f(out.v, in.v, table, 5, nullptr, c.dcp, 0);
            EXPECT_EQ(out[0], c.level) << c.f0 << " dcp " << c.dcp;
        }
    Block pre;
    in[0] = 1020;
    prequant_intra(pre.v, in.v, flat, 0);
    EXPECT_EQ(pre[0], 128);
}

TEST_F(QuantTest, IntraAcLevels) {
    // F = +-24, W = 16, code 1 of q_scale_type 0 (q = 2, offset 1): level +-12 everywhere.
    for (int16_t f : {24, -24}) {
        // 24 / 2 is exactly 12, so the rounding offset must not lift it to 13, and the negative
        // input must mirror the positive one.
        in[1] = f;
        quant_intra_mpeg2(out.v, in.v, flat, 1, nullptr, 0, 0);
        EXPECT_EQ(out[1], f / 2);
        quant_intra_mpeg2_mmx(out.v, in.v, intra_quant_reciprocals, 1, nullptr, 0, 0);
        EXPECT_EQ(out[1], f / 2);
    }
}

TEST_F(QuantTest, Mpeg1IntraStoresTheCode) {
    // The input block is zero, as only the write through the pointer matters: the MPEG-1 form
    // stores the code it was given, and the MPEG-2 form must leave the variable alone.
    int32_t code = 0;
    quant_intra_mpeg1(out.v, in.v, flat, 9, &code, 0, 0);
    EXPECT_EQ(code, 9);
    code = 0;
    quant_intra_mpeg2(out.v, in.v, flat, 9, &code, 0, 0);
    EXPECT_EQ(code, 0);
}

TEST_F(QuantTest, NonIntraLevels) {
    // Code 3 means q = 6, and 100 / 6 = 16.67 truncates to 16. Non-intra levels get no rounding
    // offset, and the reciprocal form must agree.
    in[5] = 100;
    quant_nonintra_mpeg1(out.v, in.v, flat, 3, nullptr, 0);
    EXPECT_EQ(out[5], 16);
    quant_nonintra_mpeg1_mmx(out.v, in.v, nonintra_quant_reciprocals, 3, nullptr, 0);
    EXPECT_EQ(out[5], 16);
    // 23 / 4 = 5.75, which separates truncation (5) from rounding (6).
    in[5] = 23;
    quant_nonintra_mpeg2(out.v, in.v, flat, 2, nullptr, 0);  // q = 4
    EXPECT_EQ(out[5], 5);
    quant_nonintra_mpeg2_mmx(out.v, in.v, nonintra_quant_reciprocals, 2, nullptr, 0);
    EXPECT_EQ(out[5], 5);
}

TEST_F(QuantTest, Mpeg1ReciprocalNonIntraUsesItsMatrix) {
    // With a non-intra matrix of 8s the levels are twice those of the flat matrix, as the
    // inverse quantiser reconstructs them with W = 8.
    uint16_t eights[64];
    std::fill(eights, eights + 64, 8);
    // Without this rebuild the reciprocal form would still use the 16s from SetUp and give 16.
    // With 8s, 100 x 16 / 8 = 200, and 200 / 6 = 33.3 truncates to 33.
    init_quant_reciprocals(0, flat, eights);
    in[5] = 100;
    quant_nonintra_mpeg1(out.v, in.v, eights, 3, nullptr, 0);
    EXPECT_EQ(out[5], 33);
    quant_nonintra_mpeg1_mmx(out.v, in.v, nonintra_quant_reciprocals, 3, nullptr, 0);
    EXPECT_EQ(out[5], 33);
}

TEST_F(QuantTest, MaxQuantIndex) {
    for (auto &x : in.v) x = 200;
    // Index 15 is now the last one that may carry a level in the forms that honour the limit.
    max_quant_index = 16;
    quant_intra_mpeg2(out.v, in.v, flat, 1, nullptr, 0, 0);
    EXPECT_NE(out[8], 0);
    EXPECT_NE(out[15], 0);
    for (int i = 16; i < 64; ++i) EXPECT_EQ(out[i], 0);
    quant_intra_mpeg2_mmx(out.v, in.v, intra_quant_reciprocals, 1, nullptr, 0, 0);
    for (int i = 16; i < 64; ++i) EXPECT_NE(out[i], 0) << "the MMX-arithmetic form covers all 64";
    // The previous call left non-zero levels from index 16 on, so this form has to write the zeros
    // and cannot merely stop early.
    quant_intra_mpeg2_sse2(out.v, in.v, intra_quant_reciprocals, 1, nullptr, 0, 0);
    for (int i = 16; i < 64; ++i) EXPECT_EQ(out[i], 0);
}

TEST_F(QuantTest, LevelRanges) {
    // With a matrix of 1s, -2040 x 16 = -32640 before the scale is applied, far outside either
    // level range even after division by 2. MPEG-1 levels must stop at 255 in magnitude, MPEG-2
    // and matrix-only ones at 2047. Index 1 is read because DC follows its own rule.
    for (auto &x : in.v) x = -2040;
    uint16_t ones[64];
    std::fill(ones, ones + 64, 1);
    // Built for q_scale_type 1, to match the type passed to the SSE2 form below.
    init_quant_reciprocals(1, ones, ones);
    quant_intra_mpeg1(out.v, in.v, ones, 1, nullptr, 0, 0);
    EXPECT_EQ(out[1], -255);
    quant_intra_mpeg2(out.v, in.v, ones, 1, nullptr, 0, 1);
    EXPECT_EQ(out[1], -2047);
    quant_nonintra_mpeg2_sse2(out.v, in.v, nonintra_quant_reciprocals, 2, nullptr, 1);
    EXPECT_EQ(out[1], -2047);
    quant_nonintra_mpeg1_mmx(out.v, in.v, nonintra_quant_reciprocals, 1, nullptr, 0);
    EXPECT_EQ(out[1], -255);
    prequant_intra(out.v, in.v, ones, 0);
    EXPECT_EQ(out[1], -2047);
}

TEST_F(QuantTest, MatrixOnlyRounding) {
    // 16 x 5 / 6 = 13.33 and 16 x 7 / 6 = 18.67: the plain form truncates, the SSE2 form rounds.
    uint16_t six[64];
    std::fill(six, six + 64, 6);
    in[1] = 5;
    in[2] = 7;
    // The negative twin of the input above shows that both ways of rounding are symmetric about
    // zero: -18 when truncated, -19 when rounded.
    in[3] = -7;
    prequant_intra(out.v, in.v, six, 0);
    EXPECT_EQ(out[1], 13);
    EXPECT_EQ(out[2], 18);
    EXPECT_EQ(out[3], -18);
    prequant_intra_sse2(out.v, in.v, six, 0);
    EXPECT_EQ(out[1], 13);
    EXPECT_EQ(out[2], 19);
    EXPECT_EQ(out[3], -19);
    prequant_nonintra(out.v, in.v, six);
    EXPECT_EQ(out[2], 18);
}

TEST_F(QuantTest, InverseQuantisers) {
    struct Case {
        const char *name;
        bool intra, mpeg2;
        int16_t level;
        int pos;
        // The quantiser scale itself, not the code that the forward quantisers take; hence values
        // such as 62 and 112.
        int q;
        uint16_t w;
        int16_t value;
    };
    // Intra AC is level x q x W / 16, non-intra (2 x level + sign) x q x W / 32, both truncated
    // towards zero. MPEG-1 then moves an even result one step towards zero: 3 x 2 x 16 / 16 = 6
    // becomes 5, and -5 x 4 x 16 / 32 = -10 becomes -9. Intra DC is level x 8 and stays even. In
    // the MPEG-2 case -3 x 3 x 19 / 32 = -5.34 gives -5, where an arithmetic shift would give -6.
    // Results are limited to -2048..2047.
    const Case cases[] = {
        {"mpeg1 intra oddified", true, false, 1, 1, 2, 16, 1},
        {"mpeg1 intra dc", true, false, 128, 0, 2, 16, 1024},
        {"mpeg1 intra", true, false, 3, 1, 2, 16, 5},
        {"mpeg1 intra saturates", true, false, 255, 1, 62, 255, 2047},
        {"mpeg1 intra negative saturates", true, false, -255, 1, 62, 255, -2048},
        {"mpeg1 non-intra", false, false, 1, 3, 2, 16, 3},
        {"mpeg1 non-intra negative", false, false, -2, 3, 4, 16, -9},
        {"mpeg2 non-intra truncates", false, true, -1, 5, 3, 19, -5},
        {"mpeg2 intra", true, true, 3, 1, 2, 16, 6},
        {"mpeg2 intra saturates", true, true, -2047, 1, 112, 255, -2048},
    };
    for (const Case &c : cases) {
        uint16_t m[64];
        std::fill(m, m + 64, c.w);
        // The two outputs start undefined, so both forms must write all 64 values for the
        // whole-block comparison to hold.
        Block lv = ttest::filled(0), a, b;
        lv[c.pos] = c.level;
        if (c.intra) {
            auto ref = c.mpeg2 ? iquant_intra_mpeg2 : iquant_intra_mpeg1;
            auto fast = c.mpeg2 ? iquant_intra_mpeg2_sse2 : iquant_intra_mpeg1_mmx;
            ref(a.v, lv.v, m, c.q, 0);
            fast(b.v, lv.v, m, c.q, 0);
        } else {
            auto ref = c.mpeg2 ? iquant_nonintra_mpeg2 : iquant_nonintra_mpeg1;
            auto fast = c.mpeg2 ? iquant_nonintra_mpeg2_mmx : iquant_nonintra_mpeg1_mmx;
            ref(a.v, lv.v, m, c.q);
            fast(b.v, lv.v, m, c.q);
        }
        EXPECT_EQ(a[c.pos], c.value) << c.name;
        // Only one position has a number to meet; the rest of the block, including any mismatch
        // change at index 63, is covered by agreement between the forms.
        EXPECT_TRUE(a == b) << c.name;
    }
}

TEST_F(QuantTest, MismatchControl) {
    Block lv = ttest::filled(0), d;
    lv[0] = 128;  // dc 1024: even sum
    // MPEG-2 wants an odd coefficient sum. If the sum is even, the lowest bit of coefficient 63 is
    // flipped, here from 0 to 1.
    iquant_intra_mpeg2(d.v, lv.v, flat, 2, 0);
    EXPECT_EQ(d[0], 1024);
    EXPECT_EQ(d[63], 1);
    lv[63] = 1;  // 1024 + 2 = 1026: even again, 2 toggles to 3
    iquant_intra_mpeg2(d.v, lv.v, flat, 2, 0);
    EXPECT_EQ(d[63], 3);
    lv[63] = 0;
    lv[5] = 1;  // 1024 + 2 even: 63 becomes 1
    iquant_intra_mpeg2(d.v, lv.v, flat, 3, 0);  // 1 x 3 x 16 / 16 = 3: odd sum, unchanged
    EXPECT_EQ(d[63], 0);
    Block zero = ttest::filled(0);
    // A block without levels therefore does not rebuild as all zeros, which matters to code that
    // skips such blocks.
    iquant_nonintra_mpeg2(d.v, zero.v, flat, 2);
    EXPECT_EQ(d[63], 1);  // a sum of 0 is even
}

}  // namespace

// ---- InitDCT messages -----------------------------------------------------------------------

namespace {

// Global because the message handler is a plain function and has no context argument to carry a
// destination.
std::vector<std::string> captured;
void capture(const char *tag, int32_t, const char *format, va_list args) {
    char text[256];
    // Longer text is cut to fit the buffer and still terminated, and a null tag is recorded as an
    // empty one.
    std::vsnprintf(text, sizeof text, format, args);
    captured.push_back(std::string(tag ? tag : "") + ": " + text);
}

TEST(InitDctMessages, ModeTextAndDctChoice) {
    struct Case {
        int mode;
        const char *dct;  // the "dct" message, or null
    };
    const Case cases[] = {{0, nullptr}, {1, "ipp"}, {2, "ipp"}, {3, nullptr}, {4, "ipp-sse2"}, {7, "ipp"}};
    for (const Case &c : cases) {
        captured.clear();
        // The handler is in place for the InitDCT call alone and goes back before the first
        // assertion, since a failing ASSERT leaves the test at once and would otherwise leave the
        // capture installed.
        MessageHandler old = set_message_handler(capture);
        InitDCT(c.mode, 2, 0, kIntra, kFlat, 255);
        set_message_handler(old);
        ASSERT_FALSE(captured.empty());
        EXPECT_EQ(captured[0], "qve_enc: Init DCT/Quant CPU Mode " + std::to_string(c.mode));
        // Where no transform message is expected, a stray one fails both inside the loop and at
        // the final comparison.
        bool saw_ipp = false;
        for (const auto &m : captured)
            if (m.rfind("dct: ", 0) == 0) {
                saw_ipp = true;
                EXPECT_EQ(m, std::string("dct: ") + (c.dct ? c.dct : "")) << c.mode;
            }
        EXPECT_EQ(saw_ipp, c.dct != nullptr) << c.mode;
    }
}

}  // namespace

namespace {

TEST(QuantRobustness, ZeroMatrixEntriesQuantiseAsOne) {
    uint16_t zero[64] = {}, one[64];
    std::fill(one, one + 64, 1);
    Block in, a, b;
    // Runs from -900 to 1053, so both signs and many magnitudes are compared.
    for (int i = 0; i < 64; ++i) in[i] = static_cast<int16_t>(i * 31 - 900);
    const quant_intra_fn intra[] = {quant_intra_mpeg1, quant_intra_mpeg2};
    for (auto f : intra) {
        // A zero entry must act as a divisor of 1, so the zero matrix and the matrix of ones have
        // to give identical blocks.
        f(a.v, in.v, zero, 4, nullptr, 0, 0);
        f(b.v, in.v, one, 4, nullptr, 0, 0);
        EXPECT_TRUE(a == b);
    }
    quant_nonintra_mpeg1(a.v, in.v, zero, 4, nullptr, 0);
    quant_nonintra_mpeg1(b.v, in.v, one, 4, nullptr, 0);
    EXPECT_TRUE(a == b);
    // Here the two SSE2-style forms are compared with each other on the zero matrix, not with the
    // result for ones.
    prequant_intra_sse2(a.v, in.v, zero, 0);
    prequant_intra_sse2_c(b.v, in.v, zero, 0);
    EXPECT_TRUE(a == b);
    prequant_nonintra(a.v, in.v, zero);
    prequant_nonintra(b.v, in.v, one);
    EXPECT_TRUE(a == b);
    init_quant_reciprocals(0, zero, zero);
    // The same limited value that a matrix entry of 1 gets.
    EXPECT_EQ(intra_quant_reciprocals[5], 65535);
}

TEST(QuantRobustness, NullMatricesTakeTheDefaults) {
    InitDCT(4, 2, 0, nullptr, nullptr, 255);
    ASSERT_NE(transform_slots.intra_matrix, nullptr);
    // 83 is also the last entry of kIntra; the check for null above stops the test before this
    // read could fail.
    EXPECT_EQ(transform_slots.intra_matrix[63], 83);
    EXPECT_EQ(transform_slots.nonintra_matrix[0], 16);
}

TEST(QuantRobustness, ForcedModesRunTheReferencesWithoutSimd) {
    // The returned limit is put back at the end. The loop uses only EXPECT, which carries on after
    // a failure, so the restoring call is still reached.
    const uint32_t old = cpu_limit_simd(0);
    for (int mode : {0, 1, 2, 3, 4}) {
        InitDCT(mode, 2, 0, kIntra, kFlat, 255);
        const TransformSlots &s = transform_slots;
        // One entry for each transform the modes can give with compat 255: integer for mode 0,
        // 3dnow for mode 3 and ipp for the others.
        const dct_fn plain_fdct[] = {fdct_int, fdct_ipp_c, fdct_3dnow};
        EXPECT_TRUE(std::find(std::begin(plain_fdct), std::end(plain_fdct), s.fdct_func) !=
                    std::end(plain_fdct))
            << mode;
        EXPECT_NE(s.quant_intra_func, quant_intra_mpeg2_sse2);
        EXPECT_NE(s.quant_intra_func, quant_intra_mpeg2_mmx);
        EXPECT_NE(s.iquant_nonintra_func, iquant_nonintra_mpeg2_mmx);
    }
    cpu_limit_simd(old);
}

}  // namespace
