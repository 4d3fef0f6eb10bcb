// Picture sizes, chroma formats, scan modes and run lengths through the command line:
// `pelorix` with the shipped plug-in encodes files that the test writes (.y4m and raw
// planar .yuv of moving, textured pictures), and every stream is decoded by ffmpeg and
// mpeg2dec and compared with its source picture by picture.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "support/decoders.h"
#include "support/stream_checker.h"
#include "support/test_host.h"

namespace {

using namespace pelorix_test;

// PELORIX_TEST_TOOLS_DIR runs the table against the tools of another build.
std::string plugin_dir() {
    const char* other = std::getenv("PELORIX_TEST_TOOLS_DIR");
    return other && *other ? std::string(other) : std::string(PELORIX_BINARY_DIR) + "/tools";
}
std::string cli_path() { return plugin_dir() + "/pelorix"; }

bool tools_built() {
    struct stat st;
    return stat(cli_path().c_str(), &st) == 0 && stat((plugin_dir() + "/SEplugin_y4m.so").c_str(), &st) == 0;
}

enum class Scan { kProgressive, kFrames, kFields };
enum class Rate { kFixed, kConstant };
constexpr int kFixedQuantiser = 4;  // quantiser_scale_code of the fixed-quantiser runs

struct SizeCase {
    const char* name;
    int width, height;
    int chroma;  // 420 or 422
    bool raw;    // raw planar .yuv (sizes on the command line) instead of .y4m
    Scan scan;
    int frames;
    Rate rate;
    bool woven = false;  // interlaced motion: each field shows the scene at its own time
};

// Textured, moving pictures with some noise (as footage has).
HostSettings content(const SizeCase& c) {
    HostSettings s;
    s.width = c.width;
    s.height = c.height;
    s.chroma_format = c.chroma;
    s.noise = 3;
    s.woven = c.woven;
    return s;
}

std::vector<uint8_t> file_bytes(const SizeCase& c, std::vector<Picture8>* source) {
    std::vector<uint8_t> out;
    if (!c.raw) {
        std::string header = "YUV4MPEG2 W" + std::to_string(c.width) + " H" + std::to_string(c.height) + " F25:1 " +
                             (c.scan == Scan::kProgressive ? "Ip" : "It") + " A1:1" +
                             (c.chroma == 422 ? " C422" : " C420jpeg") + "\n";
        out.insert(out.end(), header.begin(), header.end());
    }
    const HostSettings s = content(c);
    for (int k = 0; k < c.frames; ++k) {
        if (!c.raw) {
            static const std::string frame = "FRAME\n";
            out.insert(out.end(), frame.begin(), frame.end());
        }
        Picture8 p = make_source_picture(s, k);
        out.insert(out.end(), p.y.begin(), p.y.end());
        out.insert(out.end(), p.u.begin(), p.u.end());
        out.insert(out.end(), p.v.begin(), p.v.end());
        source->push_back(std::move(p));
    }
    return out;
}

std::vector<std::string> command(const SizeCase& c, const std::string& input, const std::string& output) {
    std::vector<std::string> argv = {cli_path(), "-w", "0", "-u", "4", "-9", "1", "-2", "-n", "12", "-m", "3"};
    if (c.rate == Rate::kFixed) {
        // One quantiser for every macroblock (rate-control mode 3 codes every macroblock
        // with the quantiser that -7 names), at a variable rate (no stuffing).
        argv.insert(argv.end(), {"-5", "3", "-7", std::to_string(kFixedQuantiser), "-r", "15000000"});
    } else {
        // Constant rate: about one bit a sample (720x576 at 10 Mbit/s).
        const long rate = std::max(500000L, long(c.width) * c.height * 25);
        argv.insert(argv.end(), {"-r", std::to_string(rate)});
    }
    if (c.scan == Scan::kFrames) argv.insert(argv.end(), {"-i", "1"});
    if (c.scan == Scan::kFields) argv.insert(argv.end(), {"-i", "2"});
    if (c.raw) {
        argv.insert(argv.end(), {"-x", std::to_string(c.width), "-y", std::to_string(c.height)});
        if (c.chroma == 422) argv.insert(argv.end(), {"-c", "422"});
    }
    argv.insert(argv.end(), {"-o", output, input});
    return argv;
}

// Display index of each frame whose pictures are all intra coded (both fields of a
// field-picture frame), from the stream's GOPs and temporal references.
std::vector<bool> intra_frames(const StreamCheckResult& checked, size_t frames) {
    std::vector<bool> intra(frames, false);
    size_t base = 0, in_gop = 0;
    int gop = -1;
    for (size_t k = 0; k < checked.pictures.size(); ++k) {
        const CheckedPicture& p = checked.pictures[k];
        if (p.gop != gop) {
            base += in_gop;
            in_gop = 0;
            gop = p.gop;
        }
        if (p.second_field) {
            const size_t d = base + size_t(p.temporal_reference);
            if (d < frames) intra[d] = intra[d] && p.picture_coding_type == 1;
            continue;
        }
        ++in_gop;
        const size_t d = base + size_t(p.temporal_reference);
        if (d < frames) intra[d] = p.picture_coding_type == 1;
    }
    return intra;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

// PSNR of one line (a row or a column) of a plane against the source.
double line_psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int start, int step, int count) {
    double sse = 0;
    for (int i = 0; i < count; ++i) {
        const size_t at = size_t(start) + size_t(i) * size_t(step);
        const double d = double(a[at]) - double(b[at]);
        sse += d * d;
    }
    return sse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * count / sse);
}

// The worst of the last row and the last column of each plane: where the picture ends
// inside a macroblock (odd sizes, sizes that are no multiple of 16) a whole-picture
// figure hides one wrong line.
double worst_edge_line_psnr(const Picture8& a, const Picture8& b) {
    double worst = 99.0;
    const struct {
        const std::vector<uint8_t>* pa;
        const std::vector<uint8_t>* pb;
        int w, h;
    } planes[3] = {{&a.y, &b.y, a.width, a.height},
                   {&a.u, &b.u, a.chroma_width, a.chroma_height},
                   {&a.v, &b.v, a.chroma_width, a.chroma_height}};
    for (const auto& p : planes) {
        if (p.w < 1 || p.h < 1) continue;
        worst = std::min(worst, line_psnr(*p.pa, *p.pb, (p.h - 1) * p.w, 1, p.w));  // last row
        worst = std::min(worst, line_psnr(*p.pa, *p.pb, p.w - 1, p.w, p.h));        // last column
    }
    return worst;
}

class FileSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(FileSizes, EveryPictureDecodesCloseToItsSource) {
    const SizeCase& c = GetParam();
    if (!tools_built()) GTEST_SKIP() << "pelorix or the plug-in is not built";
    if (!decoders_available()) GTEST_SKIP() << "decoders not installed";
    TempDir dir;
    std::vector<Picture8> source;
    const std::string input = dir.path() + (c.raw ? "/clip.yuv" : "/clip.y4m");
    const std::string output = dir.path() + "/clip.m2v";
    ASSERT_TRUE(write_file(input, file_bytes(c, &source)));
    setenv("SE_LIBRARY_PATH", plugin_dir().c_str(), 1);
    unsetenv("DISPLAY");
    std::string log;
    ASSERT_EQ(run_program(command(c, input, output), dir.path(), &log), 0) << log;
    std::vector<uint8_t> stream;
    ASSERT_TRUE(read_file(output, &stream));

    // Streams may carry zero stuffing ahead of start codes (legal, and the rate control
    // writes it), which ffmpeg's slice-end check takes for left-over slice data.
    const FfmpegChecks checks = c.scan == Scan::kFields ? FfmpegChecks::kFieldPairs : FfmpegChecks::kStuffed;
    const DecodeResult decoded[2] = {decode_with_ffmpeg(stream, c.width, c.height, c.chroma, checks),
                                     decode_with_mpeg2dec(stream, c.width, c.height, c.chroma)};
    const StreamCheckResult checked = check_stream(stream);
    for (const std::string& v : checked.violations) ADD_FAILURE() << v;
    const std::vector<bool> intra = intra_frames(checked, source.size());
    const char* names[2] = {"ffmpeg", "mpeg2dec"};
    for (int d = 0; d < 2; ++d) {
        SCOPED_TRACE(names[d]);
        ASSERT_EQ(decoded[d].exit_code, 0) << decoded[d].log;
        ASSERT_EQ(decoded[d].pictures.size(), source.size()) << decoded[d].log;
        std::vector<double> quality;
        for (size_t k = 0; k < source.size(); ++k) quality.push_back(psnr(decoded[d].pictures[k], source[k]));
        // The reference is the median of the inter-coded pictures: a run's I pictures
        // are coded several dB better, and a short last GOP adds one more of them.
        std::vector<double> inter;
        for (size_t k = 0; k < quality.size(); ++k)
            if (!intra[k]) inter.push_back(quality[k]);
        const double mid = median(inter.empty() ? quality : inter);
        for (size_t k = 0; k < quality.size(); ++k) {
            // Progressive pictures coded as field pictures: an intra-coded frame is bounded
            // more loosely. Its field blocks span 16 frame lines, so the content's 8-line
            // checker edges fall inside the blocks in both directions once it has moved
            // off the block grid (every frame after the first), and the intra matrix
            // quantises the high frequencies coarsely. An ideal coder (float DCT, nearest
            // levels, the default intra matrix at quantiser_scale 8) loses the same on this
            // content: 1920x1080 luma, frames 40.95 / 40.74 dB, fields 40.29 / 37.41 dB for
            // pictures 0 / 1; the encoder gives 40.80 / 40.52 and 39.97 / 36.91 dB.
            // Predicted fields, and intra frames of interlaced (woven) content, keep 2 dB.
            const bool loose = c.scan == Scan::kFields && !c.woven && intra[k];
            const double spread = loose ? 3.5 : 2.0;
            EXPECT_GE(quality[k], 30.0) << "picture " << k;
            // (At a constant rate of one bit a sample the last luma line falls to about
            // 25 dB where it shares its macroblock row with the black fill below it.)
            if (c.rate == Rate::kFixed) {
                EXPECT_GE(worst_edge_line_psnr(decoded[d].pictures[k], source[k]), 30.0) << "picture " << k << ", last line";
            }
            EXPECT_GE(quality[k], mid - spread) << "picture " << k << ", median " << mid;
        }
    }

    // A fixed quantiser is one quantiser in every slice and macroblock.
    if (c.rate == Rate::kFixed) {
        for (size_t k = 0; k < checked.pictures.size(); ++k)
            for (const CheckedSlice& sl : checked.pictures[k].slices) {
                EXPECT_EQ(sl.quantiser_scale_code, kFixedQuantiser) << "picture " << k << ", row " << sl.row;
                for (int code : sl.macroblock_quantiser_codes)
                    EXPECT_EQ(code, kFixedQuantiser) << "picture " << k << ", row " << sl.row;
            }
    }

    // A short last GOP keeps the N/M pattern (B pictures before its anchors, P pictures
    // after its last anchor); at a fixed quantiser its P pictures cost what ordinary P
    // pictures cost: they are predicted from the picture before them.
    if (c.rate == Rate::kFixed && c.scan != Scan::kFields && c.frames > 10 && (c.frames - 10) % 12 >= 2) {
        size_t last_i = 0;
        for (size_t k = 0; k < checked.pictures.size(); ++k)
            if (checked.pictures[k].picture_coding_type == 1) last_i = k;
        double ordinary = 0.0;
        int count = 0;
        for (size_t k = 0; k < last_i; ++k)
            if (checked.pictures[k].picture_coding_type == 2) ordinary += double(checked.pictures[k].size), ++count;
        ASSERT_GT(count, 0);
        ordinary /= count;
        int last_p = 0, last_b = 0;
        for (size_t k = last_i + 1; k < checked.pictures.size(); ++k) {
            const int type = checked.pictures[k].picture_coding_type;
            ASSERT_TRUE(type == 2 || type == 3) << "picture " << k << " of the short last GOP";
            if (type == 3) {
                ++last_b;
                continue;
            }
            EXPECT_LE(double(checked.pictures[k].size), 1.5 * ordinary)
                << "P picture " << k << " of the last GOP, ordinary P pictures " << ordinary << " bytes";
            ++last_p;
        }
        EXPECT_GT(last_p + last_b, 0);
        if ((c.frames - 10) % 12 >= 3) {
            EXPECT_GT(last_b, 0) << "the short last GOP keeps its B pictures";
        }
    }
}

// Sizes that are multiples of 16 and sizes that are not, odd sizes (planar files carry
// chroma of half the size rounded up), heights of 16k + 1 .. 16k + 8 in 4:2:2, HD sizes;
// run lengths from 1 to 30 (10 + 12k pictures fill their GOPs, other lengths leave a
// short last GOP).
const SizeCase kSizeCases[] = {
    {"W712_H576_y4m", 712, 576, 420, false, Scan::kProgressive, 14, Rate::kFixed},
    {"W350_H288_y4m", 350, 288, 420, false, Scan::kProgressive, 30, Rate::kFixed},
    {"W352_H288_y4m", 352, 288, 420, false, Scan::kProgressive, 25, Rate::kFixed},
    {"W344_H288_y4m_cbr", 344, 288, 420, false, Scan::kProgressive, 13, Rate::kConstant},
    {"W352_H288_y4m_cbr", 352, 288, 420, false, Scan::kProgressive, 13, Rate::kConstant},
    {"W177_H145_y4m", 177, 145, 420, false, Scan::kProgressive, 16, Rate::kFixed},
    {"W177_H145_raw", 177, 145, 420, true, Scan::kProgressive, 7, Rate::kFixed},
    {"W721_H576_raw", 721, 576, 420, true, Scan::kProgressive, 4, Rate::kFixed},
    {"W177_H145_422_raw", 177, 145, 422, true, Scan::kProgressive, 4, Rate::kFixed},
    {"W720_H577_y4m", 720, 577, 420, false, Scan::kProgressive, 2, Rate::kFixed},
    {"W49_H33_y4m", 49, 33, 420, false, Scan::kProgressive, 13, Rate::kFixed},
    {"W352_H288_one_picture", 352, 288, 420, false, Scan::kProgressive, 1, Rate::kFixed},
    {"W346_H280_fields", 346, 280, 420, false, Scan::kFields, 5, Rate::kFixed},
    {"W352_H146_422_frames", 352, 146, 422, false, Scan::kFrames, 6, Rate::kFixed},
    {"W350_H100_422_fields", 350, 100, 422, false, Scan::kFields, 4, Rate::kFixed},
    {"W176_H18_422", 176, 18, 422, false, Scan::kProgressive, 3, Rate::kFixed},
    {"W177_H145_422_cbr", 177, 145, 422, false, Scan::kProgressive, 12, Rate::kConstant},
    {"W1280_H720_cbr", 1280, 720, 420, false, Scan::kProgressive, 3, Rate::kConstant},
    {"W1440_H1080_422_frames", 1440, 1080, 422, false, Scan::kFrames, 2, Rate::kFixed},
    {"W1920_H1080_422", 1920, 1080, 422, false, Scan::kProgressive, 2, Rate::kFixed},
    {"W1920_H1080_fields", 1920, 1080, 420, false, Scan::kFields, 2, Rate::kFixed},
    {"W352_H288_fields_cbr", 352, 288, 420, false, Scan::kFields, 13, Rate::kConstant},
    {"W720_H576_woven_fields", 720, 576, 420, false, Scan::kFields, 5, Rate::kFixed, true},
    {"W352_H288_woven_fields_cbr", 352, 288, 420, false, Scan::kFields, 13, Rate::kConstant, true},
};

INSTANTIATE_TEST_SUITE_P(Files, FileSizes, ::testing::ValuesIn(kSizeCases),
                         [](const ::testing::TestParamInfo<SizeCase>& i) { return std::string(i.param.name); });

// What the syntax cannot carry is refused before anything is written, with a message
// that names the size; impossible combinations likewise.
TEST(FileSizesRefused, UncodableSizesAndCombinationsFailUpFront) {
    if (!tools_built()) GTEST_SKIP() << "pelorix or the plug-in is not built";
    struct Refusal {
        int width, height, chroma;
        std::vector<std::string> options;
        std::string message;
    };
    const Refusal cases[] = {
        {16, 4096, 420, {}, "picture size 16x4096 cannot be coded"},
        {8192, 16, 420, {}, "picture size 8192x16 cannot be coded"},
        {4096, 32, 420, {}, "picture size 4096x32 cannot be coded"},
        {64, 48, 422, {"-3"}, "4:2:2 chroma cannot be coded"},
        {64, 48, 422, {"-1"}, "4:2:2 chroma cannot be coded"},
    };
    setenv("SE_LIBRARY_PATH", plugin_dir().c_str(), 1);
    unsetenv("DISPLAY");
    for (const Refusal& r : cases) {
        SCOPED_TRACE(std::to_string(r.width) + "x" + std::to_string(r.height));
        TempDir dir;
        SizeCase c{"", r.width, r.height, r.chroma, false, Scan::kProgressive, 3, Rate::kFixed};
        std::vector<Picture8> source;
        ASSERT_TRUE(write_file(dir.path() + "/in.y4m", file_bytes(c, &source)));
        std::vector<std::string> argv = {cli_path(), "-w", "0"};
        argv.insert(argv.end(), r.options.begin(), r.options.end());
        argv.insert(argv.end(), {"-o", dir.path() + "/out.m2v", dir.path() + "/in.y4m"});
        std::string log;
        EXPECT_NE(run_program(argv, dir.path(), &log), 0) << log;
        EXPECT_NE(log.find(r.message), std::string::npos) << log;
        std::vector<uint8_t> stream;
        read_file(dir.path() + "/out.m2v", &stream);
        EXPECT_EQ(stream.size(), 0u) << "nothing is coded";
    }
}

// A profile written for interlaced material, used on progressive input: the pictures
// of the progressive sequence are progressive frames.
TEST(FileSizesFlags, ProgressiveSequenceCarriesProgressiveFrames) {
    if (!tools_built()) GTEST_SKIP() << "pelorix or the plug-in is not built";
    if (!decoders_available()) GTEST_SKIP() << "decoders not installed";
    TempDir dir;
    const SizeCase c{"", 352, 288, 420, false, Scan::kProgressive, 5, Rate::kFixed};
    std::vector<Picture8> source;
    ASSERT_TRUE(write_file(dir.path() + "/in.y4m", file_bytes(c, &source)));
    setenv("SE_LIBRARY_PATH", plugin_dir().c_str(), 1);
    unsetenv("DISPLAY");
    std::string log;
    ASSERT_EQ(run_program({cli_path(), "-w", "0", "-p", "10", "-o", dir.path() + "/out.m2v", dir.path() + "/in.y4m"},
                          dir.path(), &log),
              0)
        << log;
    std::vector<uint8_t> stream;
    ASSERT_TRUE(read_file(dir.path() + "/out.m2v", &stream));
    const StreamCheckResult checked = check_stream(stream);
    for (const std::string& v : checked.violations) ADD_FAILURE() << v;
    ASSERT_FALSE(checked.sequences.empty());
    EXPECT_EQ(checked.sequences.front().progressive_sequence, 1);
    for (const CheckedPicture& p : checked.pictures) EXPECT_EQ(p.progressive_frame, 1);
    EXPECT_EQ(decode_with_ffmpeg(stream, c.width, c.height, 420, FfmpegChecks::kStuffed).pictures.size(),
              source.size());
}

// A .y4m file whose last frame is cut short: the complete frames are coded, with a
// warning.
TEST(FileSizesCutOff, CompleteFramesOfACutOffFileAreCoded) {
    if (!tools_built()) GTEST_SKIP() << "pelorix or the plug-in is not built";
    if (!decoders_available()) GTEST_SKIP() << "decoders not installed";
    TempDir dir;
    const SizeCase c{"", 352, 288, 420, false, Scan::kProgressive, 6, Rate::kFixed};
    std::vector<Picture8> source;
    std::vector<uint8_t> bytes = file_bytes(c, &source);
    bytes.resize(bytes.size() - 1000);
    source.pop_back();
    ASSERT_TRUE(write_file(dir.path() + "/in.y4m", bytes));
    setenv("SE_LIBRARY_PATH", plugin_dir().c_str(), 1);
    unsetenv("DISPLAY");
    std::string log;
    ASSERT_EQ(run_program({cli_path(), "-w", "0", "-6", "4", "-7", "4", "-r", "15000000", "-o",
                           dir.path() + "/out.m2v", dir.path() + "/in.y4m"},
                          dir.path(), &log),
              0)
        << log;
    EXPECT_NE(log.find("the last frame is incomplete"), std::string::npos) << log;
    std::vector<uint8_t> stream;
    ASSERT_TRUE(read_file(dir.path() + "/out.m2v", &stream));
    const DecodeResult d = decode_with_ffmpeg(stream, c.width, c.height, 420, FfmpegChecks::kStuffed);
    ASSERT_EQ(d.pictures.size(), source.size()) << d.log;
    for (size_t k = 0; k < source.size(); ++k) EXPECT_GE(psnr(d.pictures[k], source[k]), 30.0) << k;
}

}  // namespace
