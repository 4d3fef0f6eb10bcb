// P and B pictures through the whole pipeline, with a zero-motion prediction
// standing in for the motion subsystems (every macroblock predicted from the same
// place of the forward reference: motion type 0 in P pictures, forward frame
// prediction with a zero vector in B pictures): inter coding, skipped macroblocks,
// intra macroblocks in P pictures, coding order, open GOPs and scene cuts, checked
// by decoders.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/encoder_context.h"
#include "records/internals.h"
#include "encoder/pipeline.h"
#include "foundation/frame.h"
#include "support/decoders.h"
#include "support/stream_checker.h"
#include "support/test_host.h"
#include "transform/transform.h"

using namespace pelorix_test;

namespace {

bool is_b_picture(const EncoderContext* ctx) { return ctx->sequence->picture_header->picture_coding_type == 3; }

// The macroblock at the same place of ref as prediction and reconstruction, with a
// zero vector: motion type 0 in P pictures, forward prediction (6) in B pictures.
void predict_in_place(EncoderContext* ctx, Frame* ref, int32_t address, int32_t width, int16_t** prediction) {
    qveInternals* in = ctx->internals;
    ASSERT_NE(ref, nullptr);
    int16_t* planes[3] = {ref->y, ref->u, ref->v};
    fetch_macroblock_func(prediction, planes, address, width);
    Frame* rec = in->current_recon;
    int16_t* rp[3] = {rec->y, rec->u, rec->v};
    put_macroblock(rp, prediction, address, width, ctx->chroma_mode);
    in->macroblock_motion_types[address] = is_b_picture(ctx) ? 6 : 0;
    std::memset(in->macroblock_vectors + size_t(address) * 8, 0, 8 * sizeof(int16_t));
}

void zero_motion_frame(EncoderContext* ctx, int32_t, int16_t*, int32_t address, int32_t* cost, int32_t width, int32_t,
                       int16_t** prediction) {
    predict_in_place(ctx, ctx->internals->forward_reference, address, width, prediction);
    if (::testing::Test::HasFatalFailure()) return;
    *cost = 0;
}

// Field pictures: the same place of the forward reference field of the same parity.
// P macroblocks get motion type 0 with field selects of the other parity, which
// nothing may use (a zero-vector macroblock predicts from its own parity); B
// macroblocks forward field prediction from their own parity.
void zero_motion_field(EncoderContext* ctx, int32_t, int32_t, int16_t*, int32_t address, int32_t* cost, int32_t width,
                       int32_t, int16_t** prediction) {
    qveInternals* in = ctx->internals;
    const int32_t structure = ctx->sequence->picture_coding_extension->picture_structure;
    Frame* ref = structure == 1 ? in->forward_reference : in->forward_reference_bottom;
    predict_in_place(ctx, ref, address, width, prediction);
    if (::testing::Test::HasFatalFailure()) return;
    const bool b_picture = is_b_picture(ctx);
    const int16_t own = int16_t(structure - 1);
    in->macroblock_field_selects[size_t(address) * 2] = b_picture ? own : int16_t(1 - own);
    in->macroblock_field_selects[size_t(address) * 2 + 1] = b_picture ? own : int16_t(1 - own);
    *cost = 0;
}

class PredictedPictures : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = motion_services;
        motion_services.compensate_frame = zero_motion_frame;
        motion_services.compensate_field = zero_motion_field;
    }
    void TearDown() override { motion_services = saved_; }
    MotionServices saved_{};
};

std::vector<int> types_of(const StreamCheckResult& chk) {
    std::vector<int> t;
    for (const CheckedPicture& p : chk.pictures) t.push_back(p.picture_coding_type);
    return t;
}

struct Decoded {
    std::vector<Picture8> ffmpeg, mpeg2dec;
};

Decoded decode_both(const HostSettings& s, const HostRun& run) {
    Decoded d;
    DecodeResult ff = decode_with_ffmpeg(run.stream, s.width, s.height, s.chroma_format);
    EXPECT_EQ(ff.exit_code, 0) << ff.log;
    EXPECT_EQ(int(ff.pictures.size()), s.pictures) << ff.log;
    DecodeResult m2 = decode_with_mpeg2dec(run.stream, s.width, s.height, s.chroma_format);
    EXPECT_EQ(m2.exit_code, 0) << m2.log;
    EXPECT_EQ(int(m2.pictures.size()), s.pictures) << m2.log;
    d.ffmpeg = ff.pictures;
    d.mpeg2dec = m2.pictures;
    return d;
}

TEST_F(PredictedPictures, PPicturesDecodeToTheReconstruction) {
    if (!decoders_available()) GTEST_SKIP();
    for (int mpeg : {1, 2}) {
        for (int q : {12, 4}) {
            HostSettings s;
            s.mpeg_version = mpeg;
            s.pictures = 6;
            s.N = 4;
            s.M = 1;
            s.fixed_quant = q;
            SCOPED_TRACE(describe(s));
            HostRun run = encode_with_host(s);
            ASSERT_EQ(run.result, 0);
            StreamCheckResult chk = check_stream(run.stream);
            EXPECT_TRUE(chk.ok()) << chk.report();
            EXPECT_EQ(types_of(chk), (std::vector<int>{1, 2, 2, 2, 1, 2}));
            ASSERT_EQ(int(run.recon.size()), s.pictures);
            Decoded d = decode_both(s, run);
            for (size_t k = 0; k < d.ffmpeg.size() && k < run.recon.size(); ++k) {
                EXPECT_GE(psnr(d.ffmpeg[k], run.recon[k]), 45.0) << "ffmpeg picture " << k;
                EXPECT_GE(psnr(d.mpeg2dec[k], run.recon[k]), 45.0) << "mpeg2dec picture " << k;
                EXPECT_GT(psnr(d.ffmpeg[k], run.source[k]), 28.0) << "picture " << k;
            }
        }
    }
}

TEST_F(PredictedPictures, BPicturesInCodingOrderAndOpenGops) {
    if (!decoders_available()) GTEST_SKIP();
    for (int mpeg : {1, 2}) {
        HostSettings s;
        s.mpeg_version = mpeg;
        s.pictures = 10;
        s.N = 6;
        s.M = 3;
        s.fixed_quant = 6;
        SCOPED_TRACE(describe(s));
        HostRun run = encode_with_host(s);
        ASSERT_EQ(run.result, 0);
        StreamCheckResult chk = check_stream(run.stream);
        EXPECT_TRUE(chk.ok()) << chk.report();
        // First GOP I0 P3 B1 B2, then an open GOP I2 B0 B1 P5 B3 B4 (display order in the GOP).
        EXPECT_EQ(types_of(chk), (std::vector<int>{1, 2, 3, 3, 1, 3, 3, 2, 3, 3}));
        std::vector<int> tr;
        for (const CheckedPicture& p : chk.pictures) tr.push_back(p.temporal_reference);
        EXPECT_EQ(tr, (std::vector<int>{0, 3, 1, 2, 2, 0, 1, 5, 3, 4}));
        ASSERT_EQ(chk.gops.size(), 2u);
        EXPECT_EQ(chk.gops[0].closed_gop, 1);
        EXPECT_EQ(chk.gops[1].closed_gop, 0);
        ASSERT_EQ(int(run.recon.size()), s.pictures);
        Decoded d = decode_both(s, run);
        for (size_t k = 0; k < d.ffmpeg.size() && k < run.recon.size(); ++k) {
            EXPECT_GE(psnr(d.ffmpeg[k], run.recon[k]), 45.0) << "ffmpeg picture " << k;
            EXPECT_GE(psnr(d.mpeg2dec[k], run.recon[k]), 45.0) << "mpeg2dec picture " << k;
        }
    }
}

TEST_F(PredictedPictures, FieldPicturesPredictFromTheirOwnParity) {
    if (!decoders_available()) GTEST_SKIP();
    struct Case {
        int pictures, N, M;
        bool still;              // nothing moves: P macroblocks without coded blocks
        std::vector<int> types;  // per field
    } cases[] = {
        {4, 4, 1, false, {1, 1, 2, 2, 2, 2, 2, 2}},
        {4, 4, 2, false, {1, 1, 2, 2, 3, 3, 1, 1}},
        {3, 3, 1, true, {1, 1, 2, 2, 2, 2}},
    };
    for (const Case& c : cases) {
        HostSettings s;
        s.field_pictures = true;
        s.pictures = c.pictures;
        s.N = c.N;
        s.M = c.M;
        s.fixed_quant = c.still ? 24 : 6;  // the still case: coding error below the quantiser
        s.still = c.still;
        s.comb = c.still;  // fields unlike each other: a wrong field select shows
        SCOPED_TRACE(describe(s) + (c.still ? " still" : ""));
        HostRun run = encode_with_host(s);
        ASSERT_EQ(run.result, 0);
        StreamCheckResult chk = check_stream(run.stream);
        EXPECT_TRUE(chk.ok()) << chk.report();
        EXPECT_EQ(types_of(chk), c.types);
        DecodeResult ff = decode_with_ffmpeg(run.stream, s.width, s.height, 420, FfmpegChecks::kFieldPairs);
        EXPECT_EQ(ff.exit_code, 0) << ff.log;
        ASSERT_EQ(int(ff.pictures.size()), s.pictures) << ff.log;
        DecodeResult m2 = decode_with_mpeg2dec(run.stream, s.width, s.height, 420);
        ASSERT_EQ(int(m2.pictures.size()), s.pictures) << m2.log;
        ASSERT_EQ(int(run.recon.size()), s.pictures);
        for (int k = 0; k < s.pictures; ++k) {
            EXPECT_GE(psnr(ff.pictures[k], run.recon[k]), 45.0) << "ffmpeg picture " << k;
            EXPECT_GE(psnr(m2.pictures[k], run.recon[k]), 45.0) << "mpeg2dec picture " << k;
        }
    }
}

// The transform without reconstruction flags every inter block as coded; a block
// without a level must still not be written (its first code would be read as a
// coefficient). It codes the B pictures of a run whose reconstruction no one watches.
TEST_F(PredictedPictures, EmptyInterBlocksAreNotWritten) {
    if (!decoders_available()) GTEST_SKIP();
    for (int M : {1, 2}) {
        HostSettings s;
        s.pictures = M == 1 ? 4 : 7;
        s.N = M == 1 ? 4 : 8;
        s.M = M;
        s.fixed_quant = 10;
        s.speed_flags = 1 | 0x1000;
        s.watch_reconstruction = M == 1;
        SCOPED_TRACE(describe(s));
        HostRun run = encode_with_host(s);
        ASSERT_EQ(run.result, 0);
        StreamCheckResult chk = check_stream(run.stream);
        EXPECT_TRUE(chk.ok()) << chk.report();
        Decoded d = decode_both(s, run);
        for (size_t k = 0; k < d.ffmpeg.size(); ++k) {
            EXPECT_GE(psnr(d.ffmpeg[k], d.mpeg2dec[k]), 45.0) << "both decoders read the same stream";
            EXPECT_GT(psnr(d.ffmpeg[k], run.source[k]), 25.0);
        }
    }
}

TEST_F(PredictedPictures, SceneCutStartsANewGopWithAnIPicture) {
    if (!decoders_available()) GTEST_SKIP();
    for (bool gop_by_gop : {false, true}) {
        HostSettings s;
        s.pictures = 6;
        s.N = 6;
        s.M = 1;
        s.cut_at = 3;
        s.scene_cut_detection = 3;
        s.gop_by_gop = gop_by_gop;
        SCOPED_TRACE(describe(s));
        HostRun run = encode_with_host(s);
        ASSERT_EQ(run.result, 0);
        EXPECT_EQ(run.scene_cuts, 1);
        EXPECT_TRUE(run.has_message("scene cut at picture"));
        EXPECT_TRUE(run.has_message("Detected Scene Cuts: 1"));
        if (gop_by_gop) {
            EXPECT_EQ(run.gop_calls, 2) << "the host calls once more for the pictures after the cut";
        }
        StreamCheckResult chk = check_stream(run.stream);
        EXPECT_TRUE(chk.ok()) << chk.report();
        EXPECT_EQ(types_of(chk), (std::vector<int>{1, 2, 2, 1, 2, 2}));
        ASSERT_EQ(chk.gops.size(), 2u) << "the pictures after the cut get a GOP of their own";
        EXPECT_EQ(chk.gops[1].first_picture, 3);
        Decoded d = decode_both(s, run);
        ASSERT_EQ(int(run.recon.size()), s.pictures);
        for (size_t k = 0; k < d.mpeg2dec.size(); ++k) EXPECT_GE(psnr(d.mpeg2dec[k], run.recon[k]), 45.0) << k;
    }
}

TEST_F(PredictedPictures, NoCutWithoutSceneCutDetection) {
    HostSettings s;
    s.pictures = 6;
    s.N = 6;
    s.M = 1;
    s.cut_at = 3;
    s.scene_cut_detection = 1;
    HostRun run = encode_with_host(s);
    ASSERT_EQ(run.result, 0);
    EXPECT_EQ(run.scene_cuts, 0);
    StreamCheckResult chk = check_stream(run.stream);
    EXPECT_EQ(types_of(chk), (std::vector<int>{1, 2, 2, 2, 2, 2}));
}

// The last GOP holds the pictures that are left and starts with an I picture, also
// when the context does not cap the GOP to the pictures left.
TEST_F(PredictedPictures, ShortLastGopStartsWithAnIPicture) {
    if (!decoders_available()) GTEST_SKIP();
    struct Case {
        int pictures, N, M, compatibility;
        std::vector<int> types;
    } cases[] = {
        {5, 4, 1, 255, {1, 2, 2, 2, 1}},
        {5, 4, 1, 255 & ~16, {1, 2, 2, 2, 1}},
        // One picture left after the first GOP (I0 P2 B1): the I picture of a later GOP
        // would be displayed after it, beyond the input.
        {4, 4, 2, 255 & ~16, {1, 2, 3, 1}},
        {4, 4, 2, 255, {1, 2, 3, 1}},
    };
    for (const Case& c : cases) {
        HostSettings s;
        s.pictures = c.pictures;
        s.N = c.N;
        s.M = c.M;
        s.compatibility_mode = c.compatibility;
        SCOPED_TRACE(describe(s) + " compatibility " + std::to_string(c.compatibility));
        HostRun run = encode_with_host(s);
        ASSERT_EQ(run.result, 0);
        StreamCheckResult chk = check_stream(run.stream);
        EXPECT_TRUE(chk.ok()) << chk.report();
        EXPECT_EQ(types_of(chk), c.types);
        Decoded d = decode_both(s, run);
        ASSERT_EQ(int(run.recon.size()), s.pictures);
        for (size_t k = 0; k < d.mpeg2dec.size(); ++k) EXPECT_GE(psnr(d.mpeg2dec[k], run.recon[k]), 45.0) << k;
    }
}

}  // namespace
