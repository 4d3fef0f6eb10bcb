// Stream checker for MPEG-1 and MPEG-2 video elementary streams, built on the library's
// bit reader. It parses the stream down to the slice headers and reports the parsed
// facts and every rule it finds broken that decoders do not check: start codes and their
// order, field ranges and reserved values, profile and level limits, f_code use, slice
// addressing, field-picture pairing, temporal references, a consistent vbv_delay mode,
// and start-code emulation inside user data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct CheckedSequence {
    size_t offset = 0;
    int horizontal_size = 0, vertical_size = 0;  // with the MPEG-2 size extensions
    int aspect_ratio_information = 0;
    int frame_rate_code = 0;
    uint32_t bit_rate_value = 0;    // in 400 bit/s units, with the extension
    uint32_t vbv_buffer_size = 0;   // in 16384-bit units, with the extension
    int constrained_parameters_flag = 0;
    int load_intra_quantiser_matrix = 0, load_non_intra_quantiser_matrix = 0;
    uint8_t intra_matrix[64] = {};      // in zigzag order as transmitted
    uint8_t non_intra_matrix[64] = {};
    // Sequence extension (MPEG-2).
    bool has_extension = false;
    int profile_and_level_indication = 0;
    int progressive_sequence = 0;
    int chroma_format = 0;
    int low_delay = 0;
    int frame_rate_extension_n = 0, frame_rate_extension_d = 0;
    // Sequence display extension.
    bool has_display_extension = false;
    int video_format = 0, colour_description = 0, colour_primaries = 0, transfer_characteristics = 0,
        matrix_coefficients = 0, display_horizontal_size = 0, display_vertical_size = 0;
};

struct CheckedGop {
    size_t offset = 0;
    int drop_frame_flag = 0, hours = 0, minutes = 0, seconds = 0, pictures = 0;
    int closed_gop = 0, broken_link = 0;
    int first_picture = 0;  // index into pictures of the first picture after it
};

struct CheckedSlice {
    size_t offset = 0;
    int row = 0;                   // macroblock row (0-based) in the picture
    int quantiser_scale_code = 0;
    int first_column = -1;         // from the first macroblock_address_increment
    int last_column = -1;          // of the last macroblock (-1 when the layer was not parsed)
    int macroblocks = 0;           // coded macroblocks
    int skipped = 0;               // skipped macroblocks inside the slice
    std::vector<int> macroblock_quantiser_codes;  // quantiser_scale_code of each macroblock that sets one
    std::vector<uint8_t> extra_information;  // extra_information_slice bytes (MPEG-1)
};

struct CheckedPicture {
    size_t offset = 0;             // of the picture start code
    size_t size = 0;               // bytes up to the next picture, GOP, sequence header or end code
    int gop = -1;                  // index of its GOP
    int temporal_reference = 0;
    int picture_coding_type = 0;
    int vbv_delay = 0;
    int full_pel_forward_vector = 0, forward_f_code = 0;
    int full_pel_backward_vector = 0, backward_f_code = 0;
    // Picture coding extension (MPEG-2).
    bool has_coding_extension = false;
    int f_code[2][2] = {{0, 0}, {0, 0}};
    int intra_dc_precision = 0, picture_structure = 3, top_field_first = 0, frame_pred_frame_dct = 0,
        concealment_motion_vectors = 0, q_scale_type = 0, intra_vlc_format = 0, alternate_scan = 0,
        repeat_first_field = 0, chroma_420_type = 0, progressive_frame = 0, composite_display_flag = 0;
    bool has_quant_matrix_extension = false;
    bool second_field = false;     // the second field picture of a frame
    std::vector<CheckedSlice> slices;
    int user_data_count = 0;
};

struct CheckedUserData {
    size_t offset = 0;
    std::vector<uint8_t> bytes;    // trailing zero bytes (stuffing) removed
    int after = 0;                 // start code value of the structure it follows
    int picture = -1;              // picture it belongs to, -1 at sequence or GOP level
};

struct StreamCheckResult {
    bool mpeg2 = false;
    std::vector<CheckedSequence> sequences;   // every sequence header
    std::vector<CheckedGop> gops;
    std::vector<CheckedPicture> pictures;     // in stream (coding) order
    std::vector<CheckedUserData> user_data;
    bool has_sequence_end = false;
    size_t stream_size = 0;
    std::vector<std::string> violations;

    bool ok() const { return violations.empty(); }
    // All violations, one per line (for test messages).
    std::string report() const;
    // Frames (frame pictures, or field pairs) in the stream.
    int frame_count() const;
};

struct StreamCheckOptions {
    bool require_sequence_end = true;   // a whole stream ends with the sequence end code
    bool check_profile_level = true;
    // Parse every macroblock (types, vectors, coded block patterns, coefficients): slices
    // must end where their data ends, cover their rows, and carry no reserved or forbidden
    // values (quantiser 0, cbp 0 in MPEG-1, skips in I pictures, a skip after an intra
    // macroblock in B pictures, more than 64 coefficients in a block).
    bool parse_macroblocks = true;
};

StreamCheckResult check_stream(const std::vector<uint8_t> &stream, const StreamCheckOptions &options = {});
StreamCheckResult check_stream_file(const std::string &path, const StreamCheckOptions &options = {});
