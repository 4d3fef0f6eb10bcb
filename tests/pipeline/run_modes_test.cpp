// Ways of running the encoder: whole sequence or GOP by GOP, several GOPs, I
// pictures only, a second run on the same context, short slices, a host that
// stops the run, and what is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/encoder_context.h"
#include "encoder/pipeline.h"
#include "pelorix/result.h"
#include "support/decoders.h"
#include "support/stream_checker.h"
#include "support/test_host.h"

using namespace pelorix_test;

namespace {

HostSettings small(int pictures) {
    HostSettings s;
    s.width = 176;
    s.height = 144;
    s.pictures = pictures;
    s.fixed_quant = 5;
    return s;
}

// Both decoders give `pictures` pictures; returns ffmpeg's.
std::vector<Picture8> decode_both(const HostSettings& s, const std::vector<uint8_t>& stream, int pictures) {
    DecodeResult ff = decode_with_ffmpeg(stream, s.width, s.height, s.chroma_format,
                                         s.field_pictures ? FfmpegChecks::kFieldPairs : FfmpegChecks::kStrict);
    EXPECT_EQ(ff.exit_code, 0) << ff.log;
    EXPECT_EQ(int(ff.pictures.size()), pictures) << ff.log;
    DecodeResult m2 = decode_with_mpeg2dec(stream, s.width, s.height, s.chroma_format);
    EXPECT_EQ(m2.exit_code, 0) << m2.log;
    EXPECT_EQ(int(m2.pictures.size()), pictures) << m2.log;
    return ff.pictures;
}

void expect_matches_recon(const std::vector<Picture8>& decoded, const HostRun& run) {
    ASSERT_EQ(decoded.size(), run.recon.size());
    for (size_t k = 0; k < decoded.size(); ++k) EXPECT_GE(psnr(decoded[k], run.recon[k]), 50.0) << "picture " << k;
}

TEST(RunModes, GopByGopWritesTheSameStreamAsWholeSequence) {
    if (!decoders_available()) GTEST_SKIP();
    struct Variant {
        int mpeg;
        bool fields;
    };
    for (Variant v : {Variant{1, false}, Variant{2, false}, Variant{2, true}}) {
        HostSettings s = small(5);
        s.mpeg_version = v.mpeg;
        s.field_pictures = v.fields;
        const int mpeg = v.mpeg;
        HostRun whole = encode_with_host(s);
        s.gop_by_gop = true;
        HostRun gops = encode_with_host(s);
        ASSERT_EQ(whole.result, 0);
        ASSERT_EQ(gops.result, 0);
        EXPECT_EQ(gops.gop_calls, 5) << "one call per GOP, then 'no pictures left'";
        EXPECT_TRUE(gops.has_message("No Pictures Left"));
        EXPECT_EQ(whole.stream, gops.stream) << "MPEG-" << mpeg << (v.fields ? " fields" : "");
        ASSERT_EQ(whole.recon.size(), gops.recon.size());
        for (size_t k = 0; k < whole.recon.size(); ++k)
            EXPECT_EQ(max_abs_diff(whole.recon[k], gops.recon[k]), 0) << "reconstruction of picture " << k;
        expect_matches_recon(decode_both(s, gops.stream, 5), gops);
    }
}

TEST(RunModes, EveryPictureItsOwnClosedGop) {
    if (!decoders_available()) GTEST_SKIP();
    HostSettings s = small(4);
    HostRun run = encode_with_host(s);
    ASSERT_EQ(run.result, 0);
    StreamCheckResult chk = check_stream(run.stream);
    EXPECT_TRUE(chk.ok()) << chk.report();
    ASSERT_EQ(chk.gops.size(), 4u);
    EXPECT_EQ(chk.sequences.size(), 4u) << "the sequence header is repeated before every later GOP";
    for (size_t g = 0; g < chk.gops.size(); ++g) {
        EXPECT_EQ(chk.gops[g].closed_gop, 1);
        EXPECT_EQ(chk.gops[g].pictures, int(g)) << "the time code counts the pictures";
    }
    for (const CheckedPicture& p : chk.pictures) {
        EXPECT_EQ(p.picture_coding_type, 1);
        EXPECT_EQ(p.temporal_reference, 0);
    }
    expect_matches_recon(decode_both(s, run.stream, 4), run);
}

TEST(RunModes, IntraOnlyWithoutAnchorsDecodes) {
    if (!decoders_available()) GTEST_SKIP();
    HostSettings s = small(5);
    s.M = 0;
    s.N = 3;
    HostRun run = encode_with_host(s);
    ASSERT_EQ(run.result, 0);
    EXPECT_TRUE(run.recon.empty()) << "no reconstruction when nothing is predicted";
    StreamCheckResult chk = check_stream(run.stream);
    EXPECT_TRUE(chk.ok()) << chk.report();
    EXPECT_EQ(chk.gops.size(), 2u);  // 3 + 2 pictures
    ASSERT_EQ(chk.pictures.size(), 5u);
    EXPECT_EQ(chk.pictures[4].temporal_reference, 1);
    std::vector<Picture8> decoded = decode_both(s, run.stream, 5);
    for (size_t k = 0; k < decoded.size(); ++k) EXPECT_GT(psnr(decoded[k], run.source[k]), 30.0);
}

TEST(RunModes, SecondRunOnTheSameContextCodesAllPictures) {
    if (!decoders_available()) GTEST_SKIP();
    HostSettings s = small(3);
    s.runs = 2;
    HostRun run = encode_with_host(s);
    ASSERT_EQ(run.result, 0);
    ASSERT_EQ(run.second_result, 0);
    StreamCheckResult chk = check_stream(run.second_stream);
    EXPECT_TRUE(chk.ok()) << chk.report();
    EXPECT_EQ(chk.frame_count(), 3);
    std::vector<Picture8> decoded = decode_both(s, run.second_stream, 3);
    for (size_t k = 0; k < decoded.size(); ++k) EXPECT_GT(psnr(decoded[k], run.source[k]), 30.0);
}

TEST(RunModes, OneMacroblockPerSliceAddressesEveryColumn) {
    if (!decoders_available()) GTEST_SKIP();
    for (int mpeg : {1, 2}) {
        HostSettings s = small(2);
        s.mpeg_version = mpeg;
        s.one_macroblock_per_slice = true;
        HostRun run = encode_with_host(s);
        ASSERT_EQ(run.result, 0);
        StreamCheckResult chk = check_stream(run.stream);
        EXPECT_TRUE(chk.ok()) << chk.report();
        ASSERT_FALSE(chk.pictures.empty());
        const auto& slices = chk.pictures[0].slices;
        ASSERT_EQ(slices.size(), size_t((176 / 16) * (144 / 16)));
        EXPECT_EQ(slices[1].first_column, 1);
        EXPECT_EQ(slices[12].row, 1);
        EXPECT_EQ(slices[12].first_column, 1);
        expect_matches_recon(decode_both(s, run.stream, 2), run);
    }
}

// Film frames (nominally 23.976 Hz, progressive) coded for 29.97 Hz with 3:2 pulldown:
// the cadence tff/rff 1/1, 0/0, 0/1, 1/0 in the stream and as ffprobe shows it for every
// frame, five fields for every two frames, and every frame as reconstructed.
TEST(RunModes, PulldownCodesTheThreeTwoCadence) {
    if (!decoders_available()) GTEST_SKIP();
    // (tff, rff) by display position modulo 4. Mode 1 repeats on even picture numbers,
    // which start at 1; mode 2 on the frames the host flags (0, 2, 4, ...).
    const struct {
        int mode;
        std::pair<int, int> cadence[4];
    } cases[] = {{1, {{1, 0}, {1, 1}, {0, 0}, {0, 1}}}, {2, {{1, 1}, {0, 0}, {0, 1}, {1, 0}}}};
    for (const auto& c : cases) {
        SCOPED_TRACE("pulldown " + std::to_string(c.mode));
        HostSettings s = small(8);
        s.frame_rate = 29970;
        s.pulldown = c.mode;
        HostRun run = encode_with_host(s);
        ASSERT_EQ(run.result, 0);
        StreamCheckResult chk = check_stream(run.stream);
        EXPECT_TRUE(chk.ok()) << chk.report();
        // Display order from the GOPs and temporal references (coding order is I P B B ...).
        std::vector<std::pair<int, int>> shown(chk.pictures.size(), {-1, -1});
        for (const CheckedPicture& p : chk.pictures) {
            size_t before = 0;
            for (int g = 0; g < p.gop; ++g)
                before += size_t(chk.gops[size_t(g) + 1].first_picture - chk.gops[size_t(g)].first_picture);
            const size_t k = before + size_t(p.temporal_reference);
            ASSERT_LT(k, shown.size());
            shown[k] = {p.top_field_first, p.repeat_first_field};
            EXPECT_EQ(p.progressive_frame, 1);
        }
        for (size_t k = 0; k < shown.size(); ++k) EXPECT_EQ(shown[k], c.cadence[k % 4]) << "picture " << k;
        ProbeResult probe = probe_with_ffprobe(run.stream);
        ASSERT_TRUE(probe.ran) << probe.log;
        ASSERT_EQ(probe.frames.size(), shown.size());
        int fields = 0;
        for (size_t k = 0; k < probe.frames.size(); ++k) {
            EXPECT_EQ(probe.frames[k].top_field_first, c.cadence[k % 4].first) << "ffprobe frame " << k;
            EXPECT_EQ(probe.frames[k].repeat_pict, c.cadence[k % 4].second) << "ffprobe frame " << k;
            fields += 2 + probe.frames[k].repeat_pict;
        }
        EXPECT_EQ(fields, 5 * int(shown.size()) / 2) << "five fields every two frames";
        expect_matches_recon(decode_both(s, run.stream, 8), run);
    }
}

TEST(RunModes, HostUserDataFollowsTheFirstHeaders) {
    if (!decoders_available()) GTEST_SKIP();
    for (int mpeg : {1, 2}) {
        HostSettings s = small(2);
        s.mpeg_version = mpeg;
        s.user_data = "pelorix test stream";
        HostRun run = encode_with_host(s);
        ASSERT_EQ(run.result, 0);
        StreamCheckResult chk = check_stream(run.stream);
        EXPECT_TRUE(chk.ok()) << chk.report();
        ASSERT_GE(chk.user_data.size(), 1u) << "MPEG-" << mpeg;
        const CheckedUserData& u = chk.user_data[0];
        EXPECT_EQ(std::string(u.bytes.begin(), u.bytes.end()), s.user_data);
        // MPEG-1 carries it after the first GOP header, MPEG-2 after the sequence extension.
        EXPECT_EQ(u.after, mpeg == 1 ? 0xB8 : 0xB5) << "MPEG-" << mpeg;
        expect_matches_recon(decode_both(s, run.stream, 2), run);
    }
}

// A stop ends the run before a picture header, and only before an anchor's first field:
// the B pictures displayed before the last coded anchor and an anchor's second field are
// coded first, so that the stream shows every picture up to its last one in display order.
TEST(RunModes, HostStopEndsTheRunBeforeThePictureHeader) {
    struct Case {
        const char* name;
        int N, M;
        bool field_pictures;
        int stop_after;  // progress value from which the callback asks to stop
        int frames;      // whole pictures the stream shows
        int headers;     // picture headers in the stream
    } cases[] = {
        {"I pictures", 1, 1, false, 2, 2, 2},
        {"asked before a B picture", 12, 3, false, 2, 3, 3},   // I0 P2 B1 (the first GOP's order)
        {"asked before a P picture", 12, 3, false, 3, 3, 3},   // I0 P2 B1, then P5 stops
        {"asked before a second field", 12, 1, true, 6, 2, 4},  // fields count twice
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostSettings s = small(10);
        s.N = c.N;
        s.M = c.M;
        s.field_pictures = c.field_pictures;
        s.stop_after = c.stop_after;
        HostRun run = encode_with_host(s);
        EXPECT_EQ(run.result, 7) << "the callback's value is the run's result";
        StreamCheckOptions o;
        o.require_sequence_end = false;
        StreamCheckResult chk = check_stream(run.stream, o);
        EXPECT_EQ(int(chk.pictures.size()), c.headers);
        DecodeResult ff = decode_with_ffmpeg(run.stream, s.width, s.height, s.chroma_format,
                                             s.field_pictures ? FfmpegChecks::kFieldPairs : FfmpegChecks::kStrict);
        if (!ff.ran) continue;
        EXPECT_EQ(ff.exit_code, 0) << ff.log;
        EXPECT_EQ(int(ff.pictures.size()), c.frames) << ff.log;
        for (int k = 0; k < std::min(c.frames, int(ff.pictures.size())); ++k) EXPECT_GT(psnr(ff.pictures[k], make_source_picture(s, k)), 30.0) << k;
    }
}

// A host that sets a max quant index the quantisers cannot use gets it corrected with a
// warning, and the run codes with the corrected count: the same stream as a run that asks
// for that count.
TEST(RunModes, MaxQuantIndexOutOfRangeIsCorrectedAndTheRunGoesOn) {
    const struct {
        int asked, used;
    } cases[] = {{20, 16}, {40, 32}, {65, 64}, {0, 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        HostSettings s = small(4);
        s.N = 4;
        s.M = 2;
        s.configure = [&](EncoderContext* ctx) { ctx->max_quant_index = c.asked; };
        HostRun run = encode_with_host(s);
        EXPECT_EQ(run.result, 0);
        EXPECT_TRUE(run.has_message("using " + std::to_string(c.used)));
        EXPECT_FALSE(run.has_message("check_input"));
        HostSettings same = s;
        same.configure = [&](EncoderContext* ctx) { ctx->max_quant_index = c.used; };
        HostRun asked_right = encode_with_host(same);
        ASSERT_EQ(asked_right.result, 0);
        EXPECT_TRUE(run.stream == asked_right.stream);
        expect_matches_recon(decode_both(s, run.stream, 4), run);
    }
}

TEST(RunModes, WriteFailureEndsTheRunWithWriteError) {
    for (bool gop_by_gop : {false, true}) {
        HostSettings s;
        s.width = 720;
        s.height = 576;
        s.fixed_quant = 2;  // about 100 kB a picture: the writer's buffer fills inside a GOP
        s.pictures = 4;
        s.gop_by_gop = gop_by_gop;
        s.fail_write_after = 150000;
        HostRun run = encode_with_host(s);
        SCOPED_TRACE(gop_by_gop ? "GOP by GOP" : "whole sequence");
        EXPECT_EQ(run.result, QORA_WRITE_ERROR);
        EXPECT_NE(run.finish_result, 0) << "the output is not reported complete";
        EXPECT_LE(run.stream.size(), 150000u);
        EXPECT_LT(run.gop_calls, 4) << "no GOP is coded after the failure";
    }
}

TEST(RunModes, PredictedPicturesAreRefusedWithoutMotionCompensation) {
    // The library registers its compensation when it is linked in: take it away here.
    const MotionServices saved = motion_services;
    motion_services.compensate_frame = nullptr;
    motion_services.compensate_field = nullptr;
    HostSettings s = small(4);
    s.N = 4;
    s.M = 2;
    HostRun run = encode_with_host(s);
    motion_services = saved;
    EXPECT_EQ(run.result, QORA_FEATURE_NOT_SUPPORTED);
    EXPECT_TRUE(run.stream.empty()) << "nothing is written";
}

}  // namespace
