/* Buffer-encoding family: encodes pictures the host holds in memory into a coded
 * stream in memory, one GOP per call, without callbacks of the host's own. Usable from C.
 *
 * Host order: qveBuf_Init → edit the two records → qveBuf_SetParams → repeatedly:
 * qveBuf_WriteFrame while it reports room, then qveBuf_EncodeGop → qveBuf_WriteFrame(NULL)
 * at the end of the input → qveBuf_EncodeGop until it returns nonzero → qveBuf_Exit.
 * qveBuf_EncodeGop returns 0 for a coded GOP; once every picture is coded it appends the
 * sequence end code and returns 1 (Interrupt, "no pictures left"); any other value is a
 * failure of the run.
 */
#ifndef PELORIX_QVEBUF_H
#define PELORIX_QVEBUF_H

#include <stdint.h>

#include "pelorix/convert.h" /* PELORIX_FOURCC, for the FourCC of qveBuf_SetParams */
#include "pelorix/result.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Coding options, mirrored from and into the encoder context (16 words). */
typedef struct BufferEncoderParams {
    int32_t mpeg_version;
    int32_t N;
    int32_t M;
    int32_t field_mode;
    int32_t alternate_scan;
    int32_t speed_flags;
    int32_t half_pel;
    int32_t width;
    int32_t height;
    int32_t interlace_mode;
    int32_t top_field_first;
    int32_t frame_rate;          /* hertz */
    int32_t frame_rate_factor;
    int32_t chroma_width;
    int32_t chroma_height;
    int32_t fourcc;
} BufferEncoderParams;

/* Copy of the sequence header fields; frame_rate in hertz. */
typedef struct BufferSequenceHeader {
    int32_t words[12];
} BufferSequenceHeader;
typedef struct BufferSequenceExtension {
    int32_t words[12];
} BufferSequenceExtension;
typedef struct BufferSequenceDisplay {
    int32_t words[7];
} BufferSequenceDisplay;
typedef struct BufferPictureHeader {
    int32_t temporal_reference;
    int32_t reserved;
    double vbv_delay;
} BufferPictureHeader;
/* The picture coding extension words from intra_dc_precision to concealment_motion_vectors. */
typedef struct BufferPictureCoding {
    int32_t words[12];
} BufferPictureCoding;

typedef struct BufferSequenceParams {
    BufferSequenceHeader *sequence_header;
    BufferSequenceExtension *sequence_extension;
    BufferSequenceDisplay *sequence_display_extension;
    BufferPictureHeader *picture_header;
    BufferPictureCoding *picture_coding_extension;
    int32_t gops_left;
} BufferSequenceParams;

/* 0, and the two record pointers; 1 when the encoder cannot be set up; PELORIX_SESSION_BUSY
   (pelorix/result.h) when the family's encoder was opened by another thread and its stream has
   not ended, or another encoder session runs: nothing is changed then. The family has one
   encoder per process; its calls are serialised, so they may come from any thread. */
PELORIX_API int32_t qveBuf_Init(BufferEncoderParams **params, BufferSequenceParams **sequence_params);
/* Ten words of a bitmap information header describing the host's frames (size, width,
   height, planes | bit count << 16, compression, image size, two resolutions, colours
   used, colours important), then the FourCC of the frames (PELORIX_FOURCC). 0, or 1 when
   the format is not supported, the image size is smaller than a frame of the format, or a
   buffer cannot be allocated.
   Planar 4:2:0 ("I420", "IYUV", "YV12") of an odd width or height: chroma planes of half
   the luma rounded up (as YUV4MPEG2 and raw planar files hold them) when the image size is
   exactly width * height + 2 * ((width + 1) / 2) * ((height + 1) / 2); any other image size
   (0 included) means chroma planes of half the luma rounded down. */
PELORIX_API int32_t qveBuf_SetParams(int32_t size, int32_t width, int32_t height, int32_t planes_and_bit_count,
                                     int32_t compression, int32_t image_size, int32_t x_resolution,
                                     int32_t y_resolution, int32_t colours_used, int32_t colours_important,
                                     uint32_t fourcc);
/* Stores one frame (image_size bytes of the set format), or marks the end of the input
   with NULL. *more = 1 while the ring has room. 0, or 1 when not set up or full. */
PELORIX_API int32_t qveBuf_WriteFrame(const uint8_t *frame, int32_t *more);
/* Codes one GOP into out (capacity *size bytes); *size becomes the bytes stored. */
PELORIX_API int32_t qveBuf_EncodeGop(uint8_t *out, int32_t *size);
/* Releases everything; 0. */
PELORIX_API int32_t qveBuf_Exit(void);

#ifdef __cplusplus
}
#endif

#endif
