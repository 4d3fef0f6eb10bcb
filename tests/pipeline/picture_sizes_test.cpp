// Picture sizes through the session API and the buffer family, planes that the host
// hands over only in part, and the references of a short last GOP. Each stream is
// decoded and compared with its source picture by picture; under the sanitizer build
// (build-asan) the same runs check every access to the planes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/frame.h"
#include "api/push_encoder.h"
#include "input/frame_store.h"
#include "motion/estimation/fast_estimator.h"
#include "pelorix/convert.h"
#include "pelorix/push_encoder.h"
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
// Opens the buffer family for w x h frames of `fourcc` (`image` bytes each), writes the
// frames that `frame_of` makes for pictures 0 .. pictures - 1 into the ring and codes one
// GOP per call. `bit_rate` (when nonzero) goes into the sequence header record.
std::vector<uint8_t> run_buffer_family(int w, int h, uint32_t fourcc, int32_t image, int pictures,
                                       const std::function<std::vector<uint8_t>(int)>& frame_of,
                                       int32_t bit_rate = 0) {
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
    if (bit_rate && sp && sp->sequence_header) sp->sequence_header->words[6] = bit_rate;
    EXPECT_EQ(qveBuf_SetParams(40, w, h, 1 | (12 << 16), int32_t(fourcc), image, 0, 0, 0, 0, fourcc), 0);
    std::vector<uint8_t> out(size_t{8} << 20);
    int next = 0;
    for (int guard = 0; guard < 100; ++guard) {
        int32_t more = 1;
        while (more && next < pictures) {
            const std::vector<uint8_t> frame = frame_of(next);
            EXPECT_EQ(qveBuf_WriteFrame(frame.data(), &more), 0);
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

// "I420" frames of w x h (chroma half the size, rounded down) written to the ring, one
// GOP coded per call.
std::vector<uint8_t> encode_buffer_family(int w, int h, int pictures, std::vector<Picture8>* source) {
    const int cw = w / 2, ch = h / 2;
    const int image = w * h + 2 * cw * ch;
    HostSettings s;
    s.width = w;
    s.height = h;
    s.noise = 3;
    return run_buffer_family(w, h, PELORIX_FOURCC('I', '4', '2', '0'), image, pictures, [&](int k) {
        const Picture8 full = make_source_picture(s, k);
        // The ring's chroma is w / 2 x h / 2: the source picture is cut to it.
        Picture8 pic;
        pic.allocate(w, h, cw, ch);
        pic.y = full.y;
        for (int y = 0; y < ch; ++y)
            for (int x = 0; x < cw; ++x) {
                pic.u[size_t(y) * cw + x] = full.u[size_t(y) * full.chroma_width + x];
                pic.v[size_t(y) * cw + x] = full.v[size_t(y) * full.chroma_width + x];
            }
        std::vector<uint8_t> frame(static_cast<size_t>(image));
        std::memcpy(frame.data(), pic.y.data(), pic.y.size());
        std::memcpy(frame.data() + pic.y.size(), pic.u.data(), pic.u.size());
        std::memcpy(frame.data() + pic.y.size() + pic.u.size(), pic.v.data(), pic.v.size());
        source->push_back(std::move(pic));
        return frame;
    });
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

// ---- odd-size planar 4:2:0 in both chroma layouts, buffer and push families -------

// Chroma planes of odd-size planar 4:2:0: half the luma rounded down, or rounded up (as
// YUV4MPEG2 and raw planar files hold them). A host says which by the image size
// (buffer family) or the sample length (push family).
enum class ChromaLayout { kRoundedDown, kRoundedUp };

struct LayoutCase {
    int width, height;
    ChromaLayout layout;
    uint32_t fourcc;
};

std::string layout_name(const LayoutCase& c) {
    return std::to_string(c.width) + "x" + std::to_string(c.height) +
           (c.layout == ChromaLayout::kRoundedUp ? " rounded up " : " rounded down ") +
           std::string(reinterpret_cast<const char*>(&c.fourcc), 4);
}

// The test host's moving picture with its chroma cut to the layout and given a texture
// of its own (the host's chroma varies along one direction only), so that a plane read
// with the wrong row length cannot pass.
Picture8 layout_source_picture(const LayoutCase& c, int k) {
    HostSettings s;
    s.width = c.width;
    s.height = c.height;
    s.noise = 3;
    const Picture8 full = make_source_picture(s, k);
    const bool up = c.layout == ChromaLayout::kRoundedUp;
    const int cw = up ? (c.width + 1) / 2 : c.width / 2, ch = up ? (c.height + 1) / 2 : c.height / 2;
    Picture8 pic;
    pic.allocate(c.width, c.height, cw, ch);
    pic.y = full.y;
    for (int y = 0; y < ch; ++y)
        for (int x = 0; x < cw; ++x) {
            const double t = 12.0 * std::sin((x + k) * 0.31) * std::cos((y - k) * 0.23);
            const size_t d = size_t(y) * cw + x, f = size_t(y) * full.chroma_width + x;
            pic.u[d] = uint8_t(std::clamp(full.u[f] + t, 16.0, 240.0));
            pic.v[d] = uint8_t(std::clamp(full.v[f] - t, 16.0, 240.0));
        }
    return pic;
}

// The picture's bytes in the FourCC's plane order ("YV12": V before U).
std::vector<uint8_t> planar_bytes(const Picture8& p, uint32_t fourcc) {
    const bool vu = fourcc == PELORIX_FOURCC('Y', 'V', '1', '2');
    std::vector<uint8_t> b(p.y);
    const std::vector<uint8_t>& first = vu ? p.v : p.u;
    const std::vector<uint8_t>& second = vu ? p.u : p.v;
    b.insert(b.end(), first.begin(), first.end());
    b.insert(b.end(), second.begin(), second.end());
    return b;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// Both decoders, every picture against its source: luma and chroma each at 30 dB or
// more and within 2 dB of the run's median. A source of rounded-down chroma is compared
// with the decoded chroma it covers.
// luma_floor: a run at a rate too low for 30 dB luma (both layouts alike).
void expect_every_picture_close(const std::vector<uint8_t>& stream, const std::vector<Picture8>& source, int w,
                                int h, double luma_floor = 30.0) {
    if (!decoders_available()) return;
    const DecodeResult d[2] = {decode_with_ffmpeg(stream, w, h, 420, FfmpegChecks::kStuffed),
                               decode_with_mpeg2dec(stream, w, h, 420)};
    for (const DecodeResult& r : d) {
        ASSERT_EQ(r.pictures.size(), source.size()) << r.log;
        std::vector<double> luma, chroma;
        for (size_t k = 0; k < source.size(); ++k) {
            const Picture8& src = source[k];
            Picture8 dec;
            dec.allocate(w, h, src.chroma_width, src.chroma_height);
            dec.y = r.pictures[k].y;
            for (int y = 0; y < src.chroma_height; ++y)
                for (int x = 0; x < src.chroma_width; ++x) {
                    const size_t f = size_t(y) * r.pictures[k].chroma_width + x;
                    dec.u[size_t(y) * src.chroma_width + x] = r.pictures[k].u[f];
                    dec.v[size_t(y) * src.chroma_width + x] = r.pictures[k].v[f];
                }
            luma.push_back(psnr_luma(dec, src));
            chroma.push_back(psnr_chroma(dec, src));
        }
        const double ml = median(luma), mc = median(chroma);
        if (std::getenv("PELORIX_TEST_PRINT_PSNR"))
            for (size_t k = 0; k < source.size(); ++k)
                std::printf("picture %zu: luma %.2f chroma %.2f\n", k, luma[k], chroma[k]);
        for (size_t k = 0; k < source.size(); ++k) {
            EXPECT_GE(luma[k], luma_floor) << "luma of picture " << k;
            EXPECT_GE(chroma[k], 30.0) << "chroma of picture " << k;
            EXPECT_GE(luma[k], ml - 2.0) << "luma of picture " << k << ", median " << ml;
            EXPECT_GE(chroma[k], mc - 2.0) << "chroma of picture " << k << ", median " << mc;
        }
    }
}

std::vector<uint8_t> encode_buffer_layout(const LayoutCase& c, int pictures, std::vector<Picture8>* source) {
    const int32_t image = int32_t(planar_bytes(layout_source_picture(c, 0), c.fourcc).size());
    // The bit rate of the sequence header (a small picture at the default rate is coded
    // near 30 dB whatever its layout).
    return run_buffer_family(c.width, c.height, c.fourcc, image, pictures, [&](int k) {
        Picture8 pic = layout_source_picture(c, k);
        std::vector<uint8_t> frame = planar_bytes(pic, c.fourcc);
        source->push_back(std::move(pic));
        return frame;
    }, 8000000);
}

const uint32_t kI420 = PELORIX_FOURCC('I', '4', '2', '0');
const uint32_t kYV12 = PELORIX_FOURCC('Y', 'V', '1', '2');
const LayoutCase kLayoutCases[] = {
    {177, 145, ChromaLayout::kRoundedUp, kI420},   {177, 145, ChromaLayout::kRoundedDown, kI420},
    {721, 576, ChromaLayout::kRoundedUp, kI420},   {721, 576, ChromaLayout::kRoundedDown, kI420},
    {705, 577, ChromaLayout::kRoundedUp, kYV12},   {705, 577, ChromaLayout::kRoundedDown, kYV12},
};

TEST(BufferFamilySizes, OddSizedPlanarFramesInEitherChromaLayout) {
    for (const LayoutCase& c : kLayoutCases) {
        SCOPED_TRACE(layout_name(c));
        // The family sets its own bit rate from the picture size: 385 kbit/s at 177x145,
        // where luma comes out at 29 dB in either layout. 12 pictures: the run's median is
        // that of its P pictures (the first I picture is coded some 8 dB better).
        const bool small = c.width * c.height < 100000;
        std::vector<Picture8> source;
        const std::vector<uint8_t> stream = encode_buffer_layout(c, 12, &source);
        ASSERT_FALSE(stream.empty());
        expect_every_picture_close(stream, source, c.width, c.height, small ? 28.0 : 30.0);
    }
}

// The push family with the real encoder core. stated: the media type's format block
// states the image size; else only the samples' length tells the layout.
std::vector<uint8_t> encode_push_layout(const LayoutCase& c, bool stated, int pictures,
                                        std::vector<Picture8>* source) {
    std::vector<uint8_t> stream;
    push_encoder_set_entry_slots(nullptr);
    EXPECT_EQ(PushEncoder_Create(), 0);
    PushEncoder_SetOptions(2, 3, 8000000, 4, 0, 0, 1, 25, 0, c.width, c.height, 0, 0);
    const int32_t image = int32_t(planar_bytes(layout_source_picture(c, 0), c.fourcc).size());
    uint8_t block[88] = {};
    std::memcpy(block + 52, &c.width, 4);
    std::memcpy(block + 56, &c.height, 4);
    std::memcpy(block + PELORIX_VIDEOINFO_IMAGE_SIZE_OFFSET, &image, 4);
    MediaType mt;
    mt.majortype = PelorixGuid PELORIX_MEDIATYPE_VIDEO_INIT;
    mt.subtype = PelorixGuid PELORIX_SUBTYPE_FOURCC_INIT(c.fourcc);
    if (stated) {
        mt.formattype = PelorixGuid PELORIX_FORMAT_VIDEOINFO_INIT;
        mt.format_size = sizeof block;
        mt.format = block;
    }
    EXPECT_EQ(PushEncoder_CheckMediaType(&mt), 0);
    mt.format = nullptr;  // not owned by this record
    mt.format_size = 0;
    EXPECT_EQ(PushEncoder_StartEncoder(), 0);
    auto drain = [&] {
        for (;;) {
            MediaSample* o = nullptr;
            if (PushEncoder_GetOutputBuffer(&o, 0) != 0) return;
            const int32_t n = MediaSample_GetActualDataLength(o);
            stream.insert(stream.end(), MediaSample_GetPointer(o), MediaSample_GetPointer(o) + n);
            MediaSample_Release(o);
            if (n == 0) return;
        }
    };
    for (int k = 0; k < pictures; ++k) {
        Picture8 pic = layout_source_picture(c, k);
        const std::vector<uint8_t> bytes = planar_bytes(pic, c.fourcc);
        MediaSample* s = nullptr;
        EXPECT_EQ(PushEncoder_GetInputBuffer(&s, 0), 0);
        if (!s) break;
        EXPECT_GE(MediaSample_GetSize(s), int32_t(bytes.size()));
        std::memcpy(MediaSample_GetPointer(s), bytes.data(), bytes.size());
        EXPECT_EQ(MediaSample_SetActualDataLength(s, int32_t(bytes.size())), 0);
        EXPECT_EQ(PushEncoder_Encode(s, 0), 0) << "picture " << k;
        MediaSample_Release(s);
        source->push_back(std::move(pic));
        drain();
    }
    EXPECT_EQ(PushEncoder_Encode(nullptr, 0), 0);
    EXPECT_EQ(PushEncoder_ExitEncoder(), 0);
    drain();
    return stream;
}

TEST(PushFamilySizes, OddSizedPlanarSamplesInEitherChromaLayout) {
    for (const LayoutCase& c : kLayoutCases)
        for (bool stated : {true, false}) {
            if (!stated && c.width > 400) continue;  // the sample length alone: the small size suffices
            SCOPED_TRACE(layout_name(c) + (stated ? ", image size stated" : ", sample length only"));
            std::vector<Picture8> source;
            // 12 pictures: the run's median is that of its P pictures (the first I picture
            // is coded some 8 dB better).
            const std::vector<uint8_t> stream = encode_push_layout(c, stated, 12, &source);
            ASSERT_FALSE(stream.empty());
            expect_every_picture_close(stream, source, c.width, c.height);
        }
}

// ---- the short last GOP -------------------------------------------------------------

std::vector<int> g_requested;
FmePictureSource g_store_source = nullptr;
Frame* recording_source(int32_t n) {
    g_requested.push_back(n);
    return get_pic(picture_range_reader, n);
}

// 15 pictures with N 12, M 3: a GOP of 10 (I B B P ...), then a last GOP of 5 coded
// I13 B11 B12 P14 P15: the pictures after its last anchor are P pictures predicted
// from the picture before them, so the estimator must search that picture, not the
// one M pictures back.
TEST(ShortLastGop, EstimatorSearchesThePictureEachPictureIsPredictedFrom) {
    HostSettings s;
    s.width = 176;
    s.height = 144;
    s.pictures = 15;
    s.N = 12;
    s.M = 3;
    g_requested.clear();
    g_store_source = fme_set_picture_source(recording_source);
    const HostRun run = encode_with_host(s);
    fme_set_picture_source(g_store_source);
    ASSERT_EQ(run.result, 0);
    // The estimator fetches reference then current picture for every I and P picture:
    // pairs (n - distance, n). The last GOP's P pictures are 14 and 15.
    std::vector<std::pair<int, int>> pairs;
    for (size_t k = 0; k + 1 < g_requested.size(); ++k)
        if (g_requested[k + 1] >= 11 && g_requested[k] < g_requested[k + 1]) pairs.push_back({g_requested[k], g_requested[k + 1]});
    for (int n : {14, 15}) {
        const bool found = std::find(pairs.begin(), pairs.end(), std::make_pair(n - 1, n)) != pairs.end();
        EXPECT_TRUE(found) << "no estimation of picture " << n << " against picture " << n - 1;
        const bool wrong = std::find(pairs.begin(), pairs.end(), std::make_pair(n - 3, n)) != pairs.end();
        EXPECT_FALSE(wrong) << "picture " << n << " estimated against picture " << n - 3;
    }
    expect_pictures_match(run.stream, run.source, s.width, s.height, 420, false);
}

// The same with field pictures: fields 2k and 2k + 1 of frame k. The P fields of the
// last GOP's frames 14 and 15 (fields 28 to 31) are estimated against the two fields
// before them (the same parity two fields back, the other parity one field back).
TEST(ShortLastGop, FieldPicturesSearchTheFieldsBeforeThem) {
    HostSettings s;
    s.width = 176;
    s.height = 144;
    s.pictures = 15;
    s.N = 12;
    s.M = 3;
    s.field_pictures = true;
    g_requested.clear();
    g_store_source = fme_set_picture_source(recording_source);
    const HostRun run = encode_with_host(s);
    fme_set_picture_source(g_store_source);
    ASSERT_EQ(run.result, 0);
    for (int n = 28; n <= 31; ++n) {
        bool found = false;
        for (size_t k = 0; k + 2 < g_requested.size(); ++k)
            found = found || (g_requested[k] == n - 2 && g_requested[k + 1] == n - 1 && g_requested[k + 2] == n);
        EXPECT_TRUE(found) << "field " << n << " is not estimated against fields " << n - 2 << " and " << n - 1;
    }
    expect_pictures_match(run.stream, run.source, s.width, s.height, 420, true);
}

}  // namespace
