// Stream kind and bit rate (zent_GetMPEGBitstreamInfo) on hand-made files.
#include <gtest/gtest.h>

#include <cstring>

#include "analysis_test_util.h"
#include "pelorix/analysis.h"

namespace {

using namespace analysis_test;

// Builds small MPEG files bit by bit, runs the stream kind and bit rate query on them by path, and
// checks the return value, the kind, the rate and the info record. The table tests preset the
// outputs, with -7 in the integers and 0x5A in every byte of the record, so that a written value
// can be told from one left alone. untouched() and all_zero() separate the two states the record
// may be in when no header was delivered. The last tests compare the text printed at log level 1
// and call the audio query.
VideoFileInfo sentinel_info() {
    VideoFileInfo i;
    std::memset(&i, 0x5A, sizeof i);
    return i;
}
// Compares the whole record byte by byte, so a change to a single field is enough to fail.
// all_zero() is the counterpart for calls that clear the record.
bool untouched(const VideoFileInfo &i) {
    VideoFileInfo s = sentinel_info();
    return std::memcmp(&i, &s, sizeof i) == 0;
}
bool all_zero(const VideoFileInfo &i) {
    VideoFileInfo z;
    std::memset(&z, 0, sizeof z);
    return std::memcmp(&i, &z, sizeof i) == 0;
}

// Sets the four fields the query reports on and leaves the others at the defaults of SeqFields.
// The rate counts units of 400 bit/s: 15000 gives 6,000,000 bit/s.
SeqFields seq(uint32_t w, uint32_t h, uint32_t frc, uint32_t rate_value) {
    SeqFields s;
    s.width = w;
    s.height = h;
    s.frame_rate_code = frc;
    s.bit_rate_value = rate_value;
    return s;
}

// Pack, system header, a video packet with the sequence header (and extension), then
// pictures and slices.
std::vector<uint8_t> program_stream(uint32_t mux_rate, bool mpeg2_video, bool mpeg1_pack = false) {
    Bits b;
    if (mpeg1_pack)
        put_mpeg1_pack(b, mux_rate, 900000);
    else
        put_mpeg2_pack(b, mux_rate, 2, 900000, 0);
    // PrintsPackAndSystemHeaders expects the first entry in the log as stream 224 with scale 1 and
    // size 230, so the two must change together.
    put_system_header(b, SysFields{}, {{0xE0, 1, 230}, {0xC0, 0, 32}});
    // Start code, length and these 8 bytes make 14: two flag bytes, a header length of 5 and a
    // 5-byte time stamp. With a 16-byte MPEG-2 pack and an 18-byte system header before it, the
    // sequence header starts at offset 48. FailuresLeaveInfoAsTheyShould cuts the file by offset
    // and relies on this layout.
    b.code(0x1E0).put(2000, 16).bytes({0x81, 0x80, 0x05, 0x21, 0, 1, 0, 1});
    put_sequence_header(b, seq(720, 576, 3, 15000));
    if (mpeg2_video) put_sequence_extension(b, ExtFields{});
    b.code(0x1B8).put(0, 27);
    b.code(0x100).put(0, 32);
    // The filler has no zero bytes, so slice data cannot be taken for a start code prefix.
    for (uint32_t slice = 1; slice <= 12; ++slice) b.code(0x100 + slice).put(0x55555555, 32);
    return b.data();
}

struct KindCase {
    const char *name;
    std::vector<uint8_t> bytes;
    // The kind is 1 or 2 for bare MPEG-1 or MPEG-2 video and 3 or 4 for the same video inside a
    // program stream; -7 means the caller's value was kept.
    int32_t result, kind, bit_rate;
    // When false, the three fields below are not compared and the record must be all zero instead.
    bool header_read;
    // The frame rate is in thousandths of a frame per second, so code 4 is 29970.
    int32_t width, height, frame_rate;
};

TEST(BitstreamInfo, KindsAndBitRates) {
    Bits m1;
    put_sequence_header(m1, seq(352, 240, 4, 2878));
    m1.code(0x1B8).put(0, 27).code(0x100).put(0, 32);
    Bits m2;
    put_sequence_header(m2, seq(720, 576, 3, 15000));
    ExtFields big_rate;
    // All 12 extension bits are set. A reader that placed them above the 18 bits of the header's
    // value would report far more than the expected 15000 * 400 = 6,000,000 bit/s.
    big_rate.brext = 0xFFF;
    put_sequence_extension(m2, big_rate);
    m2.code(0x1B8).put(0, 27);
    Bits packets;  // video packets without pack headers
    packets.code(0x1E0).put(100, 16).bytes({0x0F});
    put_sequence_header(packets, seq(352, 288, 3, 2500));
    put_sequence_extension(packets, ExtFields{});
    packets.code(0x1B8).put(0, 27);
    Bits gop_first;
    gop_first.code(0x1B8).put(0, 27).code(0x100).put(0, 32);
    Bits one_header;  // nothing after the header: no extension
    put_sequence_header(one_header, seq(176, 144, 5, 1000));
    const KindCase cases[] = {
        {"MPEG-1 video", m1.data(), 0, 1, 1151200, true, 352, 240, 29970},
        {"MPEG-2 video (no extension bits in the rate)", m2.data(), 0, 2, 6000000, true, 720, 576, 25000},
        {"program stream with MPEG-2 video", program_stream(25200, true), 0, 4, 25200 * 400, true, 720, 576,
         25000},
        {"program stream with MPEG-1 video", program_stream(25200, false), 0, 3, 25200 * 400, true, 720, 576,
         25000},
        {"mux rate 0 keeps the video rate", program_stream(0, true), 0, 4, 6000000, true, 720, 576, 25000},
        {"MPEG-1 pack header", program_stream(2793, false, true), 0, 3, 2793 * 400, true, 720, 576, 25000},
        {"video packets without packs", packets.data(), 0, 2, 1000000, true, 352, 288, 25000},
        {"group of pictures first", gop_first.data(), 1, -7, 0, false, 0, 0, 0},
        {"one sequence header and nothing more", one_header.data(), 0, 1, 400000, true, 176, 144, 30000},
    };
    Files files;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Every pass overwrites the same file, so all calls for a case must come before the next
        // one.
        std::string path = files.write("k.mpg", c.bytes);
        int32_t kind = -7, rate = -7;
        VideoFileInfo info = sentinel_info();
        EXPECT_EQ(zent_GetMPEGBitstreamInfo(path.c_str(), &kind, &rate, &info), c.result);
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(rate, c.bit_rate);
        if (c.header_read) {
            EXPECT_EQ(info.width, c.width);
            EXPECT_EQ(info.height, c.height);
            // The count is 1 even for streams without a picture, such as m2, so it is no count of
            // what the file holds.
            EXPECT_EQ(info.frameCount, 1);
            EXPECT_EQ(info.chromaWidth, c.width / 2);
            EXPECT_EQ(info.chromaHeight, c.height / 2);
            EXPECT_EQ(info.interlace, 0);
            EXPECT_EQ(info.topFieldFirst, 0);
            EXPECT_EQ(info.frameRateFactor, 0);
            EXPECT_EQ(info.frameRate, c.frame_rate);
        } else {
            EXPECT_TRUE(all_zero(info));
        }
        // The second name is the same operation.
        int32_t kind2 = -7, rate2 = -7;
        // Starts from the same sentinel as info, so the memcmp below also agrees on bytes that
        // neither call wrote.
        VideoFileInfo info2 = sentinel_info();
        EXPECT_EQ(zent_GetBitstreamInfo(path.c_str(), &kind2, &rate2, &info2), c.result);
        EXPECT_EQ(kind2, kind);
        EXPECT_EQ(rate2, rate);
        EXPECT_EQ(std::memcmp(&info, &info2, sizeof info), 0);
        // Without an info record.
        EXPECT_EQ(zent_GetMPEGBitstreamInfo(path.c_str(), &kind2, &rate2, nullptr), c.result);
    }
}

// A call reports only what it read itself, never the header of an earlier file.
TEST(BitstreamInfo, NothingOutlivesACall) {
    Files files;
    Bits m2;
    put_sequence_header(m2, seq(720, 576, 3, 15000));
    put_sequence_extension(m2, ExtFields{});
    m2.code(0x1B8).put(0, 27);
    Bits gop_first;
    gop_first.code(0x1B8).put(0, 27);
    int32_t kind = 0, rate = 0;
    VideoFileInfo info;
    ASSERT_EQ(zent_GetMPEGBitstreamInfo(files.write("a.m2v", m2.data()).c_str(), &kind, &rate, &info), 0);
    // The first call must really have read a header, or the checks below would have nothing left
    // over to detect.
    ASSERT_EQ(info.width, 720);
    // Without this reset, a record left alone would still hold the first file's 720 x 576 header.
    info = sentinel_info();
    // The rate goes from 6,000,000 back to 0 although the kind is kept: the two outputs are
    // treated differently when no header is found.
    EXPECT_EQ(zent_GetMPEGBitstreamInfo(files.write("b.m2v", gop_first.data()).c_str(), &kind, &rate, &info), 1);
    EXPECT_EQ(kind, 2);  // kept from the caller
    EXPECT_EQ(rate, 0);
    EXPECT_TRUE(all_zero(info));
    info = sentinel_info();
    EXPECT_EQ(zent_GetMPEGBitstreamInfo(files.path("missing.m2v").c_str(), &kind, &rate, &info), -1);
    EXPECT_EQ(kind, 2);
    EXPECT_TRUE(all_zero(info));
}

TEST(BitstreamInfo, FailuresLeaveInfoAsTheyShould) {
    Files files;
    std::vector<uint8_t> cut = program_stream(25200, true);
    // Offset 56 is 8 bytes into the sequence header, after the sizes and the aspect and frame rate
    // codes but before the bit rate. The kind is already 3 by then, while the rate is still 0.
    cut.resize(56);  // inside the sequence header of the first video packet
    Bits truncated_ext;
    put_sequence_header(truncated_ext, seq(352, 288, 3, 2500));
    // Only the 4-bit extension id is there. The header before it was complete, so the case expects
    // kind 1 and 2500 * 400 = 1,000,000 bit/s although the call fails.
    truncated_ext.code(0x1B5).put(1, 4);
    struct Case {
        const char *name;
        std::string path;
        int32_t result;
        // True only for the missing file, where the record is cleared; in the other cases the
        // caller's bytes must survive.
        bool info_written;
        int32_t kind, rate;
    };
    // The files are all written while this table is built, before the loop starts, so each needs
    // its own name.
    const Case cases[] = {
        {"no start code", files.write("n.bin", {1, 2, 3, 4, 5, 6, 7, 8}), -1, false, -7, 0},
        {"empty", files.write("e.bin", {}), -1, false, -7, 0},
        {"ends inside a packet's header", files.write("c.mpg", cut), -1, false, 3, 0},
        {"ends inside the extension", files.write("t.m2v", truncated_ext.data()), -1, false, 1, 1000000},
        {"a directory", files.path(""), 2, false, -7, 0},
        {"no such file", files.path("missing"), -1, true, -7, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int32_t kind = -7, rate = -7;
        VideoFileInfo info = sentinel_info();
        EXPECT_EQ(zent_GetMPEGBitstreamInfo(c.path.c_str(), &kind, &rate, &info), c.result);
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(rate, c.rate);
        if (c.info_written) {
            EXPECT_TRUE(all_zero(info));
        } else {
            EXPECT_TRUE(untouched(info));
        }
    }
    int32_t kind = 0, rate = 0;
    EXPECT_EQ(zent_GetMPEGBitstreamInfo(files.path("missing").c_str(), nullptr, &rate, nullptr), -1);
    EXPECT_EQ(zent_GetMPEGBitstreamInfo(files.path("missing").c_str(), &kind, nullptr, nullptr), -1);
    EXPECT_EQ(zent_GetMPEGBitstreamInfo(nullptr, &kind, &rate, nullptr), -1);
}

TEST(BitstreamInfo, PrintsPackAndSystemHeaders) {
    Files files;
    std::string path = files.write("p.mpg", program_stream(25200, true));
    {
        // The braces end this capture before the one at level 1 begins. Level 0 must print
        // nothing.
        AnalysisLogCapture log(0);
        int32_t kind = 0, rate = 0;
        EXPECT_EQ(zent_GetMPEGBitstreamInfo(path.c_str(), &kind, &rate, nullptr), 0);
        EXPECT_EQ(log.text(), "");
    }
    AnalysisLogCapture log(1);
    int32_t kind = 0, rate = 0;
    EXPECT_EQ(zent_GetMPEGBitstreamInfo(path.c_str(), &kind, &rate, nullptr), 0);
    std::string text = log.text();
    EXPECT_EQ(occurrences(text, "pack header() {"), 1);
    EXPECT_EQ(occurrences(text, "SystemHeader {"), 1);
    // The clock is 900000 ticks at 90 per millisecond, hence 10000.00. The mux rate is 25200 *
    // 400, and the length is 14 fixed bytes plus 2 of stuffing.
    EXPECT_NE(text.find("\npack header() { \n"
                        " System_Clock_Reference = 10000.00\n"
                        " program_mux_rate = 10080000\n"
                        " pack_stuffing_length = 2\n"
                        " pack_header_length = 16\n"
                        "}\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\n stream_id = 224 (e0)  boundscale=1 buf=230\n"), std::string::npos);
}

TEST(BitstreamInfo, PrintsMpeg1PackHeaders) {
    Files files;
    std::string path = files.write("p.mpg", program_stream(2793, false, true));
    AnalysisLogCapture log(1);
    int32_t kind = 0, rate = 0;
    EXPECT_EQ(zent_GetMPEGBitstreamInfo(path.c_str(), &kind, &rate, nullptr), 0);
    // An MPEG-1 pack has no stuffing field, so 0 is printed and the length is 12. The mux rate is
    // 2793 * 400 = 1,117,200.
    EXPECT_NE(log.text().find(" System_Clock_Reference = 10000.00\n"
                              " program_mux_rate = 1117200\n"
                              " pack_stuffing_length = 0\n"
                              " pack_header_length = 12\n"),
              std::string::npos)
        << log.text();
}

TEST(BitstreamInfo, AudioInfoDoesNothing) {
    for (int32_t v : {0, 1, -1, 0x7FFFFFFF}) EXPECT_EQ(zent_GetMPEGAudioInfo(v), 0);
}

}  // namespace
