// Pictures of more than 2800 lines: slices carry slice_vertical_position_extension.
#include <gtest/gtest.h>

#include "support/decoders.h"
#include "support/stream_checker.h"
#include "support/test_host.h"

using namespace pelorix_test;

namespace {

// 2880 lines make 2880 / 16 = 180 macroblock rows, and each needs its own slice, numbered from 0
// to 179. Comparing with the reconstruction then shows that both decoders put the rows where the
// encoder did.
TEST(TallPictures, RowsBeyond175AreAddressedWithTheExtension) {
    if (!decoders_available()) GTEST_SKIP();
    HostSettings s;
    s.width = 128;
    s.height = 2880;
    s.pictures = 2;
    s.fixed_quant = 6;
    HostRun run = encode_with_host(s);
    ASSERT_EQ(run.result, 0);
    StreamCheckOptions o;
    o.check_profile_level = false;  // no level covers this size
    StreamCheckResult chk = check_stream(run.stream, o);
    EXPECT_TRUE(chk.ok()) << chk.report();
    ASSERT_EQ(chk.pictures.size(), 2u);
    ASSERT_EQ(chk.pictures[0].slices.size(), 180u);
    // The row is split across two fields: 179 = 1 * 128 + 51, so the extension is 1 and the slice
    // start code is 52, because those codes count from 1.
    EXPECT_EQ(chk.pictures[0].slices[179].row, 179);
    DecodeResult ff = decode_with_ffmpeg(run.stream, s.width, s.height, 420);
    EXPECT_EQ(ff.exit_code, 0) << ff.log;
    ASSERT_EQ(ff.pictures.size(), 2u) << ff.log;
    EXPECT_GE(psnr(ff.pictures[1], run.recon.at(1)), 50.0);
    DecodeResult m2 = decode_with_mpeg2dec(run.stream, s.width, s.height, 420);
    ASSERT_EQ(m2.pictures.size(), 2u) << m2.log;
    EXPECT_GE(psnr(m2.pictures[1], run.recon.at(1)), 50.0);
}

}  // namespace
