// Rate control over a whole simulated sequence, driven exactly as the GOP loop,
// the picture loop and the macroblock coder drive it, with a model coder whose
// bits per macroblock fall with the quantiser. The coded pictures are then
// played through the independent VBV simulation of the test support.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "rc_rig.h"
#include "support/vbv_sim.h"

using rctest::Rig;
using rctest::RigOptions;

namespace {

struct SequenceOptions {
    int bit_rate = 4000000;
    int N = 12, M = 3;
    int gops = 4;
    int rc_mode = 0;
    uint32_t rc_flags = 0;
    double detail = 1.0;  // content scale
    int scene_length = 0;  // > 0: the content's detail alternates x1 / x3 every so many pictures
    bool fields = false;  // interlaced sequence coded as field pictures
};

struct SequenceResult {
    double total_bits = 0;
    double seconds = 0;
    int64_t stuffing_bytes = 0;
    int rc_underflows = 0, rc_overflows = 0;
    vbvsim::Result sim;
    // Per picture: mean quantiser of flat and of textured macroblocks.
    std::vector<double> flat_q, busy_q;
    std::vector<int> coded_vbv_delay;
};

constexpr int kSeqHeaderBits = 12 * 8 * 8;  // sequence header, extensions, GOP header
constexpr int kPictureHeaderBits = 18 * 8;

// Coding order of one GOP of N pictures with anchor distance M: I, then for each
// anchor the P picture before the B pictures that precede it in display order.
std::vector<int> gop_types(int N, int M) {
    std::vector<int> t;
    if (M == 0) return std::vector<int>(size_t(N), 1);
    t.push_back(1);
    for (int a = M; a < N; a += M) {
        t.push_back(2);
        for (int b = 1; b < M; ++b) t.push_back(3);
    }
    for (int b = 1; b < M && int(t.size()) < N; ++b) t.push_back(3);  // trailing B pictures
    t.resize(size_t(N));
    return t;
}

SequenceResult run_sequence(const SequenceOptions& so) {
    RigOptions o;
    o.progressive = so.fields ? 0 : 1;
    o.bit_rate = so.bit_rate;
    o.N = so.N;
    o.M = so.M;
    o.rc_mode = so.rc_mode;
    o.rc_flags = so.rc_flags;
    Rig rig(o);
    rig.start();
    RateControlState* rc = rig.rc();
    const int mbs = rig.internals->macroblock_count;
    const int mb_cols = 720 / 16;
    const double br = so.bit_rate;
    SequenceResult res;
    std::vector<vbvsim::Picture> units;
    const std::vector<int> order = gop_types(so.N, so.M);
    int picture_index = 0;

    for (int g = 0; g < so.gops; ++g) {
        // GOP start.
        const int L = so.N;
        rc->gop_bits = br * L / rc->frame_rate;
        rc->R = rc_to_int(double(rc->R) + rc->gop_bits);
        double nI = 1, nP = so.M ? L / so.M - 1 : 0, nB = so.M ? L - 1 - nP : 0;
        if (so.M == 0) nI = L;
        if (so.rc_mode < 3) rc_init_gop(&rig.ctx);
        // Sequence and GOP headers before the first picture.
        rc->R -= kSeqHeaderBits;
        if (g > 0) rig.ph.vbv_delay = std::max(0.0, rig.ph.vbv_delay - kSeqHeaderBits * 90000.0 / br);

        for (int frame_type : order) {
            rig.ph.picture_coding_type = frame_type;
            const int T = rc_target_bits(&rig.ctx, nI, nP, nB);
            rc->T = T;
            const int nfields = so.fields ? 2 : 1;
            for (int f = 0; f < nfields; ++f) {
                // The second field of an I frame is a P field (type 4).
                const int type = (f == 1 && frame_type == 1) ? 4 : frame_type;
                rig.ph.picture_coding_type = type;
                rig.pce.picture_structure = so.fields ? f + 1 : 3;
                const double frame_rate = rc->frame_rate;
                const int mbs_pic = so.fields ? mbs / 2 : mbs;
                rig.internals->macroblock_count = mbs_pic;
                if (so.fields) rc->frame_rate = 2.0 * frame_rate;
                rc_vbv_control(&rig.ctx, &rig.bs, type, f, T);
                rc_pic2(&rig.ctx, &rig.bs, type, f);
                // The picture header carries the vbv_delay as it stands now.
                int coded = rc_to_int(rig.ph.vbv_delay);
                if (so.rc_mode != 0 || coded < 1) coded = 0xFFFF;
                res.coded_vbv_delay.push_back(coded);

                rig.new_picture_bits();
                rig.put_bits(kPictureHeaderBits);
                double flat_sum = 0, busy_sum = 0;
                int flat_n = 0, busy_n = 0;
                double motion = 1.0 + 0.35 * std::sin(picture_index * 0.7);
                if (so.scene_length > 0 && (picture_index / so.scene_length) % 2) motion *= 3.0;
                const double type_scale = (type == 1 ? 2000.0 : (type == 2 || type == 4) ? 700.0 : 350.0) / nfields;
                for (int j = 0; j < mbs_pic; ++j) {
                    if (j == 0) rc->dd0 = rc->d;
                    const int row = j / mb_cols, col = j % mb_cols;
                    // Textured and flat regions that move by one macroblock per picture.
                    const bool busy = ((col + picture_index) / 5 + row / 4) % 2 == 0;
                    const double texture = (busy ? 2.0 : 0.25) * so.detail * motion;
                    int16_t** blocks = rig.mbi.blocks;
                    int16_t** preds = rig.mbi.prediction;
                    for (int b = 0; b < 4; ++b)
                        for (int k = 0; k < 64; ++k) {
                            const int v = busy ? (((k / 8) + (k % 8) + j) % 2 ? 200 : 40) : 120 + (k % 8);
                            preds[b][k] = int16_t(busy ? 120 : 118);
                            blocks[b][k] = int16_t(type == 1 ? v : v - preds[b][k]);
                        }
                    const bool intra = type == 1;  // the P field after an I field has intra macroblocks too
                    {
                        const int16_t* src[4];
                        alignas(16) int16_t rebuilt[4][64];
                        for (int b = 0; b < 4; ++b) {
                            for (int k = 0; k < 64; ++k)
                                rebuilt[b][k] = int16_t(intra ? blocks[b][k] : blocks[b][k] + preds[b][k]);
                            src[b] = rebuilt[b];
                        }
                        const int16_t* pr[4] = {preds[0], preds[1], preds[2], preds[3]};
                        rc_macroblock_variances(src, pr, &rc->var_intra, &rc->var_inter);
                    }
                    double mq0 = 0;
                    const int q = rc_calc_mquant(&rig.ctx, intra, j, mbs_pic, rc->d, unsigned(j), &rig.bs, &mq0);
                    const uint32_t bits = uint32_t(type_scale * texture / q) + 2;
                    rig.put_bits(bits);
                    rc->Q += q;
                    rig.internals->picture_statistics[0] += int32_t(256 * q * 0.4);
                    (busy ? busy_sum : flat_sum) += q;
                    ++(busy ? busy_n : flat_n);
                    rc->d = rc->dd0 + double(bitstream_bit_count(&rig.bs)) - double(rc->target[type]) * j / mbs_pic;
                }
                res.flat_q.push_back(flat_n ? flat_sum / flat_n : 0);
                res.busy_q.push_back(busy_n ? busy_sum / busy_n : 0);
                if (f == 0) {
                    if (frame_type == 1)
                        nI -= 1;
                    else if (frame_type == 2)
                        nP -= 1;
                    else
                        nB -= 1;
                }
                const uint32_t before = rig.bs.bit_count;
                if (so.rc_mode < 2 && rig.ph.vbv_delay != 65535.0) vbv_update(&rig.ctx, &rig.bs);
                res.stuffing_bytes += (rig.bs.bit_count - before) / 8;
                PicAdjust(&rig.ctx, &rig.bs, rig.pce.picture_structure, type, f);
                rc->frame_rate = frame_rate;

                const uint64_t header = (picture_index % so.N == 0 && f == 0) ? kSeqHeaderBits : 0;
                vbvsim::Picture u;
                u.bits = header + rig.bs.bit_count;
                u.start_code_end = header + 32;
                u.vbv_delay = res.coded_vbv_delay.back();
                u.duration = 1.0 / 25.0 / nfields;
                u.picture_coding_type = type == 4 ? 2 : type;
                units.push_back(u);
                res.total_bits += double(u.bits);
            }
            ++picture_index;
        }
        rc->R += rc_to_int(rc->carried_bits);
        rc->carried_bits = 0;
    }
    res.seconds = picture_index / 25.0;
    res.rc_underflows = rc->vbv_underflows;
    res.rc_overflows = rc->vbv_overflows;
    vbvsim::Params p;
    p.bit_rate = br;
    p.vbv_size_bits = uint64_t(rc->vbv_size);
    res.sim = vbvsim::simulate(units, p);
    return res;
}

}  // namespace

TEST(RateControlSequence, ConstantBitRateMeetsTheRateAndTheBuffer) {
    for (int br : {1150000, 4000000, 8000000, 15000000}) {
        SequenceOptions so;
        so.bit_rate = br;
        const SequenceResult r = run_sequence(so);
        const double rate = r.total_bits / r.seconds;
        std::printf("[ rate     ] simulated %d bit/s: %.0f (%.2f%%), VBV under/over %d/%d (model %d/%d), delay error %.2f\n",
                    br, rate, 100.0 * (rate / br - 1.0), r.sim.underflows, r.sim.overflows, r.rc_underflows,
                    r.rc_overflows, r.sim.max_vbv_delay_error);
        EXPECT_NEAR(rate / br, 1.0, 0.03) << br << ": " << rate;
        ASSERT_TRUE(r.sim.ok) << r.sim.error;
        EXPECT_EQ(r.sim.underflows, 0) << br;
        EXPECT_EQ(r.sim.overflows, 0) << br;
        EXPECT_EQ(r.rc_underflows, r.sim.underflows) << br;
        EXPECT_EQ(r.rc_overflows, r.sim.overflows) << br;
        // The coded delays describe the stream: within two ticks of the
        // removal times that the picture rate implies.
        EXPECT_LT(r.sim.max_vbv_delay_error, 2.0) << br;
        EXPECT_LE(r.sim.max_occupancy, double(112 * 16384)) << br;
    }
}

TEST(RateControlSequence, ConstantBitRateWithActivityQuantisation) {
    for (int br : {1150000, 8000000}) {
        SequenceOptions so;
        so.bit_rate = br;
        so.rc_flags = 1;
        const SequenceResult r = run_sequence(so);
        EXPECT_NEAR(r.total_bits / r.seconds / br, 1.0, 0.03) << br;
        ASSERT_TRUE(r.sim.ok);
        EXPECT_EQ(r.sim.underflows, 0) << br;
        EXPECT_EQ(r.sim.overflows, 0) << br;
        // Flat areas are quantised more finely than textured ones.
        int finer = 0;
        for (size_t i = 0; i < r.flat_q.size(); ++i) finer += r.flat_q[i] < r.busy_q[i];
        EXPECT_GT(finer, int(r.flat_q.size()) * 3 / 4) << br;
    }
}

TEST(RateControlSequence, IntraOnlyConstantBitRate) {
    for (int br : {4000000, 15000000}) {
        SequenceOptions so;
        so.bit_rate = br;
        so.M = 0;
        so.N = 6;
        so.gops = 6;
        const SequenceResult r = run_sequence(so);
        EXPECT_NEAR(r.total_bits / r.seconds / br, 1.0, 0.03) << br;
        ASSERT_TRUE(r.sim.ok);
        EXPECT_EQ(r.sim.underflows, 0) << br;
        EXPECT_EQ(r.sim.overflows, 0) << br;
        EXPECT_LT(r.sim.max_vbv_delay_error, 2.0) << br;
    }
}

TEST(RateControlSequence, VariableModesAndTheirDelays) {
    // Mode 1 (variable, the VBV model runs but stuffing is only counted) and
    // mode 3 (no model): no 0xFFFF-less delays are coded, rates stay bounded.
    for (int mode : {1, 3}) {
        SequenceOptions so;
        so.rc_mode = mode;
        const SequenceResult r = run_sequence(so);
        std::printf("[ rate     ] mode %d: %.0f bit/s of %d (%.2f%%), %lld stuffing bytes counted\n", mode,
                    r.total_bits / r.seconds, so.bit_rate, 100.0 * (r.total_bits / r.seconds / so.bit_rate - 1.0),
                    (long long)r.stuffing_bytes);
        for (int v : r.coded_vbv_delay) EXPECT_EQ(v, 0xFFFF);
        EXPECT_LT(r.total_bits / r.seconds, 1.1 * so.bit_rate) << mode;
        EXPECT_FALSE(r.sim.ok);  // no vbv_delay: the constant-rate check does not apply
    }
}

TEST(RateControlSequence, FieldPicturesMeetTheRateAndTheBuffer) {
    for (int br : {4000000, 8000000}) {
        SequenceOptions so;
        so.bit_rate = br;
        so.fields = true;
        const SequenceResult r = run_sequence(so);
        EXPECT_NEAR(r.total_bits / r.seconds / br, 1.0, 0.03) << br;
        ASSERT_TRUE(r.sim.ok) << r.sim.error;
        EXPECT_EQ(r.sim.underflows, 0) << br;
        EXPECT_EQ(r.sim.overflows, 0) << br;
        EXPECT_EQ(r.rc_underflows, 0) << br;
        EXPECT_LT(r.sim.max_vbv_delay_error, 2.0) << br;
    }
}

TEST(RateControlSequence, LongRunWithChangingScenesStaysOnRate) {
    // 40 GOPs whose content changes between two levels of detail every 30
    // pictures: the budget neither drifts nor runs away, the buffer holds.
    SequenceOptions so;
    so.bit_rate = 4000000;
    so.gops = 40;
    so.scene_length = 30;
    const SequenceResult r = run_sequence(so);
    const double rate = r.total_bits / r.seconds;
    std::printf("[ rate     ] long run %d bit/s: %.0f (%.2f%%), VBV under/over %d/%d, delay error %.2f\n", so.bit_rate,
                rate, 100.0 * (rate / so.bit_rate - 1.0), r.sim.underflows, r.sim.overflows,
                r.sim.max_vbv_delay_error);
    EXPECT_NEAR(rate / so.bit_rate, 1.0, 0.01);
    ASSERT_TRUE(r.sim.ok);
    EXPECT_EQ(r.sim.underflows, 0);
    EXPECT_EQ(r.sim.overflows, 0);
    EXPECT_EQ(r.rc_underflows, 0);
    EXPECT_LT(r.sim.max_vbv_delay_error, 2.0);
    // Detailed scenes get coarser quantisers than plain ones, not a saturated 31.
    double plain = 0, detailed = 0;
    int np = 0, nd = 0;
    for (size_t i = 60; i < r.busy_q.size(); ++i) {
        const bool d = (i / 30) % 2;
        (d ? detailed : plain) += r.busy_q[i];
        ++(d ? nd : np);
    }
    EXPECT_GT(detailed / nd, plain / np);
    EXPECT_LT(detailed / nd, 31.0);
}
