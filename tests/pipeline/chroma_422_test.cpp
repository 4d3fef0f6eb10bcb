// 4:2:2 streams with P and B pictures, coded with the library's motion estimation
// and compensation: whatever chroma_mode the host leaves or asks for, the encoder's
// source, reconstruction and references keep full 4:2:2 chroma, so both decoders
// read every picture (chroma included) as the encoder reconstructed it.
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

class Chroma422 : public MotionTest<> {};

struct Case {
    const char* name;
    int width, height;
    int chroma_mode;  // the context's value before the run (0: left to the encoder)
    bool source_420;  // the host delivers 4:2:0 pictures (chroma lines repeated when read)
    int N, M, pictures;
    bool interlaced, fields, gop_by_gop;
};

void run_case(const Case& c, int chroma_format) {
    HostSettings s;
    s.chroma_format = chroma_format;
    s.chroma_mode = c.chroma_mode;
    s.source_420 = c.source_420;
    s.width = c.width;
    s.height = c.height;
    s.N = c.N;
    s.M = c.M;
    s.pictures = c.pictures;
    s.interlaced = c.interlaced;
    s.field_pictures = c.fields;
    s.gop_by_gop = c.gop_by_gop;
    s.fixed_quant = 6;
    SCOPED_TRACE(std::string(c.name) + ": " + describe(s));
    HostRun run = encode_with_host(s);
    ASSERT_EQ(run.result, 0);
    StreamCheckResult chk = check_stream(run.stream);
    EXPECT_TRUE(chk.ok()) << chk.report();
    ASSERT_FALSE(chk.sequences.empty());
    EXPECT_EQ(chk.sequences[0].chroma_format, chroma_format == 422 ? 2 : 1);
    bool predicted = false;
    for (const CheckedPicture& p : chk.pictures) predicted |= p.picture_coding_type != 1;
    EXPECT_TRUE(predicted) << "the stream holds P or B pictures";
    ASSERT_EQ(int(run.recon.size()), s.pictures);
    DecodeResult ff = decode_with_ffmpeg(run.stream, s.width, s.height, chroma_format,
                                         c.fields ? FfmpegChecks::kFieldPairs : FfmpegChecks::kStrict);
    EXPECT_EQ(ff.exit_code, 0) << ff.log;
    ASSERT_EQ(int(ff.pictures.size()), s.pictures) << ff.log;
    DecodeResult m2 = decode_with_mpeg2dec(run.stream, s.width, s.height, chroma_format);
    EXPECT_EQ(m2.exit_code, 0) << m2.log;
    ASSERT_EQ(int(m2.pictures.size()), s.pictures) << m2.log;
    for (int k = 0; k < s.pictures; ++k) {
        const size_t i = size_t(k);
        EXPECT_GE(psnr(ff.pictures[i], run.recon[i]), 50.0) << "ffmpeg picture " << k;
        EXPECT_GE(psnr_chroma(ff.pictures[i], run.recon[i]), 50.0) << "ffmpeg chroma of picture " << k;
        EXPECT_GE(psnr(m2.pictures[i], run.recon[i]), 50.0) << "mpeg2dec picture " << k;
        EXPECT_GE(psnr_chroma(m2.pictures[i], run.recon[i]), 50.0) << "mpeg2dec chroma of picture " << k;
        if (c.source_420) {
            EXPECT_GT(psnr_luma(ff.pictures[i], run.source[i]), 30.0) << "picture " << k;
        } else {
            // Full vertical chroma resolution: the source's chroma comes through.
            EXPECT_GT(psnr_chroma(ff.pictures[i], run.source[i]), 34.0) << "chroma of picture " << k;
            EXPECT_GT(psnr(ff.pictures[i], run.source[i]), 30.0) << "picture " << k;
        }
    }
}

TEST_F(Chroma422, PredictedPicturesDecodeToTheReconstruction) {
    if (!decoders_available()) GTEST_SKIP();
    const Case cases[] = {
        {"SD, chroma mode left to the encoder", 720, 576, 0, false, 6, 3, 6, false, false, false},
        {"SD, 4:2:0 fetch asked for", 720, 576, 1, false, 6, 3, 6, false, false, false},
        {"SD, 4:2:2 planes", 720, 576, 2, false, 6, 3, 6, false, false, false},
        {"GOP by GOP", 352, 288, 0, false, 4, 2, 6, false, false, true},
        {"interlaced frames", 352, 288, 0, false, 6, 3, 6, true, false, false},
        {"interlaced frames, 4:2:2 planes", 352, 288, 2, false, 6, 1, 6, true, false, false},
        {"field pictures", 352, 288, 0, false, 4, 2, 4, false, true, false},
        {"field pictures, GOP by GOP", 352, 288, 2, false, 4, 2, 4, false, true, true},
        {"4:2:0 pictures", 352, 288, 0, true, 6, 3, 6, false, false, false},
        {"4:2:0 pictures, GOP by GOP", 352, 288, 0, true, 4, 2, 6, false, false, true},
        {"4:2:0 interlaced frames", 352, 288, 0, true, 6, 3, 6, true, false, false},
        {"4:2:0 field pictures", 352, 288, 0, true, 4, 2, 4, false, true, false},
    };
    for (const Case& c : cases) run_case(c, 422);
}

// Field DCT in a predicted macroblock: when only some field blocks of a pair carry
// coefficients, the frame blocks rebuilt from them take every field block's residual.
TEST_F(Chroma422, PartlyCodedFieldDctMacroblocksIn420) {
    if (!decoders_available()) GTEST_SKIP();
    const Case cases[] = {
        {"interlaced P", 352, 288, 0, false, 6, 1, 6, true, false, false},
        {"interlaced P and B", 352, 288, 0, false, 6, 3, 6, true, false, false},
    };
    for (const Case& c : cases) run_case(c, 420);
}

}  // namespace
