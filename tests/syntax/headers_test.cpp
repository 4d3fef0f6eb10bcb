// Sequence, GOP and picture headers, extensions and user data, byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encoder/extensions.h"
#include "encoder/headers.h"
#include "encoder/user_data.h"
#include "support/stream_checker.h"
#include "syntax_test_util.h"

using syntax_test::B;
using syntax_test::CaptureWriter;
using syntax_test::hex;

namespace {

// Baseline record for the tests below. It is returned by value, so a test can change its own copy
// without affecting another. Fields not set here are zero from the braces, which leaves both
// matrix load flags off.
SequenceHeaderParams pal_header() {
    SequenceHeaderParams sh{};
    sh.horizontal_size = 720;
    sh.vertical_size = 576;
    sh.aspect_ratio_information = 2;
    sh.frame_rate_code = 3;
    sh.frame_rate = 25000;
    sh.bit_rate = 6000000;
    sh.vbv_buffer_size = 112;
    return sh;
}

// Kept in raster order, eight values per row, while the bitstream wants zigzag order. The writer
// has to reorder it, and MatricesGoInZigzagOrder depends on the two orders differing.
const uint16_t kDefaultIntra[64] = {8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37,
                                    19, 22, 26, 27, 29, 34, 34, 38, 22, 22, 26, 27, 29, 34, 37, 40,
                                    22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32, 35, 40, 48, 58,
                                    26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83};

}  // namespace

TEST(SequenceHeader, PalMainLevelBytes) {
    CaptureWriter w;
    HeaderOptions opt;
    // The rate field counts units of 400 bit/s, so 6000000 / 400 = 15000. The fields add up to 32
    // + 64 = 96 bits, exactly twelve bytes.
    write_sequence_header(&w.bs, pal_header(), opt);
    // 00 00 01 B3 | 2D0 240 | 2 3 | 15000 (18 bits) 1 | 112 (10 bits) 0 0 0: no padding
    std::vector<uint8_t> expected = {0x00, 0x00, 0x01, 0xB3, 0x2D, 0x02, 0x40, 0x23, 0x0E, 0xA6, 0x23, 0x80};
    EXPECT_EQ(hex(w.contents()), hex(expected));
}

TEST(SequenceHeader, BitRateValue) {
    struct Case {
        int bit_rate, profile, mpeg2;
        uint32_t value;
    };
    // The plain rule is bit_rate / 400 rounded up, with a floor of 1: 48000401 / 400 = 120001.0025
    // gives 120002, and both 399 and 0 give 1. The first row is an exception, since division alone
    // would give 120000. Profile 101 with MPEG-1 syntax gets all ones where division would give
    // 15000.
    const Case cases[] = {
        {48000000, 0, 1, 125000},  // announced as 50 Mbit/s
        {48000400, 0, 1, 120001},
        {48000401, 0, 1, 120002},  // rounded up: the field is an upper bound
        {6000000, 101, 0, 0x3FFFF},
        {399, 0, 1, 1},
        {0, 0, 1, 1},               // 0 is forbidden
        {300000000, 0, 1, 750000},  // beyond 18 bits: the extension carries the rest
        {300000000, 0, 0, 0x3FFFF}, // MPEG-1 has no extension: the largest value
    };
    for (const Case &c : cases) {
        SequenceHeaderParams sh = pal_header();
        sh.bit_rate = c.bit_rate;
        EXPECT_EQ(bit_rate_value_of(sh, c.profile, c.mpeg2), c.value) << c.bit_rate;
    }
    // The header and extension halves of a large rate describe the same number.
    SequenceHeaderParams sh = pal_header();
    // 750000 = 2 * 262144 + 225712, so the header carries 225712 in its 18 bits and the extension
    // carries 2. The buffer size splits the same way after 10 bits: 2880 = 2 * 1024 + 832. Both
    // values need a nonzero extension half, so losing either half shows up in the checker's
    // result.
    sh.bit_rate = 300000000;
    sh.vbv_buffer_size = 2880;
    SequenceExtensionParams se{};
    se.profile_and_level_indication = 0x82;
    se.chroma_format = 2;
    CaptureWriter w;
    HeaderOptions opt;
    write_sequence_header(&w.bs, sh, opt);
    write_sequence_extension(&w.bs, sh, se, 0, opt);
    write_sequence_end(&w.bs);
    StreamCheckResult r = check_stream(w.finish());
    // Has to be an ASSERT, because the next lines index element 0 and must not run on an empty
    // list.
    ASSERT_FALSE(r.sequences.empty());
    EXPECT_EQ(r.sequences[0].bit_rate_value, 750000u);
    EXPECT_EQ(r.sequences[0].vbv_buffer_size, 2880u);
}

TEST(SequenceHeader, MatricesGoInZigzagOrder) {
    CaptureWriter w;
    SequenceHeaderParams sh = pal_header();
    // A 3 written straight into the one-bit field, or spilling past it, would disturb the bits
    // that follow. The flag must come out as a single 1.
    sh.load_intra_quantiser_matrix = 3;  // any nonzero value is the flag
    HeaderOptions opt;
    opt.intra_matrix = kDefaultIntra;
    write_sequence_header(&w.bs, sh, opt);
    std::string bits = w.bits();
    // the 64 values follow the load flag at bit 95
    std::string first;
    // Each entry is eight bits, so entry k starts at bit 95 + 8 * k and is parsed as base 2.
    for (int k = 0; k < 6; ++k) first += std::to_string(std::stoi(bits.substr(size_t(95 + 8 * k), 8), nullptr, 2)) + " ";
    // Zigzag visits row 0 column 0, then (0,1), (1,0), (2,0), (1,1), (0,2), which picks 8 16 16 19
    // 16 19 from the table. Raster order would have given 8 16 19 22 26 27.
    EXPECT_EQ(first, "8 16 16 19 16 19 ");
    // 95 bits up to and including the load flag, 64 * 8 = 512 for the matrix, and one zero flag
    // for the absent non-intra matrix. That is 608 bits or 76 bytes, so no padding is added.
    EXPECT_EQ(bits.size(), 95u + 512 + 1);
}

TEST(GopHeader, EightBytesWithTimeCode) {
    CaptureWriter w;
    GopHeaderParams g{};
    g.time_code_hours = 1;
    g.time_code_minutes = 2;
    g.time_code_seconds = 3;
    g.time_code_pictures = 24;
    g.closed_gop = 1;
    HeaderOptions opt;
    // After the start code come the drop-frame flag, hours 1, minutes 2, a marker bit, seconds 3
    // and pictures 24, 25 bits in total. closed_gop and a zero broken_link follow, then five zeros
    // fill the last byte.
    write_gop_header(&w.bs, g, nullptr, opt);
    EXPECT_EQ(w.bits(), B("0000 0000 0000 0000 0000 0001 1011 1000") +
                            B("0 00001 000010 1 000011 011000 1 0 00000"));
}

TEST(PictureHeader, FieldsByTypeAndSyntax) {
    struct Case {
        const char *name;
        int type, mpeg2, rc_mode, profile;
        double vbv;
        std::string expected;  // after the start code
    };
    // The 16 bits after the type are the VBV delay. It is all ones when rc_mode is -1; under rate
    // control 0 it is the delay truncated, 1234.9 becoming 1234, but never below 1, so 0.4 becomes
    // 1. Profile 10 replaces it with 3600 whatever the mode. MPEG-2 P and B headers carry the
    // fixed pattern 0 111 for each direction, because the real f_codes go in the picture coding
    // extension; only the MPEG-1 row shows the values set in the record.
    const Case cases[] = {
        {"I, VBR", 1, 1, -1, 0, 1234, B("0000000101 001 1111111111111111 0 00")},
        {"I, CBR", 1, 1, 0, 0, 1234.9, B("0000000101 001 0000010011010010 0 00")},
        {"CBR delay below 1", 1, 1, 0, 0, 0.4, B("0000000101 001 0000000000000001 0 00")},
        {"profile 10 wins", 1, 1, -1, 10, 0, B("0000000101 001 0000111000010000 0 00")},
        {"type 4 is a P picture", 4, 1, -1, 0, 0, B("0000000101 010 1111111111111111 0 111 0 000000")},
        {"MPEG-2 B", 3, 1, -1, 0, 0, B("0000000101 011 1111111111111111 0 111 0 111 0 00")},
        {"MPEG-1 B", 3, 0, -1, 0, 0, B("0000000101 011 1111111111111111 1 011 0 010 0 00")},
    };
    for (const Case &c : cases) {
        CaptureWriter w;
        PictureHeaderParams ph{};
        ph.picture_coding_type = c.type;
        ph.vbv_delay = c.vbv;
        ph.full_pel_forward_vector = 1;
        ph.forward_f_code = 3;
        ph.backward_f_code = 2;
        HeaderOptions opt;
        opt.mpeg2 = c.mpeg2;
        opt.rc_mode = c.rc_mode;
        opt.profile = c.profile;
        write_picture_header(&w.bs, ph, 5 + 1024, opt);  // temporal reference cut to 10 bits
        // The cut to 10 bits, 1029 to 5, applies to the written field only. The record keeps the
        // full number.
        EXPECT_EQ(ph.temporal_reference, 5 + 1024);
        std::string bits = w.bits();
        // Stops the test on a short or wrong start code, before substr(32) could throw on a string
        // that is too short.
        ASSERT_EQ(bits.substr(0, 32), B("0000 0000 0000 0000 0000 0001 0000 0000"));
        EXPECT_EQ(bits.substr(32), c.expected) << c.name;
        EXPECT_EQ(bits.size() % 8, 0u);
    }
}

TEST(PictureHeader, RejectsValuesTheSyntaxCannotCarry) {
    HeaderOptions mpeg1;
    mpeg1.mpeg2 = 0;
    // The MPEG-1 f_code field is three bits wide with 0 forbidden, leaving 1 to 7. These values
    // sit just outside both ends.
    for (int f : {0, 8, 9}) {
        CaptureWriter w;
        PictureHeaderParams ph{};
        ph.picture_coding_type = 2;
        ph.forward_f_code = f;
        EXPECT_THROW(write_picture_header(&w.bs, ph, 0, mpeg1), qora_return_values) << f;
        // The check must come before the first bit goes out. Otherwise a caller that catches the
        // exception would be left with half a header in the stream.
        EXPECT_EQ(w.bits(), "");  // nothing written
    }
    CaptureWriter w;
    PictureHeaderParams ph{};
    // A zeroed record has picture type 0, which is no valid coding type, so forgetting to set the
    // type is refused as well.
    ph.picture_coding_type = 0;
    EXPECT_THROW(write_picture_header(&w.bs, ph, 0, HeaderOptions{}), qora_return_values);
}

TEST(Extensions, SequenceExtensionIsTenBytes) {
    CaptureWriter w;
    SequenceExtensionParams se{};
    se.profile_and_level_indication = 0x48;
    se.progressive_sequence = 1;
    se.chroma_format = 1;
    write_sequence_extension(&w.bs, pal_header(), se, 0, HeaderOptions{});
    // 14 8A unpacks to 0001 for the extension id, 0100 1000 for profile and level 0x48, 1 for
    // progressive_sequence and 01 for chroma_format. The final bit of the 01 byte is a marker bit.
    EXPECT_EQ(hex(w.contents()), "00 00 01 B5 14 8A 00 01 00 00");
    // speed bits force an interlaced sequence
    CaptureWriter w2;
    write_sequence_extension(&w2.bs, pal_header(), se, 0x10000, HeaderOptions{});
    // Only the progressive_sequence bit differs: 8A is 1000 1010 and 82 is 1000 0010. The record
    // still says 1, so the speed flag overrides it at write time.
    EXPECT_EQ(hex(w2.contents()), "00 00 01 B5 14 82 00 01 00 00");
}

TEST(Extensions, SequenceDisplayAndQuantMatrix) {
    CaptureWriter w;
    SequenceDisplayExtensionParams d{5, 1, 1, 1, 1, 720, 576};
    write_sequence_display_extension(&w.bs, d);
    // 4 + 3 + 1 + 24 + 14 + 1 + 14 = 61 bits, hence the three zeros of padding added outside B().
    // The lone 1 between the two sizes is a marker bit.
    EXPECT_EQ(w.bits().substr(32), B("0010 101 1 00000001 00000001 00000001 00001011010000 1 00001001000000") + "000");
    CaptureWriter q;
    write_quant_matrix_extension(&q.bs, false, nullptr, false, nullptr);
    // Four load flags follow the id. With no matrix supplied each of them is 0, and the extension
    // is a single byte after its start code.
    EXPECT_EQ(q.bits().substr(32), B("0011 0 0 0 0"));
}

TEST(Extensions, PictureCodingExtensionRules) {
    struct Case {
        const char *name;
        int type, structure, tff, rff, progressive, fpfd, pulldown, frame_tff;
        uint32_t speed;
        // expected written: f_codes, tff, fpfd, rff, chroma_420_type, progressive_frame
        std::string f_codes;
        // The w_ fields are what must reach the stream, which can differ from the record. In each
        // row w_420 equals w_prog, as 4:2:0 material requires.
        int w_tff, w_fpfd, w_rff, w_420, w_prog;
    };
    const Case cases[] = {
        {"I frame", 1, 3, 1, 0, 0, 0, 0, -1, 0, "1111111111111111", 1, 0, 0, 0, 0},
        {"P frame", 2, 3, 0, 0, 1, 1, 0, -1, 0, "0010001111111111", 0, 1, 0, 1, 1},
        {"B frame", 3, 3, 0, 0, 1, 1, 0, -1, 0, "0010001100110011", 0, 1, 0, 1, 1},
        {"field picture clears frame flags", 2, 1, 1, 1, 1, 1, 0, -1, 0, "0010001111111111", 0, 0, 0, 0, 0},
        {"speed bits never put tff into a field picture", 1, 2, 1, 0, 1, 0, 0, -1, 0x20000, "1111111111111111", 0, 0, 0, 0, 0},
        {"speed bits: tff from the record, not progressive", 1, 3, 1, 1, 1, 0, 0, -1, 0x10000, "1111111111111111", 1, 0, 0, 0, 0},
        {"pulldown makes frames progressive", 1, 3, 0, 1, 0, 0, 1, -1, 0, "1111111111111111", 0, 0, 1, 1, 1},
        {"pulldown 2 flips tff on flagged frames", 1, 3, 0, 1, 0, 0, 2, 1, 0, "1111111111111111", 1, 0, 1, 1, 1},
        {"rff needs a progressive frame", 1, 3, 1, 1, 0, 0, 0, -1, 0, "1111111111111111", 1, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        PictureHeaderParams ph{};
        ph.picture_coding_type = c.type;
        // Built afresh for each row because the writer stores results back into it, as the
        // chroma_420_type check below shows.
        PictureCodingExtensionParams pce{};
        pce.f_code_forward_horizontal = 2;
        pce.f_code_forward_vertical = 3;
        pce.f_code_backward_horizontal = 3;
        pce.f_code_backward_vertical = 3;
        pce.intra_dc_precision = 2;
        pce.picture_structure = c.structure;
        pce.top_field_first = c.tff;
        pce.repeat_first_field = c.rff;
        pce.progressive_frame = c.progressive;
        pce.frame_pred_frame_dct = c.fpfd;
        pce.intra_vlc_format = 1;
        pce.concealment_motion_vectors = 1;
        PictureCodingOptions o;
        o.speed_flags = c.speed;
        o.pulldown = c.pulldown;
        o.frame_top_field_first = c.frame_tff;
        CaptureWriter w;
        write_picture_coding_extension(&w.bs, ph, pce, o);
        std::string bits = w.bits().substr(32);
        EXPECT_EQ(bits.substr(0, 4), "1000") << c.name;
        EXPECT_EQ(bits.substr(4, 16), c.f_codes) << c.name;
        EXPECT_EQ(bits.substr(20, 2), "10") << c.name;  // intra_dc_precision
        EXPECT_EQ(std::stoi(bits.substr(22, 2), nullptr, 2), c.structure) << c.name;
        std::string flags = bits.substr(24, 10);
        // Order of the ten flags: tff, frame_pred_frame_dct, concealment vectors, q_scale_type 0,
        // intra_vlc_format 1, alternate_scan 0, rff, chroma_420_type, progressive_frame and
        // composite_display_flag 0.
        std::string expected = std::to_string(c.w_tff) + std::to_string(c.w_fpfd) + (c.type == 1 ? "0" : "1") + "01" +
                               "0" + std::to_string(c.w_rff) + std::to_string(c.w_420) + std::to_string(c.w_prog) + "0";
        EXPECT_EQ(flags, expected) << c.name;
        EXPECT_EQ(pce.chroma_420_type, c.w_420) << c.name;
        EXPECT_EQ(bits.size(), 40u) << c.name;  // 4 + 16 + 2 + 2 + 10 bits and 6 of padding
    }
    // An f_code outside 1..9 in a used direction is refused.
    PictureHeaderParams ph{};
    ph.picture_coding_type = 2;
    PictureCodingExtensionParams pce{};
    // Four bits could hold 10, so this refusal enforces the syntax's range and not the field
    // width. The vertical code of 1 is in range.
    pce.f_code_forward_horizontal = 10;
    pce.f_code_forward_vertical = 1;
    pce.picture_structure = 3;
    CaptureWriter w;
    EXPECT_THROW(write_picture_coding_extension(&w.bs, ph, pce, PictureCodingOptions{}), qora_return_values);
}

TEST(UserData, HostBytesAndEmulationGuard) {
    const uint8_t ok[] = {0x80, 0xFF, 0x00, 0x01, 0x00};
    CaptureWriter w;
    // The longest zero run here is 15 bits, eight from the 00 and seven from the 01, well short of
    // a start code prefix.
    EXPECT_TRUE(write_user_data(&w.bs, ok, sizeof ok));
    EXPECT_EQ(hex(w.contents()), "00 00 01 B2 80 FF 00 01 00");
    struct Case {
        std::vector<uint8_t> bytes;
        bool emulates;
    };
    // A prefix is 23 zero bits followed by a one, at any bit alignment. 0x80 ends in seven zeros,
    // so 80 00 00 80 reaches 7 + 16 = 23 and is caught, while 80 00 01 00 stops at 7 + 8 + 7 = 22.
    // Checking for the byte pattern 00 00 01 alone would miss the third row. The empty row may
    // pass a null pointer with length 0.
    const Case cases[] = {
        {{0x00, 0x00, 0x01}, true},
        {{0x41, 0x00, 0x00, 0x01}, true},
        {{0x80, 0x00, 0x00, 0x80}, true},   // 7 + 16 zero bits, not byte-aligned
        {{0x80, 0x00, 0x01, 0x00}, false},  // 22 zeros
        {{0x01, 0x00, 0x00, 0x02}, false},  // 0 + 16 + 6
        {{0x00, 0x00}, false},
        {{}, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(user_data_emulates_start_code(c.bytes.data(), c.bytes.size()), c.emulates) << hex(c.bytes);
    }
    CaptureWriter r;
    const uint8_t bad[] = {0x12, 0x00, 0x00, 0x01, 0xB3};
    // The data is refused as a whole: the scan runs before the start code is written, so a false
    // return leaves the stream untouched.
    EXPECT_FALSE(write_user_data(&r.bs, bad, sizeof bad));
    EXPECT_EQ(r.bits(), "");
}

TEST(UserData, SendExtensionAddsHostDataAfterEveryStructure) {
    // The context-level dispatcher needs records: build a minimal context by hand.
    SequenceHeaderParams sh = pal_header();
    SequenceExtensionParams se{};
    se.profile_and_level_indication = 0x48;
    se.progressive_sequence = 1;
    se.chroma_format = 1;
    PictureHeaderParams ph{};
    ph.picture_coding_type = 1;
    PictureCodingExtensionParams pce{};
    pce.picture_structure = 3;
    MPEG2Sequence seq{};
    seq.sequence_header = &sh;
    seq.sequence_extension = &se;
    seq.picture_header = &ph;
    seq.picture_coding_extension = &pce;
    EncoderContext ctx{};
    // The context and the sequence hold plain pointers to these locals, so all of them must stay
    // alive across the calls below.
    ctx.sequence = &seq;
    uint8_t data[3] = {'a', 'b', 'c'};
    ctx.user_data = data;
    ctx.user_data_length = 3;
    CaptureWriter w;
    send_extension(&ctx, kExtSequence, 1, &w.bs);
    // The ten bytes of the sequence extension, then a separate user data start code with the
    // host's "abc" as 61 62 63.
    EXPECT_EQ(hex(w.contents()), "00 00 01 B5 14 8A 00 01 00 00 00 00 01 B2 61 62 63");
    CaptureWriter s;
    send_extension(&ctx, kExtScanInformation, 0, &s.bs);
    // This structure is itself sent as user data, so two B2 start codes appear: one for the packet
    // and one for the host bytes.
    EXPECT_EQ(hex(s.contents()), "00 00 01 B2 10 0E 00 80 81 00 80 81 FF FF FF FF FF FF 00 00 01 B2 61 62 63");
    CaptureWriter none;
    send_extension(&ctx, kExtUserDataOnly, 0, &none.bs);
    // Nothing is written even though ctx still holds the three host bytes.
    EXPECT_EQ(none.bits(), "");
}

TEST(UserData, MarkerPacket) {
    // The counter is the index modulo 255, not 256: 255 wraps to 0 and 509 - 255 = 254, so the
    // byte stays at or below 254. Naming std::pair once gives the braced entries after it their
    // type.
    for (auto [index, counter] : {std::pair{0, 0}, {254, 254}, {255, 0}, {509, 254}}) {
        CaptureWriter w;
        send_user_data_packet(&w.bs, nullptr, index);
        std::vector<uint8_t> b = w.contents();
        // Guards the indexing below. The 28 bytes are 10 fixed ones, the counter, and 17 more
        // fixed ones.
        ASSERT_EQ(b.size(), 28u);
        EXPECT_EQ(b[10], counter);
        EXPECT_EQ(hex(std::vector<uint8_t>(b.begin(), b.begin() + 10)), "00 00 01 B2 00 54 00 53 1B 4C");
        EXPECT_EQ(hex(std::vector<uint8_t>(b.begin() + 11, b.end())),
                  "10 00 00 C0 01 01 00 00 80 80 00 80 00 96 00 87 00");
    }
}

TEST(UserData, EditingPackets) {
    SequenceHeaderParams sh = pal_header();
    GopHeaderParams g{};
    g.time_code_hours = 1;
    g.time_code_minutes = 2;
    g.time_code_seconds = 3;
    g.time_code_pictures = 24;
    // seq points to e and e points to item6, so edits made to these locals between the blocks are
    // seen by the next call. The blocks build on one another and must keep their order.
    EditingInfoItemRecord item6{0, 0, 0, 33, 0};
    EditingInfoParams e{};
    e.item1_value = 7;
    e.item6_enabled = 1;
    e.item6_record = &item6;
    MPEG2Sequence seq{};
    seq.sequence_header = &sh;
    seq.gop_header = &g;
    seq.editing_information = &e;
    {
        CaptureWriter w;
        send_editing_info(0, &w.bs, &seq);
        EXPECT_EQ(hex(w.contents()), "00 00 01 B2 00 01 01 00 07 02 00");
    }
    {
        CaptureWriter w;
        send_editing_info(2, &w.bs, &seq);
        std::vector<uint8_t> b = w.contents();
        EXPECT_EQ(b.size(), 117u);
        // 24 and 03 are the picture and second numbers in binary-coded decimal, one digit per four
        // bits, not hexadecimal values.
        EXPECT_EQ(hex(std::vector<uint8_t>(b.begin(), b.begin() + 9)), "00 00 01 B2 00 01 03 24 03");
        std::string bits = w.bits().substr(72);
        // Bit 72 is the start of byte 9. Minutes 02 and hours 01 follow as decimal digits between
        // two marker bits. The ones around each group of 16 zeros keep the run below the 23 that
        // would imitate a start code.
        EXPECT_EQ(bits.substr(0, 56), B("1 0 000 0010 0 0 00 0001 1") + std::string(16, '0') + "1" + std::string(16, '0') + "11111");
    }
    {
        item6.item6_count = 0;
        CaptureWriter w;
        send_editing_info(2, &w.bs, &seq);
        // Item 6 with a count of 0 still takes six bytes on top of the 16 byte fixed part. Only
        // clearing item6_enabled removes it completely.
        EXPECT_EQ(w.contents().size(), 16u + 6u);
        e.item6_enabled = 0;
        CaptureWriter w2;
        send_editing_info(2, &w2.bs, &seq);
        EXPECT_EQ(w2.contents().size(), 16u);
    }
    {
        // A picture number of 40 or more cannot spill into the seconds field.
        g.time_code_pictures = 47;
        g.time_code_seconds = 59;
        CaptureWriter w;
        send_editing_info(2, &w.bs, &seq);
        std::string bits = w.bits().substr(56);
        // The tens digit of the picture number has two bits, so the 4 of 47 (binary 100) is cut to
        // 00 and only the 7 remains. Seconds still read 5 and 9.
        EXPECT_EQ(bits.substr(0, 16), B("00 00 0111 0 101 1001"));
        // no packet of ours emulates a start code
        std::vector<uint8_t> b = w.contents();
        // The first four bytes are skipped because they are the packet's own start code, which the
        // scan would report.
        EXPECT_FALSE(user_data_emulates_start_code(b.data() + 4, b.size() - 4));
    }
}

TEST(HeaderWriters, AFailingOutputSurfacesAsTheWriteError) {
    // Headers written until the buffer must go out through a routine that refuses.
    CaptureWriter w(kBitstreamMinCapacity);
    w.accept = 0;
    HeaderOptions opt;
    opt.intra_matrix = kDefaultIntra;
    SequenceHeaderParams sh = pal_header();
    sh.load_intra_quantiser_matrix = 1;
    bool raised = false;
    try {
        // One header may simply stay in the buffer, so the error appears only once enough has been
        // written to force a flush. With the matrix each header is 76 bytes, 7600 in all.
        for (int i = 0; i < 100; ++i) write_sequence_header(&w.bs, sh, opt);
    } catch (qora_return_values e) {
        // EXPECT_THROW would check only the type. Comparing the value makes sure the output
        // failure is reported as such and not as some other code of the same enum.
        raised = e == QORA_WRITE_ERROR;
    }
    EXPECT_TRUE(raised);
    // Closing must still return 0 after the failure, with the output still set to refuse.
    EXPECT_EQ(bitstream_close(&w.bs), 0);
}

TEST(Extensions, CopyrightAndPictureDisplay) {
    CopyrightExtensionParams c{1, 0xA5, 1, 0xFFFFF, 0x3FFFFF, 0x123456};
    CaptureWriter w;
    // All-ones values in the 20 and 22 bit parts show that each has its full width, with marker
    // bits between the three parts. The last one, 0x123456, is padded to 22 bits, which gives the
    // leading 01. The total is 88 bits, so no padding follows.
    write_copyright_extension(&w.bs, c);
    EXPECT_EQ(w.bits().substr(32), B("0100 1 10100101 1 0000000 1") + std::string(20, '1') + "1" + std::string(22, '1') + "1" +
                                        B("01 0010 0011 0100 0101 0110"));
    struct Case {
        int progressive_sequence, structure, tff, rff, count;
    };
    // A progressive sequence counts displayed frames: 1, 2 with rff, or 3 with rff and tff.
    // Otherwise fields are counted: 1 for a field picture, 2 for a frame, 3 when rff repeats one.
    for (Case k : {Case{1, 3, 0, 0, 1}, Case{1, 3, 0, 1, 2}, Case{1, 3, 1, 1, 3}, Case{0, 1, 0, 0, 1}, Case{0, 3, 1, 0, 2},
                   Case{0, 3, 1, 1, 3}})
        EXPECT_EQ(frame_centre_offset_count(k.progressive_sequence, k.structure, k.tff, k.rff), k.count);
    PictureDisplayExtensionParams d{2, -16, 8};
    CaptureWriter p;
    write_picture_display_extension(&p.bs, d, 2);
    // Offsets are 16 bit two's complement, so -16 becomes FFF0, each followed by a marker bit.
    // With a count of 2 the same pair is written twice, giving 4 + 2 * 34 = 72 bits.
    std::string one = B("1111 1111 1111 0000") + "1" + B("0000 0000 0000 1000") + "1";
    EXPECT_EQ(p.bits().substr(32), "0111" + one + one);
}
