// The analysers on streams made by an independent encoder and multiplexer (ffmpeg),
// checked against the parameters the streams were made with.
#include <gtest/gtest.h>

#include <cstring>

#include "analysis_test_util.h"
#include "pelorix/analysis.h"

namespace {

// Applies the analysers to streams that ffmpeg made, so that agreement does not depend on the
// project's own encoder. One table drives the video headers, the stream kind and the reported
// rate; the other drives the system header fields. For multiplexes, two separate queries must
// report the same mux rate. Elementary streams must be refused by the program stream query.
struct VideoCase {
    const char *name;
    std::string analysis_test::FfmpegStreams::*file;
    // The aspect is the raw 4-bit code from the header, and frame_rate is in thousandths, so code
    // 3 is 25000. A bit_rate of -1 marks a row whose header rate is not compared.
    int32_t width, height, aspect, frame_rate_code, frame_rate, bit_rate;
    bool mpeg2;
    int32_t profile_level, chroma_format, progressive;
    // Values 1 and 2 are bare MPEG-1 and MPEG-2 video; 3 and 4 are the same inside a multiplex.
    int32_t kind;
};

TEST(FfmpegStreams, SequenceHeadersAndKinds) {
    REQUIRE_FFMPEG_STREAMS(s);
    using S = analysis_test::FfmpegStreams;
    const VideoCase cases[] = {
        {"MPEG-1 video", &S::m1v, 352, 288, 1, 3, 25000, 1151200, false, 0, 0, 0, 1},
        {"MPEG-2 video 4:2:0", &S::m2v, 352, 288, 2, 3, 25000, 4000000, true, 0x48, 1, 1, 2},
        {"MPEG-2 video 4:2:2 interlaced", &S::m2v_422, 720, 576, 3, 3, 25000, 6000000, true, 0x85, 2, 0, 2},
        {"program stream, MPEG-2 video", &S::vob, 720, 576, 2, 3, 25000, 6000000, true, 0x48, 1, 1, 4},
        {"system stream, MPEG-1 video", &S::mpg, 352, 288, 1, 3, 25000, -1, false, 0, 0, 0, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string &path = s.*c.file;
        SequenceHeaderParams h;
        SequenceExtensionParams e;
        // Gives the MPEG-1 rows a known pattern to find unchanged; the MPEG-2 rows expect it to be
        // overwritten.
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
        // Only the sign is checked, as the table holds no buffer size for these streams.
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
        EXPECT_EQ(info.chromaHeight, c.height / 2);
        EXPECT_EQ(info.frameCount, 1);
        EXPECT_EQ(info.frameRate, 25000);
        // The table's bit_rate describes the video, so it can be compared with the reported rate
        // only when there is no multiplex around it.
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
    std::string analysis_test::FfmpegStreams::*file;
    // There is no mux rate column here, unlike the table for our own multiplexer. The test asks
    // only for more than 1,000,000 bit/s and for agreement with the rate bound.
    int32_t video_scale, video_size, audio_scale, audio_size;
};

TEST(FfmpegStreams, ProgramStreamHeaders) {
    REQUIRE_FFMPEG_STREAMS(s);
    using S = analysis_test::FfmpegStreams;
    // The P-STD bounds that the multiplexer writes: video 230 x 1024 bytes, audio
    // 32 x 128 bytes.
    const MuxCase cases[] = {
        {"program stream", &S::vob, 1, 230, 0, 32},
        {"system stream", &S::mpg, 1, 230, 0, 32},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ProgramStreamInfo ps;
        // A result of 0 is required before the fields are read, because ps starts uninitialised.
        ASSERT_EQ(zent_GetMPEGProgramStreamInfo((s.*c.file).c_str(), &ps), 0);
        EXPECT_GT(ps.muxRate, 1000000);
        EXPECT_EQ(ps.rateBound, ps.muxRate);
        EXPECT_EQ(ps.videoBound, 1);
        EXPECT_EQ(ps.audioBound, 1);
        EXPECT_EQ(ps.videoStreamId, 0xE0);
        // 0xC0 and 0xE0 are the first ids of the audio and video ranges, as expected for one
        // stream of each.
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
        // The refused call must still have set the field, since nothing here initialises it.
        EXPECT_EQ(ps.muxRate, 0);
    }
}

}  // namespace
