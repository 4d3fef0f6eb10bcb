// End to end: a y4m file is encoded the way the command line does it (file input
// through the plug-in, pictures through the default picture callback), and the stream
// decodes in ffmpeg with the right picture count and pictures close to the source.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pelorix/encoder.h"
#include "pelorix/file_input.h"
#include "plugin_test_support.h"
#include "support/decoders.h"

namespace {

using plugin_test::TempDir;

// Moving content: a diagonal ramp sliding by two samples a frame, a bright square and
// coloured chroma gradients.
std::string frame_planes(int w, int h, int cw, int ch, int k) {
    std::string out;
    out.reserve(size_t(w) * h + 2 * size_t(cw) * ch);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int v = 40 + ((x + y + 2 * k) * 3) % 160;
            if (x >= 20 + 3 * k && x < 52 + 3 * k && y >= 16 && y < 48) v = 230;
            out.push_back(static_cast<char>(v));
        }
    for (int p = 0; p < 2; ++p)
        for (int y = 0; y < ch; ++y)
            for (int x = 0; x < cw; ++x) out.push_back(static_cast<char>(p ? 128 + (y * 40) / ch : 90 + (x * 60) / cw));
    return out;
}

struct EncodeCase {
    const char* name;
    int width, height;
    const char* header_tokens;
    int frames;
    int chroma;         // 420 or 422
    const char* args;   // further command-line options
    bool fields = false;  // coded as field pictures
};

class EncodeFile : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeFile, DecodesWithTheRightPictureCount) {
    const EncodeCase& c = GetParam();
    if (!pelorix_test::have_program("ffmpeg")) {
        if (pelorix_test::running_under_ci()) FAIL() << "ffmpeg is missing";
        GTEST_SKIP() << "ffmpeg not installed";
    }
    TempDir dir;
    const int cw = c.width / 2, ch = c.chroma == 422 ? c.height : c.height / 2;
    std::string bytes = "YUV4MPEG2 W" + std::to_string(c.width) + " H" + std::to_string(c.height) + " " +
                        c.header_tokens + (c.chroma == 422 ? " C422" : "") + "\n";
    for (int k = 0; k < c.frames; ++k) bytes += "FRAME\n" + frame_planes(c.width, c.height, cw, ch, k);
    const std::string input = dir.file("clip.y4m");
    plugin_test::write_file(input, bytes);

    // qve_FileInit creates the manager without a directory: the plug-in is found through
    // SE_LIBRARY_PATH, as a host installed elsewhere would find it.
    const char* env = std::getenv("SE_LIBRARY_PATH");
    const std::string saved = env ? env : "";
    setenv("SE_LIBRARY_PATH", plugin_test::shipped_plugin_dir().c_str(), 1);
    const std::string cmd = std::string("pelorix -w 0 -n 1 -m 1 -r 4000000 ") + c.args + " " + input;
    const int32_t r = qve_EncodeCmd(cmd.c_str());
    if (env)
        setenv("SE_LIBRARY_PATH", saved.c_str(), 1);
    else
        unsetenv("SE_LIBRARY_PATH");
    ASSERT_EQ(r, 0);
    EXPECT_EQ(zent_GetPluginManager(), nullptr);  // released by the run

    std::ifstream in(input + ".m2v", std::ios::binary);
    ASSERT_TRUE(in.good()) << "no output " << input << ".m2v";
    std::vector<uint8_t> stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(stream.size(), 100u);
    // Constant bit rate: zero-byte stuffing ahead of start codes is legal.
    const auto decoded = pelorix_test::decode_with_ffmpeg(
        stream, c.width, c.height, c.chroma,
        c.fields ? pelorix_test::FfmpegChecks::kFieldPairs : pelorix_test::FfmpegChecks::kStuffed);
    ASSERT_TRUE(decoded.ran);
    ASSERT_EQ(decoded.exit_code, 0) << decoded.log;
    ASSERT_EQ(decoded.pictures.size(), size_t(c.frames)) << decoded.log;
    if (pelorix_test::have_program("mpeg2dec")) {
        const auto second = pelorix_test::decode_with_mpeg2dec(stream, c.width, c.height, c.chroma);
        ASSERT_TRUE(second.ran);
        ASSERT_EQ(second.pictures.size(), size_t(c.frames)) << second.log;
        for (int k = 0; k < c.frames; ++k)
            EXPECT_LE(pelorix_test::max_abs_diff(second.pictures[size_t(k)], decoded.pictures[size_t(k)]), 2)
                << "picture " << k;
    } else if (pelorix_test::running_under_ci()) {
        ADD_FAILURE() << "mpeg2dec is missing";
    }
    std::vector<pelorix_test::Picture8> sources(size_t(c.frames));
    for (int k = 0; k < c.frames; ++k) {
        pelorix_test::Picture8& src = sources[size_t(k)];
        src.allocate(c.width, c.height, cw, ch);
        const std::string planes = frame_planes(c.width, c.height, cw, ch, k);
        std::copy(planes.begin(), planes.begin() + src.y.size(), src.y.begin());
        std::copy(planes.begin() + src.y.size(), planes.begin() + src.y.size() + src.u.size(), src.u.begin());
        std::copy(planes.begin() + src.y.size() + src.u.size(), planes.end(), src.v.begin());
    }
    // Every decoded picture is close to its own source frame, and closer to it than to
    // its neighbours (frames are neither dropped, repeated nor shifted).
    for (int k = 0; k < c.frames; ++k) {
        const double own = pelorix_test::psnr(decoded.pictures[size_t(k)], sources[size_t(k)]);
        EXPECT_GT(own, 30.0) << "picture " << k;
        for (int j : {k - 1, k + 1}) {
            if (j < 0 || j >= c.frames) continue;
            EXPECT_GT(own, pelorix_test::psnr(decoded.pictures[size_t(k)], sources[size_t(j)]) + 3.0)
                << "picture " << k << " against source " << j;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Y4m, EncodeFile,
                         ::testing::Values(EncodeCase{"progressive", 176, 144, "F25:1 Ip", 6, 420, ""},
                                           EncodeCase{"interlaced", 176, 144, "F30000:1001 It", 5, 420, ""},
                                           EncodeCase{"chroma422", 176, 144, "F25:1 Ip", 4, 422, "-p 7"},
                                           // Separate fields of each frame, coded as field pictures.
                                           EncodeCase{"fields", 176, 144, "F25:1 It", 5, 420, "-i 2", true}),
                         [](const ::testing::TestParamInfo<EncodeCase>& i) { return std::string(i.param.name); });

}  // namespace
