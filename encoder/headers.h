// Sequence, group-of-pictures and picture headers (MPEG-1 and MPEG-2 syntax).
//
// Every writer starts at a byte boundary (the callers keep the stream aligned there) and
// ends with bitstream_align_byte. Fields are cut to their widths; values the syntax
// cannot carry are rejected with QORA_PARAMETERS_INVALID rather than written wrongly.
#ifndef PELORIX_ENCODER_HEADERS_H
#define PELORIX_ENCODER_HEADERS_H

#include <cstdint>

#include "records/sequence_records.h"
#include "bitstream/bitstream.h"
#include "pelorix/encoder.h"

// Start codes (the value after the 00 00 01 prefix).
inline constexpr uint32_t kPictureStartCode = 0x100;
inline constexpr uint32_t kSliceStartCodeFirst = 0x101;
inline constexpr uint32_t kSliceStartCodeLast = 0x1AF;
inline constexpr uint32_t kUserDataStartCode = 0x1B2;
inline constexpr uint32_t kSequenceHeaderCode = 0x1B3;
inline constexpr uint32_t kSequenceErrorCode = 0x1B4;
inline constexpr uint32_t kExtensionStartCode = 0x1B5;
inline constexpr uint32_t kSequenceEndCode = 0x1B7;
inline constexpr uint32_t kGroupStartCode = 0x1B8;

// Options of the header writers that do not live in the header records.
struct HeaderOptions {
    int32_t mpeg2 = 1;       // 1: MPEG-2 syntax
    int32_t profile = 0;     // context's encoding profile (10 and 101 change fields)
    int32_t rc_mode = -1;    // 0 constant bit rate; otherwise vbv_delay is 0xFFFF
    int32_t log_flags = 0;   // bit 0 logs the headers
    const uint16_t *intra_matrix = nullptr;     // raster order, sent when the load flag is set
    const uint16_t *nonintra_matrix = nullptr;
};

// The options of a context: mpeg2_flag, profile, rc_mode, log_flags, current matrices.
HeaderOptions header_options_of(const EncoderContext *context);

// bit_rate in units of 400 bit/s as the stream carries it (all 30 bits: the sequence
// header takes the low 18, the sequence extension the high 12). Rounded up, at least 1;
// exactly 48,000,000 bit/s is announced as 50 Mbit/s; profile 101 announces 0x3FFFF.
uint32_t bit_rate_value_of(const SequenceHeaderParams &sh, int32_t profile, int32_t mpeg2);
// vbv_delay as written: the stored value truncated, 0xFFFF in variable-rate operation,
// clamped into 1..0xFFFE at constant rate (0xFFFF is reserved for variable rate), 3600
// under profile 10.
uint32_t vbv_delay_value_of(double vbv_delay, int32_t rc_mode, int32_t profile);
// Frame rate in hertz of a frame_rate_code (0 for reserved codes).
double frame_rate_hz_of_code(int32_t frame_rate_code);

// Whether an MPEG-1 sequence stays within the constrained parameters (sizes, macroblock
// rates, picture rate, bit rate in bit/s, VBV size in 16-kbit units; 0 leaves the VBV out).
bool meets_constrained_parameters(const SequenceHeaderParams &sh, int64_t bit_rate, int32_t vbv_buffer_size);
void write_sequence_header(Bitstream *bs, const SequenceHeaderParams &sh, const HeaderOptions &opt);
void write_gop_header(Bitstream *bs, const GopHeaderParams &gop, const SequenceHeaderParams *sh,
                      const HeaderOptions &opt);
// Stores the temporal reference into the record, then writes the header.
void write_picture_header(Bitstream *bs, PictureHeaderParams &ph, int32_t temporal_reference,
                          const HeaderOptions &opt);
// The sequence end code (byte-aligned first).
void write_sequence_end(Bitstream *bs);

// Writers over the context's records.
void send_sequence_header(EncoderContext *context, Bitstream *bs);
void send_gop_header(EncoderContext *context, Bitstream *bs);
void send_time_code(GopHeaderParams *gop, Bitstream *bs);
void send_picture_header(EncoderContext *context, int32_t temporal_reference, Bitstream *bs);

#endif
