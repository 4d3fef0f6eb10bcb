// Parameter files (valid, CRLF, truncated, malformed) and the output name.
#include "config_fixture.h"

using namespace config_test;

namespace {

// Writes parameter files into the scratch directory and runs read_parameter_file on them against
// an opened context. A test takes the good items from standard(), changes one, joins them with
// body() and hands the text to read(), then compares context fields and captured messages. Loops
// reopen the context for each case, so that a value or name left by one file cannot satisfy the
// next. The last tests turn to make_output_filename and set_output_filename, which share the
// output name buffer of the context.
class ParameterFileTest : public ContextTest {
protected:
    void SetUp() override {
        ContextTest::SetUp();
        // The reader refuses an input it cannot open, so the name in the good files must belong to
        // a real file.
        input_ = write_file("par_input.yuv", "frames");
    }
    // Layout items 2..17 after the input name, with line ends `eol`.
    std::string body(const std::vector<std::string>& items, const std::string& eol = "\n") {
        // The input name comes first and the last item gets a line end too, so an index into
        // standard() is one less than the place of the item in the file.
        std::string text = input_ + eol;
        for (const std::string& i : items) text += i + eol;
        return text;
    }
    int32_t read(const std::string& contents) {
        path_ = write_file("test.par", contents);
        // Points into path_, a member, so the name outlives this call; the next read() replaces
        // both together.
        ctx.parameter_file_name = path_.data();
        return read_parameter_file(&ctx, ctx.sequence);
    }
    std::vector<std::string> standard() {
        // Tests replace items by index, for example 1 for the rate, 10 for the DC precision and 14
        // for the output name, so this order must stay as it is.
        return {"Progressive", "25", "3:4", "MPEG2", "frame", "3", "-", "12", "6000000", "table1",
                "9",           "linear", "TM5_matrix", "250", "out.m2v"};
    }
    std::string input_, path_;
};

TEST_F(ParameterFileTest, ReadsEveryItemWithLfAndCrlf) {
    for (const char* eol : {"\n", "\r\n"}) {
        // gtest has already opened a context, so each pass closes first and then reopens; the
        // context of the last pass is closed by gtest's own TearDown.
        TearDown();
        SetUp();
        SCOPED_TRACE(eol[0] == '\r' ? "CRLF" : "LF");
        ASSERT_EQ(read(body(standard(), eol)), 0);
        EXPECT_STREQ(ctx.input_file_name, input_.c_str());
        EXPECT_STREQ(ctx.output_file_name, "out.m2v");
        EXPECT_EQ(ctx.input_format.interlace_mode, 0);
        // Rates are kept in thousandths of a picture per second, so 25 becomes 25000.
        EXPECT_EQ(ctx.input_format.frame_rate, 25000);
        EXPECT_EQ(sh()->aspect_ratio_information, 2);
        EXPECT_EQ(ctx.mpeg_version, 2);
        EXPECT_EQ(ctx.field_mode, 0);
        EXPECT_EQ(ctx.M, 3);
        EXPECT_EQ(ctx.N, 12);
        EXPECT_EQ(ctx.bit_rate, 6000000);
        EXPECT_EQ(pce()->intra_vlc_format, 1);
        // Stored as the number of bits less 8, so the item 9 gives 1 and 11 gives 3.
        EXPECT_EQ(pce()->intra_dc_precision, 1);
        EXPECT_EQ(pce()->q_scale_type, 0);
        EXPECT_EQ(sh()->load_non_intra_quantiser_matrix, 1);
        EXPECT_EQ(ctx.picture_count, 250);
        EXPECT_TRUE(has_message_containing("Opening Parameter File"));
    }
}

TEST_F(ParameterFileTest, ItemValues) {
    struct Case {
        int item;  // index into standard()
        std::string word;
        std::function<int32_t(const EncoderContext&)> field;
        int32_t expected;
    };
    auto interlace = [](const EncoderContext& c) { return c.input_format.interlace_mode; };
    auto rate = [](const EncoderContext& c) { return c.input_format.frame_rate; };
    auto aspect = [](const EncoderContext& c) { return c.sequence->sequence_header->aspect_ratio_information; };
    auto version = [](const EncoderContext& c) { return c.mpeg_version; };
    auto field = [](const EncoderContext& c) { return c.field_mode; };
    auto dc = [](const EncoderContext& c) { return c.sequence->picture_coding_extension->intra_dc_precision; };
    auto qscale = [](const EncoderContext& c) { return c.sequence->picture_coding_extension->q_scale_type; };
    // A small rate is scaled by 1000, so 999.5 gives 999500, while 25000 and 29970.9 already count
    // as thousandths and lose any fraction. Letter case is ignored for INTERLACED but not for the
    // version: mpeg1 is not taken as MPEG1 and gives 2. The word field sets two things, field_mode
    // and interlace_mode. The lowest 32-bit number is written as -2147483647 - 1 because
    // 2147483648 alone does not fit an int.
    const Case cases[] = {
        {0, "interlaced", interlace, 1},
        {0, "INTERLACED", interlace, 1},
        {1, "29.97", rate, 29970},  // rounded, not cut to 29969
        {1, "23.976", rate, 23976},
        {1, "25000", rate, 25000},
        {1, "999.5", rate, 999500},
        {1, "29970.9", rate, 29970},
        {2, "9:16", aspect, 3},
        {2, "1:1", aspect, 1},
        {2, "1:2.21", aspect, 4},
        {2, "16:9", aspect, 2},
        {3, "MPEG1", version, 1},
        {3, "mpeg1", version, 2},
        {4, "field", field, 2},
        {4, "field", interlace, 2},
        {4, "hybrid", field, 3},
        {4, "adaptive", field, 4},
        {4, "sep_field", field, 1},
        {10, "8", dc, 0},
        {10, "11", dc, 3},
        {11, "nonlinear", qscale, 1},
        {5, "-4", [](const EncoderContext& c) { return c.M; }, -4},  // bounded later by validation
        {7, "-2147483648", [](const EncoderContext& c) { return c.N; }, -2147483647 - 1},
        {13, "+7", [](const EncoderContext& c) { return c.picture_count; }, 7},
        {12, "flat", [](const EncoderContext& c) { return c.sequence->sequence_header->load_non_intra_quantiser_matrix; }, 0},
    };
    for (const Case& k : cases) {
        TearDown();
        SetUp();
        std::vector<std::string> items = standard();
        items[k.item] = k.word;
        SCOPED_TRACE(k.word);
        ASSERT_EQ(read(body(items)), 0);
        EXPECT_EQ(k.field(ctx), k.expected);
    }
}

TEST_F(ParameterFileTest, Rejections) {
    struct Case {
        const char* name;
        std::string contents;
        int32_t result;
        const char* message;
    };
    std::vector<std::string> bad_scan = standard();
    bad_scan[0] = "Sideways";
    std::vector<std::string> dc7 = standard();
    dc7[10] = "7";
    std::vector<std::string> dc264 = standard();
    // 264 - 8 is 256, whose low eight bits are 0, so a check made after narrowing to a byte would
    // take this for the valid precision 8.
    dc264[10] = "264";
    std::vector<std::string> huge = standard();
    huge[8] = "99999999999";
    std::vector<std::string> long_word = standard();
    long_word[4] = std::string(60, 'w');
    std::vector<std::string> long_out = standard();
    // A name of 240 letters is shorter than the 249 that make_output_filename can build, yet the
    // reader's own limit for this item is lower still.
    long_out[14] = std::string(240, 'o');
    std::vector<std::string> bad_rate = standard();
    bad_rate[1] = "1e30";
    std::vector<std::string> negative_rate = standard();
    negative_rate[1] = "-25";
    // Result 2 stands for contents that cannot be used and 1 for an input that cannot be opened. A
    // null message means that only the result is checked. The length given with the binary text
    // keeps its zero byte, where a plain literal would end after the first letter.
    const Case cases[] = {
        {"bad scan word", body(bad_scan), 2, "Wrong Parameters in Parameter File"},
        {"dc precision 7", body(dc7), 2, "Wrong Parameters in Parameter File"},
        {"dc precision 264", body(dc264), 2, "Wrong Parameters in Parameter File"},
        {"number beyond 32 bits", body(huge), 2, "Wrong Parameters in Parameter File"},
        {"overlong word", body(long_word), 2, "Wrong Parameters in Parameter File"},
        {"overlong output name", body(long_out), 2, "Wrong Parameters in Parameter File"},
        {"frame rate out of range", body(bad_rate), 2, "Wrong Parameters in Parameter File"},
        {"negative frame rate", body(negative_rate), 2, "Wrong Parameters in Parameter File"},
        {"overlong input name", std::string(200, 'i') + "\n", 2, "Wrong Parameters in Parameter File"},
        {"missing input", "/nonexistent/clip.yuv\nProgressive\n", 1, "Cannot open /nonexistent/clip.yuv"},
        {"input is a directory", scratch_dir().string() + "\nProgressive\n", 1, nullptr},
        {"binary data", std::string("a\0b", 3), 2, nullptr},
    };
    for (const Case& k : cases) {
        TearDown();
        SetUp();
        SCOPED_TRACE(k.name);
        EXPECT_EQ(read(k.contents), k.result);
        if (k.message) {
            EXPECT_TRUE(has_message(k.message, 3));
        }
        // Also after a failed read, the name is either absent or a terminated string that fits its
        // buffer.
        EXPECT_TRUE(ctx.output_file_name == nullptr || std::strlen(ctx.output_file_name) < 250);
    }
    // read() would create the file first, so the missing one is set directly. Its result is 8,
    // apart from the 1 for a missing input.
    ctx.parameter_file_name = const_cast<char*>("/nonexistent/file.par");
    EXPECT_EQ(read_parameter_file(&ctx, ctx.sequence), 8);
    EXPECT_TRUE(has_message("could not open file /nonexistent/file.par", 3));
}

TEST_F(ParameterFileTest, FileEndingAfterInputName) {
    // Values unlike the defaults tell the two kinds of missing item apart. Numbers such as N and
    // the bit rate keep what the context held, while word items are still assigned: progressive,
    // aspect code 2 and MPEG-1.
    ctx.N = 7;
    ctx.bit_rate = 123;
    ctx.input_format.interlace_mode = 2;
    sh()->aspect_ratio_information = 3;
    ASSERT_EQ(read(input_ + "\n"), 0);
    EXPECT_EQ(ctx.input_format.interlace_mode, 0);
    EXPECT_EQ(sh()->aspect_ratio_information, 2);
    EXPECT_EQ(ctx.mpeg_version, 1);
    EXPECT_EQ(ctx.N, 7);
    EXPECT_EQ(ctx.bit_rate, 123);
    EXPECT_STREQ(ctx.output_file_name, "");
    // An empty output name counts as none: it is derived from the input.
    EXPECT_EQ(make_output_filename(&ctx), 0);
    // The ending is added to the whole input name instead of replacing .yuv, and it is .m1v
    // because the missing version word left MPEG-1.
    EXPECT_EQ(std::string(ctx.output_file_name), input_ + ".m1v");
}

TEST_F(ParameterFileTest, TrailingBlanksAfterPictureCountKeepOutputName) {
    std::vector<std::string> items = standard();
    // The blanks stand between the number and the line end. Were they read as the next item, the
    // real output name would be lost.
    items[13] = "250   ";
    ASSERT_EQ(read(body(items)), 0);
    EXPECT_STREQ(ctx.output_file_name, "out.m2v");
}

TEST_F(ParameterFileTest, OutputNameRules) {
    // Must come from checked_alloc because TearDown releases it with checked_free. The 250 bytes
    // hold 249 characters and the terminator.
    ctx.input_file_name = static_cast<char*>(checked_alloc(250, "infilename"));
    std::strcpy(ctx.input_file_name, "clip.yuv");
    ctx.mpeg_version = 1;
    EXPECT_EQ(make_output_filename(&ctx), 0);
    EXPECT_STREQ(ctx.output_file_name, "clip.yuv.m1v");
    char* buffer = ctx.output_file_name;
    EXPECT_EQ(make_output_filename(&ctx), 0);  // set already: unchanged
    EXPECT_STREQ(ctx.output_file_name, "clip.yuv.m1v");
    EXPECT_EQ(set_output_filename(&ctx, "second.m2v"), 0);
    EXPECT_EQ(ctx.output_file_name, buffer);  // one buffer, reused
    EXPECT_STREQ(ctx.output_file_name, "second.m2v");
    // 250 characters need 251 bytes with the terminator, so the call fails and the earlier name
    // stays whole.
    EXPECT_NE(set_output_filename(&ctx, std::string(250, 'x').c_str()), 0);
    EXPECT_STREQ(ctx.output_file_name, "second.m2v");

    // A derived name that does not fit is refused instead of cut.
    ctx.output_file_name[0] = '\0';
    std::strcpy(ctx.input_file_name, std::string(245, 'a').c_str());
    EXPECT_EQ(make_output_filename(&ctx), 0);  // 245 + 4 = 249 fits
    EXPECT_EQ(std::strlen(ctx.output_file_name), 249u);
    ctx.output_file_name[0] = '\0';
    // 246 + 4 = 250 leaves no byte for the terminator.
    std::strcpy(ctx.input_file_name, std::string(246, 'a').c_str());
    EXPECT_NE(make_output_filename(&ctx), 0);
    EXPECT_STREQ(ctx.output_file_name, "");
}

}  // namespace
