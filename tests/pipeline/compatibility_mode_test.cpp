// Compatibility modes without bit 0x80 (the old motion compensation) code P and B
// pictures soundly with the current compensation, say so once per run, and mode 0
// turns on activity-based quantisation in predicted pictures too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/decoders.h"
#include "support/motion_fixture.h"
#include "support/stream_checker.h"
#include "support/test_host.h"

using namespace pelorix_test;

namespace {

class CompatibilityMode : public MotionTest<> {};

int notices(const HostRun& run) {
    int n = 0;
    for (const std::string& m : run.messages) n += m.find("asks for the old motion compensation") != std::string::npos;
    return n;
}

HostSettings settings(int mode) {
    HostSettings s;
    s.width = 176;
    s.height = 144;
    s.pictures = 6;
    s.N = 6;
    s.M = 3;
    s.fixed_quant = 0;  // rate control: activity-based quantisation needs it
    s.bit_rate = 1500000;
    s.noise = 4;
    s.compatibility_mode = mode;
    return s;
}

TEST_F(CompatibilityMode, WithoutTheOldCompensationBitPicturesAreCodedSoundly) {
    for (int mode : {0, 127, 128}) {
        HostSettings s = settings(mode);
        s.runs = 2;
        SCOPED_TRACE("compatibility mode " + std::to_string(mode));
        HostRun run = encode_with_host(s);
        ASSERT_EQ(run.result, 0);
        ASSERT_EQ(run.second_result, 0);
        EXPECT_FALSE(run.has_message("Illegal Comp Mode"));
        EXPECT_EQ(notices(run), mode & 0x80 ? 0 : 2);  // once in each run
        StreamCheckResult chk = check_stream(run.stream);
        EXPECT_TRUE(chk.ok()) << chk.report();
        if (!decoders_available()) continue;
        DecodeResult ff = decode_with_ffmpeg(run.stream, s.width, s.height, 420, FfmpegChecks::kStuffed);
        DecodeResult m2 = decode_with_mpeg2dec(run.stream, s.width, s.height, 420);
        EXPECT_EQ(ff.exit_code, 0) << ff.log;
        ASSERT_EQ(int(ff.pictures.size()), s.pictures);
        ASSERT_EQ(int(m2.pictures.size()), s.pictures);
        ASSERT_EQ(int(run.recon.size()), s.pictures);
        for (int k = 0; k < s.pictures; ++k) {
            EXPECT_GE(psnr(ff.pictures[size_t(k)], run.recon[size_t(k)]), 45.0) << "picture " << k;
            EXPECT_GE(psnr(m2.pictures[size_t(k)], run.recon[size_t(k)]), 45.0) << "picture " << k;
            EXPECT_GT(psnr(ff.pictures[size_t(k)], run.source[size_t(k)]), 26.0) << "picture " << k;
        }
    }
}

TEST_F(CompatibilityMode, ModeZeroQuantisesPredictedPicturesByActivity) {
    // Modes 0 and 128 differ only in the old-compensation bit, which no longer changes
    // the prediction; mode 0 alone turns on activity-based quantisation.
    HostRun with_activity = encode_with_host(settings(0));
    HostRun without = encode_with_host(settings(128));
    ASSERT_EQ(with_activity.result, 0);
    ASSERT_EQ(without.result, 0);
    StreamCheckResult a = check_stream(with_activity.stream), b = check_stream(without.stream);
    EXPECT_TRUE(a.ok()) << a.report();
    ASSERT_EQ(a.pictures.size(), b.pictures.size());
    EXPECT_FALSE(with_activity.stream == without.stream);
}

}  // namespace
