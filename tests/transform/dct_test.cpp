// Forward and inverse DCT forms: agreement with the exact transform, IEEE 1180 statistics of
// the inverse forms, and the fixed cases every form must meet.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "transform/dct_internal.h"
#include "transform/transform.h"
#include "transform_test_util.h"

using ttest::Block;

namespace {

// Runs every forward and inverse transform form through the same checks by walking two tables of
// function pointers. Expected values come from slow reference transforms: a double-precision pair
// defined here and the long double ones of the test utilities. The accuracy tests build blocks,
// transform them by reference and by the tested form, round the reference and collect the largest
// or mean error. The remaining tests pin single cases with known answers, such as flat blocks,
// halves and clipping limits. The fixture fills the clip table before each test.
struct Form {
    const char *name;
    dct_fn fn;
};

const Form kForward[] = {{"fdct_int", fdct_int},     {"fdct_float", fdct_float},
                         {"fdct_3dnow", fdct_3dnow}, {"fdct_ipp", fdct_ipp},
                         {"fdct_ipp_c", fdct_ipp_c}};
// The names are more than labels: the statistics test compares them with "idct_mmx" to choose
// looser limits, so renaming that entry would hold it to the strict ones.
const Form kInverse[] = {{"idct_int", idct_int},     {"idct_float", idct_float},
                         {"idct_mmx", idct_mmx},     {"idct_ipp", idct_ipp},
                         {"idct_ipp_c", idct_ipp_c}};

class DctTest : public ::testing::Test {
  protected:
    // The ClipTable test reads idct_clip_table directly, so the table has to be filled before any
    // test body runs.
    void SetUp() override { init_idct_clip(); }
};

// Separable double-precision transforms (the IEEE 1180 reference).
void ref_fdct(const int16_t *in, double *out) {
    double t[64];
    for (int y = 0; y < 8; ++y)
        for (int v = 0; v < 8; ++v) {
            double s = 0;
            for (int x = 0; x < 8; ++x) s += in[8 * y + x] * ttest::basis(v, x);
            t[8 * y + v] = s;
        }
    for (int u = 0; u < 8; ++u)
        for (int v = 0; v < 8; ++v) {
            double s = 0;
            for (int y = 0; y < 8; ++y) s += t[8 * y + v] * ttest::basis(u, y);
            out[8 * u + v] = s;
        }
}
// Mirrors ref_fdct: t holds the result of the horizontal pass for each coefficient row u, and the
// second pass sums over u. Neither pass rounds, so the caller decides how to round and clip.
void ref_idct(const int16_t *in, double *out) {
    double t[64];
    for (int u = 0; u < 8; ++u)
        for (int x = 0; x < 8; ++x) {
            double s = 0;
            for (int v = 0; v < 8; ++v) s += in[8 * u + v] * ttest::basis(v, x);
            t[8 * u + x] = s;
        }
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            double s = 0;
            for (int u = 0; u < 8; ++u) s += t[8 * u + x] * ttest::basis(u, y);
            out[8 * y + x] = s;
        }
}
// Halves go away from zero: 2.5 becomes 3 and -2.5 becomes -3. Clamping happens after rounding and
// still in double, so 2047.6 rounds to 2048 and then drops to 2047, and the cast to 16 bits cannot
// overflow for the ranges used here.
int16_t round_clip(double v, int lo, int hi) {
    double r = v >= 0 ? std::floor(v + 0.5) : std::ceil(v - 0.5);
    return static_cast<int16_t>(std::clamp<double>(r, lo, hi));
}

TEST_F(DctTest, ForwardFormsWithinOneOfExact) {
    std::vector<Block> blocks = ttest::test_blocks(0, 255, 3000, 11);
    auto diffs = ttest::test_blocks(-255, 255, 3000, 12);
    blocks.insert(blocks.end(), diffs.begin(), diffs.end());
    // The long double transform is slow, so its results are computed once and shared by all the
    // forms in the loop below.
    std::vector<std::array<long double, 64>> exact(blocks.size());
    for (size_t n = 0; n < blocks.size(); ++n) ttest::exact_fdct(blocks[n].v, exact[n].data());
    for (const Form &f : kForward) {
        int max_err = 0;
        long off_by_one = 0;
        double worst_abs = 0;
        for (size_t n = 0; n < blocks.size(); ++n) {
            const Block &b = blocks[n];
            Block out, copy = b;
            f.fn(out.v, b.v);
            // The source is compared with a copy taken before the call, because a form that wrote
            // to its input would corrupt the block for the forms tested after it.
            ASSERT_TRUE(copy == b) << f.name << " changed its source";
            const auto &e = exact[n];
            for (int i = 0; i < 64; ++i) {
                long double r = ttest::round_half_away(e[i]);
                int err = std::abs(out[i] - static_cast<int>(r));
                max_err = std::max(max_err, err);
                off_by_one += err != 0;
                // This distance is taken to the unrounded value, so even a perfectly rounded
                // result can show up to 0.5 here. It is printed for information; the test judges
                // max_err.
                worst_abs = std::max<double>(worst_abs, std::fabs((double)(out[i] - e[i])));
            }
        }
        std::printf("[accuracy] %-11s forward: %zu blocks, max |out - rounded exact| = %d, "
                    "%ld of %zu coefficients differ, max |out - exact| = %.4f\n",
                    f.name, blocks.size(), max_err, off_by_one, blocks.size() * 64, worst_abs);
        EXPECT_LE(max_err, 1) << f.name;
    }
}

// IEEE 1180: random blocks in -L..H, exact forward transform rounded and clipped to
// -2048..2047, then the tested inverse against the exact inverse rounded and clipped to
// -256..255.
struct Ieee1180 {
    uint32_t randx = 1;
    // Masking clears the sign bit and the lowest bit, so i stays below 2147483647 and the quotient
    // below 1. Truncating after scaling by L + H + 1 gives 0 to L + H, and subtracting L shifts
    // that to -L to H. With L = 256 and H = 255 the first state is 1103527590, the quotient about
    // 0.5139, the scaled value about 263.1 and the result 7.
    int32_t next(int32_t L, int32_t H) {
        randx = randx * 1103515245u + 12345u;
        int32_t i = static_cast<int32_t>(randx & 0x7ffffffe);
        double x = static_cast<double>(i) / 2147483647.0 * (L + H + 1);
        return static_cast<int32_t>(x) - L;
    }
};

// Every field is a magnitude or a mean square, so zero is a valid start for the running maximum
// that merges several runs.
struct Stats {
    int peak = 0;
    double worst_pixel_mse = 0, overall_mse = 0, worst_pixel_mean = 0, overall_mean = 0;
};

// The generator restarts from the same seed on each call, so all forms see identical blocks, and
// sign = -1 negates the very sequence used with sign = 1. The reference inverse gets the rounded
// and clipped coefficients, exactly what the tested form gets, so forward rounding does not count
// as an error of the inverse.
Stats run_ieee1180(dct_fn idct, int L, int H, int sign, int count) {
    Ieee1180 gen;
    long err_sum[64] = {}, err_sq[64] = {};
    Stats st;
    for (int n = 0; n < count; ++n) {
        int16_t pix[64];
        for (int i = 0; i < 64; ++i) pix[i] = static_cast<int16_t>(sign * gen.next(L, H));
        double coef_d[64];
        ref_fdct(pix, coef_d);
        Block coef, out;
        for (int i = 0; i < 64; ++i) coef[i] = round_clip(coef_d[i], -2048, 2047);
        double ref_d[64];
        ref_idct(coef.v, ref_d);
        idct(out.v, coef.v);
        for (int i = 0; i < 64; ++i) {
            int r = round_clip(ref_d[i], -256, 255);
            // The tested output is clipped as well, because idct_mmx limits its result from above
            // only and would otherwise be charged for values under -256.
            int t = std::clamp<int>(out[i], -256, 255);
            int e = t - r;
            st.peak = std::max(st.peak, std::abs(e));
            // Signed errors may cancel in this sum, which reveals a bias at one position; the
            // squares beside it cannot cancel and measure the size of the errors.
            err_sum[i] += e;
            err_sq[i] += e * e;
        }
    }
    long tot = 0, totsq = 0;
    for (int i = 0; i < 64; ++i) {
        st.worst_pixel_mse = std::max(st.worst_pixel_mse, (double)err_sq[i] / count);
        st.worst_pixel_mean = std::max(st.worst_pixel_mean, std::fabs((double)err_sum[i] / count));
        tot += err_sum[i];
        totsq += err_sq[i];
    }
    // The overall figures divide by all samples, 64 times 10000 = 640000 in this test, while the
    // per-pixel ones divide by the block count.
    st.overall_mse = (double)totsq / (64.0 * count);
    st.overall_mean = std::fabs((double)tot / (64.0 * count));
    return st;
}

TEST_F(DctTest, InverseFormsIeee1180Statistics) {
    struct Range {
        int L, H;
    };
    const Range ranges[] = {{256, 255}, {5, 5}, {300, 300}};
    for (const Form &f : kInverse) {
        Stats worst;
        for (const Range &r : ranges)
            for (int sign : {1, -1}) {
                Stats s = run_ieee1180(f.fn, r.L, r.H, sign, 10000);
                std::printf("[ieee1180] %-11s L=%3d H=%3d sign=%+d: peak %d, pixel mse %.4f, "
                            "overall mse %.5f, pixel mean %.4f, overall mean %.5f\n",
                            f.name, r.L, r.H, sign, s.peak, s.worst_pixel_mse, s.overall_mse,
                            s.worst_pixel_mean, s.overall_mean);
                // Each statistic keeps its own maximum, so the merged values may come from
                // different ranges and signs.
                worst.peak = std::max(worst.peak, s.peak);
                worst.worst_pixel_mse = std::max(worst.worst_pixel_mse, s.worst_pixel_mse);
                worst.overall_mse = std::max(worst.overall_mse, s.overall_mse);
                worst.worst_pixel_mean = std::max(worst.worst_pixel_mean, s.worst_pixel_mean);
                worst.overall_mean = std::max(worst.overall_mean, s.overall_mean);
            }
        // The 16-bit fixed-point inverse is a speed form with known larger error; the others
        // meet the standard's limits.
        if (std::string(f.name) == "idct_mmx") {
            EXPECT_LE(worst.peak, 2) << f.name;
            continue;
        }
        EXPECT_LE(worst.peak, 1) << f.name;
        // If all errors are of size 1, 0.06 allows 600 wrong results in 10000 blocks at one
        // position, and the overall limit of 0.02 allows 12800 in 640000 samples.
        EXPECT_LE(worst.worst_pixel_mse, 0.06) << f.name;
        EXPECT_LE(worst.overall_mse, 0.02) << f.name;
        EXPECT_LE(worst.worst_pixel_mean, 0.015) << f.name;
        EXPECT_LE(worst.overall_mean, 0.0015) << f.name;
    }
}

TEST_F(DctTest, InverseOfForwardWithinOneOfExact) {
    // Our replacement pair's contract: the inverse within 1 of the correctly rounded result on
    // coefficient blocks of real sample and difference blocks.
    auto blocks = ttest::test_blocks(-255, 255, 2000, 21);
    int max_err = 0;
    for (const Block &b : blocks) {
        double c[64];
        ref_fdct(b.v, c);
        Block coef, out;
        for (int i = 0; i < 64; ++i) coef[i] = round_clip(c[i], -2048, 2047);
        long double exact[64];
        ttest::exact_idct(coef.v, exact);
        idct_ipp(out.v, coef.v);
        for (int i = 0; i < 64; ++i) {
            // The exact value is clamped to the output range too, so a sample that overshoots 255
            // is compared at the limit.
            long double r = std::clamp<long double>(ttest::round_half_away(exact[i]), -256, 255);
            max_err = std::max(max_err, std::abs(out[i] - static_cast<int>(r)));
        }
    }
    EXPECT_LE(max_err, 1);
}

TEST_F(DctTest, ZeroAndFlatBlocks) {
    struct Case {
        int16_t value;
        int16_t dc;
    };
    // A flat block has all its energy in the DC, which is 64 * value / 8: 255 gives 2040. The
    // other 63 coefficients must be exactly 0, with no tolerance.
    const Case cases[] = {{0, 0}, {100, 800}, {255, 2040}, {-255, -2040}};
    for (const Form &f : kForward)
        for (const Case &c : cases) {
            Block in = ttest::filled(c.value), out;
            f.fn(out.v, in.v);
            EXPECT_EQ(out[0], c.dc) << f.name << " value " << c.value;
            for (int i = 1; i < 64; ++i) ASSERT_EQ(out[i], 0) << f.name << " value " << c.value << " at " << i;
        }
}

TEST_F(DctTest, InverseOfDcOnly) {
    struct Case {
        int16_t dc;
        int16_t sample;
    };
    // Each sample is dc / 8. The value 2047 gives 255.875, which has to end at 255 whether the
    // form truncates or rounds to 256 and clips; -2048 gives exactly -256.
    const Case cases[] = {{0, 0}, {800, 100}, {2047, 255}, {-2048, -256}};
    for (const Form &f : kInverse)
        for (const Case &c : cases) {
            Block in = ttest::filled(0), out;
            in[0] = c.dc;
            Block copy = in;
            f.fn(out.v, in.v);
            EXPECT_TRUE(copy == in) << f.name << " changed its source";
            for (int i = 0; i < 64; ++i)
                ASSERT_EQ(out[i], c.sample) << f.name << " dc " << c.dc << " at " << i;
        }
}

// One sample of -4 or 4 makes a DC of exactly -0.5 or 0.5. The float form rounds halves away from
// zero, giving -1 and 1, while the other two round them upwards, giving 0 and 1.
TEST_F(DctTest, RoundingOfHalves) {
    Block in = ttest::filled(0), out;
    struct Case {
        dct_fn fn;
        const char *name;
        int16_t minus, plus;
    };
    const Case cases[] = {{fdct_float, "fdct_float", -1, 1},
                          {fdct_int, "fdct_int", 0, 1},
                          {fdct_3dnow, "fdct_3dnow", 0, 1}};
    for (const Case &c : cases) {
        in[0] = -4;
        c.fn(out.v, in.v);
        EXPECT_EQ(out[0], c.minus) << c.name;
        in[0] = 4;
        c.fn(out.v, in.v);
        EXPECT_EQ(out[0], c.plus) << c.name;
    }
}

TEST_F(DctTest, LowerLimitOfTheInverseForms) {
    Block in = ttest::filled(0), out;
    in[0] = -2048;
    in[1] = -2048;
    long double exact[64];
    ttest::exact_idct(in.v, exact);
    // The DC contributes -256 and the first horizontal coefficient about -355 at sample 0, which
    // makes -611, far beyond the lower limit.
    EXPECT_NEAR((double)exact[0], -611, 1.0);
    idct_float(out.v, in.v);
    EXPECT_EQ(out[0], -256);
    idct_int(out.v, in.v);
    EXPECT_EQ(out[0], -256);
    idct_ipp(out.v, in.v);
    EXPECT_EQ(out[0], -256);
    idct_mmx(out.v, in.v);
    EXPECT_NEAR(out[0], -611, 1);  // limited from above only
}

TEST_F(DctTest, IdctIntRowZeroShortcut) {
    Block in = ttest::filled(0), out;
    // The inputs run from -150 to 130, small enough that no sample reaches the clipping limits, so
    // the exact values can be compared without clamping.
    for (int c = 0; c < 8; ++c) in[c] = static_cast<int16_t>(40 * c - 150);
    idct_int(out.v, in.v);
    long double exact[64];
    ttest::exact_idct(in.v, exact);
    for (int i = 0; i < 64; ++i) EXPECT_NEAR(out[i], (double)exact[i], 1.0) << i;
    // Every column comes from its first row-pass value alone: all rows equal.
    for (int r = 1; r < 8; ++r)
        for (int c = 0; c < 8; ++c) EXPECT_EQ(out[8 * r + c], out[c]);
}

TEST_F(DctTest, IdctIntKeepsExtremeRowsExact) {
    // Row results beyond 16 bits must not wrap: the reconstruction stays near the exact one.
    Block in = ttest::filled(0), out;
    in[0] = 2047;
    in[1] = 2047;
    in[2] = 2047;
    in[3] = 2047;
    long double exact[64];
    ttest::exact_idct(in.v, exact);
    idct_int(out.v, in.v);
    for (int i = 0; i < 64; ++i) {
        // Sample 0 is about 1246 before clamping, so a form that wrapped would miss the expected
        // 255 by far.
        long double want = std::clamp<long double>(exact[i], -256, 255);
        EXPECT_NEAR(out[i], (double)want, 1.0) << i;
    }
}

TEST_F(DctTest, FixedPointRowTables) {
    const int16_t row0[] = {16384, 21407, 8867, 22725, 19266, 12873, 4520};
    // Entries of the row-0 table: k = 0 (16384), k = 2 (21407, 8867), k = 1/3/5/7 (n = 0).
    EXPECT_EQ(fdct_3dnow_row_coefficient(0, 0, 0), row0[0]);
    EXPECT_EQ(fdct_3dnow_row_coefficient(0, 2, 0), row0[1]);
    EXPECT_EQ(fdct_3dnow_row_coefficient(0, 2, 1), row0[2]);
    EXPECT_EQ(fdct_3dnow_row_coefficient(0, 1, 0), row0[3]);
    EXPECT_EQ(fdct_3dnow_row_coefficient(0, 3, 0), row0[4]);
    EXPECT_EQ(fdct_3dnow_row_coefficient(0, 5, 0), row0[5]);
    EXPECT_EQ(fdct_3dnow_row_coefficient(0, 7, 0), row0[6]);
    int largest = 0;
    for (int r = 0; r < 8; ++r)
        for (int k = 0; k < 8; ++k)
            for (int n = 0; n < 8; ++n)
                largest = std::max(largest, std::abs(int(fdct_3dnow_row_coefficient(r, k, n))));
    // The largest magnitude is below 32767, so every coefficient fits a signed 16-bit lane.
    EXPECT_EQ(largest, 31521);
}

// The entry for value v sits at 512 + v, so indexes 0 to 1023 cover -512 to 511. Index 255 stands
// for -257 and holds -256.
TEST_F(DctTest, ClipTable) {
    EXPECT_EQ(idct_clip_table[0], -256);
    EXPECT_EQ(idct_clip_table[512 - 257], -256);
    EXPECT_EQ(idct_clip_table[512 - 256], -256);
    EXPECT_EQ(idct_clip_table[512], 0);
    EXPECT_EQ(idct_clip_table[512 + 255], 255);
    EXPECT_EQ(idct_clip_table[1023], 255);
}

}  // namespace
