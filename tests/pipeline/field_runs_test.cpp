// GOP-by-GOP runs of interlaced frames coded as field pictures, driven through
// qve_EncodeGop by the test host with the library's motion estimation and
// compensation: the frame store counts fields as the GOP loop does, every GOP comes
// out whole, and both decoders read each frame (fields in their places) as the
// encoder reconstructed it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/encoder_context.h"
#include "foundation/memory.h"
#include "encoder/pipeline.h"
#include "motion/compensation/frame_compensation.h"
#include "motion/estimation/fast_estimator.h"
#include "support/decoders.h"
#include "support/motion_fixture.h"
#include "support/stream_checker.h"
#include "support/test_host.h"

using namespace pelorix_test;

namespace {

class GopByGopFields : public MotionTest<> {};

TEST_F(GopByGopFields, EveryGopDecodesToTheReconstruction) {
    if (!decoders_available()) GTEST_SKIP();
    struct Case {
        int chroma, N, M, pictures, gops;
    } cases[] = {
        {420, 3, 1, 6, 2},
        {420, 4, 2, 8, 3},  // the first GOP holds N - M + 1 frames
        {420, 1, 1, 3, 3},  // I field pairs only
        {422, 4, 2, 5, 2},  // a short last GOP
    };
    for (const Case& c : cases) {
        HostSettings s;
        s.gop_by_gop = true;
        s.field_pictures = true;
        s.comb = true;  // the fields differ: a field coded in the other's place shows
        s.chroma_format = c.chroma;
        s.N = c.N;
        s.M = c.M;
        s.pictures = c.pictures;
        s.fixed_quant = 6;
        SCOPED_TRACE(describe(s));
        HostRun run = encode_with_host(s);
        ASSERT_EQ(run.result, 0);
        EXPECT_EQ(run.gop_calls, c.gops);
        StreamCheckResult chk = check_stream(run.stream);
        EXPECT_TRUE(chk.ok()) << chk.report();
        EXPECT_EQ(int(chk.pictures.size()), 2 * c.pictures) << "two field pictures per frame";
        EXPECT_EQ(int(chk.gops.size()), c.gops);
        ASSERT_EQ(int(run.recon.size()), s.pictures);
        DecodeResult ff = decode_with_ffmpeg(run.stream, s.width, s.height, c.chroma, FfmpegChecks::kFieldPairs);
        EXPECT_EQ(ff.exit_code, 0) << ff.log;
        ASSERT_EQ(int(ff.pictures.size()), s.pictures) << ff.log;
        DecodeResult m2 = decode_with_mpeg2dec(run.stream, s.width, s.height, c.chroma);
        EXPECT_EQ(m2.exit_code, 0) << m2.log;
        ASSERT_EQ(int(m2.pictures.size()), s.pictures) << m2.log;
        for (int k = 0; k < s.pictures; ++k) {
            const size_t i = size_t(k);
            EXPECT_GE(psnr(ff.pictures[i], run.recon[i]), 50.0) << "ffmpeg picture " << k;
            EXPECT_GE(psnr(m2.pictures[i], run.recon[i]), 50.0) << "mpeg2dec picture " << k;
            EXPECT_GT(psnr(ff.pictures[i], run.source[i]), 30.0) << "picture " << k;
        }
    }
}

}  // namespace

namespace {

// Field runs whose input ends before a GOP does: a first GOP lengthened by
// compatibility bit 0x100 beyond the run, and an input that ends inside a frame. No
// field is coded without its pair, no field is predicted from an unfinished anchor,
// and both decoders read every coded frame as the encoder reconstructed it.
class ShortFieldInput : public MotionTest<> {};

TEST_F(ShortFieldInput, EveryCodedFramePairsItsFields) {
    if (!decoders_available()) GTEST_SKIP();
    struct Case {
        int compatibility, N, M, pictures, source_fields, threads, coded;
    } cases[] = {
        {511, 2, 2, 2, -1, 2, 2},  // the first GOP asks for N + 1 frames, the run has 2
        {511, 2, 2, 2, -1, 1, 2},
        {255, 4, 2, 5, 7, 2, 3},   // the fourth frame has only its first field
        {255, 4, 2, 5, 9, 1, 4},   // the fifth frame has only its first field
    };
    for (const Case& c : cases) {
        HostSettings s;
        s.field_pictures = true;
        s.comb = true;
        s.woven = true;
        s.width = 64;
        s.height = 64;
        s.N = c.N;
        s.M = c.M;
        s.pictures = c.pictures;
        s.source_fields = c.source_fields;
        s.compatibility_mode = c.compatibility;
        s.fixed_quant = 5;
        const int threads = c.threads;
        s.configure = [threads](EncoderContext* ctx) { ctx->cpu_count = threads; };
        SCOPED_TRACE(describe(s) + " compatibility " + std::to_string(c.compatibility) + " fields " +
                     std::to_string(c.source_fields) + " threads " + std::to_string(c.threads));
        HostRun run = encode_with_host(s);
        // An input that ends early ends the run with a read failure, before the
        // sequence end code; mpeg2dec then holds back the frames it has not shown yet.
        const bool short_input = c.source_fields >= 0;
        StreamCheckOptions options;
        options.require_sequence_end = !short_input;
        StreamCheckResult chk = check_stream(run.stream, options);
        EXPECT_TRUE(chk.ok()) << chk.report();
        EXPECT_EQ(int(chk.pictures.size()), 2 * c.coded) << "two field pictures per frame";
        ASSERT_EQ(int(run.recon.size()), c.coded);
        DecodeResult ff = decode_with_ffmpeg(run.stream, s.width, s.height, 420, FfmpegChecks::kFieldPairs);
        EXPECT_EQ(ff.exit_code, 0) << ff.log;
        ASSERT_EQ(int(ff.pictures.size()), c.coded) << ff.log;
        DecodeResult m2 = decode_with_mpeg2dec(run.stream, s.width, s.height, 420);
        EXPECT_EQ(m2.exit_code, 0) << m2.log;
        if (short_input)
            ASSERT_GE(int(m2.pictures.size()), c.coded - 2) << m2.log;
        else
            ASSERT_EQ(int(m2.pictures.size()), c.coded) << m2.log;
        for (int k = 0; k < c.coded; ++k) {
            const size_t i = size_t(k);
            EXPECT_GE(psnr(ff.pictures[i], run.recon[i]), 50.0) << "ffmpeg picture " << k;
            if (i < m2.pictures.size()) {
                EXPECT_GE(psnr(m2.pictures[i], run.recon[i]), 50.0) << "mpeg2dec picture " << k;
            }
            EXPECT_GT(psnr(ff.pictures[i], run.source[i]), 30.0) << "picture " << k;
        }
        if (c.source_fields < 0) {
            EXPECT_EQ(run.finish_result, 0);
        }
    }
}

// Every block the library allocates comes filled with this byte, as memory a host's
// allocator hands out holds whatever it held before.
int g_fill_byte = 0;
void* filling_alloc(void*, uint32_t size, int32_t) {
    void* p = std::malloc(size ? size : 1);
    if (p) std::memset(p, g_fill_byte, size ? size : 1);
    return p;
}

// Field pictures of a height that is no multiple of 32: each field's last macroblock row
// reaches below the field's lines. Those lines are coded as black (as the lines below a
// frame are), never from what the memory held, so the stream is the same whatever the
// allocator's blocks held before.
TEST_F(GopByGopFields, LinesBelowAFieldAreCodedTheSameWhateverTheMemoryHeld) {
    struct Case {
        int width, height, chroma;
        bool bottom_first, gop_by_gop;
    } cases[] = {
        {352, 270, 420, false, false},  // 135 lines a field, 144 coded
        {360, 281, 420, false, false},  // odd: the top field has one line more
        {176, 137, 420, true, false},
        {352, 270, 422, false, false},
        {352, 270, 420, false, true},  // GOP by GOP: the store reads each field as a picture
        {176, 137, 422, true, true},
    };
    for (const Case& c : cases) {
        HostSettings s;
        s.field_pictures = true;
        s.width = c.width;
        s.height = c.height;
        s.chroma_format = c.chroma;
        s.bottom_first = c.bottom_first;
        s.gop_by_gop = c.gop_by_gop;
        s.own_lines_only = true;
        s.noise = 3;
        s.N = 6;
        s.M = 3;
        s.pictures = 5;
        s.fixed_quant = 5;
        SCOPED_TRACE(describe(s));
        std::vector<uint8_t> streams[3];
        int fills[3] = {0x00, 0x5A, 0xF3};
        for (int k = 0; k < 3; ++k) {
            g_fill_byte = fills[k];
            MemoryAllocCallback previous = set_alloc_callback(filling_alloc);
            HostRun run = encode_with_host(s);
            set_alloc_callback(previous);
            ASSERT_EQ(run.result, 0);
            ASSERT_FALSE(run.stream.empty());
            streams[k] = run.stream;
            if (k == 0 && decoders_available()) {
                DecodeResult ff = decode_with_ffmpeg(run.stream, s.width, s.height, c.chroma, FfmpegChecks::kFieldPairs);
                ASSERT_EQ(int(ff.pictures.size()), s.pictures) << ff.log;
                for (int p = 0; p < s.pictures; ++p)
                    EXPECT_GT(psnr(ff.pictures[size_t(p)], run.source[size_t(p)]), 30.0) << "picture " << p;
            }
        }
        EXPECT_TRUE(streams[0] == streams[1]) << "stream depends on the memory's earlier contents";
        EXPECT_TRUE(streams[0] == streams[2]) << "stream depends on the memory's earlier contents";
    }
}

}  // namespace
