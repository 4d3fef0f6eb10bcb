// Test rig for rate control: an EncoderContext with its sequence records,
// internal state, macroblock buffers and a bit writer that collects its output,
// so that tests can drive rate control exactly as the picture loop does.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/encoder_context.h"
#include "records/sequence_records.h"
#include "bitstream/bitstream.h"
#include "records/internals.h"
#include "foundation/messages.h"
#include "ratecontrol/ratecontrol.h"
#include "ratecontrol/rc_log.h"

namespace rctest {

// Builds an encoder context by hand, without session set-up, and captures what rate control logs
// and writes. A Rig wires its own records, block buffers and bit writer into the context, and
// redirects the process-wide message handler, compatibility mode and current context to itself
// until it is destroyed. Log lines and output bytes arrive through free functions that use global
// pointers, so only one Rig should exist at a time. Tests call start before driving rate control,
// then feed it picture bits through the writer.
struct Messages {
    std::vector<std::string> messages;  // leveled messages
    std::vector<std::string> traces;    // trace lines
    // Counts lines that contain the text, in both lists; a line holding it twice still counts
    // once.
    int count(const std::string& text) const {
        int n = 0;
        for (const auto& m : messages)
            if (m.find(text) != std::string::npos) ++n;
        for (const auto& m : traces)
            if (m.find(text) != std::string::npos) ++n;
        return n;
    }
    void clear() {
        messages.clear();
        traces.clear();
    }
};

inline Messages* g_messages = nullptr;
inline std::vector<uint8_t>* g_output = nullptr;

// Kind 0 goes to the leveled messages and any other kind to the traces. The text must not be null,
// as it becomes a std::string.
inline void observe(int kind, int, const char* text) {
    if (!g_messages) return;
    (kind == 0 ? g_messages->messages : g_messages->traces).push_back(text);
}

inline void quiet_handler(const char*, int32_t, const char*, va_list) {}

inline int32_t collect_output(Bitstream*, void* buffer, int32_t size, int32_t count) {
    const auto* p = static_cast<const uint8_t*>(buffer);
    if (g_output) g_output->insert(g_output->end(), p, p + size_t(size) * size_t(count));
    // Reports the full byte count even when no output vector is set, so the writer sees a
    // completed write.
    return size * count;
}

struct RigOptions {
    int width = 720, height = 576;
    int frame_rate_code = 3;  // 25 Hz
    int progressive = 1;
    // In units of 16384 bits, as in the MPEG-2 sequence header: 112 gives 1,835,008 bits.
    int vbv_buffer_size = 112;
    int bit_rate = 4000000;
    int N = 12, M = 3;
    int rc_mode = 0;
    uint32_t rc_flags = 0;
    int compatibility = 0;
};

// The context points at other members of the same object, so a Rig has to stay where it was built;
// the unique_ptr and the declared destructor already rule out copying and moving.
struct Rig {
    EncoderContext ctx{};
    MPEG2Sequence seq{};
    SequenceHeaderParams sh{};
    SequenceExtensionParams se{};
    PictureHeaderParams ph{};
    PictureCodingExtensionParams pce{};
    MacroblockHeaderParams mbh{};
    std::unique_ptr<qveInternals> internals = std::make_unique<qveInternals>();
    Bitstream bs{};
    mbInfo mbi{};
    // One block of 64 samples takes 128 bytes, so aligning the array to 16 aligns each of the
    // eight block pointers as well.
    alignas(16) int16_t block_store[8][64]{};
    alignas(16) int16_t pred_store[8][64]{};
    int16_t* block_ptrs[8];
    int16_t* pred_ptrs[8];
    std::vector<uint8_t> output;
    Messages log;
    int32_t saved_compat;
    MessageHandler saved_handler;
    EncoderContext* saved_current;

    explicit Rig(const RigOptions& o = RigOptions()) {
        // The globals are saved before anything is overwritten, because the destructor puts these
        // values back.
        saved_compat = compatibility_mode;
        saved_handler = set_message_handler(quiet_handler);
        saved_current = current_encoder_context;
        compatibility_mode = o.compatibility;
        g_messages = &log;
        g_output = &output;
        rclog::set_observer(observe);

        *internals = qveInternals{};
        // Value initialisation leaves zeros, which are legitimate flag values; -1 keeps "no older
        // anchor yet" distinct from them.
        internals->older_anchor_picture_structure = -1;
        internals->older_anchor_top_field_first = -1;
        internals->older_anchor_repeat_first_field = -1;
        seq.sequence_header = &sh;
        seq.sequence_extension = &se;
        seq.picture_header = &ph;
        seq.picture_coding_extension = &pce;
        seq.macroblock_header = &mbh;
        sh.frame_rate_code = o.frame_rate_code;
        sh.vbv_buffer_size = o.vbv_buffer_size;
        sh.horizontal_size = o.width;
        sh.vertical_size = o.height;
        se.progressive_sequence = o.progressive;
        pce.picture_structure = 3;
        ph.picture_coding_type = 1;
        for (int i = 0; i < 8; ++i) {
            block_ptrs[i] = block_store[i];
            pred_ptrs[i] = pred_store[i];
        }
        mbi.blocks = block_ptrs;
        mbi.prediction = pred_ptrs;
        // Four luma and two chroma blocks, as in 4:2:0; the other two pointers are set but not
        // counted.
        mbi.block_count = 6;

        ctx.size = sizeof(EncoderContext);
        ctx.cpu_mode = 0;
        ctx.bit_rate = o.bit_rate;
        ctx.avg_bit_rate = o.bit_rate;
        ctx.N = o.N;
        ctx.M = o.M;
        ctx.rc_mode = o.rc_mode;
        ctx.rc_flags = o.rc_flags;
        ctx.compatibility_mode = o.compatibility;
        ctx.input_format.width = o.width;
        ctx.input_format.height = o.height;
        ctx.sequence = &seq;
        ctx.internals = internals.get();
        ctx.mb_info = &mbi;
        ctx.bitstream = &bs;
        // Partial macroblocks are dropped: 720x576 gives 45 * 36 = 1620, and a width of 639 gives
        // only 39 columns.
        internals->macroblock_count = (o.width / 16) * (o.height / 16);
        current_encoder_context = &ctx;

        bitstream_init_default(&bs);
        // Set after bitstream_init_default so that the initialiser cannot overwrite the routine or
        // the open flag.
        bs.write_routine = collect_output;
        bs.is_open = 1;
    }

    ~Rig() {
        // The writer is flushed and closed while g_output still points at the output vector, and
        // rate control is freed while its observer is attached. Only then are the globals detached
        // and restored.
        bitstream_flush(&bs);
        bitstream_close(&bs);
        rc_free(&ctx);
        rclog::set_observer(nullptr);
        g_messages = nullptr;
        g_output = nullptr;
        compatibility_mode = saved_compat;
        set_message_handler(saved_handler);
        current_encoder_context = saved_current;
    }

    // Null until rc_alloc has run, normally through start.
    RateControlState* rc() { return ctx.rate_control; }

    // Allocation and the per-run initialisation, as session opening and the main loop do.
    void start() {
        rc_alloc(&ctx);
        // Clearing has to come before rc_init, since it would reset the VBV size and picture limit
        // that rc_init works out.
        rc_clear(ctx.rate_control);
        rc_init(&ctx);
    }

    // Clears the bit counter, as the picture loop does at each picture start.
    void new_picture_bits() { bs.bit_count = 0; }
    // Adds bits of picture data (zero words through the writer).
    void put_bits(uint32_t bits) {
        // Only the number of bits matters to rate control. For 70 bits the loop writes two full
        // words and the remainder is a 6-bit field of value 1; zero bits write nothing.
        while (bits >= 32) {
            bitstream_put_bits(&bs, 0x55555555u, 32);
            bits -= 32;
        }
        if (bits) bitstream_put_bits(&bs, 0x1, bits);
    }
};

}  // namespace rctest
