// A host for rate-controlled runs: the session flow of a host application
// (session, validation, run, finish) with the rate-control options exposed
// (mode, bit rate, adaptive quantisation, compatibility bits) and content made
// of flat and textured regions that move.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "config/encoder_context.h"
#include "bitstream/bitstream.h"
#include "records/internals.h"
#include "encoder/pipeline.h"
#include "pelorix/encoder.h"
#include "pelorix/result.h"
#include "ratecontrol/ratecontrol.h"
#include "support/guarded.h"

namespace rchost {

// Runs one complete encode in memory and returns everything a test may want to inspect. The encode
// function copies the settings into a fresh encoder context, publishes a session through a global
// pointer and calls the encoder's stages in order. While it runs, the encoder pulls synthetic
// pictures from deliver and pushes finished bytes to collect, and the stuffing observer and
// message callback record into the same Run. The session has to stay published from before
// initialisation until the bit writer is closed, because the callbacks find their data only
// through it.
struct Settings {
    int width = 352, height = 288;
    int mpeg_version = 2;
    int bit_rate = 4000000;
    int rc_mode = 0;
    int N = 12, M = 3;
    int pictures = 24;
    uint32_t rc_flags = 0;       // bit 0: activity-based quantiser factor
    uint32_t speed_flags = 1;    // 0x10: zigzag-only activity measure
    int compatibility = 255;     // the context default
    bool half_flat = false;      // left half flat, right half textured
    bool field_pictures = false; // interlaced input coded as field pictures
    int fixed_quant = 0;         // nonzero: a fixed quantiser, rate control off
    int max_mquant = 0;
};

// The -1 values mean "not reached": result keeps it when initialisation fails, and the VBV
// counters keep it when the context ends up without a rate-control record.
struct Run {
    int result = -1;
    std::vector<uint8_t> stream;
    // Stuffing the VBV model wrote: (byte offset in the stream, byte count).
    std::vector<std::pair<size_t, size_t>> stuffing;
    int vbv_overflows = -1, vbv_underflows = -1;
    std::vector<std::string> messages;
};

namespace detail {

struct Session {
    Settings s;
    Run* run = nullptr;
};
// The callbacks reach the running encode through this single pointer, so two encodes must not
// overlap or nest.
inline Session* g_session = nullptr;

// Flat areas ignore k and stay still, while the texture shifts with it. Without half_flat, 48x48
// tiles whose column plus row index divides by 3 are flat. For x = 48, y = 0, k = 0 the tile sum
// is 1, so the sample is textured: about 150.9 from the waves, less 25 from the checker, rounds to
// 126.
inline int luma(const Settings& s, int x, int y, int k) {
    const bool flat = s.half_flat ? x < s.width / 2 : ((x / 48 + y / 48) % 3 == 0);
    if (flat) return 90 + (y / 32);  // nearly flat, a slow step every 32 lines
    double v = 128.0 + 60.0 * std::sin((x + 3 * k) * 0.45) * std::cos((y + 2 * k) * 0.38);
    v += (((x + 2 * k) / 4 + (y + k) / 4) % 2) ? 25.0 : -25.0;
    return std::clamp(int(std::lround(v)), 16, 235);
}

inline int32_t deliver(EncoderContext* ctx, int32_t n, int16_t** Y, int16_t** U, int16_t** V) {
    if (!g_session) return 1;
    const Settings& s = g_session->s;
    // Field runs number fields: fields of frame f (from 1) are 2f and 2f + 1, top
    // field (even lines) first; the frame store's first fill asks for field 1.
    const int k = s.field_pictures ? std::max(n / 2 - 1, 0) : n - 1;
    const int parity = s.field_pictures ? (n < 2 ? 0 : n % 2) : -1;
    // A nonzero return means that no samples were written, here because the number lies outside
    // the configured run.
    if (k < 0 || k >= s.pictures) return 1;
    const qveInternals* in = ctx->internals;
    const int32_t* g = in->geometry[in->input_geometry_index];
    const int ph = g[0], pw = g[1], pch = g[2], pcw = g[3];
    const int lines = parity >= 0 ? ph / 2 : ph, clines = parity >= 0 ? pch / 2 : pch;
    for (int y = 0; y < lines; ++y) {
        const int sy = std::min(parity >= 0 ? 2 * y + parity : y, s.height - 1);
        for (int x = 0; x < pw; ++x) (*Y)[size_t(y) * pw + x] = int16_t(luma(s, std::min(x, s.width - 1), sy, k));
    }
    for (int y = 0; y < clines; ++y)
        for (int x = 0; x < pcw; ++x) {
            // Chroma needs no clamping, since its pattern is periodic and defined at any position.
            // Only V depends on the line, so U is identical in both fields.
            const int sy = parity >= 0 ? 2 * y + parity : y;
            (*U)[size_t(y) * pcw + x] = int16_t(128 + ((x + k) % 16) - 8);
            (*V)[size_t(y) * pcw + x] = int16_t(128 + ((sy + k) % 12) - 6);
        }
    return 0;
}

inline int32_t collect(Bitstream*, void* buffer, int32_t size, int32_t count) {
    if (!g_session || size <= 0 || count <= 0) return 0;
    const auto* p = static_cast<const uint8_t*>(buffer);
    g_session->run->stream.insert(g_session->run->stream.end(), p, p + size_t(size) * size_t(count));
    // The result is a byte count, not a number of items.
    return size * count;
}

inline void observe_stuffing(void*, Bitstream* bs, int64_t bytes) {
    if (!g_session || !g_session->run) return;
    // Bytes already collected plus whole bytes still waiting in the writer: 1000 collected and 80
    // bits buffered give offset 1010.
    const size_t offset = g_session->run->stream.size() + size_t(bitstream_buffered_bits(bs) / 8);
    g_session->run->stuffing.emplace_back(offset, size_t(bytes));
}

inline int32_t message(int32_t level, const char* text, const char*) {
    if (g_session && g_session->run) g_session->run->messages.push_back(text ? text : "");
    // The text is stored before the throw, so the message that ended a run can still be read in
    // Run::messages.
    if (level >= 4) throw 1;
    return 0;
}

}  // namespace detail

inline Run encode(const Settings& s) {
    Run run;
    detail::Session session{s, &run};
    detail::g_session = &session;
    rc_set_stuffing_observer(detail::observe_stuffing, nullptr);
    auto storage = std::make_unique<EncoderContext>();
    EncoderContext* ctx = storage.get();
    std::memset(ctx, 0, sizeof *ctx);
    ctx->size = int32_t(sizeof *ctx);
    qve_EncoderInit(ctx);
    if (!ctx->internals || !ctx->sequence || !ctx->bitstream) {
        detail::g_session = nullptr;
        return run;
    }
    // Assigned after qve_EncoderInit so that the test's values replace whatever it put in these
    // fields.
    ctx->messageCallback = detail::message;
    ctx->cpu_mode = 4;
    ctx->cpu_count = 1;
    ctx->log_flags = 0;
    ctx->mpeg_version = s.mpeg_version;
    ctx->bit_rate = s.bit_rate;
    ctx->N = s.N;
    ctx->M = s.M;
    ctx->fixed_quant = s.fixed_quant;
    ctx->max_mquant = s.max_mquant;
    ctx->rc_mode = s.rc_mode;
    ctx->speed_flags = s.speed_flags;
    ctx->compatibility_mode = s.compatibility;
    ctx->scene_cut_detection = 0;
    ctx->repeat_sequence_header = 1;
    ctx->first_picture = 1;
    ctx->picture_count = s.pictures;
    ctx->getVideo = detail::deliver;
    ctx->writeBitstream = detail::collect;
    ImageFormatInfo& f = ctx->input_format;
    f.frame_count = s.pictures;
    f.width = s.width;
    f.height = s.height;
    f.chroma_width = (s.width + 1) / 2;
    f.chroma_height = (s.height + 1) / 2;
    f.interlace_mode = s.field_pictures ? 2 : 0;
    f.top_field_first = 1;
    f.frame_rate = 25000;
    f.chroma_format = 420;

    run.result = pelorix_test::guarded([&] {
        int32_t e = qve_EncoderInitSession(ctx);
        if (e) return e;
        // Unlike the other settings, this one is assigned after session initialisation and before
        // apply_profile; moving it up would expose it to qve_EncoderInitSession.
        ctx->rc_flags = s.rc_flags;
        apply_profile(ctx);
        // The casts keep every return of the lambda an int32_t, as its deduced return type
        // requires.
        if (check_input(ctx) != 0) return int32_t(QORA_INPUTFILE_INVALID);
        bitstream_init_writer(ctx->bitstream);
        ctx->bitstream->is_open = 1;
        ctx->bitstream->write_routine = ctx->writeBitstream;
        init_fast_estimator(ctx);
        if (init_frame_buffer(ctx) != 0) return int32_t(QORA_MEMORY_ERROR);
        return qve_EncoderMain(ctx);
    });
    // Cleanup has its own guard so that it also runs after a failed encode, and its result does
    // not replace run.result. The sequence end code is added only to a successful stream and has
    // to precede the close.
    pelorix_test::guarded([&] {
        if (run.result == 0 && ctx->bitstream && ctx->bitstream->buffer)
            bitstream_put_bits(ctx->bitstream, 0x000001B7u, 32);
        qve_delete_buffers(ctx->internals, ctx->mb_info, ctx->M);
        delete_fast_estimator(ctx);
        delete_frame_buffer();
        return bitstream_close(ctx->bitstream) ? 0 : int32_t(QORA_WRITE_ERROR);
    });
    // The counters live in the context's rate-control record, so they are copied out before the
    // context is freed.
    if (ctx->rate_control) {
        run.vbv_overflows = ctx->rate_control->vbv_overflows;
        run.vbv_underflows = ctx->rate_control->vbv_underflows;
    }
    free_encoder_context(ctx);
    rc_set_stuffing_observer(nullptr, nullptr);
    // The session is a local of this function, so the pointer must not outlive it.
    detail::g_session = nullptr;
    return run;
}

}  // namespace rchost
