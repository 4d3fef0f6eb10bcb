/* Picture conversion into and out of the working format.
 *
 * The working format (YUV420SE / YUV422SE) is three separate planes of 16-bit samples
 * holding 0..255, top line first, row pitch = plane width, no margins; U is Cb, V is Cr.
 * 4:2:0 chroma planes are (width/2) x (height/2), 4:2:2 chroma planes (width/2) x height.
 *
 * Every input converter takes (width, height, source, Y, U, V, extra7, extra8); the extras
 * hold a field selector, a colour-matrix index (0..6, MPEG-2 matrix_coefficients - 1), an
 * RGB32 byte-order flag or a source row pitch in bytes, as listed per member; an unused
 * extra still holds its place. RGB sources are bottom-up unless the name says "_dontflip".
 * Converters write whole pixel pairs (and line pairs for 4:2:0) only.
 */
#ifndef PELORIX_CONVERT_H
#define PELORIX_CONVERT_H

#include <stdint.h>

#include "pelorix/guid.h"
#include "pelorix/result.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Own subtype of a YUV420SE picture held in one buffer (Y, then U, then V). */
#define PELORIX_SUBTYPE_YUV420SE_INIT {0xDD27FD05u, 0x01FDu, 0x4CA7u, {0x86, 0xB7, 0x1A, 0x0D, 0x4C, 0x92, 0xF3, 0xF8}}
#define PELORIX_SUBTYPE_RGB24_INIT {0xE436EB7Du, 0x524Fu, 0x11CEu, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}}
#define PELORIX_SUBTYPE_RGB32_INIT {0xE436EB7Eu, 0x524Fu, 0x11CEu, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}}
/* FourCC subtypes: {code-0000-0010-8000-00AA00389B71}, first character in the low byte. */
#define PELORIX_SUBTYPE_FOURCC_INIT(code) {(uint32_t)(code), 0x0000u, 0x0010u, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}}
#define PELORIX_FOURCC(a, b, c, d) \
    ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) | ((uint32_t)(uint8_t)(d) << 24))

/* Signature shared by every input converter. */
typedef void (*PelorixYuvConverter)(int32_t width, int32_t height, const uint8_t *source, int16_t *Y, int16_t *U,
                                    int16_t *V, int32_t extra7, int32_t extra8);

#define PELORIX_DECLARE_CONVERTER(name)                                                                          \
    PELORIX_API void name(int32_t width, int32_t height, const uint8_t *source, int16_t *Y, int16_t *U, int16_t *V, \
                          int32_t extra7, int32_t extra8)

/* RGB, studio-range Q15 arithmetic. Fixed FCC weights for the first two; the others use the
 * colour-matrix row given in the call (extra8, or extra7 for convertRGB24ToYUV422SE). */
PELORIX_DECLARE_CONVERTER(convertRGB24ToYUV420SE);
PELORIX_DECLARE_CONVERTER(convertRGB15ToYUV420SE);
PELORIX_DECLARE_CONVERTER(convertRGB24ToYUV420SE_dontflip);   /* extra8 matrix */
PELORIX_DECLARE_CONVERTER(convertRGB32ToYUV420SE_dontflip);   /* extra7 byte order (nonzero: x,R,G,B), extra8 matrix; pitch w16 */
PELORIX_DECLARE_CONVERTER(convertRGB32ToYUV420SE);            /* extra8 matrix; writes with pitch w16 (planes >= w16 x height) */
PELORIX_DECLARE_CONVERTER(convertRGB24ToYUV420SE_interlaced); /* extra7 nonzero: top field; extra8 matrix */
PELORIX_DECLARE_CONVERTER(convertRGB32ToYUV420SE_interlaced); /* extra7 nonzero: top field (top-down source); extra8 matrix */
PELORIX_DECLARE_CONVERTER(convertRGB24ToYUV422SE);            /* extra7 matrix */
PELORIX_DECLARE_CONVERTER(convertRGB32ToYUV422SE);            /* extra8 matrix */

/* RGB, BT.601 Q12 arithmetic of the vector forms (white gives Y 235). extra7: source row pitch in bytes
 * (0: the packed pitch); the interlaced member reads 4-byte pixels, extra7 = 1 top field, extra8 = pitch. */
PELORIX_DECLARE_CONVERTER(convertRGB24ToYUV420SE_MMX);
PELORIX_DECLARE_CONVERTER(convertRGB32ToYUV420SE_MMX);
PELORIX_DECLARE_CONVERTER(convertRGB24ToYUV420SE_MMX_interlaced);

/* Packed 4:2:2 YUV (top-down, 2 x width bytes a row). Plain and "_nofilter" forms take the upper line's
 * chroma for 4:2:0; the MMX and SSE2 forms the truncated mean of the two lines. */
PELORIX_DECLARE_CONVERTER(convertYUY2ToYUV420SE);
PELORIX_DECLARE_CONVERTER(convertYUY2ToYUV420SE_Optimized);
PELORIX_DECLARE_CONVERTER(convertYUY2ToYUV420SE_BW);          /* luma only */
PELORIX_DECLARE_CONVERTER(convertYUY2ToYUV420SE_interlaced);  /* extra7 0: top field, nonzero: bottom */
PELORIX_DECLARE_CONVERTER(convertYUY2ToYUV422SE);
PELORIX_DECLARE_CONVERTER(convertUYVYToYUV420SE);
PELORIX_DECLARE_CONVERTER(convertUYVYToYUV422SE);
PELORIX_DECLARE_CONVERTER(convertYUY2ToYUV420SE_MMX);
PELORIX_DECLARE_CONVERTER(convertYUY2ToYUV420SE_nofilter_MMX);
PELORIX_DECLARE_CONVERTER(convertUYVYToYUV420SE_MMX);
PELORIX_DECLARE_CONVERTER(convertUYVYToYUV420SE_nofilter_MMX);
PELORIX_DECLARE_CONVERTER(convertUYVYToYUV420SE_SSE2);
PELORIX_DECLARE_CONVERTER(convertUYVYToYUV422SE_SSE2);

/* Planar 8-bit YUV in one buffer. */
PELORIX_DECLARE_CONVERTER(convertI420ToYUV420SE);
PELORIX_DECLARE_CONVERTER(convertIYUVToYUV420SE);
PELORIX_DECLARE_CONVERTER(convertYV12ToYUV420SE);
PELORIX_DECLARE_CONVERTER(convertI420ToYUV420SE_MMX);
PELORIX_DECLARE_CONVERTER(convertIYUVToYUV420SE_MMX);
PELORIX_DECLARE_CONVERTER(convertI420ToYUV420SE_SSE);
PELORIX_DECLARE_CONVERTER(convertIYUVToYUV420SE_SSE);
PELORIX_DECLARE_CONVERTER(convertI420ToYUV420SE_SSE2);
PELORIX_DECLARE_CONVERTER(convertIYUVToYUV420SE_SSE2);
PELORIX_DECLARE_CONVERTER(convertYV12ToYUV420SE_MMX);
PELORIX_DECLARE_CONVERTER(convertYV12ToYUV420SE_SSE);
PELORIX_DECLARE_CONVERTER(convertYV12ToYUV420SE_SSE2);
PELORIX_DECLARE_CONVERTER(convertYVU9ToYUV420SE);
PELORIX_DECLARE_CONVERTER(convertI420ToYUV422SE);     /* I420 source, chroma lines repeated */
PELORIX_DECLARE_CONVERTER(convertI420ToYUV422SE_MMX); /* planar 4:2:2 source */

/* Sample-width line helpers. widen8to16 may work in place (dst == src). narrow16to8 keeps the low
 * byte; returns 0 and writes nothing when a pointer is null or count is 0, else 1. */
PELORIX_API void widen8to16(int16_t *dst, const uint8_t *src, int32_t count);
PELORIX_API int32_t narrow16to8(uint8_t *dst, const int16_t *src, int32_t count);

/* Back to RGB. Floating-point family: bottom-up RGB24 (blue, green, red), pitch 3 x width. */
PELORIX_API void convertYUV420SEToRGB24(int32_t width, int32_t height, const int16_t *Y, const int16_t *U,
                                        const int16_t *V, uint8_t *destination);
PELORIX_API void convertYUV420ToRGB24flip(int32_t width, int32_t height, const uint8_t *Y, const uint8_t *U,
                                          const uint8_t *V, uint8_t *destination);
PELORIX_API void convertYUV422ToRGB24flip(int32_t width, int32_t height, const uint8_t *Y, const uint8_t *U,
                                          const uint8_t *V, uint8_t *destination);
/* Table family: 8-bit planar source with pitch w16 (width rounded up to 16); destination pitch
 * 4 x |dst_width|; dst_height >= 0 bottom-up, negative top-down. */
PELORIX_API void convertYUV420toRGB32init(void);
PELORIX_API void convertYUV420toRGB32(int32_t src_width, int32_t src_height, int32_t dst_width, int32_t dst_height,
                                      const uint8_t *Y, const uint8_t *U, const uint8_t *V, uint8_t *destination);
PELORIX_API void convertYUV420toBGR32(int32_t src_width, int32_t src_height, int32_t dst_width, int32_t dst_height,
                                      const uint8_t *Y, const uint8_t *U, const uint8_t *V, uint8_t *destination);
PELORIX_API void convertYUV422toRGB32(int32_t src_width, int32_t src_height, int32_t dst_width, int32_t dst_height,
                                      const uint8_t *Y, const uint8_t *U, const uint8_t *V, uint8_t *destination);
PELORIX_API void convertYUV422toBGR32(int32_t src_width, int32_t src_height, int32_t dst_width, int32_t dst_height,
                                      const uint8_t *Y, const uint8_t *U, const uint8_t *V, uint8_t *destination);

/* Dispatcher: 0 converted, 1 no converter for the subtype, 2 the bare FourCC pattern (code 0). */
PELORIX_API int32_t qoraConvertToYUV(PelorixGuid subtype, int32_t to422, int32_t width, int32_t height,
                                     const uint8_t *source, int16_t *Y, int16_t *U, int16_t *V);
PELORIX_API int32_t qoraConvertToYUV2(uint32_t fourcc, int32_t bit_count, int32_t to422, int32_t width,
                                      int32_t height, const uint8_t *source, int16_t *Y, int16_t *U, int16_t *V);

/* Resize of a 4:2:0 working-format picture (plane sets are arrays Y, U, V). flags 0x1000: SVCD crop.
 * 0 on success. */
PELORIX_API int32_t qoraResizeYUV(int32_t source_width, int32_t source_height, int32_t target_width,
                                  int32_t target_height, int16_t **source_planes, int16_t **target_planes,
                                  int32_t flags);
/* Reads a 704 x 576 picture through read_function and delivers it at the target size.
 * 1 when read_function is null, else its result. */
typedef int32_t (*PelorixTrailerReader)(int16_t *Y, int16_t *U, int16_t *V);
PELORIX_API int32_t qoraReadTrailer(PelorixTrailerReader read_function, int32_t target_width, int32_t target_height,
                                    int16_t *Y, int16_t *U, int16_t *V);

/* Prefilters on working-format planes. */
PELORIX_API void qoraMedianFilter3(int16_t *plane, int32_t width, int32_t height);
PELORIX_API void qoraPreFilterYUV(int32_t width, int32_t height, int16_t **source_planes, int16_t **target_planes);
PELORIX_API void qoraPreFilterYUV2(int32_t width, int32_t height, int16_t **planes);

/* Field and frame lines. 1 when height is odd (nothing copied), else 0; negative sizes give 1. */
PELORIX_API int32_t ConvertInterlacedFieldToFrame(uint8_t *frame, const uint8_t *field, int32_t width,
                                                  int32_t height, int32_t bottom);
PELORIX_API int32_t ConvertInterlacedFrameToField(const uint8_t *frame, uint8_t *field, int32_t width,
                                                  int32_t height, int32_t parity, int32_t shift);
PELORIX_API int32_t ConvertInterlacedFrameToField16(const int16_t *frame, int16_t *field, int32_t width,
                                                    int32_t height, int32_t parity, int32_t shift);

/* Default picture callback of a context: reads picture `picture` of the open input file into
 * *y, *u, *v (working format). 0 when read, or in test mode without touching the planes; 1 when
 * the read failed, no file is open, or the user cancelled in the progress window. */
struct EncoderContext;
PELORIX_API int32_t qve_GetVideoImage(struct EncoderContext *context, int32_t picture, int16_t **y, int16_t **u,
                                      int16_t **v);

/* Time-code record of five 32-bit words. */
typedef struct SmpteTimecode {
    int32_t words[5];
} SmpteTimecode;
/* Copies all five words; returns the third. */
PELORIX_API int32_t SmpteTimecodeCopy(SmpteTimecode *dst, const SmpteTimecode *src);

#ifdef __cplusplus
}
#endif

#endif
