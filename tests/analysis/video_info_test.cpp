// Video sequence header and extension (zent_GetMPEGVideoInfo) on hand-made files.
#include <gtest/gtest.h>

#include <cstring>

// The encoder's records first: the public header then uses their definitions.
#include "config/encoder_context.h"
#include "analysis/analysis.h"
#include "analysis_test_util.h"
#include "pelorix/analysis.h"

namespace {

using namespace analysis_test;

// Views a record as a run of int32_t so that tests can compare it by index against a table. It
// relies on the record being laid out as 32-bit fields without padding; the callers here index
// words 0 to 11.
const int32_t *words(const SequenceHeaderParams &h) { return reinterpret_cast<const int32_t *>(&h); }
const int32_t *words(const SequenceExtensionParams &e) { return reinterpret_cast<const int32_t *>(&e); }

// Fills the record with the byte 0x5A, so an int32_t field that nobody wrote reads 0x5A5A5A5A. No
// test here expects that value from a parsed field, which keeps "not written" distinct from
// "written as 0".
SequenceExtensionParams sentinel_extension() {
    SequenceExtensionParams e;
    std::memset(&e, 0x5A, sizeof e);
    return e;
}
// Compares the whole record bytewise with a fresh sentinel, so a change to even one field counts
// as a write.
bool untouched(const SequenceExtensionParams &e) {
    SequenceExtensionParams s = sentinel_extension();
    return std::memcmp(&e, &s, sizeof e) == 0;
}
bool all_zero(const SequenceHeaderParams &h) {
    for (int k = 0; k < 12; ++k)
        if (words(h)[k] != 0) return false;
    return true;
}

// The default intra matrix in raster order, eight values to a row. It is uint16_t like the entries
// of QuantMatrices because the test compares the two with memcmp.
constexpr uint16_t kDefaultIntra[64] = {
    8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37, 19, 22, 26, 27, 29, 34,
    34, 38, 22, 22, 26, 27, 29, 34, 37, 40, 22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32,
    35, 40, 48, 58, 26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83};

TEST(VideoInfo, Mpeg1HeaderWithDefaultMatrices) {
    Files files;
    Bits b;
    SeqFields s;
    s.width = 352;
    s.height = 240;
    s.aspect = 12;
    s.frame_rate_code = 4;
    s.bit_rate_value = 2878;
    s.vbv = 20;
    s.constrained = 1;
    put_sequence_header(b, s);
    b.code(0x1B8).put(0, 27);
    std::string path = files.write("a.m1v", b.data());
    MessageCapture messages;
    SequenceHeaderParams h;
    // The header starts as non-zero garbage, so each 0 expected below must have been stored by the
    // call.
    std::memset(&h, 0x77, sizeof h);
    SequenceExtensionParams e = sentinel_extension();
    analysis::QuantMatrices m;
    // Both load flags are 0 in this stream, so the values found in m afterwards can only be
    // defaults supplied by the call.
    std::memset(&m, 0, sizeof m);
    ASSERT_EQ(analysis::get_mpeg_video_info(path.c_str(), &h, &e, &m), 0);
    EXPECT_TRUE(messages.messages().empty());
    // In word order: width 352, height 240, aspect 12 and rate code 4 come from words 1 to 4, then
    // the rate in thousandths of a hertz. The bit rate is held in units of 400 bit/s, so 2878
    // becomes 2878 * 400 = 1151200.
    const int32_t expected[12] = {0, 352, 240, 12, 4, 29970, 1151200, 0, 20, 1, 0, 0};
    for (int k = 0; k < 12; ++k) EXPECT_EQ(words(h)[k], expected[k]) << k;
    EXPECT_TRUE(untouched(e));  // the next start code is a group of pictures header
    EXPECT_EQ(std::memcmp(m.intra, kDefaultIntra, sizeof kDefaultIntra), 0);
    for (uint16_t v : m.non_intra) EXPECT_EQ(v, 16);
}

TEST(VideoInfo, Mpeg2HeaderAndExtension) {
    Files files;
    Bits b;
    SeqFields s;
    s.width = 720;
    s.height = 576;
    s.aspect = 3;
    s.frame_rate_code = 3;
    s.bit_rate_value = 15000;
    put_sequence_header(b, s);
    ExtFields x;
    x.profile_level = 0x48;
    x.progressive = 0;
    x.chroma = 1;
    x.hext = 1;
    x.vext = 2;
    x.brext = 0xABC;
    x.vbvext = 0x5C;
    x.low_delay = 1;
    x.fr_n = 3;
    x.fr_d = 17;
    put_sequence_extension(b, x);
    b.code(0x1B8).put(0, 27);
    std::string path = files.write("a.m2v", b.data());
    SequenceHeaderParams h;
    SequenceExtensionParams e = sentinel_extension();
    ASSERT_EQ(zent_GetMPEGVideoInfo(path.c_str(), &h, &e), 0);
    EXPECT_EQ(h.horizontal_size, 720);
    EXPECT_EQ(h.vertical_size, 576);
    EXPECT_EQ(h.frame_rate_code, 3);
    EXPECT_EQ(h.frame_rate, 25000);
    // 15000 * 400 = 6000000. The 0xABC in the extension is reported only in its own field, so a
    // caller who wants the full rate has to combine the two.
    EXPECT_EQ(h.bit_rate, 6000000);  // the extension bits are not combined with it
    // Words 0 and 1 keep the sentinel: parsing stores the extension from word 2 on, starting with
    // the profile and level, and leaves the first two alone.
    const int32_t expected[12] = {0x5A5A5A5A, 0x5A5A5A5A, 0x48, 0, 1, 1, 2, 0xABC, 0x5C, 1, 3, 17};
    for (int k = 0; k < 12; ++k) EXPECT_EQ(words(e)[k], expected[k]) << k;
    // Without an extension record only the header is read.
    SequenceHeaderParams h2;
    ASSERT_EQ(zent_GetMPEGVideoInfo(path.c_str(), &h2, nullptr), 0);
    EXPECT_EQ(std::memcmp(&h, &h2, sizeof h), 0);
}

// Matrix values travel in zigzag order but are stored by row and column. The inputs 1..64 and
// 200..137 differ at each position, so a value stored at the wrong index is noticed.
TEST(VideoInfo, LoadedMatricesAreStoredInRasterOrder) {
    std::vector<uint8_t> intra(64), non_intra(64);
    for (int i = 0; i < 64; ++i) {
        intra[i] = uint8_t(i + 1);
        non_intra[i] = uint8_t(200 - i);
    }
    Files files;
    Bits b;
    SeqFields s;
    s.intra = &intra;
    s.non_intra = &non_intra;
    put_sequence_header(b, s);
    std::string path = files.write("m.m2v", b.data());
    SequenceHeaderParams h;
    analysis::QuantMatrices m;
    ASSERT_EQ(analysis::get_mpeg_video_info(path.c_str(), &h, nullptr, &m), 0);
    EXPECT_EQ(h.load_intra_quantiser_matrix, 1);
    EXPECT_EQ(h.load_non_intra_quantiser_matrix, 1);
    // Raster indices of the first six zigzag positions. For k = 3 the index is 16 (row 2, column
    // 0), which must hold the fourth value sent: 4 for intra and 197 for non-intra.
    const int raster[6] = {0, 1, 8, 16, 9, 2};
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(m.intra[raster[k]], k + 1);
        EXPECT_EQ(m.non_intra[raster[k]], 200 - k);
    }
    EXPECT_EQ(m.intra[63], 64);
    EXPECT_EQ(m.non_intra[63], 137);
    // Every value lands somewhere: the two matrices are permutations of what was sent.
    std::vector<int> seen(65, 0);
    // With 65 counters the values 1 to 64 index directly and slot 0 stays unused. A value stored
    // twice would show as a count of 2 and leave another at 0.
    for (uint16_t v : m.intra) seen[v]++;
    for (int v = 1; v <= 64; ++v) EXPECT_EQ(seen[v], 1) << v;
}

// Inspecting a file never changes the quantiser matrices of the encoder.
TEST(VideoInfo, EncoderMatricesAreNotChanged) {
    std::vector<uint8_t> ones(64, 1);
    Files files;
    Bits b;
    SeqFields s;
    s.intra = &ones;
    s.non_intra = &ones;
    put_sequence_header(b, s);
    std::string path = files.write("m.m2v", b.data());
    uint16_t intra_before[64], non_intra_before[64];
    for (int i = 0; i < 64; ++i) {
        // The file loads only ones, while the encoder's globals get 100..163 and 50..113. No entry
        // equals 1, so a single overwritten entry would be caught by the comparisons at the end.
        intra_quant_matrix[i] = uint16_t(100 + i);
        nonintra_quant_matrix[i] = uint16_t(50 + i);
    }
    std::memcpy(intra_before, intra_quant_matrix, sizeof intra_before);
    std::memcpy(non_intra_before, nonintra_quant_matrix, sizeof non_intra_before);
    SequenceHeaderParams h;
    ASSERT_EQ(zent_GetMPEGVideoInfo(path.c_str(), &h, nullptr), 0);
    int32_t kind = 0, rate = 0;
    ASSERT_EQ(zent_GetMPEGBitstreamInfo(path.c_str(), &kind, &rate, nullptr), 0);
    // Kind 1 is a sequence header with no extension after it; this file ends right behind its
    // matrices.
    EXPECT_EQ(kind, 1);
    EXPECT_EQ(std::memcmp(intra_before, intra_quant_matrix, sizeof intra_before), 0);
    EXPECT_EQ(std::memcmp(non_intra_before, nonintra_quant_matrix, sizeof non_intra_before), 0);
}

TEST(VideoInfo, FrameRateOfEveryCode) {
    // Indexed by the 4-bit code, in thousandths of a hertz, so 24000/1001 Hz appears as 23976.
    // Codes 0, 14 and 15 have no rate and give 0.
    const int32_t expected[16] = {0,     23976, 24000, 25000, 29970, 30000, 50000, 59940,
                                  60000, 1000,  5000,  10000, 12000, 15000, 0,     0};
    Files files;
    for (uint32_t code = 0; code < 16; ++code) {
        EXPECT_EQ(analysis::frame_rate_thousandths(code), expected[code]) << code;
        Bits b;
        SeqFields s;
        s.frame_rate_code = code;
        put_sequence_header(b, s);
        SequenceHeaderParams h;
        // A code without a rate is no failure: the call still returns 0 and reports the raw code
        // beside a frame rate of 0.
        ASSERT_EQ(zent_GetMPEGVideoInfo(files.write("f.m2v", b.data()).c_str(), &h, nullptr), 0);
        EXPECT_EQ(h.frame_rate_code, int32_t(code));
        EXPECT_EQ(h.frame_rate, expected[code]) << code;
    }
}

TEST(VideoInfo, ScansThroughAProgramStreamWithOneWarning) {
    Files files;
    Bits b;
    put_mpeg2_pack(b, 25200, 0);
    put_system_header(b, SysFields{}, {{0xE0, 1, 230}});
    b.code(0x1E0).put(100, 16).bytes({0x81, 0x80, 0x05, 0x21, 0, 1, 0, 1});  // PES header with a PTS
    SeqFields s;
    s.width = 720;
    s.height = 480;
    s.frame_rate_code = 4;
    put_sequence_header(b, s);
    put_sequence_extension(b, ExtFields{});
    b.code(0x1B8).put(0, 27);
    MessageCapture messages;
    SequenceHeaderParams h;
    SequenceExtensionParams e = sentinel_extension();
    ASSERT_EQ(zent_GetMPEGVideoInfo(files.write("p.mpg", b.data()).c_str(), &h, &e), 0);
    // The pack, system header and 0x1E0 start codes are all passed over before the sequence
    // header, yet the warning comes once per call and not once per skipped code.
    ASSERT_EQ(messages.messages().size(), 1u);
    EXPECT_EQ(messages.messages()[0].tag, "qve");
    EXPECT_EQ(messages.messages()[0].level, 2);
    EXPECT_EQ(messages.messages()[0].text, "Sequence Header not found! Scanning...");
    EXPECT_EQ(h.horizontal_size, 720);
    EXPECT_EQ(h.vertical_size, 480);
    EXPECT_EQ(h.frame_rate, 29970);
    EXPECT_EQ(e.profile_and_level_indication, 0x48);
}

// An extension start code ends the search just as a sequence header does. The call then succeeds
// with a cleared header record and does not parse the extension, so result 0 alone does not prove
// that a header was read.
TEST(VideoInfo, ExtensionStartCodeFirstReadsNoHeader) {
    Files files;
    Bits b;
    put_sequence_extension(b, ExtFields{});
    SequenceHeaderParams h;
    SequenceExtensionParams e = sentinel_extension();
    ASSERT_EQ(zent_GetMPEGVideoInfo(files.write("x.m2v", b.data()).c_str(), &h, &e), 0);
    EXPECT_TRUE(all_zero(h));
    EXPECT_TRUE(untouched(e));
}

TEST(VideoInfo, MarkerBitZeroEndsTheHeader) {
    Files files;
    Bits b;
    SeqFields s;
    s.marker = 0;
    s.width = 100;
    s.height = 200;
    s.aspect = 1;
    s.frame_rate_code = 5;
    s.bit_rate_value = 7;
    // Written field by field because the header has to stop at the marker bit: 32 + 12 + 12 + 4 +
    // 4 + 18 + 1 = 83 bits. The extension start code therefore begins 3 bits into byte 10.
    b.code(0x1B3).put(s.width, 12).put(s.height, 12).put(s.aspect, 4).put(s.frame_rate_code, 4);
    b.put(s.bit_rate_value, 18).put(0, 1);
    // The extension is looked for at the bit after the marker bit, not at a byte boundary.
    ExtFields x;
    x.profile_level = 0x85;
    x.chroma = 2;
    // The 16 zero bits before the marker cover both size extensions and the bit rate extension (2
    // + 2 + 12); the 16 after it cover the remaining fields (8 + 1 + 2 + 5).
    b.put(0x1B5, 32).put(x.id, 4).put(x.profile_level, 8).put(0, 1).put(x.chroma, 2).put(0, 16);
    b.put(1, 1).put(0, 16);
    SequenceHeaderParams h;
    SequenceExtensionParams e = sentinel_extension();
    analysis::QuantMatrices m;
    std::memset(&m, 0x33, sizeof m);
    ASSERT_EQ(analysis::get_mpeg_video_info(files.write("k.m2v", b.data()).c_str(), &h, &e, &m), 0);
    // Fields ahead of the marker are kept, with a bit rate of 7 * 400 = 2800, and those behind it
    // stay 0. The matrices are not even set to their defaults, as the 0x3333 checks show.
    const int32_t expected[12] = {0, 100, 200, 1, 5, 30000, 2800, 0, 0, 0, 0, 0};
    for (int k = 0; k < 12; ++k) EXPECT_EQ(words(h)[k], expected[k]) << k;
    for (uint16_t v : m.intra) EXPECT_EQ(v, 0x3333);
    for (uint16_t v : m.non_intra) EXPECT_EQ(v, 0x3333);
    EXPECT_EQ(e.profile_and_level_indication, 0x85);
    EXPECT_EQ(e.chroma_format, 2);
}

// A damaged extension is reported but does not fail the call: the result stays 0, and only the
// text on standard error and the state of the record tell the cases apart.
TEST(VideoInfo, DamagedExtensionsAreReportedOnStandardError) {
    struct Case {
        const char *name;
        ExtFields ext;
        const char *field;
        int position;
        bool written;
    };
    ExtFields wrong_id;
    wrong_id.id = 2;
    ExtFields wrong_marker;
    wrong_marker.marker = 0;
    wrong_marker.profile_level = 0x44;
    // Positions are bit offsets to the start of the bad field. The header takes 12 * 8 = 96 bits
    // and the extension start code 32, so the identifier is at 128 and the marker bit, 31 bits
    // further on, at 159.
    const Case cases[] = {
        {"identifier 2", wrong_id, "SEQUENCE_EXTENSION", 12 * 8 + 32, false},
        {"marker bit 0", wrong_marker, "MARKER_BIT", 12 * 8 + 32 + 31, true},
    };
    Files files;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bits b;
        put_sequence_header(b, SeqFields{});
        put_sequence_extension(b, c.ext);
        b.code(0x1B8).put(0, 27);
        std::string path = files.write("d.m2v", b.data());
        SequenceHeaderParams h;
        SequenceExtensionParams e = sentinel_extension();
        // GoogleTest allows one stderr capture at a time, so each round must fetch its text before
        // the next begins. The comparison is with the complete text, so any additional output
        // fails as well.
        testing::internal::CaptureStderr();
        int32_t result = zent_GetMPEGVideoInfo(path.c_str(), &h, &e);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, 0);
        EXPECT_EQ(err, "position=" + std::to_string(c.position) + "\n" + c.field +
                           " not received correctly - Trying to resynchronize\n");
        // A wrong identifier is rejected before anything is stored, whereas a wrong marker bit is
        // met after the leading fields have already been written.
        EXPECT_EQ(untouched(e), !c.written);
        if (c.written) {
            EXPECT_EQ(e.profile_and_level_indication, 0x44);
            EXPECT_EQ(e.frame_rate_extension_d, 0);
        }
    }
}

TEST(VideoInfo, ResultsOfIncompleteFiles) {
    Bits header;
    SeqFields s;
    s.width = 640;
    s.height = 480;
    put_sequence_header(header, s);
    Bits with_ext = header;
    put_sequence_extension(with_ext, ExtFields{});
    std::vector<uint8_t> intra(64, 9);
    Bits with_matrix;
    SeqFields sm = s;
    sm.intra = &intra;
    put_sequence_header(with_matrix, sm);
    // Takes the vector by value, so the full streams stay intact for the other cases. Each length
    // used is shorter than its source, so resize only truncates.
    auto cut = [](std::vector<uint8_t> v, size_t n) {
        v.resize(n);
        return v;
    };
    Bits gop;
    gop.code(0x1B8).put(0, 27).code(0x100).put(0, 32);
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        int32_t result;
        int32_t width;
        int32_t bit_rate;
        bool warning;
    };
    // Result 0 means the header was read, and fewer than 4 bytes behind it do not count as a start
    // code. Result -1 means the data ended inside a header or extension already begun, and 1 that
    // no header was found. At 7 bytes the width is complete but the bit rate is not, hence 640 and
    // 0. The warning needs some other start code to be found first.
    const Case cases[] = {
        {"one complete header", header.data(), 0, 640, 4000000, false},
        {"header and extension", with_ext.data(), 0, 640, 4000000, false},
        {"header and 3 bytes", cut(with_ext.data(), 15), 0, 640, 4000000, false},
        {"ends inside the extension", cut(with_ext.data(), 20), -1, 640, 4000000, false},
        {"ends inside the header", cut(header.data(), 7), -1, 640, 0, false},
        {"ends inside the matrix", cut(with_matrix.data(), 40), -1, 640, 4000000, false},
        {"no header", gop.data(), 1, 0, 0, true},
        {"no start code", {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, 1, 0, 0, false},
        {"empty", {}, 1, 0, 0, false},
    };
    Files files;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        MessageCapture messages;
        SequenceHeaderParams h;
        SequenceExtensionParams e = sentinel_extension();
        analysis::QuantMatrices m;
        std::memset(&m, 0x44, sizeof m);
        EXPECT_EQ(analysis::get_mpeg_video_info(files.write("i.m2v", c.bytes).c_str(), &h, &e, &m), c.result);
        EXPECT_EQ(h.horizontal_size, c.width);
        EXPECT_EQ(h.bit_rate, c.bit_rate);
        EXPECT_EQ(messages.count("Sequence Header not found! Scanning..."), c.warning ? 1 : 0);
        if (std::string(c.name) == "ends inside the matrix") {
            // A matrix whose values were not all read is unchanged.
            EXPECT_EQ(m.intra[5], 0x4444);
        }
    }
}

TEST(VideoInfo, FilesThatCannotBeRead) {
    Files files;
    SequenceHeaderParams h;
    // The garbage shows that the header record is cleared even when the file cannot be opened,
    // while the extension record is left as the caller had it.
    std::memset(&h, 0x11, sizeof h);
    SequenceExtensionParams e = sentinel_extension();
    EXPECT_EQ(zent_GetMPEGVideoInfo(files.path("none.m2v").c_str(), &h, &e), -1);
    EXPECT_TRUE(all_zero(h));
    EXPECT_TRUE(untouched(e));
    // An empty name gives the test directory itself, which is refused like a missing file. A null
    // path or a null header record also returns -1.
    EXPECT_EQ(zent_GetMPEGVideoInfo(files.path("").c_str(), &h, &e), -1);
    EXPECT_EQ(zent_GetMPEGVideoInfo(nullptr, &h, &e), -1);
    EXPECT_EQ(zent_GetMPEGVideoInfo(files.path("none.m2v").c_str(), nullptr, &e), -1);
}

}  // namespace
