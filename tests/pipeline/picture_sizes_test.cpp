// Picture sizes through the session API and the buffer family, planes that the host
// hands over only in part, and the references of a short last GOP. Each stream is
// decoded and compared with its source picture by picture; under the sanitizer build
// (build-asan) the same runs check every access to the planes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/frame.h"
#include "input/frame_store.h"
#include "motion/estimation/fast_estimator.h"
#include "pelorix/convert.h"
#include "pelorix/qvebuf.h"
#include "support/decoders.h"
#include "support/stream_checker.h"
#include "support/test_host.h"

namespace {

using namespace pelorix_test;

struct ApiSizeCase {
    const char* name;
    int width, height, chroma;
    bool interlaced, fields;
    int pictures;
};

void PrintTo(const ApiSizeCase& c, std::ostream* os) { *os << c.name; }

// Decodes with both decoders and compares every picture with its source.
// luma_only: the source's chroma planes are not those of the decoded pictures (a ring
// frame of an odd size carries chroma of half the size rounded down).
void expect_pictures_match(const std::vector<uint8_t>& stream, const std::vector<Picture8>& source, int width,
                           int height, int chroma, bool fields, bool luma_only = false) {
    if (!decoders_available()) return;
    const DecodeResult d[2] = {
        decode_with_ffmpeg(stream, width, height, chroma, fields ? FfmpegChecks::kFieldPairs : FfmpegChecks::kStuffed),
        decode_with_mpeg2dec(stream, width, height, chroma)};
    for (const DecodeResult& r : d) {
        ASSERT_EQ(r.pictures.size(), source.size()) << r.log;
        for (size_t k = 0; k < source.size(); ++k)
            EXPECT_GE(luma_only ? psnr_luma(r.pictures[k], source[k]) : psnr(r.pictures[k], source[k]), 30.0)
                << "picture " << k;
    }
}

class SessionSizes : public ::testing::TestWithParam<ApiSizeCase> {};

TEST_P(SessionSizes, PicturesOfEverySizeAreCodedRight) {
    const ApiSizeCase& c = GetParam();
    HostSettings s;
    s.width = c.width;
    s.height = c.height;
    s.chroma_format = c.chroma;
    s.interlaced = c.interlaced;
    s.field_pictures = c.fields;
    s.pictures = c.pictures;
    s.N = 12;
    s.M = 3;
    s.noise = 3;
    const HostRun run = encode_with_host(s);
    ASSERT_EQ(run.result, 0) << describe(s);
    const StreamCheckResult checked = check_stream(run.stream);
    for (const std::string& v : checked.violations) ADD_FAILURE() << v;
    expect_pictures_match(run.stream, run.source, c.width, c.height, c.chroma, c.fields);
    // The reconstruction is what a decoder shows.
    for (size_t k = 0; k < run.recon.size(); ++k) EXPECT_GE(psnr(run.recon[k], run.source[k]), 30.0) << k;
}

const ApiSizeCase kApiCases[] = {
    {"W712_H576", 712, 576, 420, false, false, 4},
    {"W350_H288", 350, 288, 420, false, false, 5},
    {"W177_H145", 177, 145, 420, false, false, 13},
    {"W176_H145", 176, 145, 420, false, false, 3},
    {"W33_H33", 33, 33, 420, false, false, 3},
    {"W721_H576", 721, 576, 420, false, false, 3},
    {"W720_H577", 720, 577, 420, false, false, 2},
    {"W177_H145_422", 177, 145, 422, false, false, 4},
    {"W352_H146_422_interlaced", 352, 146, 422, true, false, 4},
    {"W352_H100_422_fields", 352, 100, 422, false, true, 3},
    {"W1920_H1080_422", 1920, 1080, 422, false, false, 2},
};

INSTANTIATE_TEST_SUITE_P(Sizes, SessionSizes, ::testing::ValuesIn(kApiCases),
                         [](const ::testing::TestParamInfo<ApiSizeCase>& i) { return std::string(i.param.name); });

// A callback that hands over planes of its own for some planes only (*Y, or *Y and
// *U) and fills the library's planes for the rest.
TEST(PartialPlaneHandOver, LibraryPlanesThatStayInUseAreKept) {
    for (int planes : {1, 2, 3}) {
        SCOPED_TRACE(planes);
        HostSettings s;
        s.width = 176;
        s.height = 144;
        s.pictures = 8;
        s.N = 12;
        s.M = 3;
        s.host_planes = planes;
        const HostRun run = encode_with_host(s);
        ASSERT_EQ(run.result, 0);
        expect_pictures_match(run.stream, run.source, s.width, s.height, 420, false);
    }
}

// ---- buffer family ----------------------------------------------------------------

// "I420" frames of w x h (chroma half the size, rounded down) written to the ring, one
// GOP coded per call.
std::vector<uint8_t> encode_buffer_family(int w, int h, int pictures, std::vector<Picture8>* source) {
    std::vector<uint8_t> stream;
    BufferEncoderParams* p = nullptr;
    BufferSequenceParams* sp = nullptr;
    EXPECT_EQ(qveBuf_Init(&p, &sp), 0);
    if (!p) return stream;
    p->mpeg_version = 2;
    p->N = 4;
    p->M = 0;
    p->frame_rate = 25;
    p->interlace_mode = 0;
    const int cw = w / 2, ch = h / 2;
    const int image = w * h + 2 * cw * ch;
    const uint32_t i420 = PELORIX_FOURCC('I', '4', '2', '0');
    EXPECT_EQ(qveBuf_SetParams(40, w, h, 1 | (12 << 16), int32_t(i420), image, 0, 0, 0, 0, i420), 0);
    HostSettings s;
    s.width = w;
    s.height = h;
    s.noise = 3;
    std::vector<uint8_t> frame(static_cast<size_t>(image));
    std::vector<uint8_t> out(size_t{8} << 20);
    int next = 0;
    for (int guard = 0; guard < 100; ++guard) {
        int32_t more = 1;
        while (more && next < pictures) {
            const Picture8 full = make_source_picture(s, next);
            // The ring's chroma is w / 2 x h / 2: the source picture is cut to it.
            Picture8 pic;
            pic.allocate(w, h, cw, ch);
            pic.y = full.y;
            for (int y = 0; y < ch; ++y)
                for (int x = 0; x < cw; ++x) {
                    pic.u[size_t(y) * cw + x] = full.u[size_t(y) * full.chroma_width + x];
                    pic.v[size_t(y) * cw + x] = full.v[size_t(y) * full.chroma_width + x];
                }
            std::memcpy(frame.data(), pic.y.data(), pic.y.size());
            std::memcpy(frame.data() + pic.y.size(), pic.u.data(), pic.u.size());
            std::memcpy(frame.data() + pic.y.size() + pic.u.size(), pic.v.data(), pic.v.size());
            EXPECT_EQ(qveBuf_WriteFrame(frame.data(), &more), 0);
            source->push_back(std::move(pic));
            ++next;
        }
        if (next == pictures) qveBuf_WriteFrame(nullptr, &more);
        int32_t size = int32_t(out.size());
        const int32_t r = qveBuf_EncodeGop(out.data(), &size);
        stream.insert(stream.end(), out.begin(), out.begin() + std::max(size, 0));
        if (r != 0) break;
    }
    EXPECT_EQ(qveBuf_Exit(), 0);
    return stream;
}

TEST(BufferFamilySizes, FramesOfAnySizeLandInTheCodedPlanes) {
    // (SD sizes: hosts of this family cannot choose the bit rate.)
    const std::pair<int, int> sizes[] = {{721, 576}, {712, 576}, {705, 577}, {350, 288}};
    for (const auto& [w, h] : sizes) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        std::vector<Picture8> source;
        const std::vector<uint8_t> stream = encode_buffer_family(w, h, 6, &source);
        ASSERT_FALSE(stream.empty());
        expect_pictures_match(stream, source, w, h, 420, false, w % 2 || h % 2);
    }
}

// ---- the short last GOP -------------------------------------------------------------

std::vector<int> g_requested;
FmePictureSource g_store_source = nullptr;
Frame* recording_source(int32_t n) {
    g_requested.push_back(n);
    return get_pic(picture_range_reader, n);
}

// 13 pictures with N 12, M 3: a GOP of 10 (I B B P ...), then a last GOP of 3 coded
// I P P. Its P pictures are predicted from the picture before them, so the estimator
// must search that picture, not the one M pictures back.
TEST(ShortLastGop, EstimatorSearchesThePictureEachPictureIsPredictedFrom) {
    HostSettings s;
    s.width = 176;
    s.height = 144;
    s.pictures = 13;
    s.N = 12;
    s.M = 3;
    g_requested.clear();
    g_store_source = fme_set_picture_source(recording_source);
    const HostRun run = encode_with_host(s);
    fme_set_picture_source(g_store_source);
    ASSERT_EQ(run.result, 0);
    // The estimator fetches reference then current picture for every I and P picture:
    // pairs (n - distance, n). The last GOP holds pictures 11 (I), 12 and 13 (P).
    std::vector<std::pair<int, int>> pairs;
    for (size_t k = 0; k + 1 < g_requested.size(); ++k)
        if (g_requested[k + 1] >= 11 && g_requested[k] < g_requested[k + 1]) pairs.push_back({g_requested[k], g_requested[k + 1]});
    for (int n : {12, 13}) {
        const bool found = std::find(pairs.begin(), pairs.end(), std::make_pair(n - 1, n)) != pairs.end();
        EXPECT_TRUE(found) << "no estimation of picture " << n << " against picture " << n - 1;
        const bool wrong = std::find(pairs.begin(), pairs.end(), std::make_pair(n - 3, n)) != pairs.end();
        EXPECT_FALSE(wrong) << "picture " << n << " estimated against picture " << n - 3;
    }
    expect_pictures_match(run.stream, run.source, s.width, s.height, 420, false);
}

// The same with field pictures: fields 2k and 2k + 1 of frame k. The P fields of the
// last GOP's frames 12 and 13 (fields 24 to 27) are estimated against the two fields
// before them (the same parity two fields back, the other parity one field back).
TEST(ShortLastGop, FieldPicturesSearchTheFieldsBeforeThem) {
    HostSettings s;
    s.width = 176;
    s.height = 144;
    s.pictures = 13;
    s.N = 12;
    s.M = 3;
    s.field_pictures = true;
    g_requested.clear();
    g_store_source = fme_set_picture_source(recording_source);
    const HostRun run = encode_with_host(s);
    fme_set_picture_source(g_store_source);
    ASSERT_EQ(run.result, 0);
    for (int n = 24; n <= 27; ++n) {
        bool found = false;
        for (size_t k = 0; k + 2 < g_requested.size(); ++k)
            found = found || (g_requested[k] == n - 2 && g_requested[k + 1] == n - 1 && g_requested[k + 2] == n);
        EXPECT_TRUE(found) << "field " << n << " is not estimated against fields " << n - 2 << " and " << n - 1;
    }
    expect_pictures_match(run.stream, run.source, s.width, s.height, 420, true);
}

}  // namespace
