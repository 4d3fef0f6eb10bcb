// The all-zero test of non-intra residuals: wherever it holds, the slots' own transform and
// quantiser give only zero levels (every form with a bound, every quantiser, every code, random
// and adversarial residuals right at the edge of the bound); the SSE2 form answers as the plain
// one; forms without a proven bound are never tested; and the drivers' flags, levels and sums
// stay those of the full path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "foundation/cpu.h"
#include "transform/transform.h"
#include "transform/transform_test_util.h"
#include "transform/zero_blocks.h"

namespace {

using ttest::Block;

struct FormSetup {
    int mode, mpeg, compat;
    const char *what;
};
// Every forward form: double (mode 0), integer (mode 0, compatibility bit 1), single-precision
// matrix product (modes 1, 2, 4), 16-bit fixed point (mode 3).
const FormSetup kSetups[] = {{0, 2, 0, "double, MPEG-2"}, {0, 1, 0, "double, MPEG-1"}, {0, 2, 1, "integer"},
                         {1, 2, 255, "single, MMX quantiser"}, {2, 1, 255, "single, MPEG-1"},
                         {3, 2, 255, "fixed point"}, {4, 2, 255, "single, SSE2 quantiser"}, {4, 1, 255, "single, MPEG-1 mode 4"}};

std::vector<uint16_t> matrix_of(int kind) {
    std::vector<uint16_t> m(64, 16);
    if (kind == 1)
        for (int i = 0; i < 64; ++i) m[i] = uint16_t(8 + (i * 37) % 60);  // uneven weights
    if (kind == 2) m.assign(default_intra_quant_matrix, default_intra_quant_matrix + 64);
    return m;
}

bool full_path_zero(const TransformSlots &s, const int16_t *residual, int32_t code, int32_t qst) {
    alignas(32) int16_t coef[64], lev[64];
    int32_t own = code;
    s.fdct_func(coef, residual);
    s.quant_nonintra_func(lev, coef, s.quant_nonintra_table, code, &own, qst);
    return !block_any_nonzero(lev);
}

// Residuals that put as much as a block allows into one coefficient: scaled basis functions
// and their sign patterns, impulses, and random noise, each scaled as far as the test still holds.
std::vector<Block> shapes(std::mt19937 &rng) {
    std::vector<Block> out;
    const auto &bt = ttest::basis_table();
    for (int u = 0; u < 8; ++u)
        for (int v = 0; v < 8; ++v) {
            Block b, sign;
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x) {
                    const long double w = bt.v[u][y] * bt.v[v][x];
                    b[8 * y + x] = int16_t(std::lround(double(w * 4096)));
                    sign[8 * y + x] = int16_t(w >= 0 ? 64 : -64);
                }
            out.push_back(b), out.push_back(sign);
        }
    for (int i = 0; i < 64; i += 9) {
        Block b = ttest::filled(0);
        b[i] = 512;
        out.push_back(b);
    }
    std::uniform_int_distribution<int> d(-255, 255);
    for (int k = 0; k < 40; ++k) {
        Block b;
        for (auto &x : b.v) x = int16_t(d(rng));
        out.push_back(b);
    }
    return out;
}

Block scaled(const Block &b, double t) {
    Block o;
    for (int i = 0; i < 64; ++i) o[i] = int16_t(std::clamp<long>(std::lround(b[i] * t), -32768, 32767));
    return o;
}

TEST(ZeroBlocks, WhereTheTestHoldsEveryLevelIsZero) {
    std::mt19937 rng(2026);
    const std::vector<Block> base = shapes(rng);
    long proven = 0, checked = 0;
    for (const FormSetup &su : kSetups)
        for (int mk : {0, 1}) {
            const std::vector<uint16_t> nonintra = matrix_of(mk), intra = matrix_of(2);
            for (int qst : {0, 1}) {
                InitDCT(su.mode, su.mpeg, qst, intra.data(), nonintra.data(), su.compat);
                const TransformSlots &s = transform_slots;
                ASSERT_NE(s.zero_block_test, nullptr);
                const bool bounded = fdct_bound(s.fdct_func).usable;
                for (int code = 1; code < 32; ++code) {
                    SCOPED_TRACE(::testing::Message() << su.what << " matrix " << mk << " qst " << qst << " code " << code);
                    const ZeroLimits *zl = zero_limits(s, code, qst);
                    ASSERT_EQ(zl != nullptr, bounded);
                    if (!zl) continue;
                    for (const Block &b : base) {
                        // The largest scale at which the test holds (bisection), and a little
                        // beyond: the full path must give zeros wherever the test said so.
                        double lo = 0, hi = 64;
                        for (int it = 0; it < 24; ++it) {
                            const double mid = (lo + hi) / 2;
                            const Block t = scaled(b, mid);
                            (s.zero_block_test(t.v, *zl) ? lo : hi) = mid;
                        }
                        for (double t : {lo * 0.5, lo * 0.999, lo, lo * 1.001, hi}) {
                            const Block r = scaled(b, t);
                            const bool says = s.zero_block_test(r.v, *zl);
                            ASSERT_EQ(says, residual_quantises_to_zero_c(r.v, *zl));
                            if (says) {
                                ASSERT_TRUE(full_path_zero(s, r.v, code, qst)) << "scale " << t;
                                ++proven;
                            }
                            ++checked;
                        }
                    }
                }
            }
        }
    InitDCT(4, 2, 0, nullptr, nullptr, 255);
    // The test is not vacuous: a good share of the edge cases were proven zero.
    EXPECT_GT(proven, checked / 4);
}

TEST(ZeroBlocks, AcceleratedFormsAnswerAsThePlainOne) {
    std::mt19937 rng(77);
    InitDCT(4, 2, 0, nullptr, nullptr, 255);
    std::vector<Block> blocks = ttest::test_blocks(-511, 511, 300, 5);
    const std::vector<Block> more = ttest::test_blocks(-40, 40, 3000, 6), wide = ttest::test_blocks(-32768, 32767, 200, 7);
    blocks.insert(blocks.end(), more.begin(), more.end());
    blocks.insert(blocks.end(), wide.begin(), wide.end());
    for (int16_t edge : {int16_t(511), int16_t(512), int16_t(-511), int16_t(-512)}) blocks.push_back(ttest::filled(edge));
    // Single outputs at their largest: impulses and basis-like sign patterns at the range's edge.
    for (int i = 0; i < 64; ++i) {
        Block b = ttest::filled(0);
        b[i] = int16_t(i % 2 ? -511 : 511);
        blocks.push_back(b);
        for (int j = 0; j < 64; ++j) b[j] = int16_t(((j >> 3) ^ j ^ i) & 1 ? 511 : -511);
        blocks.push_back(b);
    }
    // All energy in one Hadamard output (p, q), alone or beside a second one: every group pair
    // on its own, at the limits below.
    for (int p = 0; p < 8; ++p)
        for (int q = 0; q < 8; ++q)
            for (int a : {1, 2, 3}) {
                Block b, c;
                for (int y = 0; y < 8; ++y)
                    for (int x = 0; x < 8; ++x) {
                        const int sign = (__builtin_popcount(p & y) + __builtin_popcount(q & x)) & 1 ? -1 : 1;
                        const int other = (__builtin_popcount(q & y) + __builtin_popcount(p & x)) & 1 ? -1 : 1;
                        b[8 * y + x] = int16_t(a * sign);
                        c[8 * y + x] = int16_t(a * sign + other);
                    }
                blocks.push_back(b), blocks.push_back(c);
            }
    // Energy spread over one group pair, each output below the limit's root but their sum above it.
    const std::vector<std::vector<int>> groups = {{0}, {3}, {5, 6}, {1, 2, 4, 7}};
    for (const auto &ga : groups)
        for (const auto &gb : groups)
            for (int a : {1, 2}) {
                Block b = ttest::filled(0);
                for (int p : ga)
                    for (int q : gb) {
                        const int s = (rng() & 1) ? 1 : -1;
                        for (int y = 0; y < 8; ++y)
                            for (int x = 0; x < 8; ++x)
                                b[8 * y + x] = int16_t(
                                    b[8 * y + x] + ((__builtin_popcount(p & y) + __builtin_popcount(q & x)) & 1 ? -s * a : s * a));
                    }
                blocks.push_back(b);
            }
    std::vector<zero_block_test_fn> forms = {residual_quantises_to_zero_sse2};
    if (cpu_simd_support() & CPU_SIMD_AVX2) forms.push_back(residual_quantises_to_zero_avx2);
    int agree_true = 0;
    for (zero_block_test_fn form : forms)
        for (uint32_t limit : {0u, 1u, 100u, 4095u, 4096u, 5000u, 8191u, 8192u, 16383u, 16384u, 36863u, 36864u, 65535u, 1u << 20,
                               16384u * 16384u, 268000000u}) {
            ZeroLimits zl;
            zl.energy_limit = limit;
            for (const Block &b : blocks) {
                const bool a = residual_quantises_to_zero_c(b.v, zl), c = form(b.v, zl);
                ASSERT_EQ(a, c) << "limit " << limit;
                agree_true += a;
            }
        }
    EXPECT_GT(agree_true, 100);
}

// A macroblock through the driver with the test and with the full path (keep_coefficients):
// the same flags, levels, distortion and rebuilt blocks.
TEST(ZeroBlocks, DriverResultsAreThoseOfTheFullPath) {
    std::mt19937 rng(11);
    for (int mode : {0, 4}) {
        InitDCT(mode, 2, 0, nullptr, nullptr, mode == 0 ? 0 : 255);
        for (int trial = 0; trial < 400; ++trial) {
            const int amp = 1 + trial % 24;
            std::uniform_int_distribution<int> d(-amp, amp);
            Block in[6];
            for (auto &b : in)
                for (auto &x : b.v) x = int16_t(d(rng));
            Block blk[2][6], coef[2][6], lev[2][6], deq[2][6];
            int32_t flags[2][8] = {}, coded[2] = {}, dist[2] = {};
            const int code = 1 + trial % 31;
            for (int k = 0; k < 2; ++k) {
                TransformParams p;
                p.keep_coefficients = k == 1;
                int16_t *b[6], *c[6], *l[6], *q[6];
                for (int i = 0; i < 6; ++i) {
                    blk[k][i] = in[i];
                    std::memset(&lev[k][i], 0x33, sizeof(Block));
                    b[i] = blk[k][i].v, c[i] = coef[k][i].v, l[i] = lev[k][i].v, q[i] = deq[k][i].v;
                }
                int32_t code_io = code, second = 0;
                // Twice, so that the test runs after a macroblock without levels as well.
                for (int rep = 0; rep < 2; ++rep) {
                    for (int i = 0; i < 6; ++i) blk[k][i] = in[i];
                    coded[k] = 0, dist[k] = 0;
                    transform_macroblock(p, 0, b, c, l, q, code, &code_io, flags[k], &coded[k], &dist[k], &second);
                }
            }
            SCOPED_TRACE(::testing::Message() << "mode " << mode << " trial " << trial);
            ASSERT_EQ(coded[0], coded[1]);
            ASSERT_EQ(dist[0], dist[1]);
            for (int i = 0; i < 6; ++i) {
                ASSERT_EQ(flags[0][i], flags[1][i]) << "block " << i;
                ASSERT_TRUE(lev[0][i] == lev[1][i]) << "block " << i;
                ASSERT_TRUE(blk[0][i] == blk[1][i]) << "block " << i;
                if (i < 4) {
                    ASSERT_TRUE(coef[0][i] == coef[1][i]) << "block " << i;
                }
            }
        }
    }
    InitDCT(4, 2, 0, nullptr, nullptr, 255);
}

}  // namespace
