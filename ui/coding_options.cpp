/*
 * Carries the encoder's coding options from an EncoderContext into editable dialog values and
 * back. A CodingOptionsDialog copies the context's options on construction, fill() turns that copy
 * into control values, and ok() parses and checks the controls before anything reaches the
 * context. coding_options_dialog() runs the dialog through the installed driver if there is one,
 * otherwise through the window module, which reaches the same object by the model_ callbacks. A
 * speed chosen in the sub-dialog waits in pending_speed_ until ok() accepts the rest.
 */
#include "ui/coding_options.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "pelorix/encoder.h"
#include "ui/toolkit.h"
#include "ui/ui.h"

// An entry's position is the stored profile value, so the order matters: editing_enabled() tests
// for 0 and the defaults select 2.
const char* const kProfileNames[kProfileCount] = {"Custom",
                                                  "Video-CD",
                                                  "DVD",
                                                  "MPEG2 High Quality",
                                                  "MPEG2 Medium Quality",
                                                  "MPEG2 Low Quality"};

namespace {

// While null, coding_options_dialog() uses the window module instead.
CodingOptionsDriver options_driver = nullptr;

// Decimal value of an edit field as the text-to-integer conversion reads it (leading
// blanks, a sign, digits up to the first other character; at most 19 characters read).
// False when there is no digit or the value does not fit 32 bits.
bool read_number(const std::string& text, int32_t& value) {
    const std::string t = text.substr(0, 19);
    size_t i = 0;
    while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i]))) ++i;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    int64_t v = 0;
    size_t digits = 0;
    for (; i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])); ++i, ++digits) {
        v = v * 10 + (t[i] - '0');
        // Stopping here keeps v far from 64-bit overflow. The limit is one above the largest
        // int32_t because the sign is applied later: "-2147483648" passes, while "2147483648" is
        // refused by the final check.
        if (v > 2147483648LL) return false;
    }
    if (digits == 0) return false;
    if (negative) v = -v;
    if (v > 2147483647LL || v < -2147483648LL) return false;
    value = int32_t(v);
    return true;
}

// Text after the number is accepted, so "12abc" reads as 12. A number outside low..high has
// already been stored in value when this returns false, so callers pass a variable they can
// discard.
bool check_range(const std::string& text, const char* name, int32_t low, int32_t high, int32_t& value,
                 std::string& error) {
    if (!read_number(text, value) || value < low || value > high) {
        char line[128];
        std::snprintf(line, sizeof line, "%s must be a number from %d to %d.", name, int(low), int(high));
        error = line;
        return false;
    }
    return true;
}

}  // namespace

CodingOptions coding_options_defaults() {
    CodingOptions o{};
    o.N = 12;
    o.M = 3;
    o.profile = 2;
    o.mpeg_version = 2;
    o.picture_structure = 0;
    o.half_pel = 1;
    o.speed_flags = 1;
    o.no_intra_b = 1;
    o.bit_rate = 2000000;
    return o;
}

// Must mirror store_coding_options(): a field missing from either one would be lost between
// context and dialog. picture_structure is called field_mode in the context.
CodingOptions coding_options_of(const EncoderContext& c) {
    CodingOptions o{};
    o.mpeg_version = c.mpeg_version;
    o.profile = c.profile;
    o.bit_rate = c.bit_rate;
    o.N = c.N;
    o.M = c.M;
    o.picture_structure = c.field_mode;
    o.half_pel = c.half_pel;
    o.speed_flags = c.speed_flags;
    o.no_intra_b = c.no_intra_b;
    return o;
}

void store_coding_options(const CodingOptions& o, EncoderContext& c) {
    c.mpeg_version = o.mpeg_version;
    c.profile = o.profile;
    c.bit_rate = o.bit_rate;
    c.N = o.N;
    c.M = o.M;
    c.field_mode = o.picture_structure;
    c.half_pel = o.half_pel;
    c.speed_flags = o.speed_flags;
    c.no_intra_b = o.no_intra_b;
}

// Compares magnitudes, not single bits: flags 5 give position 2, since 3 <= 5 < 7, and position 2
// converts back to 3. Flags of 8191 or more give 13.
int32_t speed_position_of(uint32_t flags) {
    // The largest p with 2^p - 1 <= flags.
    int32_t p = 0;
    while (p < kSpeedPositions && ((uint64_t(1) << (p + 1)) - 1) <= flags) ++p;
    return p;
}

uint32_t speed_flags_of_position(int32_t position) {
    // The clamp keeps the shift within 32 bits; positions 0 and 13 give flags 0 and 8191.
    position = std::clamp(position, 0, kSpeedPositions);
    return (uint32_t(1) << position) - 1;
}

CodingOptionsDialog::CodingOptionsDialog(const EncoderContext& context) : options_(coding_options_of(context)) {
    fill();
}

void CodingOptionsDialog::fill() {
    profile_index = options_.profile;
    m_text = std::to_string(options_.M);
    n_text = std::to_string(options_.N);
    bit_rate_text = std::to_string(options_.bit_rate);
    half_pel_checked = options_.half_pel != 0;
    intra_b_checked = options_.no_intra_b != 0;
    // Any other version leaves both buttons as they were, which is unchecked when called from the
    // constructor; ok() then stores 2.
    if (options_.mpeg_version == 1) {
        mpeg1_checked = true;
        mpeg2_checked = false;
    } else if (options_.mpeg_version == 2) {
        mpeg1_checked = false;
        mpeg2_checked = true;
    }
}

void CodingOptionsDialog::select_profile(int32_t index) {
    if (index >= 0 && index < kProfileCount) profile_index = index;
}

void CodingOptionsDialog::reset() {
    options_ = coding_options_defaults();
    // A speed left pending would replace the default flags at the next ok(). The context itself is
    // untouched until then.
    pending_speed_ = -1;
    error_.clear();
    fill();
}

// Reads the options last loaded or accepted, so a pending speed does not show here.
int32_t CodingOptionsDialog::speed_dialog_position() const { return speed_position_of(options_.speed_flags); }

void CodingOptionsDialog::speed_dialog_ok(int32_t position) {
    pending_speed_ = int32_t(speed_flags_of_position(position));
}

// The checks stop at the first failure, whose message is the one reported.
bool CodingOptionsDialog::ok(EncoderContext& context) {
    error_.clear();
    // profile_index is public and is also filled from the context unchecked, so select_profile()
    // alone does not guarantee its range.
    if (profile_index < 0 || profile_index >= kProfileCount) {
        error_ = "Choose a profile.";
        return false;
    }
    // Edits go into a copy, so a refusal halfway through leaves options_ and the context
    // unchanged.
    CodingOptions o = options_;
    o.profile = profile_index;
    if (!check_range(m_text, "P frame distance", 0, 100, o.M, error_)) return false;
    if (!check_range(n_text, "I frame distance", 1, 500, o.N, error_)) return false;
    if (!check_range(bit_rate_text, "Bitrate", 1, 2147483647, o.bit_rate, error_)) return false;
    o.half_pel = half_pel_checked ? 1 : 0;
    o.no_intra_b = intra_b_checked ? 1 : 0;
    o.mpeg_version = mpeg1_checked ? 1 : 2;
    // -1 cannot clash with a real choice, which lies in 0..8191. With nothing pending the old
    // flags survive exactly, even a value such as 5 that no trackbar position produces.
    if (pending_speed_ != -1) o.speed_flags = uint32_t(pending_speed_);
    options_ = o;
    store_coding_options(o, context);
    return true;
}

void set_coding_options_driver(CodingOptionsDriver driver) { options_driver = driver; }

namespace {

// The dialog model as the window module sees it.
struct ModuleModel {
    CodingOptionsDialog* dialog;
    EncoderContext* context;
};

// Cuts text that does not fit and always terminates it, given a nonzero size.
void copy_text(char* to, size_t size, const std::string& from) { std::snprintf(to, size, "%s", from.c_str()); }

void model_get(void* self, UiCodingControls* out) {
    const CodingOptionsDialog& d = *static_cast<ModuleModel*>(self)->dialog;
    *out = UiCodingControls{};
    out->profile_index = d.profile_index;
    copy_text(out->m_text, sizeof out->m_text, d.m_text);
    copy_text(out->n_text, sizeof out->n_text, d.n_text);
    copy_text(out->bit_rate_text, sizeof out->bit_rate_text, d.bit_rate_text);
    out->half_pel = d.half_pel_checked;
    out->intra_b = d.intra_b_checked;
    out->mpeg1 = d.mpeg1_checked;
    out->mpeg2 = d.mpeg2_checked;
    out->editing_enabled = d.editing_enabled();
}

// An index outside the profile list keeps the previous selection, and strnlen bounds the read if a
// text fills its array without a terminator. editing_enabled is not read back because it follows
// from the profile.
void model_set(void* self, const UiCodingControls* in) {
    CodingOptionsDialog& d = *static_cast<ModuleModel*>(self)->dialog;
    d.select_profile(in->profile_index);
    d.m_text.assign(in->m_text, strnlen(in->m_text, sizeof in->m_text));
    d.n_text.assign(in->n_text, strnlen(in->n_text, sizeof in->n_text));
    d.bit_rate_text.assign(in->bit_rate_text, strnlen(in->bit_rate_text, sizeof in->bit_rate_text));
    d.half_pel_checked = in->half_pel != 0;
    d.intra_b_checked = in->intra_b != 0;
    d.mpeg1_checked = in->mpeg1 != 0;
    d.mpeg2_checked = in->mpeg2 != 0;
}

void model_reset(void* self) { static_cast<ModuleModel*>(self)->dialog->reset(); }
int32_t model_speed_position(void* self) { return static_cast<ModuleModel*>(self)->dialog->speed_dialog_position(); }
void model_speed_ok(void* self, int32_t position) { static_cast<ModuleModel*>(self)->dialog->speed_dialog_ok(position); }

int32_t model_ok(void* self, char* error, size_t size) {
    ModuleModel& m = *static_cast<ModuleModel*>(self);
    if (m.dialog->ok(*m.context)) return 1;
    if (error && size) copy_text(error, size, m.dialog->error());
    return 0;
}

}  // namespace

// Returns -1 when there is no context or nothing to show the dialog with; on the driver's path, 1
// means the options were stored and 0 that they were not.
int32_t coding_options_dialog(EncoderContext* context) {
    if (!context) return -1;
    if (!options_driver) {
        const UiModule* module = ui_module();
        if (!module) return -1;  // no dialog can be shown: nothing changes
        CodingOptionsDialog dialog(*context);
        // model and ops live on this stack frame, so the pointers handed to the module are valid
        // only until coding_options_run returns.
        ModuleModel model{&dialog, context};
        const UiCodingModel ops{&model, model_get, model_set, model_reset, model_speed_position, model_speed_ok, model_ok};
        return module->coding_options_run(&ops);
    }
    // One dialog object serves all attempts, so the typed values and error() are still there when
    // the driver is called again after a refusal.
    CodingOptionsDialog dialog(*context);
    // A driver that keeps pressing OK on refused values is taken as cancelling in the end.
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (options_driver(dialog) != 1) return 0;
        if (dialog.ok(*context)) return 1;
    }
    return 0;
}
