// Context defaults, sequence records and session opening.
#include "config_fixture.h"
#include "records/internals.h"

using namespace config_test;

namespace {

// Checks what a freshly initialised encoder context holds, what opening a session changes in it,
// and how its memory is given back. Tests on the fixture start from its ready ctx, write fields or
// settings, call qve_EncoderInitSession and read the outcome from ctx and from process-wide
// globals such as max_quant_index. The plain tests build their own zeroed records or call helpers
// directly. Globals, settings and the host name outlive a single call, so order matters: inputs
// are put back before a session is opened again on the same context.
class SessionTest : public ContextTest {};

// Expects the state between initialisation and session opening. Several of these values are
// starting points that later tests see changed by a session: rc_flags goes from 0 to 1, for
// example, and half_pel can drop to 0.
TEST_F(SessionTest, DefaultsAfterInit) {
    EXPECT_EQ(ctx.size, static_cast<int32_t>(sizeof(EncoderContext)));
    EXPECT_EQ(ctx.mpeg_version, 2);
    EXPECT_EQ(ctx.N, 12);
    EXPECT_EQ(ctx.M, 3);
    EXPECT_EQ(ctx.alternate_scan, -1);
    EXPECT_EQ(ctx.half_pel, 1);
    EXPECT_EQ(ctx.repeat_sequence_header, 1);
    EXPECT_EQ(ctx.scene_cut_detection, 1);
    EXPECT_EQ(ctx.rc_mode, -1);
    EXPECT_EQ(ctx.speed_flags, 1u);
    EXPECT_EQ(ctx.realtime, 0);
    EXPECT_EQ(ctx.first_picture, 1);
    EXPECT_EQ(ctx.picture_count, 0);
    EXPECT_EQ(ctx.compatibility_mode, 255);
    EXPECT_EQ(ctx.rc_flags, 0u);
    EXPECT_EQ(ctx.max_quant_index, 64);
    EXPECT_EQ(ctx.log_flags, 1);
    EXPECT_EQ(ctx.reserved_24, 1);
    EXPECT_EQ(ctx.input_format.chroma_format, 420);
    EXPECT_EQ(ctx.input_format.width, -1);
    EXPECT_EQ(ctx.input_format.frame_rate, -1);
    EXPECT_EQ(ctx.input_format.frame_rate_factor, 1);
    EXPECT_EQ(ctx.input_format.interlace_mode, -1);
    EXPECT_NE(ctx.sequence, nullptr);
    EXPECT_NE(ctx.bitstream, nullptr);
    EXPECT_NE(ctx.mb_info, nullptr);
    EXPECT_NE(ctx.internals, nullptr);
    // The internals point at the same bitstream object as the context, so replacing one pointer
    // without the other would split the output state.
    EXPECT_EQ(ctx.internals->bitstream, ctx.bitstream);
    // Six blocks per macroblock follow from the 4:2:0 default above: four luma blocks plus one for
    // each of the two chroma planes.
    EXPECT_EQ(ctx.mb_info->block_count, 6);
    EXPECT_NE(ctx.messageCallback, nullptr);
    EXPECT_NE(ctx.allocCallback, nullptr);
    EXPECT_NE(ctx.freeCallback, nullptr);
    EXPECT_GE(ctx.cpu_count, 1);
    // Initialisation also publishes the context through a global and copies two of its fields into
    // globals of the same name. Code that reads the globals therefore sees the defaults before a
    // session has been opened.
    EXPECT_EQ(current_encoder_context, &ctx);
    EXPECT_EQ(compatibility_mode, 255);
    EXPECT_EQ(max_quant_index, 64);
}

// The records must agree with each other. Frame rate code 3 is 25 pictures per second in MPEG-2,
// which the neighbouring field holds as 25000, and chroma_format 1 is the stream's code for the
// 420 kept in input_format.
TEST_F(SessionTest, SequenceRecordDefaults) {
    EXPECT_EQ(sh()->frame_rate_code, 3);
    EXPECT_EQ(sh()->frame_rate, 25000);
    EXPECT_EQ(sh()->aspect_ratio_information, 2);
    EXPECT_EQ(sh()->bit_rate, 0);
    EXPECT_EQ(sh()->vbv_buffer_size, 0);
    EXPECT_EQ(se()->progressive_sequence, 1);
    EXPECT_EQ(se()->chroma_format, 1);
    EXPECT_EQ(se()->profile_and_level_indication, 0);
    EXPECT_EQ(pce()->intra_dc_precision, -1);
    EXPECT_EQ(pce()->intra_vlc_format, -1);
    EXPECT_EQ(pce()->picture_structure, 3);
    EXPECT_EQ(pce()->frame_pred_frame_dct, 1);
    EXPECT_EQ(pce()->chroma_420_type, 1);
    EXPECT_EQ(pce()->sub_carrier_phase, 1);
    EXPECT_EQ(ctx.sequence->picture_header->forward_f_code, 1);
    EXPECT_EQ(ctx.sequence->picture_header->vbv_delay, 0.0);
    EXPECT_EQ(ctx.sequence->sequence_display_extension->video_format, 5);
    EXPECT_EQ(ctx.sequence->slice_header->extra_information_slice, 1);
    EXPECT_EQ(ctx.sequence->copyright_extension->original_or_copy, 1);
    const EditingInfoParams* ei = ctx.sequence->editing_information;
    EXPECT_EQ(ei->item1_value, 7);
    EXPECT_EQ(ei->item6_enabled, 1);
    // A fatal check, because the two lines after it read through this pointer.
    ASSERT_NE(ei->item6_record, nullptr);
    EXPECT_EQ(ei->item6_record->item6_count, 33);
    EXPECT_EQ(ei->item6_record->item6_mode, 0);
    const int32_t reserved[11] = {0, 0, 0, 1, 2, 1, 2, 0, 0, 1, 1};
    for (int i = 0; i < 11; ++i) EXPECT_EQ(ctx.sequence->reserved_record_8->words[i], reserved[i]) << i;
    EXPECT_EQ(ctx.sequence->intra_matrix, intra_quant_matrix);
    EXPECT_EQ(ctx.sequence->nonintra_matrix, nonintra_quant_matrix);
}

// The sequence records can be created and freed without an encoder context. Freeing sets the
// pointers back to null, which is what lets a second call on the same sequence return 0, whereas a
// null sequence gives 1.
TEST(SequenceRecords, InitAndFreeStandalone) {
    MPEG2Sequence seq{};
    ASSERT_EQ(qve_SequenceInit(&seq), 0);
    EXPECT_EQ(seq.sequence_header->frame_rate, 25000);
    EXPECT_EQ(free_sequence_records(&seq), 0);
    EXPECT_EQ(seq.sequence_header, nullptr);
    EXPECT_EQ(seq.editing_information, nullptr);
    EXPECT_EQ(free_sequence_records(&seq), 0);  // nothing left to free
    EXPECT_EQ(free_sequence_records(nullptr), 1);
    EXPECT_NE(qve_SequenceInit(nullptr), 0);
}

TEST(SessionOpening, NullContextAndVersion) {
    // A value that neither kind of initialisation produces, so the 65535 below must have been
    // written by the call with the null context. With a real context the global becomes 255
    // instead.
    compatibility_mode = 3;
    // A null context is not an error here: the call returns the same number as
    // qve_EncoderDllVersion, which is also what a successful initialisation returns.
    EXPECT_EQ(qve_EncoderInit(nullptr), 4651);
    EXPECT_EQ(compatibility_mode, 65535);
    EXPECT_EQ(qve_EncoderDllVersion(), 4651);
    EXPECT_EQ(qve_EncoderInitSession(nullptr), -1);
    // The record is zeroed but was not initialised, so its sequence pointer is null and the
    // session is refused with -1.
    EncoderContext c{};
    EXPECT_EQ(qve_EncoderInitSession(&c), -1);  // no sequence
}

// The size field is an input as well as an output. Zero means that no size was stated, and a size
// equal to or above the full record is accepted and then replaced by the real size, so full + 64
// comes back as full. Anything smaller, even by one byte, returns -1 before a field is written or
// a sub-record allocated.
TEST(SessionOpening, StatedSizeBelowTheRecordIsRefusedUntouched) {
    const int32_t full = static_cast<int32_t>(sizeof(EncoderContext));
    struct Case {
        int32_t size;
        bool opens;
    } cases[] = {{0, true}, {full, true}, {full + 64, true}, {4, false}, {452, false}, {full - 1, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.size);
        EncoderContext c{};
        c.size = k.size;
        c.N = 77;  // a refused record keeps what the host wrote
        const int32_t r = qve_EncoderInit(&c);
        if (k.opens) {
            EXPECT_EQ(r, 4651);
            EXPECT_EQ(c.size, full);
            EXPECT_NE(c.sequence, nullptr);
            // Just the accepted cases own sub-records, so they alone are freed; the refused ones
            // are shown below to hold null pointers.
            EXPECT_EQ(free_encoder_context(&c), 0);
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(c.size, k.size);
            EXPECT_EQ(c.N, 77);
            EXPECT_EQ(c.sequence, nullptr);
            EXPECT_EQ(c.internals, nullptr);
        }
    }
}

// Initialising a second context takes over the global current pointer, and freeing that context
// sets the pointer to null instead of returning it to the earlier one.
TEST_F(SessionTest, FreeClearsCurrentContextAndTolerantOfEmptyRecord) {
    EncoderContext other{};
    ASSERT_EQ(qve_EncoderInit(&other), 4651);
    EXPECT_EQ(current_encoder_context, &other);
    EXPECT_EQ(free_encoder_context(&other), 0);
    EXPECT_EQ(current_encoder_context, nullptr);
    EXPECT_EQ(other.sequence, nullptr);
    EXPECT_EQ(other.internals, nullptr);
    EXPECT_EQ(free_encoder_context(&other), 0);  // already empty
    // The fixture's context is still alive but is no longer the current one after the free, so the
    // pointer is restored by hand before the test ends.
    current_encoder_context = &ctx;
}

// With no settings stored, the host's own values must survive session opening. The zero in
// compatibility_mode counts as a real choice and reaches the global, while rc_flags is changed by
// the session itself, from its default 0 to 1.
TEST_F(SessionTest, SessionLeavesHostValuesWithoutSettings) {
    ctx.speed_flags = 0x1234;
    ctx.N = 7;
    ctx.M = 2;
    ctx.compatibility_mode = 0;
    ASSERT_EQ(qve_EncoderInitSession(&ctx), 0);
    EXPECT_EQ(ctx.speed_flags, 0x1234u);
    EXPECT_EQ(ctx.N, 7);
    EXPECT_EQ(ctx.M, 2);
    EXPECT_EQ(ctx.realtime, 0);
    EXPECT_EQ(compatibility_mode, 0);
    EXPECT_EQ(ctx.rc_flags, 1u);
}

// Each row sets one speed bit and lists the full expected outcome, so a side effect on a
// neighbouring field shows up too. Bit 0x2 makes the scan follow the interlace mode, 1 for 1 and 0
// for 0; the other three bits leave alternate_scan at -1.
TEST_F(SessionTest, SpeedFlagEffects) {
    struct Case {
        uint32_t speed;
        int interlace;
        int expect_half_pel;
        int expect_no_intra_b;
        int expect_fixed_quant;
        int expect_alt_scan;
    };
    const Case cases[] = {
        {0x2000, 0, 0, 0, 0, -1},
        {0x800, 0, 1, 1, 0, -1},
        {0x4000, 0, 1, 0, 2, -1},
        {0x2, 1, 1, 0, 0, 1},
        {0x2, 0, 1, 0, 0, 0},
    };
    for (const Case& k : cases) {
        ctx.speed_flags = k.speed;
        // One context serves all rows and a session leaves unaffected fields as they are. Without
        // these resets the half_pel of 0 from the 0x2000 row would carry over into the 0x800 row,
        // which expects 1.
        ctx.half_pel = 1;
        ctx.no_intra_b = 0;
        ctx.fixed_quant = 0;
        ctx.input_format.interlace_mode = k.interlace;
        pce()->alternate_scan = -1;
        ASSERT_EQ(qve_EncoderInitSession(&ctx), 0);
        EXPECT_EQ(ctx.half_pel, k.expect_half_pel) << std::hex << k.speed;
        EXPECT_EQ(ctx.no_intra_b, k.expect_no_intra_b) << std::hex << k.speed;
        EXPECT_EQ(ctx.fixed_quant, k.expect_fixed_quant) << std::hex << k.speed;
        EXPECT_EQ(pce()->alternate_scan, k.expect_alt_scan) << std::hex << k.speed;
    }
}

TEST_F(SessionTest, AutodetectAndFastInterlaced) {
    // All bits set is a request for autodetection and not a real combination of flags: the session
    // replaces it, here with 0x30001, and reports the choice through the message callback.
    ctx.speed_flags = 0xFFFFFFFFu;
    // An interlace mode of 5 is brought to 1, and field_mode falls from 2 to 0 along with it.
    ctx.input_format.interlace_mode = 5;
    ctx.field_mode = 2;
    ASSERT_EQ(qve_EncoderInitSession(&ctx), 0);
    EXPECT_TRUE(has_message("Realtime mode autodetection", 2));
    EXPECT_EQ(ctx.speed_flags, 1u | 0x30000u);
    EXPECT_EQ(ctx.input_format.interlace_mode, 1);
    EXPECT_EQ(ctx.field_mode, 0);
    EXPECT_TRUE(has_message("Speed: Fast Interlaced"));
}

// Realtime tiers, chosen from "SystemPower" or "EncodingQuality" in the settings.
TEST_F(SessionTest, RealtimeTiers) {
    // A quality of -1 means that the setting is not written for that row. The flags are spelled as
    // the starting 1 combined with the tier's bits: 1 | 47 | 7 is 47, and 1 | 3 | 7 is 7. The 5000
    // row lies above the last tier, so realtime ends at 0 and N, M and half_pel keep their
    // starting values.
    struct Case {
        int power;
        int quality;
        int N, M, search, max_quant, max_dist;
        uint32_t speed_after;  // with speed_flags 1 before
        int realtime_after, half_pel_after;
    };
    const Case cases[] = {
        {450, -1, 6, 1, 32, 64, 32, 1u | 47u | 7u, 2, 0},
        {5000, -1, 12, 3, 0, 64, 64, 7u, 0, 1},
        {100, -1, 1, 0, 5, 16, 16, 1u | 127u | 7u, 2, 0},
        {9999, 1, 1, 0, 5, 16, 16, 1u | 127u | 7u, 2, 0},    // quality 1 -> threshold of tier 0
        {150, -1, 12, 3, 5, 32, 8, 1u | 127u | 7u, 2, 0},    // tier 1 also drops vectors
        {350, -1, 3, 1, 4, 64, 8, 1u | 63u | 7u, 2, 0},      // tier 3 keeps max_quant_index
        {850, -1, 12, 3, 0, 64, 64, 1u | 3u | 7u, 2, 0},
    };
    for (const Case& k : cases) {
        // Needed in each round: an "EncodingQuality" left over from the quality 1 row would
        // override "SystemPower" in the rows after it.
        clear_registry();
        setRegistryKeyInt("SOFTWARE\\Zentravoss\\Pelorix", "RealtimeEncoding", 2);
        setRegistryKeyInt("SOFTWARE\\Zentravoss\\Pelorix", "SystemPower", k.power);
        if (k.quality > 0) setRegistryKeyInt("SOFTWARE\\Zentravoss\\Pelorix", "EncodingQuality", k.quality);
        // The expected values assume these starting points. Tier 3 keeps max_quant_index, for
        // instance, so its expected 64 is the number written here, and the 12 and 3 of several
        // rows are N and M passing through unchanged.
        ctx.speed_flags = 1;
        ctx.N = 12;
        ctx.M = 3;
        ctx.search_area = 5;
        ctx.max_quant_index = 64;
        ctx.half_pel = 1;
        ctx.no_motion_vectors = 0;
        ctx.realtime = 0;
        ASSERT_EQ(qve_EncoderInitSession(&ctx), 0);
        SCOPED_TRACE(k.power);
        EXPECT_EQ(ctx.N, k.N);
        EXPECT_EQ(ctx.M, k.M);
        EXPECT_EQ(ctx.search_area, k.search);
        EXPECT_EQ(max_quant_index, k.max_quant);
        EXPECT_EQ(max_distortion_index, k.max_dist);
        EXPECT_EQ(ctx.speed_flags, k.speed_after);
        EXPECT_EQ(ctx.realtime, k.realtime_after);
        EXPECT_EQ(ctx.half_pel, k.half_pel_after);
        if (k.power == 150) {
            EXPECT_EQ(ctx.no_motion_vectors, 1);
        }
    }
    clear_registry();
}

// Covers single settings that override context fields, then custom power thresholds.
// "MotionEstimation" 0 has the same effect as set_motion_estimation_mode with mode 0: no motion
// vectors and no half-pel search.
TEST_F(SessionTest, RegistryOverridesAndPowerLevels) {
    const char* key = "SOFTWARE\\Zentravoss\\Pelorix";
    setRegistryKeyInt(key, "ForceLog", 0);
    setRegistryKeyInt(key, "MotionEstimation", 0);
    ASSERT_EQ(qve_EncoderInitSession(&ctx), 0);
    EXPECT_EQ(ctx.log_flags, 0);
    EXPECT_EQ(ctx.no_motion_vectors, 1);
    EXPECT_EQ(ctx.half_pel, 0);
    EXPECT_TRUE(has_message("Registry-Setting for Logging = 0"));
    EXPECT_TRUE(has_message("Disable Motion Vectors"));

    // A level-3 threshold without "SysPowerLevel0" has no effect: 350 stays tier 3.
    clear_registry();
    setRegistryKeyInt(key, "RealtimeEncoding", 2);
    setRegistryKeyInt(key, "SystemPower", 350);
    setRegistryKeyInt(key, "SysPowerLevel3", 200);
    ctx.N = 12;
    ASSERT_EQ(qve_EncoderInitSession(&ctx), 0);
    EXPECT_EQ(ctx.N, 3);
    // With "SysPowerLevel0" accepted the other levels count: 350 > 200 moves on.
    setRegistryKeyInt(key, "SysPowerLevel0", 50);
    // The walk up the thresholds now leaves tier 3 because 350 is above 200, and stops at tier 4
    // because 350 is not above 360.
    setRegistryKeyInt(key, "SysPowerLevel4", 360);
    // The previous session left N at 3, so N and M are set back to make the 6 below the result of
    // this session alone.
    ctx.N = 12;
    ctx.M = 3;
    ASSERT_EQ(qve_EncoderInitSession(&ctx), 0);
    EXPECT_EQ(ctx.N, 6);  // tier 4
    clear_registry();
}

// The context field takes any number, but the global derived from it stays between 16 and 64 for
// these inputs. Values between the steps go down, so 40 gives 32; 200 is cut to 64, and both 0 and
// -5 are raised to 16.
TEST_F(SessionTest, MaxQuantIndexNeverExceedsBlock) {
    const int32_t cases[][2] = {{64, 64}, {48, 48}, {200, 64}, {-5, 16}, {40, 32}, {0, 16}};
    for (const auto& k : cases) {
        ctx.max_quant_index = k[0];
        ASSERT_EQ(qve_EncoderInitSession(&ctx), 0);
        EXPECT_EQ(max_quant_index, k[1]) << k[0];
    }
}

// Known host applications are recognised by the executable's base name, with or
// without its ".exe" ending and in any letter case.
TEST_F(SessionTest, KnownHostApplications) {
    struct Case {
        const char* exe;
        int search_area;
        const char* message;
        const char* key;
    };
    const Case cases[] = {
        {"Orbelix.exe", 0, "Orbelix detected", "SOFTWARE\\VARNOLT\\Orbeline\\VCD_Settings"},
        {"ORBELIX", 0, "Orbelix detected", "SOFTWARE\\VARNOLT\\Orbeline\\VCD_Settings"},
        {"telvaro2k.exe", 32, "Telvaro2K detected", "SOFTWARE\\Drummeloch\\VCD_Settings"},
    };
    // The executable name is a process-wide buffer, so it is copied whole and put back after the
    // loop; otherwise later sessions would still be taken for one of these hosts.
    char saved[sizeof host_exe_name];
    std::memcpy(saved, host_exe_name, sizeof saved);
    for (const Case& k : cases) {
        // The first two rows expect the same text, so a message kept from the first would let the
        // second pass without any detection.
        messages().clear();
        // A recognised host switches settings lookups to its own key. Going back to the default
        // key makes each row prove that switch again, which the final "SystemPower" check in the
        // loop reads back as 1.
        pelorix_SetAppKey("SOFTWARE\\Zentravoss\\Pelorix");
        std::snprintf(host_exe_name, sizeof host_exe_name, "%s", k.exe);
        // The host's own key decides the power: the lowest tier of its table.
        setRegistryKeyInt(k.key, "SystemPower", 1);
        // Chosen to differ from both outcomes, 0 and 32, so that either one shows a change made by
        // the session.
        ctx.search_area = 5;
        ctx.log_flags = 1;
        ctx.realtime = 0;
        ASSERT_EQ(qve_EncoderInitSession(&ctx), 0);
        EXPECT_TRUE(has_message(k.message, 2)) << k.exe;
        EXPECT_EQ(ctx.log_flags, 0);
        EXPECT_EQ(ctx.realtime, 2);
        EXPECT_EQ(ctx.N, 1);  // tier 0 of the host table
        EXPECT_EQ(ctx.speed_flags, 7u | 63u);
        EXPECT_EQ(ctx.search_area, k.search_area);
        EXPECT_EQ(pelorix_GetConfigValue("SystemPower", -1), 1);  // reads the host's key now
    }
    std::memcpy(host_exe_name, saved, sizeof saved);
    pelorix_SetAppKey("SOFTWARE\\Zentravoss\\Pelorix");
    clear_registry();
    // Any other name changes nothing.
    ctx.realtime = 0;
    // The host rows left realtime at 2 and the flags at 63. Both go back to their defaults so that
    // the session under the restored name can be seen to leave them alone.
    ctx.speed_flags = 1;
    ASSERT_EQ(qve_EncoderInitSession(&ctx), 0);
    EXPECT_EQ(ctx.realtime, 0);
    EXPECT_EQ(ctx.speed_flags, 1u);
}

// The tier is the index of the first threshold that is not below the power. Thresholds are
// inclusive, so 100 is tier 0 and 101 is tier 1; a power above the last one, such as 1001, gives
// 10, one past the table's final index, and negative power lands in tier 0.
TEST(SpeedTiers, PowerToTier) {
    const int32_t t[10] = {100, 200, 300, 400, 500, 600, 700, 800, 900, 1000};
    const int32_t cases[][2] = {{0, 0}, {100, 0}, {101, 1}, {450, 4}, {1000, 9}, {1001, 10}, {-7, 0}};
    for (const auto& k : cases) EXPECT_EQ(speed_tier_for_power(t, k[0]), k[1]) << k[0];
}

// The calls run on one context on purpose of order: mode 0 sets no_motion_vectors, and the later
// modes change half_pel while that flag stays set.
TEST(SessionOpening, MotionEstimationModes) {
    EncoderContext c{};
    set_motion_estimation_mode(&c, 0);
    EXPECT_EQ(c.no_motion_vectors, 1);
    EXPECT_EQ(c.half_pel, 0);
    set_motion_estimation_mode(&c, 2);
    EXPECT_EQ(c.half_pel, 1);
    EXPECT_EQ(c.no_motion_vectors, 1);  // never cleared here
    set_motion_estimation_mode(&c, 1);
    EXPECT_EQ(c.half_pel, 0);
}

TEST(SessionOpening, BannerNames) {
    EXPECT_STREQ(cpu_mode_name(1), "MMX");
    EXPECT_STREQ(cpu_mode_name(3), "3DNOW");
    EXPECT_STREQ(cpu_mode_name(4), "SSE2");
    EXPECT_STREQ(cpu_mode_name(-16), "ALTIVEC");
    EXPECT_STREQ(cpu_mode_name(0), "Non-MMX");
    // A deliberately tight buffer. The returned length must be that of the text actually stored,
    // so it stays below 8 and leaves room for the terminating zero.
    char text[8];
    int n = os_version_text(text, sizeof text);
    EXPECT_LT(n, 8);
    EXPECT_EQ(std::strlen(text), static_cast<size_t>(n));
}

}  // namespace

namespace {

// Whatever allocation fails, the record holds all its sub-records or none, and
// nothing stays allocated.
TEST(ContextAllocation, FailureLeavesNothingBehind) {
    // Each round moves the failure point and zeroes the counters before the counting callbacks are
    // installed, so g_live covers this one context. Rounds in which initialisation succeeds are
    // checked as well, against the complete set of sub-records.
    for (int fail_at = 0; fail_at < 24; ++fail_at) {
        g_fail_at = fail_at;
        g_requests = 0;
        g_live = 0;
        qora_SetMemoryCallbacks(&counting_alloc, &counting_free);
        EncoderContext c{};
        int32_t r = init_encoder_context(&c);
        const bool all = c.sequence && c.internals && c.bitstream && c.mb_info;
        const bool none = !c.sequence && !c.internals && !c.bitstream && !c.mb_info;
        EXPECT_TRUE(r == 0 ? all : none) << fail_at;
        if (r != 0) {
            // A failed allocation is reported as 4, and the emptied record is then refused by
            // session opening like any context without a sequence.
            EXPECT_EQ(r, 4);
            EXPECT_EQ(qve_EncoderInitSession(&c), -1);
        }
        // Called after failures too, which relies on freeing an empty record being harmless. It
        // has to come before the default callbacks return, because the blocks must go back through
        // the pair that handed them out.
        free_encoder_context(&c);
        EXPECT_EQ(g_live, 0) << fail_at;
        qora_SetMemoryCallbacks(&default_alloc, &default_free);
    }
    g_fail_at = -1;
}

}  // namespace
