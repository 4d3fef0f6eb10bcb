// Video sequence header and sequence extension of an MPEG file.
#include <cstring>

#include "analysis/analysis.h"
#include "foundation/messages.h"

namespace analysis {

namespace {

// Finds the first sequence header or extension start code of a video file and decodes the sequence
// header, its quantiser matrices and a directly following sequence extension into the caller's
// records. The search and the decoding sit in separate try blocks, so that an end of input means
// "not found" in the first and an error in the second. The parsers work on a shared Reader and
// store words as they are read, so a failure can leave a partly filled record.
constexpr uint32_t kSequenceHeaderCode = 0x000001B3;
constexpr uint32_t kExtensionStartCode = 0x000001B5;

// Frame rate in hertz of each frame_rate_code; reserved codes give 0.
constexpr double kFrameRateTable[16] = {0,  23.976, 24, 25, 29.97, 30, 50, 59.94,
                                        60, 1,      5,  10, 12,    15, 0,  0};

// Raster position of each index of the zigzag scan.
constexpr uint8_t kZigzagRaster[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Already in raster order, so it is copied as it stands, without the zigzag mapping that
// transmitted values need.
constexpr uint16_t kDefaultIntraMatrix[64] = {
    8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37, 19, 22, 26, 27, 29, 34,
    34, 38, 22, 22, 26, 27, 29, 34, 37, 40, 22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32,
    35, 40, 48, 58, 26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83};

// Reads 64 transmitted values (zigzag order) into `matrix` (raster order) only once all
// of them have been read.
void read_matrix(Reader &r, uint16_t *matrix)
{
    // A read can throw halfway, hence the separate buffer. The third value received (k = 2) lands
    // at raster position 8, the start of the second row.
    uint16_t scan[64];
    for (int k = 0; k < 64; ++k)
        scan[k] = uint16_t(r.get(8));
    for (int k = 0; k < 64; ++k)
        matrix[kZigzagRaster[k]] = scan[k];
}

}  // namespace

// The mask keeps the index inside the 16-entry table whatever the caller passes; code 3 gives
// 25000.
int32_t frame_rate_thousandths(uint32_t frame_rate_code)
{
    return int32_t(kFrameRateTable[frame_rate_code & 15] * 1000.0);
}

void parse_sequence_header(Reader &r, SequenceHeaderParams *header, QuantMatrices *matrices)
{
    header->horizontal_size = int32_t(r.get(12));
    header->vertical_size = int32_t(r.get(12));
    header->aspect_ratio_information = int32_t(r.get(4));
    uint32_t code = r.get(4);
    header->frame_rate_code = int32_t(code);
    header->frame_rate = frame_rate_thousandths(code);
    // In units of 400 bit/s; the largest 18-bit value gives 104857200, well within int32_t.
    header->bit_rate = int32_t(r.get(18) * 400u);
    if (r.get(1) != 1)
        return;  // damaged header: read no further
    header->vbv_buffer_size = int32_t(r.get(10));
    header->constrained_parameters_flag = int32_t(r.get(1));
    uint32_t load_intra = r.get(1);
    header->load_intra_quantiser_matrix = int32_t(load_intra);
    if (load_intra)
        read_matrix(r, matrices->intra);
    else
        std::memcpy(matrices->intra, kDefaultIntraMatrix, sizeof kDefaultIntraMatrix);
    // This flag comes after the 64 intra values when those are sent, so it cannot be read together
    // with the first flag.
    uint32_t load_non_intra = r.get(1);
    header->load_non_intra_quantiser_matrix = int32_t(load_non_intra);
    if (load_non_intra) {
        read_matrix(r, matrices->non_intra);
    } else {
        for (auto &v : matrices->non_intra)
            v = 16;
    }
}

// Both checks consume the bits they compare, so a failed call still moves the reader. The
// extension words are stored raw and are not merged into the sizes or rates of the sequence
// header.
int parse_sequence_extension(Reader &r, SequenceExtensionParams *extension)
{
    if (r.expect(32, kExtensionStartCode, "EXTENSION_START_CODE") != 0)
        return -1;
    if (r.expect(4, 1, "SEQUENCE_EXTENSION") != 0)
        return -1;
    extension->profile_and_level_indication = int32_t(r.get(8));
    extension->progressive_sequence = int32_t(r.get(1));
    extension->chroma_format = int32_t(r.get(2));
    extension->horizontal_size_extension = int32_t(r.get(2));
    extension->vertical_size_extension = int32_t(r.get(2));
    extension->bit_rate_extension = int32_t(r.get(12));
    r.expect(1, 1, "MARKER_BIT");  // a mismatch is reported and otherwise ignored
    extension->vbv_buffer_size_extension = int32_t(r.get(8));
    extension->low_delay = int32_t(r.get(1));
    extension->frame_rate_extension_n = int32_t(r.get(2));
    extension->frame_rate_extension_d = int32_t(r.get(5));
    return 0;
}

int32_t get_mpeg_video_info(const char *file_name, SequenceHeaderParams *header,
                            SequenceExtensionParams *extension, QuantMatrices *matrices)
{
    if (header == nullptr)
        return ZENT_VIDEO_ERROR;
    // Cleared before the file is tried, so a failed open leaves zeros. The extension record is not
    // cleared here and keeps its contents when no extension is read.
    std::memset(header, 0, sizeof *header);
    if (file_name == nullptr)
        return ZENT_VIDEO_ERROR;

    // Stands in for a null argument, because parse_sequence_header writes its matrices without
    // testing the pointer.
    QuantMatrices local{};
    if (matrices == nullptr)
        matrices = &local;

    Reader r;
    if (r.open(file_name) != 0)
        return ZENT_VIDEO_ERROR;

    // Looking for the header: an end of input here means there is none.
    uint32_t code = 0;
    try {
        r.next_start_code();
        code = r.show(32);
        if (code != kSequenceHeaderCode && code != kExtensionStartCode) {
            msg_warning("qve", "Sequence Header not found! Scanning...");
            do {
                // Steps off the current prefix, which the search would otherwise find again
                // without end: from 00 00 01 E0, taking one byte leaves 00 01 E0, no longer a
                // prefix.
                r.get(8);
                r.next_start_code();
                code = r.show(32);
            } while (code != kSequenceHeaderCode && code != kExtensionStartCode);
        }
    } catch (...) {
        return ZENT_VIDEO_NOT_FOUND;
    }

    // Reading it: an end of input inside the header or its extension is an error.
    try {
        r.get(32);
        if (code == kSequenceHeaderCode)
            parse_sequence_header(r, header, matrices);
        // Tested in place, without a search, so an extension counts only when it starts right
        // where the header's last bit ended.
        if (extension != nullptr && r.show32_or(0) == kExtensionStartCode)
            parse_sequence_extension(r, extension);  // a damaged extension is reported only
    } catch (...) {
        return ZENT_VIDEO_ERROR;
    }
    return ZENT_VIDEO_OK;
}

}  // namespace analysis

extern "C" PELORIX_API int32_t zent_GetMPEGVideoInfo(const char *fileName, SequenceHeaderParams *header,
                                                     SequenceExtensionParams *extension)
{
    // Keeps exceptions raised outside the inner try blocks from crossing the C interface.
    try {
        return analysis::get_mpeg_video_info(fileName, header, extension, nullptr);
    } catch (...) {
        return ZENT_VIDEO_ERROR;
    }
}
