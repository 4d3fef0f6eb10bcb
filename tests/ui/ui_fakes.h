// Stand-ins for the progress window and the video display, recording what the windows'
// code asks of them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/preview_display.h"
#include "ui/ui.h"

// Belongs to the test, which keeps it alive while a view writes to it. percents and texts grow
// together, so equal indexes belong to the same update.
struct ViewLog {
    int creates = 0, destroys = 0, pumps = 0;
    std::vector<int32_t> percents;
    std::vector<std::string> texts;
    int display_video = -1;  // -1 never set
    // Called within pump() after the count is raised, letting a test act in the middle of a
    // report; may be empty.
    std::function<void()> on_pump;
};

class FakeProgressView : public ProgressView {
public:
    explicit FakeProgressView(ViewLog* log, bool can_create = true) : log_(log), can_create_(can_create) {}
    bool create(const char*) override {
        // Counts attempts, so a create() that fails is counted too.
        ++log_->creates;
        return can_create_;
    }
    void update(int32_t percent, const char* text) override {
        log_->percents.push_back(percent);
        log_->texts.push_back(text);
    }
    void set_display_video(bool checked) override { log_->display_video = checked ? 1 : 0; }
    void pump() override {
        ++log_->pumps;
        if (log_->on_pump) log_->on_pump();
    }
    void destroy() override { ++log_->destroys; }

private:
    ViewLog* log_;
    bool can_create_;
};

// Must outlive the displays that point to it, since their destructor still writes here.
struct DisplayLog {
    int constructed = 0, destroyed = 0, shown = 0;
    // Makes lockBuffer give a null pointer while it still returns true.
    bool hand_out_null = false;
    bool quit = false;
    std::vector<uint8_t> last_frame;
};

class FakeDisplay : public PreviewDisplay {
public:
    explicit FakeDisplay(DisplayLog* log) : log_(log) { ++log_->constructed; }
    ~FakeDisplay() override { ++log_->destroyed; }
    bool open(uint32_t code, float rate, int32_t w, int32_t h, bool soft) override {
        // The base call comes first because the buffer is sized from the frameSize it leaves.
        // Bytes that no caller writes keep the value 0xEE.
        PreviewDisplay::open(code, rate, w, h, soft);
        buffer_.assign(size_t(frameSize), 0xEE);
        return false;
    }
    bool lockBuffer(uint8_t** out) override {
        *out = log_->hand_out_null ? nullptr : buffer_.data();
        return true;
    }
    void showFrame() override {
        ++log_->shown;
        // A copy, so the frame can still be checked after the display is deleted.
        log_->last_frame = buffer_;
    }
    void pumpEvents() override {
        // Only ever sets the request; clearing quit in the log does not take it back.
        if (log_->quit) quit_requested_ = true;
    }

private:
    DisplayLog* log_;
    std::vector<uint8_t> buffer_;
};
