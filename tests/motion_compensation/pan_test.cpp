// A textured picture panned as a whole, by whole-sample and by half-sample steps:
// P and B frame pictures decode with both decoders to the encoder's reconstruction,
// the decision uses the pan's vector, and the stream costs far fewer bits than
// intra-only coding at the same quantiser.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "config/encoder_context.h"
#include "bitstream/bitstream.h"
#include "records/internals.h"
#include "encoder/pipeline.h"
#include "foundation/frame.h"
#include "motion/compensation/frame_compensation.h"
#include "pelorix/encoder.h"
#include "pelorix/result.h"
#include "support/decoders.h"
#include "support/motion_fixture.h"
#include "support/stream_checker.h"

using namespace pelorix_test;

namespace {

// Both dimensions are whole multiples of 16, giving 11 by 9 macroblocks, and they halve exactly to
// 88 x 72 chroma planes.
constexpr int kW = 176, kH = 144;

// Holds the settings and the results of one encode. encode appends to source and stream, so each
// run needs a fresh object. result stays -1 until session setup has been reached, so an encode
// that stops early cannot pass for a success.
struct PanRun {
    double step_x = 0, step_y = 0;  // pan per picture in samples
    int M = 1, N = 6, pictures = 6, mpeg = 2, quant = 6;
    std::vector<uint8_t> stream;
    std::vector<Picture8> source, recon;
    int result = -1;
};
// The run that the callbacks below work on. encode points it at its argument and clears it at the
// end, and each callback that uses it returns early while it is null.
PanRun* g_run = nullptr;

// The scene at (x, y) (continuous): smooth texture plus soft edges, so that the
// half-sample averages of the standard approximate a half-sample pan closely.
double scene(double x, double y) {
    // The three terms swing by at most 45, 25 and 20 around 128, so values stay within 38 to 218
    // and the clamp only matters if the amplitudes are raised.
    double v = 128 + 45 * std::sin(x * 0.19) * std::cos(y * 0.13) + 25 * std::sin((x + 2 * y) * 0.07);
    v += 20 * std::tanh(std::sin(x * 0.05 + y * 0.031) * 4);
    return std::clamp(v, 16.0, 235.0);
}

// Evaluates the scene at shifted positions instead of resampling an earlier picture, so no
// interpolation error builds up. Position x in picture k shows what picture k - 1 has at x +
// step_x; a step of 2 is thus a vector of 4 in half-sample units.
Picture8 pan_picture(const PanRun& r, int k) {
    Picture8 p;
    p.allocate(kW, kH, kW / 2, kH / 2);
    const double ox = r.step_x * k, oy = r.step_y * k;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) p.y[size_t(y) * kW + x] = uint8_t(std::lround(scene(x + ox + 40, y + oy + 40)));
    for (int y = 0; y < kH / 2; ++y)
        for (int x = 0; x < kW / 2; ++x) {
            // A chroma sample sits at the centre of its 2 x 2 luma group: chroma x = 3 covers luma
            // 6 and 7, hence 6.5.
            const double sx = 2 * x + 0.5 + ox + 40, sy = 2 * y + 0.5 + oy + 40;
            // The factors 1.3 and 0.7 scale the whole coordinate, pan included, so chroma gets a
            // different pattern from luma yet moves by the same vector.
            p.u[size_t(y) * (kW / 2) + x] = uint8_t(std::lround(96 + 0.3 * scene(sx * 1.3, sy)));
            p.v[size_t(y) * (kW / 2) + x] = uint8_t(std::lround(160 - 0.3 * scene(sy, sx * 0.7)));
        }
    return p;
}

// Picture numbers count from 1, so n = 1 reads source[0]; numbers outside the run are clamped to
// its first or last picture.
int32_t deliver(EncoderContext* ctx, int32_t n, int16_t** Y, int16_t** U, int16_t** V) {
    if (!g_run) return 1;
    const int32_t* g = ctx->internals->geometry[ctx->internals->input_geometry_index];
    const int k = std::clamp(n - 1, 0, g_run->pictures - 1);
    const Picture8& p = g_run->source[size_t(k)];
    // Where the encoder's plane is larger than the source, the last column and row are repeated to
    // fill it.
    auto fill = [](int16_t* dst, int pw, int ph, const std::vector<uint8_t>& src, int w, int h) {
        for (int y = 0; y < ph; ++y)
            for (int x = 0; x < pw; ++x) dst[size_t(y) * pw + x] = src[size_t(std::min(y, h - 1)) * w + std::min(x, w - 1)];
    };
    fill(*Y, g[1], g[0], p.y, kW, kH);
    fill(*U, g[3], g[2], p.u, kW / 2, kH / 2);
    fill(*V, g[3], g[2], p.v, kW / 2, kH / 2);
    return 0;
}

// Returns the number of bytes taken, not the number of items as fwrite would.
int32_t collect(Bitstream*, void* buffer, int32_t size, int32_t count) {
    if (!g_run || size <= 0 || count <= 0) return 0;
    const uint8_t* b = static_cast<const uint8_t*>(buffer);
    g_run->stream.insert(g_run->stream.end(), b, b + size_t(size) * size_t(count));
    return size * count;
}

// Turns a message of level 4 or higher into an exception that encode catches and stores as result
// 1; lower levels are dropped.
int32_t quiet(int32_t level, const char*, const char*) {
    if (level >= 4) throw 1;
    return 0;
}

// Stores the reconstruction under index k, the same index the test uses for source and decoded
// pictures.
void observe(void*, const Frame* recon, int32_t k, int32_t, int32_t) {
    if (!g_run || !recon || k < 0 || k >= int(g_run->recon.size()) || !current_encoder_context) return;
    const qveInternals* in = current_encoder_context->internals;
    const int32_t* g = in->geometry[in->coding_geometry_index];
    Picture8& p = g_run->recon[size_t(k)];
    // Rows are read with the encoder's stride, which may exceed w. Clamping comes before
    // narrowing, since 260 would otherwise wrap to 4.
    auto copy = [](std::vector<uint8_t>& dst, int w, int h, const int16_t* src, int stride) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) dst[size_t(y) * w + x] = uint8_t(std::clamp<int>(src[size_t(y) * stride + x], 0, 255));
    };
    copy(p.y, kW, kH, recon->y, g[1]);
    copy(p.u, kW / 2, kH / 2, recon->u, g[3]);
    copy(p.v, kW / 2, kH / 2, recon->v, g[3]);
}

// Returns void because ASSERT_NE needs that; callers must check r.result.
void encode(PanRun& r) {
    // Created once and kept for the life of the process, so the directory named in the environment
    // still exists for later encodes.
    static TempDir* registry = nullptr;
    if (!registry) {
        registry = new TempDir();
        setenv("PELORIX_REGISTRY_DIR", registry->path().c_str(), 1);
    }
    g_run = &r;
    for (int k = 0; k < r.pictures; ++k) r.source.push_back(pan_picture(r, k));
    r.recon.resize(size_t(r.pictures));
    // observe writes into these planes without allocating them, so they must have their size
    // before encoding starts.
    for (Picture8& p : r.recon) p.allocate(kW, kH, kW / 2, kH / 2);
    auto storage = std::make_unique<EncoderContext>();
    EncoderContext* ctx = storage.get();
    std::memset(ctx, 0, sizeof *ctx);
    // Has to follow the memset, which would clear it.
    ctx->size = int32_t(sizeof *ctx);
    qve_EncoderInit(ctx);
    ASSERT_NE(ctx->internals, nullptr);
    ctx->messageCallback = quiet;
    ctx->internals->recon_observer = observe;
    ctx->cpu_mode = 4;
    ctx->speed_flags = 1;
    ctx->compatibility_mode = 255;
    ctx->cpu_count = 1;
    ctx->mpeg_version = r.mpeg;
    ctx->bit_rate = 8000000;
    ctx->N = r.N;
    ctx->M = r.M;
    ctx->fixed_quant = r.quant;
    ctx->rc_mode = 1;
    ctx->scene_cut_detection = 0;
    ctx->repeat_sequence_header = 1;
    ctx->first_picture = 1;
    ctx->getVideo = deliver;
    ctx->writeBitstream = collect;
    ctx->picture_count = r.pictures;
    ImageFormatInfo& f = ctx->input_format;
    f.frame_count = r.pictures;
    f.width = kW;
    f.height = kH;
    f.chroma_width = kW / 2;
    f.chroma_height = kH / 2;
    f.frame_rate = 25000;
    f.chroma_format = 420;
    f.top_field_first = 1;
    try {
        r.result = qve_EncoderInitSession(ctx);
        if (r.result == 0) {
            apply_profile(ctx);
            r.result = check_input(ctx) != 0 ? int32_t(QORA_INPUTFILE_INVALID) : 0;
        }
        if (r.result == 0) {
            bitstream_init_writer(ctx->bitstream);
            ctx->bitstream->is_open = 1;
            ctx->bitstream->write_routine = ctx->writeBitstream;
            init_fast_estimator(ctx);
            r.result = init_frame_buffer(ctx) != 0 ? int32_t(QORA_MEMORY_ERROR) : qve_EncoderMain(ctx);
        }
        // The MPEG sequence end code, written while the bitstream is still open.
        if (r.result == 0) bitstream_put_bits(ctx->bitstream, 0x000001B7u, 32);
        qve_delete_buffers(ctx->internals, ctx->mb_info, ctx->M);
        delete_fast_estimator(ctx);
        delete_frame_buffer();
        bitstream_close(ctx->bitstream);
    } catch (int e) {
        r.result = e;
    } catch (qora_return_values e) {
        // A thrown enum does not match the int handler above, so it needs its own.
        r.result = int32_t(e);
    }
    free_encoder_context(ctx);
    g_run = nullptr;
}

class Pan : public MotionTest<false> {};

TEST_F(Pan, WholeAndHalfSamplePansCostFarLessThanIntraCoding) {
    const bool decoders = decoders_available();
    struct Case {
        double sx, sy;
        int M, N, pictures, mpeg;
        double max_ratio;
    } cases[] = {
        {2, 1, 1, 6, 6, 2, 0.35},    {-1.5, 0.5, 1, 6, 6, 2, 0.35}, {1, -1, 3, 9, 9, 2, 0.38},
        {0.5, 1.5, 3, 9, 9, 1, 0.4}, {-2, 0, 2, 8, 8, 1, 0.4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pan " << c.sx << "," << c.sy << " M" << c.M << " MPEG-" << c.mpeg);
        PanRun run;
        run.step_x = c.sx;
        run.step_y = c.sy;
        run.M = c.M;
        run.N = c.N;
        run.pictures = c.pictures;
        run.mpeg = c.mpeg;
        // The counters accumulate across encodes, so only growth over this snapshot shows that the
        // run chose frame prediction.
        const uint64_t frame_before = frame_mode_counts[MC_FRAME] + frame_mode_counts[MC_FORWARD_FRAME] +
                                      frame_mode_counts[MC_BACKWARD_FRAME];
        encode(run);
        ASSERT_EQ(run.result, 0);
        EXPECT_GT(frame_mode_counts[MC_FRAME] + frame_mode_counts[MC_FORWARD_FRAME] +
                      frame_mode_counts[MC_BACKWARD_FRAME],
                  frame_before);
        StreamCheckResult chk = check_stream(run.stream);
        EXPECT_TRUE(chk.ok()) << chk.report();
        // Same pan and default quantiser, but N = 1 makes every picture intra, so the size gap
        // comes from prediction.
        PanRun intra;
        intra.step_x = c.sx;
        intra.step_y = c.sy;
        intra.M = 1;
        intra.N = 1;
        intra.pictures = c.pictures;
        intra.mpeg = c.mpeg;
        encode(intra);
        ASSERT_EQ(intra.result, 0);
        EXPECT_LT(double(run.stream.size()), c.max_ratio * double(intra.stream.size()))
            << run.stream.size() << " bytes against " << intra.stream.size() << " intra";
        // Without the external decoders, the stream and size checks above still count.
        if (!decoders) continue;
        DecodeResult ff = decode_with_ffmpeg(run.stream, kW, kH, 420);
        EXPECT_EQ(ff.exit_code, 0) << ff.log;
        // Fatal, because the loop below indexes the pictures up to this count.
        ASSERT_EQ(int(ff.pictures.size()), c.pictures) << ff.log;
        DecodeResult m2 = decode_with_mpeg2dec(run.stream, kW, kH, 420);
        EXPECT_EQ(m2.exit_code, 0) << m2.log;
        ASSERT_EQ(int(m2.pictures.size()), c.pictures) << m2.log;
        for (int k = 0; k < c.pictures; ++k) {
            // With a peak of 255, 50 dB is a mean squared error of about 0.65, which leaves room
            // for small rounding differences between inverse transforms.
            EXPECT_GE(psnr(ff.pictures[size_t(k)], run.recon[size_t(k)]), 50.0) << "ffmpeg picture " << k;
            EXPECT_GE(psnr(m2.pictures[size_t(k)], run.recon[size_t(k)]), 50.0) << "mpeg2dec picture " << k;
            // Comparing with the source catches a reconstruction that the decoders agree with but
            // that shows the wrong picture.
            EXPECT_GT(psnr(ff.pictures[size_t(k)], run.source[size_t(k)]), 34.0) << "picture " << k;
        }
    }
}

}  // namespace
