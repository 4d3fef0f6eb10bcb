// The EncoderContext record: process-wide session values, defaults and release.
#include "config/encoder_context.h"

#include <cstring>

#include "config/external.h"
#include "records/run_state.h"
#include "config/session_guard.h"
#include "config/support.h"
#include "bitstream/bitstream.h"
#include "records/internals.h"

// ---- Defaults ------------------------------------------------------------------------

namespace {

// Builds and tears down the context record of an encoder session. Initialisation allocates four
// zero-filled sub-records, links the bitstream into the internals, measures the processor, notes
// the host program's name and then writes the scalar defaults. A failed allocation undoes the
// sub-records and returns before those defaults are written. The same teardown serves a failed
// initialisation and the normal release, which first asks the session guard whether the record
// still owns its sub-records. Clock, power and host name are process-wide, so initialising one
// context changes them for all.
void set_table_defaults(EncoderContext* c) {
    c->log_flags = 1;
    c->timing = 0;
    c->reserved_24 = 1;
    c->window_mode = 0;
    c->mpeg_version = 2;
    c->profile = 0;
    c->bit_rate = 0;
    c->min_bit_rate = 0;
    c->avg_bit_rate = 0;
    c->N = 12;
    c->M = 3;
    c->field_mode = 0;
    c->alternate_scan = -1;
    c->half_pel = 1;
    c->search_area = 0;
    c->no_motion_vectors = 0;
    c->repeat_sequence_header = 1;
    c->scene_cut_detection = 1;
    c->rc_mode = -1;
    c->gop_by_gop = 0;
    c->speed_flags = 1;
    c->realtime = 0;
    c->first_picture = 1;
    c->picture_count = 0;
    c->getVideo = ext::default_get_video();
    c->reserved_204 = 0;
    c->readBitstream = nullptr;
    c->writeBitstream = ext::default_write_bitstream();
    c->progressCallback = nullptr;
    c->pollCallback = nullptr;
    c->messageCallback = cfg::default_message_callback_fn();
    // These callbacks are filled in after the sub-records were allocated, since
    // init_encoder_context calls this function late; those allocations went through cfg::calloc.
    c->allocCallback = cfg::default_alloc_fn();
    c->freeCallback = cfg::default_free_fn();
    c->input_file_name = nullptr;
    c->output_file_name = nullptr;
    c->parameter_file_name = nullptr;
    c->log_file_name = nullptr;
    c->compatibility_mode = 255;
    c->rc_flags = 0;
    c->fixed_quant = 0;
    c->min_mquant = 0;
    c->max_mquant = 0;
    // 64 is the top of the 16..64 range of safe_max_quant_index, a full 8x8 block.
    c->max_quant_index = 64;
    c->no_intra_b = 0;
    c->user_data = nullptr;
    c->freeze_time_code = 0;
    c->editing_info = 0;
    c->user_data_length = 0;
    c->reserved_392 = 0;
    c->pulldown = 0;
    c->reserved_400 = 0;
    c->reserved_404 = 0;
    c->svcd_scan_info = 0;
    c->sequence_display_ext = 0;
    c->chroma_mode = 0;
}

}  // namespace

// Each block frees what a record holds before the record itself, because the inner pointers are
// lost with it. Clearing the pointer afterwards makes a second call harmless. The rate control
// record is not handled here; free_encoder_context releases it separately.
void release_sub_records(EncoderContext* c) {
    if (c->sequence) {
        free_sequence_records(c->sequence);
        cfg::release(c->sequence);
        c->sequence = nullptr;
    }
    if (c->internals) {
        free_macroblock_records(c->internals);
        cfg::release(c->internals);
        c->internals = nullptr;
    }
    if (c->mb_info) {
        cfg::release(c->mb_info);
        c->mb_info = nullptr;
    }
    if (c->bitstream) {
        bitstream_release(c->bitstream);
        cfg::release(c->bitstream);
        c->bitstream = nullptr;
    }
}

// Overwrites the owned pointers without releasing them, so a context already in use must go
// through free_encoder_context first or its sub-records leak.
int32_t init_encoder_context(EncoderContext* c) {
    if (!c) return QORA_PARAMETERS_INVALID;
    c->size = static_cast<int32_t>(sizeof(EncoderContext));
    c->sequence = nullptr;
    c->bitstream = nullptr;
    c->internals = nullptr;
    c->mb_info = nullptr;
    c->rate_control = nullptr;

    // Sub-records, zero-filled. A failed allocation releases what was obtained, so
    // that the record never points at a partial set.
    auto* sequence = static_cast<MPEG2Sequence*>(cfg::calloc(sizeof(MPEG2Sequence), "MPEG2Sequence"));
    auto* internals = static_cast<qveInternals*>(cfg::calloc(sizeof(qveInternals), "qveInternals"));
    auto* bitstream = static_cast<Bitstream*>(cfg::calloc(sizeof(Bitstream), "Bitstream"));
    auto* mb = static_cast<mbInfo*>(cfg::calloc(sizeof(mbInfo), "mbInfo"));
    c->sequence = sequence;
    c->internals = internals;
    c->bitstream = bitstream;
    c->mb_info = mb;
    // The pointers are stored in the context before this test, so the release finds whichever
    // allocations succeeded. If only mb is null, the other three are freed while still
    // zero-filled.
    if (!sequence || !internals || !bitstream || !mb) {
        cfg::error("qve_enc", "Memory overflow - encoder context records could not be allocated.");
        release_sub_records(c);
        return QORA_MEMORY_ERROR;
    }
    bitstream->buffer = nullptr;
    bitstream->capacity = 0;
    // A second reference to the same bitstream; the context owns it, and release_sub_records frees
    // it through c->bitstream only.
    internals->bitstream = bitstream;
    reset_internals(internals);
    mb->block_count = 6;

    if (qve_SequenceInit(sequence) != 0) {
        cfg::error("qve_enc", "Memory overflow - sequence records could not be allocated.");
        release_sub_records(c);
        return QORA_MEMORY_ERROR;
    }
    ImageFormatInfoInit(&c->input_format);

    // Processor clock: measured value, 1000 MHz when it cannot be measured; the power
    // used by the realtime tiers keeps the measured value.
    cpu_mhz = 1000;
    system_power = 10000;
    int32_t mhz = cfg::cpu_clock_mhz();
    cpu_mhz = mhz;
    system_power = mhz;
    cfg::trace(0, "Initial CPU Speed / SystemPower %d", cpu_mhz);
    // Runs after the trace, which therefore shows the raw measurement. A measurement of 0 leaves
    // cpu_mhz at 1000 and system_power at 0.
    if (cpu_mhz == 0) cpu_mhz = 1000;

    // Base name of the host executable.
    char path[251];
    cfg::host_executable_path(path, sizeof path);
    // An empty path keeps the earlier host name. strncpy adds no terminator when the name fills
    // the limit, hence the explicit one below.
    if (path[0]) {
        std::strncpy(host_exe_name, cfg::file_name_part(path), sizeof host_exe_name - 1);
        host_exe_name[sizeof host_exe_name - 1] = '\0';
    }

    set_table_defaults(c);
    cfg::install_encoder_message_handler();
    c->cpu_count = 1;
    c->cpu_count = cfg::processor_count();
    c->cpu_mode = 1;
    c->cpu_mode = cfg::detect_cpu_mode();

    c->reserved_8 = 0;
    c->picture_repeat_first_field = 0;
    c->picture_top_field_first = 0;
    c->previous_repeat_first_field = 0;
    c->reserved_444 = 0;
    c->reserved_448 = 0;
    return 0;
}

int32_t free_encoder_context(EncoderContext* c) {
    if (!c) return 0;
    // This must be asked before anything is freed: on a false result the pointers are stale, and
    // releasing through them would free the same memory twice.
    if (!session_guard::release_record(c)) {
        // The session guard released this record's sub-records when another session
        // opened: only the pointers are cleared.
        c->sequence = nullptr;
        c->internals = nullptr;
        c->bitstream = nullptr;
        c->mb_info = nullptr;
        c->rate_control = nullptr;
        if (current_encoder_context == c) current_encoder_context = nullptr;
        return 0;
    }
    // Rate control goes first, while the context it receives still has its sub-records.
    ext::rc_free(c);
    release_sub_records(c);
    if (current_encoder_context == c) current_encoder_context = nullptr;
    return 0;
}
