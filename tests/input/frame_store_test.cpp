// Frame store and picture readers: range fill, slides, reloads, failures, weaving of
// separately delivered fields, field-order bookkeeping and the bottom fill.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "config/encoder_context.h"
#include "records/sequence_records.h"
#include "records/internals.h"
#include "foundation/frame.h"
#include "foundation/memory.h"
#include "input/filters.h"
#include "input/frame_store.h"

namespace {

// A run's records without the session machinery: context, internals and sequence.
struct Harness {
    EncoderContext ctx{};
    qveInternals internals{};
    MPEG2Sequence seq{};
    SequenceHeaderParams sh{};
    SequenceExtensionParams se{};
    PictureCodingExtensionParams pce{};
    std::vector<int32_t> requests;
    std::function<int32_t(int32_t, int16_t**, int16_t**, int16_t**)> deliver;

    static Harness* current;

    Harness(int32_t width, int32_t height, int32_t vertical_size = -1) {
        current = this;
        ctx.size = sizeof(EncoderContext);
        ctx.internals = &internals;
        ctx.sequence = &seq;
        seq.sequence_header = &sh;
        seq.sequence_extension = &se;
        seq.picture_coding_extension = &pce;
        se.chroma_format = 1;
        pce.picture_structure = 3;
        pce.top_field_first = 1;
        ctx.first_picture = 1;
        set_geometry(width, height);
        sh.vertical_size = vertical_size < 0 ? height : vertical_size;
        ctx.getVideo = &Harness::callback;
        deliver = [](int32_t n, int16_t** y, int16_t** u, int16_t** v) { return fill(n, *y, *u, *v); };
    }
    ~Harness() { current = nullptr; }

    void set_geometry(int32_t width, int32_t height) {
        const int32_t h = (height + 15) / 16 * 16, w = (width + 15) / 16 * 16;
        const int32_t c420 = (h / 2 + 7) / 8 * 8, c422 = h, cw = (w / 2 + 7) / 8 * 8;
        const int32_t e[6][4] = {{h / 2, w / 2, c420 / 2, cw / 2}, {h / 2, w / 2, c422 / 2, cw / 2},
                                 {h / 2, w / 2, c422 / 2, cw / 2}, {h, w, c420, cw},
                                 {h, w, c422, cw},                 {h, w, c422, cw}};
        std::memcpy(internals.geometry, e, sizeof e);
        internals.input_geometry_index = 3;
        internals.coding_geometry_index = 3;
    }
    const int32_t* g(int code) const { return internals.geometry[code]; }

    // Every sample of picture n holds n (luma) and n + 100 / n + 200 (chroma), modulo 256.
    static int32_t fill(int32_t n, int16_t* y, int16_t* u, int16_t* v) {
        const Harness* h = current;
        const int32_t* gi = h->g(h->internals.input_geometry_index);
        for (int32_t i = 0; i < gi[0] * gi[1]; ++i) y[i] = static_cast<int16_t>(n & 0xFF);
        for (int32_t i = 0; i < gi[2] * gi[3]; ++i) {
            u[i] = static_cast<int16_t>((n + 100) & 0xFF);
            v[i] = static_cast<int16_t>((n + 200) & 0xFF);
        }
        return 0;
    }
    static int32_t callback(EncoderContext*, int32_t n, int16_t** y, int16_t** u, int16_t** v) {
        current->requests.push_back(n);
        return current->deliver(n, y, u, v);
    }
};
Harness* Harness::current = nullptr;

int16_t luma0(const Frame* f) { return f ? f->y[0] : -1; }

TEST(FrameStore, RangeSizeByModeAndStructure) {
    Harness h(32, 32);
    struct Case {
        int32_t M, mode, structure, range, inputs, first;
    } cases[] = {
        // Field pictures count fields: the run's first frame (1) holds fields 2 and 3, whether
        // the fields are delivered apart (mode 1) or as frames (mode 2, GOP-by-GOP runs).
        {3, 0, 0, 4, 2, 1}, {3, 0, 2, 4, 1, 1}, {3, 1, 0, 4, 2, 1}, {3, 1, 2, 8, 1, 2}, {2, 2, 1, 6, 1, 2},
        {2, 2, 0, 3, 2, 1}, {0, 0, 0, 1, 2, 1},
    };
    for (const Case& c : cases) {
        PictureRangeReader r(c.M, 3, 3, c.mode, c.structure, &h.seq, &h.ctx);
        EXPECT_EQ(r.range_size, c.range) << c.M << " " << c.mode << " " << c.structure;
        EXPECT_EQ(r.inputs_per_picture, c.inputs);
        EXPECT_EQ(r.frames, nullptr);
        EXPECT_EQ(r.first_picture, c.first);
    }
    h.ctx.first_picture = 0;
    PictureRangeReader zero(3, 3, 3, 0, 0, &h.seq, &h.ctx);
    EXPECT_EQ(zero.first_picture, 1);
    h.ctx.first_picture = 10;
    PictureRangeReader ten(3, 3, 3, 0, 0, &h.seq, &h.ctx);
    EXPECT_EQ(ten.first_picture, 10);
}

TEST(FrameStore, FillSlideAndHeldPictures) {
    Harness h(32, 32);
    PictureRangeReader r(3, 3, 3, 0, 0, &h.seq, &h.ctx);
    ASSERT_EQ(r.read_picture_range(), 0);
    EXPECT_EQ(h.requests, (std::vector<int32_t>{1, 2, 3, 4}));
    EXPECT_EQ(r.first_picture, 1);
    EXPECT_EQ(r.last_picture, 4);
    Frame* p4 = r.get_pic(4);
    Frame* p2 = r.get_pic(2);
    EXPECT_EQ(luma0(p4), 4);
    EXPECT_EQ(luma0(p2), 2);
    EXPECT_EQ(r.get_pic(4), p4);  // held: same record, no read
    EXPECT_EQ(h.requests.size(), 4u);

    Frame* p7 = r.get_pic(7);  // slide by 3: 4 moves to slot 0, 5..7 read
    EXPECT_EQ(h.requests, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(r.frames[0], p4);
    EXPECT_EQ(r.frames[3], p7);
    EXPECT_EQ(luma0(p4), 4);
    EXPECT_EQ(luma0(r.get_pic(5)), 5);
    EXPECT_EQ(luma0(p7), 7);
    EXPECT_EQ(p7->u[0], 107);
    EXPECT_EQ(p7->v[0], 207);
    EXPECT_EQ(r.first_picture, 4);
    EXPECT_EQ(r.last_picture, 7);
}

TEST(FrameStore, BadNumbersThrowAndReloads) {
    Harness h(32, 32);
    PictureRangeReader r(3, 3, 3, 0, 0, &h.seq, &h.ctx);
    ASSERT_EQ(r.read_picture_range(), 0);
    EXPECT_THROW(
        {
            try {
                r.get_pic(0);
            } catch (qora_return_values v) {
                EXPECT_EQ(v, QORA_PARAMETERS_INVALID);
                throw;
            }
        },
        qora_return_values);
    ASSERT_NE(r.get_pic(8), nullptr);  // 5..8 held
    EXPECT_THROW(
        {
            try {
                r.get_pic(2);
            } catch (qora_return_values v) {
                EXPECT_EQ(v, QORA_READ_ERROR);
                throw;
            }
        },
        qora_return_values);
    ASSERT_NE(r.get_pic(12), nullptr);  // 9..12 held
    h.requests.clear();
    Frame* p6 = r.get_pic(6);
    EXPECT_EQ(h.requests, (std::vector<int32_t>{3, 4, 5, 6}));
    EXPECT_EQ(luma0(p6), 6);
    EXPECT_EQ(r.first_picture, 3);
    h.requests.clear();
    EXPECT_EQ(luma0(r.get_pic(20)), 20);
    EXPECT_EQ(h.requests, (std::vector<int32_t>{17, 18, 19, 20}));
}

TEST(FrameStore, CallbackFailureDuringSlideEndsRangeWithoutThrow) {
    Harness h(32, 32);
    PictureRangeReader r(3, 3, 3, 0, 0, &h.seq, &h.ctx);
    ASSERT_EQ(r.read_picture_range(), 0);
    h.deliver = [](int32_t n, int16_t** y, int16_t** u, int16_t** v) {
        return n == 6 ? 7 : Harness::fill(n, *y, *u, *v);
    };
    EXPECT_EQ(r.get_pic(7), nullptr);
    EXPECT_EQ(r.first_picture, 4);
    EXPECT_EQ(r.last_picture, 5);
    EXPECT_EQ(luma0(r.get_pic(4)), 4);
    EXPECT_EQ(luma0(r.get_pic(5)), 5);
}

TEST(FrameStore, FillFailureReturnsReaderResult) {
    Harness h(32, 32);
    PictureRangeReader r(3, 3, 3, 0, 0, &h.seq, &h.ctx);
    h.deliver = [](int32_t n, int16_t** y, int16_t** u, int16_t** v) {
        return n == 3 ? 9 : Harness::fill(n, *y, *u, *v);
    };
    EXPECT_EQ(r.read_picture_range(), 9);
    EXPECT_EQ(h.requests, (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(r.last_picture, 4);  // as specified: whatever the result
}

// Allocation callback that fails from the n-th request on.
int g_alloc_budget = 0;
void* failing_alloc(void* context, uint32_t size, int32_t flags) {
    if (g_alloc_budget-- <= 0) return nullptr;
    return default_alloc(context, size, flags);
}

TEST(FrameStore, AllocationFailureEndsTheFillWithMemoryError) {
    Harness h(32, 32);
    // Every point of failure during the fill of three slots (two arrays, then 4 blocks each).
    for (int budget = 0; budget < 14; ++budget) {
        PictureRangeReader r(2, 3, 3, 0, 0, &h.seq, &h.ctx);
        g_alloc_budget = budget;
        MemoryAllocCallback previous = set_alloc_callback(failing_alloc);
        const int32_t result = r.read_picture_range();
        set_alloc_callback(previous);
        if (budget < 2 + 3 * 5) {
            EXPECT_EQ(result, QORA_MEMORY_ERROR) << budget;
            EXPECT_EQ(r.frames, nullptr);
            EXPECT_EQ(r.get_pic(1), nullptr);  // nothing to serve, no crash
        }
    }  // the destructor releases what was allocated (checked under ASan)
}

TEST(FrameStore, MissingCallbackOrReadCallbackFails) {
    for (int variant = 0; variant < 2; ++variant) {
        Harness h(32, 32);
        if (variant == 0)
            h.ctx.getVideo = nullptr;
        else
            h.ctx.readBitstream = [](Bitstream*, void*, int32_t, int32_t) -> int32_t { return 0; };
        PictureRangeReader r(3, 3, 3, 0, 0, &h.seq, &h.ctx);
        EXPECT_EQ(r.read_picture_range(), -1) << variant;
        EXPECT_TRUE(h.requests.empty());
    }
}

// Planes the host hands over stay the host's: the store copies them into its own planes
// (it pads and reads whole macroblocks there) and never writes into them.
TEST(FrameStore, HostPlanesAreCopiedIntoTheStore) {
    Harness h(32, 32);
    static std::vector<int16_t> host_y, host_u, host_v;
    host_y.assign(32 * 32, 77);
    host_u.assign(16 * 16, 1);
    host_v.assign(16 * 16, 2);
    h.deliver = [](int32_t, int16_t** y, int16_t** u, int16_t** v) {
        *y = host_y.data();
        *u = host_u.data();
        *v = host_v.data();
        return 0;
    };
    {
        PictureRangeReader r(2, 3, 3, 0, 0, &h.seq, &h.ctx);
        ASSERT_EQ(r.read_picture_range(), 0);
        EXPECT_NE(r.plane_owners, nullptr);
        const Frame* f = r.get_pic(2);
        EXPECT_NE(f->y, host_y.data());
        EXPECT_EQ(f->y[0], 77);
        EXPECT_EQ(f->y[32 * 32 - 1], 77);
        EXPECT_EQ(f->u[16 * 16 - 1], 1);
        EXPECT_EQ(f->v[0], 2);
        EXPECT_NE(r.get_pic(5), nullptr);  // slides keep working with host planes
    }  // destruction releases the store's planes only (checked under ASan)
    EXPECT_EQ(host_y[0], 77);
}

// Mode 1 with frame pictures: two delivered fields are woven into one stored frame.
struct WeaveCase {
    int32_t tff;
};
class WeaveTest : public ::testing::TestWithParam<WeaveCase> {};

TEST_P(WeaveTest, TopFieldGoesToEvenLinesAndSlidesReadTheRightPair) {
    Harness h(32, 32);
    h.pce.top_field_first = GetParam().tff;
    // Input picture i is a field whose luma is i x 2 (so even/odd parities are visible).
    h.deliver = [](int32_t n, int16_t** y, int16_t** u, int16_t** v) {
        return Harness::fill(2 * n, *y, *u, *v);
    };
    PictureRangeReader r(1, 3, 3, 1, 0, &h.seq, &h.ctx);
    ASSERT_EQ(r.range_size, 2);
    ASSERT_EQ(r.read_picture_range(), 0);
    EXPECT_EQ(h.requests, (std::vector<int32_t>{1, 2, 3, 4}));
    // Stored picture p is woven from inputs 2p - 1 (first in time) and 2p.
    auto check = [&](int32_t p) {
        Frame* f = r.get_pic(p);
        ASSERT_NE(f, nullptr);
        const int32_t first = 2 * (2 * p - 1), second = 2 * (2 * p);
        const int32_t top = GetParam().tff ? first : second;
        const int32_t bottom = GetParam().tff ? second : first;
        EXPECT_EQ(f->y[0], top) << p;
        EXPECT_EQ(f->y[32], bottom) << p;
        EXPECT_EQ(f->y[32 * 31], bottom) << p;
        EXPECT_EQ(f->u[0], (top + 100) & 0xFF) << p;
        EXPECT_EQ(f->u[16], (bottom + 100) & 0xFF) << p;
    };
    check(1);
    check(2);
    h.requests.clear();
    check(3);  // slide by one
    EXPECT_EQ(h.requests, (std::vector<int32_t>{5, 6}));
    h.requests.clear();
    check(9);  // reload
    EXPECT_EQ(h.requests, (std::vector<int32_t>{15, 16, 17, 18}));
}
INSTANTIATE_TEST_SUITE_P(FieldOrder, WeaveTest, ::testing::Values(WeaveCase{1}, WeaveCase{0}));

TEST(FrameStore, FieldPicturesAlternateStructureAndRestoreIt) {
    Harness h(32, 32);
    h.pce.top_field_first = 1;
    std::vector<int32_t> seen;
    static std::vector<int32_t>* seen_ptr;
    seen_ptr = &seen;
    h.deliver = [](int32_t n, int16_t** y, int16_t** u, int16_t** v) {
        seen_ptr->push_back(Harness::current->pce.picture_structure);
        return Harness::fill(n, *y, *u, *v);
    };
    PictureRangeReader r(1, 3, 3, 1, 2, &h.seq, &h.ctx);  // field pictures: 4 slots of one field
    ASSERT_EQ(r.range_size, 4);
    ASSERT_EQ(r.read_picture_range(), 0);
    EXPECT_EQ(seen, (std::vector<int32_t>{1, 1, 1, 1}));  // the fill sets each slot from tff
    EXPECT_EQ(r.first_picture, 2);  // fields 2..5: the two fields of frames 1 and 2
    EXPECT_EQ(r.last_picture, 5);
    seen.clear();
    h.pce.picture_structure = 1;
    Frame* f = r.get_pic(7);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(seen, (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(h.pce.picture_structure, 1);  // restored after success
    // One field read: only the first half of the stored lines is written.
    EXPECT_EQ(f->y[0], 7);
    EXPECT_EQ(f->y[15 * 32], 7);
}

// Fields of 4:2:2 input for a 4:2:0 sequence: each field's chroma is filtered at its own phase
// (top field descriptor 1, bottom field descriptor 0) and the fields are woven top first.
TEST(PictureReaders, Fields422WovenInto420WithFieldPhases) {
    for (int32_t tff : {1, 0}) {
        Harness h(32, 32);
        h.internals.input_geometry_index = 4;
        h.pce.top_field_first = tff;
        static int32_t s_tff;
        s_tff = tff;
        // Input 1 is the first field in time. Top-field chroma line l = 10 l, bottom 200 - 9 l.
        h.deliver = [](int32_t n, int16_t** y, int16_t** u, int16_t** v) {
            const bool top = (n == 1) == (s_tff == 1);
            for (int i = 0; i < 32 * 32; ++i) (*y)[i] = top ? 50 : 150;
            for (int l = 0; l < 16; ++l)
                for (int x = 0; x < 16; ++x) {
                    (*u)[l * 16 + x] = int16_t(top ? 10 * l : 200 - 9 * l);
                    (*v)[l * 16 + x] = 128;
                }
            return 0;
        };
        Frame* out = falloc(32, 32, 16, 16);
        out->format = 3;
        ASSERT_EQ(fetch_and_convert_picture(1, 2, 4, 3, out, &h.ctx), 0);
        std::vector<int16_t> top(16 * 16), bottom(16 * 16);
        for (int l = 0; l < 16; ++l)
            for (int x = 0; x < 16; ++x) top[l * 16 + x] = int16_t(10 * l), bottom[l * 16 + x] = int16_t(200 - 9 * l);
        std::vector<int16_t> ft(16 * 16), fb(16 * 16);
        filter_vertical(ft.data(), top.data(), 16, 16, filter_descriptors[1], 1);
        filter_vertical(fb.data(), bottom.data(), 16, 16, filter_descriptors[0], 1);
        EXPECT_EQ(out->y[0], 50) << tff;
        EXPECT_EQ(out->y[32], 150) << tff;
        for (int r = 0; r < 16; ++r) {
            const std::vector<int16_t>& f = r % 2 == 0 ? ft : fb;
            EXPECT_EQ(out->u[r * 16 + 3], f[(r / 2) * 2 * 16 + 3]) << tff << " line " << r;
            EXPECT_EQ(out->v[r * 16], 128);
        }
        frame_free(&out);
    }
}

TEST(PictureReaders, PulldownFieldOrderBookkeeping) {
    Harness h(32, 32);
    h.ctx.pulldown = 2;
    Frame* f = falloc(32, 32, 16, 16);
    f->format = 3;
    const int32_t rff[] = {1, 0, 1, 0};
    const int32_t expected[] = {0, 1, 1, 0};
    for (int i = 0; i < 4; ++i) {
        h.ctx.picture_repeat_first_field = rff[i];
        ASSERT_EQ(call_get_video(&h.ctx, i + 1, f), 0);
        EXPECT_EQ(f->repeat_first_field, rff[i]);
        EXPECT_EQ(f->top_field_first, expected[i]) << i;
    }
    // Outside pulldown mode 2 the field-order flag keeps what it held.
    h.ctx.pulldown = 1;
    f->top_field_first = 42;
    ASSERT_EQ(call_get_video(&h.ctx, 5, f), 0);
    EXPECT_EQ(f->top_field_first, 42);
    frame_free(&f);
}

struct BottomFillCase {
    int32_t code;
    int32_t first_chroma_line;
    int32_t mode;  // store mode: 0 progressive reader, 2 interlaced-frame reader
};
class BottomFillTest : public ::testing::TestWithParam<BottomFillCase> {};

TEST_P(BottomFillTest, LinesBelowVerticalSizeAreBlackAndNeutral) {
    const BottomFillCase c = GetParam();
    Harness h(720, 570, 570);
    h.internals.input_geometry_index = c.code;
    h.internals.coding_geometry_index = c.code;
    if (c.code == 4) h.se.chroma_format = 2;
    const int32_t* g = h.g(c.code);
    ASSERT_EQ(g[0], 576);
    PictureRangeReader r(0, c.code, c.code, c.mode, 0, &h.seq, &h.ctx);
    ASSERT_EQ(r.read_picture_range(), 0);
    Frame* f = r.get_pic(1);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->y[569 * 720 + 5], 1);
    for (int32_t line = 570; line < 576; ++line) EXPECT_EQ(f->y[line * 720 + 719], 0) << line;
    EXPECT_EQ(f->u[(c.first_chroma_line - 1) * g[3]], 101);
    for (int32_t line = c.first_chroma_line; line < g[2]; ++line) {
        EXPECT_EQ(f->u[line * g[3] + 3], 128) << line;
        EXPECT_EQ(f->v[line * g[3] + g[3] - 1], 128) << line;
    }
}
INSTANTIATE_TEST_SUITE_P(Layouts, BottomFillTest,
                         ::testing::Values(BottomFillCase{3, 285, 0}, BottomFillCase{4, 570, 0}, BottomFillCase{3, 285, 2},
                                           BottomFillCase{4, 570, 2}));

TEST(PictureReaders, ProgressiveConversionOf422InputFiltersChroma) {
    Harness h(32, 32);
    h.internals.input_geometry_index = 4;  // host delivers 4:2:2, the store keeps 4:2:0
    h.deliver = [](int32_t, int16_t** y, int16_t** u, int16_t** v) {
        for (int i = 0; i < 32 * 32; ++i) (*y)[i] = static_cast<int16_t>(i % 251);
        for (int line = 0; line < 32; ++line)
            for (int x = 0; x < 16; ++x) {
                (*u)[line * 16 + x] = static_cast<int16_t>(line % 2 ? 255 : 0);
                (*v)[line * 16 + x] = 128;
            }
        return 0;
    };
    Frame* f = falloc(32, 32, 16, 16);
    f->format = 3;
    ASSERT_EQ(get_progressive_picture_420(1, 4, 3, f, &h.ctx), 0);
    EXPECT_EQ(f->y[1000], 1000 % 251);
    EXPECT_EQ(f->u[0], 111);
    EXPECT_EQ(f->u[5 * 16 + 7], 127);
    EXPECT_EQ(f->u[15 * 16], 143);
    EXPECT_EQ(f->v[8 * 16], 128);
    frame_free(&f);
}

}  // namespace
