// The format-record helpers: colour-format text, FourCC text, padding, frame-rate snapping.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "pelorix/file_input.h"
#include "plugins/image_file.h"
#include "plugin_test_support.h"

namespace {

// Init runs before the size is set, so it cannot overwrite the width and height given here; the
// chroma size keeps its initial -1 until a parse succeeds.
ImageFormatInfo record(int w, int h) {
    ImageFormatInfo f;
    ImageFormatInfoInit(&f);
    f.width = w;
    f.height = h;
    return f;
}

TEST(ImgParseColorFormat, CasesTable) {
    struct Case {
        int w, h;
        const char* text;
        int result, cw, ch, interlace;
    };
    // 4:2:0 halves both sizes and clears the interlace mode; 4:2:2 halves the width alone and
    // leaves the mode. Halves are cut towards zero: 721x575 gives 360x287, and -1 gives 0. A
    // trailing space or another separator is enough for a refusal (result 1), which changes
    // nothing in the record.
    const Case cases[] = {
        {720, 576, "4:2:0", 0, 360, 288, 0},  {720, 576, "4:2:2", 0, 360, 576, 1},
        {721, 575, "4:2:0", 0, 360, 287, 0},  {-1, -1, "4:2:0", 0, 0, 0, 0},
        {720, 576, "4:2:0 ", 1, -1, -1, 1},   {720, 576, "4:4:4", 1, -1, -1, 1},
        {720, 576, "4_2_2", 1, -1, -1, 1},    {720, 576, "", 1, -1, -1, 1},
    };
    for (const Case& c : cases) {
        ImageFormatInfo f = record(c.w, c.h);
        // Starts at 1 so that a cleared mode can be told from an untouched one.
        f.interlace_mode = 1;
        EXPECT_EQ(imgParseColorFormat(&f, c.text), c.result) << c.text;
        EXPECT_EQ(f.chroma_width, c.cw) << c.text;
        EXPECT_EQ(f.chroma_height, c.ch) << c.text;
        EXPECT_EQ(f.interlace_mode, c.interlace) << c.text;
        // Stays 420 even after 4:2:2 has been accepted, so the parse result shows in the chroma
        // size and not here.
        EXPECT_EQ(f.chroma_format, 420) << c.text;
    }
    ImageFormatInfo f = record(720, 576);
    EXPECT_EQ(imgParseColorFormat(&f, nullptr), 1);
    EXPECT_EQ(f.chroma_width, -1);
}

TEST(FourCC, TextAndCodeTable) {
    struct Case {
        uint32_t code;
        const char* text;
    };
    // The lowest byte is the first character: 0x32315659 reads 59 56 31 32, "YV12". Codes 0 and 3
    // have names of their own, and a zero byte ends a shorter text.
    const Case from[] = {{0x32315659u, "YV12"}, {0, "RGB"}, {3, "DIB"}, {0x00003259u, "Y2"}, {0x30323449u, "I420"}};
    for (const Case& c : from) {
        // Filled with x so that the terminator has to come from the call.
        char text[5] = {'x', 'x', 'x', 'x', 'x'};
        strFromFourCC(c.code, text);
        EXPECT_STREQ(text, c.text);
    }
    // The plain conversion knows no names: 0 gives an empty text and 3 gives the byte 3 itself.
    char text[5];
    fourcc_to_text(0, text);
    EXPECT_STREQ(text, "");
    fourcc_to_text(3, text);
    EXPECT_EQ(text[0], 3);

    // Short texts are filled up with spaces (0x20), and characters after the fourth are dropped.
    const Case to[] = {{0x32315659u, "YV12"}, {0x20205659u, "YV"}, {0x20202059u, "Y"},
                       {0x20323159u, "Y12"},   {0x32315659u, "YV12X"}, {0x20202020u, ""}};
    for (const Case& c : to) EXPECT_EQ(strToFourCC(c.text), c.code) << c.text;
    EXPECT_EQ(strToFourCC(nullptr), 0x20202020u);
}

// No two samples of these small planes are equal, so a copy from the wrong place shows.
std::vector<int16_t> ramp(int w, int h) {
    std::vector<int16_t> p(size_t(w) * h);
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<int16_t>(i % 251);
    return p;
}

TEST(ImagePadding, RowsThenColumnsPerPlane) {
    ImageFormatInfo f = record(8, 6);
    f.chroma_width = 4;
    f.chroma_height = 3;
    f.coded_width = 5;
    f.coded_height = 4;
    f.coded_chroma_width = 3;
    f.coded_chroma_height = -1;  // chroma rows untouched, chroma columns padded
    auto y = ramp(8, 6), u = ramp(4, 3), v = ramp(4, 3);
    const auto y0 = y, u0 = u;
    ImagePadding(&f, y.data(), u.data(), v.data());
    for (int r = 0; r < 6; ++r)
        for (int x = 0; x < 8; ++x) {
            // Samples outside the 5x4 content repeat its nearest edge: row 5, column 7 takes row
            // 3, column 4, which is 3 * 8 + 4 = 28.
            const int sr = r < 4 ? r : 3, sx = x < 5 ? x : 4;
            EXPECT_EQ(y[r * 8 + x], y0[sr * 8 + sx]) << r << "," << x;
        }
    for (int r = 0; r < 3; ++r)
        for (int x = 0; x < 4; ++x) {
            EXPECT_EQ(u[r * 4 + x], u0[r * 4 + (x < 3 ? x : 2)]);
            // Both chroma planes began as the same ramp, so u0 serves as the reference for v too.
            EXPECT_EQ(v[r * 4 + x], u0[r * 4 + (x < 3 ? x : 2)]);
        }
}

TEST(ImagePadding, FullOrUnsetContentLeavesPlanes) {
    for (int active : {-1, 0, 6, 7}) {
        ImageFormatInfo f = record(8, 6);
        f.chroma_width = 4;
        f.chroma_height = 3;
        // Heights 6 and 7 cover the plane, but as widths they would be less than 8 and call for
        // column padding, so the full width is used with them.
        f.coded_width = active < 6 ? active : 8;
        f.coded_height = active;
        auto y = ramp(8, 6), u = ramp(4, 3), v = ramp(4, 3);
        const auto y0 = y;
        ImagePadding(&f, y.data(), u.data(), v.data());
        EXPECT_EQ(y, y0) << active;
    }
}

TEST(SnapFrameRate, RowsInOrder) {
    struct Case {
        int rate, result;
        const char* message;  // null: none
    };
    // Rates are in thousandths. Order matters: 29995 lies nearer to 30000 but snaps to 29970, and
    // the message rounds that to 30.0. 23990 is 14 from 23976 and 10 from 24000, matches neither
    // and falls back to 30000. 12000 and 1000 are kept, yet still warn.
    const Case cases[] = {
        {25000, 25000, nullptr},
        {29970, 29970, nullptr},
        {23976, 23976, nullptr},
        {59940, 59940, nullptr},
        {29995, 29970, "Inexact frame rate 29.995. Adjusted to 30.0."},
        {29991, 29970, "Inexact frame rate"},
        {30005, 30000, "Inexact frame rate 30.005. Adjusted to 30.0."},
        {23980, 23976, "Inexact frame rate"},
        {24005, 24000, "Inexact frame rate"},
        {25004, 25000, "Inexact frame rate"},
        {59950, 59940, "Inexact frame rate"},
        {12000, 12000, "Inexact frame rate 12.000. Adjusted to 12.0."},
        {1000, 1000, "Inexact frame rate"},
        {23990, 30000, "Unsupported frame rate 24.0. Setting frame rate to 30."},
        {29000, 30000, "Unsupported frame rate"},
        {30010, 30000, "Unsupported frame rate"},
        {59000, 30000, "Unsupported frame rate"},
    };
    for (const Case& c : cases) {
        // A new capture for each row keeps one row's warning from failing a later row that expects
        // none.
        plugin_test::MessageCapture capture;
        // Any start value but 1 proves that the call writes the factor.
        int32_t factor = 7;
        EXPECT_EQ(snap_frame_rate(c.rate, &factor), c.result) << c.rate;
        EXPECT_EQ(factor, 1);
        if (c.message) {
            EXPECT_TRUE(capture.has(c.message, MSG_LEVEL_WARNING)) << c.rate << "\n" << capture.dump();
        } else {
            EXPECT_TRUE(capture.messages().empty()) << c.rate << "\n" << capture.dump();
        }
    }
}

}  // namespace
