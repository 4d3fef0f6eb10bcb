// Reference picture slots: where each reconstruction frame comes from, how the
// newest anchor becomes the forward reference, and the conversions between a
// frame and a pair of field frames when the picture structure changes.
#include <algorithm>
#include <cstring>

#include "records/session_values.h"
#include "records/internals.h"
#include "encoder/pipeline.h"
#include "encoder/pipeline_support.h"
#include "foundation/frame.h"
#include "foundation/memory.h"
#include "pelorix/result.h"

namespace {

struct Geometry {
    int32_t height, width, chroma_height, chroma_width;
};

Geometry coding_geometry(const qveInternals* in) {
    const int32_t* g = in->geometry[in->coding_geometry_index];
    return {g[0], g[1], g[2], g[3]};
}

Frame* new_frame(const qveInternals* in) {
    Geometry g = coding_geometry(in);
    Frame* f = pipeline_services::frame_alloc(g.width, g.height, g.chroma_width, g.chroma_height);
    if (!f) throw QORA_MEMORY_ERROR;
    f->format = in->coding_geometry_index;
    return f;
}

// A frame that a picture slot holds at the moment (a live reference).
bool held_by_slot(const qveInternals* in, const Frame* f) {
    return f == in->current_recon || f == in->forward_reference || f == in->newest_anchor ||
           f == in->forward_reference_bottom || f == in->newest_anchor_bottom;
}

// Copies the lines of one parity of a plane into the upper half of another.
void extract_field(int16_t* dst, const int16_t* src, int32_t width, int32_t field_lines, int32_t parity) {
    for (int32_t r = 0; r < field_lines; ++r)
        std::memcpy(dst + size_t(r) * width, src + size_t(2 * r + parity) * width, size_t(width) * sizeof(int16_t));
}

// Interleaves the upper halves of two field planes into one frame plane.
void interleave_fields(int16_t* dst, const int16_t* top, const int16_t* bottom, int32_t width, int32_t lines) {
    for (int32_t r = 0; r < lines; ++r) {
        const int16_t* src = (r % 2 == 0 ? top : bottom) + size_t(r / 2) * width;
        std::memcpy(dst + size_t(r) * width, src, size_t(width) * sizeof(int16_t));
    }
}

// Splits *frame into a top and a bottom field frame; the frame is let go.
void split(qveInternals* in, Frame** frame, Frame** bottom_slot) {
    Geometry g = coding_geometry(in);
    Frame* top = new_frame(in);
    Frame* bottom = nullptr;
    try {
        bottom = new_frame(in);
    } catch (...) {
        pipeline_services::frame_release(&top);
        throw;
    }
    const Frame* src = *frame;
    // Chroma lines per field follow the chroma format (half of the chroma plane).
    const int32_t luma_lines = g.height / 2, chroma_lines = g.chroma_height / 2;
    extract_field(top->y, src->y, g.width, luma_lines, 0);
    extract_field(bottom->y, src->y, g.width, luma_lines, 1);
    extract_field(top->u, src->u, g.chroma_width, chroma_lines, 0);
    extract_field(bottom->u, src->u, g.chroma_width, chroma_lines, 1);
    extract_field(top->v, src->v, g.chroma_width, chroma_lines, 0);
    extract_field(bottom->v, src->v, g.chroma_width, chroma_lines, 1);
    let_go_frame(in, frame);
    *frame = top;
    *bottom_slot = bottom;
}

void combine(qveInternals* in, Frame** top_slot, Frame** bottom_slot) {
    Geometry g = coding_geometry(in);
    Frame* f = new_frame(in);
    interleave_fields(f->y, (*top_slot)->y, (*bottom_slot)->y, g.width, g.height);
    interleave_fields(f->u, (*top_slot)->u, (*bottom_slot)->u, g.chroma_width, g.chroma_height);
    interleave_fields(f->v, (*top_slot)->v, (*bottom_slot)->v, g.chroma_width, g.chroma_height);
    let_go_frame(in, top_slot);
    let_go_frame(in, bottom_slot);
    *top_slot = f;
}

}  // namespace

namespace {
// The index of f in the ring of reconstruction frames, or -1.
int32_t ring_index(const qveInternals* in, const Frame* f) {
    if (!in || !f || !in->temp_frames) return -1;
    for (int32_t i = 0; i < in->temp_frame_count; ++i)
        if (in->temp_frames[i] == f) return i;
    return -1;
}
}  // namespace

bool is_ring_frame(const qveInternals* in, const Frame* f) { return ring_index(in, f) >= 0; }

void release_picture(Frame** slot, int32_t release) {
    if (!slot) return;
    if (release) pipeline_services::frame_release(slot);
    *slot = nullptr;
}

void let_go_frame(qveInternals* in, Frame** slot) {
    if (!slot || !*slot) return;
    if (is_ring_frame(in, *slot))
        *slot = nullptr;
    else
        pipeline_services::frame_release(slot);
}

void take_reconstruction(qveInternals* in, int32_t M) {
    if (M <= 0) return;
    let_go_frame(in, &in->current_recon);
    if (in->alloc_recon_per_picture) {
        in->current_recon = new_frame(in);
        return;
    }
    // The first ring frame that no slot holds (field coding keeps up to four field frames as
    // references, more than a ring of 2M may have free). Taking the lowest free one rather than
    // the next in turn keeps a run on the frames its references need (three in frame coding):
    // the others are never written and take no memory.
    const int32_t count = in->temp_frame_count;
    if (in->temp_frames && count > 0) {
        for (int32_t idx = 0; idx < count; ++idx) {
            Frame* f = in->temp_frames[idx];
            if (f && !held_by_slot(in, f)) {
                in->current_recon = f;
                in->temp_frame_next = (idx + 1) % count;
                return;
            }
        }
    }
    // Every ring frame holds a live reference: the ring grows by one frame.
    Frame** table = static_cast<Frame**>(pipeline_services::alloc_zeroed(sizeof(Frame*) * size_t(count + 1), "tempframe"));
    if (!table) throw QORA_MEMORY_ERROR;
    Frame* f = nullptr;
    try {
        f = new_frame(in);
    } catch (...) {
        pipeline_services::release(table);
        throw;
    }
    for (int32_t i = 0; i < count; ++i) table[i] = in->temp_frames[i];
    table[count] = f;
    pipeline_services::release(in->temp_frames);
    in->temp_frames = table;
    in->temp_frame_count = count + 1;
    in->temp_frame_next = 0;
    in->current_recon = f;
}

void prefault_reconstruction(qveInternals* in) {
    Frame* f = in->current_recon;
    if (!f) return;
    // A ring frame once is enough: its pages stay.
    const int32_t i = ring_index(in, f);
    if (i >= 0 && i < 64) {
        if (in->prefaulted_ring_frames & (uint64_t(1) << i)) return;
        in->prefaulted_ring_frames |= uint64_t(1) << i;
    }
    const Geometry g = coding_geometry(in);
    const size_t luma = size_t(std::max(g.width, 0)) * size_t(std::max(g.height, 0)) * sizeof(int16_t);
    const size_t chroma = size_t(std::max(g.chroma_width, 0)) * size_t(std::max(g.chroma_height, 0)) * sizeof(int16_t);
    prefault_for_writing(f->y, luma);
    prefault_for_writing(f->u, chroma);
    prefault_for_writing(f->v, chroma);
}

void promote_anchor(qveInternals* in, int32_t picture_structure) {
    if (in->newest_anchor) {
        in->older_anchor_picture_structure = in->anchor_picture_structure;
        in->older_anchor_top_field_first = in->anchor_top_field_first;
        in->older_anchor_repeat_first_field = in->anchor_repeat_first_field;
        let_go_frame(in, &in->forward_reference);
        in->forward_reference = in->newest_anchor;
        in->newest_anchor = nullptr;
    }
    if (picture_structure != kFramePicture && in->newest_anchor_bottom) {
        let_go_frame(in, &in->forward_reference_bottom);
        in->forward_reference_bottom = in->newest_anchor_bottom;
        in->newest_anchor_bottom = nullptr;
    }
}

void keep_reconstruction(qveInternals* in, int32_t type, int32_t picture_structure, int32_t top_field_first,
                         int32_t repeat_first_field) {
    if (type == kPictureI || type == kPictureP || type == kPicturePAfterIField) {
        in->anchor_picture_structure = picture_structure;
        in->anchor_top_field_first = top_field_first;
        in->anchor_repeat_first_field = repeat_first_field;
        if (in->current_recon) {
            Frame** slot = picture_structure == kBottomField ? &in->newest_anchor_bottom : &in->newest_anchor;
            if (*slot != in->current_recon) let_go_frame(in, slot);
            *slot = in->current_recon;
        }
    } else {
        let_go_frame(in, &in->current_recon);
    }
    in->current_recon = nullptr;
}

void split_picture_fields(qveInternals* in) {
    if (!in->newest_anchor_bottom && in->newest_anchor) split(in, &in->newest_anchor, &in->newest_anchor_bottom);
    if (!in->forward_reference_bottom && in->forward_reference)
        split(in, &in->forward_reference, &in->forward_reference_bottom);
}

void combine_pictures(qveInternals* in) {
    if (in->newest_anchor_bottom && in->newest_anchor) {
        pipeline_services::trace(3, "PictureCombiningNext");
        combine(in, &in->newest_anchor, &in->newest_anchor_bottom);
    }
    if (in->forward_reference_bottom && in->forward_reference) {
        pipeline_services::trace(3, "PictureCombiningPrev");
        combine(in, &in->forward_reference, &in->forward_reference_bottom);
    }
}
