// Mode decision on constructed totals, and whole frame-picture macroblocks on
// constructed pictures: the mode, vectors, field selects and the luma and chroma
// prediction written into the reconstruction planes.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "motion/compensation/frame_compensation.h"

namespace {

// The result is an index into the seven totals, or -1 when the zero vector wins. Equal totals go
// to the lower index, so frame prediction at 0 beats an equal field total, while the zero vector
// wins its own tie: 80 against a best total of 80 gives -1.
TEST(ModeDecision, PPictureTiesAndRestrictions) {
    struct Case {
        const char* what;
        // In these cases entry 0 is frame prediction, 1 to 4 are the field choices and 5 and 6
        // dual prime. The last two count only with dual set, and frame_only leaves entry 0 alone
        // even when dual is set too.
        std::vector<int32_t> totals;
        int32_t zero_sad, frame_only, dual;
        int32_t expect;
    } cases[] = {
        {"frame equal to a field total", {100, 100, 120, 130, 140, 900, 900}, 500, 0, 0, 0},
        {"field 2 and 3 equal and lowest", {100, 90, 80, 80, 95, 900, 900}, 500, 0, 0, 2},
        {"zero vector ties the best", {100, 90, 80, 80, 95, 900, 900}, 80, 0, 0, -1},
        {"frame only ignores fields", {100, 10, 10, 10, 10, 5, 5}, 500, 1, 1, 0},
        {"dual prime not allowed", {100, 90, 90, 90, 90, 10, 10}, 500, 0, 0, 1},
        {"dual prime allowed, first of equal", {100, 90, 90, 90, 90, 10, 10}, 500, 0, 1, 5},
        {"second dual prime strictly smaller", {100, 90, 90, 90, 90, 10, 9}, 500, 0, 1, 6},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decide_p_frame(c.totals.data(), c.zero_sad, c.frame_only, c.dual), c.expect) << c.what;
}

// Ties run the opposite way from the P decision: the highest index wins. Entry 26 is forward
// frame, 21 backward frame and 16 interpolated frame, so 40 in both 16 and 21 gives 21.
TEST(ModeDecision, BPictureTiesGoToFrameCandidates) {
    std::vector<int32_t> t(27, 50);
    EXPECT_EQ(decide_b_frame(t.data()), 26) << "all equal: forward frame";
    t.assign(27, 50);
    t[21] = t[16] = 40;
    EXPECT_EQ(decide_b_frame(t.data()), 21) << "backward and interpolated frame equal";
    t.assign(27, 50);
    t[3] = t[12] = 40;
    EXPECT_EQ(decide_b_frame(t.data()), 12) << "highest of equal field candidates";
    t.assign(27, 50);
    t[16] = 30;
    // Entries 21 and 26 stay at 50 and the others become 31, so the 30 in entry 16 wins by one.
    // decide_b_frame takes no frame-only argument; the restriction reaches it through the totals.
    for (int k = 0; k < 26; ++k)
        if (k != 16 && k != 21) t[k] = t[16] + 1;
    EXPECT_EQ(decide_b_frame(t.data()), 16) << "frame only: field totals one above the interpolated frame";
    t.assign(27, 50);
    // The preference for frame entries settles ties only: a field total of 10 still beats a
    // forward frame total of 11.
    t[25] = 10;
    t[26] = 11;
    EXPECT_EQ(decide_b_frame(t.data()), 25);
}

// Planes of a 64 x 48 picture (4 x 3 macroblocks) and the decision arrays.
struct Picture {
    static constexpr int W = 64, H = 48, CW = 32, CH = 24;
    std::vector<int16_t> y = std::vector<int16_t>(W * H), u = std::vector<int16_t>(CW * CH),
                         v = std::vector<int16_t>(CW * CH);
};

// Samples are drawn from one generator in the order y, u, v, so a seed fixes the whole picture.
// Taking the remainder instead of using a distribution keeps the values the same with every
// standard library.
Picture random_picture(unsigned seed) {
    Picture p;
    std::mt19937 rng(seed);
    for (auto& s : p.y) s = int16_t(rng() % 256);
    for (auto& s : p.u) s = int16_t(rng() % 256);
    for (auto& s : p.v) s = int16_t(rng() % 256);
    return p;
}

// The 99s mark entries the compensation has not written, which lets a test check that a mode
// leaves the vectors or selects it does not use alone.
struct Outputs {
    static constexpr int kMbs = 12;
    // Twelve planes of candidate vectors, one (dy, dx) pair per macroblock in each. Zero is the
    // start value, so a candidate a test does not set is the zero vector.
    std::vector<int16_t> field = std::vector<int16_t>(12 * kMbs * 2, 0);
    std::vector<uint32_t> modes = std::vector<uint32_t>(kMbs, 99);
    std::vector<int16_t> vectors = std::vector<int16_t>(kMbs * 8, 99);
    std::vector<int16_t> selects = std::vector<int16_t>(kMbs * 4, 99);
    Picture recon;
    // Takes whole samples, while the chosen vectors come back in half samples. Plane 4 of
    // macroblock 5 starts at entry 2 * (4 * 12 + 5) = 106: dy there, dx at 107.
    void set_vector(int plane, int mb, int dy, int dx) {
        field[2 * (plane * kMbs + mb)] = int16_t(dy);
        field[2 * (plane * kMbs + mb) + 1] = int16_t(dx);
    }
};

// Calls the compensation for one macroblock and passes on its return code, 0 or -1 in these tests.
// The picture type follows from bwd: null makes a P picture, anything else a B picture. Without a
// pmv the vector predictor is zero.
int32_t run(const Picture& fwd, const Picture& cur, const Picture* bwd, Outputs& o, int mb, int frame_only,
            int dual, int16_t* pmv = nullptr) {
    int16_t zero[8] = {};
    return f_f_compensation(frame_only, 1, pmv ? pmv : zero, mb, 3, 1, dual, fwd.y.data(), cur.y.data(),
                            bwd ? bwd->y.data() : nullptr, fwd.u.data(), cur.u.data(), bwd ? bwd->u.data() : nullptr,
                            fwd.v.data(), cur.v.data(), bwd ? bwd->v.data() : nullptr, bwd ? 'b' : 'p', 420,
                            Picture::H, Picture::W, 8, 8, 8, 8, 16, 16, o.field.data(), o.modes.data(),
                            o.vectors.data(), o.selects.data(), o.recon.y.data(), o.recon.u.data(), o.recon.v.data());
}

// The standard's half-sample chroma sample at chroma half-sample vector (vy, vx).
int chroma_sample(const std::vector<int16_t>& plane, int w, int parity, bool field, int y, int x, int vy, int vx) {
    // The shift rounds down and the mask gives the remainder, so negative vectors split correctly:
    // -3 becomes -2 whole samples plus one half, which is -1.5.
    const int iy = vy >> 1, hy = vy & 1, ix = vx >> 1, hx = vx & 1;
    auto at = [&](int fl, int xx) { return int(plane[size_t(field ? 2 * fl + parity : fl) * w + xx]); };
    // All four neighbours are read even for a whole-sample vector, so the caller must keep one
    // more line and column inside the plane than the vector itself needs.
    const int a = at(y + iy, x + ix), b = at(y + iy, x + ix + 1), c = at(y + iy + 1, x + ix),
              d = at(y + iy + 1, x + ix + 1);
    if (!hy && !hx) return a;
    if (!hy) return (a + b + 1) / 2;
    if (!hx) return (a + c + 1) / 2;
    return (a + b + c + d + 2) / 4;
}

// Works where the current macroblock was built as an exact prediction, so that reconstruction and
// current picture must agree. A failed ASSERT leaves only this helper; the calling test runs on.
void expect_luma_equals_current(const Outputs& o, const Picture& cur, int y0, int x0) {
    for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 16; ++j)
            ASSERT_EQ(o.recon.y[size_t(y0 + i) * Picture::W + x0 + j], cur.y[size_t(y0 + i) * Picture::W + x0 + j])
                << i << "," << j;
}

TEST(FrameCompensation, PFrameVectorAndChromaPrediction) {
    const Picture ref = random_picture(1);
    Picture cur = random_picture(2);
    // Macroblock 5 (row 1, column 1) shows the reference displaced by (2, -3).
    for (int y = 16; y < 32; ++y)
        for (int x = 16; x < 32; ++x) cur.y[size_t(y) * 64 + x] = ref.y[size_t(y + 2) * 64 + x - 3];
    Outputs o;
    // Plane 4 holds the frame candidate of a P picture. The other planes stay at zero and point at
    // random samples that do not match.
    o.set_vector(4, 5, 2, -3);
    ASSERT_EQ(run(ref, cur, nullptr, o, 5, 1, 0), 0);
    EXPECT_EQ(o.modes[5], uint32_t(MC_FRAME));
    // Each macroblock owns eight vector entries, so macroblock 5 starts at 40. The whole-sample
    // (2, -3) is stored doubled as (4, -6).
    EXPECT_EQ(o.vectors[40], 4);
    EXPECT_EQ(o.vectors[41], -6);
    EXPECT_EQ(o.vectors[42], 99) << "only the frame vector is written";
    // Selects are packed two to a macroblock here, top field then bottom field, so macroblock 5
    // starts at entry 10.
    EXPECT_EQ(o.selects[10], 99) << "no field selects for frame prediction";
    expect_luma_equals_current(o, cur, 16, 16);
    // Chroma: luma (4, -6) -> chroma (2, -3) half samples.
    for (int k = 0; k < 8; ++k)
        for (int j = 0; j < 8; ++j) {
            ASSERT_EQ(o.recon.u[size_t(8 + k) * 32 + 8 + j], chroma_sample(ref.u, 32, 0, false, 8 + k, 8 + j, 2, -3));
            ASSERT_EQ(o.recon.v[size_t(8 + k) * 32 + 8 + j], chroma_sample(ref.v, 32, 0, false, 8 + k, 8 + j, 2, -3));
        }
    EXPECT_EQ(f_f_last_total(), (4 + 2) + (6 + 2)) << "SAD 0 plus the cost of (4, -6) against a zero predictor";
}

TEST(FrameCompensation, StillMacroblockTakesTheZeroVectorAndLeavesVectorsAlone) {
    const Picture ref = random_picture(3);
    Outputs o;
    // Reference and current are the same picture and field and dual prime modes are allowed, so
    // zero candidates also reach SAD 0. The zero vector must still win.
    ASSERT_EQ(run(ref, ref, nullptr, o, 0, 0, 1), 0);
    EXPECT_EQ(o.modes[0], uint32_t(MC_NONE));
    for (int k = 0; k < 8; ++k) EXPECT_EQ(o.vectors[k], 99);
    EXPECT_EQ(o.selects[0], 99);
    expect_luma_equals_current(o, ref, 0, 0);
    for (int k = 0; k < 8; ++k)
        for (int j = 0; j < 8; ++j) ASSERT_EQ(o.recon.u[size_t(k) * 32 + j], ref.u[size_t(k) * 32 + j]);
}

TEST(FrameCompensation, PFieldPredictionFromOppositeParityFields) {
    const Picture ref = random_picture(4);
    Picture cur = random_picture(5);
    // Macroblock 5 (y0 = 16): its top field from the bottom reference field with the
    // field vector (1, 2); its bottom field from the top reference field with (-1, 0).
    for (int i = 0; i < 8; ++i)
        for (int x = 16; x < 32; ++x) {
            cur.y[size_t(16 + 2 * i) * 64 + x] = ref.y[size_t(16 + 2 + 1 + 2 * i) * 64 + x + 2];
            cur.y[size_t(16 + 1 + 2 * i) * 64 + x] = ref.y[size_t(16 - 2 + 2 * i) * 64 + x];
        }
    Outputs o;
    // Plane 1 is the candidate for the top field from the bottom reference field, plane 3 the one
    // for the bottom field from the top reference field. Both count in field lines.
    o.set_vector(1, 5, 1, 2);
    o.set_vector(3, 5, -1, 0);
    ASSERT_EQ(run(ref, cur, nullptr, o, 5, 0, 0), 0);
    EXPECT_EQ(o.modes[5], uint32_t(MC_FIELD));
    EXPECT_EQ(o.vectors[40], 2);
    EXPECT_EQ(o.vectors[41], 4);
    EXPECT_EQ(o.vectors[42], -2);
    EXPECT_EQ(o.vectors[43], 0);
    EXPECT_EQ(o.selects[10], 1) << "top field from the bottom reference field";
    EXPECT_EQ(o.selects[11], 0) << "bottom field from the top reference field";
    expect_luma_equals_current(o, cur, 16, 16);
    // Chroma field prediction: top field lines from the bottom chroma field with
    // (1, 2), bottom lines from the top chroma field with (-1, 0).
    for (int k = 0; k < 4; ++k)
        for (int j = 0; j < 8; ++j) {
            ASSERT_EQ(o.recon.u[size_t(8 + 2 * k) * 32 + 8 + j], chroma_sample(ref.u, 32, 1, true, 4 + k, 8 + j, 1, 2));
            ASSERT_EQ(o.recon.u[size_t(9 + 2 * k) * 32 + 8 + j],
                      chroma_sample(ref.u, 32, 0, true, 4 + k, 8 + j, -1, 0));
        }
}

TEST(FrameCompensation, BPictureChoosesTheMatchingDirection) {
    const Picture fwd = random_picture(6), bwd = random_picture(7);
    Picture cur = random_picture(8);
    for (int y = 16; y < 32; ++y)
        for (int x = 32; x < 48; ++x) cur.y[size_t(y) * 64 + x] = bwd.y[size_t(y - 1) * 64 + x + 1];
    Outputs o;
    o.set_vector(9, 6, -1, 1);  // macroblock 6: row 1, column 2
    ASSERT_EQ(run(fwd, cur, &bwd, o, 6, 0, 0), 0);
    EXPECT_EQ(o.modes[6], uint32_t(MC_BACKWARD_FRAME));
    // The single vector of a backward macroblock goes into the first pair, the same place a
    // forward vector takes.
    EXPECT_EQ(o.vectors[48], -2);
    EXPECT_EQ(o.vectors[49], 2);
    {
        SCOPED_TRACE("backward");
        expect_luma_equals_current(o, cur, 16, 32);
    }

    // The average of both references: interpolated frame prediction (whole samples
    // only: each direction alone could find a half-sample position closer to it).
    for (int y = 16; y < 32; ++y)
        for (int x = 32; x < 48; ++x)
            cur.y[size_t(y) * 64 + x] = int16_t((fwd.y[size_t(y) * 64 + x] + bwd.y[size_t(y) * 64 + x] + 1) >> 1);
    // Fresh outputs bring back zero candidates in both directions; the vector set for the backward
    // case would spoil the average.
    Outputs o2;
    compensation_half_pel = 0;
    const int32_t r = run(fwd, cur, &bwd, o2, 6, 1, 0);
    // The switch is global, so it is put back before the ASSERT, which would leave the test on
    // failure and keep half samples off for later tests.
    compensation_half_pel = 1;
    ASSERT_EQ(r, 0);
    EXPECT_EQ(o2.modes[6], uint32_t(MC_FRAME));
    expect_luma_equals_current(o2, cur, 16, 32);
    for (int k = 0; k < 8; ++k)
        for (int j = 0; j < 8; ++j) {
            const size_t a = size_t(8 + k) * 32 + 16 + j;
            ASSERT_EQ(o2.recon.u[a], (fwd.u[a] + bwd.u[a] + 1) >> 1);
        }
}

TEST(FrameCompensation, ProgressivePathWithTheDecisionSwitchedOff) {
    const Picture fwd = random_picture(10), bwd = random_picture(11);
    Picture cur = random_picture(12);
    for (int y = 16; y < 32; ++y)
        for (int x = 16; x < 32; ++x) cur.y[size_t(y) * 64 + x] = fwd.y[size_t(y + 1) * 64 + x + 2];
    int16_t pmv[8] = {};
    auto by_type = [&](const Picture* b, Outputs& o, uint32_t speed, int32_t* best) {
        return motion_comp_by_type(1, pmv, 5, fwd.y.data(), cur.y.data(), b ? b->y.data() : nullptr, fwd.u.data(),
                                   cur.u.data(), b ? b->u.data() : nullptr, fwd.v.data(), cur.v.data(),
                                   b ? b->v.data() : nullptr, b ? 'b' : 'p', 420, 48, 64, 8, 8, 8, 8, o.field.data(),
                                   o.modes.data(), o.vectors.data(), o.selects.data(), o.recon.y.data(),
                                   o.recon.u.data(), o.recon.v.data(), best, speed);
    };
    struct Case {
        bool b;
        uint32_t speed;
        // With speed 0x40 the reported best is 0 in both picture types. The P macroblock then ends
        // as MC_NONE although an exact vector is on offer, while the B macroblock keeps its
        // forward vector.
        uint32_t mode;
        bool zero_cost;
    } cases[] = {{false, 0, MC_FRAME, false}, {false, 0x40, MC_NONE, true}, {true, 0, MC_FORWARD_FRAME, false},
                 {true, 0x40, MC_FORWARD_FRAME, true}};
    for (const Case& c : cases) {
        Outputs o;
        o.set_vector(4, 5, 1, 2);
        o.set_vector(9, 5, -1, -1);
        // Starting at -1 makes an unwritten result fail either check below, since it is neither 0
        // nor positive.
        int32_t best = -1;
        ASSERT_EQ(by_type(c.b ? &bwd : nullptr, o, c.speed, &best), 0);
        EXPECT_EQ(o.modes[5], c.mode) << c.b << " " << c.speed;
        if (c.zero_cost) EXPECT_EQ(best, 0);
        else EXPECT_GT(best, 0);
        if (c.mode != MC_NONE) {
            EXPECT_EQ(o.vectors[40], 2);
            EXPECT_EQ(o.vectors[41], 4);
            expect_luma_equals_current(o, cur, 16, 16);
        }
    }
}

TEST(FrameCompensation, CandidatesOutsideThePictureOrRangeAreNotFollowed) {
    const Picture ref = random_picture(13);
    Picture cur = random_picture(14);
    struct Case {
        int mb, dy, dx;
    } cases[] = {{0, -100, 0}, {0, 0, -3}, {11, 9, 9}, {11, 40, -200}, {5, -9, 0}};
    for (const Case& c : cases) {
        Outputs o;
        for (int p = 0; p < 5; ++p) o.set_vector(p, c.mb, c.dy, c.dx);
        ASSERT_EQ(run(ref, cur, nullptr, o, c.mb, 0, 1), 0);
        const int y0 = 16 * (c.mb / 4), x0 = 16 * (c.mb % 4);
        const uint32_t mode = o.modes[size_t(c.mb)];
        ASSERT_LE(mode, uint32_t(MC_DUAL_PRIME));
        // The samples are random, so which mode wins is not fixed; the limits apply to the frame
        // vector only when one was chosen.
        if (mode == MC_FRAME) {
            const int vy = o.vectors[size_t(c.mb) * 8], vx = o.vectors[size_t(c.mb) * 8 + 1];
            // Within the f_code range (8 samples) and reading inside the picture.
            EXPECT_GE(vy, -16);
            EXPECT_LE(vy, 15);
            EXPECT_GE(y0 + (vy >> 1), 0);
            EXPECT_LE(y0 + (vy >> 1) + 16 + (vy & 1), Picture::H);
            EXPECT_GE(x0 + (vx >> 1), 0);
            EXPECT_LE(x0 + (vx >> 1) + 16 + (vx & 1), Picture::W);
        }
    }
}

TEST(FrameCompensation, RejectsUnusableArguments) {
    const Picture p = random_picture(9);
    Outputs o;
    int16_t pmv[8] = {};
    // Called directly because run would turn a missing backward picture into a P picture.
    EXPECT_EQ(f_f_compensation(1, 1, pmv, 0, 3, 1, 0, p.y.data(), p.y.data(), nullptr, p.u.data(), p.u.data(),
                               nullptr, p.v.data(), p.v.data(), nullptr, 'b', 420, 48, 64, 8, 8, 8, 8, 16, 16,
                               o.field.data(), o.modes.data(), o.vectors.data(), o.selects.data(), o.recon.y.data(),
                               o.recon.u.data(), o.recon.v.data()),
              -1)
        << "B picture without backward planes";
    EXPECT_EQ(run(p, p, nullptr, o, 12, 1, 0), -1) << "address past the picture";
    // The rejected call for macroblock 0 must return before it writes a mode.
    EXPECT_EQ(o.modes[0], 99u);
}

}  // namespace

// A B picture's macroblocks compensated into their own buffers: the same modes, vectors and prediction
// samples as into the reconstruction planes, and not one reconstruction sample written. Frame
// and field modes (field candidates allowed), 4:2:0 and 4:2:2, vectors reaching past every
// edge, every macroblock (so the first and last rows and columns).
TEST(FrameCompensation, MacroblockBuffersTakeThePredictionTheReconstructionWouldTake) {
    constexpr int W = 64, H = 48, CW = 32, kMbs = 12;
    struct Case {
        int chroma_format, frame_only;
    } cases[] = {{420, 1}, {420, 0}, {422, 1}, {422, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.chroma_format << " frame_only " << c.frame_only);
        const int CH = c.chroma_format == 422 ? H : H / 2, crows = c.chroma_format == 422 ? 16 : 8;
        std::mt19937 rng(unsigned(c.chroma_format + c.frame_only));
        auto plane = [&](int n) {
            std::vector<int16_t> p(static_cast<size_t>(n));
            for (auto& s : p) s = int16_t(rng() % 256);
            return p;
        };
        const std::vector<int16_t> fy = plane(W * H), fu = plane(CW * CH), fv = plane(CW * CH);
        const std::vector<int16_t> by = plane(W * H), bu = plane(CW * CH), bv = plane(CW * CH);
        const std::vector<int16_t> cy = plane(W * H), cu = plane(CW * CH), cv = plane(CW * CH);
        std::vector<int16_t> field(12 * kMbs * 2);
        // Vectors span -12 to 12, past the range of 8 as well as the edges. The cast comes before
        // the subtraction because rng() is unsigned and would wrap below zero.
        for (auto& s : field) s = int16_t(int(rng() % 25) - 12);
        struct Run {
            std::vector<uint32_t> modes = std::vector<uint32_t>(kMbs, 99);
            std::vector<int16_t> vectors = std::vector<int16_t>(kMbs * 8, 99);
            std::vector<int16_t> selects = std::vector<int16_t>(kMbs * 4, 99);
        } plain, buffered;
        // Samples are 0 to 255, so -7 cannot be a prediction and any write shows.
        std::vector<int16_t> ry(W * H, -7), ru(CW * CH, -7), rv(CW * CH, -7);
        std::vector<int16_t> sy(W * H, -7), su(CW * CH, -7), sv(CW * CH, -7);  // stays untouched
        // One macroblock's buffers, then a guard that must stay as it was.
        constexpr size_t kGuard = 64;
        // Luma takes 256 samples and each chroma block 8 * crows: with the guard 448 for 4:2:0 and
        // 576 for 4:2:2.
        std::vector<int16_t> own(size_t(16) * 16 + 2 * size_t(8) * crows + kGuard);
        int16_t pmv[8] = {};
        for (int mb = 0; mb < kMbs; ++mb) {
            auto call = [&](Run& r, int16_t* y, int16_t* u, int16_t* v, const MacroblockPrediction* s) {
                return f_f_compensation(c.frame_only, 1, pmv, mb, 3, 1, 0, fy.data(), cy.data(), by.data(), fu.data(),
                                        cu.data(), bu.data(), fv.data(), cv.data(), bv.data(), 'b', c.chroma_format, H,
                                        W, 8, 8, 8, 8, 16, 16, field.data(), r.modes.data(), r.vectors.data(),
                                        r.selects.data(), y, u, v, s);
            };
            ASSERT_EQ(call(plain, ry.data(), ru.data(), rv.data(), nullptr), 0);
            std::fill(own.begin(), own.end(), int16_t(-5));
            // The three blocks lie back to back, v at 320 for 4:2:0 and at 384 for 4:2:2, so a
            // luma block written too long would damage u, and v too long would hit the guard.
            const MacroblockPrediction s{own.data(), own.data() + 256, own.data() + 256 + 8 * crows};
            // The planes are still passed along with s, so a write to them by mistake would land
            // in sy, su or sv and be found after the loop.
            ASSERT_EQ(call(buffered, sy.data(), su.data(), sv.data(), &s), 0);
            const int y0 = 16 * (mb / 4), x0 = 16 * (mb % 4), cy0 = c.chroma_format == 422 ? y0 : y0 / 2;
            for (int i = 0; i < 16; ++i)
                for (int j = 0; j < 16; ++j)
                    ASSERT_EQ(s.y[i * 16 + j], ry[size_t(y0 + i) * W + x0 + j]) << "mb " << mb << " luma " << i;
            for (int i = 0; i < crows; ++i)
                for (int j = 0; j < 8; ++j) {
                    ASSERT_EQ(s.u[i * 8 + j], ru[size_t(cy0 + i) * CW + x0 / 2 + j]) << "mb " << mb;
                    ASSERT_EQ(s.v[i * 8 + j], rv[size_t(cy0 + i) * CW + x0 / 2 + j]) << "mb " << mb;
                }
            ASSERT_TRUE(std::all_of(own.end() - kGuard, own.end(), [](int16_t v) { return v == -5; }))
                << "mb " << mb << ": written past the macroblock's buffers";
        }
        EXPECT_EQ(buffered.modes, plain.modes);
        EXPECT_EQ(buffered.vectors, plain.vectors);
        EXPECT_EQ(buffered.selects, plain.selects);
        for (const auto* p : {&sy, &su, &sv})
            EXPECT_TRUE(std::all_of(p->begin(), p->end(), [](int16_t v) { return v == -7; }))
                << "a reconstruction sample was written";
        // The planes' modes must include more than one kind for the comparison to mean much.
        EXPECT_GT(std::set<uint32_t>(plain.modes.begin(), plain.modes.end()).size(), 1u);
    }
}
