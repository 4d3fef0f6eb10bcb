// Command line: real argument vectors through qve_EncoderOptionsFromArg.
#include <functional>

#include "config_fixture.h"

using namespace config_test;

namespace {

// Feeds argument vectors to qve_EncoderOptionsFromArg and compares the context fields, messages
// and process-wide variables it leaves behind. parse puts a program name before the words, keeps
// the strings in storage_, points argv_ into them and hands back the parser's result: 0 when the
// line was taken, 1 when parsing stopped for help or an error. Options pile up in the fixture's
// context, so tables that need a fresh start rebuild it with TearDown and SetUp before a row. The
// last test calls the parser directly, because it needs null entries in the middle of a vector,
// which parse cannot build.
class CommandLineTest : public ContextTest {
protected:
    // Parses the words (argv[0] is added) and returns the result.
    int32_t parse(std::vector<std::string> words) {
        // The words come in by value, so the caller's list is not changed by this.
        words.insert(words.begin(), "pelorix");
        storage_ = words;
        argv_.clear();
        // The pointers lead into storage_, which therefore has to be complete first; adding a
        // string afterwards could move the others and leave argv_ dangling.
        for (std::string& w : storage_) argv_.push_back(w.data());
        // The closing null follows the C convention for argv and is not part of the count passed
        // below, which is the number of strings.
        argv_.push_back(nullptr);
        return qve_EncoderOptionsFromArg(static_cast<int32_t>(storage_.size()), argv_.data(), &ctx);
    }
    // The strings and their pointers are members, not locals, so that a test can still look at
    // argv_ after parse has returned.
    std::vector<std::string> storage_;
    std::vector<char*> argv_;
};

// One command line and the single number to read from the context afterwards. Where a row watches
// several fields, field packs them into decimal digits: no_motion_vectors * 10 + half_pel is 10
// when the first is 1 and the second 0.
struct OptionCase {
    std::vector<std::string> args;
    std::function<int32_t(const EncoderContext&)> field;
    int32_t expected;
    const char* message;  // expected message text, or null
};

// Covers the plain effect of an option and also what happens when options meet: which one wins,
// whether their order matters, and how bundled letters and odd numbers are read.
TEST_F(CommandLineTest, OptionsSetTheirFields) {
    // An odd width gives a rounded-up chroma width: 721 becomes 361. -g multiplies by the GOP
    // length wherever -n stands, so 3 * 15 = 45 in either order, it wins over a later -z, and
    // 100000000 * 500 saturates at 2147483647. Profile 16 brings its own bit rate, 2000000, so -r
    // holds just when it comes after -p. In the bundle "-tb1" the three letters act one by one: 1
    // * 100 + 0 * 10 + 1 = 101.
    const OptionCase cases[] = {
        {{"-b"}, [](const EncoderContext& c) { return c.input_format.top_field_first; }, 0, "Bottom Field First"},
        {{"-c", "422"}, [](const EncoderContext& c) { return c.sequence->sequence_extension->chroma_format; }, 2,
         "Color Format = 422"},
        {{"-d", "3"}, [](const EncoderContext& c) { return c.log_flags; }, 3, "Logging = 3"},
        {{"-f", "29970"}, [](const EncoderContext& c) { return c.input_format.frame_rate; }, 29970, nullptr},
        {{"-i", "2"}, [](const EncoderContext& c) { return c.input_format.interlace_mode; }, 2, "Interlaced 2"},
        {{"-j", "99"}, [](const EncoderContext& c) { return c.N; }, 12, nullptr},
        {{"-l", "1"}, [](const EncoderContext& c) { return c.alternate_scan; }, 1, "-l (alternate scan) 1"},
        {{"-m", "2"}, [](const EncoderContext& c) { return c.M; }, 2, "M ( P Dist )  = 2"},
        {{"-n", "15"}, [](const EncoderContext& c) { return c.N; }, 15, "N ( GOP Length )  = 15"},
        {{"-r", "6000000"}, [](const EncoderContext& c) { return c.bit_rate; }, 6000000, "bitrate = 6000000"},
        {{"-s", "32"}, [](const EncoderContext& c) { return c.search_area; }, 32, "Motion Search Area = 32"},
        {{"-t"}, [](const EncoderContext& c) { return c.timing; }, 1, nullptr},
        {{"-u", "0"}, [](const EncoderContext& c) { return c.cpu_mode; }, 0, "MMX-Mode = 0"},
        {{"-v", "7"}, [](const EncoderContext& c) { return static_cast<int32_t>(c.speed_flags); }, 7, "Fast Encoding 7"},
        {{"-w", "1"}, [](const EncoderContext& c) { return c.window_mode; }, 1, nullptr},
        {{"-x", "721"}, [](const EncoderContext& c) { return c.input_format.chroma_width; }, 361, "Horizontal Size: 721"},
        {{"-y", "576"}, [](const EncoderContext& c) { return c.input_format.chroma_height; }, 288, "Vertical Size: 576"},
        {{"-z", "10"}, [](const EncoderContext& c) { return c.picture_count; }, 10, nullptr},
        {{"-0", "5"}, [](const EncoderContext& c) { return c.first_picture; }, 5, nullptr},
        {{"-1"}, [](const EncoderContext& c) { return c.mpeg_version; }, 1, nullptr},
        {{"-1", "-2"}, [](const EncoderContext& c) { return c.mpeg_version; }, 2, nullptr},
        {{"-3"}, [](const EncoderContext& c) { return c.no_intra_b * 10 + c.mpeg_version; }, 13, "No Intra B"},
        {{"-4"}, [](const EncoderContext& c) { return c.mpeg_version; }, 4, "MPEG4"},
        {{"-5", "1"}, [](const EncoderContext& c) { return c.rc_mode; }, 1, "VBR (Variable Bitrate) Coding Mode 1"},
        {{"-6", "3"}, [](const EncoderContext& c) { return c.min_mquant; }, 3, "min mquant = 3"},
        {{"-7", "20"}, [](const EncoderContext& c) { return c.max_mquant; }, 20, "max mquant = 20"},
        {{"-8", "32"}, [](const EncoderContext& c) { return c.max_quant_index; }, 32, "max quant index = 32"},
        {{"-9", "2"}, [](const EncoderContext& c) { return c.cpu_count; }, 2, "number of cpus / threads = 2"},
        {{"-,", "3"}, [](const EncoderContext& c) { return c.scene_cut_detection; }, 3, "scene_cut_detection = 3"},
        {{"-.", "1"}, [](const EncoderContext& c) { return c.sequence->picture_coding_extension->intra_vlc_format; }, 1,
         "intra vlc = 1"},
        {{"-(", "7"}, [](const EncoderContext& c) { return c.compatibility_mode; }, 7, "Using Compatibility Mode 7"},
        {{"-$", "101"}, [](const EncoderContext& c) { return c.sequence->sequence_header->load_non_intra_quantiser_matrix; },
         101, "LoadNonIntraQuantMatrix = 101"},
        {{"-\xA7", "4"}, [](const EncoderContext& c) { return c.sequence->sequence_header->load_intra_quantiser_matrix; }, 4,
         "LoadIntraQuantMatrix = 4"},
        // The same letter as a UTF-8 shell sends it, alone and with its number attached.
        {{"-\xC2\xA7", "2"}, [](const EncoderContext& c) { return c.sequence->sequence_header->load_intra_quantiser_matrix; },
         2, nullptr},
        {{"-b\xC2\xA7" "5"}, [](const EncoderContext& c) { return c.sequence->sequence_header->load_intra_quantiser_matrix; },
         5, nullptr},
        {{"-{", "2"}, [](const EncoderContext& c) { return c.sequence->sequence_extension->profile_and_level_indication; },
         0x48, "ProfileAndLevel = 2 (0x2)"},
        {{"-{", "6"}, [](const EncoderContext& c) { return c.sequence->sequence_extension->profile_and_level_indication; },
         0x85, nullptr},
        {{"-{", "7"}, [](const EncoderContext& c) { return c.sequence->sequence_extension->profile_and_level_indication; },
         0, nullptr},
        {{"-e", "1", "-e", "0"}, [](const EncoderContext& c) { return c.no_motion_vectors * 10 + c.half_pel; }, 10,
         "Disable Motion Vectors"},
        {{"-e", "0", "-e", "1"}, [](const EncoderContext& c) { return c.no_motion_vectors * 10 + c.half_pel; }, 10,
         "Disable Half Pel Estimation"},
        {{"-e", "2"}, [](const EncoderContext& c) { return c.half_pel; }, 1, "Enable Half Pel Estimation"},
        {{"-g", "3", "-n", "15"}, [](const EncoderContext& c) { return c.picture_count; }, 45, "Number of GOPs = 3"},
        {{"-n", "15", "-g", "3", "-z", "10"}, [](const EncoderContext& c) { return c.picture_count; }, 45, nullptr},
        {{"-r", "4000000", "-p", "1"}, [](const EncoderContext& c) { return c.bit_rate; }, 4000000, "-p (profile) 1"},
        {{"-p", "16", "-r", "4000000"}, [](const EncoderContext& c) { return c.bit_rate; }, 4000000, nullptr},
        {{"-r", "4000000", "-p", "16"}, [](const EncoderContext& c) { return c.bit_rate; }, 2000000, nullptr},
        {{"-p", "abc"}, [](const EncoderContext& c) { return c.profile; }, 0, "-p (profile) needs number"},
        {{"-tb1"}, [](const EncoderContext& c) { return c.timing * 100 + c.input_format.top_field_first * 10 + c.mpeg_version; },
         101, nullptr},
        {{"-n15"}, [](const EncoderContext& c) { return c.N; }, 15, nullptr},
        // Numbers of the options without a range: blanks and one sign, reading stops at a
        // non-digit, no digits give 0, values beyond 32 bits saturate. (Options with a
        // range take whole numbers only: see RangedOptionsTakeWholeNumbersInRange.)
        {{"-d", " -7x"}, [](const EncoderContext& c) { return c.log_flags; }, -7, nullptr},
        {{"-d", "abc"}, [](const EncoderContext& c) { return c.log_flags; }, 0, nullptr},
        {{"-z", "99999999999999999999"}, [](const EncoderContext& c) { return c.picture_count; }, 2147483647, nullptr},
        {{"-z", "-99999999999999999999"}, [](const EncoderContext& c) { return c.picture_count; }, -2147483647 - 1,
         nullptr},
        {{"-n", " 7 "}, [](const EncoderContext& c) { return c.N; }, 7, nullptr},
        {{"-r", "0"}, [](const EncoderContext& c) { return c.bit_rate; }, 0, nullptr},
        {{"-r", "2147483647"}, [](const EncoderContext& c) { return c.bit_rate; }, 2147483647, nullptr},
        {{"-v", "-1"}, [](const EncoderContext& c) { return static_cast<int32_t>(c.speed_flags); }, -1, nullptr},
        {{"-v", "1536", "-n", "1"}, [](const EncoderContext& c) { return static_cast<int32_t>(c.speed_flags); }, 1536,
         nullptr},
        {{"-p", "102"}, [](const EncoderContext& c) { return c.profile; }, 102, nullptr},
        {{"-g", "100000000", "-n", "500"}, [](const EncoderContext& c) { return c.picture_count; }, 2147483647, nullptr},
    };
    for (const OptionCase& k : cases) {
        // Without a new context a row could pass on a field or a message left by an earlier one.
        TearDown();
        SetUp();
        std::string joined;
        for (const std::string& a : k.args) joined += a + " ";
        SCOPED_TRACE(joined);
        // These lines must also be accepted, including those whose number has no digits and is
        // read as 0.
        EXPECT_EQ(parse(k.args), 0);
        EXPECT_EQ(k.field(ctx), k.expected);
        if (k.message) {
            EXPECT_TRUE(has_message(k.message)) << k.message;
        }
    }
}

TEST_F(CommandLineTest, ProcessWideOptions) {
    // These options write variables that belong to the process and not to the context. -( and -8
    // set a context field of the same name as well, which the option table checks.
    EXPECT_EQ(parse({"-q", "77", "-#", "9", "-@", "/opt/plugins", "-(", "3", "-8", "48"}), 0);
    EXPECT_EQ(debug_start_picture, 77);
    EXPECT_EQ(test_mode, 9);
    EXPECT_STREQ(plugin_path, "/opt/plugins");
    EXPECT_EQ(compatibility_mode, 3);
    EXPECT_EQ(max_quant_index, 48);
    // A max quant index beyond a block never reaches the quantisers.
    EXPECT_EQ(parse({"-8", "1000"}), 0);
    // 1000 is cut to 64, the number of coefficients in an 8x8 block, and the line is still
    // accepted.
    EXPECT_EQ(max_quant_index, 64);
    // The variables outlive the context, so values that could disturb later tests are reset here.
    test_mode = 0;
    plugin_path[0] = '\0';
    debug_start_picture = 0;
}

TEST_F(CommandLineTest, HelpAndBadOptionsStopParsing) {
    // The rows mix three reasons to stop: help that was asked for, an unknown option, and an
    // option whose value is missing. "-~" appears twice for this: with a value it asks for help,
    // without one it is an error.
    const std::vector<std::vector<std::string>> cases = {
        {"-h"}, {"-?"}, {"-~", "1"}, {"-~"}, {"-K"}, {"-n"}, {"--long"}, {"-r", "1000", "-h", "-n", "5"},
    };
    for (const auto& args : cases) {
        TearDown();
        SetUp();
        EXPECT_EQ(parse(args), 1) << args[0];
        // The usage text is printed in both situations, so it cannot tell them apart; neither can
        // the result, which is 1 each time.
        EXPECT_TRUE(has_message_containing("usage: qve_encoder [options] [inputfile]")) << args[0];
        // Help that was asked for is told apart from an option that could not be taken.
        const bool asked = args[0] == "-h" || args[0] == "-?" || args.size() > 2 || (args[0] == "-~" && args.size() == 2);
        // The flag is the way to tell the two situations apart. It also has to be cleared by a new
        // parse, because rows that asked for help come before rows that did not.
        EXPECT_EQ(command_line_asked_for_help(), asked) << args[0];
    }
    // Options before the help stay applied; those after it do not.
    EXPECT_EQ(ctx.bit_rate, 1000);
    EXPECT_EQ(ctx.N, 12);
}

// A value out of range is refused with a message and not moved to the nearest limit, unlike
// check_input, which corrects N and M when they arrive out of range.
TEST_F(CommandLineTest, RangedOptionsTakeWholeNumbersInRange) {
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"-n", "0"}, "-n (GOP length) 0 out of range: 1 to 500"},
        {{"-n", "1000"}, "-n (GOP length) 1000 out of range: 1 to 500"},
        {{"-m", "101"}, "-m (P frame distance) 101 out of range: 0 to 100"},
        {{"-i", "9"}, "-i (interlaced mode) 9 out of range: 0 to 5"},
        {{"-c", "444"}, "-c (chroma format) 444 out of range: 420 or 422"},
        {{"-u", "9"}, "-u (CPU mode) 9 out of range: 0 to 4"},
        {{"-w", "9"}, "-w (window mode) 9 out of range: 0 to 3"},
        {{"-9", "100"}, "-9 (number of cpus / threads) 100 out of range: 1 to 64"},
        {{"-9", "0"}, "-9 (number of cpus / threads) 0 out of range: 1 to 64"},
        {{"-p", "200"}, "-p (profile) 200 unknown: 0 to 19, 31, 51, 52, 99, 101 or 102"},
        {{"-v", "524288"}, "-v (speed bits) 524288 out of range"},
        {{"-r", "abc"}, "-r (bit rate in bit/s) needs a number, not \"abc\""},
        {{"-r", "3000k"}, "-r (bit rate in bit/s) needs a number, not \"3000k\""},
        {{"-r", "4000000000"}, "-r (bit rate in bit/s) 4000000000 out of range: 0 (automatic) or 1000 to 2147483647"},
        {{"-r", "999"}, "-r (bit rate in bit/s) 999 out of range: 0 (automatic) or 1000 to 2147483647"},
        {{"-f", "1000"}, "-f (frame rate * 1000) 1000 is not a rate MPEG-2 can code"},
        {{"-1", "-f", "2000"}, "-f (frame rate * 1000) 2000 is not a rate MPEG-1 can code"},
        {{"-k", "/nonexistent-directory/run.log"}, "-k (log file) /nonexistent-directory/run.log: the directory"},
    };
    for (const auto& k : cases) {
        TearDown();
        SetUp();
        SCOPED_TRACE(k.args.back());
        EXPECT_EQ(parse(k.args), 1);
        // A refused value must not look like a request for help.
        EXPECT_FALSE(command_line_asked_for_help());
        EXPECT_TRUE(has_message_containing(k.message)) << k.message;
    }
    // The same values where they are codable.
    for (const std::vector<std::string>& ok : std::vector<std::vector<std::string>>{
             {"-f", "25000"}, {"-1", "-f", "1000"}, {"-f", "1000", "-1"}, {"-v", "1536", "-n", "1"}, {"-v", "999"}, {"-c", "420"}}) {
        TearDown();
        SetUp();
        SCOPED_TRACE(ok.back());
        // Whether a frame rate can be coded depends on the MPEG version, and "-f 1000 -1" is
        // accepted just like "-1 -f 1000". The rate can therefore be judged only when the version
        // is known, after the options have been read.
        EXPECT_EQ(parse(ok), 0);
    }
}

TEST_F(CommandLineTest, UsageTextsAreExact) {
    const std::string full = usage_text();
    // The text starts with an empty line to set it off from earlier output and ends with a line
    // break, so nothing needs to be added around it.
    EXPECT_EQ(full.substr(0, 2), "\n\n");
    EXPECT_EQ(full.back(), '\n');
    // The searched pieces include the line breaks around them, so they also fix the order of
    // neighbouring lines and the blanks at their ends.
    EXPECT_NE(full.find("\nusage: qve_encoder [options] [inputfile] or qve_encoder -a [parfile] \noptions:\n  -h help\n"),
              std::string::npos);
    EXPECT_NE(full.find("\n  -1  MPEG-1 \t  -2  MPEG-2 \t  -3  MPEG-4 transcode (no_intra_b) \n  -4  MPEG-4  \n"),
              std::string::npos);
    EXPECT_NE(full.find("\n  -f <frame_rate * 1000> (PAL: -f 25000 NTSC: -f 29970) \n"), std::string::npos);
    EXPECT_NE(full.find("\n  -x <x_size>              -y <y_size> \n"), std::string::npos);
    // The profile numbers are those of the profile table; every option that takes part in
    // a run is listed.
    EXPECT_NE(full.find("\n  -p <profile> (1=VCD, 2=SVCD, 3=DVD, 4=4MBit, 5=8MBit, 11=IFrameOnly, 12=422Profile)\n"),
              std::string::npos);
    EXPECT_NE(full.find("\n  -r <bitrate in bit/s> (0=automatic) \n"), std::string::npos);
    // The opening bracket is part of the search, so an option is found only together with the
    // placeholder for its value.
    for (const char* option : {"-c <", "-o <", "-0 <", "-5 <", "-6 <", "-7 <", "-8 <", "-9 <"})
        EXPECT_NE(full.find(option), std::string::npos) << option;
    int lines = 0;
    for (char ch : full) lines += ch == '\n';
    // A line added to the usage text or taken out of it changes this count, so it has to be
    // updated together with the text.
    EXPECT_EQ(lines, 27);
    // Emptying the list first makes sure that the message found below comes from
    // print_short_usage.
    messages().clear();
    print_short_usage();
    EXPECT_TRUE(has_message("\n\nusage: qve_encoder [options] [inputfile] or qve_encoder -a [parfile] \nUse -h for help\n"));
}

TEST_F(CommandLineTest, InputAndOutputNames) {
    // With one name the output name is derived from it. The ending is added and does not replace
    // the old one, and it follows the version: -1 gives "clip.yuv.m1v".
    EXPECT_EQ(parse({"-1", "clip.yuv"}), 0);
    ASSERT_NE(ctx.input_file_name, nullptr);
    EXPECT_STREQ(ctx.input_file_name, "clip.yuv");
    ASSERT_NE(ctx.output_file_name, nullptr);
    EXPECT_STREQ(ctx.output_file_name, "clip.yuv.m1v");

    TearDown();
    SetUp();
    // getopt moves names behind the options; a third name is refused.
    EXPECT_EQ(parse({"in.yuv", "-n", "6", "out.m2v", "third"}), 1);
    EXPECT_TRUE(has_message_containing("a third file name third is not used")) << "third";
    TearDown();
    SetUp();
    EXPECT_EQ(parse({"in.yuv", "-n", "6", "out.m2v"}), 0);
    EXPECT_STREQ(ctx.input_file_name, "in.yuv");
    EXPECT_STREQ(ctx.output_file_name, "out.m2v");
    EXPECT_EQ(ctx.N, 6);
    // The caller's vector keeps its order (the parser reorders a copy).
    EXPECT_STREQ(argv_[1], "in.yuv");
    EXPECT_STREQ(argv_[2], "-n");

    TearDown();
    SetUp();
    // The later -o replaces the earlier one. An output name alone does not produce an input name.
    EXPECT_EQ(parse({"-o", "first.m2v", "-o", "second.m2v"}), 0);
    EXPECT_STREQ(ctx.output_file_name, "second.m2v");
    EXPECT_EQ(ctx.input_file_name, nullptr);

    TearDown();
    SetUp();
    EXPECT_EQ(parse({"-n", "3"}), 0);  // no names: nothing touched
    EXPECT_EQ(ctx.input_file_name, nullptr);
    EXPECT_EQ(ctx.output_file_name, nullptr);
}

TEST_F(CommandLineTest, OverlongNamesAreRefusedNotCut) {
    // The name buffers hold 250 characters including the closing null, so 249 is the longest name
    // that fits.
    const std::string n249(249, 'a'), n250(250, 'b'), n246(246, 'c');
    // The output name is given here because the derived one, 249 + 4 characters, would not fit and
    // the line would be refused.
    EXPECT_EQ(parse({n249, "out.m2v"}), 0);
    EXPECT_EQ(std::string(ctx.input_file_name), n249);

    // 246 characters fit as an input name, but with ".m2v" they become 250, and the closing null
    // then needs a 251st place. The plug-in path has a larger limit of its own, and 256 characters
    // are beyond it.
    const std::vector<std::vector<std::string>> refused = {
        {n250},                               // input name does not fit
        {"-o", n250},                          // output name does not fit
        {n246},                                // derived "%s.m2v" name would need 250 characters
        {"-@", std::string(256, 'p')},         // plug-in path
    };
    for (const auto& args : refused) {
        TearDown();
        SetUp();
        EXPECT_EQ(parse(args), 1) << args.back().size();
        // A refused name must leave either no output name at all or one that fits, never a
        // shortened one that would point to some other file.
        EXPECT_TRUE(ctx.output_file_name == nullptr || std::strlen(ctx.output_file_name) < 250);
    }
}

TEST_F(CommandLineTest, ParameterFileAppliesWhereItStands) {
    const std::string input = write_file("cl_input.yuv", "x");
    const std::string par = write_file("cl.par", input + "\nProgressive\n25\n3:4\nMPEG2\nframe\n3\n-\n12\n"
                                                          "6000000\ntable1\n9\nlinear\nTM5_matrix\n250\nout.m2v\n");
    // Options after -a override the file, options before it are overridden.
    EXPECT_EQ(parse({"-n", "30", "-r", "1000000", "-a", par, "-m", "1", "-z", "10"}), 0);
    EXPECT_EQ(ctx.N, 12);
    EXPECT_EQ(ctx.bit_rate, 6000000);
    EXPECT_EQ(ctx.M, 1);
    EXPECT_EQ(ctx.picture_count, 10);
    EXPECT_EQ(ctx.input_format.frame_rate, 25000);
    EXPECT_STREQ(ctx.input_file_name, input.c_str());
    EXPECT_STREQ(ctx.output_file_name, "out.m2v");
    // Kept: a run reads the file again after the input's own format and applies the
    // later options over it once more.
    EXPECT_STREQ(ctx.parameter_file_name, par.c_str());
    // Changes the fields after parsing, as the input's own format may do in a run, so that the two
    // steps below have something to put right.
    ctx.N = 15;
    ctx.M = 3;
    ctx.bit_rate = 2000000;
    // Reading the file again brings back its values without the options, so this step has to come
    // before the options are laid over it.
    ASSERT_EQ(read_parameter_file(&ctx, ctx.sequence), 0);
    EXPECT_EQ(ctx.M, 3);  // the file's
    // Only the options behind -a are applied again. -n 30 stood before it and must not come back,
    // so N stays at the file's 12, while -m 1 turns M from 3 into 1.
    ASSERT_EQ(reapply_options_after_parameter_file(&ctx), 0);
    EXPECT_EQ(ctx.N, 12);
    EXPECT_EQ(ctx.bit_rate, 6000000);
    EXPECT_EQ(ctx.M, 1);
    EXPECT_EQ(ctx.picture_count, 10);

    TearDown();
    SetUp();
    // A parameter file that cannot be opened stops parsing; the run does not go on with defaults.
    EXPECT_EQ(parse({"-a", (scratch_dir() / "missing.par").string()}), 1);
    EXPECT_TRUE(has_message_containing("could not open file"));
}

TEST_F(CommandLineTest, VectorEndsAtItsFirstNullEntry) {
    // The parser takes pointers to writable characters, which string literals are not, so the
    // words are arrays here.
    char prog[] = "pelorix", n[] = "-n", fifteen[] = "15", b[] = "-b";
    struct Case {
        std::vector<char*> argv;
        int32_t count;     // the count the host passes, larger than the vector
        int32_t expected;  // result
        int32_t N;         // N afterwards
    } cases[] = {
        {{prog, n, fifteen, nullptr, b}, 5, 0, 15},  // "-b" after the null is not read
        {{prog, nullptr, n, fifteen}, 4, 0, 12},
        {{nullptr, n, fifteen}, 3, 1, 12},          // no program name: nothing to parse
    };
    for (Case& k : cases) {
        SCOPED_TRACE(k.count);
        // The context is shared by the rows, so the two watched fields are set again by hand. N
        // gets 12 so that an unread -n can be told from the 15 that would be read.
        ctx.N = 12;
        ctx.input_format.top_field_first = 1;
        EXPECT_EQ(qve_EncoderOptionsFromArg(k.count, k.argv.data(), &ctx), k.expected);
        EXPECT_EQ(ctx.N, k.N);
        // -b would set this field to 0, so a 1 shows that the word behind the null was not
        // reached.
        EXPECT_EQ(ctx.input_format.top_field_first, 1);
    }
}

}  // namespace
