// Vertical chroma filters, the 4:2:2 field translation, prefilters and the median filter.
#include <gtest/gtest.h>

#include <vector>

#include "foundation/frame.h"
#include "foundation/memory.h"
#include "input/filters.h"
#include "pelorix/convert.h"

namespace {

TEST(VerticalFilter, FlatPlanesKeepTheirValue) {
    for (int d = 0; d < 3; ++d)
        for (int16_t value : {int16_t(128), int16_t(255), int16_t(0)}) {
            std::vector<int16_t> src(8 * 10, value), dst(8 * 10, -1);
            filter_vertical(dst.data(), src.data(), 10, 8, filter_descriptors[d], 0);
            for (int16_t s : dst) ASSERT_EQ(s, value) << d;
        }
}

TEST(VerticalFilter, AlternatingLinesWithDefaultDescriptor) {
    const int lines = 8, width = 3;
    std::vector<int16_t> src(lines * width), dst(lines * width, -1);
    for (int r = 0; r < lines; ++r)
        for (int x = 0; x < width; ++x) src[r * width + x] = r % 2 ? 255 : 0;
    filter_vertical_default(dst.data(), src.data(), lines, width);
    EXPECT_EQ(dst[0], 111);              // the line above repeats line 0
    EXPECT_EQ(dst[2 * width], 127);      // (7 x 255 + 255) >> 4
    EXPECT_EQ(dst[4 * width + 2], 127);
    EXPECT_EQ(dst[6 * width], 143);      // the line below repeats the last line
    EXPECT_EQ(dst[1 * width], -1);       // odd lines untouched with decimation
}

TEST(VerticalFilter, SharpEdgesClampToZeroAndPhasesDiffer) {
    const int lines = 8;
    std::vector<int16_t> src(lines), d0(lines), d1(lines);
    for (int r = 0; r < lines; ++r) src[r] = r < 4 ? 0 : 255;
    filter_vertical(d0.data(), src.data(), lines, 1, filter_descriptors[0], 0);
    filter_vertical(d1.data(), src.data(), lines, 1, filter_descriptors[1], 0);
    // Line 4 with descriptor 1: (-8*255 + 7*255 + 47*255 + 60*255 + 27*0 - 5*0) >> 7.
    EXPECT_EQ(d1[4], std::min(255, (106 * 255) >> 7));
    EXPECT_EQ(d0[4], std::min(255, (129 * 255) >> 7));
    // Line 0 with descriptor 0 before an edge two lines below... negative sums give 0.
    std::vector<int16_t> spike(lines, 0), out(lines);
    spike[3] = 255;
    filter_vertical(out.data(), spike.data(), lines, 1, filter_descriptors[0], 0);
    EXPECT_EQ(out[0], 0);  // -5 x 255 >> 7 is negative
    for (int16_t s : out) EXPECT_GE(s, 0);
}

TEST(TranslateTo420, FieldOf422LayoutBecomes420) {
    // Geometry: code 4 = 32 x 32 with 4:2:2 chroma (16 x 32), code 3 its 4:2:0 form, code 5 a
    // 48-wide 4:2:2 layout cut down to 32.
    const int32_t table[6][4] = {{16, 16, 8, 8}, {16, 16, 16, 8}, {16, 24, 16, 12},
                                 {32, 32, 16, 16}, {32, 32, 32, 16}, {32, 48, 32, 24}};
    Frame* src = falloc(32, 32, 16, 32);
    src->format = 4;
    for (int i = 0; i < 32 * 32; ++i) src->y[i] = int16_t(i % 200);
    for (int i = 0; i < 16 * 32; ++i) src->u[i] = 128, src->v[i] = 60;
    Frame* out = translate_to_420(table, src, 1);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->format, 3);
    for (int i = 0; i < 16 * 32; ++i) ASSERT_EQ(out->y[i], src->y[i]);  // field lines pass unchanged
    for (int i = 0; i < 8 * 16; ++i) {
        ASSERT_EQ(out->u[i], 128);
        ASSERT_EQ(out->v[i], 60);
    }
    frame_free(&out);
    // Code 5: cut to the middle 32 columns first.
    Frame* wide = falloc(48, 32, 24, 32);
    wide->format = 5;
    for (int r = 0; r < 32; ++r)
        for (int x = 0; x < 48; ++x) wide->y[r * 48 + x] = int16_t(x);
    for (int i = 0; i < 24 * 32; ++i) wide->u[i] = wide->v[i] = 128;
    Frame* cut = translate_to_420(table, wide, 0);
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(cut->format, 3);
    EXPECT_EQ(cut->y[0], 8);
    EXPECT_EQ(cut->y[31], 39);
    frame_free(&cut);
    // Other codes: a message and no picture.
    src->format = 3;
    EXPECT_EQ(translate_to_420(table, src, 0), nullptr);
    frame_free(&src);
    frame_free(&wide);
}

TEST(MedianFilter, SmallPlanesAndSpikes) {
    std::vector<int16_t> plane(6 * 6, 0);
    plane[2 * 6 + 2] = 255;
    qoraMedianFilter3(plane.data(), 6, 6);
    for (int16_t s : plane) EXPECT_EQ(s, 0);
    std::vector<int16_t> small(3 * 5, 7);
    small[4] = 99;
    std::vector<int16_t> copy = small;
    qoraMedianFilter3(small.data(), 3, 5);
    EXPECT_EQ(small, copy);
}

TEST(MedianFilter, ReadsAlreadyFilteredNeighbours) {
    std::vector<int16_t> p = {0, 0, 0, 9, 9, 9, 9, 9, 9, 0, 0, 9, 0, 0, 0, 9, 9, 9, 9, 9};  // 5 x 4
    qoraMedianFilter3(p.data(), 5, 4);
    const std::vector<int16_t> expected = {0, 0, 0, 9, 9, 9, 0, 0, 9, 0, 0, 9, 0, 0, 0, 9, 9, 9, 9, 9};
    EXPECT_EQ(p, expected);
}

TEST(PreFilter, CopyAndLowPass) {
    std::vector<int16_t> y(8 * 2), u(4), v(4), ty(8 * 2, -1), tu(4, -1), tv(4, -1);
    for (int i = 0; i < 16; ++i) y[i] = int16_t(i * 3);
    u = {1, 2, 3, 4};
    v = {5, 6, 7, 8};
    int16_t* s[3] = {y.data(), u.data(), v.data()};
    int16_t* t[3] = {ty.data(), tu.data(), tv.data()};
    qoraPreFilterYUV(8, 2, s, t);
    EXPECT_EQ(ty, y);
    EXPECT_EQ(tu, u);
    EXPECT_EQ(tv, v);

    // Odd sizes: the chroma planes of a 5 x 3 picture hold 2 x 1 samples.
    std::vector<int16_t> oy(15, 3), ou(2, 4), ov(2, 5), toy(15 + 8, -1), tou(2 + 8, -1), tov(2 + 8, -1);
    int16_t* os[3] = {oy.data(), ou.data(), ov.data()};
    int16_t* ot[3] = {toy.data(), tou.data(), tov.data()};
    qoraPreFilterYUV(5, 3, os, ot);
    EXPECT_EQ(toy[14], 3);
    EXPECT_EQ(toy[15], -1);
    EXPECT_EQ(tou[1], 4);
    EXPECT_EQ(tou[2], -1);
    EXPECT_EQ(tov[2], -1);

    std::vector<int16_t> rows = {0, 4, 8, 12, 0, 4, 8, 12};
    int16_t* planes[3] = {rows.data(), nullptr, nullptr};
    qoraPreFilterYUV2(4, 2, planes);
    // Row 0: the last sample's right neighbour is the next row's first sample (0).
    EXPECT_EQ(rows[0], 0);
    EXPECT_EQ(rows[1], 5);
    EXPECT_EQ(rows[2], 8);
    EXPECT_EQ(rows[3], 8);
    // Last row: no sample after the plane; the sample itself stands in: (8 + 24 + 12) >> 2.
    EXPECT_EQ(rows[7], 11);
    std::vector<int16_t> one = {5};
    int16_t* p1[3] = {one.data(), nullptr, nullptr};
    qoraPreFilterYUV2(1, 1, p1);
    EXPECT_EQ(one[0], 5);
}

}  // namespace
