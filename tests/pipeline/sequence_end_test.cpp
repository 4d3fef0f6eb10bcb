// Sequences whose length is no multiple of the GOP or anchor distance: the last GOP
// holds exactly the pictures left, every source picture is coded once, in display
// order, and the decoders show each one in its place.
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

// The fixture adds nothing to its motion test base; the cases differ only in the settings built
// inside the loop.
class SequenceEnd : public MotionTest<> {};

TEST_F(SequenceEnd, EveryPictureIsCodedOnceInItsPlace) {
    if (!decoders_available()) GTEST_SKIP();
    // The lengths cover a run shorter than one GOP (5 pictures with N = 12), one shorter than the
    // anchor distance (3 with M = 4) and runs that go past a GOP (11 with N = 6).
    struct Case {
        int pictures, N, M;
        bool gop_by_gop;
    } cases[] = {
        {5, 12, 3, false}, {4, 12, 3, false}, {6, 12, 3, false}, {7, 12, 3, false}, {11, 6, 3, false},
        {5, 12, 3, true},  {7, 6, 2, true},   {3, 9, 4, false},
    };
    for (const Case& c : cases) {
        HostSettings s;
        s.pictures = c.pictures;
        s.N = c.N;
        s.M = c.M;
        s.gop_by_gop = c.gop_by_gop;
        s.fixed_quant = 6;
        SCOPED_TRACE(describe(s));
        HostRun run = encode_with_host(s);
        ASSERT_EQ(run.result, 0);
        StreamCheckResult chk = check_stream(run.stream);
        EXPECT_TRUE(chk.ok()) << chk.report();
        EXPECT_EQ(int(chk.pictures.size()), c.pictures);
        DecodeResult ff = decode_with_ffmpeg(run.stream, s.width, s.height, 420);
        EXPECT_EQ(ff.exit_code, 0) << ff.log;
        // The comparison loop below indexes by picture number, so a wrong count has to end the
        // test here.
        ASSERT_EQ(int(ff.pictures.size()), c.pictures) << ff.log;
        DecodeResult m2 = decode_with_mpeg2dec(run.stream, s.width, s.height, 420);
        ASSERT_EQ(int(m2.pictures.size()), c.pictures) << m2.log;
        ASSERT_EQ(int(run.source.size()), c.pictures);
        for (int k = 0; k < c.pictures; ++k) {
            const size_t i = size_t(k);
            // A swapped or repeated picture could still pass 30 dB against the wrong source when
            // neighbours look alike. The decoded picture must therefore match its own source by
            // more than 1 dB better than the ones before and after; picture 0 has only picture 1
            // to beat.
            const double own = psnr(ff.pictures[i], run.source[i]);
            EXPECT_GT(own, 30.0) << "picture " << k;
            for (int j : {k - 1, k + 1}) {
                if (j < 0 || j >= c.pictures) continue;
                EXPECT_GT(own, psnr(ff.pictures[i], run.source[size_t(j)]) + 1.0)
                    << "picture " << k << " looks like source " << j;
            }
            // Only ffmpeg's pictures are compared with the sources; near equality here carries
            // that result over to mpeg2dec.
            EXPECT_GE(psnr(m2.pictures[i], ff.pictures[i]), 50.0) << "picture " << k;
        }
    }
}

}  // namespace
