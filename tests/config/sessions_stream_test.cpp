// Whole runs configured through the command line: two sessions in one process and
// two runs of one context, checked in the written streams and by the decoders.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/encoder_context.h"
#include "pelorix/encoder.h"
#include "support/decoders.h"
#include "support/stream_checker.h"
#include "support/test_host.h"

using namespace pelorix_test;

namespace {

// Encodes a small synthetic clip from start to finish and inspects the resulting MPEG-2 bytes.
// run_once turns option words into context settings, installs callbacks that supply pictures and
// collect output in g_stream, drives the encoder GOP by GOP and returns the stream. The tests then
// read the sequence headers with check_stream and pass the bytes to expect_decodes. Because
// g_stream is shared, runs must follow one another.
constexpr int kW = 352, kH = 288, kPictures = 8;

// The initialiser runs before the tests and points the settings directory at an empty temporary
// one, so stored settings on the machine cannot alter the results. The TempDir is not deleted,
// which keeps the path usable for the whole process.
const bool kRegistryIsolated = [] {
    static TempDir* dir = new TempDir();
    setenv("PELORIX_REGISTRY_DIR", dir->path().c_str(), 1);
    return true;
}();

HostSettings source() {
    HostSettings s;
    s.width = kW;
    s.height = kH;
    s.pictures = kPictures;
    return s;
}

std::vector<uint8_t> g_stream;

// Picture numbers start at 1 while the source index starts at 0, so requests 1 to 8 map to 0 to 7
// and request 9 returns 1 to signal the end. Samples are widened from 8 to 16 bits into the planes
// the encoder supplies.
int32_t get_video(EncoderContext*, int32_t n, int16_t** Y, int16_t** U, int16_t** V) {
    if (n < 1 || n > kPictures) return 1;
    Picture8 p = make_source_picture(source(), n - 1);
    for (size_t i = 0; i < p.y.size(); ++i) (*Y)[i] = p.y[i];
    for (size_t i = 0; i < p.u.size(); ++i) (*U)[i] = p.u[i];
    for (size_t i = 0; i < p.v.size(); ++i) (*V)[i] = p.v[i];
    return 0;
}

// Takes its size as fwrite does but reports bytes, not items: size 1 with count 100 returns 100.
int32_t write_stream(Bitstream*, void* buffer, int32_t size, int32_t count) {
    auto* p = static_cast<const uint8_t*>(buffer);
    g_stream.insert(g_stream.end(), p, p + int64_t(size) * count);
    return size * count;
}

int32_t quiet(int32_t, const char*, const char*) { return 0; }

// Options from a command line, then one host-driven run; returns the stream. The
// runs use variable bit rate (-5 1): constant-rate stuffing (runs of zero bytes before
// the next start code) is what the strict decoder check refuses.
std::vector<uint8_t> run_once(EncoderContext& ctx, const std::vector<std::string>& options, int* result) {
    // The words 352 and 288 repeat kW and kH as text, so they must change together with those
    // constants.
    std::vector<std::string> words = {"pelorix", "-x", "352", "-y", "288", "-f", "25000", "-z", "8", "-u", "4", "-5", "1",
                                      "-9", "1"};
    words.insert(words.end(), options.begin(), options.end());
    // argv points into the strings of words, so it is filled after the insert; growing the vector
    // later could move the strings and leave the pointers dangling.
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    EXPECT_EQ(qve_EncoderOptionsFromArg(int32_t(argv.size()), argv.data(), &ctx), 0);
    // These fields are set after parsing, so they hold for the run whatever the options wrote.
    ctx.gop_by_gop = 1;
    ctx.getVideo = get_video;
    ctx.writeBitstream = write_stream;
    ctx.messageCallback = quiet;
    ctx.input_format.frame_count = kPictures;
    ctx.input_format.interlace_mode = 0;
    g_stream.clear();
    *result = qve_Encode(&ctx);
    if (*result == 0) {
        // A nonzero return from qve_EncodeGop ends the loop, and the limit of 50 calls keeps an
        // encoder that does not stop from hanging the test.
        for (int guard = 0; guard < 50 && qve_EncodeGop(&ctx) == 0; ++guard) {
        }
    }
    // Finishing is done even when the start failed, but its code is used just when there is no
    // earlier error, so the first failure is the one reported.
    int finish = qve_EncoderFinish(&ctx);
    if (*result == 0) *result = finish;
    return g_stream;
}

// Without the decoders this returns quietly and the header checks stand alone. A fatal check in
// here leaves this helper, not the calling test.
void expect_decodes(const std::vector<uint8_t>& stream) {
    if (!decoders_available()) return;
    DecodeResult ff = decode_with_ffmpeg(stream, kW, kH, 420);
    ASSERT_TRUE(ff.ran);
    EXPECT_EQ(ff.exit_code, 0) << ff.log;
    ASSERT_EQ(int(ff.pictures.size()), kPictures) << ff.log;
    DecodeResult m2 = decode_with_mpeg2dec(stream, kW, kH, 420);
    ASSERT_TRUE(m2.ran);
    ASSERT_EQ(int(m2.pictures.size()), kPictures) << m2.log;
    for (int k = 0; k < kPictures; ++k) {
        EXPECT_GT(psnr(ff.pictures[size_t(k)], make_source_picture(source(), k)), 28.0) << k;
        // Decoders may round the inverse transform differently, so a difference of up to 2 per
        // sample is accepted between them.
        EXPECT_LE(max_abs_diff(ff.pictures[size_t(k)], m2.pictures[size_t(k)]), 2) << k;
    }
}

TEST(SessionsInOneProcess, SecondSessionStartsFromDefaults) {
    // Session 1: own matrices, a forced level, fewer coefficients.
    EncoderContext a;
    // Zeroing makes the size field 0, which initialisation accepts as not stated; stack garbage
    // there could be refused as too small.
    std::memset(&a, 0, sizeof a);
    ASSERT_EQ(qve_EncoderInit(&a), PELORIX_ENCODER_VERSION);
    int r = -1;
    std::vector<uint8_t> first =
        run_once(a, {"-2", "-n", "4", "-m", "0", "-r", "8000000", "-\xC2\xA7", "4", "-$", "3", "-{", "3", "-8", "48"}, &r);
    ASSERT_EQ(r, 0);
    StreamCheckResult c1 = check_stream(first);
    ASSERT_FALSE(c1.sequences.empty());
    EXPECT_EQ(c1.sequences[0].profile_and_level_indication, 0x46);
    EXPECT_EQ(c1.sequences[0].load_intra_quantiser_matrix, 1);
    EXPECT_EQ(c1.sequences[0].load_non_intra_quantiser_matrix, 1);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(c1.sequences[0].intra_matrix[i], intra_matrix_for_set(4)[zigzag_scan_table[i]]) << i;
    expect_decodes(first);
    free_encoder_context(&a);

    // Session 2 in the same process, default options.
    EncoderContext b;
    std::memset(&b, 0, sizeof b);
    ASSERT_EQ(qve_EncoderInit(&b), PELORIX_ENCODER_VERSION);
    // Read before any options are parsed: initialising the second context must already have
    // replaced the globals used by session 1.
    EXPECT_EQ(max_quant_index, 64);
    EXPECT_EQ(compatibility_mode, 255);
    std::vector<uint8_t> second = run_once(b, {"-n", "4", "-m", "0", "-r", "8000000"}, &r);
    ASSERT_EQ(r, 0);
    StreamCheckResult c2 = check_stream(second);
    EXPECT_TRUE(c2.ok()) << c2.report();
    ASSERT_FALSE(c2.sequences.empty());
    // 0x48 is Main Profile at Main Level, and its buffer limit of 1835008 bits in units of 16384
    // gives the 112 below.
    EXPECT_EQ(c2.sequences[0].profile_and_level_indication, 0x48);
    EXPECT_EQ(c2.sequences[0].vbv_buffer_size, 112u);
    EXPECT_EQ(c2.sequences[0].load_intra_quantiser_matrix, 0);
    EXPECT_EQ(c2.sequences[0].load_non_intra_quantiser_matrix, 0);
    expect_decodes(second);
    free_encoder_context(&b);
}

TEST(SessionsInOneProcess, SecondRunOfAContextDerivesItsLevelAgain) {
    EncoderContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ASSERT_EQ(qve_EncoderInit(&ctx), PELORIX_ENCODER_VERSION);
    int r = -1;
    // The option letter is the single byte A7 here and the two-byte UTF-8 form in the other test;
    // both spellings choose a matrix set.
    std::vector<uint8_t> low = run_once(ctx, {"-n", "4", "-m", "0", "-r", "4000000", "-\xA7", "2"}, &r);
    ASSERT_EQ(r, 0);
    // Just the bit rate is new; the other choices stay in the context. At 40 Mbit/s the stream
    // exceeds Main Level's 15 Mbit/s, so the level must move to 0x46, whose buffer size is 448,
    // instead of keeping the first run's result.
    std::vector<uint8_t> high = run_once(ctx, {"-r", "40000000"}, &r);
    ASSERT_EQ(r, 0);
    StreamCheckResult c1 = check_stream(low), c2 = check_stream(high);
    ASSERT_FALSE(c1.sequences.empty());
    ASSERT_FALSE(c2.sequences.empty());
    EXPECT_TRUE(c2.ok()) << c2.report();
    EXPECT_EQ(c1.sequences[0].profile_and_level_indication, 0x48);
    EXPECT_EQ(c2.sequences[0].profile_and_level_indication, 0x46);
    EXPECT_EQ(c2.sequences[0].vbv_buffer_size, 448u);
    // The chosen matrix set stays the run's choice.
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(c2.sequences[0].intra_matrix[i], intra_matrix_for_set(2)[zigzag_scan_table[i]]) << i;
    expect_decodes(high);
    free_encoder_context(&ctx);
}

}  // namespace
