// Converter and resize throughput: plain references against their vector forms.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "foundation/cpu.h"
#include "input/convert_kernels.h"
#include "input/resize.h"
#include "pelorix/convert.h"

using namespace pelorix::input;

namespace {

// Times the conversion of packed and planar frames into 16-bit planes, and the resizing of such
// planes, on synthetic 720x576 input. Each benchmark fills its buffers before the loop, so that
// only the kernel call and a memory clobber are timed; the clobber makes the compiler keep stores
// that nothing reads afterwards. Most converters are templates on a flag that picks the plain or
// the vector form over identical input, which makes the two rates comparable. After the loop,
// set_rate turns the iteration count into a pixel rate.
constexpr int kW = 720, kH = 576;

// The fixed seed gives both forms, and repeated runs, the same bytes. The cast keeps the low 8
// bits of each 32-bit draw.
std::vector<uint8_t> random_bytes(size_t n) {
    std::mt19937 rng(11);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = uint8_t(rng());
    return v;
}

// Chroma is sized for the largest case here, 4:2:2: 360 x 576 = 207360 samples, which is kW * kH /
// 2. The 4:2:0 converters need half of that, 360 x 288 = 103680.
struct Planes {
    std::vector<int16_t> y = std::vector<int16_t>(kW * kH), u = std::vector<int16_t>(kW * kH / 2),
                         v = std::vector<int16_t>(kW * kH / 2);
};

// Has to run after the timing loop, when the iteration count is final. kIsRate divides by the
// measured time: 1000 iterations of 414720 pixels in 2 s give 414.72 / 2 = 207.36.
void set_rate(benchmark::State& state, int64_t pixels) {
    state.counters["Mpix/s"] =
        benchmark::Counter(double(pixels) * double(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
}

template <bool Simd>
void BM_RgbQ12(benchmark::State& state) {
    // Bytes per pixel, 3 or 4 from the registration; it sets both the buffer size and the row
    // stride, 2160 or 2880 bytes.
    const int bpp = static_cast<int>(state.range(0));
    auto src = random_bytes(size_t(kW) * kH * bpp);
    Planes p;
    for (auto _ : state) {
        // Simd is a compile-time constant, so the choice adds no branch to the timed loop.
        if (Simd)
            rgb_q12_420_sse2(kW, kH, src.data(), kW * bpp, bpp, -1, p.y.data(), p.u.data(), p.v.data());
        else
            rgb_q12_420_ref(kW, kH, src.data(), kW * bpp, bpp, -1, p.y.data(), p.u.data(), p.v.data());
        benchmark::ClobberMemory();
    }
    set_rate(state, int64_t(kW) * kH);
}
BENCHMARK(BM_RgbQ12<false>)->Name("rgb_q12_420/plain")->Arg(3)->Arg(4);
BENCHMARK(BM_RgbQ12<true>)->Name("rgb_q12_420/sse2")->Arg(3)->Arg(4);

void BM_RgbQ15(benchmark::State& state) {
    auto src = random_bytes(size_t(kW) * kH * 3);
    Planes p;
    for (auto _ : state) {
        convertRGB24ToYUV420SE(kW, kH, src.data(), p.y.data(), p.u.data(), p.v.data(), 0, 0);
        benchmark::ClobberMemory();
    }
    set_rate(state, int64_t(kW) * kH);
}
BENCHMARK(BM_RgbQ15)->Name("rgb24_q15_420/plain");

template <bool Simd>
void BM_Packed420(benchmark::State& state) {
    auto src = random_bytes(size_t(kW) * kH * 2);
    Planes p;
    for (auto _ : state) {
        if (Simd)
            packed_420_sse2(kW, kH, src.data(), kOrderUYVY, ChromaRule::Mean, -1, p.y.data(), p.u.data(), p.v.data());
        else
            packed_420_ref(kW, kH, src.data(), kOrderUYVY, ChromaRule::Mean, -1, p.y.data(), p.u.data(), p.v.data());
        benchmark::ClobberMemory();
    }
    set_rate(state, int64_t(kW) * kH);
}
BENCHMARK(BM_Packed420<false>)->Name("uyvy_420_mean/plain");
BENCHMARK(BM_Packed420<true>)->Name("uyvy_420_mean/sse2");

template <bool Simd>
void BM_Packed422(benchmark::State& state) {
    auto src = random_bytes(size_t(kW) * kH * 2);
    Planes p;
    for (auto _ : state) {
        if (Simd)
            packed_422_sse2(kW, kH, src.data(), kOrderYUY2, p.y.data(), p.u.data(), p.v.data());
        else
            packed_422_ref(kW, kH, src.data(), kOrderYUY2, p.y.data(), p.u.data(), p.v.data());
        benchmark::ClobberMemory();
    }
    set_rate(state, int64_t(kW) * kH);
}
BENCHMARK(BM_Packed422<false>)->Name("yuy2_422/plain");
BENCHMARK(BM_Packed422<true>)->Name("yuy2_422/sse2");

template <bool Simd>
void BM_I420(benchmark::State& state) {
    // One luma byte per pixel plus two quarter-size chroma planes: 414720 + 2 * 103680 = 622080
    // bytes.
    auto src = random_bytes(size_t(kW) * kH * 3 / 2);
    Planes p;
    for (auto _ : state) {
        planar_420(kW, kH, src.data(), p.y.data(), p.u.data(), p.v.data(), false,
                   Simd ? widen8to16_sse2 : widen8to16_ref);
        benchmark::ClobberMemory();
    }
    set_rate(state, int64_t(kW) * kH);
}
BENCHMARK(BM_I420<false>)->Name("i420_420/plain");
BENCHMARK(BM_I420<true>)->Name("i420_420/sse2");

// limit: instruction sets the vector form may use (0: the plain form).
void BM_Resize(benchmark::State& state, uint32_t limit) {
    const int tw = static_cast<int>(state.range(0)), th = static_cast<int>(state.range(1));
    std::vector<int16_t> src(size_t(kW) * kH), dst(size_t(tw) * th);
    std::mt19937 rng(5);
    for (auto& s : src) s = int16_t(rng() % 256);
    // The limit is set before timing starts and the earlier value is kept, so that the benchmarks
    // that follow don't inherit this one's restriction.
    const uint32_t previous = cpu_limit_simd(limit);
    for (auto _ : state) {
        // Strides are in bytes, hence 2 * width for int16_t rows; the two scale factors are target
        // over source, such as 480 / 720 horizontally and 1.0 vertically for 480x576.
        resize_plane_linear(src.data(), kW, kH, 2 * kW, {0, 0, kW, kH}, dst.data(), 2 * tw, tw, th,
                            double(tw) / kW, double(th) / kH, limit ? ResizeForm::Simd : ResizeForm::Plain);
        benchmark::ClobberMemory();
    }
    cpu_limit_simd(previous);
    set_rate(state, int64_t(tw) * th);  // target megapixels
}
// The sizes cover shrinking both ways, changing the width alone, and enlarging both ways. A limit
// of 0 also selects ResizeForm::Plain; ~0u sets every bit and so withholds no instruction set.
BENCHMARK_CAPTURE(BM_Resize, plain, 0u)->Args({352, 288})->Args({480, 576})->Args({1280, 720});
BENCHMARK_CAPTURE(BM_Resize, sse2, uint32_t(CPU_SIMD_SSE2))->Args({352, 288})->Args({480, 576})->Args({1280, 720});
BENCHMARK_CAPTURE(BM_Resize, avx2, ~0u)->Args({352, 288})->Args({480, 576})->Args({1280, 720});

void BM_CropResize(benchmark::State& state) {
    // The planes are flat, so this measures the cost of the resize call on uniform content; chroma
    // is a quarter of the luma size in both source and target.
    std::vector<int16_t> y(kW * kH, 100), u(kW * kH / 4, 128), v(kW * kH / 4, 128);
    std::vector<int16_t> ty(352 * 288), tu(176 * 144), tv(176 * 144);
    int16_t* s[3] = {y.data(), u.data(), v.data()};
    int16_t* t[3] = {ty.data(), tu.data(), tv.data()};
    for (auto _ : state) {
        qoraResizeYUV(kW, kH, 352, 288, s, t, 0);
        benchmark::ClobberMemory();
    }
    set_rate(state, 352 * 288);
}
BENCHMARK(BM_CropResize)->Name("crop_720_to_352");

}  // namespace

BENCHMARK_MAIN();
