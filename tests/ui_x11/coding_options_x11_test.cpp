// The "Coding Options" dialog and its "Encoding speed" sub-dialog on an X server, driven
// through qve_EncoderDialog with X input events.
#include "x11_harness.h"

#include <FL/Fl_Choice.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Slider.H>
#include <FL/Fl_Button.H>

#include <string>

#include "pelorix/encoder.h"
#include "ui/coding_options.h"

using namespace x11_test;

namespace {

// Profile 0 opens the dialog on "Custom", where the fields can be edited. The values give each
// case a known start, and a fresh context is built for every case.
EncoderContext caller_options() {
    EncoderContext c{};
    c.mpeg_version = 1;
    c.profile = 0;
    c.bit_rate = 1150000;
    c.N = 15;
    c.M = 2;
    c.field_mode = 3;
    c.half_pel = 0;
    // Eleven low bits set, 2^11 - 1, which is why the speed trackbar opens at 11.
    c.speed_flags = 2047;
    c.no_intra_b = 0;
    // No case edits this field; each one checks that 5 is still there after the dialog closes.
    c.window_mode = 5;
    return c;
}

// Controls are looked up at every use, so no step keeps a widget pointer beyond the life of its
// window.
Fl_Widget* ctl(int id) { return find_control(find_window("Coding Options"), id); }
Fl_Widget* speed_ctl(int id) { return find_control(find_window("Encoding speed"), id); }

// Steps that act as a user would.
void press(Script& s, int id) {
    // A step that returns false is tried again, so a missing control is waited for. The id is
    // captured by value because the step runs long after press has returned.
    s.then([id] {
        Fl_Widget* w = ctl(id);
        if (!w) return false;
        click(w);
        return true;
    }, "press").pause(2);
}

void set_text(Script& s, int id, const std::string& text) {
    // The text is captured by value, since the caller's string is gone when the step runs. The
    // click puts the focus in the field, and clearing it first makes the text replace the old
    // content instead of adding to it.
    s.then([id, text] {
        Fl_Widget* w = ctl(id);
        if (!w) return false;
        click(w);
        clear_field();
        type(text);
        return true;
    }, "type").pause(2);
}

// Opens the list of the profile box and moves to entry `index` with the arrow keys.
void choose_profile(Script& s, int index) {
    // The current entry is known only when the first step runs and is needed by a later one, so
    // both share this value on the heap.
    auto from = std::make_shared<int>(0);
    s.then([from] {
        auto* choice = static_cast<Fl_Choice*>(ctl(1052));
        if (!choice) return false;
        *from = choice->value();
        // The open list grabs the toolkit's events. The next step waits for that grab, as keys
        // sent earlier would go to the dialog instead of the list.
        click(choice);
        return true;
    }, "open list").then([] { return Fl::grab() != nullptr; }, "list shown").then([from, index] {
        // At most one of the two loops runs: from 0 to 3 sends three Downs, from 4 to 0 sends four
        // Ups, and an equal entry sends only Return.
        for (int k = *from; k < index; ++k) key(XK_Down);
        for (int k = *from; k > index; --k) key(XK_Up);
        key(XK_Return);
        return true;
    }, "pick").then([] { return Fl::grab() == nullptr; }, "list closed").pause(2);
}

// Opens "Encoding speed", checks where the trackbar opens, moves it with the keys and
// presses OK (or Cancel).
void speed_dialog(Script& s, int opens_at, int position, bool ok, Shot* shot = nullptr) {
    // A trackbar position stands for that many low bits of speed_flags: 0 gives 0, 5 gives 31 and
    // 13 gives 8191. The sub-dialog must be closed again before the later steps can use the main
    // dialog.
    press(s, 1017);
    s.wait_for_window("Encoding speed").pause(3).then([opens_at, position, shot] {
        auto* bar = static_cast<Fl_Slider*>(speed_ctl(1130));
        if (!bar) return false;
        EXPECT_EQ(int(bar->value()), opens_at);
        EXPECT_EQ(bar->minimum(), 0.0);
        EXPECT_EQ(bar->maximum(), 13.0);
        // Taken before the keys move the trackbar, so the picture shows the dialog as it opened.
        if (shot) *shot = screenshot(find_window("Encoding speed"), "encoding_speed");
        EXPECT_EQ(Fl::modal(), find_window("Encoding speed"));
        click(bar, 2, bar->h() - 3);  // focus
        // Home brings the trackbar to 0 whatever the focusing click did to it, so the number of
        // Right presses is the position reached.
        key(XK_Home);
        for (int k = 0; k < position; ++k) key(XK_Right);
        return true;
    }, "trackbar").pause(2).then([position] {
        // The key presses reach the slider when the toolkit has read them: wait for that.
        auto* bar = static_cast<Fl_Slider*>(speed_ctl(1130));
        return bar && int(bar->value()) == position;
    }, "trackbar moved").then([ok] {
        // Control 1 is OK and 2 is Cancel, in this dialog as in the main one.
        Fl_Widget* b = speed_ctl(ok ? 1 : 2);
        if (!b) return false;
        click(b);
        return true;
    }, "close speed").then([] { return find_window("Encoding speed") == nullptr; }, "speed closed").pause(2);
}

// The editing controls follow the profile; the others keep their state.
void expect_enabled(Script& s, bool on) {
    // Queued like the user's actions, so the states are checked at this place in the script and
    // not when the function is called.
    s.then([on] {
        for (int id : {1067, 1003, 1058, 1004, 1057, 1036, 1019, 1005, 1127, 1041, 1006, 1061, 1017})
            EXPECT_EQ(ctl(id)->active() != 0, on) << id;
        // These stay usable under every profile, among them the profile list, Reset (3), OK (1)
        // and Cancel (2), so the user can always change the profile again or leave.
        for (int id : {1052, 1059, 1064, 1056, 1060, 3, 1, 2}) EXPECT_TRUE(ctl(id)->active()) << id;
        EXPECT_FALSE(ctl(1129)->active());  // "MPEG 4"
        return true;
    });
}

// act only queues steps, which run once the dialog is open. expect turns a copy of the caller's
// options into the record wanted afterwards; an empty one means that nothing may change.
struct Case {
    const char* name;
    std::function<void(Script&)> act;
    std::function<void(CodingOptions&)> expect;  // applied to the caller's options
    int32_t result;                              // of coding_options_dialog
};

// Replaces the whole record, so none of the caller's values may survive a Reset followed by OK.
void set_defaults(CodingOptions& o) { o = coding_options_defaults(); }

TEST(CodingOptionsWindow, UserActionsGiveTheOptionsRecord) {
    REQUIRE_X_WINDOWS();
    const std::vector<Case> cases = {
        {"OK at once keeps the caller's options", [](Script& s) {
             s.then([] {
                 // Opens on the caller's options: "Custom", so everything can be edited.
                 EXPECT_EQ(static_cast<Fl_Choice*>(ctl(1052))->value(), 0);
                 EXPECT_STREQ(static_cast<Fl_Input*>(ctl(1058))->value(), "2");
                 EXPECT_STREQ(static_cast<Fl_Input*>(ctl(1057))->value(), "15");
                 EXPECT_STREQ(static_cast<Fl_Input*>(ctl(1061))->value(), "1150000");
                 EXPECT_EQ(static_cast<Fl_Button*>(ctl(1127))->value(), 1);
                 EXPECT_EQ(static_cast<Fl_Button*>(ctl(1041))->value(), 0);
                 EXPECT_EQ(static_cast<Fl_Button*>(ctl(1036))->value(), 0);
                 EXPECT_EQ(static_cast<Fl_Button*>(ctl(1019))->value(), 0);
                 const Fl_Choice* list = static_cast<Fl_Choice*>(ctl(1052));
                 const char* names[] = {"Custom", "Video-CD", "DVD", "MPEG2 High Quality", "MPEG2 Medium Quality",
                                        "MPEG2 Low Quality"};
                 // The toolkit's menu size counts the terminating item, hence the minus one for
                 // six entries.
                 EXPECT_EQ(list->size() - 1, 6);
                 for (int i = 0; i < 6; ++i) EXPECT_STREQ(list->text(i), names[i]);
                 return true;
             });
             expect_enabled(s, true);
             press(s, 1);
         }, [](CodingOptions&) {}, 1},
        {"Cancel after edits changes nothing", [](Script& s) {
             set_text(s, 1057, "9");
             // The speed is accepted with the sub-dialog's own OK, yet the outer Cancel must drop
             // it along with the other edits.
             speed_dialog(s, 11, 4, true);
             choose_profile(s, 3);
             press(s, 2);
         }, [](CodingOptions&) {}, 0},
        {"Escape is Cancel", [](Script& s) {
             set_text(s, 1058, "1");
             s.then([] { key(XK_Escape); return true; });
         }, [](CodingOptions&) {}, 0},
        {"Reset then OK stores the defaults", [](Script& s) {
             // Gives Reset something to undo: the field must go from 9 to the default 12, not back
             // to the caller's 15.
             set_text(s, 1057, "9");
             press(s, 3);
             s.then([] {
                 EXPECT_EQ(static_cast<Fl_Choice*>(ctl(1052))->value(), 2);  // "DVD"
                 EXPECT_STREQ(static_cast<Fl_Input*>(ctl(1057))->value(), "12");
                 EXPECT_EQ(static_cast<Fl_Button*>(ctl(1019))->value(), 1);  // "Intra B" shown checked
                 EXPECT_EQ(static_cast<Fl_Button*>(ctl(1041))->value(), 1);
                 return true;
             });
             // The defaults select "DVD", so Reset also disables the editing controls.
             expect_enabled(s, false);
             press(s, 1);
         }, set_defaults, 1},
        {"Edits of a custom profile", [](Script& s) {
             set_text(s, 1058, "1");
             set_text(s, 1057, "18");
             set_text(s, 1061, "3500000");
             // The three presses turn half_pel and no_intra_b from 0 to 1 and mpeg_version from 1
             // to 2. Checking "Intra B" (1019) is what stores 1 in no_intra_b.
             press(s, 1036);
             press(s, 1019);
             press(s, 1041);
             press(s, 1129);  // disabled: nothing happens
             press(s, 1);
         }, [](CodingOptions& o) {
             o.M = 1;
             o.N = 18;
             o.bit_rate = 3500000;
             o.half_pel = 1;
             o.no_intra_b = 1;
             o.mpeg_version = 2;
         }, 1},
        {"Video-CD disables the editing controls, OK stores their shown values", [](Script& s) {
             // Typed while the field is still enabled. Choosing "Video-CD" neither resets nor
             // hides the 6, so OK stores it together with profile 1.
             set_text(s, 1057, "6");
             choose_profile(s, 1);
             expect_enabled(s, false);
             press(s, 1);
         }, [](CodingOptions& o) {
             o.profile = 1;
             o.N = 6;
         }, 1},
        {"Custom again enables them", [](Script& s) {
             // Passing through another profile must leave no trace: back on "Custom", OK stores
             // exactly the caller's options.
             choose_profile(s, 4);
             expect_enabled(s, false);
             choose_profile(s, 0);
             expect_enabled(s, true);
             press(s, 1);
         }, [](CodingOptions&) {}, 1},
        {"Up-downs and arrow keys step their fields", [](Script& s) {
             s.then([] {
                 // Two clicks on the upper half raise M from 2 to 4, and one on the lower half of
                 // the other up-down lowers N from 15 to 14.
                 Fl_Widget* up = ctl(1064);
                 click(up, up->w() / 2, 2);  // upper half: one up
                 return true;
             }).pause(2).then([] {
                 Fl_Widget* up = ctl(1064);
                 click(up, up->w() / 2, 2);
                 Fl_Widget* down = ctl(1056);
                 click(down, down->w() / 2, down->h() - 2);  // lower half: one down
                 return true;
             }).pause(2).then([] {
                 click(ctl(1061));
                 // Two up and one down leave the bit rate one higher, at 1150001.
                 key(XK_Up);
                 key(XK_Up);
                 key(XK_Down);
                 return true;
             }).pause(2);
             press(s, 1);
         }, [](CodingOptions& o) {
             o.M = 4;
             o.N = 14;
             o.bit_rate = 1150001;
         }, 1},
        {"Only digits can be typed", [](Script& s) {
             // The letter and the trailing space are refused as they are typed, which leaves "12".
             set_text(s, 1057, "1x2 ");
             s.then([] {
                 // Waits until the toolkit has read every typed key.
                 auto* field = static_cast<Fl_Input*>(ctl(1057));
                 return field && std::string(field->value()) == "12";
             }, "digits only");
             press(s, 1);
         }, [](CodingOptions& o) { o.N = 12; }, 1},
        {"Speed at 0", [](Script& s) { speed_dialog(s, 11, 0, true); press(s, 1); },
         [](CodingOptions& o) { o.speed_flags = 0; }, 1},
        {"Speed at 5", [](Script& s) { speed_dialog(s, 11, 5, true); press(s, 1); },
         [](CodingOptions& o) { o.speed_flags = 31; }, 1},
        {"Speed at 13", [](Script& s) { speed_dialog(s, 11, 13, true); press(s, 1); },
         [](CodingOptions& o) { o.speed_flags = 8191; }, 1},
        {"A cancelled speed changes nothing", [](Script& s) { speed_dialog(s, 11, 3, false); press(s, 1); },
         [](CodingOptions&) {}, 1},
        {"A chosen speed stays pending; reopening starts from the record", [](Script& s) {
             speed_dialog(s, 11, 2, true);
             // Expects 11 again although 2 was accepted just before: the trackbar opens from the
             // stored options, and only the main OK stores a speed. The later choice wins, so 6
             // gives 63.
             speed_dialog(s, 11, 6, true);
             press(s, 1);
         }, [](CodingOptions& o) { o.speed_flags = 63; }, 1},
        {"Reset drops a pending speed", [](Script& s) {
             speed_dialog(s, 11, 2, true);
             // The defaults expected after this include their own speed flags, so a pending 2 that
             // survived Reset would show up.
             press(s, 3);
             press(s, 1);
         }, set_defaults, 1},
        {"A refused OK keeps the dialog open and the options unchanged", [](Script& s) {
             // An empty field is no number from 1 up, so OK raises a message instead of closing
             // the dialog.
             set_text(s, 1061, "");
             press(s, 1);
             s.then([] {
                 // Searches every open window of the toolkit for the text, and is tried again
                 // until the message has appeared.
                 for (Fl_Window* w = Fl::first_window(); w; w = Fl::next_window(w))
                     if (find_label(w, "Bitrate must be a number from 1 to 2147483647.")) return true;
                 return false;
             }, "message").then([] {
                 // Closes the message only; the next step checks that the options dialog is still
                 // open behind it.
                 key(XK_Escape);
                 return true;
             }).pause(3).then([] {
                 EXPECT_NE(find_window("Coding Options"), nullptr);
                 return true;
             });
             // The dialog has to be closed for the call under test to return, and Cancel makes the
             // expected result 0.
             press(s, 2);
         }, [](CodingOptions&) {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EncoderContext ctx = caller_options();
        // Taken before the dialog runs, because the dialog may write to ctx.
        CodingOptions want = coding_options_of(ctx);
        c.expect(want);
        Script script;
        script.wait_for_window("Coding Options").pause(3);
        c.act(script);
        // The next call returns only when the dialog closes, so the steps have to be started first
        // and run from a timer meanwhile.
        script.run_on_timer();
        EXPECT_EQ(coding_options_dialog(&ctx), c.result);
        EXPECT_TRUE(script.failure().empty()) << script.failure();
        // An unfinished script means that the dialog closed before every queued step had its turn.
        EXPECT_TRUE(script.finished());
        script.stop();
        EXPECT_EQ(ctx.mpeg_version, want.mpeg_version);
        EXPECT_EQ(ctx.profile, want.profile);
        EXPECT_EQ(ctx.bit_rate, want.bit_rate);
        EXPECT_EQ(ctx.N, want.N);
        EXPECT_EQ(ctx.M, want.M);
        // The same option under two names: field_mode in the context, picture_structure in the
        // record.
        EXPECT_EQ(ctx.field_mode, want.picture_structure);
        EXPECT_EQ(ctx.half_pel, want.half_pel);
        EXPECT_EQ(ctx.speed_flags, want.speed_flags);
        EXPECT_EQ(ctx.no_intra_b, want.no_intra_b);
        EXPECT_EQ(ctx.window_mode, 5);
        // Lets the toolkit handle what is left over from the closed windows before the next case
        // opens its own.
        Fl::check();
    }
}

// The export runs the same dialog and always returns 0; the windows have the templates'
// sizes and show something.
TEST(CodingOptionsWindow, ExportRunsTheDialogAndTheWindowsHaveTheirSize) {
    REQUIRE_X_WINDOWS();
    EncoderContext ctx = caller_options();
    Shot options, speed;
    Script script;
    // Capturing by reference is fine here: the steps run inside qve_EncoderDialog, while the
    // locals of this test are still alive.
    script.wait_for_window("Coding Options").pause(5).then([&] {
        options = screenshot(find_window("Coding Options"), "coding_options");
        EXPECT_EQ(Fl::modal(), find_window("Coding Options"));  // modal
        return true;
    });
    speed_dialog(script, 11, 7, true, &speed);
    choose_profile(script, 2);
    press(script, 1);
    script.run_on_timer();
    // The result is 0 although OK was pressed, so the context is what shows that the choices were
    // stored.
    EXPECT_EQ(qve_EncoderDialog(&ctx), 0);
    EXPECT_TRUE(script.failure().empty()) << script.failure();
    EXPECT_EQ(ctx.profile, 2);
    // Position 7 sets seven low bits, 2^7 - 1.
    EXPECT_EQ(ctx.speed_flags, 127u);
    struct Size {
        const Shot* shot;
        int width, height;
    } sizes[] = {{&options, 231, 320}, {&speed, 279, 154}};
    for (const Size& s : sizes) {
        EXPECT_EQ(s.shot->width, s.width);
        EXPECT_EQ(s.shot->height, s.height);
        // A window that was mapped but never drawn would have the right size too. More than a
        // twentieth of its pixels off the background and more than eight colours show that the
        // controls were painted.
        EXPECT_GT(s.shot->not_background, 0.05);
        EXPECT_GT(s.shot->colours, 8u);
    }
}

}  // namespace
