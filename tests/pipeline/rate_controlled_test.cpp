// Runs under rate control (no fixed quantiser): targets per picture, and the fade
// detection that restarts rate control when a picture needs far fewer bits than
// its type was given.
#include <gtest/gtest.h>

#include "config/encoder_context.h"
#include "records/sequence_records.h"
#include "support/decoders.h"
#include "support/stream_checker.h"
#include "support/test_host.h"

using namespace pelorix_test;

namespace {

HostSettings rate_controlled(int pictures) {
    HostSettings s;
    s.pictures = pictures;
    s.fixed_quant = 0;
    s.bit_rate = 3000000;
    s.rc_mode = 1;
    return s;
}

TEST(RateControlled, IntraRunDecodes) {
    if (!decoders_available()) GTEST_SKIP();
    HostSettings s = rate_controlled(5);
    HostRun run = encode_with_host(s);
    ASSERT_EQ(run.result, 0);
    StreamCheckResult chk = check_stream(run.stream);
    EXPECT_TRUE(chk.ok()) << chk.report();
    DecodeResult ff = decode_with_ffmpeg(run.stream, s.width, s.height, s.chroma_format);
    EXPECT_EQ(ff.exit_code, 0) << ff.log;
    ASSERT_EQ(int(ff.pictures.size()), s.pictures) << ff.log;
    DecodeResult m2 = decode_with_mpeg2dec(run.stream, s.width, s.height, s.chroma_format);
    ASSERT_EQ(int(m2.pictures.size()), s.pictures) << m2.log;
    ASSERT_EQ(int(run.recon.size()), s.pictures);
    for (int k = 0; k < s.pictures; ++k) {
        EXPECT_GE(psnr(ff.pictures[k], run.recon[k]), 50.0) << k;
        EXPECT_GE(psnr(m2.pictures[k], run.recon[k]), 50.0) << k;
        EXPECT_GT(psnr(ff.pictures[k], run.source[k]), 28.0) << k;
    }
}

TEST(RateControlled, FlatPicturesAreFadeCandidates) {
    HostSettings s = rate_controlled(6);
    s.flat_from = 3;
    HostRun run = encode_with_host(s);
    ASSERT_EQ(run.result, 0);
    EXPECT_GE(run.fades, 1);
    EXPECT_TRUE(run.has_message("Fade candidate"));
    EXPECT_TRUE(run.has_message("Detected Fades:"));
    s.scene_cut_detection = 0;  // fade detection off
    HostRun off = encode_with_host(s);
    ASSERT_EQ(off.result, 0);
    EXPECT_EQ(off.fades, 0);
}

}  // namespace

namespace {

// Rate-control mode 4 codes a picture that would not fit the VBV buffer again with
// a coarser quantiser, in place: the stream holds only the accepted picture, with
// no extra sequence or GOP header in front of it.
TEST(RateControlled, OversizedPictureIsCodedAgainInPlace) {
    if (!decoders_available()) GTEST_SKIP();
    HostSettings s;
    s.width = 720;
    s.height = 576;
    s.pictures = 2;
    s.fixed_quant = 1;
    s.noise = 60;
    s.rc_mode = 4;
    HostRun run = encode_with_host(s);
    ASSERT_EQ(run.result, 0);
    EXPECT_TRUE(run.has_message("exceeds the VBV buffer"));
    StreamCheckResult chk = check_stream(run.stream);
    EXPECT_TRUE(chk.ok()) << chk.report();
    ASSERT_FALSE(chk.sequences.empty());
    EXPECT_EQ(chk.sequences.size(), chk.gops.size()) << "one sequence header per GOP, none added";
    ASSERT_EQ(chk.pictures.size(), 2u);
    const size_t vbv_bytes = size_t(chk.sequences[0].vbv_buffer_size) * 16384 / 8;
    for (const CheckedPicture& p : chk.pictures) EXPECT_LE(p.size, vbv_bytes);
    DecodeResult ff = decode_with_ffmpeg(run.stream, s.width, s.height, 420);
    EXPECT_EQ(ff.exit_code, 0) << ff.log;
    ASSERT_EQ(ff.pictures.size(), 2u) << ff.log;
    DecodeResult m2 = decode_with_mpeg2dec(run.stream, s.width, s.height, 420);
    ASSERT_EQ(m2.pictures.size(), 2u) << m2.log;
    ASSERT_EQ(run.recon.size(), 2u);
    for (int k = 0; k < 2; ++k) {
        EXPECT_GE(psnr(ff.pictures[k], run.recon[k]), 50.0);
        EXPECT_GE(psnr(m2.pictures[k], run.recon[k]), 50.0);
    }
}

// Outside mode 4 a first picture larger than the VBV buffer is never coded again with a
// fixed quantiser: the run stays under rate control (the first picture is held back for
// its own second attempt only).
TEST(RateControlled, OversizedFirstPictureOutsideModeFourKeepsRateControl) {
    if (!decoders_available()) GTEST_SKIP();
    HostSettings s;
    s.width = 720;
    s.height = 576;
    s.pictures = 3;
    s.fixed_quant = 0;
    s.noise = 60;
    s.rc_mode = 1;
    s.bit_rate = 8000000;
    s.configure = [](EncoderContext* c) { c->sequence->sequence_header->vbv_buffer_size = 8; };
    HostRun run = encode_with_host(s);
    ASSERT_EQ(run.result, 0);
    EXPECT_FALSE(run.has_message("exceeds the VBV buffer"));
    DecodeResult ff = decode_with_ffmpeg(run.stream, s.width, s.height, 420);
    ASSERT_EQ(ff.pictures.size(), 3u) << ff.log;
    DecodeResult m2 = decode_with_mpeg2dec(run.stream, s.width, s.height, 420);
    ASSERT_EQ(m2.pictures.size(), 3u) << m2.log;
}

}  // namespace
