/*
 * Runs the encoder inside a test process without files, feeding it computed pictures and keeping
 * its stream, messages and reconstructed pictures in memory. encode_with_host puts a Session
 * behind g_session, prepares an encoder context, runs one_run once per pass and gathers the
 * results in a HostRun. During a pass the encoder calls back: deliver_picture renders source
 * pictures through make_source_picture, collect_bytes appends to the current sink, and
 * observe_recon stores decoded lines. The callbacks share their state through g_session, so runs
 * must not overlap, and it must be set before the encoder can call back.
 */
#include "support/test_host.h"
#include "support/guarded.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <sstream>

#include "config/encoder_context.h"
#include "bitstream/bitstream.h"
#include "records/internals.h"
#include "encoder/pipeline.h"
#include "foundation/frame.h"
#include "pelorix/encoder.h"
#include "pelorix/result.h"

namespace pelorix_test {
namespace {

// The session of the run in progress (one encoder per process).
struct Session {
    // A copy of the caller's settings, so callbacks need no access to the caller's object.
    HostSettings settings;
    HostRun* run = nullptr;
    std::vector<bool> recon_fields_seen;  // two per picture (top, bottom)
    std::vector<uint8_t>* sink = nullptr;  // where written bytes go
    // Planes the callback handed over as its own (kept until the run ends).
    std::deque<std::vector<int16_t>> host_planes;
};
// Points at a local of encode_with_host during a run and is null otherwise. The callbacks test it
// because most of them receive no user pointer through which they could find the session.
Session* g_session = nullptr;

uint8_t clamp8(double v) { return uint8_t(std::clamp(int(std::lround(v)), 0, 255)); }

// The text is stored before the throw below, so run.messages also holds the message that ended the
// operation. Null text or tag becomes an empty string.
int32_t collect_message(int32_t level, const char* text, const char* tag) {
    if (g_session && g_session->run) {
        std::string line = std::string(tag ? tag : "") + ":" + std::to_string(level) + ": " + (text ? text : "");
        g_session->run->messages.push_back(line);
    }
    if (level >= 4) throw 1;  // levels 4 and 5 end the operation, as the default callback does
    return 0;
}

// Works like fwrite but returns bytes, not items. A write is taken whole or refused whole: with
// fail_write_after 100 and 90 bytes in the sink, a write of 4 x 5 bytes returns 0 and stores
// nothing. A negative limit turns this off. The count is the sink's size, so the first and second
// pass are limited separately.
int32_t collect_bytes(Bitstream* /*bs*/, void* buffer, int32_t size, int32_t count) {
    if (!g_session || !g_session->sink || size <= 0 || count <= 0) return 0;
    const long limit = g_session->settings.fail_write_after;
    if (limit >= 0 && long(g_session->sink->size()) + long(size) * count > limit) return 0;
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    g_session->sink->insert(g_session->sink->end(), p, p + size_t(size) * size_t(count));
    return size * count;
}

// Fills a plane of (pw x ph) 16-bit samples from an 8-bit picture plane of
// (w x h), replicating the right and bottom edges.  With parity >= 0 only the
// lines of that parity are taken, packed into the upper half of the plane.
// With own_lines_only the plane gets only the picture's own lines (as the file plug-in
// reads them) and nothing below them.
void fill_plane(int16_t* dst, int pw, int ph, const std::vector<uint8_t>& src, int w, int h, int parity,
                bool own_lines_only = false) {
    // The number of picture lines with this parity. For h = 5, parity 0 has (5 + 1) / 2 = 3 lines
    // (0, 2, 4) and parity 1 has 5 / 2 = 2 lines (1, 3).
    const int src_lines = parity >= 0 ? (h + 1 - parity) / 2 : h;
    if (own_lines_only) {
        // Only the lines below the picture are left alone here; columns past the right edge are
        // still replicated. The plane must have room for src_lines rows, since ph is not
        // consulted.
        for (int y = 0; y < src_lines; ++y) {
            const int sy = parity >= 0 ? 2 * y + parity : y;
            for (int x = 0; x < pw; ++x) dst[size_t(y) * pw + x] = src[size_t(sy) * w + std::min(x, w - 1)];
        }
        return;
    }
    const int lines = parity >= 0 ? ph / 2 : ph;
    for (int y = 0; y < lines; ++y) {
        int sy = std::min(y, src_lines - 1);
        if (parity >= 0) sy = 2 * sy + parity;
        sy = std::min(sy, h - 1);
        for (int x = 0; x < pw; ++x) dst[size_t(y) * pw + x] = src[size_t(sy) * w + std::min(x, w - 1)];
    }
}

// Returns 0 when the planes are filled and 1 when the source has no picture n. For frames n counts
// from 1. For fields, n = 4 and 5 both give picture k = 1, with parity 0 then 1, or 1 then 0 with
// bottom_first.
int32_t deliver_picture(EncoderContext* ctx, int32_t n, int16_t** Y, int16_t** U, int16_t** V) {
    if (!g_session) return 1;
    const HostSettings& s = g_session->settings;
    const qveInternals* in = ctx->internals;
    const int32_t* g = in->geometry[in->input_geometry_index];
    const int ph = g[0], pw = g[1], pch = g[2], pcw = g[3];
    int k, parity = -1;
    if (s.field_pictures) {
        // Fields of frame f (from 1) are 2f and 2f + 1, as the GOP loop and the frame
        // store count them; a field 1 (none of a frame) would get frame 1's top.
        k = std::max(n / 2 - 1, 0);
        parity = n < 2 ? 0 : n % 2;  // 0: the first field in time, the top one unless bottom_first
        if (s.bottom_first) parity = 1 - parity;
    } else {
        k = n - 1;
    }
    // source_pictures can differ from the count announced to the encoder, so a source can run dry
    // early; a negative value means both are the same.
    const int available = s.source_pictures >= 0 ? s.source_pictures : s.pictures;
    if (k < 0 || k >= available) return 1;
    // The first field has n = 2, so n - 2 is its index from 0. With source_fields = 3, fields 2, 3
    // and 4 are delivered and field 5 ends the source, in the middle of a frame.
    if (s.field_pictures && s.source_fields >= 0 && n - 2 >= s.source_fields) return 1;
    // Pulldown mode 2: the host marks film frames 0, 2, 4, ... to repeat their first field.
    if (s.pulldown == 2) ctx->picture_repeat_first_field = k % 2 == 0 ? 1 : 0;
    // Rendered again instead of taken from run.source, which has just s.pictures entries while k
    // may go beyond them when source_pictures is larger.
    Picture8 p = make_source_picture(s, k);
    // A host may hand over planes of its own for some planes and fill the library's
    // planes for the others.
    int16_t** planes[3] = {Y, U, V};
    // A count of 1 replaces Y, 2 replaces Y and U, 3 replaces all three. The pointers change
    // before fill_plane runs, so the samples land in the replacement planes.
    for (int i = 0; i < s.host_planes && i < 3; ++i) {
        // The 8 extra samples are 16 bytes, enough for the start to move up by as much as 15 bytes
        // when it is aligned below.
        g_session->host_planes.emplace_back(size_t(i == 0 ? pw * ph : pcw * pch) + 8, int16_t(0));
        auto at = reinterpret_cast<uintptr_t>(g_session->host_planes.back().data());
        *planes[i] = reinterpret_cast<int16_t*>((at + 15) & ~uintptr_t(15));  // 16-byte aligned, as the library's
    }
    fill_plane(*Y, pw, ph, p.y, p.width, p.height, parity, s.own_lines_only);
    fill_plane(*U, pcw, pch, p.u, p.chroma_width, p.chroma_height, parity, s.own_lines_only);
    fill_plane(*V, pcw, pch, p.v, p.chroma_width, p.chroma_height, parity, s.own_lines_only);
    return 0;
}

void copy_recon_plane(std::vector<uint8_t>& dst, int w, int h, const int16_t* src, int stride, int parity) {
    if (parity < 0) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) dst[size_t(y) * w + x] = uint8_t(std::clamp<int>(src[size_t(y) * stride + x], 0, 255));
    } else {
        for (int y = parity; y < h; y += 2)
            for (int x = 0; x < w; ++x)
                dst[size_t(y) * w + x] = uint8_t(std::clamp<int>(src[size_t(y / 2) * stride + x], 0, 255));
    }
}

// Calls for the two fields of picture k complete one entry of run.recon between them, and a
// repeated call overwrites what was stored. The strides come from the coding geometry, not from
// the input geometry deliver_picture uses.
void observe_recon(void* /*user*/, const Frame* recon, int32_t k, int32_t structure, int32_t /*type*/) {
    if (!g_session || !g_session->run || !recon) return;
    HostRun& run = *g_session->run;
    if (k < 0 || k >= int(run.recon.size())) return;
    const qveInternals* in = current_encoder_context ? current_encoder_context->internals : nullptr;
    if (!in) return;
    const int32_t* g = in->geometry[in->coding_geometry_index];
    const int stride = g[1], cstride = g[3];
    Picture8& p = run.recon[size_t(k)];
    // Structure 3 is a whole frame; 1 gives parity 0 (top) and 2 gives parity 1 (bottom).
    const int parity = structure == 3 ? -1 : structure - 1;
    copy_recon_plane(p.y, p.width, p.height, recon->y, stride, parity);
    copy_recon_plane(p.u, p.chroma_width, p.chroma_height, recon->u, cstride, parity);
    copy_recon_plane(p.v, p.chroma_width, p.chroma_height, recon->v, cstride, parity);
    if (parity < 0) {
        // Both flags of a picture must be set for encode_with_host to keep its reconstruction, so
        // a frame sets the two at once.
        g_session->recon_fields_seen[size_t(2 * k)] = g_session->recon_fields_seen[size_t(2 * k + 1)] = true;
    } else {
        g_session->recon_fields_seen[size_t(2 * k + parity)] = true;
    }
}

// Settings are read from an empty private registry, not the user's.
void isolate_registry() {
    // Made once and kept for the life of the process, so later runs share the same registry
    // directory.
    static TempDir* dir = nullptr;
    if (!dir) {
        dir = new TempDir();
        setenv("PELORIX_REGISTRY_DIR", dir->path().c_str(), 1);
    }
}

// The hook runs before the stop test, so it also sees the call that stops the run. With stop_after
// = 0 the first call already returns 7.
int32_t progress(int32_t started, int32_t /*total*/) {
    if (g_session && g_session->settings.on_progress) g_session->settings.on_progress();
    if (g_session && g_session->settings.stop_after >= 0 && started >= g_session->settings.stop_after) return 7;
    return 0;
}

// Sets up, encodes and closes for one pass over a context that may have been used before, which is
// why the picture counts are set again here. The return value is the encoding result; a failure
// while closing shows up in run.finish_result alone.
int32_t one_run(EncoderContext* ctx, const HostSettings& s, HostRun& run) {
    ctx->picture_count = s.pictures;
    ctx->input_format.frame_count = s.pictures;
    // Encoder calls go through guarded because collect_message can throw out of them. The first
    // step that fails decides the result and skips the later ones.
    int32_t r = guarded([&] {
        int32_t e = qve_EncoderInitSession(ctx);
        if (e) return e;
        apply_profile(ctx);
        if (s.one_macroblock_per_slice) ctx->internals->macroblocks_per_row = 1;
        if (check_input(ctx) != 0) return int32_t(QORA_INPUTFILE_INVALID);
        bitstream_init_writer(ctx->bitstream);
        ctx->bitstream->is_open = 1;
        // Output goes to the context's callback, which is collect_bytes unless s.configure
        // installed another.
        ctx->bitstream->write_routine = ctx->writeBitstream;
        init_fast_estimator(ctx);
        if (init_frame_buffer(ctx) != 0) return int32_t(QORA_MEMORY_ERROR);
        return qve_EncoderMain(ctx);
    });
    if (r == 0 && s.gop_by_gop) {
        // The host drives one GOP per call until the encoder says no pictures are left.
        int32_t g = 0;
        // The limit ends the loop even if the encoder keeps returning 0: 10 pictures allow at most
        // 14 calls. Only calls that returned 0 are counted in gop_calls.
        for (int guard = 0; guard < s.pictures + 4; ++guard) {
            g = guarded([&] { return qve_EncodeGop(ctx); });
            if (g != 0) break;
            run.gop_calls += 1;
        }
        // Here 1 means that no pictures are left, which is a normal end; other nonzero values are
        // passed on as errors.
        r = g == 1 ? 0 : g;
    }
    // Finish as a host does: end code after a good run, release the run, close.
    int32_t fin = guarded([&] {
        // The buffer test covers a context whose writer was not set up. The sequence end code must
        // go in before bitstream_close, and a failed run is closed without one.
        if (r == 0 && ctx->bitstream && ctx->bitstream->buffer) {
            bitstream_put_bits(ctx->bitstream, 0x000001B7u, 32);
            report_run_statistics(ctx);
        }
        qve_delete_buffers(ctx->internals, ctx->mb_info, ctx->M);
        delete_fast_estimator(ctx);
        delete_frame_buffer();
        return bitstream_close(ctx->bitstream) ? 0 : int32_t(QORA_WRITE_ERROR);
    });
    // Replaced only while it is still -1, so a second pass does not hide the result of the first.
    if (run.finish_result == -1) run.finish_result = fin;
    return r;
}

}  // namespace

// Searches the stored lines, which look like "tag:level: text", so a tag or level can match too.
// An empty text matches as soon as there is one message.
bool HostRun::has_message(const std::string& text) const {
    for (const std::string& m : messages)
        if (m.find(text) != std::string::npos) return true;
    return false;
}

// Names just the main settings: runs that differ in others, such as rc_mode or noise, get the same
// label.
std::string describe(const HostSettings& s) {
    std::ostringstream o;
    o << "MPEG-" << s.mpeg_version << " " << s.width << "x" << s.height << " " << s.chroma_format
      << (s.source_420 ? " from 4:2:0" : "")
      << (s.field_pictures ? " fields" : (s.interlaced ? " interlaced" : " frames")) << " q" << s.fixed_quant << " N"
      << s.N << " M" << s.M << " x" << s.pictures << (s.gop_by_gop ? " gop-by-gop" : "");
    return o.str();
}

Picture8 make_source_picture(const HostSettings& s, int k) {
    if (s.still) k = 0;
    Picture8 p;
    const int cw = (s.width + 1) / 2;
    // Chroma has full height only for a real 4:2:2 source; source_420 keeps it at half height
    // although the encoder is told 4:2:2 in chroma_format.
    const int ch = s.chroma_format == 422 && !s.source_420 ? s.height : (s.height + 1) / 2;
    p.allocate(s.width, s.height, cw, ch);
    if (s.flat_from >= 0 && k >= s.flat_from) {
        std::fill(p.y.begin(), p.y.end(), uint8_t(100));
        return p;
    }
    const bool second_scene = s.cut_at >= 0 && k >= s.cut_at;
    const double fx = second_scene ? 0.37 : 0.21, fy = second_scene ? 0.11 : 0.17;
    const int rw = std::max(8, s.width / 5), rh = std::max(8, s.height / 6);
    // Woven interlaced content: each field line shows the scene at its field's time,
    // the second field in time half a picture later than the first.
    const int second_parity = s.bottom_first ? 0 : 1;
    for (int y = 0; y < s.height; ++y) {
        // For k = 3 the later field is drawn at t = 3.5, so its rectangle starts at 20 + int(17.5)
        // = 37 while the first field's starts at 35.
        const double t = k + (s.woven && y % 2 == second_parity ? 0.5 : 0.0);
        const int rx = 20 + int(5.0 * t), ry = 30 + int(3.0 * t);
        for (int x = 0; x < s.width; ++x) {
            double v = 128.0 + 50.0 * std::sin((x + 2 * t) * fx) * std::cos((y + t) * fy);
            // Adds a checkerboard of 8 x 8 tiles, 14 above or below the wave, that moves 3 samples
            // to the left per picture.
            v += (int(std::floor((x + 3 * t) / 8.0)) + y / 8) % 2 ? 14.0 : -14.0;
            if (x >= rx && x < rx + rw && y >= ry && y < ry + rh) v = second_scene ? 40.0 : 220.0;
            // Inverts everything drawn so far, so the rectangle's 40 becomes 215. Comb and noise
            // come afterwards and are not inverted.
            if (second_scene) v = 255.0 - v;
            if (s.comb) v += (y % 2) ? -45.0 : 45.0;
            if (s.noise > 0) {
                uint32_t h = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u ^ uint32_t(k) * 83492791u;
                h ^= h >> 13;
                h *= 0x5bd1e995u;
                h ^= h >> 15;
                // Maps the hash to -noise..noise: for noise = 2, h % 5 gives 0..4 and the offset
                // is -2..2. The hash includes k, so the pattern changes with the picture yet
                // repeats between runs.
                v += double(int(h % uint32_t(2 * s.noise + 1)) - s.noise);
            }
            p.y[size_t(y) * s.width + x] = clamp8(std::clamp(v, 16.0, 235.0));
        }
    }
    // Chroma moves in whole pictures, without the half-picture step that woven gives the luma
    // lines.
    const int rx = 20 + 5 * k, ry = 30 + 3 * k;
    const int vsub = s.chroma_format == 422 && !s.source_420 ? 1 : 2;
    for (int y = 0; y < ch; ++y) {
        for (int x = 0; x < cw; ++x) {
            const int lx = 2 * x, ly = vsub * y;
            double u = 128.0 + 40.0 * std::sin((lx + k) * 0.09), v = 128.0 + 40.0 * std::cos((ly - k) * 0.07);
            if (lx >= rx && lx < rx + rw && ly >= ry && ly < ry + rh) {
                u = second_scene ? 60.0 : 90.0;
                v = second_scene ? 200.0 : 170.0;
            }
            p.u[size_t(y) * cw + x] = clamp8(std::clamp(u, 16.0, 240.0));
            p.v[size_t(y) * cw + x] = clamp8(std::clamp(v, 16.0, 240.0));
        }
    }
    return p;
}

HostRun encode_with_host(const HostSettings& s) {
    HostRun run;
    isolate_registry();
    Session session;
    session.settings = s;
    session.run = &run;
    g_session = &session;

    const int cw = (s.width + 1) / 2;
    const int ch = s.chroma_format == 422 ? s.height : (s.height + 1) / 2;
    for (int k = 0; k < s.pictures; ++k) run.source.push_back(make_source_picture(s, k));
    run.recon.resize(size_t(s.pictures));
    for (Picture8& p : run.recon) p.allocate(s.width, s.height, cw, ch);
    session.recon_fields_seen.assign(size_t(2 * s.pictures), false);

    auto ctx_storage = std::make_unique<EncoderContext>();
    EncoderContext* ctx = ctx_storage.get();
    std::memset(ctx, 0, sizeof *ctx);
    ctx->size = int32_t(sizeof *ctx);
    qve_EncoderInit(ctx);
    if (!ctx->internals || !ctx->sequence || !ctx->bitstream) {
        g_session = nullptr;
        return run;
    }
    // Set after qve_EncoderInit, so messages from that call do not reach run.messages.
    ctx->messageCallback = collect_message;
    // Without the observer no field is ever marked as seen, and the loop at the end leaves
    // run.recon empty.
    if (s.watch_reconstruction) {
        ctx->internals->recon_observer = observe_recon;
        ctx->internals->recon_observer_user = &session;
    }

    ctx->cpu_mode = s.cpu_mode;
    ctx->speed_flags = s.speed_flags;
    ctx->compatibility_mode = s.compatibility_mode;
    ctx->pulldown = s.pulldown;
    if (!s.user_data.empty()) {
        // The context points into the caller's string, which must therefore stay alive and
        // unchanged until encoding ends.
        ctx->user_data = reinterpret_cast<uint8_t*>(const_cast<char*>(s.user_data.data()));
        ctx->user_data_length = int32_t(s.user_data.size());
    }
    ctx->cpu_count = 1;
    ctx->log_flags = 1;
    ctx->mpeg_version = s.mpeg_version;
    ctx->bit_rate = s.bit_rate;
    ctx->N = s.N;
    ctx->M = s.M;
    ctx->fixed_quant = s.fixed_quant;
    ctx->rc_mode = s.rc_mode;
    ctx->gop_by_gop = s.gop_by_gop ? 1 : 0;
    ctx->scene_cut_detection = s.scene_cut_detection;
    ctx->repeat_sequence_header = s.repeat_sequence_header;
    ctx->first_picture = 1;
    ctx->getVideo = deliver_picture;
    ctx->writeBitstream = collect_bytes;
    if (s.stop_after >= 0 || s.on_progress) ctx->progressCallback = progress;
    ctx->chroma_mode = s.chroma_mode >= 0 ? s.chroma_mode : s.chroma_format == 422 ? 2 : 0;
    ImageFormatInfo& f = ctx->input_format;
    f.frame_count = s.pictures;
    f.width = s.width;
    f.height = s.height;
    f.chroma_width = cw;
    f.chroma_height = s.source_420 ? (s.height + 1) / 2 : ch;
    f.interlace_mode = s.field_pictures ? 2 : (s.interlaced ? 1 : 0);
    f.top_field_first = s.bottom_first ? 0 : 1;
    f.frame_rate = s.frame_rate;
    f.chroma_format = s.chroma_format;
    // Runs last so that a test can override the values set above. The exceptions are picture_count
    // and input_format.frame_count, which one_run sets again from s.pictures.
    if (s.configure) s.configure(ctx);

    int32_t r = -1;
    // There is at least one pass, and all passes reuse the same context. A third or later pass
    // appends to second_stream and replaces second_result.
    for (int pass = 0; pass < std::max(1, s.runs); ++pass) {
        session.sink = pass == 0 ? &run.stream : &run.second_stream;
        r = one_run(ctx, s, run);
        if (pass == 0) {
            run.result = r;
            // Counters are copied after the first pass, while the internals still exist; later
            // passes leave them alone.
            if (ctx->internals) {
                run.scene_cuts = ctx->internals->scene_cut_count;
                run.fades = ctx->internals->fade_count;
                run.pictures_started = ctx->internals->pictures_started;
            }
        } else {
            run.second_result = r;
        }
    }
    free_encoder_context(ctx);

    // Pictures whose reconstruction was never seen stay out of the comparison.
    if (s.M == 0) run.recon.clear();
    for (size_t k = 0; k < run.recon.size(); ++k)
        if (!session.recon_fields_seen[2 * k] || !session.recon_fields_seen[2 * k + 1]) {
            // Cutting at the first gap keeps recon[k] paired with source[k]: if picture 3 was not
            // fully seen, 0 to 2 remain, even if later ones were complete.
            run.recon.resize(k);
            break;
        }
    g_session = nullptr;
    return run;
}

}  // namespace pelorix_test
