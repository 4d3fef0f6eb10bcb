// Frame store: the sliding range of input pictures around the picture being coded.
#include "input/frame_store.h"

#include <cstring>
#include <exception>

#include "records/session_values.h"
#include "records/internals.h"
#include "foundation/frame.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/messages.h"
#include "input/callbacks.h"

PictureRangeReader* picture_range_reader = nullptr;

namespace {

PictureCodingExtensionParams* coding_extension(EncoderContext* ctx, MPEG2Sequence* seq) {
    if (seq && seq->picture_coding_extension) return seq->picture_coding_extension;
    return ctx && ctx->sequence ? ctx->sequence->picture_coding_extension : nullptr;
}

// Store pictures own their planes through the owner records, so planes are allocated
// here (zero-filled, 16-byte aligned) and released one by one.
Frame* alloc_store_frame(const int32_t* g, int32_t code) {
    auto* f = static_cast<Frame*>(checked_calloc(sizeof(Frame), "falloc"));
    if (!f) return nullptr;
    const size_t luma = static_cast<size_t>(g[0]) * g[1];
    const size_t chroma = static_cast<size_t>(g[2]) * g[3];
    f->y = static_cast<int16_t*>(checked_calloc(sizeof(int16_t) * (luma ? luma : 1), "falloc-y"));
    f->u = static_cast<int16_t*>(checked_calloc(sizeof(int16_t) * (chroma ? chroma : 1), "falloc-f"));
    f->v = static_cast<int16_t*>(checked_calloc(sizeof(int16_t) * (chroma ? chroma : 1), "falloc-f"));
    if (!f->y || !f->u || !f->v) {
        checked_free(f->y);
        checked_free(f->u);
        checked_free(f->v);
        checked_free(f);
        return nullptr;
    }
    f->format = code;
    f->ref_count = 1;
    return f;
}

}  // namespace

PictureRangeReader::PictureRangeReader(int32_t M, int32_t input_format_code, int32_t store_format_code,
                                       int32_t store_mode, int32_t structure_mode, MPEG2Sequence* seq,
                                       EncoderContext* ctx)
    : first_picture(1),
      last_picture(0),
      range_size(0),
      mode(store_mode),
      inputs_per_picture(structure_mode == 0 ? 2 : 1),
      input_format(input_format_code),
      store_format(store_format_code),
      frames(nullptr),
      plane_owners(nullptr),
      sequence(seq),
      context(ctx),
      structure_mode_(structure_mode),
      run_first_picture_(1) {
    if (ctx && ctx->first_picture != 0) first_picture = ctx->first_picture;
    // Field pictures count fields: frame k holds fields 2k and 2k + 1, as the GOP loop
    // numbers them, so the run starts at the first field of its first frame (starting
    // at field 2k - 1 would ask the input for a field that belongs to no frame of the run).
    // Interlaced frames coded as fields (mode 2, GOP-by-GOP runs) count the same way.
    if (counts_fields()) first_picture *= 2;
    run_first_picture_ = first_picture;
    last_picture = first_picture - 1;
    if (M < 0) M = 0;
    range_size = (mode != 0 && structure_mode != 0) ? 2 * M + 2 : M + 1;
}

PictureRangeReader::~PictureRangeReader() { release(); }

void PictureRangeReader::release() {
    if (plane_owners) {
        for (int32_t i = 0; i < range_size; ++i) {
            FramePlaneOwner* o = plane_owners[i];
            if (!o) continue;
            checked_free(o->Y);
            checked_free(o->U);
            checked_free(o->V);
            o->Y = o->U = o->V = nullptr;
            checked_free(o);
            plane_owners[i] = nullptr;
        }
        checked_free(plane_owners);
        plane_owners = nullptr;
    }
    if (frames) {
        for (int32_t i = 0; i < range_size; ++i) {
            checked_free(frames[i]);  // the record only: its planes belong to the owners or the host
            frames[i] = nullptr;
        }
        checked_free(frames);
        frames = nullptr;
    }
}

void PictureRangeReader::set_slot_structure(int32_t slot) {
    PictureCodingExtensionParams* pce = coding_extension(context, sequence);
    if (!pce) return;
    const int32_t field_value = pce->top_field_first ? 1 : 2;
    int32_t ps = 3;
    switch (structure_mode_) {
        case 0: ps = 3; break;
        case 1:
        case 2: ps = field_value; break;
        case 3: ps = slot == 0 ? field_value : 3; break;
        default: ps = 3; break;
    }
    pce->picture_structure = ps;
}

void PictureRangeReader::alternate_structure() {
    if (mode != 1 || inputs_per_picture != 1) return;
    PictureCodingExtensionParams* pce = coding_extension(context, sequence);
    if (!pce) return;
    if (pce->picture_structure == 1)
        pce->picture_structure = 2;
    else if (pce->picture_structure == 2)
        pce->picture_structure = 1;
}

int32_t PictureRangeReader::read_slot(int32_t slot, int32_t picture) {
    Frame* f = frames[slot];
    if (!f) return QORA_MEMORY_ERROR;
    int32_t result;
    switch (mode) {
        case 0: return get_progressive_picture_420(picture, input_format, store_format, f, context);
        case 1: {
            // Woven frames: stored picture p comes from the two input fields that belong to it.
            const int32_t input = inputs_per_picture == 2 ? run_first_picture_ + 2 * (picture - run_first_picture_)
                                                          : picture;
            if (input < 1) return QORA_PARAMETERS_INVALID;  // before the run's first field
            result = fetch_and_convert_picture(input, inputs_per_picture, input_format, store_format, f, context);
            break;
        }
        default: result = fetch_and_pad_picture(picture, input_format, f, context); break;
    }
    if (result == 0 && counts_fields()) field_bottom_fill(context, f, picture);
    return result;
}

int32_t PictureRangeReader::read_picture_range() {
    if (frames || plane_owners) release();
    if (range_size < 1) return QORA_PARAMETERS_INVALID;
    const int32_t* g = nullptr;
    if (context && context->internals && store_format >= 0 && store_format <= 5)
        g = context->internals->geometry[store_format];
    if (!g) {
        last_picture = first_picture - 1;
        return QORA_INPUT_FORMAT_ERROR;
    }
    frames = static_cast<Frame**>(checked_calloc(sizeof(Frame*) * range_size, "falloc"));
    plane_owners = static_cast<FramePlaneOwner**>(checked_calloc(sizeof(FramePlaneOwner*) * range_size, "falloc"));
    if (!frames || !plane_owners) {
        release();
        last_picture = first_picture + range_size - 1;
        return QORA_MEMORY_ERROR;
    }
    for (int32_t i = 0; i < range_size; ++i) {
        frames[i] = alloc_store_frame(g, store_format);
        plane_owners[i] = static_cast<FramePlaneOwner*>(checked_calloc(sizeof(FramePlaneOwner), "falloc"));
        if (!frames[i] || !plane_owners[i]) {
            if (frames[i]) {
                checked_free(frames[i]->y);
                checked_free(frames[i]->u);
                checked_free(frames[i]->v);
                checked_free(frames[i]);
                frames[i] = nullptr;
            }
            release();
            last_picture = first_picture + range_size - 1;
            return QORA_MEMORY_ERROR;
        }
        plane_owners[i]->Y = frames[i]->y;
        plane_owners[i]->U = frames[i]->u;
        plane_owners[i]->V = frames[i]->v;
        plane_owners[i]->format = frames[i]->format;
    }
    // A run shorter than the range fills only its own pictures: asking the input for
    // pictures past its end would fail a run that has everything it needs.
    int32_t fill = range_size;
    if (context && context->internals && context->internals->pictures_to_code > 0) {
        const int64_t run_pictures = int64_t(context->internals->pictures_to_code) * (counts_fields() ? 2 : 1);
        if (run_pictures < fill) fill = int32_t(run_pictures);
    }
    int32_t result = 0, read = 0;
    for (int32_t i = 0; i < fill; ++i) {
        if (mode == 1 || mode == 2) set_slot_structure(i);
        result = read_slot(i, first_picture + i);
        if (result != 0) break;
        read = i + 1;
    }
    // An input of unknown length may end before the range is full: the run codes the
    // pictures it has.
    const bool unknown_length = context && context->internals && context->internals->input_ends_run &&
                                context->internals->pictures_to_code >= kUnknownPictureCount;
    if (result != 0 && unknown_length && read > 0) {
        result = 0;
        fill = read;
    }
    // Planes that the host's callback replaced with its own belong to the host from now
    // on: the store's planes behind them are released. Each plane of each slot is
    // decided on its own, since a host may hand over only some planes (its own *Y, the
    // store's *U and *V) or only some pictures; a plane that a Frame still shows stays.
    bool any_left = false;
    for (int32_t i = 0; i < range_size; ++i) {
        FramePlaneOwner* o = plane_owners[i];
        if (!o) continue;
        const Frame* f = frames[i];
        if (f) {
            if (o->Y && f->y != o->Y) checked_free(o->Y), o->Y = nullptr;
            if (o->U && f->u != o->U) checked_free(o->U), o->U = nullptr;
            if (o->V && f->v != o->V) checked_free(o->V), o->V = nullptr;
        }
        if (!o->Y && !o->U && !o->V) {
            checked_free(o);
            plane_owners[i] = nullptr;
        } else {
            any_left = true;
        }
    }
    if (!any_left) {
        checked_free(plane_owners);
        plane_owners = nullptr;
    }
    last_picture = first_picture + (result == 0 ? fill : range_size) - 1;
    return result;
}

Frame* PictureRangeReader::get_pic_body(int32_t n) {
    if (n < 1) {
        msg_error("frame_load", "Internal Error in frame_load(%d): cannot load pic: %d\n", __LINE__,
                  n - range_size + 1);
        throw static_cast<qora_return_values>(QORA_PARAMETERS_INVALID);
    }
    if (!frames) {
        // Never filled (or the fill failed to allocate): nothing can be served.
        return nullptr;
    }
    if (n >= first_picture && n <= last_picture) return frames[n - first_picture];

    PictureCodingExtensionParams* pce = coding_extension(context, sequence);
    const int32_t saved_structure = pce ? pce->picture_structure : 0;

    // A slide needs a complete range; after a failed read the range is reloaded instead.
    if (n > last_picture && n < last_picture + range_size && last_picture - first_picture + 1 == range_size) {
        const int32_t s = n - last_picture;
        for (int32_t i = 0; i + s < range_size; ++i) {
            Frame* t = frames[i];
            frames[i] = frames[i + s];
            frames[i + s] = t;
        }
        DbgLog(LOG_TRACE, 4, "get_pic_range2: %d %d %d %d", n, s, range_size, last_picture);
        first_picture = n - range_size + 1;
        for (int32_t j = 0; j < s; ++j) {
            const int32_t k = s - j;
            const int32_t result = read_slot(range_size - k, n - k + 1);
            alternate_structure();
            if (result != 0) {
                last_picture = n - k;
                DbgLog(LOG_TRACE, 1, "return get_pic_range2 %d", result);
                if (take_input_file_read_failure()) throw static_cast<qora_return_values>(QORA_READ_ERROR);
                return nullptr;
            }
        }
        last_picture = n;
        DbgLog(LOG_TRACE, 4, "return get_pic_range2 %d", 0);
        if (pce) pce->picture_structure = saved_structure;
        return frames[range_size - 1];
    }

    if (n - range_size + 1 < 1) {
        msg_warning("frame_load", "Internal Error in frame_load(%d): cannot load pic: %d\n", __LINE__,
                    n - range_size + 1);
        throw static_cast<qora_return_values>(QORA_READ_ERROR);
    }
    DbgLog(LOG_TRACE, 4, "get_pic_range1: %d %d", n, range_size);
    first_picture = n - range_size + 1;
    for (int32_t i = 0; i < range_size; ++i) {
        const int32_t result = read_slot(i, first_picture + i);
        alternate_structure();
        if (result != 0) {
            last_picture = first_picture + i - 1;
            DbgLog(LOG_TRACE, 1, "return pic_range %d", result);
            if (take_input_file_read_failure()) throw static_cast<qora_return_values>(QORA_READ_ERROR);
            if (result == -1 || result == 1)
                DbgLog(LOG_TRACE, 0, "get_pic: Interrupt\n");
            else
                DbgLog(LOG_ERROR, 0, "error: cannot get frames from stream\n");
            return nullptr;
        }
    }
    last_picture = n;
    DbgLog(LOG_TRACE, 4, "return pic_range %d", 0);
    if (pce) pce->picture_structure = saved_structure;
    return frames[range_size - 1];
}

Frame* PictureRangeReader::get_pic(int32_t n) {
    try {
        return get_pic_body(n);
    } catch (qora_return_values v) {
        if (v != QORA_INTERRUPT) msg_warning("img", "***** get_pic returns 0!");
        throw;
    } catch (int v) {
        if (v != 1) msg_warning("img", "***** get_pic returns 0, exception %d!", v);
        throw;
    } catch (...) {
        msg_warning("img", "***** get_pic failed!");
        throw static_cast<qora_return_values>(QORA_READ_ERROR);
    }
}

int32_t read_picture_range(PictureRangeReader* reader) {
    return reader ? reader->read_picture_range() : static_cast<int32_t>(QORA_PARAMETERS_INVALID);
}

Frame* get_pic(PictureRangeReader* reader, int32_t n) { return reader ? reader->get_pic(n) : nullptr; }
