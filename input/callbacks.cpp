// Default host callbacks: pictures from the open input file, coded bytes to the output file.
#include "input/callbacks.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "records/session_values.h"
#include "bitstream/bitstream.h"
#include "records/internals.h"
#include "foundation/messages.h"
#include "pelorix/result.h"

ImageFrameReadFn current_image_frame_read = nullptr;
ImageReadingModeFn current_image_set_reading = nullptr;

namespace {

// The file delivers its rows back to back (width samples each); the encoder's planes
// have the coded width, a multiple of 16, as their stride.
struct Strides {
    int32_t width = 0, rows = 0, stride = 0;
    int32_t chroma_width = 0, chroma_rows = 0, chroma_stride = 0;
};

// False when the file's pictures would not fit the planes of the input layout.
bool plane_strides(const EncoderContext* ctx, Strides* st) {
    if (!ctx || !ctx->internals) return true;  // no layout known: the planes are taken as they are
    const int32_t code = ctx->internals->input_geometry_index;
    if (code < 0 || code > 5) return true;
    const int32_t* g = ctx->internals->geometry[code];
    const ImageFormatInfo& f = ctx->input_format;
    if (f.width < 1 || f.height < 1 || f.chroma_width < 1 || f.chroma_height < 1) return true;
    if (f.width > g[1] || f.height > g[0] || f.chroma_width > g[3] || f.chroma_height > g[2]) return false;
    *st = {f.width, f.height, g[1], f.chroma_width, f.chroma_height, g[3]};
    return true;
}

// Moves rows packed at `width` samples to rows `stride` apart (the last row first, so
// that nothing is overwritten before it moved) and repeats each row's last sample into
// the columns up to the stride, so that the macroblocks of the last column code no
// artificial edge. (A field read fills only the first half of the rows; moving the
// rest as well is harmless.)
void spread_rows(int16_t* plane, int32_t width, int32_t rows, int32_t stride) {
    if (!plane || width < 1 || stride <= width) return;
    for (int32_t r = rows - 1; r >= 0; --r) {
        int16_t* dst = plane + static_cast<int64_t>(r) * stride;
        if (r > 0) std::memmove(dst, plane + static_cast<int64_t>(r) * width, sizeof(int16_t) * size_t(width));
        std::fill(dst + width, dst + stride, dst[width - 1]);
    }
}

}  // namespace

bool input_fits_planes(const EncoderContext* ctx) {
    Strides st;
    return plane_strides(ctx, &st);
}

void spread_input_rows(const EncoderContext* ctx, int16_t* y, int16_t* u, int16_t* v) {
    Strides st;
    if (!plane_strides(ctx, &st) || st.stride == 0) return;
    spread_rows(y, st.width, st.rows, st.stride);
    spread_rows(u, st.chroma_width, st.chroma_rows, st.chroma_stride);
    spread_rows(v, st.chroma_width, st.chroma_rows, st.chroma_stride);
}

bool input_file_read_failed = false;

bool take_input_file_read_failure() {
    const bool failed = input_file_read_failed;
    input_file_read_failed = false;
    return failed;
}

WindowTitleFn default_window_set_title = nullptr;
PreviewFrameFn show_preview_frame_hook = nullptr;

extern "C" PELORIX_API int32_t qve_GetVideoImage(EncoderContext* ctx, int32_t picture, int16_t** y, int16_t** u,
                                                 int16_t** v) {
    if (default_window_set_title) {
        char title[100];
        std::snprintf(title, sizeof title, "Pelorix Video Encoder (%d)", picture);
        default_window_set_title(title);
    }
    if (test_mode != 0) return 0;
    if (!y || !u || !v || !*y || !*u || !*v) return 1;
    int32_t result = 0;
    if (current_image_frame_read) {
        if (!input_fits_planes(ctx)) {
            msg_error(kEncoderModuleTag, "picture %d: the file's pictures (%dx%d) do not fit the coded planes",
                      picture, ctx ? ctx->input_format.width : 0, ctx ? ctx->input_format.height : 0);
            return 1;
        }
        result = current_image_frame_read(picture, *y, *u, *v) != 0 ? 1 : 0;
        if (result == 0) spread_input_rows(ctx, *y, *u, *v);
        // A picture the file said it holds that cannot be read (the file shrank or
        // changed during the run) is a read error; past its end the input just ends.
        if (result && ctx) {
            const int64_t factor = ctx->input_format.frame_rate_factor > 1 ? ctx->input_format.frame_rate_factor : 1;
            const int64_t count = ctx->input_format.frame_count;
            // Field pictures read one field per number: fields 2k and 2k + 1 of frame k.
            const bool fields = ctx->input_format.interlace_mode == 2 && ctx->gop_by_gop == 0;
            const int32_t frame = fields ? picture / 2 : picture;
            if (count > 1 && count < 1000000000 && frame >= 1 && frame <= count * factor) {
                msg_error(kEncoderModuleTag, "Could not read picture %d of %d from the input file: it is shorter than "
                          "when it was opened", frame, int32_t(count));
                // The frame store takes a failed picture as the end of the input: it
                // asks for this flag to end the run with the read error instead.
                input_file_read_failed = true;
                return QORA_READ_ERROR;
            }
        }
    } else {
        // Nothing to read from: coding whatever the planes hold would be a silent failure.
        msg_info(kEncoderModuleTag, "empty frame %d", picture);
        result = 1;
    }
    if (ctx && ctx->window_mode >= 2 && show_preview_frame_hook)
        result |= show_preview_frame_hook(&ctx->input_format, picture, *y, *u, *v);
    return result;
}

int32_t write_bitstream_file(Bitstream* bs, void* buffer, int32_t size, int32_t count) {
    const int64_t bytes = static_cast<int64_t>(size) * count;
    if (bytes <= 0) return 0;
    if (test_mode >= 1 && test_mode <= 8) return static_cast<int32_t>(bytes);
    if (!bs || !bs->file_handle || !buffer) return 0;
    const size_t written = std::fwrite(buffer, 1, static_cast<size_t>(bytes), bs->file_handle);
    return static_cast<int32_t>(written);
}

int32_t get_picture_structure(int32_t index, int32_t field, int32_t structure_mode, int32_t top_field_first) {
    const int32_t field_value = top_field_first ? field + 1 : 2 - field;
    switch (structure_mode) {
        case 0: return 3;
        case 1:
        case 2: return field_value;
        case 3: return index == 0 ? field_value : 3;
        default: return 3;
    }
}
