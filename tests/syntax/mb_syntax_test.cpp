// Macroblock-layer syntax: address increments, macroblock_type, motion vectors, coded
// block pattern, slice headers and the DCT type decision.
#include <gtest/gtest.h>

#include <random>

#include <string>
#include <vector>

#include "encoder/mb_syntax.h"
#include "syntax_test_util.h"

using syntax_test::B;
using syntax_test::CaptureWriter;

// Numbers 1 to 33 have a code of their own; larger increments put one 0000 0001 000 escape worth
// 33 in front for each 33 taken off. 66 is one escape plus the code of 33, because the closing
// code cannot be 0, and 67 = 33 + 33 + 1 is the first that needs two.
TEST(MacroblockSyntax, AddressIncrements) {
    struct Case {
        int increment;
        std::string expected;
    };
    const Case cases[] = {
        {1, "1"},
        {2, "011"},
        {33, B("0000 0011 000")},
        {34, B("0000 0001 000") + "1"},
        {66, B("0000 0001 000") + B("0000 0011 000")},
        {67, B("0000 0001 000 0000 0001 000") + "1"},
    };
    for (const Case &c : cases) {
        CaptureWriter w;
        send_address_increment(&w.bs, c.increment);
        EXPECT_EQ(w.bits(), c.expected) << c.increment;
    }
    // Macroblock addresses only move forward within a slice, so 0 has no code and must throw
    // rather than write something.
    CaptureWriter w;
    EXPECT_THROW(send_address_increment(&w.bs, 0), qora_return_values);
}

TEST(MacroblockSyntax, MacroblockTypeCodes) {
    struct Case {
        int type, intra, quant, coded, fwd, bwd;
        std::string expected;
    };
    // Columns follow the struct: type, intra, quant, coded, forward, backward. The same bits mean
    // different things by picture type: 00010 is quant, coded, forward in P, but in B it is the
    // interpolated form with quant.
    const Case cases[] = {
        {1, 1, 0, 0, 0, 0, "1"},       {1, 1, 1, 0, 0, 0, "01"},         {2, 0, 0, 1, 1, 0, "1"},
        {2, 0, 0, 1, 0, 0, "01"},      {2, 0, 0, 0, 1, 0, "001"},        {2, 1, 0, 0, 0, 0, "00011"},
        {2, 0, 1, 1, 1, 0, "00010"},   {2, 0, 1, 1, 0, 0, "00001"},      {2, 1, 1, 0, 0, 0, "000001"},
        {4, 0, 0, 1, 1, 0, "1"},       {3, 0, 0, 0, 1, 1, "10"},         {3, 0, 0, 1, 1, 1, "11"},
        {3, 0, 0, 0, 0, 1, "010"},     {3, 0, 0, 1, 0, 1, "011"},        {3, 0, 0, 0, 1, 0, "0010"},
        {3, 0, 0, 1, 1, 0, "0011"},    {3, 1, 0, 0, 0, 0, "00011"},      {3, 0, 1, 1, 1, 1, "00010"},
        {3, 0, 1, 1, 1, 0, "000011"},  {3, 0, 1, 1, 0, 1, "000010"},     {3, 1, 1, 0, 0, 0, "000001"},
    };
    for (const Case &c : cases) {
        VlcCode code = macroblock_type_code(c.type, c.intra, c.quant, c.coded, c.fwd, c.bwd);
        CaptureWriter w;
        // Going through the writer checks the length as well as the value: 00011 and 11 hold the
        // same number and differ only in their leading zeros.
        bitstream_put_bits(&w.bs, code.code, code.length);
        EXPECT_EQ(w.bits(), c.expected) << c.type << c.intra << c.quant << c.coded << c.fwd << c.bwd;
    }
    // Combinations without a code: P not coded and without motion (a skip), quant
    // without blocks, B without a direction, I not intra.
    struct Bad {
        int type, intra, quant, coded, fwd, bwd;
    };
    // The last row sets only the intra flag, which has a code in types 1, 2 and 3, so it can be
    // refused only for its type 5.
    for (Bad b : {Bad{2, 0, 0, 0, 0, 0}, Bad{2, 0, 1, 0, 1, 0}, Bad{3, 0, 0, 1, 0, 0}, Bad{1, 0, 0, 1, 0, 0}, Bad{5, 1, 0, 0, 0, 0}})
        EXPECT_THROW(macroblock_type_code(b.type, b.intra, b.quant, b.coded, b.fwd, b.bwd), qora_return_values);
}

TEST(MacroblockSyntax, MotionVectors) {
    struct Case {
        const char *name;
        int16_t vector[2], predictor[2];
        int fh, fv, field, select, dual, structure;
        int16_t dmv[2];
        std::string expected;
        int16_t new_predictor[2];
    };
    // Vectors are {vertical, horizontal}, but horizontal is written first: {-1, 1} gives 010 (+1)
    // and then 011 (-1). With f_code 2 a delta d becomes code (|d| + 1) / 2 and the remainder as
    // one residual bit, so 3 gives code 2 residual 0 and 4 gives code 2 residual 1. In a frame
    // picture a field vector's vertical predictor is halved before use and stored doubled: 6
    // becomes 3, the delta is 0, and 3 goes back as 6.
    const Case cases[] = {
        {"equal to the predictor", {5, -7}, {5, -7}, 1, 1, 0, 0, 0, 3, {0, 0}, "11", {5, -7}},
        {"f_code 1, +1 / -1", {-1, 1}, {0, 0}, 1, 1, 0, 0, 0, 3, {0, 0}, B("010 011"), {-1, 1}},
        {"f_code 1 wrap: 15 after -16 is -1", {0, 15}, {0, -16}, 1, 1, 0, 0, 0, 3, {0, 0}, B("011 1"), {0, 15}},
        {"f_code 1, delta 16 wraps to -16", {0, 8}, {0, -8}, 1, 1, 0, 0, 0, 3, {0, 0}, B("0000 0011 00 1  1"), {0, 8}},
        {"f_code 2, delta 3: code 2 residual 0", {0, 3}, {0, 0}, 2, 2, 0, 0, 0, 3, {0, 0}, B("001 0 0  1"), {0, 3}},
        {"f_code 2, delta 4: code 2 residual 1", {0, 4}, {0, 0}, 2, 2, 0, 0, 0, 3, {0, 0}, B("001 0 1  1"), {0, 4}},
        {"f_code 2, delta -32: code 16 residual 1", {0, -16}, {0, 16}, 2, 2, 0, 0, 0, 3, {0, 0}, B("0000 0011 00 1 1  1"), {0, -16}},
        {"field vector in a frame picture: predictor in frame units", {3, 0}, {6, 0}, 1, 1, 1, 1, 0, 3, {0, 0}, B("1 1 1"), {6, 0}},
        {"field vector in a field picture", {3, 0}, {6, 0}, 1, 1, 1, 0, 0, 1, {0, 0}, B("0 1 0001 1"), {3, 0}},
        {"dual prime: no select, dmvectors after each component", {2, 2}, {2, 2}, 1, 1, 1, 0, 1, 1, {-1, 1}, B("1 10 1 11"), {2, 2}},
    };
    for (const Case &c : cases) {
        CaptureWriter w;
        // The writer updates the predictor in place, so each case works on a copy of its constant
        // row.
        int16_t pred[2] = {c.predictor[0], c.predictor[1]};
        write_motion_vector(&w.bs, c.vector, pred, c.fh, c.fv, c.field, c.select, c.dual, c.structure, c.dmv);
        EXPECT_EQ(w.bits(), c.expected) << c.name;
        EXPECT_EQ(pred[0], c.new_predictor[0]) << c.name;
        EXPECT_EQ(pred[1], c.new_predictor[1]) << c.name;
    }
    // A vector outside its f_code range would decode as another vector: refused.
    CaptureWriter w;
    int16_t pred[2] = {0, 0};
    // f_code 1 covers -16 to 15, so 16 is the first value out of range. Each further f_code
    // doubles the range, which gives -64 to 63 for f_code 3 below.
    const int16_t v[2] = {0, 16};
    EXPECT_THROW(write_motion_vector(&w.bs, v, pred, 1, 1, 0, 0, 0, 3, pred), qora_return_values);
    EXPECT_EQ(motion_range_low(3), -64);
    EXPECT_EQ(motion_range_high(3), 63);
}

TEST(MacroblockSyntax, CodedBlockPattern) {
    CaptureWriter a;
    // The first block has the highest of six bits, so 60 = 111100 means all four luminance blocks
    // and no chrominance.
    send_coded_block_pattern(&a.bs, 60, 1, 0, 1);
    EXPECT_EQ(a.bits(), "111");
    CaptureWriter b;
    // The two extra blocks of 4:2:2 follow the code as plain bits, here 11. The main pattern is 0
    // but must still be sent, as 0000 0000 1.
    send_coded_block_pattern(&b.bs, 0, 2, 3, 1);  // 4:2:2, only blocks 6 and 7
    EXPECT_EQ(b.bits(), B("0000 0000 1") + "11");
    CaptureWriter c;
    EXPECT_THROW(send_coded_block_pattern(&c.bs, 0, 1, 0, 0), qora_return_values);  // no cbp 0 in MPEG-1
}

TEST(MacroblockSyntax, SliceHeader) {
    struct Case {
        int row, vertical_size, mpeg2;
        uint32_t code;
        int extension_bits;  // -1 none
    };
    // The start code ends in row + 1, so row 174 gives 175 = 0xAF, the last slice value. Pictures
    // taller than 2800 lines split the row: 200 = 1 * 128 + 72 puts 1 in the three extension bits
    // and 72 + 1 = 73 in the start code.
    for (Case c : {Case{0, 576, 1, 0x101, -1}, Case{174, 2800, 1, 0x1AF, -1}, Case{200, 3200, 1, 0x100 + 73, 1}}) {
        CaptureWriter w;
        write_slice_start(&w.bs, c.row, c.vertical_size, c.mpeg2);
        std::string bits = w.bits();
        EXPECT_EQ(std::stoul(bits.substr(0, 32), nullptr, 2), c.code) << c.row;
        if (c.extension_bits >= 0) {
            EXPECT_EQ(std::stoi(bits.substr(32, 3), nullptr, 2), c.extension_bits);
        }
    }
    CaptureWriter m1;
    // MPEG-1 has no extension bits, and row 200 would need the value 201, past 0xAF.
    EXPECT_THROW(write_slice_start(&m1.bs, 200, 3200, 0), qora_return_values);

    SliceHeaderParams s{};
    s.intra_slice_flag = 1;
    s.intra_slice = 1;
    s.extra_bit_slice = 1;
    s.extra_information_slice = 0xA5;
    CaptureWriter w;
    send_slice_header_rest(&w.bs, 7, &s, 1);
    // extra_bit_slice 1 is reserved: the information byte is not written, the request is gone
    EXPECT_EQ(w.bits(), B("00111 1 1 0000000 0"));
    EXPECT_EQ(s.extra_bit_slice, 0);
    // MPEG-1 carries it: extra_bit_slice 1, the byte, then extra_bit_slice 0; only once.
    SliceHeaderParams m{};
    m.extra_bit_slice = 1;
    m.extra_information_slice = 0xA5;
    CaptureWriter first, next;
    send_slice_header_rest(&first.bs, 7, &m, 0);
    EXPECT_EQ(first.bits(), B("00111 1 10100101 0"));
    EXPECT_EQ(m.extra_bit_slice, 0);
    send_slice_header_rest(&next.bs, 7, &m, 0);
    EXPECT_EQ(next.bits(), B("00111 0"));
    CaptureWriter plain;
    // Null parameters are accepted and leave the five quantiser bits and the closing zero bit.
    send_slice_header_rest(&plain.bs, 31, nullptr, 0);
    EXPECT_EQ(plain.bits(), B("11111 0"));
}

TEST(MacroblockSyntax, HeaderFieldsByPictureKind) {
    struct Case {
        const char *name;
        MacroblockPictureSyntax pic;
        MacroblockSyntax mb;
        std::string expected;
    };
    auto pic = [](int type, int structure, int fpfd, int concealment) {
        MacroblockPictureSyntax p;
        p.picture_coding_type = type;
        p.picture_structure = structure;
        p.frame_pred_frame_dct = fpfd;
        p.concealment_motion_vectors = concealment;
        return p;
    };
    // Only block 0 is ever flagged as coded, so a coded macroblock has pattern 32, whose code is
    // the 1010 that ends the expected strings.
    auto mb = [](int intra, int fwd, int bwd, int coded, int motion_type) {
        MacroblockSyntax m;
        m.address = 0;
        m.intra = intra;
        m.forward = fwd;
        m.backward = bwd;
        m.coded = coded;
        m.coded_flags[0] = coded;
        m.motion_type = motion_type;
        return m;
    };
    MacroblockSyntax quant = mb(0, 1, 0, 1, 2);
    quant.quant = 1;
    quant.quantiser_scale_code = 9;
    // The motion_type numbers are not the bits on the wire: 1 is written as 01 in the frame
    // picture of the last row but as 10, for 16x8, in the field picture. The last row has two
    // directions with two vectors each, so 0 11 (select, then two zero deltas) comes four times.
    const Case cases[] = {
        {"frame_pred_frame_dct: neither motion type nor dct_type", pic(2, 3, 1, 0), mb(0, 1, 0, 1, 2), B("1 1 11 1010")},
        {"intra with frame_pred_frame_dct 0: dct_type only", pic(1, 3, 0, 0), mb(1, 0, 0, 0, 0), B("1 1 0")},
        {"no coded block: no dct_type, quantiser or cbp", pic(3, 3, 0, 0), mb(0, 1, 0, 0, 2), B("1 0010 10 11")},
        {"quantiser after the motion type", pic(2, 3, 0, 0), quant, B("1 00010 10 0 01001 11 1010")},
        {"field picture: 16x8 has two vectors with selects", pic(2, 1, 0, 0), mb(0, 1, 0, 0, 1), B("1 001 10 0 11 0 11")},
        {"concealment vectors and marker in a field picture", pic(2, 1, 0, 1), mb(1, 0, 0, 0, 0), B("1 00011 0 11 1")},
        {"interpolated, field-based in a frame picture", pic(3, 3, 0, 0), mb(0, 1, 1, 0, 1),
         B("1 10 01 0 11 0 11 0 11 0 11")},
    };
    for (const Case &c : cases) {
        CaptureWriter w;
        // Starting from -1 makes address 0 an increment of 1, which is the leading 1 of every
        // expected string.
        int32_t previous = -1;
        int16_t pmv[8] = {};
        int32_t selects[4] = {};
        // The state holds pointers and the writer changes what they point to. Fresh arrays for
        // each case keep one row's vectors from becoming the next row's predictors.
        MacroblockSliceState st{&previous, pmv, selects};
        write_macroblock_header(&w.bs, c.mb, c.pic, st);
        EXPECT_EQ(w.bits(), c.expected) << c.name;
        EXPECT_EQ(previous, c.mb.address);
    }
    // Field or dual-prime motion needs frame_motion_type: refused under frame_pred_frame_dct.
    CaptureWriter w;
    int32_t previous = -1;
    int16_t pmv[8] = {};
    MacroblockSliceState st{&previous, pmv, nullptr};
    EXPECT_THROW(write_macroblock_header(&w.bs, mb(0, 1, 0, 0, 1), pic(2, 3, 1, 0), st), qora_return_values);
}

TEST(MacroblockSyntax, DctTypeDecision) {
    int16_t blocks[4][64];
    // Blocks are numbered left to right, then down, so b >> 1 selects the lower half and b & 1 the
    // right half of the 16x16 area. The callbacks can then work in macroblock coordinates.
    auto fill = [&](auto value) {
        for (int b = 0; b < 4; ++b)
            for (int r = 0; r < 8; ++r)
                for (int c = 0; c < 8; ++c) blocks[b][r * 8 + c] = int16_t(value((b >> 1) * 8 + r, (b & 1) * 8 + c));
    };
    auto decide = [&] { return decide_dct_type(blocks[0], blocks[1], blocks[2], blocks[3]); };
    // Neighbouring lines differ by 180 while lines of the same field are equal, so splitting the
    // fields leaves nothing to code vertically.
    fill([](int y, int) { return (y & 1) ? 200 : 20; });  // alternating lines: field DCT
    EXPECT_EQ(decide(), 1);
    // Neighbouring lines differ by 10 but lines of the same field by 20, so the frame order is
    // smoother.
    fill([](int y, int x) { return 10 * y + x; });  // smooth: frame DCT
    EXPECT_EQ(decide(), 0);
    fill([](int, int) { return 77; });  // flat: tie, frame DCT
    EXPECT_EQ(decide(), 0);
    fill([](int y, int) { return y < 8 ? 0 : 100; });  // only across lines 7 and 8: F = 0
    EXPECT_EQ(decide(), 0);
}

// The SSE2 sums equal the plain ones: random pictures and residuals, extremes side by side, and
// blocks outside the lanes' range (which the SSE2 form hands to the plain one).
TEST(MacroblockSyntax, DctTypeSumsOfBothFormsAgree) {
    // The seed is fixed, so a failing range and trial in the message can be reproduced with the
    // same standard library.
    std::mt19937 rng(5);
    alignas(16) int16_t blocks[4][64];
    const int ranges[][2] = {{0, 255}, {-255, 255}, {-1023, 1023}, {-1024, 1024}, {-32768, 32767}, {250, 255}};
    int checked = 0;
    for (const auto &r : ranges)
        for (int trial = 0; trial < 300; ++trial) {
            std::uniform_int_distribution<int> d(r[0], r[1]);
            // Every seventh trial replaces random values with the two range ends, the upper at
            // even and the lower at odd positions, to give the largest differences between
            // horizontal neighbours.
            for (auto &b : blocks)
                for (auto &v : b) v = int16_t(trial % 7 == 0 ? ((&v - &b[0]) % 2 ? r[0] : r[1]) : d(rng));
            if (r[1] == 32767) {
                // Keep the plain sums defined: a few wild values among picture samples.
                for (auto &b : blocks)
                    for (auto &v : b) v = int16_t(v % 256);
                // Block and position both come from the trial number, so 20000 lands only in
                // blocks 1 and 3 and -20000 only in blocks 0 and 2.
                blocks[trial % 4][trial % 64] = int16_t(trial % 2 ? 20000 : -20000);
            }
            int32_t fa = 0, ga = 0, fb = 0, gb = 0;
            dct_type_sums_c(blocks[0], blocks[1], blocks[2], blocks[3], &fa, &ga);
            dct_type_sums_sse2(blocks[0], blocks[1], blocks[2], blocks[3], &fb, &gb);
            ASSERT_EQ(fa, fb) << r[0] << ".." << r[1] << " trial " << trial;
            ASSERT_EQ(ga, gb) << r[0] << ".." << r[1] << " trial " << trial;
            ++checked;
        }
    // Six ranges of 300 trials each; the count shows that no combination was left out.
    EXPECT_EQ(checked, 1800);
}
