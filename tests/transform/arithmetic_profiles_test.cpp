// Whole runs through the encoder in every CPU mode (arithmetic profile): the stream of a mode is
// the same with and without the accelerated forms, and it decodes with independent decoders to
// the encoder's own reconstruction.  P pictures take a zero-motion prediction so that the
// non-intra transform path runs whatever the motion subsystems do.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "config/encoder_context.h"
#include "records/internals.h"
#include "encoder/pipeline.h"
#include "foundation/cpu.h"
#include "foundation/frame.h"
#include "support/decoders.h"
#include "support/test_host.h"
#include "transform/transform.h"

using namespace pelorix_test;

namespace {

// Encodes a four-picture clip for each row of kProfiles and judges the bytes that come out. The
// fixture replaces two entries of the global motion_services table before each test and restores
// the table afterwards, so the encoder calls back into this code for its motion step. The frame
// callback copies the macroblock at the same address from the forward reference into both the
// prediction and the current reconstruction, then clears its motion type and eight vector values.
// One test encodes every profile under two SIMD limits, the other hands the stream to two
// decoders.
void zero_motion(EncoderContext *ctx, int32_t, int16_t *, int32_t address, int32_t *cost,
                 int32_t width, int32_t, int16_t **prediction) {
    qveInternals *in = ctx->internals;
    Frame *ref = in->forward_reference;
    ASSERT_NE(ref, nullptr);
    int16_t *planes[3] = {ref->y, ref->u, ref->v};
    fetch_macroblock_func(prediction, planes, address, width);
    Frame *rec = in->current_recon;
    int16_t *rp[3] = {rec->y, rec->u, rec->v};
    put_macroblock(rp, prediction, address, width, ctx->chroma_mode);
    in->macroblock_motion_types[address] = 0;
    std::memset(in->macroblock_vectors + size_t(address) * 8, 0, 8 * sizeof(int16_t));
    *cost = 0;
}

void no_fields(EncoderContext *, int32_t, int32_t, int16_t *, int32_t, int32_t *, int32_t, int32_t,
               int16_t **) {
    ADD_FAILURE() << "these runs code frame pictures only";
}

class ArithmeticProfiles : public ::testing::Test {
  protected:
    // The table is global, so it is saved whole before the two entries are replaced; TearDown puts
    // that copy back.
    void SetUp() override {
        saved_ = motion_services;
        motion_services.compensate_frame = zero_motion;
        motion_services.compensate_field = no_fields;
    }
    // Runs after a failed ASSERT too, so a test that stops while SIMD is limited leaves neither
    // the limit nor the replaced callbacks to later tests.
    void TearDown() override {
        motion_services = saved_;
        cpu_limit_simd(~0u);
    }
    MotionServices saved_{};
};

struct Profile {
    int cpu_mode;
    int compatibility_mode;  // bit 1 chooses the integer DCT pair in mode 0
    int mpeg_version;
    int chroma_format;
};

// Row order matters: the decoding test compares each stream with the one before it, so
// neighbouring rows must encode to different bytes. The first two rows, for example, differ in
// compatibility_mode alone, 255 against 254.
const Profile kProfiles[] = {
    {0, 255, 2, 420}, {0, 254, 2, 420}, {0, 255, 1, 420}, {1, 255, 2, 420}, {2, 255, 1, 420},
    {3, 255, 2, 420}, {3, 255, 1, 420}, {4, 255, 2, 420}, {4, 255, 1, 420}, {4, 255, 2, 422},
    {0, 255, 2, 422},
};

// Only the four profile fields vary between runs. The size 176x144 divides into 11 by 9 whole
// macroblocks.
HostSettings settings_for(const Profile &p) {
    HostSettings s;
    s.width = 176;
    s.height = 144;
    s.pictures = 4;
    s.N = 4;
    s.M = 1;
    s.fixed_quant = 5;
    s.cpu_mode = p.cpu_mode;
    s.compatibility_mode = p.compatibility_mode;
    s.mpeg_version = p.mpeg_version;
    s.chroma_format = p.chroma_format;
    return s;
}

TEST_F(ArithmeticProfiles, AcceleratedFormsLeaveTheStreamUnchanged) {
    for (const Profile &p : kProfiles) {
        HostSettings s = settings_for(p);
        SCOPED_TRACE(describe(s));
        cpu_limit_simd(~0u);
        HostRun fast = encode_with_host(s);
        ASSERT_EQ(fast.result, 0);
        cpu_limit_simd(0);
        HostRun plain = encode_with_host(s);
        cpu_limit_simd(~0u);
        ASSERT_EQ(plain.result, 0);
        // Two empty streams would compare equal, so an empty one is ruled out first.
        ASSERT_FALSE(fast.stream.empty());
        EXPECT_TRUE(fast.stream == plain.stream) << "the accelerated forms changed the stream";
    }
}

TEST_F(ArithmeticProfiles, StreamsDecodeToTheReconstruction) {
    if (!decoders_available()) GTEST_SKIP();
    std::vector<uint8_t> previous;
    for (const Profile &p : kProfiles) {
        HostSettings s = settings_for(p);
        SCOPED_TRACE(describe(s));
        HostRun run = encode_with_host(s);
        ASSERT_EQ(run.result, 0);
        // The loop below indexes recon by picture, so its length is asserted before any access.
        ASSERT_EQ(int(run.recon.size()), s.pictures);
        DecodeResult ff = decode_with_ffmpeg(run.stream, s.width, s.height, s.chroma_format);
        DecodeResult m2 = decode_with_mpeg2dec(run.stream, s.width, s.height, s.chroma_format);
        ASSERT_EQ(ff.exit_code, 0) << ff.log;
        ASSERT_EQ(m2.exit_code, 0) << m2.log;
        ASSERT_EQ(int(ff.pictures.size()), s.pictures) << ff.log;
        ASSERT_EQ(int(m2.pictures.size()), s.pictures) << m2.log;
        // The 16-bit fixed-point inverse of mode 3 departs further from the decoders' inverse.
        const double agree = p.cpu_mode == 3 ? 38.0 : 45.0;
        for (int k = 0; k < s.pictures; ++k) {
            EXPECT_GE(psnr(ff.pictures[k], run.recon[k]), agree) << "ffmpeg picture " << k;
            EXPECT_GE(psnr(m2.pictures[k], run.recon[k]), agree) << "mpeg2dec picture " << k;
            EXPECT_GT(psnr(ff.pictures[k], run.source[k]), 30.0) << "picture " << k;
        }
        // For the first profile previous is still empty, so there this asks merely for a stream
        // that is not empty.
        EXPECT_FALSE(run.stream == previous) << "profiles differ in their arithmetic";
        previous = run.stream;
    }
}

}  // namespace
