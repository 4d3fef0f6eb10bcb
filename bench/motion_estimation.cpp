// Picture-level motion estimation of one 720x576 P picture (frame pass), with one
// and two threads, progressive and interlaced; time per picture.  Pictures
// alternate between two motions so that every picture needs real estimation.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "foundation/frame.h"
#include "kernels/kernels.h"
#include "motion/estimation/fast_estimator.h"

namespace {

constexpr int kW = 720, kH = 576;

Frame* panned(double ox, double oy) {
    Frame* f = falloc(kW, kH, kW / 2, kH / 2);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            const double X = x + ox, Y = y + oy;
            double v = 128 + 45 * std::sin(0.19 * X + 0.05 * Y) + 35 * std::sin(0.13 * Y - 0.07 * X) +
                       22 * std::sin(0.41 * (X + Y)) + 14 * std::cos(0.29 * X - 0.37 * Y);
            f->y[y * kW + x] = int16_t(std::lround(std::fmin(255.0, std::fmax(0.0, v))));
        }
    return f;
}

// Unrelated noise: no candidate fits, every block runs the whole refinement.
Frame* noise(uint32_t seed) {
    Frame* f = falloc(kW, kH, kW / 2, kH / 2);
    uint32_t s = seed;
    for (int i = 0; i < kW * kH; ++i) {
        s = s * 1664525u + 1013904223u;
        f->y[i] = int16_t(s >> 24);
    }
    return f;
}

void BM_FramePassP(benchmark::State& state) {
    init_motion_kernels(4);
    const int threads = int(state.range(0));
    const int prog = int(state.range(1));
    FastMotionEstimator e(1, prog, kH, kW, 3, threads, 4, 0);
    // Two pictures whose motions differ, so that no picture starts from
    // candidates that already fit (the history holds the other motion).
    const bool worst = state.range(2) != 0;
    Frame* ref = worst ? noise(1) : panned(0, 0);
    Frame* cur[2] = {worst ? noise(2) : panned(3, 1), worst ? noise(3) : panned(-2, 2)};
    std::vector<FmeVector> vf(12 * (kW / 16) * (kH / 16));
    int32_t maxima[2];
    int k = 0;
    for (auto _ : state) {
        e.fme_frame_pass(ref, cur[k], vf.data(), maxima);
        k ^= 1;
        benchmark::DoNotOptimize(vf.data());
    }
    state.SetLabel(std::string(worst ? "noise, " : "pan, ") + (prog ? "progressive" : "interlaced") + ", threads " +
                   std::to_string(threads));
    frame_free(&ref);
    frame_free(&cur[0]);
    frame_free(&cur[1]);
}

}  // namespace

// Arguments: threads, progressive, noise content.
BENCHMARK(BM_FramePassP)
    ->ArgsProduct({{1, 2}, {1, 0}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
