// Picture readers of the frame store: the host callback call with its repeat-first-field
// and field-order bookkeeping, and one reader per store mode.
#include <algorithm>
#include <cstring>

#include "records/session_values.h"
#include "records/internals.h"
#include "foundation/frame.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/messages.h"
#include "input/filters.h"
#include "input/frame_store.h"

namespace {

inline bool is_422_layout(int32_t code) { return code == 1 || code == 2 || code == 4 || code == 5; }

// Geometry entry {height, width, chroma height, chroma width} of a format code; null when
// the context has no internals or the code lies outside 0..5.
const int32_t* geometry_of(const EncoderContext* ctx, int32_t code) {
    if (!ctx || !ctx->internals || code < 0 || code > 5) return nullptr;
    return ctx->internals->geometry[code];
}

const PictureCodingExtensionParams* coding_extension(const EncoderContext* ctx) {
    return ctx && ctx->sequence ? ctx->sequence->picture_coding_extension : nullptr;
}

// A picture of the callback's own: the reader keeps its own plane pointers so that it
// never releases planes that the host put into the record.
struct TempFrame {
    Frame* frame = nullptr;
    int16_t* own[3] = {nullptr, nullptr, nullptr};
    bool allocate(const int32_t* g, int32_t code) {
        frame = falloc(g[1], g[0], g[3], g[2]);
        if (!frame) return false;
        frame->format = code;
        own[0] = frame->y, own[1] = frame->u, own[2] = frame->v;
        return true;
    }
    void release() {
        if (!frame) return;
        frame->y = own[0], frame->u = own[1], frame->v = own[2];
        frame_free(&frame);
    }
    ~TempFrame() { release(); }
};

bool planes_present(const Frame* f) { return f && f->y && f->u && f->v; }

// Lines below the sequence's vertical size: luma 0, chroma 128. Uses the smaller of the
// input layout and the frame's own layout, so it never writes outside the frame.
void bottom_fill(EncoderContext* ctx, Frame* frame) {
    const int32_t* gi = geometry_of(ctx, ctx->internals ? ctx->internals->input_geometry_index : -1);
    const int32_t* gf = geometry_of(ctx, frame->format);
    if (!gi || !ctx->sequence || !ctx->sequence->sequence_header) return;
    if (!gf) gf = gi;
    const int32_t v = ctx->sequence->sequence_header->vertical_size;
    if (v < 0 || v >= gi[0]) return;
    const int32_t height = std::min(gi[0], gf[0]);
    const int32_t width = std::min(gi[1], gf[1]);
    // 4:2:2 frames filled from 4:2:0 pictures have chroma on all their lines.
    const int32_t cheight =
        is_422_layout(frame->format) && !is_422_layout(ctx->internals->input_geometry_index) ? gf[2]
                                                                                            : std::min(gi[2], gf[2]);
    const int32_t cwidth = std::min(gi[3], gf[3]);
    for (int32_t r = v; r < height; ++r) std::fill_n(frame->y + static_cast<int64_t>(r) * gf[1], width, int16_t(0));
    // 4:2:0 of an odd height has a chroma line for the last luma line too.
    const int32_t c0 = is_422_layout(frame->format) ? v : (v + 1) / 2;
    for (int32_t r = c0; r < cheight; ++r) {
        std::fill_n(frame->u + static_cast<int64_t>(r) * gf[3], cwidth, int16_t(128));
        std::fill_n(frame->v + static_cast<int64_t>(r) * gf[3], cwidth, int16_t(128));
    }
}

// dst rows of dst_len samples from src rows of src_len samples starting at `start`.
void copy_rows(int16_t* dst, int32_t dst_len, const int16_t* src, int32_t src_len, int32_t src_row_step,
               int32_t start, int32_t rows, int32_t count) {
    if (rows <= 0 || count <= 0) return;
    for (int32_t r = 0; r < rows; ++r)
        std::memcpy(dst + static_cast<int64_t>(r) * dst_len,
                    src + static_cast<int64_t>(r) * src_row_step * src_len + start,
                    sizeof(int16_t) * static_cast<size_t>(count));
}

// 4:2:0 chroma rows (src_lines of src_len samples, from column start) into 4:2:2 rows
// (dst_lines of dst_len) by line repetition. Each chroma line serves the two 4:2:2 lines
// of its own field it lies between: in a frame of an interlaced sequence the fields
// alternate line by line, elsewhere (progressive frames, single fields) every line is
// simply repeated once.
void repeat_chroma_lines(int16_t* dst, int32_t dst_len, int32_t dst_lines, const int16_t* src, int32_t src_len,
                         int32_t src_lines, int32_t start, int32_t count, bool by_field) {
    if (count <= 0 || src_lines <= 0) return;
    for (int32_t r = 0; r < dst_lines; ++r) {
        int32_t line = by_field ? 2 * (r / 4) + (r % 2) : r / 2;
        while (line >= src_lines) line -= by_field ? 2 : 1;
        if (line < 0) line = src_lines - 1;
        std::memcpy(dst + static_cast<int64_t>(r) * dst_len, src + static_cast<int64_t>(line) * src_len + start,
                    sizeof(int16_t) * static_cast<size_t>(count));
    }
}

// Frames of an interlaced sequence carry their two fields line by line.
bool interlaced_frames(const EncoderContext* ctx) {
    return ctx && ctx->sequence && ctx->sequence->sequence_extension &&
           ctx->sequence->sequence_extension->progressive_sequence == 0;
}

// Planes that the host's callback handed over as its own are copied into the frame's own
// planes, so that the library never writes into them (the bottom fill) nor reads past
// them (whole macroblocks): a host plane holds only the picture's lines (a field's, when
// fields are delivered), each as long as the frame's lines (the coded width).
void take_host_planes(const EncoderContext* ctx, Frame* frame, int16_t* const own[3]) {
    int16_t** planes[3] = {&frame->y, &frame->u, &frame->v};
    if ((!own[0] || *planes[0] == own[0]) && (!own[1] || *planes[1] == own[1]) && (!own[2] || *planes[2] == own[2]))
        return;
    const int32_t* g = geometry_of(ctx, frame->format);
    if (!g) return;
    int32_t lines = g[0];
    if (ctx->sequence && ctx->sequence->sequence_header && ctx->sequence->sequence_header->vertical_size > 0)
        lines = std::min(lines, ctx->sequence->sequence_header->vertical_size);
    const PictureRangeReader* store = picture_range_reader;
    if (store && (store->mode == 1 || store->numbers_fields())) lines = (lines + 1) / 2;
    const int32_t chroma_lines = std::min(g[2], is_422_layout(frame->format) ? lines : (lines + 1) / 2);
    for (int i = 0; i < 3; ++i) {
        if (!own[i] || *planes[i] == own[i]) continue;
        const int32_t length = i == 0 ? g[1] : g[3];
        const int32_t rows = i == 0 ? lines : chroma_lines;
        std::memcpy(own[i], *planes[i], sizeof(int16_t) * static_cast<size_t>(length) * static_cast<size_t>(rows));
        *planes[i] = own[i];
    }
}

}  // namespace

int32_t call_get_video(EncoderContext* ctx, int32_t picture, Frame* frame) {
    if (!ctx || !ctx->getVideo || ctx->readBitstream) {
        msg_error("internal", "application programming error: getVideo undefined");
        return -1;
    }
    if (!frame) return QORA_MEMORY_ERROR;
    DbgLogTrace(4, "before getVideo");
    int16_t* const own[3] = {frame->y, frame->u, frame->v};
    const auto deliver = ctx->getVideo;  // the host's picture callback
    int32_t result = deliver(ctx, picture, &frame->y, &frame->u, &frame->v);
    DbgLogTrace(4, "after getVideo");
    frame->repeat_first_field = ctx->picture_repeat_first_field;
    if (ctx->pulldown == 2) {
        // Each picture delivered with repeat_first_field 1 inverts the field order after it.
        if (ctx->previous_repeat_first_field == 1)
            ctx->picture_top_field_first = ctx->picture_top_field_first == 0 ? 1 : 0;
        frame->top_field_first = ctx->picture_top_field_first;
        ctx->previous_repeat_first_field = ctx->picture_repeat_first_field;
    }
    if (result == 0 && !planes_present(frame)) {
        msg_error("img", "picture callback delivered no planes for picture %d", picture);
        return QORA_READ_ERROR;
    }
    if (result == 0) take_host_planes(ctx, frame, own);
    return result;
}

int32_t fetch_and_pad_picture(int32_t picture, int32_t input_format, Frame* frame, EncoderContext* ctx) {
    const int32_t* g = geometry_of(ctx, input_format);
    const int32_t* G = frame ? geometry_of(ctx, frame->format) : nullptr;
    if (g && G && !is_422_layout(input_format) && is_422_layout(frame->format)) {
        // 4:2:0 pictures of a 4:2:2 sequence: the host fills a picture of its own
        // layout, whose chroma lines are then repeated into the stored 4:2:2 planes.
        TempFrame temp;
        if (!temp.allocate(g, input_format)) return QORA_MEMORY_ERROR;
        int32_t result = call_get_video(ctx, picture, temp.frame);
        if (result != 0) return result;
        const Frame* t = temp.frame;
        copy_rows(frame->y, G[1], t->y, g[1], 1, 0, std::min(G[0], g[0]), std::min(G[1], g[1]));
        const bool by_field = interlaced_frames(ctx);
        const int32_t count = std::min(G[3], g[3]);
        repeat_chroma_lines(frame->u, G[3], G[2], t->u, g[3], g[2], 0, count, by_field);
        repeat_chroma_lines(frame->v, G[3], G[2], t->v, g[3], g[2], 0, count, by_field);
        frame->repeat_first_field = t->repeat_first_field;
        frame->top_field_first = t->top_field_first;
        bottom_fill(ctx, frame);
        return 0;
    }
    int32_t result = call_get_video(ctx, picture, frame);
    if (result == 0) bottom_fill(ctx, frame);
    return result;
}

int32_t get_progressive_picture_420(int32_t picture, int32_t input_format, int32_t store_format, Frame* frame,
                                    EncoderContext* ctx) {
    if (!frame) return QORA_MEMORY_ERROR;
    const int32_t* g = geometry_of(ctx, input_format);
    const int32_t* g3 = geometry_of(ctx, 3);
    const int32_t* G = geometry_of(ctx, store_format);
    if (!g || !g3 || !G) {
        if (!ctx || !ctx->getVideo || ctx->readBitstream) return call_get_video(ctx, picture, frame);
        return QORA_INPUT_FORMAT_ERROR;
    }
    const int32_t e = g[1] - g3[1];
    if (e == 0 && input_format == frame->format && g[0] == g3[0]) {
        int32_t result = call_get_video(ctx, picture, frame);
        if (result == 0) bottom_fill(ctx, frame);
        return result;
    }
    msg_warning("img", "need to convert image");
    if (!ctx || !ctx->getVideo || ctx->readBitstream) return call_get_video(ctx, picture, frame);
    const size_t chroma_samples = static_cast<size_t>(std::max(g[2], 0)) * std::max(g[3], 0);
    auto* cu = static_cast<int16_t*>(checked_alloc(sizeof(int16_t) * std::max<size_t>(chroma_samples, 1),
                                                   "get_progressive_picture_420"));
    auto* cv = static_cast<int16_t*>(checked_alloc(sizeof(int16_t) * std::max<size_t>(chroma_samples, 1),
                                                   "get_progressive_picture_420"));
    TempFrame temp;
    if (!cu || !cv || !temp.allocate(g, input_format)) {
        checked_free(cu);
        checked_free(cv);
        return QORA_MEMORY_ERROR;
    }
    int32_t result = call_get_video(ctx, picture, temp.frame);
    if (result != 0) {
        checked_free(cu);
        checked_free(cv);
        return result;
    }
    const Frame* t = temp.frame;
    const int32_t half_e = std::max(e, 0) / 2;
    const int32_t luma_count = std::min(G[1], g[1] - half_e);
    const int32_t chroma_start = half_e / 2;
    const int32_t chroma_count = std::min(G[3], g[3] - chroma_start);
    copy_rows(frame->y, G[1], t->y, g[1], 1, half_e, std::min(G[0], g[0]), luma_count);
    if (is_422_layout(input_format) && !is_422_layout(store_format)) {
        const int32_t chroma_format =
            ctx->sequence && ctx->sequence->sequence_extension ? ctx->sequence->sequence_extension->chroma_format : 1;
        if (chroma_format != 2) {
            // Vertical low-pass, then every other line.
            filter_vertical_default(cu, t->u, g[2], g[3]);
            filter_vertical_default(cv, t->v, g[2], g[3]);
            const int32_t rows = std::min(G[2], (g[2] + 1) / 2);
            copy_rows(frame->u, G[3], cu, g[3], 2, chroma_start, rows, chroma_count);
            copy_rows(frame->v, G[3], cv, g[3], 2, chroma_start, rows, chroma_count);
        } else {
            const int32_t rows = std::min(G[2], g[2]);
            copy_rows(frame->u, G[3], t->u, g[3], 1, chroma_start, rows, chroma_count);
            copy_rows(frame->v, G[3], t->v, g[3], 1, chroma_start, rows, chroma_count);
        }
    } else if (!is_422_layout(input_format) && is_422_layout(store_format)) {
        const bool by_field = interlaced_frames(ctx);
        repeat_chroma_lines(frame->u, G[3], G[2], t->u, g[3], g[2], chroma_start, chroma_count, by_field);
        repeat_chroma_lines(frame->v, G[3], G[2], t->v, g[3], g[2], chroma_start, chroma_count, by_field);
    } else {
        const int32_t rows = std::min(G[2], g[2]);
        copy_rows(frame->u, G[3], t->u, g[3], 1, chroma_start, rows, chroma_count);
        copy_rows(frame->v, G[3], t->v, g[3], 1, chroma_start, rows, chroma_count);
    }
    bottom_fill(ctx, frame);
    checked_free(cu);
    checked_free(cv);
    return 0;
}

int32_t fetch_and_convert_picture(int32_t first_input, int32_t count, int32_t input_format, int32_t store_format,
                                  Frame* out, EncoderContext* ctx) {
    if (!out) return QORA_MEMORY_ERROR;
    if (count != 1 && count != 2) return QORA_PARAMETERS_INVALID;
    if (!ctx || !ctx->getVideo || ctx->readBitstream) return call_get_video(ctx, first_input, out);
    const int32_t* g = geometry_of(ctx, input_format);
    const int32_t* G = geometry_of(ctx, store_format);
    if (!g || !G) return QORA_INPUT_FORMAT_ERROR;
    const PictureCodingExtensionParams* pce = coding_extension(ctx);
    const int32_t ps = pce ? pce->picture_structure : 3;
    const int32_t tff = pce && pce->top_field_first ? 1 : 0;
    const int32_t chroma_format =
        ctx->sequence && ctx->sequence->sequence_extension ? ctx->sequence->sequence_extension->chroma_format : 1;

    // slots[0] holds the top field (even frame lines), slots[1] the bottom field.
    TempFrame read[2];
    Frame* converted[2] = {nullptr, nullptr};
    Frame* slots[2] = {nullptr, nullptr};
    int32_t first_slot = -1;
    auto cleanup = [&]() {
        for (auto*& c : converted) frame_free(&c);
        for (auto& r : read) r.release();
    };
    for (int32_t i = 0; i < count; ++i) {
        if (!read[i].allocate(g, input_format)) {
            cleanup();
            return QORA_MEMORY_ERROR;
        }
        int32_t result = call_get_video(ctx, first_input + i, read[i].frame);
        if (result != 0) {
            cleanup();
            return result;
        }
        read[i].frame->format = input_format;
        // The first field in time is the top field when top_field_first is set.
        const int32_t s = tff ? i : 1 - i;
        if (first_slot < 0) first_slot = s;
        Frame* picture = read[i].frame;
        if (is_422_layout(input_format) && chroma_format != 2) {
            const int8_t selector = ps == 3 ? static_cast<int8_t>(s == 0 ? 1 : 0) : static_cast<int8_t>(2 - ps);
            converted[i] = translate_to_420(ctx->internals->geometry, picture, selector);
            if (!converted[i]) {
                cleanup();
                return QORA_MEMORY_ERROR;
            }
            picture = converted[i];
        } else if (!is_422_layout(input_format) && is_422_layout(store_format)) {
            // 4:2:0 fields of a 4:2:2 sequence: each field's chroma lines are repeated.
            converted[i] = falloc(G[1], G[0], G[3], G[2]);
            if (!converted[i]) {
                cleanup();
                return QORA_MEMORY_ERROR;
            }
            converted[i]->format = store_format;
            copy_rows(converted[i]->y, G[1], picture->y, g[1], 1, 0, std::min(G[0], g[0]), std::min(G[1], g[1]));
            const int32_t count = std::min(G[3], g[3]);
            repeat_chroma_lines(converted[i]->u, G[3], G[2], picture->u, g[3], g[2], 0, count, false);
            repeat_chroma_lines(converted[i]->v, G[3], G[2], picture->v, g[3], g[2], 0, count, false);
            converted[i]->repeat_first_field = picture->repeat_first_field;
            converted[i]->top_field_first = picture->top_field_first;
            picture = converted[i];
        }
        if (picture->format != store_format) msg_warning("zent", "Wrong standard after conversion.");
        slots[s] = picture;
    }
    if (count == 2) {
        for (int32_t r = 0; r < G[0]; ++r) {
            const Frame* f = slots[r % 2];
            const int32_t* gs = geometry_of(ctx, f->format);
            if (r / 2 >= gs[0] / 2) break;  // a field fills the first half of its picture's lines
            std::memcpy(out->y + static_cast<int64_t>(r) * G[1], f->y + static_cast<int64_t>(r / 2) * gs[1],
                        sizeof(int16_t) * static_cast<size_t>(std::min(G[1], gs[1])));
        }
        for (int32_t r = 0; r < G[2]; ++r) {
            const Frame* f = slots[r % 2];
            const int32_t* gs = geometry_of(ctx, f->format);
            if (r / 2 >= gs[2] / 2) break;
            const size_t n = sizeof(int16_t) * static_cast<size_t>(std::min(G[3], gs[3]));
            std::memcpy(out->u + static_cast<int64_t>(r) * G[3], f->u + static_cast<int64_t>(r / 2) * gs[3], n);
            std::memcpy(out->v + static_cast<int64_t>(r) * G[3], f->v + static_cast<int64_t>(r / 2) * gs[3], n);
        }
    } else {
        const Frame* f = slots[first_slot];
        const int32_t* gs = geometry_of(ctx, f->format);
        copy_rows(out->y, G[1], f->y, gs[1], 1, 0, std::min(G[0] / 2, gs[0] / 2), std::min(G[1], gs[1]));
        const int32_t crows = std::min(G[2] / 2, gs[2] / 2);
        const int32_t ccount = std::min(G[3], gs[3]);
        copy_rows(out->u, G[3], f->u, gs[3], 1, 0, crows, ccount);
        copy_rows(out->v, G[3], f->v, gs[3], 1, 0, crows, ccount);
    }
    bottom_fill(ctx, out);
    cleanup();
    return 0;
}

void field_bottom_fill(EncoderContext* ctx, Frame* frame, int32_t field) {
    const int32_t* gf = geometry_of(ctx, frame->format);
    if (!gf || !ctx->sequence || !ctx->sequence->sequence_header) return;
    const int32_t v = ctx->sequence->sequence_header->vertical_size;
    if (v < 0) return;
    // Field n of the input is the first in time when n is even (fields 2k and 2k + 1 make
    // frame k); slot 0 is the top field, the even frame lines.
    const PictureCodingExtensionParams* pce = coding_extension(ctx);
    const bool top_first = pce && pce->top_field_first;
    const int32_t slot = (field % 2 == 0) == top_first ? 0 : 1;
    // The field's picture codes the first half of the frame's lines.
    const int32_t rows = gf[0] / 2, chroma_rows = gf[2] / 2;
    // Frame lines of this parity inside n lines.
    auto field_lines = [slot](int32_t n) { return slot == 0 ? (n + 1) / 2 : n / 2; };
    const int32_t luma_lines = field_lines(v);
    const int32_t chroma_lines = field_lines(is_422_layout(frame->format) ? v : (v + 1) / 2);
    for (int32_t r = luma_lines; r < rows; ++r)
        std::fill_n(frame->y + static_cast<int64_t>(r) * gf[1], gf[1], int16_t(0));
    for (int32_t r = chroma_lines; r < chroma_rows; ++r) {
        std::fill_n(frame->u + static_cast<int64_t>(r) * gf[3], gf[3], int16_t(128));
        std::fill_n(frame->v + static_cast<int64_t>(r) * gf[3], gf[3], int16_t(128));
    }
}
