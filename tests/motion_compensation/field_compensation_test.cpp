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
    for (int structure : {1, 2}) {
        Arrays a;
        // The opposite field's 16 x 16 candidate: plane 3 (F1) for a top field, plane
        // 0 (F0) for a bottom field; macroblock 4 of the 6 of each plane.
        const int plane = structure == 1 ? 3 : 0;
        a.field[2 * (6 * plane + 4)] = -2;
        a.field[2 * (6 * plane + 4) + 1] = 3;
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

// Copies rows [y_begin, y_end) of the macroblock at (16, 16) from `src` displaced by (dy, dx).
void paste(Field& cur, const Field& src, int y_begin, int y_end, int dy, int dx) {
    for (int y = y_begin; y < y_end; ++y)
        for (int x = 16; x < 32; ++x) cur.y[size_t(y) * W + x] = src.y[size_t(y + dy) * W + x + dx];
}

void set_candidate(Arrays& a, int plane, int dy, int dx) {
    a.field[2 * (6 * plane + 4)] = int16_t(dy);
    a.field[2 * (6 * plane + 4) + 1] = int16_t(dx);
}

// Each candidate is refined from its own plane: planes 0-2 against F0, 3-5 against F1
// (16 x 16, upper half, lower half), then 6-8 and 9-11 against B0 and B1.
TEST(FieldCompensation, EachCandidateStartsFromItsOwnPlane) {
    const Field f0 = random_field(21), f1 = random_field(22), b0 = random_field(23), b1 = random_field(24);
    {
        // P top field: upper half from F1 at (-3, 2) (plane 4), lower half from F0 at
        // (-1, -4) (plane 2); the 16 x 16 planes point elsewhere.
        Field cur = random_field(25);
        paste(cur, f1, 16, 24, -3, 2);
        paste(cur, f0, 24, 32, -1, -4);
        Arrays a;
        set_candidate(a, 0, -5, 5);
        set_candidate(a, 3, -6, -6);
        set_candidate(a, 4, -3, 2);
        set_candidate(a, 2, -1, -4);
        FieldCompensationInput in = input(cur, a, 1, 'p');
        in.fwd_top = &f0.frame;
        in.fwd_bottom = &f1.frame;
        ASSERT_EQ(field_field_compensation(in, nullptr), 0);
        EXPECT_EQ(a.modes[4], 1u) << "16 x 8 prediction";
        EXPECT_EQ(a.vectors[32], -6);
        EXPECT_EQ(a.vectors[33], 4);
        EXPECT_EQ(a.vectors[34], -2);
        EXPECT_EQ(a.vectors[35], -8);
        EXPECT_EQ(a.selects[8], 1);
        EXPECT_EQ(a.selects[9], 0);
        expect_prediction_is_current(a, cur);
    }
    {
        // B bottom field: backward field prediction from B1 at (-2, -3), plane 9.
        Field cur = random_field(26);
        paste(cur, b1, 16, 32, -2, -3);
        Arrays a;
        set_candidate(a, 9, -2, -3);
        FieldCompensationInput in = input(cur, a, 2, 'b');
        in.fwd_top = &f0.frame;
        in.fwd_bottom = &f1.frame;
        in.bwd_top = &b0.frame;
        in.bwd_bottom = &b1.frame;
        ASSERT_EQ(field_field_compensation(in, nullptr), 0);
        EXPECT_EQ(a.modes[4], 4u) << "backward field prediction";
        EXPECT_EQ(a.vectors[32], -4);
        EXPECT_EQ(a.vectors[33], -6);
        EXPECT_EQ(a.selects[2 * (6 + 4)], 1);
        expect_prediction_is_current(a, cur);
    }
    {
        // A P field predicted from its own frame only (bottom field, no bottom
        // reference): its one reference, F0, has its candidates in planes 0-2.
        Field cur = random_field(27);
        paste(cur, f0, 16, 32, -2, 1);
        Arrays a;
        set_candidate(a, 0, -2, 1);
        set_candidate(a, 3, 5, 5);  // would be F1's: not read
        FieldCompensationInput in = input(cur, a, 2, 'p');
        in.fwd_top = &f0.frame;
        ASSERT_EQ(field_field_compensation(in, nullptr), 0);
        EXPECT_EQ(a.modes[4], 2u);
        EXPECT_EQ(a.vectors[32], -4);
        EXPECT_EQ(a.vectors[33], 2);
        EXPECT_EQ(a.selects[8], 0);
        EXPECT_EQ(a.selects[9], 0);
    }
}

// The picture-structure option "sep_field" (1) keeps every macroblock to the reference
// field of its own parity, also where the other parity matches exactly, and turns
// dual prime off; "field" (2) predicts across parities. Both reach the field
// compensation (the other options code frame pictures, or only I pictures as fields).
TEST(FieldCompensation, SeparateFieldsUseTheirOwnParityOnly) {
    const Field f0 = random_field(31), f1 = random_field(32), b0 = random_field(33), b1 = random_field(34);
    const Field* fwd[2] = {&f0, &f1};
    const Field* bwd[2] = {&b0, &b1};
    for (int sep : {0, 1})
        for (int structure : {1, 2})
            for (int kind : {'p', 'b'}) {
                SCOPED_TRACE(testing::Message() << "sep_field " << sep << " structure " << structure << " kind "
                                                << char(kind));
                const int same = structure - 1, other = 1 - same;
                // The macroblock is the opposite-parity forward field displaced by (-2, 3).
                Field cur = random_field(35);
                paste(cur, *fwd[other], 16, 32, -2, 3);
                Arrays a;
                set_candidate(a, 3 * other, -2, 3);
                FieldCompensationInput in = input(cur, a, structure, kind);
                in.fwd_top = &f0.frame;
                in.fwd_bottom = &f1.frame;
                if (kind == 'b') {
                    in.bwd_top = &b0.frame;
                    in.bwd_bottom = &b1.frame;
                } else {
                    in.dual_prime = 1;
                }
                in.sep_field = sep;
                (void)bwd;
                ASSERT_EQ(field_field_compensation(in, nullptr), 0);
                const uint32_t code = a.modes[4];
                if (!sep) {
                    EXPECT_EQ(code, kind == 'p' ? 2u : 6u) << "forward field prediction";
                    EXPECT_EQ(a.selects[8], other);
                    expect_prediction_is_current(a, cur);
                    continue;
                }
                EXPECT_NE(code, 7u) << "no dual prime";
                // Every select the code writes names the own parity.
                const bool fwd_used = kind == 'p' || code == 1 || code == 2 || code == 5 || code == 6;
                const bool bwd_used = kind == 'b' && code >= 1 && code <= 4;
                const bool two = code == 1 || code == 3 || code == 5 || (kind == 'p' && code != 7);
                if (fwd_used) {
                    EXPECT_EQ(a.selects[8], same);
                    if (two) {
                        EXPECT_EQ(a.selects[9], same);
                    }
                }
                if (bwd_used) {
                    EXPECT_EQ(a.selects[2 * (6 + 4)], same);
                    if (two) {
                        EXPECT_EQ(a.selects[2 * (6 + 4) + 1], same);
                    }
                }
            }
}

// Ties: equal costs keep the earlier mode (F0 before F1; in B fields backward before
// forward, B0 before B1); under "sep_field" the opposite parity costs one
// more, so a bottom field then takes the bottom fields.
TEST(FieldCompensation, TiesFollowTheChoiceOrder) {
    const Field ref = random_field(41);
    Field cur = ref;  // every reference field equals the current one: all zero vectors tie
    for (int sep : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "sep_field " << sep);
        {
            // P bottom field with a moved macroblock, so that no motion compensation
            // (which wins its ties) is not exact: the fields' candidates tie.
            Field moved = random_field(42);
            Field c = moved;
            paste(c, moved, 16, 32, -2, 2);
            Arrays a;
            set_candidate(a, 0, -2, 2);
            set_candidate(a, 3, -2, 2);
            FieldCompensationInput in = input(c, a, 2, 'p');
            in.fwd_top = &moved.frame;
            in.fwd_bottom = &moved.frame;
            in.sep_field = sep;
            int32_t best = -1;
            ASSERT_EQ(field_field_compensation(in, &best), 0);
            EXPECT_EQ(a.modes[4], 2u);
            EXPECT_EQ(a.selects[8], sep ? 1 : 0) << "F0 wins the tie unless sep_field";
        }
        {
            Arrays a;
            FieldCompensationInput in = input(cur, a, 2, 'b');
            in.fwd_top = in.fwd_bottom = in.bwd_top = in.bwd_bottom = &ref.frame;
            in.sep_field = sep;
            ASSERT_EQ(field_field_compensation(in, nullptr), 0);
            // Backward and forward field predictions cost one vector each and tie;
            // the backward ones come first in the order, B0 before B1.
            EXPECT_EQ(a.modes[4], 4u) << "backward field prediction";
            EXPECT_EQ(a.selects[2 * (6 + 4)], sep ? 1 : 0);
        }
    }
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
