// The window module: the library's dialogs and its top-level preview window drawn with a
// desktop toolkit. It is a shared object of its own (libpelorix_ui_fltk.so) that the
// library loads at run time from its own directory when a display is named ($DISPLAY), so
// the library itself links no toolkit and runs unchanged where there is no display.
//
// Only plain C types cross between the library and the module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" {

// The controls of "Coding Options" as the library's dialog model holds them.
struct UiCodingControls {
    int32_t profile_index;   // combo box 1052
    char m_text[64];         // edit 1058, "P frame distance:"
    char n_text[64];         // edit 1057, "I frame distance:"
    char bit_rate_text[64];  // edit 1061, "Bitrate: (bit/sec)"
    int32_t half_pel;        // check box 1036
    int32_t intra_b;         // check box 1019
    int32_t mpeg1;           // radio 1127
    int32_t mpeg2;           // radio 1041
    int32_t editing_enabled; // read only: the editing controls are enabled
};

// What the dialog asks of the library's model while it runs.
struct UiCodingModel {
    void* self;
    void (*get)(void* self, UiCodingControls* out);
    // The controls as the user left them (a new profile selection included).
    void (*set)(void* self, const UiCodingControls* in);
    void (*reset)(void* self);
    // "Encoding speed": the trackbar's position when it opens, and its OK.
    int32_t (*speed_position)(void* self);
    void (*speed_ok)(void* self, int32_t position);
    // OK: 1 when the values were stored in the caller's options, 0 when they were refused
    // (the reason, for the user, in error).
    int32_t (*ok)(void* self, char* error, size_t error_size);
};

// A command of the progress dialog: 2 Cancel, 1081 "Display Video".
typedef void (*UiCommandFn)(int32_t id);

struct UiModule {
    uint32_t version;
    uint32_t size;  // sizeof(UiModule) of the module

    // The modeless "Encoding progress" dialog; null when it cannot be created.
    void* (*progress_create)(const char* text, UiCommandFn command);
    void (*progress_update)(void* dialog, int32_t percent, const char* text);
    void (*progress_set_display_video)(void* dialog, int32_t checked);
    void (*progress_destroy)(void* dialog);

    // The top-level window of preview mode 3: client area width x height (also its
    // minimum size) with a progress bar along the bottom; null when it cannot be created.
    void* (*window_create)(const char* title, int32_t width, int32_t height);
    void (*window_set_title)(void* window, const char* title);
    void (*window_scale)(void* window, int32_t k);
    void (*window_client_size)(void* window, int32_t* width, int32_t* height);
    void (*window_set_progress)(void* window, int32_t percent);
    // 1 once the close box, Escape or F12 asked the window to close.
    int32_t (*window_close_requested)(void* window);
    void (*window_destroy)(void* window);

    // Processes what is pending for the module's windows and returns at once.
    void (*pump)(void);

    // Runs the modal "Coding Options" dialog: 1 after an accepted OK, 0 after Cancel,
    // -1 when it could not be shown.
    int32_t (*coding_options_run)(const UiCodingModel* model);
};

inline constexpr uint32_t kUiModuleVersion = 1;
// The module's one export: its table for `version`, or null when it cannot open the display.
typedef const UiModule* (*UiModuleEntryFn)(uint32_t version);
#define PELORIX_UI_MODULE_ENTRY "pelorix_ui_module"
#define PELORIX_UI_MODULE_FILE "libpelorix_ui_fltk.so"

}  // extern "C"

// The module's table, loaded at the first call when a display is named and the module
// lies beside the library; null otherwise (then the windows are text or SDL as before).
const UiModule* ui_module();
// Where the module is looked for from now on (tests of the static library; empty: beside
// the library). Forgets an earlier failed attempt.
void set_ui_module_path(const std::string& path);
