// Public options record: defaults, registry overrides, checks and the copy into a context.
#include <cstddef>

#include "config_fixture.h"
#include "platform/registry_store.h"

using namespace config_test;

namespace {

// Follows the public options record from its defaults, through registry loading and
// qveCheckOptions, to the copy into an EncoderContext. The defaults take the television standard
// from the time zone, so the fixture pins TZ to UTC and the zone of the machine cannot change
// expected values. Each test starts with an opened context and an emptied settings store from the
// base SetUp; tests then write the keys they need. The base TearDown runs last, after TZ has been
// removed again.
class OptionsTest : public ContextTest {
protected:
    void SetUp() override {
        ContextTest::SetUp();
        setenv("TZ", "UTC0", 1);
        // Makes the C library take up the new TZ at once; not every time function rereads the
        // variable by itself.
        tzset();
    }
    void TearDown() override {
        unsetenv("TZ");
        tzset();
        ContextTest::TearDown();
    }
};

TEST_F(OptionsTest, LayoutIsPublic) {
    // A host reads these fields at fixed offsets, so a moved or resized field would break hosts
    // that are already built without any compile error.
    EXPECT_EQ(sizeof(qveOptions), 208u);
    EXPECT_EQ(offsetof(qveOptions, bit_rate), 12u);
    EXPECT_EQ(offsetof(qveOptions, search_area), 40u);
    EXPECT_EQ(offsetof(qveOptions, interlaced), 92u);
    EXPECT_EQ(offsetof(qveOptions, aspect_ratio), 140u);
    EXPECT_EQ(offsetof(qveOptions, frame_rate_adjust), 204u);
}

TEST_F(OptionsTest, DefaultsAndTelevisionStandard) {
    qveOptions o;
    // The nonzero fill exposes a field that the defaults leave unset. With a zeroed record, fields
    // expected to be 0, such as reserved_144[3], would pass unwritten.
    std::memset(&o, 0x5A, sizeof o);
    ASSERT_EQ(qoraInitQveOptions(&o), 0);
    EXPECT_EQ(o.codec, 2);
    EXPECT_EQ(o.mpeg_version, 2);
    EXPECT_EQ(o.bit_rate, 4000000);
    EXPECT_EQ(o.N, 12);
    EXPECT_EQ(o.M, 3);
    EXPECT_EQ(o.frame_rate_adjust, 1);
    EXPECT_EQ(o.tv_mode, 0);  // UTC: PAL
    EXPECT_EQ(o.reserved_144[3], 0);
    EXPECT_EQ(o.frame_rate, 0);

    // Five hours west of UTC with no daylight saving rule, so the result is the same all year.
    setenv("TZ", "EST5", 1);
    tzset();
    ASSERT_EQ(qoraInitQveOptions(&o), 0);
    EXPECT_EQ(o.tv_mode, 1);
    EXPECT_EQ(qveCheckOptions(&o), 0);
    EXPECT_EQ(o.frame_rate, 29970);

    o.tv_mode = 2;
    o.frame_rate = 0;
    EXPECT_EQ(qveCheckOptions(&o), 0);
    EXPECT_EQ(o.frame_rate, 29970);  // follows the time zone
    // Only a rate of 0 is filled in from the standard; one that is already set is kept.
    o.frame_rate = 12000;
    EXPECT_EQ(qveCheckOptions(&o), 0);
    EXPECT_EQ(o.frame_rate, 12000);

    // The per-user setting overrides the time zone.
    setRegistryKeyInt("SOFTWARE\\Zentravoss\\Pelorix\\CodecSettings", "TVStandard", 0);
    EXPECT_EQ(qoraSystemCheckPalOrNtsc(), 0);
    clear_registry();
}

TEST_F(OptionsTest, Checks) {
    struct Case {
        int profile, version, interlaced, N, M;
        int result, expect_interlaced, expect_N, expect_M;
    };
    // Result 1 reports that interlacing was taken back, as for profile 1 or MPEG-1. Result 2
    // reports a group layout that cannot be used: N 0 or M -1 resets the pair to N 1, M 0. When
    // both corrections apply, as in the fourth row, both are made and 2 is returned.
    const Case cases[] = {
        {1, 2, 1, 12, 3, 1, 0, 12, 3},
        {0, 1, 1, 12, 3, 1, 0, 12, 3},
        {0, 2, 1, 12, 3, 0, 1, 12, 3},
        {1, 2, 1, 0, 3, 2, 0, 1, 0},
        {3, 2, 0, 12, -1, 2, 0, 1, 0},
    };
    for (const Case& k : cases) {
        qveOptions o;
        qoraInitQveOptions(&o);
        o.profile = k.profile;
        o.mpeg_version = k.version;
        o.interlaced = k.interlaced;
        o.N = k.N;
        o.M = k.M;
        EXPECT_EQ(qveCheckOptions(&o), k.result) << k.profile;
        EXPECT_EQ(o.interlaced, k.expect_interlaced);
        EXPECT_EQ(o.N, k.expect_N);
        EXPECT_EQ(o.M, k.expect_M);
    }
    struct Size {
        int profile, tv, w, h;
    };
    // Profiles 1 to 3 replace 640x360 by their own size, whose height follows tv_mode: 288 or 576
    // lines for 0, 240 or 480 for 1. Profile 5 keeps the size it was given.
    const Size sizes[] = {{1, 0, 352, 288}, {1, 1, 352, 240}, {2, 0, 480, 576}, {3, 0, 704, 576}, {3, 1, 704, 480},
                          {5, 0, 640, 360}};
    for (const Size& s : sizes) {
        qveOptions o;
        qoraInitQveOptions(&o);
        o.profile = s.profile;
        o.tv_mode = s.tv;
        o.resize = 1;
        o.width = 640;
        o.height = 360;
        qveCheckOptions(&o);
        EXPECT_EQ(o.width, s.w) << s.profile;
        EXPECT_EQ(o.height, s.h) << s.profile;
    }
}

TEST_F(OptionsTest, LoadFromRegistry) {
    const char* key = "SOFTWARE\\Host\\Encoder";
    qveOptions o;
    qoraInitQveOptions(&o);
    EXPECT_EQ(qveLoadOptionsFromRegistry(&o, key, PELORIX_HKEY_CURRENT_USER), 1);  // no such key
    EXPECT_EQ(o.N, 12);

    setRegistryKeyInt(key, "N", 15);
    setRegistryKeyInt(key, "EncodingBitrate", 2500000);
    setRegistryKeyString(key, "M", "2");       // decimal text is read as a number
    setRegistryKeyString(key, "Width", "abc");  // text without digits reads 0
    platform::RegistryValue raw;
    raw.type = platform::REG_TYPE_BINARY;
    raw.data = {1, 2, 3, 4};
    ASSERT_TRUE(platform::registry_set_value(platform::Hive::User, key, "Height", raw));
    setRegistryKeyInt(key, "EncodingProfile", 0);
    // Set beforehand to show that the binary Height is skipped, while the Width text without
    // digits does overwrite its field with 0.
    o.height = 576;
    ASSERT_EQ(qveLoadOptionsFromRegistry(&o, key, PELORIX_HKEY_CURRENT_USER), 0);
    EXPECT_EQ(o.N, 15);
    EXPECT_EQ(o.M, 2);
    EXPECT_EQ(o.bit_rate, 2500000);
    EXPECT_EQ(o.width, 0);
    EXPECT_EQ(o.height, 576);      // raw bytes are not a number
    EXPECT_EQ(o.mpeg_version, 2);  // same profile: nothing changes

    // A stored profile that differs from the current one, here 3 against 0, also turns
    // mpeg_version from 2 to 0.
    setRegistryKeyInt(key, "EncodingProfile", 3);
    ASSERT_EQ(qveLoadOptionsFromRegistry(&o, key, PELORIX_HKEY_CURRENT_USER), 0);
    EXPECT_EQ(o.profile, 3);
    EXPECT_EQ(o.mpeg_version, 0);
    EXPECT_EQ(qveLoadOptionsFromRegistry(&o, key, reinterpret_cast<void*>(0x1234)), 1);  // unknown root
    clear_registry();
}

TEST_F(OptionsTest, CopyIntoContext) {
    qveOptions o;
    qoraInitQveOptions(&o);
    o.profile = 3;
    o.N = 15;
    o.M = 2;
    o.bit_rate = 6000000;
    o.rc_mode = 1;
    o.speed = 0x100;
    o.realtime = 2;
    o.frame_rate = 25000;
    // Odd sizes show the rounding of the chroma planes: 721 / 2 gives 360 and 577 / 2 gives 288,
    // both rounded down.
    o.width = 721;
    o.height = 577;
    o.interlaced = 1;
    o.top_field_first = 0;
    o.aspect_ratio = 3;
    // Without captures these lambdas convert to plain function pointers, which the callback fields
    // need; the casts below make the same conversion for the comparison.
    auto get = [](EncoderContext*, int32_t, int16_t**, int16_t**, int16_t**) -> int32_t { return 0; };
    auto put = [](Bitstream*, void*, int32_t s, int32_t n) -> int32_t { return s * n; };
    ASSERT_EQ(qoraInitVideoEncoderOptions(get, put, &o, &ctx), 0);
    EXPECT_EQ(ctx.getVideo, static_cast<GetVideoCallback>(get));
    EXPECT_EQ(ctx.writeBitstream, static_cast<BitstreamIoCallback>(put));
    EXPECT_EQ(ctx.search_area, 64);
    EXPECT_EQ(ctx.picture_count, -1);
    EXPECT_EQ(ctx.input_format.frame_count, -1);
    EXPECT_EQ(ctx.profile, 3);
    EXPECT_EQ(ctx.N, 15);
    EXPECT_EQ(ctx.speed_flags, 0x100u);
    EXPECT_EQ(ctx.input_format.chroma_width, 360);
    EXPECT_EQ(ctx.input_format.chroma_height, 288);
    EXPECT_EQ(ctx.input_format.interlace_mode, 1);
    EXPECT_EQ(ctx.input_format.top_field_first, 0);
    EXPECT_EQ(sh()->aspect_ratio_information, 3);
    // All rows use one context, so each copy must also clear what the row before had set: half_pel
    // goes back to 0 after motion_estimation 0, and no_motion_vectors after 3.
    const int32_t modes[][3] = {{0, 1, 0}, {3, 0, 1}, {1, 0, 0}, {2, 0, 0}};
    for (const auto& m : modes) {
        o.motion_estimation = m[0];
        qoraInitVideoEncoderOptions(get, put, &o, &ctx);
        EXPECT_EQ(ctx.half_pel, m[1]) << m[0];
        EXPECT_EQ(ctx.no_motion_vectors, m[2]) << m[0];
    }
    // qve_EncoderInit never ran on this one, so its sequence pointer is null and there is no
    // header to take the aspect code.
    EncoderContext unopened{};
    EXPECT_NE(qoraInitVideoEncoderOptions(get, put, &o, &unopened), 0);
    EXPECT_NE(qoraInitVideoEncoderOptions(get, put, &o, nullptr), 0);
}

}  // namespace
