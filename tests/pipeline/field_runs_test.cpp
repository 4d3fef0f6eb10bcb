// GOP-by-GOP runs of interlaced frames coded as field pictures, driven through
// qve_EncodeGop by the test host with the library's motion estimation and
// compensation: the frame store counts fields as the GOP loop does, every GOP comes
// out whole, and both decoders read each frame (fields in their places) as the
// encoder reconstructed it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encoder/pipeline.h"
#include "motion/compensation/frame_compensation.h"
#include "motion/estimation/fast_estimator.h"
#include "support/decoders.h"
#include "support/motion_fixture.h"
#include "support/stream_checker.h"
#include "support/test_host.h"

using namespace pelorix_test;

namespace {

class GopByGopFields : public MotionTest<> {};

TEST_F(GopByGopFields, EveryGopDecodesToTheReconstruction) {
    if (!decoders_available()) GTEST_SKIP();
    struct Case {
        int chroma, N, M, pictures, gops;
    } cases[] = {
        {420, 3, 1, 6, 2},
        {420, 4, 2, 8, 3},  // the first GOP holds N - M + 1 frames
        {420, 1, 1, 3, 3},  // I field pairs only
        {422, 4, 2, 5, 2},  // a short last GOP
    };
    for (const Case& c : cases) {
        HostSettings s;
        s.gop_by_gop = true;
        s.field_pictures = true;
        s.comb = true;  // the fields differ: a field coded in the other's place shows
        s.chroma_format = c.chroma;
        s.N = c.N;
        s.M = c.M;
        s.pictures = c.pictures;
        s.fixed_quant = 6;
        SCOPED_TRACE(describe(s));
        HostRun run = encode_with_host(s);
        ASSERT_EQ(run.result, 0);
        EXPECT_EQ(run.gop_calls, c.gops);
        StreamCheckResult chk = check_stream(run.stream);
        EXPECT_TRUE(chk.ok()) << chk.report();
        EXPECT_EQ(int(chk.pictures.size()), 2 * c.pictures) << "two field pictures per frame";
        EXPECT_EQ(int(chk.gops.size()), c.gops);
        ASSERT_EQ(int(run.recon.size()), s.pictures);
        DecodeResult ff = decode_with_ffmpeg(run.stream, s.width, s.height, c.chroma, FfmpegChecks::kFieldPairs);
        EXPECT_EQ(ff.exit_code, 0) << ff.log;
        ASSERT_EQ(int(ff.pictures.size()), s.pictures) << ff.log;
        DecodeResult m2 = decode_with_mpeg2dec(run.stream, s.width, s.height, c.chroma);
        EXPECT_EQ(m2.exit_code, 0) << m2.log;
        ASSERT_EQ(int(m2.pictures.size()), s.pictures) << m2.log;
        for (int k = 0; k < s.pictures; ++k) {
            const size_t i = size_t(k);
            EXPECT_GE(psnr(ff.pictures[i], run.recon[i]), 50.0) << "ffmpeg picture " << k;
            EXPECT_GE(psnr(m2.pictures[i], run.recon[i]), 50.0) << "mpeg2dec picture " << k;
            EXPECT_GT(psnr(ff.pictures[i], run.source[i]), 30.0) << "picture " << k;
        }
    }
}

}  // namespace
