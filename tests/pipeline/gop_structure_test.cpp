// The arithmetic of the GOP and picture loops: coding order, GOP counts, the
// vbv_delay after headers, the time code, slice positions and the vector cost.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/sequence_records.h"
#include "bitstream/bitstream.h"
#include "encoder/pipeline.h"

namespace {

std::string order_of(int32_t n, int32_t M, int32_t off) {
    std::string s;
    for (int32_t i = 0; i < n; ++i) {
        int32_t type, d;
        coding_order(i, M, off, &type, &d);
        if (!s.empty()) s += ' ';
        s += picture_type_name(type) + std::to_string(d);
    }
    return s;
}

TEST(CodingOrder, PictureTypesAndDisplayIndices) {
    struct Case {
        int32_t n, M, off;
        const char* expected;
    } cases[] = {
        {10, 3, 0, "I0 P3 B1 B2 P6 B4 B5 P9 B7 B8"},         // first GOP of N 12
        {12, 3, 2, "I2 B0 B1 P5 B3 B4 P8 B6 B7 P11 B9 B10"},  // later GOP: open, leading B pictures
        {4, 1, 0, "I0 P1 P2 P3"},
        {3, 0, 0, "I0 I1 I2"},
        {1, 1, 0, "I0"},
    };
    for (const Case& c : cases) EXPECT_EQ(order_of(c.n, c.M, c.off), c.expected) << c.n << " " << c.M;
}

TEST(GopCount, FollowsFirstAndLaterGopLengths) {
    EXPECT_EQ(gop_count_for(100, 10, 12), 9u);  // 10, 8 x 12 ... 6
    EXPECT_EQ(gop_count_for(12, 10, 12), 2u);
    EXPECT_EQ(gop_count_for(10, 10, 12), 1u);
    EXPECT_EQ(gop_count_for(5, 12, 12), 1u);
    EXPECT_EQ(gop_count_for(7, 1, 1), 7u);
}

TEST(VbvDelayAfterHeader, SubtractsTransmissionTimeNotBelowZero) {
    Bitstream bs{};
    bs.bit_count = 400;
    EXPECT_DOUBLE_EQ(vbv_delay_after_header(&bs, 4000000, 3600.0), 3591.0);
    bs.bit_count = 8000;
    EXPECT_DOUBLE_EQ(vbv_delay_after_header(&bs, 1000000, 100.0), 0.0);
    // No bit rate to convert with: the value stays instead of becoming infinite.
    EXPECT_DOUBLE_EQ(vbv_delay_after_header(&bs, 0, 1234.0), 1234.0);
}

struct TimeCode {
    int h, m, s, p;
};

TimeCode advance(TimeCode t, int32_t rate, int drop) {
    GopHeaderParams g{};
    g.time_code_hours = t.h;
    g.time_code_minutes = t.m;
    g.time_code_seconds = t.s;
    g.time_code_pictures = t.p;
    g.drop_frame_flag = drop;
    advance_time_code(&g, rate);
    return {g.time_code_hours, g.time_code_minutes, g.time_code_seconds, g.time_code_pictures};
}

TEST(TimeCode, AdvancesPerFrameWithDropFrame) {
    struct Case {
        TimeCode from;
        int32_t rate;
        int drop;
        TimeCode to;
    } cases[] = {
        {{0, 0, 59, 29}, 29970, 1, {0, 1, 0, 2}},    // minute not a multiple of ten drops 0 and 1
        {{0, 9, 59, 29}, 29970, 1, {0, 10, 0, 0}},   // every tenth minute keeps them
        {{0, 0, 0, 24}, 25000, 0, {0, 0, 1, 0}},     // 25 Hz: pictures 0..24
        {{0, 0, 0, 23}, 25000, 0, {0, 0, 0, 24}},
        {{23, 59, 59, 24}, 25000, 0, {0, 0, 0, 0}},  // wraps after a day
        {{0, 0, 59, 29}, 29970, 0, {0, 1, 0, 0}},    // no drop without the flag
    };
    for (const Case& c : cases) {
        TimeCode t = advance(c.from, c.rate, c.drop);
        EXPECT_EQ(t.h, c.to.h);
        EXPECT_EQ(t.m, c.to.m);
        EXPECT_EQ(t.s, c.to.s);
        EXPECT_EQ(t.p, c.to.p) << c.from.m << ":" << c.from.s << ":" << c.from.p;
    }
}

TEST(SliceLayer, VerticalPositionAndExtension) {
    struct Case {
        int32_t row, vertical_size, position, extension;
    } cases[] = {
        {0, 576, 1, -1}, {127, 2800, 128, -1}, {128, 2800, 129, -1}, {128, 2801, 1, 1}, {0, 2801, 1, 0},
    };
    for (const Case& c : cases) {
        int32_t p, e;
        slice_position(c.row, c.vertical_size, &p, &e);
        EXPECT_EQ(p, c.position) << c.row << " " << c.vertical_size;
        EXPECT_EQ(e, c.extension) << c.row << " " << c.vertical_size;
    }
}

TEST(SliceLayer, VectorCostWeightByBitRate) {
    EXPECT_EQ(mv_cost_weight_for(2999999), 8);
    EXPECT_EQ(mv_cost_weight_for(3000000), 4);
    EXPECT_EQ(mv_cost_weight_for(4500000), 2);
    EXPECT_EQ(mv_cost_weight_for(5500000), 1);
}

}  // namespace
