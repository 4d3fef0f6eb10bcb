// Buffer-encoding family: set-up, the frame ring and its bookkeeping, the option
// and sequence records, and the picture callback's choice of ring frame and field.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "api/buffer_encoder.h"
#include "config/encoder_context.h"
#include "pelorix/encoder.h"
#include "pelorix/qvebuf.h"

namespace {

constexpr uint32_t kI420 = PELORIX_FOURCC('I', '4', '2', '0');

int32_t set_i420(int w, int h) {
    return qveBuf_SetParams(40, w, h, 1 | (12 << 16), int32_t(kI420), w * h * 3 / 2, 0, 0, 0, 0, kI420);
}

class BufferFamily : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(qveBuf_Init(&params, &seq), 0); }
    void TearDown() override { EXPECT_EQ(qveBuf_Exit(), 0); }
    BufferEncoderParams* params = nullptr;
    BufferSequenceParams* seq = nullptr;
};

TEST(BufferFamilyNoObject, CallsWithoutObjectFail) {
    qveBuf_Exit();
    int32_t more = 7, size = 10;
    uint8_t out[10];
    EXPECT_EQ(qveBuf_WriteFrame(out, &more), 1);
    EXPECT_EQ(more, 0);
    EXPECT_EQ(qveBuf_EncodeGop(out, &size), 1);
    EXPECT_EQ(set_i420(64, 64), 1);
    EXPECT_EQ(qveBuf_Exit(), 0);
}

TEST_F(BufferFamily, WriteBeforeSetParamsFails) {
    std::vector<uint8_t> frame(64 * 64 * 3 / 2);
    int32_t more = 1;
    EXPECT_EQ(qveBuf_WriteFrame(frame.data(), &more), 1);
    EXPECT_EQ(more, 0);
}

TEST_F(BufferFamily, RingReportsRoomAndRefusesWhenFull) {
    params->N = 12;
    params->M = 0;
    ASSERT_EQ(set_i420(64, 64), 0);
    std::vector<uint8_t> frame(64 * 64 * 3 / 2, 9);
    for (int i = 0; i < 12; ++i) {
        int32_t more = -1;
        ASSERT_EQ(qveBuf_WriteFrame(frame.data(), &more), 0);
        EXPECT_EQ(more, i < 11 ? 1 : 0) << i;
    }
    int32_t more = -1;
    EXPECT_EQ(qveBuf_WriteFrame(frame.data(), &more), 1);
    EXPECT_EQ(more, 0);
    EXPECT_EQ(buffer_encoder->last_frame_written, 11);
}

TEST_F(BufferFamily, SetParamsRefusals) {
    params->N = 31;
    EXPECT_EQ(set_i420(64, 64), 1);
    params->N = 12;
    // Bit-field bitmaps cannot be converted without their masks.
    EXPECT_EQ(qveBuf_SetParams(40, 64, 64, 1 | (16 << 16), 3, 64 * 64 * 2, 0, 0, 0, 0, PELORIX_FOURCC('R', 'G', 'B', ' ')),
              1);
    // Palette bitmaps are refused by every stage.
    EXPECT_EQ(qveBuf_SetParams(40, 64, 64, 1 | (8 << 16), 0, 64 * 64, 0, 0, 0, 0, PELORIX_FOURCC('D', 'I', 'B', ' ')),
              1);
    int32_t more = 1;
    std::vector<uint8_t> frame(64 * 64 * 3 / 2);
    EXPECT_EQ(qveBuf_WriteFrame(frame.data(), &more), 1);  // nothing set up
    EXPECT_EQ(set_i420(64, 64), 0);                         // a good format afterwards works
    EXPECT_EQ(qveBuf_WriteFrame(frame.data(), &more), 0);
}

TEST_F(BufferFamily, FrameRateWordsAreHertzInTheRecords) {
    params->frame_rate = 25;
    params->N = 6;
    ASSERT_EQ(set_i420(64, 48), 0);
    EncoderContext* ctx = buffer_encoder->context;
    EXPECT_EQ(ctx->input_format.frame_rate, 25000);
    EXPECT_EQ(ctx->N, 6);
    EXPECT_EQ(ctx->gop_by_gop, 1);
    EXPECT_EQ(params->width, 64);
    EXPECT_EQ(params->height, 48);
    EXPECT_EQ(params->chroma_width, 32);
    EXPECT_EQ(params->chroma_height, 24);
    buffer_encoder->readParams();
    EXPECT_EQ(params->frame_rate, 25);
    // The sequence record's frame rate (thousandths in the encoder) reads as hertz.
    seq->sequence_header->words[5] = 30;
    buffer_encoder->applySequenceParams();
    buffer_encoder->readSequenceParams();
    EXPECT_EQ(seq->sequence_header->words[5], 30);
}

// Frame-rate words beyond what thousandths of a hertz can hold stay at the largest
// value instead of overflowing (the input check then refuses the rate).
TEST_F(BufferFamily, FrameRateWordsOutOfRangeDoNotOverflow) {
    struct Case {
        int32_t hertz, thousandths;
    };
    const Case cases[] = {{0x7fffffff, INT32_MAX}, {2147484, INT32_MAX}, {2147483, 2147483000},
                          {INT32_MIN, INT32_MIN}, {-3000000, INT32_MIN}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hertz);
        params->N = 6;
        params->frame_rate = c.hertz;
        seq->sequence_header->words[5] = c.hertz;
        ASSERT_EQ(set_i420(64, 48), 0);
        EXPECT_EQ(buffer_encoder->context->input_format.frame_rate, c.thousandths);
        EXPECT_EQ(buffer_encoder->context->sequence->sequence_header->frame_rate, c.thousandths);
    }
}

TEST_F(BufferFamily, WidePictureIsCodedAsALetterboxedFrame) {
    params->N = 4;
    ASSERT_EQ(set_i420(720, 288), 0);
    EXPECT_EQ(params->width, 720);
    EXPECT_EQ(params->height, 576);
    // The copy reads only the ring frame's own lines: a 720 x 288 source fills the
    // middle of the 576-line picture and the rest is black.
    std::vector<uint8_t> frame(720 * 288 * 3 / 2, 200);
    int32_t more = 0;
    ASSERT_EQ(qveBuf_WriteFrame(frame.data(), &more), 0);
    std::vector<int16_t> y(720 * 576, -1), u(360 * 288, -1), v(360 * 288, -1);
    int16_t *Y = y.data(), *U = u.data(), *V = v.data();
    ASSERT_EQ(buffer_encoder->getVideo(1, &Y, &U, &V), 0);
    EXPECT_EQ(y[0], 0);
    EXPECT_EQ(y[size_t(288) * 720], 200);
    EXPECT_EQ(y[size_t(575) * 720 + 719], 0);
}

TEST_F(BufferFamily, PictureCallbackFindsRingFramesAndFields) {
    params->N = 4;
    params->interlace_mode = 2;
    params->top_field_first = 1;  // field parity 1
    ASSERT_EQ(set_i420(16, 8), 0);
    EXPECT_EQ(params->height, 8);  // the frame
    // Frame k: luma line r holds 10 * k + r.
    for (int k = 0; k < 2; ++k) {
        std::vector<uint8_t> frame(16 * 8 * 3 / 2, 128);
        for (int r = 0; r < 8; ++r) std::memset(&frame[size_t(r) * 16], 10 * k + r, 16);
        int32_t more = 0;
        ASSERT_EQ(qveBuf_WriteFrame(frame.data(), &more), 0);
    }
    // In GOP-by-GOP operation the frame store reads whole interlaced frames when they
    // are coded as frames.
    const int32_t saved_field_mode = buffer_encoder->context->field_mode;
    buffer_encoder->context->field_mode = 0;
    {
        std::vector<int16_t> y(16 * 8), u(8 * 4), v(8 * 4);
        int16_t *Y = y.data(), *U = u.data(), *V = v.data();
        ASSERT_EQ(buffer_encoder->getVideo(2, &Y, &U, &V), 0);
        for (int r = 0; r < 8; ++r) EXPECT_EQ(y[size_t(r) * 16], 10 + r);
    }
    // Coded as field pictures, the store counts fields as the GOP loop does: frame k
    // (from 0) holds fields 2k + 2 (the top field, first in time) and 2k + 3.
    for (int32_t gop_by_gop : {1, 0}) {
        buffer_encoder->context->gop_by_gop = gop_by_gop;
        buffer_encoder->context->field_mode = 2;
        struct Case {
            int picture, result, first_line;
        };
        const Case cases[] = {{2, 0, 0}, {3, 0, 1}, {4, 0, 10}, {5, 0, 11}, {6, 1, -1}, {1, 1, -1}};
        for (const Case& c : cases) {
            std::vector<int16_t> y(16 * 4, -1), u(8 * 2), v(8 * 2);
            int16_t *Y = y.data(), *U = u.data(), *V = v.data();
            ASSERT_EQ(buffer_encoder->getVideo(c.picture, &Y, &U, &V), c.result) << c.picture;
            if (c.result != 0) continue;
            EXPECT_EQ(y[0], c.first_line) << c.picture;
            EXPECT_EQ(y[16], c.first_line + 2) << c.picture;
        }
    }
    buffer_encoder->context->field_mode = 0;
    // A store that weaves frames from fields: picture 1 is parity 1 of frame 0, picture 2
    // parity 0 of frame 0, picture 3 parity 1 of frame 1.
    buffer_encoder->context->gop_by_gop = 0;
    struct Case {
        int picture, first_line;
    };
    const Case cases[] = {{1, 1}, {2, 0}, {3, 11}, {4, 10}};
    for (const Case& c : cases) {
        std::vector<int16_t> y(16 * 4), u(8 * 2), v(8 * 2);
        int16_t *Y = y.data(), *U = u.data(), *V = v.data();
        ASSERT_EQ(buffer_encoder->getVideo(c.picture, &Y, &U, &V), 0) << c.picture;
        EXPECT_EQ(y[0], c.first_line) << c.picture;
        EXPECT_EQ(y[16], c.first_line + 2) << c.picture;
    }
    std::vector<int16_t> y(16 * 4), u(8 * 2), v(8 * 2);
    int16_t *Y = y.data(), *U = u.data(), *V = v.data();
    EXPECT_EQ(buffer_encoder->getVideo(5, &Y, &U, &V), 1);  // frame 2 was never written
    EXPECT_EQ(buffer_encoder->getVideo(0, &Y, &U, &V), 1);
    buffer_encoder->context->gop_by_gop = 1;
    buffer_encoder->context->field_mode = saved_field_mode;
}

TEST_F(BufferFamily, ConsumedSlotsReturnToTheHost) {
    params->N = 3;
    ASSERT_EQ(set_i420(16, 16), 0);
    std::vector<uint8_t> frame(16 * 16 * 3 / 2, 50);
    int32_t more = 0;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(qveBuf_WriteFrame(frame.data(), &more), 0);
    EXPECT_EQ(more, 0);
    std::vector<int16_t> y(256), u(64), v(64);
    int16_t *Y = y.data(), *U = u.data(), *V = v.data();
    ASSERT_EQ(buffer_encoder->getVideo(1, &Y, &U, &V), 0);
    ASSERT_EQ(buffer_encoder->getVideo(1, &Y, &U, &V), 0);  // a second read frees nothing more
    EXPECT_EQ(buffer_encoder->free_slots, 1);
    ASSERT_EQ(qveBuf_WriteFrame(frame.data(), &more), 0);  // overwrites frame 0
    EXPECT_EQ(buffer_encoder->getVideo(1, &Y, &U, &V), 1);  // overwritten
    EXPECT_EQ(buffer_encoder->getVideo(4, &Y, &U, &V), 0);
}

}  // namespace
