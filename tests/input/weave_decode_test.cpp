// Interlaced input delivered as separate fields: the frame store weaves them (frame pictures)
// or keeps them as fields (field pictures), and a decoder shows each field at its parity.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "config/encoder_context.h"
#include "bitstream/bitstream.h"
#include "records/internals.h"
#include "encoder/pipeline.h"
#include "input/frame_store.h"
#include "support/decoders.h"
#include "support/guarded.h"

namespace {

using pelorix_test::guarded;
using pelorix_test::Picture8;

// Encodes three synthetic frames from separately delivered fields, decodes the stream with ffmpeg
// and, where installed, mpeg2dec, and compares the pictures with the source. encode sets up a
// context whose callbacks work through g_host: get_field hands out one field per call and collect
// gathers the stream. The test then measures each decoded frame against its source and against a
// copy with neighbouring luma rows exchanged. The first must match closely and the second badly,
// which pins each field to its parity.
constexpr int kW = 64, kH = 64, kFrames = 3;

// Frame k: the top field carries a horizontal ramp, the bottom field a vertical one
// (different per frame), so a swapped weave shows at once.
Picture8 source_frame(int k) {
    Picture8 p;
    p.allocate(kW, kH, kW / 2, kH / 2);
    // The values stay within a byte for all three frames: even rows reach at most 40 + 126 + 20 =
    // 186, and odd rows fall no lower than 200 - 126 - 10 = 64. Larger sizes or more frames would
    // need new factors.
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            p.y[y * kW + x] = uint8_t(y % 2 == 0 ? 40 + 2 * x + 10 * k : 200 - 2 * y - 5 * k);
    for (int y = 0; y < kH / 2; ++y)
        for (int x = 0; x < kW / 2; ++x) {
            p.u[y * (kW / 2) + x] = uint8_t(y % 2 == 0 ? 90 : 160);
            p.v[y * (kW / 2) + x] = uint8_t(y % 2 == 0 ? 170 : 100);
        }
    return p;
}

struct Host {
    int top_field_first = 1;
    bool field_pictures = false;
    std::vector<uint8_t> stream;
};
// collect gets no pointer to the test's own data, so the callbacks find their Host here. encode
// sets it before the encoder runs, which allows just one encode at a time.
Host* g_host = nullptr;

// Packs every second source row, starting at parity, into consecutive rows at the top of dst. The
// plane may be larger than the source, so both sizes bound the loops and the surplus is left as it
// was.
void deliver_field(int16_t* dst, int pw, int ph, const std::vector<uint8_t>& src, int w, int h, int parity) {
    for (int y = 0; y < ph / 2 && 2 * y + parity < h; ++y)
        for (int x = 0; x < pw && x < w; ++x) dst[y * pw + x] = src[(2 * y + parity) * w + x];
}

// Input picture n (from 1) is field (n - 1) % 2 in time of frame (n - 1) / 2; field pictures
// number the fields of frame k (from 1) as 2k and 2k + 1.
int32_t get_field(EncoderContext* ctx, int32_t n, int16_t** Y, int16_t** U, int16_t** V) {
    int frame, which;
    // For field pictures, n = 2 and 3 are the two fields of frame 0 and n = 4 starts frame 1; n =
    // 1 also falls on the first field of frame 0, through the max. For frame pictures, n = 1 and 2
    // make frame 0 and n = 3 starts frame 1.
    if (g_host->field_pictures) {
        frame = std::max(n / 2 - 1, 0);
        which = n < 2 ? 0 : n % 2;
    } else {
        frame = (n - 1) / 2;
        which = (n - 1) % 2;
    }
    // A nonzero return ends the input: the first such n is 7 for frame pictures and 8 for field
    // pictures.
    if (frame >= kFrames) return 1;
    // which counts in time and parity in rows. With the bottom field first, the earlier field
    // (which = 0) takes the odd rows.
    const int parity = g_host->top_field_first ? which : 1 - which;
    // The height comes before the width in each pair, luma first and then chroma, so the indexes
    // are exchanged in the calls below. The width doubles as the row pitch of the destination.
    const int32_t* g = ctx->internals->geometry[ctx->internals->input_geometry_index];
    Picture8 p = source_frame(frame);
    deliver_field(*Y, g[1], g[0], p.y, kW, kH, parity);
    deliver_field(*U, g[3], g[2], p.u, kW / 2, kH / 2, parity);
    deliver_field(*V, g[3], g[2], p.v, kW / 2, kH / 2, parity);
    return 0;
}

int32_t collect(Bitstream*, void* buffer, int32_t size, int32_t count) {
    const auto* b = static_cast<const uint8_t*>(buffer);
    g_host->stream.insert(g_host->stream.end(), b, b + size_t(size) * count);
    return size * count;
}

int32_t discard_message(int32_t level, const char* text, const char* tag) {
    if (level >= 2 && std::getenv("WEAVE_DEBUG")) std::fprintf(stderr, "%s %d %s\n", tag, level, text);
    return 0;
}

int32_t encode(Host& host) {
    g_host = &host;
    auto storage = std::make_unique<EncoderContext>();
    EncoderContext* ctx = storage.get();
    // Clears the context before the size is set and qve_EncoderInit runs, so fields not assigned
    // below start at zero.
    std::memset(ctx, 0, sizeof *ctx);
    ctx->size = int32_t(sizeof *ctx);
    qve_EncoderInit(ctx);
    if (!ctx->internals || !ctx->sequence || !ctx->bitstream) return -1;
    ctx->messageCallback = discard_message;
    ctx->cpu_mode = 4;
    ctx->cpu_count = 1;
    ctx->mpeg_version = 2;
    ctx->bit_rate = 8000000;
    ctx->N = 1;
    ctx->M = 1;
    ctx->fixed_quant = 2;
    ctx->rc_mode = 1;
    ctx->first_picture = 1;
    ctx->field_mode = host.field_pictures ? 2 : 0;
    ctx->getVideo = get_field;
    ctx->writeBitstream = collect;
    ctx->picture_count = kFrames;
    ImageFormatInfo& f = ctx->input_format;
    f.frame_count = kFrames;
    f.width = kW;
    f.height = kH;
    f.chroma_width = kW / 2;
    f.chroma_height = kH / 2;
    f.interlace_mode = 2;  // separate fields
    f.top_field_first = host.top_field_first;
    f.frame_rate = 25000;
    f.chroma_format = 420;
    int32_t r = guarded([&] {
        int32_t e = qve_EncoderInitSession(ctx);
        if (e) return e;
        apply_profile(ctx);
        // Set again because apply_profile has run since the first assignment, and the coding mode
        // has to be the one this case asks for.
        ctx->field_mode = host.field_pictures ? 2 : 0;
        if (check_input(ctx) != 0) return int32_t(QORA_INPUTFILE_INVALID);
        if (!host.field_pictures && ctx->field_mode != 0) {
            // Separately delivered fields coded as frame pictures: the store weaves each pair.
            ctx->field_mode = 0;
            // A 64 by 64 frame has 16 macroblocks and one of its fields 8, so going from field to
            // frame coding doubles the count. This must happen once, and before init_frame_buffer
            // and the encoder use it.
            ctx->internals->macroblock_count *= 2;
        }
        // The writer needs its buffer and its output routine before qve_EncoderMain, which
        // produces the stream that collect receives.
        bitstream_init_writer(ctx->bitstream);
        ctx->bitstream->is_open = 1;
        ctx->bitstream->write_routine = ctx->writeBitstream;
        init_fast_estimator(ctx);
        if (init_frame_buffer(ctx) != 0) return int32_t(QORA_MEMORY_ERROR);
        return qve_EncoderMain(ctx);
    });
    // Cleanup has its own guarded call, so it runs after a failed encode as well. The closing code
    // is added only after success, and before bitstream_close, so that it still reaches collect.
    guarded([&] {
        if (r == 0 && ctx->bitstream && ctx->bitstream->buffer) bitstream_put_bits(ctx->bitstream, 0x000001B7u, 32);
        qve_delete_buffers(ctx->internals, ctx->mb_info, ctx->M);
        delete_fast_estimator(ctx);
        delete_frame_buffer();
        return bitstream_close(ctx->bitstream) ? 0 : int32_t(QORA_WRITE_ERROR);
    });
    free_encoder_context(ctx);
    g_host = nullptr;
    return r;
}

double luma_psnr(const Picture8& a, const Picture8& b) { return pelorix_test::psnr_luma(a, b); }

Picture8 swapped_fields(const Picture8& p) {
    Picture8 s = p;
    // Copies from p and not from s, so neither row of a pair is overwritten before it is read. An
    // odd last row would stay in place, and chroma isn't exchanged, which suits a luma-only
    // measure.
    for (int y = 0; y + 1 < p.height; y += 2)
        std::memcpy(&s.y[y * p.width], &p.y[(y + 1) * p.width], p.width), std::memcpy(&s.y[(y + 1) * p.width],
                                                                                          &p.y[y * p.width], p.width);
    return s;
}

struct WeaveCase {
    int tff;
    bool field_pictures;
};
// Printed by its fields (printing the bytes would read the padding).
void PrintTo(const WeaveCase& c, std::ostream* os) {
    *os << "tff " << c.tff << (c.field_pictures ? " field pictures" : " frame pictures");
}
class WeaveDecode : public ::testing::TestWithParam<WeaveCase> {};

TEST_P(WeaveDecode, DecodedFramesShowEachFieldAtItsParity) {
    if (!pelorix_test::have_program("ffmpeg")) {
        if (pelorix_test::running_under_ci()) FAIL() << "ffmpeg missing under CI";
        GTEST_SKIP() << "ffmpeg not installed";
    }
    Host host;
    host.top_field_first = GetParam().tff;
    host.field_pictures = GetParam().field_pictures;
    ASSERT_EQ(encode(host), 0);
    ASSERT_FALSE(host.stream.empty());
    auto decoded = pelorix_test::decode_with_ffmpeg(
        host.stream, kW, kH, 420,
        host.field_pictures ? pelorix_test::FfmpegChecks::kFieldPairs : pelorix_test::FfmpegChecks::kStrict);
    ASSERT_TRUE(decoded.ran);
    ASSERT_EQ(decoded.exit_code, 0) << decoded.log;
    // check indexes kFrames pictures, so the count has to stop the test here before a short list
    // is read past its end.
    ASSERT_EQ(decoded.pictures.size(), size_t(kFrames)) << decoded.log;
    auto check = [](const std::vector<Picture8>& pictures, const char* decoder) {
        for (int k = 0; k < kFrames; ++k) {
            const Picture8 src = source_frame(k);
            // With 8-bit samples, 38 dB is a mean squared error of about 10 and 20 dB one of about
            // 650. The wide gap leaves room for coding loss but none for exchanged fields.
            const double right = luma_psnr(pictures[k], src);
            const double swapped = luma_psnr(pictures[k], swapped_fields(src));
            EXPECT_GT(right, 38.0) << decoder << " frame " << k;
            EXPECT_LT(swapped, 20.0) << decoder << " frame " << k;
            EXPECT_GT(pelorix_test::psnr(pictures[k], src), 36.0) << decoder << " frame " << k;
        }
    };
    check(decoded.pictures, "ffmpeg");
    // The second decoder is optional on a developer's machine but required under CI, where its
    // absence fails the test.
    if (pelorix_test::have_program("mpeg2dec")) {
        auto second = pelorix_test::decode_with_mpeg2dec(host.stream, kW, kH, 420);
        ASSERT_TRUE(second.ran);
        ASSERT_EQ(second.pictures.size(), size_t(kFrames)) << second.log;
        check(second.pictures, "mpeg2dec");
    } else if (pelorix_test::running_under_ci()) {
        FAIL() << "mpeg2dec missing under CI";
    }
}
// Frame pictures run in both field orders, field pictures with the top field first.
INSTANTIATE_TEST_SUITE_P(FieldOrders, WeaveDecode,
                         ::testing::Values(WeaveCase{1, false}, WeaveCase{0, false}, WeaveCase{1, true}));

}  // namespace
