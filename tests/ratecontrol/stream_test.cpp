// Rate control on real encodes: bit-rate accuracy, VBV conformance checked by
// the independent simulation, and adaptive quantisation seen by decoders.
#include <gtest/gtest.h>

#include <cstdio>

#include "rc_host.h"
#include "support/decoders.h"
#include "support/stream_checker.h"
#include "support/vbv_sim.h"

namespace {


struct RateCase {
    int bit_rate;
    int width, height;
    int M;
};

}  // namespace

void check_rate_and_vbv(const RateCase* cases, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const RateCase& c = cases[i];
        rchost::Settings s;
        s.bit_rate = c.bit_rate;
        s.width = c.width;
        s.height = c.height;
        s.M = c.M;
        s.pictures = 36;
        const rchost::Run run = rchost::encode(s);
        std::string msgs;
        for (const auto& m : run.messages) msgs += m + "\n";
        if (c.M != 0 && run.result == QORA_FEATURE_NOT_SUPPORTED) {
            GTEST_SKIP() << "P and B pictures are not coded by this build yet";
        }
        ASSERT_EQ(run.result, 0) << c.bit_rate << "\n" << msgs;
        const StreamCheckResult chk = check_stream(run.stream);
        EXPECT_TRUE(chk.ok()) << c.bit_rate << "\n" << chk.report();
        vbvsim::StreamInfo info;
        const vbvsim::Result sim = vbvsim::check_stream(run.stream.data(), run.stream.size(), &info);
        ASSERT_TRUE(sim.ok) << sim.error;
        ASSERT_EQ(info.pictures.size(), size_t(s.pictures));
        const double seconds = s.pictures / 25.0;
        const double rate = double(run.stream.size()) * 8.0 / seconds;
        // Over a short run the buffer level at the end counts: correct the
        // total by the change of the coded delay (bits the decoder has not yet
        // needed at the last removal).
        const double drift_seconds = (info.pictures.front().vbv_delay - info.pictures.back().vbv_delay) / 90000.0;
        const double rate_in_buffer_terms = double(run.stream.size()) * 8.0 / (seconds + drift_seconds);
        std::printf("[ rate     ] %d bit/s: %.0f bit/s raw (%.2f%%), %.0f with buffer drift (%.2f%%); "
                    "vbv underflows %d overflows %d (encoder %d/%d), max delay error %.2f ticks\n",
                    c.bit_rate, rate, 100.0 * (rate / c.bit_rate - 1.0), rate_in_buffer_terms,
                    100.0 * (rate_in_buffer_terms / c.bit_rate - 1.0), sim.underflows, sim.overflows,
                    run.vbv_underflows, run.vbv_overflows, sim.max_vbv_delay_error);
        if (getenv("RC_DEBUG"))
            for (size_t k = 0; k < info.pictures.size(); ++k)
                std::printf("pic %zu type %d bits %llu coded %d implied %.1f occ %.0f\n", k,
                            info.pictures[k].picture_coding_type, (unsigned long long)info.pictures[k].bits,
                            info.pictures[k].vbv_delay, sim.pictures[k].implied_vbv_delay,
                            sim.pictures[k].occupancy_before);
        EXPECT_NEAR(rate_in_buffer_terms / c.bit_rate, 1.0, 0.03) << c.bit_rate;
        EXPECT_EQ(sim.underflows, 0) << c.bit_rate;
        EXPECT_EQ(sim.overflows, 0) << c.bit_rate;
        EXPECT_EQ(run.vbv_underflows, sim.underflows) << c.bit_rate;
        EXPECT_EQ(run.vbv_overflows, sim.overflows) << c.bit_rate;
        EXPECT_LT(sim.max_vbv_delay_error, 2.0) << c.bit_rate;
    }
}

TEST(RateControlStream, ConstantBitRateIntraStreams) {
    const RateCase cases[] = {
        {1150000, 352, 288, 0},
        {4000000, 352, 288, 0},
        {8000000, 720, 576, 0},
        {15000000, 720, 576, 0},
    };
    check_rate_and_vbv(cases, std::size(cases));
}

TEST(RateControlStream, ConstantBitRateMotionStreams) {
    const RateCase cases[] = {
        {1150000, 352, 288, 3},
        {4000000, 352, 288, 3},
        {8000000, 720, 576, 3},
        {15000000, 720, 576, 3},
    };
    check_rate_and_vbv(cases, std::size(cases));
}
