// What the drivers and the picture input call of the user interface, and the state of
// its windows. Everything runs on the encoding thread; the state is process-wide.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "pelorix/ui.h"

struct EncoderContext;
struct ImageFormatInfo;
class PreviewDisplay;

// The progress window as the model sees it. The text form (no display) writes the
// percentage to a stream; a test or another display supplies its own.
class ProgressView {
public:
    virtual ~ProgressView() = default;
    // Shows the window with `text` in its information field; false: no window.
    virtual bool create(const char* text) = 0;
    // Bar position and the text "NN % completed".
    virtual void update(int32_t percent, const char* text) = 0;
    // State of the "Display Video" box.
    virtual void set_display_video(bool checked) = 0;
    // Processes what the user did since the last call (reaching progress_dialog_command).
    virtual void pump() {}
    virtual void destroy() = 0;
};

// The text form: one line "Encoding progress: NN % completed" whenever the percentage
// reaches another tenth (and at 100), never one per picture.
class TextProgressView : public ProgressView {
public:
    explicit TextProgressView(std::FILE* out = nullptr) : out_(out) {}
    bool create(const char* text) override;
    void update(int32_t percent, const char* text) override;
    void set_display_video(bool) override {}
    void destroy() override { last_tenth_ = -1; }

private:
    std::FILE* out_;  // null: standard error
    int32_t last_tenth_ = -1;
};

enum ProgressDialogOperation : int32_t { PROGRESS_CREATE = 0, PROGRESS_UPDATE = 1, PROGRESS_DESTROY = 2 };

// Control ids of the progress window.
enum : int32_t { PROGRESS_ID_CANCEL = 2, PROGRESS_ID_DISPLAY_VIDEO = 1081 };

// Module state of the windows.
struct UiState {
    ProgressView* progress_dialog_window = nullptr;  // the progress window when shown
    bool encoding_cancelled = false;
    int32_t last_percent = 0;
    EncoderWindowParams* preview_params = nullptr;    // null: default_window_params
    int32_t preview_mode = 2;
    bool preview_init_pending = true;
    PreviewDisplay* preview_display = nullptr;
    std::vector<uint8_t> preview_rgb;                 // mode 1: the last picture as RGB24
    int32_t preview_rgb_width = 0, preview_rgb_height = 0;
};
extern UiState ui_state;
extern EncoderWindowParams default_window_params;

// The context's progressCallback while the windows exist: 1 when the run is to stop.
int32_t progress_callback(int32_t done, int32_t total);
// 0 create, 1 update, 2 destroy; carried out as 2 once the run was cancelled.
void progress_dialog(const char* text, int32_t percent, int32_t operation);
// A command of the progress window: Cancel (2) or "Display Video" (1081).
void progress_dialog_command(int32_t id);

// Puts one picture of the working format into the preview; 1 once the run was cancelled.
int32_t show_preview_frame(const ImageFormatInfo* format, int32_t picture, int16_t* Y, int16_t* U, int16_t* V);
// Formats the title of a window (at most 511 characters); returns the characters formatted.
int32_t set_window_title(void* window, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Destroys the given window; null does nothing. Returns 0.
int32_t destroy_preview_window(void* window);
// Size commands of the mode-3 window: 40001, 40002, 40003 make its client area 1, 2 or 3
// times the picture size; other ids change nothing.
void preview_window_command(int32_t id);
// The mode-3 window (the `window` of the record that opened it), null when there is none.
void* preview_window_handle();
// Client area of the mode-3 window (0 x 0 when there is none).
void preview_window_client_size(int32_t* width, int32_t* height);
// The desktop's common controls have no counterpart here: returns 0.
int32_t load_common_controls();

// Runs the modal "Coding Options" dialog on the context's options (through a driver set by
// a test, else the window module). Without a display no dialog can be shown: the options
// stay as they are and the result is -1. Else 1 after OK, 0 after Cancel.
int32_t coding_options_dialog(EncoderContext* context);

// Supplies the progress window used from now on (null: the text form on standard error).
void set_progress_view(std::unique_ptr<ProgressView> view);
// Supplies how the preview display of mode 2 is made (null: the SDL display). The factory
// returns null, or raises std::runtime_error, when no display can be made.
using PreviewDisplayFactory = std::unique_ptr<PreviewDisplay> (*)(int32_t width, int32_t height);
void set_preview_display_factory(PreviewDisplayFactory factory);
// Returns the windows' state to its load-time values (windows closed, display deleted).
void reset_ui_for_testing();
