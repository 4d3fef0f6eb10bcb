/*
 * Follows pictures from the encoder to the preview, with fakes in place of the screen and the
 * progress dialog. qve_EncoderWindow sets up the state, show_preview_frame takes the 16-bit
 * planes, and FakeDisplay and FakeProgressView log what reaches them. The mode decides where a
 * picture goes: mode 2 to the display, mode 1 to an RGB copy in ui_state, while mode 0 keeps no
 * such copy. Only the first qve_EncoderWindow call sets anything up, so the fixture resets the
 * global state around each test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "input/callbacks.h"
#include "pelorix/convert.h"
#include "pelorix/encoder.h"
#include "ui/ui.h"
#include "ui_fakes.h"

namespace {

// fake_display receives nothing but a size, so the log for the next display reaches it through
// this global. The fixture has to point it at its own log before a window is opened.
DisplayLog* current_display_log = nullptr;
std::unique_ptr<PreviewDisplay> fake_display(int32_t w, int32_t h) {
    auto d = std::make_unique<FakeDisplay>(current_display_log);
    // The display is handed over already open; NullRecordUsesTheDefaultWithItsSize reads this
    // format and rate back from it.
    d->open(make_fourcc('I', 'Y', 'U', 'V'), 25.0f, w, h, false);
    return d;
}
std::unique_ptr<PreviewDisplay> failing_display(int32_t, int32_t) {
    throw std::runtime_error("Couldn't initialize video display: no display");
}

// A 4:2:0 picture of the working format with distinct sample values.
struct Picture {
    // v takes its size from u, which works only because u is declared before v below; members are
    // initialised in the order of declaration.
    Picture(int32_t w, int32_t h) : y(size_t(w) * h), u(size_t(w / 2) * (h / 2)), v(u.size()) {
        format.width = w;
        format.height = h;
        format.chroma_width = w / 2;
        format.chroma_height = h / 2;
        // The samples stay between 16 and 215, so narrowing them to 8 bits loses nothing. U rises
        // while V falls, which makes swapped planes show up.
        for (size_t i = 0; i < y.size(); ++i) y[i] = int16_t(16 + i % 200);
        for (size_t i = 0; i < u.size(); ++i) u[i] = int16_t(40 + i % 150), v[i] = int16_t(200 - i % 150);
    }
    ImageFormatInfo format{};
    std::vector<int16_t> y, u, v;
};

class PreviewWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_ui_for_testing();
        set_progress_view(std::make_unique<FakeProgressView>(&view_log));
        current_display_log = &display_log;
        set_preview_display_factory(fake_display);
    }
    // The fakes hold pointers to the two logs below, so the reset has to happen here, while these
    // members still exist.
    void TearDown() override { reset_ui_for_testing(); }
    ViewLog view_log;
    DisplayLog display_log;
};

TEST_F(PreviewWindowTest, RecordIsCompletedAndSizedByTheLibrary) {
    EncoderWindowParams p{};
    // Window and reserved start with junk so that the checks below can tell cleared fields from
    // untouched ones.
    p.window = &p;
    p.reserved = 7;
    // One unusable side replaces both: the height of 480 is not kept, and the record comes back as
    // 352x288.
    p.width = 0;
    p.height = 480;
    p.previewMode = 0;
    EXPECT_EQ(qve_EncoderWindow(&p), 0);  // first call: no top-level window in mode 0
    EXPECT_EQ(p.width, 352);
    EXPECT_EQ(p.height, 288);
    EXPECT_EQ(p.window, nullptr);
    EXPECT_EQ(p.reserved, 0);
    EXPECT_STREQ(p.className, "qve_enc");
    EXPECT_STREQ(p.applicationTitle, "Pelorix Video Encoder");
    EXPECT_STREQ(p.windowTitle, "Pelorix Video Encoder");
    EXPECT_EQ(show_preview_frame_hook, &show_preview_frame);

    // A second call creates nothing, clears the window field and returns 1.
    EncoderWindowParams q{};
    q.window = &q;
    q.width = 100;
    q.height = 50;
    q.previewMode = 2;
    // Returns 1 although nothing was made, so 1 alone does not prove that a window exists. Mode 2
    // in this record has no effect either: no display is constructed.
    EXPECT_EQ(qve_EncoderWindow(&q), 1);
    EXPECT_EQ(q.window, nullptr);
    EXPECT_EQ(q.width, 100);
    EXPECT_EQ(view_log.creates, 1);
    EXPECT_EQ(display_log.constructed, 0);
}

TEST_F(PreviewWindowTest, NullRecordUsesTheDefaultWithItsSize) {
    default_window_params.width = 320;
    default_window_params.height = 200;
    default_window_params.previewMode = 2;
    // With a null record the library works on default_window_params itself and fills in its
    // missing fields, such as the class name, in place.
    qve_EncoderWindow(nullptr);
    EXPECT_EQ(default_window_params.width, 320);
    EXPECT_EQ(default_window_params.height, 200);
    EXPECT_STREQ(default_window_params.className, "qve_enc");
    ASSERT_NE(ui_state.preview_display, nullptr);
    EXPECT_EQ(ui_state.preview_display->width, 320);
    EXPECT_EQ(ui_state.preview_display->height, 200);
    EXPECT_EQ(ui_state.preview_display->fourcc, make_fourcc('I', 'Y', 'U', 'V'));
    EXPECT_EQ(ui_state.preview_display->framesPerSecond, 25.0f);
    EXPECT_FALSE(ui_state.preview_display->software);
}

TEST_F(PreviewWindowTest, BeforeAnyWindowNothingIsShown) {
    Picture pic(16, 16);
    EXPECT_EQ(show_preview_frame(&pic.format, 0, pic.y.data(), pic.u.data(), pic.v.data()), 0);
    EXPECT_EQ(display_log.shown, 0);
}

TEST_F(PreviewWindowTest, PicturesOfEverySizeFillTheDisplayInIyuvOrder) {
    EncoderWindowParams p{};
    p.width = 32;
    p.height = 16;
    p.previewMode = 2;
    qve_EncoderWindow(&p);
    ASSERT_NE(ui_state.preview_display, nullptr);
    const int32_t pw = 32, ph = 16;
    // The display picture has n = 512 bytes of Y, so U starts at 512 and V at n + n / 4 = 640.
    const size_t n = size_t(pw) * ph;
    // Equal, smaller (the rest is black) and larger (cropped) pictures than the display.
    for (auto [w, h] : {std::pair{32, 16}, std::pair{16, 8}, std::pair{48, 30}}) {
        Picture pic(w, h);
        const int before = display_log.shown;
        EXPECT_EQ(show_preview_frame(&pic.format, 3, pic.y.data(), pic.u.data(), pic.v.data()), 0);
        ASSERT_EQ(display_log.shown, before + 1);
        const std::vector<uint8_t>& f = display_log.last_frame;
        for (int32_t r = 0; r < ph; ++r)
            for (int32_t c = 0; c < pw; ++c) {
                uint8_t want = (r < h && c < w) ? uint8_t(pic.y[size_t(r) * w + c]) : 16;
                ASSERT_EQ(f[size_t(r) * pw + c], want) << w << "x" << h << " at " << r << "," << c;
            }
        for (int32_t r = 0; r < ph / 2; ++r)
            for (int32_t c = 0; c < pw / 2; ++c) {
                const bool in = r < h / 2 && c < w / 2;
                // Source and display have their own chroma row lengths: for the 48x30 picture s
                // steps 24 samples per row and d steps 16. Using one for both would shear the
                // picture.
                const size_t s = size_t(r) * (w / 2) + c, d = size_t(r) * (pw / 2) + c;
                ASSERT_EQ(f[n + d], in ? uint8_t(pic.u[s]) : 128);
                ASSERT_EQ(f[n + n / 4 + d], in ? uint8_t(pic.v[s]) : 128);
            }
    }
    EXPECT_EQ(view_log.display_video, 1);
    // A picture of unknown size is not read; a display handing out no buffer draws nothing.
    ImageFormatInfo unknown{};
    int16_t one = 0;
    EXPECT_EQ(show_preview_frame(&unknown, 0, &one, &one, &one), 0);
    EXPECT_EQ(show_preview_frame(nullptr, 0, &one, &one, &one), 0);
    display_log.hand_out_null = true;
    Picture pic(32, 16);
    const int before = display_log.shown;
    show_preview_frame(&pic.format, 0, pic.y.data(), pic.u.data(), pic.v.data());
    EXPECT_EQ(display_log.shown, before);
}

TEST_F(PreviewWindowTest, NoDisplayMeansNoPreviewButTheRunGoesOn) {
    set_preview_display_factory(failing_display);
    EncoderWindowParams p{};
    p.width = 32;
    p.height = 16;
    p.previewMode = 2;
    // The exception thrown by the factory must not leave qve_EncoderWindow; it ends in a null
    // display with the progress dialog still open.
    EXPECT_EQ(qve_EncoderWindow(&p), 0);
    EXPECT_EQ(ui_state.preview_display, nullptr);
    EXPECT_NE(ui_state.progress_dialog_window, nullptr);
    Picture pic(32, 16);
    EXPECT_EQ(show_preview_frame(&pic.format, 0, pic.y.data(), pic.u.data(), pic.v.data()), 0);
    EXPECT_EQ(progress_callback(1, 2), 0);
}

TEST_F(PreviewWindowTest, WithoutADisplayTheLibraryOpensNoVideoWindow) {
    set_preview_display_factory(nullptr);  // the library's own display
    std::vector<std::pair<const char*, std::string>> saved;
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"}) {
        // The value is copied into a string before unsetenv, which may invalidate the pointer from
        // getenv. Variables that were not set are not saved and so stay unset after the loop at
        // the end.
        if (const char* v = std::getenv(name)) saved.emplace_back(name, v);
        unsetenv(name);
    }
    EncoderWindowParams p{};
    p.width = 32;
    p.height = 16;
    p.previewMode = 2;
    EXPECT_EQ(qve_EncoderWindow(&p), 0);
    EXPECT_EQ(ui_state.preview_display, nullptr);
    EXPECT_EQ(default_window_set_title, nullptr);
    Picture pic(32, 16);
    EXPECT_EQ(show_preview_frame(&pic.format, 0, pic.y.data(), pic.u.data(), pic.v.data()), 0);
    EXPECT_EQ(progress_callback(1, 2), 0);
    for (auto& [name, value] : saved) setenv(name, value.c_str(), 1);
}

TEST_F(PreviewWindowTest, ModesZeroAndOneSetTheDisplayVideoBox) {
    EncoderWindowParams p{};
    p.width = 16;
    p.height = 8;
    p.previewMode = 0;
    qve_EncoderWindow(&p);
    Picture pic(16, 8);
    show_preview_frame(&pic.format, 0, pic.y.data(), pic.u.data(), pic.v.data());
    EXPECT_EQ(view_log.display_video, 0);
    EXPECT_TRUE(ui_state.preview_rgb.empty());

    // A second qve_EncoderWindow call would change nothing, so the state is reset before mode 1 is
    // tried, and the fake view is installed anew.
    reset_ui_for_testing();
    set_progress_view(std::make_unique<FakeProgressView>(&view_log));
    p.previewMode = 1;
    qve_EncoderWindow(&p);
    show_preview_frame(&pic.format, 0, pic.y.data(), pic.u.data(), pic.v.data());
    EXPECT_EQ(view_log.display_video, 1);
    // Mode 1 keeps the picture converted to RGB, at the picture's own size.
    std::vector<uint8_t> want(16 * 8 * 3);
    // The expected bytes come from the project's own converter, so this checks that the picture
    // arrives whole and at its size, not that the colours are right.
    convertYUV420SEToRGB24(16, 8, pic.y.data(), pic.u.data(), pic.v.data(), want.data());
    EXPECT_EQ(ui_state.preview_rgb_width, 16);
    EXPECT_EQ(ui_state.preview_rgb_height, 8);
    EXPECT_EQ(ui_state.preview_rgb, want);
}

TEST_F(PreviewWindowTest, PictureCallbackReachesThePreviewAndSeesACancel) {
    EncoderWindowParams p{};
    p.width = 16;
    p.height = 8;
    p.previewMode = 2;
    qve_EncoderWindow(&p);
    ASSERT_NE(default_window_set_title, nullptr);  // the display's window takes the title
    EncoderContext ctx{};
    ctx.window_mode = 2;
    ctx.input_format.width = 16;
    ctx.input_format.height = 8;
    Picture pic(16, 8);
    int16_t *y = pic.y.data(), *u = pic.u.data(), *v = pic.v.data();
    ImageFrameReadFn saved_read = current_image_frame_read;
    // Replaces the global read function with one that reports success and leaves the planes alone,
    // so the samples of pic are what the preview gets. The old function is put back at the end for
    // later tests.
    current_image_frame_read = [](int32_t, int16_t*, int16_t*, int16_t*) -> int32_t { return 0; };
    EXPECT_EQ(qve_GetVideoImage(&ctx, 0, &y, &u, &v), 0);
    EXPECT_EQ(display_log.shown, 1);
    ctx.window_mode = 1;  // below 2 the picture callback shows nothing
    EXPECT_EQ(qve_GetVideoImage(&ctx, 1, &y, &u, &v), 0);
    EXPECT_EQ(display_log.shown, 1);
    ctx.window_mode = 2;
    progress_dialog_command(PROGRESS_ID_CANCEL);
    EXPECT_EQ(default_window_set_title, nullptr);
    // After a cancel the picture callback returns 1 instead of 0, so the run is told to stop here
    // as well as through progress_callback.
    EXPECT_EQ(qve_GetVideoImage(&ctx, 2, &y, &u, &v), 1);
    current_image_frame_read = saved_read;
}

TEST_F(PreviewWindowTest, WindowHelpers) {
    EXPECT_EQ(load_common_controls(), 0);
    // The repeated call is deliberate: loading twice must give the same result as loading once.
    EXPECT_EQ(load_common_controls(), 0);
    EXPECT_EQ(destroy_preview_window(nullptr), 0);
    // The title is formatted and measured even without a window: 21 characters plus 5 for " (42)"
    // make 26. Longer titles are cut, so the 600 characters below count as 511.
    EXPECT_EQ(set_window_title(nullptr, "Pelorix Video Encoder (%d)", 42), 26);
    std::string longer(600, 'x');
    EXPECT_EQ(set_window_title(nullptr, "%s", longer.c_str()), 511);
}

}  // namespace
