// Helpers of the stream-analysis tests: a bit writer for hand-made headers, files in a
// private directory, and streams made by ffmpeg.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/analysis_log.h"
#include "foundation/messages.h"
#include "support/decoders.h"

namespace analysis_test {

// Big-endian bit writer over bytes.
class Bits {
public:
    Bits &put(uint32_t value, int n) {
        for (int i = n - 1; i >= 0; --i) {
            if (fill_ == 0) bytes_.push_back(0);
            if ((value >> i) & 1u) bytes_.back() |= uint8_t(0x80u >> fill_);
            fill_ = (fill_ + 1) % 8;
        }
        return *this;
    }
    Bits &code(uint32_t start_code) { return align().put(start_code, 32); }
    Bits &bytes(std::initializer_list<uint8_t> b) {
        align();
        for (uint8_t x : b) bytes_.push_back(x);
        return *this;
    }
    Bits &align() {
        fill_ = 0;
        return *this;
    }
    const std::vector<uint8_t> &data() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
    int fill_ = 0;
};

// MPEG-2 pack header after its start code: '01', clock reference (marker bits 1),
// program_mux_rate, marker bits and reserved bits, stuffing length and stuffing bytes.
inline void put_mpeg2_pack(Bits &b, uint32_t mux_rate, int stuffing, uint64_t scr_base = 0, uint32_t scr_ext = 0) {
    b.code(0x1BA).put(1, 2).put(uint32_t(scr_base >> 30) & 7, 3).put(1, 1);
    b.put(uint32_t(scr_base >> 15) & 0x7FFF, 15).put(1, 1).put(uint32_t(scr_base) & 0x7FFF, 15).put(1, 1);
    b.put(scr_ext, 9).put(1, 1).put(mux_rate, 22).put(3, 2).put(0x1F, 5).put(uint32_t(stuffing), 3);
    for (int i = 0; i < stuffing; ++i) b.put(0xFF, 8);
}

// MPEG-1 pack header: '0010', clock reference, mux_rate between marker bits.
inline void put_mpeg1_pack(Bits &b, uint32_t mux_rate, uint64_t scr = 0) {
    b.code(0x1BA).put(2, 4).put(uint32_t(scr >> 30) & 7, 3).put(1, 1);
    b.put(uint32_t(scr >> 15) & 0x7FFF, 15).put(1, 1).put(uint32_t(scr) & 0x7FFF, 15).put(1, 1);
    b.put(1, 1).put(mux_rate, 22).put(1, 1);
}

struct StreamEntry {
    uint32_t stream_id;
    uint32_t scale;
    uint32_t size;
};

struct SysFields {
    uint32_t rate_bound = 0;
    uint32_t audio_bound = 0, fixed = 0, csps = 0, audio_lock = 0, video_lock = 0;
    uint32_t video_bound = 0, packet_rate = 0;
};

// System header; header_length from the entries unless given.
inline void put_system_header(Bits &b, const SysFields &f, const std::vector<StreamEntry> &entries,
                              int header_length = -1) {
    if (header_length < 0) header_length = 6 + 3 * int(entries.size());
    b.code(0x1BB).put(uint32_t(header_length), 16).put(1, 1).put(f.rate_bound, 22).put(1, 1);
    b.put(f.audio_bound, 6).put(f.fixed, 1).put(f.csps, 1).put(f.audio_lock, 1).put(f.video_lock, 1);
    b.put(1, 1).put(f.video_bound, 5).put(f.packet_rate, 1).put(0x7F, 7);
    for (const auto &e : entries) b.put(e.stream_id, 8).put(3, 2).put(e.scale, 1).put(e.size, 13);
}

struct SeqFields {
    uint32_t width = 352, height = 288, aspect = 2, frame_rate_code = 3, bit_rate_value = 10000;
    uint32_t marker = 1, vbv = 112, constrained = 0;
    const std::vector<uint8_t> *intra = nullptr;      // 64 values in transmission order
    const std::vector<uint8_t> *non_intra = nullptr;
};

inline void put_sequence_header(Bits &b, const SeqFields &s) {
    b.code(0x1B3).put(s.width, 12).put(s.height, 12).put(s.aspect, 4).put(s.frame_rate_code, 4);
    b.put(s.bit_rate_value, 18).put(s.marker, 1).put(s.vbv, 10).put(s.constrained, 1);
    b.put(s.intra ? 1 : 0, 1);
    if (s.intra) for (uint8_t v : *s.intra) b.put(v, 8);
    b.put(s.non_intra ? 1 : 0, 1);
    if (s.non_intra) for (uint8_t v : *s.non_intra) b.put(v, 8);
}

struct ExtFields {
    uint32_t id = 1, profile_level = 0x48, progressive = 1, chroma = 1, hext = 0, vext = 0;
    uint32_t brext = 0, marker = 1, vbvext = 0, low_delay = 0, fr_n = 0, fr_d = 0;
};

inline void put_sequence_extension(Bits &b, const ExtFields &e) {
    b.code(0x1B5).put(e.id, 4).put(e.profile_level, 8).put(e.progressive, 1).put(e.chroma, 2);
    b.put(e.hext, 2).put(e.vext, 2).put(e.brext, 12).put(e.marker, 1).put(e.vbvext, 8);
    b.put(e.low_delay, 1).put(e.fr_n, 2).put(e.fr_d, 5);
}

// Collects the messages sent to the library's message handler while alive.
class MessageCapture {
public:
    struct Message {
        std::string tag;
        int32_t level;
        std::string text;
    };
    MessageCapture() { previous_ = set_message_handler(&MessageCapture::handler); current() = this; }
    ~MessageCapture() { set_message_handler(previous_); current() = nullptr; }
    const std::vector<Message> &messages() const { return messages_; }
    int count(const std::string &text) const {
        int n = 0;
        for (const auto &m : messages_) n += m.text == text;
        return n;
    }

private:
    static MessageCapture *&current() {
        static MessageCapture *c = nullptr;
        return c;
    }
    static void handler(const char *tag, int32_t level, const char *format, va_list args) {
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        if (current()) current()->messages_.push_back({tag ? tag : "", level, text});
    }
    MessageHandler previous_;
    std::vector<Message> messages_;
};

// The lines written to the stream-analysis log at a level while alive.
class AnalysisLogCapture {
public:
    explicit AnalysisLogCapture(int32_t level) {
        reset_analysis_log_for_testing();
        file_ = std::tmpfile();
        set_log_file(file_);
        zent_SetLogLevel(level);
    }
    ~AnalysisLogCapture() {
        zent_SetLogLevel(0);
        reset_analysis_log_for_testing();
        if (file_) std::fclose(file_);
    }
    std::string text() {
        std::fflush(file_);
        std::rewind(file_);
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
        std::fseek(file_, 0, SEEK_END);
        return out;
    }

private:
    FILE *file_ = nullptr;
};

inline int occurrences(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// Files of one test in a private directory.
class Files {
public:
    std::string write(const std::string &name, const std::vector<uint8_t> &bytes) {
        std::string path = dir_.path() + "/" + name;
        EXPECT_TRUE(pelorix_test::write_file(path, bytes)) << path;
        return path;
    }
    std::string path(const std::string &name) const { return dir_.path() + "/" + name; }

private:
    pelorix_test::TempDir dir_;
};

// Streams made once per test program with ffmpeg.
struct FfmpegStreams {
    bool available = false;
    std::string m1v;       // MPEG-1 video 352x288, 25 Hz, 1,151,200 bit/s
    std::string m2v;       // MPEG-2 video 352x288, 25 Hz, 4,000,000 bit/s, 4:2:0 progressive, 4:3
    std::string m2v_422;   // MPEG-2 video 720x576, 25 Hz, 6,000,000 bit/s, 4:2:2 interlaced, 16:9
    std::string vob;       // program stream: MPEG-2 video 720x576 + MPEG audio layer II 48 kHz
    std::string mpg;       // MPEG-1 system stream: MPEG-1 video 352x288 + layer II 44.1 kHz
};

// Makes the streams once per process (kept in a private directory until exit).
inline const FfmpegStreams &ffmpeg_streams() {
    static pelorix_test::TempDir dir;
    static const FfmpegStreams streams = [] {
        FfmpegStreams s;
        if (!pelorix_test::have_program("ffmpeg")) return s;
        const std::string d = dir.path() + "/";
        s.m1v = d + "a.m1v";
        s.m2v = d + "a.m2v";
        s.m2v_422 = d + "b.m2v";
        s.vob = d + "c.vob";
        s.mpg = d + "d.mpg";
        const std::vector<std::string> base = {"ffmpeg", "-v", "error", "-nostdin", "-y"};
        const std::vector<std::vector<std::string>> commands = {
            {"-f", "lavfi", "-i", "testsrc=size=352x288:rate=25", "-frames:v", "10", "-c:v", "mpeg1video",
             "-b:v", "1151200", "-maxrate", "1151200", "-bufsize", "327680", "-f", "mpeg1video", s.m1v},
            {"-f", "lavfi", "-i", "testsrc=size=352x288:rate=25", "-frames:v", "10", "-c:v", "mpeg2video",
             "-b:v", "4M", "-maxrate", "4M", "-bufsize", "1835008", "-aspect", "4:3", "-f", "mpeg2video", s.m2v},
            {"-f", "lavfi", "-i", "testsrc=size=720x576:rate=25", "-frames:v", "6", "-c:v", "mpeg2video",
             "-pix_fmt", "yuv422p", "-flags", "+ildct+ilme", "-b:v", "6M", "-maxrate", "6M", "-bufsize",
             "1835008", "-aspect", "16:9", "-f", "mpeg2video", s.m2v_422},
            {"-f", "lavfi", "-i", "testsrc=size=720x576:rate=25", "-f", "lavfi", "-i",
             "sine=frequency=440:sample_rate=48000", "-t", "0.4", "-c:v", "mpeg2video", "-b:v", "6M",
             "-maxrate", "6M", "-bufsize", "1835008", "-aspect", "4:3", "-c:a", "mp2", "-b:a", "192k", "-f", "vob",
             s.vob},
            {"-f", "lavfi", "-i", "testsrc=size=352x288:rate=25", "-f", "lavfi", "-i",
             "sine=frequency=440:sample_rate=44100", "-t", "0.4", "-c:v", "mpeg1video", "-b:v", "1M",
             "-c:a", "mp2", "-b:a", "128k", "-f", "mpeg", s.mpg},
        };
        for (const auto &c : commands) {
            std::vector<std::string> argv = base;
            argv.insert(argv.end(), c.begin(), c.end());
            std::string out;
            if (pelorix_test::run_program(argv, "", &out) != 0) {
                ADD_FAILURE() << "ffmpeg failed: " << out;
                return s;
            }
        }
        s.available = true;
        return s;
    }();
    return streams;
}

#define REQUIRE_FFMPEG_STREAMS(s)                                                   \
    const analysis_test::FfmpegStreams &s = analysis_test::ffmpeg_streams();          \
    if (!s.available) {                                                             \
        if (pelorix_test::running_under_ci()) FAIL() << "ffmpeg is required under CI"; \
        GTEST_SKIP() << "ffmpeg not found";                                         \
    }

}  // namespace analysis_test
