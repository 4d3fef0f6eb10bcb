/* Sequence description: one record per syntax structure of the elementary stream,
   holding the values the header writers put into the stream. Field names are those
   of the video syntax. Plain C layout (also filled by the stream analysers). */
#ifndef PELORIX_CONFIG_SEQUENCE_RECORDS_H
#define PELORIX_CONFIG_SEQUENCE_RECORDS_H

#include <stdint.h>

#include "pelorix/encoder.h"
#include "pelorix/sequence_params.h"

#ifdef __cplusplus
extern "C" {
#endif

/* SequenceHeaderParams and SequenceExtensionParams: pelorix/sequence_params.h. */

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

#ifdef __cplusplus
}

/* Allocates the sub-records of a sequence (zero-filled, tag "seq"). false when an
   allocation failed; what was allocated is released again and every slot is null. */
bool alloc_sequence_records(MPEG2Sequence *sequence);
/* Sets every default of the sub-records, gops_left 0 and the two matrix pointers. */
void init_sequence_defaults(MPEG2Sequence *sequence);
/* Frees the sub-records present and clears their slots; 1 for a null record, else 0. */
int32_t free_sequence_records(MPEG2Sequence *sequence);
#endif

#endif
