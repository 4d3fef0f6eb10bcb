// The encoder's VBV model: stuffing, counters, next vbv_delay, durations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "rc_rig.h"

using rctest::Rig;
using rctest::RigOptions;

namespace {

// 9 Mbit/s: 100 bits per tick, 360000 bits per 25 Hz frame; VBV 1,000,000 bits.
RigOptions nine_megabit() {
    RigOptions o;
    o.bit_rate = 9000000;
    o.M = 0;
    return o;
}

struct Picture {
    double vbv_delay;
    uint32_t bits;
};

// Runs one picture through the model; returns the stuffing bytes written.
int64_t play(Rig& rig, const Picture& p) {
    rig.rc()->vbv_size = 1000000;
    rig.ph.vbv_delay = p.vbv_delay;
    rig.new_picture_bits();
    rig.put_bits(p.bits);
    const uint32_t before = rig.bs.bit_count;
    vbv_update(&rig.ctx, &rig.bs);
    return (int64_t(rig.bs.bit_count) - before) / 8;
}

}  // namespace

TEST(VbvModel, StuffingAgainstOverflow) {
    // bn = 100 * vd - B + 360000 against a buffer of 1,000,000 bits. The next
    // picture's start code (32 bits) is in the buffer too, so the thresholds
    // lie 32 bits lower than bn alone would put them.
    struct Case {
        double vd;
        uint32_t bits;
        int64_t stuffing;
    } cases[] = {
        {7400.0, 100040, 1},    // bn + 32 = size - 8: one byte
        {7400.0, 100048, 0},    // bn + 32 = size - 16: none
        {7400.0, 99232, 102},   // bn + 32 = size + 800
        {3000.0, 100000, 0},    // far below
    };
    for (const Case& c : cases) {
        Rig rig(nine_megabit());
        rig.start();
        EXPECT_EQ(play(rig, {c.vd, c.bits}), c.stuffing) << c.vd << " " << c.bits;
        if (c.stuffing) {
            EXPECT_EQ(rig.log.count("filling " + std::to_string(c.stuffing) + " bytes"), 1);
        }
        EXPECT_EQ(rig.rc()->vbv_overflows, 0);
        EXPECT_EQ(rig.rc()->vbv_underflows, 0);
    }
}

TEST(VbvModel, StuffingIsWrittenAsZeroBytesInConstantBitRate) {
    Rig rig(nine_megabit());
    rig.start();
    rig.rc()->d = 1000.0;
    ASSERT_EQ(play(rig, {7400.0, 99232}), 102);
    bitstream_flush(&rig.bs);
    // 99232 bits of picture data (a multiple of 32), then 102 zero bytes.
    ASSERT_GE(rig.output.size(), 99232 / 8 + 100u);
    const size_t start = 99232 / 8;
    for (size_t i = start; i < rig.output.size(); ++i) EXPECT_EQ(rig.output[i], 0) << i;
    EXPECT_NE(rig.output[start - 1], 0);
    EXPECT_EQ(rig.bs.bit_count, 99232u + 102 * 8);
    EXPECT_EQ(rig.rc()->d, 1000.0 + 102 * 8);
    // The model then expects the next picture's removal just below the buffer's top.
    EXPECT_NEAR(rig.ph.vbv_delay, (740000.0 - 99232 - 816 + 360000) * 90000.0 / 9e6, 1e-6);
}

TEST(VbvModel, VariableModesCountStuffingWithoutWritingIt) {
    for (int mode : {-1, 1}) {
        RigOptions o = nine_megabit();
        o.rc_mode = mode;
        Rig rig(o);
        rig.start();
        const uint32_t words_before = rig.bs.word_index;
        rig.ph.vbv_delay = 7400.0;
        rig.rc()->vbv_size = 1000000;
        rig.new_picture_bits();
        vbv_update(&rig.ctx, &rig.bs);  // B = 0: bn = 1,100,000
        EXPECT_EQ(rig.bs.bit_count, 8u * 12506) << mode;
        EXPECT_EQ(rig.bs.word_index, words_before) << mode;
        EXPECT_EQ(rig.log.count("filling 12506 bytes - skipped for vbr"), 1) << mode;
    }
}

TEST(VbvModel, ExtraStuffingBytesAbove4000UnderCompatibilityBit) {
    // bn + 32 - size = 8 (S - 2) for S computed bytes.
    struct Case {
        int compat;
        int computed;
        int64_t expect;
    } cases[] = {{0x20, 4001, 4005}, {0x20, 4000, 4000}, {0, 4001, 4001}};
    for (const Case& c : cases) {
        RigOptions o = nine_megabit();
        o.compatibility = c.compat;
        Rig rig(o);
        rig.start();
        const uint32_t bits = uint32_t(740000 + 360000 + 32 - 1000000 - 8 * (c.computed - 2));
        EXPECT_EQ(play(rig, {7400.0, bits}), c.expect) << c.compat << " " << c.computed;
    }
}

TEST(VbvModel, UnderflowCountedAndEmptyBufferReported) {
    RigOptions o;
    o.bit_rate = 2000000;
    o.M = 0;
    Rig rig(o);
    rig.start();
    rig.ph.vbv_delay = 1000.0;  // 22222 bits in the buffer
    rig.new_picture_bits();
    rig.put_bits(23000);
    vbv_update(&rig.ctx, &rig.bs);
    EXPECT_EQ(rig.rc()->vbv_underflows, 1);
    EXPECT_EQ(rig.log.count("VBV buffer underflow: 22222, -777 "), 1);
    EXPECT_EQ(rig.log.count("Buffer Below 0"), 0);  // refilled before the next picture

    // A picture far larger than a picture period can refill.
    rig.ph.vbv_delay = 1000.0;
    rig.new_picture_bits();
    rig.put_bits(200000);
    vbv_update(&rig.ctx, &rig.bs);
    EXPECT_EQ(rig.rc()->vbv_underflows, 2);
    EXPECT_EQ(rig.log.count("Buffer Below 0 - You should use a higher bit rate"), 1);
    EXPECT_EQ(rig.ph.vbv_delay, 0.0);  // next occupancy taken as 0
}

TEST(VbvModel, DelayBeyondTheFieldIsCapped) {
    // 2 Mbit/s and a 3.2 Mbit buffer: the next occupancy needs more than 65535 ticks.
    RigOptions o;
    o.bit_rate = 2000000;
    o.vbv_buffer_size = 200;
    o.M = 0;
    Rig rig(o);
    rig.start();
    rig.ph.vbv_delay = 60000.0;
    rig.new_picture_bits();
    rig.put_bits(1000);
    vbv_update(&rig.ctx, &rig.bs);
    // bn = 1333333 - 1000 + 80000 = 1412333: fits the buffer but not 65535 ticks
    // (1456333 bits); fine. Push it over with a larger start occupancy.
    EXPECT_LT(rig.ph.vbv_delay, 65535.0);
    rig.ph.vbv_delay = 65000.0;
    rig.new_picture_bits();
    rig.put_bits(32);
    vbv_update(&rig.ctx, &rig.bs);
    EXPECT_EQ(rig.log.count("filling more"), 1);
    EXPECT_LE(rig.ph.vbv_delay, 65535.0);
    EXPECT_EQ(rig.rc()->vbv_overflows, 0);
}

TEST(VbvModel, PresetDelaysStayComputedOnesNeverFreeze) {
    // A run preset to 3600 keeps it.
    {
        Rig rig(nine_megabit());
        rig.ph.vbv_delay = 3600.0;
        rig.start();
        play(rig, {3600.0, 50000});
        EXPECT_EQ(rig.ph.vbv_delay, 3600.0);
    }
    // A computed delay that happens to be 3600 (or 3003) is computed again.
    for (double magic : {3600.0, 3003.0}) {
        Rig rig(nine_megabit());
        rig.start();
        // bn = 100*vd - B + 360000 = magic * 100  =>  B = 100*vd + 360000 - 100*magic
        const double vd = 7000.0;
        const uint32_t bits = uint32_t(100 * vd + 360000 - 100 * magic);
        play(rig, {vd, bits});
        ASSERT_NEAR(rig.ph.vbv_delay, magic, 1e-9);
        play(rig, {rig.ph.vbv_delay, 300000});
        EXPECT_NEAR(rig.ph.vbv_delay, (100 * magic - 300000 + 360000) / 100.0, 1e-9) << magic;
    }
}

TEST(VbvModel, FullnessFollowsArrivalsAndRemovals) {
    Rig rig(nine_megabit());
    rig.start();
    rig.rc()->vbv_fullness = 500000;
    play(rig, {5000.0, 200000});  // 500000 + 360000 - 200000
    EXPECT_EQ(rig.rc()->vbv_fullness, 660000);
    play(rig, {5000.0, 10000});   // 660000 + 360000 - 10000 > size: size - B
    EXPECT_EQ(rig.rc()->vbv_fullness, 1000000 - 10000);
}

TEST(VbvModel, DurationTable) {
    // The stuffing threshold moves with the duration: with vd = 9000 and
    // B = dur * br - 99952 the next occupancy (start code included) is size - 16
    // exactly (no stuffing), 8 bits fewer give one byte (p = 1/25 progressive,
    // 1/50 interlaced).
    struct Case {
        int progressive, low_delay, type, structure, tff, rff;
        int a_structure, a_tff, a_rff;
        double periods;  // in units of p
    } cases[] = {
        {1, 0, 3, 3, 0, 0, -1, -1, -1, 1},
        {1, 0, 3, 3, 0, 1, -1, -1, -1, 2},
        {1, 0, 3, 3, 1, 1, -1, -1, -1, 3},
        {1, 0, 1, 3, 1, 1, 3, 0, 0, 1},   // I/P: the previous anchor's flags count
        {1, 0, 2, 3, 0, 0, 3, 0, 1, 2},
        {1, 0, 2, 3, 0, 0, 3, 1, 1, 3},
        {1, 1, 2, 3, 0, 1, 3, 1, 0, 3},   // low delay: own rff, the anchor's tff
        {0, 0, 3, 1, 0, 0, -1, -1, -1, 1},
        {0, 0, 3, 3, 0, 0, -1, -1, -1, 2},
        {0, 0, 3, 3, 0, 1, -1, -1, -1, 3},
        {0, 0, 1, 3, 0, 0, 3, 0, 1, 3},
        {0, 0, 1, 1, 0, 0, 3, 0, 1, 1},   // top field
        {0, 0, 2, 2, 0, 0, 3, 0, 1, 2},   // bottom field after a frame anchor with rff
        {0, 0, 2, 2, 0, 0, 1, 0, 1, 1},
        {0, 1, 2, 3, 0, 1, 3, 0, 0, 3},
        {0, 1, 2, 2, 0, 0, 3, 0, 0, 1},
    };
    for (const Case& c : cases) {
        RigOptions o = nine_megabit();
        o.progressive = c.progressive;
        Rig rig(o);
        rig.start();
        rig.se.low_delay = c.low_delay;
        rig.ph.picture_coding_type = c.type;
        rig.pce.picture_structure = c.structure;
        rig.pce.top_field_first = c.tff;
        rig.pce.repeat_first_field = c.rff;
        rig.internals->older_anchor_picture_structure = c.a_structure;
        rig.internals->older_anchor_top_field_first = c.a_tff;
        rig.internals->older_anchor_repeat_first_field = c.a_rff;
        const double p_bits = c.progressive ? 360000.0 : 180000.0;
        const uint32_t bits = uint32_t(p_bits * c.periods - 99952);
        EXPECT_EQ(play(rig, {9000.0, bits}), 0) << &c - cases;
        EXPECT_EQ(play(rig, {9000.0, bits - 8}), 1) << &c - cases;
    }
}

TEST(VbvModel, StatisticsLines) {
    RigOptions o;
    o.bit_rate = 2000000;
    o.M = 0;
    Rig rig(o);
    rig.start();
    rig.ph.vbv_delay = 1000.0;
    rig.new_picture_bits();
    rig.put_bits(23000);
    vbv_update(&rig.ctx, &rig.bs);
    rc_report_statistics(&rig.ctx);
    EXPECT_EQ(rig.log.count("VBV Overflows: 0"), 1);
    EXPECT_EQ(rig.log.count("VBV Underflows: 1"), 1);
}

TEST(VbvModel, NoBufferOrNoRateLeavesTheStreamAlone) {
    {
        RigOptions o = nine_megabit();
        o.vbv_buffer_size = 0;
        Rig rig(o);
        rig.start();
        EXPECT_EQ(rig.rc()->vbv_size, 0);
        rig.new_picture_bits();
        rig.put_bits(1000);
        vbv_update(&rig.ctx, &rig.bs);
        EXPECT_EQ(rig.bs.bit_count, 1000u);  // no stuffing
    }
    {
        RigOptions o = nine_megabit();
        o.bit_rate = 0;
        Rig rig(o);
        rig.ctx.fixed_quant = 3;
        rig.start();
        rig.ph.vbv_delay = 100.0;
        rig.new_picture_bits();
        rig.put_bits(1000);
        vbv_update(&rig.ctx, &rig.bs);
        EXPECT_EQ(rig.bs.bit_count, 1000u);
        EXPECT_EQ(rig.ph.vbv_delay, 100.0);
    }
}
