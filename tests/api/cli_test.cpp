// The command-line host: its arguments reach the library, bad arguments give the
// usage text, the exit status is the result code, and it needs no display.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "support/decoders.h"
#include "support/test_host.h"

using namespace pelorix_test;

namespace {

// Runs the built host with a table of bad arguments and then on a generated input file, and checks
// the exit status, the combined output text and the stream. Each test points the registry at a
// temporary directory and removes DISPLAY before it starts the program. The encoding test first
// inspects the stream's bytes itself, then hands it to two decoders if they are installed.
std::string cli_path() { return std::string(PELORIX_BINARY_DIR) + "/tools/pelorix"; }

// Looks for the host alone. The argument cases need no plug-in, so the encoding test checks for
// that separately.
bool cli_available() {
    struct stat st;
    if (stat(cli_path().c_str(), &st) == 0) return true;
    if (running_under_ci()) ADD_FAILURE() << "the pelorix host is not built: " << cli_path();
    return false;
}

TEST(CommandLineHost, ExitStatusIsTheResultCode) {
    if (!cli_available()) GTEST_SKIP();
    unsetenv("DISPLAY");
    TempDir registry;
    setenv("PELORIX_REGISTRY_DIR", registry.path().c_str(), 1);
    struct Case {
        std::vector<std::string> args;
        int status;           // -2: any failure above 1
        const char* output;   // expected in the output ("" not checked)
    };
    // The row with -2 leaves the exact code open: a missing input must give some failure other
    // than 1, the status of a usage error.
    const Case cases[] = {
        {{}, 1, "usage:"},
        {{"-Z"}, 1, "usage:"},
        {{"/nonexistent/dir/input.y4m"}, -2, ""},
        {{"with \"quote\""}, 16, "double quote"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{cli_path()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string out;
        TempDir dir;
        int status = run_program(argv, dir.path(), &out);
        SCOPED_TRACE(out);
        // A process exits with 0 to 255, so -2 cannot be mistaken for a real status.
        if (c.status == -2) {
            EXPECT_GT(status, 1);
        } else {
            EXPECT_EQ(status, c.status);
        }
        if (c.output[0]) {
            EXPECT_NE(out.find(c.output), std::string::npos);
        }
    }
}

// With the shipped YUV4MPEG2 plug-in the host encodes a file into a stream that both
// decoders read picture for picture.
TEST(CommandLineHost, EncodesAYuv4mpegFile) {
    if (!cli_available()) GTEST_SKIP();
    struct stat st;
    const std::string plugin = std::string(PELORIX_BINARY_DIR) + "/tools/SEplugin_y4m.so";
    if (stat(plugin.c_str(), &st) != 0) GTEST_SKIP() << "the YUV4MPEG2 plug-in is not built";
    unsetenv("DISPLAY");
    TempDir registry;
    setenv("PELORIX_REGISTRY_DIR", registry.path().c_str(), 1);
    TempDir dir;
    HostSettings s;
    s.width = 352;
    s.height = 288;
    s.pictures = 12;
    std::vector<uint8_t> file;
    // Width and height are written out here and must agree with s, which sets the size of the
    // planes that follow.
    const std::string header = "YUV4MPEG2 W352 H288 F25:1 Ip A1:1 C420jpeg\n";
    file.insert(file.end(), header.begin(), header.end());
    for (int k = 0; k < s.pictures; ++k) {
        const std::string frame = "FRAME\n";
        file.insert(file.end(), frame.begin(), frame.end());
        Picture8 p = make_source_picture(s, k);
        file.insert(file.end(), p.y.begin(), p.y.end());
        file.insert(file.end(), p.u.begin(), p.u.end());
        file.insert(file.end(), p.v.begin(), p.v.end());
    }
    ASSERT_TRUE(write_file(dir.path() + "/in.y4m", file));
    std::string out;
    // -5 1: variable bit rate, so that simple pictures need no stuffing.
    int status = run_program({cli_path(), "-2", "-n", "4", "-m", "0", "-5", "1", "-r", "8000000", "-o", dir.path() + "/out.m2v",
                              dir.path() + "/in.y4m"},
                             dir.path(), &out);
    ASSERT_EQ(status, 0) << out;
    std::string failed;
    // The input is the one that has just been encoded without error, so the code 13 comes from the
    // output directory that does not exist.
    EXPECT_EQ(run_program({cli_path(), "-o", "/nonexistent/dir/out.m2v", dir.path() + "/in.y4m"}, dir.path(), &failed),
              13)
        << failed;
    std::vector<uint8_t> stream;
    ASSERT_TRUE(read_file(dir.path() + "/out.m2v", &stream));
    // Keeps the index below valid: on an empty stream size() - 1 would wrap around.
    ASSERT_GE(stream.size(), 4u);
    // The last byte of a sequence end code, 00 00 01 B7, shows that the stream was closed
    // properly.
    EXPECT_EQ(stream[stream.size() - 1], 0xB7);
    int gops = 0;
    for (size_t i = 0; i + 3 < stream.size(); ++i)
        gops += stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1 && stream[i + 3] == 0xB8;
    // 12 pictures with -n 4 make 3 GOPs, each with its own header.
    EXPECT_EQ(gops, 3);
    if (!decoders_available()) return;
    DecodeResult ff = decode_with_ffmpeg(stream, 352, 288, 420);
    DecodeResult m2 = decode_with_mpeg2dec(stream, 352, 288, 420);
    EXPECT_EQ(ff.exit_code, 0) << ff.log;
    // An assertion, because the loop below indexes the decoded pictures up to s.pictures.
    ASSERT_EQ(int(ff.pictures.size()), s.pictures) << ff.log;
    ASSERT_EQ(int(m2.pictures.size()), s.pictures) << m2.log;
    for (int k = 0; k < s.pictures; ++k) EXPECT_GT(psnr(ff.pictures[size_t(k)], make_source_picture(s, k)), 30.0);
}

}  // namespace
