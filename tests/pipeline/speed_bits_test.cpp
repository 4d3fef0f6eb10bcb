// Speed bits that leave out the reconstruction (0x1000 for every block, 0x200 and 0x400
// for intra blocks): the encoder's references must still be what a decoder rebuilds,
// so that predictions do not drift away from the decoded pictures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/decoders.h"
#include "support/stream_checker.h"
#include "support/test_host.h"

using namespace pelorix_test;

namespace {

struct SpeedCase {
    const char* name;
    uint32_t bits;
    int N, M;
};

const SpeedCase kSpeedCases[] = {
    {"NoReconstruction_P", 0x1000, 12, 1},
    {"NoReconstruction_PB", 0x1000, 12, 3},
    {"NoIntraReconstruction_P", 0x200, 12, 1},
    {"NoIntraReconstructionNorCopy_PB", 0x600, 12, 3},
    {"All_PB", 0x1600, 6, 3},
};

class SpeedBits : public ::testing::TestWithParam<SpeedCase> {};

// With the reconstruction watched, every picture the decoders show equals it.
TEST_P(SpeedBits, DecodedPicturesEqualTheReconstruction) {
    if (!decoders_available()) GTEST_SKIP();
    const SpeedCase& c = GetParam();
    HostSettings s;
    s.pictures = 14;
    s.N = c.N;
    s.M = c.M;
    s.fixed_quant = 0;  // rate control, as a user runs it
    s.bit_rate = 1500000;
    s.noise = 6;
    s.speed_flags = 1 | c.bits;
    SCOPED_TRACE(describe(s));
    HostRun run = encode_with_host(s);
    ASSERT_EQ(run.result, 0);
    StreamCheckResult chk = check_stream(run.stream);
    EXPECT_TRUE(chk.ok()) << chk.report();
    DecodeResult ff = decode_with_ffmpeg(run.stream, s.width, s.height, 420, FfmpegChecks::kStuffed);
    DecodeResult m2 = decode_with_mpeg2dec(run.stream, s.width, s.height, 420);
    ASSERT_EQ(int(ff.pictures.size()), s.pictures) << ff.log;
    ASSERT_EQ(int(m2.pictures.size()), s.pictures) << m2.log;
    ASSERT_EQ(int(run.recon.size()), s.pictures);
    for (size_t k = 0; k < size_t(s.pictures); ++k) {
        EXPECT_GE(psnr(ff.pictures[k], run.recon[k]), 50.0) << "ffmpeg picture " << k;
        EXPECT_GE(psnr(m2.pictures[k], run.recon[k]), 50.0) << "mpeg2dec picture " << k;
    }
}

// As hosts run it (no one watches the reconstruction): the shortcuts act only on
// pictures that nothing predicts from, so the decoded pictures keep the quality of the
// same run without the bit to the end (with P pictures only, the stream is the same).
TEST_P(SpeedBits, UnwatchedRunsKeepTheQualityOfTheRunWithoutTheBit) {
    if (!decoders_available()) GTEST_SKIP();
    const SpeedCase& c = GetParam();
    HostSettings s;
    s.pictures = 24;
    s.N = 24;
    s.M = c.M;
    s.fixed_quant = 0;
    s.bit_rate = 1500000;
    s.noise = 6;
    s.watch_reconstruction = false;
    std::vector<double> quality[2];
    std::vector<uint8_t> streams[2];
    for (int with : {0, 1}) {
        s.speed_flags = with ? 1 | c.bits : 1;
        SCOPED_TRACE(describe(s));
        HostRun run = encode_with_host(s);
        ASSERT_EQ(run.result, 0);
        DecodeResult ff = decode_with_ffmpeg(run.stream, s.width, s.height, 420, FfmpegChecks::kStuffed);
        DecodeResult m2 = decode_with_mpeg2dec(run.stream, s.width, s.height, 420);
        ASSERT_EQ(int(ff.pictures.size()), s.pictures) << ff.log;
        ASSERT_EQ(int(m2.pictures.size()), s.pictures) << m2.log;
        for (size_t k = 0; k < size_t(s.pictures); ++k) {
            quality[with].push_back(psnr(ff.pictures[k], run.source[k]));
            EXPECT_GE(psnr(ff.pictures[k], m2.pictures[k]), 45.0) << "both decoders read picture " << k << " alike";
        }
        streams[with] = run.stream;
    }
    if (c.M == 1) {
        EXPECT_TRUE(streams[0] == streams[1]) << "a P-only run is coded as without the bit";
    }
    for (size_t k = 0; k < size_t(s.pictures); ++k)
        EXPECT_GT(quality[1][k], quality[0][k] - 1.0)
            << "picture " << k << ": " << quality[1][k] << " dB, without the bit " << quality[0][k] << " dB";
}

INSTANTIATE_TEST_SUITE_P(Cases, SpeedBits, ::testing::ValuesIn(kSpeedCases),
                         [](const ::testing::TestParamInfo<SpeedCase>& i) { return std::string(i.param.name); });

}  // namespace
