// The buffer family's conversion chain: bitmap unpacking into 3-byte RGB, RGB to packed
// 4:4:4 YUV ("IYU2"), the FourCC stage into the ring-frame layout, and the frame layout
// that copies 8-bit ring frames into the encoder's 16-bit planes.
#pragma once

#include <cstdint>

#include "pelorix/convert.h"  // PELORIX_FOURCC

// The 40-byte format record handed between the stages (bitmap-information-header layout).
#pragma pack(push, 1)
struct PictureFormatHeader {
    uint32_t size;             // 40; carried
    int32_t width;             // pixels
    int32_t height;            // lines; positive bottom-up, negative top-down
    uint16_t planes;           // carried
    int16_t bit_count;         // bits per pixel
    uint32_t compression;      // 0 uncompressed RGB, else a compression number or FourCC
    uint32_t image_size;       // bytes of one picture (0 allowed for uncompressed RGB)
    int32_t x_resolution;      // carried
    int32_t y_resolution;      // carried
    uint32_t colours_used;     // carried
    uint32_t colours_important;
};
#pragma pack(pop)
static_assert(sizeof(PictureFormatHeader) == 40, "bitmap information header layout");

inline constexpr uint32_t kFourccRGB = PELORIX_FOURCC('R', 'G', 'B', ' ');
inline constexpr uint32_t kFourccDIB = PELORIX_FOURCC('D', 'I', 'B', ' ');
inline constexpr uint32_t kFourccRAW = PELORIX_FOURCC('R', 'A', 'W', ' ');
inline constexpr uint32_t kFourccIYU2 = PELORIX_FOURCC('I', 'Y', 'U', '2');
inline constexpr uint32_t kFourccI420 = PELORIX_FOURCC('I', '4', '2', '0');
inline constexpr uint32_t kFourccIYUV = PELORIX_FOURCC('I', 'Y', 'U', 'V');
inline constexpr uint32_t kFourccYV12 = PELORIX_FOURCC('Y', 'V', '1', '2');
inline constexpr uint32_t kFourccYVU9 = PELORIX_FOURCC('Y', 'V', 'U', '9');
inline constexpr uint32_t kFourccZEV2 = PELORIX_FOURCC('Z', 'E', 'V', '2');
inline constexpr uint32_t kFourccZEV3 = PELORIX_FOURCC('Z', 'E', 'V', '3');
inline constexpr uint32_t kFourccYUY2 = PELORIX_FOURCC('Y', 'U', 'Y', '2');
inline constexpr uint32_t kFourccYUNV = PELORIX_FOURCC('Y', 'U', 'N', 'V');
inline constexpr uint32_t kFourccUYVY = PELORIX_FOURCC('U', 'Y', 'V', 'Y');
inline constexpr uint32_t kFourccUYNV = PELORIX_FOURCC('U', 'Y', 'N', 'V');
inline constexpr uint32_t kFourccYVYU = PELORIX_FOURCC('Y', 'V', 'Y', 'U');
inline constexpr uint32_t kFourccVYUY = PELORIX_FOURCC('V', 'Y', 'U', 'Y');

// Stage 1: an uncompressed RGB bitmap of 16, 24 or 32 bits a pixel into red, green, blue bytes.
// Rows keep the bitmap's order; the bitmap's rows are padded to 4 bytes.
class BitmapToRgb24Stage {
public:
    BitmapToRgb24Stage();
    // 0 accepted, 1 refused (palette depths, run-length/JPEG, codes other than "RGB "/"DIB "/"RAW ",
    // non-positive sizes or bit counts, an image size smaller than the rows need).
    int32_t init(const PictureFormatHeader* format, uint32_t input_code, uint32_t output_code);
    // Sizes in bytes of one input and one output picture, and the output record.
    void getOutputFormat(int32_t* input_size, int32_t* output_size, PictureFormatHeader* format) const;
    void convert(const uint8_t* source, uint8_t* destination) const;

    PictureFormatHeader input{};
    uint32_t red_mask = 0, green_mask = 0, blue_mask = 0;
    int32_t red_shift = 0, green_shift = 0, blue_shift = 0;
    int32_t initialised = 0;
    int32_t bytes_per_pixel = 1;
    uint32_t input_code = 0, output_code = 0;

private:
    int32_t row_bytes() const;
};

// Stage 2: chain RGB24 (red, green, blue) into IYU2 (U, Y, V), top line first.
class Rgb24ToIyu2Stage {
public:
    int32_t init(const PictureFormatHeader* format, uint32_t input_code, uint32_t output_code);
    void getOutputFormat(int32_t* input_size, int32_t* output_size, PictureFormatHeader* format) const;
    void convert(const uint8_t* source, uint8_t* destination) const;

    PictureFormatHeader record{};
    int32_t initialised = 0;
    int32_t bottom_up = 0;
};

// Stage 3: a YUV layout named by a FourCC into "ZEV2" (planar 4:2:2), "I420" or "IYUV".
// Chroma goes up by repetition and down by picking; luma passes unchanged.
class FourccConvertStage {
public:
    FourccConvertStage();
    ~FourccConvertStage();
    FourccConvertStage(const FourccConvertStage&) = delete;
    FourccConvertStage& operator=(const FourccConvertStage&) = delete;

    int32_t init(const PictureFormatHeader* format, uint32_t input_code, uint32_t output_code);
    void getOutputFormat(int32_t* input_size, int32_t* output_size, PictureFormatHeader* format) const;
    void convert(const uint8_t* source, uint8_t* destination);
    void reset();
    int32_t allocLineBuffers(int32_t size);
    void convertPacked(const uint8_t* source, uint8_t* Y, uint8_t* U, uint8_t* V) const;

    PictureFormatHeader input_record{};
    PictureFormatHeader output_record{};
    int32_t valid = 0;
    int32_t error = 0;
    uint32_t input_code = 0, output_code = 0;
    int32_t pixel_count = 0;
    int32_t input_chroma_size = 0;
    int32_t output_chroma_size = 0;
    // Planar 4:2:0 of an odd width or height whose chroma planes are half the luma
    // rounded up (the host's image size is exactly that layout's): carried as it is.
    int32_t chroma_round_up = 0;
    int32_t input_vertical = 0, input_horizontal = 0, output_vertical = 0, output_horizontal = 0;
    uint8_t* u_line = nullptr;
    uint8_t* v_line = nullptr;

private:
    void upsample(const uint8_t* src, uint8_t* dst) const;
    void downsample(const uint8_t* line, uint8_t* dst) const;
};

// Geometry of the ring frames and the copies into the encoder's planes.
struct FrameLayout {
    int32_t width = 0, height = 0, chroma_width = 0, chroma_height = 0;
    int32_t interlaced = 0;
    int32_t height_deficit = 0, width_deficit = 0, chroma_height_deficit = 0, chroma_width_deficit = 0;
    int32_t top_margin = 0, bottom_margin = 0, left_margin = 0, right_margin = 0;
    int32_t chroma_top_margin = 0, chroma_bottom_margin = 0, chroma_left_margin = 0, chroma_right_margin = 0;

    void init(int32_t interlaced_flag, int32_t picture_width, int32_t picture_height);
    // The same for a source of fewer lines than the picture (a letterbox: the source is
    // centred and the margins are black luma and neutral chroma). source_height outside
    // 1 .. picture_height means no deficit.
    void init(int32_t interlaced_flag, int32_t picture_width, int32_t picture_height, int32_t source_height);
    // chroma_round_up: kChromaWidthUp / kChromaHeightUp make the chroma planes half the
    // luma rounded up in that direction (else rounded down).
    void init(int32_t interlaced_flag, int32_t picture_width, int32_t picture_height, int32_t source_height,
              int32_t chroma_round_up);
    static constexpr int32_t kChromaWidthUp = 1, kChromaHeightUp = 2;
    void getSizes(int32_t* w, int32_t* h, int32_t* cw, int32_t* ch) const;
    // Progressive: one "I420" ring frame into the planes (nothing when interlaced).
    // stride / chroma_stride: the planes' row length in samples when it exceeds the
    // picture's (coded planes are a multiple of 16 wide); the extra columns repeat each
    // row's last sample. 0: rows back to back.
    void copyFrameToPlanes(const uint8_t* source, int16_t* Y, int16_t* U, int16_t* V, int32_t stride = 0,
                           int32_t chroma_stride = 0) const;
    // One field (parity 0 even lines, 1 odd lines) of an "I420" frame of twice the height
    // (nothing when progressive). frame_rows / frame_chroma_rows: the lines of the frame's
    // planes where they are not twice the field's (a frame of 4k + 2 lines has an odd count
    // of chroma lines); 0: twice the field's.
    void copyFieldToPlanes(const uint8_t* source, int32_t parity, int16_t* Y, int16_t* U, int16_t* V,
                           int32_t stride = 0, int32_t chroma_stride = 0, int32_t frame_rows = 0,
                           int32_t frame_chroma_rows = 0) const;

private:
    void derive(int32_t chroma_round_up);
};
static_assert(sizeof(FrameLayout) == 17 * 4, "seventeen words");
