// Helpers of the image format record: colour-format text, FourCC text, padding, and
// the snapping of frame rates to the supported ones.
#include <cstring>

#include "foundation/messages.h"
#include "plugins/image_file.h"

// Converts the chroma layout, the compression code and the frame rate of a format record between
// their text or raw forms and the values the record holds, and fills the unused edge of picture
// planes. The functions share no state and can be called in any order, but the chroma and padding
// functions rely on sizes already stored in the record. A null record or text argument ends a call
// early, with no write through it.
extern "C" PELORIX_API int32_t imgParseColorFormat(ImageFormatInfo* info, const char* text) {
    if (!info || !text) return 1;
    if (std::strcmp(text, "4:2:0") == 0) {
        // The sizes derive from info->width and info->height, so both must be set before the call.
        // Integer halving drops an odd sample: a width of 719 gives a chroma width of 359.
        info->chroma_width = info->width / 2;
        info->chroma_height = info->height / 2;
        info->interlace_mode = 0;
        return 0;
    }
    if (std::strcmp(text, "4:2:2") == 0) {
        // Only the width is halved here. Unlike the 4:2:0 case, interlace_mode keeps whatever
        // value the record already had.
        info->chroma_width = info->width / 2;
        info->chroma_height = info->height;
        return 0;
    }
    return 1;
}

void fourcc_to_text(uint32_t code, char* text) {
    if (!text) return;
    // The lowest byte becomes the first character, whatever the machine's byte order: 0x20424944
    // gives "DIB" and a blank. The caller's buffer must hold five bytes, including the terminator.
    for (int i = 0; i < 4; ++i) text[i] = static_cast<char>((code >> (8 * i)) & 0xFF);
    text[4] = '\0';
}

extern "C" PELORIX_API void strFromFourCC(uint32_t code, char* text) {
    if (!text) return;
    std::memset(text, 0, 5);
    // Codes 0 and 3 have fixed names and do not go through the byte conversion. The names do not
    // convert back: strToFourCC("RGB") gives 0x20424752, not 0.
    if (code == 0) {
        std::memcpy(text, "RGB", 3);
    } else if (code == 3) {
        std::memcpy(text, "DIB", 3);
    } else {
        fourcc_to_text(code, text);
    }
}

extern "C" PELORIX_API uint32_t strToFourCC(const char* text) {
    uint32_t code = 0x20202020u;  // blanks
    if (!text) return code;
    // Each character replaces one blank, so a short text stays padded: "DIB" gives 0x20424944.
    // Characters after the fourth are ignored, and the unsigned cast keeps a byte above 127 from
    // spreading its sign into the higher bytes.
    for (int i = 0; i < 4 && text[i] != '\0'; ++i) {
        code &= ~(0xFFu << (8 * i));
        code |= static_cast<uint32_t>(static_cast<unsigned char>(text[i])) << (8 * i);
    }
    return code;
}

namespace {

void pad_plane(int16_t* plane, int32_t width, int32_t height, int32_t active_width, int32_t active_height) {
    if (!plane || width < 1 || height < 1) return;
    const size_t w = static_cast<size_t>(width);
    // Rows below the active area repeat its last row: with height 1088 and active height 1080,
    // rows 1080 to 1087 copy row 1079. An active height of 0, or one not below the height, skips
    // this step.
    if (active_height >= 1 && active_height < height) {
        const int16_t* last = plane + static_cast<size_t>(active_height - 1) * w;
        for (int32_t row = active_height; row < height; ++row)
            std::memcpy(plane + static_cast<size_t>(row) * w, last, w * sizeof(int16_t));
    }
    if (active_width >= 1 && active_width < width) {
        // This pass covers the copied rows too, so the bottom right corner ends up with the last
        // active sample of the last active row.
        for (int32_t row = 0; row < height; ++row) {
            int16_t* line = plane + static_cast<size_t>(row) * w;
            const int16_t value = line[active_width - 1];
            for (int32_t x = active_width; x < width; ++x) line[x] = value;
        }
    }
}

}  // namespace

extern "C" PELORIX_API void ImagePadding(const ImageFormatInfo* info, int16_t* y, int16_t* u, int16_t* v) {
    if (!info) return;
    // Here width and height are the full plane, also used as the row stride, while the coded sizes
    // give the part that holds picture data.
    pad_plane(y, info->width, info->height, info->coded_width, info->coded_height);
    pad_plane(u, info->chroma_width, info->chroma_height, info->coded_chroma_width, info->coded_chroma_height);
    pad_plane(v, info->chroma_width, info->chroma_height, info->coded_chroma_width, info->coded_chroma_height);
}

int32_t snap_frame_rate(int32_t rate, int32_t* factor) {
    if (factor) *factor = 1;
    static const int32_t kExact[] = {23976, 24000, 25000, 29970, 30000, 50000, 59940, 60000};
    for (int32_t r : kExact)
        if (rate == r) return rate;
    struct Range {
        int32_t low, high, result;
    };
    static const Range kRanges[] = {
        {29001, 29999, 29970}, {23901, 23989, 23976}, {23991, 24009, 24000},
        {24991, 25009, 25000}, {29991, 30009, 30000}, {59001, 59999, 59940},
    };
    auto inexact = [rate](int32_t result) {
        msg_warning("ImageFile", "Inexact frame rate %.3f. Adjusted to %.1f.", rate / 1000.0, result / 1000.0);
        return result;
    };
    // Ranges are tried in table order and the first match wins: 24005 becomes 24000, with a
    // warning.
    for (const Range& r : kRanges)
        if (rate >= r.low && rate <= r.high) return inexact(r.result);
    static const int32_t kKept[] = {12000, 15000, 8000, 10000, 20000, 1000};
    // These rates are returned unchanged, though still with a warning; a rate that matches nothing
    // so far becomes 30000.
    for (int32_t r : kKept)
        if (rate == r) return inexact(rate);
    msg_warning("ImageFile", "Unsupported frame rate %.1f. Setting frame rate to 30.", rate / 1000.0);
    return 30000;
}
