// Rate-control state: allocation, clear, reset, VBV limits, run initialisation.
#include <gtest/gtest.h>

#include <cmath>

#include "encoder/pipeline.h"
#include "pelorix/result.h"
#include "rc_rig.h"

using rctest::Rig;
using rctest::RigOptions;

TEST(RateControlState, AllocKeepsRecordAndBuffersAndFreeReleasesThem) {
    Rig rig;
    ASSERT_EQ(rc_alloc(&rig.ctx), 0);
    RateControlState* first = rig.ctx.rate_control;
    ASSERT_NE(first, nullptr);
    int16_t** buffers = activity_buffers;
    ASSERT_NE(buffers, nullptr);
    for (int i = 0; i < 4; ++i) {
        ASSERT_NE(buffers[i], nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(buffers[i]) % 16, 0u);
    }
    first->R = 1234;
    ASSERT_EQ(rc_alloc(&rig.ctx), 0);
    EXPECT_EQ(rig.ctx.rate_control, first);
    EXPECT_EQ(activity_buffers, buffers);
    EXPECT_EQ(first->R, 1234);
    EXPECT_EQ(rc_free(&rig.ctx), 0);
    EXPECT_EQ(rig.ctx.rate_control, nullptr);
    EXPECT_EQ(activity_buffers, nullptr);
    EXPECT_EQ(rc_free(&rig.ctx), 0);  // a second release is harmless
}

TEST(RateControlState, ClearSetsNeutralValuesAndLeavesTheRestAlone) {
    RateControlState rc{};
    rc.X[1] = 5.0;
    rc.d0[0][1] = 7.0;
    rc.R = 99;
    rc.vbv_overflows = 3;
    rc.avg_act[1] = 12.0;
    rc_clear(&rc);
    EXPECT_EQ(rc.R, 0);
    EXPECT_EQ(rc.vbv_fullness, 65535);
    EXPECT_EQ(rc.vbv_size, 65535);
    EXPECT_EQ(rc.prev_mquant, 2);
    EXPECT_EQ(rc.mb_count, 1);
    EXPECT_EQ(rc.maxbits, 0x7fffffff);
    EXPECT_EQ(rc.vbv_overflows, 0);
    for (double a : rc.avg_act) EXPECT_EQ(a, -1e11);
    EXPECT_EQ(rc.X[1], 5.0);      // complexities are not neutral values
    EXPECT_EQ(rc.d0[0][1], 7.0);
}

TEST(RateControlState, ResetStartValuesDefaultSet) {
    Rig rig;  // 720 wide, 25 Hz, 4 Mbit/s
    rig.start();
    RateControlState* rc = rig.rc();
    const double br = 4000000.0;
    EXPECT_DOUBLE_EQ(rc->bits_per_tick, br / 90000.0);
    EXPECT_DOUBLE_EQ(rc->max_buffer_bits, br / 90000.0 * 65535.0);
    EXPECT_DOUBLE_EQ(rc->frame_rate, 25.0);
    EXPECT_DOUBLE_EQ(rc->picture_period, 1.0 / 25.0);
    EXPECT_DOUBLE_EQ(rc->X[1], 160.0 * br / 115.0);
    EXPECT_DOUBLE_EQ(rc->X[2], 60.0 * br / 115.0);
    EXPECT_DOUBLE_EQ(rc->X[3], 30.0 * br / 115.0);
    // 8e6 * 10 / (31 * 25), whatever the bit rate.
    EXPECT_NEAR(rc->d0[0][1], 103225.8, 0.05);
    EXPECT_NEAR(rc->d0[1][2], 103225.8, 0.05);
    EXPECT_NEAR(rc->d0[0][3], 1.4 * 103225.8, 0.1);
    EXPECT_EQ(rc->field_weight[0][1], 3.0);
    EXPECT_EQ(rc->field_weight[1][1], 1.0);
    EXPECT_EQ(rig.log.count("Resetting rate control"), 1);
}

TEST(RateControlState, StartFullnessIndependentOfBitRate) {
    for (int br : {1150000, 8000000, 15000000}) {
        RigOptions o;
        o.bit_rate = br;
        Rig rig(o);
        rig.start();
        EXPECT_NEAR(rig.rc()->d0[0][1], 103225.8, 0.05) << br;
    }
}

// A run of field pictures codes two pictures a frame period, and the quantiser reads
// the fullness against 2 x bit rate / field rate: its start fullness is half a frame
// run's, so that its first quantiser is the same (Qj = d0 x 31 / r).
TEST(RateControlState, FieldRunsStartWithTheQuantiserOfFrameRuns) {
    for (int mode : {0, 1, 2, 3}) {
        Rig rig;
        rig.ctx.field_mode = mode;
        rig.start();
        const bool fields = mode == 1 || mode == 2;
        const double r = 2.0 * 4000000.0 / (fields ? 50.0 : 25.0);
        EXPECT_NEAR(rig.rc()->d0[0][2] * 31.0 / r, 10.0, 1e-6) << mode;
        EXPECT_NEAR(rig.rc()->d0[1][3] * 31.0 / r, 14.0, 1e-6) << mode;
    }
}

// A fade candidate restarts rate control: fresh complexities, and virtual buffers no
// fuller than before, so that the cheap picture's successors do not start coarser.
TEST(RateControlState, FadeRestartKeepsLowerFullness) {
    Rig rig;
    rig.ctx.scene_cut_detection = 1;
    rig.start();
    RateControlState* rc = rig.rc();
    const double base = rc->d0[0][2];
    rc->d0[0][2] = 1000.0;         // finer than the restart value: kept
    rc->d0[1][3] = 5.0 * base;     // coarser: restarted
    rc->X[2] = 1.0;
    rc->target[2] = 100000;
    GopCounts c{12, 1, 3, 8, 0, 2, 6};
    fade_check(&rig.ctx, c, 2, 100);  // 5 x 100 bits is far below the target
    EXPECT_EQ(rig.ctx.internals->fade_count, 1);
    EXPECT_DOUBLE_EQ(rc->X[2], 60.0 * 4000000.0 / 115.0);
    EXPECT_DOUBLE_EQ(rc->d0[0][2], 1000.0);
    EXPECT_DOUBLE_EQ(rc->d0[1][3], 1.4 * base);
    EXPECT_DOUBLE_EQ(rc->d0[1][1], base);
}

TEST(RateControlState, ParameterSetChoice) {
    struct Case {
        int width;
        int compat;
        bool small;
    } cases[] = {{352, 4, true}, {352, 0, false}, {640, 4, false}, {639, 4 | 8, true}, {720, 255, false}};
    for (const Case& c : cases) {
        RigOptions o;
        o.width = c.width;
        o.compatibility = c.compat;
        Rig rig(o);
        rig.start();
        const double br = 4000000.0;
        if (c.small) {
            EXPECT_DOUBLE_EQ(rig.rc()->X[1], 130.0 * br / 100.0) << c.width;
            EXPECT_DOUBLE_EQ(rig.rc()->X[3], 10.0 * br / 100.0) << c.width;
            EXPECT_EQ(rc_params.Kp, 1.2);
        } else {
            EXPECT_DOUBLE_EQ(rig.rc()->X[1], 160.0 * br / 115.0) << c.width;
            EXPECT_EQ(rc_params.Kp, 1.1);
        }
    }
}

TEST(RateControlState, FieldWeightsEqualForIntraOnlyOrSeparateFields) {
    {
        RigOptions o;
        o.M = 0;
        Rig rig(o);
        rig.start();
        EXPECT_EQ(rig.rc()->field_weight[0][1], 1.0);
    }
    {
        Rig rig;
        rig.ctx.field_mode = 1;
        rig.start();
        EXPECT_EQ(rig.rc()->field_weight[0][1], 1.0);
    }
}

TEST(RateControlState, VbvLimitsIntraOnly) {
    RigOptions o;
    o.M = 0;
    Rig rig(o);
    rig.start();
    const int size = 112 * 16384;
    EXPECT_EQ(rig.rc()->vbv_size, size);
    EXPECT_EQ(rig.rc()->maxbits, 95 * size / 100);
    EXPECT_EQ(rig.rc()->vbv_fullness, rig.rc()->maxbits);
    EXPECT_EQ(rig.ph.vbv_delay, std::floor(90000.0 * (95 * size / 100) / 4000000.0));
}

TEST(RateControlState, VbvLimitsBoundByIntraShare) {
    Rig rig;  // N 12, M 3
    rig.start();
    const RateControlState* rc = rig.rc();
    const int N = 12, n = 4;
    const double br = 4000000.0;
    const double share = br * N * 2.5 * rc->X[1] / ((N - n) * rc->X[3] + (n - 1) * rc->X[2] + rc->X[1]) / 25.0;
    const int cap = 95 * (112 * 16384) / 100;
    EXPECT_EQ(rc->maxbits, std::min(cap, int(share)));
}

TEST(RateControlState, PresetVbvDelayKeptComputedOneCapped) {
    {
        Rig rig;
        rig.ph.vbv_delay = 3600.0;
        rig.start();
        EXPECT_EQ(rig.ph.vbv_delay, 3600.0);
    }
    {
        RigOptions o;
        o.M = 0;
        o.bit_rate = 1000000;  // 95 % of 1.8 Mbit at 1 Mbit/s: more than 65535 ticks
        Rig rig(o);
        rig.start();
        // Capped below 65535, which would mark the stream as variable-rate and
        // keep the model from running for the first picture.
        EXPECT_EQ(rig.ph.vbv_delay, 65534.0);
    }
    {
        Rig rig;
        rig.ph.vbv_delay = 80000.0;  // a preset above the field's range
        rig.start();
        EXPECT_EQ(rig.ph.vbv_delay, 65535.0);
    }
}

TEST(RateControlState, InitRejectsZeroBitRateUnderRateControl) {
    RigOptions o;
    o.bit_rate = 0;
    Rig rig(o);
    rc_alloc(&rig.ctx);
    try {
        rc_init(&rig.ctx);
        FAIL() << "rc_init accepted a bit rate of 0";
    } catch (qora_return_values code) {
        EXPECT_EQ(code, QORA_PARAMETERS_INVALID);
    }
    // With a fixed quantiser the run needs no rate: no NaN, no infinity anywhere.
    rig.ctx.fixed_quant = 4;
    EXPECT_NO_THROW(rc_init(&rig.ctx));
    const RateControlState* rc = rig.rc();
    EXPECT_TRUE(std::isfinite(rc->d0[0][1]));
    EXPECT_TRUE(std::isfinite(rc->X[1]));
    EXPECT_TRUE(std::isfinite(rig.ph.vbv_delay));
}

TEST(RateControlState, SaturatingConversion) {
    struct Case {
        double in;
        int32_t out;
    } cases[] = {{1.9, 1},
                 {-1.9, -1},
                 {3e9, INT32_MAX},
                 {-3e9, INT32_MIN},
                 {NAN, 0},
                 {INFINITY, INT32_MAX},
                 {-INFINITY, INT32_MIN},
                 {2147483646.7, 2147483646}};
    for (const Case& c : cases) EXPECT_EQ(rc_to_int(c.in), c.out) << c.in;
}
