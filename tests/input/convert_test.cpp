// Converter family: known colours, orientation, fields, per-call colour matrices, bounds on
// odd sizes, and equality of every vector form with its plain reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "foundation/cpu.h"
#include "input/convert_kernels.h"
#include "pelorix/convert.h"

using namespace pelorix::input;

namespace {

// Fields run red, green, blue, while the picture bytes run blue, green, red, so code that stores a
// colour has to map the fields by name and cannot copy the struct.
struct Rgb {
    uint8_t r, g, b;
};

// A flat RGB picture in the layout of a member (bytes per pixel 3 or 4, blue first).
std::vector<uint8_t> flat_rgb(int w, int h, int bpp, Rgb c) {
    // Casting the width first makes the whole product a size_t, and a zero width or height gives
    // an empty vector that the loop below never enters.
    std::vector<uint8_t> v(static_cast<size_t>(w) * h * bpp, 0);
    // The step is one pixel and only bytes 0 to 2 are set, so with four bytes per pixel the last
    // byte keeps its 0.
    for (size_t i = 0; i < v.size(); i += bpp) v[i] = c.b, v[i + 1] = c.g, v[i + 2] = c.r;
    return v;
}

// Planes with a guard zone after each, checked after a conversion.
struct Planes {
    // Counted in samples, not bytes. A write that runs more than 64 samples past a plane would
    // leave the vector altogether.
    static constexpr int kGuard = 64;
    // Lies far outside the 0 to 255 range of the expected samples, so a position that still holds
    // it has not been written.
    static constexpr int16_t kMark = -7777;
    int w, h, cw, ch;
    std::vector<int16_t> y, u, v;
    // A non-zero pitch takes the place of the width, so w is the distance between lines and not
    // always the visible width: width 40 with pitch 48 gives w 48 and cw 24. Halves are cut down,
    // so a 5 x 7 picture in 4:2:0 has chroma planes of 2 x 3, and a 1 x 1 picture has chroma
    // planes of size zero.
    Planes(int width, int height, bool is422 = false, int pitch = 0)
        : w(pitch ? pitch : width), h(height), cw((pitch ? pitch : width) / 2), ch(is422 ? height : height / 2) {
        // The plane itself is filled with the mark as well as the guard. Tests can therefore check
        // that samples inside a plane stayed untouched, and comparing two whole vectors also
        // compares the places that neither conversion wrote.
        y.assign(static_cast<size_t>(w) * h + kGuard, kMark);
        u.assign(static_cast<size_t>(cw) * ch + kGuard, kMark);
        v.assign(static_cast<size_t>(cw) * ch + kGuard, kMark);
    }
    // Looks only at the last 64 samples of each vector. This works for empty planes too, because
    // each vector holds at least its guard.
    bool guards_intact() const {
        auto ok = [](const std::vector<int16_t>& p) {
            return std::all_of(p.end() - kGuard, p.end(), [](int16_t s) { return s == kMark; });
        };
        return ok(y) && ok(u) && ok(v);
    }
};

using Conv = PelorixYuvConverter;

struct ColourCase {
    const char* name;
    Conv conv;
    int bpp;
    // Passed on as the last two arguments of the converter. Their meaning differs between members:
    // a matrix index, a source pitch, a field choice or a byte order flag.
    int32_t e7, e8;
    Rgb colour;
    int y, u, v;  // -1: not checked
};
// Named in test output by its text (printing the bytes would read the padding).
void PrintTo(const ColourCase& c, std::ostream* os) { *os << c.name; }

class KnownColours : public ::testing::TestWithParam<ColourCase> {};

// One sample is read from each plane, away from the first line. The source is a single flat
// colour, so these positions stand for the whole plane; the V index 3 * 8 + 7 = 31 is the very
// last sample of the 8 x 4 plane in 4:2:0.
TEST_P(KnownColours, ConvertToExpectedSamples) {
    const ColourCase& c = GetParam();
    const int w = 16, h = 8;
    auto src = flat_rgb(w, h, c.bpp, c.colour);
    // The layout follows from the member under test: 4:2:2 output has twice as many chroma lines
    // and would run over planes sized for 4:2:0.
    Planes p(w, h, c.conv == convertRGB24ToYUV422SE);
    int32_t e7 = c.e7 == -1 ? c.bpp * w : c.e7;  // -1 stands for the packed pitch
    c.conv(w, h, src.data(), p.y.data(), p.u.data(), p.v.data(), e7, c.e8);
    if (c.y >= 0) {
        EXPECT_EQ(p.y[5 * w + 3], c.y) << c.name;
    }
    if (c.u >= 0) {
        EXPECT_EQ(p.u[2 * (w / 2) + 1], c.u) << c.name;
    }
    if (c.v >= 0) {
        EXPECT_EQ(p.v[3 * (w / 2) + 7], c.v) << c.name;
    }
    EXPECT_TRUE(p.guards_intact());
}

const Rgb kBlack{0, 0, 0}, kWhite{255, 255, 255}, kRed{255, 0, 0}, kBlue{0, 0, 255}, kYellow{255, 255, 0};

// The Q15 and Q12 families differ by one step at white, 234 against 235, so each row pins the
// arithmetic of its own family. Blue and yellow are complements and land at equal distances from
// 128: 240 and 16.
INSTANTIATE_TEST_SUITE_P(
    Members, KnownColours,
    ::testing::Values(
        // Q15 with the FCC set.
        ColourCase{"q15 black", convertRGB24ToYUV420SE, 3, 0, 0, kBlack, 16, 128, 128},
        ColourCase{"q15 white", convertRGB24ToYUV420SE, 3, 0, 0, kWhite, 234, 128, 128},
        ColourCase{"q15 blue", convertRGB24ToYUV420SE, 3, 0, 0, kBlue, -1, 240, -1},
        ColourCase{"q15 yellow", convertRGB24ToYUV420SE, 3, 0, 0, kYellow, -1, 16, -1},
        ColourCase{"q15 422 white", convertRGB24ToYUV422SE, 3, 3, 0, kWhite, 234, 128, 128},
        ColourCase{"q15 dontflip 709 grey", convertRGB24ToYUV420SE_dontflip, 3, 0, 0, Rgb{128, 128, 128}, -1, 128,
                   128},
        // Q12 BT.601 of the vector-named members.
        ColourCase{"q12 black", convertRGB24ToYUV420SE_MMX, 3, -1, 0, kBlack, 16, 128, 128},
        ColourCase{"q12 white", convertRGB24ToYUV420SE_MMX, 3, -1, 0, kWhite, 235, 128, 128},
        ColourCase{"q12 red", convertRGB24ToYUV420SE_MMX, 3, -1, 0, kRed, 81, -1, 239},
        ColourCase{"q12 blue", convertRGB32ToYUV420SE_MMX, 4, -1, 0, kBlue, 40, 239, -1}));

TEST(RgbConverters, Rgb15FirstCallUsesFixedSet) {
    std::vector<uint8_t> src(4 * 2 * 2);
    // The two bytes form the little-endian word 0x7FFF, in which all three five-bit channels are
    // 31. Shifted up to eight bits that is 248, the level used in the expectation below.
    for (size_t i = 0; i < src.size(); i += 2) src[i] = 0xFF, src[i + 1] = 0x7F;
    Planes p(4, 2);
    convertRGB15ToYUV420SE(4, 2, src.data(), p.y.data(), p.u.data(), p.v.data(), 0, 0);
    // 540672 is 16.5 * 32768, the luma offset of 16 plus one half for rounding. Traced: 248 *
    // 32767 * 219 = 1779641304, which still fits 32 bits; shifted by 8 it is 6951723, plus the
    // offset 7492395, and shifted by 15 it is 228.
    EXPECT_EQ(p.y[0], (((248 * 32767 * 219) >> 8) + 540672) >> 15);
    EXPECT_EQ(p.y[0], 228);
}

// 75% colour bars (191 of 255) with the BT.601 row: the values of ITU-R BT.601 studio range.
TEST(RgbConverters, ColourBars75) {
    // The expected values follow from the studio ranges. For grey, 16 + 219 * 191 / 255 is 180;
    // for red, luma is 16 + 0.299 * 164 = 65 and V is 128 + 112 * 191 / 255 = 212.
    struct Bar {
        Rgb c;
        int y, u, v;
    } bars[] = {{{191, 191, 191}, 180, 128, 128}, {{191, 191, 0}, 162, 44, 142}, {{0, 191, 191}, 131, 156, 44},
                {{0, 191, 0}, 112, 72, 58},       {{191, 0, 191}, 84, 184, 198}, {{191, 0, 0}, 65, 100, 212},
                {{0, 0, 191}, 35, 212, 114},      {{0, 0, 0}, 16, 128, 128}};
    for (const Bar& b : bars) {
        auto src = flat_rgb(4, 2, 3, b.c);
        Planes q15(4, 2), q12(4, 2);
        // The last argument 5 picks the matrix row for the Q15 member, while the Q12 call below
        // takes a source pitch of 12 bytes, four pixels of three bytes, in the argument before it.
        convertRGB24ToYUV420SE_dontflip(4, 2, src.data(), q15.y.data(), q15.u.data(), q15.v.data(), 0, 5);
        convertRGB24ToYUV420SE_MMX(4, 2, src.data(), q12.y.data(), q12.u.data(), q12.v.data(), 12, 0);
        for (const Planes* p : {&q15, &q12}) {
            // One step of tolerance lets both fixed-point families meet the same rounded table
            // although they round differently.
            EXPECT_NEAR(p->y[1], b.y, 1) << int(b.c.r) << "," << int(b.c.g) << "," << int(b.c.b);
            EXPECT_NEAR(p->u[0], b.u, 1) << int(b.c.r) << "," << int(b.c.g) << "," << int(b.c.b);
            EXPECT_NEAR(p->v[1], b.v, 1) << int(b.c.r) << "," << int(b.c.g) << "," << int(b.c.b);
        }
    }
}

// Forward conversion against the exact studio-range formula, then the exact inverse: the
// round trip stays within 2 of the source for every colour of a coarse cube.
TEST(RgbConverters, RoundTripThroughWorkingFormat) {
    // The three weights add up to 1, which is what allows green to be solved from the luma
    // equation further down.
    const double kr = 0.299, kb = 0.114, kg = 1 - kr - kb;
    int worst = 0;
    // Steps of 17 reach both ends exactly, since 15 * 17 = 255, and give 16 levels per channel,
    // 4096 colours in all.
    for (int r = 0; r < 256; r += 17)
        for (int g = 0; g < 256; g += 17)
            for (int b = 0; b < 256; b += 17) {
                auto src = flat_rgb(2, 2, 3, Rgb{uint8_t(r), uint8_t(g), uint8_t(b)});
                Planes p(2, 2);
                convertRGB24ToYUV420SE_dontflip(2, 2, src.data(), p.y.data(), p.u.data(), p.v.data(), 0, 5);
                // Removes the offsets and scales: luma covers 219 steps above 16 and chroma 224
                // steps centred on 128. A luma of 235 becomes 1.0, and a U of 240 becomes 0.5.
                const double Y = (p.y[0] - 16) / 219.0, U = (p.u[0] - 128) / 224.0, V = (p.v[0] - 128) / 224.0;
                const double R = Y + 2 * (1 - kr) * V;
                const double B = Y + 2 * (1 - kb) * U;
                // Green has no difference signal of its own, so red and blue must be known first
                // and are then taken out of the luma.
                const double G = (Y - kr * R - kb * B) / kg;
                const int back[3] = {int(std::lround(R * 255)), int(std::lround(G * 255)), int(std::lround(B * 255))};
                const int in[3] = {r, g, b};
                // Only the largest error over all channels and colours is kept, so one expectation
                // after the loops covers the whole cube.
                for (int i = 0; i < 3; ++i) worst = std::max(worst, std::abs(back[i] - in[i]));
            }
    EXPECT_LE(worst, 2);
}

TEST(RgbConverters, EachCallUsesItsOwnMatrix) {
    auto src = flat_rgb(4, 2, 3, Rgb{200, 30, 90});
    Planes a(4, 2), b(4, 2), c(4, 2);
    // The first and third calls use matrix 0 with matrix 3 between them. Equal luma in a and c
    // shows that the middle call leaves no matrix behind, and the difference between a and b shows
    // that its own index took effect.
    convertRGB24ToYUV420SE_dontflip(4, 2, src.data(), a.y.data(), a.u.data(), a.v.data(), 0, 0);
    convertRGB24ToYUV420SE_dontflip(4, 2, src.data(), b.y.data(), b.u.data(), b.v.data(), 0, 3);
    convertRGB24ToYUV420SE_dontflip(4, 2, src.data(), c.y.data(), c.u.data(), c.v.data(), 0, 0);
    EXPECT_EQ(a.y[0], q15_luma(colour_matrix_q15[0], 200, 30, 90));
    EXPECT_EQ(b.y[0], q15_luma(colour_matrix_q15[3], 200, 30, 90));
    EXPECT_NE(a.y[0], b.y[0]);
    EXPECT_EQ(a.y, c.y);
}

TEST(RgbConverters, BottomUpTopLineIsLastRow) {
    const int w = 4, h = 4;
    std::vector<uint8_t> src(w * h * 3, 0);
    // Byte 1 of each three-byte pixel is green, and the offset (h - 1) * w * 3 is the start of the
    // final row in memory.
    for (int x = 0; x < w; ++x) src[(h - 1) * w * 3 + 3 * x + 1] = 255;  // last row in memory: green
    Planes up(w, h), down(w, h);
    convertRGB24ToYUV420SE(w, h, src.data(), up.y.data(), up.u.data(), up.v.data(), 0, 0);
    convertRGB24ToYUV420SE_dontflip(w, h, src.data(), down.y.data(), down.u.data(), down.v.data(), 0, 3);
    // The two calls use different matrices, so the green lines are tested only against a loose
    // bound of 100, while black gives 16 in both.
    EXPECT_GT(up.y[0], 100);       // picture line 0 is green
    EXPECT_EQ(up.y[3 * w], 16);    // picture line 3 black
    EXPECT_EQ(down.y[0], 16);      // top-down: line 0 black
    EXPECT_GT(down.y[3 * w], 100);
}

TEST(RgbConverters, Rgb32ByteOrderFlagAndPaddedPitch) {
    // 48 is 40 rounded up to a multiple of 16, the line distance that this member writes when the
    // width is not such a multiple.
    const int w = 40, h = 2, w16 = 48;
    std::vector<uint8_t> a(w * h * 4), b(w * h * 4);
    for (int i = 0; i < w * h; ++i) {
        // The same red pixel in two byte orders: with the flag at 1, byte 1 is read as red; with
        // the flag at 0, byte 2 is.
        const uint8_t pa[4] = {0, 255, 0, 0}, pb[4] = {0, 0, 255, 0};
        std::memcpy(&a[4 * i], pa, 4);
        std::memcpy(&b[4 * i], pb, 4);
    }
    Planes pa(w, h, false, w16), pb(w, h, false, w16);
    convertRGB32ToYUV420SE_dontflip(w, h, a.data(), pa.y.data(), pa.u.data(), pa.v.data(), 1, 3);
    convertRGB32ToYUV420SE_dontflip(w, h, b.data(), pb.y.data(), pb.u.data(), pb.v.data(), 0, 3);
    // Whole vectors are compared, so the padding columns and guards must match as well as the
    // picture.
    EXPECT_EQ(pa.y, pb.y);
    EXPECT_EQ(pa.u, pb.u);
    // Lines 48 samples apart; samples 40..47 untouched.
    EXPECT_EQ(pa.y[w16 + 5], pa.y[5]);
    EXPECT_EQ(pa.y[40], Planes::kMark);
    EXPECT_EQ(pa.y[47], Planes::kMark);
    EXPECT_TRUE(pa.guards_intact());
}

TEST(RgbConverters, FieldMembersTakeTheirLines) {
    const int w = 2, h = 8;
    // Picture line n (top-down order) has grey level 10 * n.
    std::vector<uint8_t> top_down(w * h * 3), bottom_up(w * h * 3), q32(w * h * 4);
    for (int n = 0; n < h; ++n)
        for (int x = 0; x < w; ++x) {
            for (int c = 0; c < 3; ++c) {
                top_down[(n * w + x) * 3 + c] = uint8_t(20 * n);
                bottom_up[((h - 1 - n) * w + x) * 3 + c] = uint8_t(20 * n);
                // This source has four bytes per pixel, because the member it feeds reads that
                // layout although its name says RGB24. The fourth byte stays 0.
                q32[((h - 1 - n) * w + x) * 4 + c] = uint8_t(20 * n);
            }
        }
    const int32_t* k = colour_matrix_q15[3];
    Planes top(w, h / 2), bottom(w, h / 2), mmx(w, h / 2);
    convertRGB24ToYUV420SE_interlaced(w, h, bottom_up.data(), top.y.data(), top.u.data(), top.v.data(), 1, 3);
    convertRGB24ToYUV420SE_interlaced(w, h, bottom_up.data(), bottom.y.data(), bottom.u.data(), bottom.v.data(), 0, 3);
    convertRGB24ToYUV420SE_MMX_interlaced(w, h, q32.data(), mmx.y.data(), mmx.u.data(), mmx.v.data(), 1, 0);
    for (int j = 0; j < 4; ++j) {
        EXPECT_EQ(top.y[j * w], q15_luma(k, 40 * j, 40 * j, 40 * j)) << j;
        EXPECT_EQ(bottom.y[j * w], q15_luma(k, 40 * j + 20, 40 * j + 20, 40 * j + 20)) << j;
        // For grey the three Q12 weights act as their sum 3531, and 65536 is 16 * 4096, the luma
        // offset with no rounding half. For j = 3, 3531 * 120 + 65536 = 489256, and shifted by 12
        // that is 119.
        EXPECT_EQ(mmx.y[j * w], (3531 * 40 * j + 65536) >> 12) << j;
    }
    EXPECT_TRUE(top.guards_intact() && bottom.guards_intact() && mmx.guards_intact());
}

TEST(PackedYuv, ChromaRulesOfThePartExample) {
    // 8 x 2 YUY2 picture; its first group: upper row 10 20 30 40, lower row 50 61 70 81.
    std::vector<uint8_t> src(8 * 2 * 2, 0);
    // The bytes run luma, U, luma, V. The lower row has odd chroma where the upper has even, so
    // each sum is odd and the test can tell rounding down from rounding up.
    const uint8_t up[4] = {10, 20, 30, 40}, lo[4] = {50, 61, 70, 81};
    std::memcpy(&src[0], up, 4);
    // Offset 16 is the start of the second row, 8 pixels of 2 bytes.
    std::memcpy(&src[16], lo, 4);
    Planes plain(8, 2), mmx(8, 2), nof(8, 2);
    convertYUY2ToYUV420SE(8, 2, src.data(), plain.y.data(), plain.u.data(), plain.v.data(), 0, 0);
    convertYUY2ToYUV420SE_MMX(8, 2, src.data(), mmx.y.data(), mmx.u.data(), mmx.v.data(), 0, 0);
    convertYUY2ToYUV420SE_nofilter_MMX(8, 2, src.data(), nof.y.data(), nof.u.data(), nof.v.data(), 0, 0);
    EXPECT_EQ(plain.y[0], 10);
    EXPECT_EQ(plain.y[1], 30);
    EXPECT_EQ(plain.y[8], 50);
    EXPECT_EQ(plain.y[9], 70);
    // The plain member takes chroma from the upper row alone, so the 61 and 81 below have no
    // effect.
    EXPECT_EQ(plain.u[0], 20);
    EXPECT_EQ(plain.v[0], 40);
    // This member averages the two rows and cuts the half off: (20 + 61) / 2 gives 40 and (40 +
    // 81) / 2 gives 60.
    EXPECT_EQ(mmx.u[0], 40);
    EXPECT_EQ(mmx.v[0], 60);
    // The nofilter form goes back to the upper row for chroma, with the same luma as the plain
    // member.
    EXPECT_EQ(nof.u[0], 20);
    EXPECT_EQ(nof.y, plain.y);
}

TEST(PackedYuv, NullSourceAndLumaOnlyMember) {
    Planes p(4, 2);
    // A null source must return without touching the planes. The same planes are used again below,
    // so the mark in U at the end covers both calls.
    convertYUY2ToYUV420SE(4, 2, nullptr, p.y.data(), p.u.data(), p.v.data(), 0, 0);
    EXPECT_EQ(p.y[0], Planes::kMark);
    std::vector<uint8_t> src(4 * 2 * 2, 9);
    convertYUY2ToYUV420SE_BW(4, 2, src.data(), p.y.data(), p.u.data(), p.v.data(), 0, 0);
    // Index 7 is the last luma sample of the 4 x 2 picture, so the luma-only member is shown to
    // reach the end while chroma keeps its mark.
    EXPECT_EQ(p.y[7], 9);
    EXPECT_EQ(p.u[0], Planes::kMark);
}

TEST(PackedYuv, InterlacedMemberMeansTheFieldLines) {
    // Rows 0..3 with chroma bytes 10, 20, 30, 40 (U) and luma = row.
    std::vector<uint8_t> src(2 * 4 * 2);
    for (int r = 0; r < 4; ++r) {
        const uint8_t g[4] = {uint8_t(r), uint8_t(10 * (r + 1)), uint8_t(r), uint8_t(100 + r)};
        // A row of two pixels is one group of four bytes, so row r starts at r * 4.
        std::memcpy(&src[r * 4], g, 4);
    }
    Planes top(2, 2), bottom(2, 2);
    // The field argument runs the other way from the RGB interlaced members: here 0 takes rows 0
    // and 2, and 1 takes rows 1 and 3.
    convertYUY2ToYUV420SE_interlaced(2, 4, src.data(), top.y.data(), top.u.data(), top.v.data(), 0, 0);
    convertYUY2ToYUV420SE_interlaced(2, 4, src.data(), bottom.y.data(), bottom.u.data(), bottom.v.data(), 1, 0);
    EXPECT_EQ(top.y[0], 0);
    // With a width of 2, index 2 starts the second output line, which comes from source row 2.
    EXPECT_EQ(top.y[2], 2);
    EXPECT_EQ(top.u[0], 20);  // (10 + 30) / 2
    EXPECT_EQ(bottom.y[0], 1);
    EXPECT_EQ(bottom.u[0], 30);  // (20 + 40) / 2
    // The V bytes of rows 1 and 3 are 101 and 103, with mean 102.
    EXPECT_EQ(bottom.v[0], 102);
}

TEST(PlanarYuv, LayoutsAndChromaOrder) {
    const int w = 16, h = 4, n = w * h;
    std::vector<uint8_t> i420(n * 3 / 2), yv12(n * 3 / 2);
    for (int i = 0; i < n; ++i) i420[i] = yv12[i] = uint8_t(i);
    // Both buffers hold the same samples with the two chroma blocks exchanged: I420 stores U first
    // and YV12 stores V first. All four members must therefore give identical planes.
    for (int i = 0; i < n / 4; ++i) {
        i420[n + i] = yv12[n + n / 4 + i] = uint8_t(100 + i);  // U
        i420[n + n / 4 + i] = yv12[n + i] = uint8_t(200 + i);  // V
    }
    Planes a(w, h), b(w, h), c(w, h), d(w, h);
    convertI420ToYUV420SE(w, h, i420.data(), a.y.data(), a.u.data(), a.v.data(), 0, 0);
    convertIYUVToYUV420SE_SSE2(w, h, i420.data(), b.y.data(), b.u.data(), b.v.data(), 0, 0);
    convertYV12ToYUV420SE(w, h, yv12.data(), c.y.data(), c.u.data(), c.v.data(), 0, 0);
    convertYV12ToYUV420SE_MMX(w, h, yv12.data(), d.y.data(), d.u.data(), d.v.data(), 0, 0);
    for (const Planes* p : {&a, &b, &c, &d}) {
        EXPECT_EQ(p->y, a.y);
        EXPECT_EQ(p->u[3], 103);
        EXPECT_EQ(p->v[3], 203);
        EXPECT_TRUE(p->guards_intact());
    }
    // YVU9 16 x 4: V then U, one sample each per 4 x 4 block, each filling a 2 x 2 square.
    std::vector<uint8_t> yvu9(n + 8);
    for (int i = 0; i < 4; ++i) yvu9[n + i] = uint8_t(50 + i), yvu9[n + 4 + i] = uint8_t(60 + i);
    Planes e(w, h);
    convertYVU9ToYUV420SE(w, h, yvu9.data(), e.y.data(), e.u.data(), e.v.data(), 0, 0);
    for (int r = 0; r < 2; ++r)
        for (int x = 0; x < 8; ++x) {
            // The chroma plane is 8 x 2, so each source sample fills two columns and both lines;
            // columns 4 and 5 show sample 2.
            EXPECT_EQ(e.v[r * 8 + x], 50 + x / 2);
            EXPECT_EQ(e.u[r * 8 + x], 60 + x / 2);
        }
    EXPECT_TRUE(e.guards_intact());
}

TEST(PlanarYuv, WidenInPlaceAndNarrow) {
    for (WidenFn widen : {widen8to16_ref, widen8to16_sse2, static_cast<WidenFn>(widen8to16)}) {
        // The counts lie on both sides of multiples of 16, so whole vector groups, the remainder
        // and the empty case are all exercised.
        for (int count : {0, 1, 15, 16, 17, 40, 64, 100}) {
            // One spare element keeps the buffer from being empty when the count is 0.
            std::vector<int16_t> buf(static_cast<size_t>(count) + 1, 0);
            auto* bytes = reinterpret_cast<uint8_t*>(buf.data());
            for (int i = 0; i < count; ++i) bytes[i] = uint8_t(i * 7 + 3);
            // Source and destination start at the same address. Writing sample 0 covers bytes 0
            // and 1, so a simple forward loop would destroy byte 1 before reading it; the source
            // bytes must be read before the wider samples reach them.
            widen(buf.data(), bytes, count);
            for (int i = 0; i < count; ++i) ASSERT_EQ(buf[i], uint8_t(i * 7 + 3)) << count << " " << i;
        }
    }
    // These values separate keeping the low byte from clamping: 0x0123 must become 0x23 and 0x0100
    // must become 0, where a clamp would give 255 for both.
    int16_t s[3] = {0x0123, 0x00FF, 0x0100};
    uint8_t d[3] = {9, 9, 9};
    // A zero count and a null destination both return 0, and the first leaves the destination as
    // it was; a completed copy returns 1.
    EXPECT_EQ(narrow16to8(d, s, 0), 0);
    EXPECT_EQ(d[0], 9);
    EXPECT_EQ(narrow16to8(nullptr, s, 3), 0);
    EXPECT_EQ(narrow16to8(d, s, 3), 1);
    EXPECT_EQ(d[0], 0x23);
    EXPECT_EQ(d[1], 0xFF);
    EXPECT_EQ(d[2], 0x00);
}

// Every member on planes of exactly the working size for odd and tiny sizes: nothing is
// written past a plane.
TEST(Converters, OddAndTinySizesStayInsideThePlanes) {
    struct Member {
        Conv conv;
        // Doubling keeps 1.5 bytes per pixel a whole number. The interlaced MMX member has 8 here
        // because it reads four bytes per pixel.
        int bytes_per_pixel_x2;  // source bytes per pixel times 2 (planar 3 = 1.5 bytes)
        bool is422;
        int32_t e7, e8;
    } members[] = {
        {convertRGB24ToYUV420SE, 6, false, 0, 0},          {convertRGB15ToYUV420SE, 4, false, 0, 0},
        {convertRGB24ToYUV420SE_dontflip, 6, false, 0, 3}, {convertRGB24ToYUV420SE_interlaced, 6, false, 1, 3},
        {convertRGB32ToYUV420SE_interlaced, 8, false, 0, 3}, {convertRGB24ToYUV422SE, 6, true, 3, 0},
        {convertRGB32ToYUV422SE, 8, true, 0, 3},           {convertRGB24ToYUV420SE_MMX, 6, false, 0, 0},
        {convertRGB32ToYUV420SE_MMX, 8, false, 0, 0},      {convertRGB24ToYUV420SE_MMX_interlaced, 8, false, 1, 0},
        {convertYUY2ToYUV420SE, 4, false, 0, 0},           {convertYUY2ToYUV420SE_Optimized, 4, false, 0, 0},
        {convertYUY2ToYUV420SE_interlaced, 4, false, 1, 0}, {convertYUY2ToYUV422SE, 4, true, 0, 0},
        {convertUYVYToYUV420SE, 4, false, 0, 0},           {convertUYVYToYUV422SE, 4, true, 0, 0},
        {convertYUY2ToYUV420SE_MMX, 4, false, 0, 0},       {convertUYVYToYUV420SE_SSE2, 4, false, 0, 0},
        {convertUYVYToYUV422SE_SSE2, 4, true, 0, 0},       {convertI420ToYUV420SE, 3, false, 0, 0},
        {convertYV12ToYUV420SE_SSE2, 3, false, 0, 0},      {convertYVU9ToYUV420SE, 3, false, 0, 0},
        {convertI420ToYUV422SE, 3, true, 0, 0},            {convertI420ToYUV422SE_MMX, 4, true, 0, 0},
    };
    // Sizes of 1 give chroma planes with no samples, so the chroma pointers aim straight at the
    // guard and a single stray write shows. Sizes with a 0 require that nothing at all is written.
    const int sizes[][2] = {{1, 1}, {2, 1}, {1, 2}, {3, 3}, {5, 7}, {17, 9}, {2, 2}, {6, 4}, {0, 4}, {4, 0}};
    for (const Member& m : members) {
        for (const auto& s : sizes) {
            const int w = s[0], h = s[1];
            // The 64 extra bytes give room for reads past odd sizes and keep the source non-empty
            // when a dimension is 0. For 5 x 7 RGB24 this is 5 * 7 * 6 / 2 + 64 = 169 bytes.
            std::vector<uint8_t> src(static_cast<size_t>(w) * h * m.bytes_per_pixel_x2 / 2 + 64, 77);
            Planes p(w, h, m.is422);
            m.conv(w, h, src.data(), p.y.data(), p.u.data(), p.v.data(), m.e7, m.e8);
            EXPECT_TRUE(p.guards_intact()) << w << "x" << h;
        }
    }
}

// ---- vector forms against their references -------------------------------------------------

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed, bool edges) {
    // The generator is seeded by the caller, so a failing case can be repeated exactly.
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    // With edges set, each byte is either 0 or 255, which drives the sums and differences of the
    // vector arithmetic to their limits; otherwise the low eight bits of each draw are used.
    for (auto& b : v) b = edges ? uint8_t((rng() & 1) ? 255 : 0) : uint8_t(rng());
    return v;
}

TEST(VectorForms, RgbQ12MatchesReference) {
    // The even widths include ones that do not fill a whole vector group, and the odd heights
    // leave a line without a partner for chroma.
    const int widths[] = {2, 4, 6, 8, 10, 14, 16, 30, 64, 722};
    const int heights[] = {2, 3, 4, 6, 9};
    uint32_t seed = 1;
    for (int bpp : {3, 4})
        for (int field : {-1, 0, 1})
            for (int w : widths)
                for (int h : heights)
                    for (bool edges : {false, true}) {
                        // Width 8 gets 8 extra bytes per line and width 6 gets none, so a form
                        // that assumed packed lines would drift away from the reference.
                        const int pitch = w * bpp + (w % 3) * 4;  // sometimes wider than the pixels
                        auto src = random_bytes(static_cast<size_t>(pitch) * h, seed++, edges);
                        // The planes are sized for the whole picture even when only one field is
                        // converted. The unused part keeps its mark in both, so the comparison
                        // also catches lines written beyond the field.
                        Planes a(w, h), b(w, h);
                        rgb_q12_420_ref(w, h, src.data(), pitch, bpp, field, a.y.data(), a.u.data(), a.v.data());
                        rgb_q12_420_sse2(w, h, src.data(), pitch, bpp, field, b.y.data(), b.u.data(), b.v.data());
                        ASSERT_EQ(a.y, b.y) << bpp << " " << field << " " << w << "x" << h;
                        ASSERT_EQ(a.u, b.u) << bpp << " " << field << " " << w << "x" << h;
                        ASSERT_EQ(a.v, b.v) << bpp << " " << field << " " << w << "x" << h;
                        ASSERT_TRUE(b.guards_intact());
                    }
}

TEST(VectorForms, LargestPicturesMatchReference) {
    const int w = 1920, h = 1088;
    // Sized for four bytes per pixel; the three-byte and two-byte formats below read only the
    // front part of the same buffer.
    auto rgb = random_bytes(size_t(w) * h * 4, 4242, false);
    Planes a(w, h), b(w, h);
    for (int bpp : {3, 4}) {
        rgb_q12_420_ref(w, h, rgb.data(), w * bpp, bpp, -1, a.y.data(), a.u.data(), a.v.data());
        rgb_q12_420_sse2(w, h, rgb.data(), w * bpp, bpp, -1, b.y.data(), b.u.data(), b.v.data());
        ASSERT_EQ(a.y, b.y);
        ASSERT_EQ(a.u, b.u);
        ASSERT_EQ(a.v, b.v);
    }
    packed_420_ref(w, h, rgb.data(), kOrderUYVY, ChromaRule::Mean, -1, a.y.data(), a.u.data(), a.v.data());
    packed_420_sse2(w, h, rgb.data(), kOrderUYVY, ChromaRule::Mean, -1, b.y.data(), b.u.data(), b.v.data());
    ASSERT_EQ(a.y, b.y);
    ASSERT_EQ(a.u, b.u);
    EXPECT_TRUE(b.guards_intact());
}

// With the vector instruction sets limited away, every vector-named member runs its reference
// and converts exactly as before.
TEST(VectorForms, LimitedInstructionSetsGiveTheSameResults) {
    const int w = 40, h = 6;
    // Four bytes per pixel is the most that a member in the list reads, so one buffer serves all
    // formats.
    auto src = random_bytes(size_t(w) * h * 4, 555, false);
    const Conv members[] = {convertRGB24ToYUV420SE_MMX, convertRGB32ToYUV420SE_MMX, convertYUY2ToYUV420SE_MMX,
                            convertUYVYToYUV420SE_SSE2, convertUYVYToYUV422SE_SSE2, convertI420ToYUV420SE_SSE2,
                            convertYV12ToYUV420SE_MMX,  convertYUY2ToYUV420SE_Optimized};
    for (Conv c : members) {
        // Planes of 4:2:2 size hold the output of every member here. The 4:2:0 members leave the
        // lower chroma lines marked in both results, so the comparison still holds.
        Planes fast(w, h, true), plain(w, h, true);
        c(w, h, src.data(), fast.y.data(), fast.u.data(), fast.v.data(), 0, 0);
        // The limit belongs to the process, not to this test. The old value is kept and put back
        // before the expectations, so that later conversions are not held to the reference forms.
        const uint32_t previous = cpu_limit_simd(0);
        c(w, h, src.data(), plain.y.data(), plain.u.data(), plain.v.data(), 0, 0);
        cpu_limit_simd(previous);
        EXPECT_EQ(fast.y, plain.y);
        EXPECT_EQ(fast.u, plain.u);
        EXPECT_EQ(fast.v, plain.v);
    }
}

TEST(VectorForms, RemainderColumnsAreConverted) {
    // Width 6: the pair after the last group of four is converted with the same rule.
    auto src = flat_rgb(6, 2, 3, kWhite);
    Planes p(6, 2);
    convertRGB24ToYUV420SE_MMX(6, 2, src.data(), p.y.data(), p.u.data(), p.v.data(), 18, 0);
    // Index 5 is the last column of the first line and chroma index 2 its matching pair, both past
    // the first group of four pixels.
    EXPECT_EQ(p.y[5], 235);
    EXPECT_EQ(p.u[2], 128);
}

TEST(VectorForms, PackedYuvMatchesReference) {
    const int widths[] = {2, 4, 6, 8, 10, 16, 18, 24, 62, 720};
    const int heights[] = {2, 3, 4, 5, 8};
    uint32_t seed = 100;
    for (PackedOrder o : {kOrderYUY2, kOrderUYVY})
        for (ChromaRule rule : {ChromaRule::UpperLine, ChromaRule::Mean})
            for (int field : {-1, 0, 1})
                for (int w : widths)
                    for (int h : heights)
                        for (bool edges : {false, true}) {
                            auto src = random_bytes(static_cast<size_t>(w) * 2 * h, seed++, edges);
                            Planes a(w, h), b(w, h);
                            packed_420_ref(w, h, src.data(), o, rule, field, a.y.data(), a.u.data(), a.v.data());
                            packed_420_sse2(w, h, src.data(), o, rule, field, b.y.data(), b.u.data(), b.v.data());
                            ASSERT_EQ(a.y, b.y) << w << "x" << h;
                            ASSERT_EQ(a.u, b.u) << w << "x" << h;
                            ASSERT_EQ(a.v, b.v) << w << "x" << h;
                            // The 4:2:2 forms take neither a field nor a chroma rule, so they are
                            // compared once per order, size and kind of data and not repeated for
                            // each combination.
                            if (field < 0 && rule == ChromaRule::Mean) {
                                Planes c(w, h, true), d(w, h, true);
                                packed_422_ref(w, h, src.data(), o, c.y.data(), c.u.data(), c.v.data());
                                packed_422_sse2(w, h, src.data(), o, d.y.data(), d.u.data(), d.v.data());
                                ASSERT_EQ(c.y, d.y);
                                ASSERT_EQ(c.u, d.u);
                                ASSERT_EQ(c.v, d.v);
                            }
                        }
}

TEST(VectorForms, WidenMatchesReference) {
    uint32_t seed = 7;
    for (int count = 0; count < 80; ++count)
        for (int offset = 0; offset < 3; ++offset) {
            auto src = random_bytes(static_cast<size_t>(count) + offset, seed++, count % 2);
            // A widened byte cannot be -1, so the four spare samples at the end show a write
            // beyond the count.
            std::vector<int16_t> a(count + 4, -1), b(count + 4, -1);
            widen8to16_ref(a.data(), src.data() + offset, count);
            widen8to16_sse2(b.data(), src.data() + offset, count);
            ASSERT_EQ(a, b) << count << " " << offset;
        }
}

// ---- output converters ---------------------------------------------------------------------

TEST(OutputConverters, FloatFamily) {
    int16_t y[4] = {200, 200, 200, 200}, u[1] = {128}, v[1] = {128};
    // 2 x 2 pixels of three bytes, with no padding between the rows.
    uint8_t rgb[12];
    // With neutral chroma the luma passes straight to all three channels. The case of 16 below
    // shows that the studio range is not stretched to 0.
    convertYUV420SEToRGB24(2, 2, y, u, v, rgb);
    for (uint8_t c : rgb) EXPECT_EQ(c, 200);
    int16_t y16[4] = {16, 16, 16, 16};
    convertYUV420SEToRGB24(2, 2, y16, u, v, rgb);
    EXPECT_EQ(rgb[0], 16);
    uint8_t y8[4] = {255, 255, 255, 255}, u8[1] = {255}, v8[1] = {128};
    convertYUV420ToRGB24flip(2, 2, y8, u8, v8, rgb);
    // U at its maximum pushes blue above the luma of 255, so the result has to be clamped rather
    // than wrapped.
    EXPECT_EQ(rgb[0], 255);
    // Bottom-up: picture line 0 is the last destination row.
    uint8_t yl[4] = {10, 10, 90, 90}, n128[2] = {128, 128};
    uint8_t out[12];
    convertYUV422ToRGB24flip(2, 2, yl, n128, n128, out);
    EXPECT_EQ(out[0], 90);
    EXPECT_EQ(out[6], 10);
}

TEST(OutputConverters, TableFamilyCropAndOrientation) {
    // Run before the converters of this family are called.
    convertYUV420toRGB32init();
    // Source 40 x 8, pitch 48; luma = line number * 10.
    std::vector<uint8_t> Y(48 * 8), U(24 * 4, 128), V(24 * 4, 128);
    for (int r = 0; r < 8; ++r) std::fill_n(&Y[r * 48], 48, uint8_t(r * 10));
    // Four rows of 160 bytes plus 16 bytes behind them, all marked with 0xAB to show what the call
    // leaves alone.
    std::vector<uint8_t> dst(160 * 4 + 16, 0xAB);
    convertYUV420toRGB32(40, 8, 40, -4, Y.data(), U.data(), V.data(), dst.data());
    EXPECT_EQ(dst[0], 40);            // first row shows source line 4 (top-down)
    EXPECT_EQ(dst[3 * 160 + 4], 70);  // last row line 7
    EXPECT_EQ(dst[3], 0xAB);          // fourth byte untouched
    EXPECT_EQ(dst[160 * 4], 0xAB);    // nothing past 4 rows
    std::vector<uint8_t> bgr(160 * 8, 0);
    convertYUV420toBGR32(40, 8, 40, 8, Y.data(), U.data(), V.data(), bgr.data());
    EXPECT_EQ(bgr[7 * 160 + 1], 0);   // bottom-up: line 0 in the last row, red at byte 1
    EXPECT_EQ(bgr[0 * 160 + 3], 70);
    // Table extremes: cb_to_b -226 / 225 and cr_to_r -179 / 178 (U and V of 0 and 255).
    struct Extreme {
        uint8_t y, u, v;
        int byte, expected;
    } extremes[] = {{230, 0, 128, 0, 4}, {20, 255, 128, 0, 245}, {200, 128, 0, 2, 21}, {50, 128, 255, 2, 228}};
    for (const Extreme& e : extremes) {
        uint8_t ey[32], eu[8], ev[8], epx[2 * 4 * 2];  // source pitch 16
        std::fill_n(ey, 32, e.y);
        std::fill_n(eu, 8, e.u);
        std::fill_n(ev, 8, e.v);
        convertYUV420toRGB32(2, 2, 2, 2, ey, eu, ev, epx);
        EXPECT_EQ(epx[e.byte], e.expected) << int(e.y) << " " << int(e.u) << " " << int(e.v);
    }
    // Saturated chroma clamps.
    uint8_t y1[32] = {}, uu[16], vv[16];
    std::fill_n(y1, 32, 255);
    std::fill_n(uu, 16, 255);
    std::fill_n(vv, 16, 0);
    uint8_t px[2 * 4 * 2];
    convertYUV422toRGB32(2, 2, 2, 2, y1, uu, vv, px);
    // Unclamped, blue would be 255 + 225 = 480.
    EXPECT_EQ(px[0], 255);  // blue
}

// ---- dispatcher ----------------------------------------------------------------------------

TEST(Dispatcher, SubtypesAndStatuses) {
    const int w = 16, h = 4, n = w * h;
    Planes p(w, h);
    std::vector<uint8_t> src(n * 4, 50);
    // Bare FourCC pattern: 2; unknown FourCC: 1; FourCC 0 with bit count 16: 1.
    PelorixGuid bare = PELORIX_SUBTYPE_FOURCC_INIT(0);
    // The three failing calls come first on fresh planes, so the mark checked after them proves
    // that none of them wrote anything.
    EXPECT_EQ(qoraConvertToYUV(bare, 0, w, h, src.data(), p.y.data(), p.u.data(), p.v.data()), 2);
    PelorixGuid unknown = PELORIX_SUBTYPE_FOURCC_INIT(PELORIX_FOURCC('A', 'B', 'C', 'D'));
    EXPECT_EQ(qoraConvertToYUV(unknown, 0, w, h, src.data(), p.y.data(), p.u.data(), p.v.data()), 1);
    EXPECT_EQ(qoraConvertToYUV2(0, 16, 0, w, h, src.data(), p.y.data(), p.u.data(), p.v.data()), 1);
    EXPECT_EQ(p.y[0], Planes::kMark);
    // I420 in the first field with any other 12 bytes.
    PelorixGuid odd = {PELORIX_FOURCC('I', '4', '2', '0'), 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    EXPECT_EQ(qoraConvertToYUV(odd, 0, w, h, src.data(), p.y.data(), p.u.data(), p.v.data()), 0);
    EXPECT_EQ(p.y[0], 50);
    EXPECT_TRUE(p.guards_intact());
    // Own single-buffer subtype copies 3 x w x h bytes, whatever to422 says.
    std::vector<int16_t> single(n * 3 / 2);
    for (size_t i = 0; i < single.size(); ++i) single[i] = int16_t(i);
    Planes q(w, h);
    PelorixGuid own = PELORIX_SUBTYPE_YUV420SE_INIT;
    EXPECT_EQ(qoraConvertToYUV(own, 1, w, h, reinterpret_cast<const uint8_t*>(single.data()), q.y.data(), q.u.data(),
                               q.v.data()),
              0);
    // With n = 64 the luma holds 0 to 63, U starts at 64 and V ends at 95. The to422 argument is 1
    // here, yet the planes have 4:2:0 size and their guards must survive.
    EXPECT_EQ(q.y[n - 1], n - 1);
    EXPECT_EQ(q.u[0], n);
    EXPECT_EQ(q.v[n / 4 - 1], n * 3 / 2 - 1);
    EXPECT_TRUE(q.guards_intact());
}

// Pins the dispatcher's own CPU mode (which the process-wide mode no longer reaches once
// the first call has read it) for one test.
struct CpuModeGuard {
    int32_t saved;
    // A small conversion is made first so that the dispatcher has already read its mode. Without
    // it the first conversion in the test could replace a mode chosen with set.
    CpuModeGuard() {
        Planes p(2, 2);
        uint8_t src[8] = {};
        qoraConvertToYUV2(PELORIX_FOURCC('Y', 'U', 'Y', '2'), 0, 0, 2, 2, src, p.y.data(), p.u.data(), p.v.data());
        saved = converter_cpu_mode;
    }
    // Restoring in the destructor also works when an ASSERT leaves the test early.
    ~CpuModeGuard() { converter_cpu_mode = saved; }
    void set(int32_t mode) { converter_cpu_mode = mode; }
};

// The first call of the process fixes the mode: a later session that forces another one
// (here the plain mode, whose UYVY chroma is the upper line) does not change what the
// dispatcher gives.
TEST(Dispatcher, CpuModeIsFixedAtTheFirstCall) {
    // Makes the next dispatcher call read the mode again, whichever tests ran before this one.
    converter_cpu_mode_pending = true;  // as the library is loaded
    const int32_t detected_before = cpu_mode;
    std::vector<uint8_t> src(8 * 2 * 2, 0);
    src[0] = 20;   // U of the upper row
    src[16] = 60;  // U of the lower row
    // Returns the first U sample of a fresh conversion. It has to use EXPECT, because ASSERT
    // returns without a value and cannot stand in a function that gives one back.
    auto uyvy_u = [&] {
        Planes p(8, 2);
        EXPECT_EQ(qoraConvertToYUV2(PELORIX_FOURCC('U', 'Y', 'V', 'Y'), 0, 0, 8, 2, src.data(), p.y.data(),
                                    p.u.data(), p.v.data()),
                  0);
        return p.u[0];
    };
    const int16_t first = uyvy_u();
    EXPECT_FALSE(converter_cpu_mode_pending.load());
    const int32_t fixed = converter_cpu_mode;
    EXPECT_EQ(fixed, CheckMMXTechnology());
    // The chroma value reveals which form ran: 20 is the upper row alone, and 40 is the mean of 20
    // and 60.
    EXPECT_EQ(first, fixed == 0 ? 20 : 40);
    for (int32_t later : {0, 1, 4}) {
        // Changes only the process-wide mode; both the result and the dispatcher's own copy must
        // stay as they were.
        cpu_mode = later;
        EXPECT_EQ(uyvy_u(), first) << "process mode " << later;
        EXPECT_EQ(converter_cpu_mode, fixed);
    }
    // The process-wide mode is put back for the tests that follow.
    cpu_mode = detected_before;
}

TEST(Dispatcher, ChromaRuleFollowsCpuMode) {
    CpuModeGuard guard;
    std::vector<uint8_t> src(8 * 2 * 2, 0);
    src[0] = 20;       // U of the upper row
    src[16] = 60;      // U of the lower row
    for (int32_t mode : {0, 1, 3, 4}) {
        guard.set(mode);
        Planes p(8, 2);
        ASSERT_EQ(qoraConvertToYUV2(PELORIX_FOURCC('U', 'Y', 'V', 'Y'), 0, 0, 8, 2, src.data(), p.y.data(), p.u.data(),
                                    p.v.data()),
                  0);
        EXPECT_EQ(p.u[0], mode == 0 ? 20 : 40) << mode;
        // YUY2 always takes the mean (its vector form in every mode).
        Planes q(8, 2);
        std::vector<uint8_t> yuy2(src);
        // UYVY has U in byte 0 and YUY2 has it in byte 1, so exchanging the first two bytes of
        // each row moves the same U values to where YUY2 expects them.
        std::swap(yuy2[0], yuy2[1]);
        std::swap(yuy2[16], yuy2[17]);
        ASSERT_EQ(qoraConvertToYUV2(PELORIX_FOURCC('Y', 'U', 'Y', '2'), 0, 0, 8, 2, yuy2.data(), q.y.data(),
                                    q.u.data(), q.v.data()),
                  0);
        EXPECT_EQ(q.u[0], 40) << mode;
    }
}

TEST(Dispatcher, Rgb32PlainModeWritesTheWorkingPitch) {
    CpuModeGuard guard;
    const int w = 40, h = 4;
    auto src = flat_rgb(w, h, 4, kWhite);
    for (int32_t mode : {0, 4}) {
        guard.set(mode);
        Planes p(w, h);
        ASSERT_EQ(qoraConvertToYUV2(0, 32, 0, w, h, src.data(), p.y.data(), p.u.data(), p.v.data()), 0);
        EXPECT_TRUE(p.guards_intact()) << mode;
        // White tells the two families apart: 234 comes from the Q15 arithmetic in mode 0 and 235
        // from the Q12 arithmetic in mode 4.
        EXPECT_EQ(p.y[w * h - 1], mode == 0 ? 234 : 235) << mode;
        EXPECT_EQ(p.u[(w / 2) * (h / 2) - 1], 128) << mode;
    }
    guard.set(4);
    Planes q(w, h, true);
    ASSERT_EQ(qoraConvertToYUV2(0, 24, 1, w, h, flat_rgb(w, h, 3, kBlack).data(), q.y.data(), q.u.data(), q.v.data()),
              0);
    EXPECT_EQ(q.y[w * h - 1], 16);
    // In 4:2:2 the chroma plane is as tall as the picture, so the last sample is at (w / 2) * h -
    // 1.
    EXPECT_EQ(q.v[(w / 2) * h - 1], 128);
    EXPECT_TRUE(q.guards_intact());
}

TEST(Dispatcher, PlanarFormsAgreeInEveryMode) {
    CpuModeGuard guard;
    const int w = 48, h = 6, n = w * h;
    auto src = random_bytes(size_t(n) * 3 / 2, 99, false);
    for (uint32_t code :
         {PELORIX_FOURCC('I', '4', '2', '0'), PELORIX_FOURCC('I', 'Y', 'U', 'V'), PELORIX_FOURCC('Y', 'V', '1', '2')}) {
        Planes first(w, h);
        for (int32_t mode : {0, 1, 2, 3, 4}) {
            guard.set(mode);
            Planes p(w, h);
            ASSERT_EQ(qoraConvertToYUV2(code, 0, 0, w, h, src.data(), p.y.data(), p.u.data(), p.v.data()), 0);
            // The plain mode runs first and becomes the reference for the modes after it, which is
            // why 0 has to stay at the front of the list.
            if (mode == 0) first = p;
            EXPECT_EQ(p.y, first.y) << mode;
            EXPECT_EQ(p.u, first.u) << mode;
            EXPECT_EQ(p.v, first.v) << mode;
        }
    }
}

TEST(Dispatcher, PlanarInputInto422FillsEveryChromaLine) {
    CpuModeGuard guard;
    const int w = 16, h = 4, n = w * h;
    std::vector<uint8_t> i420(n * 3 / 2, 1);
    // One buffer is used for both codes. Read as I420 the block starting at 10 is U; read as YV12
    // the same block is V, so the expected values trade places.
    for (int i = 0; i < n / 4; ++i) i420[n + i] = uint8_t(10 + i), i420[n + n / 4 + i] = uint8_t(40 + i);
    for (uint32_t code : {PELORIX_FOURCC('I', '4', '2', '0'), PELORIX_FOURCC('Y', 'V', '1', '2')}) {
        for (int32_t mode : {0, 2, 3, 4}) {
            guard.set(mode);
            Planes p(w, h, true);
            ASSERT_EQ(qoraConvertToYUV2(code, 0, 1, w, h, i420.data(), p.y.data(), p.u.data(), p.v.data()), 0);
            const bool yv12 = code == PELORIX_FOURCC('Y', 'V', '1', '2');
            for (int line = 0; line < h; ++line) {
                EXPECT_EQ(p.u[line * 8 + 2], (yv12 ? 40 : 10) + (line / 2) * 8 + 2) << line;
                EXPECT_EQ(p.v[line * 8 + 2], (yv12 ? 10 : 40) + (line / 2) * 8 + 2) << line;
            }
            EXPECT_TRUE(p.guards_intact());
        }
    }
}

}  // namespace
