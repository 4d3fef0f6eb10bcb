// Resize with crop: the two 720-pixel crop conversions, the SVCD rule, the general linear
// resize (plain and vector forms), bounds on short targets, the trailer read.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "foundation/cpu.h"
#include "input/resize.h"
#include "pelorix/convert.h"

namespace {

// Runs qoraResizeYUV, resize_plane_linear and qoraReadTrailer on synthetic pictures and compares
// samples, edges and statuses. Sources come from pattern, a flat fill or random values, while
// Picture targets start as kMark and have 64 spare samples after each plane. After a call,
// all_written looks for samples still at kMark and guards_intact for writes past the end. Source
// values must therefore never equal kMark, and p() must be called to get valid plane pointers.
struct Picture {
    static constexpr int kGuard = 64;
    static constexpr int16_t kMark = -5555;
    int w, h;
    std::vector<int16_t> y, u, v;
    Picture(int width, int height, int16_t fill = kMark) : w(width), h(height) {
        // The fill covers the guard too, so the guard is set back to kMark afterwards, whatever
        // fill was asked for. Chroma sizes round down: a 7 by 5 picture has 3 by 2 chroma.
        y.assign(static_cast<size_t>(w) * h + kGuard, fill);
        u.assign(static_cast<size_t>(w / 2) * (h / 2) + kGuard, fill);
        v.assign(static_cast<size_t>(w / 2) * (h / 2) + kGuard, fill);
        std::fill(y.end() - kGuard, y.end(), kMark);
        std::fill(u.end() - kGuard, u.end(), kMark);
        std::fill(v.end() - kGuard, v.end(), kMark);
    }
    // Unset until p() runs. A copied Picture would carry pointers into the other object's vectors,
    // so take the planes from p() and not from here.
    int16_t* planes[3];
    int16_t** p() {
        planes[0] = y.data(), planes[1] = u.data(), planes[2] = v.data();
        return planes;
    }
    int16_t Y(int r, int x) const { return y[static_cast<size_t>(r) * w + x]; }
    int16_t U(int r, int x) const { return u[static_cast<size_t>(r) * (w / 2) + x]; }
    bool guards_intact() const {
        auto ok = [](const std::vector<int16_t>& q) {
            return std::all_of(q.end() - kGuard, q.end(), [](int16_t s) { return s == kMark; });
        };
        return ok(y) && ok(u) && ok(v);
    }
    // Can only tell that a sample differs from kMark, so it means something only for a target
    // built with the default fill.
    bool all_written() const {
        auto ok = [](const std::vector<int16_t>& q) {
            return std::none_of(q.begin(), q.end() - kGuard, [](int16_t s) { return s == kMark; });
        };
        return ok(y) && ok(u) && ok(v);
    }
};

// Source sample (r, x) = (r * 7 + x) % 251, chroma (r * 3 + x) % 241.
Picture pattern(int w, int h) {
    Picture p(w, h);
    for (int r = 0; r < h; ++r)
        for (int x = 0; x < w; ++x) p.y[r * w + x] = int16_t((r * 7 + x) % 251);
    for (int r = 0; r < h / 2; ++r)
        for (int x = 0; x < w / 2; ++x) {
            // U and V differ in step and modulus, so planes taken from the wrong source show up:
            // at row 287, column 4, U is 142 and V is 5.
            p.u[r * (w / 2) + x] = int16_t((r * 3 + x) % 241);
            p.v[r * (w / 2) + x] = int16_t((r * 5 + x) % 239);
        }
    return p;
}

TEST(CropResize, SevenTwentyTo704KeepsColumns8To711) {
    Picture s = pattern(720, 576), t(704, 576);
    ASSERT_EQ(qoraResizeYUV(720, 576, 704, 576, s.p(), t.p(), 0), 0);
    // The 16 surplus columns are split evenly, so target column 703 comes from source column 711.
    // Chroma is half as wide and skips 4 columns, which puts target column 351 at source column
    // 355.
    for (int r : {0, 100, 575})
        for (int x : {0, 350, 703}) EXPECT_EQ(t.Y(r, x), s.Y(r, x + 8));
    for (int r : {0, 287})
        for (int x : {0, 351}) EXPECT_EQ(t.U(r, x), s.U(r, x + 4));
    EXPECT_TRUE(t.all_written());
    EXPECT_TRUE(t.guards_intact());
}

TEST(CropResize, SevenTwentyTo352DecimatesPairsAndRows) {
    Picture s = pattern(720, 576), t(352, 288);
    ASSERT_EQ(qoraResizeYUV(720, 576, 352, 288, s.p(), t.p(), 0), 0);
    for (int y : {0, 5, 287}) {
        // Column 0 has no left neighbour in the sum, yet the shift stays at 2: for row 0 that is
        // (2 * 8 + 9) >> 2 = 6. Inside the row both neighbours count, so column 1 gives (2 * 10 +
        // 11 + 9) >> 2 = 10.
        EXPECT_EQ(t.Y(y, 0), (2 * s.Y(2 * y, 8) + s.Y(2 * y, 9)) >> 2);
        for (int x : {1, 100, 351})
            EXPECT_EQ(t.Y(y, x), (2 * s.Y(2 * y, 8 + 2 * x) + s.Y(2 * y, 9 + 2 * x) + s.Y(2 * y, 7 + 2 * x)) >> 2);
    }
    // At the chroma edge 127 stands in for the absent neighbour: (2 * 4 + 5 + 127) >> 2 = 35.
    // Without it the first chroma column would come out far too low.
    EXPECT_EQ(t.U(0, 0), (2 * s.U(0, 4) + s.U(0, 5) + 127) >> 2);
    EXPECT_EQ(t.U(3, 10), (2 * s.U(6, 24) + s.U(6, 25) + s.U(6, 23)) >> 2);
    EXPECT_TRUE(t.all_written());
    EXPECT_TRUE(t.guards_intact());
}

struct CropCase {
    int sh, th;
    int first_source_row;  // source row of target row pad_top
    int pad_top, pad_bottom;
};
class CropRows : public ::testing::TestWithParam<CropCase> {};

TEST_P(CropRows, RowsUsedAndPadsFillTheTargetExactly) {
    const CropCase c = GetParam();
    Picture s = pattern(720, c.sh), t(704, c.th);
    ASSERT_EQ(qoraResizeYUV(720, c.sh, 704, c.th, s.p(), t.p(), 0), 0);
    // Column 10 tells a pad from the first picture row, as source row 0 holds 10 there and a pad
    // holds 0.
    for (int r = 0; r < c.pad_top; ++r) EXPECT_EQ(t.Y(r, 10), 0) << r;
    EXPECT_EQ(t.Y(c.pad_top, 0), s.Y(c.first_source_row, 8));
    for (int r = c.th - c.pad_bottom; r < c.th; ++r) EXPECT_EQ(t.Y(r, 10), 0) << r;
    // One chroma row spans two luma rows, so a chroma pad row exists only from two luma pad rows
    // on. Chroma pads hold 127, where luma pads hold 0.
    if (c.pad_top >= 2) {
        EXPECT_EQ(t.U(0, 0), 127);
    }
    EXPECT_TRUE(t.all_written());
    EXPECT_TRUE(t.guards_intact());
}
// A taller target is padded by half the difference, with an odd row going to the bottom: 480 to
// 577 leaves 97, so 48 above and 49 below. A taller source is mostly cropped the same way, 576 to
// 478 starting at row 49. The last two entries differ: 240 lines start at row 0, not 120, and 2
// lines at row 286, not 287.
INSTANTIATE_TEST_SUITE_P(Heights, CropRows,
                         ::testing::Values(CropCase{576, 576, 0, 0, 0}, CropCase{480, 576, 0, 48, 48},
                                           CropCase{576, 480, 48, 0, 0}, CropCase{576, 575, 0, 0, 0},
                                           CropCase{480, 577, 0, 48, 49}, CropCase{576, 478, 49, 0, 0},
                                           CropCase{480, 240, 0, 0, 0}, CropCase{576, 2, 286, 0, 0}));

TEST(CropResize, SecondCallKeepsPads) {
    Picture s = pattern(720, 480), t(704, 576);
    ASSERT_EQ(qoraResizeYUV(720, 480, 704, 576, s.p(), t.p(), 0), 0);
    // The second call works on a target that is already filled, not on kMark, so pads that depend
    // on the old content would change the luma plane.
    std::vector<int16_t> first = t.y;
    ASSERT_EQ(qoraResizeYUV(720, 480, 704, 576, s.p(), t.p(), 0), 0);
    EXPECT_EQ(t.y, first);
}

TEST(SvcdResize, ClearsThenScalesFromLine56) {
    Picture s = pattern(720, 576), t(480, 576);
    ASSERT_EQ(qoraResizeYUV(720, 576, 480, 576, s.p(), t.p(), 0x1000), 0);
    for (int r : {0, 55}) EXPECT_EQ(t.Y(r, 100), 0);
    EXPECT_EQ(t.U(27, 5), 128);
    EXPECT_NE(t.Y(100, 100), 0);
    EXPECT_EQ(t.Y(56 + 461, 100), 0);  // below the scaled picture
    EXPECT_TRUE(t.all_written());
    EXPECT_TRUE(t.guards_intact());
}

TEST(SvcdResize, ShortTargetsAreClipped) {
    for (int th : {480, 100, 58, 57, 56, 40}) {
        Picture s = pattern(720, 576), t(480, th);
        ASSERT_EQ(qoraResizeYUV(720, 576, 480, th, s.p(), t.p(), 0x1000), 0) << th;
        EXPECT_TRUE(t.all_written()) << th;
        EXPECT_TRUE(t.guards_intact()) << th;
    }
}

TEST(GeneralResize, FlatStaysFlatAndSizesAreExact) {
    struct Case {
        int sw, sh, tw, th;
    } cases[] = {{704, 576, 720, 576}, {640, 480, 320, 240}, {720, 576, 480, 576},
                 {32, 32, 7, 5},       {6, 4, 31, 17},       {2, 2, 2, 2}};
    for (const Case& c : cases) {
        Picture s(c.sw, c.sh, 77), t(c.tw, c.th);
        ASSERT_EQ(qoraResizeYUV(c.sw, c.sh, c.tw, c.th, s.p(), t.p(), 0), 0);
        // Adding kGuard on the left keeps the bound free of unsigned subtraction and stops the
        // loop before the guard. A flat 77 must survive exactly, so interpolation weights that
        // don't add up to one would show.
        for (size_t i = 0; i + Picture::kGuard < t.y.size(); ++i) ASSERT_EQ(t.y[i], 77) << c.tw << "x" << c.th;
        EXPECT_TRUE(t.guards_intact());
    }
}

TEST(GeneralResize, HalvingAveragesNeighbours) {
    // Both source rows are equal, so only horizontal averaging matters: (0 + 100) / 2 = 50 and
    // (200 + 200) / 2 = 200. The target is one row high, which leaves its chroma planes with no
    // rows at all, and the call must still succeed.
    Picture s(4, 2, 0), t(2, 1);
    const int16_t row[4] = {0, 100, 200, 200};
    std::copy(row, row + 4, s.y.begin());
    std::copy(row, row + 4, s.y.begin() + 4);
    ASSERT_EQ(qoraResizeYUV(4, 2, 2, 1, s.p(), t.p(), 0), 0);
    EXPECT_EQ(t.Y(0, 0), 50);
    EXPECT_EQ(t.Y(0, 1), 200);
}

TEST(GeneralResize, VectorFormMatchesPlain) {
    std::mt19937 rng(3);
    const int sizes[][4] = {{720, 576, 352, 288}, {33, 17, 65, 31}, {16, 16, 9, 40}, {100, 3, 7, 9}};
    for (const auto& z : sizes) {
        std::vector<int16_t> src(static_cast<size_t>(z[0]) * z[1]);
        for (auto& s : src) s = int16_t(rng() % 256);
        std::vector<int16_t> a(static_cast<size_t>(z[2]) * z[3], -1), b = a;
        const double xf = double(z[2]) / z[0], yf = double(z[3]) / z[1];
        // Pitches are in bytes, hence twice the width for 16-bit samples, while widths and heights
        // are in samples. The factors are target over source, such as 352 / 720.
        ASSERT_EQ(resize_plane_linear(src.data(), z[0], z[1], 2 * z[0], {0, 0, z[0], z[1]}, a.data(), 2 * z[2], z[2],
                                      z[3], xf, yf, ResizeForm::Plain),
                  0);
        // Every vector set the machine has (AVX2 and SSE2 passes), then SSE2 alone.
        for (uint32_t limit : {~0u, uint32_t(CPU_SIMD_SSE2)}) {
            const uint32_t previous = cpu_limit_simd(limit);
            // Cleared before each pass, or the result of the previous limit could pass for this
            // one.
            std::fill(b.begin(), b.end(), -1);
            const int32_t status = resize_plane_linear(src.data(), z[0], z[1], 2 * z[0], {0, 0, z[0], z[1]}, b.data(),
                                                       2 * z[2], z[2], z[3], xf, yf, ResizeForm::Simd);
            // The old limit returns before any ASSERT, because a failed ASSERT leaves the test at
            // once and later tests would run with the reduced set.
            cpu_limit_simd(previous);
            ASSERT_EQ(status, 0);
            ASSERT_EQ(a, b) << limit;
        }
        // Both results start at -1, so this range check also proves that no sample was left
        // unwritten.
        for (int16_t s : a) ASSERT_TRUE(s >= 0 && s <= 255);
    }
}

TEST(GeneralResize, BadArgumentsFail) {
    std::vector<int16_t> p(64);
    EXPECT_EQ(resize_plane_linear(nullptr, 8, 8, 16, {0, 0, 8, 8}, p.data(), 16, 8, 8, 1, 1), 1);
    // Eight columns starting at column 4 would end at 12, beyond the plane's width of 8. The next
    // call fails for its horizontal factor of 0.
    EXPECT_EQ(resize_plane_linear(p.data(), 8, 8, 16, {4, 0, 8, 8}, p.data(), 16, 8, 8, 1, 1), 1);
    EXPECT_EQ(resize_plane_linear(p.data(), 8, 8, 16, {0, 0, 8, 8}, p.data(), 16, 8, 8, 0, 1), 1);
    int16_t* none[3] = {nullptr, nullptr, nullptr};
    EXPECT_NE(qoraResizeYUV(8, 8, 4, 4, none, none, 0), 0);
}

// Fills 704 by 576 luma and 352 by 288 chroma without knowing what size the caller asked for. The
// return value 5 is arbitrary but nonzero, so the test can see it come back through
// qoraReadTrailer.
int32_t read_ramp(int16_t* y, int16_t* u, int16_t* v) {
    for (int i = 0; i < 704 * 576; ++i) y[i] = int16_t(i % 256);
    for (int i = 0; i < 352 * 288; ++i) u[i] = 128, v[i] = int16_t(i % 200);
    return 5;
}

TEST(Trailer, DeliversAtTheRequestedSize) {
    Picture full(704, 576);
    EXPECT_EQ(qoraReadTrailer(nullptr, 704, 576, full.y.data(), full.u.data(), full.v.data()), 1);
    EXPECT_EQ(full.y[0], Picture::kMark);
    EXPECT_EQ(qoraReadTrailer(read_ramp, 704, 576, full.y.data(), full.u.data(), full.v.data()), 5);
    EXPECT_EQ(full.Y(1, 0), 704 % 256);
    EXPECT_EQ(full.v[1000], 1000 % 200);
    EXPECT_TRUE(full.all_written() && full.guards_intact());
    // The callback writes 405504 luma samples and this plane has room for 101376, so the callback
    // can't be given these pointers. Intact guards show that the full picture was held elsewhere
    // and then reduced.
    Picture half(352, 288);
    EXPECT_EQ(qoraReadTrailer(read_ramp, 352, 288, half.y.data(), half.u.data(), half.v.data()), 5);
    EXPECT_TRUE(half.all_written() && half.guards_intact());
    EXPECT_EQ(half.U(10, 10), 128);
}

}  // namespace
