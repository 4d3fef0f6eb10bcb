/* Push encoder: the front end for media-filter hosts. The host negotiates a video
 * media type, starts the encoder (which runs on a thread of its own), pushes picture
 * samples and collects the coded stream in output samples. Usable from C.
 *
 * Host order:
 *   PushEncoder_Create → PushEncoder_SetOptions / PushEncoder_CheckMediaType →
 *   PushEncoder_StartEncoder → per picture: PushEncoder_GetInputBuffer, fill it,
 *   PushEncoder_Encode(sample, 0), MediaSample_Release(sample); collect output with
 *   PushEncoder_GetOutputBuffer (or the output argument of PushEncoder_Encode) →
 *   PushEncoder_Encode(NULL, 0) at the end of the input → PushEncoder_ExitEncoder,
 *   which waits until the pushed pictures are coded and returns the run's result →
 *   PushEncoder_GetOutputBuffer until it hands out an empty sample.
 */
#ifndef PELORIX_PUSH_ENCODER_H
#define PELORIX_PUSH_ENCODER_H

#include <stdint.h>

#include "pelorix/guid.h"
#include "pelorix/result.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of the media records (the media framework's published values). */
#define PELORIX_S_FALSE 1
#define PELORIX_E_POINTER ((int32_t)0x80004003u)
#define PELORIX_E_NOINTERFACE ((int32_t)0x80004002u)
#define PELORIX_E_INVALIDARG ((int32_t)0x80070057u)
#define PELORIX_E_OUTOFMEMORY ((int32_t)0x8007000Eu)
#define PELORIX_E_BUFFER_OVERFLOW ((int32_t)0x8004020Du)
#define PELORIX_E_BADALIGN ((int32_t)0x8004020Eu)
#define PELORIX_E_ALREADY_COMMITTED ((int32_t)0x8004020Fu)
#define PELORIX_E_BUFFERS_OUTSTANDING ((int32_t)0x80040210u)
#define PELORIX_E_NOT_COMMITTED ((int32_t)0x80040211u)
#define PELORIX_E_SIZENOTSET ((int32_t)0x80040212u)
#define PELORIX_E_TIMEOUT ((int32_t)0x8004022Eu)

/* GetBuffer flag: do not wait when no sample is free. */
#define PELORIX_GETBUFFER_NOWAIT 4

/* Video major type: the FourCC "vids" with the media framework's suffix. */
#define PELORIX_MEDIATYPE_VIDEO_INIT {0x73646976u, 0x0000u, 0x0010u, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}}
#define PELORIX_MEDIATYPE_AUDIO_INIT {0x73647561u, 0x0000u, 0x0010u, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}}
/* Format-block kind of a video-information header. */
#define PELORIX_FORMAT_VIDEOINFO_INIT {0x05589F80u, 0xC356u, 0x11CEu, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}}
#ifndef PELORIX_SUBTYPE_RGB24_INIT
#define PELORIX_SUBTYPE_RGB24_INIT {0xE436EB7Du, 0x524Fu, 0x11CEu, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}}
#define PELORIX_SUBTYPE_RGB32_INIT {0xE436EB7Eu, 0x524Fu, 0x11CEu, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}}
#define PELORIX_SUBTYPE_FOURCC_INIT(code) {(uint32_t)(code), 0x0000u, 0x0010u, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}}
#define PELORIX_FOURCC(a, b, c, d) \
    ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) | ((uint32_t)(uint8_t)(d) << 24))
#endif
/* Byte offset of the image size (the bitmap header's image-size word) in a
 * video-information format block. */
#define PELORIX_VIDEOINFO_IMAGE_SIZE_OFFSET 68

/* Media type record: major type, subtype and an owned format block. */
typedef struct MediaType {
    PelorixGuid majortype;
    PelorixGuid subtype;
    int32_t fixed_size_samples;
    int32_t temporal_compression;
    uint32_t sample_size;
    PelorixGuid formattype;
    void *object_interface;   /* copied without a reference */
    uint32_t format_size;
    uint8_t *format;          /* owned; allocated through the library's memory callbacks */
#ifdef __cplusplus
    PELORIX_API MediaType();
    /* Copy; a failed duplication of the format block leaves format_size 0 and stores
       PELORIX_E_OUTOFMEMORY in *result when given. */
    PELORIX_API MediaType(const MediaType &source, int32_t *result = nullptr);
    PELORIX_API MediaType &operator=(const MediaType &source);
    PELORIX_API ~MediaType();
    PELORIX_API void assign(const MediaType &source);
    PELORIX_API void freeFormat();
#endif
} MediaType;

/* One buffer with its lengths and a reference count (opaque to C). */
typedef struct MediaSample MediaSample;

/* Sample services for hosts written in C. */
PELORIX_API uint8_t *MediaSample_GetPointer(MediaSample *sample);
PELORIX_API int32_t MediaSample_GetSize(MediaSample *sample);
PELORIX_API int32_t MediaSample_GetActualDataLength(MediaSample *sample);
PELORIX_API int32_t MediaSample_SetActualDataLength(MediaSample *sample, int32_t length);
PELORIX_API int32_t MediaSample_AddRef(MediaSample *sample);
/* Drops a reference; the last one gives the sample back to its pool (or frees it). */
PELORIX_API int32_t MediaSample_Release(MediaSample *sample);

/* Push encoder exports. One push encoder per process: Create, SetOptions, CheckMediaType,
   StartEncoder and ExitEncoder are serialised; while an encoder started by one thread still
   runs, Create and StartEncoder of another thread return PELORIX_SESSION_BUSY
   (pelorix/result.h) and leave it running, as StartEncoder does when another encoder session
   runs in the process. */
PELORIX_API int32_t PushEncoder_Create(void);
/* 0 when the values were accepted unchanged, 1 when one was corrected. */
PELORIX_API int32_t PushEncoder_SetOptions(int32_t codec, int32_t profile, int32_t bit_rate, int32_t N, int32_t M,
                                           int32_t speed, int32_t motion_mode, int32_t frame_rate, int32_t interlace,
                                           int32_t coded_width, int32_t coded_height, int32_t resize,
                                           int32_t option13);
/* 0 accepted, 1 refused. */
PELORIX_API int32_t PushEncoder_CheckMediaType(const MediaType *media_type);
/* 0 started; 1 the encoder context cannot be created; 2 the thread cannot be started;
   a negative media result code when a sample pool refuses its properties;
   PELORIX_SESSION_BUSY as above. */
PELORIX_API int32_t PushEncoder_StartEncoder(void);
/* A free input sample (flags PELORIX_GETBUFFER_NOWAIT: do not wait; otherwise at most
   30 s for a sample to come back, then PELORIX_E_TIMEOUT); PELORIX_E_NOINTERFACE before
   the start. */
PELORIX_API int32_t PushEncoder_GetInputBuffer(MediaSample **sample, uint32_t flags);
/* An output sample holding the coded bytes collected so far (actual length, possibly 0);
   the host releases it. PELORIX_E_NOINTERFACE before the first start. */
PELORIX_API int32_t PushEncoder_GetOutputBuffer(MediaSample **sample, uint32_t flags);
/* Hands a picture sample to the encoder (its bytes are copied; the host keeps its
   reference); NULL marks the end of the input. Waits, in bounded steps, while the
   encoder's picture queue is full. 0 taken; 1 no encoder runs (or it has ended) or the
   sample is shorter than a picture of the accepted media type; PELORIX_E_TIMEOUT when
   the encoder took no picture for a long time.
   Planar 4:2:0 ("I420", "IYUV", "YV12") of an odd width or height: chroma planes of half
   the luma rounded up (as YUV4MPEG2 and raw planar files hold them) when the media type's
   image size, or else the run's first sample length, is exactly width * height +
   2 * ((width + 1) / 2) * ((height + 1) / 2); otherwise half the luma rounded down. */
PELORIX_API int32_t PushEncoder_Encode(MediaSample *sample, uint32_t flags);
/* Ends the encoder: after the end of the input it waits for the pushed pictures to be
   coded (the stream then ends with a sequence end code); otherwise it stops the run.
   Returns the run's result: 0 when the stream is complete, else its failure code. */
PELORIX_API int32_t PushEncoder_ExitEncoder(void);

#ifdef __cplusplus
}
#endif

#endif
