/*
 * Allocates and releases reference-counted pictures. falloc builds the record and its three planes
 * as one unit, and frame_free undoes this when the last holder lets go. The count is a plain
 * integer, so holders on different threads must serialise their calls.
 */
#include "foundation/frame.h"

#include <cstdint>

#include "foundation/memory.h"

namespace {
// Bytes of a plane of 16-bit samples; 0 when the sizes are negative or too large.
size_t plane_bytes(int32_t width, int32_t height)
{
    if (width < 0 || height < 0)
        return 0;
    uint64_t bytes = 2ull * static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    // The limit is just under 2 GiB: 1920x1080 needs 4,147,200 bytes, while 32768x32768 reaches
    // 0x80000000 and gives 0. The 64-bit product cannot overflow for two 32-bit sizes.
    return bytes > 0x7FFFFFFFull ? 0 : static_cast<size_t>(bytes);
}
}  // namespace

Frame* falloc(int32_t width, int32_t height, int32_t chroma_width, int32_t chroma_height)
{
    const size_t luma = plane_bytes(width, height);
    const size_t chroma = plane_bytes(chroma_width, chroma_height);
    // A size of 0 bytes is an error only when both dimensions are non-zero; an empty plane goes on
    // to the allocator.
    if ((luma == 0 && width != 0 && height != 0) || width < 0 || height < 0 ||
        (chroma == 0 && chroma_width != 0 && chroma_height != 0) || chroma_width < 0 || chroma_height < 0)
        return nullptr;
    Frame* frame = static_cast<Frame*>(checked_alloc(sizeof(Frame), "falloc"));
    if (!frame)
        return nullptr;
    frame->y = static_cast<int16_t*>(plane_alloc(luma, "falloc-y"));
    frame->u = static_cast<int16_t*>(plane_alloc(chroma, "falloc-f"));
    frame->v = static_cast<int16_t*>(plane_alloc(chroma, "falloc-f"));
    frame->format = 0;
    frame->ref_count = 1;
    frame->repeat_first_field = 0;
    frame->top_field_first = 0;
    if (!frame->y || !frame->u || !frame->v) {
        // A frame without all its planes is of no use to any reader: give it all back.
        aligned_free(frame->y);
        aligned_free(frame->u);
        aligned_free(frame->v);
        aligned_free(frame);
        return nullptr;
    }
    return frame;
}

void frame_free(Frame** holder)
{
    if (!holder || !*holder)
        return;
    Frame* frame = *holder;
    *holder = nullptr;
    if (--frame->ref_count > 0)
        return;
    aligned_free(frame->y);
    aligned_free(frame->u);
    aligned_free(frame->v);
    frame->y = frame->u = frame->v = nullptr;
    aligned_free(frame);
}
