// SDL 2 preview display. SDL is opened with dlopen at the first use, so the library runs
// (without a preview) where SDL is not installed.
#include "ui/preview_display.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace {

// The few SDL 2 definitions used here (stable ABI of SDL 2.0.x).
constexpr uint32_t kInitTimer = 0x00000001u;
constexpr uint32_t kInitVideo = 0x00000020u;
constexpr int kWindowPosUndefined = 0x1FFF0000;
constexpr uint32_t kWindowFullscreen = 0x00000001u;
constexpr uint32_t kWindowHidden = 0x00000008u;
constexpr uint32_t kWindowMinimized = 0x00000040u;
constexpr uint32_t kRendererSoftware = 0x00000001u;
constexpr uint32_t kPixelFormatRgba8888 = 0x16462004u;
// SDL names its YUV pixel formats by their FourCC code, so this constant and the caller's packed
// codes can go to CreateTexture unchanged.
constexpr uint32_t kPixelFormatIyuv = make_fourcc('I', 'Y', 'U', 'V');
constexpr int kTextureAccessStreaming = 1;
constexpr int kBlendModeBlend = 1;
constexpr uint32_t kEventQuit = 0x100;
constexpr uint32_t kEventWindow = 0x200;
constexpr uint8_t kWindowEventClose = 14;
constexpr uint32_t kEventKeyDown = 0x300;
constexpr int32_t kKeyEscape = 27;
// SDL forms the code of a key without a character from its scancode with bit 30 set: 0x45 is
// F12's. Escape has a character and keeps its ASCII value.
constexpr int32_t kKeyF12 = 0x40000045;

struct SdlRect {
    int x, y, w, h;
};
// Mirrors the memory layout of SDL's own event union. SDL writes a whole event through the pointer
// PollEvent gets, so the padding must keep the union at full size even though only a few members
// are read.
union SdlEvent {
    uint32_t type;
    struct {
        uint32_t type, timestamp, windowID;
        uint8_t event;
    } window;
    struct {
        uint32_t type, timestamp, windowID;
        uint8_t state, repeat, padding2, padding3;
        int32_t scancode, sym;
    } key;
    uint8_t padding[56];
};

}  // namespace

// Each signature must match SDL's C declaration exactly: the pointers are filled by name through
// dlsym, so the compiler cannot catch a mismatch. A new entry also needs its bind call in
// load_sdl, or it stays null.
struct SdlApi {
    int (*Init)(uint32_t);
    const char* (*GetError)();
    void* (*CreateWindow)(const char*, int, int, int, int, uint32_t);
    void (*DestroyWindow)(void*);
    void (*SetWindowTitle)(void*, const char*);
    uint32_t (*GetWindowFlags)(void*);
    void (*HideWindow)(void*);
    void* (*CreateRenderer)(void*, int, uint32_t);
    void (*DestroyRenderer)(void*);
    void* (*CreateTexture)(void*, uint32_t, int, int, int);
    void* (*CreateTextureFromSurface)(void*, void*);
    void (*DestroyTexture)(void*);
    int (*SetTextureBlendMode)(void*, int);
    int (*UpdateTexture)(void*, const SdlRect*, const void*, int);
    int (*UpdateYUVTexture)(void*, const SdlRect*, const uint8_t*, int, const uint8_t*, int, const uint8_t*, int);
    int (*SetRenderDrawColor)(void*, uint8_t, uint8_t, uint8_t, uint8_t);
    int (*RenderClear)(void*);
    int (*RenderCopy)(void*, void*, const SdlRect*, const SdlRect*);
    void (*RenderPresent)(void*);
    int (*PollEvent)(SdlEvent*);
    int (*PushEvent)(SdlEvent*);
    void* (*RWFromFile)(const char*, const char*);
    void* (*LoadBMP_RW)(void*, int);
    void (*FreeSurface)(void*);
    int (*QueryTexture)(void*, uint32_t*, int*, int*, int*);
    void (*SetWindowSize)(void*, int, int);
    void (*GetWindowSize)(void*, int*, int*);
    int (*RenderFillRect)(void*, const SdlRect*);
    uint32_t (*GetWindowID)(void*);
    void (*SetWindowMinimumSize)(void*, int, int);
};

namespace {

// Guards the one run of load_sdl, which fills the three variables below. They are not written
// again afterwards, so a failed load is final for the process.
std::once_flag sdl_once;
SdlApi sdl_table;
bool sdl_loaded = false;
std::string sdl_load_error;

// Looks up one symbol and stores it in the slot, whose own type supplies the cast. A false result
// ends the && chain in load_sdl, so the error text names the first missing symbol.
template <typename F>
bool bind(void* lib, F& slot, const char* name) {
    slot = reinterpret_cast<F>(dlsym(lib, name));
    if (!slot) sdl_load_error = std::string("missing ") + name;
    return slot != nullptr;
}

void load_sdl() {
    void* lib = dlopen("libSDL2-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* e = dlerror();
        sdl_load_error = e ? e : "libSDL2-2.0.so.0 could not be loaded";
        return;
    }
    SdlApi& t = sdl_table;
    bool ok = bind(lib, t.Init, "SDL_Init") && bind(lib, t.GetError, "SDL_GetError") &&
              bind(lib, t.CreateWindow, "SDL_CreateWindow") && bind(lib, t.DestroyWindow, "SDL_DestroyWindow") &&
              bind(lib, t.SetWindowTitle, "SDL_SetWindowTitle") &&
              bind(lib, t.GetWindowFlags, "SDL_GetWindowFlags") && bind(lib, t.HideWindow, "SDL_HideWindow") &&
              bind(lib, t.CreateRenderer, "SDL_CreateRenderer") &&
              bind(lib, t.DestroyRenderer, "SDL_DestroyRenderer") && bind(lib, t.CreateTexture, "SDL_CreateTexture") &&
              bind(lib, t.CreateTextureFromSurface, "SDL_CreateTextureFromSurface") &&
              bind(lib, t.DestroyTexture, "SDL_DestroyTexture") &&
              bind(lib, t.SetTextureBlendMode, "SDL_SetTextureBlendMode") &&
              bind(lib, t.UpdateTexture, "SDL_UpdateTexture") &&
              bind(lib, t.UpdateYUVTexture, "SDL_UpdateYUVTexture") &&
              bind(lib, t.SetRenderDrawColor, "SDL_SetRenderDrawColor") && bind(lib, t.RenderClear, "SDL_RenderClear") &&
              bind(lib, t.RenderCopy, "SDL_RenderCopy") && bind(lib, t.RenderPresent, "SDL_RenderPresent") &&
              bind(lib, t.PollEvent, "SDL_PollEvent") && bind(lib, t.PushEvent, "SDL_PushEvent") &&
              bind(lib, t.RWFromFile, "SDL_RWFromFile") && bind(lib, t.LoadBMP_RW, "SDL_LoadBMP_RW") &&
              bind(lib, t.FreeSurface, "SDL_FreeSurface") && bind(lib, t.QueryTexture, "SDL_QueryTexture") &&
              bind(lib, t.SetWindowSize, "SDL_SetWindowSize") && bind(lib, t.GetWindowSize, "SDL_GetWindowSize") &&
              bind(lib, t.RenderFillRect, "SDL_RenderFillRect") && bind(lib, t.GetWindowID, "SDL_GetWindowID") &&
              bind(lib, t.SetWindowMinimumSize, "SDL_SetWindowMinimumSize");
    // The library stays loaded for the life of the process: SDL is never shut down.
    sdl_loaded = ok;
}

// Gives null unless every symbol was found, so a caller holding the table need not check single
// entries.
const SdlApi* sdl_api() {
    std::call_once(sdl_once, load_sdl);
    return sdl_loaded ? &sdl_table : nullptr;
}

// Copies the message, because SDL keeps it in a buffer that a later SDL call may overwrite. A null
// table gives an empty text.
std::string sdl_error(const SdlApi* sdl) {
    const char* e = sdl ? sdl->GetError() : nullptr;
    return e ? e : "";
}

inline uint8_t clamp_channel(double v) {
    int32_t i = int32_t(v);  // toward zero, then clamped
    return uint8_t(std::clamp(i, 0, 255));
}

}  // namespace

bool sdl_library_available() { return sdl_api() != nullptr; }

// Keeps the message in the object as well as in the exception. It does not return, and callers
// rely on that: the code after a raise assumes the checked condition holds.
void PreviewDisplay::raise(std::string text) {
    errorText = std::move(text);
    throw std::runtime_error(errorText);
}

// Checks the format before storing anything, so an unsupported code leaves the earlier settings as
// they were. Failure is reported by exception; the false result means success.
bool PreviewDisplay::open(uint32_t code, float rate, int32_t w, int32_t h, bool soft) {
    if (code == make_fourcc('I', 'Y', 'U', 'V') || code == make_fourcc('I', '4', '2', '0')) {
        bytesPerPixel = 1.5;
    } else if (code == make_fourcc('Y', 'U', 'Y', '2') || code == make_fourcc('U', 'Y', 'V', 'Y')) {
        bytesPerPixel = 2.0;
    } else {
        char name[5];
        // Takes the lowest byte first, the order in which the characters of a FourCC are packed.
        for (int i = 0; i < 4; ++i) name[i] = char((code >> (8 * i)) & 0xFF);
        name[4] = 0;
        raise(std::string("Video with format '") + std::string(name, 4) + "' not supported.");
    }
    fourcc = code;
    framesPerSecond = rate;
    width = w;
    height = h;
    software = soft;
    // Negative or huge sizes give no frame (the display raises on it).
    double size = double(w) * double(h) * bytesPerPixel;
    // The product is formed in double so that large sizes cannot overflow an integer before the
    // range test. For 176 x 144 at 1.5 bytes the result is 38016; a fraction is cut off, so 5 x 3
    // gives 22.
    frameSize = (w > 0 && h > 0 && size < 2147483647.0) ? int32_t(size) : 0;
    return false;
}

// The result is inverted: true means there is no alpha plane, and the pointer is then null.
bool PreviewDisplay::getAlphaBuffer(uint8_t** out) {
    if (out) *out = nullptr;
    return true;
}

SdlPreviewDisplay::SdlPreviewDisplay(bool fullScreen, const std::string* bitmapFile, bool handleEvents,
                                     const std::string* caption)
    : sdl_(sdl_api()), handleEvents_(handleEvents), fullScreen_(fullScreen) {
    // Only the name is copied here; the file is read in open, and only in software mode.
    if (bitmapFile) bitmapFile_ = *bitmapFile;
    static const char kInstall[] = "Did you install SDL (version 2.0 or better) from https://www.libsdl.org/?";
    if (!sdl_) raise("Couldn't initialize video display: " + sdl_load_error + "\n\n" + kInstall);
    // SDL counts the initialisations of each subsystem, so calling this for every display object
    // is allowed.
    if (sdl_->Init(kInitTimer | kInitVideo) < 0)
        raise("Couldn't initialize video display: " + sdl_error(sdl_) + "\n\n" + kInstall);
    if (caption && !caption->empty()) caption_ = *caption;
}

// Textures belong to the renderer and the renderer draws to the window, so they are destroyed in
// that order.
SdlPreviewDisplay::~SdlPreviewDisplay() {
    release_pictures();
    if (renderer_) sdl_->DestroyRenderer(renderer_);
    if (screen_) sdl_->DestroyWindow(screen_);
}

// Resets the pointers and empties the buffers, so that a second call does nothing and an open that
// fails later leaves no stale picture: lockBuffer then gives null and showFrame returns early.
// Pointers handed out earlier by lockBuffer or getAlphaBuffer are invalid afterwards.
void SdlPreviewDisplay::release_pictures() {
    if (bitmapSurface_) sdl_->DestroyTexture(bitmapSurface_);
    if (rgbSurface_) sdl_->DestroyTexture(rgbSurface_);
    if (overlay_) sdl_->DestroyTexture(overlay_);
    bitmapSurface_ = rgbSurface_ = overlay_ = nullptr;
    frameBuffer_.clear();
    frameBuffer_.shrink_to_fit();
    alphaPlane_.clear();
    alphaPlane_.shrink_to_fit();
    rgbPixels_.clear();
    rgbPixels_.shrink_to_fit();
}

// The base class validates the format first, so an unsupported one raises while the pictures of
// the previous open are still intact. After that come the window and renderer, then either a YUV
// texture, or an RGB texture with an alpha plane for software mode.
bool SdlPreviewDisplay::open(uint32_t code, float rate, int32_t w, int32_t h, bool soft) {
    PreviewDisplay::open(code, rate, w, h, soft);
    // A second open keeps the window and replaces the pictures of the first.
    release_pictures();
    if (software && frameSize <= 0) raise("Could not initialize buffer memory!");
    if (!screen_) {
        if (w <= 0 || h <= 0) raise("Couldn't set video mode: invalid size " + std::to_string(w) + "x" + std::to_string(h));
        screen_ = sdl_->CreateWindow(caption_.c_str(), kWindowPosUndefined, kWindowPosUndefined, w, h,
                                     fullScreen_ ? kWindowFullscreen : 0u);
        if (!screen_) raise("Couldn't set video mode: " + sdl_error(sdl_));
        renderer_ = sdl_->CreateRenderer(screen_, -1, 0);
        // The first attempt lets SDL choose a driver; the software renderer is the fallback where
        // that fails.
        if (!renderer_) renderer_ = sdl_->CreateRenderer(screen_, -1, kRendererSoftware);
        if (!renderer_) {
            // The text is fetched before the window is destroyed, since that call could change
            // SDL's last error. Clearing screen_ keeps the destructor from destroying the window
            // twice and lets a later open try again.
            std::string text = "Couldn't set video mode: " + sdl_error(sdl_);
            sdl_->DestroyWindow(screen_);
            screen_ = nullptr;
            raise(text);
        }
    }
    if (!software) {
        // The caller's picture is staged in our own buffer and handed to SDL plane by plane
        // with each plane's pitch, so no layout of SDL's memory is assumed.
        const bool planar = bytesPerPixel < 2.0;
        // Two neighbouring pixels share their chroma, so the texture width is rounded down to
        // even; planar formats also share it between two rows. A 177 x 145 picture gives a 176 x
        // 144 planar texture, or 176 x 145 when packed. A width of 1 becomes 0 and is refused
        // below.
        overlay_width_ = w & ~1;
        overlay_height_ = planar ? h & ~1 : h;
        if (frameSize <= 0 || overlay_width_ == 0 || overlay_height_ == 0)
            raise("Couldn't initialize YUV video memory: invalid size " + std::to_string(w) + "x" + std::to_string(h));
        // 'IYUV' and 'I420' are two names for the same plane order, so one SDL format serves both.
        overlay_ = sdl_->CreateTexture(renderer_, planar ? kPixelFormatIyuv : fourcc, kTextureAccessStreaming, overlay_width_,
                                       overlay_height_);
        if (!overlay_) raise("Couldn't initialize YUV video memory: " + sdl_error(sdl_));
        // An allocation failure is turned into a raise, so that errorText is set as for other
        // errors. The texture already created stays in overlay_ and is freed by release_pictures.
        try {
            frameBuffer_.assign(size_t(frameSize), 0);
        } catch (const std::bad_alloc&) {
            raise("Couldn't initialize YUV video memory: out of memory");
        }
        return false;
    }
    try {
        frameBuffer_.assign(size_t(frameSize), 0);
        alphaPlane_.assign(size_t(w) * size_t(h), 0xFF);  // opaque until the caller writes alpha
        rgbPixels_.assign(size_t(w) * size_t(h), 0);
    } catch (const std::bad_alloc&) {
        raise("Could not initialize buffer memory!");
    }
    // The background picture is optional: if a step here fails, bitmapSurface_ stays null and the
    // video is shown over black.
    if (!bitmapFile_.empty()) {
        if (void* rw = sdl_->RWFromFile(bitmapFile_.c_str(), "rb")) {
            // The 1 makes SDL close the file stream itself, also when loading fails, so rw must
            // not be used or closed after this call.
            if (void* bmp = sdl_->LoadBMP_RW(rw, 1)) {
                // The texture holds its own copy of the pixels, so the surface can be freed at
                // once.
                bitmapSurface_ = sdl_->CreateTextureFromSurface(renderer_, bmp);
                sdl_->FreeSurface(bmp);
                if (bitmapSurface_) sdl_->QueryTexture(bitmapSurface_, nullptr, nullptr, &bitmap_width_, &bitmap_height_);
            }
        }
    }
    // This format keeps red in the top byte and alpha in the lowest of a 32-bit value, just as
    // yuv420_to_rgb_bt601 packs it; the two must change together.
    rgbSurface_ = sdl_->CreateTexture(renderer_, kPixelFormatRgba8888, kTextureAccessStreaming, w, h);
    if (!rgbSurface_) raise("Couldn't initialize video memory: " + sdl_error(sdl_));
    // Without blending the alpha plane would have no effect and the background bitmap would be
    // covered.
    sdl_->SetTextureBlendMode(rgbSurface_, kBlendModeBlend);
    return false;
}

// Empties the event queue and keeps only the wish to close, in quit_requested_. A window's close
// event is checked as well as the quit event, because SDL sends the latter only when the last
// window is closed.
void SdlPreviewDisplay::pumpEvents() {
    SdlEvent event;
    bool quit_seen = false;
    while (sdl_->PollEvent(&event)) {
        if (event.type == kEventQuit) {
            quit_seen = true;
            quit_requested_ = true;
        } else if (event.type == kEventWindow && event.window.event == kWindowEventClose) {
            quit_requested_ = true;
        }
    }
    // The quit request also belongs to a host that runs its own SDL loop: hand it back.
    if (quit_seen) {
        // The event is pushed after the loop, since a push inside it would be polled again without
        // end. Clearing removes what the last polled event left in the union.
        std::memset(&event, 0, sizeof event);
        event.type = kEventQuit;
        sdl_->PushEvent(&event);
    }
}

// Gives the caller the staging buffer to fill with one picture before showFrame. The result is
// true in every case; a null pointer in out is the sign to skip the picture, as when the window is
// hidden or minimised.
bool SdlPreviewDisplay::lockBuffer(uint8_t** out) {
    if (!out) return true;
    *out = nullptr;
    // Done before the flags are read, so that a minimise or restore still waiting in the queue
    // counts for this picture.
    if (handleEvents_) pumpEvents();
    if (!screen_ || (sdl_->GetWindowFlags(screen_) & (kWindowHidden | kWindowMinimized))) return true;
    if (frameBuffer_.empty()) return true;
    *out = frameBuffer_.data();
    return true;
}

// One byte per pixel, width x height in all, and only in software mode. As in the base class, true
// means that no plane exists.
bool SdlPreviewDisplay::getAlphaBuffer(uint8_t** out) {
    uint8_t* plane = (software && !alphaPlane_.empty()) ? alphaPlane_.data() : nullptr;
    if (out) *out = plane;
    return plane == nullptr;
}

// Redraws everything each time, because SDL does not keep the back buffer's content after
// RenderPresent. The order matters: the bitmap goes first so that the video blends over it.
void SdlPreviewDisplay::present() {
    sdl_->SetRenderDrawColor(renderer_, 0, 0, 0, 255);
    sdl_->RenderClear(renderer_);
    if (software) {
        if (bitmapSurface_) {
            SdlRect at{0, 0, bitmap_width_, bitmap_height_};
            sdl_->RenderCopy(renderer_, bitmapSurface_, nullptr, &at);
        }
        SdlRect rect{0, 0, width, height};
        if (rgbSurface_) sdl_->RenderCopy(renderer_, rgbSurface_, nullptr, &rect);
    } else if (overlay_) {
        // The target is the full picture size, so a texture rounded down to even is stretched over
        // the odd column or row.
        SdlRect rect{0, 0, width, height};
        sdl_->RenderCopy(renderer_, overlay_, nullptr, &rect);
    }
    sdl_->RenderPresent(renderer_);
}

void SdlPreviewDisplay::showFrame() {
    if (!screen_ || frameBuffer_.empty()) return;
    if (software) {
        if (!rgbSurface_) return;
        // The alpha plane is read anew for each picture, so the caller may change it between two
        // calls of showFrame.
        yuv420_to_rgb_bt601(rgbPixels_.data(), frameBuffer_.data(), alphaPlane_.data(), width, height);
        sdl_->UpdateTexture(rgbSurface_, nullptr, rgbPixels_.data(), width * 4);
    } else {
        if (!overlay_) return;
        // The rectangle has the texture's even size while the pitches below follow the source
        // width, so an odd last column is skipped and the rows stay aligned.
        SdlRect rect{0, 0, overlay_width_, overlay_height_};
        const uint8_t* y = frameBuffer_.data();
        if (bytesPerPixel >= 2.0) {
            sdl_->UpdateTexture(overlay_, &rect, y, width * 2);
        } else {
            // 'IYUV' layout: Y, then U and V of n/4 bytes each directly after each other.
            const size_t n = size_t(width) * size_t(height);
            const uint8_t* u = y + n;
            const uint8_t* v = u + n / 4;
            sdl_->UpdateYUVTexture(overlay_, &rect, y, width, u, width / 2, v, width / 2);
        }
    }
    present();
}

// Shows the textures as last uploaded; changes in the staging buffer appear only after showFrame.
void SdlPreviewDisplay::refresh() {
    if (screen_) present();
}

// Before the window exists the title is only stored, and open creates the window with it.
void SdlPreviewDisplay::setTitle(const char* title) {
    caption_ = title ? title : "";
    if (screen_) sdl_->SetWindowTitle(screen_, caption_.c_str());
}

// Once hidden, the window makes lockBuffer give null, so no further pictures are requested from
// the caller.
void SdlPreviewDisplay::hide() {
    if (screen_) sdl_->HideWindow(screen_);
}

// Either ends with a window and a renderer or throws, which is why the other methods use both
// without a check.
SdlPreviewWindow::SdlPreviewWindow(const char* title, int32_t width, int32_t height)
    : sdl_(sdl_api()), width_(width), height_(height), title_(title ? title : "") {
    if (!sdl_) throw std::runtime_error("Couldn't initialize video display: " + sdl_load_error);
    if (sdl_->Init(kInitTimer | kInitVideo) < 0)
        throw std::runtime_error("Couldn't initialize video display: " + sdl_error(sdl_));
    if (width <= 0 || height <= 0) throw std::runtime_error("Couldn't set video mode: invalid size");
    window_ = sdl_->CreateWindow(title_.c_str(), kWindowPosUndefined, kWindowPosUndefined, width, height, 0u);
    if (!window_) throw std::runtime_error("Couldn't set video mode: " + sdl_error(sdl_));
    renderer_ = sdl_->CreateRenderer(window_, -1, 0);
    if (!renderer_) renderer_ = sdl_->CreateRenderer(window_, -1, kRendererSoftware);
    if (!renderer_) {
        std::string text = "Couldn't set video mode: " + sdl_error(sdl_);
        // The destructor does not run when a constructor throws, so the window must be destroyed
        // by hand here.
        sdl_->DestroyWindow(window_);
        throw std::runtime_error(text);
    }
    sdl_->SetWindowMinimumSize(window_, width, height);  // never smaller than the picture
    draw();
}

SdlPreviewWindow::~SdlPreviewWindow() {
    if (renderer_) sdl_->DestroyRenderer(renderer_);
    if (window_) sdl_->DestroyWindow(window_);
}

void SdlPreviewWindow::setTitle(const char* title) {
    title_ = title ? title : "";
    sdl_->SetWindowTitle(window_, title_.c_str());
}

// Multiplies the size given at construction, not the current one, so repeated calls do not add up:
// 352 x 288 with k = 2 is 704 x 576 each time. Other factors than 1 to 3 are ignored. The redraw
// fits the bar to the new size.
void SdlPreviewWindow::scale(int32_t k) {
    if (k < 1 || k > 3) return;
    sdl_->SetWindowSize(window_, width_ * k, height_ * k);
    draw();
}

// Asks SDL for the current size; either pointer may be null if that value is not wanted.
void SdlPreviewWindow::clientSize(int32_t* width, int32_t* height) const {
    int w = 0, h = 0;
    sdl_->GetWindowSize(window_, &w, &h);
    if (width) *width = w;
    if (height) *height = h;
}

void SdlPreviewWindow::setProgress(int32_t percent) {
    percent_ = std::clamp(percent, 0, 100);
    draw();
}

// Paints the whole window: black, with a progress bar up to 16 pixels high along the bottom edge.
void SdlPreviewWindow::draw() {
    int w = 0, h = 0;
    sdl_->GetWindowSize(window_, &w, &h);
    const int bar = std::min(h, 16);
    sdl_->SetRenderDrawColor(renderer_, 0, 0, 0, 255);
    sdl_->RenderClear(renderer_);
    sdl_->SetRenderDrawColor(renderer_, 0, 120, 215, 255);
    // Multiplying before dividing keeps the precision in integers: a width of 352 at 33 percent
    // gives 116 pixels, whereas 33 / 100 alone would be 0.
    SdlRect filled{0, h - bar, w * percent_ / 100, bar};
    sdl_->RenderFillRect(renderer_, &filled);
    sdl_->RenderPresent(renderer_);
}

// Empties the queue and reacts to a quit, or to the close box, Escape or F12 of this window. Other
// events are dropped. The request is remembered, so later calls go on returning true.
bool SdlPreviewWindow::pumpEvents() {
    const uint32_t id = sdl_->GetWindowID(window_);
    SdlEvent event;
    bool quit_seen = false;
    while (sdl_->PollEvent(&event)) {
        if (event.type == kEventQuit) {
            quit_seen = true;
            close_requested_ = true;
        } else if (event.type == kEventWindow && event.window.windowID == id &&
                   event.window.event == kWindowEventClose) {
            close_requested_ = true;
        } else if (event.type == kEventKeyDown && event.key.windowID == id &&
                   (event.key.sym == kKeyEscape || event.key.sym == kKeyF12)) {
            close_requested_ = true;
        }
    }
    if (quit_seen) {
        std::memset(&event, 0, sizeof event);
        event.type = kEventQuit;
        sdl_->PushEvent(&event);
    }
    return close_requested_;
}

// Converts planar 4:2:0 to packed RGBA, one 32-bit value per pixel. The source must hold width x
// height luma bytes, then the U and V planes of (width / 2) x (height / 2) bytes each. A null
// alpha makes the picture opaque; a missing buffer or an empty size leaves the destination
// untouched.
void yuv420_to_rgb_bt601(uint32_t* destination, const uint8_t* source, const uint8_t* alpha, int32_t width,
                         int32_t height) {
    if (!destination || !source || width <= 0 || height <= 0) return;
    const int32_t cw = width / 2, ch = height / 2;
    const uint8_t* Yp = source;
    const uint8_t* Up = Yp + size_t(width) * size_t(height);
    const uint8_t* Vp = Up + size_t(cw) * size_t(ch);
    for (int32_t y = 0; y < height; ++y) {
        const int32_t cy = std::min(y / 2, ch - 1);
        for (int32_t x = 0; x < width; ++x) {
            // With an odd width the last column has no chroma sample of its own and takes its
            // neighbour's: for width 5, cw is 2, and x = 4 would give index 2 but is held at 1.
            // Rows are treated the same way above.
            const int32_t cx = std::min(x / 2, cw - 1);
            const size_t i = size_t(y) * size_t(width) + size_t(x);
            const double yy = double(Yp[i]) - 16.0;
            double uu = 0.0, vv = 0.0;
            // A picture one pixel wide or high has no chroma samples at all; uu and vv stay 0 and
            // the result is grey.
            if (cw > 0 && ch > 0) {
                const size_t c = size_t(cy) * size_t(cw) + size_t(cx);
                uu = double(Up[c]) - 128.0;
                vv = double(Vp[c]) - 128.0;
            }
            // Luma runs from 16 to 235 and chroma is centred on 128. For Y 81, U 90, V 240, yy is
            // 65, uu is -38 and vv is 112: red is 254.4 and becomes 254, while green at -0.5 and
            // blue at -1.0 end at 0.
            const uint8_t r = clamp_channel(1.164 * yy + 1.596 * vv);
            const uint8_t g = clamp_channel(1.164 * yy - 0.813 * vv - 0.391 * uu);
            const uint8_t b = clamp_channel(1.164 * yy + 2.018 * uu);
            const uint8_t a = alpha ? alpha[i] : 0xFF;
            // The casts come before the shifts, because a uint8_t would be promoted to signed int
            // and a red of 128 or more would reach the sign bit.
            destination[i] = uint32_t(r) << 24 | uint32_t(g) << 16 | uint32_t(b) << 8 | a;
        }
    }
}
