// Stream analysers: the bounded reader over the encoder's bit reader, and the header
// readers shared by the exported inspection functions.
#pragma once

#include <cstdint>

#include "bitstream/bitstream.h"
#include "pelorix/analysis.h"

namespace analysis {

// The analysers look at the head of a file only: a file is read no further than this
// (PELORIX_ANALYSIS_SCAN_LIMIT of the public header).
constexpr uint64_t kScanLimitBytes = PELORIX_ANALYSIS_SCAN_LIMIT;

// A bit reader over one file that stops at the file's last bit. Every read of bits
// beyond the end (and a start-code search that reaches the end) issues the warning
// "endof(bitstream)" under the tag "bitstream" and raises QORA_INTERRUPT, the reader's
// end-of-input failure; bits past the end never read as zeros. The file is closed and
// the buffer freed on destruction, whatever path leaves the call.
class Reader {
public:
    Reader();
    ~Reader();
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    // 0, or -1 when the file cannot be opened (no name, missing, a directory, no memory).
    int open(const char *file_name);

    uint32_t show(uint32_t n);  // the next n bits (1..32), not consumed
    uint32_t get(uint32_t n);   // the next n bits, consumed
    // Skips the rest of the byte, then whole bytes, to the next 00 00 01 prefix.
    void next_start_code();
    // Reads n bits and compares them; -1 (two lines on standard error) on a mismatch.
    int expect(uint32_t n, uint32_t expected, const char *name);
    // True when at least n more bits are in the file. Never raises.
    bool has_bits(uint32_t n);
    // The next 32 bits when the file holds that many, else `fallback` (a short tail
    // counts as no start code). Never raises for lack of input.
    uint32_t show32_or(uint32_t fallback);
    // Bits consumed from the start of the file.
    uint64_t position_bits() const;

private:
    static int read_routine(Bitstream *bs, void *buffer, int element_size, int element_count);
    void check(uint32_t n);
    [[noreturn]] void end_of_input();

    // `bs` comes first so that the read routine finds the reader from the record.
    struct State {
        Bitstream bs;
        uint64_t delivered;  // bytes the file gave so far
        bool exhausted;      // the file gave fewer bytes than asked: its end is known
    } state_;
    bool initialised_ = false;
};

// Current quantiser matrices of the reading of one call, raster order.
struct QuantMatrices {
    uint16_t intra[64];
    uint16_t non_intra[64];
};

// Reader right after a sequence_header_code. Words as read (words stored before an
// end of input stay); a marker bit of 0 ends the reading after it. The matrices are
// those the header loads, or the defaults; a matrix changes only once all its 64
// values are read.
void parse_sequence_header(Reader &r, SequenceHeaderParams *header, QuantMatrices *matrices);
// Reader at an extension start code. 0, or -1 when the start code or the extension
// identifier is wrong (nothing written then).
int parse_sequence_extension(Reader &r, SequenceExtensionParams *extension);

// A system header as read: fixed fields and at most kMaxStreamEntries entries.
struct SystemHeader {
    static constexpr int kMaxStreamEntries = 32;
    int32_t header_length = 0;
    int32_t rate_bound = 0;
    int32_t audio_bound = 0;
    int32_t fixed_flag = 0;
    int32_t csps_flag = 0;
    int32_t system_audio_lock_flag = 0;
    int32_t system_video_lock_flag = 0;
    int32_t video_bound = 0;
    int32_t packet_rate_restriction_flag = 0;
    struct Entry {
        int32_t stream_id;
        int32_t bound_scale;
        int32_t size_bound;
    } entries[kMaxStreamEntries] = {};
    int32_t entry_count = 0;   // entries kept (at most kMaxStreamEntries)
    int32_t entries_read = 0;  // entries in the header
    // The last audio and the last video entry of the whole header (stream_id 0: none).
    Entry last_audio = {0, 0, 0};
    Entry last_video = {0, 0, 0};
};

// Reader after a system_header_start_code (when `with_start_code` is false) or at it.
// With `info`, each field is stored there as it is read (rate_bound times 400; the
// stream entries as the last audio and the last video entry).
void read_system_header(Reader &r, SystemHeader *sh, bool with_start_code, ProgramStreamInfo *info);
// Reader at a system_header_start_code: reads the header and prints it to the
// stream-analysis log when its level is not 0. Stores nothing.
void log_system_header(Reader &r);
// Reader right after a pack_start_code: the pack header (MPEG-2 or MPEG-1 form) and a
// system header that follows it directly, into `info`.
void parse_pack_and_system_header(Reader &r, ProgramStreamInfo *info);

// A pack header as read (either form).
struct PackHeader {
    bool mpeg2 = false;
    int32_t scr_high = 0;    // system_clock_reference_base bits 32..30
    int32_t scr_middle = 0;  // bits 29..15
    int32_t scr_low = 0;     // bits 14..0
    int32_t scr_extension = 0;
    int32_t mux_rate = 0;    // in units of 50 bytes/s
    int32_t stuffing_length = 0;
};
// Reader right after a pack_start_code: '01' selects the MPEG-2 form (with its stuffing
// bytes), anything else the MPEG-1 form.
void read_pack_header(Reader &r, PackHeader *ph);

// System clock reference in milliseconds.
double scr_to_ms(int32_t high, int32_t middle, int32_t low, int32_t extension);

// Frame rate of a 4-bit frame_rate_code in thousandths of a hertz (0 for reserved codes).
int32_t frame_rate_thousandths(uint32_t frame_rate_code);

// zent_GetMPEGVideoInfo with the matrices of the header it reads (may be null).
int32_t get_mpeg_video_info(const char *file_name, SequenceHeaderParams *header,
                            SequenceExtensionParams *extension, QuantMatrices *matrices);

}  // namespace analysis
