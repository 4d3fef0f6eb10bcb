// The library's windows drawn with FLTK 1.3: the modeless "Encoding progress" dialog, the
// modal "Coding Options" dialog with its "Encoding speed" sub-dialog, and the top-level
// window of preview mode 3. Loaded by the library at run time (see ui/toolkit.h); every
// call arrives on the encoding thread, and the windows respond only when the library pumps
// (once per coded picture) or while a modal dialog runs its own loop.
//
// Each control keeps its dialog id as its user data, so that a test or an accessibility
// tool finds it the way the dialog templates name it.
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Output.H>
#include <FL/Fl_Progress.H>
#include <FL/Fl_RGB_Image.H>
#include <FL/Fl_Return_Button.H>
#include <FL/Fl_Round_Button.H>
#include <FL/Fl_Slider.H>
#include <FL/fl_ask.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "ui/fltk/dialog_units.h"
#include "ui/toolkit.h"

namespace pelorix_fltk {
namespace {

// Set when the connection to the X server is lost. The toolkit would end the process then;
// instead the windows go quiet and the run goes on without them.
bool display_lost = false;

int on_io_error(Display*) {
    display_lost = true;
    return 0;
}

void on_io_exit(Display*, void*) { display_lost = true; }  // returning leaves the connection dead

// ---------------------------------------------------------------------------------------
// Common pieces

void* id_data(int id) { return reinterpret_cast<void*>(static_cast<intptr_t>(id)); }
int id_of(const Fl_Widget* w) { return static_cast<int>(reinterpret_cast<intptr_t>(w->user_data())); }

template <typename W>
W* place(int x, int y, int w, int h, const char* label = nullptr, int id = 0) {
    W* widget = new W(dlu_x(x), dlu_y(y), dlu_x(w), dlu_y(h), label);
    widget->labelsize(kFontSize);
    widget->user_data(id_data(id));
    return widget;
}

// A static text, left-aligned (or centred) inside its rectangle.
Fl_Box* static_text(int x, int y, int w, int h, const char* text, int id, Fl_Align align = FL_ALIGN_LEFT) {
    Fl_Box* b = place<Fl_Box>(x, y, w, h, text, id);
    b->box(FL_NO_BOX);
    b->align(align | FL_ALIGN_INSIDE);  // a longer text in a wider font may run past the rectangle
    return b;
}

// A group box: an etched frame with its caption on the top edge. It holds no children:
// the controls it frames are the dialog's own.
class GroupBox : public Fl_Box {
public:
    GroupBox(int x, int y, int w, int h, const char* l) : Fl_Box(x, y, w, h, l) {
        box(FL_NO_BOX);
        align(FL_ALIGN_TOP_LEFT | FL_ALIGN_INSIDE);
    }
    void draw() override {
        const int half = kFontSize / 2 + 1;
        fl_draw_box(FL_ENGRAVED_FRAME, x(), y() + half, w(), h() - half, color());
        const char* l = label();
        if (l && *l) {
            fl_font(labelfont(), labelsize());
            int tw = 0, th = 0;
            fl_measure(l, tw, th, 0);
            fl_color(parent() ? parent()->color() : FL_BACKGROUND_COLOR);
            fl_rectf(x() + 6, y(), tw + 4, th);
            fl_color(active_r() ? labelcolor() : fl_inactive(labelcolor()));
            fl_draw(l, x() + 8, y(), tw, th, FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
        }
    }
};

GroupBox* group_box(int x, int y, int w, int h, const char* text, int id) {
    GroupBox* b = new GroupBox(dlu_x(x), dlu_y(y), dlu_x(w), dlu_y(h), text);
    b->labelsize(kFontSize);
    b->user_data(id_data(id));
    return b;
}

// A dialog window: fixed size, closed through its own Cancel.
class Dialog : public Fl_Double_Window {
public:
    Dialog(int x, int y, int w, int h, const char* title) : Fl_Double_Window(dlu_x(x), dlu_y(y), dlu_x(w), dlu_y(h), title) {
        size_range(dlu_x(w), dlu_y(h), dlu_x(w), dlu_y(h));
    }
};

// The picture of icon 1080: 32 x 32 pixels of a 16-colour palette, drawn once.
Fl_RGB_Image* maker_icon() {
    static Fl_RGB_Image* icon = [] {
        static uint8_t pixels[32 * 32 * 4];
        for (int y = 0; y < 32; ++y) {
            for (int x = 0; x < 32; ++x) {
                uint8_t* p = pixels + (y * 32 + x) * 4;
                const double dx = x - 15.5, dy = y - 15.5, r = std::sqrt(dx * dx + dy * dy);
                uint8_t c[4] = {0, 0, 0, 0};
                if (r < 15.5) {
                    const uint8_t ring[4] = {0, 0, 128, 255}, disc[4] = {0, 0, 255, 255};
                    std::memcpy(c, r > 13.0 ? ring : disc, 4);
                    // The play mark: a white triangle pointing right.
                    if (x >= 11 && x <= 23 && std::abs(dy) <= (23 - x) * 0.6) {
                        const uint8_t white[4] = {255, 255, 255, 255};
                        std::memcpy(c, white, 4);
                    }
                }
                std::memcpy(p, c, 4);
            }
        }
        return new Fl_RGB_Image(pixels, 32, 32, 4);
    }();
    return icon;
}

// ---------------------------------------------------------------------------------------
// "Encoding progress"

constexpr char kMakerText[] =
    "Pelorix Video Encoder 0.1\nthe Pelorix developers\nhttps://pelorix.example.org\npelorix@@example.org";  // "@@": an "@" in a label

class ProgressDialog : public Dialog {
public:
    ProgressDialog(const char* text, UiCommandFn command) : Dialog(0, 0, 190, 106, "Encoding progress"), command_(command) {
        label_ = static_text(9, 56, 91, 9, "0 %", 1200);
        cancel_ = place<Fl_Return_Button>(130, 85, 50, 14, "Cancel", 2);
        cancel_->callback(on_command);
        bar_ = place<Fl_Progress>(9, 65, 172, 15, nullptr, 1201);
        bar_->minimum(0);
        bar_->maximum(100);
        bar_->value(0);
        bar_->box(FL_DOWN_BOX);
        bar_->color(FL_BACKGROUND2_COLOR);
        bar_->selection_color(fl_rgb_color(0, 120, 215));
        Fl_Box* maker = static_text(45, 8, 131, 24, kMakerText, 0, FL_ALIGN_CENTER);
        maker->labelsize(kFontSize - 1);  // four lines in the space of three
        group_box(9, 2, 172, 33, nullptr, 0);
        info_ = place<Fl_Output>(9, 38, 172, 16, nullptr, 1202);
        info_->textsize(kFontSize);
        info_->box(FL_DOWN_BOX);
        info_->value(text ? text : "");
        Fl_Box* icon = new Fl_Box(dlu_x(13), dlu_y(10), 32, 32);
        icon->box(FL_NO_BOX);
        icon->image(maker_icon());
        display_video_ = place<Fl_Check_Button>(9, 84, 91, 11, "Display Video", 1081);
        display_video_->callback(on_command);
        end();
        // The close box and Escape are the dialog's Cancel.
        callback([](Fl_Widget* w, void*) { static_cast<ProgressDialog*>(w)->command(2); });
    }

    void update(int32_t percent, const char* text) {
        bar_->value(float(std::clamp(percent, 0, 100)));
        label_->copy_label(text ? text : "");
        redraw();
        Fl::flush();
    }
    void set_display_video(bool checked) { display_video_->value(checked ? 1 : 0); }
    void command(int id) {
        if (command_) command_(id);
    }

private:
    static void on_command(Fl_Widget* w, void*) { static_cast<ProgressDialog*>(w->window())->command(id_of(w)); }

    UiCommandFn command_;
    Fl_Box* label_;
    Fl_Button* cancel_;
    Fl_Progress* bar_;
    Fl_Output* info_;
    Fl_Check_Button* display_video_;
};

// ---------------------------------------------------------------------------------------
// Top-level window of preview mode 3

class PreviewWindow : public Fl_Double_Window {
public:
    PreviewWindow(const char* title, int width, int height)
        : Fl_Double_Window(width, height), width_(width), height_(height) {
        copy_label(title ? title : "");
        color(FL_WHITE);  // the window colour of the desktop scheme
        // A bar of a scroll bar's height along the bottom edge, as wide as the window.
        const int bar_height = std::min(height, 17);
        Fl_Box* area = new Fl_Box(0, 0, width, height - bar_height);
        area->box(FL_NO_BOX);
        bar_ = new Fl_Progress(0, height - bar_height, width, bar_height);
        bar_->minimum(0);
        bar_->maximum(100);
        bar_->value(0);
        bar_->box(FL_DOWN_BOX);
        bar_->color(FL_BACKGROUND2_COLOR);
        bar_->selection_color(fl_rgb_color(0, 120, 215));
        end();
        resizable(area);
        size_range(width, height);  // never smaller than the picture
        callback([](Fl_Widget* w, void*) { static_cast<PreviewWindow*>(w)->close_requested = true; });
    }
    int handle(int event) override {
        if ((event == FL_KEYDOWN || event == FL_SHORTCUT) && (Fl::event_key() == FL_Escape || Fl::event_key() == FL_F + 12)) {
            close_requested = true;
            return 1;
        }
        return Fl_Double_Window::handle(event);
    }
    void scale(int k) {
        if (k >= 1 && k <= 3) size(width_ * k, height_ * k);
        Fl::flush();
    }
    void set_progress(int percent) {
        bar_->value(float(std::clamp(percent, 0, 100)));
        Fl::flush();
    }
    bool close_requested = false;

private:
    int width_, height_;
    Fl_Progress* bar_;
};

// ---------------------------------------------------------------------------------------
// "Coding Options" and "Encoding speed"

// Decimal value of a text as the text-to-integer conversion reads it (blanks, a sign,
// digits up to the first other character; 0 when there are none).
long long text_value(const char* t) {
    while (*t && std::isspace(static_cast<unsigned char>(*t))) ++t;
    bool negative = false;
    if (*t == '+' || *t == '-') negative = *t++ == '-';
    long long v = 0;
    for (; std::isdigit(static_cast<unsigned char>(*t)); ++t) v = std::min<long long>(v * 10 + (*t - '0'), 1LL << 40);
    return negative ? -v : v;
}

class UpDown;

// An edit field that takes only digits when typed (pasted text is taken as it is, and read
// by OK as the text-to-integer conversion reads it); the arrow keys step its up-down.
class DigitsInput : public Fl_Input {
public:
    DigitsInput(int x, int y, int w, int h, const char* l) : Fl_Input(x, y, w, h, l) {
        textsize(kFontSize);
        box(FL_DOWN_BOX);
    }
    int handle(int event) override;
    UpDown* updown = nullptr;
};

// An up-down control with its buddy edit field: each step sets the buddy's integer (no
// thousands separator) within the range.
class UpDown : public Fl_Widget {
public:
    UpDown(int x, int y, int w, int h, DigitsInput* buddy, long long low, long long high)
        : Fl_Widget(x, y, w, h), buddy_(buddy), low_(low), high_(high) {
        buddy->updown = this;
    }
    void step(int delta) {
        long long v = text_value(buddy_->value()) + delta;
        v = std::clamp(v, low_, high_);
        buddy_->value(std::to_string(v).c_str());
        buddy_->do_callback();
    }
    void draw() override {
        const int half = h() / 2;
        for (int part = 0; part < 2; ++part) {
            const bool down = pressed_ == (part == 0 ? 1 : -1);
            const int yy = y() + part * half, hh = part ? h() - half : half;
            fl_draw_box(down ? FL_DOWN_BOX : FL_UP_BOX, x(), yy, w(), hh, FL_BACKGROUND_COLOR);
            fl_color(active_r() ? FL_FOREGROUND_COLOR : fl_inactive(FL_FOREGROUND_COLOR));
            const int cx = x() + w() / 2, cy = yy + hh / 2;
            if (part == 0)
                fl_polygon(cx - 2, cy + 1, cx + 2, cy + 1, cx, cy - 1);
            else
                fl_polygon(cx - 2, cy - 1, cx + 2, cy - 1, cx, cy + 1);
        }
    }
    int handle(int event) override {
        switch (event) {
            case FL_PUSH:
                pressed_ = Fl::event_y() < y() + h() / 2 ? 1 : -1;
                step(pressed_);
                Fl::add_timeout(0.4, repeat, this);
                redraw();
                return 1;
            case FL_DRAG:
                return 1;
            case FL_RELEASE:
                pressed_ = 0;
                Fl::remove_timeout(repeat, this);
                redraw();
                return 1;
            default:
                return Fl_Widget::handle(event);
        }
    }
    ~UpDown() override { Fl::remove_timeout(repeat, this); }

private:
    static void repeat(void* self) {
        auto* u = static_cast<UpDown*>(self);
        if (!u->pressed_) return;
        u->step(u->pressed_);
        Fl::repeat_timeout(0.05, repeat, self);
    }
    DigitsInput* buddy_;
    long long low_, high_;
    int pressed_ = 0;
};

int DigitsInput::handle(int event) {
    if (event == FL_KEYBOARD) {
        const int key = Fl::event_key();
        if (updown && (key == FL_Up || key == FL_Down)) {
            updown->step(key == FL_Up ? 1 : -1);
            return 1;
        }
        const char* text = Fl::event_text();
        if (text && text[0] && !(Fl::event_state() & (FL_CTRL | FL_ALT | FL_META)) && key < 0x100 &&
            std::isprint(static_cast<unsigned char>(text[0])) && !std::isdigit(static_cast<unsigned char>(text[0]))) {
            fl_beep();
            return 1;  // a typed character that is no digit is refused
        }
    }
    return Fl_Input::handle(event);
}

// The trackbar of "Encoding speed": positions 0 to 13 with a tick mark at each, on top.
class Trackbar : public Fl_Slider {
public:
    Trackbar(int x, int y, int w, int h) : Fl_Slider(x, y, w, h) {
        type(FL_HOR_NICE_SLIDER);
        box(FL_FLAT_BOX);
        bounds(0, 13);
        step(1);
    }
    void draw() override {
        const int ticks = 4;
        if (damage() & FL_DAMAGE_ALL) draw_box(FL_FLAT_BOX, x(), y(), w(), h(), color());
        Fl_Slider::draw(x(), y() + ticks, w(), h() - ticks);
        // The ticks mark where the knob's centre stands at each position (the knob's width
        // as the slider itself computes it).
        const int trough = h() - ticks;
        const int knob = std::max(int(slider_size() * w() + 0.5), trough / 2 + 1 + 4), span = w() - knob;
        fl_color(active_r() ? FL_FOREGROUND_COLOR : fl_inactive(FL_FOREGROUND_COLOR));
        for (int p = 0; p <= 13; ++p) {
            const int tx = x() + knob / 2 + span * p / 13;
            fl_line(tx, y(), tx, y() + ticks - 2);
        }
        if (Fl::focus() == this) draw_focus();
    }
    int handle(int event) override {
        if (event == FL_KEYBOARD) {
            // Home and End reach the ends, as on the desktop's trackbar.
            if (Fl::event_key() == FL_Home) return set(0);
            if (Fl::event_key() == FL_End) return set(13);
        }
        return Fl_Slider::handle(event);
    }

private:
    int set(double v) {
        value(v);
        do_callback();
        redraw();
        return 1;
    }
};

class SpeedDialog : public Dialog {
public:
    SpeedDialog(int x, int y, int start) : Dialog(0, 0, 186, 95, "Encoding speed") {
        position(x, y);
        Fl_Button* ok = place<Fl_Return_Button>(27, 77, 50, 14, "OK", 1);
        ok->callback(on_button);
        Fl_Button* cancel = place<Fl_Button>(112, 77, 50, 14, "Cancel", 2);
        cancel->callback(on_button);
        bar = new Trackbar(dlu_x(16), dlu_y(53), dlu_x(154), dlu_y(12));
        bar->user_data(id_data(1130));
        bar->value(std::clamp(start, 0, 13));  // the control keeps the position within its range
        static_text(160, 65, 14, 8, "high", 1002);
        static_text(14, 65, 11, 8, "low", 1001);
        end();
        set_modal();
        callback([](Fl_Widget* w, void*) { static_cast<SpeedDialog*>(w)->finish(false); });
    }
    void finish(bool ok) {
        accepted = ok;
        hide();
    }
    Trackbar* bar;
    bool accepted = false;

private:
    static void on_button(Fl_Widget* w, void*) { static_cast<SpeedDialog*>(w->window())->finish(id_of(w) == 1); }
};

class CodingDialog : public Dialog {
public:
    explicit CodingDialog(const UiCodingModel* model) : Dialog(100, 100, 154, 197, "Coding Options"), model_(model) {
        position(dlu_x(100), dlu_y(100));
        profile_ = place<Fl_Choice>(45, 5, 100, 12, nullptr, 1052);
        profile_->textsize(kFontSize);
        static const char* const names[] = {"Custom", "Video-CD", "DVD", "MPEG2 High Quality", "MPEG2 Medium Quality",
                                            "MPEG2 Low Quality"};
        for (const char* n : names) profile_->add(n, 0, nullptr, nullptr, 0);
        profile_->callback(on_profile);
        profile_->when(FL_WHEN_CHANGED);
        m_ = place<DigitsInput>(100, 56, 30, 12, nullptr, 1058);
        UpDown* m_updown = new UpDown(dlu_x(130), dlu_y(56), dlu_x(8), dlu_y(12), m_, 0, 32767);
        m_updown->user_data(id_data(1064));
        n_ = place<DigitsInput>(100, 71, 30, 12, nullptr, 1057);
        UpDown* n_updown = new UpDown(dlu_x(130), dlu_y(71), dlu_x(8), dlu_y(12), n_, 0, 32767);
        n_updown->user_data(id_data(1056));
        half_pel_ = place<Fl_Check_Button>(10, 86, 72, 8, "Halfpel Estimation", 1036);
        mpeg1_ = place<Fl_Round_Button>(10, 136, 41, 10, "MPEG 1", 1127);
        mpeg2_ = place<Fl_Round_Button>(55, 136, 40, 10, "MPEG 2", 1041);
        Fl_Round_Button* mpeg4 = place<Fl_Round_Button>(97, 136, 41, 10, "MPEG 4", 1129);
        for (Fl_Round_Button* r : {mpeg1_, mpeg2_, mpeg4}) r->type(FL_RADIO_BUTTON);
        mpeg4->deactivate();  // never enabled, set or read
        rate_ = place<DigitsInput>(84, 151, 46, 12, nullptr, 1061);
        UpDown* rate_updown = new UpDown(dlu_x(130), dlu_y(151), dlu_x(8), dlu_y(12), rate_, 0, 2147483647LL);
        rate_updown->user_data(id_data(1060));
        Fl_Button* reset = place<Fl_Button>(7, 176, 45, 14, "Reset", 3);
        Fl_Button* ok = place<Fl_Return_Button>(57, 176, 45, 14, "OK", 1);
        Fl_Button* cancel = place<Fl_Button>(107, 176, 45, 14, "Cancel", 2);
        for (Fl_Button* b : {reset, ok, cancel}) b->callback(on_button);
        static_text(5, 5, 25, 8, "Profile:", 1059);
        group_box(5, 20, 145, 92, "Encoder / Quality", 1067);
        static_text(10, 56, 60, 8, "P frame distance:", 1003);
        static_text(10, 71, 60, 8, "I frame distance:", 1004);
        group_box(7, 119, 145, 52, "Codec Options", 1005);
        static_text(10, 151, 60, 8, "Bitrate: (bit/sec)", 1006);
        Fl_Button* speed = place<Fl_Button>(17, 35, 119, 13, "Encoding speed", 1017);
        speed->callback(on_button);
        intra_b_ = place<Fl_Check_Button>(10, 98, 56, 10, "Intra B", 1019);
        end();
        set_modal();
        // The close box and Escape are the dialog's Cancel.
        callback([](Fl_Widget* w, void*) { static_cast<CodingDialog*>(w)->command(2); });
        fill();
    }

    int32_t result = 0;

private:
    // The model's controls into the widgets, and the enabling rule.
    void fill() {
        UiCodingControls c{};
        model_->get(model_->self, &c);
        profile_->value(c.profile_index);
        m_->value(c.m_text);
        n_->value(c.n_text);
        rate_->value(c.bit_rate_text);
        half_pel_->value(c.half_pel ? 1 : 0);
        intra_b_->value(c.intra_b ? 1 : 0);
        mpeg1_->value(c.mpeg1 ? 1 : 0);
        mpeg2_->value(c.mpeg2 ? 1 : 0);
        enable(c.editing_enabled != 0);
    }
    // The widgets into the model.
    void collect() {
        UiCodingControls c{};
        c.profile_index = profile_->value();
        std::snprintf(c.m_text, sizeof c.m_text, "%s", m_->value());
        std::snprintf(c.n_text, sizeof c.n_text, "%s", n_->value());
        std::snprintf(c.bit_rate_text, sizeof c.bit_rate_text, "%s", rate_->value());
        c.half_pel = half_pel_->value();
        c.intra_b = intra_b_->value();
        c.mpeg1 = mpeg1_->value();
        c.mpeg2 = mpeg2_->value();
        model_->set(model_->self, &c);
    }
    // Exactly the editing controls follow the rule; the combo box, "Profile:", the up-downs,
    // "MPEG 4" and the push buttons keep their state.
    void enable(bool on) {
        static const int ids[] = {1067, 1003, 1058, 1004, 1057, 1036, 1019, 1005, 1127, 1041, 1006, 1061, 1017};
        for (int i = 0; i < children(); ++i) {
            Fl_Widget* w = child(i);
            if (std::find(std::begin(ids), std::end(ids), id_of(w)) == std::end(ids)) continue;
            if (on)
                w->activate();
            else
                w->deactivate();
        }
        redraw();
    }
    void command(int id) {
        switch (id) {
            case 1: {  // OK
                collect();
                char error[256] = "";
                if (model_->ok(model_->self, error, sizeof error)) {
                    result = 1;
                    hide();
                } else {
                    fl_message_title("Coding Options");
                    fl_alert("%s", error);
                }
                break;
            }
            case 2:  // Cancel
                result = 0;
                hide();
                break;
            case 3:  // Reset
                model_->reset(model_->self);
                fill();
                break;
            case 1017: {  // "Encoding speed", modal, owned by this dialog
                SpeedDialog speed(x(), y(), model_->speed_position(model_->self));
                speed.show();
                while (speed.shown() && !display_lost) Fl::wait(0.5);
                if (speed.accepted) model_->speed_ok(model_->self, int32_t(speed.bar->value()));
                break;
            }
            default:
                break;
        }
    }
    static void on_button(Fl_Widget* w, void*) { static_cast<CodingDialog*>(w->window())->command(id_of(w)); }
    static void on_profile(Fl_Widget* w, void*) {
        auto* d = static_cast<CodingDialog*>(w->window());
        d->collect();
        UiCodingControls c{};
        d->model_->get(d->model_->self, &c);
        d->enable(c.editing_enabled != 0);
    }

    const UiCodingModel* model_;
    Fl_Choice* profile_;
    DigitsInput *m_, *n_, *rate_;
    Fl_Check_Button *half_pel_, *intra_b_;
    Fl_Round_Button *mpeg1_, *mpeg2_;
};

// ---------------------------------------------------------------------------------------
// The table

void* progress_create(const char* text, UiCommandFn command) {
    if (display_lost) return nullptr;
    try {
        auto* d = new ProgressDialog(text, command);
        d->show();
        Fl::flush();
        return d;
    } catch (...) {
        return nullptr;
    }
}

void progress_update(void* dialog, int32_t percent, const char* text) {
    if (dialog && !display_lost) static_cast<ProgressDialog*>(dialog)->update(percent, text);
}

void progress_set_display_video(void* dialog, int32_t checked) {
    if (dialog && !display_lost) static_cast<ProgressDialog*>(dialog)->set_display_video(checked != 0);
}

// Windows are deleted when the toolkit next runs: the call may come from their own callback.
void progress_destroy(void* dialog) {
    if (!dialog || display_lost) return;  // nothing can be drawn or destroyed any more
    auto* d = static_cast<ProgressDialog*>(dialog);
    d->hide();
    Fl::delete_widget(d);
    Fl::flush();
}

void* window_create(const char* title, int32_t width, int32_t height) {
    if (width <= 0 || height <= 0 || display_lost) return nullptr;
    try {
        auto* w = new PreviewWindow(title, width, height);
        w->show();
        Fl::flush();
        return w;
    } catch (...) {
        return nullptr;
    }
}

void window_set_title(void* window, const char* title) {
    if (window && !display_lost) static_cast<PreviewWindow*>(window)->copy_label(title ? title : "");
}

void window_scale(void* window, int32_t k) {
    if (window && !display_lost) static_cast<PreviewWindow*>(window)->scale(k);
}

void window_client_size(void* window, int32_t* width, int32_t* height) {
    auto* w = static_cast<PreviewWindow*>(window);
    if (width) *width = w ? w->w() : 0;
    if (height) *height = w ? w->h() : 0;
}

void window_set_progress(void* window, int32_t percent) {
    if (window && !display_lost) static_cast<PreviewWindow*>(window)->set_progress(percent);
}

int32_t window_close_requested(void* window) {
    return window && static_cast<PreviewWindow*>(window)->close_requested ? 1 : 0;
}

void window_destroy(void* window) {
    if (!window || display_lost) return;
    auto* w = static_cast<PreviewWindow*>(window);
    w->hide();
    Fl::delete_widget(w);
    Fl::flush();
}

void pump() {
    if (display_lost) return;
    try {
        Fl::check();
    } catch (...) {
    }
}

int32_t coding_options_run(const UiCodingModel* model) {
    if (!model || display_lost) return -1;
    try {
        CodingDialog dialog(model);
        dialog.show();
        while (dialog.shown() && !display_lost) Fl::wait(0.5);
        return display_lost ? 0 : dialog.result;
    } catch (...) {
        return -1;
    }
}

const UiModule kModule = {
    kUiModuleVersion,          sizeof(UiModule),     progress_create,       progress_update,
    progress_set_display_video, progress_destroy,    window_create,         window_set_title,
    window_scale,              window_client_size,   window_set_progress,   window_close_requested,
    window_destroy,            pump,                 coding_options_run,
};

}  // namespace
}  // namespace pelorix_fltk

extern "C" __attribute__((visibility("default"))) const UiModule* pelorix_ui_module(uint32_t version) {
    if (version != kUiModuleVersion) return nullptr;
    static bool opened = [] {
        // Opened here, so that a display that cannot be reached is a null table rather than
        // the toolkit's own fatal error.
        Display* display = XOpenDisplay(nullptr);
        if (!display) return false;
        fl_open_display(display);
        XSetIOErrorHandler(pelorix_fltk::on_io_error);  // over the toolkit's, which ends the process
        XSetIOErrorExitHandler(display, pelorix_fltk::on_io_exit, nullptr);
        Fl::scheme("gtk+");
        FL_NORMAL_SIZE = pelorix_fltk::kFontSize;
        return true;
    }();
    return opened ? &pelorix_fltk::kModule : nullptr;
}
