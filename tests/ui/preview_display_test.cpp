/*
 * Checks the preview display from its format bookkeeping up to SDL windows. The first tests need
 * no SDL: BareDisplay exercises the base class's open(), and yuv420_to_rgb_bt601 is held against
 * worked values. The SdlDisplayTest cases then take SdlPreviewDisplay through open, lockBuffer,
 * filling the buffer and showFrame on the dummy driver, and the last two run the encoder window on
 * top of it. That window state is global, so those two reset it before and after. Where events are
 * needed, SDL functions are looked up with dlsym and the event bytes are written by hand.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "pelorix/encoder.h"
#include "ui/preview_display.h"
#include "ui/ui.h"

namespace {

// A display that only records its format.
class BareDisplay : public PreviewDisplay {
public:
    bool lockBuffer(uint8_t** out) override {
        *out = nullptr;
        return true;
    }
    void showFrame() override {}
};

// Returns the message of the runtime_error that f throws, or an empty string when f returns
// normally, so comparing with "" means that nothing was raised. Exceptions of other types pass
// through and fail the test.
std::string raised_by(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// The frame size is width * height * bytes per pixel, cut to a whole number: 352 * 288 * 1.5 =
// 152064, while 3 * 3 * 1.5 = 13.5 gives 13. A negative width gives 0, not a negative size.
TEST(PreviewDisplayFormat, FourccsAndFrameSizes) {
    struct Case {
        uint32_t fourcc;
        int32_t w, h;
        double bpp;
        int32_t frame_size;
    } cases[] = {
        {make_fourcc('I', 'Y', 'U', 'V'), 352, 288, 1.5, 152064},
        {make_fourcc('I', '4', '2', '0'), 3, 3, 1.5, 13},
        {make_fourcc('Y', 'U', 'Y', '2'), 16, 2, 2.0, 64},
        {make_fourcc('U', 'Y', 'V', 'Y'), 0, 10, 2.0, 0},
        {make_fourcc('I', 'Y', 'U', 'V'), -4, 10, 1.5, 0},
    };
    for (const Case& c : cases) {
        BareDisplay d;
        EXPECT_EQ(d.frameSize, 0);
        // False is the normal result of open() here; a format that is refused arrives as an
        // exception, as the YV12 case below shows.
        EXPECT_FALSE(d.open(c.fourcc, 29.97f, c.w, c.h, true));
        EXPECT_EQ(d.bytesPerPixel, c.bpp);
        EXPECT_EQ(d.frameSize, c.frame_size) << c.w << "x" << c.h;
        EXPECT_EQ(d.fourcc, c.fourcc);
        EXPECT_TRUE(d.software);
        EXPECT_EQ(d.framesPerSecond, 29.97f);
        // Any non-null address will do as a start value: the null check afterwards then proves
        // that getAlphaBuffer wrote to the pointer.
        uint8_t* alpha = reinterpret_cast<uint8_t*>(&d);
        EXPECT_TRUE(d.getAlphaBuffer(&alpha));
        EXPECT_EQ(alpha, nullptr);
    }
    BareDisplay d;
    const std::string text = raised_by([&] { d.open(make_fourcc('Y', 'V', '1', '2'), 25.0f, 16, 16, false); });
    EXPECT_EQ(text, "Video with format 'YV12' not supported.");
    EXPECT_EQ(d.errorText, text);
}

// Lays the planes one after the other: all of Y, then U, then V, with both chroma sides halved and
// rounded down. A 4x2 picture takes 8 + 2 + 2 = 12 bytes.
std::vector<uint8_t> iyuv(int32_t w, int32_t h, uint8_t y, uint8_t u, uint8_t v) {
    std::vector<uint8_t> p(size_t(w) * h + 2 * size_t(w / 2) * (h / 2));
    std::fill(p.begin(), p.begin() + size_t(w) * h, y);
    std::fill(p.begin() + size_t(w) * h, p.begin() + size_t(w) * h + size_t(w / 2) * (h / 2), u);
    std::fill(p.begin() + size_t(w) * h + size_t(w / 2) * (h / 2), p.end(), v);
    return p;
}

// An output word holds R, G, B and alpha from the high byte down, with alpha copied unchanged.
// Results are truncated, not rounded: grey is 1.164 * (128 - 16) = 130.368, stored as 130 = 0x82,
// and white is 1.164 * 219 = 254.916, stored as 254 = 0xFE.
TEST(Bt601, UniformPictures) {
    struct Case {
        uint8_t y, u, v, alpha;
        uint32_t word;
    } cases[] = {
        {128, 128, 128, 0xFF, 0x828282FFu},  // grey: 130 each
        {16, 128, 128, 0x00, 0x00000000u},   // black
        {235, 128, 128, 0x80, 0xFEFEFE80u},  // white truncates to 254
        {0, 128, 128, 0x11, 0x00000011u},    // below black clamps to 0
        {255, 255, 255, 0x22, 0xFF7DFF22u},  // R and B clamp to 255; G = 278.196 - 103.251 - 49.657
        // red (Y 81, U 90, V 240): R = 1.164*65 + 1.596*112 = 254.412, G = 75.66 - 91.056 + 14.858 = -0.538,
        // B = 75.66 - 76.684 = -1.024
        {81, 90, 240, 0xFF, 0xFE0000FFu},
    };
    for (const Case& c : cases) {
        const int32_t w = 4, h = 2;
        std::vector<uint8_t> src = iyuv(w, h, c.y, c.u, c.v);
        std::vector<uint8_t> alpha(size_t(w) * h, c.alpha);
        // The fill value matches no expected word, so a pixel the converter skips fails the
        // comparison.
        std::vector<uint32_t> dst(size_t(w) * h, 0xDEADBEEF);
        yuv420_to_rgb_bt601(dst.data(), src.data(), alpha.data(), w, h);
        for (uint32_t word : dst) ASSERT_EQ(word, c.word) << int(c.y) << "," << int(c.u) << "," << int(c.v);
    }
}

TEST(Bt601, BlocksShareTheirChromaAndOddEdgesStayInside) {
    // 4x2: left block U 128 V 128, right block V 240: pixels 2 and 3 of both rows are red-shifted.
    std::vector<uint8_t> src = {100, 100, 100, 100, 100, 100, 100, 100, 128, 128, 128, 240};
    std::vector<uint32_t> dst(8);
    yuv420_to_rgb_bt601(dst.data(), src.data(), nullptr, 4, 2);
    for (int r = 0; r < 2; ++r) {
        EXPECT_EQ(dst[r * 4 + 0], dst[r * 4 + 1]);
        EXPECT_EQ(dst[r * 4 + 2], dst[r * 4 + 3]);
        // The shift by 24 leaves the R byte alone, the channel that a higher V raises.
        EXPECT_GT(dst[r * 4 + 2] >> 24, dst[r * 4 + 0] >> 24);
    }
    // Odd sizes: the last row and column reuse the chroma before them (ASan sees any overrun).
    for (auto [w, h] : {std::pair{5, 3}, std::pair{1, 1}, std::pair{3, 1}}) {
        // For 1x1 and 3x1 the halved height is 0, so the source holds no chroma at all, and the
        // result must still be neutral grey.
        std::vector<uint8_t> s(size_t(w) * h + 2 * size_t(w / 2) * (h / 2), 128);
        std::vector<uint32_t> d(size_t(w) * h);
        // No alpha plane is passed, and the low byte then comes out as 0xFF.
        yuv420_to_rgb_bt601(d.data(), s.data(), nullptr, w, h);
        for (uint32_t word : d) EXPECT_EQ(word, 0x828282FFu);
    }
}

// SDL tests run on SDL's dummy video driver. Without the SDL library they are skipped,
// unless CI runs with the package in the project's set-up, where its absence is a fault.
bool sdl_is_required() {
    const char* ci = std::getenv("CI");
    if (!ci || std::string(ci) != "true") return false;
    // If setup.sh cannot be opened, the text stays empty, the package name is not found and the
    // SDL tests are skipped, not failed.
    std::ifstream setup(std::string(PELORIX_SOURCE_DIR) + "/setup.sh");
    std::stringstream text;
    text << setup.rdbuf();
    return text.str().find("libsdl2-2.0-0") != std::string::npos;
}

class SdlDisplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to be set before SDL starts its video part, because the driver is picked at that
        // moment; a later change would not move a running SDL to another driver.
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        if (!sdl_library_available()) {
            // Both FAIL and GTEST_SKIP return from SetUp, and gtest then leaves out the test body,
            // so the tests themselves need no check for the library.
            if (sdl_is_required()) FAIL() << "libSDL2-2.0.so.0 is not installed";
            GTEST_SKIP() << "libSDL2-2.0.so.0 is not installed";
        }
    }
};

TEST_F(SdlDisplayTest, OverlayShowsPicturesAndHiddenWindowDrawsNothing) {
    SdlPreviewDisplay d(false, nullptr, false, nullptr);
    EXPECT_FALSE(d.hasScreen());
    EXPECT_FALSE(d.open(make_fourcc('I', 'Y', 'U', 'V'), 25.0f, 64, 48, false));
    EXPECT_TRUE(d.hasScreen());
    EXPECT_EQ(d.frameSize, 64 * 48 * 3 / 2);
    for (int i = 0; i < 3; ++i) {
        uint8_t* buffer = nullptr;
        // The buffer is locked anew for each picture and filled between lockBuffer and showFrame;
        // no pointer is kept from one picture to the next.
        EXPECT_TRUE(d.lockBuffer(&buffer));
        ASSERT_NE(buffer, nullptr);
        std::fill(buffer, buffer + d.frameSize, uint8_t(60 + i));
        d.showFrame();
    }
    uint8_t* alpha = reinterpret_cast<uint8_t*>(&d);
    EXPECT_TRUE(d.getAlphaBuffer(&alpha));
    EXPECT_EQ(alpha, nullptr);
    d.setTitle("Pelorix Encoder");
    d.refresh();
    // A second open keeps the window and replaces the picture (odd size: the even part shown).
    EXPECT_FALSE(d.open(make_fourcc('I', '4', '2', '0'), 25.0f, 33, 17, false));
    uint8_t* buffer = nullptr;
    d.lockBuffer(&buffer);
    ASSERT_NE(buffer, nullptr);
    std::fill(buffer, buffer + d.frameSize, uint8_t(90));
    d.showFrame();
    EXPECT_FALSE(d.open(make_fourcc('Y', 'U', 'Y', '2'), 25.0f, 33, 17, false));
    d.lockBuffer(&buffer);
    ASSERT_NE(buffer, nullptr);
    d.showFrame();

    d.hide();
    buffer = reinterpret_cast<uint8_t*>(&d);
    // After hide() the result is still true and only the pointer turns null, so a caller has to
    // test the pointer before writing.
    EXPECT_TRUE(d.lockBuffer(&buffer));
    EXPECT_EQ(buffer, nullptr);
}

TEST_F(SdlDisplayTest, SoftwarePathWithAlphaAndMissingBitmap) {
    // The file does not exist, yet neither the constructor nor open() may raise because of it: the
    // picture is shown without the bitmap.
    const std::string bitmap = "/nonexistent/pelorix-under.bmp";
    SdlPreviewDisplay d(false, &bitmap, true, nullptr);
    EXPECT_FALSE(d.open(make_fourcc('I', 'Y', 'U', 'V'), 25.0f, 16, 8, true));
    uint8_t* alpha = nullptr;
    // False comes with a usable alpha plane here, whereas the overlay path above returns true with
    // a null pointer.
    EXPECT_FALSE(d.getAlphaBuffer(&alpha));
    ASSERT_NE(alpha, nullptr);
    alpha[0] = 0x40;
    uint8_t* buffer = nullptr;
    d.lockBuffer(&buffer);
    ASSERT_NE(buffer, nullptr);
    std::vector<uint8_t> grey = iyuv(16, 8, 128, 128, 128);
    std::copy(grey.begin(), grey.end(), buffer);
    d.showFrame();
    EXPECT_FALSE(d.quitRequested());
}

// A size without pixels must raise on both paths. The software path has a fixed message; for the
// overlay path any non-empty message will do.
TEST_F(SdlDisplayTest, SoftwareWithoutPixelsRaises) {
    for (auto size : {std::pair{0, 16}, std::pair{16, 0}, std::pair{-2, 8}}) {
        const int w = size.first, h = size.second;
        SdlPreviewDisplay fresh(false, nullptr, false, nullptr);
        EXPECT_EQ(raised_by([&] { fresh.open(make_fourcc('I', 'Y', 'U', 'V'), 25.0f, w, h, true); }),
                  "Could not initialize buffer memory!");
        EXPECT_FALSE(fresh.hasScreen());
        EXPECT_NE(raised_by([&] { fresh.open(make_fourcc('I', 'Y', 'U', 'V'), 25.0f, w, h, false); }), "");
    }
    SdlPreviewDisplay d(false, nullptr, false, nullptr);
    EXPECT_EQ(raised_by([&] { d.open(make_fourcc('I', 'Y', 'U', 'V'), 25.0f, 16, 16, false); }), "");
    // This failing open follows a good one on the same display, so the buffer of the 16x16 picture
    // must be gone: lockBuffer below has to hand out null.
    EXPECT_EQ(raised_by([&] { d.open(make_fourcc('I', 'Y', 'U', 'V'), 25.0f, 0, 16, true); }),
              "Could not initialize buffer memory!");
    EXPECT_EQ(d.errorText, "Could not initialize buffer memory!");
    uint8_t* buffer = reinterpret_cast<uint8_t*>(&d);
    d.lockBuffer(&buffer);
    EXPECT_EQ(buffer, nullptr);
    d.showFrame();  // nothing to draw, no fault
}

TEST_F(SdlDisplayTest, QuitEventIsReportedNotActedOnAndHandedBack) {
    SdlPreviewDisplay d(false, nullptr, true, nullptr);
    d.open(make_fourcc('I', 'Y', 'U', 'V'), 25.0f, 16, 16, false);
    // RTLD_NOLOAD gives a handle to the copy of SDL already in the process and loads nothing, so
    // the event pushed below lands in the queue that the display reads.
    void* lib = dlopen("libSDL2-2.0.so.0", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr);
    auto push = reinterpret_cast<int (*)(void*)>(dlsym(lib, "SDL_PushEvent"));
    auto poll = reinterpret_cast<int (*)(void*)>(dlsym(lib, "SDL_PollEvent"));
    ASSERT_TRUE(push && poll);
    // Room for one SDL_Event. Its first four bytes hold the event type, and 0x100 is SDL_QUIT.
    alignas(8) uint8_t event[56] = {};
    uint32_t quit = 0x100;
    std::memcpy(event, &quit, 4);
    ASSERT_EQ(push(event), 1);
    uint8_t* buffer = nullptr;
    d.lockBuffer(&buffer);  // event handling on: the quit is seen here
    EXPECT_TRUE(d.quitRequested());
    // The quit stays in SDL's queue for a host's own loop.
    bool seen = false;
    // Empties the whole queue, since other events may lie before the quit. It also keeps the quit
    // from reaching the next test in this process.
    while (poll(event)) {
        uint32_t type;
        std::memcpy(&type, event, 4);
        seen = seen || type == 0x100;
    }
    EXPECT_TRUE(seen);
    dlclose(lib);
}

TEST(SdlDisplayFailure, NoVideoDriverRaisesTheInstallQuestion) {
    if (!sdl_library_available()) GTEST_SKIP() << "libSDL2-2.0.so.0 is not installed";
    // SDL stays started once started, so the failing start runs in a fresh process, where a
    // driver that does not exist makes SDL's video start fail.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in a child process, so the changed environment variable never reaches the
    // other tests. The verdict comes back twice, as exit code 0 and as the expected words on
    // stderr; on a mismatch stderr carries the message that was really raised.
    EXPECT_EXIT(
        {
            setenv("SDL_VIDEODRIVER", "pelorix-none", 1);
            std::string text = raised_by([] { SdlPreviewDisplay d(false, nullptr, false, nullptr); });
            const bool good =
                text.rfind("Couldn't initialize video display: ", 0) == 0 &&
                text.find("\n\nDid you install SDL (version 2.0 or better) from https://www.libsdl.org/?") !=
                    std::string::npos;
            std::fprintf(stderr, "%s", good ? "raised as expected" : text.c_str());
            std::exit(good ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "raised as expected");
}

TEST_F(SdlDisplayTest, VideoPreviewOfARunThroughTheLibrarysDisplay) {
    reset_ui_for_testing();
    std::FILE* sink = std::tmpfile();
    ASSERT_NE(sink, nullptr);
    set_progress_view(std::make_unique<TextProgressView>(sink));
    EncoderWindowParams p{};
    p.width = 32;
    p.height = 16;
    p.previewMode = 2;
    EXPECT_EQ(qve_EncoderWindow(&p), 0);
    // No display factory is installed here, so the cast also proves that the library made its own
    // SDL display.
    auto* display = dynamic_cast<SdlPreviewDisplay*>(ui_state.preview_display);
    ASSERT_NE(display, nullptr);
    EXPECT_TRUE(display->hasScreen());
    ImageFormatInfo f{};
    f.width = 32;
    f.height = 16;
    f.chroma_width = 16;
    f.chroma_height = 8;
    std::vector<int16_t> y(32 * 16, 100), u(16 * 8, 90), v(16 * 8, 240);
    for (int k = 1; k <= 4; ++k) {
        EXPECT_EQ(show_preview_frame(&f, k, y.data(), u.data(), v.data()), 0);
        EXPECT_EQ(progress_callback(k, 4), 0);
    }
    // Cancel removes the display at once, while the run learns of it from the next
    // progress_callback, which returns 1 instead of 0.
    progress_dialog_command(PROGRESS_ID_CANCEL);
    EXPECT_EQ(ui_state.preview_display, nullptr);
    EXPECT_EQ(progress_callback(5, 4), 1);
    // The reset comes before fclose, while the stream given to the progress view is still open.
    reset_ui_for_testing();
    std::fclose(sink);
}

TEST_F(SdlDisplayTest, TopLevelWindowTakesTitlesSizesAndCloses) {
    reset_ui_for_testing();
    std::FILE* sink = std::tmpfile();
    ASSERT_NE(sink, nullptr);
    set_progress_view(std::make_unique<TextProgressView>(sink));
    EncoderWindowParams p{};
    p.width = 40;
    p.height = 30;
    p.previewMode = 3;
    // In mode 3 the first call returns 1 and fills in the window field; in mode 2, as in the test
    // above, it returns 0.
    EXPECT_EQ(qve_EncoderWindow(&p), 1);
    ASSERT_NE(p.window, nullptr);
    EXPECT_EQ(p.window, preview_window_handle());
    void* window = p.window;
    // The result is the length of the formatted title: 21 characters of name plus 4 for " (7)"
    // make 25.
    EXPECT_EQ(set_window_title(window, "Pelorix Video Encoder (%d)", 7), 25);
    EXPECT_EQ(progress_callback(1, 4), 0);

    // The handle travels as void*, so the cast back has to name the type it points to,
    // SdlPreviewWindow.
    SdlPreviewWindow* w = static_cast<SdlPreviewWindow*>(window);
    EXPECT_EQ(w->title(), "Pelorix Video Encoder (7)");
    struct Case {
        int32_t command, width, height;
    } cases[] = {{40002, 80, 60}, {40004, 80, 60}, {40003, 120, 90}, {40001, 40, 30}};
    // Sizes are multiples of the 40x30 picture, not of the current window: 40002 doubles it, 40003
    // triples it, and 40001 returns to 40x30 straight from 120x90. The order of the rows matters,
    // because 40004 is checked on a window that is already 80x60.
    for (const Case& c : cases) {
        preview_window_command(c.command);
        int32_t cw = 0, ch = 0;
        w->clientSize(&cw, &ch);
        EXPECT_EQ(cw, c.width) << c.command;
        EXPECT_EQ(ch, c.height) << c.command;
    }
    // A second call clears the record's window field; the window stays.
    EXPECT_EQ(qve_EncoderWindow(&p), 1);
    EXPECT_EQ(p.window, nullptr);
    EXPECT_EQ(preview_window_handle(), window);

    // Escape in the window stops the run as Cancel does and closes the window.
    void* lib = dlopen("libSDL2-2.0.so.0", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr);
    auto push = reinterpret_cast<int (*)(void*)>(dlsym(lib, "SDL_PushEvent"));
    auto sdl_window = reinterpret_cast<void* (*)(uint32_t)>(dlsym(lib, "SDL_GetWindowFromID"));
    ASSERT_TRUE(push && sdl_window);
    alignas(8) uint8_t event[56] = {};
    const uint32_t key_down = 0x300, escape = 27;
    uint32_t id = 0;
    // SDL numbers windows from 1 upwards and earlier tests may have used up some numbers, so the
    // id is searched for; 0 means none was found.
    for (uint32_t k = 1; k < 64 && !id; ++k)
        if (sdl_window(k)) id = k;  // the only window of this test
    ASSERT_NE(id, 0u);
    // Fills in the parts of SDL_KeyboardEvent that matter: the type at offset 0, the window id at
    // 8 and the key code at 20, behind the scancode.
    std::memcpy(event, &key_down, 4);
    std::memcpy(event + 8, &id, 4);
    std::memcpy(event + 20, &escape, 4);
    ASSERT_EQ(push(event), 1);
    // The key press is handled inside progress_callback, which therefore already returns 1 on this
    // call.
    EXPECT_EQ(progress_callback(2, 4), 1);
    EXPECT_EQ(preview_window_handle(), nullptr);
    EXPECT_TRUE(ui_state.encoding_cancelled);
    dlclose(lib);
    reset_ui_for_testing();
    std::fclose(sink);
}

}  // namespace
