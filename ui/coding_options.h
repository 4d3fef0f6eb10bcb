// The "Coding Options" dialog as a model: the controls' values, their enabling, Reset, the
// "Encoding speed" sub-dialog and OK with its checks. A display (or a test) drives it;
// without one no dialog is shown and the options stay as they are.
#pragma once

#include <cstdint>
#include <string>

struct EncoderContext;

// The options the dialog edits.
struct CodingOptions {
    int32_t mpeg_version;       // 1 or 2
    int32_t profile;            // index of kProfileNames
    int32_t bit_rate;           // bit/s
    int32_t N;                  // GOP length ("I frame distance")
    int32_t M;                  // anchor distance ("P frame distance")
    int32_t picture_structure;  // 0 frame pictures
    int32_t half_pel;
    uint32_t speed_flags;
    int32_t no_intra_b;
};

inline constexpr int32_t kProfileCount = 6;
extern const char* const kProfileNames[kProfileCount];

// N 12, M 3, profile 2 ("DVD"), MPEG-2, frame pictures, half-pel on, speed flags 1,
// no intra B pictures, 2000000 bit/s.
CodingOptions coding_options_defaults();
CodingOptions coding_options_of(const EncoderContext& context);
void store_coding_options(const CodingOptions& options, EncoderContext& context);

// Trackbar of "Encoding speed": position p stands for the p lowest speed flags (2^p - 1).
inline constexpr int32_t kSpeedPositions = 13;
int32_t speed_position_of(uint32_t speed_flags);
uint32_t speed_flags_of_position(int32_t position);

class CodingOptionsDialog {
public:
    // Opens on the context's current options.
    explicit CodingOptionsDialog(const EncoderContext& context);

    // Controls.
    int32_t profile_index = 0;  // combo box
    std::string m_text;         // "P frame distance:"
    std::string n_text;         // "I frame distance:"
    std::string bit_rate_text;  // "Bitrate: (bit/sec)"
    bool half_pel_checked = false;
    bool intra_b_checked = false;  // checked: no intra B pictures
    bool mpeg1_checked = false;
    bool mpeg2_checked = false;

    // The editing controls are enabled for "Custom" only.
    bool editing_enabled() const { return profile_index == 0; }
    // A new entry of the profile list (values outside the list are ignored).
    void select_profile(int32_t index);
    // Reset: the defaults into the controls; a pending speed is dropped.
    void reset();
    // "Encoding speed": the trackbar's position when it opens, and its OK.
    int32_t speed_dialog_position() const;
    void speed_dialog_ok(int32_t position);
    int32_t pending_speed() const { return pending_speed_; }
    // OK: checks the values; when they are sound writes them (and a pending speed) into the
    // context and returns true, else returns false with the reason in error().
    bool ok(EncoderContext& context);
    const std::string& error() const { return error_; }

private:
    void fill();
    CodingOptions options_;
    int32_t pending_speed_ = -1;
    std::string error_;
};

// How a display runs the dialog: it shows `dialog`, lets the user work and returns 1 for OK
// or 0 for Cancel; after a refused OK it is called again with the reason in error().
using CodingOptionsDriver = int32_t (*)(CodingOptionsDialog& dialog);
void set_coding_options_driver(CodingOptionsDriver driver);
