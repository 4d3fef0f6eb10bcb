// Helpers of the file-input tests: a private temporary directory, captured messages,
// y4m files written on the fly and small test plug-ins compiled at test time.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/messages.h"

namespace plugin_test {

// A fresh directory under $TMPDIR (else /tmp), removed with everything in it.
class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string templ = std::string(base && *base ? base : "/tmp") + "/pelorix-plugins-XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data())) path_ = buf.data();
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Collects every message (tag, level and text) while it exists.
class MessageCapture {
public:
    struct Message {
        std::string tag;
        int level;
        std::string text;
    };
    MessageCapture() {
        messages().clear();
        previous_ = set_message_handler(&MessageCapture::handler);
    }
    ~MessageCapture() { set_message_handler(previous_); }
    static std::vector<Message>& messages() {
        static std::vector<Message> list;
        return list;
    }
    bool has(const std::string& text, int level = -1) const {
        for (const Message& m : messages())
            if (m.text.find(text) != std::string::npos && (level < 0 || m.level == level)) return true;
        return false;
    }
    size_t count(const std::string& text) const {
        size_t n = 0;
        for (const Message& m : messages())
            if (m.text.find(text) != std::string::npos) ++n;
        return n;
    }
    std::string dump() const {
        std::string s;
        for (const Message& m : messages()) s += "[" + m.tag + "/" + std::to_string(m.level) + "] " + m.text + "\n";
        return s;
    }

private:
    static void handler(const char* tag, int32_t level, const char* format, va_list args) {
        char text[1024];
        std::vsnprintf(text, sizeof text, format, args);
        messages().push_back({tag ? tag : "", level, text});
    }
    MessageHandler previous_;
};

// Directory of the shipped plug-in in the build tree.
inline std::string shipped_plugin_dir() { return std::string(PELORIX_BINARY_DIR) + "/tools"; }
inline std::string shipped_plugin_path() { return shipped_plugin_dir() + "/SEplugin_y4m.so"; }

// Compiles a C++ source into a shared object; false (with the compiler's output in
// `log`) when that fails.
inline bool compile_plugin(const std::string& source_path, const std::string& output, const std::string& defines,
                           std::string* log) {
    const std::string out_log = output + ".log";
    const std::string cmd = "c++ -std=c++17 -shared -fPIC -O0 -I'" PELORIX_SOURCE_DIR "/include' " + defines + " '" +
                            source_path + "' -o '" + output + "' > '" + out_log + "' 2>&1";
    const int rc = std::system(cmd.c_str());
    std::ifstream in(out_log);
    if (log) log->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::remove(out_log.c_str());
    return rc == 0;
}

// A YUV4MPEG2 file: header tokens after the signature, then `frames` frames whose
// samples follow sample_value().
struct Y4mSpec {
    int width = 16, height = 16;
    int chroma = 420;  // 420 or 422
    std::string extra = "F25:1 Ip A1:1";
    int frames = 3;
};

inline int chroma_w(const Y4mSpec& s) { return (s.width + 1) / 2; }
inline int chroma_h(const Y4mSpec& s) { return s.chroma == 422 ? s.height : (s.height + 1) / 2; }

// Sample i of plane p (0 Y, 1 U, 2 V) of frame f (from 0): distinct per frame and plane.
inline uint8_t sample_value(int f, int p, size_t i) { return static_cast<uint8_t>(i * 7 + f * 31 + p * 85 + (i >> 8)); }

inline std::string y4m_frame_planes(const Y4mSpec& s, int f) {
    std::string out;
    const size_t sizes[3] = {size_t(s.width) * s.height, size_t(chroma_w(s)) * chroma_h(s),
                             size_t(chroma_w(s)) * chroma_h(s)};
    for (int p = 0; p < 3; ++p)
        for (size_t i = 0; i < sizes[p]; ++i) out.push_back(static_cast<char>(sample_value(f, p, i)));
    return out;
}

inline std::string y4m_bytes(const Y4mSpec& s) {
    std::string out = "YUV4MPEG2 W" + std::to_string(s.width) + " H" + std::to_string(s.height);
    if (!s.extra.empty()) out += " " + s.extra;
    if (s.chroma == 422) out += " C422";
    out += "\n";
    for (int f = 0; f < s.frames; ++f) out += "FRAME\n" + y4m_frame_planes(s, f);
    return out;
}

}  // namespace plugin_test
