// Field and frame line exports for hosts that prepare pictures themselves.
#include <cstring>

#include "pelorix/convert.h"

namespace {

// Moves lines between interlaced frames and single fields held in tightly packed planes, and
// copies timecode records. Both frame-to-field exports share this template, which differs between
// them only in sample size, while the opposite direction has its own loop. The line functions
// return 1 for negative or odd sizes and 0 for empty ones, and they test the size first, so null
// planes are accepted when there is nothing to copy.
template <typename T>
int32_t frame_to_field(const T* frame, T* field, int32_t width, int32_t height, int32_t parity, int32_t shift) {
    if (height < 0 || width < 0) return 1;
    if (height % 2 != 0) return 1;
    if (height < 2 || width == 0) return 0;
    if (!frame || !field) return 1;
    const int32_t s = (parity ? 1 : 0) + (shift ? 1 : 0);
    const size_t line = sizeof(T) * static_cast<size_t>(width);
    int32_t j = 0;
    for (int32_t r = s; r < height; r += 2, ++j)
        std::memcpy(field + static_cast<int64_t>(j) * width, frame + static_cast<int64_t>(r) * width, line);
    // Start line 2: the field's last line repeats frame line height - 2.
    if (s == 2)
        std::memcpy(field + static_cast<int64_t>(height / 2 - 1) * width,
                    frame + static_cast<int64_t>(height - 2) * width, line);
    return 0;
}

}  // namespace

extern "C" {

PELORIX_API int32_t ConvertInterlacedFieldToFrame(uint8_t* frame, const uint8_t* field, int32_t width,
                                                  int32_t height, int32_t bottom) {
    if (height < 0 || width < 0) return 1;
    if (height % 2 != 0) return 1;
    if (height < 2 || width == 0) return 0;
    if (!frame || !field) return 1;
    // Only every second frame line is written, so weaving a full frame takes two calls, one with
    // bottom 0 and one with bottom 1.
    for (int32_t j = 0; j < height / 2; ++j)
        std::memcpy(frame + static_cast<int64_t>(2 * j + (bottom ? 1 : 0)) * width,
                    field + static_cast<int64_t>(j) * width, static_cast<size_t>(width));
    return 0;
}

PELORIX_API int32_t ConvertInterlacedFrameToField(const uint8_t* frame, uint8_t* field, int32_t width,
                                                  int32_t height, int32_t parity, int32_t shift) {
    return frame_to_field(frame, field, width, height, parity, shift);
}

PELORIX_API int32_t ConvertInterlacedFrameToField16(const int16_t* frame, int16_t* field, int32_t width,
                                                    int32_t height, int32_t parity, int32_t shift) {
    return frame_to_field(frame, field, width, height, parity, shift);
}

PELORIX_API int32_t SmpteTimecodeCopy(SmpteTimecode* dst, const SmpteTimecode* src) {
    if (!dst || !src) return 0;
    // memmove keeps the copy correct even when the two records overlap.
    std::memmove(dst, src, sizeof(SmpteTimecode));
    return dst->words[2];
}

}  // extern "C"
