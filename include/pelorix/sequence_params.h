/* Sequence header and sequence extension parameters: the values the encoder writes
   and the stream analysers read, with the video syntax's field names. Reserved words
   keep the records' layout; the analysers leave them unwritten. */
#ifndef PELORIX_SEQUENCE_PARAMS_H
#define PELORIX_SEQUENCE_PARAMS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SequenceHeaderParams {
    int32_t reserved_0;
    int32_t horizontal_size;                 /* horizontal_size_value */
    int32_t vertical_size;                   /* vertical_size_value */
    int32_t aspect_ratio_information;       /* 2 = 4:3, 3 = 16:9 (MPEG-2) */
    int32_t frame_rate_code;
    int32_t frame_rate;                      /* thousandths of a hertz */
    int32_t bit_rate;                        /* bit_rate_value * 400, bit/s */
    int32_t reserved_28;
    int32_t vbv_buffer_size;                 /* vbv_buffer_size_value, units of 16384 bits; 0: chosen by set-up */
    int32_t constrained_parameters_flag;
    /* Before set-up: matrix set number (0 default, 1..5 built-in); a written stream
       uses load_intra_quantiser_matrix != 0 as the flag. */
    int32_t load_intra_quantiser_matrix;
    int32_t load_non_intra_quantiser_matrix; /* 0 flat; 1..5, 101 built-in */
} SequenceHeaderParams;

typedef struct SequenceExtensionParams {
    int32_t reserved_0;
    int32_t reserved_4;
    int32_t profile_and_level_indication;   /* 0: chosen by set-up */
    int32_t progressive_sequence;
    int32_t chroma_format;                   /* 1 4:2:0, 2 4:2:2, 3 4:4:4 */
    int32_t horizontal_size_extension;
    int32_t vertical_size_extension;
    int32_t bit_rate_extension;
    int32_t vbv_buffer_size_extension;
    int32_t low_delay;
    int32_t frame_rate_extension_n;
    int32_t frame_rate_extension_d;
} SequenceExtensionParams;

#ifdef __cplusplus
}
#endif

#endif
