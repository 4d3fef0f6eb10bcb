// Per-run set-up: sequence parameters, profile and level, matrices, buffers, and
// what one run or session leaves for the next.
#include "config_fixture.h"
#include "records/internals.h"
#include "foundation/frame.h"
#include "input/frame_store.h"
#include "transform/transform.h"

using namespace config_test;

namespace {

// Checks what check_input and encoder_setup derive for a run and what they leave behind. run()
// calls both in that order on a 720x576 input, and the results are then read from the sequence
// records, the internals and globals such as intra_quant_matrix, scan_table and
// blocks_per_macroblock. A second run on the same context needs free_run_buffers first, while
// unrelated cases reopen the context. The globals outlive a context, so several tests look for
// values carried into the next run or session. The last test makes allocations fail at one request
// after another.
class RunSetupTest : public ContextTest {
protected:
    void SetUp() override {
        ContextTest::SetUp();
        set_input(720, 576, 25000);
        ctx.input_format.frame_count = 50;
    }
    // Validation and set-up as a run performs them.
    void run() {
        // A failed ASSERT leaves only this helper, not the test that called it, which then goes on
        // with a context that is not fully set up; the first failure reported is the one to
        // follow.
        ASSERT_EQ(check_input(&ctx), 0);
        ASSERT_EQ(encoder_setup(&ctx), 0);
    }
};

TEST_F(RunSetupTest, MatrixSetsAndLoadFlags) {
    struct Case {
        int intra_set, non_intra_set;
        const uint16_t* intra;
        const uint16_t* non_intra;
        int intra_flag, non_intra_flag;
    };
    // The load fields go in as set numbers and come out as stream flags: intra 4 selects set 4 and
    // becomes 1. Intra 3 gives the table of set 2, and intra 5, like non-intra 4 and 5, falls back
    // to set 1. Non-intra 2 selects the flat matrix but is still flagged as loaded. Negative
    // numbers select the defaults and are left as they are.
    const Case cases[] = {
        {0, 0, default_intra_matrix, flat_nonintra_matrix, 0, 0},
        {4, 101, intra_matrix_for_set(4), non_intra_matrix_for_set(101), 1, 1},
        {5, 4, intra_matrix_for_set(1), non_intra_matrix_for_set(1), 1, 1},
        {3, 5, intra_matrix_for_set(2), non_intra_matrix_for_set(1), 1, 1},
        {-2, -3, default_intra_matrix, flat_nonintra_matrix, -2, -3},
        {1, 2, intra_matrix_for_set(1), flat_nonintra_matrix, 1, 1},
    };
    for (const Case& k : cases) {
        TearDown();
        SetUp();
        sh()->load_intra_quantiser_matrix = k.intra_set;
        sh()->load_non_intra_quantiser_matrix = k.non_intra_set;
        run();
        SCOPED_TRACE(k.intra_set);
        // 64 entries of two bytes each.
        EXPECT_EQ(std::memcmp(intra_quant_matrix, k.intra, 128), 0);
        EXPECT_EQ(std::memcmp(nonintra_quant_matrix, k.non_intra, 128), 0);
        // This is the address of the chosen table, while intra_quant_matrix is a working copy with
        // the same contents, to which the sequence record points.
        EXPECT_EQ(ctx.internals->intra_matrix_set, k.intra);
        EXPECT_EQ(sh()->load_intra_quantiser_matrix, k.intra_flag);
        EXPECT_EQ(sh()->load_non_intra_quantiser_matrix, k.non_intra_flag);
        EXPECT_EQ(ctx.sequence->intra_matrix, intra_quant_matrix);
        // The second run of the context keeps the chosen sets.
        free_run_buffers(&ctx);
        // The set number has been overwritten by the flag 1, which would now read as set 1. For a
        // case such as set 4 the choice therefore has to be remembered apart from this field.
        run();
        EXPECT_EQ(std::memcmp(intra_quant_matrix, k.intra, 128), 0);
        EXPECT_EQ(std::memcmp(nonintra_quant_matrix, k.non_intra, 128), 0);
    }
    // Built-in set contents (corners of the tables).
    EXPECT_EQ(intra_matrix_for_set(1)[63], 40);
    EXPECT_EQ(intra_matrix_for_set(4)[5], 99);
    EXPECT_EQ(non_intra_matrix_for_set(1)[63], 33);
    EXPECT_EQ(non_intra_matrix_for_set(3)[46], 99);
    EXPECT_EQ(non_intra_matrix_for_set(101)[1], 16);
    EXPECT_EQ(non_intra_matrix_for_set(101)[63], 35);
    EXPECT_EQ(default_intra_matrix[63], 83);
}

TEST_F(RunSetupTest, NewSetNumberBetweenRunsIsHonoured) {
    sh()->load_intra_quantiser_matrix = 4;
    run();
    free_run_buffers(&ctx);
    // After the first run the field holds the flag 1, so a 2 is recognised as a new choice and
    // takes the place of the remembered set 4. Later a 0 leads back to the default matrix.
    sh()->load_intra_quantiser_matrix = 2;
    run();
    EXPECT_EQ(std::memcmp(intra_quant_matrix, intra_matrix_for_set(2), 128), 0);
    free_run_buffers(&ctx);
    sh()->load_intra_quantiser_matrix = 0;
    run();
    EXPECT_EQ(std::memcmp(intra_quant_matrix, default_intra_matrix, 128), 0);
}

TEST_F(RunSetupTest, ChromaLayout) {
    struct Case {
        int se_chroma, gop_by_gop, preset_mode, expect_mode, expect_blocks;
    };
    // A 4:2:2 sequence keeps 4:2:2 planes whatever the host preset or the run mode (fetching
    // them as 4:2:0 would code another picture than the one reconstructed).
    const Case cases[] = {{2, 0, 0, 2, 8}, {2, 1, 0, 2, 8}, {2, 0, 2, 2, 8}, {2, 0, 1, 2, 8}, {1, 0, 2, 0, 6}};
    for (const Case& k : cases) {
        TearDown();
        SetUp();
        // Only the input format is set here; the sequence extension has to follow from it during
        // set-up.
        ctx.input_format.chroma_format = k.se_chroma == 2 ? 422 : 420;
        ctx.gop_by_gop = k.gop_by_gop;
        ctx.chroma_mode = k.preset_mode;
        run();
        EXPECT_EQ(ctx.chroma_mode, k.expect_mode);
        // Four luma blocks and, for 4:2:2, four chroma blocks make 8; 4:2:0 has two chroma blocks
        // and makes 6. The global and the count in mb_info must agree.
        EXPECT_EQ(blocks_per_macroblock, k.expect_blocks);
        EXPECT_EQ(ctx.mb_info->block_count, k.expect_blocks);
        // The fetch function has to match the mode that set-up settled on, not the preset put in
        // above.
        EXPECT_EQ(reinterpret_cast<void*>(fetch_macroblock_func),
                  reinterpret_cast<void*>(select_fetch_macroblock(ctx.cpu_mode, ctx.chroma_mode)));
        ASSERT_NE(ctx.mb_info->blocks, nullptr);
        // Contiguous, 16-byte aligned block areas.
        for (int i = 0; i < k.expect_blocks; ++i) EXPECT_EQ(ctx.mb_info->blocks[i], ctx.mb_info->blocks[0] + 64 * i);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(ctx.mb_info->dequantised[0]) % 16, 0u);
    }
}

TEST_F(RunSetupTest, BuffersAndFlags) {
    struct Case {
        int M, scene_cut, version;
        int temp_frames, per_picture, mpeg2;
    };
    // Scene cut detection 1 needs two temporary frames per step of M: M 3 gives 6, M 1 gives 2 and
    // M 0 gives none. Detection 3 takes no temporary frames and sets alloc_recon_per_picture
    // instead. Only version 2 sets mpeg2_flag; versions 3 and 4 leave it 0.
    const Case cases[] = {{3, 1, 2, 6, 0, 1}, {0, 1, 2, 0, 0, 1}, {3, 3, 1, 0, 1, 0}, {1, 1, 3, 2, 0, 0},
                          {1, 1, 4, 2, 0, 0}};
    for (const Case& k : cases) {
        TearDown();
        SetUp();
        ctx.M = k.M;
        ctx.scene_cut_detection = k.scene_cut;
        ctx.mpeg_version = k.version;
        run();
        const qveInternals* in = ctx.internals;
        EXPECT_EQ(in->alloc_recon_per_picture, k.per_picture);
        EXPECT_EQ(mpeg2_flag, k.mpeg2);
        if (k.temp_frames == 0) {
            EXPECT_EQ(in->temp_frames, nullptr);
        } else {
            ASSERT_NE(in->temp_frames, nullptr);
            EXPECT_EQ(in->temp_frame_count, k.temp_frames);
            for (int i = 0; i < k.temp_frames; ++i) {
                ASSERT_NE(in->temp_frames[i], nullptr);
                EXPECT_EQ(in->temp_frames[i]->format, 3);
            }
        }
        ASSERT_NE(in->macroblock_motion_types, nullptr);
        EXPECT_EQ(in->flush_each_picture, 1);
    }
    // TearDown still calls free_run_buffers on this context, so the pointers must be cleared along
    // with the memory.
    free_block_tables(ctx.mb_info);
    EXPECT_EQ(ctx.mb_info->blocks, nullptr);
    free_block_tables(ctx.mb_info);  // second time: nothing
    free_block_tables(nullptr);
}

TEST_F(RunSetupTest, ProfileLevelAndVbv) {
    struct Case {
        int w, h, version, bit_rate, chroma;
        int code, vbv;
    };
    // A bit rate of 15000000 is still within the level coded 0x48, and one bit more moves to 0x46
    // with four times the VBV size. At 1920x1088 the rate alone decides between 0x44 and 0x14,
    // while 4:2:2 input leads to 0x85. MPEG-1 has no profile and level, so the 0 in its row is not
    // compared; its VBV size is 29 where MPEG-2 gets 112 for the same picture and rate.
    const Case cases[] = {
        {720, 576, 2, 15000000, 420, 0x48, 112},
        {720, 576, 2, 15000001, 420, 0x46, 448},
        {352, 288, 2, 1150000, 420, 0x48, 112},
        {352, 288, 1, 1150000, 420, 0, 29},
        {1920, 1088, 2, 90000000, 420, 0x14, 746},
        {1920, 1088, 2, 70000000, 420, 0x44, 597},
        {720, 576, 2, 50000000, 422, 0x85, 576},
    };
    for (const Case& k : cases) {
        TearDown();
        SetUp();
        set_input(k.w, k.h);
        ctx.mpeg_version = k.version;
        ctx.bit_rate = k.bit_rate;
        ctx.input_format.chroma_format = k.chroma;
        run();
        SCOPED_TRACE(k.bit_rate);
        if (k.version == 2) {
            EXPECT_EQ(se()->profile_and_level_indication, k.code);
        }
        EXPECT_EQ(sh()->vbv_buffer_size, k.vbv);
        EXPECT_EQ(sh()->horizontal_size, k.w);
    }
    TearDown();
    SetUp();
    // A picture too large for the known levels does not stop the run: it gives a warning and keeps
    // 0x14, the code of the 90000000 case above.
    set_input(2048, 1088);
    ctx.bit_rate = 10000000;
    run();
    EXPECT_TRUE(has_message("Probably illegal profile/level (max.than high)", 2));
    EXPECT_EQ(se()->profile_and_level_indication, 0x14);
}

// A Video-CD run sets the constrained parameters flag: its VBV size stays within the
// 20 units that flag allows.
TEST_F(RunSetupTest, ConstrainedMpeg1KeepsItsVbvBound) {
    set_input(352, 240, 29970);
    ctx.profile = 1;
    apply_profile(&ctx);
    // A run applies the profile a second time. By then the aspect field already holds 12 instead
    // of 2, and that code must not be mapped again.
    apply_profile(&ctx);
    run();
    EXPECT_EQ(ctx.mpeg_version, 1);
    EXPECT_EQ(sh()->constrained_parameters_flag, 1);
    EXPECT_EQ(sh()->vbv_buffer_size, 20);
    EXPECT_EQ(sh()->bit_rate, 1151200);
    EXPECT_EQ(sh()->aspect_ratio_information, 12);
    EXPECT_EQ(std::memcmp(nonintra_quant_matrix, non_intra_matrix_for_set(101), 128), 0);
}

// The Video-CD profile asks for constrained parameters; a size or rate beyond them
// makes an unconstrained stream (flag 0, the VBV size of its level).
TEST_F(RunSetupTest, ConstrainedParametersOnlyWithinTheirLimits) {
    struct Case {
        int32_t width, height, frame_rate, bit_rate;  // bit_rate 0: the profile's
        int32_t flag;
    };
    // Rows three to six each go beyond a limit: size and bit rate together, size alone, bit rate
    // alone, and picture rate alone. 352x288 is 22 x 18 = 396 macroblocks, which makes 9900 a
    // second at 25 pictures but 19800 at 50.
    const Case cases[] = {
        {352, 288, 25000, 0, 1},
        {352, 240, 29970, 0, 1},
        {720, 576, 25000, 8000000, 0},
        {720, 576, 25000, 0, 0},
        {352, 288, 25000, 8000000, 0},
        {352, 288, 50000, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " " << c.frame_rate << " " << c.bit_rate);
        TearDown();
        SetUp();
        set_input(c.width, c.height, c.frame_rate);
        ctx.profile = 1;
        apply_profile(&ctx);
        // Set after apply_profile so that it replaces the rate chosen by the profile; with 0 that
        // rate stands.
        if (c.bit_rate) ctx.bit_rate = c.bit_rate;
        run();
        EXPECT_EQ(ctx.mpeg_version, 1);
        EXPECT_EQ(sh()->constrained_parameters_flag, c.flag);
        if (c.flag) {
            EXPECT_LE(sh()->vbv_buffer_size, 20);
        } else if (c.width > 352) {
            // The unconstrained cases that are 352 wide are checked by their flag alone.
            EXPECT_GT(sh()->vbv_buffer_size, 20);
        }
    }
}

TEST_F(RunSetupTest, ExternalProfileLevel) {
    // A known code given from outside wins over the derived one, and the VBV size follows it: 29
    // for 0x4A, where this picture and rate would otherwise give 0x48 and 112.
    se()->profile_and_level_indication = 0x4A;
    ctx.bit_rate = 4000000;
    run();
    EXPECT_TRUE(has_message("External Overwrite for Profile/Level"));
    EXPECT_EQ(se()->profile_and_level_indication, 0x4A);
    EXPECT_EQ(sh()->vbv_buffer_size, 29);

    // An indication the encoder does not know is not written to the stream.
    TearDown();
    SetUp();
    se()->profile_and_level_indication = 0x99;
    ctx.bit_rate = 4000000;
    run();
    EXPECT_EQ(se()->profile_and_level_indication, 0x48);
    EXPECT_EQ(sh()->vbv_buffer_size, 112);

    TearDown();
    SetUp();
    // A VBV size given beforehand is kept instead of the level's own. The stream splits it: the
    // header has room for the low ten bits, and the extension carries the rest, 1024 / 1024 = 1.
    // The bit rate is coded in units of 400, so 50000000 becomes 125000, which fits the 18 bits of
    // the header and leaves its extension 0.
    sh()->vbv_buffer_size = 1024;
    ctx.bit_rate = 50000000;
    run();
    EXPECT_EQ(sh()->vbv_buffer_size, 1024);
    EXPECT_EQ(se()->vbv_buffer_size_extension, 1);
    EXPECT_EQ(se()->bit_rate_extension, 0);
}

TEST_F(RunSetupTest, SecondRunRederivesLevelAndVbv) {
    ctx.bit_rate = 4000000;
    run();
    EXPECT_EQ(se()->profile_and_level_indication, 0x48);
    EXPECT_EQ(sh()->vbv_buffer_size, 112);
    free_run_buffers(&ctx);
    // The field still holds 0x48 from the first run. Were that taken for a code given from
    // outside, the level would stay too low for 40000000, so the last check makes sure that no
    // overwrite was reported.
    ctx.bit_rate = 40000000;
    run();
    EXPECT_EQ(se()->profile_and_level_indication, 0x46);
    EXPECT_EQ(sh()->vbv_buffer_size, 448);
    EXPECT_FALSE(has_message("External Overwrite for Profile/Level"));
}

TEST_F(RunSetupTest, AspectScanAndLowDelay) {
    struct Aspect {
        int w, h, expect;
    };
    // Width over height decides between code 3 for 16:9 and code 2 for 4:3. The match need not be
    // exact: 1280x704 is 1.82 and counts as 16:9, while 1024x640 is 1.6 and counts as 4:3.
    const Aspect aspects[] = {{1920, 1080, 3}, {1280, 704, 3}, {720, 576, 2}, {640, 480, 2}, {1024, 640, 2}};
    for (const Aspect& a : aspects) {
        TearDown();
        SetUp();
        set_input(a.w, a.h);
        run();
        EXPECT_EQ(sh()->aspect_ratio_information, a.expect) << a.w << "x" << a.h;
    }
    struct Delay {
        int M, N, version, expect;
    };
    // Low delay needs MPEG-2, no B pictures, hence M 0 or 1, and more than intra pictures, hence N
    // above 1. The last three rows each break one of these conditions.
    const Delay delays[] = {{1, 12, 2, 1}, {0, 12, 2, 1}, {3, 12, 2, 0}, {1, 1, 2, 0}, {1, 12, 1, 0}};
    for (const Delay& d : delays) {
        TearDown();
        SetUp();
        ctx.M = d.M;
        ctx.N = d.N;
        ctx.mpeg_version = d.version;
        run();
        EXPECT_EQ(se()->low_delay, d.expect) << d.M << " " << d.N << " " << d.version;
    }
    // Automatic scan: no statistics choose zigzag; energy in the vertical
    // frequencies chooses the alternate scan.
    TearDown();
    SetUp();
    run();
    EXPECT_EQ(pce()->alternate_scan, 0);
    EXPECT_EQ(scan_table, zigzag_scan_table);
    // Row by row, p % 8 == 0 is the first column, where only the vertical frequency changes.
    // set_sequence_parameters is then called alone, because a full run is not needed to choose the
    // scan again.
    for (int p = 0; p < 64; ++p) ctx.internals->scan_statistics[p] = (p % 8 == 0) ? 100 : 0;
    ASSERT_EQ(set_sequence_parameters(&ctx), 0);
    EXPECT_EQ(pce()->alternate_scan, 1);
    EXPECT_EQ(scan_table, alternate_scan_table);
    // MPEG-1 has only the zigzag order, whatever was chosen before.
    ctx.mpeg_version = 1;
    ctx.alternate_scan = 1;
    ASSERT_EQ(set_sequence_parameters(&ctx), 0);
    EXPECT_EQ(pce()->alternate_scan, 0);
    EXPECT_EQ(scan_table, zigzag_scan_table);
    // A 16:9 picture of square samples: 16:9 display in MPEG-2, square samples in MPEG-1.
    for (int version : {1, 2}) {
        ctx.mpeg_version = version;
        ctx.input_format.width = 1280;
        ctx.input_format.height = 720;
        // Both passes use one context, so the code 1 written for MPEG-1 must not be taken as a
        // given choice when MPEG-2 has to arrive at 3.
        ASSERT_EQ(set_sequence_parameters(&ctx), 0);
        EXPECT_EQ(sh()->aspect_ratio_information, version == 1 ? 1 : 3) << "MPEG-" << version;
    }
    // Scan tables are permutations and the ranks their inverses.
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(zigzag_scan_rank[zigzag_scan_table[i]], i);
        EXPECT_EQ(alternate_scan_rank[alternate_scan_table[i]], i);
        EXPECT_EQ(static_cast<int>(zigzag_scan_table[i]), zigzag_scan[i]);
    }
}

TEST_F(RunSetupTest, CheckParameters) {
    // Each value is made wrong while the other is valid, so the result tells which check failed: 1
    // for the bit rate, 2 for the delay. 999 and 1000 lie on either side of the limit, and a delay
    // of exactly 0 is refused.
    sh()->bit_rate = 999;
    ctx.sequence->picture_header->vbv_delay = 100.0;
    EXPECT_EQ(check_parameters(&ctx), 1);
    EXPECT_TRUE(has_message("Bitrate<1000", 2));
    sh()->bit_rate = 1000;
    ctx.sequence->picture_header->vbv_delay = 0.0;
    EXPECT_EQ(check_parameters(&ctx), 2);
    EXPECT_TRUE(has_message("vbv_delay<=0", 2));
    ctx.sequence->picture_header->vbv_delay = 1.0;
    EXPECT_EQ(check_parameters(&ctx), 0);
}

TEST_F(RunSetupTest, FrameStoreAndEstimator) {
    run();
    struct Case {
        int interlace, gop_by_gop, mode;
        const char* message;
    };
    // Progressive or unknown input is read in mode 0. Interlace mode 2 is read as fields, mode 1,
    // unless the run goes group by group, which needs whole frames, mode 2. Interlace modes 1 and
    // 3 give frames in any case.
    const Case cases[] = {
        {0, 0, 0, "Initialize frame buffer (Progressive Frames)..."},
        {-1, 0, 0, nullptr},
        {2, 0, 1, "Initialize frame buffer (Interlaced Fields)..."},
        {2, 1, 2, "Initialize frame buffer (Interlaced Frames)..."},
        {1, 0, 2, nullptr},
        {3, 0, 2, nullptr},
    };
    for (const Case& k : cases) {
        messages().clear();
        ctx.input_format.interlace_mode = k.interlace;
        ctx.gop_by_gop = k.gop_by_gop;
        EXPECT_EQ(frame_store_reading_mode(&ctx), k.mode);
        // The reader of the previous case has not been deleted, so this call also has to cope with
        // one that already exists.
        ASSERT_EQ(init_frame_buffer(&ctx), 0);
        ASSERT_NE(picture_range_reader, nullptr);
        EXPECT_EQ(picture_range_reader->mode, k.mode);
        if (k.message) {
            EXPECT_TRUE(has_message(k.message)) << k.message;
        }
    }
    delete_frame_buffer();
    EXPECT_EQ(picture_range_reader, nullptr);
    // With the reader gone, a second call must find nothing to do.
    delete_frame_buffer();

    ctx.M = 0;
    init_fast_estimator(&ctx);
    EXPECT_EQ(ctx.internals->fast_estimator, nullptr);
    ctx.M = 3;
    // The value that the parameter file word sep_field sets; it is neither of the two modes the
    // estimator supports.
    ctx.field_mode = 1;
    init_fast_estimator(&ctx);
    EXPECT_TRUE(has_message("Internal fast estimation only possible in frame or field mode!", 3));
    delete_fast_estimator(&ctx);
    delete_fast_estimator(nullptr);
}

// Two sessions in one process: nothing of the first reaches the second.
TEST(TwoSessions, NothingLeaksIntoTheSecond) {
    // There is no fixture here, so the private store must be in place before qve_EncoderInit, or
    // the session could read other settings.
    scratch_dir();
    clear_registry();
    EncoderContext a{};
    ASSERT_EQ(qve_EncoderInit(&a), 4651);
    a.messageCallback = &capture_message;
    // The byte 0xA7 is written as an escape so that the option stays a single byte whatever the
    // encoding of the source.
    std::vector<std::string> words = {"pelorix", "-p", "10", "-x", "720", "-y", "576", "-f", "25000",
                                      "-8", "32", "-(", "2", "-\xA7", "4", "-$", "3", "-{", "3", "-2"};
    std::vector<char*> argv;
    // argv points into these strings, so words must not be changed from here on.
    for (std::string& w : words) argv.push_back(w.data());
    ASSERT_EQ(qve_EncoderOptionsFromArg(static_cast<int32_t>(argv.size()), argv.data(), &a), 0);
    a.input_format.frame_count = 10;
    ASSERT_EQ(qve_EncoderInitSession(&a), 0);
    // From here the calls follow the order of a run: profile, input check, set-up, frame buffer.
    // They are undone in reverse below, the context last.
    apply_profile(&a);
    ASSERT_EQ(check_input(&a), 0);
    ASSERT_EQ(encoder_setup(&a), 0);
    ASSERT_EQ(init_frame_buffer(&a), 0);
    EXPECT_EQ(blocks_per_macroblock, 8);
    EXPECT_EQ(a.sequence->sequence_extension->profile_and_level_indication, 0x46);
    EXPECT_EQ(a.sequence->sequence_header->vbv_buffer_size, 1024);
    EXPECT_EQ(max_quant_index, 32);
    delete_frame_buffer();
    free_run_buffers(&a);
    free_encoder_context(&a);

    // The second session gets no options. Everything below that differs from the first has to come
    // from qve_EncoderInit or be derived afresh.
    EncoderContext b{};
    ASSERT_EQ(qve_EncoderInit(&b), 4651);
    b.messageCallback = &capture_message;
    b.input_format.width = 720;
    b.input_format.height = 576;
    b.input_format.chroma_width = 360;
    b.input_format.chroma_height = 288;
    b.input_format.frame_rate = 25000;
    b.input_format.frame_count = 10;
    EXPECT_EQ(current_encoder_context, &b);
    // These globals are checked before any profile or set-up runs, so opening the session alone
    // must restore them; max_quant_index was 32 a moment ago.
    EXPECT_EQ(compatibility_mode, 255);
    EXPECT_EQ(max_quant_index, 64);
    EXPECT_EQ(b.profile, 0);
    apply_profile(&b);
    ASSERT_EQ(check_input(&b), 0);
    ASSERT_EQ(encoder_setup(&b), 0);
    // Each of these had another value in the first session: the code was 0x46, the VBV size 1024
    // and the block count 8.
    EXPECT_EQ(b.sequence->sequence_extension->profile_and_level_indication, 0x48);
    EXPECT_EQ(b.sequence->sequence_header->vbv_buffer_size, 112);
    EXPECT_EQ(b.sequence->sequence_extension->chroma_format, 1);
    EXPECT_EQ(b.chroma_mode, 0);
    EXPECT_EQ(blocks_per_macroblock, 6);
    EXPECT_EQ(b.editing_info, 0);
    EXPECT_EQ(b.sequence->picture_header->vbv_delay, 0.0);
    EXPECT_EQ(std::memcmp(intra_quant_matrix, default_intra_matrix, 128), 0);
    EXPECT_EQ(std::memcmp(nonintra_quant_matrix, flat_nonintra_matrix, 128), 0);
    // 720 / 16 = 45, whereas profile 10, used by the first session, sets this to 1.
    EXPECT_EQ(b.internals->macroblocks_per_row, 45);
    free_run_buffers(&b);
    free_encoder_context(&b);
}

}  // namespace

namespace {

// A run whose buffers cannot all be allocated reports the memory error, and its
// teardown releases what was obtained.
TEST_F(RunSetupTest, AllocationFailureIsReportedAndReleased) {
    // Done once with the normal allocator, so the loop counts only the requests of encoder_setup.
    ASSERT_EQ(check_input(&ctx), 0);
    // Each pass lets one more request succeed before the failures begin, so the set-up is stopped
    // at a different point each time. If it needs no more than fail_at requests it succeeds, which
    // is why 0 is accepted beside the memory error 4.
    for (int fail_at = 0; fail_at < 40; ++fail_at) {
        g_fail_at = fail_at;
        g_requests = 0;
        g_live = 0;
        qora_SetMemoryCallbacks(&counting_alloc, &counting_free);
        const int32_t r = encoder_setup(&ctx);
        EXPECT_TRUE(r == 0 || r == 4) << fail_at;
        free_run_buffers(&ctx);
        // Not an exact 0: a block obtained before the counting callbacks were installed may be
        // released through counting_free and take the count below it.
        EXPECT_LE(g_live, 0) << fail_at;  // nothing of this run stays allocated
        // Put back in every pass, so that TearDown and later tests do not run with an allocator
        // that fails.
        qora_SetMemoryCallbacks(&default_alloc, &default_free);
    }
    g_fail_at = -1;
}

}  // namespace
