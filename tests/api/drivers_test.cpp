// Exported drivers: argument checks, the command-line driver, the small services
// and the helpers the drivers share.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/drivers.h"
#include "config/encoder_context.h"
#include "config/support.h"
#include "bitstream/bitstream.h"
#include "records/internals.h"
#include "foundation/platform_helpers.h"
#include "pelorix/encoder.h"

namespace {

// The context is filled by hand and never goes through qve_EncoderInit, so its null sequence is
// the one pointer here that holds a usable value.
TEST(Drivers, NullOrUnopenedContextIsRefusedUntouched) {
    EXPECT_EQ(qve_Encode(nullptr), -1);
    EXPECT_EQ(qve_EncoderProc(nullptr), -1);
    EncoderContext ctx, before;
    // A nonzero fill makes stray writes visible, including writes of zero. The copy is taken after
    // sequence is cleared, so the byte compare at the end covers the whole record, padding
    // included.
    std::memset(&ctx, 0x5A, sizeof ctx);
    ctx.sequence = nullptr;
    std::memcpy(&before, &ctx, sizeof ctx);
    EXPECT_EQ(qve_Encode(&ctx), -1);
    EXPECT_EQ(qve_EncoderProc(&ctx), -1);
    EXPECT_EQ(std::memcmp(&ctx, &before, sizeof ctx), 0);
}

// Finishing leaves the internal records in place: the test still writes to ctx.internals after two
// finishing calls, and only free_encoder_context ends their life.
TEST(Drivers, FinishWithoutRunReportsSuccessAndReleasesNothingTwice) {
    EXPECT_EQ(qve_EncoderFinish(nullptr), 0);
    EncoderContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.size = int32_t(sizeof ctx);
    ASSERT_EQ(qve_EncoderInit(&ctx), PELORIX_ENCODER_VERSION);
    EXPECT_EQ(qve_EncoderFinish(&ctx), 0);
    EXPECT_EQ(qve_EncoderFinish(&ctx), 0);
    // A failure remembered by the run is what the finishing call returns.
    ctx.internals->last_error = QORA_READ_ERROR;
    EXPECT_EQ(qve_EncoderFinish(&ctx), QORA_READ_ERROR);
    free_encoder_context(&ctx);
}

TEST(Drivers, OutputThatCannotBeCreatedFailsTheRun) {
    EncoderContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.size = int32_t(sizeof ctx);
    ASSERT_EQ(qve_EncoderInit(&ctx), PELORIX_ENCODER_VERSION);
    ASSERT_EQ(set_output_filename(&ctx, "/nonexistent/dir/out.m2v"), 0);
    ctx.gop_by_gop = 0;
    // One capture spans both calls, so the test requires both messages but does not fix which call
    // prints which.
    testing::internal::CaptureStderr();
    EXPECT_EQ(qve_EncoderProc(&ctx), QORA_OUTPUT_FILE_NOT_CREATABLE);
    EXPECT_EQ(qve_EncoderFinish(&ctx), QORA_OUTPUT_FILE_NOT_CREATABLE);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("could not open output /nonexistent/dir/out.m2v"), std::string::npos) << out;
    EXPECT_NE(out.find("Terminating Encoder (13 - Output_file_not_creatable)."), std::string::npos) << out;
    // The name is released by hand and its pointer cleared before the context is freed, so
    // free_encoder_context never sees a stale pointer.
    cfg::release(ctx.output_file_name);
    ctx.output_file_name = nullptr;
    free_encoder_context(&ctx);
}

// The results tell the states apart: 1 without internals, 2 with internals but no bitstream, 0
// once the buffer is attached. The first check needs the shared global context to arrive without
// internals, so tests that open it must free it again.
TEST(Drivers, SetBitstreamBufferActsOnTheCommandLineContext) {
    uint32_t words[4096];
    EXPECT_EQ(qve_SetBitstreamBuffer(words, 4096), 1);  // no internal state yet
    ASSERT_EQ(qve_EncoderInit(global_encoder_context), PELORIX_ENCODER_VERSION);
    Bitstream* bs = global_encoder_context->internals->bitstream;
    EXPECT_EQ(qve_SetBitstreamBuffer(words, -1), QORA_PARAMETERS_INVALID);
    EXPECT_EQ(qve_SetBitstreamBuffer(words, 4096), 0);
    EXPECT_EQ(bs->buffer, words);
    // Capacity is counted in 32-bit words, not bytes: 4096 goes in and 4096 is stored.
    EXPECT_EQ(bs->capacity, 4096u);
    // The words array lives on the stack, so it is detached before the context is freed and cannot
    // be taken for memory the bitstream owns.
    bs->buffer = nullptr;
    bs->capacity = 0;
    global_encoder_context->internals->bitstream = nullptr;
    EXPECT_EQ(qve_SetBitstreamBuffer(words, 4096), 2);
    // The saved bitstream is put back so that free_encoder_context can reach it; left null, it
    // would leak.
    global_encoder_context->internals->bitstream = bs;
    free_encoder_context(global_encoder_context);
    EXPECT_EQ(qve_SetBitstreamBuffer(words, 4096), 1);
}

TEST(Drivers, CommandLineRunsEndWithTheirResultCode) {
    struct Case {
        const char* text;
        int32_t result;
        const char* output;  // text the run prints (empty: not checked)
    };
    const Case cases[] = {
        {"pelorix", 1, "usage:"},
        {"", 1, "usage:"},
        {"pelorix -Z", 1, ""},
        // The input cannot be read: never success.
        {"pelorix /nonexistent/dir/input.y4m", -2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Capturing per case keeps the usage text of one run from satisfying the check of another.
        testing::internal::CaptureStderr();
        int32_t r = qve_EncodeCmd(c.text);
        std::string out = testing::internal::GetCapturedStderr();
        // In the table -2 is a marker, not a result code: it accepts any result above 1, so
        // neither success (0) nor the usage result (1) passes.
        if (c.result == -2) {
            EXPECT_GT(r, 1);
        } else {
            EXPECT_EQ(r, c.result);
        }
        if (c.output[0]) {
            EXPECT_NE(out.find(c.output), std::string::npos) << out;
        }
        // Each run releases the context's records again.
        EXPECT_EQ(global_encoder_context->internals, nullptr);
        EXPECT_EQ(global_encoder_context->input_file_name, nullptr);
    }
}

TEST(Drivers, DialogWithoutDisplayLeavesOptionsUnchanged) {
    EncoderContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.size = int32_t(sizeof ctx);
    ASSERT_EQ(qve_EncoderInit(&ctx), PELORIX_ENCODER_VERSION);
    EncoderContext before;
    std::memcpy(&before, &ctx, sizeof ctx);
    testing::internal::CaptureStderr();
    EXPECT_EQ(qve_EncoderDialog(&ctx), 0);
    std::string out = testing::internal::GetCapturedStderr();
    // This compares the context's own bytes, pointers included, but not the records those pointers
    // lead to.
    EXPECT_EQ(std::memcmp(&ctx, &before, sizeof ctx), 0);
    EXPECT_NE(out.find("options are left unchanged"), std::string::npos) << out;
    EXPECT_EQ(qve_EncoderDialog(nullptr), 0);
    EXPECT_EQ(qve_SetHandles(1, 2), 0);
    free_encoder_context(&ctx);
}

// How qve_EncodeCmd sees a command-line text.
TEST(Drivers, SplitCommandLineTable) {
    struct Case {
        const char* text;
        std::vector<std::string> args;
    };
    // Quotes group blanks and are dropped, runs of blanks separate once, and an empty pair of
    // quotes still counts: "" x gives two arguments, the first of them empty.
    const Case cases[] = {
        {"  abc \"x y\" ", {"abc", "x y"}},
        {"", {}},
        {"   ", {}},
        {"a  b   c", {"a", "b", "c"}},
        {"\"\" x", {"", "x"}},
        {"\"unclosed quote", {"unclosed quote"}},
        {"prog -o \"out file.m2v\" in.y4m", {"prog", "-o", "out file.m2v", "in.y4m"}},
    };
    for (const Case& c : cases) {
        char** argv = nullptr;
        int32_t argc = splitCommandLine(c.text, &argv);
        // A wrong count must stop the test here, because the loop below indexes both lists up to
        // argc.
        ASSERT_EQ(argc, int32_t(c.args.size())) << c.text;
        for (int32_t i = 0; i < argc; ++i) EXPECT_EQ(argv[i], c.args[size_t(i)]) << c.text;
        // Even a text without arguments yields an array: argc is 0 and argv[0] is the terminating
        // null.
        ASSERT_NE(argv, nullptr);
        EXPECT_EQ(argv[argc], nullptr);
        freeCommandLine(argc, argv);
    }
}

TEST(Drivers, TestModesTable) {
    EncoderContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.picture_count = 7;
    apply_test_mode(1, &ctx);
    EXPECT_EQ(ctx.gop_by_gop, 1);
    EXPECT_EQ(ctx.realtime, 1);
    EXPECT_EQ(ctx.input_format.width, 320);
    EXPECT_EQ(ctx.input_format.height, 240);
    EXPECT_EQ(ctx.input_format.frame_rate, 25000);
    // Chroma is half the luma size in both directions: 320 x 240 gives 160 x 120.
    EXPECT_EQ(ctx.input_format.chroma_width, 160);
    EXPECT_EQ(ctx.input_format.chroma_height, 120);
    EXPECT_EQ(ctx.input_format.frame_count, 7);

    // Cleared again so that the realtime flag set by mode 1 cannot pass for the work of mode 9.
    std::memset(&ctx, 0, sizeof ctx);
    // The global is set to the mode's number first, since its reset to 0 would not show otherwise.
    test_mode = 9;
    apply_test_mode(9, &ctx);
    EXPECT_EQ(ctx.realtime, 1);
    EXPECT_EQ(test_mode, 0);

    // Starts nonzero so that the change to 0 can be seen.
    ctx.cpu_mode = 4;
    test_mode = 10;
    apply_test_mode(10, &ctx);
    EXPECT_EQ(ctx.cpu_mode, 0);
    EXPECT_EQ(test_mode, 0);

    // Mode 5 must change nothing, and the 0x11 fill exposes even a field set to zero.
    EncoderContext untouched, copy;
    std::memset(&untouched, 0x11, sizeof untouched);
    std::memcpy(&copy, &untouched, sizeof copy);
    apply_test_mode(5, &untouched);
    EXPECT_EQ(std::memcmp(&untouched, &copy, sizeof copy), 0);
}

}  // namespace
