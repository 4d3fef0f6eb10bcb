// Conversion stages of the buffer family and the ring-frame copies.
#include "input/conversion_chain.h"

#include <algorithm>
#include <cstring>

#include "foundation/memory.h"

namespace {

// Index of the highest set bit, or -1 for zero: 0x7C00 gives 14. BitmapToRgb24Stage::init derives
// its channel shifts from it.
int32_t highest_bit(uint32_t v) {
    int32_t b = -1;
    while (v) {
        v >>= 1;
        ++b;
    }
    return b;
}

inline int32_t abs32(int32_t v) { return v < 0 ? -v : v; }

// Bytes of a YUV picture of the stage's layouts, 0 for a code it does not know.
int64_t layout_bytes(uint32_t code, int32_t w, int32_t h) {
    // The halves and quarters are rounded down before they are multiplied, so an odd last column
    // or row has no chroma: I420 of 5x3 is 15 + 2 * (2 * 1) = 19 bytes. The 64-bit product lets
    // callers check the result against their limits before narrowing it.
    const int64_t p = static_cast<int64_t>(w) * h;
    switch (code) {
        case kFourccI420:
        case kFourccIYUV:
        case kFourccYV12: return p + 2 * static_cast<int64_t>(w / 2) * (h / 2);
        case kFourccYVU9: return p + 2 * static_cast<int64_t>(w / 4) * (h / 4);
        case kFourccZEV2: return p + 2 * static_cast<int64_t>(w / 2) * h;
        case kFourccIYU2:
        case kFourccZEV3: return 3 * p;
        case kFourccYUY2:
        case kFourccYUNV:
        case kFourccUYVY:
        case kFourccUYNV:
        case kFourccYVYU:
        // One 4-byte group covers two pixels, so a row of 5 pixels counts as two groups, 8 bytes.
        case kFourccVYUY: return static_cast<int64_t>(w / 2) * 4 * h;
        default: return 0;
    }
}

bool is_planar_420(uint32_t code) { return code == kFourccI420 || code == kFourccIYUV || code == kFourccYV12; }

// Bytes of planar 4:2:0 with chroma planes of half the luma rounded up.
int64_t planar_420_rounded_up_bytes(int32_t w, int32_t h) {
    // For 5x3 this is 15 + 2 * (3 * 2) = 27 bytes, against 19 when rounded down. For even sizes
    // the two layouts agree, which is why FourccConvertStage::init compares them before it picks
    // one.
    return static_cast<int64_t>(w) * h + 2 * static_cast<int64_t>((w + 1) / 2) * ((h + 1) / 2);
}

// Byte positions of a packed code: luma samples and the U, V sample of one group.
struct PackedGroup {
    int32_t bytes;  // bytes of a group
    int32_t lumas;  // luma samples of a group
    // Offsets from the start of the group. With one luma per group the second entry is not read.
    int32_t y[2];
    int32_t u, v;
};

// Tells convertPacked where each sample lies. A UYVY group 90 50 110 60 holds lumas 50 and 60, U
// 90 and V 110. Returns false and leaves *g alone for a code that is not packed.
bool packed_group(uint32_t code, PackedGroup* g) {
    switch (code) {
        case kFourccIYU2: *g = {3, 1, {1, 0}, 0, 2}; return true;
        case kFourccZEV3: *g = {3, 1, {0, 0}, 1, 2}; return true;
        case kFourccYUY2:
        case kFourccYUNV: *g = {4, 2, {0, 2}, 1, 3}; return true;
        case kFourccUYVY:
        case kFourccUYNV: *g = {4, 2, {1, 3}, 0, 2}; return true;
        case kFourccYVYU: *g = {4, 2, {0, 2}, 3, 1}; return true;
        case kFourccVYUY: *g = {4, 2, {1, 3}, 2, 0}; return true;
        default: return false;
    }
}

bool is_packed_422(uint32_t code) {
    return code == kFourccYUY2 || code == kFourccYUNV || code == kFourccUYVY || code == kFourccUYNV ||
           code == kFourccYVYU || code == kFourccVYUY;
}

}  // namespace

// ---- BitmapToRgb24Stage ----------------------------------------------------------------

BitmapToRgb24Stage::BitmapToRgb24Stage() = default;

// Distance between source rows, padding included. Five pixels of 24 bits are 120 bits, which round
// up to four 32-bit words, 16 bytes, although the pixels fill 15.
int32_t BitmapToRgb24Stage::row_bytes() const {
    // Bitmap rows are padded to a multiple of 4 bytes.
    return static_cast<int32_t>(((static_cast<int64_t>(input.width) * input.bit_count + 31) / 32) * 4);
}

// Checks the bitmap description and prepares masks and shifts for convert. Returns 0 when usable,
// else 1. The flag is cleared first and set last, so after any refusal convert does nothing.
int32_t BitmapToRgb24Stage::init(const PictureFormatHeader* format, uint32_t in_code, uint32_t out_code) {
    initialised = 0;
    if (!format) return 1;
    input = *format;
    input_code = in_code;
    output_code = out_code;
    if (in_code != kFourccRGB && in_code != kFourccDIB && in_code != kFourccRAW) return 1;
    const int32_t bits = input.bit_count;
    if (bits <= 8 || bits > 32) return 1;  // palette depths, nothing, or no 32-bit pixel word
    if (input.compression == 1 || input.compression == 2 || input.compression == 4) return 1;
    if (out_code != kFourccRGB) return 1;
    if (input.width <= 0 || input.height == 0) return 1;
    // The height may be negative, as its sign gives the row order, so sizes use its magnitude.
    // Both the padded input and the unpadded output must fit a signed 32-bit size, because
    // getOutputFormat reports them as int32_t.
    const int64_t needed = static_cast<int64_t>(row_bytes()) * abs32(input.height);
    if (needed > 0x7FFFFFFF || static_cast<int64_t>(input.width) * 3 * abs32(input.height) > 0x7FFFFFFF) return 1;
    // An image size of 0 means not given and is accepted. A larger one is accepted too, but is
    // replaced by the computed size.
    if (input.image_size != 0 && input.image_size < needed) return 1;
    input.image_size = static_cast<uint32_t>(needed);
    bytes_per_pixel = bits / 8;
    if (input.compression == 0) {
        if (bits == 16) {
            red_mask = 0x7C00, green_mask = 0x03E0, blue_mask = 0x001F;
        } else {
            red_mask = 0xFF0000, green_mask = 0x00FF00, blue_mask = 0x0000FF;
        }
    } else {
        red_mask = green_mask = blue_mask = 0;  // no channel masks: every pixel comes out black
    }
    // Each shift brings the top bit of its mask to bit 7. For 16-bit pixels red is 14 - 7 = 7,
    // green 9 - 7 = 2 and blue 4 - 7 = -3. A negative value means a shift to the left, so a full
    // 5-bit channel of 31 becomes 248.
    red_shift = highest_bit(red_mask) - 7;
    green_shift = highest_bit(green_mask) - 7;
    blue_shift = highest_bit(blue_mask) - 7;
    initialised = 1;
    return 0;
}

// Reports the padded input size and the tightly packed output size; null arguments are skipped.
// Before a successful init the output size is estimated from the image size, and the lower bound
// of 1 keeps that division from dividing by zero.
void BitmapToRgb24Stage::getOutputFormat(int32_t* input_size, int32_t* output_size,
                                         PictureFormatHeader* format) const {
    const int32_t in = static_cast<int32_t>(input.image_size);
    const int32_t out = initialised ? input.width * 3 * abs32(input.height) : in * 3 / std::max(bytes_per_pixel, 1);
    if (input_size) *input_size = in;
    if (output_size) *output_size = out;
    if (format) {
        *format = input;
        // The copy keeps the sign of the height, since convert does not reorder rows. Compression
        // 0 with 24 bits is what Rgb24ToIyu2Stage::init accepts, and that stage resolves the row
        // order from the sign.
        format->compression = 0;
        format->bit_count = 24;
        format->image_size = static_cast<uint32_t>(out);
    }
}

// Writes R, G, B bytes for each pixel, rows in source order and without padding. The destination
// must hold width * 3 * |height| bytes.
void BitmapToRgb24Stage::convert(const uint8_t* source, uint8_t* destination) const {
    if (!initialised || !source || !destination) return;
    const int32_t rows = abs32(input.height), stride = row_bytes(), bpp = bytes_per_pixel;
    auto channel = [](uint32_t value, uint32_t mask, int32_t shift) -> uint8_t {
        // A zero mask has no top bit, so its shift carries no meaning and the channel is 0.
        if (!mask) return 0;
        uint32_t c = value & mask;
        c = shift >= 0 ? c >> shift : c << -shift;
        return static_cast<uint8_t>(c);
    };
    uint8_t* out = destination;
    for (int32_t r = 0; r < rows; ++r) {
        // Each row starts from the stride rather than where the last one ended, which skips the
        // padding bytes.
        const uint8_t* p = source + static_cast<int64_t>(r) * stride;
        for (int32_t x = 0; x < input.width; ++x, p += bpp) {
            uint32_t value = 0;
            // The pixel is assembled with its lowest byte first, whatever the host's byte order.
            // Bytes 10 20 30 (hex) become 0x302010, which the 24-bit masks split into red 30,
            // green 20 and blue 10.
            for (int32_t b = 0; b < bpp; ++b) value |= static_cast<uint32_t>(p[b]) << (8 * b);
            *out++ = channel(value, red_mask, red_shift);
            *out++ = channel(value, green_mask, green_shift);
            *out++ = channel(value, blue_mask, blue_shift);
        }
    }
}

// ---- Rgb24ToIyu2Stage --------------------------------------------------------------------

int32_t Rgb24ToIyu2Stage::init(const PictureFormatHeader* format, uint32_t in_code, uint32_t out_code) {
    // As in the bitmap stage, the flag stays 0 until every check has passed, so convert ignores
    // calls after a refused format.
    initialised = 0;
    if (!format) return 1;
    record = *format;
    // A positive height means the bottom row comes first in memory, a negative one the top row.
    // The record keeps the magnitude, as the output is top-down and FourccConvertStage::init
    // refuses negative heights. A height of 0 is turned away further down.
    if (record.height < 1) {
        bottom_up = 0;
        record.height = -record.height;
    } else {
        bottom_up = 1;
    }
    if (record.compression != 0 || record.bit_count != 24 || in_code != kFourccRGB || out_code != kFourccIYU2)
        return 1;
    if (record.width <= 0 || record.height <= 0) return 1;
    // Input and output both take 3 bytes per pixel without row padding, so one size serves for
    // both and getOutputFormat reports it twice.
    const int64_t needed = static_cast<int64_t>(record.width) * 3 * record.height;
    if (needed > 0x7FFFFFFF) return 1;
    if (record.image_size != 0 && record.image_size < needed) return 1;
    record.image_size = static_cast<uint32_t>(needed);
    // The input checks are done by now; from here on the record describes the output.
    record.compression = kFourccIYU2;
    initialised = 1;
    return 0;
}

void Rgb24ToIyu2Stage::getOutputFormat(int32_t* input_size, int32_t* output_size, PictureFormatHeader* format) const {
    if (format) *format = record;
    if (input_size) *input_size = static_cast<int32_t>(record.image_size);
    if (output_size) *output_size = static_cast<int32_t>(record.image_size);
}

// Turns packed RGB into groups of U, Y, V, the byte order packed_group lists for IYU2, with the
// top row written first.
void Rgb24ToIyu2Stage::convert(const uint8_t* source, uint8_t* destination) const {
    if (!initialised || !source || !destination) return;
    const int64_t row = static_cast<int64_t>(record.width) * 3;
    uint8_t* out = destination;
    for (int32_t n = 0; n < record.height; ++n) {
        // For a bottom-up source, output row 0 is read from source row height - 1.
        const uint8_t* p = source + (bottom_up ? (record.height - 1 - n) : n) * row;
        for (int32_t x = 0; x < record.width; ++x, p += 3) {
            const float r = p[0], g = p[1], b = p[2];
            // The weights keep the results between 16 and 240, so the casts can drop the fraction
            // without clamping. Black gives U 128, Y 16, V 128; pure red (255, 0, 0) gives 90.2,
            // 81.5 and 239.96, stored as 90, 81 and 239.
            const float u = 128.0f - 0.14814f * r - 0.29028f * g + 0.438956f * b;
            const float y = 16.0f + 0.256788f * r + 0.504129f * g + 0.097906f * b;
            const float v = 128.0f + 0.439051f * r - 0.36765f * g - 0.0714f * b;
            *out++ = static_cast<uint8_t>(static_cast<int32_t>(u));
            *out++ = static_cast<uint8_t>(static_cast<int32_t>(y));
            *out++ = static_cast<uint8_t>(static_cast<int32_t>(v));
        }
    }
}

// ---- FourccConvertStage ------------------------------------------------------------------

FourccConvertStage::FourccConvertStage() { reset(); }
FourccConvertStage::~FourccConvertStage() { reset(); }

// Frees the line buffers and returns the stage to its unset state, where convert does nothing. It
// runs from the constructor, the destructor and each init that gets past its first check. The
// pointers are freed before they are nulled, so they must already hold a value when the
// constructor calls this.
void FourccConvertStage::reset() {
    checked_free(u_line);
    checked_free(v_line);
    u_line = v_line = nullptr;
    output_vertical = output_horizontal = 0;
    input_chroma_size = output_chroma_size = 0;
    pixel_count = 0;
    chroma_round_up = 0;
    valid = error = 0;
}

int32_t FourccConvertStage::allocLineBuffers(int32_t size) {
    // A picture of height 0 passes init with a pixel count of 0; asking for at least one byte
    // keeps the request from being empty.
    const size_t n = size > 0 ? static_cast<size_t>(size) : 1;
    u_line = static_cast<uint8_t*>(checked_alloc(n, "FourccConvertStage"));
    v_line = static_cast<uint8_t*>(checked_alloc(n, "FourccConvertStage"));
    if (!u_line || !v_line) {
        // If one of the two requests succeeded, its buffer stays with the stage and is freed by
        // the next reset.
        error = 1;
        return 1;
    }
    return 0;
}

// Settles chroma factors, sizes and buffers for one pair of codes. Returns 0, or 1 when refused. A
// null format or negative height returns before reset, so an earlier set-up stays in force; any
// later refusal leaves valid at 0.
int32_t FourccConvertStage::init(const PictureFormatHeader* format, uint32_t in_code, uint32_t out_code) {
    if (!format || format->height < 0) return 1;  // top-down is the only row order known here
    reset();
    input_record = *format;
    output_record = *format;
    valid = 1;
    input_code = in_code;
    output_code = out_code;
    output_record.compression = out_code;
    const int32_t w = format->width, h = format->height;
    // The largest layout takes 3 bytes per pixel, so this limit keeps all the sizes below within a
    // signed 32-bit value: 3 * 0x1FFFFFFF is about 1.61e9.
    if (w <= 0 || static_cast<int64_t>(w) * h > 0x1FFFFFFF) {
        valid = 0;
        return 1;
    }
    pixel_count = w * h;
    int32_t out_bits;
    // The factors say how many luma columns and rows share one chroma sample. The bit count is the
    // average per pixel: 8 + 2 * 8 / 2 = 16 for 4:2:2, and 8 + 2 * 8 / 4 = 12 for 4:2:0.
    if (out_code == kFourccZEV2) {
        output_horizontal = 2, output_vertical = 1, out_bits = 16;
    } else if (out_code == kFourccI420 || out_code == kFourccIYUV) {
        output_horizontal = 2, output_vertical = 2, out_bits = 12;
    } else {
        valid = 0;
        return 1;
    }
    bool need_lines = false;
    if (in_code == kFourccI420 || in_code == kFourccYV12 || in_code == kFourccIYUV) {
        input_horizontal = 2, input_vertical = 2;
    } else if (in_code == kFourccYVU9) {
        input_horizontal = 4, input_vertical = 4;
    } else if (in_code == kFourccZEV2) {
        input_horizontal = 2, input_vertical = 1;
    } else if (in_code == kFourccIYU2 || in_code == kFourccZEV3) {
        input_horizontal = 1, input_vertical = 1;
        // Full-resolution chroma must be thinned for either output, so it is first unpacked into
        // the line buffers.
        need_lines = true;
    } else if (is_packed_422(in_code)) {
        input_horizontal = 2, input_vertical = 1;
        // Packed 4:2:2 already has the chroma resolution of ZEV2 and is unpacked straight into the
        // output planes. For 4:2:0 every second chroma row has to go, which takes the detour
        // through the line buffers.
        need_lines = out_code != kFourccZEV2;
    } else {
        valid = 0;
        return 1;
    }
    // Sizes follow from width, height and layout; an image size too small for them is refused.
    int64_t in_bytes = layout_bytes(in_code, w, h);
    int64_t out_bytes = layout_bytes(out_code, w, h);
    // Odd-size planar 4:2:0 comes in two layouts: chroma of half the luma rounded down,
    // or rounded up (as YUV4MPEG2 and raw planar files hold it). An image size of exactly
    // the rounded-up layout says which; any other keeps the rounded-down one.
    const int64_t up_bytes = planar_420_rounded_up_bytes(w, h);
    // At 5x3, an image size of 27 selects the rounded-up layout, while 19, 0 or 30 keep the
    // rounded-down one. ZEV2 output is left out because upsample counts chroma columns and rows
    // rounded down.
    if (is_planar_420(in_code) && out_code != kFourccZEV2 && up_bytes != in_bytes && format->image_size == up_bytes) {
        chroma_round_up = 1;
        in_bytes = out_bytes = up_bytes;
    }
    if (format->image_size != 0 && format->image_size < in_bytes) {
        valid = 0;
        return 1;
    }
    // One full-size plane for U and one for V is enough for the widest case, one chroma sample per
    // pixel.
    if (need_lines && allocLineBuffers(pixel_count) != 0) {
        valid = 0;
        return 1;
    }
    (void)out_bits;
    input_record.image_size = static_cast<uint32_t>(in_bytes);
    output_record.image_size = static_cast<uint32_t>(out_bytes);
    output_record.bit_count = static_cast<int16_t>(out_bits);
    // These are samples per chroma plane; convert uses them as the distance from one chroma plane
    // to the next.
    input_chroma_size = (w / input_horizontal) * (h / input_vertical);
    output_chroma_size = (w / output_horizontal) * (h / output_vertical);
    // At 5x3 each chroma plane has 3 * 2 = 6 samples instead of 2 * 1 = 2.
    if (chroma_round_up) input_chroma_size = output_chroma_size = ((w + 1) / 2) * ((h + 1) / 2);
    return 0;
}

void FourccConvertStage::getOutputFormat(int32_t* input_size, int32_t* output_size,
                                         PictureFormatHeader* format) const {
    // The record names the output code as its compression. Rounded-up chroma shows in its image
    // size: 27 bytes instead of 19 for 5x3.
    if (format) *format = output_record;
    if (input_size) *input_size = static_cast<int32_t>(input_record.image_size);
    if (output_size) *output_size = static_cast<int32_t>(output_record.image_size);
}

// Splits packed pixels into three planes in one pass. Luma goes to its final place; U and V may
// point at output planes or at the line buffers, and receive one sample per group.
void FourccConvertStage::convertPacked(const uint8_t* source, uint8_t* Y, uint8_t* U, uint8_t* V) const {
    PackedGroup g;
    if (!source || !Y || !U || !V || !packed_group(input_code, &g)) return;
    const int32_t rows = input_record.height / input_vertical;
    const int32_t groups = input_record.width / input_horizontal;
    // The pointer runs on from row to row, so packed input must come without row padding.
    const uint8_t* p = source;
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t j = 0; j < groups; ++j, p += g.bytes) {
            for (int32_t l = 0; l < g.lumas; ++l) *Y++ = p[g.y[l]];
            *U++ = p[g.u];
            *V++ = p[g.v];
        }
}

// Enlarges a chroma plane by repeating samples, without interpolation. Input factors must be at
// least the output factors, or the repeat counts become 0. YVU9 to ZEV2 repeats each sample 2
// times across and 4 times down; I420 to ZEV2 gives 1 and 2.
void FourccConvertStage::upsample(const uint8_t* src, uint8_t* dst) const {
    const int32_t hrep = input_horizontal / output_horizontal, vrep = input_vertical / output_vertical;
    const int32_t rows = input_record.height / input_vertical, cols = input_record.width / input_horizontal;
    const int32_t out_row = cols * hrep;
    for (int32_t r = 0; r < rows; ++r) {
        uint8_t* o = dst + static_cast<int64_t>(r) * vrep * out_row;
        for (int32_t c = 0; c < cols; ++c)
            for (int32_t k = 0; k < hrep; ++k) o[c * hrep + k] = src[static_cast<int64_t>(r) * cols + c];
        // The first output row of the group is complete here, so the remaining ones are plain
        // copies of it.
        for (int32_t k = 1; k < vrep; ++k) std::memcpy(o + static_cast<int64_t>(k) * out_row, o, out_row);
    }
}

// Thins a chroma plane by keeping the top-left sample of each block, with no averaging. IYU2 to
// I420 steps by 2 both ways, so a row 10 20 30 40 gives 10 30 and the next row is skipped. YUY2 to
// I420 steps by 1 across and 2 down.
void FourccConvertStage::downsample(const uint8_t* line, uint8_t* dst) const {
    const int32_t hstep = output_horizontal / input_horizontal, vstep = output_vertical / input_vertical;
    const int32_t line_len = input_record.width / input_horizontal;
    const int32_t rows = (input_record.height / input_vertical) / vstep;
    const int32_t cols = line_len / hstep;
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t c = 0; c < cols; ++c)
            *dst++ = line[static_cast<int64_t>(r) * vstep * line_len + static_cast<int64_t>(c) * hstep];
}

// Converts one picture to planar Y, U, V by the route init settled. The destination must hold the
// output size that getOutputFormat reports.
void FourccConvertStage::convert(const uint8_t* source, uint8_t* destination) {
    if (!valid || error || !source || !destination) return;
    const int64_t P = pixel_count, Ci = input_chroma_size, Co = output_chroma_size;
    uint8_t* dy = destination;
    uint8_t* du = destination + P;
    uint8_t* dv = destination + P + Co;
    const bool to_zev2 = output_code == kFourccZEV2;
    switch (input_code) {
        case kFourccI420:
        case kFourccIYUV:
            if (to_zev2) {
                std::memcpy(dy, source, P);
                upsample(source + P, du);
                upsample(source + P + Ci, dv);
            } else {
                // The layouts are identical, rounded-up chroma included, so one copy moves all
                // three planes.
                std::memcpy(destination, source, output_record.image_size);
            }
            return;
        case kFourccYV12:
            // YV12 stores V before U, so the first chroma plane of the source goes to dv and the
            // second to du.
            std::memcpy(dy, source, P);
            if (to_zev2) {
                upsample(source + P, dv);
                upsample(source + P + Ci, du);
            } else {
                std::memcpy(du, source + P + Ci, Ci);
                std::memcpy(dv, source + P, Ci);
            }
            return;
        case kFourccYVU9:
            // YVU9 also stores V first. Its chroma is coarser than that of either output, so both
            // need upsampling.
            std::memcpy(dy, source, P);
            upsample(source + P + Ci, du);
            upsample(source + P, dv);
            return;
        case kFourccZEV2:
            // Planar 4:2:2 in: copied, or its chroma of the even rows kept for 4:2:0.
            std::memcpy(dy, source, P);
            if (to_zev2) {
                std::memcpy(du, source + P, Ci);
                std::memcpy(dv, source + P + Ci, Ci);
            } else {
                // Both layouts halve the chroma width, so whole rows can be copied; output row r
                // comes from source row 2r.
                const int32_t cw = input_record.width / 2, rows = input_record.height / 2;
                for (int32_t r = 0; r < rows; ++r) {
                    std::memcpy(du + static_cast<int64_t>(r) * cw, source + P + static_cast<int64_t>(2 * r) * cw, cw);
                    std::memcpy(dv + static_cast<int64_t>(r) * cw, source + P + Ci + static_cast<int64_t>(2 * r) * cw,
                                cw);
                }
            }
            return;
        default: break;
    }
    if (is_packed_422(input_code) && to_zev2) {
        convertPacked(source, dy, du, dv);
        return;
    }
    // What remains are the pairs for which init allocated line buffers: luma is written directly,
    // chroma is unpacked at input resolution and then thinned.
    if (!u_line || !v_line) return;
    convertPacked(source, dy, u_line, v_line);
    downsample(u_line, du);
    downsample(v_line, dv);
}

// ---- FrameLayout ---------------------------------------------------------------------------

void FrameLayout::derive(int32_t chroma_round_up) {
    // The argument is a set of two bits, so width and height can be rounded independently, as a
    // field may need rounding in one direction but not the other.
    const bool up_w = (chroma_round_up & kChromaWidthUp) != 0, up_h = (chroma_round_up & kChromaHeightUp) != 0;
    chroma_width = up_w ? (width + 1) >> 1 : width >> 1;
    chroma_height = up_h ? (height + 1) >> 1 : height >> 1;
    // The chroma rows the source holds (half its lines, rounded as the picture's): the
    // rest of the chroma plane is margin. (Half the luma deficit would read one row past
    // a source of an odd number of lines.)
    const int32_t source_lines = height - height_deficit;
    // With 16 lines, 13 of them from the source, rounding down gives 8 - 6 = 2 margin rows and
    // rounding up gives 8 - 7 = 1.
    chroma_height_deficit = chroma_height - (up_h ? (source_lines + 1) >> 1 : source_lines >> 1);
    chroma_width_deficit = width_deficit >> 1;
    // Margins centre the source; an odd line goes to the bottom. A deficit of 3 puts 1 line above
    // and 2 below.
    top_margin = height_deficit >> 1;
    bottom_margin = height_deficit - (height_deficit >> 1);
    left_margin = width_deficit >> 1;
    right_margin = width_deficit - (width_deficit >> 1);
    chroma_top_margin = chroma_height_deficit >> 1;
    chroma_bottom_margin = chroma_height_deficit - (chroma_height_deficit >> 1);
    chroma_left_margin = width_deficit >> 2;
    // Taken as the remainder, so that left and right together equal the chroma width deficit.
    chroma_right_margin = (width_deficit >> 1) - (width_deficit >> 2);
}

// The short forms pass a source height of 0, which means the source fills the full height.
void FrameLayout::init(int32_t interlaced_flag, int32_t w, int32_t h) { init(interlaced_flag, w, h, 0, 0); }

void FrameLayout::init(int32_t interlaced_flag, int32_t w, int32_t h, int32_t source_height) {
    init(interlaced_flag, w, h, source_height, 0);
}

// Sets the plane size and derives the chroma sizes and margins. In interlaced mode the heights
// count the lines of one field, since copyFieldToPlanes reads every second line of the frame.
void FrameLayout::init(int32_t interlaced_flag, int32_t w, int32_t h, int32_t source_height,
                       int32_t chroma_round_up) {
    interlaced = interlaced_flag;
    width = std::max(w, 0);
    height = std::max(h, 0);
    width_deficit = 0;
    // A source height of 0 or less, or one not below the plane height, leaves no margin. Negative
    // plane sizes have become 0 above.
    height_deficit = (source_height > 0 && source_height < height) ? height - source_height : 0;
    derive(chroma_round_up);
}

// The sizes include the margins, so they describe the destination planes rather than the source.
// Null arguments are skipped.
void FrameLayout::getSizes(int32_t* w, int32_t* h, int32_t* cw, int32_t* ch) const {
    if (w) *w = width;
    if (h) *h = height;
    if (cw) *cw = chroma_width;
    if (ch) *ch = chroma_height;
}

namespace {

// One plane: margin rows / columns of `fill`, source rows widened, read with a row step.
void copy_plane(const uint8_t* src, int32_t src_row, int32_t row_step, int16_t* dst, int32_t width, int32_t rows,
                int32_t top, int32_t bottom, int32_t left, int32_t right, int16_t fill, int32_t stride) {
    // Left margin, source row and right margin must add up to width. A stride below the width,
    // such as 0, is taken as the width; the destination needs stride samples for each of the top,
    // source and bottom rows.
    if (stride < width) stride = width;
    int16_t* d = dst;
    // Repeats the row's last sample up to the stride: at width 6 and stride 16, columns 6 to 15
    // copy column 5. Margin rows need no such step, as they are filled across the whole stride.
    auto extend = [&](int16_t* row) {
        if (stride > width && width > 0) std::fill(row + width, row + stride, row[width - 1]);
    };
    for (int32_t r = 0; r < top; ++r, d += stride) std::fill_n(d, stride, fill);
    for (int32_t r = 0; r < rows; ++r, d += stride) {
        std::fill_n(d, left, fill);
        const uint8_t* s = src + static_cast<int64_t>(r) * row_step;
        for (int32_t x = 0; x < src_row; ++x) d[left + x] = s[x];
        std::fill_n(d + left + src_row, right, fill);
        extend(d);
    }
    for (int32_t r = 0; r < bottom; ++r, d += stride) std::fill_n(d, stride, fill);
}

}  // namespace

// Copies a whole planar frame, and does nothing when the layout was set up as interlaced. Margins
// get luma 0 and the neutral chroma value 128, so they carry no colour.
void FrameLayout::copyFrameToPlanes(const uint8_t* source, int16_t* Y, int16_t* U, int16_t* V, int32_t stride,
                                    int32_t chroma_stride) const {
    if (interlaced || !source || !Y || !U || !V) return;
    const int32_t sw = width - width_deficit, sh = height - height_deficit;
    const int32_t scw = chroma_width - chroma_width_deficit, sch = chroma_height - chroma_height_deficit;
    copy_plane(source, sw, sw, Y, width, sh, top_margin, bottom_margin, left_margin, right_margin, 0, stride);
    // The source planes follow each other without gaps and hold no margins, so the offsets use the
    // source sizes, not the plane sizes.
    const uint8_t* su = source + static_cast<int64_t>(sw) * sh;
    const uint8_t* sv = su + static_cast<int64_t>(scw) * sch;
    copy_plane(su, scw, scw, U, chroma_width, sch, chroma_top_margin, chroma_bottom_margin, chroma_left_margin,
               chroma_right_margin, 128, chroma_stride);
    copy_plane(sv, scw, scw, V, chroma_width, sch, chroma_top_margin, chroma_bottom_margin, chroma_left_margin,
               chroma_right_margin, 128, chroma_stride);
}

void FrameLayout::copyFieldToPlanes(const uint8_t* source, int32_t parity, int16_t* Y, int16_t* U, int16_t* V,
                                    int32_t stride, int32_t chroma_stride, int32_t frame_rows,
                                    int32_t frame_chroma_rows) const {
    if (!interlaced || !source || !Y || !U || !V) return;
    const int32_t sw = width - width_deficit, sh = height - height_deficit;
    const int32_t scw = chroma_width - chroma_width_deficit, sch = chroma_height - chroma_height_deficit;
    const int32_t p = parity ? 1 : 0;
    // The planes of the frame follow one another: U starts after all the frame's luma lines
    // and V after all its chroma lines, whatever the field takes of them.
    const int64_t luma_lines = frame_rows >= 2 * sh ? frame_rows : 2 * sh;
    const int64_t chroma_lines = frame_chroma_rows >= 2 * sch ? frame_chroma_rows : 2 * sch;
    // Starting one line in for the second field and stepping two lines per row picks out the lines
    // of one parity.
    copy_plane(source + p * sw, sw, 2 * sw, Y, width, sh, top_margin, bottom_margin, left_margin, right_margin, 0, stride);
    const uint8_t* su = source + static_cast<int64_t>(sw) * luma_lines;
    const uint8_t* sv = su + static_cast<int64_t>(scw) * chroma_lines;
    copy_plane(su + p * scw, scw, 2 * scw, U, chroma_width, sch, chroma_top_margin, chroma_bottom_margin,
               chroma_left_margin, chroma_right_margin, 128, chroma_stride);
    copy_plane(sv + p * scw, scw, 2 * scw, V, chroma_width, sch, chroma_top_margin, chroma_bottom_margin,
               chroma_left_margin, chroma_right_margin, 128, chroma_stride);
}
