// Pack header and system header at the head of a program stream.
#include <cstring>

#include "analysis/analysis.h"
#include "foundation/analysis_log.h"

namespace analysis {

namespace {
// Reads the pack header and the system header that open a program stream, and passes their fields
// to a caller's record or to the analysis log. The exported function looks at the first start code
// only: a pack start code leads to the pack header and a directly following system header, both
// stored in the record, while a leading system header is just logged. The functions share one
// Reader and rely on its position, so fields must be taken in stream order. Running out of input
// travels up as an exception, which the exported function turns into an error code.
constexpr uint32_t kPackStartCode = 0x000001BA;
constexpr uint32_t kSystemHeaderStartCode = 0x000001BB;
}  // namespace

// Consumes 80 bits plus stuffing in the program stream form and 64 bits in the other. The
// single-bit reads between fields step over marker bits whose values are not used; leaving one out
// would shift the fields after it.
void read_pack_header(Reader &r, PackHeader *ph)
{
    if (r.show(2) == 1) {
        // '01': the program stream form, with a 42-bit clock reference and stuffing.
        ph->mpeg2 = true;
        r.get(2);
        ph->scr_high = int32_t(r.get(3));
        r.get(1);
        ph->scr_middle = int32_t(r.get(15));
        r.get(1);
        ph->scr_low = int32_t(r.get(15));
        r.get(1);
        ph->scr_extension = int32_t(r.get(9));
        r.get(1);
        ph->mux_rate = int32_t(r.get(22));
        r.get(7);  // two marker bits, five reserved bits
        ph->stuffing_length = int32_t(r.get(3));
        // The 3-bit count allows at most 7 bytes. They must be consumed here because
        // parse_pack_and_system_header tests the very next 32 bits without searching.
        for (int32_t i = 0; i < ph->stuffing_length; ++i)
            r.get(8);
    } else {
        // '0010': the system stream form of 12 bytes, no stuffing field.
        ph->mpeg2 = false;
        r.get(4);
        ph->scr_high = int32_t(r.get(3));
        r.get(1);
        ph->scr_middle = int32_t(r.get(15));
        r.get(1);
        ph->scr_low = int32_t(r.get(15));
        r.get(1);
        r.get(1);
        ph->scr_extension = 0;
        ph->mux_rate = int32_t(r.get(22));
        r.get(1);
        ph->stuffing_length = 0;
    }
}

// The base ticks at 90 kHz and the extension at 27 MHz, hence the two divisors. For example, low
// 900 with extension 270 gives 10 + 0.01 = 10.01 ms. Doubles hold the 33-bit base, which would
// overflow int32_t.
double scr_to_ms(int32_t high, int32_t middle, int32_t low, int32_t extension)
{
    return (double(low) + double(middle) * 32768.0 + double(high) * 1073741824.0) / 90.0 +
           double(extension) / 27000.0;
}

void read_system_header(Reader &r, SystemHeader *sh, bool with_start_code, ProgramStreamInfo *info)
{
    // `info`, when given, takes each field as soon as it is read, so that what was read
    // before an end of input stays stored.
    if (with_start_code)
        r.get(32);
    sh->header_length = int32_t(r.get(16));
    r.get(1);
    sh->rate_bound = int32_t(r.get(22));
    // The factor 400 turns units of 50 bytes/s into bits per second; the largest 22-bit value
    // gives 1677721200, which still fits int32_t.
    if (info)
        info->rateBound = sh->rate_bound * 400;
    r.get(1);
    sh->audio_bound = int32_t(r.get(6));
    sh->fixed_flag = int32_t(r.get(1));
    sh->csps_flag = int32_t(r.get(1));
    sh->system_audio_lock_flag = int32_t(r.get(1));
    sh->system_video_lock_flag = int32_t(r.get(1));
    if (info) {
        info->audioBound = sh->audio_bound;
        info->fixedFlag = sh->fixed_flag;
        info->cspsFlag = sh->csps_flag;
        info->systemAudioLockFlag = sh->system_audio_lock_flag;
        info->systemVideoLockFlag = sh->system_video_lock_flag;
    }
    r.get(1);
    sh->video_bound = int32_t(r.get(5));
    sh->packet_rate_restriction_flag = int32_t(r.get(1));
    if (info) {
        info->videoBound = sh->video_bound;
        info->packetRateRestrictionFlag = sh->packet_rate_restriction_flag;
    }
    r.get(7);
    // The entries fill the header_length - 6 bytes after the fixed fields, 3 bytes each
    // (signed arithmetic: a length below 6 means no entries).
    for (int32_t remaining = sh->header_length - 6; remaining > 0; remaining -= 3) {
        // A header_length of 12 leaves 6 bytes and so two entries. A remainder below 3 still costs
        // a whole entry: a length of 7 reads one.
        SystemHeader::Entry e;
        e.stream_id = int32_t(r.get(8));
        r.get(2);
        e.bound_scale = int32_t(r.get(1));
        e.size_bound = int32_t(r.get(13));
        // Entries beyond the array's capacity are still read, which keeps the reader in step, and
        // they still count in entries_read and can replace last_audio or last_video.
        if (sh->entry_count < SystemHeader::kMaxStreamEntries)
            sh->entries[sh->entry_count++] = e;
        sh->entries_read += 1;
        // A later entry of the same class overwrites the earlier one: after 0xC0 and then 0xC1 the
        // audio fields describe 0xC1. Ids outside both ranges are kept in entries only.
        if (e.stream_id >= 0xC0 && e.stream_id <= 0xDF) {
            sh->last_audio = e;
            if (info) {
                info->audioStreamId = e.stream_id;
                info->audioBufferBoundScale = e.bound_scale;
                info->audioBufferSizeBound = e.size_bound;
            }
        } else if (e.stream_id >= 0xE0 && e.stream_id <= 0xEF) {
            sh->last_video = e;
            if (info) {
                info->videoStreamId = e.stream_id;
                info->videoBufferBoundScale = e.bound_scale;
                info->videoBufferSizeBound = e.size_bound;
            }
        }
    }
}

void log_system_header(Reader &r)
{
    SystemHeader sh;
    // Read before the log level is tested, so the reader ends up past the header whether or not
    // anything is printed.
    read_system_header(r, &sh, true, nullptr);
    if (get_log_level() == 0)
        return;
    analysis_log_function(1, "SystemHeader {");
    analysis_log_function(1, " header_length = %d", sh.header_length);
    analysis_log_function(1, " rate_bound = %d\n audio_bound = %d ", sh.rate_bound * 400, sh.audio_bound);
    analysis_log_function(1, " video_bound   = %d  ", sh.video_bound);
    analysis_log_function(1, " fixed flag = %d\n CSPS_flag = %d", sh.fixed_flag, sh.csps_flag);
    analysis_log_function(1, " system_audio_lock_flag = %d\n system_video_lock_flag = %d",
                          sh.system_audio_lock_flag, sh.system_video_lock_flag);
    analysis_log_function(1, " packet_rate_restriction = %d", sh.packet_rate_restriction_flag);
    // Only the entries kept are printed; a header may list thousands.
    for (int32_t i = 0; i < sh.entry_count; ++i) {
        const SystemHeader::Entry &e = sh.entries[i];
        analysis_log_function(1, "\n stream_id = %d (%x)  boundscale=%d buf=%d", e.stream_id,
                              unsigned(e.stream_id), e.bound_scale, e.size_bound);
    }
    analysis_log_function(2, "}");
}

void parse_pack_and_system_header(Reader &r, ProgramStreamInfo *info)
{
    PackHeader ph;
    read_pack_header(r, &ph);
    // Stored before the system header is tried, so the rate survives an end of input there.
    info->muxRate = ph.mux_rate * 400;
    // Fewer than 32 bits left: no system header.
    if (r.show32_or(0) != kSystemHeaderStartCode)
        return;
    SystemHeader sh;
    read_system_header(r, &sh, true, info);
}

}  // namespace analysis

extern "C" PELORIX_API int32_t zent_GetMPEGProgramStreamInfo(const char *fileName, ProgramStreamInfo *info)
{
    if (info == nullptr)
        return ZENT_PS_ERROR;
    std::memset(info, 0, sizeof *info);
    if (fileName == nullptr)
        return ZENT_PS_ERROR;
    try {
        analysis::Reader r;
        if (r.open(fileName) != 0)
            return ZENT_PS_ERROR;
        try {
            r.next_start_code();
            // Only shown, not consumed: log_system_header takes the start code itself, whereas the
            // pack branch must consume it first.
            uint32_t code = r.show(32);
            if (code == analysis::kPackStartCode) {
                r.get(32);
                analysis::parse_pack_and_system_header(r, info);
                return ZENT_PS_OK;
            }
            if (code == analysis::kSystemHeaderStartCode) {
                analysis::log_system_header(r);
                return ZENT_PS_OK;
            }
            return ZENT_PS_NOT_PROGRAM_STREAM;
        } catch (...) {
            return ZENT_PS_ERROR;  // the input ended before the headers were read
        }
    } catch (...) {
        return ZENT_PS_ERROR;
    }
}
