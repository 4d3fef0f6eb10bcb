// Prediction building blocks against direct implementations of the standard's
// formulas: half-sample luma prediction (frame and field), chroma vectors and chroma
// prediction for 4:2:0 and 4:2:2, dual-prime vector derivation, vector costs,
// half-pel refinement and the dual-prime search.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "motion/compensation/prediction.h"

namespace {

struct Plane {
    int w, h;
    std::vector<int16_t> s;
    Plane(int w_, int h_) : w(w_), h(h_), s(size_t(w_) * size_t(h_)) {}
    int16_t at(int y, int x) const { return s[size_t(y) * w + x]; }
    int16_t& at(int y, int x) { return s[size_t(y) * w + x]; }
};

Plane random_plane(int w, int h, unsigned seed) {
    Plane p(w, h);
    std::mt19937 rng(seed);
    for (auto& v : p.s) v = int16_t(rng() % 256);
    return p;
}

// The standard's half-sample prediction: integer part v >> 1 (floor), half flag v & 1;
// field lines of parity `parity` when field is set (line_step 2 in the frame).
int reference_sample(const Plane& ref, int parity, bool field, int y, int x, int vy, int vx) {
    const int iy = vy >> 1, hy = vy & 1, ix = vx >> 1, hx = vx & 1;
    auto line = [&](int fl) { return field ? 2 * fl + parity : fl; };
    const int y0 = y + iy, x0 = x + ix;
    const int a = ref.at(line(y0), x0);
    if (!hy && !hx) return a;
    if (!hy) return (a + ref.at(line(y0), x0 + 1) + 1) / 2;
    if (!hx) return (a + ref.at(line(y0 + 1), x0) + 1) / 2;
    return (a + ref.at(line(y0), x0 + 1) + ref.at(line(y0 + 1), x0) + ref.at(line(y0 + 1), x0 + 1) + 2) / 4;
}

TEST(Prediction, LumaFrameAndFieldMatchTheHalfSampleFormula) {
    const Plane ref = random_plane(64, 64, 7);
    struct Case {
        int vy, vx;
    } cases[] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {-1, -1}, {-3, 5}, {7, -7}, {-8, 9}, {4, -2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "vector " << c.vy << "," << c.vx);
        int16_t out[256];
        mc::predict_luma(ref.s.data(), ref.h, ref.w, 16, 1, 16, 16, c.vy, c.vx, out);
        for (int i = 0; i < 16; ++i)
            for (int j = 0; j < 16; ++j)
                ASSERT_EQ(out[i * 16 + j], reference_sample(ref, 0, false, 16 + i, 16 + j, c.vy, c.vx));
        // Field blocks of both parities: field line 8 + i of the field.
        for (int parity = 0; parity < 2; ++parity) {
            mc::predict_luma(ref.s.data(), ref.h, ref.w, 16 + parity, 2, 8, 16, c.vy, c.vx, out);
            for (int i = 0; i < 8; ++i)
                for (int j = 0; j < 16; ++j)
                    ASSERT_EQ(out[i * 16 + j], reference_sample(ref, parity, true, 8 + i, 16 + j, c.vy, c.vx))
                        << "parity " << parity;
        }
    }
}

TEST(Prediction, ChromaVectorsFollowTheDerivation) {
    struct Case {
        int dy, dx, format;
        int iy, ix, half_case;
    } cases[] = {
        {0, 0, 420, 0, 0, 4},   {-3, -3, 420, 0, 0, 0},  {3, 3, 420, 0, 0, 8},  {2, 2, 420, 0, 0, 8},
        {4, 4, 420, 1, 1, 4},   {-5, 6, 420, -1, 1, 5},  {6, -7, 420, 1, -1, 6}, {3, 0, 422, 1, 0, 7},
        {-3, -4, 422, -1, -1, 1}, {-1, 1, 422, 0, 0, 1},
    };
    for (const Case& c : cases) {
        int16_t iy, ix;
        int32_t hc;
        mc::chroma_vector(int16_t(c.dy), int16_t(c.dx), c.format, &iy, &ix, &hc);
        EXPECT_EQ(iy, c.iy) << c.dy << "," << c.dx << " " << c.format;
        EXPECT_EQ(ix, c.ix) << c.dy << "," << c.dx << " " << c.format;
        EXPECT_EQ(hc, c.half_case) << c.dy << "," << c.dx << " " << c.format;
    }
}

// The chroma prediction for a luma vector, straight from the standard: chroma vector
// = luma / 2 (truncating) per subsampled direction, then the half-sample formula.
TEST(Prediction, ChromaPredictionMatchesTheStandardForBothFormats) {
    const Plane ref = random_plane(40, 48, 11);
    for (int format : {420, 422}) {
        for (int field = 0; field < 2; ++field) {
            for (int vy = -7; vy <= 7; ++vy) {
                for (int vx = -7; vx <= 7; vx += 3) {
                    const int rows = format == 422 ? 16 : 8;
                    const int cvy = format == 422 ? vy : vy / 2, cvx = vx / 2;
                    for (int ref_parity = 0; ref_parity < 2; ++ref_parity) {
                        for (int dest = 0; dest < (field ? 2 : 1); ++dest) {
                            Plane dst(40, 48);
                            int16_t iy, ix;
                            int32_t hc;
                            mc::chroma_vector(int16_t(vy), int16_t(vx), format, &iy, &ix, &hc);
                            const int y = 16, x = 12;
                            mc::form_prediction(ref.s.data(), dst.s.data(), ref.h, ref.w, rows, 8, iy, ix, hc,
                                                field ? 2 : 1, field ? ref_parity - dest : 0, field ? dest : 0, 0, y,
                                                x);
                            const int lines = field ? rows / 2 : rows;
                            for (int k = 0; k < lines; ++k)
                                for (int j = 0; j < 8; ++j) {
                                    const int expect =
                                        field ? reference_sample(ref, ref_parity, true, y / 2 + k, x + j, cvy, cvx)
                                              : reference_sample(ref, 0, false, y + k, x + j, cvy, cvx);
                                    const int line = field ? y + dest + 2 * k : y + k;
                                    ASSERT_EQ(dst.at(line, x + j), expect)
                                        << format << " field " << field << " v " << vy << "," << vx << " ref "
                                        << ref_parity << " dest " << dest;
                                }
                        }
                    }
                }
            }
        }
    }
}

TEST(Prediction, FormPredictionAveragesWithWhatTheDestinationHolds) {
    Plane src(16, 16), dst(16, 16);
    for (auto& v : src.s) v = 11;
    for (auto& v : dst.s) v = 10;
    mc::form_prediction(src.s.data(), dst.s.data(), 16, 16, 8, 8, 0, 0, 4, 1, 0, 0, 1, 0, 0);
    EXPECT_EQ(dst.at(0, 0), 11);  // (10 + 11 + 1) >> 1
    EXPECT_EQ(dst.at(7, 7), 11);
    EXPECT_EQ(dst.at(8, 8), 10);  // outside the block: untouched
}

TEST(Prediction, DualPrimeVectorsRoundHalvesAwayFromZero) {
    EXPECT_EQ(mc::half_away(3), 2);
    EXPECT_EQ(mc::half_away(-3), -2);
    EXPECT_EQ(mc::half_away(1), 1);
    EXPECT_EQ(mc::half_away(-1), -1);
    EXPECT_EQ(mc::half_away(-9), -5);
    struct Case {
        int vy, vx, my, mx, tff;
        int tb_y, tb_x, bt_y, bt_x;
    } cases[] = {
        // top_field_first clear, (2, -3): (3 x 2) // 2 = 3, (3 x -3) // 2 = -5, -3 // 2 = -2.
        {2, -3, 0, 0, 0, 2, -5, 2, -2},
        {2, -3, 1, -1, 0, 3, -6, 3, -3},
        // Base vector 0 with top_field_first: vertical dmv - 1 and dmv + 1.
        {0, 0, -1, 1, 1, -2, 1, 0, 1},
        // top_field_first set, (3, -5): top from bottom (1 x), bottom from top (3 x).
        {3, -5, 0, 0, 1, 1, -3, 6, -8},
    };
    for (const Case& c : cases) {
        int16_t tb[2], bt[2];
        mc::dual_prime_vectors(c.vy, c.vx, c.my, c.mx, c.tff, tb, bt);
        EXPECT_EQ(tb[0], c.tb_y);
        EXPECT_EQ(tb[1], c.tb_x);
        EXPECT_EQ(bt[0], c.bt_y);
        EXPECT_EQ(bt[1], c.bt_x);
    }
}

TEST(Prediction, VectorCosts) {
    struct Case {
        int16_t v[2], p[2];
        int weight;
        bool field;
        int cost;
    } cases[] = {
        {{0, 0}, {0, 0}, 1, false, 2},   {{5, -3}, {5, -3}, 4, false, 8},  {{1, 0}, {0, 0}, 1, false, 4},
        {{2, 0}, {0, 0}, 1, false, 5},   {{0, 0}, {0, 0}, 1, true, 3},     {{-2, 0}, {-3, 0}, 1, true, 3},
        {{1, 0}, {3, 0}, 1, true, 3},    {{3, -2}, {-3, 0}, 1, true, 12},  {{0, 7}, {0, 7}, 8, true, 24},
    };
    for (const Case& c : cases) {
        const int got = c.field ? mc::mv_cost_field(c.v, c.p, c.weight) : mc::mv_cost_frame(c.v, c.p, c.weight);
        EXPECT_EQ(got, c.cost) << c.v[0] << "," << c.v[1] << " vs " << c.p[0] << "," << c.p[1];
    }
}

TEST(Prediction, PredictionSadSingleAndAveraged) {
    std::vector<int16_t> cur(256), base(1024);
    std::mt19937 rng(3);
    for (auto& v : cur) v = int16_t(rng() % 256);
    for (auto& v : base) v = int16_t(rng() % 256);
    int single = 0, averaged = 0, field = 0;
    for (int k = 0; k < 256; ++k) {
        single += std::abs(cur[k] - base[256 + k]);
        averaged += std::abs(cur[k] - ((base[256 + k] + base[512 + k] + 1) >> 1));
    }
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 16; ++j) field += std::abs(cur[(2 * i + 1) * 16 + j] - base[i * 16 + j]);
    EXPECT_EQ(mc::prediction_sad(cur.data(), 1, 0, base.data(), 16, 16, 256, 256), single);
    EXPECT_EQ(mc::prediction_sad(cur.data(), 1, 0, base.data(), 16, 16, 256, 512), averaged);
    EXPECT_EQ(mc::prediction_sad(cur.data(), 2, 1, base.data(), 8, 16, 0, 0), field);
    EXPECT_EQ(mc::prediction_sad(cur.data(), 1, 0, base.data(), 0, 16, 0, 0), 0);
}

// A current picture that is the reference displaced by a known half-sample vector.
Plane displaced(const Plane& ref, int vy, int vx) {
    Plane cur(ref.w, ref.h);
    for (int y = 0; y < ref.h; ++y)
        for (int x = 0; x < ref.w; ++x) {
            const int yy = std::clamp(y, 2, ref.h - 4), xx = std::clamp(x, 2, ref.w - 4);
            cur.at(y, x) = int16_t(reference_sample(ref, 0, false, yy, xx, vy, vx));
        }
    return cur;
}

TEST(Refinement, FindsTheHalfSampleDisplacementAroundTheWholeSampleCentre) {
    const Plane ref = random_plane(64, 64, 5);
    struct Case {
        int vy, vx;
    } cases[] = {{3, -5}, {-1, 1}, {2, 4}, {5, 5}, {-4, -3}};
    for (const Case& c : cases) {
        const Plane cur = displaced(ref, c.vy, c.vx);
        int16_t oy, ox, pred[256];
        // Centre: the whole-sample vector nearest below.
        mc::refine_halfpel(cur.s.data(), ref.s.data(), 64, 64, 16, 16, c.vy >> 1, c.vx >> 1, 1, 0, 0, 16, 16, 8, 8,
                           &oy, &ox, pred, 1);
        EXPECT_EQ(oy, c.vy);
        EXPECT_EQ(ox, c.vx);
        for (int i = 0; i < 16; ++i)
            for (int j = 0; j < 16; ++j) ASSERT_EQ(pred[i * 16 + j], cur.at(16 + i, 16 + j));
        // Half-pel switch off: twice the whole-sample vector, the whole-sample block.
        mc::refine_halfpel(cur.s.data(), ref.s.data(), 64, 64, 16, 16, 1, -2, 1, 0, 0, 16, 16, 8, 8, &oy, &ox, pred,
                           0);
        EXPECT_EQ(oy, 2);
        EXPECT_EQ(ox, -4);
        EXPECT_EQ(pred[0], ref.at(17, 14));
    }
}

TEST(Refinement, NeverStepsOutOfThePictureOrPastTheRange) {
    // A flat reference: every position ties, so the first admitted one in raster
    // order wins and shows which positions were admitted.
    Plane ref(48, 48), cur(48, 48);
    for (auto& v : ref.s) v = 100;
    for (auto& v : cur.s) v = 100;
    struct Case {
        int y0, x0, dy, dx, range, mode, r, c;
        int oy, ox;
    } cases[] = {
        {16, 16, 0, 0, 8, 1, 0, 0, -1, -1},   // inside: (-1, -1) wins the tie
        {0, 16, 0, 0, 8, 1, 0, 0, 0, -1},     // top row: no upward step
        {16, 0, 0, 0, 8, 1, 0, 0, -1, 0},     // left column: no leftward step
        {0, 0, 0, 0, 8, 1, 0, 0, 0, 0},       // corner
        {16, 16, -8, 0, 8, 1, 0, 0, -16, -1}, // dy on the range limit: no upward step
        {16, 16, 0, -8, 8, 1, 0, 0, -1, -16}, // dx on the range limit
        {0, 16, 0, 0, 8, 2, 0, 0, 0, -1},     // top field from top field in the first row
        {0, 16, 0, 0, 8, 2, 1, 0, 0, -1},     // top from bottom: L = 1, no line 2 above
        {16, 16, -4, 0, 4, 2, 0, 0, -8, -1},  // field vector on its (halved) range limit
    };
    for (const Case& c : cases) {
        int16_t oy, ox;
        mc::refine_halfpel(cur.s.data(), ref.s.data(), 48, 48, 16, 16, c.dy, c.dx, c.mode, c.r, c.c, c.y0, c.x0,
                           c.range, c.range, &oy, &ox, nullptr, 1);
        EXPECT_EQ(oy, c.oy) << c.y0 << "," << c.x0 << " v " << c.dy << "," << c.dx << " mode " << c.mode;
        EXPECT_EQ(ox, c.ox) << c.y0 << "," << c.x0 << " v " << c.dy << "," << c.dx << " mode " << c.mode;
    }
    // Bottom-right corner: no step down or right, so the centre's upper-left
    // neighbours are still admitted.
    int16_t oy, ox;
    mc::refine_halfpel(cur.s.data(), ref.s.data(), 48, 48, 16, 16, 0, 0, 1, 0, 0, 32, 32, 8, 8, &oy, &ox, nullptr, 1);
    EXPECT_EQ(oy, -1);
    EXPECT_EQ(ox, -1);
}

TEST(DualPrime, FindsTheDifferentialVectorOfAConstructedPrediction) {
    // Build a current block as the standard's dual-prime prediction with a known
    // base vector and dmv; the search recovers the dmv and a zero SAD.
    const Plane ref = random_plane(64, 64, 9);
    const int y0 = 16, x0 = 16;
    for (int tff = 0; tff < 2; ++tff) {
        for (int my = -1; my <= 1; ++my) {
            for (int mx = -1; mx <= 1; ++mx) {
                const int vy = 2, vx = -3;
                int16_t tb[2], bt[2];
                mc::dual_prime_vectors(vy, vx, my, mx, tff, tb, bt);
                int16_t cur[256];
                for (int i = 0; i < 8; ++i)
                    for (int j = 0; j < 16; ++j) {
                        const int fl = y0 / 2 + i, x = x0 + j;
                        const int top = (reference_sample(ref, 0, true, fl, x, vy, vx) +
                                         reference_sample(ref, 1, true, fl, x, tb[0], tb[1]) + 1) / 2;
                        const int bottom = (reference_sample(ref, 1, true, fl, x, vy, vx) +
                                            reference_sample(ref, 0, true, fl, x, bt[0], bt[1]) + 1) / 2;
                        cur[(2 * i) * 16 + j] = int16_t(top);
                        cur[(2 * i + 1) * 16 + j] = int16_t(bottom);
                    }
                int16_t pred[256], dy = 9, dx = 9;
                int32_t sad = -1;
                mc::search_dual_prime(cur, ref.s.data(), 64, 64, vy, vx, y0, x0, tff, pred, &dy, &dx, &sad);
                EXPECT_EQ(sad, 0) << "tff " << tff << " dmv " << my << "," << mx;
                EXPECT_EQ(dy, my);
                EXPECT_EQ(dx, mx);
                for (int i = 0; i < 8; ++i)
                    for (int j = 0; j < 16; ++j) {
                        ASSERT_EQ(pred[i * 16 + j], cur[(2 * i) * 16 + j]);
                        ASSERT_EQ(pred[128 + i * 16 + j], cur[(2 * i + 1) * 16 + j]);
                    }
            }
        }
    }
}

TEST(DualPrime, NoDifferentialVectorAtTheBorderLeavesOutputsUntouched) {
    const Plane ref = random_plane(32, 32, 1);
    int16_t cur[256] = {}, pred[256];
    for (auto& v : pred) v = 77;
    int16_t dy = 5, dx = 5;
    int32_t sad = 0;
    // Top-left macroblock with a base vector pointing up: every opposite-parity block
    // (and the same-parity one) leaves the field.
    mc::search_dual_prime(cur, ref.s.data(), 32, 32, -4, 0, 0, 0, 1, pred, &dy, &dx, &sad);
    EXPECT_EQ(sad, mc::kNoDualPrime);
    EXPECT_EQ(dy, 5);
    EXPECT_EQ(dx, 5);
    EXPECT_EQ(pred[0], 77);
}

}  // namespace
