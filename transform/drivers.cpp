// Macroblock transform drivers and the distortion measures.
#include "kernels/kernels.h"
#include "transform/transform.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Keeps the count within one block of 64 values; a zero or negative setting gives 0, and the
// measures that use it then add nothing.
inline int32_t measure_count() { return std::clamp<int32_t>(max_distortion_index, 0, 64); }

// A null b stands for a block of zeros, which turns the sum of differences into a sum of
// magnitudes. The subtraction is done in 32 bits, so 32767 - (-32768) = 65535 does not wrap.
inline int32_t abs_sum(const int16_t *a, const int16_t *b, int32_t n) {
    int32_t s = 0;
    for (int i = 0; i < n; ++i) s += std::abs(int32_t(a[i]) - (b ? b[i] : 0));
    return s;
}

// The sum of |a[i]| over i < n, eight values a step in 32-bit lanes: the same exact sum.
inline int32_t abs_sum_of(const int16_t *a, int32_t n) {
    __m128i acc = _mm_setzero_si128();
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + i));
        // The sign word is 0 or -1 for each value; interleaved above the value it forms the
        // sign-extended 32-bit number.
        const __m128i sign = _mm_srai_epi16(v, 15);
        const __m128i lo = _mm_unpacklo_epi16(v, sign), hi = _mm_unpackhi_epi16(v, sign);
        const __m128i slo = _mm_unpacklo_epi16(sign, sign), shi = _mm_unpackhi_epi16(sign, sign);
        // (x ^ s) - s negates x when s is -1 and leaves it alone when s is 0: -5 becomes 4, then
        // 5. Working in 32 bits lets -32768 give 32768.
        acc = _mm_add_epi32(acc, _mm_sub_epi32(_mm_xor_si128(lo, slo), slo));
        acc = _mm_add_epi32(acc, _mm_sub_epi32(_mm_xor_si128(hi, shi), shi));
    }
    // Two folds, first of the halves and then of neighbours, bring the total of the four lanes
    // into lane 0.
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(1, 0, 3, 2)));
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(2, 3, 0, 1)));
    int32_t s = _mm_cvtsi128_si32(acc);
    for (; i < n; ++i) s += std::abs(int32_t(a[i]));
    return s;
}

inline bool any_nonzero(const int16_t *b) { return block_any_nonzero(b); }

// The sum of the squares of a block's 64 values (at most 64 x 2048^2, which fits).
inline int32_t block_energy(const int16_t *b) {
    __m128i acc = _mm_setzero_si128();
    for (int i = 0; i < 64; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + i));
        // Each 32-bit lane receives the sum of two neighbouring squares, so no separate widening
        // is needed.
        acc = _mm_add_epi32(acc, _mm_madd_epi16(v, v));
    }
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(1, 0, 3, 2)));
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(acc);
}

// True when the inverse transform of dequantised coefficients surely has a nonzero sample.
// The transform is orthonormal, so the exact samples' squares sum to the coefficients' (an
// integer). All samples rounding to zero would put each float sample within 0.5, so each exact
// one within 0.6, and the sum of squares at most 64 x 0.36 = 23.04: from 64 on (a margin
// kept) some sample is nonzero.
inline bool surely_nonzero_samples(const TransformSlots &s, const int16_t *dequantised) {
    // A false result means only that nothing is proven, and the caller must then run the inverse.
    // A lone coefficient of 8 has energy 64 and passes; a lone 7 has 49 and does not.
    return s.idct_float_orthonormal && block_energy(dequantised) >= 64;
}

// Brings the code into 1..31 before it indexes quantiser_scale_table: 0 becomes 1 and 40 becomes
// 31.
inline int32_t valid_code(int32_t code) { return std::clamp<int32_t>(code, 1, 31); }

// Chooses between the quantiser slots that take a table and the scale code and those given just
// the matrix. Dequantisation uses the scale in both cases.
enum class Quantiser { Regular, MatrixOnly };

// Each block goes from samples to coefficients, levels and dequantised values, and the inverse
// writes its result back over blocks[b]. coded_output is set to 1 in the non-intra path but never
// cleared here, so the caller has to initialise it.
void run_driver(const TransformParams &p, int32_t intra, int16_t *const *blocks,
                int16_t *const *coefficients, int16_t *const *levels,
                int16_t *const *dequantised, int32_t code, int32_t *code_inout,
                int32_t *coded_flags, int32_t *coded_output, int32_t *distortion_sum,
                Quantiser kind) {
    const TransformSlots &s = transform_slots;
    code = valid_code(code);
    const int32_t qst = p.q_scale_type ? 1 : 0;
    const int32_t q = quantiser_scale_table[qst][code];
    const int32_t dcp = p.intra_dc_precision & 3;
    // The upper bound of 8 matches the size of settled below.
    const int32_t nblocks = std::clamp<int32_t>(p.blocks_per_macroblock, 0, 8);
    if (intra) {
        for (int b = 0; b < nblocks; ++b) {
            s.fdct_func(coefficients[b], blocks[b]);
            if (kind == Quantiser::MatrixOnly)
                s.prequant_intra_func(levels[b], coefficients[b], s.intra_matrix, dcp);
            else
                s.quant_intra_func(levels[b], coefficients[b], s.quant_intra_table, code,
                                   code_inout, dcp, qst);
            // With 0x200 clear the levels are dequantised, and inverted too if reconstruct is set.
            // With 0x200 set and 0x400 clear, dequantised receives a copy of blocks[b], on which
            // no inverse has run. With both set, dequantised is left as it was.
            if (!(p.speed_flags & 0x200)) {
                s.iquant_intra_func(dequantised[b], levels[b], s.intra_matrix, q, dcp);
                if (p.reconstruct) s.idct_func(blocks[b], dequantised[b]);
            } else if (!(p.speed_flags & 0x400)) {
                std::memcpy(dequantised[b], blocks[b], 64 * sizeof(int16_t));
            }
            // Intra blocks count as coded even when all their levels are zero.
            coded_flags[b] = 1;
        }
        s.distortion_intra_func(coefficients, dequantised, distortion_sum);
        return;
    }
    // The non-intra quantiser gets the address of this copy, so anything it stores there does not
    // reach code_inout.
    int32_t own_code = code;
    // Coded blocks whose samples were not rebuilt (they are surely nonzero).
    bool settled[8] = {false, false, false, false, false, false, false, false};
    for (int b = 0; b < nblocks; ++b) {
        s.fdct_func(coefficients[b], blocks[b]);
        if (kind == Quantiser::MatrixOnly)
            s.prequant_nonintra_func(levels[b], coefficients[b], s.nonintra_matrix);
        else
            s.quant_nonintra_func(levels[b], coefficients[b], s.quant_nonintra_table, code,
                                  &own_code, qst);
        // Without levels there is nothing to dequantise or invert: dequantised[b] is not written,
        // and the zero flag tells the measure so.
        if (any_nonzero(levels[b])) {
            s.iquant_nonintra_func(dequantised[b], levels[b], s.nonintra_matrix, q);
            // Without reconstruction the inverse would serve only to show whether any sample is
            // nonzero, so it is skipped once the energy proves that. blocks[b] then does not hold
            // rebuilt samples.
            if (!p.reconstruct && surely_nonzero_samples(s, dequantised[b]))
                settled[b] = true;
            else
                s.idct_func(blocks[b], dequantised[b]);
            coded_flags[b] = 1;
        } else {
            coded_flags[b] = 0;
        }
    }
    // The measure must run before the loop below clears flags. A block with levels whose samples
    // round to zero is still to be compared with its dequantised values, not counted as uncoded.
    s.distortion_nonintra_func(coded_flags, coefficients, dequantised, distortion_sum);
    for (int b = 0; b < nblocks; ++b) {
        if (!coded_flags[b]) continue;
        // A coded block that rebuilds to all zeros loses its flag. settled is tested first because
        // the samples of such a block were not rebuilt and say nothing about the result.
        if (!settled[b] && !any_nonzero(blocks[b]))
            coded_flags[b] = 0;
        else
            *coded_output = 1;
    }
}

}  // namespace

void transform_macroblock(const TransformParams &params, int32_t intra, int16_t *const *blocks,
                          int16_t *const *coefficients, int16_t *const *levels,
                          int16_t *const *dequantised, int32_t quantiser_scale_code,
                          int32_t *code_inout, int32_t *coded_flags, int32_t *coded_output,
                          int32_t *distortion_sum, int32_t *) {
    run_driver(params, intra, blocks, coefficients, levels, dequantised, quantiser_scale_code,
               code_inout, coded_flags, coded_output, distortion_sum, Quantiser::Regular);
}

// The scale code still matters here: run_driver looks up the dequantisation scale from it.
void transform_macroblock_prequant(const TransformParams &params, int32_t intra,
                                   int16_t *const *blocks, int16_t *const *coefficients,
                                   int16_t *const *levels, int16_t *const *dequantised,
                                   int32_t quantiser_scale_code, int32_t *code_inout,
                                   int32_t *coded_flags, int32_t *coded_output,
                                   int32_t *distortion_sum, int32_t *) {
    run_driver(params, intra, blocks, coefficients, levels, dequantised, quantiser_scale_code,
               code_inout, coded_flags, coded_output, distortion_sum, Quantiser::MatrixOnly);
}

// No inverse runs, so non-intra flags follow from the levels alone; a block that would rebuild to
// all zeros keeps its flag here but loses it in run_driver.
void transform_macroblock_noreco(const TransformParams &params, int32_t intra,
                                 int16_t *const *blocks, int16_t *const *coefficients,
                                 int16_t *const *levels, int16_t *const *dequantised,
                                 int32_t quantiser_scale_code, int32_t *code_inout,
                                 int32_t *coded_flags, int32_t *coded_output,
                                 int32_t *distortion_sum, int32_t *) {
    const TransformSlots &s = transform_slots;
    const int32_t code = valid_code(quantiser_scale_code);
    const int32_t qst = params.q_scale_type ? 1 : 0;
    const int32_t dcp = params.intra_dc_precision & 3;
    const int32_t nblocks = std::clamp<int32_t>(params.blocks_per_macroblock, 0, 8);
    // quantiser_scale 1 is out of reach of the reciprocal quantisers (modes above 0): the
    // matrix-only forms quantise it as the reconstructing drivers do.
    const bool matrix_only =
        quantiser_scale_table[qst][code] == 1 && s.quant_intra_table != s.intra_matrix;
    for (int b = 0; b < nblocks; ++b) {
        s.fdct_func(coefficients[b], blocks[b]);
        if (intra) {
            if (matrix_only)
                s.prequant_intra_func(levels[b], coefficients[b], s.intra_matrix, dcp);
            else
                s.quant_intra_func(levels[b], coefficients[b], s.quant_intra_table, code,
                                   code_inout, dcp, qst);
            coded_flags[b] = 1;
        } else {
            // Unlike run_driver, this path hands code_inout itself to the non-intra quantiser, so
            // a change made through it reaches the caller.
            if (matrix_only)
                s.prequant_nonintra_func(levels[b], coefficients[b], s.nonintra_matrix);
            else
                s.quant_nonintra_func(levels[b], coefficients[b], s.quant_nonintra_table, code,
                                      code_inout, qst);
            // A block is coded only when it has a level: an empty coded block cannot be
            // written (its first code would read as a coefficient).
            coded_flags[b] = any_nonzero(levels[b]) ? 1 : 0;
            // One block with a level is enough, and later empty blocks do not reset the result.
            if (coded_flags[b]) *coded_output = 1;
        }
    }
    // Levels and flags are complete at this point; returning leaves dequantised and distortion_sum
    // untouched.
    if (params.speed_flags & 0x100) return;
    // The measure weighs the picture for rate control: it compares the coefficients with
    // their dequantised levels, as the reconstructing drivers do. Only the inverse
    // transform and the reconstruction are left out.
    const int32_t q = quantiser_scale_table[qst][code];
    if (intra) {
        for (int b = 0; b < nblocks; ++b)
            s.iquant_intra_func(dequantised[b], levels[b], s.intra_matrix, q, dcp);
        s.distortion_intra_func(coefficients, dequantised, distortion_sum);
        return;
    }
    // Uncoded blocks keep whatever dequantised held before. The measure must therefore go by
    // coded_flags, as the non-intra forms below do.
    for (int b = 0; b < nblocks; ++b)
        if (coded_flags[b]) s.iquant_nonintra_func(dequantised[b], levels[b], s.nonintra_matrix, q);
    s.distortion_nonintra_func(coded_flags, coefficients, dequantised, distortion_sum);
}

// ---- Distortion measures (luma blocks 0..3) --------------------------------------------------

void distortion_intra_c(int16_t *const *coefficients, int16_t *const *dequantised,
                        int32_t *sum) {
    // This and the other measures add to *sum, so the caller sets its starting value. They read
    // blocks 0 to 3 whatever the macroblock's block count.
    const int32_t n = measure_count();
    for (int b = 0; b < 4; ++b) *sum += abs_sum(coefficients[b], dequantised[b], n);
}

void distortion_intra_mmx(int16_t *const *coefficients, int16_t *const *dequantised,
                          int32_t *sum) {
    // Four rows of 16 cover all 64 values, so max_distortion_index has no effect on this form.
    for (int b = 0; b < 4; ++b) *sum += sad_rows16_mmx(coefficients[b], dequantised[b], 4);
}

void distortion_nonintra_c(const int32_t *coded, int16_t *const *coefficients,
                           int16_t *const *dequantised, int32_t *sum) {
    // A coded block contributes its quantisation error, an uncoded one its full magnitudes, since
    // all of it is lost.
    const int32_t n = measure_count();
    for (int b = 0; b < 4; ++b)
        *sum += abs_sum(coefficients[b], coded[b] ? dequantised[b] : nullptr, n);
}

void distortion_nonintra_mmx(const int32_t *coded, int16_t *const *coefficients,
                             int16_t *const *dequantised, int32_t *sum) {
    const int32_t n = measure_count();
    for (int b = 0; b < 4; ++b) {
        // Coded blocks are measured in whole rows of 16: n = 40 gives 2 rows, or 32 values, while
        // an uncoded block sums all 40. The AVX2 form splits n the same way, and the two must stay
        // in step.
        if (coded[b])
            *sum += sad_rows16_mmx(coefficients[b], dequantised[b], n / 16);
        else
            *sum += abs_sum_of(coefficients[b], n);
    }
}
