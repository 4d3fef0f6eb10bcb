/* Pelorix encoder session: the EncoderContext record, the host callbacks,
   the public options record and the session and option exports. Usable from C. */
#ifndef PELORIX_ENCODER_H
#define PELORIX_ENCODER_H

#include <stdint.h>

#include "pelorix/result.h"
#include "pelorix/sequence_params.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Encoder version number returned by qve_EncoderInit and qve_EncoderDllVersion. */
#define PELORIX_ENCODER_VERSION 4651

typedef struct EncoderContext EncoderContext;
typedef struct MPEG2Sequence MPEG2Sequence;
typedef struct Bitstream Bitstream;
typedef struct mbInfo mbInfo;
typedef struct RateControlState RateControlState;
typedef struct qveInternals qveInternals;

/* Picture delivery for picture number `picture` (from 1; fields are numbered 2k and 2k + 1
   for frame k when fields are delivered); 0 on success, nonzero when the picture is not
   there (the end of an input of unknown length, see picture_count). Samples are 16-bit
   values 0..255.
   Either fill the library's planes that *y, *u and *v point at, or store pointers to planes
   of your own in them. In both cases a luma line is (width + 15) / 16 * 16 samples long (the
   width in whole macroblocks) and a chroma line half of that; the library reads `height`
   luma lines and the picture's chroma lines ((height + 1) / 2 for 4:2:0, height for 4:2:2),
   half of them when fields are delivered. Planes of your own stay yours: they are copied
   as soon as the callback returns, never written and never read past those lines, and may
   be reused or freed from then on (for widths that are multiples of 16,
   display-size planes). The library's planes are larger (they are padded to whole
   macroblocks below the picture) and belong to the library. */
typedef int32_t (*GetVideoCallback)(EncoderContext *context, int32_t picture,
                                     int16_t **y, int16_t **u, int16_t **v);
/* Bitstream write or read: returns the number of bytes taken or delivered, 0 on failure. */
typedef int32_t (*BitstreamIoCallback)(Bitstream *bitstream, void *buffer, int32_t size,
                                        int32_t count);
/* Per-picture progress (pictures done, pictures in the run); nonzero stops the run. */
typedef int32_t (*ProgressCallback)(int32_t done, int32_t total);
/* Per-picture poll, called with three zero arguments; nonzero stops the run. */
typedef int32_t (*PollCallback)(int32_t a, int32_t b, int32_t c);
/* Message sink: level 0 info .. 5 fatal, finished text, module tag. Result unused. Set it
   in the record before qve_EncoderInit to receive every message from the version banner on.
   Without one (or before any session) the library's text goes to standard error, never to
   standard output. */
typedef int32_t (*MessageCallback)(int32_t level, const char *text, const char *tag);

#ifndef PELORIX_MEMORY_CALLBACK_TYPES
#define PELORIX_MEMORY_CALLBACK_TYPES
/* Allocation pair installed per session; the library passes a null context and flags 32. */
typedef void *(*MemoryAllocCallback)(void *context, uint32_t size, int32_t flags);
typedef void (*MemoryFreeCallback)(void *context, void *block);
#endif

#ifndef PELORIX_IMAGE_FORMAT_INFO_DEFINED
#define PELORIX_IMAGE_FORMAT_INFO_DEFINED
/* Picture format of an input (19 fields). Sizes of -1 mean "not known yet". */
typedef struct ImageFormatInfo {
    int32_t frame_count;
    int32_t width;
    int32_t height;
    int32_t chroma_width;
    int32_t chroma_height;
    int32_t coded_width;          /* size to code when resizing; below 1: the source size */
    int32_t coded_height;
    int32_t coded_chroma_width;
    int32_t coded_chroma_height;
    int32_t interlace_mode;       /* 0 progressive, 1 frame, 2 field, 3 fast frame, 5 fast interlaced */
    int32_t top_field_first;
    int32_t reserved_11;
    int32_t frame_rate;           /* thousandths of a hertz */
    int32_t frame_rate_factor;
    int32_t reserved_14;
    uint32_t fourcc;
    const char *text_1;
    const char *text_2;
    int32_t chroma_format;        /* 420 or 422 */
} ImageFormatInfo;

/* Fills the defaults of a format record (allocates one when `info` is null). */
PELORIX_API ImageFormatInfo *ImageFormatInfoInit(ImageFormatInfo *info);
#endif

/* Sequence description: one record per syntax structure of the video elementary stream,
   holding the values the header writers put into the stream; field names are those of
   the video syntax. Every EncoderContext owns one MPEG2Sequence (context->sequence), which
   a host may read and change between qve_EncoderInit and the run: for instance the
   sequence display extension that the context's sequence_display_ext switches on, the
   GOP time code to start from, or the picture coding extension's intra_dc_precision,
   q_scale_type and intra_vlc_format. qve_SequenceInit gives a host's own record its
   sub-records and defaults; free_sequence_records releases them again.
   SequenceHeaderParams and SequenceExtensionParams: pelorix/sequence_params.h. */
typedef struct GopHeaderParams {
    int32_t reserved_0;
    int32_t time_code_hours;
    int32_t time_code_minutes;
    int32_t time_code_seconds;
    int32_t time_code_pictures;
    int32_t drop_frame_flag;
    int32_t closed_gop;
    int32_t broken_link;
} GopHeaderParams;

typedef struct SequenceDisplayExtensionParams {
    int32_t video_format;
    int32_t colour_description;
    int32_t colour_primaries;
    int32_t transfer_characteristics;
    int32_t matrix_coefficients;
    int32_t display_horizontal_size;
    int32_t display_vertical_size;
} SequenceDisplayExtensionParams;

typedef struct PictureHeaderParams {
    int32_t temporal_reference;
    int32_t picture_coding_type;            /* 1 I, 2 P, 3 B; 4 coded as P */
    double vbv_delay;                       /* 90 kHz ticks */
    int32_t full_pel_forward_vector;
    int32_t forward_f_code;
    int32_t full_pel_backward_vector;
    int32_t backward_f_code;
    int32_t extra_bit_picture;
    int32_t reserved_36;
} PictureHeaderParams;

typedef struct PictureCodingExtensionParams {
    int32_t f_code_forward_horizontal;      /* f_code[0][0] */
    int32_t f_code_forward_vertical;        /* f_code[0][1] */
    int32_t f_code_backward_horizontal;     /* f_code[1][0] */
    int32_t f_code_backward_vertical;       /* f_code[1][1] */
    int32_t intra_dc_precision;             /* -1: not set, set-up makes it 0 */
    int32_t picture_structure;              /* 3 frame, 1 top, 2 bottom */
    int32_t top_field_first;
    int32_t frame_pred_frame_dct;
    int32_t q_scale_type;
    int32_t intra_vlc_format;               /* -1: not set, set-up makes it 0 */
    int32_t alternate_scan;
    int32_t repeat_first_field;
    int32_t chroma_420_type;
    int32_t progressive_frame;
    int32_t composite_display_flag;
    int32_t concealment_motion_vectors;
    int32_t v_axis;
    int32_t field_sequence;
    int32_t sub_carrier;
    int32_t burst_amplitude;
    int32_t sub_carrier_phase;
} PictureCodingExtensionParams;

typedef struct PictureDisplayExtensionParams {
    int32_t number_of_frame_centre_offsets;
    int32_t frame_centre_horizontal_offset;
    int32_t frame_centre_vertical_offset;
} PictureDisplayExtensionParams;

typedef struct CopyrightExtensionParams {
    int32_t copyright_flag;
    int32_t copyright_identifier;
    int32_t original_or_copy;
    int32_t copyright_number_1;
    int32_t copyright_number_2;
    int32_t copyright_number_3;
} CopyrightExtensionParams;

typedef struct SliceHeaderParams {
    int32_t slice_vertical_position_extension;
    int32_t priority_breakpoint;
    int32_t intra_slice_flag;
    int32_t intra_slice;
    int32_t reserved_bits;
    int32_t extra_bit_slice;
    int32_t extra_information_slice;
} SliceHeaderParams;

typedef struct MacroblockHeaderParams {
    int32_t dct_type;
} MacroblockHeaderParams;

/* Five-word record hanging off the editing information. */
typedef struct EditingInfoItemRecord {
    int32_t word_0;
    int32_t item6_mode;                     /* 2 bits */
    int32_t word_2;
    int32_t item6_count;                    /* number of 23-bit entries, 8 bits */
    int32_t word_4;
} EditingInfoItemRecord;

typedef struct EditingInfoParams {
    int32_t word_0;                         /* 1 */
    int32_t item1_value;                    /* 7 */
    int32_t word_2;                         /* 1 */
    int32_t item2_value;                    /* 0 */
    int32_t word_4;
    int32_t word_5;
    int32_t word_6;
    int32_t word_7;
    int32_t item6_enabled;                  /* 1 */
    EditingInfoItemRecord *item6_record;
    int32_t word_10;
    EditingInfoItemRecord *second_record;
    int32_t word_12;
    int32_t word_13;
} EditingInfoParams;

/* Eleven-word record that nothing reads; kept with its defaults. */
typedef struct ReservedSequenceRecord {
    int32_t words[11];
} ReservedSequenceRecord;

struct MPEG2Sequence {
    int32_t reserved_0;
    SequenceHeaderParams *sequence_header;
    SequenceExtensionParams *sequence_extension;
    GopHeaderParams *gop_header;
    SequenceDisplayExtensionParams *sequence_display_extension;
    PictureHeaderParams *picture_header;
    PictureCodingExtensionParams *picture_coding_extension;
    PictureDisplayExtensionParams *picture_display_extension;
    ReservedSequenceRecord *reserved_record_8;
    SliceHeaderParams *slice_header;
    MacroblockHeaderParams *macroblock_header;
    CopyrightExtensionParams *copyright_extension;
    EditingInfoParams *editing_information;
    uint16_t *intra_matrix;                 /* the current intra matrix (64, raster order) */
    uint16_t *nonintra_matrix;              /* the current non-intra matrix */
    int32_t gops_left;
};

/* The record through which a host and the encoder talk. Field order is fixed; `size`
   holds sizeof(EncoderContext). Hosts call qve_EncoderInit first, then set options. */
struct EncoderContext {
    int32_t size;
    int32_t cpu_mode;                 /* 0 plain, 1 MMX, 2 SSE, 3 3DNow, 4 SSE2 */
    int32_t reserved_8;
    int32_t cpu_count;
    int32_t log_flags;
    int32_t timing;
    int32_t reserved_24;
    int32_t window_mode;
    int32_t mpeg_version;             /* 2 MPEG-2 syntax, anything else MPEG-1 syntax */
    int32_t profile;
    int32_t bit_rate;
    int32_t min_bit_rate;
    int32_t avg_bit_rate;
    int32_t N;                        /* GOP length */
    int32_t M;                        /* anchor distance; 0 I pictures only */
    int32_t field_mode;
    int32_t alternate_scan;           /* -1 automatic, 0 zigzag, 1 alternate */
    int32_t half_pel;
    int32_t search_area;
    int32_t no_motion_vectors;
    int32_t repeat_sequence_header;
    int32_t scene_cut_detection;
    int32_t rc_mode;
    int32_t gop_by_gop;
    uint32_t speed_flags;
    int32_t realtime;
    int32_t first_picture;
    int32_t picture_count;            /* below 0: not known, code what getVideo delivers */
    int32_t reserved_112;
    int32_t reserved_116;
    ImageFormatInfo input_format;
    int32_t reserved_196;
    GetVideoCallback getVideo;
    int32_t reserved_204;
    BitstreamIoCallback readBitstream;
    BitstreamIoCallback writeBitstream;
    ProgressCallback progressCallback;
    PollCallback pollCallback;
    MessageCallback messageCallback;
    MemoryAllocCallback allocCallback;
    MemoryFreeCallback freeCallback;
    MPEG2Sequence *sequence;
    Bitstream *bitstream;
    char *input_file_name;
    char *output_file_name;
    char *parameter_file_name;
    char *log_file_name;
    int32_t compatibility_mode;
    uint32_t rc_flags;
    int32_t fixed_quant;
    int32_t min_mquant;
    int32_t max_mquant;
    int32_t max_quant_index;          /* coefficients per block quantised: 16, 32, 48 or 64 */
    int32_t no_intra_b;
    uint8_t *user_data;
    mbInfo *mb_info;
    RateControlState *rate_control;
    qveInternals *internals;
    int32_t freeze_time_code;
    int32_t editing_info;
    int32_t reserved_312[19];
    int32_t user_data_length;
    int32_t reserved_392;
    int32_t pulldown;
    int32_t reserved_400;
    int32_t reserved_404;
    int32_t svcd_scan_info;
    int32_t sequence_display_ext;
    int32_t chroma_mode;              /* 0 4:2:0, 1 eight blocks from 4:2:0 planes, 2 4:2:2 */
    int32_t reserved_420[3];
    int32_t picture_repeat_first_field;
    int32_t picture_top_field_first;
    int32_t previous_repeat_first_field;
    int32_t reserved_444;
    int32_t reserved_448;
};

/* Public options record: 52 signed 32-bit fields, 208 bytes. */
typedef struct qveOptions {
    int32_t codec;               /*   0 */
    int32_t mpeg_version;        /*   4 */
    int32_t profile;             /*   8 */
    int32_t bit_rate;            /*  12 */
    int32_t reserved_16;
    int32_t reserved_20;
    int32_t N;                   /*  24 */
    int32_t M;                   /*  28 */
    int32_t reserved_32;
    int32_t motion_estimation;   /*  36: 0 half-pel, 1 full-pel, 3 no vectors */
    int32_t search_area;         /*  40 */
    int32_t reserved_44;
    int32_t reserved_48;
    int32_t rc_mode;             /*  52 */
    int32_t reserved_56;
    int32_t speed;               /*  60 */
    int32_t realtime;            /*  64 */
    int32_t frame_rate;          /*  68 */
    int32_t width;               /*  72 */
    int32_t height;              /*  76 */
    int32_t resize;              /*  80 */
    int32_t tv_mode;             /*  84: 0 PAL, 1 NTSC */
    int32_t prefilter;           /*  88 */
    int32_t interlaced;          /*  92 */
    int32_t top_field_first;     /*  96 */
    int32_t reserved_100[10];    /* 100 .. 136 */
    int32_t aspect_ratio;        /* 140 */
    int32_t reserved_144[15];    /* 144 .. 200 */
    int32_t frame_rate_adjust;   /* 204 */
} qveOptions;

/* One entry of the preset table handed out by getPresets; the table ends with id -1. */
typedef struct EncoderPreset {
    int32_t id;
    const char *name;
    int32_t bit_rate;
    int32_t N;                   /* -1: the preset names no value */
    int32_t M;
} EncoderPreset;

/* Session. qve_EncoderInit returns the encoder version (PELORIX_ENCODER_VERSION); -1, leaving
   the record untouched, when its `size` is set (above 0) but below sizeof(EncoderContext);
   QORA_MEMORY_ERROR (4) when an allocation failed (nothing stays allocated; qve_Encode and
   qve_EncoderFinish on the record then return 4 as well).

   One session per process (see PELORIX_SESSION_BUSY in pelorix/result.h): while a session
   runs on one thread (from qve_EncoderInit to qve_EncoderFinish, or while a call of it is in
   progress), the session calls of another thread on another record (qve_EncoderInit,
   qve_Encode, qve_EncoderProc, qve_EncodeGop, qve_EncoderFinish, qve_EncodeCmd,
   qve_SetBitstreamBuffer) return PELORIX_SESSION_BUSY at once and change nothing.

   Release: qve_EncoderFinish ends the run and keeps the record's sub-records, so that the
   record can run again (qve_Encode) or be read; the next qve_EncoderInit, on this record or
   another one, releases everything the previous session allocated. A host may therefore free
   its record after qve_EncoderFinish without leaking. A record whose session was released
   that way is refused (-1) by the session calls until qve_EncoderInit opens it again. */
PELORIX_API int32_t qve_EncoderInit(EncoderContext *context);
PELORIX_API int32_t qve_EncoderDllVersion(void);
/* Gives a sequence record without sub-records (zero-filled, or released before) its
   sub-records and every default; 0, or QORA_MEMORY_ERROR (nothing allocated, the record
   must not be used), or QORA_PARAMETERS_INVALID for a null record. */
PELORIX_API int32_t qve_SequenceInit(MPEG2Sequence *sequence);
/* Releases the sub-records of a record that qve_SequenceInit filled and clears their
   slots (the record itself stays the caller's); 1 for a null record, else 0. Not for
   a context's own sequence, which the context releases. */
PELORIX_API int32_t free_sequence_records(MPEG2Sequence *sequence);
PELORIX_API int32_t qora_SetMemoryCallbacks(MemoryAllocCallback alloc_cb, MemoryFreeCallback free_cb);

/* Options. */
PELORIX_API int32_t qve_EncoderOptionsFromArg(int32_t argc, char **argv, EncoderContext *context);
PELORIX_API int32_t getPresets(const EncoderPreset **result);
/* 0 (the defaults of the record). */
PELORIX_API int32_t qoraInitQveOptions(qveOptions *options);
/* `root` is a registry root handle (the foundation's user or machine hive). 0, or 1 when
   the key cannot be read (the record is unchanged). */
PELORIX_API int32_t qveLoadOptionsFromRegistry(qveOptions *options, const char *key_path, void *root);
/* 0 when nothing was changed, 1 when the interlace setting was reset, 2 when N and M were. */
PELORIX_API int32_t qveCheckOptions(qveOptions *options);
/* Copies the record and the two callbacks into a context that qve_EncoderInit opened; 0.
   It sets picture_count -1: the input's length is not known, and the run codes every
   picture the callback delivers (see qve_EncodeGop). The host then sets gop_by_gop 1. */
PELORIX_API int32_t qoraInitVideoEncoderOptions(GetVideoCallback get_video,
                                                BitstreamIoCallback write_bitstream,
                                                qveOptions *options, EncoderContext *context);
PELORIX_API int32_t qoraSystemCheckPalOrNtsc(void);

/* Drivers. A run over the host's callbacks (getVideo, writeBitstream):
     qve_EncoderInit; set options and callbacks, gop_by_gop = 1; qve_Encode (writes the
     sequence header, 0); qve_EncodeGop until it returns nonzero (1: no pictures left);
     qve_EncoderFinish (writes the sequence end code, 0).
   qve_Encode codes a whole sequence by itself only from an input file (input_file_name,
   gop_by_gop 0); callback input without gop_by_gop returns 8 (Inputfile_not_found).
   picture_count: the pictures to code; below 0 (as qoraInitVideoEncoderOptions sets), or a
   frame_count of 0 or 1 with no picture count, means an input of unknown length: every
   picture getVideo delivers is coded, and its first refusal ends the run as above.

   qve_Encode: 0 (the run is set up; with file input, fully coded); -1 for a null record or
   one qve_EncoderInit never opened; 4 memory; 8 the input file is missing (or callback
   input without gop_by_gop); 1 a parameter file was refused; 9 the input's format or the
   options were refused; 13 the output file cannot be created; 16 invalid coding parameters;
   5 the first pictures cannot be read; 20 a feature this build lacks; otherwise the first
   failure of a GOP (as qve_EncodeGop); PELORIX_SESSION_BUSY (21) see pelorix/result.h.
   qve_EncoderProc: as qve_Encode from the output's opening on (no session set-up, input
   opening or checks).
   qve_EncodeGop: 0 a GOP was coded (call again); 1 no pictures left (or a record is
   missing), or the run stopped: a cancel request, the progress callback, or an input that
   ended before picture_count (qve_EncoderFinish tells them apart: 0 only after a complete
   run); 5 the frame store could not read a picture; 6 writeBitstream took fewer bytes than
   handed; 4 memory; 16 invalid parameters.
   qve_EncoderFinish: the run's result: 0 after a complete run (the end code is written);
   1 the run stopped before its last picture (no end code); 6 the output could not be
   written; otherwise the failure that ended the run.
   qve_EncodeCmd: the result of the run it performs (as qve_Encode), 1 for the usage text or
   refused options, -1 when no session can be opened. */
PELORIX_API int32_t qve_Encode(EncoderContext *context);
PELORIX_API int32_t qve_EncoderProc(EncoderContext *context);
PELORIX_API int32_t qve_EncodeGop(EncoderContext *context);
PELORIX_API int32_t qve_EncoderFinish(EncoderContext *context);
PELORIX_API int32_t qve_EncodeCmd(const char *command_line);
/* Asks the running encode to stop before its next picture, as the progress window's
   Cancel does (the run then ends with result 1 and its output holds whole pictures).
   Safe to call from a signal handler; the request lasts until that run is finished. */
PELORIX_API void qve_RequestCancel(void);
/* On the command line's context: 0; 1 no session yet; 2 no bit writer; 16 a negative size. */
PELORIX_API int32_t qve_SetBitstreamBuffer(uint32_t *buffer, int32_t size_in_words);
PELORIX_API int32_t qve_SetHandles(int32_t a, int32_t b);
/* 0 (without a display the options stay unchanged). */
PELORIX_API int32_t qve_EncoderDialog(EncoderContext *context);

#ifdef __cplusplus
}
#endif

#endif
