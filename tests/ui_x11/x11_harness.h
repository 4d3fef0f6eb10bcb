// Tests of the library's windows on a real X server: a private Xvfb started by the test
// program, the window module loaded as the library loads it, the user's actions sent as X
// input events through the XTEST extension (so they take the toolkit's own event path),
// and screenshots read back from the server.
#pragma once

// GoogleTest before the X11 headers, whose macros clash with its names.
#include <gtest/gtest.h>

#include "support/decoders.h"
#include "ui/toolkit.h"
#include "ui/ui.h"

// The window record of the toolkit (whether a window was exposed yet).
#define FL_INTERNALS 1
#include <FL/Fl.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Window.H>
#include <FL/x.H>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace x11_test {

// ---------------------------------------------------------------------------------------
// The X server

// Starts a private Xvfb; its display name (":N") in *display. The server ends with the
// calling program at the latest.
inline pid_t start_xvfb(std::string* display) {
    if (!pelorix_test::have_program("Xvfb")) return -1;
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        const std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
               "-noreset", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return -1;
    }
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    *display = ":" + number;
    return pid;
}

class XServer {
public:
    // Starts Xvfb once per process and points DISPLAY at it. False when Xvfb is missing or
    // does not start (under CI that is a failure of the calling test).
    static bool ensure() {
        static XServer server;
        return server.ok_;
    }

private:
    XServer() {
        std::string display;
        pid_ = start_xvfb(&display);
        if (pid_ < 0) return;
        setenv("DISPLAY", display.c_str(), 1);
        ok_ = true;
    }
    ~XServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid_ = -1;
    bool ok_ = false;
};

// In every test: the X server and the window module, or a skip (a failure under CI).
#define REQUIRE_X_WINDOWS()                                                                  \
    do {                                                                                     \
        if (!x11_test::XServer::ensure()) {                                                  \
            if (pelorix_test::running_under_ci()) FAIL() << "Xvfb (package xvfb) is needed";  \
            GTEST_SKIP() << "Xvfb is not installed";                                         \
        }                                                                                    \
        set_ui_module_path(PELORIX_UI_MODULE);                                               \
        ASSERT_NE(ui_module(), nullptr) << "the window module " PELORIX_UI_MODULE " did not load"; \
    } while (0)

// ---------------------------------------------------------------------------------------
// Finding windows and controls

inline Fl_Window* find_window(const char* title) {
    for (Fl_Window* w = Fl::first_window(); w; w = Fl::next_window(w))
        if (w->shown() && w->label() && std::strcmp(w->label(), title) == 0) return w;
    return nullptr;
}

inline int control_id(const Fl_Widget* w) { return int(reinterpret_cast<intptr_t>(w->user_data())); }

// True once the server has shown the window (the toolkit draws it from then on).
inline bool exposed(Fl_Window* w) {
    Fl_X* x = w ? Fl_X::i(w) : nullptr;
    return x && !x->wait_for_expose;
}

// A shown window whose title starts with `prefix`.
inline Fl_Window* find_window_prefix(const char* prefix) {
    for (Fl_Window* w = Fl::first_window(); w; w = Fl::next_window(w))
        if (w->shown() && w->label() && std::strncmp(w->label(), prefix, std::strlen(prefix)) == 0) return w;
    return nullptr;
}

// The control with dialog id `id` (its user data) in the window.
inline Fl_Widget* find_control(Fl_Group* g, int id) {
    if (!g) return nullptr;
    for (int i = 0; i < g->children(); ++i) {
        Fl_Widget* c = g->child(i);
        if (control_id(c) == id) return c;
        if (Fl_Group* sub = c->as_group())
            if (Fl_Widget* f = find_control(sub, id)) return f;
    }
    return nullptr;
}

// A widget whose label is `text` (for the message box of a refused OK).
inline Fl_Widget* find_label(Fl_Group* g, const std::string& text) {
    if (!g) return nullptr;
    for (int i = 0; i < g->children(); ++i) {
        Fl_Widget* c = g->child(i);
        if (c->label() && text == c->label()) return c;
        if (Fl_Group* sub = c->as_group())
            if (Fl_Widget* f = find_label(sub, text)) return f;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// Input through XTEST

inline void root_point(Fl_Widget* w, int dx, int dy, int* rx, int* ry) {
    Fl_Window* top = w->as_window() ? w->as_window() : w->window();
    Window child;
    const int x = (w->as_window() ? 0 : w->x()) + dx, y = (w->as_window() ? 0 : w->y()) + dy;
    XTranslateCoordinates(fl_display, fl_xid(top), DefaultRootWindow(fl_display), x, y, rx, ry, &child);
}

// A click of the left button at (dx, dy) inside the widget (default: its centre).
inline void click(Fl_Widget* w, int dx = -1, int dy = -1) {
    int rx = 0, ry = 0;
    root_point(w, dx < 0 ? w->w() / 2 : dx, dy < 0 ? w->h() / 2 : dy, &rx, &ry);
    XTestFakeMotionEvent(fl_display, -1, rx, ry, CurrentTime);
    XTestFakeButtonEvent(fl_display, 1, True, CurrentTime);
    XTestFakeButtonEvent(fl_display, 1, False, CurrentTime);
    // The keyboard follows the click, as with a click-to-focus window manager.
    Fl_Window* top = w->as_window() ? w->as_window() : w->top_window();
    XSetInputFocus(fl_display, fl_xid(top), RevertToPointerRoot, CurrentTime);
    XSync(fl_display, False);
}

inline void key(KeySym sym, bool shift = false) {
    const KeyCode shift_code = XKeysymToKeycode(fl_display, XK_Shift_L);
    const KeyCode code = XKeysymToKeycode(fl_display, sym);
    if (shift) XTestFakeKeyEvent(fl_display, shift_code, True, CurrentTime);
    XTestFakeKeyEvent(fl_display, code, True, CurrentTime);
    XTestFakeKeyEvent(fl_display, code, False, CurrentTime);
    if (shift) XTestFakeKeyEvent(fl_display, shift_code, False, CurrentTime);
    XSync(fl_display, False);
}

inline void type(const std::string& text) {
    for (char c : text) {
        KeySym sym = NoSymbol;
        bool shift = false;
        if (c >= '0' && c <= '9') sym = XK_0 + (c - '0');
        else if (c >= 'a' && c <= 'z') sym = XK_a + (c - 'a');
        else if (c == ' ') sym = XK_space;
        else if (c == '-') sym = XK_minus;
        else if (c == '+') { sym = XK_plus; shift = true; }
        if (sym != NoSymbol) key(sym, shift);
    }
}

// Replaces the text of an edit field as a user would: click into it, delete, type.
inline void clear_field() {
    key(XK_End);
    for (int i = 0; i < 24; ++i) key(XK_BackSpace);
}

// ---------------------------------------------------------------------------------------
// Screenshots

struct Shot {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    // Share of pixels that differ from the most common colour, and the count of colours.
    double not_background = 0.0;
    size_t colours = 0;
};

inline void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}

inline void chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
    put32(out, uint32_t(data.size()));
    std::vector<uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    put32(out, uint32_t(crc32(0, body.data(), uInt(body.size()))));
}

inline bool write_png(const std::string& path, const Shot& s) {
    std::vector<uint8_t> raw;
    for (int y = 0; y < s.height; ++y) {
        raw.push_back(0);
        raw.insert(raw.end(), s.rgb.begin() + size_t(y) * s.width * 3, s.rgb.begin() + size_t(y + 1) * s.width * 3);
    }
    uLongf size = compressBound(uLong(raw.size()));
    std::vector<uint8_t> packed(size);
    if (compress2(packed.data(), &size, raw.data(), uLong(raw.size()), 9) != Z_OK) return false;
    packed.resize(size);
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    put32(header, uint32_t(s.width));
    put32(header, uint32_t(s.height));
    header.insert(header.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB
    chunk(png, "IHDR", header);
    chunk(png, "IDAT", packed);
    chunk(png, "IEND", {});
    return pelorix_test::write_file(path, png);
}

// Reads the window's client area back from the server and keeps it as
// <build>/screenshots/<name>.png.
inline Shot screenshot(Fl_Window* w, const std::string& name) {
    Shot s;
    // Drawn now: the window's first exposure may still wait in the event queue.
    XSync(fl_display, False);
    w->redraw();
    Fl::flush();
    XSync(fl_display, False);
    XWindowAttributes a{};
    XGetWindowAttributes(fl_display, fl_xid(w), &a);
    XImage* image = XGetImage(fl_display, fl_xid(w), 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
    if (!image) return s;
    s.width = a.width;
    s.height = a.height;
    s.rgb.resize(size_t(s.width) * s.height * 3);
    std::map<uint32_t, size_t> counts;
    for (int y = 0; y < s.height; ++y) {
        for (int x = 0; x < s.width; ++x) {
            const unsigned long p = XGetPixel(image, x, y);
            uint8_t* o = &s.rgb[(size_t(y) * s.width + x) * 3];
            o[0] = uint8_t((p & image->red_mask) >> __builtin_ctzl(image->red_mask));
            o[1] = uint8_t((p & image->green_mask) >> __builtin_ctzl(image->green_mask));
            o[2] = uint8_t((p & image->blue_mask) >> __builtin_ctzl(image->blue_mask));
            ++counts[uint32_t(o[0]) << 16 | uint32_t(o[1]) << 8 | o[2]];
        }
    }
    XDestroyImage(image);
    size_t most = 0;
    for (auto& [colour, n] : counts) most = std::max(most, n);
    s.colours = counts.size();
    s.not_background = 1.0 - double(most) / double(size_t(s.width) * s.height);
    const std::string dir = std::string(PELORIX_BINARY_DIR) + "/screenshots";
    mkdir(dir.c_str(), 0755);
    write_png(dir + "/" + name + ".png", s);
    return s;
}

// ---------------------------------------------------------------------------------------
// A script of user actions, run from inside the toolkit's own loops: a step returns true
// when it is done; a step that waits longer than its time fails the script, which then
// closes the windows so that a modal loop ends.

class Script {
public:
    using Step = std::function<bool()>;
    Script& then(Step step, const char* what = "") {
        steps_.push_back({std::move(step), what, false});
        return *this;
    }
    Script& wait_for_window(const char* title) {
        return then([title] { return exposed(find_window(title)); }, title);
    }
    Script& wait_for_window_prefix(const char* prefix) {
        return then([prefix] { return exposed(find_window_prefix(prefix)); }, prefix);
    }
    // Lets the toolkit run a few times; pauses at the end of a script need not run (the
    // last action may close the window whose loop runs the script).
    Script& pause(int ticks) {
        for (int i = 0; i < ticks; ++i) steps_.push_back({[] { return true; }, "pause", true});
        return *this;
    }
    // Runs from a timer (for modal dialogs, which wait for events).
    void run_on_timer() { Fl::add_timeout(0.01, on_timer, this); }
    // Runs from the toolkit's check hook (every time the library pumps).
    void run_on_pump() { Fl::add_check(on_check, this); }
    void stop() {
        Fl::remove_timeout(on_timer, this);
        Fl::remove_check(on_check, this);
    }
    ~Script() { stop(); }
    bool finished() const {
        for (size_t i = next_; i < steps_.size(); ++i)
            if (!steps_[i].pause) return false;
        return true;
    }
    const std::string& failure() const { return failure_; }
    int max_waits = 3000;  // about 30 s on the timer: a loaded machine can be slow to map a window
    int wait_sleep_us = 0;  // pause after a step that is still waiting

private:
    void tick() {
        if (next_ >= steps_.size() || !failure_.empty()) return;
        if (steps_[next_].step()) {
            ++next_;
            waits_ = 0;
        } else if (++waits_ <= max_waits) {
            // From the check hook the encoder goes on between ticks: give the server time.
            if (wait_sleep_us) usleep(useconds_t(wait_sleep_us));
        } else {
            failure_ = std::string("step ") + std::to_string(next_) + " (" + steps_[next_].what + ") never completed";
            for (Fl_Window* w = Fl::first_window(); w; w = Fl::first_window()) w->hide();
        }
    }
    static void on_timer(void* self) {
        auto* s = static_cast<Script*>(self);
        s->tick();
        if (s->next_ < s->steps_.size() && s->failure_.empty()) Fl::repeat_timeout(0.01, on_timer, self);
    }
    static void on_check(void* self) { static_cast<Script*>(self)->tick(); }

    struct Entry {
        Step step;
        std::string what;
        bool pause;
    };
    std::vector<Entry> steps_;
    size_t next_ = 0;
    int waits_ = 0;
    std::string failure_;
};

}  // namespace x11_test
