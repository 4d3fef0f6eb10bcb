// Progress window and preview of an encoding run. The windows have no thread of their own:
// they are driven from the progress callback once per coded picture.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "config/encoder_context.h"
#include "foundation/entry.h"
#include "foundation/messages.h"
#include "input/callbacks.h"
#include "pelorix/convert.h"
#include "pelorix/encoder.h"
#include "ui/preview_display.h"
#include "ui/toolkit.h"
#include "ui/ui.h"

// Shows the progress and an optional preview of an encoding run, and turns a Cancel or a closed
// window into a request to stop. qve_EncoderWindow stores the parameters, installs
// show_preview_frame as the picture hook and, while preview_init_pending is set, creates the
// progress view and the preview. progress_callback then handles window events and passes on the
// percentage, while show_preview_frame delivers the pictures. Both return 1 once
// ui_state.encoding_cancelled is set. The raw pointers in ui_state must be cleared whenever the
// objects behind them are closed.
UiState ui_state;
EncoderWindowParams default_window_params{};

namespace {

const char kClassName[] = "qve_enc";
const char kWindowTitle[] = "Pelorix Video Encoder";
const char kPreviewCaption[] = "Pelorix Encoder";

// Owns the view, while ui_state.progress_dialog_window is a plain pointer to the same object that
// is null while the view is closed. Clear that pointer before replacing this one.
std::unique_ptr<ProgressView> progress_view;  // the window behind progress_dialog_window
PreviewDisplayFactory display_factory = nullptr;
// At most one of preview_window and toolkit_window is set: create_preview_window tries SDL when
// the module gave no window. The functions below test both and act on the one that exists.
std::unique_ptr<SdlPreviewWindow> preview_window;  // mode 3 drawn with SDL
void* toolkit_window = nullptr;                     // mode 3 drawn by the window module

// The progress dialog of the window module. When the module cannot make the dialog the
// progress is shown as text, as without a display.
class ToolkitProgressView : public ProgressView {
public:
    explicit ToolkitProgressView(const UiModule* module) : module_(module) {}
    // Closes a dialog that is still open, so that the module cannot keep a window whose view is
    // gone.
    ~ToolkitProgressView() override { destroy(); }
    bool create(const char* text) override {
        // Tries the module unless a dialog is open or an earlier attempt fell back to text. Once
        // text_ exists, later create calls stay with text, whereas after destroy() of a real
        // dialog a new one is made.
        if (!dialog_ && !text_) dialog_ = module_->progress_create(text, command);
        if (dialog_) return true;
        if (!text_) text_ = std::make_unique<TextProgressView>();
        return text_->create(text);
    }
    void update(int32_t percent, const char* text) override {
        if (dialog_) module_->progress_update(dialog_, percent, text);
        if (text_) text_->update(percent, text);
    }
    void set_display_video(bool checked) override {
        if (dialog_) module_->progress_set_display_video(dialog_, checked ? 1 : 0);
    }
    // The module's pump serves its windows together, so this also handles events of a mode-3
    // window drawn by the module.
    void pump() override { module_->pump(); }
    void destroy() override {
        if (dialog_) module_->progress_destroy(dialog_);
        // Cleared so that a second destroy(), such as the one from the destructor, does not hand
        // the same dialog to the module again.
        dialog_ = nullptr;
        if (text_) text_->destroy();
    }

private:
    // The module takes a plain function pointer without a context argument, so the command goes
    // through a static function to the process-wide state.
    static void command(int32_t id) { progress_dialog_command(id); }
    const UiModule* module_;
    void* dialog_ = nullptr;
    std::unique_ptr<TextProgressView> text_;  // the dialog could not be made
};

EncoderWindowParams& params_in_use() {
    return ui_state.preview_params ? *ui_state.preview_params : default_window_params;
}

// Chooses the view at first use and keeps it until set_progress_view or reset_ui_for_testing drops
// it. Without a window module it is the text form.
ProgressView& view() {
    if (!progress_view) {
        if (const UiModule* module = ui_module())
            progress_view = std::make_unique<ToolkitProgressView>(module);
        else
            progress_view = std::make_unique<TextProgressView>();
    }
    return *progress_view;
}

void delete_preview_display() {
    delete ui_state.preview_display;
    ui_state.preview_display = nullptr;
    // The title hook serves the display and the mode-3 window alike, so it is removed only when
    // neither is left. close_preview_window makes the matching check from its side.
    if (!preview_window && !toolkit_window) default_window_set_title = nullptr;
}

void title_of_display(const char* title) {
    if (ui_state.preview_display) ui_state.preview_display->setTitle(title);
    if (preview_window) preview_window->setTitle(title);
    if (toolkit_window) ui_module()->window_set_title(toolkit_window, title);
}

void close_preview_window() {
    if (!preview_window && !toolkit_window) return;
    void* window = preview_window ? static_cast<void*>(preview_window.get()) : toolkit_window;
    // The parameter record holds the window as a bare handle. It is cleared before the window is
    // destroyed, and only if it still names this window.
    if (params_in_use().window == window) params_in_use().window = nullptr;
    preview_window.reset();
    if (toolkit_window) ui_module()->window_destroy(toolkit_window);
    toolkit_window = nullptr;
    if (!ui_state.preview_display) default_window_set_title = nullptr;
}

// A display exists when a desktop session is named, or SDL is told which driver to use.
bool display_named() {
    // A variable that is set but empty counts as absent. With DISPLAY="" and SDL_VIDEODRIVER=dummy
    // the answer is still true, through the third name.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

std::unique_ptr<PreviewDisplay> make_sdl_display(int32_t width, int32_t height) {
    if (!display_named()) throw std::runtime_error("no display");
    auto display = std::make_unique<SdlPreviewDisplay>(false, nullptr, false, nullptr);
    // 'IYUV' fixes the plane order Y, U, V that fill_iyuv writes. If open raises, the unique_ptr
    // frees the display and create_preview_display reports the error.
    display->open(make_fourcc('I', 'Y', 'U', 'V'), 25.0f, width, height, false);
    display->setTitle(kPreviewCaption);
    return display;
}

// Mode 2: the video display. Any failure leaves the run without a preview.
void create_preview_display(const EncoderWindowParams& p) {
    try {
        std::unique_ptr<PreviewDisplay> display =
            display_factory ? display_factory(p.width, p.height) : make_sdl_display(p.width, p.height);
        // Ownership passes to the raw pointer in ui_state, and delete_preview_display is what
        // frees it.
        ui_state.preview_display = display.release();
    } catch (const std::exception& e) {
        msg_info(kEncoderModuleTag, "Preview not available: %s", e.what());
    }
    // A factory may return null without raising, so the title hook depends on the pointer and not
    // on the absence of an exception.
    if (ui_state.preview_display) default_window_set_title = title_of_display;
}

void* create_preview_window(EncoderWindowParams& p) {
    ui_state.preview_mode = p.previewMode;
    load_common_controls();
    // The progress view comes first because progress_callback handles preview events only while
    // that view is open.
    progress_dialog("", 0, PROGRESS_CREATE);
    if (p.previewMode == PELORIX_PREVIEW_VIDEO) create_preview_display(p);
    if (p.previewMode == PELORIX_PREVIEW_WINDOW) {
        // The window module draws the window where it is loaded; else SDL does.
        if (const UiModule* module = ui_module()) {
            toolkit_window = module->window_create(p.windowTitle, p.width, p.height);
            // A null window is no error here: control goes on to the SDL attempt below.
            if (toolkit_window) {
                p.window = toolkit_window;
                default_window_set_title = title_of_display;
                return p.window;
            }
        }
        try {
            if (!display_named()) throw std::runtime_error("no display");
            preview_window = std::make_unique<SdlPreviewWindow>(p.windowTitle, p.width, p.height);
            p.window = preview_window.get();
            default_window_set_title = title_of_display;
        } catch (const std::exception& e) {
            msg_info(kEncoderModuleTag, "Preview window not available: %s", e.what());
        }
    }
    return p.window;
}

// Copies the picture (its own size) into the preview's 'IYUV' buffer of the preview size,
// cropping what is larger and filling what is smaller with black.
void fill_iyuv(uint8_t* buffer, int32_t pw, int32_t ph, const ImageFormatInfo& f, const int16_t* Y,
               const int16_t* U, const int16_t* V) {
    // Layout of the buffer: n luma bytes, then two chroma planes of n / 4 each. For 352 x 288, n
    // is 101376, U starts there, V starts at 126720 and the picture ends at 152064.
    const size_t n = size_t(pw) * size_t(ph);
    uint8_t* by = buffer;
    uint8_t* bu = buffer + n;
    uint8_t* bv = bu + n / 4;
    // Luma 16 with chroma 128 is black in studio range. The planes are filled first, so whatever
    // the copies below leave untouched stays black.
    std::memset(by, 16, n);
    std::memset(bu, 128, n / 4);
    std::memset(bv, 128, n / 4);
    const int32_t fw = f.width, fh = f.height;
    const int32_t rows = std::min(ph, fh), cols = std::min(pw, fw);
    // Source rows are fw samples apart and target rows pw bytes, so the two offsets must stay
    // separate. Copying the smaller width and height keeps both sides within bounds.
    for (int32_t r = 0; r < rows; ++r) narrow16to8(by + size_t(r) * pw, Y + size_t(r) * fw, cols);
    // A chroma size of 0 or less in the format means half the luma size, as in 4:2:0.
    const int32_t fcw = f.chroma_width > 0 ? f.chroma_width : fw / 2;
    const int32_t fch = f.chroma_height > 0 ? f.chroma_height : fh / 2;
    const int32_t step = fch >= fh ? 2 : 1;  // 4:2:2 source: every other chroma line
    const int32_t pcw = pw / 2, pch = ph / 2;
    const int32_t crows = std::min(pch, fch / step), ccols = std::min(pcw, fcw);
    for (int32_t r = 0; r < crows; ++r) {
        narrow16to8(bu + size_t(r) * pcw, U + size_t(r) * step * fcw, ccols);
        narrow16to8(bv + size_t(r) * pcw, V + size_t(r) * step * fcw, ccols);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Progress window

bool TextProgressView::create(const char*) {
    // -1 matches no tenth, so the first update after create always prints, even at 0 percent.
    last_tenth_ = -1;
    return true;
}

void TextProgressView::update(int32_t percent, const char* text) {
    // Percentages 0 to 9 give 0, 10 to 19 give 1, and 100 gives 10. Going from 19 to 20 prints a
    // line, from 20 to 29 nothing. The comparison is for inequality, so a count that starts over
    // prints again.
    const int32_t tenth = percent / 10;
    if (tenth == last_tenth_) return;
    last_tenth_ = tenth;
    std::FILE* out = out_ ? out_ : stderr;
    std::fprintf(out, "Encoding progress: %s\n", text);
    // Flushed so that the line appears at once even when the stream is buffered.
    std::fflush(out);
}

void set_progress_view(std::unique_ptr<ProgressView> v) {
    // The open view is closed and its pointer cleared before the assignment below deletes the
    // object. The new view is not opened here; that takes a later PROGRESS_CREATE.
    if (ui_state.progress_dialog_window) ui_state.progress_dialog_window->destroy();
    ui_state.progress_dialog_window = nullptr;
    progress_view = std::move(v);
}

void progress_dialog(const char* text, int32_t percent, int32_t operation) {
    // After a cancellation a late create or update cannot bring the window back. qve_EncoderWindow
    // therefore clears the flag before it asks for a new one.
    if (ui_state.encoding_cancelled) operation = PROGRESS_DESTROY;
    switch (operation) {
        case PROGRESS_CREATE:
            if (ui_state.progress_dialog_window) return;
            if (view().create(text ? text : "")) {
                // Set only after create succeeded, since a non-null pointer means an open window
                // to the rest of the code.
                ui_state.progress_dialog_window = &view();
                ui_state.progress_dialog_window->update(0, "0 %");
            }
            break;
        case PROGRESS_UPDATE:
            // The bar in the mode-3 window is updated whether or not a progress view is open.
            if (preview_window) preview_window->setProgress(percent);
            if (toolkit_window) ui_module()->window_set_progress(toolkit_window, percent);
            if (ui_state.progress_dialog_window) {
                char line[48];
                std::snprintf(line, sizeof line, "%d %% completed", int(percent));
                ui_state.progress_dialog_window->update(percent, line);
            }
            break;
        case PROGRESS_DESTROY:
            if (ui_state.progress_dialog_window) {
                ui_state.progress_dialog_window->destroy();
                ui_state.progress_dialog_window = nullptr;
            }
            break;
        default:
            break;
    }
}

// Reached from the views and from progress_callback. Cancel closes the progress view and the
// mode-2 display but leaves a mode-3 window alone, so progress_callback closes that one itself.
void progress_dialog_command(int32_t id) {
    if (id == PROGRESS_ID_CANCEL) {
        if (ui_state.progress_dialog_window) ui_state.progress_dialog_window->destroy();
        ui_state.progress_dialog_window = nullptr;
        ui_state.encoding_cancelled = true;
        delete_preview_display();
    } else if (id == PROGRESS_ID_DISPLAY_VIDEO) {
        // Any non-zero mode becomes 0, and 0 becomes 2. Without a current context the command has
        // no effect.
        if (EncoderContext* ctx = current_encoder_context) ctx->window_mode = ctx->window_mode ? 0 : 2;
    }
}

int32_t progress_callback(int32_t done, int32_t total) {
    int32_t percent;
    if (total != 0) {
        // Whole percent of the run, never above 100 nor below 0.
        int64_t p = int64_t(done) * 100 / int64_t(total);
        // The product is formed in 64 bits because done * 100 passes the int32_t limit from
        // 21474837 on. With 50 of 200 the result is 25, and 250 of 200 gives 125, which is cut to
        // 100.
        percent = int32_t(std::clamp<int64_t>(p, 0, 100));
    } else {
        percent = ui_state.last_percent + 1;  // no total known: a running count
        // The running count goes from 100 back to 1, not to 0.
        if (percent > 100) percent = 1;
    }
    ui_state.last_percent = percent;

    if (ProgressView* window = ui_state.progress_dialog_window) {
        // Pumping may run the Cancel command, which clears the view pointer and deletes the
        // preview display. The code below therefore reads ui_state again and does not use `window`
        // any more.
        window->pump();
        // A request to close the preview display stops the run as Cancel does: the run's
        // resources are released by its own finishing call, not from here.
        if (ui_state.preview_display) {
            ui_state.preview_display->pumpEvents();
            // The request is acted on after pumpEvents has returned, because Cancel deletes the
            // display and must not do so inside one of its own methods.
            if (ui_state.preview_display->quitRequested()) progress_dialog_command(PROGRESS_ID_CANCEL);
        }
        if (preview_window && preview_window->pumpEvents()) {
            close_preview_window();
            progress_dialog_command(PROGRESS_ID_CANCEL);
        }
        if (toolkit_window) {
            // Needed even though ToolkitProgressView pumps too: the progress view may be a
            // supplied one that never reaches the module.
            ui_module()->pump();
            if (ui_module()->window_close_requested(toolkit_window)) {
                close_preview_window();
                progress_dialog_command(PROGRESS_ID_CANCEL);
            }
        }
        // A view that vanished while events were handled counts as a cancellation, whichever path
        // closed it.
        if (!ui_state.progress_dialog_window) ui_state.encoding_cancelled = true;
    }
    if (ui_state.encoding_cancelled) {
        progress_dialog("", percent, PROGRESS_DESTROY);
        return 1;
    }
    progress_dialog("", percent, PROGRESS_UPDATE);
    return 0;
}

// ---------------------------------------------------------------------------------------
// Preview window

extern "C" PELORIX_API int32_t qve_EncoderWindow(EncoderWindowParams* params) {
    try {
        if (params) {
            // The record is kept by address, not copied. It must outlive its use here, which
            // includes closing the window.
            ui_state.preview_params = params;
            // One zero is enough to replace both sizes: 640 x 0 becomes 352 x 288.
            if (params->width == 0 || params->height == 0) {
                params->width = 352;
                params->height = 288;
            }
        } else {
            ui_state.preview_params = nullptr;
        }
        EncoderWindowParams& p = params_in_use();
        p.window = nullptr;
        p.instance = module_instance;
        p.reserved = 0;
        p.className = kClassName;
        p.applicationTitle = kWindowTitle;
        p.windowTitle = kWindowTitle;
        show_preview_frame_hook = show_preview_frame;

        // Later calls refresh the record and the hook but create no second preview.
        if (!ui_state.preview_init_pending) {
            // A run that opens its window after an earlier Cancel starts again uncancelled,
            // with its progress shown.
            if (ui_state.encoding_cancelled) {
                ui_state.encoding_cancelled = false;
                progress_dialog("", 0, PROGRESS_CREATE);
            }
            return 1;
        }
        // Cleared before the creation is tried, so a failed attempt is not repeated by the next
        // call.
        ui_state.preview_init_pending = false;
        ui_state.encoding_cancelled = false;
        return create_preview_window(p) ? 1 : 0;
    } catch (...) {
        // The function has C linkage, so no exception may leave it; failures become 0.
        return 0;
    }
}

int32_t show_preview_frame(const ImageFormatInfo* format, int32_t, int16_t* Y, int16_t* U, int16_t* V) {
    if (ui_state.encoding_cancelled) return 1;
    ProgressView* dialog = ui_state.progress_dialog_window;
    // The picture's own size decides what is read; a picture of unknown size is not shown.
    const bool have_picture = format && format->width > 0 && format->height > 0 && Y && U && V;
    switch (ui_state.preview_mode) {
        case PELORIX_PREVIEW_NONE:
            if (dialog) dialog->set_display_video(false);
            break;
        case PELORIX_PREVIEW_RGB:
            if (dialog) dialog->set_display_video(true);
            // Each chroma sample covers 2 x 2 pixels, so a picture with an odd side is skipped and
            // the previous RGB picture stays.
            if (have_picture && format->width % 2 == 0 && format->height % 2 == 0) {
                try {
                    // Three bytes a pixel: 352 x 288 needs 304128. The vector keeps its storage
                    // between pictures of the same size.
                    ui_state.preview_rgb.resize(size_t(format->width) * size_t(format->height) * 3);
                    convertYUV420SEToRGB24(format->width, format->height, Y, U, V, ui_state.preview_rgb.data());
                    ui_state.preview_rgb_width = format->width;
                    ui_state.preview_rgb_height = format->height;
                } catch (const std::bad_alloc&) {
                    ui_state.preview_rgb.clear();
                }
            }
            break;
        case PELORIX_PREVIEW_VIDEO:
            if (dialog) dialog->set_display_video(true);
            if (PreviewDisplay* display = ui_state.preview_display; display && have_picture) {
                try {
                    uint8_t* buffer = nullptr;
                    display->lockBuffer(&buffer);
                    // A null buffer means the display draws nothing at the moment, for example
                    // while hidden. This picture is skipped and the display is kept for the next
                    // one.
                    if (buffer && display->frameSize > 0) {
                        // The target size is the display's and the source size the picture's, and
                        // the two may differ.
                        fill_iyuv(buffer, display->width, display->height, *format, Y, U, V);
                        display->showFrame();
                    }
                } catch (const std::exception& e) {
                    msg_info(kEncoderModuleTag, "Preview not available: %s", e.what());
                    // Dropping the display after a failure makes later pictures skip this branch,
                    // so the message appears once and the encoding goes on.
                    delete_preview_display();
                }
            }
            break;
        default:
            break;
    }
    return 0;
}

int32_t set_window_title(void* window, const char* format, ...) {
    char text[512];
    text[0] = '\0';
    int n = 0;
    if (format) {
        va_list args;
        va_start(args, format);
        n = std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
    }
    if (n < 0) return 0;
    // vsnprintf returns the length the full text would have had. A title of 600 characters is
    // stored as 511 plus the terminator, and 511 is returned.
    n = std::min<int>(n, int(sizeof text) - 1);
    // The handle is compared with the live windows and never dereferenced, so a stale or foreign
    // one changes no title.
    if (window && preview_window && window == preview_window.get()) preview_window->setTitle(text);
    if (window && toolkit_window && window == toolkit_window) ui_module()->window_set_title(toolkit_window, text);
    return n;
}

int32_t destroy_preview_window(void* window) {
    // The test of `window` comes first because toolkit_window is null when unused and would
    // otherwise match a null argument.
    if (window && ((preview_window && window == preview_window.get()) || window == toolkit_window))
        close_preview_window();
    return 0;
}

void preview_window_command(int32_t id) {
    if (id < 40001 || id > 40003) return;
    // The id minus 40000 is the factor, so 40002 doubles the client area. The range check above
    // limits it to 1, 2 or 3.
    if (preview_window) preview_window->scale(id - 40000);
    if (toolkit_window) ui_module()->window_scale(toolkit_window, id - 40000);
}

void* preview_window_handle() { return preview_window ? static_cast<void*>(preview_window.get()) : toolkit_window; }

void preview_window_client_size(int32_t* width, int32_t* height) {
    // Zeros are stored first so that the caller gets a defined size even when neither window
    // exists.
    if (width) *width = 0;
    if (height) *height = 0;
    if (preview_window) preview_window->clientSize(width, height);
    if (toolkit_window) ui_module()->window_client_size(toolkit_window, width, height);
}

int32_t load_common_controls() { return 0; }

void set_preview_display_factory(PreviewDisplayFactory factory) { display_factory = factory; }

void reset_ui_for_testing() {
    // The windows go before ui_state is overwritten: closing them reads preview_params to clear
    // the handle in the record, and the display pointer would be lost with the old state.
    close_preview_window();
    delete_preview_display();
    if (ui_state.progress_dialog_window) ui_state.progress_dialog_window->destroy();
    // Must follow the destroy() above, which still goes through the pointer to this object.
    progress_view.reset();
    // This also sets preview_init_pending again, so the next qve_EncoderWindow call creates its
    // windows anew.
    ui_state = UiState{};
    default_window_params = EncoderWindowParams{};
    display_factory = nullptr;
    // The hook is removed only if it is still this one, so another function installed meanwhile
    // stays in place.
    if (show_preview_frame_hook == show_preview_frame) show_preview_frame_hook = nullptr;
}
