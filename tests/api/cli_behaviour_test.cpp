// The command-line host as a user runs it on real files: the stream on standard
// output with the text apart on standard error, a reader that goes away, Ctrl-C,
// debugger output, option values out of range, parameter files, log files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/encoder_context.h"
#include "pelorix/encoder.h"
#include "pelorix/result.h"
#include "support/decoders.h"
#include "support/motion_fixture.h"
#include "support/program_run.h"
#include "support/test_host.h"

using namespace pelorix_test;

namespace {

// Starts the built program as a child process, or drives the encoder library inside this one, and
// judges a run by its exit status or result code, its messages and the bytes it leaves behind.
// CommandLineUse prepares a temporary registry, an input file of generated pictures and fixed
// options; FileRuns prepares an encoder context with callbacks for the same kind of input. A
// source picture can be generated again from the settings and its index, so decoded pictures are
// compared without keeping the originals. Checks that need the decoders come last in their tests
// and are left out when these are missing.
std::string cli_path() { return std::string(PELORIX_BINARY_DIR) + "/tools/pelorix"; }

// Both the host and the plug-in must exist. On a developer's machine a missing one merely skips
// the test; under CI it is a failure too, so an incomplete build cannot pass as a row of skipped
// tests.
bool tools_available() {
    struct stat st;
    const bool ok = stat(cli_path().c_str(), &st) == 0 &&
                    stat((std::string(PELORIX_BINARY_DIR) + "/tools/SEplugin_y4m.so").c_str(), &st) == 0;
    if (!ok && running_under_ci()) ADD_FAILURE() << "the pelorix host or its plug-in is not built";
    return ok;
}

// A YUV4MPEG2 file of the test host's moving pictures.
std::string write_y4m(const std::string& dir, const HostSettings& s, const char* rate = "25:1", const char* name = "in.y4m") {
    std::vector<uint8_t> file;
    const std::string header = "YUV4MPEG2 W" + std::to_string(s.width) + " H" + std::to_string(s.height) + " F" + rate +
                               " Ip A1:1 C420jpeg\n";
    file.insert(file.end(), header.begin(), header.end());
    for (int k = 0; k < s.pictures; ++k) {
        static const char frame[] = "FRAME\n";
        // Six bytes, not sizeof frame: the array also holds a terminating NUL, which would shift
        // the planes after it by one byte.
        file.insert(file.end(), frame, frame + 6);
        Picture8 p = make_source_picture(s, k);
        file.insert(file.end(), p.y.begin(), p.y.end());
        file.insert(file.end(), p.u.begin(), p.u.end());
        file.insert(file.end(), p.v.begin(), p.v.end());
    }
    const std::string path = dir + "/" + name;
    // EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(write_file(path, file));
    return path;
}

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

class CommandLineUse : public ::testing::Test {
protected:
    // The environment is prepared before a program starts. PELORIX_DEBUG_OUTPUT is removed because
    // a value left in the caller's shell would put debugger text on standard error and spoil the
    // tests that expect none.
    void SetUp() override {
        if (!tools_available()) GTEST_SKIP();
        unsetenv("DISPLAY");
        unsetenv("PELORIX_DEBUG_OUTPUT");
        setenv("PELORIX_REGISTRY_DIR", registry_.path().c_str(), 1);
        s_.width = 176;
        s_.height = 144;
        s_.pictures = 12;
        input_ = write_y4m(dir_.path(), s_);
    }
    // Pinned CPU mode and one estimator thread: the same stream on every run.
    std::vector<std::string> cli(std::vector<std::string> args) {
        std::vector<std::string> a{cli_path(), "-u", "4", "-9", "1", "-r", "3000000"};
        // The test's own arguments follow the fixed ones, so a test that passes -r 8000000 puts it
        // after the 3000000 given here.
        a.insert(a.end(), args.begin(), args.end());
        return a;
    }
    // gtest builds a new fixture object for each test, so a user.reg written into this directory
    // by one test is not the registry of the next.
    TempDir registry_;
    TempDir dir_;
    HostSettings s_;
    std::string input_;
};

// Codes one input to a file first and then to standard output under three spellings, and expects
// identical bytes. This relies on the pinned options of cli(); without a repeatable encoder the
// comparison would mean nothing.
TEST_F(CommandLineUse, StreamOnStandardOutputTextOnStandardError) {
    ProgramRun to_file = run_split(cli({"-o", dir_.path() + "/file.m2v", input_}));
    ASSERT_EQ(to_file.status, 0) << to_file.err;
    // With a file as output, standard output must stay empty: text that strayed there would end up
    // inside the stream in the runs below.
    EXPECT_EQ(to_file.out, "");
    EXPECT_NE(to_file.err.find("Encoding finished."), std::string::npos);
    EXPECT_NE(to_file.err.find("100 % completed"), std::string::npos) << to_file.err;
    EXPECT_EQ(to_file.err.find("no logging"), std::string::npos) << to_file.err;
    std::vector<uint8_t> reference;
    ASSERT_TRUE(read_file(dir_.path() + "/file.m2v", &reference));
    // Guards the comparisons below, which two empty streams would also pass.
    ASSERT_GT(reference.size(), 100u);
    for (const char* name : {"/dev/stdout", "-"}) {
        SCOPED_TRACE(name);
        ProgramRun r = run_split(cli({input_, name}));
        ASSERT_EQ(r.status, 0) << r.err;
        // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes instead of two
        // binary streams.
        EXPECT_TRUE(bytes_of(r.out) == reference) << "stdout holds " << r.out.size() << " bytes, the file " << reference.size();
        EXPECT_NE(r.err.find("Encoding finished."), std::string::npos);
    }
    ProgramRun o = run_split(cli({"-o", "-", input_}));
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(bytes_of(o.out) == reference);
    if (!decoders_available()) return;
    DecodeResult ff = decode_with_ffmpeg(bytes_of(o.out), s_.width, s_.height, 420, FfmpegChecks::kStuffed);
    EXPECT_EQ(ff.exit_code, 0) << ff.log;
    EXPECT_EQ(int(ff.pictures.size()), s_.pictures);
}

TEST_F(CommandLineUse, ReaderThatQuitsGivesWriteError) {
    HostSettings big = s_;
    // At the nominal 8 Mbit/s, 30 pictures at 25 Hz are about 1.2 million bytes, so plenty is left
    // to write once the reader has gone after 1000.
    big.pictures = 30;
    const std::string in = write_y4m(dir_.path(), big, "25:1", "long.y4m");
    RunOptions o;
    o.close_stdout_after = 1000;
    ProgramRun r = run_split(cli({"-r", "8000000", in, "-"}), o);
    // Writing to a pipe without a reader raises SIGPIPE, whose default action kills the process.
    // The host has to survive that and report the failed write through its exit status.
    EXPECT_EQ(r.signal, 0) << "killed by signal " << r.signal;
    EXPECT_EQ(r.status, 6) << r.err;
    EXPECT_NE(r.err.find("Terminating Encoder (6"), std::string::npos) << r.err;
}

TEST_F(CommandLineUse, CtrlCCancelsWithWholePictures) {
    HostSettings big = s_;
    big.width = 352;
    big.height = 288;
    big.pictures = 60;
    const std::string in = write_y4m(dir_.path(), big, "25:1", "long.y4m");
    RunOptions o;
    // At 10 % about 6 of the 60 pictures are done, which leaves the interrupt time to take effect
    // before the run would end by itself.
    o.interrupt_when = "Encoding progress: 10 %";
    const std::string out = dir_.path() + "/cancelled.m2v";
    // P pictures only, so that the coded pictures are the first ones shown.
    ProgramRun r = run_split(cli({"-n", "6", "-m", "1", in, out}), o);
    // No terminating signal and exit status 1 together show that the host handled the interrupt
    // and ended in its own way.
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("cancelled"), std::string::npos) << r.err;
    std::vector<uint8_t> stream;
    ASSERT_TRUE(read_file(out, &stream));
    ASSERT_GT(stream.size(), 100u);
    if (!decoders_available()) return;
    DecodeResult ff = decode_with_ffmpeg(stream, big.width, big.height, 420, FfmpegChecks::kStuffed);
    DecodeResult m2 = decode_with_mpeg2dec(stream, big.width, big.height, 420);
    EXPECT_EQ(ff.exit_code, 0) << ff.log;
    // Without at least one picture the loop below would check nothing and pass.
    ASSERT_GT(ff.pictures.size(), 0u);
    EXPECT_LT(int(ff.pictures.size()), big.pictures);
    // Without the sequence end code mpeg2dec holds the last picture back.
    EXPECT_GE(m2.pictures.size() + 1, ff.pictures.size());
    // Picture k of the stream is compared with source picture k, which holds because no B pictures
    // reorder the stream. A picture cut off halfway would fall below the 28 dB limit.
    for (size_t k = 0; k < ff.pictures.size(); ++k)
        EXPECT_GT(psnr(ff.pictures[k], make_source_picture(big, int(k))), 28.0) << "picture " << k;
}

TEST_F(CommandLineUse, DebuggerOutputOnlyWhenAskedFor) {
    ProgramRun quiet = run_split(cli({input_, dir_.path() + "/a.m2v"}));
    ASSERT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err.find("no logging"), std::string::npos);
    RunOptions o;
    // Apart from the output name this variable is the one difference between the two runs, so the
    // extra text can be put down to it.
    o.env = {"PELORIX_DEBUG_OUTPUT=stderr"};
    ProgramRun loud = run_split(cli({input_, dir_.path() + "/b.m2v"}), o);
    ASSERT_EQ(loud.status, 0);
    EXPECT_NE(loud.err.find("no logging"), std::string::npos) << loud.err;
}

}  // namespace

namespace {

// Fields of the first sequence header of a stream.
struct SequenceHeader {
    // The fields start at -1 so that a stream without a complete sequence header fails the
    // comparisons instead of matching by chance.
    int frame_rate_code = -1;
    long bit_rate = -1;  // bit/s
    int gops = 0;
    int extensions = 0;
};

// Steps through the stream byte by byte looking for the start code prefix 00 00 01. The rates come
// from the first sequence header, while GOP headers (B8) and extensions (B5) are counted over the
// whole stream.
SequenceHeader read_sequence_header(const std::vector<uint8_t>& d) {
    SequenceHeader h;
    // Written as a sum because size() is unsigned: size() - 3 would wrap to a huge number on a
    // stream shorter than three bytes.
    for (size_t i = 0; i + 3 < d.size(); ++i) {
        if (d[i] || d[i + 1] || d[i + 2] != 1) continue;
        // A frame rate code that is already set keeps later repeats of the header from replacing
        // the first one. The length test covers the reads up to d[i + 10].
        if (d[i + 3] == 0xB3 && h.frame_rate_code < 0 && i + 11 < d.size()) {
            // Four start code bytes and three bytes of picture size come first; this byte holds
            // the aspect ratio in its high half and the frame rate code in its low half.
            h.frame_rate_code = d[i + 7] & 15;
            // The rate is an 18-bit number in units of 400 bit/s, spread over three bytes. For
            // 2000000 it is 5000: the bytes 4 and 226 and two zero bits give 4096 + 904 + 0 =
            // 5000, and times 400 that is 2000000 again.
            h.bit_rate = ((long(d[i + 8]) << 10) | (long(d[i + 9]) << 2) | (d[i + 10] >> 6)) * 400;
        }
        h.gops += d[i + 3] == 0xB8;
        h.extensions += d[i + 3] == 0xB5;
    }
    return h;
}

TEST_F(CommandLineUse, ParameterFileHoldsOverTheInputsFormat) {
    // The file asks for 29.97 Hz MPEG-1 with GOPs of 6 at 3 Mbit/s on a 25 Hz file; the
    // bit rate given after -a overrides the file, the GOP length before it does not.
    const std::string par = dir_.path() + "/run.par";
    const std::string text = input_ + "\nProgressive\n29.97\n3:4\nMPEG1\nframe\n1\n-\n6\n3000000\ntable0\n8\nlinear\n"
                                      "TM5_matrix\n12\n" + dir_.path() + "/par.m1v\n";
    ASSERT_TRUE(write_file(par, bytes_of(text)));
    // The arguments are spelled out instead of using cli(), because their order around -a is what
    // is tested: -n 4 stands before the file and -r after it.
    ProgramRun r = run_split({cli_path(), "-u", "4", "-9", "1", "-n", "4", "-a", par, "-r", "2000000"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<uint8_t> stream;
    ASSERT_TRUE(read_file(dir_.path() + "/par.m1v", &stream));
    SequenceHeader h = read_sequence_header(stream);
    // The 25 Hz of the input's own header would give code 3.
    EXPECT_EQ(h.frame_rate_code, 4);  // 29.97 Hz, not the file's 25
    // An MPEG-2 stream carries a sequence extension after its sequence header, so no extension at
    // all marks MPEG-1.
    EXPECT_EQ(h.extensions, 0);       // MPEG-1
    EXPECT_EQ(h.bit_rate, 2000000);
    // Had -n 4 won over the file there would be 3 GOPs, so the count tells the two settings apart.
    EXPECT_EQ(h.gops, 2);             // 12 pictures in GOPs of 6
    if (!decoders_available()) return;
    DecodeResult ff = decode_with_ffmpeg(stream, s_.width, s_.height, 420, FfmpegChecks::kStuffed);
    EXPECT_EQ(ff.exit_code, 0) << ff.log;
    EXPECT_EQ(int(ff.pictures.size()), s_.pictures);
}

TEST_F(CommandLineUse, ValuesOutOfRangeAreCorrectedOrRefusedByName) {
    struct Case {
        std::vector<std::string> option;
        int status;
        const char* message;
    };
    // The first row is the corrected one: 20 is not among the permitted values, 16 is used and the
    // run succeeds. The other rows must stop with exit status 1 and a message that names option,
    // value and range.
    const Case cases[] = {
        {{"-8", "20"}, 0, "-8 (max quant index) 20 out of range (16, 32, 48 or 64), using 16"},
        {{"-s", "2000"}, 1, "-s (search range) 2000 out of range: 0 to 1024"},
        {{"-6", "40"}, 1, "-6 (min mquant) 40 out of range: 0 to 31"},
        {{"-7", "32"}, 1, "-7 (max mquant) 32 out of range: 0 to 31"},
        {{"-l", "2"}, 1, "-l (alternate scan) 2 out of range: -1 to 1"},
        {{"-0", "-2147483648"}, 1, "-0 (first picture) -2147483648 out of range: 0 to 2147483647"},
        {{"-f", "999"}, 1, "-f (frame rate * 1000) 999 out of range: 1000 to 60000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option[0]);
        std::vector<std::string> args = c.option;
        args.push_back(input_);
        args.push_back(dir_.path() + "/range.m2v");
        ProgramRun r = run_split(cli(args));
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // The input is readable in these runs, so blaming it would hide the real reason from the
        // user.
        EXPECT_EQ(r.err.find("Could not read input file"), std::string::npos) << r.err;
        if (c.status == 0) {
            EXPECT_NE(r.err.find("Encoding finished."), std::string::npos);
        }
    }
}

}  // namespace

namespace {

TEST_F(CommandLineUse, LogFileNeverFollowsASymbolicLink) {
    const std::string target = dir_.path() + "/precious.txt";
    ASSERT_TRUE(write_file(target, bytes_of("precious contents\n")));
    const std::string link = dir_.path() + "/run.log";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ProgramRun r = run_split(cli({"-k", link, input_, dir_.path() + "/k.m2v"}));
    // A log file that cannot be opened does not stop the encoding; the run succeeds and says so on
    // standard error.
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<uint8_t> kept;
    ASSERT_TRUE(read_file(target, &kept));
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "precious contents\n");
    EXPECT_NE(r.err.find("could not open log file"), std::string::npos) << r.err;
    // A regular file is written.
    const std::string log = dir_.path() + "/plain.log";
    // Old contents are put in first so that the check below can tell a replaced log from one that
    // was appended to.
    ASSERT_TRUE(write_file(log, bytes_of("old text\n")));
    ProgramRun plain = run_split(cli({"-k", log, input_, dir_.path() + "/k2.m2v"}));
    EXPECT_EQ(plain.status, 0) << plain.err;
    std::vector<uint8_t> text;
    ASSERT_TRUE(read_file(log, &text));
    const std::string t(text.begin(), text.end());
    EXPECT_EQ(t.find("old text"), std::string::npos);
    EXPECT_NE(t.find("Encoding finished."), std::string::npos) << t;
}

}  // namespace

// Runs of the session API on files: qve_Encode with the file input of the shipped
// plug-in, as a host runs it.
namespace {

class FileRuns : public MotionTest<> {
protected:
    void SetUp() override {
        MotionTest<>::SetUp();
        if (!tools_available()) GTEST_SKIP();
        setenv("PELORIX_REGISTRY_DIR", registry_.path().c_str(), 1);
        // The value is copied before setenv, which may invalidate the pointer getenv returned.
        // had_ keeps a variable that was set but empty apart from one that was not set.
        const char* old = std::getenv("SE_LIBRARY_PATH");
        saved_ = old ? old : "";
        had_ = old != nullptr;
        setenv("SE_LIBRARY_PATH", (std::string(PELORIX_BINARY_DIR) + "/tools").c_str(), 1);
        s_.width = 176;
        s_.height = 144;
        s_.pictures = 20;
        input_ = write_y4m(dir_.path(), s_);
        std::memset(&ctx_, 0, sizeof ctx_);
        // The size is filled in before qve_EncoderInit, which otherwise receives a context of
        // zeros.
        ctx_.size = int32_t(sizeof ctx_);
        ASSERT_GT(qve_EncoderInit(&ctx_), 0);
        ctx_.messageCallback = collect;
        // The list is static and outlives the fixture, so messages of an earlier test would
        // otherwise satisfy said() in this one.
        messages().clear();
        ctx_.cpu_mode = 4;
        ctx_.cpu_count = 1;
        ctx_.log_flags = 1;
        // The context gets a pointer into the string, so input_ and output_ must stay alive and
        // unchanged while the context uses them.
        ctx_.input_file_name = input_.data();
        output_ = dir_.path() + "/out.m2v";
        ctx_.output_file_name = output_.data();
    }
    void TearDown() override {
        // gtest calls TearDown even after SetUp has skipped. The context is then still zero, its
        // sequence is null and there is nothing to free.
        if (ctx_.sequence) {
            // The names point into std::string objects, one of them possibly a local of a finished
            // test body, so they are cleared before free_encoder_context sees the context.
            ctx_.input_file_name = nullptr;
            ctx_.output_file_name = nullptr;
            free_encoder_context(&ctx_);
        }
        if (had_)
            setenv("SE_LIBRARY_PATH", saved_.c_str(), 1);
        else
            unsetenv("SE_LIBRARY_PATH");
        MotionTest<>::TearDown();
    }
    // The message callback is a plain function without a pointer to the fixture, so what it
    // collects has to live in static storage.
    static std::vector<std::string>& messages() {
        static std::vector<std::string> m;
        return m;
    }
    static int32_t collect(int32_t, const char* text, const char*) {
        messages().push_back(text ? text : "");
        return 0;
    }
    // Searches each message by itself; a text that is split over two messages is not found.
    static bool said(const std::string& text) {
        for (const std::string& m : messages())
            if (m.find(text) != std::string::npos) return true;
        return false;
    }
    TempDir registry_;
    TempDir dir_;
    HostSettings s_;
    std::string input_, output_, saved_;
    bool had_ = false;
    EncoderContext ctx_{};
};

// The progress callback receives just two numbers, so the file and its new length reach it through
// these variables. A null pointer switches the truncation off.
std::string* shrinking_file = nullptr;
long shrink_to = 0;

int32_t shrink_at_fifth(int32_t started, int32_t) {
    if (started == 5 && shrinking_file) {
        EXPECT_EQ(truncate(shrinking_file->c_str(), shrink_to), 0);
    }
    return 0;
}

TEST_F(FileRuns, InputThatShrinksIsAReadError) {
    // After the fifth picture the file loses all but its first eight pictures.
    const long frame = 6 + long(s_.width) * s_.height * 3 / 2;
    struct stat st;
    ASSERT_EQ(stat(input_.c_str(), &st), 0);
    shrinking_file = &input_;
    // A frame takes 6 + 176 * 144 * 3 / 2 = 38022 bytes. Cutting 12 of them leaves the header and
    // 8 whole frames, so picture 9 is the first one missing.
    shrink_to = long(st.st_size) - long(s_.pictures - 8) * frame;
    ctx_.progressCallback = shrink_at_fifth;
    ctx_.N = 6;
    ctx_.M = 1;
    EXPECT_EQ(qve_Encode(&ctx_), QORA_READ_ERROR);
    // Finishing the session must report the same error again, not turn the broken run into a
    // success.
    EXPECT_EQ(qve_EncoderFinish(&ctx_), QORA_READ_ERROR);
    shrinking_file = nullptr;
    // The message counts pictures from one and still gives the 20 found before the file was cut.
    EXPECT_TRUE(said("Could not read picture 9 of 20 from the input file")) << messages().size();
}

// The GOP headers' time codes blanked (a second run continues the first one's).
std::vector<uint8_t> without_time_codes(std::vector<uint8_t> s) {
    // Clears the four bytes after each GOP start code. They hold the closed GOP and broken link
    // flags besides the time code, so a comparison of blanked streams does not cover those flags.
    for (size_t i = 0; i + 7 < s.size(); ++i)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && s[i + 3] == 0xB8)
            for (size_t k = 4; k < 8; ++k) s[i + k] = 0;
    return s;
}

TEST_F(FileRuns, SecondRunOfTheContextCodesAsTheFirst) {
    ctx_.N = 6;
    ctx_.M = 3;
    ctx_.bit_rate = 2000000;
    ctx_.rc_mode = 0;  // constant bit rate: the VBV model decides the padding
    ASSERT_EQ(qve_Encode(&ctx_), 0);
    ASSERT_EQ(qve_EncoderFinish(&ctx_), 0);
    std::string second = dir_.path() + "/second.m2v";
    // Just the output name changes between the runs. Any other difference in the stream would
    // therefore come from state left in the context by the first run.
    ctx_.output_file_name = second.data();
    ASSERT_EQ(qve_Encode(&ctx_), 0);
    ASSERT_EQ(qve_EncoderFinish(&ctx_), 0);
    std::vector<uint8_t> a, b;
    ASSERT_TRUE(read_file(output_, &a));
    ASSERT_TRUE(read_file(second, &b));
    EXPECT_EQ(b.size(), a.size());
    EXPECT_TRUE(without_time_codes(a) == without_time_codes(b));
    // Shows that the time codes really differ, and so that blanking them was needed for the
    // comparison above.
    EXPECT_FALSE(a == b);  // the time code goes on
}

TEST_F(FileRuns, FirstPictureFarOutsideTheFileIsRefused) {
    ctx_.first_picture = INT32_MIN;  // no overflow on the way (UBSan build)
    EXPECT_EQ(qve_Encode(&ctx_), QORA_INPUTFILE_INVALID);
    qve_EncoderFinish(&ctx_);
}

}  // namespace

namespace {

// Moves on by one character after a match, so overlapping matches count: "aa" occurs twice in
// "aaa".
size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// An unreadable file gives an empty string. The counts then come out as 0 and compare(0, ...) is
// still valid, so the checks fail in the ordinary way.
std::string text_of_file(const std::string& path) {
    std::vector<uint8_t> b;
    if (!read_file(path, &b)) return std::string();
    return std::string(b.begin(), b.end());
}

// Runs the program inside the test's directory, so a dump written under a relative name lands
// where the test looks for it.
RunOptions in_dir(const std::string& dir) {
    RunOptions o;
    o.dir = dir;
    return o;
}

// Runs the dumps first without a debug directory, where no log may appear, then with one set in
// the registry. The logs are then counted against the number of macroblocks, and the stream must
// equal one coded without dumps.
TEST_F(CommandLineUse, DebugDumpsOnlyIntoTheDebugDirectory) {
    // -d 200: the block dump (0x40), the DCT log (0x08) and the block log (0x80).
    const std::string plain = dir_.path() + "/plain.m2v", dumped = dir_.path() + "/dumped.m2v";
    ProgramRun none = run_split(cli({"-n", "4", "-m", "2", input_, plain}), in_dir(dir_.path()));
    ASSERT_EQ(none.status, 0) << none.err;
    ProgramRun undirected = run_split(cli({"-d", "200", "-n", "4", "-m", "2", input_, dumped}), in_dir(dir_.path()));
    ASSERT_EQ(undirected.status, 0) << undirected.err;
    struct stat st;
    for (const char* name : {"mb.log", "dct.log", "b01.log"})
        EXPECT_NE(stat((dir_.path() + "/" + name).c_str(), &st), 0) << name << " written without a debug directory";

    TempDir debug;
    const std::string planted = dir_.path() + "/planted.txt";
    ASSERT_TRUE(write_file(planted, bytes_of("keep me\n")));
    // The link takes the name of the block log before the run, so opening that log carelessly
    // would overwrite planted.txt.
    ASSERT_EQ(symlink(planted.c_str(), (debug.path() + "/b01.log").c_str()), 0);
    const std::string hive = "[SOFTWARE\\Zentravoss\\Pelorix]\n\"DebugDirectory\"=\"" + debug.path() + "\"\n";
    ASSERT_TRUE(write_file(registry_.path() + "/user.reg", bytes_of(hive)));
    ProgramRun r = run_split(cli({"-d", "200", "-q", "10", "-n", "4", "-m", "2", input_, dumped}), in_dir(dir_.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<uint8_t> a, b;
    ASSERT_TRUE(read_file(plain, &a));
    ASSERT_TRUE(read_file(dumped, &b));
    EXPECT_TRUE(a == b) << "the dumps changed the stream";

    // 11 * 9 macroblocks in 12 pictures are 1188. With -q 10 the block dump therefore holds 6 *
    // 1178 = 7068 entries and the DCT log 1179.
    const int macroblocks = (s_.width / 16) * (s_.height / 16) * s_.pictures;
    const std::string mb = text_of_file(debug.path() + "/mb.log");
    const std::string dct = text_of_file(debug.path() + "/dct.log");
    // From macroblock 10 on (the block dump runs before the coder counts the macroblock,
    // so it starts one macroblock later).
    EXPECT_EQ(occurrences(mb, "mb="), size_t(6 * (macroblocks - 10))) << mb.substr(0, 200);
    EXPECT_EQ(mb.compare(0, 10, "mb=0, i=0\n"), 0) << mb.substr(0, 40);
    EXPECT_GT(occurrences(mb, "mp="), 0u);  // predictions of the P and B pictures
    EXPECT_EQ(occurrences(dct, "mbx="), size_t(macroblocks - 9));
    EXPECT_EQ(dct.compare(0, 7, "mbx=10,"), 0) << dct.substr(0, 40);
    EXPECT_EQ(occurrences(dct, "mb [0]:\t"), size_t(macroblocks - 9));
    EXPECT_GT(occurrences(dct, "packed - intra=1"), 0u);
    EXPECT_GT(occurrences(dct, "mb_pred\n"), 0u);
    // Every row of a dumped block holds 64 values.
    const size_t row = dct.find("dct[0]:\t");
    // Has to stop the test here, since substr throws when it is given npos as the start.
    ASSERT_NE(row, std::string::npos);
    // One tab belongs to the label and one to each of the 64 values.
    EXPECT_EQ(occurrences(dct.substr(row, dct.find('\n', row) - row), "\t"), 65u);
    // The planted link was not followed.
    EXPECT_EQ(text_of_file(planted), "keep me\n");
    EXPECT_EQ(text_of_file(debug.path() + "/b01.log"), "keep me\n");  // still the link to it
    // Once the link is gone the block log is written.
    ASSERT_EQ(unlink((debug.path() + "/b01.log").c_str()), 0);
    // 128 is the block log alone (0x80).
    ProgramRun blocks = run_split(cli({"-d", "128", "-q", "10", input_, dumped}), in_dir(dir_.path()));
    ASSERT_EQ(blocks.status, 0) << blocks.err;
    const std::string b01 = text_of_file(debug.path() + "/b01.log");
    EXPECT_EQ(b01.compare(0, 20, "mb=10, i=0, coded=1\n"), 0) << b01.substr(0, 40);
    // Six blocks of every macroblock written (skipped ones are not).
    const size_t logged = occurrences(b01, ", coded=");
    EXPECT_EQ(logged % 6, 0u);
    EXPECT_LE(logged, size_t(6 * (macroblocks - 9)));
    // Between 5895 and 7074 entries are accepted, in sixes: at least 983 of the 1179 macroblocks
    // must be logged, which leaves room for up to 196 skipped ones.
    EXPECT_GT(logged, size_t(5 * (macroblocks - 9)));
}

}  // namespace
