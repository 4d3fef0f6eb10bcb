// Picture display of the preview: the abstract PreviewDisplay and SdlPreviewDisplay, which
// draws through SDL 2 loaded at run time (the library has no build-time SDL dependency).
// Failures raise std::runtime_error with the text kept in errorText.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// 'IYUV' etc. as a FourCC, first character in the low byte.
constexpr uint32_t make_fourcc(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 | uint32_t(uint8_t(d)) << 24;
}

class PreviewDisplay {
public:
    PreviewDisplay() = default;
    virtual ~PreviewDisplay() = default;
    PreviewDisplay(const PreviewDisplay&) = delete;
    PreviewDisplay& operator=(const PreviewDisplay&) = delete;

    // Checks and records the format ('IYUV', 'I420', 'YUY2', 'UYVY'). Returns false; raises
    // on failure.
    virtual bool open(uint32_t fourcc, float rate, int32_t width, int32_t height, bool software);
    // *out: the buffer to fill with the next picture, or null when nothing is drawn now
    // (the caller skips that picture). Returns true.
    virtual bool lockBuffer(uint8_t** out) = 0;
    // *out: the alpha plane (one byte a pixel) or null; true when there is none.
    virtual bool getAlphaBuffer(uint8_t** out);
    // Puts the filled picture on the screen.
    virtual void showFrame() = 0;
    // Redraws the whole screen.
    virtual void refresh() {}
    // Processes the display's pending window events. A request to close the display is
    // remembered (quitRequested), never acted on by ending the process.
    virtual void pumpEvents() {}
    virtual void setTitle(const char*) {}
    bool quitRequested() const { return quit_requested_; }

    bool software = false;
    uint32_t fourcc = 0;
    double bytesPerPixel = 0.0;
    float framesPerSecond = 0.0f;
    int32_t width = 0;
    int32_t height = 0;
    int32_t frameSize = 0;
    std::string errorText;

protected:
    [[noreturn]] void raise(std::string text);
    bool quit_requested_ = false;
};

struct SdlApi;

class SdlPreviewDisplay : public PreviewDisplay {
public:
    // Initialises SDL (video and timer); raises when SDL is missing or cannot start.
    SdlPreviewDisplay(bool fullScreen, const std::string* bitmapFile, bool handleEvents, const std::string* caption);
    ~SdlPreviewDisplay() override;

    bool open(uint32_t fourcc, float rate, int32_t width, int32_t height, bool software) override;
    bool lockBuffer(uint8_t** out) override;
    bool getAlphaBuffer(uint8_t** out) override;
    void showFrame() override;
    void refresh() override;
    void pumpEvents() override;
    void setTitle(const char* title) override;
    // Hides the window (a hidden or minimised window draws nothing).
    void hide();
    // True once a window exists.
    bool hasScreen() const { return screen_ != nullptr; }

private:
    void release_pictures();
    void present();

    const SdlApi* sdl_;
    void* screen_ = nullptr;    // the window
    void* renderer_ = nullptr;
    bool handleEvents_;
    void* overlay_ = nullptr;   // planar YUV texture (overlay mode)
    int32_t overlay_width_ = 0, overlay_height_ = 0;
    std::vector<uint8_t> frameBuffer_;  // the caller's picture, both modes
    std::vector<uint8_t> alphaPlane_;   // software mode
    std::vector<uint32_t> rgbPixels_;   // software mode: the converted picture
    void* rgbSurface_ = nullptr;        // software mode: 32-bit RGBA texture
    void* bitmapSurface_ = nullptr;     // software mode: the picture drawn under each frame
    int32_t bitmap_width_ = 0, bitmap_height_ = 0;
    std::string bitmapFile_;
    std::string caption_;
    bool fullScreen_;
};

// The top-level window of preview mode 3: a window of the picture size with a progress bar
// along its bottom edge. Escape, F12 or the close box ask it to close.
class SdlPreviewWindow {
public:
    // Raises std::runtime_error when SDL or the window is not available.
    SdlPreviewWindow(const char* title, int32_t width, int32_t height);
    ~SdlPreviewWindow();
    SdlPreviewWindow(const SdlPreviewWindow&) = delete;
    SdlPreviewWindow& operator=(const SdlPreviewWindow&) = delete;

    void setTitle(const char* title);
    const std::string& title() const { return title_; }
    // Client area of k times the picture size.
    void scale(int32_t k);
    void clientSize(int32_t* width, int32_t* height) const;
    // Bar position 0 to 100.
    void setProgress(int32_t percent);
    // Processes the window's pending events; true once a close was asked for.
    bool pumpEvents();
    bool closeRequested() const { return close_requested_; }

private:
    void draw();
    const SdlApi* sdl_;
    void* window_ = nullptr;
    void* renderer_ = nullptr;
    int32_t width_, height_;
    int32_t percent_ = 0;
    bool close_requested_ = false;
    std::string title_;
};

// Whether the SDL 2 library can be loaded in this process.
bool sdl_library_available();

// Planar 4:2:0 'IYUV' (Y width x height, then U and V of (width/2) x (height/2)) to 32-bit
// words R << 24 | G << 16 | B << 8 | A, BT.601 studio range, rows width x 4 bytes apart.
// A last odd row or column reuses the chroma of the one before.
void yuv420_to_rgb_bt601(uint32_t* destination, const uint8_t* source, const uint8_t* alpha, int32_t width,
                         int32_t height);
