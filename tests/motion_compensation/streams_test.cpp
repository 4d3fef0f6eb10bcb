// P and B pictures coded with the motion compensation through the whole pipeline:
// the streams pass the stream checker, decode with both decoders to exactly the
// pictures coded and to the encoder's own reconstruction, and cost fewer bits than
// intra-only coding at the same quantiser.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "encoder/pipeline.h"
#include "motion/compensation/field_compensation.h"
#include "motion/compensation/frame_compensation.h"
#include "support/decoders.h"
#include "support/motion_fixture.h"
#include "support/stream_checker.h"
#include "support/test_host.h"

using namespace pelorix_test;

namespace {

class CompensatedStreams : public MotionTest<false> {};

struct Case {
    const char* name;
    int mpeg;
    int M, N, pictures;
    bool interlaced, fields;
    int chroma;
    double max_ratio;  // stream size at most this part of intra-only coding
    std::vector<int> modes_used;  // frame-picture (or field-picture) modes that must occur
    int cpu_mode = 4;             // 0: progressive pictures take the full path
};

void check_run(const Case& c, const HostSettings& s, const HostRun& run) {
    ASSERT_EQ(run.result, 0);
    StreamCheckResult chk = check_stream(run.stream);
    EXPECT_TRUE(chk.ok()) << chk.report();
    ASSERT_EQ(int(run.recon.size()), s.pictures);
    DecodeResult ff = decode_with_ffmpeg(run.stream, s.width, s.height, s.chroma_format,
                                         c.fields ? FfmpegChecks::kFieldPairs : FfmpegChecks::kStrict);
    EXPECT_EQ(ff.exit_code, 0) << ff.log;
    ASSERT_EQ(int(ff.pictures.size()), s.pictures) << ff.log;
    DecodeResult m2 = decode_with_mpeg2dec(run.stream, s.width, s.height, s.chroma_format);
    EXPECT_EQ(m2.exit_code, 0) << m2.log;
    ASSERT_EQ(int(m2.pictures.size()), s.pictures) << m2.log;
    for (int k = 0; k < s.pictures; ++k) {
        EXPECT_GE(psnr(ff.pictures[size_t(k)], run.recon[size_t(k)]), 50.0) << "ffmpeg picture " << k;
        EXPECT_GE(psnr(m2.pictures[size_t(k)], run.recon[size_t(k)]), 50.0) << "mpeg2dec picture " << k;
        EXPECT_GT(psnr(ff.pictures[size_t(k)], run.source[size_t(k)]), 30.0) << "picture " << k;
    }
}

TEST_F(CompensatedStreams, DecodeToTheReconstructionAndBeatIntraCoding) {
    if (!decoders_available()) GTEST_SKIP();
    const Case cases[] = {
        // The host's pictures move in several directions at once (texture, pattern
        // and a rectangle each their own way), so B pictures gain less than P.
        {"P progressive", 2, 1, 6, 6, false, false, 420, 0.75, {MC_FRAME}},
        {"P and B progressive", 2, 3, 9, 9, false, false, 420, 0.9, {MC_FRAME, MC_BACKWARD_FRAME, MC_FORWARD_FRAME}},
        {"MPEG-1 P and B", 1, 3, 9, 9, false, false, 420, 0.9, {MC_FRAME, MC_BACKWARD_FRAME, MC_FORWARD_FRAME}},
        {"P interlaced frames (field and dual prime)", 2, 1, 6, 6, true, false, 420, 0.75,
         {MC_NONE, MC_FIELD, MC_FRAME, MC_DUAL_PRIME}},
        {"P and B interlaced frames", 2, 3, 9, 9, true, false, 420, 0.9,
         {MC_FIELD, MC_FRAME, MC_BACKWARD_FIELD, MC_FORWARD_FIELD, MC_FORWARD_FRAME}},
        {"P and B 4:2:2", 2, 3, 6, 6, false, false, 422, 0.9, {MC_FRAME, MC_BACKWARD_FRAME, MC_FORWARD_FRAME}},
        {"P and B progressive, plain CPU mode", 2, 3, 6, 6, false, false, 420, 0.95,
         {MC_FRAME, MC_BACKWARD_FRAME, MC_FORWARD_FRAME}, 0},
        // Field pictures: 0 zero vector, 1 16 x 8, 2 field, 3 / 4 backward, 5 / 6 forward.
        {"P and B field pictures", 2, 2, 6, 6, false, true, 420, 0.9, {2, 4, 6}},
        {"P field pictures", 2, 1, 4, 4, false, true, 420, 0.9, {1, 2, 7}},
    };
    for (const Case& c : cases) {
        HostSettings s;
        s.mpeg_version = c.mpeg;
        s.M = c.M;
        s.N = c.N;
        s.pictures = c.pictures;
        s.interlaced = c.interlaced;
        s.field_pictures = c.fields;
        s.chroma_format = c.chroma;
        s.fixed_quant = 6;
        s.cpu_mode = c.cpu_mode;
        s.width = 176;
        s.height = 144;
        SCOPED_TRACE(std::string(c.name) + ": " + describe(s));
        const uint64_t* counts = c.fields ? field_mode_counts : frame_mode_counts;
        uint64_t before[8];
        std::copy(counts, counts + 8, before);
        HostRun run = encode_with_host(s);
        check_run(c, s, run);
        std::string modes;
        for (int m = 0; m < 8; ++m) modes += " " + std::to_string(counts[m] - before[m]);
        for (int m : c.modes_used) EXPECT_GT(counts[m], before[m]) << "mode " << m << ":" << modes;
        HostSettings intra = s;
        intra.M = 1;
        intra.N = 1;
        HostRun i_only = encode_with_host(intra);
        ASSERT_EQ(i_only.result, 0);
        EXPECT_LT(double(run.stream.size()), c.max_ratio * double(i_only.stream.size()))
            << "predicted " << run.stream.size() << " bytes, intra " << i_only.stream.size();
        RecordProperty(c.name, std::to_string(run.stream.size()) + "/" + std::to_string(i_only.stream.size()));
    }
}

}  // namespace
