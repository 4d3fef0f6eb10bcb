// Helpers of the stream-analysis tests: a bit writer for hand-made headers, files in a
// private directory, streams of our encoder and a small multiplexer for them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/analysis_log.h"
#include "foundation/messages.h"
#include "support/decoders.h"
#include "support/test_host.h"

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

// MPEG audio Layer II frames (MPEG-1 syntax) of 1152 samples: a 4-byte header without
// CRC (sync word, layer, bit rate index, sampling frequency, stereo) and a zero body.
inline std::vector<uint8_t> layer2_frames(int bit_rate_kbps, int sample_rate, int frames) {
    struct Rate {
        int kbps, index;
    };
    const Rate rates[] = {{32, 1}, {48, 2}, {56, 3}, {64, 4}, {80, 5}, {96, 6}, {112, 7},
                          {128, 8}, {160, 9}, {192, 10}, {224, 11}, {256, 12}, {320, 13}, {384, 14}};
    int index = 0;
    for (const Rate &r : rates)
        if (r.kbps == bit_rate_kbps) index = r.index;
    EXPECT_NE(index, 0) << "no Layer II bit rate " << bit_rate_kbps;
    const int frequency = sample_rate == 44100 ? 0 : sample_rate == 48000 ? 1 : 2;
    const size_t length = size_t(144 * bit_rate_kbps * 1000 / sample_rate);
    std::vector<uint8_t> out;
    for (int f = 0; f < frames; ++f) {
        Bits h;
        h.put(0xFFF, 12).put(1, 1).put(2, 2).put(1, 1);        // sync, MPEG-1, Layer II, no CRC
        h.put(uint32_t(index), 4).put(uint32_t(frequency), 2).put(0, 1).put(0, 1);  // no padding
        h.put(0, 2).put(0, 2).put(0, 1).put(1, 1).put(0, 2);   // stereo, original, no emphasis
        out.insert(out.end(), h.data().begin(), h.data().end());
        out.resize(out.size() + length - 4, 0);
    }
    return out;
}

// A 33-bit time stamp in the 5-byte form of packet headers, with its 4-bit prefix.
inline void put_time_stamp(Bits &b, uint32_t prefix, uint64_t t) {
    b.put(prefix, 4).put(uint32_t(t >> 30) & 7, 3).put(1, 1);
    b.put(uint32_t(t >> 15) & 0x7FFF, 15).put(1, 1).put(uint32_t(t) & 0x7FFF, 15).put(1, 1);
}

// A small multiplexer: one video and one audio elementary stream into packs of at most
// `pack_size` bytes, each holding one packet. The first pack carries the system header
// (rate bound = mux rate, one audio and one video stream, P-STD bounds video 230 x 1024
// and audio 32 x 128 bytes). MPEG-2 program stream packs or MPEG-1 system stream packs;
// the first packet of each stream carries a time stamp; the audio is spread over the
// multiplex in proportion to the video. Ends with the end code.
struct MuxSettings {
    bool mpeg2 = true;
    uint32_t mux_rate = 25200;  // units of 50 bytes per second
    size_t pack_size = 2048;
};

inline std::vector<uint8_t> multiplex(const MuxSettings &m, const std::vector<uint8_t> &video,
                                      const std::vector<uint8_t> &audio) {
    std::vector<uint8_t> out;
    size_t vpos = 0, apos = 0;
    bool first_pack = true, video_stamped = false, audio_stamped = false;
    const uint64_t start_pts = 90000 / 2;  // decoding starts half a second in
    while (vpos < video.size() || apos < audio.size()) {
        // Video first (its sequence header opens the multiplex), then audio whenever it
        // lags the video (as parts of each stream sent).
        const bool send_audio = apos < audio.size() &&
                                (vpos >= video.size() || double(apos) * double(video.size()) <
                                                             double(vpos) * double(audio.size()));
        const uint64_t scr = uint64_t(out.size()) * 90000 / (uint64_t(m.mux_rate) * 50);
        Bits b;
        if (m.mpeg2)
            put_mpeg2_pack(b, m.mux_rate, 0, scr);
        else
            put_mpeg1_pack(b, m.mux_rate, scr);
        if (first_pack) {
            SysFields f;
            f.rate_bound = m.mux_rate;
            f.audio_bound = 1;
            f.csps = m.mpeg2 ? 0 : 1;
            f.audio_lock = 1;
            f.video_lock = 1;
            f.video_bound = 1;
            f.packet_rate = m.mpeg2 ? 0 : 1;  // MPEG-1: a reserved byte of ones
            put_system_header(b, f, {{0xE0, 1, 230}, {0xC0, 0, 32}});
            first_pack = false;
        }
        const uint32_t id = send_audio ? 0xC0 : 0xE0;
        const bool stamp = send_audio ? !audio_stamped : !video_stamped;
        // Packet header after the length field.
        Bits h;
        if (m.mpeg2) {
            h.put(2, 2).put(0, 2).put(0, 1).put(1, 1).put(0, 1).put(0, 1);  // data aligned
            h.put(stamp ? 2 : 0, 2).put(0, 6).put(stamp ? 5 : 0, 8);
            if (stamp) put_time_stamp(h, 2, start_pts);
        } else {
            if (stamp) {
                h.put(1, 2).put(send_audio ? 0 : 1, 1).put(send_audio ? 32 : 230, 13);  // P-STD buffer
                put_time_stamp(h, 2, start_pts);
            } else {
                h.put(0x0F, 8);
            }
        }
        const size_t header = b.data().size() + 6 + h.data().size();
        const size_t room = m.pack_size > header ? m.pack_size - header : 1;
        const std::vector<uint8_t> &src = send_audio ? audio : video;
        size_t &pos = send_audio ? apos : vpos;
        const size_t n = std::min(room, src.size() - pos);
        const size_t length = h.data().size() + n;
        b.code(0x100 | id).put(uint32_t(length), 16);
        out.insert(out.end(), b.data().begin(), b.data().end());
        out.insert(out.end(), h.data().begin(), h.data().end());
        out.insert(out.end(), src.begin() + long(pos), src.begin() + long(pos + n));
        pos += n;
        (send_audio ? audio_stamped : video_stamped) = true;
    }
    for (uint8_t x : {0x00, 0x00, 0x01, 0xB9}) out.push_back(x);
    return out;
}

// Sets aspect_ratio_information in every sequence header of an elementary stream.
inline void set_aspect_ratio(std::vector<uint8_t> &stream, int aspect) {
    for (size_t i = 0; i + 8 <= stream.size(); ++i)
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1 && stream[i + 3] == 0xB3)
            stream[i + 7] = uint8_t((aspect << 4) | (stream[i + 7] & 0x0F));
}

// Streams of our encoder (intra pictures, fixed quantiser) and multiplexes of them, made
// once per test program.
struct EncodedStreams {
    bool available = false;
    std::string m1v;       // MPEG-1 video 352x288, 25 Hz, 1,151,200 bit/s
    std::string m2v;       // MPEG-2 video 352x288, 25 Hz, 4,000,000 bit/s, 4:2:0 progressive, 4:3
    std::string m2v_422;   // MPEG-2 video 720x576, 25 Hz, 6,000,000 bit/s, 4:2:2 interlaced, 16:9
    std::string vob;       // program stream: MPEG-2 video 720x576 + MPEG audio Layer II 48 kHz
    std::string mpg;       // MPEG-1 system stream: MPEG-1 video 352x288 + Layer II 44.1 kHz
};

// Makes the streams once per process (kept in a private directory until exit).
inline const EncodedStreams &encoded_streams() {
    static pelorix_test::TempDir dir;
    static const EncodedStreams streams = [] {
        EncodedStreams s;
        const std::string d = dir.path() + "/";
        auto encode = [](int mpeg, int width, int height, int chroma, bool interlaced, int bit_rate,
                         int pictures, std::vector<uint8_t> *out) {
            pelorix_test::HostSettings h;
            h.mpeg_version = mpeg;
            h.width = width;
            h.height = height;
            h.chroma_format = chroma;
            h.interlaced = interlaced;
            h.bit_rate = bit_rate;
            h.pictures = pictures;
            h.fixed_quant = 8;
            pelorix_test::HostRun run = pelorix_test::encode_with_host(h);
            if (run.result != 0 || run.stream.empty()) {
                ADD_FAILURE() << "encoding failed: " << pelorix_test::describe(h) << " result " << run.result;
                return false;
            }
            *out = std::move(run.stream);
            return true;
        };
        std::vector<uint8_t> m1v, m2v, m2v_422, vob_video, mpg_video;
        if (!encode(1, 352, 288, 420, false, 1151200, 10, &m1v) ||
            !encode(2, 352, 288, 420, false, 4000000, 10, &m2v) ||
            !encode(2, 720, 576, 422, true, 6000000, 6, &m2v_422) ||
            !encode(2, 720, 576, 420, false, 6000000, 10, &vob_video) ||
            !encode(1, 352, 288, 420, false, 1000000, 10, &mpg_video))
            return s;
        set_aspect_ratio(m2v_422, 3);
        // 0.4 s of audio: 17 frames at 48 kHz, 16 at 44.1 kHz.
        // 16 KiB packs: the kind the bitstream analyser reports comes from the last pack
        // header its bounded scan meets (with the start codes that follow it), so the
        // ten start codes after the first pack header, the sequence header among them,
        // must not reach the next pack. With 2 KiB packs of our I pictures they do, and
        // the analyser reports kind 3 for this MPEG-2 multiplex.
        const std::vector<uint8_t> vob = multiplex({true, 25200, 16384}, vob_video, layer2_frames(192, 48000, 17));
        const std::vector<uint8_t> mpg = multiplex({false, 3528, 2324}, mpg_video, layer2_frames(128, 44100, 16));
        s.m1v = d + "a.m1v";
        s.m2v = d + "a.m2v";
        s.m2v_422 = d + "b.m2v";
        s.vob = d + "c.vob";
        s.mpg = d + "d.mpg";
        if (!pelorix_test::write_file(s.m1v, m1v) || !pelorix_test::write_file(s.m2v, m2v) ||
            !pelorix_test::write_file(s.m2v_422, m2v_422) || !pelorix_test::write_file(s.vob, vob) ||
            !pelorix_test::write_file(s.mpg, mpg)) {
            ADD_FAILURE() << "cannot write the streams in " << d;
            return s;
        }
        s.available = true;
        return s;
    }();
    return streams;
}

#define REQUIRE_ENCODED_STREAMS(s)                                               \
    const analysis_test::EncodedStreams &s = analysis_test::encoded_streams();   \
    if (!s.available) FAIL() << "the test streams could not be made";

}  // namespace analysis_test
