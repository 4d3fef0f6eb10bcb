// Each host family encodes a real multi-GOP sequence end to end: the exported
// drivers driven by a callback host, the buffer family and the push encoder. Both
// independent decoders must decode every picture; failures of the host (a stop,
// a failing write, a failing picture callback) must end with a failure code and never
// with an end code on a broken stream.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/media_records.h"
#include "config/encoder_context.h"
#include "records/internals.h"
#include "pelorix/encoder.h"
#include "pelorix/push_encoder.h"
#include "pelorix/qvebuf.h"
#include "support/decoders.h"
#include "support/stream_checker.h"
#include "support/test_host.h"

using namespace pelorix_test;

namespace {

// Picture size of the current test (the buffer family codes SD pictures: its hosts
// cannot choose the bit rate, and at the default rate smaller pictures would need
// stuffing).
int kW = 352, kH = 288;
constexpr int kPictures = 12;
constexpr int kN = 4;  // GOP length: three GOPs of I pictures

// Settings are read from an empty private registry, not the user's.
const bool kRegistryIsolated = [] {
    static TempDir* dir = new TempDir();
    setenv("PELORIX_REGISTRY_DIR", dir->path().c_str(), 1);
    return true;
}();

HostSettings source_settings() {
    HostSettings s;
    s.width = kW;
    s.height = kH;
    s.pictures = kPictures;
    return s;
}

int count_start_codes(const std::vector<uint8_t>& s, uint8_t code) {
    int n = 0;
    for (size_t i = 0; i + 3 < s.size(); ++i)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && s[i + 3] == code) ++n;
    return n;
}

bool ends_with_end_code(const std::vector<uint8_t>& s) {
    return s.size() >= 4 && s[s.size() - 4] == 0 && s[s.size() - 3] == 0 && s[s.size() - 2] == 1 &&
           s[s.size() - 1] == 0xB7;
}

// The stream is complete: GOP and picture headers, the end code, and both decoders
// give every picture close to its source.
void expect_complete_stream(const std::vector<uint8_t>& stream, int pictures, int gops, double min_psnr = 30.0) {
    EXPECT_TRUE(ends_with_end_code(stream));
    EXPECT_EQ(count_start_codes(stream, 0xB7), 1);
    EXPECT_EQ(count_start_codes(stream, 0xB8), gops);
    EXPECT_EQ(count_start_codes(stream, 0x00), pictures);
    StreamCheckResult chk = check_stream(stream);
    EXPECT_TRUE(chk.ok()) << chk.report();
    EXPECT_EQ(chk.frame_count(), pictures);
    EXPECT_EQ(int(chk.gops.size()), gops);
    if (!decoders_available()) return;
    HostSettings src = source_settings();
    DecodeResult ff = decode_with_ffmpeg(stream, kW, kH, 420);
    ASSERT_TRUE(ff.ran);
    EXPECT_EQ(ff.exit_code, 0) << ff.log;
    ASSERT_EQ(int(ff.pictures.size()), pictures) << ff.log;
    DecodeResult m2 = decode_with_mpeg2dec(stream, kW, kH, 420);
    ASSERT_TRUE(m2.ran);
    EXPECT_EQ(m2.exit_code, 0) << m2.log;
    ASSERT_EQ(int(m2.pictures.size()), pictures) << m2.log;
    for (int k = 0; k < pictures; ++k) {
        Picture8 p = make_source_picture(src, k);
        EXPECT_GT(psnr(ff.pictures[size_t(k)], p), min_psnr) << "picture " << k;
        EXPECT_LE(max_abs_diff(ff.pictures[size_t(k)], m2.pictures[size_t(k)]), 2) << "picture " << k;
    }
}

// ---- callback host over the exported drivers --------------------------------------

struct CallbackHost {
    std::vector<uint8_t> stream;
    int fail_picture = -1;     // the picture callback fails for this picture (from 1)
    int stop_after = -1;       // the progress callback stops after this many pictures
    int64_t write_limit = -1;  // the write callback fails once the stream would pass this
} host;

int32_t host_get_video(EncoderContext*, int32_t n, int16_t** Y, int16_t** U, int16_t** V) {
    if (n == host.fail_picture) return QORA_READ_ERROR;
    if (n < 1 || n > kPictures) return 1;
    Picture8 p = make_source_picture(source_settings(), n - 1);
    for (size_t i = 0; i < p.y.size(); ++i) (*Y)[i] = p.y[i];
    for (size_t i = 0; i < p.u.size(); ++i) (*U)[i] = p.u[i];
    for (size_t i = 0; i < p.v.size(); ++i) (*V)[i] = p.v[i];
    return 0;
}

int32_t host_write(Bitstream*, void* buffer, int32_t size, int32_t count) {
    int64_t n = int64_t(size) * count;
    if (host.write_limit >= 0 && int64_t(host.stream.size()) + n > host.write_limit) return 0;
    auto* p = static_cast<const uint8_t*>(buffer);
    host.stream.insert(host.stream.end(), p, p + n);
    return int32_t(n);
}

int32_t host_progress(int32_t done, int32_t) { return host.stop_after >= 0 && done >= host.stop_after ? 1 : 0; }

struct DriverRun {
    int encode = -1;
    int last_gop = -1;
    int finish = -1;
};

DriverRun run_callback_host() {
    host.stream.clear();
    DriverRun run;
    EncoderContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.size = int32_t(sizeof ctx);
    EXPECT_EQ(qve_EncoderInit(&ctx), PELORIX_ENCODER_VERSION);
    ctx.cpu_mode = 4;
    ctx.cpu_count = 1;
    ctx.mpeg_version = 2;
    ctx.bit_rate = 8000000;
    ctx.N = kN;
    ctx.M = 0;
    ctx.fixed_quant = 4;
    ctx.rc_mode = 1;
    ctx.scene_cut_detection = 1;
    ctx.repeat_sequence_header = 1;
    ctx.log_flags = 1;
    ctx.gop_by_gop = 1;
    ctx.first_picture = 1;
    ctx.picture_count = kPictures;
    ctx.getVideo = host_get_video;
    ctx.writeBitstream = host_write;
    if (host.stop_after >= 0) ctx.progressCallback = host_progress;
    ImageFormatInfo& f = ctx.input_format;
    f.frame_count = kPictures;
    f.width = kW;
    f.height = kH;
    f.chroma_width = kW / 2;
    f.chroma_height = kH / 2;
    f.interlace_mode = 0;
    f.frame_rate = 25000;
    f.chroma_format = 420;
    run.encode = qve_Encode(&ctx);
    if (run.encode == 0) {
        for (int guard = 0; guard < 100; ++guard) {
            run.last_gop = qve_EncodeGop(&ctx);
            if (run.last_gop != 0) break;
        }
    }
    run.finish = qve_EncoderFinish(&ctx);
    free_encoder_context(&ctx);
    return run;
}

TEST(DriversEndToEnd, CallbackHostCodesAMultiGopStream) {
    host = CallbackHost{};
    DriverRun run = run_callback_host();
    EXPECT_EQ(run.encode, 0);
    EXPECT_EQ(run.last_gop, 1);  // no pictures left
    EXPECT_EQ(run.finish, 0);
    expect_complete_stream(host.stream, kPictures, kPictures / kN);
}

TEST(DriversEndToEnd, HostFailuresAreReportedAndLeaveNoEndCode) {
    struct Case {
        const char* name;
        int fail_picture, stop_after;
        int64_t write_limit;
        int expected;
    };
    const Case cases[] = {
        // The picture loop reports a picture it could not load as an interrupted run.
        {"picture callback fails", 7, -1, -1, QORA_INTERRUPT},
        {"host stops", -1, 6, -1, QORA_INTERRUPT},
        {"write callback fails", -1, -1, 20000, QORA_WRITE_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host = CallbackHost{};
        host.fail_picture = c.fail_picture;
        host.stop_after = c.stop_after;
        host.write_limit = c.write_limit;
        DriverRun run = run_callback_host();
        EXPECT_EQ(run.finish, c.expected);
        // The run's failure is the one the finishing call reports.
        int first_failure = run.encode != 0 ? run.encode : run.last_gop;
        EXPECT_EQ(run.finish, first_failure);
        EXPECT_EQ(count_start_codes(host.stream, 0xB7), 0);
    }
}

// ---- buffer family ------------------------------------------------------------------

struct BufferRun {
    std::vector<uint8_t> stream;
    int last = -1;
    int gop_calls = 0;
};

// Frames are written while the ring has room; one GOP per call.
BufferRun run_buffer_family(bool rgb, int32_t out_capacity, int32_t interlace_mode = 0, bool comb = false) {
    BufferRun run;
    BufferEncoderParams* p = nullptr;
    BufferSequenceParams* sp = nullptr;
    EXPECT_EQ(qveBuf_Init(&p, &sp), 0);
    if (!p) return run;
    p->mpeg_version = 2;
    p->N = kN;
    p->M = 0;
    p->frame_rate = 25;
    p->interlace_mode = interlace_mode;
    p->top_field_first = 1;
    const int image = rgb ? kW * kH * 3 : kW * kH * 3 / 2;
    const uint32_t i420 = PELORIX_FOURCC('I', '4', '2', '0');
    const uint32_t dib = PELORIX_FOURCC('D', 'I', 'B', ' ');
    int32_t r = rgb ? qveBuf_SetParams(40, kW, kH, 1 | (24 << 16), 0, image, 0, 0, 0, 0, dib)
                    : qveBuf_SetParams(40, kW, kH, 1 | (12 << 16), int32_t(i420), image, 0, 0, 0, 0, i420);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(p->width, kW);
    EXPECT_EQ(p->height, kH);
    HostSettings src = source_settings();
    src.comb = comb;  // fields unlike each other: a field delivered as the other one shows
    std::vector<uint8_t> frame(static_cast<size_t>(image));
    std::vector<uint8_t> out(static_cast<size_t>(out_capacity));
    int next = 0;
    for (int guard = 0; guard < 100; ++guard) {
        int32_t more = 1;
        while (more && next < kPictures) {
            Picture8 pic = make_source_picture(src, next);
            if (rgb) {
                // A bottom-up 24-bit bitmap (blue, green, red) of the picture's grey levels.
                for (int y = 0; y < kH; ++y)
                    for (int x = 0; x < kW; ++x) {
                        uint8_t* px = &frame[size_t((kH - 1 - y) * kW + x) * 3];
                        px[0] = px[1] = px[2] = pic.y[size_t(y * kW + x)];
                    }
            } else {
                std::memcpy(frame.data(), pic.y.data(), pic.y.size());
                std::memcpy(frame.data() + pic.y.size(), pic.u.data(), pic.u.size());
                std::memcpy(frame.data() + pic.y.size() + pic.u.size(), pic.v.data(), pic.v.size());
            }
            EXPECT_EQ(qveBuf_WriteFrame(frame.data(), &more), 0);
            ++next;
        }
        if (next == kPictures) qveBuf_WriteFrame(nullptr, &more);
        int32_t size = out_capacity;
        run.last = qveBuf_EncodeGop(out.data(), &size);
        EXPECT_GE(size, 0);
        EXPECT_LE(size, out_capacity);
        run.stream.insert(run.stream.end(), out.begin(), out.begin() + size);
        if (run.last != 0) break;
        ++run.gop_calls;
    }
    EXPECT_EQ(qveBuf_Exit(), 0);
    return run;
}

TEST(BufferFamilyEndToEnd, PlanarAndBitmapFramesGiveCompleteStreams) {
    kW = 720;
    kH = 576;
    for (bool rgb : {false, true}) {
        SCOPED_TRACE(rgb ? "RGB24 bitmaps" : "I420 frames");
        BufferRun run = run_buffer_family(rgb, 4 << 20);
        EXPECT_EQ(run.last, 1);  // no pictures left, the stream is finished
        EXPECT_EQ(run.gop_calls, kPictures / kN);
        if (rgb) {
            // Grey bitmaps: check the structure and the decoders' picture count.
            EXPECT_TRUE(ends_with_end_code(run.stream));
            EXPECT_EQ(count_start_codes(run.stream, 0xB8), kPictures / kN);
            if (decoders_available()) {
                EXPECT_EQ(int(decode_with_ffmpeg(run.stream, kW, kH, 420).pictures.size()), kPictures);
                EXPECT_EQ(int(decode_with_mpeg2dec(run.stream, kW, kH, 420).pictures.size()), kPictures);
            }
        } else {
            expect_complete_stream(run.stream, kPictures, kPictures / kN, 25.0);
        }
    }
    kW = 352;
    kH = 288;
}

// Interlaced frames coded as field pictures: every frame of every GOP comes out as
// its two fields, the first in time first, and decodes to the frames written.
TEST(BufferFamilyEndToEnd, InterlacedFramesAreCodedAsFields) {
    kW = 720;
    kH = 576;
    BufferRun run = run_buffer_family(false, 4 << 20, 2, true);
    EXPECT_EQ(run.last, 1);
    EXPECT_EQ(run.gop_calls, kPictures / kN);
    EXPECT_TRUE(ends_with_end_code(run.stream));
    StreamCheckResult chk = check_stream(run.stream);
    EXPECT_TRUE(chk.ok()) << chk.report();
    EXPECT_EQ(chk.frame_count(), kPictures);
    EXPECT_EQ(count_start_codes(run.stream, 0x00), 2 * kPictures) << "two field pictures per frame";
    if (decoders_available()) {
        DecodeResult ff = decode_with_ffmpeg(run.stream, kW, kH, 420, FfmpegChecks::kFieldPairs);
        EXPECT_EQ(ff.exit_code, 0) << ff.log;
        DecodeResult m2 = decode_with_mpeg2dec(run.stream, kW, kH, 420);
        EXPECT_EQ(m2.exit_code, 0) << m2.log;
        EXPECT_EQ(int(ff.pictures.size()), kPictures) << ff.log;
        EXPECT_EQ(int(m2.pictures.size()), kPictures) << m2.log;
        HostSettings src = source_settings();
        src.comb = true;
        for (int k = 0; k < kPictures && k < int(ff.pictures.size()) && k < int(m2.pictures.size()); ++k) {
            Picture8 p = make_source_picture(src, k);
            EXPECT_GT(psnr(ff.pictures[size_t(k)], p), 25.0) << "picture " << k;
            EXPECT_LE(max_abs_diff(ff.pictures[size_t(k)], m2.pictures[size_t(k)]), 2) << "picture " << k;
        }
    }
    kW = 352;
    kH = 288;
}

TEST(BufferFamilyEndToEnd, OutputBufferTooSmallEndsWithWriteError) {
    BufferRun run = run_buffer_family(false, 1000);
    EXPECT_EQ(run.last, QORA_WRITE_ERROR);
    EXPECT_LE(run.stream.size(), 1000u);
    EXPECT_EQ(count_start_codes(run.stream, 0xB7), 0);
}

// ---- push encoder ------------------------------------------------------------------

// The picture of source k in a sample layout: planar I420, packed YUY2 (chroma of
// the picture's 4:2:0 rows, each used for two lines) or a bottom-up grey RGB24 bitmap.
std::vector<uint8_t> sample_bytes(uint32_t layout, const Picture8& p) {
    std::vector<uint8_t> b;
    if (layout == PELORIX_FOURCC('I', '4', '2', '0')) {
        b = p.y;
        b.insert(b.end(), p.u.begin(), p.u.end());
        b.insert(b.end(), p.v.begin(), p.v.end());
    } else if (layout == PELORIX_FOURCC('Y', 'U', 'Y', '2')) {
        b.resize(size_t(kW) * kH * 2);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; x += 2) {
                uint8_t* d = &b[(size_t(y) * kW + x) * 2];
                const size_t c = size_t(y / 2) * (kW / 2) + x / 2;
                d[0] = p.y[size_t(y) * kW + x];
                d[1] = p.u[c];
                d[2] = p.y[size_t(y) * kW + x + 1];
                d[3] = p.v[c];
            }
    } else {
        b.resize(size_t(kW) * kH * 3);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                uint8_t* d = &b[(size_t(kH - 1 - y) * kW + x) * 3];
                d[0] = d[1] = d[2] = p.y[size_t(y) * kW + x];
            }
    }
    return b;
}

TEST(PushEncoderEndToEnd, PushedFramesComeOutAsACompleteStream) {
    const uint32_t kRgb = 0;  // stands for the RGB24 subtype
    const uint32_t kI420 = PELORIX_FOURCC('I', '4', '2', '0');
    struct Case {
        uint32_t layout;
        int pictures;  // a count that is not a multiple of the GOP length ends with a short GOP
    };
    const Case cases[] = {{kI420, kPictures}, {PELORIX_FOURCC('Y', 'U', 'Y', '2'), kPictures}, {kRgb, kPictures},
                          {kI420, 2 * kN + 1}};
    for (const Case& c : cases) {
        const uint32_t layout = c.layout;
        const int pictures = c.pictures;
        SCOPED_TRACE(layout ? std::string(reinterpret_cast<const char*>(&layout), 4) : std::string("RGB24"));
        ASSERT_EQ(PushEncoder_Create(), 0);
        PushEncoder_SetOptions(2, 3, 8000000, kN, 0, 0, 1, 25, 0, kW, kH, 0, 0);
        MediaType mt;
        mt.majortype = PelorixGuid PELORIX_MEDIATYPE_VIDEO_INIT;
        mt.subtype = layout ? PelorixGuid PELORIX_SUBTYPE_FOURCC_INIT(layout) : PelorixGuid PELORIX_SUBTYPE_RGB24_INIT;
        ASSERT_EQ(PushEncoder_CheckMediaType(&mt), 0);
        ASSERT_EQ(PushEncoder_StartEncoder(), 0);
        HostSettings src = source_settings();
        std::vector<uint8_t> stream;
        auto drain = [&] {
            for (;;) {
                MediaSample* o = nullptr;
                ASSERT_EQ(PushEncoder_GetOutputBuffer(&o, 0), 0);
                int32_t n = MediaSample_GetActualDataLength(o);
                stream.insert(stream.end(), MediaSample_GetPointer(o), MediaSample_GetPointer(o) + n);
                MediaSample_Release(o);
                if (n == 0) return;
            }
        };
        for (int k = 0; k < pictures; ++k) {
            MediaSample* s = nullptr;
            ASSERT_EQ(PushEncoder_GetInputBuffer(&s, 0), 0);
            std::vector<uint8_t> bytes = sample_bytes(layout, make_source_picture(src, k));
            ASSERT_GE(MediaSample_GetSize(s), int32_t(bytes.size()));
            std::memcpy(MediaSample_GetPointer(s), bytes.data(), bytes.size());
            ASSERT_EQ(MediaSample_SetActualDataLength(s, int32_t(bytes.size())), 0);
            ASSERT_EQ(PushEncoder_Encode(s, 0), 0);
            MediaSample_Release(s);
            drain();
        }
        ASSERT_EQ(PushEncoder_Encode(nullptr, 0), 0);
        EXPECT_EQ(PushEncoder_ExitEncoder(), 0);
        drain();
        if (layout) {
            expect_complete_stream(stream, pictures, (pictures + kN - 1) / kN);
        } else {
            // Grey bitmaps in studio range: check the structure and the picture count.
            EXPECT_TRUE(ends_with_end_code(stream));
            EXPECT_EQ(count_start_codes(stream, 0xB8), kPictures / kN);
            if (decoders_available()) {
                EXPECT_EQ(int(decode_with_ffmpeg(stream, kW, kH, 420).pictures.size()), kPictures);
                EXPECT_EQ(int(decode_with_mpeg2dec(stream, kW, kH, 420).pictures.size()), kPictures);
            }
        }
    }
}

}  // namespace
