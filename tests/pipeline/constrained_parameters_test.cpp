// MPEG-1 streams flag constrained parameters only when they meet them: sizes, rates, VBV
// size and the f_codes of every picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "config/encoder_context.h"
#include "support/decoders.h"
#include "support/stream_checker.h"
#include "support/test_host.h"

using namespace pelorix_test;

namespace {

TEST(ConstrainedParameters, FlagFollowsTheStream) {
    struct Case {
        int width, height, bit_rate;
        // Value expected in the coded sequence header. The configure hook requests 1 for every
        // case, so a 0 here means the encoder must withdraw the request.
        int flag;
    };
    // The limit is 396 macroblocks a picture and 9900 a second: 352x288 is 22 * 18 = 396, exactly
    // at it, while 720x576 has 45 * 36 = 1620. The last case keeps the small size and fails on bit
    // rate alone.
    const Case cases[] = {
        {352, 288, 1150000, 1},
        {352, 240, 1150000, 1},
        {720, 576, 8000000, 0},
        {352, 288, 4000000, 0},
    };
    for (const Case& c : cases) {
        HostSettings s;
        s.mpeg_version = 1;
        s.width = c.width;
        s.height = c.height;
        s.bit_rate = c.bit_rate;
        s.fixed_quant = 0;
        s.pictures = 7;
        s.N = 6;
        s.M = 3;
        // At 29.97 pictures a second, 352x240 gives 330 * 29.97, about 9890 macroblocks a second,
        // just under the limit.
        s.frame_rate = c.height == 240 ? 29970 : 25000;
        // As the Video-CD profile asks for them.
        s.configure = [](EncoderContext* ctx) { ctx->sequence->sequence_header->constrained_parameters_flag = 1; };
        SCOPED_TRACE(describe(s));
        HostRun run = encode_with_host(s);
        ASSERT_EQ(run.result, 0);
        StreamCheckResult chk = check_stream(run.stream);
        EXPECT_TRUE(chk.ok()) << chk.report();
        ASSERT_FALSE(chk.sequences.empty());
        EXPECT_EQ(chk.sequences.front().constrained_parameters_flag, c.flag);
        if (c.flag) {
            // A flagged stream may not use an f_code above 4 in either direction; unflagged
            // streams have no such bound, so they are skipped.
            for (const CheckedPicture& p : chk.pictures)
                EXPECT_LE(std::max(p.forward_f_code, p.backward_f_code), 4) << "picture at " << p.offset;
        }
    }
}

}  // namespace
