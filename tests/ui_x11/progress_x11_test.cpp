// Runs with windows on an X server: the "Encoding progress" dialog and the preview window
// of mode 3, pressed with X input events while the encoder codes a file, and the
// command-line host with and without a display.
#include "x11_harness.h"

#include <FL/Fl_Button.H>
#include <FL/Fl_Output.H>
#include <FL/Fl_Progress.H>

#include <fcntl.h>

#include <cstdio>

#include "config/encoder_context.h"
#include "pelorix/encoder.h"
#include "support/motion_fixture.h"
#include "support/test_host.h"

using namespace x11_test;
using namespace pelorix_test;

// Under the leak checker: fontconfig (through the toolkit's fonts) keeps its caches until
// the process ends.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

constexpr int kW = 176, kH = 144, kPictures = 60;

const bool kRegistryIsolated = [] {
    static TempDir* dir = new TempDir();
    setenv("PELORIX_REGISTRY_DIR", dir->path().c_str(), 1);
    // The shipped image plug-in, for the runs of this process.
    setenv("SE_LIBRARY_PATH", (std::string(PELORIX_BINARY_DIR) + "/tools").c_str(), 1);
    return true;
}();

HostSettings source() {
    HostSettings s;
    s.width = kW;
    s.height = kH;
    s.pictures = kPictures;
    return s;
}

std::string write_y4m(const std::string& dir) {
    std::vector<uint8_t> file;
    const std::string header = "YUV4MPEG2 W176 H144 F25:1 Ip A1:1 C420jpeg\n";
    file.insert(file.end(), header.begin(), header.end());
    for (int k = 0; k < kPictures; ++k) {
        const std::string frame = "FRAME\n";
        file.insert(file.end(), frame.begin(), frame.end());
        Picture8 p = make_source_picture(source(), k);
        file.insert(file.end(), p.y.begin(), p.y.end());
        file.insert(file.end(), p.u.begin(), p.u.end());
        file.insert(file.end(), p.v.begin(), p.v.end());
    }
    const std::string path = dir + "/in.y4m";
    EXPECT_TRUE(write_file(path, file));
    return path;
}

std::string cli_path() { return std::string(PELORIX_BINARY_DIR) + "/tools/pelorix"; }

// A stream cut short by the user holds whole pictures only: the strict decoder reads every
// picture without complaint, and each is the source picture of its place (the run stops
// before an anchor, never with B pictures left out). An interrupted run writes no sequence
// end code, so mpeg2dec, which shows a picture only when the next start code follows it and
// the last anchor only at the end code, gives all but the last one or two; those are the
// same pictures.
void expect_whole_pictures(const std::vector<uint8_t>& stream, int at_most) {
    ASSERT_GE(stream.size(), 4u);
    if (!decoders_available()) return;
    DecodeResult ff = decode_with_ffmpeg(stream, kW, kH, 420);
    DecodeResult m2 = decode_with_mpeg2dec(stream, kW, kH, 420);
    ASSERT_TRUE(ff.ran && m2.ran);
    EXPECT_EQ(ff.exit_code, 0) << ff.log;
    EXPECT_EQ(m2.exit_code, 0) << m2.log;
    ASSERT_GE(ff.pictures.size(), 2u) << ff.log;
    EXPECT_LT(int(ff.pictures.size()), at_most);
    EXPECT_GE(m2.pictures.size() + 2, ff.pictures.size()) << m2.log;
    EXPECT_LE(m2.pictures.size(), ff.pictures.size()) << m2.log;
    for (size_t k = 0; k < ff.pictures.size(); ++k) {
        EXPECT_GT(psnr(ff.pictures[k], make_source_picture(source(), int(k))), 28.0) << k;
        if (k < m2.pictures.size()) {
            EXPECT_LE(max_abs_diff(ff.pictures[k], m2.pictures[k]), 2) << k;
        }
    }
}

// One run of the library's command-line driver with windows of the given mode: I, P and
// B pictures (the static library of the tests has its motion services installed per run).
int32_t encode_file(int window_mode, const std::string& in, const std::string& out) {
    InstalledMotion motion;
    const std::string command = cli_path() + " -w " + std::to_string(window_mode) +
                                " -2 -n 12 -m 3 -5 1 -r 2000000 -u 4 -o " + out + " " + in;
    return qve_EncodeCmd(command.c_str());
}

Fl_Widget* dialog_control(int id) { return find_control(find_window("Encoding progress"), id); }

enum class Stop { kCancel, kEscape, kF12InWindow };

struct RunCase {
    const char* name;
    int window_mode;
    Stop stop;  // Cancel, Escape in the dialog (its Cancel), or F12 in the mode-3 window
};

TEST(ProgressWindow, CancelStopsTheRunWithWholePictures) {
    REQUIRE_X_WINDOWS();
    const RunCase cases[] = {
        {"mode 1, Cancel", 1, Stop::kCancel},
        {"mode 1, Escape in the dialog", 1, Stop::kEscape},
        {"mode 3, Cancel", 3, Stop::kCancel},
        {"mode 3, F12 in the window", 3, Stop::kF12InWindow},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        reset_ui_for_testing();
        TempDir dir;
        const std::string in = write_y4m(dir.path());
        const std::string out = dir.path() + "/out.m2v";
        Shot dialog_shot, window_shot;
        int modes_seen[2] = {-1, -1};
        Script script;
        script.max_waits = 50;  // of the run's 60 pictures
        script.wait_sleep_us = 40000;
        script.wait_for_window("Encoding progress");
        if (c.window_mode == 3) script.wait_for_window_prefix("Pelorix Video Encoder");
        script.pause(3).then([&] {
            Fl_Window* d = find_window("Encoding progress");
            // The dialog as the template has it, reporting the run.
            EXPECT_STREQ(static_cast<Fl_Button*>(dialog_control(2))->label(), "Cancel");
            EXPECT_STREQ(static_cast<Fl_Button*>(dialog_control(1081))->label(), "Display Video");
            EXPECT_STREQ(static_cast<Fl_Output*>(dialog_control(1202))->value(), "");
            const char* text = dialog_control(1200)->label();
            int percent = -1;
            EXPECT_EQ(std::sscanf(text, "%d %% completed", &percent), 1) << text;
            EXPECT_GT(percent, 0);
            EXPECT_EQ(int(static_cast<Fl_Progress*>(dialog_control(1201))->value()), percent);
            // (In mode 3 the preview window may lie over part of the dialog.)
            if (c.window_mode == 1 && c.stop == Stop::kCancel) dialog_shot = screenshot(d, "encoding_progress");
            if (c.window_mode == 3) {
                Fl_Window* w = find_window_prefix("Pelorix Video Encoder");
                EXPECT_NE(w, nullptr);
                if (w) {
                    window_shot = screenshot(w, "preview_window");
                    XSizeHints hints{};
                    long supplied = 0;
                    XGetWMNormalHints(fl_display, fl_xid(w), &hints, &supplied);
                    EXPECT_TRUE(hints.flags & PMinSize);
                    EXPECT_EQ(hints.min_width, kW);
                    EXPECT_EQ(hints.min_height, kH);
                }
            }
            // "Display Video" switches the session's window mode: off, then on (2).
            click(dialog_control(1081));
            return true;
        }, "dialog").pause(2).then([&] {
            modes_seen[0] = current_encoder_context ? current_encoder_context->window_mode : -1;
            click(dialog_control(1081));
            return true;
        }).pause(2).then([&] {
            modes_seen[1] = current_encoder_context ? current_encoder_context->window_mode : -1;
            if (c.stop == Stop::kF12InWindow) {
                Fl_Window* w = find_window_prefix("Pelorix Video Encoder");
                click(w, 10, 10);
                key(XK_F12);
            } else if (c.stop == Stop::kEscape) {
                click(dialog_control(1202));  // into the information field
                key(XK_Escape);
            } else {
                click(dialog_control(2));
            }
            return true;
        }, "stop");
        script.run_on_pump();
        EXPECT_EQ(encode_file(c.window_mode, in, out), 1);  // stopped by the user
        EXPECT_TRUE(script.failure().empty()) << script.failure();
        EXPECT_TRUE(script.finished());
        script.stop();
        EXPECT_EQ(modes_seen[0], 0);
        EXPECT_EQ(modes_seen[1], 2);
        EXPECT_EQ(find_window("Encoding progress"), nullptr);  // Cancel destroyed the dialog
        if (c.window_mode == 1 && c.stop == Stop::kCancel) {
            EXPECT_EQ(dialog_shot.width, 285);
            EXPECT_EQ(dialog_shot.height, 172);
            EXPECT_GT(dialog_shot.not_background, 0.05);
            EXPECT_GT(dialog_shot.colours, 8u);
        } else if (c.window_mode == 3) {
            EXPECT_EQ(window_shot.width, kW);
            EXPECT_EQ(window_shot.height, kH);
            EXPECT_GT(window_shot.not_background, 0.02);
            EXPECT_GE(window_shot.colours, 3u);
        }
        std::vector<uint8_t> stream;
        ASSERT_TRUE(read_file(out, &stream));
        expect_whole_pictures(stream, kPictures);
        reset_ui_for_testing();
        Fl::check();
    }
}

// The dialog is made once: it stays after a run, and the next run reports into it. After a
// Cancel, the next run starts uncancelled with a dialog of its own.
TEST(ProgressWindow, DialogOutlivesTheRunAndServesTheNext) {
    REQUIRE_X_WINDOWS();
    reset_ui_for_testing();
    TempDir dir;
    const std::string in = write_y4m(dir.path());
    struct Run {
        bool cancel;
        int32_t result;
    } runs[] = {{false, 0}, {false, 0}, {true, 1}, {false, 0}};
    std::vector<Fl_Window*> dialogs;
    for (const Run& r : runs) {
        Fl_Window* seen = nullptr;
        Script script;
        script.max_waits = 50;  // of the run's 60 pictures
        script.wait_sleep_us = 40000;
        script.wait_for_window("Encoding progress").then([&] {
            seen = find_window("Encoding progress");
            if (r.cancel) click(dialog_control(2));
            return true;
        });
        script.run_on_pump();
        EXPECT_EQ(encode_file(1, in, dir.path() + "/out.m2v"), r.result);
        EXPECT_TRUE(script.failure().empty()) << script.failure();
        script.stop();
        dialogs.push_back(seen);
        EXPECT_EQ(find_window("Encoding progress") != nullptr, !r.cancel);
    }
    ASSERT_EQ(dialogs.size(), 4u);
    EXPECT_NE(dialogs[0], nullptr);
    EXPECT_EQ(dialogs[1], dialogs[0]);
    EXPECT_EQ(dialogs[2], dialogs[0]);
    EXPECT_NE(dialogs[3], nullptr);
    const char* text = dialog_control(1200)->label();
    int percent = -1;
    EXPECT_EQ(std::sscanf(text, "%d %% completed", &percent), 1) << text;
    EXPECT_GE(percent, 90);
    reset_ui_for_testing();
    Fl::check();
}

// The mode-3 window: titles, the size commands and its minimum size.
TEST(ProgressWindow, PreviewWindowSizesAndTitle) {
    REQUIRE_X_WINDOWS();
    reset_ui_for_testing();
    EncoderWindowParams p{};
    p.width = 160;
    p.height = 120;
    p.previewMode = 3;
    EXPECT_EQ(qve_EncoderWindow(&p), 1);
    ASSERT_NE(p.window, nullptr);
    EXPECT_NE(find_window("Encoding progress"), nullptr);
    EXPECT_EQ(set_window_title(p.window, "Pelorix Video Encoder (%d)", 7), 25);
    EXPECT_NE(find_window("Pelorix Video Encoder (7)"), nullptr);
    struct Case {
        int32_t command, width, height;
    } cases[] = {{40002, 320, 240}, {40004, 320, 240}, {40003, 480, 360}, {40001, 160, 120}};
    for (const Case& c : cases) {
        preview_window_command(c.command);
        Fl::check();
        int32_t w = 0, h = 0;
        preview_window_client_size(&w, &h);
        EXPECT_EQ(w, c.width) << c.command;
        EXPECT_EQ(h, c.height) << c.command;
    }
    // A second call creates nothing and clears the record's window.
    EXPECT_EQ(qve_EncoderWindow(&p), 1);
    EXPECT_EQ(p.window, nullptr);
    EXPECT_NE(preview_window_handle(), nullptr);
    reset_ui_for_testing();
    Fl::check();
    EXPECT_EQ(find_window("Encoding progress"), nullptr);
}

// The command-line host uses the window module beside the library when a display is named,
// and text progress without one; either way it codes the whole file.
TEST(ProgressWindow, CommandLineHostWithAndWithoutDisplay) {
    REQUIRE_X_WINDOWS();
    TempDir dir;
    const std::string in = write_y4m(dir.path());
    const std::string display = std::getenv("DISPLAY");
    // A sanitized host: the same allowance as this program's.
    const std::string suppressions = dir.path() + "/lsan.supp";
    write_file(suppressions, {'l', 'e', 'a', 'k', ':', 'l', 'i', 'b', 'f', 'o', 'n', 't', 'c', 'o', 'n', 'f', 'i', 'g', '\n'});
    setenv("LSAN_OPTIONS", ("suppressions=" + suppressions).c_str(), 1);
    struct Case {
        const char* name;
        const char* display;  // null: not set
        bool windows;
    } cases[] = {
        {"display", display.c_str(), true},
        {"no display", nullptr, false},
        {"a display that cannot be reached", ":4321", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool with_display = c.windows;
        if (c.display)
            setenv("DISPLAY", c.display, 1);
        else
            unsetenv("DISPLAY");
        const std::string out = dir.path() + "/out.m2v";
        std::string log;
        const int status = run_program({cli_path(), "-w", "1", "-2", "-n", "4", "-m", "0", "-5", "1", "-r", "2000000",
                                        "-o", out, in},
                                       dir.path(), &log);
        EXPECT_EQ(status, 0) << log;
        // The text form reports tenths on standard error; the dialog replaces it.
        EXPECT_EQ(log.find("Encoding progress: 50 % completed") != std::string::npos, !with_display) << log;
        std::vector<uint8_t> stream;
        ASSERT_TRUE(read_file(out, &stream));
        if (decoders_available()) {
            DecodeResult ff = decode_with_ffmpeg(stream, kW, kH, 420);
            EXPECT_EQ(ff.exit_code, 0) << ff.log;
            EXPECT_EQ(int(ff.pictures.size()), kPictures);
        }
    }
    setenv("DISPLAY", display.c_str(), 1);
    unsetenv("LSAN_OPTIONS");
}

// The X server going away in the middle of a run (the desktop session ends, the server
// crashes) leaves the host running: the windows go quiet and the run codes every picture.
TEST(ProgressWindow, LostDisplayLeavesTheRunGoing) {
    REQUIRE_X_WINDOWS();
    TempDir dir;
    std::string display;
    const pid_t server = start_xvfb(&display);
    ASSERT_GT(server, 0);
    // Larger pictures than elsewhere, so that the run lasts well beyond the server's end.
    HostSettings big;
    big.width = 352;
    big.height = 288;
    constexpr int kBigPictures = 120;
    std::vector<uint8_t> file;
    const std::string header = "YUV4MPEG2 W352 H288 F25:1 Ip A1:1 C420jpeg\n";
    file.insert(file.end(), header.begin(), header.end());
    for (int k = 0; k < kBigPictures; ++k) {
        const std::string frame = "FRAME\n";
        file.insert(file.end(), frame.begin(), frame.end());
        Picture8 p = make_source_picture(big, k);
        file.insert(file.end(), p.y.begin(), p.y.end());
        file.insert(file.end(), p.u.begin(), p.u.end());
        file.insert(file.end(), p.v.begin(), p.v.end());
    }
    const std::string in = dir.path() + "/big.y4m", out = dir.path() + "/big.m2v";
    ASSERT_TRUE(write_file(in, file));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string saved = std::getenv("DISPLAY");
    setenv("DISPLAY", display.c_str(), 1);
    // A sanitized host: fontconfig's caches, and the windows that cannot be destroyed once
    // the server is gone, are no leaks to report.
    const std::string suppressions = dir.path() + "/lsan.supp";
    const std::string rules = "leak:libfontconfig\nleak:pelorix_ui_fltk\nleak:libfltk\n";
    write_file(suppressions, std::vector<uint8_t>(rules.begin(), rules.end()));
    setenv("LSAN_OPTIONS", ("suppressions=" + suppressions).c_str(), 1);
    const pid_t host = fork();
    if (host == 0) {
        dup2(fds[1], 2);
        dup2(fds[1], 1);
        close(fds[0]);
        execl(cli_path().c_str(), cli_path().c_str(), "-w", "1", "-2", "-n", "4", "-m", "0", "-5", "1", "-r", "8000000",
              "-o", out.c_str(), in.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    setenv("DISPLAY", saved.c_str(), 1);
    unsetenv("LSAN_OPTIONS");
    close(fds[1]);
    // The server ends once the host reads its twentieth picture (its windows exist then).
    std::string log;
    char buffer[4096];
    bool killed = false;
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
        log.append(buffer, size_t(n));
        if (!killed && log.find("reading pict 20 ") != std::string::npos) {
            kill(server, SIGKILL);
            waitpid(server, nullptr, 0);
            killed = true;
        }
    }
    close(fds[0]);
    int status = -1;
    waitpid(host, &status, 0);
    if (!killed) {
        kill(server, SIGKILL);
        waitpid(server, nullptr, 0);
    }
    EXPECT_TRUE(killed) << log.substr(0, 2000);
    ASSERT_TRUE(WIFEXITED(status)) << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    std::vector<uint8_t> stream;
    ASSERT_TRUE(read_file(out, &stream));
    if (decoders_available()) {
        DecodeResult ff = decode_with_ffmpeg(stream, 352, 288, 420);
        EXPECT_EQ(ff.exit_code, 0) << ff.log;
        EXPECT_EQ(int(ff.pictures.size()), kBigPictures);
    }
}

}  // namespace
