// The fast estimator and its passes on synthetic pictures with known motion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "config/encoder_context.h"
#include "kernels/kernels.h"
#include "motion/estimation/fast_estimator.h"
#include "motion_estimation/me_support.h"
#include "pelorix/encoder.h"

using namespace me_test;

namespace {

struct Kernels : ::testing::Environment {
    void SetUp() override { init_motion_kernels(4); }
};
const auto* const kKernels = ::testing::AddGlobalTestEnvironment(new Kernels);

struct Geometry {
    int W, H;
    int cols() const { return W / 16; }
    int rows() const { return H / 16; }
    int mbs() const { return cols() * rows(); }
};

std::vector<FmeVector> field_buffer(const Geometry& g) { return std::vector<FmeVector>(12 * size_t(g.mbs()) + 16); }

const FmeVector* plane(const std::vector<FmeVector>& vf, const Geometry& g, int p) {
    return vf.data() + size_t(p) * g.mbs();
}

// Runs P pictures 1..count of a pan of (vy, vx) per picture with M = 1; returns the
// vector field of the last one.
std::vector<FmeVector> pan_p(FastMotionEstimator& e, const Geometry& g, double vy, double vx, int count,
                             int32_t* maxima) {
    std::vector<FmeVector> vf = field_buffer(g);
    for (int k = 1; k <= count; ++k) {
        auto ref = shifted_frame(g.W, g.H, (k - 1) * vx, (k - 1) * vy);
        auto cur = shifted_frame(g.W, g.H, k * vx, k * vy);
        e.fme_frame_pass(ref.get(), cur.get(), vf.data(), maxima);
    }
    return vf;
}

}  // namespace

TEST(GradientReciprocals, RoundedReciprocalsWithDeadZones) {
    const struct {
        int g, value;
    } cases[] = {{0, 0}, {1, 0}, {2, 0}, {3, 341}, {4, 256}, {5, 205}, {6, 171}, {8, 128},
                 {10, 102}, {16, 64}, {254, 4}, {255, 0}};
    for (const auto& c : cases) EXPECT_EQ(fme_gradient_reciprocals[c.g], c.value) << "g=" << c.g;
    for (int g = 3; g <= 254; ++g) {
        const double exact = 1024.0 / g;
        EXPECT_LE(std::abs(fme_gradient_reciprocals[g] - exact), 0.5) << g;
    }
}

TEST(FastEstimatorGeometry, SizesSplitsAndWorkers) {
    const struct {
        int height, width, mb_cols, mb_rows, section, split;
    } cases[] = {
        {576, 720, 45, 36, 54, 288}, {490, 710, 44, 30, 45, 240}, {720, 1280, 80, 45, 67, 368},
        {16, 32, 2, 1, 1, 16},       {70, 100, 6, 4, 6, 32},
    };
    for (const auto& c : cases) {
        FastMotionEstimator e(3, 0, c.height, c.width, 3, 1, -1, 0);
        ASSERT_TRUE(e.valid());
        EXPECT_EQ(e.mb_cols(), c.mb_cols);
        EXPECT_EQ(e.mb_rows(), c.mb_rows);
        EXPECT_EQ(e.width(), c.mb_cols * 16);
        EXPECT_EQ(e.height(), c.mb_rows * 16);
        EXPECT_EQ(e.section_rows(), c.section);
        EXPECT_EQ(e.frame_plane_split(), c.split) << c.height;
        EXPECT_EQ(e.mmx(), 1);
        EXPECT_EQ(e.workers_running(), 0);
    }
    for (int threads : {0, 1, 2, 8}) {
        FastMotionEstimator e(2, 1, 64, 64, 3, threads, 4, 0);
        EXPECT_EQ(e.workers_running(), threads > 1 ? 2 : 0) << threads;
    }
    // Destroying an estimator with running workers ends them first (ASan/TSan builds check).
    FastMotionEstimator* e = create_fast_estimator(2, 0, 64, 64, 3, 2, 4, 0);
    ASSERT_NE(e, nullptr);
    destroy_fast_estimator(e);
}

TEST(FastEstimatorFramePass, GlobalIntegerPanIsFoundOverMostMacroblocks) {
    const Geometry g{352, 288};
    const struct {
        int vy, vx;
    } cases[] = {{0, 3}, {2, -4}, {-5, 1}, {1, 1}, {0, 0}, {7, -9}};
    for (const auto& c : cases) {
        FastMotionEstimator e(1, 1, g.H, g.W, 3, 1, 4, 0);
        int32_t maxima[2];
        auto vf = pan_p(e, g, c.vy, c.vx, 4, maxima);
        // Interior macroblocks (the outer ring sees content entering the picture).
        EXPECT_GE(share_equal(plane(vf, g, 4), g.cols(), 1, g.rows() - 1, 1, g.cols() - 1, c.vy, c.vx), 0.9)
            << c.vy << "," << c.vx;
        auto m = [](int v) { return v > 0 ? v + 1 : std::max(-v, 1); };
        EXPECT_GE(maxima[0], m(c.vy));
        EXPECT_GE(maxima[1], m(c.vx));
        // Progressive: the field planes are never estimated.
        for (int p = 0; p < 4; ++p) EXPECT_EQ(share_equal(plane(vf, g, p), g.cols(), 0, g.rows(), 0, g.cols(), 0, 0), 1.0);
    }
}

TEST(FastEstimatorFramePass, StillPictureGivesZeroVectorsAndUnitMaxima) {
    const Geometry g{128, 96};
    FastMotionEstimator e(1, 1, g.H, g.W, 3, 1, 4, 0);
    int32_t maxima[2] = {-5, -5};
    auto vf = pan_p(e, g, 0, 0, 2, maxima);
    for (int p = 0; p < 5; ++p) EXPECT_EQ(share_equal(plane(vf, g, p), g.cols(), 0, g.rows(), 0, g.cols(), 0, 0), 1.0);
    EXPECT_EQ(maxima[0], 1);
    EXPECT_EQ(maxima[1], 1);
    // Interlaced: the same-parity field planes and the frame plane are zero.
    FastMotionEstimator i(1, 0, g.H, g.W, 3, 1, 4, 0);
    vf = pan_p(i, g, 0, 0, 2, maxima);
    for (int p : {0, 2, 4}) EXPECT_EQ(share_equal(plane(vf, g, p), g.cols(), 0, g.rows(), 0, g.cols(), 0, 0), 1.0);
}

TEST(FastEstimatorFramePass, HalfSampleMotionLandsOnANeighbouringWholeSample) {
    const Geometry g{256, 192};
    const struct {
        double vy, vx;
    } cases[] = {{0, 2.5}, {-1.5, 0}, {1.5, -3.5}};
    for (const auto& c : cases) {
        FastMotionEstimator e(1, 1, g.H, g.W, 3, 1, 4, 0);
        int32_t maxima[2];
        auto vf = pan_p(e, g, c.vy, c.vx, 3, maxima);
        const FmeVector* p4 = plane(vf, g, 4);
        int near = 0, all = 0;
        for (int r = 1; r < g.rows() - 1; ++r)
            for (int col = 1; col < g.cols() - 1; ++col, ++all) {
                const FmeVector v = p4[r * g.cols() + col];
                near += (std::abs(v.dy - c.vy) <= 0.5 && std::abs(v.dx - c.vx) <= 0.5) ? 1 : 0;
            }
        EXPECT_GE(double(near) / all, 0.85) << c.vy << "," << c.vx;
    }
}

TEST(FastEstimatorFramePass, TwoRegionsMovingDifferently) {
    const Geometry g{320, 192};
    FastMotionEstimator e(1, 1, g.H, g.W, 3, 1, 4, 0);
    std::vector<FmeVector> vf = field_buffer(g);
    int32_t maxima[2];
    // Columns left of 160 pan by (1, 3) per picture, the right part by (-2, -2).
    for (int k = 1; k <= 4; ++k) {
        auto ref = shifted_frame(g.W, g.H, (k - 1) * 3, (k - 1) * 1, 0, 160, (k - 1) * -2.0, (k - 1) * -2.0);
        auto cur = shifted_frame(g.W, g.H, k * 3, k * 1, 0, 160, k * -2.0, k * -2.0);
        e.fme_frame_pass(ref.get(), cur.get(), vf.data(), maxima);
    }
    const FmeVector* p4 = plane(vf, g, 4);
    EXPECT_GE(share_equal(p4, g.cols(), 1, g.rows() - 1, 1, 9, 1, 3), 0.85);
    EXPECT_GE(share_equal(p4, g.cols(), 1, g.rows() - 1, 11, g.cols() - 1, -2, -2), 0.85);
}

TEST(FastEstimatorFramePass, InterlacedFramesGetFieldVectorsInFieldLines) {
    const Geometry g{256, 192};
    FastMotionEstimator e(1, 0, g.H, g.W, 3, 1, 4, 0);
    // Vertical 2 frame lines per picture: 1 field line between same-parity fields.
    int32_t maxima[2];
    auto vf = pan_p(e, g, 2, -3, 4, maxima);
    const int r1 = g.rows() - 1, c1 = g.cols() - 1;
    EXPECT_GE(share_equal(plane(vf, g, 0), g.cols(), 1, r1, 1, c1, 1, -3), 0.85);  // top from top
    EXPECT_GE(share_equal(plane(vf, g, 2), g.cols(), 1, r1, 1, c1, 1, -3), 0.85);  // bottom from bottom
    EXPECT_GE(share_equal(plane(vf, g, 4), g.cols(), 1, r1, 1, c1, 2, -3), 0.85);  // frame
    // Odd vertical motion: top lines come from the bottom field of the reference.
    FastMotionEstimator odd(1, 0, g.H, g.W, 3, 1, 4, 0);
    vf = pan_p(odd, g, 1, 2, 4, maxima);
    EXPECT_GE(share_equal(plane(vf, g, 1), g.cols(), 1, r1, 1, c1, 0, 2), 0.85);  // top from bottom
    EXPECT_GE(share_equal(plane(vf, g, 3), g.cols(), 1, r1, 1, c1, 1, 2), 0.85);  // bottom from top
}

TEST(FastEstimatorFramePass, WithoutRefinementOnlyCandidatesAreStored) {
    const Geometry g{128, 96};
    EncoderContext ctx{};
    EncoderContext* saved = current_encoder_context;
    current_encoder_context = &ctx;
    ctx.speed_flags = 0x80;
    FastMotionEstimator e(1, 1, g.H, g.W, 3, 1, 4, 0);
    int32_t maxima[2];
    auto vf = pan_p(e, g, 1, 2, 3, maxima);
    // Zero histories, zero neighbours: nothing but the zero vector can be found.
    EXPECT_EQ(share_equal(plane(vf, g, 4), g.cols(), 0, g.rows(), 0, g.cols(), 0, 0), 1.0);
    ctx.speed_flags = 0;
    FastMotionEstimator e2(1, 1, g.H, g.W, 3, 1, 4, 0);
    vf = pan_p(e2, g, 1, 2, 3, maxima);
    EXPECT_GE(share_equal(plane(vf, g, 4), g.cols(), 1, g.rows() - 1, 1, g.cols() - 1, 1, 2), 0.9);
    current_encoder_context = saved;
}

// Every stored vector keeps its block inside the estimated picture, and a search
// area bounds every component: noise and fast motion push the refinement hard.
TEST(FastEstimatorBounds, VectorsStayInsideThePictureAtEdgesAndOddSizes) {
    const struct {
        int W, H, prog, search_area;
        double vy, vx;
    } cases[] = {
        {100, 70, 1, 0, 9, -13}, {100, 70, 0, 0, -7, 11}, {33, 47, 0, 0, 3, 3},   {720, 576, 0, 0, 15, -20},
        {176, 144, 1, 4, 6, -9}, {64, 16, 0, 0, 5, 5},    {50, 34, 1, 3, -4, 6},
    };
    for (const auto& c : cases) {
        FastMotionEstimator e(1, c.prog, c.H, c.W, 3, 2, 4, c.search_area);
        const int cols = e.mb_cols(), rows = e.mb_rows(), mbs = cols * rows;
        std::vector<FmeVector> vf(12 * size_t(mbs) + 1);
        int32_t maxima[2];
        for (int k = 1; k <= 4; ++k) {
            FramePtr ref = (k % 2) ? noise_frame(c.W, c.H, k) : shifted_frame(c.W, c.H, (k - 1) * c.vx, (k - 1) * c.vy);
            FramePtr cur = shifted_frame(c.W, c.H, k * c.vx, k * c.vy, 1);
            e.fme_frame_pass(ref.get(), cur.get(), vf.data(), maxima);
            for (int p = 0; p < 5; ++p) {
                const int bh = p < 4 ? 8 : 16, ph = p < 4 ? e.height() / 2 : e.height();
                for (int r = 0; r < rows; ++r)
                    for (int col = 0; col < cols; ++col) {
                        const FmeVector v = vf[size_t(p) * mbs + r * cols + col];
                        EXPECT_GE(col * 16 + v.dx, 0);
                        EXPECT_LE(col * 16 + v.dx + 16, e.width());
                        EXPECT_GE(r * bh + v.dy, 0);
                        EXPECT_LE(r * bh + v.dy + bh, ph);
                        if (c.search_area > 0) {
                            EXPECT_LE(std::abs(v.dy), c.search_area);
                            EXPECT_LE(std::abs(v.dx), c.search_area);
                        }
                    }
            }
        }
    }
}

// One thread estimates the 16x16 frame plane as one range over the whole height; two
// workers split it, the lower range starting without the candidate from above. The
// field planes (0-3) never depend on the thread count.
TEST(FastEstimatorThreads, OneThreadOneRangeTwoThreadsSplit) {
    const struct {
        int W, H, prog;
    } cases[] = {{352, 288, 0}, {720, 480, 1}, {1280, 720, 1}, {96, 48, 0}};
    bool differs = false;
    for (const auto& c : cases) {
        FastMotionEstimator one(3, c.prog, c.H, c.W, 3, 1, 4, 0);
        FastMotionEstimator two(3, c.prog, c.H, c.W, 3, 2, 4, 0);
        FastMotionEstimator probe(3, c.prog, c.H, c.W, 3, 1, 4, 0);
        ASSERT_EQ(two.workers_running(), 2);
        const int mbs = one.mb_rows() * one.mb_cols();
        const size_t entries = 12 * size_t(mbs) + 1;
        std::vector<FmeVector> a(entries), b(entries);
        int32_t ma[4], mb[4];
        // The plane-4 history of each estimator before a pass, and the plane that
        // fme_estimate_rows gives from it over the given ranges.
        auto expected_plane4 = [&](FastMotionEstimator& e, const Frame* cur, const Frame* ref,
                                   const std::vector<FmeVector>& history, bool split) {
            std::vector<FmeVector> hist = history;
            std::vector<FmeVector> out(static_cast<size_t>(mbs));
            std::vector<FmeVector*> hrows, orows;
            for (int r = 0; r < e.mb_rows(); ++r) {
                hrows.push_back(hist.data() + size_t(r) * e.mb_cols());
                orows.push_back(out.data() + size_t(r) * e.mb_cols());
            }
            std::vector<int16_t*> crows, rrows;
            for (int y = 0; y < e.height(); ++y) {
                crows.push_back(cur->y + size_t(y) * c.W);
                rrows.push_back(ref->y + size_t(y) * c.W);
            }
            const int32_t s = split ? e.frame_plane_split() : e.height();
            probe.fme_estimate_rows(crows.data(), rrows.data(), hrows.data(), orows.data(), 16, 16, e.height(),
                                    e.width(), 0, s);
            if (split)
                probe.fme_estimate_rows(crows.data(), rrows.data(), hrows.data(), orows.data(), 16, 16, e.height(),
                                        e.width(), s, e.height());
            return out;
        };
        auto history4 = [&](FastMotionEstimator& e, int slot, bool backward) {
            MotionVectorField* f = backward ? e.backward_field(slot) : e.forward_field(slot);
            return std::vector<FmeVector>(f->rows[4 * e.mb_rows()], f->rows[4 * e.mb_rows()] + mbs);
        };
        for (int k = 1; k <= 3; ++k) {
            auto p0 = shifted_frame(c.W, c.H, (k - 1) * 3.0, (k - 1) * -2.0);
            auto p1 = shifted_frame(c.W, c.H, k * 3.0, k * -2.0, k % 2);
            auto p2 = noise_frame(c.W, c.H, k);
            const auto h1 = history4(one, 0, false), h2 = history4(two, 0, false);
            one.fme_frame_pass(p0.get(), p1.get(), a.data(), ma);
            two.fme_frame_pass(p0.get(), p1.get(), b.data(), mb);
            ASSERT_EQ(0, std::memcmp(a.data(), b.data(), 4 * size_t(mbs) * sizeof(FmeVector))) << c.W << " P " << k;
            const auto e1 = expected_plane4(one, p1.get(), p0.get(), h1, false);
            const auto e2 = expected_plane4(two, p1.get(), p0.get(), h2, true);
            ASSERT_EQ(0, std::memcmp(a.data() + 4 * mbs, e1.data(), size_t(mbs) * sizeof(FmeVector))) << c.W << " P " << k;
            ASSERT_EQ(0, std::memcmp(b.data() + 4 * mbs, e2.data(), size_t(mbs) * sizeof(FmeVector))) << c.W << " P " << k;
            differs = differs || std::memcmp(a.data() + 4 * mbs, b.data() + 4 * mbs, size_t(mbs) * sizeof(FmeVector));
            const int slot = 1 + k % 2;
            const auto f1 = history4(one, slot, false), f2 = history4(two, slot, false);
            const auto g1 = history4(one, slot, true), g2 = history4(two, slot, true);
            one.fme_frame_pass_b(p0.get(), p2.get(), p1.get(), slot, a.data(), ma);
            two.fme_frame_pass_b(p0.get(), p2.get(), p1.get(), slot, b.data(), mb);
            for (int d = 0; d < 2; ++d) {
                const size_t o = size_t(d) * 5 * mbs;
                ASSERT_EQ(0, std::memcmp(a.data() + o, b.data() + o, 4 * size_t(mbs) * sizeof(FmeVector)))
                    << c.W << " B " << k;
                const Frame* ref = d == 0 ? p0.get() : p1.get();
                const auto x1 = expected_plane4(one, p2.get(), ref, d == 0 ? f1 : g1, false);
                const auto x2 = expected_plane4(two, p2.get(), ref, d == 0 ? f2 : g2, true);
                ASSERT_EQ(0, std::memcmp(a.data() + o + 4 * mbs, x1.data(), size_t(mbs) * sizeof(FmeVector)))
                    << c.W << " B " << k << " direction " << d;
                ASSERT_EQ(0, std::memcmp(b.data() + o + 4 * mbs, x2.data(), size_t(mbs) * sizeof(FmeVector)))
                    << c.W << " B " << k << " direction " << d;
            }
        }
    }
    // The content makes the two layouts tell apart (else the test could not see a split).
    EXPECT_TRUE(differs);
}

TEST(FastEstimatorBPass, ForwardAndBackwardFollowTheirReferences) {
    const Geometry g{256, 192};
    FastMotionEstimator e(3, 1, g.H, g.W, 3, 2, 4, 0);
    std::vector<FmeVector> vf = field_buffer(g);
    int32_t maxima[4];
    // Pan of (1, 2) per frame; B at distance 1 from the past anchor, 2 from the future one.
    for (int k = 0; k < 4; ++k) {
        const int base = 3 * k;
        auto past = shifted_frame(g.W, g.H, 2.0 * base, 1.0 * base);
        auto cur = shifted_frame(g.W, g.H, 2.0 * (base + 1), 1.0 * (base + 1));
        auto future = shifted_frame(g.W, g.H, 2.0 * (base + 3), 1.0 * (base + 3));
        e.fme_frame_pass_b(past.get(), cur.get(), future.get(), 1, vf.data(), maxima);
    }
    const int r1 = g.rows() - 1, c1 = g.cols() - 1;
    EXPECT_GE(share_equal(plane(vf, g, 4), g.cols(), 1, r1, 1, c1, 1, 2), 0.85);    // forward
    EXPECT_GE(share_equal(plane(vf, g, 9), g.cols(), 1, r1, 1, c1, -2, -4), 0.85);  // backward
    EXPECT_GE(maxima[0], 2);
    EXPECT_GE(maxima[1], 3);
    EXPECT_GE(maxima[2], 2);
    EXPECT_GE(maxima[3], 4);
    // Progressive: field planes of both directions stay zero; P slot untouched.
    for (int p : {0, 1, 2, 3, 5, 6, 7, 8})
        EXPECT_EQ(share_equal(plane(vf, g, p), g.cols(), 0, g.rows(), 0, g.cols(), 0, 0), 1.0) << p;
    const MotionVectorField* p_slot = e.forward_field(0);
    const MotionVectorField* other = e.forward_field(2);
    for (int i = 0; i < 6 * g.mbs(); ++i) {
        ASSERT_EQ(p_slot->data[i].dy | p_slot->data[i].dx, 0);
        ASSERT_EQ(other->data[i].dy | other->data[i].dx, 0);
    }
}

TEST(FastEstimatorFieldPass, SectionsFollowTheReferenceFields) {
    const Geometry g{256, 256};
    FastMotionEstimator e(1, 0, g.H, g.W, 0, 1, 4, 0);
    const int S = e.section_rows(), cols = g.cols(), frows = g.rows() / 2;
    std::vector<FmeVector> vf = field_buffer(g);
    int32_t maxima[4] = {-1, -1, -7, -7};
    // Pictures pan by 4 frame lines and -3 samples per frame: 2 field lines between
    // fields of the same parity.
    for (int k = 1; k <= 4; ++k) {
        auto prev = shifted_frame(g.W, g.H, (k - 1) * -3.0, (k - 1) * 4.0);
        auto cur = shifted_frame(g.W, g.H, k * -3.0, k * 4.0);
        auto prev_top = field_of(prev.get(), g.W, g.H, 0), prev_bottom = field_of(prev.get(), g.W, g.H, 1);
        auto cur_top = field_of(cur.get(), g.W, g.H, 0);
        // Top field, first in time: second reference = previous top, reference = previous bottom.
        e.fme_field_pass(prev_top.get(), prev_bottom.get(), cur_top.get(), vf.data(), 1, maxima);
    }
    // Section 0 (top from top): whole blocks, upper and lower halves all (2, -3).
    for (int p = 0; p < 3; ++p)
        EXPECT_GE(share_equal(vf.data() + size_t(p) * frows * cols, cols, 1, frows - 1, 1, cols - 1, 2, -3), 0.85) << p;
    EXPECT_GE(maxima[0], 3);
    EXPECT_GE(maxima[1], 3);
    EXPECT_NE(maxima[2], -7);
    // One reference only: one section copied, maxima[2..3] untouched.
    FastMotionEstimator single(1, 0, g.H, g.W, 0, 1, 4, 0);
    std::vector<FmeVector> one(vf.size(), FmeVector{99, 99});
    int32_t mx[4] = {0, 0, -7, -7};
    auto a = shifted_frame(g.W, g.H, 0, 0), b = shifted_frame(g.W, g.H, 0, 1);
    auto top = field_of(a.get(), g.W, g.H, 0), bottom = field_of(b.get(), g.W, g.H, 0);
    single.fme_field_pass(nullptr, top.get(), bottom.get(), one.data(), 2, mx);
    EXPECT_EQ(mx[2], -7);
    EXPECT_EQ(mx[3], -7);
    EXPECT_EQ(one[size_t(S) * cols].dy, 99);     // nothing behind the one section
    EXPECT_NE(one[size_t(S) * cols - 1].dy, 99);  // the section itself written
}

// The vector field after every field pass: three planes per reference field (16 x 16,
// upper 16 x 8 half, lower 16 x 8 half), the top reference field's before the bottom
// one's; B fields forward top, forward bottom, backward top, backward bottom; a P
// field with one reference has its planes 0 to 2. Each reference field here shows
// the current field moved by its own displacement, so every plane must name its field.
TEST(FastEstimatorFieldPass, PlanesFollowTheFieldLayout) {
    const Geometry g{256, 256};
    const int cols = g.cols(), frows = g.rows() / 2, fmbs = cols * frows;
    // Displacement (dy, dx) of the current field in each reference field.
    const int d[4][2] = {{1, -2}, {-2, 3}, {2, 2}, {-1, -3}};  // past top, past bottom, future top, future bottom
    auto cur = shifted_frame(g.W, g.H / 2, 0, 0);
    FramePtr ref[4];
    for (int r = 0; r < 4; ++r) ref[r] = shifted_frame(g.W, g.H / 2, -d[r][1], -d[r][0]);
    struct Case {
        const char* pass;
        int structure;
        std::vector<int> plane_refs;  // reference of each plane triple
    } cases[] = {{"P two references", 1, {0, 1}}, {"P two references", 2, {0, 1}}, {"P one reference", 1, {1}},
                 {"P one reference", 2, {0}},     {"B", 1, {0, 1, 2, 3}},          {"B", 2, {0, 1, 2, 3}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pass << ", structure " << c.structure);
        FastMotionEstimator e(2, 0, g.H, g.W, 0, 1, 4, 0);
        std::vector<FmeVector> vf = field_buffer(g);
        int32_t maxima[8];
        const bool top = c.structure == 1;
        for (int k = 0; k < 3; ++k) {
            if (c.plane_refs.size() == 4) {
                e.fme_field_pass_b(ref[0].get(), ref[1].get(), cur.get(), ref[2].get(), ref[3].get(), 1, c.structure,
                                   vf.data(), maxima);
            } else if (c.plane_refs.size() == 2) {
                // second_reference: the same parity of the previous frame; reference: the other parity.
                const Frame* own = ref[top ? 0 : 1].get();
                const Frame* other = ref[top ? 1 : 0].get();
                e.fme_field_pass(own, other, cur.get(), vf.data(), c.structure, maxima);
            } else {
                e.fme_field_pass(nullptr, ref[c.plane_refs[0]].get(), cur.get(), vf.data(), c.structure, maxima);
            }
        }
        for (size_t t = 0; t < c.plane_refs.size(); ++t)
            for (int h = 0; h < 3; ++h) {
                const int r = c.plane_refs[t];
                const size_t p = 3 * t + size_t(h);
                EXPECT_GE(share_equal(vf.data() + p * fmbs, cols, 1, frows - 1, 1, cols - 1, d[r][0], d[r][1]), 0.75)
                    << "plane " << p;
            }
    }
}

TEST(FastEstimatorFieldPass, BFieldCopiesForwardThenBackwardPairs) {
    const Geometry g{192, 128};
    FastMotionEstimator e(2, 0, g.H, g.W, 0, 1, 4, 0);
    const int S = e.section_rows(), cols = g.cols(), frows = g.rows() / 2;
    std::vector<FmeVector> vf = field_buffer(g);
    int32_t maxima[8];
    for (int k = 0; k < 3; ++k) {
        auto past = shifted_frame(g.W, g.H, 2.0 * (2 * k), 2.0 * (2 * k));
        auto cur = shifted_frame(g.W, g.H, 2.0 * (2 * k + 1), 2.0 * (2 * k + 1));
        auto future = shifted_frame(g.W, g.H, 2.0 * (2 * k + 2), 2.0 * (2 * k + 2));
        auto pt = field_of(past.get(), g.W, g.H, 0), pb = field_of(past.get(), g.W, g.H, 1);
        auto ft = field_of(future.get(), g.W, g.H, 0), fb = field_of(future.get(), g.W, g.H, 1);
        auto cb = field_of(cur.get(), g.W, g.H, 1);
        e.fme_field_pass_b(pt.get(), pb.get(), cb.get(), ft.get(), fb.get(), 1, 2, vf.data(), maxima);
    }
    // Bottom field, 2 frame lines (1 field line) and 2 samples per frame.
    const size_t section = size_t(S) * cols;
    // forward against the past bottom field (second forward section): (1, 2)
    EXPECT_GE(share_equal(vf.data() + section, cols, 1, frows - 1, 1, cols - 1, 1, 2), 0.85);
    // backward against the future bottom field (second backward section): (-1, -2)
    EXPECT_GE(share_equal(vf.data() + 3 * section, cols, 1, frows - 1, 1, cols - 1, -1, -2), 0.85);
    // A bottom field's estimates live in sections 2 and 3 of its slots.
    const MotionVectorField* fw = e.forward_field(1);
    for (size_t i = 0; i < 2 * section; ++i) ASSERT_EQ(fw->data[i].dy | fw->data[i].dx, 0);
    EXPECT_EQ(0, std::memcmp(fw->data + 2 * section, vf.data(), 2 * section * sizeof(FmeVector)));
}

// Field pictures whose field height is not a multiple of 16 (odd macroblock rows)
// and widths that are not multiples of 16: whole block rows only, all inside.
TEST(FastEstimatorBounds, FieldPassesWithOddSizesStayInside) {
    const struct {
        int W, H;
    } cases[] = {{100, 240}, {176, 144}, {40, 48}};
    for (const auto& c : cases) {
        FastMotionEstimator e(2, 0, c.H, c.W, 0, 1, 4, 0);
        const int S = e.section_rows(), cols = e.mb_cols(), fh = e.height() / 2, nrows = fh / 16;
        std::vector<FmeVector> vf(12 * size_t(e.mb_rows()) * cols + 1);
        int32_t maxima[8];
        for (int k = 1; k <= 3; ++k) {
            auto a = shifted_frame(c.W, c.H / 2, 7.0 * k, -5.0 * k), b = noise_frame(c.W, c.H / 2, k);
            auto cur = shifted_frame(c.W, c.H / 2, 7.0 * (k + 1), -5.0 * (k + 1), 1);
            e.fme_field_pass(a.get(), b.get(), cur.get(), vf.data(), 1 + k % 2, maxima);
            for (int s = 0; s < 2; ++s)
                for (int p = 0; p < 3; ++p)
                    for (int r = 0; r < nrows; ++r)
                        for (int col = 0; col < cols; ++col) {
                            const FmeVector v = vf[size_t(s) * S * cols + size_t(p * nrows + r) * cols + col];
                            const int y = r * 16 + (p == 2 ? 8 : 0), bh = p == 0 ? 16 : 8;
                            ASSERT_GE(y + v.dy, 0);
                            ASSERT_LE(y + v.dy + bh, fh);
                            ASSERT_GE(col * 16 + v.dx, 0);
                            ASSERT_LE(col * 16 + v.dx + 16, e.width());
                        }
            e.fme_field_pass_b(a.get(), b.get(), cur.get(), b.get(), a.get(), 1, 1 + k % 2, vf.data(), maxima);
            for (int i = 0; i < 8; ++i) EXPECT_GE(maxima[i], 1);
        }
    }
}

// Against an exhaustive whole-sample search (+-16) on a moving object over a
// panning background: the estimator's frame vectors predict nearly as well, and far
// better than no motion.
TEST(FastEstimatorQuality, CloseToAnExhaustiveSearch) {
    const Geometry g{320, 240};
    auto scene = [&](int k) {
        FramePtr f = shifted_frame(g.W, g.H, 2.0 * k, 1.0 * k);
        // A 64x48 object moving by (-3, +4) per picture, with a texture of its own.
        const int ox = 80 + 4 * k, oy = 60 - 3 * k;
        for (int y = 0; y < 48; ++y)
            for (int x = 0; x < 64; ++x) f->y[size_t(oy + y) * g.W + ox + x] = texture(x * 1.7, y * 1.3, 5);
        return f;
    };
    FastMotionEstimator e(1, 1, g.H, g.W, 3, 1, 4, 0);
    std::vector<FmeVector> vf = field_buffer(g);
    int32_t maxima[2];
    FramePtr ref = scene(0);
    long estimated = 0, exhaustive = 0, still = 0;
    for (int k = 1; k <= 5; ++k) {
        FramePtr cur = scene(k);
        e.fme_frame_pass(ref.get(), cur.get(), vf.data(), maxima);
        if (k >= 3) {
            const FmeVector* p4 = plane(vf, g, 4);
            for (int r = 1; r < g.rows() - 1; ++r)
                for (int c = 1; c < g.cols() - 1; ++c) {
                    const int x = 16 * c, y = 16 * r;
                    auto sad = [&](int dy, int dx) {
                        return kernels::sad16_c(cur->y + size_t(y) * g.W + x, ref->y + size_t(y + dy) * g.W + x + dx,
                                                16, g.W);
                    };
                    int best = sad(0, 0);
                    for (int dy = -16; dy <= 16; ++dy)
                        for (int dx = -16; dx <= 16; ++dx)
                            if (y + dy >= 0 && y + dy + 16 <= g.H && x + dx >= 0 && x + dx + 16 <= g.W)
                                best = std::min(best, sad(dy, dx));
                    exhaustive += best;
                    const int es = sad(p4[r * g.cols() + c].dy, p4[r * g.cols() + c].dx);
                    estimated += es;
                    still += sad(0, 0);
                }
        }
        ref = std::move(cur);
    }
    std::printf("[ quality  ] estimator SAD %ld, exhaustive +-16 SAD %ld (ratio %.3f), zero vectors %ld\n", estimated,
                exhaustive, double(estimated) / double(std::max(exhaustive, 1L)), still);
    // Without a search window the leading edge of the object is found a picture
    // late (its candidates still show the background): about 1.4 here.
    EXPECT_LE(double(estimated), 1.5 * double(exhaustive));
    EXPECT_LE(double(estimated), 0.25 * double(still));
}
