// The interpolating SAD kernels (every form, reference and accelerated, on random and edge
// blocks), the five-pass half-pel refinement against a candidate-by-candidate search in every
// CPU mode, and the in-picture fast paths of prediction forming against their formulas.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "foundation/cpu.h"
#include "kernels/kernels.h"
#include "kernels/kernels_internal.h"
#include "motion/compensation/prediction.h"
#include "motion/compensation/prediction_internal.h"

namespace {

constexpr int kPlaneW = 64, kPlaneH = 48;

struct Planes {
    std::vector<int16_t> cur, ref;
    // Both bounds are included, so lo and hi can themselves occur. One generator fills cur and
    // then ref, which makes them differ.
    Planes(int lo, int hi, uint32_t seed) : cur(kPlaneW * kPlaneH), ref(kPlaneW * kPlaneH) {
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> d(lo, hi);
        for (auto& v : cur) v = int16_t(d(rng));
        for (auto& v : ref) v = int16_t(d(rng));
    }
};

// One call of any member, through a common shape.
struct Out {
    // The -1 start values are no possible SAD. The sample buffers have no start value, so a
    // comparison may look only at what a call has written.
    int32_t sad[3] = {-1, -1, -1};
    int16_t buf[3][40 * 24];
};

using Member = int32_t (*)(int op, const int16_t* cur, const int16_t* p, const int16_t* q, const int16_t* r,
                           const int16_t* s, int32_t bw, int32_t rows, int32_t ls, int32_t pw, Out& o);

// Gives the five kernel shapes one signature so that tests can loop over op. Op 0 uses p, op 1
// uses p and q, the others all four operands. Op 3 writes a second SAD and buffer, op 4 a second
// and third. The functions are template arguments, so every set becomes a plain function that fits
// Member.
template <halfpel_sad_copy_fn copy, halfpel_sad_avg2_fn avg2, halfpel_sad_avg4_fn avg4,
          halfpel_sad_avg4_avg2_fn avg4_avg2, halfpel_sad_avg4_avg2_avg2_fn avg4_avg2_avg2>
int32_t call(int op, const int16_t* cur, const int16_t* p, const int16_t* q, const int16_t* r, const int16_t* s,
             int32_t bw, int32_t rows, int32_t ls, int32_t pw, Out& o) {
    switch (op) {
    case 0: return o.sad[0] = copy(cur, p, bw, rows, ls, pw, o.buf[0]);
    case 1: return o.sad[0] = avg2(cur, p, q, bw, rows, ls, pw, o.buf[0]);
    case 2: return o.sad[0] = avg4(cur, p, q, r, s, bw, rows, ls, pw, o.buf[0]);
    case 3: return o.sad[0] = avg4_avg2(cur, p, q, r, s, bw, rows, ls, pw, o.buf[0], o.buf[1], &o.sad[1]);
    default:
        return o.sad[0] = avg4_avg2_avg2(cur, p, q, r, s, bw, rows, ls, pw, o.buf[0], o.buf[1], o.buf[2], &o.sad[1],
                                         &o.sad[2]);
    }
}

#define MEMBER(sfx)                                                                                  \
    call<halfpel_sad_copy_##sfx, halfpel_sad_avg2_##sfx, halfpel_sad_avg4_##sfx,                     \
         halfpel_sad_avg4_avg2_##sfx, halfpel_sad_avg4_avg2_avg2_##sfx>
// The same five members taken from namespace kernels, where the _ref definitions live that the
// accelerated code is measured against.
#define REF_MEMBER(sfx)                                                                              \
    call<kernels::halfpel_sad_copy_##sfx, kernels::halfpel_sad_avg2_##sfx, kernels::halfpel_sad_avg4_##sfx, \
         kernels::halfpel_sad_avg4_avg2_##sfx, kernels::halfpel_sad_avg4_avg2_avg2_##sfx>

// Brings the shared SIMD routine into the Member shape. Being template arguments, the instruction
// set and the lane count give each combination its own address, which the width check in the first
// test compares.
template <bool kAvx2, int kLanes>
int32_t simd_member(int op, const int16_t* cur, const int16_t* p, const int16_t* q, const int16_t* r,
                    const int16_t* s, int32_t bw, int32_t rows, int32_t ls, int32_t pw, Out& o) {
    return o.sad[0] = kernels::simd::halfpel_sad(kAvx2, op, kLanes, cur, p, q, r, s, bw, rows, ls, pw, o.buf[0],
                                                 o.buf[1], o.buf[2], &o.sad[1], &o.sad[2]);
}

bool same(const Out& a, const Out& b, int op, int samples) {
    // Op 3 has two outputs, op 4 three and the rest one. Anything beyond that is unset memory in
    // both operands and must not be compared.
    const int outputs = op == 4 ? 3 : op == 3 ? 2 : 1;
    for (int k = 0; k < outputs; ++k)
        if (a.sad[k] != b.sad[k] || std::memcmp(a.buf[k], b.buf[k], size_t(samples) * sizeof(int16_t)) != 0)
            return false;
    return true;
}

// Operands p, q, r, s around a position, as the refinement passes them.
void operands(const Planes& pl, int y, int x, int ls, const int16_t* o[5]) {
    const int16_t* f = pl.ref.data() + y * kPlaneW + x;
    o[0] = pl.cur.data() + y * kPlaneW + x;
    // Reads one sample to the left of the position, so x must be at least 1. The last operand
    // likewise needs one sample to the right and ls lines below.
    o[1] = f - 1;
    o[2] = f;
    o[3] = f + ls * kPlaneW;
    o[4] = f + ls * kPlaneW + 1;
}

TEST(HalfpelSadKernels, AcceleratedMembersEqualTheirFormsOnAnyValues) {
    struct Pair {
        const char* name;
        Member fast, ref;
        int lanes;
    };
    std::vector<Pair> pairs = {{"mmx", MEMBER(mmx), REF_MEMBER(mmx_ref), 4},
                               {"sse2", MEMBER(sse2), REF_MEMBER(sse2_ref), 8}};
    // The SIMD variants join only where the processor support is reported; running them elsewhere
    // would stop on an illegal instruction.
    if (kernels_use_sse2()) {
        pairs.push_back({"simd mmx", simd_member<false, 4>, REF_MEMBER(mmx_ref), 4});
        pairs.push_back({"simd sse2", simd_member<false, 8>, REF_MEMBER(sse2_ref), 8});
    }
    if (kernels_use_avx2()) {
        pairs.push_back({"avx2 mmx", simd_member<true, 4>, REF_MEMBER(mmx_ref), 4});
        pairs.push_back({"avx2 sse2", simd_member<true, 8>, REF_MEMBER(sse2_ref), 8});
    }
    long calls = 0;
    for (int range = 0; range < 3; ++range) {
        // Three ranges: picture samples, values moderately outside them, and the whole 16-bit
        // range. In the last, sums no longer fit a 16-bit lane, so the fast code must also wrap or
        // saturate exactly as its definition does.
        const int lo = range == 0 ? 0 : range == 1 ? -600 : -32768;
        const int hi = range == 0 ? 255 : range == 1 ? 900 : 32767;
        for (uint32_t seed = 1; seed <= 6; ++seed) {
            const Planes pl(lo, hi, seed * 31 + uint32_t(range));
            for (const Pair& pr : pairs) {
                for (int op = 0; op < 5; ++op)
                    for (int bw : {4, 8, 12, 16, 24, 32}) {
                        // A form works on whole groups of lanes, so the 8-lane forms skip widths 4
                        // and 12.
                        if (bw % pr.lanes) continue;
                        if (pr.fast == simd_member<false, 4> || pr.fast == simd_member<false, 8> ||
                            pr.fast == simd_member<true, 4> || pr.fast == simd_member<true, 8>)
                            if (bw % 8) continue;  // the SIMD code covers multiples of 8
                        for (int rows : {1, 3, 8, 16})
                            for (int ls : {1, 2}) {
                                const int16_t* o[5];
                                // Column 3 places the operands off any vector boundary, so the
                                // loads must cope with unaligned addresses.
                                operands(pl, 2, 3, ls, o);
                                Out a, b;
                                pr.fast(op, o[0], o[1], o[2], o[3], o[4], bw, rows, ls, kPlaneW, a);
                                pr.ref(op, o[0], o[1], o[2], o[3], o[4], bw, rows, ls, kPlaneW, b);
                                ASSERT_TRUE(same(a, b, op, bw * rows))
                                    << pr.name << " op " << op << " width " << bw << " rows " << rows << " step "
                                    << ls << " range " << range << " seed " << seed;
                                ++calls;
                            }
                    }
            }
        }
    }
    std::printf("[checkasm] halfpel_sad %ld comparisons, all equal\n", calls);
}

// The table entries of each mode (the accelerated code laid over the lane forms) against the
// definition of that mode's form, including widths the code leaves to the definition.
TEST(HalfpelSadKernels, TableEntriesOfEveryModeEqualTheirForms) {
    long calls = 0;
    for (int mode : {0, 1, 2, 3, 4, 7}) {
        const HalfpelSadKernels& k = halfpel_sad_kernels(mode);
        // Each mode has one defining form: the plain one for 0, the 8-lane one for 4 and the
        // 4-lane one for the others.
        const Member ref = mode == 0 ? Member(MEMBER(c)) : mode == 4 ? Member(REF_MEMBER(sse2_ref)) : Member(REF_MEMBER(mmx_ref));
        for (int range = 0; range < 2; ++range) {
            const Planes pl(range ? -32768 : 0, range ? 32767 : 255, uint32_t(mode * 7 + range));
            for (int op = 0; op < 5; ++op)
                for (int bw : {4, 8, 12, 16, 24, 32})
                    for (int rows : {1, 8, 16})
                        for (int ls : {1, 2}) {
                            if (mode == 4 && bw % 8) continue;  // the SSE2 form needs multiples of 8
                            if (mode == 0 && range) continue;   // the plain form is exact, not wrapping
                            const int16_t* o[5];
                            operands(pl, 2, 3, ls, o);
                            Out a, b;
                            // The numbering must stay the same as in call, because ref below is
                            // driven by the same op.
                            switch (op) {
                            case 0: a.sad[0] = k.copy(o[0], o[1], bw, rows, ls, kPlaneW, a.buf[0]); break;
                            case 1: a.sad[0] = k.avg2(o[0], o[1], o[2], bw, rows, ls, kPlaneW, a.buf[0]); break;
                            case 2: a.sad[0] = k.avg4(o[0], o[1], o[2], o[3], o[4], bw, rows, ls, kPlaneW, a.buf[0]); break;
                            case 3:
                                a.sad[0] = k.avg4_avg2(o[0], o[1], o[2], o[3], o[4], bw, rows, ls, kPlaneW, a.buf[0],
                                                       a.buf[1], &a.sad[1]);
                                break;
                            default:
                                a.sad[0] = k.avg4_avg2_avg2(o[0], o[1], o[2], o[3], o[4], bw, rows, ls, kPlaneW,
                                                            a.buf[0], a.buf[1], a.buf[2], &a.sad[1], &a.sad[2]);
                            }
                            ref(op, o[0], o[1], o[2], o[3], o[4], bw, rows, ls, kPlaneW, b);
                            ASSERT_TRUE(same(a, b, op, bw * rows))
                                << "mode " << mode << " op " << op << " width " << bw << " rows " << rows;
                            ++calls;
                        }
        }
    }
    std::printf("[checkasm] halfpel_sad table entries %ld comparisons, all equal\n", calls);
}

// On samples of 0 to 255 a sum of four plus rounding is at most 1022, well inside 16 bits, so lane
// width has no effect and the three forms must agree exactly.
TEST(HalfpelSadKernels, AllThreeFormsAgreeOnPictureSamples) {
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        const Planes pl(0, 255, seed);
        for (int op = 0; op < 5; ++op)
            for (int rows : {8, 16})
                for (int ls : {1, 2}) {
                    // Step 2 stands for field lines, and a 16-line macroblock has only 8 of them
                    // per field.
                    if (ls == 2 && rows == 16) continue;
                    const int16_t* o[5];
                    operands(pl, 5, 7, ls, o);
                    Out c, m, s;
                    // The macro pastes the token c into the function names; the local variable of
                    // that name plays no part in it.
                    MEMBER(c)(op, o[0], o[1], o[2], o[3], o[4], 16, rows, ls, kPlaneW, c);
                    MEMBER(mmx)(op, o[0], o[1], o[2], o[3], o[4], 16, rows, ls, kPlaneW, m);
                    MEMBER(sse2)(op, o[0], o[1], o[2], o[3], o[4], 16, rows, ls, kPlaneW, s);
                    ASSERT_TRUE(same(c, m, op, 16 * rows)) << op;
                    ASSERT_TRUE(same(c, s, op, 16 * rows)) << op;
                }
    }
}

TEST(HalfpelSadKernels, RoundingAndExtremes) {
    for (int mode : {0, 1, 4}) {
        const HalfpelSadKernels& k = halfpel_sad_kernels(mode);
        // Each array is a 16 x 16 block with a pitch of 16, so index 255 is the last sample.
        alignas(16) int16_t cur[256], a[256], b[256], c[256], d[256], out[256], out2[256], out3[256];
        auto set = [](int16_t* v, int x) { std::fill(v, v + 256, int16_t(x)); };
        set(cur, 0);
        set(a, 0), set(b, 1);
        // (0 + 1 + 1) >> 1 = 1. The second pair, 254 and 255, gives 510 >> 1 = 255 and shows the
        // top value does not overflow.
        k.avg2(cur, a, b, 16, 16, 1, 16, out);
        EXPECT_EQ(out[0], 1) << "halves go up";
        set(a, 254), set(b, 255);
        k.avg2(cur, a, b, 16, 16, 1, 16, out);
        EXPECT_EQ(out[255], 255);
        // Four samples and the expected (a + b + c + d + 2) >> 2: a sum of 1 gives 3 >> 2 = 0, a
        // sum of 2 gives 4 >> 2 = 1 and a sum of 3 gives 5 >> 2 = 1.
        const int cases[][5] = {{0, 0, 0, 1, 0}, {0, 0, 1, 1, 1}, {0, 1, 1, 1, 1}, {255, 255, 255, 255, 255}};
        for (const auto& t : cases) {
            set(a, t[0]), set(b, t[1]), set(c, t[2]), set(d, t[3]);
            k.avg4(cur, a, b, c, d, 16, 16, 1, 16, out);
            EXPECT_EQ(out[17], t[4]) << mode;
        }
        set(cur, 255), set(a, 0);
        // 256 samples that each differ by 255 give 65280, the largest SAD of picture samples in a
        // 16 x 16 block and too large for a signed 16-bit total.
        EXPECT_EQ(k.copy(cur, a, 16, 16, 1, 16, out), 65280) << mode;
        // q = r: the side candidate is q itself.
        set(cur, 3), set(a, 10), set(b, 7), set(d, 20);
        int32_t s2 = -1;
        // The side output averages q and r, both 7 here. Against 3 that is a difference of 4 over
        // 16 * 8 = 128 samples.
        k.avg4_avg2(cur, a, b, b, d, 16, 8, 1, 16, out, out2, &s2);
        EXPECT_EQ(out2[0], 7);
        EXPECT_EQ(s2, 4 * 128);
        // Field rows: every second plane row read, the output contiguous and nothing after it.
        int16_t plane[32 * 16];
        for (int i = 0; i < 32 * 16; ++i) plane[i] = int16_t((i / 16) % 2 ? 200 : 10);
        set(out3, -7);
        int32_t s3 = -1;
        // Even rows hold 10 and odd rows 200. Step 2 from row 0 sees only the tens, both as
        // current block and as operands, so the averages are 10 and the SADs 0; one wrong row
        // would bring in a 200.
        k.avg4_avg2_avg2(plane, plane, plane, plane, plane, 16, 8, 2, 16, out, out2, out3, &s2, &s3);
        EXPECT_EQ(out3[0], 10);
        EXPECT_EQ(out3[127], 10);
        EXPECT_EQ(out3[128], -7) << "exactly rows x width samples written";
        EXPECT_EQ(s3, 0);
    }
}

// ---- Refinement ----------------------------------------------------------------------------

// Candidate by candidate: each half-sample position inside the picture and not beyond a
// range limit, formed with predict_luma and measured; the first strictly smallest wins.
void brute_refine(const std::vector<int16_t>& cur, const std::vector<int16_t>& ref, int h, int w, int bh, int dy,
                  int dx, int mode, int r, int c, int y0, int x0, int rv, int rh, int16_t* oy, int16_t* ox,
                  int16_t* pred, int half_pel) {
    // Mode 2 is field prediction: every second line and half as many rows.
    const int step = mode == 2 ? 2 : 1, rows = bh / step;
    const int cur_line = y0 + (mode == 2 ? c : 0);
    // L is the plane line where the whole-sample reference block starts, line0 the same for a zero
    // vector, since predict_luma adds the vector itself. With y0 = 16, c = 1, r = -1, dy = 2 in
    // field mode, cur_line is 17, L is 20 and line0 is 16.
    const int L = cur_line + step * dy + (mode == 2 ? r : 0), X = x0 + dx;
    const int line0 = L - step * dy;
    int16_t cand[256];
    // With half samples off there is nothing to choose: the vector is only doubled and its
    // prediction formed.
    if (!half_pel) {
        *oy = int16_t(2 * dy), *ox = int16_t(2 * dx);
        mc::predict_luma(ref.data(), h, w, line0, step, rows, x0, 2 * dy, 2 * dx, pred);
        return;
    }
    // A half-sample step reads one more line or column, which must exist. With h = 64 and 16 rows
    // from L = 48, the line below would be 64, so down is closed. At a range limit the step
    // outward is closed as well, as it would exceed the limit by a half.
    const bool up = L - step >= 0 && dy != -rv, down = L + step * rows <= h - 1 && dy != rv;
    const bool left = X > 0 && dx != -rh, right = X + 16 <= w - 1 && dx != rh;
    int best = 1 << 30;
    // The scan runs from upper left to lower right with the whole-sample position fifth. Only a
    // strictly smaller SAD replaces the best, so in a flat area the first open position wins, not
    // the centre. The refinement under test must keep this order.
    for (int vy = -1; vy <= 1; ++vy)
        for (int vx = -1; vx <= 1; ++vx) {
            if ((vy < 0 && !up) || (vy > 0 && !down) || (vx < 0 && !left) || (vx > 0 && !right)) continue;
            mc::predict_luma(ref.data(), h, w, line0, step, rows, x0, 2 * dy + vy, 2 * dx + vx, cand);
            int s = 0;
            for (int i = 0; i < rows; ++i)
                for (int j = 0; j < 16; ++j) s += std::abs(cur[size_t(cur_line + step * i) * w + x0 + j] - cand[i * 16 + j]);
            if (s < best) {
                best = s;
                *oy = int16_t(2 * dy + vy), *ox = int16_t(2 * dx + vx);
                // Copies all 256 samples even for 8 rows, so pred must have room for them; only
                // the first rows * 16 carry meaning.
                std::memcpy(pred, cand, sizeof cand);
            }
        }
}

// The one-call passes of a form give every candidate's SAD and buffer that the five member
// calls give, for every set of neighbours, both line steps and 8 and 16 rows, on any values.
TEST(Refinement, OneCallPassesEqualTheMemberCalls) {
    int checked = 0;
    for (int mode : {1, 4}) {
        const HalfpelSadKernels& k = halfpel_sad_kernels(mode);
        if (!k.passes16) continue;
        for (int range = 0; range < 2; ++range) {
            const Planes pl(range ? -32768 : 0, range ? 32767 : 255, uint32_t(41 + mode + range));
            for (int ls : {1, 2})
                for (int rows : {8, 16}) {
                    // The deepest case, 2 * 17 + 2 = 36, fits the plane of 48 lines. The line
                    // guards against larger steps or row counts being added.
                    if (ls * (rows + 1) + 2 > kPlaneH) continue;
                    const int y = 2, x = 8;
                    const int16_t* c = pl.cur.data() + y * kPlaneW + x;
                    const int16_t* F = pl.ref.data() + y * kPlaneW + x;
                    const ptrdiff_t line = ptrdiff_t(ls) * kPlaneW;
                    const int16_t *U = F - line, *D = F + line;
                    // The bits open the neighbours: 1 up, 2 down, 4 left, 8 right. The sixteen
                    // sets cover every corner and edge a block can have in a picture.
                    for (uint32_t sides = 0; sides < 16; ++sides) {
                        const bool up = sides & 1, down = sides & 2, left = sides & 4, right = sides & 8;
                        // The nine candidates are numbered row by row from the upper left. Number
                        // 4 is the whole-sample block, whose samples go to wa and wb, so slot 4 of
                        // a and b stays unwritten.
                        alignas(32) int16_t a[9][256], b[9][256], wa[256], wb[256];
                        // Both sides start from the same pattern. Buffers of closed candidates
                        // then compare equal, and a write to one of them by the one-call form is
                        // caught.
                        std::memset(a, 0x55, sizeof a), std::memset(b, 0x55, sizeof b);
                        int32_t sa[9], sb[9];
                        // Closed candidates keep this value on both sides, so the later comparison
                        // can run over all nine.
                        for (int i = 0; i < 9; ++i) sa[i] = sb[i] = 300000;
                        k.passes16(c, F, rows, ls, kPlaneW, sides, wa, a, sa);
                        sb[4] = k.copy(c, F, 16, rows, ls, kPlaneW, wb);
                        // A corner needs both its neighbours. When they are open one call gives
                        // the corner and both adjacent sides, here 0, 1 and 3; otherwise an open
                        // side is formed on its own.
                        if (up && left) {
                            sb[0] = k.avg4_avg2_avg2(c, U - 1, U, F - 1, F, 16, rows, ls, kPlaneW, b[0], b[1], b[3],
                                                     &sb[1], &sb[3]);
                        } else {
                            if (up) sb[1] = k.avg2(c, U, F, 16, rows, ls, kPlaneW, b[1]);
                            if (left) sb[3] = k.avg2(c, F - 1, F, 16, rows, ls, kPlaneW, b[3]);
                        }
                        // Candidate 1 is already done in the first pass, so this one adds only the
                        // corner 2 and the right side 5.
                        if (up && right)
                            sb[2] = k.avg4_avg2(c, U, F, F + 1, U + 1, 16, rows, ls, kPlaneW, b[2], b[5], &sb[5]);
                        else if (right)
                            sb[5] = k.avg2(c, F + 1, F, 16, rows, ls, kPlaneW, b[5]);
                        if (down && left)
                            sb[6] = k.avg4_avg2(c, F - 1, F, D, D - 1, 16, rows, ls, kPlaneW, b[6], b[7], &sb[7]);
                        else if (down)
                            sb[7] = k.avg2(c, D, F, 16, rows, ls, kPlaneW, b[7]);
                        // Both sides next to this corner, 5 and 7, come from the passes above, so
                        // the plain four-sample average is enough.
                        if (down && right) sb[8] = k.avg4(c, F + 1, D, D + 1, F, 16, rows, ls, kPlaneW, b[8]);
                        for (int i = 0; i < 9; ++i) ASSERT_EQ(sa[i], sb[i]) << "sides " << sides << " candidate " << i;
                        ASSERT_EQ(std::memcmp(a, b, sizeof a), 0) << "sides " << sides;
                        ASSERT_EQ(std::memcmp(wa, wb, size_t(rows) * 16 * sizeof(int16_t)), 0) << "sides " << sides;
                        ++checked;
                    }
                }
        }
    }
    // Without this a processor lacking the form would report a pass although nothing was compared.
    if (checked == 0) GTEST_SKIP() << "no one-call form on this processor";
}

// The scoring entry gives the SADs of the five passes for every set of neighbours, both line
// steps and 8 and 16 rows, on picture samples: random, extremes side by side, and flat.
TEST(Refinement, ScoresEqualTheSadsOfThePasses) {
    int checked = 0;
    for (int mode : {1, 2, 3, 4}) {
        const HalfpelSadKernels& k = halfpel_sad_kernels(mode);
        if (!k.scores16) continue;
        for (int content = 0; content < 5; ++content) {
            Planes pl(0, 255, uint32_t(97 + mode + content));
            for (size_t i = 0; i < pl.cur.size(); ++i) {
                // Black against white in every sample drives each SAD to its maximum of 65280 for
                // 16 rows; the next content swaps the two.
                if (content == 1) pl.cur[i] = 0, pl.ref[i] = 255;
                if (content == 2) pl.cur[i] = 255, pl.ref[i] = 0;
                // The row number is added because the plane width is even: without it the pattern
                // would be vertical stripes instead of a checkerboard. The reference is the exact
                // inverse.
                if (content == 3) pl.cur[i] = int16_t((i + i / kPlaneW) % 2 ? 255 : 0), pl.ref[i] = int16_t(255 - pl.cur[i]);
                if (content == 4) pl.ref[i] = int16_t(pl.ref[i] % 2 ? 255 : 0);
            }
            for (int ls : {1, 2})
                for (int rows : {8, 16})
                    for (int x : {1, 8, 31}) {
                        const int y = 2;
                        const int16_t* c = pl.cur.data() + y * kPlaneW + x;
                        const int16_t* F = pl.ref.data() + y * kPlaneW + x;
                        for (uint32_t sides = 0; sides < 16; ++sides) {
                            alignas(32) int16_t bufs[9][256], whole[256];
                            int32_t sa[9], sb[9];
                            for (int i = 0; i < 9; ++i) sa[i] = sb[i] = 300000;
                            k.scores16(c, F, rows, ls, kPlaneW, sides, sa);
                            const HalfpelSadKernels& members = halfpel_sad_kernels(mode);
                            // Binds the current block and its size to the member functions,
                            // because refinement_passes supplies only reference pointers and
                            // outputs. This runs the real pass sequence instead of a copy of it.
                            struct M {
                                const HalfpelSadKernels& k;
                                const int16_t* c;
                                int rows, ls;
                                int32_t copy(const int16_t* p, int16_t* d) const { return k.copy(c, p, 16, rows, ls, kPlaneW, d); }
                                int32_t avg2(const int16_t* p, const int16_t* q, int16_t* d) const {
                                    return k.avg2(c, p, q, 16, rows, ls, kPlaneW, d);
                                }
                                int32_t avg4(const int16_t* p, const int16_t* q, const int16_t* r, const int16_t* s,
                                             int16_t* d) const {
                                    return k.avg4(c, p, q, r, s, 16, rows, ls, kPlaneW, d);
                                }
                                int32_t avg4_avg2(const int16_t* p, const int16_t* q, const int16_t* r, const int16_t* s,
                                                  int16_t* d, int16_t* d2, int32_t* s2) const {
                                    return k.avg4_avg2(c, p, q, r, s, 16, rows, ls, kPlaneW, d, d2, s2);
                                }
                                int32_t avg4_avg2_avg2(const int16_t* p, const int16_t* q, const int16_t* r,
                                                       const int16_t* s, int16_t* d, int16_t* d2, int16_t* d3,
                                                       int32_t* s2, int32_t* s3) const {
                                    return k.avg4_avg2_avg2(c, p, q, r, s, 16, rows, ls, kPlaneW, d, d2, d3, s2, s3);
                                }
                            };
                            refinement_passes(M{members, c, rows, ls}, F, ptrdiff_t(ls) * kPlaneW, sides, whole, bufs, sb);
                            // Only SADs are compared. scores16 returns no samples; whole and bufs
                            // are there because the passes must write somewhere.
                            for (int i = 0; i < 9; ++i)
                                ASSERT_EQ(sa[i], sb[i]) << "mode " << mode << " content " << content << " ls " << ls
                                                        << " rows " << rows << " sides " << sides << " candidate " << i;
                            ++checked;
                        }
                    }
        }
    }
    if (checked == 0) GTEST_SKIP() << "no scoring entry on this processor";
}

// The forming entry gives every candidate's samples as the passes store them, on any values.
TEST(Refinement, FormedCandidatesEqualThePassBuffers) {
    int checked = 0;
    for (int mode : {1, 4}) {
        const HalfpelSadKernels& k = halfpel_sad_kernels(mode);
        if (!k.form16) continue;
        for (int range = 0; range < 2; ++range) {
            const Planes pl(range ? -32768 : 0, range ? 32767 : 255, uint32_t(61 + mode + range));
            for (int ls : {1, 2})
                for (int rows : {8, 16}) {
                    const int y = 2, x = 8;
                    const int16_t* c = pl.cur.data() + y * kPlaneW + x;
                    const int16_t* F = pl.ref.data() + y * kPlaneW + x;
                    alignas(32) int16_t bufs[9][256], whole[256], formed[256];
                    int32_t sad[9];
                    // All four side bits are set, so every candidate is formed and there is a
                    // stored block to compare for each index.
                    k.passes16(c, F, rows, ls, kPlaneW, 15, whole, bufs, sad);
                    for (int i = 0; i < 9; ++i) {
                        std::memset(formed, 0x5a, sizeof formed);
                        // Takes neither a current block nor sides: it forms the one candidate
                        // asked for, and the caller must know that its neighbours exist.
                        k.form16(F, rows, ls, kPlaneW, i, formed);
                        ASSERT_EQ(std::memcmp(formed, i == 4 ? whole : bufs[i], size_t(rows) * 16 * sizeof(int16_t)), 0)
                            << "mode " << mode << " range " << range << " ls " << ls << " rows " << rows << " candidate " << i;
                        // Nothing beyond the block's rows is written.
                        for (int j = rows * 16; j < 256; ++j) ASSERT_EQ(uint16_t(formed[j]), 0x5a5au);
                        ++checked;
                    }
                }
        }
    }
    if (checked == 0) GTEST_SKIP() << "no forming entry on this processor";
}

TEST(Refinement, FivePassesChooseAsCandidateByCandidateInEveryMode) {
    const int w = 80, h = 64;
    std::mt19937 rng(7);
    std::vector<int16_t> cur(size_t(w) * h), ref(cur.size()), flat(cur.size(), 90);
    for (size_t i = 0; i < cur.size(); ++i) {
        // A wave along each line plus noise of 0 to 39 stays between 68 and 227, so no clamping is
        // needed. The current picture is this one three samples further on with a small error,
        // which makes the best vector lie near dx = 3.
        ref[i] = int16_t(128 + 60 * std::sin(double(i % w) * 0.3) + int(rng() % 40));
        cur[i] = int16_t(std::clamp<int>(ref[(i + 3) % ref.size()] + int(rng() % 9) - 4, 0, 255));
    }
    const int saved = cpu_mode;
    int checked = 0;
    for (int mode : {0, 1, 2, 3, 4}) {
        // The mode is set in the global variable and in the kernel table alike, so that both agree
        // during the run; the saved value goes back the same way at the end.
        cpu_mode = mode;
        init_motion_kernels(mode);
        for (int trial = 0; trial < 400; ++trial) {
            const bool field = trial % 3 == 0;
            const int kind = field ? 2 : 1;
            const int bh = field ? 16 : (trial % 4 == 1 ? 8 : 16);
            const int y0 = 16 * int(rng() % (h / 16)) + (bh == 8 && trial % 2 ? 8 : 0);
            const int x0 = 16 * int(rng() % (w / 16));
            const int r = field ? int(rng() % 2) - (trial % 5 == 0 ? 1 : 0) : 0;
            const int c = field ? (r == -1 ? 1 : int(rng() % 2)) : 0;
            // The small limits of 2 and 3 let ordinary vectors reach the end of the range, where
            // the outward half step is closed.
            const int rv = trial % 7 == 0 ? 2 : 16, rh = trial % 11 == 0 ? 3 : 16;
            int dy = int(rng() % 9) - 4, dx = int(rng() % 9) - 4;
            if (trial % 13 == 0) dy = -rv, dx = rh;
            // Keep the whole-sample block inside, as the callers do.
            const int step = field ? 2 : 1, rows = bh / step;
            const int cur_line = y0 + c;
            int L = cur_line + step * dy + r;
            if (L < 0 || L + step * (rows - 1) > h - 1) dy = 0, L = cur_line + r;
            // Even a zero vector can fall outside: a bottom-field block at y0 = 48 with r = 1
            // starts at 50 and its eighth line is 64, one past the last. Such a trial is dropped.
            if (L < 0 || L + step * (rows - 1) > h - 1) continue;
            if (x0 + dx < 0 || x0 + dx + 16 > w) dx = 0;
            const int half = trial % 17 == 0 ? 0 : 1;
            // In a flat picture every candidate has SAD 0, so these trials test nothing but the
            // order in which ties are settled.
            const std::vector<int16_t>& rp = trial % 19 == 0 ? flat : ref;
            const std::vector<int16_t>& cp = trial % 19 == 0 ? flat : cur;
            int16_t ay = 0, ax = 0, by = 0, bx = 0;
            int16_t pa[256], pb[256];
            std::memset(pa, 0, sizeof pa);
            std::memset(pb, 0, sizeof pb);
            mc::refine_halfpel(cp.data(), rp.data(), h, w, bh, 16, dy, dx, kind, r, c, y0, x0, rv, rh, &ay, &ax, pa,
                               half);
            brute_refine(cp, rp, h, w, bh, dy, dx, kind, r, c, y0, x0, rv, rh, &by, &bx, pb, half);
            ASSERT_EQ(ay, by) << "mode " << mode << " trial " << trial;
            ASSERT_EQ(ax, bx) << "mode " << mode << " trial " << trial;
            // Past rows * 16 the reference search may have copied leftovers, so only the block's
            // own samples are compared.
            ASSERT_EQ(std::memcmp(pa, pb, size_t(rows) * 16 * sizeof(int16_t)), 0) << "trial " << trial;
            ++checked;
        }
    }
    cpu_mode = saved;
    init_motion_kernels(saved);
    // Five modes of 400 trials make 2000, less the dropped ones. The bound catches a change that
    // would drop too many.
    EXPECT_GT(checked, 1500);
}

// The block and its two halves refined together give what three separate refinements give, with
// the halves' vectors equal to the block's or not, at the picture's edges and at the range limits.
TEST(Refinement, BlockAndHalvesTogetherEqualThreeRefinements) {
    const int w = 80, h = 64;
    std::mt19937 rng(23);
    std::vector<int16_t> cur(size_t(w) * h), ref(cur.size());
    for (size_t i = 0; i < cur.size(); ++i) {
        ref[i] = int16_t(128 + 60 * std::sin(double(i % w) * 0.37 + double(i / w) * 0.21) + int(rng() % 30));
        cur[i] = int16_t(std::clamp<int>(ref[(i + 2 * w + 1) % ref.size()] + int(rng() % 9) - 4, 0, 255));
    }
    const int saved = cpu_mode;
    int checked = 0, shared = 0;
    for (int mode : {0, 1, 4}) {
        cpu_mode = mode;
        init_motion_kernels(mode);
        for (int trial = 0; trial < 600; ++trial) {
            const int y0 = 16 * int(rng() % (h / 16)), x0 = 16 * int(rng() % (w / 16));
            const int rv = trial % 7 == 0 ? 2 : 16, rh = trial % 11 == 0 ? 3 : 16;
            // Whole-sample (dy, dx) of the 16-line block, its upper half and its lower half, in
            // that order. The block is filled first because the halves may copy its vector.
            int32_t whole[3][2];
            for (int k = 0; k < 3; ++k) {
                const int rows = k == 0 ? 16 : 8, first = k == 2 ? y0 + 8 : y0;
                int dy = int(rng() % 9) - 4, dx = int(rng() % 9) - 4;
                if (trial % 13 == 0) dy = -rv, dx = rh;
                if (k > 0 && trial % 3 != 0) dy = whole[0][0], dx = whole[0][1];  // mostly the block's vector
                // Replaces a vector that would leave the picture by zero. If the whole block fits,
                // each half fits with the same vector, so a copied vector survives this step.
                if (first + dy < 0 || first + dy + rows > h) dy = 0;
                if (x0 + dx < 0 || x0 + dx + 16 > w) dx = 0;
                whole[k][0] = dy, whole[k][1] = dx;
            }
            // Counts the trials whose upper half has the block's vector, where work on the block
            // could serve the half too. The bound at the end ensures that this case occurs often.
            shared += whole[1][0] == whole[0][0] && whole[1][1] == whole[0][1];
            const int half = trial % 17 == 0 ? 0 : 1;
            int16_t out_a[3][2] = {}, out_b[3][2] = {};
            alignas(32) int16_t pa[3][256], pb[3][256];
            // Equal zeros on both sides allow the later comparison to cover full buffers,
            // including the part after a half's 128 samples.
            std::memset(pa, 0, sizeof pa), std::memset(pb, 0, sizeof pb);
            int16_t* const pred_a[3] = {pa[0], pa[1], pa[2]};
            int32_t sad_a[3], sad_b[3];
            mc::refine_halfpel_with_halves(cur.data(), ref.data(), h, w, whole, y0, x0, rv, rh, out_a, pred_a, half,
                                           sad_a);
            for (int k = 0; k < 3; ++k)
                mc::refine_halfpel(cur.data(), ref.data(), h, w, k == 0 ? 16 : 8, 16, whole[k][0], whole[k][1], 1, 0, 0,
                                   k == 2 ? y0 + 8 : y0, x0, rv, rh, &out_b[k][0], &out_b[k][1], pb[k], half, &sad_b[k]);
            for (int k = 0; k < 3; ++k) {
                SCOPED_TRACE(::testing::Message() << "mode " << mode << " trial " << trial << " block " << k);
                ASSERT_EQ(out_a[k][0], out_b[k][0]);
                ASSERT_EQ(out_a[k][1], out_b[k][1]);
                ASSERT_EQ(sad_a[k], sad_b[k]);
                ASSERT_EQ(std::memcmp(pa[k], pb[k], sizeof pa[k]), 0);
            }
            ++checked;
        }
    }
    cpu_mode = saved;
    init_motion_kernels(saved);
    EXPECT_EQ(checked, 1800);
    EXPECT_GT(shared, 600);
}

// ---- In-picture fast paths -----------------------------------------------------------------

TEST(Interpolation, AcceleratedRowsEqualThePlainRows) {
    std::mt19937 rng(3);
    std::vector<int16_t> plane(64 * 40);
    // 16383 is the largest sample for which four of them plus 2 still fit an unsigned 16-bit lane:
    // 65534.
    for (int range : {255, 16383}) {
        for (auto& v : plane) v = int16_t(rng() % (range + 1));
        plane[100] = int16_t(range);
        for (int hy = 0; hy < 2; ++hy)
            for (int hx = 0; hx < 2; ++hx)
                for (int columns : {8, 16})
                    for (bool average : {false, true})
                        for (int step : {1, 2}) {
                            int16_t a[16 * 16], b[16 * 16];
                            // Averaging reads the destination, so both copies must start with the
                            // same values. The later comparison covers all 256 samples and so also
                            // finds writes outside the columns or rows asked for.
                            for (int i = 0; i < 256; ++i) a[i] = b[i] = int16_t(rng() % 256);
                            // Step 2 reads every second line and halves the row count, as field
                            // prediction does.
                            const ptrdiff_t pitch = 64 * step;
                            mc::interpolate_rows_c(plane.data() + 65, pitch, pitch, hy, hx, 16 / step, columns, a, 16,
                                                   average);
                            mc::interpolate_rows(plane.data() + 65, pitch, pitch, hy, hx, 16 / step, columns, b, 16,
                                                 average);
                            ASSERT_EQ(std::memcmp(a, b, sizeof a), 0) << hy << hx << columns << average << step;
                        }
    }
}

TEST(Interpolation, FormPredictionInsideAndAtTheEdgesMatchesTheFormula) {
    const int w = 40, h = 24;
    std::mt19937 rng(11);
    std::vector<int16_t> src(size_t(w) * h);
    for (auto& v : src) v = int16_t(rng() % 256);
    auto sample = [&](int line, int x) {
        return int(src[size_t(std::clamp(line, 0, h - 1)) * w + std::clamp(x, 0, w - 1)]);
    };
    // hc encodes the half-sample offset row by row: hc / 3 - 1 vertically, hc % 3 - 1
    // horizontally. So 4 is the whole-sample position and 5 a half to the right.
    for (int hc = 0; hc < 9; ++hc)
        for (int y : {0, 8, 16})
            for (int x : {0, 8, 16, 32})
                for (int dy : {-1, 0, 2})
                    for (int dx : {-1, 0, 3})
                        for (int average : {0, 1}) {
                            // The 77 is the earlier prediction that averaging mixes in: a new
                            // sample of 80 must give (77 + 80 + 1) >> 1 = 79.
                            std::vector<int16_t> dst(size_t(w) * h, 77);
                            mc::form_prediction(src.data(), dst.data(), h, w, 8, 8, dy, dx, hc, 1, 0, 0, average, y,
                                                x);
                            const int vy = hc / 3 - 1, vx = hc % 3 - 1;
                            for (int k = 0; k < 8; ++k)
                                for (int j = 0; j < 8; ++j) {
                                    // Reads outside the plane take the nearest sample.
                                    const int ly = y + dy + k, lx = x + dx + j;
                                    const int ly2 = vy < 0 ? ly - 1 : vy > 0 ? ly + 1 : ly;
                                    const int lx2 = vx < 0 ? lx - 1 : vx > 0 ? lx + 1 : lx;
                                    // One formula serves every offset, because an unused direction
                                    // repeats its sample. Four equal samples give (4a + 2) >> 2 =
                                    // a, and two pairs give (2a + 2b + 2) >> 2, which is the
                                    // rounded average of a and b.
                                    const int p = (sample(ly, lx) + sample(ly, lx2) + sample(ly2, lx) +
                                                   sample(ly2, lx2) + 2) >> 2;
                                    const int want = average ? (77 + p + 1) >> 1 : p;
                                    ASSERT_EQ(dst[size_t(y + k) * w + x + j], want)
                                        << hc << " " << y << " " << x << " " << dy << " " << dx;
                                }
                        }
}

}  // namespace
