/*
 * Checks how progress reports and window commands change the shared ui_state, with recording fakes
 * in place of real windows. The fixture resets the UI and installs a FakeProgressView that writes
 * into log; tests then open the window through qve_EncoderWindow and call progress_callback as a
 * run would. Outcomes are read from ui_state, the logs and the return values, where 0 lets the run
 * go on and 1 stops it. The last test does without the fixture and compares the text that
 * TextProgressView prints to a temporary file.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "config/encoder_context.h"
#include "pelorix/encoder.h"
#include "ui/ui.h"
#include "ui_fakes.h"

namespace {

class ProgressTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_ui_for_testing();
        // Installed after the reset and before any window opens, so that log also records the
        // creation and its first "0 %".
        set_progress_view(std::make_unique<FakeProgressView>(&log));
    }
    // Runs before the fixture's members are destroyed, so the reset happens while log, which the
    // view points to, still exists.
    void TearDown() override { reset_ui_for_testing(); }
    // Mode 0 opens the progress window alone; the tests that pass 2 also get a preview display
    // from their factory.
    void open_window(int32_t mode = 0) {
        params.width = 64;
        params.height = 32;
        params.previewMode = mode;
        qve_EncoderWindow(&params);
    }
    ViewLog log;
    EncoderWindowParams params{};
};

TEST_F(ProgressTest, PercentOfTheRun) {
    open_window();
    // Percentages round down and stay within 0 to 100: 1 of 3 gives 33, 150 of 100 gives 100 and
    // -5 gives 0. 29 of 100 catches a truncated floating-point 0.29 * 100, which would give 28,
    // and 2147483647 catches a multiplication by 100 in 32 bits.
    struct Case {
        int32_t done, total, percent;
    } cases[] = {
        {0, 100, 0},   {29, 100, 29},  {7, 10, 70},          {1, 3, 33},     {100, 100, 100},
        {150, 100, 100}, {-5, 100, 0}, {2147483647, 2147483647, 100}, {1000000, 3000000, 33},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(progress_callback(c.done, c.total), 0);
        EXPECT_EQ(ui_state.last_percent, c.percent) << c.done << " of " << c.total;
        EXPECT_EQ(log.texts.back(), std::to_string(c.percent) + " % completed");
    }
}

// With a total of 0 there is no share to compute, so the percentage cycles from 1 to 100 and the
// 101st report shows 1 again. The done value equals the number of the call here, so the test does
// not tell which of the two is counted.
TEST_F(ProgressTest, UnknownTotalCountsOneToHundredThenAgain) {
    open_window();
    for (int i = 1; i <= 100; ++i) {
        progress_callback(i, 0);
        ASSERT_EQ(ui_state.last_percent, i);
    }
    progress_callback(101, 0);
    EXPECT_EQ(ui_state.last_percent, 1);
    EXPECT_EQ(log.percents.back(), 1);
}

TEST_F(ProgressTest, WindowCreatedOnceAndPumpedPerPicture) {
    EXPECT_EQ(qve_EncoderWindow(nullptr), 0);  // no top-level window on this platform
    EXPECT_EQ(log.creates, 1);
    EXPECT_EQ(qve_EncoderWindow(nullptr), 1);
    EXPECT_EQ(log.creates, 1);
    // Each report pumps the window's events once, the final one at 5 of 5 included.
    for (int i = 1; i <= 5; ++i) progress_callback(i, 5);
    EXPECT_EQ(log.pumps, 5);
}

TEST_F(ProgressTest, NoWindowMeansNoPumpAndNoStop) {
    // Replaces the fixture's view with one whose create() fails. The window handle then stays
    // null, reports still return 0, and not even the opening "0 %" reaches the view.
    set_progress_view(std::make_unique<FakeProgressView>(&log, false));
    open_window();
    EXPECT_EQ(ui_state.progress_dialog_window, nullptr);
    EXPECT_EQ(progress_callback(1, 2), 0);
    EXPECT_EQ(log.pumps, 0);
    EXPECT_TRUE(log.percents.empty());
}

TEST_F(ProgressTest, CancelStopsTheRunAndDeletesTheDisplay) {
    DisplayLog dlog;
    // The factory lambda captures nothing, so it reaches the log through a static pointer, set
    // anew on each run of the test because dlog is a local.
    static DisplayLog* current;
    current = &dlog;
    set_preview_display_factory([](int32_t w, int32_t h) -> std::unique_ptr<PreviewDisplay> {
        auto d = std::make_unique<FakeDisplay>(current);
        d->open(make_fourcc('I', 'Y', 'U', 'V'), 25.0f, w, h, false);
        return d;
    });
    open_window(2);
    ASSERT_NE(ui_state.preview_display, nullptr);
    EXPECT_EQ(progress_callback(1, 10), 0);
    // The hook runs inside the pump of the next report, as a click would arrive, so that same
    // report already has to return 1.
    log.on_pump = [] { progress_dialog_command(PROGRESS_ID_CANCEL); };
    EXPECT_EQ(progress_callback(2, 10), 1);
    EXPECT_TRUE(ui_state.encoding_cancelled);
    EXPECT_EQ(ui_state.progress_dialog_window, nullptr);
    EXPECT_EQ(ui_state.preview_display, nullptr);
    EXPECT_EQ(dlog.destroyed, 1);
    // Without the hook no further Cancel can arrive, so the results below come from the remembered
    // state alone.
    log.on_pump = nullptr;
    // Every later report of this run says stop, and so does the picture preview.
    EXPECT_EQ(progress_callback(3, 10), 1);
    int16_t plane[4] = {};
    ImageFormatInfo f{};
    EXPECT_EQ(show_preview_frame(&f, 0, plane, plane, plane), 1);

    // A later run that opens its window starts uncancelled, with its progress shown again.
    EXPECT_EQ(qve_EncoderWindow(&params), 1);
    EXPECT_FALSE(ui_state.encoding_cancelled);
    EXPECT_NE(ui_state.progress_dialog_window, nullptr);
    EXPECT_EQ(progress_callback(1, 10), 0);
}

TEST_F(ProgressTest, ClosingTheVideoDisplayActsAsCancel) {
    DisplayLog dlog;
    static DisplayLog* current;
    current = &dlog;
    set_preview_display_factory([](int32_t w, int32_t h) -> std::unique_ptr<PreviewDisplay> {
        auto d = std::make_unique<FakeDisplay>(current);
        d->open(make_fourcc('I', 'Y', 'U', 'V'), 25.0f, w, h, false);
        return d;
    });
    open_window(2);
    EXPECT_EQ(progress_callback(1, 10), 0);
    // FakeDisplay::pumpEvents turns this flag into a quit request, so the report after it stops
    // the run and deletes the display without any Cancel command.
    dlog.quit = true;
    EXPECT_EQ(progress_callback(2, 10), 1);
    EXPECT_EQ(ui_state.preview_display, nullptr);
    EXPECT_EQ(dlog.destroyed, 1);
}

TEST_F(ProgressTest, DestroyClosesOnceAndForgetsTheWindow) {
    open_window();
    progress_dialog("", 0, PROGRESS_DESTROY);
    EXPECT_EQ(ui_state.progress_dialog_window, nullptr);
    // With the window already gone, a second destroy and a late update must not reach the view:
    // destroys stays at 1 and 40 is not recorded.
    progress_dialog("", 0, PROGRESS_DESTROY);
    progress_dialog("", 40, PROGRESS_UPDATE);
    EXPECT_EQ(log.destroys, 1);
    EXPECT_EQ(log.percents.size(), 1u);  // only the "0 %" of creation
}

TEST_F(ProgressTest, DisplayVideoTogglesTheSessionsWindowMode) {
    EncoderContext ctx{};
    // The session pointer is global and ctx is a local, so the old value is put back at the end.
    // Only EXPECT checks lie between, so a failed check cannot skip that.
    EncoderContext* saved = current_encoder_context;
    current_encoder_context = &ctx;
    ctx.window_mode = 2;
    progress_dialog_command(PROGRESS_ID_DISPLAY_VIDEO);
    EXPECT_EQ(ctx.window_mode, 0);
    progress_dialog_command(PROGRESS_ID_DISPLAY_VIDEO);
    EXPECT_EQ(ctx.window_mode, 2);
    // Any nonzero mode here switches to 0, and 0 switches to 2, so a mode of 1 does not come back
    // after two presses.
    ctx.window_mode = 1;
    progress_dialog_command(PROGRESS_ID_DISPLAY_VIDEO);
    EXPECT_EQ(ctx.window_mode, 0);
    current_encoder_context = nullptr;
    progress_dialog_command(PROGRESS_ID_DISPLAY_VIDEO);  // no session: nothing happens
    current_encoder_context = saved;
}

TEST(TextProgress, OneLinePerTenthNotPerPicture) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    reset_ui_for_testing();
    set_progress_view(std::make_unique<TextProgressView>(f));
    EncoderWindowParams p{};
    qve_EncoderWindow(&p);
    for (int i = 1; i <= 1000; ++i) ASSERT_EQ(progress_callback(i, 1000), 0);
    // A stream open for update needs repositioning between writing and reading.
    std::rewind(f);
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    std::fclose(f);
    reset_ui_for_testing();
    // A thousand reports give eleven lines: the opening one, which lacks "completed", and one for
    // each tenth from 10 to 100.
    std::string expected = "Encoding progress: 0 %\n";
    for (int t = 1; t <= 10; ++t) expected += "Encoding progress: " + std::to_string(t * 10) + " % completed\n";
    EXPECT_EQ(out, expected);
}

}  // namespace
