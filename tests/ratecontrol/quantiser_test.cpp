// Macroblock quantiser, adaptive-quantisation factors and activity measures.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "rc_rig.h"

using rctest::Rig;
using rctest::RigOptions;

namespace {

// d that makes the reference quantiser Qj equal q (4 Mbit/s, 25 Hz).
double fullness_for(double q) { return q * (2.0 * 4000000.0 / 25.0) / 31.0; }

void fill(int16_t* b, int value) {
    for (int k = 0; k < 64; ++k) b[k] = int16_t(value);
}

}  // namespace

TEST(RateControlQuantiser, RoundingAndClamping) {
    Rig rig;
    rig.start();
    rig.rc()->var_inter = 75;  // factor 0.8
    struct Case {
        double mq0;
        int expect;
    } cases[] = {{0.0, 1}, {0.99, 1}, {1.49, 1}, {1.51, 2}, {17.4, 17}, {30.6, 31}, {31.0, 31}, {31.01, 31}, {500.0, 31}};
    for (const Case& c : cases) {
        double mq0 = -1.0;
        const int q = rc_calc_mquant(&rig.ctx, 0, 5, 1620, fullness_for(c.mq0 / 0.8), 0, &rig.bs, &mq0);
        EXPECT_EQ(q, c.expect) << c.mq0;
        EXPECT_NEAR(mq0, c.mq0, 1e-9) << c.mq0;
    }
    EXPECT_EQ(rig.rc()->mb_count, 1 + 9);
    EXPECT_EQ(rig.rc()->mquant_sum, 1 + 1 + 1 + 2 + 17 + 31 + 31 + 31 + 31);
}

TEST(RateControlQuantiser, MinimumAndIntraMaximum) {
    Rig rig;
    rig.start();
    rig.rc()->var_intra = 0;  // factor 2/3
    rig.rc()->var_inter = 0;
    // The minimum raises the reference quantiser, before the factor.
    rig.ctx.min_mquant = 6;
    double mq0 = 0;
    EXPECT_EQ(rc_calc_mquant(&rig.ctx, 1, 0, 1620, 0.0, 0, &rig.bs, &mq0), 4);
    EXPECT_NEAR(mq0, 4.0, 1e-12);
    rig.ctx.min_mquant = 0;
    // 21 x 2/3 = 14: intra capped at max_mquant, inter not.
    rig.ctx.max_mquant = 10;
    EXPECT_EQ(rc_calc_mquant(&rig.ctx, 1, 1, 1620, fullness_for(21.0), 0, &rig.bs, &mq0), 10);
    EXPECT_EQ(rc_calc_mquant(&rig.ctx, 0, 2, 1620, fullness_for(21.0), 0, &rig.bs, &mq0), 14);
}

TEST(RateControlQuantiser, NonFiniteFullnessGivesAValidCode) {
    Rig rig;
    rig.start();
    EXPECT_EQ(rc_calc_mquant(&rig.ctx, 0, 0, 1620, NAN, 0, &rig.bs, nullptr), 31);
    EXPECT_EQ(rc_calc_mquant(&rig.ctx, 0, 0, 1620, INFINITY, 0, &rig.bs, nullptr), 31);
    EXPECT_EQ(rc_calc_mquant(&rig.ctx, 0, 0, 1620, -INFINITY, 0, &rig.bs, nullptr), 1);
}

TEST(RateControlQuantiser, VarianceFactor) {
    RateControlState rc{};
    struct Case {
        int v;
        double f;
    } cases[] = {{0, 2.0 / 3.0},  {50, 2.0 / 3.0},       {51, 1.0 / 1.49}, {75, 0.8},
                 {99, 1 / 1.01}, {100, 2.0 / 3.0},     {100000, 2.0 / 3.0}};
    for (const Case& c : cases) {
        rc.var_intra = c.v;
        rc.var_inter = 1000;
        EXPECT_NEAR(rc_variance_factor(1, &rc), c.f, 1e-12) << c.v;
        rc.var_inter = c.v;
        rc.var_intra = 1000;
        EXPECT_NEAR(rc_variance_factor(0, &rc), c.f, 1e-12) << c.v;
    }
}

TEST(RateControlQuantiser, MacroblockVariancesOnBrightMacroblocksDoNotOverflow) {
    alignas(16) int16_t src[4][64], pred[4][64];
    const int16_t* s[4] = {src[0], src[1], src[2], src[3]};
    const int16_t* p[4] = {pred[0], pred[1], pred[2], pred[3]};
    struct Case {
        int a, b;            // source alternates a and b by sample
        int pv;              // flat prediction
        int32_t var_intra;   // exact expectations
        int32_t var_inter;
    } cases[] = {
        {255, 255, 255, 0, 0},         // sum 65280: its square does not fit 32 bits
        {240, 250, 245, 25, 25},       // mean 245, variance 25
        {0, 255, 0, 16256, 32512},
    };
    for (const Case& c : cases) {
        for (int b = 0; b < 4; ++b)
            for (int k = 0; k < 64; ++k) {
                src[b][k] = int16_t(k % 2 ? c.b : c.a);
                pred[b][k] = int16_t(c.pv);
            }
        int32_t vi = -1, ve = -1;
        rc_macroblock_variances(s, p, &vi, &ve);
        EXPECT_EQ(vi, c.var_intra) << c.a << "/" << c.b;
        EXPECT_EQ(ve, c.var_inter) << c.a << "/" << c.b;
    }
}

TEST(RateControlActivity, MeasuresOnKnownBlocks) {
    alignas(16) int16_t flat[64], edge[64], checker[64];
    fill(flat, 77);
    for (int k = 0; k < 64; ++k) {
        edge[k] = int16_t((k % 8) < 4 ? 0 : 100);
        checker[k] = int16_t(((k / 8) + (k % 8)) % 2 ? 10 : 0);
    }
    int16_t* one_flat[4] = {flat, edge, edge, edge};
    int16_t* edges[4] = {edge, edge, edge, edge};
    int16_t* checkers[4] = {checker, checker, checker, checker};
    using Fn = int (*)(int, int16_t**);
    struct Member {
        Fn fn;
        bool four_paths;
    } members[] = {{block_activity_scans_c, true},
                   {block_activity_scans_mmx, true},
                   {block_activity_zigzag_c, false},
                   {block_activity_zigzag_mmx, false}};
    for (const Member& m : members) {
        EXPECT_EQ(m.fn(4, one_flat), 0);
        EXPECT_EQ(m.fn(0, edges), 32640);
        // The transpose path crosses the vertical edge once; the zigzag many times.
        if (m.four_paths)
            EXPECT_EQ(m.fn(4, edges), 100);
        else
            EXPECT_GT(m.fn(4, edges), 100);
        // A checkerboard: the zigzag walks along anti-diagonals (constant colour)
        // except at its turns; serpentine and transpose change colour every step.
        const int z = m.fn(1, checkers);
        EXPECT_LT(z, 63 * 10);
    }
    EXPECT_EQ(block_activity_scans_c(1, edges + 0), 100);
}

TEST(RateControlActivity, AcceleratedFormsEqualThePlainOnes) {
    std::mt19937 rng(12345);
    alignas(16) int16_t blocks[4][64];
    int16_t* ptrs[4] = {blocks[0], blocks[1], blocks[2], blocks[3]};
    struct Range {
        int lo, hi;
    } ranges[] = {{0, 255}, {-255, 255}, {-32768, 32767}, {250, 255}};
    for (const Range& r : ranges) {
        std::uniform_int_distribution<int> dist(r.lo, r.hi);
        for (int iter = 0; iter < 200; ++iter) {
            for (auto& b : blocks)
                for (auto& v : b) v = int16_t(dist(rng));
            for (int n : {1, 4}) {
                EXPECT_EQ(block_activity_scans_mmx(n, ptrs), block_activity_scans_c(n, ptrs));
                EXPECT_EQ(block_activity_zigzag_mmx(n, ptrs), block_activity_zigzag_c(n, ptrs));
            }
        }
    }
}

TEST(RateControlActivity, SelectionByCpuModeAndSpeedFlag) {
    Rig rig;
    struct Case {
        int cpu;
        uint32_t speed;
        BlockActivityFunction expect;
    } cases[] = {{0, 0, block_activity_scans_c},
                 {0, 0x10, block_activity_zigzag_c},
                 {4, 0, block_activity_scans_mmx},
                 {1, 0x10 | 4, block_activity_zigzag_mmx}};
    for (const Case& c : cases) {
        rig.ctx.cpu_mode = c.cpu;
        rig.ctx.speed_flags = c.speed;
        select_activity_function(&rig.ctx);
        EXPECT_EQ(block_activity_func, c.expect) << c.cpu << " " << c.speed;
    }
    rig.ctx.cpu_mode = 0;
    rig.ctx.speed_flags = 0;
    select_activity_function(&rig.ctx);
}

TEST(RateControlActivity, FactorFollowsActivityAgainstTheAverage) {
    RigOptions o;
    o.rc_flags = 1;
    Rig rig(o);
    rig.start();
    rig.ph.picture_coding_type = 1;
    int16_t** blocks = rig.mbi.blocks;
    int16_t** preds = rig.mbi.prediction;
    RateControlState* rc = rig.rc();
    // First picture of its type: the average is 450.
    auto ramp = [&](int step) {
        for (int b = 0; b < 4; ++b)
            for (int k = 0; k < 64; ++k) blocks[b][k] = int16_t((k % 8) * step);  // constant columns
    };
    ramp(0);
    const double f_flat = rc_activity_factor(&rig.seq, blocks, preds, 1, 0, 1, 1620, rc);
    EXPECT_NEAR(f_flat, (1.5 * 1 + 450.0) / (1.5 * 450.0 + 1), 1e-12);
    EXPECT_EQ(rc->avg_act[0], 450.0);
    // A column ramp of step 64: the transpose path has 7 jumps of 64, so
    // activity + 1 = 449, about the average: factor about 1.
    ramp(64);
    EXPECT_EQ(block_activity_scans_c(4, blocks), 448);
    const double f = rc_activity_factor(&rig.seq, blocks, preds, 0, 0, 1, 1620, rc);
    EXPECT_NEAR(f, (1.5 * 449 + 450.0) / (1.5 * 450.0 + 449), 1e-12);
    // Far busier than the average: close to 1.5; never above.
    for (int b = 0; b < 4; ++b)
        for (int k = 0; k < 64; ++k) blocks[b][k] = int16_t(((k / 8) + (k % 8)) % 2 ? 255 : 0);
    const double busy = rc_activity_factor(&rig.seq, blocks, preds, 0, 0, 1, 1620, rc);
    EXPECT_GT(busy, 1.0);
    EXPECT_LE(busy, 1.5);
    // The next I picture averages what the first one gathered.
    const double sum = rc->act_sum[0];
    ramp(0);
    rc_activity_factor(&rig.seq, blocks, preds, 1, 0, 1, 1620, rc);
    EXPECT_DOUBLE_EQ(rc->avg_act[0], sum / 1620.0);
}

TEST(RateControlActivity, InterMacroblockRebuildsTheSource) {
    RigOptions o;
    o.rc_flags = 1;
    Rig rig(o);
    rig.start();
    rig.ph.picture_coding_type = 2;
    int16_t** blocks = rig.mbi.blocks;
    int16_t** preds = rig.mbi.prediction;
    RateControlState* rc = rig.rc();
    // Source flat at 100 = prediction 90 + error 10: source activity 0, error activity 0.
    for (int b = 0; b < 4; ++b) {
        fill(blocks[b], 10);
        fill(preds[b], 90);
    }
    const double f = rc_activity_factor(&rig.seq, blocks, preds, 1, 0, 0, 1620, rc);
    EXPECT_NEAR(f, (1.5 + 450.0) / (1.5 * 450.0 + 1.0), 1e-12);
    // Error busy, source flat: the source activity (the smaller) decides.
    for (int b = 0; b < 4; ++b)
        for (int k = 0; k < 64; ++k) {
            blocks[b][k] = int16_t(k % 2 ? 50 : -50);
            preds[b][k] = int16_t(100 - blocks[b][k]);
        }
    const double g = rc_activity_factor(&rig.seq, blocks, preds, 0, 0, 0, 1620, rc);
    EXPECT_NEAR(g, f, 1e-12);
    // Field DCT: the prediction is regrouped into field lines before it is added.
    // A prediction whose frame lines alternate 0/200 and an error that undoes it
    // line by line in field order gives a flat source.
    for (int b = 0; b < 4; ++b)
        for (int k = 0; k < 64; ++k) {
            const int frame_line = (b / 2) * 8 + k / 8;
            preds[b][k] = int16_t(frame_line % 2 ? 200 : 0);
            blocks[b][k] = int16_t(b < 2 ? 100 : -100);  // field blocks 0,1: top lines (pred 0)
        }
    const double h = rc_activity_factor(&rig.seq, blocks, preds, 0, 1, 0, 1620, rc);
    EXPECT_NEAR(h, f, 1e-12);
}

TEST(RateControlActivity, CalcMquantUsesTheActivityFactorWhenAsked) {
    RigOptions o;
    o.rc_flags = 1;
    Rig rig(o);
    rig.start();
    rig.ph.picture_coding_type = 1;
    rig.rc()->var_intra = 75;  // the variance rule would give 0.8
    int16_t** blocks = rig.mbi.blocks;
    for (int b = 0; b < 4; ++b) fill(blocks[b], 128);
    double mq0 = 0;
    rc_calc_mquant(&rig.ctx, 1, 0, 1620, fullness_for(20.0), 0, &rig.bs, &mq0);
    EXPECT_NEAR(mq0, 20.0 * (1.5 + 450.0) / (675.0 + 1.0), 1e-9);
    rig.ctx.rc_flags = 0;
    rc_calc_mquant(&rig.ctx, 1, 1, 1620, fullness_for(20.0), 0, &rig.bs, &mq0);
    EXPECT_NEAR(mq0, 16.0, 1e-9);
}

TEST(RateControlQuantiser, UnderflowGuardCoarsensAPictureThatWouldEmptyTheBuffer) {
    for (int mode : {0, 1}) {
        RigOptions o;
        o.rc_mode = mode;
        Rig rig(o);
        rig.start();
        rig.rc()->var_inter = 75;  // factor 0.8
        rig.ph.vbv_delay = 4500.0;  // 200000 bits in the buffer at removal
        rc_vbv_control(&rig.ctx, &rig.bs, 2, 0, 150000);
        EXPECT_EQ(rig.rc()->vbv_picture_limit, 200000);
        rig.new_picture_bits();
        // A tenth of the macroblocks took 25000 bits: 250000 projected, more than
        // 92 % of 200000 by a factor of 1.359.
        rig.put_bits(25000);
        double mq0 = 0;
        const int q = rc_calc_mquant(&rig.ctx, 0, 162, 1620, fullness_for(10.0 / 0.8), 0, &rig.bs, &mq0);
        EXPECT_NEAR(mq0, 10.0, 1e-9);
        if (mode == 0) {
            EXPECT_EQ(q, int(std::ceil(10.0 * 250000.0 / (0.92 * 200000.0)))) << mode;
        } else {
            EXPECT_EQ(q, 10) << mode;  // no constant-rate buffer to protect
        }
        // On course: no change.
        rig.new_picture_bits();
        rig.put_bits(10000);
        EXPECT_EQ(rc_calc_mquant(&rig.ctx, 0, 162, 1620, fullness_for(10.0 / 0.8), 0, &rig.bs, &mq0), 10);
    }
}
