// MPEG-2 extension structures and the user data that follows them.
//
// send_extension writes one structure (identifier 1 sequence extension, 2 sequence display
// extension, 3 quant matrix extension, 8 picture coding extension, 9 the fixed scan
// information user data) and then, when asked, the host's user data. Every structure
// starts at a byte boundary and ends aligned.
#ifndef PELORIX_ENCODER_EXTENSIONS_H
#define PELORIX_ENCODER_EXTENSIONS_H

#include <cstddef>
#include <cstdint>

#include "records/sequence_records.h"
#include "bitstream/bitstream.h"
#include "encoder/headers.h"
#include "pelorix/encoder.h"

enum ExtensionId : int32_t {
    kExtUserDataOnly = 0,
    kExtSequence = 1,
    kExtSequenceDisplay = 2,
    kExtQuantMatrix = 3,
    kExtPictureCoding = 8,
    kExtScanInformation = 9,
};

// Extension identifiers in the stream (4 bits after the extension start code).
inline constexpr uint32_t kSequenceExtensionId = 1;
inline constexpr uint32_t kSequenceDisplayExtensionId = 2;
inline constexpr uint32_t kQuantMatrixExtensionId = 3;
inline constexpr uint32_t kCopyrightExtensionId = 4;
inline constexpr uint32_t kPictureDisplayExtensionId = 7;
inline constexpr uint32_t kPictureCodingExtensionId = 8;

// The fixed scan-information record written on I pictures when asked for.
extern const uint8_t kScanInformationBytes[14];

// Values of the picture coding extension that come from outside its record.
struct PictureCodingOptions {
    uint32_t speed_flags = 0;      // bits 0x10000 / 0x20000 force interlaced flags
    int32_t pulldown = 0;          // 0 off, 1, 2 (the delivered frame's parity flips tff)
    int32_t chroma_format = 1;
    int32_t frame_top_field_first = -1;  // the current picture's flag; -1 no picture
};

// Sequence extension: the size, bit-rate and VBV extensions are derived from the header
// values themselves, so the two headers always describe the same numbers.
void write_sequence_extension(Bitstream *bs, const SequenceHeaderParams &sh, const SequenceExtensionParams &se,
                              uint32_t speed_flags, const HeaderOptions &opt);
void write_sequence_display_extension(Bitstream *bs, const SequenceDisplayExtensionParams &sde);
void write_quant_matrix_extension(Bitstream *bs, bool load_intra, const uint16_t *intra, bool load_nonintra,
                                  const uint16_t *nonintra);
// The flags actually written (after the structure and pulldown rules); also writes
// chroma_420_type back into the record. Raises QORA_PARAMETERS_INVALID for an f_code
// outside 1..9 in a direction the picture uses.
struct PictureCodingFlags {
    int32_t top_field_first;
    int32_t progressive_frame;
    int32_t repeat_first_field;
    int32_t frame_pred_frame_dct;
    int32_t concealment_motion_vectors;
};
PictureCodingFlags picture_coding_flags(const PictureHeaderParams &ph, const PictureCodingExtensionParams &pce,
                                        const PictureCodingOptions &opt);
void write_picture_coding_extension(Bitstream *bs, const PictureHeaderParams &ph, PictureCodingExtensionParams &pce,
                                    const PictureCodingOptions &opt);
// frame_pred_frame_dct as the picture coding extension writes it (0 in field pictures); it
// does not depend on the coding options, so the macroblock layer reads it without them.
inline int32_t frame_pred_frame_dct_in_use(const PictureCodingExtensionParams &pce) {
    return pce.picture_structure == 3 && pce.frame_pred_frame_dct != 0 ? 1 : 0;
}
// Whether intra macroblocks of this picture carry concealment vectors: the flag exactly as
// the picture coding extension writes it (MPEG-2 only, never in I pictures), so that the
// macroblock layer and the extension cannot disagree.
bool concealment_vectors_in_use(const PictureHeaderParams &ph, const PictureCodingExtensionParams &pce, int32_t mpeg2);

// Copyright extension (after a picture coding extension): flag, identifier, original or
// copy and the 64-bit copyright number in its three parts (20, 22 and 22 bits).
void write_copyright_extension(Bitstream *bs, const CopyrightExtensionParams &c);
// Number of frame centre offsets a picture display extension carries for a picture.
int32_t frame_centre_offset_count(int32_t progressive_sequence, int32_t picture_structure, int32_t top_field_first,
                                  int32_t repeat_first_field);
// Picture display extension with `count` offsets (1 to 3), all equal to the record's.
void write_picture_display_extension(Bitstream *bs, const PictureDisplayExtensionParams &p, int32_t count);

// Per-picture options of a context (speed flags, pulldown, chroma format, current frame).
PictureCodingOptions picture_coding_options_of(const EncoderContext *context);

void send_sequence_extension(EncoderContext *context, Bitstream *bs);
void send_sequence_display_extension(EncoderContext *context, Bitstream *bs);
void send_quant_matrix_extension(EncoderContext *context, Bitstream *bs);
void send_picture_coding_extension(EncoderContext *context, Bitstream *bs);
void send_extension(EncoderContext *context, int32_t id, int32_t with_user_data, Bitstream *bs);

#endif
