// Kind and bit rate of an MPEG file, from its first few dozen start codes.
#include <unistd.h>

#include <cstring>

#include "analysis/analysis.h"
#include "foundation/analysis_log.h"
#include "foundation/log.h"

namespace analysis {

namespace {

constexpr uint32_t kVideoPacketStartCode = 0x000001E0;
constexpr uint32_t kSequenceHeaderCode = 0x000001B3;
constexpr uint32_t kExtensionStartCode = 0x000001B5;
constexpr uint32_t kPackStartCode = 0x000001BA;
constexpr uint32_t kSystemHeaderStartCode = 0x000001BB;
constexpr int kOuterPasses = 5;
constexpr int kInnerPasses = 10;

void log_pack_header(const PackHeader &ph)
{
    if (get_log_level() == 0)
        return;
    analysis_log_function(1, "\npack header() { ");
    analysis_log_function(1, " System_Clock_Reference = %5.2f",
                          scr_to_ms(ph.scr_high, ph.scr_middle, ph.scr_low, ph.scr_extension));
    analysis_log_function(1, " program_mux_rate = %ld", long(ph.mux_rate) * 400);
    analysis_log_function(1, " pack_stuffing_length = %ld", long(ph.stuffing_length));
    // 14 bytes for the program stream form, 12 for the system stream form.
    analysis_log_function(1, " pack_header_length = %ld", long(ph.stuffing_length) + (ph.mpeg2 ? 14 : 12));
    analysis_log_function(1, "}");
}

// What one call has found so far.
struct Findings {
    int32_t result = ZENT_BS_NOT_RECOGNISED;
    SequenceHeaderParams header{};
    bool header_read = false;
};

// Reader right after a sequence_header_code: the header, its bit rate and the kind;
// `mpeg1_kind` or `mpeg2_kind` depending on a directly following extension.
void read_video_sequence(Reader &r, Findings &f, int32_t *kind, int32_t *bit_rate, int32_t mpeg1_kind,
                         int32_t mpeg2_kind)
{
    QuantMatrices matrices;  // read and dropped: the encoder's matrices stay untouched
    f.header_read = true;
    parse_sequence_header(r, &f.header, &matrices);
    *bit_rate = f.header.bit_rate;
    *kind = mpeg1_kind;
    // Fewer than 32 bits left: no extension.
    if (r.show32_or(0) == kExtensionStartCode) {
        SequenceExtensionParams scratch{};
        parse_sequence_extension(r, &scratch);  // checked and reported; values not kept
        *kind = mpeg2_kind;
    }
}

// Moves to the next start code and returns it; false when the file ends first (a
// short tail after the last start code included).
bool seek_start_code(Reader &r, uint32_t *code)
{
    try {
        r.next_start_code();
    } catch (...) {
        return false;
    }
    if (!r.has_bits(32))
        return false;
    *code = r.show(32);
    return true;
}

}  // namespace

}  // namespace analysis

extern "C" PELORIX_API int32_t zent_GetMPEGBitstreamInfo(const char *fileName, int32_t *kind, int32_t *bitRate,
                                                         VideoFileInfo *info)
{
    using namespace analysis;
    if (kind == nullptr || bitRate == nullptr)
        return ZENT_BS_ERROR;
    *bitRate = 0;
    Findings f;
    try {
        if (!DbgIsInitialized())
            DbgInitialize(nullptr);
        if (fileName == nullptr || *fileName == '\0' || access(fileName, F_OK) != 0) {
            f.result = ZENT_BS_ERROR;  // no such file: `info` is still filled (with zeros)
        } else {
            Reader r;
            if (r.open(fileName) != 0)
                return ZENT_BS_CANNOT_OPEN;
            // The file may end after its last start code: the passes then stop, and what
            // was met stands. A file without any start code gives -1. An end inside a
            // header is still an error.
            bool ended = false;
            for (int outer = 0; outer < kOuterPasses && !ended; ++outer) {
                uint32_t code = 0;
                if (!seek_start_code(r, &code)) {
                    if (outer == 0)
                        return ZENT_BS_ERROR;
                    break;
                }
                if (code == kVideoPacketStartCode) {
                    r.get(32);
                } else if (code == kSequenceHeaderCode) {
                    f.result = ZENT_BS_OK;
                    r.get(32);
                    read_video_sequence(r, f, kind, bitRate, ZENT_KIND_MPEG1_VIDEO, ZENT_KIND_MPEG2_VIDEO);
                } else if (code == kPackStartCode) {
                    f.result = ZENT_BS_OK;
                    r.get(32);
                    PackHeader ph;
                    read_pack_header(r, &ph);
                    log_pack_header(ph);
                    *kind = ZENT_KIND_PROGRAM_STREAM;
                    for (int inner = 0; inner < kInnerPasses; ++inner) {
                        uint32_t c = 0;
                        if (!seek_start_code(r, &c)) {
                            ended = true;
                            break;
                        }
                        if (c == kSystemHeaderStartCode) {
                            DbgLog(LOG_TRACE, 0, "getBSInfo: MPEG2_SYSTEM_HEADER_CODE");
                            log_system_header(r);
                        } else if (c == kSequenceHeaderCode) {
                            DbgLog(LOG_TRACE, 0, "getBSInfo: MPEG2_SEQUENCE_HEADER_CODE");
                            r.get(32);
                            read_video_sequence(r, f, kind, bitRate, ZENT_KIND_PROGRAM_STREAM,
                                                ZENT_KIND_PROGRAM_STREAM_MPEG2);
                        } else {
                            r.get(32);
                        }
                    }
                    // The multiplex rate is the rate of the whole stream.
                    if (ph.mux_rate != 0)
                        *bitRate = ph.mux_rate * 400;
                }
                // Any other start code is left where it is.
            }
        }
    } catch (...) {
        return ZENT_BS_ERROR;  // the input ended while being read: `info` not written
    }
    if (info != nullptr) {
        std::memset(info, 0, sizeof *info);
        if (f.header_read) {
            info->width = f.header.horizontal_size;
            info->height = f.header.vertical_size;
            info->frameCount = 1;
            info->chromaWidth = f.header.horizontal_size / 2;
            info->chromaHeight = f.header.vertical_size / 2;
            info->interlace = 0;
            info->topFieldFirst = 0;
            info->frameRateFactor = 0;
            info->frameRate = f.header.frame_rate;
        }
    }
    return f.result;
}

extern "C" PELORIX_API int32_t zent_GetBitstreamInfo(const char *fileName, int32_t *kind, int32_t *bitRate,
                                                     VideoFileInfo *info)
{
    return zent_GetMPEGBitstreamInfo(fileName, kind, bitRate, info);
}

extern "C" PELORIX_API int32_t zent_GetMPEGAudioInfo(int32_t unused)
{
    (void)unused;
    return 0;
}
