// A second run on the same context starts rate control and the VBV model as a fresh
// run does: the same settings give the same stream, apart from the GOP time code,
// which goes on from where the first run left it.
#include <gtest/gtest.h>

#include <vector>

#include "support/stream_checker.h"
#include "support/test_host.h"
#include "support/vbv_sim.h"

using namespace pelorix_test;

namespace {

// Positions of the GOP headers' 25-bit time codes (the 4 bytes after 00 00 01 B8).
std::vector<uint8_t> without_time_codes(std::vector<uint8_t> s) {
    for (size_t i = 0; i + 7 < s.size(); ++i)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && s[i + 3] == 0xB8)
            for (size_t k = 4; k < 8; ++k) s[i + k] = 0;
    return s;
}

TEST(SecondRun, StartsRateControlAndTheVbvFresh) {
    struct Case {
        int mpeg_version, N, M, rc_mode;
    } cases[] = {{2, 6, 3, 0}, {1, 6, 3, 0}, {2, 6, 3, 1}};
    for (const Case& c : cases) {
        HostSettings s;
        s.mpeg_version = c.mpeg_version;
        s.width = 352;
        s.height = 288;
        s.pictures = 12;
        s.N = c.N;
        s.M = c.M;
        s.fixed_quant = 0;
        s.rc_mode = c.rc_mode;
        s.bit_rate = 3000000;
        s.noise = 6;
        s.runs = 2;
        SCOPED_TRACE(describe(s) + " rc_mode " + std::to_string(c.rc_mode));
        HostRun run = encode_with_host(s);
        ASSERT_EQ(run.result, 0);
        ASSERT_EQ(run.second_result, 0);
        EXPECT_EQ(run.second_stream.size(), run.stream.size());
        EXPECT_TRUE(without_time_codes(run.second_stream) == without_time_codes(run.stream));
        StreamCheckResult chk = check_stream(run.second_stream);
        EXPECT_TRUE(chk.ok()) << chk.report();
    }
}

}  // namespace
