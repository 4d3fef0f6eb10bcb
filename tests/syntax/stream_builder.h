// A small stream builder for the syntax tests: it writes whole MPEG-1 and MPEG-2 streams
// through the library's header, macroblock and coefficient writers, with macroblock
// decisions chosen by the test (intra, no-MC, motion-compensated forward, backward and
// interpolated, skipped), and computes the pictures a conforming decoder must
// reconstruct from them (ideal inverse DCT), so that independent decoders can be
// checked against them.
#pragma once

#include <cstdint>
#include <vector>

#include "records/sequence_records.h"
#include "encoder/mb_syntax.h"
#include "support/decoders.h"

namespace syntax_test {

enum class MbKind { Intra, NoMc, Forward, Backward, Interpolated, Skip };

struct MbPlan {
    MbKind kind = MbKind::Intra;
    int quant_code = 0;           // nonzero: macroblock_quant with this quantiser_scale_code
    int16_t levels[8][64] = {};   // quantised levels, raster order
    int coded[8] = {};            // non-intra: which blocks carry levels
    int16_t forward[2] = {0, 0};  // {vertical, horizontal}, half samples
    int16_t backward[2] = {0, 0};
    int dct_type = 0;             // field DCT (frame pictures with frame_pred_frame_dct 0)
    // Field-based prediction in a frame picture: vectors in field units, one per field of
    // the macroblock and direction, each with its reference field.
    int field_motion = 0;
    int16_t forward2[2] = {0, 0};
    int16_t backward2[2] = {0, 0};
    int select[2][2] = {};        // [forward, backward][top field, bottom field]
    // Dual prime (P field pictures): `forward` is the same-parity vector, dmv {vertical,
    // horizontal} the differential of the opposite-parity one.
    int dual = 0;
    int16_t dmv[2] = {0, 0};
};

struct PicturePlan {
    int type = 1;                 // 1 I, 2 P, 3 B
    int temporal_reference = 0;
    int slice_quant_code = 8;
    std::vector<MbPlan> mbs;      // mb_width * mb_height, raster order
    int f_code[2][2] = {{1, 1}, {1, 1}};
    int intra_vlc_format = 0;
    int alternate_scan = 0;
    int intra_dc_precision = 0;
    int frame_pred_frame_dct = 1;
    int q_scale_type = 0;
    int structure = 3;            // 1 top field, 2 bottom field (pairs, I or P only)
    int concealment = 0;          // intra macroblocks carry their `forward` vector (P, B)
};

struct StreamPlan {
    int mpeg2 = 1;
    int width = 352, height = 288;
    int chroma_format = 1;        // 1 4:2:0, 2 4:2:2
    int profile_and_level = 0x48; // Main profile, Main level
    int progressive_sequence = 1;
    int frame_rate_code = 3;
    int bit_rate = 4000000;
    int vbv_buffer_size = 112;
    bool load_intra = false, load_nonintra = false;
    uint16_t intra_matrix[64] = {};     // raster order, used when loaded
    uint16_t nonintra_matrix[64] = {};
    bool sequence_display = false;
    std::vector<uint8_t> user_data;     // after the sequence extension and each coding extension
    bool picture_extensions = false;    // copyright and picture display extensions per picture
    std::vector<PicturePlan> pictures;  // in coding order; display order follows temporal_reference
};

struct BuiltStream {
    std::vector<uint8_t> bytes;
    std::vector<pelorix_test::Picture8> display;  // reconstructed pictures in display order
    // Nonzero for samples of blocks with coefficients of 1024 and more in size (and what
    // is predicted from them): decoders' integer inverse DCTs are exact to one step only
    // for smaller inputs, so these samples are not compared.
    std::vector<pelorix_test::Picture8> unreliable;
};

// Writes the stream and reconstructs its pictures. Coding order must be I, P, B... with B
// pictures referring to the two latest anchors.
BuiltStream build_stream(const StreamPlan &plan);

// Default intra matrix of the standards (raster order).
extern const uint16_t kDefaultIntraMatrix[64];

}  // namespace syntax_test
