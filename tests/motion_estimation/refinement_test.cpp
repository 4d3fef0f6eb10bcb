// The refinement's accelerated form against its reference: the same displacement for every
// block position (edges included), start vector, search area, block height and content, and
// the same upper-half result, equal to refining the upper half on its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "foundation/cpu.h"
#include "motion/estimation/refinement.h"
#include "motion_estimation/me_support.h"

using namespace me_test;

namespace {

constexpr int W = 96, H = 80;

struct Picture {
    std::vector<int16_t> samples = std::vector<int16_t>(size_t(W) * H);
    int16_t& at(int x, int y) { return samples[size_t(y) * W + x]; }
};

uint32_t next(uint32_t& s) {
    s = s * 1664525u + 1013904223u;
    return s >> 8;
}

// Current and reference pictures of one kind of content.
struct Content {
    const char* name;
    void (*make)(Picture& cur, Picture& ref, uint32_t seed);
};

void uniform_noise(Picture& cur, Picture& ref, uint32_t seed) {
    for (int16_t& v : cur.samples) v = int16_t(next(seed) & 0xFF);
    for (int16_t& v : ref.samples) v = int16_t(next(seed) & 0xFF);
}
// Texture moved by a fraction of a sample plus grain: long walks with many steps.
void moving_texture(Picture& cur, Picture& ref, uint32_t seed) {
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            cur.at(x, y) = texture(x, y, int(seed % 7));
            int v = texture(x + 2.6, y - 1.3, int(seed % 7)) + int(next(seed) % 5) - 2;
            ref.at(x, y) = int16_t(v < 0 ? 0 : v > 255 ? 255 : v);
        }
}
// Only 0 and 255: gradients and errors of full magnitude.
void black_white(Picture& cur, Picture& ref, uint32_t seed) {
    for (int16_t& v : cur.samples) v = (next(seed) & 1) ? 255 : 0;
    for (int16_t& v : ref.samples) v = (next(seed) & 3) ? 255 : 0;
}
// Flat areas with a few steps: zero gradients, many exact matches.
void flat_steps(Picture& cur, Picture& ref, uint32_t seed) {
    const int a = int(next(seed) % 256), b = int(next(seed) % 256);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            cur.at(x, y) = int16_t((x / 11 + y / 7) % 2 ? a : b);
            ref.at(x, y) = int16_t(((x + 3) / 11 + (y + 1) / 7) % 2 ? a : (next(seed) % 8 ? b : a));
        }
}
// Gentle ramps: gradient magnitudes near the dead zones (0..3) and small errors.
void ramps(Picture& cur, Picture& ref, uint32_t seed) {
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            cur.at(x, y) = int16_t((x * 3 + y) / 2 % 256);
            ref.at(x, y) = int16_t(((x + 1) * 3 + y + int(next(seed) % 3)) / 2 % 256);
        }
}

const Content kContents[] = {
    {"uniform noise", uniform_noise}, {"moving texture", moving_texture}, {"black and white", black_white},
    {"flat with steps", flat_steps},  {"ramps", ramps},
};

}  // namespace

TEST(Refinement, AcceleratedFormEqualsReference) {
    if (!(cpu_simd_support() & CPU_SIMD_AVX2)) GTEST_SKIP() << "no AVX2 on this machine";
    const FmeVector starts[] = {{0, 0}, {1, -2}, {-3, 5}, {7, 7}, {-12, -20}, {20, 31}, {-40, 3}, {2, -70}};
    const int32_t areas[] = {0, -1, 1, 4, 16, 40000};
    const int heights[] = {16, 8, 6, 2};
    long calls = 0;
    for (const Content& content : kContents)
        for (uint32_t seed = 1; seed <= 3; ++seed) {
            Picture cur, ref;
            content.make(cur, ref, seed);
            // Frame rows, and the rows of one field of it (every other line, half the height).
            for (int layout = 0; layout < 2; ++layout) {
                const int lines = layout ? H / 2 : H;
                std::vector<int16_t*> cur_rows(lines), ref_rows(lines);
                for (int i = 0; i < lines; ++i) {
                    const int line = layout ? 2 * i + 1 : i;
                    cur_rows[i] = &cur.at(0, line);
                    ref_rows[i] = &ref.at(0, line);
                }
                for (int bh : heights)
                    for (int y = 0; y + bh <= lines; y += (layout ? 3 : 1))
                        for (int x = 0; x + 16 <= W; x += 16)
                            for (FmeVector start : starts)
                                for (int32_t area : areas) {
                                    // Each form also gives the upper half's result, which must be what
                                    // refining the upper half from the same start gives.
                                    FmeVector ua{-99, -99}, ub{-99, -99};
                                    const FmeVector a = fme_refine_c(cur_rows.data(), ref_rows.data(), x, y, bh, 16,
                                                                     lines, W, area, start, &ua);
                                    const FmeVector b = fme_refine_avx2(cur_rows.data(), ref_rows.data(), x, y, bh,
                                                                        16, lines, W, area, start, &ub);
                                    const FmeVector half = fme_refine_c(cur_rows.data(), ref_rows.data(), x, y,
                                                                        bh / 2, 16, lines, W, area, start);
                                    ++calls;
                                    ASSERT_TRUE(a.dy == b.dy && a.dx == b.dx && ua.dy == half.dy && ua.dx == half.dx &&
                                                ub.dy == half.dy && ub.dx == half.dx)
                                        << content.name << " seed " << seed << " layout " << layout << " block " << x
                                        << "," << y << " height " << bh << " start " << start.dy << "," << start.dx
                                        << " area " << area << ": reference " << a.dy << "," << a.dx
                                        << ", accelerated " << b.dy << "," << b.dx << "; upper half " << half.dy
                                        << "," << half.dx << ", from the reference's walk " << ua.dy << "," << ua.dx
                                        << ", from the accelerated one's " << ub.dy << "," << ub.dx;
                                }
            }
        }
    EXPECT_GT(calls, 100000);
}

TEST(Refinement, ReciprocalStepsOfEveryGradient) {
    if (!(cpu_simd_support() & CPU_SIMD_AVX2)) GTEST_SKIP() << "no AVX2 on this machine";
    for (int g0 = 0; g0 < 256; g0 += 16) {
        int16_t g[16], steps[16];
        for (int i = 0; i < 16; ++i) g[i] = int16_t(g0 + i);
        fme_reciprocal_steps_avx2(g, steps);
        for (int i = 0; i < 16; ++i) EXPECT_EQ(steps[i], 16 * fme_gradient_reciprocals[g0 + i]) << "g=" << g0 + i;
    }
}

// Blocks of other widths take the reference's steps.
TEST(Refinement, OtherBlockWidthsTakeTheReference) {
    if (!(cpu_simd_support() & CPU_SIMD_AVX2)) GTEST_SKIP() << "no AVX2 on this machine";
    Picture cur, ref;
    moving_texture(cur, ref, 5);
    std::vector<int16_t*> cur_rows(H), ref_rows(H);
    for (int i = 0; i < H; ++i) {
        cur_rows[i] = &cur.at(0, i);
        ref_rows[i] = &ref.at(0, i);
    }
    for (int bw : {8, 12, 32})
        for (int x = 0; x + bw <= W; x += 8) {
            const FmeVector a = fme_refine_c(cur_rows.data(), ref_rows.data(), x, 24, 16, bw, H, W, 0, {1, 1});
            const FmeVector b = fme_refine_avx2(cur_rows.data(), ref_rows.data(), x, 24, 16, bw, H, W, 0, {1, 1});
            EXPECT_TRUE(a.dy == b.dy && a.dx == b.dx) << bw << " " << x;
        }
}

TEST(Refinement, SlotsByCpuMode) {
    EXPECT_EQ(fme_kernels_for_mode(0).refine, &fme_refine_c);
    const bool avx2 = (cpu_simd_support() & CPU_SIMD_AVX2) != 0;
    for (int mode = 1; mode <= 4; ++mode)
        EXPECT_EQ(fme_kernels_for_mode(mode).refine, avx2 ? &fme_refine_avx2 : &fme_refine_c) << mode;
    const uint32_t old = cpu_limit_simd(0);
    EXPECT_EQ(fme_kernels_for_mode(4).refine, &fme_refine_c);
    cpu_limit_simd(old);
}
