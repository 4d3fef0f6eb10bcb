// Constant-rate runs through the `pelorix` program on generated footage (a grainy
// photographic pan, a scene cut, a slow low-detail animation), in frame and field
// pictures, at 1.5, 3 and 5 Mbit/s with N 12 and 15, M 3: no picture is starved.
// Each run is decoded by ffmpeg and compared with its source picture by picture:
//   - every picture lies within 3 dB of its GOP's median luma PSNR;
//   - the first four pictures lie within 3 dB of the run's median;
//   - the last GOP, shorter than N, keeps the N/M pattern of B pictures;
//   - the rate is within 2 % of the requested one (counted over the time the
//     decoder's buffer takes, as the coded vbv_delay values say);
//   - the independent VBV simulation finds no underflow or overflow.
// The clip lengths leave a last GOP of 8 pictures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "support/decoders.h"
#include "support/stream_checker.h"
#include "support/synthetic_clips.h"
#include "support/vbv_sim.h"

namespace {

using pelorix_test::clips::Clip;
using pelorix_test::clips::Kind;

struct RunCase {
    Kind kind;
    int kbps;
    int N;
    bool fields;
};

std::string case_name(const RunCase& c) {
    return std::string(pelorix_test::clips::kind_name(c.kind)) + "_" + std::to_string(c.kbps) + "k_N" +
           std::to_string(c.N) + (c.fields ? "_fields" : "_frames");
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0.0 : n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// One frame of the stream in display order: its type (frame picture or first field),
// the index of its GOP, and its position in the GOP's display order.
struct ShownFrame {
    int type = 0;
    int gop = -1;
    int position = -1;
};

std::vector<ShownFrame> frames_in_display_order(const StreamCheckResult& chk) {
    std::vector<ShownFrame> shown;
    int gop_base = 0, gop_frames = 0, gop = -1;
    for (const CheckedPicture& p : chk.pictures) {
        if (p.second_field) continue;
        if (p.gop != gop) {
            gop_base += gop_frames;
            gop_frames = 0;
            gop = p.gop;
        }
        const size_t d = size_t(gop_base + p.temporal_reference);
        if (shown.size() <= d) shown.resize(d + 1);
        shown[d] = {p.picture_coding_type, p.gop, p.temporal_reference};
        ++gop_frames;
    }
    return shown;
}

class ConstantRateQuality : public ::testing::TestWithParam<RunCase> {};

TEST_P(ConstantRateQuality, NoPictureIsStarved) {
    const RunCase c = GetParam();
    if (!pelorix_test::decoders_available()) GTEST_SKIP() << "ffmpeg and mpeg2dec are needed";
    const int M = 3;
    // First GOP N - M + 1 pictures, one full GOP, then a last GOP of 8.
    const int pictures = (c.N - M + 1) + c.N + 8;
    const Clip clip(c.kind, 720, 576, pictures, c.fields);
    pelorix_test::TempDir dir;
    const std::string in = dir.path() + "/in.y4m", out = dir.path() + "/out.m2v";
    std::vector<std::vector<uint8_t>> source;
    ASSERT_TRUE(clip.write_y4m(in, &source));
    std::vector<std::string> argv = {std::string(PELORIX_BINARY_DIR) + "/tools/pelorix", "-5", "0", "-9", "1", "-r",
                                     std::to_string(c.kbps * 1000), "-n", std::to_string(c.N), "-m",
                                     std::to_string(M)};
    if (c.fields) argv.insert(argv.end(), {"-i", "2"});
    argv.insert(argv.end(), {"-o", out, in});
    std::string log;
    ASSERT_EQ(pelorix_test::run_program(argv, dir.path(), &log), 0) << log;
    std::vector<uint8_t> stream;
    ASSERT_TRUE(pelorix_test::read_file(out, &stream));

    StreamCheckOptions opt;
    const StreamCheckResult chk = check_stream(stream, opt);
    EXPECT_TRUE(chk.ok()) << chk.report();
    const std::vector<ShownFrame> shown = frames_in_display_order(chk);
    ASSERT_EQ(int(shown.size()), pictures);

    // Per-picture quality against the source.
    const pelorix_test::DecodeResult dec = pelorix_test::decode_with_ffmpeg(
        stream, 720, 576, 420, c.fields ? pelorix_test::FfmpegChecks::kFieldPairs : pelorix_test::FfmpegChecks::kStuffed);
    ASSERT_EQ(dec.exit_code, 0) << dec.log;
    ASSERT_EQ(int(dec.pictures.size()), pictures) << dec.log;
    std::vector<double> q(static_cast<size_t>(pictures), 0.0);
    pelorix_test::Picture8 src;
    src.allocate(720, 576, 360, 288);
    for (int k = 0; k < pictures; ++k) {
        const std::vector<uint8_t>& f = source[size_t(k)];
        std::copy(f.begin(), f.begin() + ptrdiff_t(src.y.size()), src.y.begin());
        q[size_t(k)] = pelorix_test::psnr_luma(dec.pictures[size_t(k)], src);
    }
    const double run_median = median(q);
    std::string table;
    for (int k = 0; k < pictures; ++k) {
        char line[96];
        std::snprintf(line, sizeof line, "%3d %c gop %d %6.2f dB\n", k, " IPB"[std::clamp(shown[size_t(k)].type, 0, 3)],
                      shown[size_t(k)].gop, q[size_t(k)]);
        table += line;
    }
    for (int k = 0; k < pictures; ++k) {
        std::vector<double> g;
        for (int j = 0; j < pictures; ++j)
            if (shown[size_t(j)].gop == shown[size_t(k)].gop) g.push_back(q[size_t(j)]);
        const double gop_median = median(g);
        EXPECT_NEAR(q[size_t(k)], gop_median, 3.0) << "picture " << k << " against its GOP's median\n" << table;
        if (k < 4) {
            EXPECT_NEAR(q[size_t(k)], run_median, 3.0) << "picture " << k << " against the run's median\n" << table;
        }
    }

    // The last GOP (shorter than N) in the N/M pattern: B pictures before each
    // anchor, P pictures only after its last anchor.
    const int last_gop = shown.back().gop;
    std::vector<int> types;
    for (const ShownFrame& s : shown)
        if (s.gop == last_gop) types.push_back(s.type);
    ASSERT_LT(int(types.size()), c.N);
    int last_anchor = -1;
    for (int j = 0; j < int(types.size()); ++j)
        if ((j % M) == M - 1) last_anchor = j;
    ASSERT_GE(last_anchor, 0);
    for (int j = 0; j < int(types.size()); ++j) {
        const int want = j > last_anchor ? 2 : (j % M) != M - 1 ? 3 : (j == M - 1 ? 1 : 2);
        EXPECT_EQ(types[size_t(j)], want) << "picture " << j << " of the last GOP\n" << table;
    }

    // Rate and VBV.
    vbvsim::StreamInfo info;
    const vbvsim::Result sim = vbvsim::check_stream(stream.data(), stream.size(), &info);
    ASSERT_TRUE(sim.ok) << sim.error;
    EXPECT_EQ(sim.underflows, 0);
    EXPECT_EQ(sim.overflows, 0);
    const double seconds = pictures / 25.0;
    const double drift = (info.pictures.front().vbv_delay - info.pictures.back().vbv_delay) / 90000.0;
    const double rate = double(stream.size()) * 8.0 / (seconds + drift);
    EXPECT_NEAR(rate / (c.kbps * 1000.0), 1.0, 0.02) << rate << " bit/s";
}

std::vector<RunCase> all_cases() {
    std::vector<RunCase> v;
    for (Kind k : {Kind::kPhotoPan, Kind::kSceneCut, Kind::kLowDetail})
        for (int kbps : {1500, 3000, 5000})
            for (int N : {12, 15})
                for (bool fields : {false, true}) v.push_back({k, kbps, N, fields});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Runs, ConstantRateQuality, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<RunCase>& i) { return case_name(i.param); });

}  // namespace
