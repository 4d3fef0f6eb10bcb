// Shared set-up of the configuration tests: a private settings store, an opened
// EncoderContext whose messages are captured, and small file helpers.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "config/encoder_context.h"
#include "records/sequence_records.h"
#include "foundation/memory.h"
#include "pelorix/encoder.h"
#include "pelorix/foundation.h"

namespace config_test {

struct Message {
    int level;
    std::string text;
    std::string tag;
};

inline std::vector<Message>& messages() {
    static std::vector<Message> m;
    return m;
}

inline int32_t capture_message(int32_t level, const char* text, const char* tag) {
    messages().push_back({level, text ? text : "", tag ? tag : ""});
    return 0;
}

inline bool has_message(const std::string& text, int level = -1) {
    for (const Message& m : messages())
        if (m.text == text && (level < 0 || m.level == level)) return true;
    return false;
}

inline bool has_message_containing(const std::string& part) {
    for (const Message& m : messages())
        if (m.text.find(part) != std::string::npos) return true;
    return false;
}

// A private, empty settings store per test program (set before anything reads it).
// Removed with its contents when the test program ends.
struct ScratchDir {
    std::filesystem::path path;
    ScratchDir() {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/pelorix_config_test_XXXXXX";
        if (char* d = mkdtemp(tmpl.data())) path = d;
        setenv("PELORIX_REGISTRY_DIR", (path / "registry").c_str(), 1);
        std::filesystem::create_directories(path / "registry");
    }
    ~ScratchDir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};

inline const std::filesystem::path& scratch_dir() {
    static ScratchDir dir;
    return dir.path;
}

inline void clear_registry() {
    std::filesystem::remove_all(scratch_dir() / "registry");
    std::filesystem::create_directories(scratch_dir() / "registry");
}

inline std::string write_file(const std::string& name, const std::string& contents) {
    std::filesystem::path p = scratch_dir() / name;
    std::ofstream(p, std::ios::binary) << contents;
    return p.string();
}

// Fixture: an EncoderContext opened with qve_EncoderInit, messages captured.
class ContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        scratch_dir();
        clear_registry();
        pelorix_SetAppKey("SOFTWARE\\Zentravoss\\Pelorix");
        std::memset(&ctx, 0, sizeof ctx);
        ASSERT_EQ(qve_EncoderInit(&ctx), 4651);
        ctx.messageCallback = &capture_message;
        messages().clear();
    }
    void TearDown() override {
        free_run_buffers(&ctx);
        checked_free(ctx.input_file_name);
        checked_free(ctx.output_file_name);
        ctx.input_file_name = ctx.output_file_name = nullptr;
        free_encoder_context(&ctx);
    }

    SequenceHeaderParams* sh() { return ctx.sequence->sequence_header; }
    SequenceExtensionParams* se() { return ctx.sequence->sequence_extension; }
    PictureCodingExtensionParams* pce() { return ctx.sequence->picture_coding_extension; }
    GopHeaderParams* gop() { return ctx.sequence->gop_header; }

    // A valid 4:2:0 input of the given size and rate.
    void set_input(int w, int h, int rate = 25000) {
        ctx.input_format.width = w;
        ctx.input_format.height = h;
        ctx.input_format.chroma_width = w / 2;
        ctx.input_format.chroma_height = h / 2;
        ctx.input_format.frame_rate = rate;
    }

    EncoderContext ctx;
};

// Memory callbacks that fail from request g_fail_at on (counting from 0; -1: never)
// and count the blocks still live.
inline int g_fail_at = -1;
inline int g_requests = 0;
inline long g_live = 0;
inline void* counting_alloc(void*, uint32_t size, int32_t) {
    if (g_fail_at >= 0 && g_requests++ >= g_fail_at) return nullptr;
    ++g_live;
    return std::malloc(size);
}
inline void counting_free(void*, void* block) {
    if (block) --g_live;
    std::free(block);
}

}  // namespace config_test
