// The pelorix program with the shipped plug-in, run as a user runs it: one table per
// concern, each row giving the exit code, the message text, what becomes of the output
// file and the pictures both decoders give back (compared picture by picture with the
// source). Content is moving texture with noise; files are .y4m and raw, of odd sizes,
// 4:2:0 and 4:2:2, progressive and interlaced, short runs.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pelorix/result.h"
#include "support/decoders.h"
#include "support/program_run.h"
#include "support/test_host.h"

using namespace pelorix_test;

namespace {

std::string tools_dir() { return std::string(PELORIX_BINARY_DIR) + "/tools"; }
std::string cli_path() { return tools_dir() + "/pelorix"; }

bool tools_available() {
    struct stat st;
    const bool ok = stat(cli_path().c_str(), &st) == 0 && stat((tools_dir() + "/SEplugin_y4m.so").c_str(), &st) == 0;
    if (!ok && running_under_ci()) ADD_FAILURE() << "the pelorix host or its plug-in is not built";
    return ok;
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

void append_picture(std::vector<uint8_t>* file, const Picture8& p) {
    file->insert(file->end(), p.y.begin(), p.y.end());
    file->insert(file->end(), p.u.begin(), p.u.end());
    file->insert(file->end(), p.v.begin(), p.v.end());
}

// A YUV4MPEG2 file of the test host's pictures; `scan` is the header's I value.
std::string write_y4m(const std::string& path, const HostSettings& s, char scan = 'p', const char* rate = "25:1") {
    std::vector<uint8_t> file = bytes_of("YUV4MPEG2 W" + std::to_string(s.width) + " H" + std::to_string(s.height) +
                                         " F" + rate + " I" + scan + " A1:1 C" +
                                         (s.chroma_format == 422 ? "422" : "420jpeg") + "\n");
    for (int k = 0; k < s.pictures; ++k) {
        static const char frame[] = "FRAME\n";
        file.insert(file.end(), frame, frame + 6);
        append_picture(&file, make_source_picture(s, k));
    }
    EXPECT_TRUE(write_file(path, file));
    return path;
}

std::string write_raw(const std::string& path, const HostSettings& s) {
    std::vector<uint8_t> file;
    for (int k = 0; k < s.pictures; ++k) append_picture(&file, make_source_picture(s, k));
    EXPECT_TRUE(write_file(path, file));
    return path;
}

HostSettings footage(int width, int height, int pictures, int chroma = 420) {
    HostSettings s;
    s.width = width;
    s.height = height;
    s.pictures = pictures;
    s.chroma_format = chroma;
    s.noise = 6;
    return s;
}

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// Both decoders on the stream: every picture that comes back is close to its source
// picture; `pictures` of them come back from ffmpeg (-1: at least one), and mpeg2dec
// gives the same ones (without a sequence end code it may hold the last one back).
void expect_decoded(const std::vector<uint8_t>& stream, const HostSettings& s, int pictures, double min_psnr,
                    bool fields = false, bool complete = true) {
    if (!decoders_available()) return;
    const DecodeResult ff =
        decode_with_ffmpeg(stream, s.width, s.height, s.chroma_format, fields ? FfmpegChecks::kFieldPairs : FfmpegChecks::kStuffed);
    const DecodeResult m2 = decode_with_mpeg2dec(stream, s.width, s.height, s.chroma_format);
    EXPECT_EQ(ff.exit_code, 0) << ff.log;
    EXPECT_EQ(m2.exit_code, 0) << m2.log;
    if (pictures >= 0)
        EXPECT_EQ(int(ff.pictures.size()), pictures);
    else
        EXPECT_GT(ff.pictures.size(), 0u);
    if (complete)
        EXPECT_EQ(m2.pictures.size(), ff.pictures.size());
    else
        EXPECT_GE(m2.pictures.size() + 1, ff.pictures.size());
    for (size_t k = 0; k < ff.pictures.size(); ++k) {
        const Picture8 src = make_source_picture(s, int(k));
        EXPECT_GT(psnr(ff.pictures[k], src), min_psnr) << "ffmpeg picture " << k;
        if (k < m2.pictures.size()) {
            EXPECT_GT(psnr(m2.pictures[k], src), min_psnr) << "mpeg2dec picture " << k;
        }
    }
}

class CliUserRuns : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tools_available()) GTEST_SKIP();
        unsetenv("DISPLAY");
        unsetenv("PELORIX_DEBUG_OUTPUT");
        unsetenv("SE_LIBRARY_PATH");
        setenv("PELORIX_REGISTRY_DIR", registry_.path().c_str(), 1);
    }
    std::string at(const std::string& name) const { return dir_.path() + "/" + name; }
    // Pinned CPU mode and one estimator thread: the same stream on every run.
    static std::vector<std::string> cli(std::vector<std::string> args) {
        std::vector<std::string> a{cli_path(), "-u", "4", "-9", "1"};
        a.insert(a.end(), args.begin(), args.end());
        return a;
    }
    TempDir registry_;
    TempDir dir_;
};

// Item: a parameter file that asks for field pictures holds over a .y4m header that says
// progressive, as it does over raw input and interlaced headers.
TEST_F(CliUserRuns, ParameterFileFieldPicturesOnEveryInput) {
    struct Case {
        const char* name;
        int width, height, chroma;
        char scan;  // y4m header's I value; 0: raw input
    } cases[] = {
        {"y4m Ip 4:2:0", 176, 144, 420, 'p'},
        {"y4m Ip 4:2:2, no multiple of 16", 180, 120, 422, 'p'},
        {"y4m Ip odd width", 175, 96, 420, 'p'},
        {"y4m It", 176, 144, 420, 't'},
        {"raw", 176, 144, 420, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostSettings s = footage(c.width, c.height, 12, c.chroma);
        const std::string in = c.scan ? write_y4m(at("fld.y4m"), s, c.scan) : write_raw(at("fld.yuv"), s);
        const std::string out = at("fld.m2v");
        unlink(out.c_str());
        const std::string par = at("fld.par");
        ASSERT_TRUE(write_file(par, bytes_of(in + "\nInterlaced 25 4:3 MPEG2 field 3 x 12 4000000 table0 8 linear default 12\n" +
                                             out + "\n")));
        std::vector<std::string> args = c.scan ? cli({"-a", par})
                                               : cli({"-x", std::to_string(c.width), "-y", std::to_string(c.height), "-a", par});
        if (c.chroma == 422) args.insert(args.end() - 2, {"-c", "422"});
        const ProgramRun r = run_split(args);
        EXPECT_EQ(r.status, 0) << r.err.substr(r.err.size() > 3000 ? r.err.size() - 3000 : 0);
        EXPECT_TRUE(has(r.err, "Initialize frame buffer (Interlaced Fields)")) << c.name;
        std::vector<uint8_t> stream;
        ASSERT_TRUE(read_file(out, &stream));
        expect_decoded(stream, s, s.pictures, 30.0, true);
    }
}

// Item: Ctrl-C. A supervising program that signals the process and then its group (timeout
// does) delivers two signals at once: one cancel, finished pictures, exit 1. A second signal
// a second or more after the first, or a third, ends the process at once.
TEST_F(CliUserRuns, InterruptsCountAsAPersonSendsThem) {
    HostSettings s = footage(352, 288, 40);
    const std::string in = write_y4m(at("long.y4m"), s);
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> plan;
        int signal;  // the signal that ends the process, 0: it exits
        int status;
    } cases[] = {
        // (Far enough apart for the first one to be handled before the second arrives,
        // which a pending signal would otherwise absorb.)
        {"two at once (process, then its group)", {{100, SIGINT}, {130, SIGINT}}, 0, 1},
        {"SIGTERM twice within a second", {{100, SIGTERM}, {600, SIGTERM}}, 0, 1},
        {"a second one after 1.2 s", {{100, SIGINT}, {1300, SIGINT}}, SIGINT, -1},
        {"a third one", {{100, SIGINT}, {150, SIGINT}, {200, SIGINT}}, SIGINT, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The stream goes to standard output, which the reader leaves unread until the
        // signals are sent: the run blocks in its writes meanwhile, whatever the machine's speed.
        RunOptions o;
        o.trigger = "Encoding progress: ";
        o.hold_stdout = true;
        o.signal_plan = c.plan;
        o.release_after_ms = c.plan.back().first + 300;
        const ProgramRun r = run_split(cli({"-r", "8000000", "-n", "6", "-m", "1", in, "-"}), o);
        EXPECT_EQ(r.signal, c.signal) << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
        EXPECT_EQ(r.status, c.status);
        if (c.signal) continue;
        EXPECT_TRUE(has(r.err, "pelorix: cancelled")) << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
        // Whole pictures, fewer than the input holds, each one its source picture.
        expect_decoded(bytes_of(r.out), s, -1, 28.0, false, false);
        if (decoders_available()) {
            const DecodeResult ff = decode_with_ffmpeg(bytes_of(r.out), s.width, s.height, 420, FfmpegChecks::kStuffed);
            EXPECT_LT(int(ff.pictures.size()), s.pictures);
        }
    }
    // The same through timeout itself, at different moments, while the run is held in
    // its writes (as above): one cancel, exit 1 passed on by timeout.
    if (!have_program("timeout")) return;
    for (const char* after : {"0.2", "0.4", "0.7"}) {
        SCOPED_TRACE(after);
        std::vector<std::string> args{"/usr/bin/env", "timeout", "--preserve-status", "-s", "INT", after};
        for (const std::string& a : cli({"-r", "8000000", "-n", "6", "-m", "1", in, "-"})) args.push_back(a);
        RunOptions o;
        o.trigger = "Encoding progress: ";
        o.hold_stdout = true;
        o.release_after_ms = 1200;
        const ProgramRun r = run_split(args, o);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 1) << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
        EXPECT_TRUE(has(r.err, "pelorix: cancelled"));
        expect_decoded(bytes_of(r.out), s, -1, 28.0, false, false);
    }
}

// Item: values the coder cannot use are refused with the option and its range, exit 1, no
// output file, and no other reason added.
TEST_F(CliUserRuns, UnusableValuesAreRefusedByName) {
    HostSettings s = footage(64, 48, 4);
    const std::string y4m = write_y4m(at("in.y4m"), s);
    const std::string raw = write_raw(at("in.yuv"), s);
    const std::string out = at("refused.m2v");
    struct Case {
        std::vector<std::string> args;  // the input and output follow
        const char* message;
        bool raw = false;
    } cases[] = {
        {{"-n", "0"}, "-n (GOP length) 0 out of range: 1 to 500"},
        {{"-n", "1000"}, "-n (GOP length) 1000 out of range: 1 to 500"},
        {{"-i", "9"}, "-i (interlaced mode) 9 out of range: 0 to 5"},
        {{"-c", "444"}, "-c (chroma format) 444 out of range: 420 or 422"},
        {{"-u", "9"}, "-u (CPU mode) 9 out of range: 0 to 4"},
        {{"-w", "9"}, "-w (window mode) 9 out of range: 0 to 3"},
        {{"-9", "100"}, "-9 (number of cpus / threads) 100 out of range: 1 to 64"},
        {{"-p", "200"}, "-p (profile) 200 unknown: 0 to 19, 31, 51, 52, 99, 101 or 102"},
        {{"-r", "abc"}, "-r (bit rate in bit/s) needs a number, not \"abc\": 0 (automatic) or 1000 to 2147483647"},
        {{"-r", "4000000000"}, "-r (bit rate in bit/s) 4000000000 out of range: 0 (automatic) or 1000 to 2147483647"},
        {{"-x", "64", "-y", "48", "-f", "1000"}, "-f (frame rate * 1000) 1000 is not a rate MPEG-2 can code", true},
        {{"-k", "/nonexistent-pelorix-dir/run.log"},
         "-k (log file) /nonexistent-pelorix-dir/run.log: the directory /nonexistent-pelorix-dir does not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        std::vector<std::string> args = c.args;
        args.push_back(c.raw ? raw : y4m);
        args.push_back(out);
        const ProgramRun r = run_split(cli(args));
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(has(r.err, c.message)) << r.err;
        EXPECT_FALSE(has(r.err, "Could not read input file")) << r.err;
        EXPECT_FALSE(has(r.err, "options:")) << "a refused value is no request for the option list";
        EXPECT_FALSE(exists(out));
    }
    // A third file name: refused, neither output written.
    const ProgramRun third = run_split(cli({y4m, out, at("third.m2v")}));
    EXPECT_EQ(third.status, 1);
    EXPECT_TRUE(has(third.err, "a third file name " + at("third.m2v") + " is not used")) << third.err;
    EXPECT_FALSE(exists(out));
    EXPECT_FALSE(exists(at("third.m2v")));
    // The values where they can be coded: the speed bits 512 and 1024 are taken without
    // effect and the run says so (with P and B pictures and with I pictures only), 1 Hz
    // in MPEG-1.
    std::vector<uint8_t> stream;
    for (const std::vector<std::string>& speed :
         std::vector<std::vector<std::string>>{{"-v", "999"}, {"-n", "1", "-v", "1537"}}) {
        SCOPED_TRACE(speed.back());
        std::vector<std::string> args = speed;
        args.push_back(y4m);
        args.push_back(out);
        const ProgramRun r = run_split(cli(args));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(has(r.err, "the bits 512 and 1024 (intra blocks not reconstructed) have no effect")) << r.err;
        ASSERT_TRUE(read_file(out, &stream));
        expect_decoded(stream, s, s.pictures, 25.0);
    }
    const ProgramRun one_hz = run_split(cli({"-1", "-x", "64", "-y", "48", "-f", "1000", raw, out}));
    EXPECT_EQ(one_hz.status, 0) << one_hz.err;
    ASSERT_TRUE(read_file(out, &stream));
    ASSERT_GT(stream.size(), 8u);
    EXPECT_EQ(stream[7] & 15, 9);  // frame_rate_code 9: 1 Hz
}

// Item: input that shrinks during the run is a read error with a message that counts
// frames (also when the run reads fields); the output keeps the pictures coded.
TEST_F(CliUserRuns, InputThatShrinksIsAReadErrorCountedInFrames) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        bool fields;
    } cases[] = {
        {"frame pictures", {}, false},
        {"field pictures", {"-i", "2"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostSettings s = footage(352, 288, 30);
        s.woven = c.fields;
        const std::string in = write_y4m(at("shrink.y4m"), s, c.fields ? 't' : 'p');
        const std::string out = at("shrink.m2v");
        const long frame = 6 + long(s.width) * s.height * 3 / 2;
        const long header = long(std::string("YUV4MPEG2 W352 H288 F25:1 Ip A1:1 C420jpeg\n").size());
        // The file loses its last 10 frames while frame 15 is read (field 30 of a field
        // run): the first missing frame is 21 or, when the run read on meanwhile, a later
        // one; a field run asks for it as field 42 or later, beyond the file's frame count.
        RunOptions o;
        o.trigger = c.fields ? "reading pict 30 " : "reading pict 15 ";
        o.on_trigger = [&] { EXPECT_EQ(truncate(in.c_str(), header + 20 * frame), 0); };
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-r", "6000000", "-n", "6", "-m", "1", in, out});
        const ProgramRun r = run_split(cli(args), o);
        EXPECT_EQ(r.status, QORA_READ_ERROR) << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
        int missing = 0, total = 0;
        const size_t at_msg = r.err.find("Could not read picture ");
        ASSERT_NE(at_msg, std::string::npos) << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
        ASSERT_EQ(std::sscanf(r.err.c_str() + at_msg, "Could not read picture %d of %d from the input file", &missing,
                              &total),
                  2)
            << r.err.substr(at_msg, 200);
        EXPECT_EQ(total, 30);
        EXPECT_GT(missing, 20);
        EXPECT_LE(missing, 30);
        EXPECT_TRUE(has(r.err, "Terminating Encoder (5 - Read_error)"));
        std::vector<uint8_t> stream;
        ASSERT_TRUE(read_file(out, &stream));
        expect_decoded(stream, s, -1, 28.0, c.fields, false);
    }
}

// Item: after a failure the messages say why, once, and no empty output file is left.
TEST_F(CliUserRuns, FailuresSayWhyAndLeaveNoEmptyOutput) {
    HostSettings s = footage(48, 32, 4);
    HostSettings s422 = footage(48, 32, 4, 422);
    const std::string y4m = write_y4m(at("in.y4m"), s);
    const std::string y4m422 = write_y4m(at("in422.y4m"), s422);
    ASSERT_EQ(mkdir(at("a_directory").c_str(), 0700), 0);
    const std::string out = at("failed.m2v");
    auto y4m_with = [&](const std::string& name, const std::string& from, const std::string& to) {
        std::string text = "YUV4MPEG2 W48 H32 F25:1 Ip A1:1 C420jpeg\nFRAME\n" + std::string(48 * 32 * 3 / 2, '\x60');
        text.replace(text.find(from), from.size(), to);
        EXPECT_TRUE(write_file(at(name), bytes_of(text)));
        return at(name);
    };
    struct Case {
        const char* name;
        std::vector<std::string> args;  // the output follows
        int status;
        std::vector<std::string> messages;
        bool file_opened = false;  // the input check refused it: its reason is the only one
    } cases[] = {
        {"MPEG-1 with 4:2:2", {"-1", y4m422}, 9, {"4:2:2 chroma cannot be coded as MPEG-1"}, true},
        {"a directory", {at("a_directory")}, 8, {"Input file " + at("a_directory") + " is a directory"}},
        {"a missing file", {at("missing.y4m")}, 8, {"Input file " + at("missing.y4m") + ": No such file or directory"}},
        {"y4m chroma 4:4:4", {y4m_with("c444.y4m", "C420jpeg", "C444")}, 9,
         {"stream header token \"C444\": only 8-bit 4:2:0", "Could not read input file"}},
        {"y4m width 0", {y4m_with("w0.y4m", "W48", "W0")}, 9,
         {"stream header token \"W0\": width 1 to 16384 expected", "Could not read input file"}},
        {"y4m interlacing x", {y4m_with("ix.y4m", "Ip", "Ix")}, 9,
         {"stream header token \"Ix\": interlacing p, t, b, m or ? expected", "Could not read input file"}},
        {"y4m without a height", {y4m_with("noh.y4m", " H32", "")}, 9,
         {"the stream header gives no height (H)", "Could not read input file"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.push_back(out);
        const ProgramRun r = run_split(cli(args));
        EXPECT_EQ(r.status, c.status);
        for (const std::string& m : c.messages) EXPECT_TRUE(has(r.err, m)) << m << "\n" << r.err;
        if (c.file_opened) {
            EXPECT_FALSE(has(r.err, "Could not read input file")) << r.err;
        }
        EXPECT_FALSE(exists(out));
    }
    // The output named as the input: refused with that reason only, the input untouched.
    std::vector<uint8_t> before, after;
    ASSERT_TRUE(read_file(y4m, &before));
    const ProgramRun same = run_split(cli({y4m, y4m}));
    EXPECT_EQ(same.status, 9);
    EXPECT_TRUE(has(same.err, "is the input file")) << same.err;
    EXPECT_FALSE(has(same.err, "Could not read input file")) << same.err;
    ASSERT_TRUE(read_file(y4m, &after));
    EXPECT_TRUE(before == after);
    // An unreadable file (not for root, who reads every file).
    if (geteuid() != 0) {
        const std::string locked = write_y4m(at("locked.y4m"), s);
        ASSERT_EQ(chmod(locked.c_str(), 0), 0);
        const ProgramRun r = run_split(cli({locked, out}));
        EXPECT_EQ(r.status, 8);
        EXPECT_TRUE(has(r.err, "cannot be read: Permission denied")) << r.err;
    }
    // A run refused after its output was opened (a bit rate setting below the encoder's
    // minimum) leaves no empty file.
    ASSERT_TRUE(write_file(registry_.path() + "/user.reg",
                           bytes_of("[SOFTWARE\\Zentravoss\\Pelorix]\n\"ForceBitrate\"=dword:000001f4\n")));
    const ProgramRun low = run_split(cli({y4m, out}));
    EXPECT_EQ(low.status, QORA_PARAMETERS_INVALID) << low.err;
    EXPECT_TRUE(has(low.err, "Bitrate<1000"));
    EXPECT_FALSE(exists(out));
    unlink((registry_.path() + "/user.reg").c_str());
}

// Item: input options that a .y4m header overrides are named; raw input says which frame
// rate it is coded at; tiny pictures code at the automatic rate without VBV underflows.
TEST_F(CliUserRuns, InputOptionsAndAutomaticRatesAreStated) {
    {
        HostSettings s = footage(64, 48, 6);
        const std::string in = write_y4m(at("in.y4m"), s);
        const ProgramRun r = run_split(cli({"-x", "320", "-y", "240", "-f", "30000", "-i", "2", in, at("o.m2v")}));
        EXPECT_EQ(r.status, 0) << r.err;
        for (const char* m : {"-x 320 is not used: the input file gives the width 64",
                              "-y 240 is not used: the input file gives the height 48",
                              "-f 30000 is not used: the input file gives the frame rate 25000",
                              "-i 2 is not used: the input file says progressive"})
            EXPECT_TRUE(has(r.err, m)) << m << "\n" << r.err;
        std::vector<uint8_t> stream;
        ASSERT_TRUE(read_file(at("o.m2v"), &stream));
        ASSERT_GT(stream.size(), 8u);
        EXPECT_EQ(stream[7] & 15, 3);  // 25 Hz
        expect_decoded(stream, s, s.pictures, 25.0);
        // -b on a file whose header gives the field order.
        const std::string tff = write_y4m(at("tff.y4m"), s, 't');
        const ProgramRun b = run_split(cli({"-b", tff, at("b.m2v")}));
        EXPECT_EQ(b.status, 0) << b.err;
        EXPECT_TRUE(has(b.err, "-b is not used: the input file gives the top field first")) << b.err;
    }
    {
        HostSettings s = footage(64, 48, 6);
        const std::string raw = write_raw(at("in.yuv"), s);
        const ProgramRun r = run_split(cli({"-x", "64", "-y", "48", raw, at("raw.m2v")}));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(has(r.err, "in.yuv gives no frame rate: 30 Hz assumed")) << r.err;
        std::vector<uint8_t> stream;
        ASSERT_TRUE(read_file(at("raw.m2v"), &stream));
        EXPECT_EQ(stream[7] & 15, 5);  // 30 Hz
        expect_decoded(stream, s, s.pictures, 25.0);
    }
    struct Tiny {
        int width, height, chroma;
        char scan;
        std::vector<std::string> options;
    } tiny[] = {
        {8, 8, 420, 'p', {}},
        {16, 16, 422, 'p', {}},
        {17, 9, 420, 'p', {"-m", "1"}},
        {24, 18, 420, 'p', {"-n", "1"}},
        {16, 16, 420, 't', {"-i", "2"}},
        {8, 8, 420, 'p', {"-1"}},
    };
    for (const Tiny& t : tiny) {
        SCOPED_TRACE(std::to_string(t.width) + "x" + std::to_string(t.height) + " " + t.scan);
        HostSettings s = footage(t.width, t.height, 25, t.chroma);
        s.woven = t.scan == 't';
        const std::string in = write_y4m(at("tiny.y4m"), s, t.scan);
        std::vector<std::string> args = t.options;
        args.insert(args.end(), {in, at("tiny.m2v")});
        const ProgramRun r = run_split(cli(args));
        EXPECT_EQ(r.status, 0) << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
        EXPECT_FALSE(has(r.err, "Bitrate<1000"));
        EXPECT_FALSE(has(r.err, "VBV Underflows")) << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
        EXPECT_TRUE(has(r.err, "Bitrate not set, auto-setting"));
        std::vector<uint8_t> stream;
        ASSERT_TRUE(read_file(at("tiny.m2v"), &stream));
        expect_decoded(stream, s, s.pictures, 18.0, t.scan == 't');
    }
}

// Item: the help text, and its exit code.
TEST_F(CliUserRuns, HelpIsAskedForAndCorrect) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    } cases[] = {
        {{"-h"}, 0, "  -p <profile> (1=VCD, 2=SVCD, 3=DVD, 4=4MBit, 5=8MBit, 11=IFrameOnly, 12=422Profile)\n"},
        {{"-?"}, 0, "  -r <bitrate in bit/s> (0=automatic) \n"},
        {{"-n", "6", "-h"}, 0, "  -c <chroma format> (420, 422)   -o <outputfile> \n"},
        {{"-K"}, 1, "  -8 <max quant index> (16, 32, 48, 64)   -9 <threads> (1..64, 1=one thread)\n"},
        {{"-n", "0", "-h"}, 1, "-n (GOP length) 0 out of range"},
        {{}, 1, "usage: qve_encoder [options] [inputfile] or qve_encoder -a [parfile] \nUse -h for help\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.back());
        std::vector<std::string> args{cli_path()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProgramRun r = run_split(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(has(r.err, c.message)) << r.err;
        EXPECT_EQ(r.out, "");
        if (c.status != 0) continue;
        for (const char* line : {"  -0 <first picture>       -5 <rate control> (0=CBR, 1..2=VBR, 3=fixed quant)\n",
                                 "  -6 <min mquant>          -7 <max mquant> (0..31)\n"})
            EXPECT_TRUE(has(r.err, line)) << line;
    }
}

// Item: -@ comes first; a directory without plug-ins leaves the host's own directory (and
// the installed one, see the install test) in the search.
TEST_F(CliUserRuns, PluginDirectoryOptionKeepsTheOtherPlaces) {
    HostSettings s = footage(64, 48, 4);
    const std::string in = write_y4m(at("in.y4m"), s);
    ASSERT_EQ(mkdir(at("no_plugins").c_str(), 0700), 0);
    const ProgramRun r = run_split(cli({"-@", at("no_plugins"), in, at("o.m2v")}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(has(r.err, "No Image Plugins found"));
    std::vector<uint8_t> stream;
    ASSERT_TRUE(read_file(at("o.m2v"), &stream));
    expect_decoded(stream, s, s.pictures, 25.0);
}

}  // namespace
