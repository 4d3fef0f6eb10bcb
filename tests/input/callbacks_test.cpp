// Default host callbacks, the per-field picture_structure rule, field/frame line exports.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config/encoder_context.h"
#include "bitstream/bitstream.h"
#include "input/callbacks.h"
#include "pelorix/convert.h"

namespace {

// The results are the MPEG-2 picture_structure codes: 1 top field, 2 bottom field, 3 whole frame.
// Modes 1 and 2 are shown with opposite field orders. In mode 3 picture 0 is split into fields
// while picture 5 is a frame, and the modes 4 and 9 give frames.
TEST(PictureStructure, Rule) {
    struct Case {
        int32_t index, field, mode, tff, expected;
    } cases[] = {
        {0, 0, 0, 1, 3}, {4, 1, 0, 0, 3}, {0, 0, 1, 1, 1}, {0, 1, 1, 1, 2}, {7, 0, 2, 0, 2}, {7, 1, 2, 0, 1},
        {0, 1, 3, 1, 2}, {0, 0, 3, 0, 2}, {5, 1, 3, 1, 3}, {2, 0, 4, 1, 3}, {2, 1, 9, 0, 3},
    };
    for (const Case& c : cases)
        EXPECT_EQ(get_picture_structure(c.index, c.field, c.mode, c.tff), c.expected)
            << c.index << " " << c.field << " " << c.mode << " " << c.tff;
}

// Puts the global test_mode back when the scope ends, also when a fatal assertion leaves the test
// early, so that later tests are not affected.
struct TestModeGuard {
    int32_t saved = test_mode;
    ~TestModeGuard() { test_mode = saved; }
};

TEST(WriteBitstreamFile, TestModesPretendAndOthersWrite) {
    TestModeGuard guard;
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    Bitstream bs{};
    bs.file_handle = f;
    // Eleven letters and the terminator make 12 bytes, exactly the 4 x 3 that are written.
    char data[12] = "abcdefghijk";
    struct Case {
        int32_t mode;
        long expected_file_bytes;
    } cases[] = {{3, 0}, {1, 0}, {8, 0}, {9, 12}, {0, 24}};
    // The cases share one file, so the expected sizes add up: modes 3, 1 and 8 leave it at 0, mode
    // 9 brings it to 12 and mode 0 to 24. Reordering the cases changes the numbers.
    for (const Case& c : cases) {
        test_mode = c.mode;
        // The result is the byte count, 4 * 3 = 12, and a pretended write reports it too, so the
        // caller cannot tell the difference.
        EXPECT_EQ(write_bitstream_file(&bs, data, 4, 3), 12) << c.mode;
        std::fflush(f);
        EXPECT_EQ(std::ftell(f), c.expected_file_bytes) << c.mode;
    }
    // Mode 0 really writes, so the 0 below is due to the null handle and not to a pretending mode.
    test_mode = 0;
    bs.file_handle = nullptr;
    EXPECT_EQ(write_bitstream_file(&bs, data, 4, 3), 0);  // no file: nothing taken
    std::fclose(f);
}

// The hooks are plain function pointers without a context argument, so the fakes share their
// settings and records with the test through globals.
int32_t g_read_result = 0;
std::vector<int32_t> g_reads;
std::string g_title;
// Leaves the picture number in the first luma sample, which lets the test see which picture was
// delivered last.
int32_t read_frame(int32_t picture, int16_t* y, int16_t*, int16_t*) {
    g_reads.push_back(picture);
    y[0] = static_cast<int16_t>(picture);
    return g_read_result;
}
void set_title(const char* t) { g_title = t; }
int32_t preview_cancel(const ImageFormatInfo*, int32_t, int16_t*, int16_t*, int16_t*) { return 1; }

TEST(GetVideoImage, ReadsOpenFileHonoursTestModeAndPreview) {
    TestModeGuard guard;
    EncoderContext ctx{};
    // The 5s are a marker that none of the requested picture numbers equals, so an untouched
    // buffer can be recognised.
    int16_t y[4] = {5, 5, 5, 5}, u[1] = {0}, v[1] = {0};
    int16_t *py = y, *pu = u, *pv = v;
    current_image_frame_read = read_frame;
    default_window_set_title = set_title;
    g_reads.clear();

    // Mode 2 reports success and still updates the title, but the reader is not called and the
    // samples stay as they were.
    test_mode = 2;
    EXPECT_EQ(qve_GetVideoImage(&ctx, 7, &py, &pu, &pv), 0);
    EXPECT_EQ(g_title, "Pelorix Video Encoder (7)");
    EXPECT_TRUE(g_reads.empty());
    EXPECT_EQ(y[0], 5);

    test_mode = 0;
    EXPECT_EQ(qve_GetVideoImage(&ctx, 8, &py, &pu, &pv), 0);
    EXPECT_EQ(y[0], 8);
    // The reader's own error code is not passed on: its 3 becomes a plain 1.
    g_read_result = 3;
    EXPECT_EQ(qve_GetVideoImage(&ctx, 9, &py, &pu, &pv), 1);
    g_read_result = 0;
    // With window_mode 2 the preview's nonzero answer turns a good read into a 1. With window_mode
    // 1 below, the same hook is installed but has no effect on the result.
    ctx.window_mode = 2;
    show_preview_frame_hook = preview_cancel;
    EXPECT_EQ(qve_GetVideoImage(&ctx, 10, &py, &pu, &pv), 1);
    ctx.window_mode = 1;
    EXPECT_EQ(qve_GetVideoImage(&ctx, 11, &py, &pu, &pv), 0);

    // No open file: nothing can be delivered.
    current_image_frame_read = nullptr;
    EXPECT_EQ(qve_GetVideoImage(&ctx, 12, &py, &pu, &pv), 1);
    // Still the 11 from the previous call, so the failed request for picture 12 wrote nothing.
    EXPECT_EQ(y[0], 11);
    // The hooks are global and would otherwise stay installed for later tests.
    show_preview_frame_hook = nullptr;
    default_window_set_title = nullptr;
}

TEST(FieldLines, FrameToFieldStartLines) {
    // Frame of 6 lines, 3 samples each; line r holds r * 10 + x.
    uint8_t frame[18];
    int16_t frame16[18];
    for (int r = 0; r < 6; ++r)
        for (int x = 0; x < 3; ++x) frame[r * 3 + x] = static_cast<uint8_t>(r * 10 + x), frame16[r * 3 + x] = r * 10 + x;
    struct Case {
        int32_t parity, shift;
        int lines[3];
    } cases[] = {{0, 0, {0, 2, 4}}, {1, 0, {1, 3, 5}}, {0, 1, {1, 3, 5}}, {1, 1, {2, 4, 4}}};
    for (const Case& c : cases) {
        uint8_t field[9];
        int16_t field16[9];
        // 0xEE is 238, well above the largest frame sample of 52, so a byte that was not copied
        // stands out.
        std::memset(field, 0xEE, sizeof field);
        ASSERT_EQ(ConvertInterlacedFrameToField(frame, field, 3, 6, c.parity, c.shift), 0);
        ASSERT_EQ(ConvertInterlacedFrameToField16(frame16, field16, 3, 6, c.parity, c.shift), 0);
        for (int j = 0; j < 3; ++j)
            for (int x = 0; x < 3; ++x) {
                EXPECT_EQ(field[j * 3 + x], c.lines[j] * 10 + x) << c.parity << c.shift;
                EXPECT_EQ(field16[j * 3 + x], c.lines[j] * 10 + x);
            }
    }
}

TEST(FieldLines, OddZeroAndTinyHeights) {
    uint8_t frame[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    uint8_t field[10];
    std::memset(field, 0xEE, sizeof field);
    EXPECT_EQ(ConvertInterlacedFrameToField(frame, field, 4, 5, 0, 0), 1);
    EXPECT_EQ(ConvertInterlacedFieldToFrame(frame, field, 4, 5, 0), 1);
    int16_t f16[4];
    // The null source shows that an odd height is refused before the frame is read.
    EXPECT_EQ(ConvertInterlacedFrameToField16(nullptr, f16, 4, 5, 1, 1), 1);
    EXPECT_EQ(field[0], 0xEE);
    // Height 0 (both flags): nothing copied, nothing read before the frame.
    EXPECT_EQ(ConvertInterlacedFrameToField(frame, field, 4, 0, 1, 1), 0);
    EXPECT_EQ(field[0], 0xEE);
    // -2 is even, so it is the sign that gets this height refused.
    EXPECT_EQ(ConvertInterlacedFrameToField(frame, field, 4, -2, 1, 1), 1);
    // Height 2, both flags: the single field line is frame line 0.
    EXPECT_EQ(ConvertInterlacedFrameToField(frame, field, 4, 2, 1, 1), 0);
    EXPECT_EQ(std::memcmp(field, frame, 4), 0);
    // Height 4, both flags: field lines are frame lines 2 and 2.
    EXPECT_EQ(ConvertInterlacedFrameToField(frame, field, 4, 4, 1, 1), 0);
    EXPECT_EQ(std::memcmp(field, frame + 8, 4), 0);
    EXPECT_EQ(std::memcmp(field + 4, frame + 8, 4), 0);
}

TEST(FieldLines, FieldToFrameRoundTrip) {
    for (int bottom = 0; bottom < 2; ++bottom) {
        // A 4 x 4 frame holds two lines per field, hence 8 bytes for a field and 16 for the frame.
        uint8_t field[8] = {1, 2, 3, 4, 5, 6, 7, 8}, frame[16], back[8];
        std::memset(frame, 0x55, sizeof frame);
        ASSERT_EQ(ConvertInterlacedFieldToFrame(frame, field, 4, 4, bottom), 0);
        EXPECT_EQ(frame[bottom ? 0 : 4], 0x55);  // the other field's lines are untouched
        ASSERT_EQ(ConvertInterlacedFrameToField(frame, back, 4, 4, bottom, 0), 0);
        EXPECT_EQ(std::memcmp(back, field, 8), 0);
    }
}

TEST(Timecode, CopyReturnsThirdWord) {
    // Five different words, so the returned 3 can come from the third word alone, and the
    // comparison below shows that the others were copied as well.
    SmpteTimecode src{{1, 2, 3, 4, 5}}, dst{};
    EXPECT_EQ(SmpteTimecodeCopy(&dst, &src), 3);
    EXPECT_EQ(std::memcmp(&dst, &src, sizeof src), 0);
}

}  // namespace
