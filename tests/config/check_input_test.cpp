// Input validation: rejection reasons and the derived values.
#include "config_fixture.h"
#include "records/internals.h"

using namespace config_test;

namespace {

// Runs check_input on a prepared encoder context and compares its result number, the messages it
// leaves and the values it derives from the input format. The set-up describes a 720x576, 25 Hz
// input of 100 pictures, which is accepted with result 0, and a test then changes a few fields
// before the call. Table tests call TearDown and SetUp themselves before a row, because
// check_input writes corrected and derived values back into the context, where the next row would
// inherit them. Two tests call it twice on one context to see that the second run decides afresh.
class CheckInputTest : public ContextTest {
protected:
    // The base set-up comes first, so that the input format is laid over a fresh context and not
    // overwritten by it.
    void SetUp() override {
        ContextTest::SetUp();
        set_input(720, 576, 25000);
        // A known frame count gives the derived picture count a finite value; with 0 the count is
        // treated as effectively unbounded.
        ctx.input_format.frame_count = 100;
    }
};

TEST_F(CheckInputTest, Rejections) {
    // One row is a single departure from the accepted input. A null message means that just the
    // result number is compared.
    struct Case {
        const char* name;
        std::function<void(EncoderContext&)> change;
        int32_t result;
        const char* message;
    };
    // The result number names the group of the failure: 1 bit rate, 2 picture size, 3 frame rate,
    // 4 picture count, 6 to 8 the chroma layout, 9 an option out of range. Callers can tell the
    // groups apart by it, so a new check has to return the number of its group. Rows with result 0
    // are values that get corrected instead of refused.
    const Case cases[] = {
        {"negative bit rate", [](EncoderContext& c) { c.bit_rate = -1; }, 1, "check_input: illegal bitrate (-1)"},
        {"width 1", [](EncoderContext& c) { c.input_format.width = 1; }, 2, nullptr},
        {"chroma height 1", [](EncoderContext& c) { c.input_format.chroma_height = 1; }, 2, nullptr},
        {"width beyond the syntax", [](EncoderContext& c) {
             // The chroma width moves along with the luma width. The planes stay 4:2:0 this way,
             // and the size is the one thing left to refuse; a lone change of the luma width would
             // also make the layout unknown.
             c.input_format.width = 20000;
             c.input_format.chroma_width = 10000;
         }, 2, nullptr},
        {"MPEG-1 width beyond 4095", [](EncoderContext& c) {
             // MPEG-1 has 12 bits for the width, so 4095 is the largest value and 4096 the first
             // to fail.
             c.mpeg_version = 1;
             c.input_format.width = 4096;
             c.input_format.chroma_width = 2048;
         }, 2, nullptr},
        {"huge negative height", [](EncoderContext& c) { c.input_format.height = -2147483647 - 1; }, 2, nullptr},
        {"frame rate 999", [](EncoderContext& c) { c.input_format.frame_rate = 999; }, 3,
         "frame rate illegal or not specified: 999"},
        {"frame rate 60001", [](EncoderContext& c) { c.input_format.frame_rate = 60001; }, 3, nullptr},
        {"no pictures", [](EncoderContext& c) {
             // Starting at picture 10 of 5 leaves 5 - 10 + 1 = -4 pictures, which counts as none.
             c.input_format.frame_count = 5;
             c.first_picture = 10;
         }, 4, "Number of pictures is 0 ?"},
        {"first picture far beyond an unknown count", [](EncoderContext& c) {
             // An unknown count stands for 1000000000 pictures, and a start at 2000000000 lies
             // behind even that, so the remainder is negative and the run is refused.
             c.input_format.frame_count = 0;
             c.first_picture = 2000000000;
         }, 4, nullptr},
        {"4:4:4 planes", [](EncoderContext& c) {
             c.input_format.chroma_width = 720;
             c.input_format.chroma_height = 576;
         }, 6, "YUV 4:4:4 or RGB Format, conversion not supported."},
        {"YUV9 planes", [](EncoderContext& c) {
             // A quarter of the luma size in both directions: 720 / 4 = 180 and 576 / 4 = 144.
             // This layout is recognised and refused with its own number, apart from the unknown
             // ones.
             c.input_format.chroma_width = 180;
             c.input_format.chroma_height = 144;
         }, 7, "YUV9 4:1:1 Format, upsampling not supported."},
        {"unknown planes", [](EncoderContext& c) {
             c.input_format.chroma_width = 300;
             c.input_format.chroma_height = 200;
         }, 8, "Unknown color input format (720x576 / 300x200)."},
        // A max quant index the quantisers cannot use is corrected, and the run goes on.
        {"max quant index 65", [](EncoderContext& c) { c.max_quant_index = 65; }, 0, nullptr},
        {"max quant index 40", [](EncoderContext& c) { c.max_quant_index = 40; }, 0, nullptr},
        {"max mquant 32", [](EncoderContext& c) { c.max_mquant = 32; }, 9, nullptr},
        {"fixed quant -1", [](EncoderContext& c) { c.fixed_quant = -1; }, 9, nullptr},
        {"intra dc precision 4", [](EncoderContext& c) { c.sequence->picture_coding_extension->intra_dc_precision = 4; },
         9, "check_input: intra_dc_precision 4 out of range (-1..3)"},
        {"intra vlc 2", [](EncoderContext& c) { c.sequence->picture_coding_extension->intra_vlc_format = 2; }, 9, nullptr},
        {"pulldown 3", [](EncoderContext& c) { c.pulldown = 3; }, 9, nullptr},
        {"chroma mode 5", [](EncoderContext& c) { c.chroma_mode = 5; }, 9, nullptr},
        {"search area", [](EncoderContext& c) { c.search_area = 100000; }, 9, nullptr},
        {"user data without bytes", [](EncoderContext& c) { c.user_data_length = 10; }, 9, nullptr},
        {"MPEG-1 rate beyond its field", [](EncoderContext& c) {
             // MPEG-1 stores the rate in 18 bits in units of 400 bit/s. 200000000 / 400 = 500000
             // is more than the largest field value, 262143. The version has to be set too, since
             // this limit belongs to MPEG-1.
             c.mpeg_version = 1;
             c.bit_rate = 200000000;
         }, 1, nullptr},
    };
    for (const Case& k : cases) {
        // The test framework has already run SetUp once and will run TearDown once more at the
        // end, so this order keeps the two calls paired.
        TearDown();
        SetUp();
        k.change(ctx);
        SCOPED_TRACE(k.name);
        EXPECT_EQ(check_input(&ctx), k.result);
        if (k.message) {
            EXPECT_TRUE(has_message(k.message, 3)) << k.message;
        }
    }
}

TEST_F(CheckInputTest, OutputMustNotBeTheInput) {
    const std::string in = write_file("same.yuv", "x");
    ctx.input_file_name = static_cast<char*>(checked_alloc(250, "infilename"));
    std::strcpy(ctx.input_file_name, in.c_str());
    // The output path reaches the same file through an extra "/./", so the two names differ as
    // text. A plain string comparison would let the output overwrite its own input; the check has
    // to compare the files.
    set_output_filename(&ctx, (scratch_dir().string() + "/./same.yuv").c_str());
    EXPECT_EQ(check_input(&ctx), 10);
}

TEST_F(CheckInputTest, FrameRateCodes) {
    struct Case {
        int rate, version, code, exact;
    };
    // Columns are the requested rate, the MPEG version, the expected code and the rate that
    // belongs to the code. A rate close to a standard one snaps to it: 29960 becomes 29970 with
    // code 4, while 29959 is too far off and falls back to 30000 with code 5. Codes from 9 up
    // appear for MPEG-1 alone, so 15000 is code 13 there but falls back to 30000 in MPEG-2.
    const Case cases[] = {
        {25000, 2, 3, 25000}, {29970, 2, 4, 29970}, {29960, 2, 4, 29970}, {29959, 2, 5, 30000},
        {23976, 2, 1, 23976}, {59940, 2, 7, 59940}, {60000, 2, 8, 60000}, {15000, 1, 13, 15000},
        {15000, 2, 5, 30000}, {1000, 2, 5, 30000},  {1000, 1, 9, 1000},   {12000, 1, 12, 12000},
    };
    for (const Case& k : cases) {
        TearDown();
        SetUp();
        ctx.input_format.frame_rate = k.rate;
        ctx.mpeg_version = k.version;
        ASSERT_EQ(check_input(&ctx), 0) << k.rate;
        EXPECT_EQ(sh()->frame_rate_code, k.code) << k.rate;
        // The sequence header takes the exact rate of the code, while the input format keeps the
        // rate that was asked for, as the next check shows.
        EXPECT_EQ(sh()->frame_rate, k.exact) << k.rate;
        EXPECT_EQ(ctx.input_format.frame_rate, k.rate);
        EXPECT_EQ(gop()->drop_frame_flag, k.code == 4 ? 1 : 0) << k.rate;
        // No row asks for 30000 itself, so code 5 in this table means the fallback was taken, and
        // that must be reported.
        if (k.code == 5) {
            EXPECT_TRUE(has_message_containing("is not supported. Setting to 30.")) << k.rate;
        }
    }
    // The lookup answers 0 when a version has no code for the rate. The fallback to 30 is made by
    // check_input, which ends with code 5 for the same input.
    EXPECT_EQ(frame_rate_code_for(1000, 2), 0);
    EXPECT_EQ(frame_rate_code_for(1000, 1), 9);
}

TEST_F(CheckInputTest, PictureCounts) {
    struct Case {
        int frame_count, first, count, expected;
    };
    // The count runs from the first picture to the last, both included: 100 - 10 + 1 = 91. A
    // requested count is cut to what is left, so 200 becomes 91 and 50 stays; a requested 0 means
    // everything left.
    const Case cases[] = {
        {0, 1, 0, 1000000000 - 0},   // no frame count: effectively unbounded
        {100, 10, 0, 91},            // pictures 10..100
        {100, 10, 200, 91},
        {100, 10, 50, 50},
        {100, 1, 0, 100},
        {100, 0, 0, 100},            // 0 means the first picture
    };
    for (const Case& k : cases) {
        TearDown();
        SetUp();
        ctx.input_format.frame_count = k.frame_count;
        ctx.first_picture = k.first;
        ctx.picture_count = k.count;
        ASSERT_EQ(check_input(&ctx), 0);
        EXPECT_EQ(ctx.picture_count, k.expected) << k.frame_count << " " << k.first << " " << k.count;
    }
    // A host-driven run with unknown counts keeps "all pictures".
    TearDown();
    SetUp();
    ctx.input_format.frame_count = -1;
    // -1 must come back unchanged. Turning it into a number here would put an end to a run whose
    // length the host decides.
    ctx.picture_count = -1;
    ASSERT_EQ(check_input(&ctx), 0);
    EXPECT_EQ(ctx.picture_count, -1);
}

TEST_F(CheckInputTest, GeometryAndMacroblocks) {
    // The coded size takes the place of the 720x576 picture size once its fields are all set, and
    // the geometry and macroblock figures below follow from it.
    ctx.input_format.coded_width = 704;
    ctx.input_format.coded_height = 576;
    ctx.input_format.coded_chroma_width = 352;
    ctx.input_format.coded_chroma_height = 288;
    ASSERT_EQ(check_input(&ctx), 0);
    const qveInternals* in = ctx.internals;
    // A geometry entry is ordered luma height, luma width, chroma height, chroma width. Entry 3 is
    // the 4:2:0 layout, entry 4 the 4:2:2 layout with full chroma height, and entry 0 is entry 3
    // halved in both directions.
    const int32_t e3[4] = {576, 704, 288, 352}, e4[4] = {576, 704, 576, 352}, e5[4] = {576, 704, 576, 288},
                  e0[4] = {288, 352, 144, 176};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(in->geometry[3][k], e3[k]);
        EXPECT_EQ(in->geometry[4][k], e4[k]);
        EXPECT_EQ(in->geometry[5][k], e5[k]);
        EXPECT_EQ(in->geometry[0][k], e0[k]);
    }
    EXPECT_EQ(in->input_geometry_index, 3);
    // 704 / 16 = 44 macroblocks in a row and 576 / 16 = 36 rows give 44 * 36 = 1584.
    EXPECT_EQ(in->macroblock_count, 1584);
    EXPECT_EQ(in->macroblocks_per_row, 44);
    EXPECT_TRUE(has_message(" 4:2:0 704x576"));

    // A half-set coded size is not used (it would give negative geometry).
    TearDown();
    SetUp();
    ctx.input_format.coded_width = 704;
    ASSERT_EQ(check_input(&ctx), 0);
    // Element 1 is the width, which stays at the picture's 720 instead of the lone 704.
    EXPECT_EQ(ctx.internals->geometry[3][1], 720);

    TearDown();
    SetUp();
    ctx.input_format.interlace_mode = 2;
    ASSERT_EQ(check_input(&ctx), 0);
    EXPECT_TRUE(has_message("Interlaced Sequence 2 4:2:0 720x576"));
    EXPECT_EQ(ctx.field_mode, 2);
    // With interlace mode 2 the count is for one field: 720 / 16 = 45 across and 288 / 16 = 18
    // down give 810, half of the frame's 1620.
    EXPECT_EQ(ctx.internals->macroblock_count, 810);
    EXPECT_EQ(pce()->alternate_scan, 1);
    EXPECT_EQ(se()->progressive_sequence, 0);
    EXPECT_EQ(sh()->load_non_intra_quantiser_matrix, 1);

    TearDown();
    SetUp();
    ctx.input_format.chroma_width = 360;
    ctx.input_format.chroma_height = 576;
    ASSERT_EQ(check_input(&ctx), 0);
    EXPECT_EQ(ctx.internals->input_geometry_index, 4);
    // Both layout entries are filled whatever the input is. The 4:2:0 entry has half the luma
    // height even though the input's chroma planes are 576 lines high.
    EXPECT_EQ(ctx.internals->geometry[3][2], 288);
    EXPECT_EQ(ctx.internals->geometry[4][2], 576);
}

// Interlaced sequences (also MPEG-2 with 3:2 pulldown, which codes an interlaced
// sequence) get a coded height of whole field macroblock rows, chroma to match; a
// 4:2:2 sequence is coded from 4:2:2 planes also when the input is 4:2:0.
TEST_F(CheckInputTest, CodedHeightAndCodingLayout) {
    struct Case {
        int height, interlace, pulldown, mpeg, chroma;  // chroma: sequence 420 / 422, input 4:2:0 planes
        bool input_422;
        int coded_height, coding_index, coding_chroma_height, macroblocks;
    };
    // An interlaced height is rounded up to a multiple of 32, two fields of 16 lines: 240 becomes
    // 256, while 480 = 15 * 32 stays. At width 352 there are 22 macroblocks in a row, so 240 lines
    // give 22 * 15 = 330, 256 lines give 22 * 16 = 352, and one field of 128 lines gives 22 * 8 =
    // 176.
    const Case cases[] = {
        {240, 0, 0, 2, 420, false, 240, 3, 120, 330},
        {240, 1, 0, 2, 420, false, 256, 3, 128, 352},
        {240, 2, 0, 2, 420, false, 256, 3, 128, 176},  // field pictures: per field
        {240, 0, 1, 2, 420, false, 256, 3, 128, 352},
        {240, 0, 1, 1, 420, false, 240, 3, 120, 330},  // MPEG-1 pulldown stays progressive
        {240, 1, 0, 2, 422, true, 256, 4, 256, 352},
        {240, 0, 0, 2, 422, false, 240, 4, 240, 330},  // 4:2:0 planes, 4:2:2 coding
        {480, 1, 0, 2, 420, false, 480, 3, 240, 660},
    };
    for (const Case& k : cases) {
        TearDown();
        SetUp();
        set_input(352, k.height, 29970);  // pulldown needs an NTSC rate
        // The planes and the requested sequence format are set separately, since a 4:2:2 sequence
        // may be fed from 4:2:0 planes.
        if (k.input_422) ctx.input_format.chroma_height = k.height;
        ctx.input_format.interlace_mode = k.interlace;
        ctx.input_format.chroma_format = k.chroma;
        ctx.pulldown = k.pulldown;
        ctx.mpeg_version = k.mpeg;
        ASSERT_EQ(check_input(&ctx), 0);
        const qveInternals* in = ctx.internals;
        SCOPED_TRACE(std::to_string(k.height) + " interlace " + std::to_string(k.interlace) + " pulldown " +
                     std::to_string(k.pulldown) + " MPEG-" + std::to_string(k.mpeg) + " " + std::to_string(k.chroma));
        // The input index follows the planes that arrive and the coding index follows the
        // sequence. They differ, 3 against 4, in the row with 4:2:0 planes and a 4:2:2 sequence.
        EXPECT_EQ(in->input_geometry_index, k.input_422 ? 4 : 3);
        EXPECT_EQ(in->coding_geometry_index, k.coding_index);
        const int32_t* g = in->geometry[in->coding_geometry_index];
        EXPECT_EQ(g[0], k.coded_height);
        EXPECT_EQ(g[1], 352);
        EXPECT_EQ(g[2], k.coding_chroma_height);
        EXPECT_EQ(in->geometry[3][2], k.coded_height / 2) << "the 4:2:0 entry";
        EXPECT_EQ(in->geometry[4][2], k.coded_height) << "the 4:2:2 entry";
        EXPECT_EQ(in->geometry[0][0], k.coded_height / 2) << "the halved entry";
        EXPECT_EQ(in->macroblock_count, k.macroblocks);
    }
}

TEST_F(CheckInputTest, InterlaceModesAndVersions) {
    // Mode 4 does not survive as a mode. It comes back as mode 1 with a speed flag set, with field
    // estimation off but field prediction still on.
    ctx.input_format.interlace_mode = 4;
    ASSERT_EQ(check_input(&ctx), 0);
    EXPECT_EQ(ctx.input_format.interlace_mode, 1);
    EXPECT_NE(ctx.speed_flags & 0x10000u, 0u);
    EXPECT_EQ(ctx.internals->field_estimation_enabled, 0);
    EXPECT_EQ(ctx.internals->field_prediction_enabled, 1);

    TearDown();
    SetUp();
    ctx.input_format.interlace_mode = 1;
    ctx.mpeg_version = 1;
    ASSERT_EQ(check_input(&ctx), 0);
    EXPECT_EQ(ctx.mpeg_version, 2);
    EXPECT_TRUE(has_message("Interlaced sequence can not be encoded by MPEG1 - Using MPEG2", 3));
    // The MPEG-1 sample shape becomes the MPEG-2 display shape (MPEG-2 reserves 5 and up).
    const struct {
        int width, height, mpeg1_aspect, mpeg2_aspect;
    } aspects[] = {{720, 576, 8, 2}, {352, 288, 8, 2}, {704, 480, 12, 2}, {720, 576, 3, 3},
                   {720, 480, 6, 3}, {720, 576, 1, 1}, {640, 480, 1, 1}, {720, 576, 14, 1}};
    // The MPEG-1 code gives a sample's height to width ratio, so the display shape depends on the
    // picture size as well. Code 3 is 0.7031: 720 / (576 * 0.7031) is about 1.78, which is 16:9,
    // MPEG-2 code 3. Code 14 is 1.2015 and gives about 1.04, which is near no display shape, so
    // square samples, code 1, are used.
    for (const auto& a : aspects) {
        TearDown();
        SetUp();
        ctx.input_format.interlace_mode = 1;
        ctx.input_format.width = a.width;
        ctx.input_format.height = a.height;
        ctx.input_format.chroma_width = a.width / 2;
        ctx.input_format.chroma_height = a.height / 2;
        ctx.mpeg_version = 1;
        sh()->aspect_ratio_information = a.mpeg1_aspect;
        ASSERT_EQ(check_input(&ctx), 0) << a.width << "x" << a.height;
        EXPECT_EQ(ctx.mpeg_version, 2);
        EXPECT_EQ(sh()->aspect_ratio_information, a.mpeg2_aspect) << a.width << "x" << a.height << " code " << a.mpeg1_aspect;
    }

    TearDown();
    SetUp();
    // A flag that is already set before the call must not reach the stream in this run.
    sh()->constrained_parameters_flag = 1;
    ASSERT_EQ(check_input(&ctx), 0);
    EXPECT_EQ(sh()->constrained_parameters_flag, 0);

    struct Gop {
        int N, M, expect_N, expect_M;
    };
    // A value out of range is not moved to the nearest limit: N falls to 1 for both 0 and 501, and
    // M falls to 0 for both -1 and 101. The last row holds the upper limits, which are kept.
    const Gop gops[] = {{0, 3, 1, 3}, {501, 3, 1, 3}, {12, -1, 12, 0}, {12, 101, 12, 0}, {500, 100, 500, 100}};
    for (const Gop& g : gops) {
        TearDown();
        SetUp();
        ctx.N = g.N;
        ctx.M = g.M;
        ASSERT_EQ(check_input(&ctx), 0);
        EXPECT_EQ(ctx.N, g.expect_N);
        EXPECT_EQ(ctx.M, g.expect_M);
    }
}

TEST_F(CheckInputTest, AverageBitRateAndPulldown) {
    // The mode exists twice, in the context and as a process-wide variable, and the test sets both
    // to the same value.
    ctx.compatibility_mode = 2;
    compatibility_mode = 2;
    ctx.bit_rate = 6000000;
    ASSERT_EQ(check_input(&ctx), 0);
    EXPECT_EQ(ctx.avg_bit_rate, 5986200);
    EXPECT_EQ(sh()->bit_rate, 6000000);
    // The same context runs again with a lower rate. The average must follow the new rate and not
    // keep the 5986200 of the first run.
    ctx.bit_rate = 2000000;
    ASSERT_EQ(check_input(&ctx), 0);
    EXPECT_EQ(ctx.avg_bit_rate, 2000000);
    // The variable outlives the context, so it is put back by hand before the next part.
    compatibility_mode = 255;

    TearDown();
    SetUp();
    // At the set-up's 25 Hz the request is dropped with a message and the run still succeeds; at
    // 29970 below it is kept.
    ctx.pulldown = 1;
    ASSERT_EQ(check_input(&ctx), 0);
    EXPECT_EQ(ctx.pulldown, 0);
    EXPECT_TRUE(has_message("Pulldown switched off. Only possible for Interlaced NTSC.", 2));

    TearDown();
    SetUp();
    ctx.pulldown = 1;
    ctx.input_format.frame_rate = 29970;
    ASSERT_EQ(check_input(&ctx), 0);
    EXPECT_EQ(ctx.pulldown, 1);
}

// A second run of the same context decides pulldown and chroma afresh.
TEST_F(CheckInputTest, SecondRunDoesNotInheritInterlaceOrChroma) {
    // The input format takes 422 or 420, while the sequence extension holds the stream's own
    // codes, 2 and 1.
    ctx.input_format.interlace_mode = 1;
    ctx.input_format.chroma_format = 422;
    ASSERT_EQ(check_input(&ctx), 0);
    EXPECT_EQ(se()->progressive_sequence, 0);
    EXPECT_EQ(se()->chroma_format, 2);

    // The context is not rebuilt here, so progressive_sequence 0 and chroma_format 2 are still in
    // it when the second call starts, and both have to be overwritten.
    ctx.input_format.interlace_mode = 0;
    ctx.input_format.chroma_format = 420;
    ctx.pulldown = 1;  // 25 Hz progressive: not possible
    ASSERT_EQ(check_input(&ctx), 0);
    EXPECT_EQ(ctx.pulldown, 0);
    EXPECT_EQ(se()->progressive_sequence, 1);
    EXPECT_EQ(se()->chroma_format, 1);
}

}  // namespace
