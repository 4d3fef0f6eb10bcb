// The half-pel refinement and its interpolating SAD kernels in each form, on blocks that stay
// in the caches (compute cost) and on blocks spread over a whole 720x576 plane (with the
// cost of reaching memory), in the style of a kernel checker's bench_new.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "foundation/cpu.h"
#include "kernels/kernels.h"
#include "kernels/kernels_internal.h"
#include "motion/compensation/prediction.h"

namespace {

// Measures the half-pel search at three levels: the combined SAD call of a CPU mode, a whole
// refine_halfpel call, and each single halfpel_sad operation. All of them read one shared picture
// pair that is built on first use and never changed. The SAD benchmarks stay on one block
// position, while the refinement can also walk over the plane. Results go through DoNotOptimize,
// which stops the compiler from dropping the calls.
constexpr int kW = 720, kH = 576;

struct Planes {
    std::vector<int16_t> cur, ref;
    Planes() : cur(size_t(kW) * kH), ref(size_t(kW) * kH) {
        std::mt19937 rng(5);
        for (size_t i = 0; i < cur.size(); ++i) {
            ref[i] = int16_t(rng() % 256);
            // The current picture is the reference plus 0 to 6, wrapped to 8 bits: 100 + 5 gives
            // 105, but 253 + 5 gives 2. Blocks therefore match closely except at wrapped samples.
            cur[i] = int16_t((ref[i] + int(rng() % 7)) & 255);
        }
    }
};
// Callers fetch this before their timing loop, so the one-time construction isn't measured.
const Planes& planes() {
    static const Planes p;
    return p;
}

void BM_HalfpelPass(benchmark::State& state) {
    const int mode = int(state.range(0));
    const HalfpelSadKernels& k = halfpel_sad_kernels(mode);
    const Planes& p = planes();
    alignas(32) int16_t d1[256], d2[256], d3[256];
    const int16_t* c = p.cur.data() + 64 * kW + 64;
    // One row down and one column right of the current block, so that f - kW - 1 is the co-located
    // sample (64, 64). The four pointers passed below are then a 2x2 neighbourhood well inside the
    // plane.
    const int16_t* f = p.ref.data() + 65 * kW + 65;
    int32_t s2 = 0, s3 = 0, sum = 0;
    for (auto _ : state) {
        sum += k.avg4_avg2_avg2(c, f - kW - 1, f - kW, f - 1, f, 16, 16, 1, kW, d1, d2, d3, &s2, &s3);
        benchmark::DoNotOptimize(sum);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HalfpelPass)->Arg(0)->Arg(1)->Arg(4);

void BM_RefineHalfpel(benchmark::State& state) {
    const int mode = int(state.range(0));
    const bool spread = state.range(1) != 0;
    // Both settings are made before the loop, so selecting kernels isn't timed. They aren't put
    // back afterwards; each run sets its own mode.
    cpu_mode = mode;
    init_motion_kernels(mode);
    const Planes& p = planes();
    alignas(32) int16_t pred[256];
    int16_t oy, ox;
    int i = 0;
    for (auto _ : state) {
        // There are 43 x 34 = 1462 inner macroblocks, and 37 shares no factor with 1462, so the
        // walk visits each one before repeating. For i = 2, mb is 74, giving y0 = 32 and x0 = 512.
        // The offset of 16 and the two macroblocks taken off each dimension leave a 16-sample
        // border on every side.
        const int mb = spread ? (i * 37) % ((kW / 16 - 2) * (kH / 16 - 2)) : 0;
        const int y0 = 16 + 16 * (mb / (kW / 16 - 2)), x0 = 16 + 16 * (mb % (kW / 16 - 2));
        mc::refine_halfpel(p.cur.data(), p.ref.data(), kH, kW, 16, 16, 1, -1, 1, 0, 0, y0, x0, 64, 64, &oy, &ox, pred,
                           1);
        benchmark::DoNotOptimize(pred[0]);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RefineHalfpel)->Args({0, 0})->Args({1, 0})->Args({4, 0})->Args({4, 1});

}  // namespace


namespace {
void BM_HalfpelOp(benchmark::State& state) {
    const int op = int(state.range(0));
    const bool avx2 = state.range(1) != 0;
    const Planes& p = planes();
    alignas(32) int16_t d1[256], d2[256], d3[256];
    const int16_t* c = p.cur.data() + 64 * kW + 64;
    const int16_t* f = p.ref.data() + 65 * kW + 65;
    int32_t s2 = 0, s3 = 0, sum = 0;
    for (auto _ : state) {
        sum += kernels::simd::halfpel_sad(avx2, op, 8, c, f - kW - 1, f - kW, f - 1, f, 16, 16, 1, kW, d1, d2, d3,
                                          &s2, &s3);
        benchmark::DoNotOptimize(sum);
        benchmark::ClobberMemory();
    }
}
// Crosses five operations with both values of the AVX2 flag, ten runs in all.
BENCHMARK(BM_HalfpelOp)->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}});
}  // namespace

BENCHMARK_MAIN();
