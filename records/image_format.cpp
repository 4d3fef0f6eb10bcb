// The image format record: its defaults.
#include "foundation/memory.h"
#include "pelorix/encoder.h"

// ---- Image format record -------------------------------------------------------------

extern "C" PELORIX_API ImageFormatInfo* ImageFormatInfoInit(ImageFormatInfo* info) {
    // A null argument allocates a new record that the caller then owns; null comes back only when
    // that fails. A record passed in has its fields overwritten without being read, so text
    // pointers it held are not released.
    if (!info) {
        info = static_cast<ImageFormatInfo*>(checked_calloc(sizeof(ImageFormatInfo), "ImageFormatInfo"));
        if (!info) return nullptr;
    }
    // Static storage keeps both text pointers valid after the return.
    static const char kEmpty[] = "";
    info->frame_count = 0;
    info->width = info->height = -1;
    info->chroma_width = info->chroma_height = -1;
    info->coded_width = info->coded_height = -1;
    info->coded_chroma_width = info->coded_chroma_height = -1;
    info->interlace_mode = -1;
    info->top_field_first = -1;
    info->reserved_11 = 0;
    info->frame_rate = -1;
    info->frame_rate_factor = 1;
    info->reserved_14 = 0;
    info->fourcc = 0;
    info->text_1 = kEmpty;
    info->text_2 = kEmpty;
    info->chroma_format = 420;
    return info;
}
