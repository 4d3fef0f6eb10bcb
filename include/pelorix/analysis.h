/* Inspection of MPEG files: program stream pack and system headers, the video sequence
   header and its extension, and the kind and bit rate of a stream.

   The analysers read only the first headers of a file and never change the state of a
   running encoder. Every function accepts any file: truncated or damaged input gives a
   result code, never a crash. The scan is bounded: a file is read no further than its
   first PELORIX_ANALYSIS_SCAN_LIMIT bytes (16 MiB); a header that starts beyond them,
   or a file without a start code in them, reads as the end of the input. */
#ifndef PELORIX_ANALYSIS_H
#define PELORIX_ANALYSIS_H

#include <stdint.h>

#include "pelorix/file_input.h" /* VideoFileInfo */
#include "pelorix/result.h"

/* Bytes of a file the analysers read at most. */
#define PELORIX_ANALYSIS_SCAN_LIMIT (16u * 1024u * 1024u)

#ifdef __cplusplus
extern "C" {
#endif

/* Multiplex parameters at the head of a program stream: 24 words. The two rates are in
   bits per second (the stream's unit of 50 bytes per second times 400); every other
   value is the field's value in the stream. Words 1 and 11 to 23 are set only when a
   system header follows the first pack header directly; the stream-entry words
   describe the last audio (0xC0..0xDF) and the last video (0xE0..0xEF) entry. */
typedef struct ProgramStreamInfo {
    int32_t muxRate;                    /* pack header: (program_)mux_rate * 400 */
    int32_t rateBound;                  /* system header: rate_bound * 400 */
    int32_t reserved[9];                /* always 0 */
    int32_t fixedFlag;
    int32_t cspsFlag;
    int32_t videoBound;
    int32_t audioBound;
    int32_t videoStreamId;
    int32_t audioStreamId;
    int32_t systemAudioLockFlag;
    int32_t systemVideoLockFlag;
    int32_t packetRateRestrictionFlag;  /* MPEG-1: the first bit of the reserved byte */
    int32_t videoBufferBoundScale;
    int32_t videoBufferSizeBound;
    int32_t audioBufferBoundScale;
    int32_t audioBufferSizeBound;
} ProgramStreamInfo;

#include "pelorix/sequence_params.h"

/* Results of zent_GetMPEGProgramStreamInfo. */
enum {
    ZENT_PS_OK = 0,              /* the first start code is a pack or system header; read */
    ZENT_PS_NOT_PROGRAM_STREAM = 1, /* the first start code is anything else; info all zero */
    ZENT_PS_ERROR = -1           /* cannot open, no start code, input ends inside the headers,
                                    or a null argument */
};

/* Results of zent_GetMPEGVideoInfo. */
enum {
    ZENT_VIDEO_OK = 0,           /* a sequence header (or an extension start code) was found */
    ZENT_VIDEO_NOT_FOUND = 1,    /* the input ends before either is found */
    ZENT_VIDEO_ERROR = -1        /* cannot open, input ends inside the header or its
                                    extension, or a null argument */
};

/* Stream kinds stored by zent_GetMPEGBitstreamInfo. */
enum {
    ZENT_KIND_MPEG1_VIDEO = 1,
    ZENT_KIND_MPEG2_VIDEO = 2,
    ZENT_KIND_PROGRAM_STREAM = 3,
    ZENT_KIND_PROGRAM_STREAM_MPEG2 = 4
};

/* Results of zent_GetMPEGBitstreamInfo. */
enum {
    ZENT_BS_OK = 0,              /* a sequence header or a pack header was met */
    ZENT_BS_NOT_RECOGNISED = 1,  /* neither was met */
    ZENT_BS_CANNOT_OPEN = 2,     /* the file exists but cannot be opened (info not written) */
    ZENT_BS_ERROR = -1           /* the file does not exist, the input ends while it is read
                                    (info not written), or a null kind or bit-rate pointer */
};

/* Reads the first pack header and a system header that follows it directly. `info` is
   cleared first. */
PELORIX_API int32_t zent_GetMPEGProgramStreamInfo(const char *fileName, ProgramStreamInfo *info);

/* Reads the first sequence header into `header` (cleared first) and, when `extension` is
   not null, the sequence extension that follows it. Scans through packets of a program
   stream to the header (with the warning "Sequence Header not found! Scanning..."). */
PELORIX_API int32_t zent_GetMPEGVideoInfo(const char *fileName, SequenceHeaderParams *header,
                                          SequenceExtensionParams *extension);

/* Classifies a file (ZENT_KIND_*, stored at `kind` only when recognised; `kind` keeps the
   caller's value otherwise) and stores its bit rate (0 when unknown) at `bitRate`. When
   `info` is not null it receives the picture size and frame rate of the sequence header
   read by this call (all zero when none was read; the FourCC text is cleared). */
PELORIX_API int32_t zent_GetMPEGBitstreamInfo(const char *fileName, int32_t *kind, int32_t *bitRate,
                                              VideoFileInfo *info);
/* The same operation under a second name. */
PELORIX_API int32_t zent_GetBitstreamInfo(const char *fileName, int32_t *kind, int32_t *bitRate,
                                          VideoFileInfo *info);
/* Does nothing; returns 0. */
PELORIX_API int32_t zent_GetMPEGAudioInfo(int32_t unused);

#ifdef __cplusplus
}
#endif

#endif
