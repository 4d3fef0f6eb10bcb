// Reference picture slots: the ring of reconstruction frames never hands out a
// frame that still holds a reference, and frame/field conversions are exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "records/internals.h"
#include "encoder/pipeline.h"
#include "foundation/frame.h"
#include "foundation/memory.h"

namespace {

struct Slots {
    qveInternals in{};
    Slots(int32_t height, int32_t width, int32_t chroma_height, int32_t chroma_width, int32_t ring) {
        std::memset(&in, 0, sizeof in);
        reset_internals(&in);
        in.coding_geometry_index = kGeometry420;
        in.geometry[kGeometry420][0] = height;
        in.geometry[kGeometry420][1] = width;
        in.geometry[kGeometry420][2] = chroma_height;
        in.geometry[kGeometry420][3] = chroma_width;
        if (ring > 0) {
            in.temp_frames = static_cast<Frame**>(checked_calloc(sizeof(Frame*) * size_t(ring), "tempframe"));
            for (int32_t i = 0; i < ring; ++i) in.temp_frames[i] = falloc(width, height, chroma_width, chroma_height);
            in.temp_frame_count = ring;
        }
    }
    ~Slots() { qve_delete_buffers(&in, nullptr, 0); }
};

void fill(Frame* f, int32_t w, int32_t h, int32_t cw, int32_t ch, int seed) {
    for (int32_t i = 0; i < w * h; ++i) f->y[i] = int16_t((i * 7 + seed) & 255);
    for (int32_t i = 0; i < cw * ch; ++i) {
        f->u[i] = int16_t((i * 3 + seed) & 255);
        f->v[i] = int16_t((i * 5 + seed) & 255);
    }
}

// Codes `pictures` anchors (I then P) as field pairs through the slots and
// checks that every field reconstruction is a frame no live reference holds.
TEST(ReferenceSlots, FieldCodingNeverReusesALiveReference) {
    for (int32_t M : {1, 2, 3}) {
        Slots s(32, 32, 16, 16, 2 * M);
        for (int picture = 0; picture < 6; ++picture) {
            const int32_t type = picture == 0 ? kPictureI : kPictureP;
            for (int32_t f = 0; f < 2; ++f) {
                const int32_t structure = f == 0 ? kTopField : kBottomField;
                take_reconstruction(&s.in, M);
                ASSERT_NE(s.in.current_recon, nullptr);
                std::set<Frame*> live = {s.in.forward_reference, s.in.forward_reference_bottom, s.in.newest_anchor,
                                         s.in.newest_anchor_bottom};
                if (f == 0) {
                    split_picture_fields(&s.in);
                    promote_anchor(&s.in, structure);
                    live = {s.in.forward_reference, s.in.forward_reference_bottom, s.in.newest_anchor,
                            s.in.newest_anchor_bottom};
                }
                EXPECT_EQ(live.count(s.in.current_recon), 0u) << "M " << M << " picture " << picture << " field " << f;
                keep_reconstruction(&s.in, type, structure, 1, 0);
            }
            // After the pair: the newest anchor is this picture's two fields, the forward
            // reference the previous picture's, and all four are distinct frames.
            std::set<Frame*> refs = {s.in.newest_anchor, s.in.newest_anchor_bottom};
            if (picture > 0) {
                refs.insert(s.in.forward_reference);
                refs.insert(s.in.forward_reference_bottom);
                EXPECT_EQ(refs.size(), 4u);
            } else {
                EXPECT_EQ(refs.size(), 2u);
            }
        }
        EXPECT_GE(s.in.temp_frame_count, 2 * M);
    }
}

TEST(ReferenceSlots, FrameCodingKeepsTheRingSize) {
    Slots s(32, 32, 16, 16, 6);  // M = 3
    for (int picture = 0; picture < 8; ++picture) {
        const int32_t type = picture % 3 == 0 ? kPictureP : kPictureB;
        take_reconstruction(&s.in, 3);
        combine_pictures(&s.in);
        if (type != kPictureB) promote_anchor(&s.in, kFramePicture);
        EXPECT_NE(s.in.current_recon, s.in.forward_reference);
        EXPECT_NE(s.in.current_recon, s.in.newest_anchor);
        keep_reconstruction(&s.in, type, kFramePicture, 1, 0);
    }
    EXPECT_EQ(s.in.temp_frame_count, 6);
}

// Frame coding hands out only as many ring frames as its references need at once (the two
// anchors and the picture being coded), however long the run: the rest of the ring is never
// written and takes no memory.
TEST(ReferenceSlots, FrameCodingStaysOnThreeRingFrames) {
    for (int32_t M : {1, 2, 3, 4}) {
        Slots s(32, 32, 16, 16, 2 * M);
        std::set<Frame*> used;
        for (int picture = 0; picture < 40; ++picture) {
            const int32_t type = picture % M == 0 ? (picture % 12 == 0 ? kPictureI : kPictureP) : kPictureB;
            take_reconstruction(&s.in, M);
            combine_pictures(&s.in);
            if (type != kPictureB) promote_anchor(&s.in, kFramePicture);
            ASSERT_NE(s.in.current_recon, nullptr);
            EXPECT_NE(s.in.current_recon, s.in.forward_reference);
            EXPECT_NE(s.in.current_recon, s.in.newest_anchor);
            used.insert(s.in.current_recon);
            keep_reconstruction(&s.in, type, kFramePicture, 1, 0);
        }
        EXPECT_LE(used.size(), 3u) << "M " << M;
        // (A ring of two, M 1, grows to the three frames that a P picture needs.)
        EXPECT_EQ(s.in.temp_frame_count, std::max(2 * M, 3));
    }
}

TEST(ReferenceSlots, SplitThenCombineReproducesTheFrame) {
    struct Case {
        int32_t h, w, ch, cw;
    } cases[] = {{32, 48, 16, 24}, {32, 48, 32, 24}};  // 4:2:0 and 4:2:2 chroma
    for (const Case& c : cases) {
        Slots s(c.h, c.w, c.ch, c.cw, 0);
        Frame* original = falloc(c.w, c.h, c.cw, c.ch);
        fill(original, c.w, c.h, c.cw, c.ch, 11);
        Frame* anchor = falloc(c.w, c.h, c.cw, c.ch);
        std::memcpy(anchor->y, original->y, sizeof(int16_t) * size_t(c.w * c.h));
        std::memcpy(anchor->u, original->u, sizeof(int16_t) * size_t(c.cw * c.ch));
        std::memcpy(anchor->v, original->v, sizeof(int16_t) * size_t(c.cw * c.ch));
        s.in.newest_anchor = anchor;
        split_picture_fields(&s.in);
        ASSERT_NE(s.in.newest_anchor_bottom, nullptr);
        EXPECT_EQ(s.in.newest_anchor->y[c.w], original->y[2 * c.w]);       // top field line 1 = frame line 2
        EXPECT_EQ(s.in.newest_anchor_bottom->y[0], original->y[c.w]);      // bottom field line 0 = frame line 1
        combine_pictures(&s.in);
        ASSERT_EQ(s.in.newest_anchor_bottom, nullptr);
        EXPECT_EQ(std::memcmp(s.in.newest_anchor->y, original->y, sizeof(int16_t) * size_t(c.w * c.h)), 0);
        EXPECT_EQ(std::memcmp(s.in.newest_anchor->u, original->u, sizeof(int16_t) * size_t(c.cw * c.ch)), 0)
            << "chroma of " << c.ch << " lines";
        EXPECT_EQ(std::memcmp(s.in.newest_anchor->v, original->v, sizeof(int16_t) * size_t(c.cw * c.ch)), 0);
        frame_free(&original);
    }
}

TEST(ReferenceSlots, NoReconstructionWithoutAnchors) {
    Slots s(32, 32, 16, 16, 0);
    take_reconstruction(&s.in, 0);
    EXPECT_EQ(s.in.current_recon, nullptr);
}

}  // namespace
