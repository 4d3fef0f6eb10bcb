// Speed of the transform forms: forward and inverse DCT, quantisers and inverse quantisers,
// each plain reference beside its accelerated form.  Reported per block (items are blocks).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "kernels/kernels_internal.h"
#include "transform/dct_internal.h"
#include "transform/quant_internal.h"
#include "transform/transform.h"

namespace {

// Runs DCTs, quantisers, their inverses and 16x16 SADs through function pointers over one shared
// set of 256 blocks. Each runner fetches the set before its loop; the first fetch also builds the
// lookup tables, so no table setup is timed. Block results go to a common output buffer that no
// runner reads as input, which keeps the inputs equal for every form whatever the order of runs.
// The registrations at the end pair each form with the flags that choose its input, its table or
// its CPU check.
constexpr int kBlocks = 256;

// Blocks lie end to end, 64 values each, so block b starts at 64 * b. Runners must write only to
// out, since the other members are shared by later benchmarks.
struct Data {
    std::vector<int16_t> samples, coefficients, levels, out;
    uint16_t intra[64], flat[64];
    Data() : samples(64 * kBlocks), coefficients(64 * kBlocks), levels(64 * kBlocks), out(64 * kBlocks) {
        std::mt19937 rng(1);
        std::uniform_int_distribution<int> s(0, 255), d(-8, 8);
        for (auto &x : samples) x = static_cast<int16_t>(s(rng));
        // The coefficients are real transform output, so inverse DCTs and quantisers work on
        // plausible values. One fixed forward form produces them, whichever form is being
        // measured.
        for (int b = 0; b < kBlocks; ++b) fdct_ipp_c(&coefficients[64 * b], &samples[64 * b]);
        for (auto &x : levels) x = static_cast<int16_t>(d(rng));
        for (int i = 0; i < 64; ++i) {
            // The weight grows with row plus column: index 0 gives 8, index 10 (row 1, column 2)
            // gives 8 + 3 * 4 = 20, and index 63 gives 64.
            intra[i] = static_cast<uint16_t>(8 + (i / 8 + i % 8) * 4);
            flat[i] = 16;
        }
        // Must follow the loop above, because the reciprocal tables are derived from these two
        // matrices; forms that take reciprocals and forms that take the matrix then work from the
        // same weights.
        init_quant_reciprocals(0, intra, flat);
        init_idct_clip();
    }
};
// Built once, on the first call. A runner that skipped this call could find the reciprocal and
// clip tables not yet set up.
Data &data() {
    static Data d;
    return d;
}

// Asks the running CPU, not the build flags, so one binary can register AVX2 forms and still run
// where they are unsupported.
bool avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

void run_dct(benchmark::State &state, dct_fn fn, bool forward, bool needs_avx2) {
    if (needs_avx2 && !avx2()) {
        // Returning before the loop matters: calling the AVX2 form on a CPU without it would end
        // the whole process with an illegal instruction.
        state.SkipWithError("no AVX2");
        return;
    }
    Data &d = data();
    // Forward transforms read samples, inverse ones read coefficients; binding a reference avoids
    // a copy.
    const std::vector<int16_t> &in = forward ? d.samples : d.coefficients;
    for (auto _ : state) {
        for (int b = 0; b < kBlocks; ++b) fn(&d.out[64 * b], &in[64 * b]);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlocks);
    // A rate with kInvert becomes time per block, held in seconds: 1000 iterations are 256000
    // blocks, and 12.8 ms for them gives 5e-8, which the console shows with a nano suffix as 50n.
    state.counters["ns_per_block"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kBlocks,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void run_quant_intra(benchmark::State &state, quant_intra_fn fn, bool reciprocal) {
    // The check compares against the one AVX2 form registered for this runner; another such form
    // has to be added here to be skipped in the same way.
    if (fn == quant_intra_mpeg2_avx2 && !avx2()) {
        state.SkipWithError("no AVX2");
        return;
    }
    Data &d = data();
    // Both tables have the same element type, so the compiler can't catch a wrong flag: the form
    // would run, but scale by the wrong numbers.
    const uint16_t *table = reciprocal ? intra_quant_reciprocals : d.intra;
    for (auto _ : state) {
        for (int b = 0; b < kBlocks; ++b)
            fn(&d.out[64 * b], &d.coefficients[64 * b], table, 6, nullptr, 0, 0);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlocks);
    state.counters["ns_per_block"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kBlocks,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void run_quant_nonintra(benchmark::State &state, quant_nonintra_fn fn, bool reciprocal) {
    if (fn == quant_nonintra_mpeg2_avx2 && !avx2()) {
        state.SkipWithError("no AVX2");
        return;
    }
    Data &d = data();
    // The raw table is flat, 16 at every position, unlike the intra matrix, which rises with
    // frequency.
    const uint16_t *table = reciprocal ? nonintra_quant_reciprocals : d.flat;
    for (auto _ : state) {
        for (int b = 0; b < kBlocks; ++b)
            fn(&d.out[64 * b], &d.coefficients[64 * b], table, 6, nullptr, 0);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlocks);
    state.counters["ns_per_block"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kBlocks,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Reads the random levels from -8 to 8 instead of quantiser output, so the input doesn't depend on
// any quantiser form. Each form registered here takes the raw matrix, so there is no reciprocal
// flag.
void run_iquant_intra(benchmark::State &state, iquant_intra_fn fn) {
    Data &d = data();
    for (auto _ : state) {
        for (int b = 0; b < kBlocks; ++b) fn(&d.out[64 * b], &d.levels[64 * b], d.intra, 12, 0);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlocks);
    state.counters["ns_per_block"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kBlocks,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void run_iquant_nonintra(benchmark::State &state, iquant_nonintra_fn fn) {
    Data &d = data();
    for (auto _ : state) {
        for (int b = 0; b < kBlocks; ++b) fn(&d.out[64 * b], &d.levels[64 * b], d.flat, 12);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlocks);
    state.counters["ns_per_block"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kBlocks,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void run_sad16(benchmark::State &state, sad16_fn fn) {
    Data &d = data();
    // A SAD only returns a value and writes no buffer, so the running total is what keeps the
    // calls from being optimised away.
    int32_t total = 0;
    for (auto _ : state) {
        for (int b = 0; b + 1 < kBlocks; b += 4) total += fn(&d.samples[64 * b], &d.samples[64 * b + 64], 16, 16);
        benchmark::DoNotOptimize(total);
    }
    // A 16x16 block holds 256 samples, as many as four 8x8 blocks, so one iteration makes 256 / 4
    // = 64 calls.
    state.SetItemsProcessed(state.iterations() * (kBlocks / 4));
    state.counters["ns_per_16x16"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * (kBlocks / 4),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK_CAPTURE(run_sad16, sad16_c, kernels::sad16_c);
BENCHMARK_CAPTURE(run_sad16, sad16_sse_form, kernels::sad16_sse);
BENCHMARK_CAPTURE(run_sad16, sad16_sse_sse2, kernels::sse2::sad16_sse);
BENCHMARK_CAPTURE(run_sad16, sad16_mmx_form, kernels::sad16_mmx);
BENCHMARK_CAPTURE(run_sad16, sad16_mmx_sse2, kernels::sse2::sad16_mmx);

// The two flags are forward and needs_avx2. The second must be true for every AVX2 form, as
// run_dct has no other way to tell.
BENCHMARK_CAPTURE(run_dct, fdct_int, fdct_int, true, false);
BENCHMARK_CAPTURE(run_dct, fdct_int_avx2, fdct_int_avx2, true, true);
BENCHMARK_CAPTURE(run_dct, fdct_float, fdct_float, true, false);
BENCHMARK_CAPTURE(run_dct, fdct_float_sse2, fdct_float_sse2, true, false);
BENCHMARK_CAPTURE(run_dct, fdct_float_avx2, fdct_float_avx2, true, true);
BENCHMARK_CAPTURE(run_dct, fdct_3dnow, fdct_3dnow, true, false);
BENCHMARK_CAPTURE(run_dct, fdct_3dnow_sse2, fdct_3dnow_sse2, true, false);
BENCHMARK_CAPTURE(run_dct, fdct_ipp_c, fdct_ipp_c, true, false);
BENCHMARK_CAPTURE(run_dct, fdct_ipp_sse2, fdct_ipp_sse2, true, false);
BENCHMARK_CAPTURE(run_dct, fdct_ipp_avx2, fdct_ipp_avx2, true, true);
BENCHMARK_CAPTURE(run_dct, idct_int, idct_int, false, false);
BENCHMARK_CAPTURE(run_dct, idct_int_avx2, idct_int_avx2, false, true);
BENCHMARK_CAPTURE(run_dct, idct_float, idct_float, false, false);
BENCHMARK_CAPTURE(run_dct, idct_float_sse2, idct_float_sse2, false, false);
BENCHMARK_CAPTURE(run_dct, idct_float_avx2, idct_float_avx2, false, true);
BENCHMARK_CAPTURE(run_dct, idct_mmx, idct_mmx, false, false);
BENCHMARK_CAPTURE(run_dct, idct_mmx_sse2, idct_mmx_sse2, false, false);
BENCHMARK_CAPTURE(run_dct, idct_ipp_c, idct_ipp_c, false, false);
BENCHMARK_CAPTURE(run_dct, idct_ipp_sse2, idct_ipp_sse2, false, false);
BENCHMARK_CAPTURE(run_dct, idct_ipp_avx2, idct_ipp_avx2, false, true);

// The flag says whether the form expects reciprocals. The SSE2 and MMX forms and their _c
// counterparts do; the plain and AVX2 forms take the matrix itself.
BENCHMARK_CAPTURE(run_quant_intra, quant_intra_mpeg2, quant_intra_mpeg2, false);
BENCHMARK_CAPTURE(run_quant_intra, quant_intra_mpeg2_avx2, quant_intra_mpeg2_avx2, false);
BENCHMARK_CAPTURE(run_quant_intra, quant_intra_mpeg2_sse2_c, quant_intra_mpeg2_sse2_c, true);
BENCHMARK_CAPTURE(run_quant_intra, quant_intra_mpeg2_sse2, quant_intra_mpeg2_sse2, true);
BENCHMARK_CAPTURE(run_quant_intra, quant_intra_mpeg1, quant_intra_mpeg1, false);
BENCHMARK_CAPTURE(run_quant_intra, quant_intra_mpeg1_mmx_c, quant_intra_mpeg1_mmx_c, true);
BENCHMARK_CAPTURE(run_quant_intra, quant_intra_mpeg1_mmx, quant_intra_mpeg1_mmx, true);
BENCHMARK_CAPTURE(run_quant_nonintra, quant_nonintra_mpeg2, quant_nonintra_mpeg2, false);
BENCHMARK_CAPTURE(run_quant_nonintra, quant_nonintra_mpeg2_avx2, quant_nonintra_mpeg2_avx2, false);
BENCHMARK_CAPTURE(run_quant_nonintra, quant_nonintra_mpeg2_sse2_c, quant_nonintra_mpeg2_sse2_c, true);
BENCHMARK_CAPTURE(run_quant_nonintra, quant_nonintra_mpeg2_sse2, quant_nonintra_mpeg2_sse2, true);
BENCHMARK_CAPTURE(run_iquant_intra, iquant_intra_mpeg2, iquant_intra_mpeg2);
BENCHMARK_CAPTURE(run_iquant_intra, iquant_intra_mpeg2_sse2, iquant_intra_mpeg2_sse2);
BENCHMARK_CAPTURE(run_iquant_intra, iquant_intra_mpeg1, iquant_intra_mpeg1);
BENCHMARK_CAPTURE(run_iquant_intra, iquant_intra_mpeg1_mmx, iquant_intra_mpeg1_mmx);
BENCHMARK_CAPTURE(run_iquant_nonintra, iquant_nonintra_mpeg2, iquant_nonintra_mpeg2);
BENCHMARK_CAPTURE(run_iquant_nonintra, iquant_nonintra_mpeg2_mmx, iquant_nonintra_mpeg2_mmx);

BENCHMARK_MAIN();
