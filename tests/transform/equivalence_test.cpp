// Every accelerated form against its plain reference, bit for bit, on random blocks and on edge
// blocks (all maximum, all minimum, alternating, DC only, extreme values), and every slot that
// InitDCT fills in every CPU mode against the reference of the form it holds.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "foundation/cpu.h"
#include "transform/dct_internal.h"
#include "transform/quant_internal.h"
#include "transform/transform.h"
#include "transform_test_util.h"

// The weak attribute lets this program link even when no object defines the function. Its address
// is then null, so a caller must test the address before calling, as
// AcceleratedFormsAreInstalledWhereTheCpuHasThem does.
uint32_t cpu_simd_support() __attribute__((weak));

using ttest::Block;

namespace {

// Asks the processor directly, apart from cpu_simd_support. Tests of AVX2 forms must pass through
// this check first, because running such an instruction on a CPU without it ends the whole test
// program and not just one test.
bool has_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

// The AVX2 forms of the plain quantisers (tested with matrices, where AVX2 runs).
bool is_plain_pair(const char *name) { return std::string(name).find("avx2") != std::string::npos; }

// 64 entries of 16 bits make 128 bytes, aligned to 16 as aligned SSE loads need. The alignment
// promises nothing about 32 bytes, so a 32-byte aligned load from such a matrix could fault.
struct alignas(16) Matrix {
    uint16_t v[64];
};

// The order of the result matters, because tests pick matrices by index: 0 is the table below, 1
// is 16 everywhere and 6, the last, is the random one. Add new matrices at the end, or the tests
// that use indices silently change their inputs.
std::vector<Matrix> test_matrices() {
    static const uint16_t intra[64] = {
        8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37, 19, 22, 26, 27, 29, 34,
        34, 38, 22, 22, 26, 27, 29, 34, 37, 40, 22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32,
        35, 40, 48, 58, 26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83};
    std::vector<Matrix> out;
    Matrix m;
    std::copy(intra, intra + 64, m.v);
    out.push_back(m);
    for (uint16_t w : {16, 1, 2, 3, 255}) {
        std::fill(m.v, m.v + 64, w);
        out.push_back(m);
    }
    // The fixed seed repeats the same matrix on every run with the same standard library, so a
    // failure can be reproduced. The lower bound of 1 keeps zero entries out; PlainQuantisers adds
    // its own matrix with zeros.
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> d(1, 255);
    for (auto &x : m.v) x = static_cast<uint16_t>(d(rng));
    out.push_back(m);
    return out;
}

// Inputs for the forward quantisers: wide random values, then small ones, where many results lie
// near zero, then fixed extremes. The fixed seeds give both sides of a comparison, and each later
// run, the same blocks.
std::vector<Block> coefficient_blocks() {
    auto v = ttest::test_blocks(-2048, 2047, 40, 7);
    auto small = ttest::test_blocks(-40, 40, 20, 8);
    v.insert(v.end(), small.begin(), small.end());
    Block extreme;
    // Even positions get 32767 and odd ones -32768, so neighbouring lanes hold opposite signs at
    // full size. -32768 has no positive counterpart in 16 bits, which shows up differences in how
    // two forms take a magnitude.
    for (int i = 0; i < 64; ++i) extreme[i] = static_cast<int16_t>((i & 1) ? -32768 : 32767);
    v.push_back(extreme);
    v.push_back(ttest::filled(-32768));
    v.push_back(ttest::filled(2040));
    v.push_back(ttest::filled(-2040));
    return v;
}

// Inputs for the inverse quantisers and inverse transforms. The random blocks stay within
// -2047..2047, the range the MPEG-2 lanes accept, while the extreme block lies outside it and so
// reaches their rejection path. The zero block covers input without any level.
std::vector<Block> level_blocks() {
    auto v = ttest::test_blocks(-2047, 2047, 30, 9);
    auto m1 = ttest::test_blocks(-255, 255, 30, 10);
    auto few = ttest::test_blocks(-3, 3, 30, 11);
    v.insert(v.end(), m1.begin(), m1.end());
    v.insert(v.end(), few.begin(), few.end());
    Block extreme;
    for (int i = 0; i < 64; ++i) extreme[i] = static_cast<int16_t>((i & 1) ? -32768 : 32767);
    v.push_back(extreme);
    v.push_back(ttest::filled(0));
    return v;
}

// Counts comparisons and prints the total from its destructor. Keep it a local of the test body: a
// failed ASSERT returns from that body, the destructor still runs, and HasFailure then refers to
// the current test and suppresses the line that claims equality.
struct Report {
    std::string family;
    long calls = 0;
    ~Report() {
        if (!::testing::Test::HasFailure())
            std::printf("[checkasm] %-22s %ld comparisons, all equal\n", family.c_str(), calls);
    }
};

// ---- DCT pair -------------------------------------------------------------------------------

TEST(Equivalence, DctPair) {
    // One accelerated transform and the form it must match. Several fast forms may share a
    // reference, as the SSE2 and AVX2 versions of fdct_ipp do. The avx2 flag must be true for each
    // form that needs AVX2, since it is what keeps the form from being called elsewhere.
    struct Pair {
        const char *name;
        dct_fn ref, fast;
        bool avx2;
    };
    const Pair pairs[] = {{"fdct_ipp_sse2", fdct_ipp_c, fdct_ipp_sse2, false},
                          {"idct_ipp_sse2", idct_ipp_c, idct_ipp_sse2, false},
                          {"fdct_ipp_avx2", fdct_ipp_c, fdct_ipp_avx2, true},
                          {"fdct_3dnow_sse2", fdct_3dnow, fdct_3dnow_sse2, false},
                          {"fdct_int_avx2", fdct_int, fdct_int_avx2, true},
                          {"idct_int_avx2", idct_int, idct_int_avx2, true},
                          {"fdct_float_avx2", fdct_float, fdct_float_avx2, true},
                          {"fdct_float_sse2", fdct_float, fdct_float_sse2, false},
                          {"idct_float_sse2", idct_float, idct_float_sse2, false},
                          {"idct_float_avx2", idct_float, idct_float_avx2, true},
                          {"idct_mmx_sse2", idct_mmx, idct_mmx_sse2, false},
                          {"idct_ipp_avx2", idct_ipp_c, idct_ipp_avx2, true}};
    // One list serves forward and inverse transforms alike. It starts with the range of 8-bit
    // samples and widens to the full 16-bit range, so that wrapping and saturation inside the
    // transforms have to agree as well.
    std::vector<Block> blocks = ttest::test_blocks(0, 255, 500, 1);
    for (auto range : {std::pair{-255, 255}, std::pair{-2048, 2047}, std::pair{-32768, 32767}}) {
        auto more = ttest::test_blocks(range.first, range.second, 500, 2);
        blocks.insert(blocks.end(), more.begin(), more.end());
    }
    // Sparse blocks as the quantiser leaves them: whole rows and columns zero, a few levels.
    std::mt19937 rng(3);
    // Three groups of 500 blocks: levels within 2047, then within 40, then within 3. Inverse
    // transforms often take shortcuts for zero rows or columns, and dense random blocks would
    // hardly ever reach them.
    for (int i = 0; i < 1500; ++i) {
        const int range = i < 500 ? 2047 : (i < 1000 ? 40 : 3);
        std::uniform_int_distribution<int> level(-range, range);
        Block b = ttest::filled(0);
        // Every third block gets one to four draws at random positions. Positions may repeat and a
        // drawn level may be 0, so the block can end up with fewer nonzero entries, or none.
        if (i % 3 == 0) {
            const int count = 1 + int(rng() % 4);
            for (int c = 0; c < count; ++c) b[int(rng() % 64)] = static_cast<int16_t>(level(rng));
        } else {
            // A level is placed only where both the row bit and the column bit are set. With rows
            // = 5 and cols = 128, rows 0 and 2 meet column 7, so only positions 7 and 23 are
            // filled. An empty mask leaves the block all zero.
            const uint32_t rows = rng() & 0xFF, cols = rng() & 0xFF;
            for (int k = 0; k < 64; ++k)
                if ((rows >> (k / 8) & 1) && (cols >> (k % 8) & 1)) b[k] = static_cast<int16_t>(level(rng));
        }
        blocks.push_back(b);
    }
    Report report{"dct"};
    for (const Pair &p : pairs) {
        if (p.avx2 && !has_avx2()) continue;
        for (const Block &b : blocks) {
            Block r, f;
            p.ref(r.v, b.v);
            p.fast(f.v, b.v);
            // The assertion ends the test at the first mismatch, so later pairs are not run; the
            // name in the message tells which pair failed.
            ASSERT_TRUE(r == f) << p.name;
            ++report.calls;
        }
    }
}

// ---- Quantisers -----------------------------------------------------------------------------

struct IntraPair {
    const char *name;
    quant_intra_fn ref, fast;
};
// Used by Quantisers and, through reference_of, by the slot test. Names matter here: is_plain_pair
// looks for "avx2" in them, and Quantisers skips those entries because their forms take the matrix
// itself where the others take reciprocal tables. An entry whose name doesn't follow this gets the
// wrong kind of table.
const IntraPair kIntraPairs[] = {
    {"quant_intra_mpeg1_avx2", quant_intra_mpeg1, quant_intra_mpeg1_avx2},
    {"quant_intra_mpeg2_avx2", quant_intra_mpeg2, quant_intra_mpeg2_avx2},
    {"quant_intra_mpeg1_mmx", quant_intra_mpeg1_mmx_c, quant_intra_mpeg1_mmx},
    {"quant_intra_mpeg2_mmx", quant_intra_mpeg2_mmx_c, quant_intra_mpeg2_mmx},
    {"quant_intra_mpeg2_sse2", quant_intra_mpeg2_sse2_c, quant_intra_mpeg2_sse2}};
struct NonintraPair {
    const char *name;
    quant_nonintra_fn ref, fast;
};
// The same naming rule holds as for kIntraPairs. Each MMX or SSE2 form is paired with the _c form
// of its own variant and not with the plain quantiser, which is the reference for the AVX2 forms
// only.
const NonintraPair kNonintraPairs[] = {
    {"quant_nonintra_mpeg1_avx2", quant_nonintra_mpeg1, quant_nonintra_mpeg1_avx2},
    {"quant_nonintra_mpeg2_avx2", quant_nonintra_mpeg2, quant_nonintra_mpeg2_avx2},
    {"quant_nonintra_mpeg1_mmx", quant_nonintra_mpeg1_mmx_c, quant_nonintra_mpeg1_mmx},
    {"quant_nonintra_mpeg2_mmx", quant_nonintra_mpeg2_mmx_c, quant_nonintra_mpeg2_mmx},
    {"quant_nonintra_mpeg2_sse2", quant_nonintra_mpeg2_sse2_c, quant_nonintra_mpeg2_sse2}};
struct IquantIntraPair {
    const char *name;
    iquant_intra_fn ref, fast;
};
// The slot test also searches this table by the address in fast, so an inverse quantiser that is
// to be checked there against its reference needs an entry here.
const IquantIntraPair kIquantIntraPairs[] = {
    {"iquant_intra_mpeg1_mmx", iquant_intra_mpeg1_mmx_c, iquant_intra_mpeg1_mmx},
    {"iquant_intra_mpeg2_mmx", iquant_intra_mpeg2_mmx_c, iquant_intra_mpeg2_mmx},
    {"iquant_intra_mpeg2_sse2", iquant_intra_mpeg2_sse2_c, iquant_intra_mpeg2_sse2}};
struct IquantNonintraPair {
    const char *name;
    iquant_nonintra_fn ref, fast;
};
const IquantNonintraPair kIquantNonintraPairs[] = {
    {"iquant_nonintra_mpeg1_mmx", iquant_nonintra_mpeg1_mmx_c, iquant_nonintra_mpeg1_mmx},
    {"iquant_nonintra_mpeg2_mmx", iquant_nonintra_mpeg2_mmx_c, iquant_nonintra_mpeg2_mmx}};

class QuantEquivalence : public ::testing::Test {
  protected:
    // max_quant_index is global and the tests change it. The reset belongs in TearDown because
    // googletest runs that even after a failed ASSERT has left the test body early, so later tests
    // in the same process start from 64 again.
    void TearDown() override { max_quant_index = 64; }
};

TEST_F(QuantEquivalence, Quantisers) {
    const auto matrices = test_matrices();
    const auto blocks = coefficient_blocks();
    Report report{"quant"};
    for (int32_t mqi : {64, 48, 16}) {
        // Set before the tables are built and the quantisers called, so that both forms of a pair
        // work under the same value.
        max_quant_index = mqi;
        for (const Matrix &m : matrices)
            for (int qst = 0; qst < 2; ++qst) {
                // Refills the global reciprocal tables that the calls below read, with one matrix
                // for both intra and non-intra. It must run again for each matrix, scale type and
                // max_quant_index, or the quantisers would work from the previous round's tables.
                init_quant_reciprocals(qst, m.v, m.v);
                for (int code = 1; code < 32; ++code)
                    for (const Block &b : blocks) {
                        for (int dcp = 0; dcp < 4; ++dcp)
                            for (const IntraPair &p : kIntraPairs) {
                                if (is_plain_pair(p.name)) continue;  // PlainQuantisers
                                Block r, f;
                                // Both start from the same value, so the comparison below also
                                // notices when only one form writes its result, unless it happens
                                // to write -1.
                                int32_t c1 = -1, c2 = -1;
                                p.ref(r.v, b.v, intra_quant_reciprocals, code, &c1, dcp, qst);
                                p.fast(f.v, b.v, intra_quant_reciprocals, code, &c2, dcp, qst);
                                ASSERT_TRUE(r == f) << p.name << " code " << code << " qst " << qst;
                                ASSERT_EQ(c1, c2);
                                ++report.calls;
                            }
                        for (const NonintraPair &p : kNonintraPairs) {
                            if (is_plain_pair(p.name)) continue;
                            Block r, f;
                            // The pointer that the intra calls use for a result is null here, so
                            // only the levels are compared.
                            p.ref(r.v, b.v, nonintra_quant_reciprocals, code, nullptr, qst);
                            p.fast(f.v, b.v, nonintra_quant_reciprocals, code, nullptr, qst);
                            ASSERT_TRUE(r == f) << p.name << " code " << code << " qst " << qst;
                            ++report.calls;
                        }
                    }
            }
    }
}

// Covers the entries that Quantisers skips. These forms are given the matrix m.v directly, so no
// reciprocal tables have to be built first.
TEST_F(QuantEquivalence, PlainQuantisers) {
    if (!has_avx2()) GTEST_SKIP();
    const IntraPair intra[] = {{"quant_intra_mpeg1_avx2", quant_intra_mpeg1, quant_intra_mpeg1_avx2},
                               {"quant_intra_mpeg2_avx2", quant_intra_mpeg2, quant_intra_mpeg2_avx2}};
    const NonintraPair nonintra[] = {
        {"quant_nonintra_mpeg1_avx2", quant_nonintra_mpeg1, quant_nonintra_mpeg1_avx2},
        {"quant_nonintra_mpeg2_avx2", quant_nonintra_mpeg2, quant_nonintra_mpeg2_avx2}};
    auto matrices = test_matrices();
    Matrix zeros;
    // 63 zero entries and a single 7 at index 5. This gives the quantisers zero weights next to a
    // normal one, a case test_matrices does not produce, and both forms must still agree on the
    // result.
    std::fill(zeros.v, zeros.v + 64, 0);
    zeros.v[5] = 7;
    matrices.push_back(zeros);
    Report report{"plain quant"};
    // To limit the run time, code takes only the values 1, 2, 3, 4, 9, 14, 19, 24 and 29. The
    // argument code & 3 still runs through 0 to 3 over these, so all four values are covered
    // without another loop.
    for (int32_t mqi : {64, 32})
        for (const Matrix &m : matrices)
            for (const Block &b : coefficient_blocks())
                for (int qst = 0; qst < 2; ++qst)
                    for (int code = 1; code < 32; code += (code < 4 ? 1 : 5)) {
                        max_quant_index = mqi;
                        for (const IntraPair &p : intra) {
                            Block r, f;
                            int32_t c1 = 0, c2 = 0;
                            p.ref(r.v, b.v, m.v, code, &c1, code & 3, qst);
                            p.fast(f.v, b.v, m.v, code, &c2, code & 3, qst);
                            ASSERT_TRUE(r == f) << p.name << " code " << code;
                            ASSERT_EQ(c1, c2);
                        }
                        for (const NonintraPair &p : nonintra) {
                            Block r, f;
                            p.ref(r.v, b.v, m.v, code, nullptr, qst);
                            p.fast(f.v, b.v, m.v, code, nullptr, qst);
                            ASSERT_TRUE(r == f) << p.name << " code " << code;
                        }
                        Block r, f;
                        // The prequant forms take neither code nor qst, and code & 3 is the only
                        // thing that varies for the intra one within these two loops. They use the
                        // same r and f again, since each result is compared before the next call.
                        prequant_intra(r.v, b.v, m.v, code & 3);
                        prequant_intra_avx2(f.v, b.v, m.v, code & 3);
                        ASSERT_TRUE(r == f) << "prequant_intra_avx2";
                        prequant_nonintra(r.v, b.v, m.v);
                        prequant_nonintra_avx2(f.v, b.v, m.v);
                        ASSERT_TRUE(r == f) << "prequant_nonintra_avx2";
                        // Two intra, two non-intra and two prequant comparisons of blocks per
                        // round.
                        report.calls += 6;
                    }
}

TEST_F(QuantEquivalence, MatrixOnlyIntraQuantiser) {
    Report report{"prequant"};
    for (const Matrix &m : test_matrices())
        for (const Block &b : coefficient_blocks())
            for (int dcp = 0; dcp < 4; ++dcp) {
                Block r, f;
                // This form takes no scale code and no reciprocal table, so matrix, block and the
                // four dcp values are all there is to vary.
                prequant_intra_sse2_c(r.v, b.v, m.v, dcp);
                prequant_intra_sse2(f.v, b.v, m.v, dcp);
                ASSERT_TRUE(r == f);
                ++report.calls;
            }
}

TEST_F(QuantEquivalence, InverseQuantisers) {
    Report report{"iquant"};
    for (const Matrix &m : test_matrices())
        for (const Block &b : level_blocks())
            for (int qst = 0; qst < 2; ++qst)
                for (int code = 1; code < 32; ++code) {
                    // The inverse quantisers take the scale itself and not its code, so the code
                    // is looked up first. Both scale types are used, because the same code can
                    // stand for a different scale in each.
                    const int32_t q = quantiser_scale_table[qst][code];
                    for (int dcp = 0; dcp < 4; ++dcp)
                        for (const IquantIntraPair &p : kIquantIntraPairs) {
                            Block r, f;
                            p.ref(r.v, b.v, m.v, q, dcp);
                            p.fast(f.v, b.v, m.v, q, dcp);
                            ASSERT_TRUE(r == f) << p.name << " q " << q;
                            ++report.calls;
                        }
                    for (const IquantNonintraPair &p : kIquantNonintraPairs) {
                        Block r, f;
                        p.ref(r.v, b.v, m.v, q);
                        p.fast(f.v, b.v, m.v, q);
                        ASSERT_TRUE(r == f) << p.name << " q " << q;
                        ++report.calls;
                    }
                }
}

// ---- Every slot of every CPU mode -----------------------------------------------------------

template <typename Fn, typename Pairs>
Fn reference_of(Fn fn, const Pairs &pairs) {
    // Finds the reference by comparing function addresses. A function that is not listed as fast,
    // such as a plain form, is returned as its own reference, and the comparison then holds
    // trivially. A new accelerated form therefore gets a real check in the slot test only once it
    // is in the table.
    for (const auto &p : pairs)
        if (p.fast == fn) return p.ref;
    return fn;
}

TEST(SlotEquivalence, EveryModeAndVersionAgainstReferences) {
    const auto matrices = test_matrices();
    // These references point into the vector, so matrices must not grow or change while they are
    // in use.
    const Matrix &intra = matrices[0];
    const Matrix &flat = matrices[1];
    // The members must be called ref and fast, since reference_of reads them by those names; it
    // works with any pair type that has both.
    struct DctPairs {
        dct_fn ref, fast;
    };
    const DctPairs dct_pairs[] = {{fdct_ipp_c, fdct_ipp_sse2}, {fdct_ipp_c, fdct_ipp_avx2},
                                  {idct_ipp_c, idct_ipp_sse2}, {idct_ipp_c, idct_ipp_avx2},
                                  {fdct_3dnow, fdct_3dnow_sse2}, {idct_mmx, idct_mmx_sse2},
                                  {fdct_int, fdct_int_avx2},     {idct_int, idct_int_avx2},
                                  {fdct_float, fdct_float_avx2}, {idct_float, idct_float_avx2},
                                  {fdct_float, fdct_float_sse2}, {idct_float, idct_float_sse2}};
    struct PrequantPairs {
        prequant_intra_fn ref, fast;
    };
    const PrequantPairs prequant_pairs[] = {{prequant_intra_sse2_c, prequant_intra_sse2},
                                            {prequant_intra, prequant_intra_avx2}};
    const auto samples = ttest::test_blocks(0, 255, 30, 3);
    const auto coefs = coefficient_blocks();
    const auto levels = level_blocks();
    Report report{"slots"};
    for (int mode : {0, 1, 2, 3, 4, 7}) {
        for (int mpeg : {1, 2}) {
            for (int qst = 0; qst < 2; ++qst) {
                // Six modes, two MPEG versions and two scale types give 24 set-ups. The last
                // argument changes together with qst, 255 for 0 and 0 for 1, so both values are
                // exercised without another loop.
                InitDCT(mode, mpeg, qst, intra.v, flat.v, qst ? 0 : 255);
                // InitDCT fills the global transform_slots, so the copy has to be taken after the
                // call. Everything below goes through this copy.
                const TransformSlots s = transform_slots;
                const dct_fn fref = reference_of(s.fdct_func, dct_pairs);
                const dct_fn iref = reference_of(s.idct_func, dct_pairs);
                for (const Block &b : samples) {
                    Block r, f;
                    fref(r.v, b.v);
                    s.fdct_func(f.v, b.v);
                    ASSERT_TRUE(r == f) << "fdct mode " << mode;
                    ++report.calls;
                }
                for (const Block &b : levels) {
                    Block r, f;
                    iref(r.v, b.v);
                    s.idct_func(f.v, b.v);
                    ASSERT_TRUE(r == f) << "idct mode " << mode;
                    Block r2, f2;
                    // A single scale, that of code 5, is enough here: InverseQuantisers already
                    // runs the listed pairs over codes 1 to 31. This loop is about which function
                    // sits in the slot.
                    int32_t q = quantiser_scale_table[qst][5];
                    reference_of(s.iquant_intra_func, kIquantIntraPairs)(r2.v, b.v, intra.v, q, 1);
                    s.iquant_intra_func(f2.v, b.v, intra.v, q, 1);
                    ASSERT_TRUE(r2 == f2) << "iquant_intra mode " << mode;
                    reference_of(s.iquant_nonintra_func, kIquantNonintraPairs)(r2.v, b.v, flat.v, q);
                    s.iquant_nonintra_func(f2.v, b.v, flat.v, q);
                    ASSERT_TRUE(r2 == f2) << "iquant_nonintra mode " << mode;
                    report.calls += 3;
                }
                for (const Block &b : coefs)
                    for (int code : {1, 2, 7, 31}) {
                        Block r, f;
                        // Reference and slot function both receive the table that InitDCT
                        // installed for this mode. The two forms of a pair must therefore read the
                        // same kind of table, be it a matrix or reciprocals.
                        reference_of(s.quant_intra_func, kIntraPairs)(r.v, b.v, s.quant_intra_table,
                                                                     code, nullptr, 2, qst);
                        s.quant_intra_func(f.v, b.v, s.quant_intra_table, code, nullptr, 2, qst);
                        ASSERT_TRUE(r == f) << "quant_intra mode " << mode;
                        reference_of(s.quant_nonintra_func, kNonintraPairs)(
                            r.v, b.v, s.quant_nonintra_table, code, nullptr, qst);
                        s.quant_nonintra_func(f.v, b.v, s.quant_nonintra_table, code, nullptr, qst);
                        ASSERT_TRUE(r == f) << "quant_nonintra mode " << mode;
                        // Does not depend on code, so the same comparison is repeated for each of
                        // the four codes.
                        reference_of(s.prequant_intra_func, prequant_pairs)(r.v, b.v, intra.v, 0);
                        s.prequant_intra_func(f.v, b.v, intra.v, 0);
                        ASSERT_TRUE(r == f) << "prequant_intra mode " << mode;
                        report.calls += 3;
                    }
            }
        }
    }
}

// The slot test would also pass if each slot held a plain form, so this test checks that
// accelerated ones are really chosen.
TEST(SlotEquivalence, AcceleratedFormsAreInstalledWhereTheCpuHasThem) {
    // The address is tested first because the weak function may be absent, and calling it would
    // then jump to null. When it is absent the test is not skipped and expects the accelerated
    // forms.
    if (&cpu_simd_support && !(cpu_simd_support() & CPU_SIMD_SSE2)) GTEST_SKIP();
    const auto matrices = test_matrices();
    InitDCT(4, 2, 0, matrices[0].v, matrices[1].v, 255);
    // Only the plain form is ruled out, as there is more than one accelerated fdct_ipp. The next
    // two checks name the exact function expected for mode 4 with MPEG-2.
    EXPECT_NE(transform_slots.fdct_func, fdct_ipp_c);
    EXPECT_EQ(transform_slots.quant_intra_func, quant_intra_mpeg2_sse2);
    EXPECT_EQ(transform_slots.iquant_nonintra_func, iquant_nonintra_mpeg2_mmx);
}

}  // namespace

// The sixteen-lane code of the MPEG-2 inverse quantisers against the eight-lane code it stands
// in for, including the range test that sends other inputs to the plain form.
TEST(Equivalence, InverseQuantiserLanesAvx2) {
    if (!has_avx2()) GTEST_SKIP() << "no AVX2";
    // The functions return whether they accepted the input. On false the caller has to use the
    // plain form, so the output counts only after true.
    struct Lanes {
        const char *name;
        bool (*ref)(int16_t *, const int16_t *, const uint16_t *, int32_t);
        bool (*fast)(int16_t *, const int16_t *, const uint16_t *, int32_t);
    };
    const Lanes lanes[] = {
        {"iquant_intra_mpeg2_lanes", iquant_intra_mpeg2_lanes_sse2, iquant_intra_mpeg2_lanes_avx2},
        {"iquant_nonintra_mpeg2_lanes", iquant_nonintra_mpeg2_lanes_sse2, iquant_nonintra_mpeg2_lanes_avx2}};
    Report report{"iquant lanes avx2"};
    const auto blocks = level_blocks();
    const auto matrices = test_matrices();
    Matrix wide = matrices[0];
    wide.v[9] = 256;  // outside the lanes' range
    for (const Lanes &l : lanes)
        for (const Block &b : blocks)
            for (const Matrix &m : {matrices[0], matrices[1], matrices[4], matrices[6], wide})
                for (int32_t q : {-1, 0, 1, 2, 7, 31, 62, 112, 128, 129}) {
                    // The scales tried include -1 and 129, just outside the accepted 0..128, along
                    // with 0 and 128 at its ends.
                    Block r, f;
                    const bool ok_r = l.ref(r.v, b.v, m.v, q);
                    const bool ok_f = l.fast(f.v, b.v, m.v, q);
                    // Both must accept or refuse the same inputs, so the verdicts are compared
                    // even where the output is not.
                    ASSERT_EQ(ok_r, ok_f) << l.name << " q " << q;
                    if (ok_r) {
                        ASSERT_TRUE(r == f) << l.name << " q " << q;
                    }
                    ++report.calls;
                }
}

// The magnitude form of the whole MPEG-2 non-intra inverse quantiser against the plain form:
// it and the lanes take exactly the inputs within their range (levels within -2047..2047,
// matrix entries below 256, q 0..128; a matrix entry of 256 once passed the lanes' test) and
// then it equals the plain form, mismatch control included; the blocks include levels at and
// just past the range, sums of either parity and saturating products.
TEST(Equivalence, NonintraInverseQuantiserAvx2) {
    if (!has_avx2()) GTEST_SKIP() << "no AVX2";
    Report report{"iquant nonintra avx2"};
    auto blocks = level_blocks();
    std::mt19937 rng(12);
    for (int16_t edge : {2047, -2047, 2048, -2048, 1, -1, 32767}) {
        // Six blocks for each edge value, with 1, 4, 7, 10, 13 and 16 draws of small levels from
        // -3 to 3. The edge is written after them so that no draw can overwrite it.
        for (int i = 0; i < 6; ++i) {
            Block b = ttest::filled(0);
            for (int c = 0; c < 1 + i * 3; ++c) b[int(rng() % 64)] = static_cast<int16_t>(int(rng() % 7) - 3);
            b[int(rng() % 64)] = edge;
            // Adding 1 to the last entry flips the parity of the sum, on which MPEG-2 mismatch
            // control depends. If the edge landed on entry 63 this can move it across the limit,
            // say from 2047 to 2048; the expected verdict is worked out from the finished block,
            // so it stays right.
            if (i % 2) b[63] = static_cast<int16_t>(b[63] + 1);  // the other parity
            blocks.push_back(b);
        }
    }
    const auto matrices = test_matrices();
    Matrix wide = matrices[0];
    wide.v[9] = 256;  // outside the lanes' range
    Matrix top = matrices[4];  // 255 everywhere: with q = 128 the products saturate
    for (const Block &b : blocks)
        for (const Matrix &m : {matrices[0], matrices[1], matrices[2], top, matrices[6], wide})
            for (int32_t q : {-1, 0, 1, 2, 3, 7, 31, 62, 100, 112, 127, 128, 129}) {
                bool in_range = q >= 0 && q <= 128;
                // One entry beyond its limit makes the whole block out of range. The absolute
                // value is taken as an int, so -32768 gives 32768 and is correctly seen as too
                // large.
                for (int i = 0; i < 64; ++i) in_range = in_range && std::abs(b[i]) <= 2047 && m.v[i] <= 255;
                Block r, f, lanes;
                // Only the verdict of the two lane functions matters here; their output in lanes
                // is never compared, as InverseQuantiserLanesAvx2 does that.
                ASSERT_EQ(iquant_nonintra_mpeg2_lanes_sse2(lanes.v, b.v, m.v, q), in_range) << "sse2 lanes, q " << q;
                ASSERT_EQ(iquant_nonintra_mpeg2_lanes_avx2(lanes.v, b.v, m.v, q), in_range) << "avx2 lanes, q " << q;
                const bool ok = iquant_nonintra_mpeg2_avx2(f.v, b.v, m.v, q);
                ASSERT_EQ(ok, in_range) << "q " << q;
                if (ok) {
                    iquant_nonintra_mpeg2(r.v, b.v, m.v, q);
                    ASSERT_TRUE(r == f) << "q " << q;
                }
                ++report.calls;
            }
}

// The sixteen-lane code of the reciprocal quantisers against the eight-lane code it stands in
// for: every coefficient block, matrix and reciprocal table, scale reciprocal and limit or offset.
TEST(Equivalence, QuantiserLanesAvx2) {
    if (!has_avx2()) GTEST_SKIP() << "no AVX2";
    Report report{"quant lanes avx2"};
    auto blocks = coefficient_blocks();
    auto matrices = test_matrices();
    Matrix reciprocals;  // reciprocal tables use the whole 16-bit range
    std::mt19937 rng(17);
    // The cast keeps the low 16 bits of each draw, so entries can be anything from 0 to 65535.
    for (auto &x : reciprocals.v) x = static_cast<uint16_t>(rng());
    // The largest reciprocal is placed by hand in the first two positions, since random draws
    // would not be sure to include it.
    reciprocals.v[0] = 65535;
    reciprocals.v[1] = 65535;
    matrices.push_back(reciprocals);
    using Lanes = void (*)(int16_t *, const int16_t *, const uint16_t *, uint16_t, uint16_t);
    // Brings both kinds of quantiser under one signature, so a single loop can drive them; the
    // last argument means something different for each, and each form carries its own list of
    // values for it.
    struct Form {
        const char *name;
        Lanes ref, fast;
        std::vector<uint16_t> last;  // the nonintra limit or the intra rounding offset
    };
    const Form forms[] = {
        {"nonintra",
         [](int16_t *d, const int16_t *s, const uint16_t *t, uint16_t rq, uint16_t lim) {
             // The non-intra functions take a signed limit, hence the wrapper and the cast. The
             // limits used, 255 and 2047, fit in int16_t unchanged. A lambda without captures
             // converts to the plain function pointer that Form stores.
             quant_nonintra_lanes_sse2(d, s, t, rq, static_cast<int16_t>(lim));
         },
         [](int16_t *d, const int16_t *s, const uint16_t *t, uint16_t rq, uint16_t lim) {
             quant_nonintra_lanes_avx2(d, s, t, rq, static_cast<int16_t>(lim));
         },
         {255, 2047}},
        {"intra mpeg2", quant_intra_mpeg2_lanes_sse2, quant_intra_mpeg2_lanes_avx2, {0, 1, 23, 42}}};
    for (const Form &form : forms)
        for (const Block &b : blocks)
            for (const Matrix &m : matrices)
                for (uint16_t rq : {uint16_t(0), uint16_t(1), uint16_t(2047), uint16_t(8192), uint16_t(32767),
                                    uint16_t(32768), uint16_t(65535)})
                    for (uint16_t last : form.last) {
                        // The scale reciprocals include 32767 and 32768, either side of the 16-bit
                        // sign bit. A form that multiplied them as signed numbers would read 32768
                        // as -32768 and differ from one that treats them as unsigned.
                        Block r, f;
                        form.ref(r.v, b.v, m.v, rq, last);
                        form.fast(f.v, b.v, m.v, rq, last);
                        ASSERT_TRUE(r == f) << form.name << " rq " << rq << " " << last;
                        ++report.calls;
                    }
}
