// Field-picture macroblocks on constructed fields: the reference field, the mode
// code, the vectors and field selects and the luma prediction.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "foundation/frame.h"
#include "motion/compensation/field_compensation.h"
#include "motion/compensation/frame_compensation.h"

namespace {

constexpr int W = 48, H = 32;  // a field of 3 x 2 macroblocks

struct Field {
    std::vector<int16_t> y = std::vector<int16_t>(W * H), u = std::vector<int16_t>(W * H / 4),
                         v = std::vector<int16_t>(W * H / 4);
    Frame frame{};
    Field() { bind(); }
    Field(const Field& o) : y(o.y), u(o.u), v(o.v) { bind(); }
    void bind() {
        frame.y = y.data();
        frame.u = u.data();
        frame.v = v.data();
    }
};

Field random_field(unsigned seed) {
    Field f;
    std::mt19937 rng(seed);
    for (auto& s : f.y) s = int16_t(rng() % 256);
    for (auto& s : f.u) s = int16_t(rng() % 256);
    for (auto& s : f.v) s = int16_t(rng() % 256);
    return f;
}

struct Arrays {
    std::vector<int16_t> field = std::vector<int16_t>(12 * 6 * 2, 0);
    std::vector<uint32_t> modes = std::vector<uint32_t>(6, 99);
    std::vector<int16_t> vectors = std::vector<int16_t>(6 * 8, 99);
    std::vector<int16_t> selects = std::vector<int16_t>(6 * 4, 99);
    Field pred;
};

FieldCompensationInput input(const Field& cur, Arrays& a, int structure, int kind) {
    static const int16_t pmv[8] = {};
    FieldCompensationInput in;
    in.pmv = pmv;
    in.mb_address = 4;  // row 1, column 1
    in.picture_structure = structure;
    in.current = &cur.frame;
    in.picture_kind = kind;
    in.field_height = H;
    in.width = W;
    in.vector_field = a.field.data();
    in.mb_mctype = a.modes.data();
    in.mb_vectors = a.vectors.data();
    in.mb_field_select = a.selects.data();
    in.field_select_plane = 6;
    in.prediction = &a.pred.frame;
    return in;
}

void expect_prediction_is_current(const Arrays& a, const Field& cur) {
    for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 16; ++j)
            ASSERT_EQ(a.pred.y[size_t(16 + i) * W + 16 + j], cur.y[size_t(16 + i) * W + 16 + j]) << i << "," << j;
}

TEST(FieldCompensation, PFieldFromTheOppositeParityField) {
    const Field same = random_field(1), other = random_field(2);
    Field cur = random_field(3);
    // The macroblock is the opposite-parity field displaced by (-2, 3).
    for (int y = 16; y < 32; ++y)
        for (int x = 16; x < 32; ++x) cur.y[size_t(y) * W + x] = other.y[size_t(y - 2) * W + x + 3];
    Arrays a;
    a.field[2 * 4] = -2;  // plane 0, macroblock 4
    a.field[2 * 4 + 1] = 3;
    for (int structure : {1, 2}) {
        FieldCompensationInput in = input(cur, a, structure, 'p');
        (structure == 1 ? in.fwd_top : in.fwd_bottom) = &same.frame;
        (structure == 1 ? in.fwd_bottom : in.fwd_top) = &other.frame;
        int32_t best = -1;
        ASSERT_EQ(field_field_compensation(in, &best), 0);
        EXPECT_EQ(a.modes[4], 2u) << "field prediction";
        EXPECT_EQ(a.vectors[32], -4);
        EXPECT_EQ(a.vectors[33], 6);
        const int16_t opposite = int16_t(structure == 1 ? 1 : 0);
        EXPECT_EQ(a.selects[8], opposite);
        EXPECT_EQ(a.selects[9], opposite);
        expect_prediction_is_current(a, cur);
    }
}

TEST(FieldCompensation, PFieldStillMacroblockAndMissingOwnParity) {
    const Field same = random_field(4), other = random_field(5);
    Arrays a;
    FieldCompensationInput in = input(same, a, 2, 'p');
    in.fwd_bottom = &same.frame;
    in.fwd_top = &other.frame;
    ASSERT_EQ(field_field_compensation(in, nullptr), 0);
    EXPECT_EQ(a.modes[4], 0u) << "zero vector from the own parity";
    EXPECT_EQ(a.selects[8], 1);
    // Without a field of its own parity there is no zero-vector prediction.
    Arrays b;
    FieldCompensationInput only_other = input(same, b, 2, 'p');
    only_other.fwd_top = &same.frame;
    ASSERT_EQ(field_field_compensation(only_other, nullptr), 0);
    EXPECT_NE(b.modes[4], 0u);
    EXPECT_EQ(b.selects[8], 0);
}

TEST(FieldCompensation, BFieldInterpolatesAcrossParities) {
    const Field f0 = random_field(6), f1 = random_field(7), b0 = random_field(8), b1 = random_field(9);
    Field cur = random_field(10);
    for (int y = 16; y < 32; ++y)
        for (int x = 16; x < 32; ++x) {
            const size_t k = size_t(y) * W + x;
            cur.y[k] = int16_t((f1.y[k] + b0.y[k] + 1) >> 1);
        }
    Arrays a;
    FieldCompensationInput in = input(cur, a, 1, 'b');
    in.fwd_top = &f0.frame;
    in.fwd_bottom = &f1.frame;
    in.bwd_top = &b0.frame;
    in.bwd_bottom = &b1.frame;
    compensation_half_pel = 0;  // each direction alone could prefer a half-sample position
    const int32_t r = field_field_compensation(in, nullptr);
    compensation_half_pel = 1;
    ASSERT_EQ(r, 0);
    EXPECT_EQ(a.modes[4], 2u) << "interpolated field prediction";
    EXPECT_EQ(a.selects[8], 1) << "forward from the bottom field";
    EXPECT_EQ(a.selects[2 * (6 + 4)], 0)
        << "backward from the top field";
    expect_prediction_is_current(a, cur);
}

TEST(FieldCompensation, RejectsUnusableArguments) {
    const Field f = random_field(11);
    Arrays a;
    FieldCompensationInput in = input(f, a, 1, 'b');
    in.fwd_top = &f.frame;
    EXPECT_EQ(field_field_compensation(in, nullptr), -1) << "B field without backward fields";
    FieldCompensationInput past = input(f, a, 1, 'p');
    past.fwd_top = &f.frame;
    past.mb_address = 6;
    EXPECT_EQ(field_field_compensation(past, nullptr), -1) << "address past the field";
    EXPECT_EQ(a.modes[0], 99u);
}

}  // namespace
