// Intra-coded streams of the whole encoder, checked by two independent decoders
// and the stream checker: the decoded pictures must match the encoder's own
// reconstruction and approach the source as the quantiser falls.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "support/decoders.h"
#include "support/stream_checker.h"
#include "support/test_host.h"

using namespace pelorix_test;

namespace {

// Runs each row of a table of picture formats through the encoder several times, with a fixed
// quantiser that falls from run to run. One helper takes a set of host settings through encoding,
// stream checking and both decoders, and returns the mean PSNR of the ffmpeg pictures against the
// source. The test body compares that figure with the one from the run before, so a row's
// quantisers must be listed from coarse to fine. The helper's checks are non-fatal, so a single
// run can report several mismatches.
struct StreamCase {
    const char* name;
    int mpeg_version;
    int width, height;
    int chroma_format;
    bool field_pictures;
    bool interlaced;
    int pictures;
    std::vector<int> quantisers;  // from coarse to fine
};

// Sizes such as 330x250 end inside a macroblock: 330 is 20 x 16 + 10 and 250 is 15 x 16 + 10, so
// the last column and row are only partly picture.
const StreamCase kCases[] = {
    {"Mpeg1Cif", 1, 352, 288, 420, false, false, 4, {16, 6, 2}},
    {"Mpeg1OddSize", 1, 330, 250, 420, false, false, 3, {12, 3}},
    {"Mpeg2Cif", 2, 352, 288, 420, false, false, 4, {16, 6, 2}},
    {"Mpeg2OddSize", 2, 330, 250, 420, false, false, 3, {12, 3}},
    {"Mpeg2Sd", 2, 720, 576, 420, false, false, 3, {20, 8, 2}},
    {"Mpeg2SdInterlacedFrames", 2, 720, 576, 420, false, true, 2, {12, 4}},
    {"Mpeg2SdFields", 2, 720, 576, 420, true, false, 3, {20, 8, 2}},
    {"Mpeg2Hd", 2, 1920, 1080, 420, false, false, 2, {16, 4}},
    {"Mpeg2HdFields", 2, 1920, 1080, 420, true, false, 2, {16, 4}},
    {"Mpeg2Sd422", 2, 720, 576, 422, false, false, 3, {20, 8, 2}},
    {"Mpeg2Sd422Fields", 2, 720, 576, 422, true, false, 2, {12, 3}},
    {"Mpeg2OddSize422", 2, 330, 250, 422, false, false, 2, {12, 3}},
    // Interlaced heights that are not a multiple of 32: every field in whole macroblock rows.
    {"Mpeg2Interlaced240Frames", 2, 352, 240, 420, false, true, 2, {10, 3}},
    {"Mpeg2Interlaced240Fields", 2, 352, 240, 420, true, false, 2, {10, 3}},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// StreamCase; without it a failing case is printed as raw bytes.
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

// Averages over the pictures both lists hold, so a missing picture does not show here; check_one
// compares the counts separately.
double mean_psnr(const std::vector<Picture8>& a, const std::vector<Picture8>& b) {
    double sum = 0;
    size_t n = std::min(a.size(), b.size());
    for (size_t k = 0; k < n; ++k) sum += psnr(a[k], b[k]);
    return n ? sum / double(n) : 0.0;
}

// The result is capped at 99 dB, and empty input gives 0 so that the 50 dB checks fail instead of
// passing with nothing compared.
double min_psnr(const std::vector<Picture8>& a, const std::vector<Picture8>& b) {
    double m = 99.0;
    size_t n = std::min(a.size(), b.size());
    for (size_t k = 0; k < n; ++k) m = std::min(m, psnr(a[k], b[k]));
    return n ? m : 0.0;
}

// Encodes, checks and decodes one stream; returns the mean PSNR against the source.
double check_one(const HostSettings& s) {
    SCOPED_TRACE(describe(s));
    HostRun run = encode_with_host(s);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.finish_result, 0);
    // The 0.0 returned here also fails the caller's strict comparison, since its previous value
    // starts at 0.0.
    if (run.result != 0) {
        for (const std::string& m : run.messages) ADD_FAILURE() << m;
        return 0.0;
    }
    StreamCheckResult chk = check_stream(run.stream);
    EXPECT_TRUE(chk.ok()) << chk.report();
    EXPECT_EQ(chk.frame_count(), s.pictures);
    EXPECT_EQ(chk.mpeg2, s.mpeg_version == 2);
    // The sequence header codes 4:2:2 as 2, while the settings use 422. The emptiness test guards
    // the index when the checker found no sequence.
    if (s.chroma_format == 422 && !chk.sequences.empty()) {
        EXPECT_EQ(chk.sequences[0].chroma_format, 2);
        EXPECT_EQ(chk.sequences[0].profile_and_level_indication, 0x85) << "4:2:2 profile at main level";
    }
    EXPECT_EQ(int(run.recon.size()), s.pictures) << "reconstruction of every picture";

    DecodeResult ff = decode_with_ffmpeg(run.stream, s.width, s.height, s.chroma_format,
                                         s.field_pictures ? FfmpegChecks::kFieldPairs : FfmpegChecks::kStrict);
    EXPECT_EQ(ff.exit_code, 0) << ff.log;
    EXPECT_EQ(int(ff.pictures.size()), s.pictures) << ff.log;
    DecodeResult m2 = decode_with_mpeg2dec(run.stream, s.width, s.height, s.chroma_format);
    EXPECT_EQ(m2.exit_code, 0) << m2.log;
    EXPECT_EQ(int(m2.pictures.size()), s.pictures) << m2.log;

    // Decoders rebuild what the encoder reconstructed (inverse DCTs may differ in the
    // last unit here and there).
    EXPECT_GE(min_psnr(ff.pictures, run.recon), 50.0);
    EXPECT_GE(min_psnr(m2.pictures, run.recon), 50.0);
    // Only the ffmpeg pictures are measured against the source; the mpeg2dec ones are tied to the
    // same reconstruction by the 50 dB floor above.
    const double src = mean_psnr(ff.pictures, run.source);
    std::printf("[ psnr ] %-48s source %.2f dB, recon/ffmpeg %.2f dB, recon/mpeg2dec %.2f dB, %zu bytes\n",
                describe(s).c_str(), src, min_psnr(ff.pictures, run.recon), min_psnr(m2.pictures, run.recon),
                run.stream.size());
    return src;
}

class IntraStreams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(IntraStreams, DecodeToReconstructionAndApproachSource) {
    if (!decoders_available()) GTEST_SKIP() << "decoders not installed";
    const StreamCase& c = GetParam();
    // With quantisers 16, 6, 2 the first run need only exceed 0 dB, the run at 6 must beat the run
    // at 16, and the run at 2 must beat the run at 6.
    double previous = 0.0;
    for (int q : c.quantisers) {
        HostSettings s;
        s.mpeg_version = c.mpeg_version;
        s.width = c.width;
        s.height = c.height;
        s.chroma_format = c.chroma_format;
        s.field_pictures = c.field_pictures;
        s.interlaced = c.interlaced;
        s.pictures = c.pictures;
        s.fixed_quant = q;
        s.N = 1;
        s.M = 1;
        double p = check_one(s);
        EXPECT_GT(p, previous) << "finer quantiser " << q << " must come closer to the source";
        previous = p;
    }
    EXPECT_GT(previous, 36.0) << "the finest quantiser codes the source closely";
}

INSTANTIATE_TEST_SUITE_P(Matrix, IntraStreams, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<StreamCase>& i) { return std::string(i.param.name); });

}  // namespace
