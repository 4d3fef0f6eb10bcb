// Interlaced footage under constant-rate control: moving texture whose two fields
// show the scene at their own times (top or bottom field first), coded as frame
// pictures (frame and field prediction) and as field pictures, with B pictures
// (M 3) and with dual prime (M 1), at 4 and 8 Mbit/s. Field pictures reach the
// quality of frame pictures of the same content and rate; no picture is stuffed
// while its quantiser is coarser than the run's median; both decoders show every
// frame, fields in their order, as the encoder reconstructed it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "support/decoders.h"
#include "support/stream_checker.h"
#include "support/test_host.h"

using namespace pelorix_test;

namespace {

struct RunFigures {
    double psnr = 0.0;  // mean over the pictures, decoded against the source
    int stuffed = 0;
};

HostSettings interlaced(int bit_rate, bool bottom_first, bool fields, int M) {
    HostSettings s;
    s.width = 720;
    s.height = 576;
    s.pictures = 6;
    s.N = 12;
    s.M = M;
    s.fixed_quant = 0;
    s.rc_mode = 0;  // constant rate: the VBV model stuffs
    s.bit_rate = bit_rate;
    s.field_pictures = fields;
    s.interlaced = !fields;
    s.woven = true;
    s.bottom_first = bottom_first;
    s.noise = 3;
    return s;
}

// Zero bytes ahead of the start code that follows the picture.
size_t trailing_zeros(const std::vector<uint8_t>& stream, const CheckedPicture& p) {
    size_t end = std::min(p.offset + p.size, stream.size()), n = 0;
    while (end > p.offset && stream[end - 1] == 0) --end, ++n;
    return n;
}

double mean_quantiser(const CheckedPicture& p) {
    if (p.slices.empty()) return 0.0;
    double sum = 0.0;
    for (const CheckedSlice& s : p.slices) sum += s.quantiser_scale_code;
    return sum / double(p.slices.size());
}

RunFigures code_and_check(const HostSettings& s) {
    RunFigures f;
    SCOPED_TRACE(describe(s) + (s.bottom_first ? " bottom first" : " top first"));
    HostRun run = encode_with_host(s);
    EXPECT_EQ(run.result, 0);
    StreamCheckResult chk = check_stream(run.stream);
    EXPECT_TRUE(chk.ok()) << chk.report();
    EXPECT_EQ(chk.frame_count(), s.pictures);
    EXPECT_EQ(int(chk.pictures.size()), s.field_pictures ? 2 * s.pictures : s.pictures);

    // Stuffing only where the quantiser is not above the run's median.
    std::vector<double> q;
    for (const CheckedPicture& p : chk.pictures) q.push_back(mean_quantiser(p));
    std::vector<double> sorted = q;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted.empty() ? 0.0 : sorted[sorted.size() / 2];
    for (size_t i = 0; i < chk.pictures.size(); ++i) {
        if (trailing_zeros(run.stream, chk.pictures[i]) < 8) continue;
        ++f.stuffed;
        EXPECT_LE(q[i], median) << "picture " << i << " (coding order) stuffed at quantiser " << q[i];
    }
    if (s.field_pictures) {
        // The first field of each pair is the first in time.
        for (size_t i = 0; i + 1 < chk.pictures.size(); i += 2)
            EXPECT_EQ(chk.pictures[i].picture_structure, s.bottom_first ? 2 : 1) << "picture " << i;
    }

    const FfmpegChecks checks = s.field_pictures ? FfmpegChecks::kFieldPairs : FfmpegChecks::kStuffed;
    DecodeResult ff = decode_with_ffmpeg(run.stream, s.width, s.height, 420, checks);
    DecodeResult m2 = decode_with_mpeg2dec(run.stream, s.width, s.height, 420);
    EXPECT_EQ(ff.exit_code, 0) << ff.log;
    EXPECT_EQ(m2.exit_code, 0) << m2.log;
    EXPECT_EQ(int(ff.pictures.size()), s.pictures) << ff.log;
    EXPECT_EQ(int(m2.pictures.size()), s.pictures) << m2.log;
    if (int(run.recon.size()) != s.pictures || int(ff.pictures.size()) != s.pictures ||
        int(m2.pictures.size()) != s.pictures) {
        ADD_FAILURE() << "picture counts";
        return f;
    }
    double sum = 0.0;
    for (size_t k = 0; k < size_t(s.pictures); ++k) {
        EXPECT_GE(psnr(ff.pictures[k], run.recon[k]), 50.0) << "ffmpeg picture " << k;
        EXPECT_GE(psnr(m2.pictures[k], run.recon[k]), 50.0) << "mpeg2dec picture " << k;
        const double p = psnr(ff.pictures[k], run.source[k]);
        EXPECT_GT(p, 26.0) << "picture " << k;  // no broken picture (the content is costly at 4 Mbit/s)
        sum += p;
    }
    f.psnr = sum / s.pictures;

    // Each decoder's frames in display order, with the stream's field order.
    ProbeResult probe = probe_with_ffprobe(run.stream);
    EXPECT_TRUE(probe.ran) << probe.log;
    EXPECT_EQ(int(probe.frames.size()), s.pictures);
    for (size_t k = 0; k < probe.frames.size(); ++k) {
        EXPECT_EQ(probe.frames[k].interlaced_frame, 1) << "frame " << k;
        EXPECT_EQ(probe.frames[k].top_field_first, s.bottom_first ? 0 : 1) << "frame " << k;
    }
    return f;
}

class InterlacedRuns : public ::testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(InterlacedRuns, FieldPicturesReachTheQualityOfFramePictures) {
    if (!decoders_available()) GTEST_SKIP();
    const int rate = std::get<0>(GetParam());
    const bool bottom_first = std::get<1>(GetParam());
    for (int M : {3, 1}) {
        SCOPED_TRACE("M " + std::to_string(M) + (M == 1 ? " (dual prime)" : ""));
        const RunFigures frames = code_and_check(interlaced(rate, bottom_first, false, M));
        const RunFigures fields = code_and_check(interlaced(rate, bottom_first, true, M));
        EXPECT_GE(fields.psnr, frames.psnr - 1.0) << "field pictures " << fields.psnr << " dB, frame pictures "
                                                  << frames.psnr << " dB";
    }
}

INSTANTIATE_TEST_SUITE_P(RatesAndFieldOrders, InterlacedRuns,
                         ::testing::Combine(::testing::Values(4000000, 8000000), ::testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<int, bool>>& i) {
                             return std::to_string(std::get<0>(i.param) / 1000000) + "Mbit" +
                                    (std::get<1>(i.param) ? "BottomFirst" : "TopFirst");
                         });

// Speed bit 0x20 (whole-sample chroma prediction) is accepted but leaves chroma
// prediction as every decoder forms it: a chroma prediction of its own would make the
// reconstruction drift from what decoders show. Streams with and without it are the
// same and decode to the reconstruction.
TEST(InterlacedRuns, WholeSampleChromaBitKeepsTheDecodersPrediction) {
    if (!decoders_available()) GTEST_SKIP();
    for (bool fields : {false, true}) {
        HostSettings s;
        s.pictures = 5;
        s.N = 6;
        s.M = fields ? 3 : 1;
        s.field_pictures = fields;
        s.interlaced = !fields;
        s.woven = true;
        s.fixed_quant = 4;
        std::vector<uint8_t> streams[2];
        for (int with : {0, 1}) {
            s.speed_flags = with ? 1u | 0x20u : 1u;
            SCOPED_TRACE(describe(s) + (with ? " with 0x20" : " without 0x20"));
            HostRun run = encode_with_host(s);
            ASSERT_EQ(run.result, 0);
            DecodeResult ff = decode_with_ffmpeg(run.stream, s.width, s.height, 420,
                                                 fields ? FfmpegChecks::kFieldPairs : FfmpegChecks::kStrict);
            DecodeResult m2 = decode_with_mpeg2dec(run.stream, s.width, s.height, 420);
            ASSERT_EQ(int(ff.pictures.size()), s.pictures) << ff.log;
            ASSERT_EQ(int(m2.pictures.size()), s.pictures) << m2.log;
            ASSERT_EQ(int(run.recon.size()), s.pictures);
            for (size_t k = 0; k < size_t(s.pictures); ++k) {
                EXPECT_GE(psnr_chroma(ff.pictures[k], run.recon[k]), 50.0) << "ffmpeg picture " << k;
                EXPECT_GE(psnr(m2.pictures[k], run.recon[k]), 50.0) << "mpeg2dec picture " << k;
            }
            streams[with] = run.stream;
        }
        EXPECT_TRUE(streams[0] == streams[1]) << (fields ? "field pictures" : "frame pictures");
    }
}

// As a user runs it: a panning photograph woven into top-field-first frames, in a
// YUV4MPEG2 file, coded by the command-line host at 4 Mbit/s constant rate, N 12,
// M 3, as interlaced frame pictures (-i 1) and as field pictures (-i 2). The content
// needs far less than the rate: field pictures must then reach fine quantisers
// before any stuffing, as frame pictures do, and come within 1 dB of them.
TEST(InterlacedCommandLine, FieldPicturesOfAPanningPhotographAtConstantRate) {
    const std::string cli = std::string(PELORIX_BINARY_DIR) + "/tools/pelorix";
    const std::string plugin = std::string(PELORIX_BINARY_DIR) + "/tools/SEplugin_y4m.so";
    struct stat st;
    if (stat(cli.c_str(), &st) != 0 || stat(plugin.c_str(), &st) != 0) {
        if (running_under_ci()) ADD_FAILURE() << "the host or its plug-in is not built";
        GTEST_SKIP();
    }
    if (!decoders_available()) GTEST_SKIP();
    unsetenv("DISPLAY");
    TempDir registry;
    setenv("PELORIX_REGISTRY_DIR", registry.path().c_str(), 1);
    TempDir dir;
    const int W = 720, H = 576, frames = 12;
    auto photo = [](double x, double y) {
        double v = 118.0 + 42.0 * std::sin(0.031 * x + 0.017 * y) + 31.0 * std::sin(0.013 * x - 0.029 * y + 1.0) +
                   17.0 * std::sin(0.071 * x) * std::cos(0.053 * y) + (std::fmod(std::floor(x / 61) + std::floor(y / 47), 2.0) ? 9.0 : -9.0);
        const uint32_t h = uint32_t(int32_t(std::floor(x))) * 73856093u ^ uint32_t(int32_t(std::floor(y))) * 19349663u;
        v += double((h >> 7) % 5) - 2.0;  // film grain, moving with the picture
        return uint8_t(std::clamp(v, 16.0, 235.0));
    };
    std::vector<uint8_t> file;
    const std::string header = "YUV4MPEG2 W720 H576 F25:1 It A1:1 C420jpeg\n";
    file.insert(file.end(), header.begin(), header.end());
    std::vector<Picture8> source;
    for (int k = 0; k < frames; ++k) {
        Picture8 p;
        p.allocate(W, H, W / 2, H / 2);
        for (int y = 0; y < H; ++y) {
            const double t = 2 * k + (y % 2);  // field time: top lines first
            for (int x = 0; x < W; ++x) p.y[size_t(y) * W + x] = photo(x + 2.5 * t + 100, y + 0.75 * t + 100);
        }
        for (int y = 0; y < H / 2; ++y)
            for (int x = 0; x < W / 2; ++x) {
                p.u[size_t(y) * (W / 2) + x] = uint8_t(118 + 20 * std::sin(0.02 * (2 * x + 5.0 * k)));
                p.v[size_t(y) * (W / 2) + x] = uint8_t(138 + 20 * std::cos(0.015 * (2 * y + 1.5 * k)));
            }
        const std::string f = "FRAME\n";
        file.insert(file.end(), f.begin(), f.end());
        file.insert(file.end(), p.y.begin(), p.y.end());
        file.insert(file.end(), p.u.begin(), p.u.end());
        file.insert(file.end(), p.v.begin(), p.v.end());
        source.push_back(std::move(p));
    }
    ASSERT_TRUE(write_file(dir.path() + "/pan.y4m", file));
    double mean[3] = {0, 0, 0};
    for (int mode : {1, 2}) {
        SCOPED_TRACE("-i " + std::to_string(mode));
        const std::string out = dir.path() + "/pan" + std::to_string(mode) + ".m2v";
        std::string log;
        ASSERT_EQ(run_program({cli, "-w", "0", "-2", "-i", std::to_string(mode), "-r", "4000000", "-5", "0", "-n", "12",
                               "-m", "3", "-o", out, dir.path() + "/pan.y4m"},
                              dir.path(), &log),
                  0)
            << log;
        std::vector<uint8_t> stream;
        ASSERT_TRUE(read_file(out, &stream));
        StreamCheckResult chk = check_stream(stream);
        EXPECT_TRUE(chk.ok()) << chk.report();
        std::vector<double> q;
        for (const CheckedPicture& p : chk.pictures) q.push_back(mean_quantiser(p));
        std::vector<double> sorted = q;
        std::sort(sorted.begin(), sorted.end());
        ASSERT_FALSE(sorted.empty());
        const double median = sorted[sorted.size() / 2];
        for (size_t i = 0; i < chk.pictures.size(); ++i)
            if (trailing_zeros(stream, chk.pictures[i]) >= 8) {
                EXPECT_LE(q[i], median) << "picture " << i << " stuffed at quantiser " << q[i];
            }
        DecodeResult ff = decode_with_ffmpeg(stream, W, H, 420, mode == 2 ? FfmpegChecks::kFieldPairs
                                                                          : FfmpegChecks::kStuffed);
        DecodeResult m2 = decode_with_mpeg2dec(stream, W, H, 420);
        ASSERT_EQ(int(ff.pictures.size()), frames) << ff.log;
        ASSERT_EQ(int(m2.pictures.size()), frames) << m2.log;
        for (size_t k = 0; k < size_t(frames); ++k) {
            EXPECT_GE(psnr(ff.pictures[k], m2.pictures[k]), 50.0) << "the decoders agree on picture " << k;
            mean[mode] += psnr_luma(ff.pictures[k], source[k]) / frames;
        }
    }
    EXPECT_GE(mean[2], mean[1] - 1.0) << "field pictures " << mean[2] << " dB, frame pictures " << mean[1] << " dB";
}

}  // namespace
