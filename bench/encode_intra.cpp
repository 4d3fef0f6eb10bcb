// Whole-encode benchmark of intra coding: frames per second and peak memory of a
// run over synthetic moving pictures, at 720x576 and 1920x1080.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "config/encoder_context.h"
#include "bitstream/bitstream.h"
#include "records/internals.h"
#include "encoder/pipeline.h"
#include "input/frame_store.h"
#include "pelorix/encoder.h"

namespace {

// One entry per picture in each vector, so y[k], u[k] and v[k] belong together. make_source fills
// it before the timed loop and deliver reads it from the global, since the callback gets no
// pointer to it.
struct Source {
    int width = 0, height = 0, pictures = 0;
    std::vector<std::vector<int16_t>> y, u, v;  // padded to whole macroblocks
};
Source g_source;
uint64_t g_bytes = 0;

void make_source(int w, int h, int pictures) {
    g_source = Source{};
    g_source.width = w;
    g_source.height = h;
    g_source.pictures = pictures;
    // Rounds each side up to a multiple of 16: 1080 becomes 1088, while 720, 576 and 1920 stay.
    // The result is even, so the halved chroma sides are exact.
    const int pw = (w + 15) / 16 * 16, ph = (h + 15) / 16 * 16;
    for (int k = 0; k < pictures; ++k) {
        std::vector<int16_t> Y(size_t(pw) * ph), U(size_t(pw / 2) * (ph / 2)), V(U.size());
        for (int y = 0; y < ph; ++y)
            for (int x = 0; x < pw; ++x) {
                double v = 128 + 50 * std::sin((x + 2 * k) * 0.21) * std::cos((y + k) * 0.17);
                // A checkerboard of 8x8 squares that shifts 3 samples per picture. With the wave
                // of at most 50 the sum stays within 128 +/- 64, so no clamping is needed.
                v += (((x + 3 * k) / 8 + y / 8) % 2) ? 14 : -14;
                Y[size_t(y) * pw + x] = int16_t(std::lround(v));
            }
        for (int y = 0; y < ph / 2; ++y)
            for (int x = 0; x < pw / 2; ++x) {
                U[size_t(y) * (pw / 2) + x] = int16_t(128 + std::lround(40 * std::sin((2 * x + k) * 0.09)));
                V[size_t(y) * (pw / 2) + x] = int16_t(128 + std::lround(40 * std::cos((2 * y - k) * 0.07)));
            }
        g_source.y.push_back(std::move(Y));
        g_source.u.push_back(std::move(U));
        g_source.v.push_back(std::move(V));
    }
}

// Picture numbers count from 1 and wrap: with 4 source pictures, n = 5 gives k = 0 again. The
// whole padded plane is copied, so each destination must hold the rounded-up size, not just the
// visible one.
int32_t deliver(EncoderContext*, int32_t n, int16_t** Y, int16_t** U, int16_t** V) {
    const int k = (n - 1) % g_source.pictures;
    std::memcpy(*Y, g_source.y[k].data(), g_source.y[k].size() * sizeof(int16_t));
    std::memcpy(*U, g_source.u[k].data(), g_source.u[k].size() * sizeof(int16_t));
    std::memcpy(*V, g_source.v[k].data(), g_source.v[k].size() * sizeof(int16_t));
    return 0;
}

// Drops the data and only tallies its length, which keeps disk speed out of the timing. Returning
// the full byte count reports everything as written.
int32_t count_bytes(Bitstream*, void*, int32_t size, int32_t count) {
    g_bytes += uint64_t(size) * uint64_t(count);
    return size * count;
}

int32_t quiet(int32_t, const char*, const char*) { return 0; }

// Peak resident memory of the process since the last reset, in kB.
long peak_rss_kb() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    // Reached when the status file can't be read or has no such line.
    return 0;
}
void reset_peak_rss() {
    // On Linux, writing 5 here lowers the peak mark to the current resident size. If the write
    // fails, nothing reports it and the earlier peak stays.
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
}

// Returns what qve_EncoderMain gives, -1 if a set-up step before it fails, or -2 if one of them
// throws.
int encode_run(int pictures, int quantiser) {
    auto ctx_storage = std::make_unique<EncoderContext>();
    EncoderContext* ctx = ctx_storage.get();
    // Must come before the first field is set, as it wipes the whole structure.
    std::memset(ctx, 0, sizeof *ctx);
    ctx->size = int32_t(sizeof *ctx);
    qve_EncoderInit(ctx);
    ctx->messageCallback = quiet;
    ctx->log_flags = 0;
    ctx->cpu_mode = 4;
    ctx->cpu_count = 1;
    ctx->mpeg_version = 2;
    ctx->bit_rate = 15000000;
    ctx->N = 1;
    ctx->M = 1;
    ctx->fixed_quant = quantiser;
    ctx->rc_mode = 1;
    ctx->first_picture = 1;
    ctx->picture_count = pictures;
    ctx->getVideo = deliver;
    ctx->writeBitstream = count_bytes;
    ImageFormatInfo& f = ctx->input_format;
    f.frame_count = pictures;
    f.width = g_source.width;
    f.height = g_source.height;
    f.chroma_width = g_source.width / 2;
    f.chroma_height = g_source.height / 2;
    f.interlace_mode = 0;
    f.frame_rate = 25000;
    f.chroma_format = 420;
    int r = -1;
    try {
        if (qve_EncoderInitSession(ctx) == 0) {
            apply_profile(ctx);
            if (check_input(ctx) == 0) {
                bitstream_init_writer(ctx->bitstream);
                // Marked open by hand, because the output goes to the callback and no file is
                // opened here.
                ctx->bitstream->is_open = 1;
                ctx->bitstream->write_routine = ctx->writeBitstream;
                init_fast_estimator(ctx);
                if (init_frame_buffer(ctx) == 0) r = qve_EncoderMain(ctx);
            }
        }
    } catch (...) {
        r = -2;
    }
    // Runs after success and failure alike. An exception here skips the remaining calls of this
    // block but still lets the context be freed.
    try {
        qve_delete_buffers(ctx->internals, ctx->mb_info, ctx->M);
        delete_fast_estimator(ctx);
        delete_frame_buffer();
        bitstream_close(ctx->bitstream);
    } catch (...) {
    }
    free_encoder_context(ctx);
    return r;
}

void BM_EncodeIntra(benchmark::State& state) {
    const int w = int(state.range(0)), h = int(state.range(1)), pictures = int(state.range(2));
    make_source(w, h, 4);
    // Done after make_source, so the baseline includes the source pictures but not the peak of an
    // earlier case.
    reset_peak_rss();
    const long before = peak_rss_kb();
    int64_t frames = 0;
    // The benchmark library may call this function several times while it settles the iteration
    // count, so the tally has to restart with frames.
    g_bytes = 0;
    for (auto _ : state) {
        if (encode_run(pictures, 6) != 0) {
            state.SkipWithError("encode failed");
            break;
        }
        frames += pictures;
    }
    // The rate divides by elapsed time, which UseRealTime makes wall time: 50 frames in 2 s show
    // as 25.
    state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
    state.counters["peak_rss_MB"] = double(peak_rss_kb()) / 1024.0;
    state.counters["rss_baseline_MB"] = double(before) / 1024.0;
    // frames is still 0 when the first encode fails, hence the guard against dividing by zero.
    state.counters["bytes_per_frame"] = frames ? double(g_bytes) / double(frames) : 0.0;
}

BENCHMARK(BM_EncodeIntra)->Args({720, 576, 25})->Args({1920, 1080, 10})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
