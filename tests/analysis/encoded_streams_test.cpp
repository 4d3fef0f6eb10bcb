// The analysers on streams of our encoder and on program and system streams multiplexed
// from them with synthetic audio, checked against the parameters they were made with.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "analysis_test_util.h"
#include "pelorix/analysis.h"

namespace {

// Runs the analysers on encoded video and on multiplexes of it, and compares the results with
// tables of the parameters used to make them. The first test checks sequence headers, extensions
// and stream kinds, and matches the rate of a multiplex against the one the program stream query
// reads. The second checks pack and system header fields, and that elementary streams are refused.
// The third passes the multiplexes to ffprobe and ffmpeg, so that an error in the test multiplexer
// is not mistaken for one in the analysers.
struct VideoCase {
    const char *name;
    // A pointer to a member, so a row names a stream without needing the set of streams; the tests
    // apply it to s.
    std::string analysis_test::EncodedStreams::*file;
    // A bit_rate of -1 skips the comparison with the sequence header. For a multiplex, this is the
    // rate of the video and not of the whole stream.
    int32_t width, height, aspect, frame_rate_code, frame_rate, bit_rate;
    bool mpeg2;
    // These three are compared only when mpeg2 is set; MPEG-1 rows hold zeros as filler.
    int32_t profile_level, chroma_format, progressive;
    int32_t kind;
};

TEST(EncodedStreams, SequenceHeadersAndKinds) {
    REQUIRE_ENCODED_STREAMS(s);
    using S = analysis_test::EncodedStreams;
    const VideoCase cases[] = {
        // Our MPEG-1 streams of 288 lines say 8 (the pixel shape of 625-line video).
        {"MPEG-1 video", &S::m1v, 352, 288, 8, 3, 25000, 1151200, false, 0, 0, 0, 1},
        {"MPEG-2 video 4:2:0", &S::m2v, 352, 288, 2, 3, 25000, 4000000, true, 0x48, 1, 1, 2},
        {"MPEG-2 video 4:2:2 interlaced", &S::m2v_422, 720, 576, 3, 3, 25000, 6000000, true, 0x85, 2, 0, 2},
        {"program stream, MPEG-2 video", &S::vob, 720, 576, 2, 3, 25000, 6000000, true, 0x48, 1, 1, 4},
        {"system stream, MPEG-1 video", &S::mpg, 352, 288, 8, 3, 25000, -1, false, 0, 0, 0, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Reads as s.*(c.file), since the dot binds tighter than the member pointer operator.
        const std::string &path = s.*c.file;
        SequenceHeaderParams h;
        SequenceExtensionParams e;
        // The filler lets the MPEG-1 rows prove that the extension record was not written; four
        // bytes of 0x5A read as 0x5A5A5A5A.
        std::memset(&e, 0x5A, sizeof e);
        ASSERT_EQ(zent_GetMPEGVideoInfo(path.c_str(), &h, &e), 0);
        EXPECT_EQ(h.horizontal_size, c.width);
        EXPECT_EQ(h.vertical_size, c.height);
        EXPECT_EQ(h.aspect_ratio_information, c.aspect);
        EXPECT_EQ(h.frame_rate_code, c.frame_rate_code);
        EXPECT_EQ(h.frame_rate, c.frame_rate);
        if (c.bit_rate > 0) {
            EXPECT_EQ(h.bit_rate, c.bit_rate);
        }
        EXPECT_GT(h.vbv_buffer_size, 0);
        if (c.mpeg2) {
            EXPECT_EQ(e.profile_and_level_indication, c.profile_level);
            EXPECT_EQ(e.chroma_format, c.chroma_format);
            EXPECT_EQ(e.progressive_sequence, c.progressive);
            EXPECT_EQ(e.horizontal_size_extension, 0);
            EXPECT_EQ(e.vertical_size_extension, 0);
        } else {
            EXPECT_EQ(e.profile_and_level_indication, 0x5A5A5A5A);  // no extension in MPEG-1
        }

        int32_t kind = 0, rate = 0;
        VideoFileInfo info;
        ASSERT_EQ(zent_GetMPEGBitstreamInfo(path.c_str(), &kind, &rate, &info), 0);
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(info.width, c.width);
        EXPECT_EQ(info.height, c.height);
        EXPECT_EQ(info.chromaWidth, c.width / 2);
        // Half the height is expected in the 4:2:2 row too, so this does not follow the
        // chroma_format checked above.
        EXPECT_EQ(info.chromaHeight, c.height / 2);
        EXPECT_EQ(info.frameCount, 1);
        EXPECT_EQ(info.frameRate, 25000);
        // Kinds 1 and 2 are bare video, where the rate comes from the sequence header. In the
        // program stream row the two rates differ: 6,000,000 for the video, 10,080,000 for the
        // multiplex.
        if (c.kind <= 2) {
            EXPECT_EQ(rate, c.bit_rate);
        } else {
            // A multiplex reports its mux rate, which must match the pack header.
            ProgramStreamInfo ps;
            ASSERT_EQ(zent_GetMPEGProgramStreamInfo(path.c_str(), &ps), 0);
            EXPECT_EQ(rate, ps.muxRate);
        }
    }
}

struct MuxCase {
    const char *name;
    std::string analysis_test::EncodedStreams::*file;
    int32_t mux_rate;
    // The scale picks the unit of the size: 1 counts 1024 bytes, 0 counts 128. So 1 and 230 mean
    // 235,520 bytes, and 0 and 32 mean 4,096.
    int32_t video_scale, video_size, audio_scale, audio_size;
};

TEST(EncodedStreams, ProgramStreamHeaders) {
    REQUIRE_ENCODED_STREAMS(s);
    using S = analysis_test::EncodedStreams;
    // The P-STD bounds that the test multiplexer writes: video 230 x 1024 bytes, audio
    // 32 x 128 bytes; mux rates 10,080,000 and 1,411,200 bit/s.
    const MuxCase cases[] = {
        {"program stream", &S::vob, 10080000, 1, 230, 0, 32},
        {"system stream", &S::mpg, 1411200, 1, 230, 0, 32},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ProgramStreamInfo ps;
        // The parentheses are required, because the call to c_str() would otherwise bind to
        // c.file.
        ASSERT_EQ(zent_GetMPEGProgramStreamInfo((s.*c.file).c_str(), &ps), 0);
        EXPECT_GT(ps.muxRate, 1000000);
        EXPECT_EQ(ps.muxRate, c.mux_rate);
        // One value comes from the system header and the other from the pack header; these
        // multiplexes write the same rate in both.
        EXPECT_EQ(ps.rateBound, ps.muxRate);
        EXPECT_EQ(ps.videoBound, 1);
        EXPECT_EQ(ps.audioBound, 1);
        EXPECT_EQ(ps.videoStreamId, 0xE0);
        EXPECT_EQ(ps.audioStreamId, 0xC0);
        EXPECT_EQ(ps.videoBufferBoundScale, c.video_scale);
        EXPECT_EQ(ps.videoBufferSizeBound, c.video_size);
        EXPECT_EQ(ps.audioBufferBoundScale, c.audio_scale);
        EXPECT_EQ(ps.audioBufferSizeBound, c.audio_size);
        for (int32_t r : ps.reserved) EXPECT_EQ(r, 0);
    }
    // Elementary streams are no program streams.
    for (const std::string *path : {&s.m1v, &s.m2v}) {
        ProgramStreamInfo ps;
        EXPECT_EQ(zent_GetMPEGProgramStreamInfo(path->c_str(), &ps), 1);
        // ps was not initialised, so a 0 here shows that the call clears the record even when it
        // refuses the file.
        EXPECT_EQ(ps.muxRate, 0);
    }
}

// The test multiplexes are sound: an independent demultiplexer and decoder read both
// streams of each whole, with the formats they were made with.
TEST(EncodedStreams, MultiplexesReadInAnIndependentDemultiplexer) {
    REQUIRE_ENCODED_STREAMS(s);
    for (const char *program : {"ffprobe", "ffmpeg"}) {
        if (!pelorix_test::have_program(program)) {
            // A missing tool is a failure under CI, where a skip could go unnoticed, and a skip
            // elsewhere. Both macros return from the test.
            if (pelorix_test::running_under_ci()) FAIL() << program << " is missing";
            GTEST_SKIP() << program << " not installed";
        }
    }
    struct Case {
        const char *name;
        const std::string *file;
        // Lines of the form key=value as ffprobe prints them, first for the video and then for the
        // audio stream. The order is not checked.
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"program stream", &s.vob,
         {"codec_name=mpeg2video", "width=720", "height=576", "codec_name=mp2", "sample_rate=48000",
          "bit_rate=192000"}},
        {"system stream", &s.mpg,
         {"codec_name=mpeg1video", "width=352", "height=288", "codec_name=mp2", "sample_rate=44100",
          "bit_rate=128000"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        ASSERT_EQ(pelorix_test::run_program({"ffprobe", "-v", "error", "-show_streams", *c.file}, "", &out), 0)
            << out;
        // The newline fixes the end of the value, so width=720 is not satisfied by width=7200.
        for (const std::string &e : c.expected) EXPECT_NE(out.find(e + "\n"), std::string::npos) << e << "\n" << out;
        std::string log;
        // The null output decodes everything and stores nothing, -xerror turns a decoding error
        // into a failing exit status, and -nostdin keeps ffmpeg from waiting for input.
        EXPECT_EQ(pelorix_test::run_program({"ffmpeg", "-nostdin", "-v", "error", "-xerror", "-i", *c.file, "-f",
                                             "null", "-"},
                                            "", &log),
                  0)
            << log;
        // A message at error level fails the test even when the exit status is 0.
        EXPECT_EQ(log, "");
    }
}

}  // namespace
