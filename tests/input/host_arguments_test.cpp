// Exported conversion entry points given null pointers or sizes no picture can have: each
// returns without touching memory (or with its documented status) instead of crashing.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "pelorix/convert.h"

namespace {

// Calls exported converters, resizers, filters and small helpers with bad arguments, then checks
// the statuses some of them must give and that host memory keeps its fill. Buffers marks its
// planes with this value, the calls run, and a scan finds any sample that changed. The first test
// walks a table of converters sharing one signature, the second covers dispatchers, resize,
// trailer and filters, and the third the output and line helpers. A crash would end the run, so a
// plain return is itself part of the check.
constexpr int16_t kMark = -4321;

// The source has 64 * 64 * 4 = 16384 bytes and each output plane 4096 samples, chroma included.
// The 16 by 16 calls have ample room, so a changed sample means that a call wrote when it had to
// refuse, not that a buffer was tight.
struct Buffers {
    std::vector<uint8_t> src = std::vector<uint8_t>(64 * 64 * 4, 99);
    std::vector<int16_t> y = std::vector<int16_t>(64 * 64, kMark);
    std::vector<int16_t> u = std::vector<int16_t>(64 * 64, kMark);
    std::vector<int16_t> v = std::vector<int16_t>(64 * 64, kMark);
    bool untouched() const {
        auto same = [](const std::vector<int16_t>& p) {
            return std::all_of(p.begin(), p.end(), [](int16_t s) { return s == kMark; });
        };
        return same(y) && same(u) && same(v);
    }
};

struct Named {
    const char* name;
    PelorixYuvConverter conv;
};
// Makes both the trace text and the function pointer from one token, so a label can't drift from
// the function it names. An entry must have the PelorixYuvConverter signature.
#define MEMBER(n) {#n, n}
const Named kConverters[] = {
    MEMBER(convertRGB24ToYUV420SE),           MEMBER(convertRGB15ToYUV420SE),
    MEMBER(convertRGB24ToYUV420SE_dontflip),  MEMBER(convertRGB32ToYUV420SE_dontflip),
    MEMBER(convertRGB32ToYUV420SE),           MEMBER(convertRGB24ToYUV420SE_interlaced),
    MEMBER(convertRGB32ToYUV420SE_interlaced), MEMBER(convertRGB24ToYUV422SE),
    MEMBER(convertRGB32ToYUV422SE),           MEMBER(convertRGB24ToYUV420SE_MMX),
    MEMBER(convertRGB32ToYUV420SE_MMX),       MEMBER(convertRGB24ToYUV420SE_MMX_interlaced),
    MEMBER(convertYUY2ToYUV420SE),            MEMBER(convertYUY2ToYUV420SE_Optimized),
    MEMBER(convertYUY2ToYUV420SE_BW),         MEMBER(convertYUY2ToYUV420SE_interlaced),
    MEMBER(convertYUY2ToYUV422SE),            MEMBER(convertUYVYToYUV420SE),
    MEMBER(convertUYVYToYUV422SE),            MEMBER(convertYUY2ToYUV420SE_MMX),
    MEMBER(convertYUY2ToYUV420SE_nofilter_MMX), MEMBER(convertUYVYToYUV420SE_MMX),
    MEMBER(convertUYVYToYUV420SE_nofilter_MMX), MEMBER(convertUYVYToYUV420SE_SSE2),
    MEMBER(convertUYVYToYUV422SE_SSE2),       MEMBER(convertI420ToYUV420SE),
    MEMBER(convertIYUVToYUV420SE),            MEMBER(convertYV12ToYUV420SE),
    MEMBER(convertI420ToYUV420SE_MMX),        MEMBER(convertIYUVToYUV420SE_MMX),
    MEMBER(convertI420ToYUV420SE_SSE),        MEMBER(convertIYUVToYUV420SE_SSE),
    MEMBER(convertI420ToYUV420SE_SSE2),       MEMBER(convertIYUVToYUV420SE_SSE2),
    MEMBER(convertYV12ToYUV420SE_MMX),        MEMBER(convertYV12ToYUV420SE_SSE),
    MEMBER(convertYV12ToYUV420SE_SSE2),       MEMBER(convertYVU9ToYUV420SE),
    MEMBER(convertI420ToYUV422SE),            MEMBER(convertI420ToYUV422SE_MMX),
};
#undef MEMBER

TEST(HostArguments, ConvertersIgnoreNullPointersAndEmptySizes) {
    // All rows but the last break a single argument, so a failure points to one check. The last
    // has both sizes at INT32_MIN, whose negation doesn't fit in int32_t, so code that flips a
    // negative height before testing it would overflow.
    struct Call {
        const char* what;
        int32_t w, h;
        bool null_src, null_y, null_u, null_v;
    } calls[] = {
        {"null source", 16, 16, true, false, false, false},
        {"null Y", 16, 16, false, true, false, false},
        {"null U", 16, 16, false, false, true, false},
        {"null V", 16, 16, false, false, false, true},
        {"width 0", 0, 16, false, false, false, false},
        {"height 0", 16, 0, false, false, false, false},
        {"negative width", -16, 16, false, false, false, false},
        {"negative height", 16, -16, false, false, false, false},
        {"both most negative", INT32_MIN, INT32_MIN, false, false, false, false},
    };
    // Extras cover every field selector, matrix index and pitch meaning, including absurd ones.
    const int32_t extras[][2] = {{0, 0}, {1, 1}, {-1, -1}, {7, 99}};
    // Every converter meets every row with every pair of extras: 40 converters, 9 rows and 4 pairs
    // make 1440 calls.
    for (const Named& n : kConverters) {
        for (const Call& c : calls) {
            for (const auto& e : extras) {
                SCOPED_TRACE(std::string(n.name) + ": " + c.what);
                // Built anew for each call, so a write by one converter can't show up as a failure
                // of the next.
                Buffers b;
                n.conv(c.w, c.h, c.null_src ? nullptr : b.src.data(), c.null_y ? nullptr : b.y.data(),
                       c.null_u ? nullptr : b.u.data(), c.null_v ? nullptr : b.v.data(), e[0], e[1]);
                // Luma-only members may write Y with null chroma planes; nothing else may be written.
                if (c.null_u || c.null_v) {
                    // The plane that was passed as null is scanned as well, but the telling check
                    // is on the other one: with a null U, V must keep its marks while Y goes
                    // unchecked.
                    EXPECT_TRUE(std::all_of(b.u.begin(), b.u.end(), [](int16_t s) { return s == kMark; }));
                    EXPECT_TRUE(std::all_of(b.v.begin(), b.v.end(), [](int16_t s) { return s == kMark; }));
                } else {
                    EXPECT_TRUE(b.untouched());
                }
            }
        }
    }
}

TEST(HostArguments, DispatchersResizeAndFiltersRefuseMissingPlanes) {
    Buffers b;
    int16_t* planes[3] = {b.y.data(), b.u.data(), b.v.data()};
    // Only the middle plane is absent, so a test of the first pointer alone would let this set
    // through.
    int16_t* partial[3] = {b.y.data(), nullptr, b.v.data()};
    const PelorixGuid yuv420se = PELORIX_SUBTYPE_YUV420SE_INIT;
    const PelorixGuid rgb24 = PELORIX_SUBTYPE_RGB24_INIT;
    struct Case {
        const char* what;
        int32_t width, height;
        const uint8_t* src;
        int16_t *y, *u, *v;
    } cases[] = {
        {"null source", 16, 16, nullptr, b.y.data(), b.u.data(), b.v.data()},
        {"null planes", 16, 16, b.src.data(), nullptr, nullptr, nullptr},
        {"negative size", -16, -16, b.src.data(), b.y.data(), b.u.data(), b.v.data()},
        {"most negative width", INT32_MIN, 16, b.src.data(), b.y.data(), b.u.data(), b.v.data()},
    };
    // One Buffers serves all cases, since none may write to it. A write in an early case also
    // fails the later ones, so start from the first failure.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case takes two GUIDs through one dispatcher and two format choices through the
        // other, so a check that sits in a single branch isn't enough to pass.
        qoraConvertToYUV(yuv420se, 0, c.width, c.height, c.src, c.y, c.u, c.v);
        qoraConvertToYUV(rgb24, 1, c.width, c.height, c.src, c.y, c.u, c.v);
        qoraConvertToYUV2(PELORIX_FOURCC('Y', 'U', 'Y', '2'), 16, 0, c.width, c.height, c.src, c.y, c.u, c.v);
        qoraConvertToYUV2(0, 24, 0, c.width, c.height, c.src, c.y, c.u, c.v);
        EXPECT_TRUE(b.untouched());
    }
    // A plane here has 4096 samples while 720 by 576 needs 414720, so these sizes have to be
    // refused before any row is copied. The resize calls need only a nonzero status; the trailer
    // read must give exactly 1.
    EXPECT_NE(qoraResizeYUV(720, 576, 352, 288, nullptr, planes, 0), 0);
    EXPECT_NE(qoraResizeYUV(720, 576, 352, 288, planes, partial, 0), 0);
    EXPECT_NE(qoraResizeYUV(-720, 576, 352, 288, planes, planes, 0), 0);
    EXPECT_NE(qoraResizeYUV(32, 32, 0, -8, planes, planes, 0), 0);
    EXPECT_EQ(qoraReadTrailer(nullptr, 352, 288, b.y.data(), b.u.data(), b.v.data()), 1);
    // No status is looked at for the filters, so the scan after the last of them is what shows
    // that the planes were left alone.
    qoraMedianFilter3(nullptr, 64, 64);
    qoraMedianFilter3(b.y.data(), -64, 64);
    qoraPreFilterYUV(-8, 8, planes, planes);
    qoraPreFilterYUV(8, 8, nullptr, planes);
    qoraPreFilterYUV2(8, 8, nullptr);
    qoraPreFilterYUV2(-8, 8, planes);
    EXPECT_TRUE(b.untouched());
}

TEST(HostArguments, OutputAndLineHelpersRefuseMissingBuffers) {
    std::vector<uint8_t> y8(64 * 64, 1), u8(64 * 64, 2), v8(64 * 64, 3);
    std::vector<int16_t> y16(64 * 64, 16), u16(64 * 64, 128), v16(64 * 64, 128);
    std::vector<uint8_t> out(64 * 64 * 4, 0xAB);
    const auto out_untouched = [&] { return std::all_of(out.begin(), out.end(), [](uint8_t c) { return c == 0xAB; }); };
    const int32_t sizes[][2] = {{0, 16}, {16, 0}, {-16, 16}, {16, -16}, {INT32_MIN, 16}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(std::to_string(s[0]) + "x" + std::to_string(s[1]));
        convertYUV420SEToRGB24(s[0], s[1], y16.data(), u16.data(), v16.data(), out.data());
        convertYUV420ToRGB24flip(s[0], s[1], y8.data(), u8.data(), v8.data(), out.data());
        convertYUV422ToRGB24flip(s[0], s[1], y8.data(), u8.data(), v8.data(), out.data());
        // The two extra sizes stay at 16 so that only the picture size is wrong. The
        // convertYUV422toRGB32 call further down does the reverse, with a good picture size and
        // INT32_MIN as the third argument.
        convertYUV420toRGB32(s[0], s[1], 16, 16, y8.data(), u8.data(), v8.data(), out.data());
        convertYUV422toBGR32(s[0], s[1], 16, 16, y8.data(), u8.data(), v8.data(), out.data());
        EXPECT_TRUE(out_untouched());
    }
    convertYUV420SEToRGB24(16, 16, nullptr, u16.data(), v16.data(), out.data());
    // With no output buffer there is nothing to scan, so this call shows only that the function
    // returns.
    convertYUV420SEToRGB24(16, 16, y16.data(), u16.data(), v16.data(), nullptr);
    convertYUV420toRGB32(16, 16, 16, 16, y8.data(), nullptr, v8.data(), out.data());
    convertYUV420toBGR32(16, 16, 16, 16, y8.data(), u8.data(), v8.data(), nullptr);
    convertYUV422toRGB32(16, 16, INT32_MIN, 16, y8.data(), u8.data(), v8.data(), out.data());
    EXPECT_TRUE(out_untouched());

    EXPECT_EQ(ConvertInterlacedFieldToFrame(nullptr, y8.data(), 16, 16, 0), 1);
    EXPECT_EQ(ConvertInterlacedFieldToFrame(out.data(), nullptr, 16, 16, 1), 1);
    EXPECT_EQ(ConvertInterlacedFieldToFrame(out.data(), y8.data(), -16, 16, 0), 1);
    EXPECT_EQ(ConvertInterlacedFrameToField(y8.data(), nullptr, 16, 16, 0, 0), 1);
    EXPECT_EQ(ConvertInterlacedFrameToField(nullptr, out.data(), 16, 16, 1, 1), 1);
    EXPECT_EQ(ConvertInterlacedFrameToField(y8.data(), out.data(), 16, -16, 0, 0), 1);
    EXPECT_EQ(ConvertInterlacedFrameToField16(nullptr, y16.data(), 16, 16, 0, 0), 1);
    EXPECT_TRUE(out_untouched());

    // y16 starts at 16 and y8 holds 1, so a widening that went ahead would leave 1 in y16[0]. The
    // negative count matters because it would become a huge length if converted to an unsigned
    // type.
    widen8to16(nullptr, y8.data(), 16);
    widen8to16(y16.data(), nullptr, 16);
    widen8to16(y16.data(), y8.data(), -16);
    EXPECT_EQ(y16[0], 16);
    EXPECT_EQ(narrow16to8(out.data(), y16.data(), -5), 0);
    EXPECT_EQ(narrow16to8(out.data(), nullptr, 5), 0);
    EXPECT_TRUE(out_untouched());

    SmpteTimecode t{{1, 2, 3, 4, 5}};
    // A refused copy gives 0, like narrow16to8 and unlike the field helpers, which give 1. The two
    // conventions must not be mixed up when a helper changes.
    EXPECT_EQ(SmpteTimecodeCopy(nullptr, &t), 0);
    EXPECT_EQ(SmpteTimecodeCopy(&t, nullptr), 0);
    EXPECT_EQ(t.words[2], 3);
    EXPECT_EQ(qve_GetVideoImage(nullptr, 0, nullptr, nullptr, nullptr), 1);
}

}  // namespace
