// The independent VBV simulation of the test support, on synthetic inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "support/vbv_sim.h"

namespace {

// 1 Mbit/s, 25 Hz: 40000 bits per picture period; vbv_delay in ticks.
std::vector<vbvsim::Picture> steady(int count, uint64_t bits, int first_delay) {
    std::vector<vbvsim::Picture> v;
    double delay = first_delay;
    for (int i = 0; i < count; ++i) {
        vbvsim::Picture p;
        p.bits = bits;
        p.start_code_end = 32;
        p.vbv_delay = int(delay);
        p.duration = 1.0 / 25.0;
        v.push_back(p);
        // Next delay: this one plus a period minus the bits' transmission time.
        delay += 90000.0 / 25.0 - double(bits) * 90000.0 / 1e6;
    }
    return v;
}

vbvsim::Params params(double rate, uint64_t size) {
    vbvsim::Params p;
    p.bit_rate = rate;
    p.vbv_size_bits = size;
    return p;
}

// Bit writer for hand-made streams.
struct Writer {
    std::vector<uint8_t> bytes;
    int used = 8;
    void put(uint32_t value, int n) {
        for (int i = n - 1; i >= 0; --i) {
            if (used == 8) {
                bytes.push_back(0);
                used = 0;
            }
            bytes.back() |= uint8_t(((value >> i) & 1) << (7 - used));
            ++used;
        }
    }
    void align() { used = 8; }
    void start_code(uint8_t code) {
        align();
        put(0x000001, 24);
        put(code, 8);
    }
};

}  // namespace

TEST(VbvSimulation, SteadyStreamHasNoEventsAndConsistentDelays) {
    const auto pics = steady(50, 40000, 18000);
    const vbvsim::Result r = vbvsim::simulate(pics, params(1e6, 1835008));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.underflows, 0);
    EXPECT_EQ(r.overflows, 0);
    EXPECT_LT(r.max_vbv_delay_error, 1e-6);
    // Occupancy before each removal: the start code plus 0.2 s of arrivals.
    EXPECT_NEAR(r.pictures[10].occupancy_before, 32 + 18000 / 90000.0 * 1e6, 1e-3);
    EXPECT_NEAR(r.pictures[10].occupancy_after, r.pictures[10].occupancy_before - 40000, 1e-3);
    EXPECT_EQ(r.total_bits, 50u * 40000);
}

TEST(VbvSimulation, UnderflowWhenAPictureHasNotArrived) {
    auto pics = steady(20, 40000, 18000);
    // One picture of 300000 bits: it needs 0.3 s, but only about 0.2 s pass.
    pics[5].bits = 300000;
    const vbvsim::Result r = vbvsim::simulate(pics, params(1e6, 1835008));
    ASSERT_TRUE(r.ok);
    EXPECT_GE(r.underflows, 1);
    EXPECT_TRUE(r.pictures[5].underflow);
    EXPECT_FALSE(r.pictures[4].underflow);
    // The coded delays after it no longer match the picture rate.
    EXPECT_GT(r.max_vbv_delay_error, 1000.0);
}

TEST(VbvSimulation, OverflowWhenTheDelayHoldsMoreThanTheBuffer) {
    // 0.6 s of arrivals before each removal: 600000 bits in a 500000-bit buffer.
    const auto pics = steady(60, 40000, 54000);
    const vbvsim::Result r = vbvsim::simulate(pics, params(1e6, 500000));
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.pictures[0].overflow);
    EXPECT_GT(r.overflows, 30);  // not the last ones: the stream ends, arrivals stop
    EXPECT_EQ(r.underflows, 0);
    EXPECT_GT(r.max_occupancy, 500000.0);
    const vbvsim::Result big = vbvsim::simulate(pics, params(1e6, 700000));
    EXPECT_EQ(big.overflows, 0);
}

TEST(VbvSimulation, OverflowByTheStartCodeAlone) {
    // A buffer exactly filled by the arrivals during the delay overflows by
    // the 32 bits of the start code that arrived before.
    auto pics = steady(20, 40000, 18000);
    const double during = 18000 / 90000.0 * 1e6;
    const vbvsim::Result tight = vbvsim::simulate(pics, params(1e6, uint64_t(during)));
    EXPECT_TRUE(tight.pictures[0].overflow);
    EXPECT_TRUE(tight.pictures[10].overflow);
    const vbvsim::Result fits = vbvsim::simulate(pics, params(1e6, uint64_t(during) + 32));
    EXPECT_EQ(fits.overflows, 0);
}

TEST(VbvSimulation, RefusesWhatItCannotSimulate) {
    auto pics = steady(3, 40000, 18000);
    EXPECT_FALSE(vbvsim::simulate({}, params(1e6, 1000)).ok);
    EXPECT_FALSE(vbvsim::simulate(pics, params(0, 1000)).ok);
    pics[0].vbv_delay = 0xFFFF;
    EXPECT_FALSE(vbvsim::simulate(pics, params(1e6, 1835008)).ok);
}

TEST(VbvSimulation, ParsesAHandMadeStream) {
    Writer w;
    auto sequence_header = [&](int rate_400) {
        w.start_code(0xB3);
        w.put(720, 12);
        w.put(576, 12);
        w.put(2, 4);
        w.put(3, 4);         // 25 Hz
        w.put(rate_400, 18); // bit_rate_value
        w.put(1, 1);
        w.put(112, 10);      // vbv_buffer_size_value
        w.put(0, 1);
        w.put(0, 1);
        w.put(0, 1);
        // sequence extension
        w.start_code(0xB5);
        w.put(1, 4);
        w.put(0x48, 8);
        w.put(1, 1);         // progressive_sequence
        w.put(1, 2);
        w.put(0, 2);
        w.put(0, 2);
        w.put(0, 12);
        w.put(1, 1);
        w.put(0, 8);
        w.put(0, 1);         // low_delay
        w.put(0, 2);
        w.put(0, 5);
        w.start_code(0xB8);
        w.put(0, 25);
        w.put(1, 1);
        w.put(0, 1);
    };
    std::vector<size_t> unit_starts, code_ends;
    auto picture = [&](int type, int delay, int payload_bytes, int rff) {
        w.start_code(0x00);
        code_ends.push_back(w.bytes.size());
        w.put(0, 10);
        w.put(type, 3);
        w.put(delay, 16);
        w.put(0, 3);
        w.start_code(0xB5);
        w.put(8, 4);
        w.put(0xFFFF, 16);
        w.put(0, 2);
        w.put(3, 2);   // frame picture
        w.put(0, 1);   // top_field_first
        w.put(0, 5);
        w.put(rff, 1);
        w.put(0, 3);
        w.start_code(0x01);
        for (int i = 0; i < payload_bytes; ++i) w.put(0xA5, 8);
        for (int i = 0; i < 3; ++i) w.put(0, 8);  // stuffing belongs to the picture
    };
    unit_starts.push_back(0);
    sequence_header(10000);  // 4 Mbit/s
    picture(1, 20000, 3000, 0);
    unit_starts.push_back(w.bytes.size());
    picture(2, 19000, 1000, 1);
    unit_starts.push_back(w.bytes.size());
    picture(3, 18000, 500, 0);
    unit_starts.push_back(w.bytes.size());
    sequence_header(10000);
    picture(1, 17000, 2500, 0);
    w.start_code(0xB7);
    const size_t end = w.bytes.size();

    vbvsim::StreamInfo info;
    std::string error;
    ASSERT_TRUE(vbvsim::parse_stream(w.bytes.data(), w.bytes.size(), &info, &error)) << error;
    EXPECT_DOUBLE_EQ(info.params.bit_rate, 4000000.0);
    EXPECT_EQ(info.params.vbv_size_bits, 112u * 16384);
    EXPECT_DOUBLE_EQ(info.frame_rate, 25.0);
    EXPECT_TRUE(info.mpeg2);
    ASSERT_EQ(info.pictures.size(), 4u);
    const int delays[] = {20000, 19000, 18000, 17000};
    const int types[] = {1, 2, 3, 1};
    for (int i = 0; i < 4; ++i) {
        const size_t unit_end = i < 3 ? unit_starts[size_t(i) + 1] : end;
        EXPECT_EQ(info.pictures[size_t(i)].bits, (unit_end - unit_starts[size_t(i)]) * 8) << i;
        EXPECT_EQ(info.pictures[size_t(i)].start_code_end, (code_ends[size_t(i)] - unit_starts[size_t(i)]) * 8) << i;
        EXPECT_EQ(info.pictures[size_t(i)].vbv_delay, delays[i]);
        EXPECT_EQ(info.pictures[size_t(i)].picture_coding_type, types[i]);
    }
    // Removal intervals: the first I shows for its own frame; the P with
    // repeat_first_field is removed after the I's span; the B after its own
    // frame; the last I after the P's span of two frames.
    EXPECT_DOUBLE_EQ(info.pictures[0].duration, 0.04);
    EXPECT_DOUBLE_EQ(info.pictures[1].duration, 0.04);
    EXPECT_DOUBLE_EQ(info.pictures[2].duration, 0.04);
    EXPECT_DOUBLE_EQ(info.pictures[3].duration, 0.08);
    const vbvsim::Result r = vbvsim::check_stream(w.bytes.data(), w.bytes.size());
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.pictures.size(), 4u);

    std::string why;
    EXPECT_FALSE(vbvsim::parse_stream(w.bytes.data() + 200, 10, &info, &why));
    EXPECT_FALSE(why.empty());
}

TEST(VbvSimulation, VariableRateFillsThenDrains) {
    // 1 Mbit/s into a 400 kbit buffer: removal starts after 0.4 s.
    std::vector<vbvsim::Picture> pics(30);
    for (auto& p : pics) {
        p.bits = 30000;
        p.duration = 0.04;
    }
    const vbvsim::Result easy = vbvsim::simulate_variable(pics, params(1e6, 400000));
    ASSERT_TRUE(easy.ok);
    EXPECT_EQ(easy.underflows, 0);
    EXPECT_NEAR(easy.pictures[0].removal_time, 0.4, 1e-9);
    EXPECT_LE(easy.max_occupancy, 400000.0 + 1e-6);
    // Pictures of 60 kbit drain 20 kbit a period: the 400 kbit start lasts
    // about 17 pictures, then pictures wait for their bits.
    for (auto& p : pics) p.bits = 60000;
    const vbvsim::Result hard = vbvsim::simulate_variable(pics, params(1e6, 400000));
    ASSERT_TRUE(hard.ok);
    EXPECT_GT(hard.underflows, 5);
    EXPECT_FALSE(hard.pictures[5].underflow);
    EXPECT_TRUE(hard.pictures[29].underflow);
    // One picture larger than the buffer can never be in it whole.
    pics.assign(3, vbvsim::Picture{});
    for (auto& p : pics) p.duration = 0.04;
    pics[1].bits = 500000;
    EXPECT_GE(vbvsim::simulate_variable(pics, params(1e6, 400000)).underflows, 1);
    EXPECT_FALSE(vbvsim::simulate_variable({}, params(1e6, 400000)).ok);
}
