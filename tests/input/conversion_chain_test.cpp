// Buffer family's conversion chain: bitmap unpacking, RGB to IYU2, the FourCC stage and the
// ring-frame copies, driven in the order the buffer family uses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "input/conversion_chain.h"

namespace {

PictureFormatHeader header(int32_t w, int32_t h, int16_t bits, uint32_t compression, uint32_t image_size) {
    PictureFormatHeader f{};
    f.size = 40;
    f.width = w;
    f.height = h;
    f.planes = 1;
    f.bit_count = bits;
    f.compression = compression;
    f.image_size = image_size;
    return f;
}

TEST(BitmapStage, AcceptsAndRefuses) {
    BitmapToRgb24Stage s;
    EXPECT_EQ(s.bytes_per_pixel, 1);
    struct Case {
        int16_t bits;
        uint32_t compression, code, out;
        uint32_t image_size;
        int32_t expected;
    } cases[] = {
        {24, 0, kFourccDIB, kFourccRGB, 0, 0},  {24, 0, kFourccRGB, kFourccRGB, 4 * 2 * 12, 0},
        {8, 0, kFourccDIB, kFourccRGB, 0, 1},   {4, 0, kFourccDIB, kFourccRGB, 0, 1},
        {0, 0, kFourccRAW, kFourccRGB, 0, 1},   {-24, 0, kFourccRAW, kFourccRGB, 0, 1},
        {24, 1, kFourccDIB, kFourccRGB, 0, 1},  {24, 4, kFourccDIB, kFourccRGB, 0, 1},
        {24, 0, kFourccYUY2, kFourccRGB, 0, 1}, {24, 0, kFourccDIB, kFourccIYU2, 0, 1},
        {24, 0, kFourccDIB, kFourccRGB, 20, 1},  // shorter than the 2 rows of 12 bytes
        {16, 0, kFourccDIB, kFourccRGB, 0, 0},  {32, 5, kFourccDIB, kFourccRGB, 0, 0},
    };
    for (const Case& c : cases) {
        PictureFormatHeader f = header(4, 2, c.bits, c.compression, c.image_size);
        EXPECT_EQ(s.init(&f, c.code, c.out), c.expected) << c.bits << " " << c.compression;
    }
}

TEST(BitmapStage, UnpacksDepthsAndHonoursRowPadding) {
    BitmapToRgb24Stage s;
    // 16-bit 5-5-5: 0x7FFF -> 248, 248, 248; 0x001F -> 0, 0, 248.
    PictureFormatHeader f16 = header(2, 1, 16, 0, 0);
    ASSERT_EQ(s.init(&f16, kFourccDIB, kFourccRGB), 0);
    const uint8_t px16[4] = {0xFF, 0x7F, 0x1F, 0x00};
    uint8_t out[6];
    s.convert(px16, out);
    const uint8_t want16[6] = {248, 248, 248, 0, 0, 248};
    EXPECT_EQ(std::memcmp(out, want16, 6), 0);
    // 32-bit B, G, R, X.
    PictureFormatHeader f32 = header(1, 1, 32, 0, 0);
    ASSERT_EQ(s.init(&f32, kFourccRGB, kFourccRGB), 0);
    const uint8_t px32[4] = {10, 20, 30, 99};
    s.convert(px32, out);
    EXPECT_EQ(out[0], 30);
    EXPECT_EQ(out[1], 20);
    EXPECT_EQ(out[2], 10);
    // 24-bit rows of 3 pixels carry 3 padding bytes: the second row starts at byte 12.
    PictureFormatHeader f24 = header(3, 2, 24, 0, 0);
    ASSERT_EQ(s.init(&f24, kFourccDIB, kFourccRGB), 0);
    std::vector<uint8_t> bmp(24, 0xEE);
    for (int r = 0; r < 2; ++r)
        for (int x = 0; x < 3; ++x) bmp[r * 12 + 3 * x] = uint8_t(r * 10 + x), bmp[r * 12 + 3 * x + 1] = 0,
                                     bmp[r * 12 + 3 * x + 2] = 0;
    int32_t in_size, out_size;
    PictureFormatHeader next;
    s.getOutputFormat(&in_size, &out_size, &next);
    EXPECT_EQ(in_size, 24);
    EXPECT_EQ(out_size, 18);
    EXPECT_EQ(next.bit_count, 24);
    EXPECT_EQ(next.compression, 0u);
    std::vector<uint8_t> rgb(18);
    s.convert(bmp.data(), rgb.data());
    EXPECT_EQ(rgb[2], 0);    // blue of row 0, pixel 0
    EXPECT_EQ(rgb[11], 10);  // blue of row 1, pixel 0 (not a padding byte)
    // Compression 5 passes but has no channel masks: black.
    PictureFormatHeader f5 = header(1, 1, 32, 5, 0);
    ASSERT_EQ(s.init(&f5, kFourccDIB, kFourccRGB), 0);
    s.convert(px32, out);
    EXPECT_EQ(out[0] | out[1] | out[2], 0);
}

TEST(Iyu2Stage, KnownColoursAndOrientation) {
    Rgb24ToIyu2Stage s;
    struct Colour {
        uint8_t r, g, b, u, y, v;
    } colours[] = {{0, 0, 0, 128, 16, 128},     {255, 255, 255, 128, 234, 128}, {255, 0, 0, 90, 81, 239},
                   {0, 255, 0, 53, 144, 34},    {0, 0, 255, 239, 40, 109}};
    for (const Colour& c : colours) {
        PictureFormatHeader f = header(1, 1, 24, 0, 0);
        ASSERT_EQ(s.init(&f, kFourccRGB, kFourccIYU2), 0);
        const uint8_t px[3] = {c.r, c.g, c.b};
        uint8_t out[3];
        s.convert(px, out);
        EXPECT_EQ(out[0], c.u);
        EXPECT_EQ(out[1], c.y);
        EXPECT_EQ(out[2], c.v);
    }
    // 75% colour bars land on the BT.601 studio values.
    const Colour bars[] = {{191, 191, 191, 128, 180, 128}, {191, 191, 0, 44, 162, 142}, {0, 191, 191, 156, 131, 44},
                           {0, 191, 0, 72, 112, 58},       {191, 0, 191, 184, 84, 198}, {191, 0, 0, 100, 65, 212},
                           {0, 0, 191, 212, 35, 114}};
    for (const Colour& c : bars) {
        PictureFormatHeader f = header(1, 1, 24, 0, 0);
        ASSERT_EQ(s.init(&f, kFourccRGB, kFourccIYU2), 0);
        const uint8_t px[3] = {c.r, c.g, c.b};
        uint8_t out[3];
        s.convert(px, out);
        EXPECT_NEAR(out[0], c.u, 1) << int(c.r) << "," << int(c.g) << "," << int(c.b);
        EXPECT_NEAR(out[1], c.y, 1) << int(c.r) << "," << int(c.g) << "," << int(c.b);
        EXPECT_NEAR(out[2], c.v, 1) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    }
    // Bottom-up input reaches IYU2 top line first; top-down (negative height) is not flipped.
    const uint8_t rows[6] = {0, 0, 0, 255, 255, 255};  // row 0 black, row 1 white
    for (int32_t h : {2, -2}) {
        PictureFormatHeader f = header(1, h, 24, 0, 0);
        ASSERT_EQ(s.init(&f, kFourccRGB, kFourccIYU2), 0);
        uint8_t out[6];
        s.convert(rows, out);
        EXPECT_EQ(out[1], h > 0 ? 234 : 16) << h;
    }
    PictureFormatHeader bad = header(1, 1, 32, 0, 0);
    EXPECT_EQ(s.init(&bad, kFourccRGB, kFourccIYU2), 1);
}

TEST(FourccStage, SizesAndRefusals) {
    FourccConvertStage s;
    PictureFormatHeader f = header(720, 576, 24, kFourccIYU2, 1244160);
    ASSERT_EQ(s.init(&f, kFourccIYU2, kFourccI420), 0);
    int32_t in, out;
    PictureFormatHeader o;
    s.getOutputFormat(&in, &out, &o);
    EXPECT_EQ(in, 1244160);
    EXPECT_EQ(out, 622080);
    EXPECT_EQ(o.compression, kFourccI420);
    EXPECT_EQ(o.bit_count, 12);
    ASSERT_EQ(s.init(&f, kFourccIYU2, kFourccZEV2), 0);
    s.getOutputFormat(&in, &out, &o);
    EXPECT_EQ(out, 829440);
    EXPECT_EQ(s.init(&f, kFourccIYU2, kFourccYUY2), 1);  // not an output format
    PictureFormatHeader neg = header(4, -2, 12, 0, 0);
    EXPECT_EQ(s.init(&neg, kFourccI420, kFourccI420), 1);
    PictureFormatHeader small = header(4, 2, 12, kFourccI420, 8);  // needs 12 bytes
    EXPECT_EQ(s.init(&small, kFourccI420, kFourccI420), 1);
    PictureFormatHeader dib = header(4, 2, 8, 0, 0);
    EXPECT_EQ(s.init(&dib, kFourccDIB, kFourccI420), 1);
    // A refused stage converts nothing.
    uint8_t src[12] = {1}, dst[12] = {};
    s.convert(src, dst);
    EXPECT_EQ(dst[0], 0);
}

TEST(FourccStage, ConversionTable) {
    // 4 x 2 pictures.
    const uint8_t i420[12] = {1, 2, 3, 4, 5, 6, 7, 8, 100, 101, 200, 201};
    const uint8_t yv12[12] = {1, 2, 3, 4, 5, 6, 7, 8, 200, 201, 100, 101};
    const uint8_t yuy2[16] = {1, 10, 2, 20, 3, 11, 4, 21, 5, 12, 6, 22, 7, 13, 8, 23};
    const uint8_t vyuy[16] = {20, 1, 10, 2, 21, 3, 11, 4, 22, 5, 12, 6, 23, 7, 13, 8};
    struct Case {
        const char* name;
        uint32_t in, out;
        const uint8_t* src;
        std::vector<uint8_t> expected;
    } cases[] = {
        {"I420>I420", kFourccI420, kFourccI420, i420, {1, 2, 3, 4, 5, 6, 7, 8, 100, 101, 200, 201}},
        {"IYUV>I420", kFourccIYUV, kFourccI420, i420, {1, 2, 3, 4, 5, 6, 7, 8, 100, 101, 200, 201}},
        {"YV12>I420", kFourccYV12, kFourccI420, yv12, {1, 2, 3, 4, 5, 6, 7, 8, 100, 101, 200, 201}},
        {"I420>ZEV2", kFourccI420, kFourccZEV2, i420,
         {1, 2, 3, 4, 5, 6, 7, 8, 100, 101, 100, 101, 200, 201, 200, 201}},
        {"YUY2>I420", kFourccYUY2, kFourccI420, yuy2, {1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 20, 21}},
        {"YUY2>ZEV2", kFourccYUY2, kFourccZEV2, yuy2, {1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 20, 21, 22, 23}},
        {"VYUY>I420", kFourccVYUY, kFourccI420, vyuy, {1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 20, 21}},
    };
    for (const Case& c : cases) {
        FourccConvertStage s;
        PictureFormatHeader f = header(4, 2, 12, c.in, 0);
        ASSERT_EQ(s.init(&f, c.in, c.out), 0) << c.name;
        std::vector<uint8_t> dst(c.expected.size() + 8, 0xEE);
        s.convert(c.src, dst.data());
        EXPECT_EQ(std::vector<uint8_t>(dst.begin(), dst.begin() + c.expected.size()), c.expected) << c.name;
        EXPECT_EQ(dst[c.expected.size()], 0xEE) << c.name;
    }
    // IYU2 4 x 4 to I420: the top-left chroma of each 2 x 2 block.
    std::vector<uint8_t> iyu2(4 * 4 * 3);
    for (int r = 0; r < 4; ++r)
        for (int x = 0; x < 4; ++x) {
            uint8_t* p = &iyu2[(r * 4 + x) * 3];
            p[0] = uint8_t(r * 10 + x), p[1] = uint8_t(100 + r * 4 + x), p[2] = uint8_t(200 + r * 4 + x);
        }
    FourccConvertStage s;
    PictureFormatHeader f = header(4, 4, 24, kFourccIYU2, 0);
    ASSERT_EQ(s.init(&f, kFourccIYU2, kFourccI420), 0);
    std::vector<uint8_t> dst(24);
    s.convert(iyu2.data(), dst.data());
    EXPECT_EQ(dst[0], 100);
    EXPECT_EQ(dst[15], 115);
    const uint8_t u[4] = {0, 2, 20, 22};
    EXPECT_EQ(std::memcmp(&dst[16], u, 4), 0);
    EXPECT_EQ(dst[20], 200);
    EXPECT_EQ(dst[23], 210);
}

TEST(FrameLayoutCopies, FrameFieldAndLetterbox) {
    FrameLayout l;
    l.init(0, 720, 576);
    int32_t w, h, cw, ch;
    l.getSizes(&w, &h, &cw, &ch);
    EXPECT_EQ(cw, 360);
    EXPECT_EQ(ch, 288);
    EXPECT_EQ(l.top_margin + l.bottom_margin + l.left_margin + l.chroma_top_margin, 0);

    const uint8_t src[12] = {10, 11, 12, 13, 14, 15, 16, 17, 100, 101, 200, 201};
    int16_t Y[8], U[2], V[2];
    l.init(0, 4, 2);
    l.copyFrameToPlanes(src, Y, U, V);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(Y[i], 10 + i);
    EXPECT_EQ(U[1], 101);
    EXPECT_EQ(V[0], 200);
    int16_t untouched[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    l.copyFieldToPlanes(src, 0, untouched, untouched, untouched);  // progressive layout: nothing
    EXPECT_EQ(untouched[0], -1);

    // Interlaced: a 4 x 4 frame whose luma row r holds r * 10 + x, chroma rows 2.
    uint8_t frame[16 + 4 + 4];
    for (int r = 0; r < 4; ++r)
        for (int x = 0; x < 4; ++x) frame[r * 4 + x] = uint8_t(r * 10 + x);
    const uint8_t cu[4] = {50, 51, 60, 61}, cv[4] = {70, 71, 80, 81};
    std::memcpy(frame + 16, cu, 4);
    std::memcpy(frame + 20, cv, 4);
    l.init(1, 4, 2);
    for (int parity = 0; parity < 2; ++parity) {
        l.copyFieldToPlanes(frame, parity, Y, U, V);
        EXPECT_EQ(Y[0], parity * 10);
        EXPECT_EQ(Y[4], 20 + parity * 10);
        EXPECT_EQ(U[0], parity ? 60 : 50);
        EXPECT_EQ(V[1], parity ? 81 : 71);
    }
    // A frame of 4k + 2 lines (4 x 6): three chroma lines, so V starts one line after twice
    // the field's chroma lines.
    uint8_t tall[24 + 6 + 6];
    for (int r = 0; r < 6; ++r)
        for (int x = 0; x < 4; ++x) tall[r * 4 + x] = uint8_t(r * 10 + x);
    for (int i = 0; i < 6; ++i) tall[24 + i] = uint8_t(100 + i), tall[30 + i] = uint8_t(200 + i);
    FrameLayout frame_of_six, field_of_six;
    frame_of_six.init(0, 4, 6);
    field_of_six.init(1, 4, 3);
    for (int parity = 0; parity < 2; ++parity) {
        int16_t fy[12], fu[2], fv[2];
        field_of_six.copyFieldToPlanes(tall, parity, fy, fu, fv, 0, 0, frame_of_six.height,
                                       frame_of_six.chroma_height);
        EXPECT_EQ(fy[4], 20 + parity * 10);
        EXPECT_EQ(fu[0], 100 + 2 * parity) << parity;  // chroma line `parity`, two samples a line
        EXPECT_EQ(fv[0], 200 + 2 * parity) << parity;  // not U's last line
        EXPECT_EQ(fv[1], 201 + 2 * parity) << parity;
    }
    int16_t keep[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    l.copyFrameToPlanes(frame, keep, keep, keep);
    EXPECT_EQ(keep[0], -1);

    // A picture twice the height of its 4 x 2 source: centred, black above and below.
    l.init(0, 4, 4, 2);
    int16_t ly[16], lu[4], lv[4];
    l.copyFrameToPlanes(src, ly, lu, lv);
    EXPECT_EQ(ly[0], 0);
    EXPECT_EQ(ly[4], 10);
    EXPECT_EQ(ly[11], 17);
    EXPECT_EQ(ly[15], 0);
    // Chroma: deficit 1 line, top margin 2 >> 2 = 0, bottom margin 1.
    EXPECT_EQ(lu[0], 100);
    EXPECT_EQ(lu[2], 128);
    EXPECT_EQ(lv[1], 201);
    EXPECT_EQ(lv[3], 128);
}

// Odd-size planar 4:2:0: an image size of exactly the rounded-up chroma layout selects
// it; any other (0, the rounded-down size, something larger) keeps the rounded-down one.
TEST(FourccStage, OddSizePlanarChromaLayoutFollowsTheImageSize) {
    struct Case {
        int32_t w, h;
        uint32_t code;
        uint32_t image_size;
        int32_t round_up;
        int32_t bytes;
    };
    const Case cases[] = {
        {177, 145, kFourccI420, 38659, 1, 38659},   {177, 145, kFourccI420, 38337, 0, 38337},
        {177, 145, kFourccI420, 0, 0, 38337},       {177, 145, kFourccI420, 60000, 0, 38337},
        {721, 576, kFourccYV12, 623232, 1, 623232}, {721, 576, kFourccIYUV, 622656, 0, 622656},
        {705, 577, kFourccYV12, 610819, 1, 610819}, {720, 576, kFourccI420, 622080, 0, 622080},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " image size " + std::to_string(c.image_size));
        FourccConvertStage s;
        PictureFormatHeader f = header(c.w, c.h, 12, c.code, c.image_size);
        ASSERT_EQ(s.init(&f, c.code, kFourccI420), 0);
        EXPECT_EQ(s.chroma_round_up, c.round_up);
        int32_t in = 0, out = 0;
        s.getOutputFormat(&in, &out, nullptr);
        EXPECT_EQ(in, c.bytes);
        EXPECT_EQ(out, c.bytes);
        // The planes come through in the I420 order, whole.
        std::vector<uint8_t> src(size_t(c.bytes)), dst(size_t(c.bytes));
        for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 7 + i / 251);
        s.convert(src.data(), dst.data());
        const size_t n = size_t(c.w) * c.h, cs = (size_t(c.bytes) - n) / 2;
        const bool vu = c.code == kFourccYV12;
        EXPECT_EQ(std::memcmp(dst.data(), src.data(), n), 0);
        EXPECT_EQ(std::memcmp(dst.data() + n, src.data() + n + (vu ? cs : 0), cs), 0);
        EXPECT_EQ(std::memcmp(dst.data() + n + cs, src.data() + n + (vu ? 0 : cs), cs), 0);
    }
    // Smaller than the rounded-down layout: refused as before.
    FourccConvertStage s;
    PictureFormatHeader f = header(177, 145, 12, kFourccI420, 38336);
    EXPECT_EQ(s.init(&f, kFourccI420, kFourccI420), 1);
}

TEST(FrameLayoutCopies, RoundedUpChromaAndOddLetterbox) {
    // 5 x 3 in the rounded-up layout: chroma 3 x 2, every sample lands in its place.
    FrameLayout l;
    l.init(0, 5, 3, 0, FrameLayout::kChromaWidthUp | FrameLayout::kChromaHeightUp);
    int32_t w, h, cw, ch;
    l.getSizes(&w, &h, &cw, &ch);
    EXPECT_EQ(cw, 3);
    EXPECT_EQ(ch, 2);
    std::vector<uint8_t> frame(15 + 2 * 6);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i);
    int16_t Y[15], U[6], V[6];
    l.copyFrameToPlanes(frame.data(), Y, U, V);
    EXPECT_EQ(Y[14], 14);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(U[i], 15 + i);
        EXPECT_EQ(V[i], 21 + i);
    }
    // A letterboxed source of an odd number of lines (4 x 3 in a 4 x 6 picture) reads
    // the chroma rows its frame holds: 1 when rounded down, 2 when rounded up.
    for (int32_t up : {0, FrameLayout::kChromaHeightUp}) {
        SCOPED_TRACE(up);
        const int32_t rows = up ? 2 : 1;
        std::vector<uint8_t> src(12 + 2 * 2 * size_t(rows));  // exactly the ring frame
        for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(100 + i);
        l.init(0, 4, 6, 3, up);
        int16_t ly[24], lu[6], lv[6];
        l.copyFrameToPlanes(src.data(), ly, lu, lv);
        int32_t valid = 0;
        for (int i = 0; i < 6; ++i) valid += lu[i] != 128;
        EXPECT_EQ(valid, 2 * rows);
        EXPECT_EQ(l.chroma_top_margin + l.chroma_bottom_margin + rows, 3);
        // V's first source sample follows U's whole plane.
        const int first_v_row = l.chroma_top_margin;
        EXPECT_EQ(lv[2 * first_v_row], 112 + 2 * rows);
    }
}

// The chain in the buffer family's order: RGB bitmap -> RGB24 -> IYU2 -> I420 -> planes.
TEST(ConversionChain, RgbBitmapReachesThePlanes) {
    const int w = 8, h = 4;
    PictureFormatHeader record = header(w, h, 24, 0, 0);
    BitmapToRgb24Stage s1;
    Rgb24ToIyu2Stage s2;
    FourccConvertStage s3;
    ASSERT_EQ(s1.init(&record, kFourccDIB, kFourccRGB), 0);
    int32_t in1, out1, in2, out2, in3, out3;
    s1.getOutputFormat(&in1, &out1, &record);
    ASSERT_EQ(s2.init(&record, kFourccRGB, kFourccIYU2), 0);
    s2.getOutputFormat(&in2, &out2, &record);
    ASSERT_EQ(s3.init(&record, kFourccIYU2, kFourccI420), 0);
    s3.getOutputFormat(&in3, &out3, &record);
    EXPECT_EQ(out3, w * h * 3 / 2);
    // Bottom-up bitmap: the top picture line (last row in memory) is white, the rest black.
    std::vector<uint8_t> bmp(w * 3 * h, 0);
    std::fill(bmp.end() - w * 3, bmp.end(), 255);
    std::vector<uint8_t> a(out1), b(out2), ring(out3);
    s1.convert(bmp.data(), a.data());
    s2.convert(a.data(), b.data());
    s3.convert(b.data(), ring.data());
    FrameLayout layout;
    layout.init(0, w, h);
    std::vector<int16_t> Y(w * h), U(w * h / 4), V(w * h / 4);
    layout.copyFrameToPlanes(ring.data(), Y.data(), U.data(), V.data());
    EXPECT_EQ(Y[0], 234);
    EXPECT_EQ(Y[w * h - 1], 16);
    EXPECT_EQ(U[0], 128);
    EXPECT_EQ(V[w / 2], 128);
}

}  // namespace
