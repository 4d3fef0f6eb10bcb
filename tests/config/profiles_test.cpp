// Encoding profiles and the preset table.
#include "config_fixture.h"
#include "records/internals.h"

using namespace config_test;

namespace {

// Runs apply_profile for chosen profile numbers and checks what it writes into the context and its
// sequence records. Input size, rate and any preset field have to be set before apply(), because
// bit rate and aspect code are worked out from them. The call changes the same fields it reads, so
// unrelated cases reopen the context, while a few apply a profile twice on purpose. The preset
// table is tested without a context, by walking it to its end entry.
class ProfileTest : public ContextTest {
protected:
    void apply(int profile) {
        ctx.profile = profile;
        apply_profile(&ctx);
    }
};

TEST_F(ProfileTest, AutomaticBitRate) {
    struct Case {
        int w, h, rate, profile, bit_rate_before, expected;
    };
    // Profile 0 allows 0.6 bit per luma sample: 720 x 576 x 25 x 0.6 = 6220800, and 352 x 240 x
    // 29.97 x 0.6 = 1519119.36 loses its fraction. Unknown input gives 4000000. Profile 7 fills in
    // only a rate of 0, profile 16 replaces even a given one, and profile 10 keeps it within
    // 15000000 to 48000000, so 20000000 stays.
    const Case cases[] = {
        {720, 576, 25000, 0, 0, 6220800},
        {352, 240, 29970, 0, 0, 1519119},
        {-1, -1, -1, 0, 0, 4000000},
        {16383, 16383, 60000, 0, 0, 2147483647},  // saturates, never wraps
        {720, 576, 25000, 7, 0, 15000000},
        {720, 576, 25000, 7, 9000000, 9000000},
        {720, 576, 25000, 16, 9000000, 2000000},
        {720, 576, 25000, 19, 0, 6000000},
        {720, 576, 25000, 10, 0, 15000000},
        {720, 576, 25000, 10, 10000000, 15000000},
        {720, 576, 25000, 10, 60000000, 48000000},
        {720, 576, 25000, 10, 20000000, 20000000},
        {720, 576, 25000, 101, 0, 800000},
        {720, 576, 25000, 102, 9000000, 2800000},
        {720, 576, 25000, 2, 0, 2504000},
        {720, 576, 25000, 1, 0, 1151200},
    };
    for (const Case& k : cases) {
        TearDown();
        SetUp();
        set_input(k.w, k.h, k.rate);
        ctx.bit_rate = k.bit_rate_before;
        apply(k.profile);
        EXPECT_EQ(ctx.bit_rate, k.expected) << "profile " << k.profile << " " << k.w << "x" << k.h;
        if (k.bit_rate_before == 0 && k.profile == 0) {
            EXPECT_TRUE(has_message("Bitrate not set, auto-setting " + std::to_string(k.expected), 2));
        }
    }
}

TEST_F(ProfileTest, VideoCdAspectAndWarnings) {
    set_input(352, 240, 29970);
    // Starts at 2 so that the profile's change to MPEG-1 can be seen.
    ctx.mpeg_version = 2;
    apply(1);
    EXPECT_EQ(ctx.mpeg_version, 1);
    EXPECT_EQ(sh()->aspect_ratio_information, 12);
    EXPECT_EQ(sh()->constrained_parameters_flag, 1);
    EXPECT_EQ(sh()->load_non_intra_quantiser_matrix, 101);
    EXPECT_EQ(ctx.N, 15);
    EXPECT_EQ(ctx.min_mquant, 3);
    EXPECT_EQ(pce()->q_scale_type, 1);
    EXPECT_TRUE(has_message("Profile: Video CD (VCD) settings", 2));

    TearDown();
    SetUp();
    set_input(352, 288, 25000);
    apply(1);
    EXPECT_EQ(sh()->aspect_ratio_information, 8);

    TearDown();
    SetUp();
    // The profile expects 25000 for 288 lines, so 29970 stops its remaining settings.
    set_input(352, 288, 29970);
    apply(1);
    EXPECT_TRUE(has_message("Different Frame Rates: Original 29970, VCD 25000", 2));
    EXPECT_TRUE(has_message("Further VCD settings deactivated", 2));
    EXPECT_EQ(sh()->aspect_ratio_information, 8);  // the common tail still maps 2 for MPEG-1
}

// MPEG-1 codes the sample's shape: a 4:3 picture gets the code whose samples show it
// at 4:3, whatever its size.
TEST_F(ProfileTest, Mpeg1AspectShowsTheDisplayAtFourToThree) {
    // 768x576 is exactly 4:3, so its samples are square and get code 1. 720x576 is 5:4 and needs
    // samples wider than high, code 8; 720x480 is 3:2 and needs narrower ones, code 12.
    const struct {
        int w, h, code;
    } cases[] = {{352, 288, 8}, {720, 576, 8}, {352, 240, 12}, {720, 480, 12}, {704, 480, 12},
                 {640, 480, 1}, {320, 240, 1}, {768, 576, 1}};
    for (const auto& k : cases) {
        TearDown();
        SetUp();
        set_input(k.w, k.h);
        ctx.mpeg_version = 1;
        apply(0);
        EXPECT_EQ(sh()->aspect_ratio_information, k.code) << k.w << "x" << k.h;
    }
}

TEST_F(ProfileTest, ProfileSettings) {
    set_input(720, 576);
    apply(10);
    // The same fact is kept in two codings, 422 in the input format and 2 in the sequence
    // extension, and the profile must set both.
    EXPECT_EQ(ctx.input_format.chroma_format, 422);
    EXPECT_EQ(se()->chroma_format, 2);
    EXPECT_EQ(ctx.N, 1);
    EXPECT_EQ(ctx.M, 0);
    EXPECT_EQ(ctx.editing_info, 1);
    EXPECT_EQ(sh()->vbv_buffer_size, 1024);
    EXPECT_EQ(pce()->intra_dc_precision, 2);
    EXPECT_EQ(ctx.sequence->picture_header->vbv_delay, 3600.0);
    EXPECT_EQ(ctx.internals->macroblocks_per_row, 1);
    EXPECT_EQ(se()->progressive_sequence, 0);

    TearDown();
    SetUp();
    // With both at 0 the profile chooses 2 for each. The next case shows that a given fixed_quant
    // of 5 is kept while max_mquant still becomes 2.
    ctx.max_mquant = 0;
    ctx.fixed_quant = 0;
    apply(51);
    EXPECT_EQ(ctx.rc_mode, 3);
    EXPECT_EQ(ctx.fixed_quant, 2);
    EXPECT_EQ(ctx.max_mquant, 2);
    // Bits 0x4000, 0x400, 0x200 and 0x100 must all be set; the mask leaves the other flags open.
    EXPECT_EQ(ctx.speed_flags & 0x4700u, 0x4700u);
    EXPECT_EQ(ctx.mpeg_version, 1);

    TearDown();
    SetUp();
    ctx.fixed_quant = 5;
    apply(51);
    EXPECT_EQ(ctx.fixed_quant, 5);
    EXPECT_EQ(ctx.max_mquant, 2);

    TearDown();
    SetUp();
    set_input(352, 288, 25000);
    // Profile 31 replaces ctx.profile by 11, so a later call no longer takes the branch for 31.
    // That is why N is 9 after the first call and 1 after the second.
    apply(31);
    EXPECT_EQ(ctx.profile, 11);
    EXPECT_EQ(ctx.N, 9);
    EXPECT_EQ(ctx.bit_rate, 1500000);
    EXPECT_EQ(ctx.mpeg_version, 1);
    apply_profile(&ctx);  // second application, as a run does: the I-picture profile
    EXPECT_EQ(ctx.N, 1);
    EXPECT_EQ(ctx.M, 0);
    EXPECT_EQ(ctx.repeat_sequence_header, 0);

    TearDown();
    SetUp();
    ctx.input_format.interlace_mode = 0;
    apply(15);
    EXPECT_EQ(ctx.input_format.interlace_mode, 1);
    EXPECT_EQ(pce()->top_field_first, 1);
    EXPECT_EQ(ctx.alternate_scan, 1);

    TearDown();
    SetUp();
    apply(0);
    EXPECT_EQ(ctx.rc_mode, 0);  // -1 becomes constant bit rate
}

TEST_F(ProfileTest, RegistryOverrides) {
    const char* key = "SOFTWARE\\Zentravoss\\Pelorix";
    // Zero means different things here: a ForceBitrate of 0 leaves the bit rate alone, while a
    // SearchArea of 0 is a real value and replaces 16.
    setRegistryKeyInt(key, "ForceBitrate", 0);
    setRegistryKeyInt(key, "SearchArea", 0);
    setRegistryKeyInt(key, "MaxMquant", 9);
    ctx.bit_rate = 3000000;
    ctx.search_area = 16;
    apply(0);
    EXPECT_EQ(ctx.bit_rate, 3000000);
    EXPECT_EQ(ctx.search_area, 0);
    EXPECT_EQ(ctx.max_mquant, 9);
    // The keys are read at every application, so the new value takes effect without reopening the
    // context.
    setRegistryKeyInt(key, "ForceBitrate", 5000000);
    apply(0);
    EXPECT_EQ(ctx.bit_rate, 5000000);
    EXPECT_TRUE(has_message("Registry-Setting for Bitrate = 5000000", 2));
    clear_registry();
}

TEST(Presets, TableMatches) {
    const EncoderPreset* p = nullptr;
    ASSERT_EQ(getPresets(&p), 0);
    ASSERT_NE(p, nullptr);
    int count = 0;
    while (p[count].id != -1) ++count;
    // 22 presets and the end entry, which has id -1 and an empty name.
    EXPECT_EQ(count + 1, 23);
    EXPECT_STREQ(p[count].name, "");
    EXPECT_EQ(p[0].id, 0);
    EXPECT_STREQ(p[0].name, "Custom Settings");
    EXPECT_EQ(p[1].bit_rate, 1150000);
    EXPECT_EQ(p[1].N, 12);
    EXPECT_EQ(p[1].M, 3);
    EXPECT_STREQ(p[13].name, "MPEG-2 I-FrameOnly 4:2:2Profile (Fast Compatible)");
    // Position and id differ, entry 20 having id 51, so a preset must be looked up by its id.
    EXPECT_EQ(p[20].id, 51);
    EXPECT_EQ(p[21].id, 52);
    EXPECT_EQ(p[21].N, 1);
    EXPECT_EQ(p[21].M, 0);
    EXPECT_STREQ(p[21].name, "MPEG-2 VBR High Performance");
}

}  // namespace
