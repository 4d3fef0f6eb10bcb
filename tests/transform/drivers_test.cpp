// Macroblock transform drivers, distortion measures, fetch and write-back, block reordering.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "kernels/kernels.h"
#include "transform/dct_internal.h"
#include "transform/transform.h"
#include "transform_test_util.h"

using ttest::Block;

namespace {

// Exercises the path of a macroblock: fetch from the planes, transform and quantise, rebuild,
// measure distortion and write back. InitDCT selects the routines for a mode and matrix pair, so
// it comes before any driver call. The drivers then work on the pointer arrays of
// MacroblockBuffers, fed by hand-made residuals or a generated Picture. Expected results come from
// formulas in the tests, from a second routine that must agree, or from the same steps repeated
// through transform_slots. Two global index limits steer how much is measured and are reset after
// each DriverTest.
uint16_t kIntra[64] = {8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37,
                       19, 22, 26, 27, 29, 34, 34, 38, 22, 22, 26, 27, 29, 34, 37, 40,
                       22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32, 35, 40, 48, 58,
                       26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83};
// With every weight equal, the non-intra matrix favours no coefficient position.
uint16_t kFlat[64] = {16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
                      16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
                      16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
                      16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16};

// The five block arrays of one macroblock, contiguous and aligned as mbInfo keeps them.
struct MacroblockBuffers {
    // The first index picks the stage: 0 samples, 1 coefficients, 2 levels, 3 dequantised values.
    // The second is the block: 0 to 3 are luma, the rest chroma, of which 4:2:0 uses two and 4:2:2
    // four.
    alignas(32) int16_t data[4][8][64];
    int16_t *blocks[8], *coefficients[8], *levels[8], *dequantised[8];
    int32_t coded[8];
    // Tests fill just the blocks they care about and count on the others being zero.
    MacroblockBuffers() {
        std::memset(data, 0, sizeof data);
        point();
    }
    // The pointer arrays must refer to this object's own data, so they are rebuilt instead of
    // copied. The flags are copied last because point() sets them to -1.
    MacroblockBuffers(const MacroblockBuffers &o) {
        std::memcpy(data, o.data, sizeof data);
        point();
        std::memcpy(coded, o.coded, sizeof coded);
    }
    // A memberwise assignment would leave the pointers aimed at the other object's data.
    MacroblockBuffers &operator=(const MacroblockBuffers &) = delete;
    void point() {
        for (int b = 0; b < 8; ++b) {
            blocks[b] = data[0][b];
            coefficients[b] = data[1][b];
            levels[b] = data[2][b];
            dequantised[b] = data[3][b];
            // The value -1 is neither 0 nor 1, so a flag that the driver never wrote fails the
            // comparison.
            coded[b] = -1;
        }
    }
};

class DriverTest : public ::testing::Test {
  protected:
    // The distortion tests lower max_distortion_index, a global. Without this reset later tests
    // would measure just part of each block.
    void TearDown() override {
        max_quant_index = 64;
        max_distortion_index = 64;
    }
};

// A picture of 4:2:0 or 4:2:2 planes with a smooth pattern and some noise.
struct Picture {
    int width, height, chroma_height;
    std::vector<int16_t> y, u, v;
    int16_t *planes[3];
    Picture(int w, int h, bool is422, uint32_t seed) : width(w), height(h) {
        // Chroma is half as wide in both formats and half as high in 4:2:0 alone. A 64x48 picture
        // has chroma planes of 32x24 in 4:2:0 and 32x48 in 4:2:2.
        chroma_height = is422 ? h : h / 2;
        y.resize(w * h);
        u.resize(w / 2 * chroma_height);
        v.resize(w / 2 * chroma_height);
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> noise(-6, 6);
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c)
                y[r * w + c] = static_cast<int16_t>(std::clamp(
                    int(128 + 90 * std::sin(r * 0.21) * std::cos(c * 0.13)) + noise(rng), 0, 255));
        for (size_t i = 0; i < u.size(); ++i) {
            u[i] = static_cast<int16_t>(std::clamp(100 + int(i % 37) + noise(rng), 0, 255));
            v[i] = static_cast<int16_t>(std::clamp(160 - int(i % 29) + noise(rng), 0, 255));
        }
        // These pointers are valid while the vectors keep their storage. A copied Picture would
        // still point into the original's planes.
        planes[0] = y.data();
        planes[1] = u.data();
        planes[2] = v.data();
    }
};

// Both planes must have the same size, since the loop runs over the first one's length. Identical
// planes return 99 instead of dividing by zero.
double psnr(const std::vector<int16_t> &a, const std::vector<int16_t> &b) {
    double se = 0;
    for (size_t i = 0; i < a.size(); ++i) se += double(a[i] - b[i]) * (a[i] - b[i]);
    if (se == 0) return 99.0;
    return 10 * std::log10(255.0 * 255.0 * a.size() / se);
}

TEST_F(DriverTest, IntraRoundTripEveryModeAndChromaFormat) {
    struct Case {
        int mode, mpeg, chroma_mode;
    };
    const Case cases[] = {{0, 2, 0}, {0, 1, 0}, {1, 2, 0}, {2, 1, 0}, {3, 2, 0},
                          {4, 2, 0}, {4, 1, 0}, {4, 2, 2}, {0, 2, 2}, {3, 2, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " mpeg " << c.mpeg
                                          << " chroma_mode " << c.chroma_mode);
        const bool is422 = c.chroma_mode == 2;
        // The destination uses another seed, so samples that were never written back would differ
        // from the source and lower the ratio.
        Picture src(64, 48, is422, 3), recon(64, 48, is422, 4);
        // The last argument is 0 for mode 0 with MPEG-1 and 255 otherwise, so mode 0 runs with
        // both values.
        InitDCT(c.mode, c.mpeg, 0, kIntra, kFlat, c.mode == 0 && c.mpeg == 1 ? 0 : 255);
        fetch_macroblock_fn fetch = select_fetch_macroblock(c.mode, c.chroma_mode);
        TransformParams params;
        params.blocks_per_macroblock = is422 ? 8 : 6;
        for (int mb = 0; mb < (64 / 16) * (48 / 16); ++mb) {
            MacroblockBuffers m;
            fetch(m.blocks, src.planes, mb, 64);
            // The variable second starts at 77 as a marker: the driver receives its address, and
            // the check below shows that it leaves the value alone.
            int32_t code = 3, coded_output = 0, sum = 0, second = 77;
            transform_macroblock(params, 1, m.blocks, m.coefficients, m.levels, m.dequantised, 3,
                                 &code, m.coded, &coded_output, &sum, &second);
            for (int b = 0; b < params.blocks_per_macroblock; ++b) {
                ASSERT_EQ(m.coded[b], 1);
                // The inverse transform can leave the 0 to 255 sample range and put_macroblock
                // does not clip, so the test clips before writing back.
                for (int i = 0; i < 64; ++i)
                    m.blocks[b][i] = static_cast<int16_t>(std::clamp<int>(m.blocks[b][i], 0, 255));
            }
            // Intra blocks are all flagged in m.coded, yet the coded output keeps its starting 0;
            // it reports on non-intra macroblocks.
            EXPECT_EQ(coded_output, 0);
            EXPECT_EQ(second, 77);
            EXPECT_GT(sum, 0);
            put_macroblock(recon.planes, m.blocks, mb, 64, c.chroma_mode);
        }
        // A ratio of 34 dB corresponds to a mean square error of about 26, or roughly 5 per
        // sample.
        EXPECT_GT(psnr(src.y, recon.y), 34.0);
        EXPECT_GT(psnr(src.u, recon.u), 34.0);
        EXPECT_GT(psnr(src.v, recon.v), 34.0);
    }
}

TEST_F(DriverTest, NonIntraCodedFlags) {
    for (int mode : {0, 1, 4}) {
        InitDCT(mode, 2, 0, kIntra, kFlat, 255);
        TransformParams params;
        MacroblockBuffers m;
        // Block 0: a residual that quantises to nothing; block 1: a real residual; the rest 0.
        for (int i = 0; i < 64; ++i) {
            // Samples of magnitude 1 have a total energy of 64, so no coefficient can be much
            // above 8, which this quantiser reduces to zero.
            m.blocks[0][i] = static_cast<int16_t>((i & 1) ? 1 : -1);
            m.blocks[1][i] = static_cast<int16_t>(40 + (i % 8) * 5);
        }
        const int16_t marker = 1234;
        // Dequantising block 0 would overwrite this entry, so the marker tells skipped work from
        // work that happened to give zeros.
        m.dequantised[0][7] = marker;
        int32_t code = 4, coded_output = 0, sum = 0;
        transform_macroblock(params, 0, m.blocks, m.coefficients, m.levels, m.dequantised, 4,
                             &code, m.coded, &coded_output, &sum, nullptr);
        EXPECT_EQ(m.coded[0], 0) << mode;
        EXPECT_EQ(m.dequantised[0][7], marker) << "an uncoded block is not touched";
        // The residual itself must survive too: an uncoded block keeps its input and is not
        // replaced by zeros.
        EXPECT_EQ(m.blocks[0][0], -1);
        EXPECT_EQ(m.coded[1], 1);
        EXPECT_EQ(coded_output, 1);
        for (int b = 2; b < 6; ++b) EXPECT_EQ(m.coded[b], 0);
        EXPECT_EQ(code, 4);
    }
}

TEST_F(DriverTest, NoRecoFlagsFollowTheLevels) {
    InitDCT(4, 2, 0, kIntra, kFlat, 255);
    TransformParams params;
    MacroblockBuffers m;
    // Just block 2 carries a ramp, from 60 down to -3, so exactly one flag may be set. This driver
    // has no inverse transform to consult and decides by the levels alone.
    for (int i = 0; i < 64; ++i) m.blocks[2][i] = static_cast<int16_t>(60 - i);
    int32_t code = 2, coded_output = 0, sum = 0;
    transform_macroblock_noreco(params, 0, m.blocks, m.coefficients, m.levels, m.dequantised, 2,
                                &code, m.coded, &coded_output, &sum, nullptr);
    for (int b = 0; b < 6; ++b) EXPECT_EQ(m.coded[b], b == 2 ? 1 : 0) << b;
    EXPECT_EQ(coded_output, 1);
    EXPECT_EQ(m.blocks[2][0], 60) << "no reconstruction";
    MacroblockBuffers empty;
    // Cleared first, so that the 1 left by the previous call cannot be mistaken for the result of
    // the empty macroblock.
    coded_output = 0;
    transform_macroblock_noreco(params, 0, empty.blocks, empty.coefficients, empty.levels,
                                empty.dequantised, 2, &code, empty.coded, &coded_output, &sum,
                                nullptr);
    EXPECT_EQ(coded_output, 0);
}

TEST_F(DriverTest, SpeedBitsOfIntraReconstruction) {
    InitDCT(0, 2, 0, kIntra, kFlat, 255);
    TransformParams params;
    // With this flag an intra block keeps its samples, and the same samples are placed in the
    // dequantised array in place of real dequantised values.
    params.speed_flags = 0x200;
    MacroblockBuffers m;
    for (int b = 0; b < 6; ++b)
        for (int i = 0; i < 64; ++i) m.blocks[b][i] = static_cast<int16_t>(b * 20 + i);
    int32_t code = 5, out = 0, sum = 0;
    transform_macroblock(params, 1, m.blocks, m.coefficients, m.levels, m.dequantised, 5, &code,
                         m.coded, &out, &sum, nullptr);
    for (int b = 0; b < 6; ++b)
        for (int i = 0; i < 64; ++i) {
            ASSERT_EQ(m.blocks[b][i], b * 20 + i);
            ASSERT_EQ(m.dequantised[b][i], b * 20 + i);
        }
    int32_t expect = 0;
    // The sum is still taken between coefficients and the dequantised array, although the latter
    // now holds samples. It covers the four luma blocks.
    for (int b = 0; b < 4; ++b)
        for (int i = 0; i < 64; ++i) expect += std::abs(m.coefficients[b][i] - m.dequantised[b][i]);
    EXPECT_EQ(sum, expect);
    // Adding 0x400 drops the copy into the dequantised array as well. The blocks of n are zero, so
    // a copy would replace the marker 99 by 0.
    params.speed_flags = 0x600;
    MacroblockBuffers n;
    n.dequantised[4][3] = 99;
    transform_macroblock(params, 1, n.blocks, n.coefficients, n.levels, n.dequantised, 5, &code,
                         n.coded, &out, &sum, nullptr);
    EXPECT_EQ(n.dequantised[4][3], 99);
}

TEST_F(DriverTest, PrequantDriverQuantisesWithoutScale) {
    for (int mode : {0, 3}) {
        InitDCT(mode, 2, 1, kIntra, kFlat, 255);
        TransformParams params;
        params.q_scale_type = 1;
        MacroblockBuffers m;
        for (int i = 0; i < 64; ++i) m.blocks[0][i] = static_cast<int16_t>(i * 3);
        int32_t code = 1, out = 0, sum = 0;
        transform_macroblock_prequant(params, 1, m.blocks, m.coefficients, m.levels,
                                      m.dequantised, 1, &code, m.coded, &out, &sum, nullptr);
        // The level is 16 * coefficient / weight, cut towards zero, with no quantiser_scale in it:
        // a coefficient of 50 at index 3, weight 22, gives 800 / 22 = 36. The loop starts at 1
        // because the intra DC does not follow this formula.
        for (int i = 1; i < 64; ++i)
            ASSERT_EQ(m.levels[0][i], (16 * m.coefficients[0][i]) / kIntra[i]) << mode;
    }
}

TEST_F(DriverTest, DistortionMeasures) {
    MacroblockBuffers m;
    for (int b = 0; b < 6; ++b)
        for (int i = 0; i < 64; ++i) {
            m.coefficients[b][i] = static_cast<int16_t>(i - 20);
            m.dequantised[b][i] = static_cast<int16_t>(i % 3);
        }
    // A coded block is measured as coefficient minus dequantised value. An uncoded one has no
    // valid dequantised data, so its plain magnitudes count. Entries 4 and 5 are chroma and do not
    // enter the sum.
    int32_t coded[6] = {1, 0, 1, 0, 1, 1};
    // All blocks hold the same values, so one block's sum can stand for any other; this is why the
    // intra expectations below are four times block 0.
    auto exact = [&](int b, int n, bool diff) {
        int32_t s = 0;
        for (int i = 0; i < n; ++i)
            s += std::abs(m.coefficients[b][i] - (diff ? m.dequantised[b][i] : 0));
        return s;
    };
    for (int n : {64, 32, 16, 8}) {
        max_distortion_index = n;
        int32_t c = 0, mmx = 0, ic = 0, immx = 0;
        distortion_nonintra_c(coded, m.coefficients, m.dequantised, &c);
        distortion_nonintra_mmx(coded, m.coefficients, m.dequantised, &mmx);
        distortion_intra_c(m.coefficients, m.dequantised, &ic);
        distortion_intra_mmx(m.coefficients, m.dequantised, &immx);
        EXPECT_EQ(c, exact(0, n, true) + exact(1, n, false) + exact(2, n, true) + exact(3, n, false));
        // For coded blocks the MMX form counts whole groups of 16, so n = 8 contributes nothing,
        // while uncoded blocks use n exactly. At n = 8 the C form gives 139 + 132 + 139 + 132 =
        // 542 and this one 264.
        EXPECT_EQ(mmx, exact(0, n / 16 * 16, true) + exact(1, n, false) +
                           exact(2, n / 16 * 16, true) + exact(3, n, false));
        EXPECT_EQ(ic, 4 * exact(0, n, true));
        // The intra MMX form ignores max_distortion_index and covers all 64 coefficients.
        EXPECT_EQ(immx, 4 * exact(0, 64, true));
    }
}

// The uncoded blocks' sums of magnitudes are exact for any values and any count.
TEST_F(DriverTest, UncodedDistortionIsExactForAnyValuesAndCounts) {
    MacroblockBuffers m;
    uint32_t state = 99;
    for (int b = 0; b < 6; ++b)
        for (int i = 0; i < 64; ++i) {
            state = state * 1664525u + 1013904223u;
            m.coefficients[b][i] = static_cast<int16_t>(state >> 16);
        }
    // The magnitude of -32768 is 32768, which does not fit a signed 16-bit lane. Positions 7 and 8
    // lie on either side of a boundary between groups of eight.
    m.coefficients[1][0] = -32768;
    m.coefficients[3][7] = -32768;
    m.coefficients[3][8] = 32767;
    int32_t coded[6] = {0, 0, 0, 0, 0, 0};
    // The counts include zero and values on both sides of multiples of 8, so leftover coefficients
    // after the last full group are covered. The largest possible sum, 4 * 64 * 32768 = 8388608,
    // fits 32 bits.
    for (int n : {0, 1, 5, 7, 8, 9, 13, 31, 63, 64}) {
        max_distortion_index = n;
        int32_t expected = 0, mmx = 0;
        for (int b = 0; b < 4; ++b)
            for (int i = 0; i < n; ++i) expected += std::abs(int32_t(m.coefficients[b][i]));
        distortion_nonintra_mmx(coded, m.coefficients, m.dequantised, &mmx);
        EXPECT_EQ(mmx, expected) << n;
    }
}

// The AVX2 form of the MMX-profile measure gives its sums for any values, counts and coded
// flags: saturated lanes of coded blocks (differences of +-32767 and more) included.
TEST_F(DriverTest, Avx2DistortionEqualsTheMmxForm) {
    if (!cpu_has_avx2()) GTEST_SKIP() << "no AVX2";
    uint32_t state = 7;
    // The upper half of the state is returned because the low bits of such a generator repeat
    // after short periods. The fixed seed makes a failure reproducible.
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 16;
    };
    for (int round = 0; round < 200; ++round) {
        MacroblockBuffers m;
        const int kind = round % 4;  // small, coefficient-sized, full range, extremes only
        for (int b = 0; b < 6; ++b)
            for (int i = 0; i < 64; ++i) {
                auto value = [&]() -> int16_t {
                    if (kind == 0) return int16_t(int(next() % 41) - 20);
                    if (kind == 1) return int16_t(int(next() % 4081) - 2040);
                    if (kind == 2) return int16_t(next());
                    return (next() & 1) ? int16_t(32767) : int16_t(-32768);
                };
                m.coefficients[b][i] = value();
                m.dequantised[b][i] = value();
            }
        int32_t coded[6];
        for (int32_t &c : coded) c = int32_t(next() & 1);
        // The value 80 exceeds the 64 entries of a block. The blocks are contiguous and six are
        // filled, so any read beyond block 3 lands in block 4, which holds generated data as well.
        for (int n : {0, 1, 7, 8, 15, 16, 17, 31, 32, 48, 63, 64, 80}) {
            max_distortion_index = n;
            int32_t mmx = round, avx2 = round;  // both add to what the sum holds
            distortion_nonintra_mmx(coded, m.coefficients, m.dequantised, &mmx);
            distortion_nonintra_mmx_avx2(coded, m.coefficients, m.dequantised, &avx2);
            ASSERT_EQ(avx2, mmx) << "round " << round << " n " << n;
        }
    }
}

TEST_F(DriverTest, FourTwoTwoTransformsEightBlocksMeasuresFour) {
    InitDCT(1, 2, 0, kIntra, kFlat, 255);
    TransformParams params;
    params.blocks_per_macroblock = 8;
    MacroblockBuffers m;
    // The last of the eight blocks is the only one with data. A driver that stopped after six
    // would leave its flag at -1 and the coded output at 0.
    for (int i = 0; i < 64; ++i) m.blocks[7][i] = static_cast<int16_t>(200 - i);
    int32_t code = 3, out = 0, sum = 0;
    transform_macroblock(params, 0, m.blocks, m.coefficients, m.levels, m.dequantised, 3, &code,
                         m.coded, &out, &sum, nullptr);
    EXPECT_EQ(m.coded[7], 1);
    EXPECT_EQ(sum, 0) << "chroma blocks are not measured";
    EXPECT_EQ(out, 1);
}

// ---- Fetch and write-back --------------------------------------------------------------------

TEST(FetchTest, PositionsAndChromaLayouts) {
    // One 4:2:2 picture serves all chroma modes, since its 360x32 chroma planes contain every row
    // that the modes read. Mode 9 is outside the range used elsewhere and must still select a
    // working routine.
    Picture pic(720, 32, true, 9);
    const int16_t *const *planes = pic.planes;
    for (int mode : {0, 1, 2, 3, 4, 9}) {
        for (int chroma_mode : {0, 1, 2}) {
            MacroblockBuffers m;
            select_fetch_macroblock(mode, chroma_mode)(m.blocks, pic.planes, 45, 720);
            // Macroblock 45 of a 720-wide picture starts the second row: (x, y) = (0, 16).
            for (int r = 0; r < 8; ++r)
                for (int c = 0; c < 8; ++c) {
                    ASSERT_EQ(m.blocks[0][8 * r + c], planes[0][(16 + r) * 720 + c]);
                    ASSERT_EQ(m.blocks[3][8 * r + c], planes[0][(24 + r) * 720 + 8 + c]);
                    int16_t cb4, cb6 = 0;
                    if (chroma_mode == 0) {
                        cb4 = planes[1][(8 + r) * 360 + c];
                    } else if (chroma_mode == 1) {
                        cb4 = planes[1][(8 + r / 2) * 360 + c];
                        cb6 = planes[1][(12 + r / 2) * 360 + c];
                    } else {
                        cb4 = planes[1][(16 + r) * 360 + c];
                        cb6 = planes[1][(24 + r) * 360 + c];
                    }
                    ASSERT_EQ(m.blocks[4][8 * r + c], cb4) << mode << "/" << chroma_mode;
                    if (chroma_mode) {
                        ASSERT_EQ(m.blocks[6][8 * r + c], cb6) << mode << "/" << chroma_mode;
                    }
                }
        }
    }
}

// Writing back must undo the fetch exactly, including chroma mode 1, where the doubled lines have
// to collapse into the single lines they came from. The eight macroblocks cover the whole 64x32
// picture, and the other seed exposes any sample left out.
TEST(FetchTest, PutWritesBackWhatFetchRead) {
    for (int chroma_mode : {0, 1, 2}) {
        Picture src(64, 32, chroma_mode == 2, 5), dst(64, 32, chroma_mode == 2, 6);
        for (int mb = 0; mb < 8; ++mb) {
            MacroblockBuffers m;
            select_fetch_macroblock(4, chroma_mode)(m.blocks, src.planes, mb, 64);
            put_macroblock(dst.planes, m.blocks, mb, 64, chroma_mode);
        }
        EXPECT_EQ(src.y, dst.y);
        EXPECT_EQ(src.u, dst.u) << chroma_mode;
        EXPECT_EQ(src.v, dst.v) << chroma_mode;
    }
}

TEST(FetchTest, PutDoesNotClipAndTouchesOnlyItsArea) {
    Picture pic(32, 32, false, 1);
    std::vector<int16_t> before = pic.y;
    MacroblockBuffers m;
    for (int b = 0; b < 6; ++b) std::fill(m.blocks[b], m.blocks[b] + 64, int16_t(-300));
    put_macroblock(pic.planes, m.blocks, 3, 32, 0);
    for (int r = 0; r < 32; ++r)
        for (int c = 0; c < 32; ++c) {
            bool inside = r >= 16 && c >= 16;
            ASSERT_EQ(pic.y[r * 32 + c], inside ? -300 : before[r * 32 + c]);
        }
}

TEST(FetchTest, MotionCompensationFetches) {
    Picture pic(64, 64, false, 2);
    for (int mode : {0, 1, 2, 4}) {
        MacroblockBuffers m;
        fetch_mc_luma(mode, m.blocks, pic.planes[0] + 5 * 64 + 3, 64);
        EXPECT_EQ(m.blocks[0][0], pic.y[5 * 64 + 3]);
        EXPECT_EQ(m.blocks[1][9], pic.y[6 * 64 + 3 + 9]);
        EXPECT_EQ(m.blocks[2][0], pic.y[13 * 64 + 3]);
        EXPECT_EQ(m.blocks[3][63], pic.y[20 * 64 + 3 + 15]);
        fetch_mc_chroma(mode, m.blocks, pic.planes[1], pic.planes[2], 0, 32);
        for (int r = 0; r < 8; ++r)
            for (int c = 0; c < 8; ++c) {
                ASSERT_EQ(m.blocks[4][8 * r + c], pic.u[r * 32 + c]);
                ASSERT_EQ(m.blocks[5][8 * r + c], pic.v[r * 32 + c]);
            }
    }
}

// ---- Block reordering -------------------------------------------------------------------------

TEST(ReorderTest, Permutations) {
    Block in, a, b;
    // Each entry holds its own index, so an output value tells directly which source position it
    // came from.
    for (int i = 0; i < 64; ++i) in[i] = static_cast<int16_t>(i);
    permute_zigzag(a.v, in.v);
    const int16_t head[] = {0, 1, 8, 16, 9, 2, 3, 10};
    for (int k = 0; k < 8; ++k) EXPECT_EQ(a[k], head[k]);
    EXPECT_EQ(a[63], 63);
    put_in_scan_order(b.v, in.v, inverse_zigzag);
    EXPECT_TRUE(a == b);
    // The mirrored scan is the zigzag with columns counted from the right: the starting positions
    // 0, 1, 8, 16 become 7, 6, 15, 23.
    permute_zigzag_mirrored(a.v, in.v);
    EXPECT_EQ(a[0], 7);
    EXPECT_EQ(a[1], 6);
    EXPECT_EQ(a[2], 15);
    EXPECT_EQ(a[3], 23);
    permute_transpose(a.v, in.v);
    EXPECT_EQ(a[1], 8);
    EXPECT_EQ(a[8], 1);
    permute_transpose(b.v, a.v);
    EXPECT_TRUE(b == in);
    // Odd rows are read backwards, so entry 8 comes from position 15 while row 2 starts at 16 as
    // usual. Applying it twice restores the block, as with the transpose.
    permute_serpentine(a.v, in.v);
    EXPECT_EQ(a[0], 0);
    EXPECT_EQ(a[8], 15);
    EXPECT_EQ(a[16], 16);
    permute_serpentine(b.v, a.v);
    EXPECT_TRUE(b == in);
    // The most negative value has no positive counterpart in 16 bits, so this shows that it passes
    // through the permutation unchanged.
    Block neg = ttest::filled(static_cast<int16_t>(-32768));
    permute_zigzag(a.v, neg.v);
    EXPECT_TRUE(a == neg);
}

// The zigzag routine and the table-driven scatter must agree on the full 16-bit range, not just on
// the small indexes of the previous test.
TEST(ReorderTest, RandomBlocksScatterLikeZigzag) {
    for (const Block &blk : ttest::test_blocks(-32768, 32767, 20, 4)) {
        Block a, b;
        permute_zigzag(a.v, blk.v);
        put_in_scan_order(b.v, blk.v, inverse_zigzag);
        ASSERT_TRUE(a == b);
    }
}

TEST(ReorderTest, FrameFieldRegrouping) {
    MacroblockBuffers m;
    // Macroblock line i holds the value i in both halves.
    for (int b = 0; b < 4; ++b)
        for (int r = 0; r < 8; ++r)
            for (int c = 0; c < 8; ++c) m.blocks[b][8 * r + c] = static_cast<int16_t>(r + (b >= 2 ? 8 : 0));
    for (int i = 0; i < 64; ++i) m.blocks[4][i] = 500;
    frame_to_field_blocks(m.blocks, 8);
    for (int b = 0; b < 4; ++b)
        for (int r = 0; r < 8; ++r) EXPECT_EQ(m.blocks[b][8 * r], 2 * r + (b >= 2 ? 1 : 0)) << b;
    field_to_frame_blocks(m.blocks, 8);
    for (int b = 0; b < 4; ++b)
        for (int r = 0; r < 8; ++r) EXPECT_EQ(m.blocks[b][8 * r + 5], r + (b >= 2 ? 8 : 0));
    EXPECT_EQ(m.blocks[4][0], 500);
}

}  // namespace

namespace {

TEST_F(DriverTest, NoRecoWithQuantiserScaleOneUsesTheMatrixOnlyForms) {
    // The reciprocal quantisers would halve every level at quantiser_scale 1.
    InitDCT(1, 2, 1, kIntra, kFlat, 255);
    // Code 1 with q_scale_type 1 is what yields a quantiser_scale of 1; the other tests of this
    // driver leave the type at its default.
    TransformParams params;
    params.q_scale_type = 1;
    MacroblockBuffers m;
    for (int i = 0; i < 64; ++i) m.blocks[0][i] = static_cast<int16_t>(i * 3);
    int32_t code = 1, out = 0, sum = 0;
    transform_macroblock_noreco(params, 1, m.blocks, m.coefficients, m.levels, m.dequantised, 1,
                                &code, m.coded, &out, &sum, nullptr);
    for (int i = 1; i < 64; ++i)
        ASSERT_EQ(m.levels[0][i], (16 * m.coefficients[0][i]) / kIntra[i]) << i;
}

}  // namespace

namespace {

// Property over many small residuals: a block is flagged coded exactly when it has a level and
// its reconstructed residual is not all zero; the coded output says whether any block is.
TEST_F(DriverTest, CodedFlagsFollowLevelsAndReconstruction) {
    std::mt19937 rng(17);
    std::uniform_int_distribution<int> pick(0, 9), val(-3, 3);
    int zero_reconstructions = 0;
    for (int mode : {0, 1, 4}) {
        InitDCT(mode, 2, 0, kIntra, kFlat, 255);
        TransformParams params;
        for (int trial = 0; trial < 400; ++trial) {
            MacroblockBuffers m;
            // Sparse small residuals, or scattered ones whose sum makes a DC level alone.
            for (int b = 0; b < 6; ++b)
                for (int i = 0; i < 64; ++i)
                    m.blocks[b][i] = static_cast<int16_t>(
                        (trial & 1) ? (pick(rng) < 3 ? 1 : 0) : (pick(rng) == 0 ? val(rng) : 0));
            // The driver replaces m.blocks by the reconstruction, so the check below needs the
            // original residuals.
            MacroblockBuffers copy = m;
            int32_t code = 1, out = 0, sum = 0;
            transform_macroblock(params, 0, m.blocks, m.coefficients, m.levels, m.dequantised, 1,
                                 &code, m.coded, &out, &sum, nullptr);
            bool any = false;
            for (int b = 0; b < 6; ++b) {
                Block coef, lv, dq, rec;
                // The decision is rebuilt step by step from the installed routines: forward
                // transform, quantiser, dequantiser, inverse. Code 1 goes to the quantiser, while
                // the dequantiser gets the scale it stands for, 2.
                transform_slots.fdct_func(coef.v, copy.blocks[b]);
                transform_slots.quant_nonintra_func(lv.v, coef.v, transform_slots.quant_nonintra_table,
                                                    1, nullptr, 0);
                bool has_level = false, has_residual = false;
                for (int i = 0; i < 64; ++i) has_level |= lv[i] != 0;
                if (has_level) {
                    transform_slots.iquant_nonintra_func(dq.v, lv.v, kFlat, 2);
                    transform_slots.idct_func(rec.v, dq.v);
                    for (int i = 0; i < 64; ++i) has_residual |= rec[i] != 0;
                    // A level need not leave a residual: a lone dequantised DC of 3 gives 3 / 8 =
                    // 0.375 in every sample, which rounds to 0. The count proves that such blocks
                    // occurred, since otherwise the second half of the rule would go untested.
                    zero_reconstructions += !has_residual;
                }
                ASSERT_EQ(m.coded[b], has_level && has_residual ? 1 : 0) << "mode " << mode;
                any |= has_level && has_residual;
            }
            ASSERT_EQ(out, any ? 1 : 0);
        }
    }
    EXPECT_GT(zero_reconstructions, 0) << "the trials should reach blocks whose levels reconstruct to 0";
}


// Without reconstruction (B pictures) a coded block whose dequantised energy rules out an all-zero
// inverse transform skips that transform: every flag, level, dequantised value and sum must be
// what the reconstructing run gives, in every mode, intra and not, at the energies around the
// bound (single small levels, the mismatch-control coefficient, sparse and dense residuals).
TEST_F(DriverTest, WithoutReconstructionFlagsLevelsAndSumsAreUnchanged) {
    std::mt19937 rng(29);
    std::uniform_int_distribution<int> pick(0, 15), val(-4, 4), big(-60, 60), pos(0, 63);
    for (int mode : {0, 1, 2, 3, 4}) {
        InitDCT(mode, 2, 0, kIntra, kFlat, 255);
        int left_out = 0;
        for (int trial = 0; trial < 600; ++trial) {
            MacroblockBuffers m;
            const int kind = trial % 4;
            for (int b = 0; b < 6; ++b) {
                for (int i = 0; i < 64; ++i) {
                    int v = 0;
                    if (kind == 0) {
                        v = pick(rng) == 0 ? val(rng) : 0;  // sparse, small
                    } else if (kind == 1) {
                        v = pick(rng) < 4 ? 1 : 0;  // scattered ones
                    } else if (kind == 2) {
                        v = big(rng);  // dense
                    } else {
                        // The position is drawn anew for every i, so a block gets one such sample
                        // on average and may get none or several.
                        v = (i == pos(rng)) ? 3 * val(rng) : 0;  // one sample
                    }
                    m.blocks[b][i] = static_cast<int16_t>(v);
                }
            }
            // The residual kind and the code both follow the trial number, so each kind meets two
            // codes: kind 0 runs with 1 and 5, kind 3 with 4 and 8.
            const int code = 1 + trial % 8;
            for (int intra : {0, 1}) {
                // Both runs start from their own copy, as the driver writes into every array it is
                // given.
                MacroblockBuffers a = m, b = m;
                TransformParams with, without;
                without.reconstruct = false;
                int32_t ca = code, cb = code, oa = 0, ob = 0, sa = 0, sb = 0;
                transform_macroblock(with, intra, a.blocks, a.coefficients, a.levels, a.dequantised, code, &ca,
                                     a.coded, &oa, &sa, nullptr);
                transform_macroblock(without, intra, b.blocks, b.coefficients, b.levels, b.dequantised, code,
                                     &cb, b.coded, &ob, &sb, nullptr);
                ASSERT_EQ(oa, ob) << "mode " << mode << " trial " << trial;
                ASSERT_EQ(sa, sb) << "mode " << mode << " trial " << trial;
                ASSERT_EQ(ca, cb);
                for (int k = 0; k < 6; ++k) {
                    ASSERT_EQ(a.coded[k], b.coded[k]) << "mode " << mode << " trial " << trial << " block " << k;
                    ASSERT_EQ(0, std::memcmp(a.levels[k], b.levels[k], 128));
                    // For an uncoded block the dequantised array is not part of the result, so it
                    // is compared for coded blocks alone. The 128 bytes are 64 values of 16 bits.
                    if (a.coded[k]) {
                        ASSERT_EQ(0, std::memcmp(a.dequantised[k], b.dequantised[k], 128));
                    }
                    // Differing blocks mean that one run wrote a reconstruction while the other
                    // kept the residual. This counts skipped transforms, and it is no error.
                    if (!intra) left_out += std::memcmp(a.blocks[k], b.blocks[k], 128) != 0;
                }
            }
        }
        // Without this check the test would also pass if no transform were ever skipped. Modes 0
        // and 3 are exempt, so for them equal results are enough.
        if (mode != 0 && mode != 3) {
            EXPECT_GT(left_out, 0) << "mode " << mode << ": no inverse transform left out";
        }
    }
}

}  // namespace
