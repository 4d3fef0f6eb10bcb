// The stream checker: it accepts whole streams of our encoder and of our writers,
// reports the facts it parsed, and finds each broken rule it is meant to find.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "encoder/extensions.h"
#include "encoder/headers.h"
#include "encoder/mb_syntax.h"
#include "encoder/user_data.h"
#include "encoder/pipeline.h"
#include "encoder/vlc.h"
#include "motion/compensation/frame_compensation.h"
#include "motion/estimation/fast_estimator.h"
#include "stream_builder.h"
#include "support/decoders.h"
#include "support/motion_fixture.h"
#include "support/stream_checker.h"
#include "support/test_host.h"
#include "syntax_test_util.h"

using syntax_test::CaptureWriter;

namespace {

// Gate for tests that run an external program. A false result means the caller has to skip. Under
// CI a failure is recorded first, so a missing tool turns the test red there, while on another
// machine the test is just skipped.
bool need(const char *program) {
    if (pelorix_test::have_program(program)) return true;
    if (pelorix_test::running_under_ci()) ADD_FAILURE() << program << " is missing";
    return false;
}

// A small stream made of our writers, with hooks to break one rule at a time.
struct MiniStream {
    // Chooses the syntax and also the values that differ with it: for MPEG-1, build() takes
    // another aspect ratio code and a smaller buffer size, and writes neither the sequence
    // extension nor the coding extension.
    int mpeg2 = 1;
    // Size in luma samples. build() rounds it up to whole macroblocks: 64 by 32 gives 4 columns
    // and 2 rows, so a default picture has 2 slices of 4 macroblocks.
    int width = 64, height = 32;
    int profile_and_level = 0x48;
    int progressive = 1;
    int pictures = 3;                      // I P B ... in coding order, temporal refs 0 2 1 ...
    // Runs before the picture header is written, so a coding type changed here reaches the header,
    // the coding extension and the macroblock syntax alike.
    std::function<void(int, PictureHeaderParams &, PictureCodingExtensionParams &)> picture_hook;
    // Runs whether or not build() wrote a coding extension. With coding_extension off it stands at
    // that place in the stream, so a case can write an extension of its own bit by bit.
    std::function<void(Bitstream *, int)> after_picture_extension;  // picture index
    std::function<bool(int, int)> slice_filter;                      // (picture, row) -> write
    // Changes just the row number in the slice start code. The macroblock addresses and their
    // starting point still come from the loop's row, so the body of the slice stays as it was.
    std::function<int(int, int)> slice_row;                          // (picture, row) -> row written
    int start_column = 0;                                            // macroblocks before it skipped
    // A macroblock left out does not move the previous address, so the next one written shows a
    // gap, which is how the syntax codes a skip. The value -1 matches no column.
    int skip_column = -1;                                            // one macroblock left out
    // The large default loses against the picture width in the loop's limit, so rows run to their
    // full width until a case lowers it.
    int end_column = 1 << 20;                                        // macroblocks from it left out
    bool empty_block = false;                                        // P: a coded block with no level
    bool sequence_extension = true;
    bool coding_extension = true;
    bool end_code = true;
    int first_type = 1;

    // Writes the sequence header, its extension, one GOP header and then the pictures, each with
    // its slices. The writer is local and the members are only read, so repeated calls describe
    // the same stream again as long as the hooks keep no state.
    std::vector<uint8_t> build() {
        CaptureWriter w;
        SequenceHeaderParams sh{};
        sh.horizontal_size = width;
        sh.vertical_size = height;
        sh.aspect_ratio_information = mpeg2 ? 2 : 1;
        sh.frame_rate_code = 3;
        // The header stores the rate in units of 400 bits per second, so this becomes 2000000 /
        // 400 = 5000, the value that the test of the reported facts expects.
        sh.bit_rate = 2000000;
        sh.vbv_buffer_size = mpeg2 ? 100 : 20;
        HeaderOptions opt;
        opt.mpeg2 = mpeg2;
        opt.rc_mode = 1;
        write_sequence_header(&w.bs, sh, opt);
        if (mpeg2 && sequence_extension) {
            SequenceExtensionParams se{};
            se.profile_and_level_indication = profile_and_level;
            se.progressive_sequence = progressive;
            se.chroma_format = 1;
            write_sequence_extension(&w.bs, sh, se, 0, opt);
        }
        GopHeaderParams gop{};
        gop.closed_gop = 1;
        write_gop_header(&w.bs, gop, &sh, opt);
        int mbw = (width + 15) / 16, mbh = (height + 15) / 16;
        for (int i = 0; i < pictures; ++i) {
            PictureHeaderParams ph{};
            // Picture 1 is the P anchor, and whatever follows is B. With the default first type,
            // four pictures are coded as I P B B.
            ph.picture_coding_type = i == 0 ? first_type : (i == 1 ? 2 : 3);
            ph.forward_f_code = ph.backward_f_code = 1;
            PictureCodingExtensionParams pce{};
            pce.f_code_forward_horizontal = pce.f_code_forward_vertical = 1;
            pce.f_code_backward_horizontal = pce.f_code_backward_vertical = 1;
            pce.picture_structure = 3;
            pce.frame_pred_frame_dct = 1;
            pce.progressive_frame = progressive;
            int tr = i == 0 ? 0 : (i == 1 ? 2 : 1 + (i - 2) * 0);
            if (i >= 3) tr = i;  // later pictures: displayed in order after the first three
            if (picture_hook) picture_hook(i, ph, pce);
            write_picture_header(&w.bs, ph, tr, opt);
            if (mpeg2 && coding_extension) {
                PictureCodingOptions po;
                write_picture_coding_extension(&w.bs, ph, pce, po);
            }
            if (after_picture_extension) after_picture_extension(&w.bs, i);
            MacroblockPictureSyntax pic;
            pic.mpeg2 = mpeg2;
            pic.picture_coding_type = ph.picture_coding_type;
            for (int row = 0; row < mbh; ++row) {
                if (slice_filter && !slice_filter(i, row)) continue;
                int written_row = slice_row ? slice_row(i, row) : row;
                write_slice_start(&w.bs, written_row, height, mpeg2);
                send_slice_header_rest(&w.bs, 4, nullptr, mpeg2);
                // Address of the macroblock just before this row. Increments count from here, so
                // column 0 has an increment of 1; with start_column 1 the first increment is 2,
                // and the slice begins with a skip.
                int32_t prev = row * mbw - 1;
                int16_t pmv[8] = {};
                // DC predictors of Y, Cb and Cr at the start of a slice: the middle of the 8-bit
                // DC range. They have to restart with the slice because the decoder resets its own
                // there.
                int16_t dc[3] = {128, 128, 128};
                // The state points at prev and pmv instead of holding them, so both arrays must
                // outlive the macroblock loop and belong to this one slice.
                MacroblockSliceState st{&prev, pmv, nullptr};
                for (int mx = start_column; mx < std::min(mbw, end_column); ++mx) {
                    if (mx == skip_column) continue;
                    MacroblockSyntax mb;
                    mb.address = row * mbw + mx;
                    mb.intra = 1;
                    if (empty_block && ph.picture_coding_type == 2 && mx == 1) {
                        // a non-intra block without levels written as a bare end of block:
                        // the decoder reads "10" as the first coefficient +1 instead
                        mb.intra = 0;
                        mb.coded = 1;
                        mb.coded_flags[0] = 1;
                        write_macroblock_header(&w.bs, mb, pic, st);
                        bitstream_put_bits(&w.bs, 2, 2);
                        continue;
                    }
                    write_macroblock_header(&w.bs, mb, pic, st);
                    int16_t blocks[6][64] = {};
                    // A flat picture: the blocks hold no AC level. The first luma block of a slice
                    // codes the DC difference 100 - 128 = -28, and the luma blocks after it code 0
                    // once the predictor has followed.
                    for (auto &b : blocks) b[0] = 100;
                    // Eight entries because 4:2:2 macroblocks have eight blocks. These streams are
                    // 4:2:0, so the block count of 6 below keeps the coder away from the two null
                    // entries.
                    int16_t *ptr[8] = {blocks[0], blocks[1], blocks[2], blocks[3], blocks[4], blocks[5], nullptr, nullptr};
                    CoefficientCoding cc{mpeg2, 0, 6, dc};
                    send_intra_blocks_with(cc, &w.bs, ptr, vlc_zigzag_order);
                }
            }
        }
        if (end_code) write_sequence_end(&w.bs);
        return w.finish();
    }
};

// Matches a fragment of the message, not the whole of it, so byte offsets and numbers in a report
// need not be known by the test.
bool has_violation(const StreamCheckResult &r, const std::string &text) {
    for (const std::string &v : r.violations)
        if (v.find(text) != std::string::npos) return true;
    return false;
}

}  // namespace

// Whole streams of our encoder (P and B pictures from the motion estimation and
// compensation, MPEG-1 and MPEG-2, progressive, interlaced frames and field pictures).
TEST(StreamChecker, AcceptsWholeEncodedStreams) {
    pelorix_test::InstalledMotion motion;
    struct Case {
        const char *name;
        int mpeg;
        bool interlaced, fields;
        int width, height, frames, rows;  // rows: slices a picture has at least
    };
    const Case cases[] = {
        {"mpeg2", 2, false, false, 352, 288, 9, 18},
        {"mpeg1", 1, false, false, 352, 288, 9, 18},
        {"interlaced", 2, true, false, 352, 288, 9, 18},
        {"fields", 2, false, true, 352, 288, 9, 9},
    };
    // The size is given in frame lines: 288 lines are 18 macroblock rows, while a field has 144
    // lines and so 9 rows, hence the smaller slice minimum of the last case.
    for (const Case &c : cases) {
        pelorix_test::HostSettings s;
        s.mpeg_version = c.mpeg;
        s.interlaced = c.interlaced;
        s.field_pictures = c.fields;
        s.width = c.width;
        s.height = c.height;
        s.pictures = c.frames;
        s.N = 9;
        s.M = 3;
        s.fixed_quant = 6;
        const pelorix_test::HostRun run = pelorix_test::encode_with_host(s);
        // Stops the test here because the checks below index into the stream's pictures, which a
        // failed encoding would not provide.
        ASSERT_EQ(run.result, 0) << c.name;
        StreamCheckResult r = check_stream(run.stream);
        EXPECT_TRUE(r.ok()) << c.name << "\n" << r.report();
        EXPECT_EQ(r.mpeg2, c.mpeg == 2) << c.name;
        ASSERT_FALSE(r.sequences.empty());
        EXPECT_EQ(r.sequences[0].horizontal_size, c.width);
        EXPECT_EQ(r.sequences[0].vertical_size, c.height);
        EXPECT_EQ(r.sequences[0].frame_rate_code, 3);
        // A frame coded as fields gives two coded pictures, so 9 frames become 18 entries in
        // r.pictures, while frame_count() still has to report 9.
        const int coded = c.fields ? 2 * c.frames : c.frames;
        ASSERT_EQ(int(r.pictures.size()), coded) << c.name;
        EXPECT_EQ(r.pictures[0].picture_coding_type, 1);
        EXPECT_EQ(r.frame_count(), c.frames);
        // Coding order: I0 P3 B1 B2 P6 B4 B5, then the last two pictures in a new GOP (I P).
        const int frame_types[] = {1, 2, 3, 3, 2, 3, 3, 1, 2};
        // Offset of the picture before. Strictly rising offsets show that the pictures are listed
        // in stream order; picture 0 is exempt because it has no predecessor.
        size_t previous = 0;
        for (size_t i = 0; i < r.pictures.size(); ++i) {
            const CheckedPicture &p = r.pictures[i];
            // Both fields of a pair share one entry of frame_types: pictures 6 and 7 both belong
            // to frame 3.
            const size_t frame = c.fields ? i / 2 : i;
            if (!c.fields || i % 2 == 0) {
                EXPECT_EQ(p.picture_coding_type, frame_types[frame]) << c.name << " picture " << i;
            } else {
                // The second field of an I frame may be a P field.
                EXPECT_TRUE(p.picture_coding_type == frame_types[frame] ||
                            (frame_types[frame] == 1 && p.picture_coding_type == 2))
                    << c.name << " picture " << i;
                EXPECT_TRUE(p.second_field) << c.name << " picture " << i;
            }
            EXPECT_GE(int(p.slices.size()), c.rows) << c.name;
            if (i > 0) {
                EXPECT_GT(p.offset, previous);
            }
            EXPECT_GT(p.size, 0u);
            previous = p.offset;
            if (c.mpeg == 2) {
                EXPECT_TRUE(p.has_coding_extension);
                // Even pictures must be top fields (1) and odd ones bottom fields (2), so the
                // encoder has to send the top field first. Frame pictures carry 3.
                EXPECT_EQ(p.picture_structure, c.fields ? (i % 2 == 0 ? 1 : 2) : 3) << c.name << " picture " << i;
                EXPECT_EQ(p.frame_pred_frame_dct, c.interlaced || c.fields ? 0 : 1) << c.name << " picture " << i;
            }
        }
    }
}

TEST(StreamChecker, ReportsTheFactsOfOurStreams) {
    MiniStream m;
    m.pictures = 4;
    StreamCheckResult r = check_stream(m.build());
    ASSERT_TRUE(r.ok()) << r.report();
    EXPECT_TRUE(r.mpeg2);
    ASSERT_EQ(r.pictures.size(), 4u);
    const int types[] = {1, 2, 3, 3};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(r.pictures[size_t(i)].picture_coding_type, types[i]);
    EXPECT_EQ(r.pictures[1].temporal_reference, 2);
    // All ones is the value that marks a variable rate. The streams are written with rc_mode 1,
    // and the test of mixed delays below depends on finding this value in them.
    EXPECT_EQ(r.pictures[1].vbv_delay, 0xFFFF);
    EXPECT_EQ(r.pictures[1].f_code[0][0], 1);
    // build() passes 1 for the backward f_codes of a P picture too. The header writer puts 15 in
    // their place, because a P picture has no backward vectors.
    EXPECT_EQ(r.pictures[1].f_code[1][0], 15);
    EXPECT_EQ(r.pictures[0].slices.size(), 2u);
    EXPECT_EQ(r.pictures[0].slices[1].row, 1);
    EXPECT_EQ(r.pictures[0].slices[1].first_column, 0);
    EXPECT_EQ(r.pictures[0].slices[0].quantiser_scale_code, 4);
    EXPECT_EQ(r.sequences[0].profile_and_level_indication, 0x48);
    EXPECT_EQ(r.sequences[0].bit_rate_value, 5000u);
    EXPECT_EQ(r.gops.size(), 1u);
    EXPECT_EQ(r.gops[0].closed_gop, 1);
}

// Each case changes a fresh default stream, which is itself accepted without violations, so what
// is reported comes from the change. A case passes when its text is among the violations; one
// change may well cause several others.
TEST(StreamChecker, FindsEachBrokenRule) {
    struct Case {
        const char *name;
        std::function<void(MiniStream &)> change;
        const char *expected;
    };
    const Case cases[] = {
        {"sequence extension missing", [](MiniStream &m) { m.sequence_extension = false; },
         "in an MPEG-1 stream"},
        {"coding extension missing", [](MiniStream &m) { m.coding_extension = false; }, "before the picture coding extension"},
        {"first picture is P", [](MiniStream &m) { m.first_type = 2; }, "not I"},
        {"unused f_code not 15",
         [](MiniStream &m) {
             m.after_picture_extension = nullptr;
             m.picture_hook = [](int i, PictureHeaderParams &ph, PictureCodingExtensionParams &) {
                 if (i == 1) ph.picture_coding_type = 2;
             };
             // The regular writer would replace unused f_codes with 15 and so hide the broken
             // rule. Its extension is switched off, and the hook below writes one in its place.
             m.coding_extension = false;
             m.after_picture_extension = [](Bitstream *bs, int) {
                 // a coding extension of a P picture whose backward f_codes are 1, not 15
                 bitstream_put_bits(bs, 0x000001B5, 32);
                 // Identifier of the picture coding extension, which follows the extension start
                 // code as four bits.
                 bitstream_put_bits(bs, 8, 4);
                 // Four f_codes of four bits each, all 1: forward horizontal and vertical, then
                 // backward horizontal and vertical. The third is the one named in the expected
                 // message.
                 bitstream_put_bits(bs, 0x1111, 16);
                 bitstream_put_bits(bs, 0, 2);
                 // Picture structure 3, a frame picture; the two bits written before it are the DC
                 // precision.
                 bitstream_put_bits(bs, 3, 2);
                 // frame_pred_frame_dct 1, chroma_420_type 1, progressive_frame 1
                 bitstream_put_bits(bs, 0x106, 10);
                 // Fills up the last byte, since the start code of the first slice has to begin on
                 // a byte boundary.
                 bitstream_align_byte(bs);
             };
         },
         "f_code[1][0] = 1"},
        {"slice row missing", [](MiniStream &m) { m.slice_filter = [](int p, int row) { return !(p == 1 && row == 1); }; },
         "no slice for macroblock row 1"},
        {"slice beyond the picture",
         [](MiniStream &m) { m.slice_row = [](int p, int row) { return p == 2 && row == 1 ? 5 : row; }; },
         "beyond the picture"},
        {"slices out of order",
         [](MiniStream &m) { m.slice_row = [](int p, int row) { return p == 0 ? 1 - row : row; }; }, "after row"},
        {"user data emulating a start code",
         [](MiniStream &m) {
             m.after_picture_extension = [](Bitstream *bs, int i) {
                 if (i != 1) return;
                 bitstream_put_bits(bs, 0x000001B2, 32);
                 // No three bytes here read 00 00 01, yet the bits do: 0x80 ends in 7 zeros, two
                 // zero bytes add 16, and 0x40 adds one more before its 1. That makes 24 zeros and
                 // a 1, so a search at bit level finds the prefix.
                 for (uint32_t b : {0x41u, 0x80u, 0x00u, 0x00u, 0x40u, 0x42u}) bitstream_put_bits(bs, b, 8);
             };
         },
         "start code emulation"},
        {"level exceeded",
         [](MiniStream &m) {
             // The size grows beyond the 352 by 288 that the declared low level allows, while the
             // profile stays the same.
             m.width = 720;
             m.height = 576;
             m.profile_and_level = 0x4A;
         },
         "exceeds the level"},
        {"no sequence end", [](MiniStream &m) { m.end_code = false; }, "no sequence end code"},
        {"slice starting with skipped macroblocks", [](MiniStream &m) { m.start_column = 1; }, "begins at column 1"},
        {"slice ending early", [](MiniStream &m) { m.end_column = 3; }, "of row 0 are in no slice"},
        {"skip in an I picture", [](MiniStream &m) { m.skip_column = 2; }, "skipped macroblocks in an I picture"},
        {"empty non-intra block", [](MiniStream &m) { m.empty_block = true; }, "slice at byte"},
        {"unknown profile", [](MiniStream &m) { m.profile_and_level = 0x47; }, "not a known profile"},
        {"field picture with frame flags",
         [](MiniStream &m) {
             m.progressive = 0;
             m.pictures = 1;
             m.coding_extension = false;
             m.after_picture_extension = [](Bitstream *bs, int) {
                 // I picture, top field, top_field_first 1 (reserved 0 in field pictures)
                 bitstream_put_bits(bs, 0x000001B5, 32);
                 bitstream_put_bits(bs, 8, 4);
                 bitstream_put_bits(bs, 0xFFFF, 16);
                 bitstream_put_bits(bs, 0, 2);
                 // Structure 1 makes this a top field. The next bit is the flag under test, and
                 // the 9 bits after it complete the same 10 flag bits that the other case writes
                 // as one number.
                 bitstream_put_bits(bs, 1, 2);
                 bitstream_put_bits(bs, 1, 1);
                 bitstream_put_bits(bs, 0, 9);
                 bitstream_align_byte(bs);
             };
         },
         "all must be 0"},
    };
    for (const Case &c : cases) {
        MiniStream m;
        c.change(m);
        StreamCheckResult r = check_stream(m.build());
        EXPECT_TRUE(has_violation(r, c.expected)) << c.name << ": got\n" << r.report();
    }
    // Mixed vbv_delay: constant rate for one picture, variable for the others.
    {
        MiniStream m;
        std::vector<uint8_t> s = m.build();
        StreamCheckResult ok = check_stream(s);
        ASSERT_TRUE(ok.ok()) << ok.report();
        // patch the second picture's vbv_delay (bits 13..28 after its start code)
        size_t at = ok.pictures[1].offset + 4;
        // The delay spans three bytes. Its top 3 bits are the low bits of this byte, so the mask
        // keeps the temporal reference and coding type above them. The last 5 bits stay ones in
        // the third byte: 0x10 * 32 + 31 = 543, no longer the variable-rate mark.
        s[at + 1] = uint8_t((s[at + 1] & 0xF8) | 0x00);
        s[at + 2] = 0x10;
        StreamCheckResult r = check_stream(s);
        EXPECT_TRUE(has_violation(r, "mixes constant-rate")) << r.report();
    }
    // Repeated temporal reference: patch picture 2 (B, tr 1) to tr 2.
    {
        MiniStream m;
        std::vector<uint8_t> s = m.build();
        StreamCheckResult ok = check_stream(s);
        size_t at = ok.pictures[2].offset + 4;
        s[at] = 0x00;
        // The 10-bit reference is the whole first byte and the top 2 bits of this one: 0 and
        // binary 10 give 2. The P picture already has that number, so it now occurs twice.
        s[at + 1] = uint8_t((s[at + 1] & 0x3F) | 0x80);  // temporal_reference 2
        StreamCheckResult r = check_stream(s);
        EXPECT_TRUE(has_violation(r, "temporal references")) << r.report();
    }
    // A second GOP that starts with a P picture.
    {
        MiniStream m;
        m.pictures = 2;
        // Without an end code the bytes finish with the P picture, so it can be cut out whole
        // below and another GOP can follow.
        m.end_code = false;
        std::vector<uint8_t> s = m.build();
        CaptureWriter w;
        GopHeaderParams gop{};
        HeaderOptions opt;
        write_gop_header(&w.bs, gop, nullptr, opt);
        std::vector<uint8_t> g = w.finish();
        // the P picture of the stream, moved behind a new GOP header
        StreamCheckResult ok = check_stream(s, {false, true});
        std::vector<uint8_t> p(s.begin() + long(ok.pictures[1].offset), s.end());
        s.insert(s.end(), g.begin(), g.end());
        s.insert(s.end(), p.begin(), p.end());
        StreamCheckResult r = check_stream(s, {false, true});
        EXPECT_TRUE(has_violation(r, "first picture after a GOP")) << r.report();
    }
}

TEST(StreamChecker, ChecksMpeg1Streams) {
    MiniStream m;
    m.mpeg2 = 0;
    StreamCheckResult r = check_stream(m.build());
    EXPECT_TRUE(r.ok()) << r.report();
    EXPECT_FALSE(r.mpeg2);
    EXPECT_EQ(r.pictures.size(), 3u);
    // MPEG-1 carries the f_codes in the picture header itself, and a B picture has both, so the
    // value 1 from build() must come back.
    EXPECT_EQ(r.pictures[2].backward_f_code, 1);
}

TEST(StreamChecker, FfprobeReportsTheHeaderFields) {
    if (!need("ffprobe")) GTEST_SKIP() << "ffprobe not installed";
    struct Case {
        const char *name;
        int mpeg2, chroma;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"MPEG-2 4:2:0",
         1,
         1,
         {"codec_name=mpeg2video", "width=720", "height=96", "pix_fmt=yuv420p", "profile=Main", "level=8",
          "r_frame_rate=25/1", "display_aspect_ratio=4:3", "chroma_location=left"}},
        {"MPEG-2 4:2:2", 1, 2, {"codec_name=mpeg2video", "pix_fmt=yuv422p", "profile=4:2:2", "level=5"}},
        {"MPEG-1", 0, 1, {"codec_name=mpeg1video", "width=720", "height=96", "r_frame_rate=25/1"}},
    };
    for (const Case &c : cases) {
        syntax_test::StreamPlan sp;
        sp.mpeg2 = c.mpeg2;
        sp.width = 720;
        sp.height = 96;
        sp.chroma_format = c.chroma;
        // The profile has to fit the chroma format: Main profile allows just 4:2:0, so the 4:2:2
        // case declares the 4:2:2 profile, which ffprobe must then name.
        sp.profile_and_level = c.chroma == 2 ? 0x85 : 0x48;
        sp.bit_rate = c.chroma == 2 ? 20000000 : 4000000;
        if (!c.mpeg2) sp.vbv_buffer_size = 40;
        syntax_test::PicturePlan pp;
        // 720 / 16 = 45 columns by 96 / 16 = 6 rows.
        pp.mbs.resize(45 * 6);
        for (auto &mb : pp.mbs)
            for (auto &b : mb.levels) b[0] = 64;
        sp.pictures.push_back(pp);
        syntax_test::BuiltStream s = syntax_test::build_stream(sp);
        pelorix_test::TempDir dir;
        std::string file = dir.path() + "/s.mpv";
        ASSERT_TRUE(pelorix_test::write_file(file, s.bytes));
        std::string out;
        ASSERT_EQ(pelorix_test::run_program({"ffprobe", "-v", "error", "-show_streams", file}, "", &out), 0) << out;
        // The line break is part of the search, so that a value has to end there: without it,
        // level=8 would also be found in a longer number that begins with 8.
        for (const std::string &e : c.expected) EXPECT_NE(out.find(e + "\n"), std::string::npos) << c.name << ": " << e << "\n" << out;
    }
}

TEST(StreamChecker, RepeatedSequenceHeadersMustAgree) {
    for (int mpeg2 : {1, 0}) {
        MiniStream a, b;
        a.mpeg2 = b.mpeg2 = mpeg2;
        // The first part must not be closed, or the second sequence header would start a new
        // stream rather than repeat the first.
        a.end_code = false;
        std::vector<uint8_t> s = a.build(), second = b.build();
        s.insert(s.end(), second.begin(), second.end());
        StreamCheckResult r = check_stream(s);
        EXPECT_TRUE(r.ok()) << r.report();
        EXPECT_EQ(r.sequences.size(), 2u);
        EXPECT_EQ(r.gops.size(), 2u);
        // Three pictures from each part. Both parts number them from 0, which is allowed because
        // the second part opens a GOP of its own.
        EXPECT_EQ(r.pictures.size(), 6u);
        MiniStream c;
        c.mpeg2 = mpeg2;
        // Same syntax, but 5 macroblock columns instead of 4: the second header is valid by itself
        // and breaks the rule only by comparison with the first.
        c.width = 80;
        std::vector<uint8_t> t = a.build(), other = c.build();
        t.insert(t.end(), other.begin(), other.end());
        EXPECT_TRUE(has_violation(check_stream(t), "differs from the first"));
    }
}
