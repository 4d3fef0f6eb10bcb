// Interlaced footage under constant-rate control: moving texture whose two fields
// show the scene at their own times (top or bottom field first), coded as frame
// pictures (frame and field prediction) and as field pictures, with B pictures
// (M 3) and with dual prime (M 1), at 4 and 8 Mbit/s. Field pictures reach the
// quality of frame pictures of the same content and rate; no picture is stuffed
// while its quantiser is coarser than the run's median; both decoders show every
// frame, fields in their order, as the encoder reconstructed it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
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

}  // namespace
