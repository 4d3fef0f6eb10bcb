// GOP check, picture targets, VBV clamps of the target, picture start and update.
#include <gtest/gtest.h>

#include <cmath>

#include "rc_rig.h"

using rctest::Rig;
using rctest::RigOptions;

TEST(RateControlGop, ResetReplacesInitialIntraComplexityWithTheSameValue) {
    Rig rig;
    rig.start();
    const double before = rig.rc()->X[1];
    rc_init_gop(&rig.ctx);
    // 8/3 X[B] + 4/3 X[P] at the start values is 160 br / 115 again (up to rounding).
    EXPECT_NEAR(rig.rc()->X[1], before, before * 1e-12);
    EXPECT_EQ(rig.log.count("rc_init_gop: reset X[I]"), 1);
    EXPECT_EQ(rig.log.count("GopInit X[I] ="), 1);
}

TEST(RateControlGop, SmallPictureSetNeverResets) {
    RigOptions o;
    o.width = 352;
    o.compatibility = 4;
    Rig rig(o);
    rig.start();
    rc_init_gop(&rig.ctx);
    EXPECT_EQ(rig.log.count("reset X[I]"), 0);
}

TEST(RateControlGop, SmallIntraComplexityRepaired) {
    struct Case {
        uint32_t rc_flags;
        double xi, xp, expect;
    } cases[] = {
        {0, 60.0, 100.0, 120.0},   // below 0.7 X[P]: 1.2 X[P]
        {0, 75.0, 100.0, 75.0},    // not below 0.7 X[P]
        {1, 140.0, 100.0, 250.0},  // below 1.5 X[P]: 2.5 X[P]
        {1, 160.0, 100.0, 160.0},
    };
    for (const Case& c : cases) {
        RigOptions o;
        o.rc_flags = c.rc_flags;
        Rig rig(o);
        rig.start();
        rig.rc()->X[1] = c.xi;
        rig.rc()->X[2] = c.xp;
        rig.rc()->X[3] = 50.0;
        rc_init_gop(&rig.ctx);
        EXPECT_DOUBLE_EQ(rig.rc()->X[1], c.expect) << c.rc_flags << " " << c.xi;
    }
}

TEST(RateControlTargets, TargetSharesBudgetByComplexity) {
    Rig rig;
    rig.start();
    RateControlState* rc = rig.rc();
    rc->R = 10000000;
    rc->X[1] = 400000.0;
    rc->X[2] = 200000.0;
    rc->X[3] = 90000.0;  // twice X[B] is not X[P]: the complexities stay as they are
    struct Case {
        int type;
        double xt;
    } cases[] = {{1, 400000.0}, {2, 200000.0}, {3, 90000.0}};
    for (const Case& c : cases) {
        rig.ph.picture_coding_type = c.type;
        const int T = rc_target_bits(&rig.ctx, 1, 3, 8);
        const double sum = 1 * 400000.0 + 3 * 200000.0 + 8 * 90000.0;
        EXPECT_EQ(T, int(10000000.0 / (sum / c.xt))) << c.type;
    }
}

TEST(RateControlTargets, FirstPTargetUsesTwiceTheBComplexity) {
    Rig rig;
    rig.start();
    RateControlState* rc = rig.rc();
    rc->R = 5000000;
    rc->X[3] = 77000.0;  // not the start value, X[P] still is
    const double xp_start = rc->X[2];
    rig.ph.picture_coding_type = 2;
    const int T = rc_target_bits(&rig.ctx, 1, 3, 8);
    const double XP = 2 * 77000.0;
    const double D = (rc->X[1] + 3 * XP + 8 * 77000.0) / XP;
    EXPECT_EQ(T, int(5000000.0 / D));
    // 2 X[B] equals X[P] only by chance: X[P] stays.
    EXPECT_EQ(rc->X[2], xp_start);
}

TEST(RateControlTargets, NoRemainingComplexityGivesTheMinimumNotADivisionByZero) {
    Rig rig;
    rig.start();
    RateControlState* rc = rig.rc();
    rc->R = 3000000;
    rc->X[1] = 500000.0;
    rc->X[2] = 250000.0;
    rc->X[3] = 90000.0;
    rig.ph.picture_coding_type = 2;
    const int tmin = int(std::floor(4000000.0 / (8 * 25.0) + 0.5));
    // All counts used up (a GOP that ran longer than planned), and counts below 0.
    EXPECT_EQ(rc_target_bits(&rig.ctx, 0, 0, 0), tmin);
    EXPECT_EQ(rc_target_bits(&rig.ctx, -1, -2, 0), tmin);
    // A zero complexity of the picture's own type.
    rc->X[2] = 0.0;
    rc->X[3] = 0.0;
    EXPECT_EQ(rc_target_bits(&rig.ctx, 1, 2, 0), tmin);
}

TEST(RateControlTargets, LowTargetsReportedOnly) {
    Rig rig;
    rig.start();
    RateControlState* rc = rig.rc();
    rc->X[1] = 1000.0;
    rc->X[2] = 1000.0;
    rc->X[3] = 1000.0;
    rig.ph.picture_coding_type = 1;
    rc->R = 1000;
    EXPECT_EQ(rc_target_bits(&rig.ctx, 1, 0, 0), 1000);
    EXPECT_EQ(rig.log.count("T_Picture < T_Min (1000,20000)"), 1);
    rc->R = -5000;
    EXPECT_EQ(rc_target_bits(&rig.ctx, 1, 0, 0), -5000);
    EXPECT_EQ(rig.log.count("T_Picture < 0 (-5000)"), 1);
}

TEST(RateControlTargets, VbvControlFieldSplitAndMinimum) {
    Rig rig;
    rig.start();
    RateControlState* rc = rig.rc();
    rig.ph.vbv_delay = 20000.0;  // a comfortable occupancy: no clamp
    rig.pce.picture_structure = 1;
    struct Case {
        int type, field, T, expect;
    } cases[] = {
        {1, 0, 400000, 300000},  // I fields 3:1
        {1, 1, 400000, 100000},
        {2, 0, 200000, 100000},  // P and B fields 1:1
        {3, 1, 200000, 100000},
        {2, 0, 30000, 20000},    // 15000 is below br / (8 fr) = 20000
    };
    for (const Case& c : cases) {
        rc_vbv_control(&rig.ctx, &rig.bs, c.type, c.field, c.T);
        EXPECT_EQ(rc->target[c.type], c.expect) << c.type << "/" << c.field << " T=" << c.T;
    }
    EXPECT_EQ(rig.log.count("Minimal Target Bits reached: 20000"), 1);
    rig.pce.picture_structure = 3;
    rc_vbv_control(&rig.ctx, &rig.bs, 1, 0, 400000);
    EXPECT_EQ(rc->target[1], 400000);
}

TEST(RateControlTargets, VbvControlClampsAgainstOverflowAndUnderflow) {
    Rig rig;  // 4 Mbit/s, VBV 1835008 bits, 25 Hz
    rig.start();
    RateControlState* rc = rig.rc();
    const double bpt = 4000000.0 / 90000.0;
    const int delta = 4000000 / 300;
    rig.pce.picture_structure = 3;

    // Nearly full buffer: the picture must take at least ThrHi bits.
    rig.ph.vbv_delay = 40000.0;
    const int thr_hi = int(40000.0 * bpt + 4000000.0 / 25.0) - rc->vbv_size;
    const double d0 = rc->d0[0][2];
    rc_vbv_control(&rig.ctx, &rig.bs, 2, 0, 100000);
    EXPECT_EQ(rc->target[2], thr_hi + delta);
    EXPECT_DOUBLE_EQ(rc->d0[0][2], d0 + (100000 - thr_hi - delta));
    EXPECT_EQ(rig.log.count("VBV overflow control applied"), 1);

    // Nearly empty buffer: at most ThrLo - delta bits.
    rig.ph.vbv_delay = 3000.0;
    const int thr_lo = int(3000.0 * bpt);
    const double d0b = rc->d0[0][3];
    rc_vbv_control(&rig.ctx, &rig.bs, 3, 0, 200000);
    EXPECT_EQ(rc->target[3], thr_lo - delta);
    EXPECT_DOUBLE_EQ(rc->d0[0][3], d0b + (delta + 200000 - thr_lo));
    EXPECT_EQ(rig.log.count("VBV underflow control applied"), 1);

    // Compatibility bit 8: the start fullness moves by delta only.
    compatibility_mode = 8;
    const double d0c = rc->d0[0][3];
    rc_vbv_control(&rig.ctx, &rig.bs, 3, 0, 200000);
    EXPECT_DOUBLE_EQ(rc->d0[0][3], d0c + delta);
    compatibility_mode = 0;
}

TEST(RateControlTargets, VbvControlBothThresholdsCrossedOnlyOverflowApplies) {
    RigOptions o;
    o.vbv_buffer_size = 4;  // 65536 bits: smaller than one picture's share
    Rig rig(o);
    rig.start();
    rig.ph.vbv_delay = 500.0;
    rc_vbv_control(&rig.ctx, &rig.bs, 1, 0, 1000);
    EXPECT_EQ(rig.log.count("VBV overflow control applied"), 1);
    EXPECT_EQ(rig.log.count("VBV underflow control applied"), 0);
}

TEST(RateControlTargets, VbvControlLowDelayTreatedAsOneTick) {
    Rig rig;
    rig.start();
    rig.ph.vbv_delay = 0.5;
    rc_vbv_control(&rig.ctx, &rig.bs, 1, 0, 100000);
    EXPECT_EQ(rig.log.count("vbv_delay low"), 1);
    EXPECT_EQ(rig.ph.vbv_delay, 0.5);  // the header value is not changed
    EXPECT_EQ(rig.log.count("Available Bits < 0 !"), 1);  // ThrLo - delta is negative
}

TEST(RateControlPicture, Pic2StartsFromTheTypesFullnessAndClearsStatistics) {
    Rig rig;
    rig.start();
    RateControlState* rc = rig.rc();
    rc->d0[1][3] = 4242.0;
    rc->mquant_sum = 99;
    rc->mb_count = 7;
    rc->Q = 3.0;
    rig.internals->picture_statistics[0] = 5;
    rig.internals->scan_statistics[3] = 6;
    rc_pic2(&rig.ctx, &rig.bs, 3, 1);
    EXPECT_EQ(rc->d, 4242.0);
    EXPECT_EQ(rc->mquant_sum, 0);
    EXPECT_EQ(rc->mb_count, 1);
    EXPECT_EQ(rc->Q, 0.0);
    EXPECT_EQ(rig.internals->picture_statistics[0], 0);
    EXPECT_EQ(rig.internals->scan_statistics[3], 6);  // second field keeps the scan statistics
    rc_pic2(&rig.ctx, &rig.bs, 4, 0);                   // type 4 counts as I
    EXPECT_EQ(rc->d, rc->d0[0][1]);
    EXPECT_EQ(rig.internals->scan_statistics[3], 0);
}

TEST(RateControlPicture, PicAdjustFramePicture) {
    Rig rig;
    rig.start();
    RateControlState* rc = rig.rc();
    const int mbs = rig.internals->macroblock_count;
    rig.internals->picture_statistics[0] = 8 * mbs * 256;  // mean error 8
    rc->R = 1000000;
    rc->d = 5000.0;
    rig.bs.bit_count = 100000;
    PicAdjust(&rig.ctx, &rig.bs, 3, 2, 0);
    EXPECT_EQ(rc->R, 900000);
    EXPECT_NEAR(rc->X[2], 8.0 / 1.1 * 100000.0, 1e-6);
    EXPECT_EQ(rc->d0[0][2], 5000.0);
    EXPECT_EQ(rc->d0[1][2], 5000.0);
    EXPECT_DOUBLE_EQ(rc->avgQ, 8.0);

    // No error at all: mean error 1.0.
    rig.internals->picture_statistics[0] = 0;
    PicAdjust(&rig.ctx, &rig.bs, 3, 1, 0);
    EXPECT_DOUBLE_EQ(rc->X[1], 100000.0);
}

TEST(RateControlPicture, PicAdjustNegativeFullnessResetOnce) {
    Rig rig;
    rig.start();
    RateControlState* rc = rig.rc();
    rc->d = -300.0;
    rig.bs.bit_count = 1000;
    PicAdjust(&rig.ctx, &rig.bs, 3, 3, 0);
    EXPECT_EQ(rc->d0[0][3], 0.0);
    EXPECT_EQ(rig.log.count("Resetting d"), 1);
}

TEST(RateControlPicture, PicAdjustFieldPairSetsWeights) {
    Rig rig;
    rig.start();
    RateControlState* rc = rig.rc();
    rig.internals->macroblock_count = 100;  // per field
    rig.internals->picture_statistics[0] = 6 * 100 * 256;
    rig.bs.bit_count = 80000;
    PicAdjust(&rig.ctx, &rig.bs, 1, 1, 0);
    rig.internals->picture_statistics[0] = 10 * 100 * 256;
    rig.bs.bit_count = 20000;
    PicAdjust(&rig.ctx, &rig.bs, 2, 4, 1);  // the second field of an I frame is a P field
    EXPECT_DOUBLE_EQ(rc->X[1], 800000.0);
    EXPECT_DOUBLE_EQ(rc->field_weight[0][1], 480000.0);
    EXPECT_DOUBLE_EQ(rc->field_weight[1][1], 200000.0);
    // The next I frame's first field gets 480/680 of its target.
    rig.pce.picture_structure = 1;
    rig.ph.vbv_delay = 30000.0;
    rc_vbv_control(&rig.ctx, &rig.bs, 1, 0, 680000);
    EXPECT_EQ(rc->target[1], 480000);
}

TEST(RateControlTargets, VerboseLinesWhenLoggingAsksForThem) {
    Rig rig;
    rig.start();
    RateControlState* rc = rig.rc();
    rc->R = 2000000;
    rig.ph.picture_coding_type = 1;
    rig.ph.vbv_delay = 20000.0;
    rig.ctx.log_flags = 1;
    rc_vbv_control(&rig.ctx, &rig.bs, 1, 0, rc_target_bits(&rig.ctx, 1, 3, 8));
    EXPECT_EQ(rig.log.count("R=2000000 T="), 0);
    rig.ctx.log_flags = 2;
    rc->mquant_sum = 70;
    rc->mb_count = 8;
    const int T = rc_target_bits(&rig.ctx, 1, 3, 8);
    rc_vbv_control(&rig.ctx, &rig.bs, 1, 0, T);
    EXPECT_EQ(rig.log.count("R=2000000 T=" + std::to_string(T) + " div="), 1);
    EXPECT_EQ(rig.log.count(" mq=8"), 1);  // 70 / 8, in whole numbers
    EXPECT_EQ(rig.log.count(std::to_string(T) + " bits R=2000000 rem="), 1);
}
