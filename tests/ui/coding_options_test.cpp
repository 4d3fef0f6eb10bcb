/*
 * Drives the coding options dialog as a plain object, without a screen: CodingOptionsDialog is
 * built from an EncoderContext, its text and check fields are edited directly, and ok() writes the
 * result back. Tests that expect no change take a snapshot with coding_options_of first and
 * compare with expect_options afterwards. DialogRuns goes through coding_options_dialog instead,
 * where an installed driver function plays the user; the driver is global, so that test sets it
 * back to null at its end.
 */
#include <gtest/gtest.h>

#include <functional>

#include "pelorix/encoder.h"
#include "ui/coding_options.h"
#include "ui/ui.h"

namespace {

// N, M, profile and bit rate (15, 2, 0, 1150000) differ from the defaults (12, 3, 2, 2000000), so
// a reset that changed nothing would be noticed.
EncoderContext context_with_options() {
    EncoderContext c{};
    c.mpeg_version = 1;
    c.profile = 0;
    c.bit_rate = 1150000;
    c.N = 15;
    c.M = 2;
    c.field_mode = 3;
    c.half_pel = 0;
    c.speed_flags = 2047;
    c.no_intra_b = 0;
    c.window_mode = 5;  // not an option of the dialog
    return c;
}

// The context's field_mode is held against picture_structure: one setting under two names.
// window_mode has no counterpart in CodingOptions, so a test that cares about it has to check it
// separately.
void expect_options(const EncoderContext& c, const CodingOptions& o) {
    EXPECT_EQ(c.mpeg_version, o.mpeg_version);
    EXPECT_EQ(c.profile, o.profile);
    EXPECT_EQ(c.bit_rate, o.bit_rate);
    EXPECT_EQ(c.N, o.N);
    EXPECT_EQ(c.M, o.M);
    EXPECT_EQ(c.field_mode, o.picture_structure);
    EXPECT_EQ(c.half_pel, o.half_pel);
    EXPECT_EQ(c.speed_flags, o.speed_flags);
    EXPECT_EQ(c.no_intra_b, o.no_intra_b);
}

TEST(CodingOptions, OpensOnTheCurrentOptionsAndOkKeepsThem) {
    EncoderContext c = context_with_options();
    const CodingOptions before = coding_options_of(c);
    CodingOptionsDialog d(c);
    EXPECT_EQ(d.profile_index, 0);
    EXPECT_TRUE(d.editing_enabled());
    EXPECT_EQ(d.m_text, "2");
    EXPECT_EQ(d.n_text, "15");
    EXPECT_EQ(d.bit_rate_text, "1150000");
    EXPECT_FALSE(d.half_pel_checked);
    EXPECT_FALSE(d.intra_b_checked);
    EXPECT_TRUE(d.mpeg1_checked);
    EXPECT_FALSE(d.mpeg2_checked);
    EXPECT_EQ(d.speed_dialog_position(), 11);  // 2047 = 11 lowest flags
    ASSERT_TRUE(d.ok(c));
    expect_options(c, before);
    EXPECT_EQ(c.window_mode, 5);
}

TEST(CodingOptions, ResetThenOkStoresTheDefaults) {
    EncoderContext c = context_with_options();
    CodingOptionsDialog d(c);
    // Leaves a speed choice pending so that reset() has something to drop; -1 from pending_speed()
    // then means that no choice is waiting.
    d.speed_dialog_ok(4);
    d.reset();
    EXPECT_EQ(d.pending_speed(), -1);
    EXPECT_EQ(d.profile_index, 2);
    EXPECT_FALSE(d.editing_enabled());
    EXPECT_TRUE(d.intra_b_checked);
    EXPECT_TRUE(d.mpeg2_checked);
    EXPECT_FALSE(d.mpeg1_checked);
    EXPECT_EQ(d.speed_dialog_position(), 1);
    ASSERT_TRUE(d.ok(c));
    CodingOptions want = coding_options_defaults();
    EXPECT_EQ(want.N, 12);
    EXPECT_EQ(want.M, 3);
    EXPECT_EQ(want.profile, 2);
    EXPECT_EQ(want.bit_rate, 2000000);
    expect_options(c, want);
}

TEST(CodingOptions, EditedValuesAndProfileReachTheContext) {
    EncoderContext c = context_with_options();
    CodingOptionsDialog d(c);
    d.select_profile(1);  // "Video-CD": the editing controls are disabled, their values still stored
    EXPECT_FALSE(d.editing_enabled());
    d.select_profile(9);  // not in the list
    EXPECT_EQ(d.profile_index, 1);
    // A leading blank, a plus sign and text after the digits are all accepted: the three fields
    // are stored as 1, 18 and 1856000.
    d.m_text = " 1";
    d.n_text = "+18";
    d.bit_rate_text = "1856000 bit";
    d.half_pel_checked = true;
    d.intra_b_checked = true;
    d.mpeg1_checked = false;
    d.mpeg2_checked = true;
    // Position 5 stands for the five lowest flags, 2^5 - 1 = 31. The context receives them at
    // ok(), not here.
    d.speed_dialog_ok(5);
    EXPECT_EQ(d.pending_speed(), 31);
    ASSERT_TRUE(d.ok(c)) << d.error();
    EXPECT_EQ(c.profile, 1);
    EXPECT_EQ(c.M, 1);
    EXPECT_EQ(c.N, 18);
    EXPECT_EQ(c.bit_rate, 1856000);
    EXPECT_EQ(c.half_pel, 1);
    EXPECT_EQ(c.no_intra_b, 1);
    EXPECT_EQ(c.mpeg_version, 2);
    EXPECT_EQ(c.speed_flags, 31u);
    EXPECT_EQ(c.field_mode, 3);
}

// Each row spoils one field and leaves the other two valid, so the message must name the field
// that was refused. The valid fields must not be stored either, which the comparison with the
// snapshot shows.
TEST(CodingOptions, UnsoundValuesAreRefusedAndChangeNothing) {
    struct Case {
        const char *m, *n, *rate, *error;
    } cases[] = {
        {"3", "12", "", "Bitrate must be a number from 1 to 2147483647."},
        {"3", "12", "0", "Bitrate must be a number from 1 to 2147483647."},
        {"3", "12", "99999999999", "Bitrate must be a number from 1 to 2147483647."},
        {"x", "12", "2000000", "P frame distance must be a number from 0 to 100."},
        {"101", "12", "2000000", "P frame distance must be a number from 0 to 100."},
        {"3", "0", "2000000", "I frame distance must be a number from 1 to 500."},
        {"3", "-4", "2000000", "I frame distance must be a number from 1 to 500."},
    };
    for (const Case& k : cases) {
        EncoderContext c = context_with_options();
        const CodingOptions before = coding_options_of(c);
        CodingOptionsDialog d(c);
        d.m_text = k.m;
        d.n_text = k.n;
        d.bit_rate_text = k.rate;
        EXPECT_FALSE(d.ok(c));
        EXPECT_EQ(d.error(), k.error);
        expect_options(c, before);
    }
}

TEST(CodingOptions, SpeedPositions) {
    struct Case {
        int32_t position;
        uint32_t flags;
    } cases[] = {{0, 0}, {1, 1}, {5, 31}, {13, 8191}, {-3, 0}, {20, 8191}};
    // Positions outside 0 to 13 are clamped: -3 gives no flags, and 20 gives the same 2^13 - 1 =
    // 8191 as 13.
    for (const Case& k : cases) EXPECT_EQ(speed_flags_of_position(k.position), k.flags) << k.position;
    struct Back {
        uint32_t flags;
        int32_t position;
    } back[] = {{0, 0}, {1, 1}, {2, 1}, {3, 2}, {31, 5}, {8191, 13}, {0xFFFFFFFFu, 13}};
    // The way back also takes masks that no position produces: 2 maps to position 1, and all 32
    // bits set map to 13.
    for (const Back& k : back) EXPECT_EQ(speed_position_of(k.flags), k.position) << k.flags;
}

int32_t driver_ok(CodingOptionsDialog&) { return 1; }
// Changes the dialog before cancelling, so an edit that leaked into the context despite the 0
// result would show.
int32_t driver_cancel(CodingOptionsDialog& d) {
    d.reset();
    d.n_text = "3";
    return 0;
}
// Relies on being called again after a refusal: the first call finds no error and enters an empty
// bit rate, which ok() refuses; the second finds the error text and enters 3000000.
int32_t driver_fix_after_refusal(CodingOptionsDialog& d) {
    d.bit_rate_text = d.error().empty() ? "" : "3000000";  // refused first, then mended
    return 1;
}

TEST(CodingOptions, DialogRuns) {
    EncoderContext c = context_with_options();
    const CodingOptions before = coding_options_of(c);
    // No display: nothing is shown and nothing changes.
    set_coding_options_driver(nullptr);
    // The result tells three outcomes apart: -1 when no dialog could run, 0 for a cancel and 1
    // when the options were stored.
    EXPECT_EQ(coding_options_dialog(&c), -1);
    expect_options(c, before);
    EXPECT_EQ(coding_options_dialog(nullptr), -1);

    set_coding_options_driver(driver_cancel);
    EXPECT_EQ(coding_options_dialog(&c), 0);
    expect_options(c, before);

    set_coding_options_driver(driver_ok);
    EXPECT_EQ(coding_options_dialog(&c), 1);
    expect_options(c, before);

    set_coding_options_driver(driver_fix_after_refusal);
    EXPECT_EQ(coding_options_dialog(&c), 1);
    EXPECT_EQ(c.bit_rate, 3000000);
    set_coding_options_driver(nullptr);
}

TEST(CodingOptions, ProfileNames) {
    const char* want[] = {"Custom", "Video-CD", "DVD", "MPEG2 High Quality", "MPEG2 Medium Quality",
                          "MPEG2 Low Quality"};
    for (int i = 0; i < kProfileCount; ++i) EXPECT_STREQ(kProfileNames[i], want[i]);
}

}  // namespace
