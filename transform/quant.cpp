// Quantisers and inverse quantisers: plain forms, and the plain references of the reciprocal
// (MMX / SSE2 arithmetic) forms.
#include "transform/quant_internal.h"
#include "transform/transform.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

// Turns blocks of 64 coefficients into MPEG-1 and MPEG-2 levels and back. The plain quantisers
// divide by the weighting matrix and then by the quantiser scale; the reciprocal forms keep the
// high 16 bits of products with 65535 / W and 65535 / q instead. init_quant_reciprocals fills the
// shared reciprocal arrays, so it has to run before the forms that read them, and again when a
// matrix or the scale type changes. Intra forms treat position 0 apart, as a DC value scaled by
// dcp alone. The inverse quantisers multiply back, and the MPEG-2 ones end in mismatch_control,
// which needs the finished block.
const int32_t quantiser_scale_table[2][32] = {
    {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30,
     32, 34, 36, 38, 40, 42, 44, 46, 48, 50, 52, 54, 56, 58, 60, 62},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 16, 18, 20, 22,
     24, 28, 32, 36, 40, 44, 48, 52, 56, 64, 72, 80, 88, 96, 104, 112}};

// Indexed by dcp: the DC is divided by 8, 4, 2 or 1, and the rounding term is half of that
// divisor. The inverse quantisers undo it with a factor of 1 << (3 - dcp).
const uint16_t intra_dc_round[4] = {4, 2, 1, 0};
const uint16_t intra_dc_shift[4] = {3, 2, 1, 0};

// Zero until init_quant_reciprocals runs. A later call replaces the values for every user of these
// arrays.
uint16_t intra_quant_reciprocals[64];
uint16_t nonintra_quant_reciprocals[64];
// Row 0 is never written and stays zero, so code 0 gives zero levels in the forms that multiply by
// it. The four entries of a row are equal, and the forms here read entry 0.
alignas(16) uint16_t qscale_reciprocals[32][4];

namespace {
inline int32_t rnd(double x) {
    // Rounds halves away from zero: 2.5 gives 3 and -2.5 gives -3. Zero takes the second branch,
    // where trunc(-0.5) is still 0.
    return static_cast<int32_t>(x > 0.0 ? std::trunc(x + 0.5) : std::trunc(x - 0.5));
}
}  // namespace

// rnd(65535 / quantiser_scale), limited to 32767; the entry of quantiser_scale 1 keeps the
// 16-bit pattern of 65535.
const int16_t quantiser_scale_reciprocals[2][32] = {
    {0, 32767, 16384, 10923, 8192, 6554, 5461, 4681, 4096, 3641, 3277, 2979, 2731, 2521, 2341,
     2185, 2048, 1928, 1820, 1725, 1638, 1560, 1489, 1425, 1365, 1311, 1260, 1214, 1170, 1130,
     1092, 1057},
    {0, -1, 32767, 21845, 16384, 13107, 10923, 9362, 8192, 6554, 5461, 4681, 4096, 3641, 3277,
     2979, 2731, 2341, 2048, 1820, 1638, 1489, 1365, 1260, 1170, 1024, 910, 819, 745, 683, 630,
     585}};

// (3q + 4) >> 3 per quantiser_scale, four equal entries a code.
#define PELORIX_Q4(v) {v, v, v, v}
// These have to agree with quant_offset: scale 62 gives (186 + 4) >> 3 = 23, and scale 112 gives
// (336 + 4) >> 3 = 42, the last entries of the two rows.
const int16_t intra_rounding_offsets[2][32][4] = {
    {PELORIX_Q4(0), PELORIX_Q4(1), PELORIX_Q4(2), PELORIX_Q4(2), PELORIX_Q4(3), PELORIX_Q4(4),
     PELORIX_Q4(5), PELORIX_Q4(5), PELORIX_Q4(6), PELORIX_Q4(7), PELORIX_Q4(8), PELORIX_Q4(8),
     PELORIX_Q4(9), PELORIX_Q4(10), PELORIX_Q4(11), PELORIX_Q4(11), PELORIX_Q4(12),
     PELORIX_Q4(13), PELORIX_Q4(14), PELORIX_Q4(14), PELORIX_Q4(15), PELORIX_Q4(16),
     PELORIX_Q4(17), PELORIX_Q4(17), PELORIX_Q4(18), PELORIX_Q4(19), PELORIX_Q4(20),
     PELORIX_Q4(20), PELORIX_Q4(21), PELORIX_Q4(22), PELORIX_Q4(23), PELORIX_Q4(23)},
    {PELORIX_Q4(0), PELORIX_Q4(0), PELORIX_Q4(1), PELORIX_Q4(1), PELORIX_Q4(2), PELORIX_Q4(2),
     PELORIX_Q4(2), PELORIX_Q4(3), PELORIX_Q4(3), PELORIX_Q4(4), PELORIX_Q4(5), PELORIX_Q4(5),
     PELORIX_Q4(6), PELORIX_Q4(7), PELORIX_Q4(8), PELORIX_Q4(8), PELORIX_Q4(9), PELORIX_Q4(11),
     PELORIX_Q4(12), PELORIX_Q4(14), PELORIX_Q4(15), PELORIX_Q4(17), PELORIX_Q4(18),
     PELORIX_Q4(20), PELORIX_Q4(21), PELORIX_Q4(24), PELORIX_Q4(27), PELORIX_Q4(30),
     PELORIX_Q4(33), PELORIX_Q4(36), PELORIX_Q4(39), PELORIX_Q4(42)}};
#undef PELORIX_Q4

// Both matrices are read in full, and the scale reciprocals are built for one q_scale_type at a
// time. Forms that read qscale_reciprocals therefore follow the type given here, while
// quant_offset follows the qst of the call, so the two must match.
void init_quant_reciprocals(int32_t q_scale_type, const uint16_t *intra_matrix,
                            const uint16_t *nonintra_matrix) {
    auto recip = [](uint16_t w) -> uint16_t {
        if (w == 0) w = 1;  // not a valid matrix entry: quantised as 1, as the plain forms do
        // For W = 16 this is 4095.94, rounded to 4096, and hi16(16 x F, 4096) then returns F
        // itself.
        return static_cast<uint16_t>(rnd(65535.0 / w));
    };
    for (int i = 0; i < 64; ++i) {
        intra_quant_reciprocals[i] = recip(intra_matrix[i]);
        nonintra_quant_reciprocals[i] = recip(nonintra_matrix[i]);
    }
    const int qst = q_scale_type ? 1 : 0;
    // Starts at 1 because the scale of code 0 is 0 and would divide by zero.
    for (int code = 1; code < 32; ++code) {
        int32_t v = rnd(65535.0 / quantiser_scale_table[qst][code]);
        // Keeps the value within a signed 16-bit lane. Scale 2 gives 32767.5, rounded to 32768,
        // and comes down to 32767 here; scale 1 ends at the same value.
        if (v > 32767) v = 32767;
        for (int k = 0; k < 4; ++k) qscale_reciprocals[code][k] = static_cast<uint16_t>(v);
    }
}

// ---- Plain quantisers -----------------------------------------------------------------------

namespace {
// A matrix entry of 0 is not valid in a stream; it quantises as 1 instead of dividing by 0.
inline int32_t weight(uint16_t w) { return w ? w : 1; }
// The right shift rounds down after half the divisor is added, so ties go upward: with dcp 0, 100
// gives 104 >> 3 = 13 and -100 gives -96 >> 3 = -12. The mask keeps the table index within 0..3.
inline int16_t intra_dc(int16_t f0, int32_t dcp) {
    dcp &= 3;
    return static_cast<int16_t>((f0 + intra_dc_round[dcp]) >> intra_dc_shift[dcp]);
}
// Number of leading positions, in row order, that may keep a level. A setting below 1 acts as 1
// and one above 64 acts as 64, so loops bounded by it stay inside the block.
inline int32_t quant_limit_index() { return std::clamp<int32_t>(max_quant_index, 1, 64); }

// Weights with rounding, adds about 3/8 of the scale away from zero, then divides with truncation.
// For F = 100, W = 16 and q = 8: r = 100, off = 28 >> 3 = 3, and 103 / 8 gives level 12. The two
// versions differ in the level limit and in the clamp of r that only MPEG-2 applies.
template <bool Mpeg2>
void quant_intra_plain(int16_t *dst, const int16_t *src, const uint16_t *matrix, int32_t code,
                       int32_t dcp, int32_t qst) {
    const int32_t q = quantiser_scale_table[qst ? 1 : 0][code & 31];
    const int32_t off = (3 * q + 4) >> 3;
    const int32_t limit = quant_limit_index();
    const int32_t lmax = Mpeg2 ? 2047 : 255;
    dst[0] = intra_dc(src[0], dcp);
    for (int i = 1; i < 64; ++i) {
        // Code 0 has scale 0, so testing q here also guards the division below. The DC is already
        // stored and is not affected.
        if (i >= limit || q == 0) {
            dst[i] = 0;
            continue;
        }
        int32_t r = rnd(16.0 * src[i] / weight(matrix[i]));
        if (Mpeg2) r = std::clamp(r, -2048, 2047);
        // An r of 0 takes the second branch and still gives 0, because off is smaller than q for
        // each nonzero scale in the table.
        int32_t l = r > 0 ? (r + off) / q : (r - off) / q;
        dst[i] = static_cast<int16_t>(std::clamp(l, -lmax, lmax));
    }
}
}  // namespace

// code_out may be null; otherwise it receives the code unchanged. The MPEG-2 form leaves its
// counterpart untouched.
void quant_intra_mpeg1(int16_t *dst, const int16_t *src, const uint16_t *matrix, int32_t code,
                       int32_t *code_out, int32_t dcp, int32_t qst) {
    quant_intra_plain<false>(dst, src, matrix, code, dcp, qst);
    if (code_out) *code_out = code;
}

void quant_intra_mpeg2(int16_t *dst, const int16_t *src, const uint16_t *matrix, int32_t code,
                       int32_t *, int32_t dcp, int32_t qst) {
    quant_intra_plain<true>(dst, src, matrix, code, dcp, qst);
}

// Divides by the code itself and ignores the scale type. Since the linear scale is 2 x code, 8F /
// W / code equals 16F / W / q: F = 100, W = 16 and code 4 give 50 / 4 = 12. Both divisions
// truncate, with no rounding offset, and max_quant_index is not applied.
void quant_nonintra_mpeg1(int16_t *dst, const int16_t *src, const uint16_t *matrix, int32_t code,
                          int32_t *, int32_t) {
    const int32_t c = std::max(1, code & 31);
    for (int i = 0; i < 64; ++i) {
        int32_t l = ((8 * src[i]) / weight(matrix[i])) / c;
        dst[i] = static_cast<int16_t>(std::clamp(l, -255, 255));
    }
}

void quant_nonintra_mpeg2(int16_t *dst, const int16_t *src, const uint16_t *matrix, int32_t code,
                          int32_t *, int32_t qst) {
    // Code 0 is quantised with scale 1 here, whereas the plain intra form zeroes its AC positions
    // for that code.
    const int32_t q = std::max(1, quantiser_scale_table[qst ? 1 : 0][code & 31]);
    for (int i = 0; i < 64; ++i) {
        // The matrix step rounds and the scale step truncates: F = 100 and W = 17 give 94.1,
        // rounded to 94, and with q = 8 the level is 11.
        int32_t l = rnd(16.0 * src[i] / weight(matrix[i])) / q;
        dst[i] = static_cast<int16_t>(std::clamp(l, -2047, 2047));
    }
}

// Applies the matrix without any quantiser scale, so the results are weighted coefficients still
// to be divided by q. The quotient truncates toward zero.
void prequant_intra(int16_t *dst, const int16_t *src, const uint16_t *matrix, int32_t dcp) {
    dst[0] = intra_dc(src[0], dcp);
    for (int i = 1; i < 64; ++i)
        dst[i] = static_cast<int16_t>(std::clamp((16 * src[i]) / weight(matrix[i]), -2047, 2047));
}

void prequant_nonintra(int16_t *dst, const int16_t *src, const uint16_t *matrix) {
    for (int i = 0; i < 64; ++i)
        dst[i] = static_cast<int16_t>(std::clamp((16 * src[i]) / weight(matrix[i]), -2047, 2047));
}

// Unlike prequant_intra, this rounds to the nearest integer with ties to even: for W = 32, F = 9
// gives 4.5 and becomes 4, while F = 11 gives 5.5 and becomes 6. Truncation would give 4 and 5.
void prequant_intra_sse2_c(int16_t *dst, const int16_t *src, const uint16_t *matrix,
                           int32_t dcp) {
    dst[0] = intra_dc(src[0], dcp);
    for (int i = 1; i < 64; ++i) {
        const float w = static_cast<float>(weight(matrix[i]));
        const float r0 = 1.0f / w;  // correctly rounded estimate: the same on every processor
        // One Newton step in single precision. The operations and their order have to stay those
        // of prequant_intra_sse2, or the last bit of the product may differ and move a tie.
        const float r = r0 * (2.0f - w * r0);
        const float v = static_cast<float>(16 * src[i]) * r;
        // The conversion follows the rounding mode of the SSE control register, so ties to even
        // depend on its default setting.
        dst[i] = static_cast<int16_t>(std::clamp(round_nearest_even_f(v), -2047, 2047));
    }
}

// ---- Reciprocal forms (references) ----------------------------------------------------------
// Magnitudes are taken of the coefficient limited to -2047..2047 (the forward transforms give
// -2040..2040), so every step fits unsigned 16-bit lanes; reciprocals are unsigned, which keeps
// matrix entries 1 and 2 (reciprocals 65535 and 32768) meaningful.

namespace {
// Both factors stay below 65536 at each call here, so the 32-bit product cannot wrap.
inline uint16_t hi16(uint32_t a, uint32_t b) { return static_cast<uint16_t>((a * b) >> 16); }
inline uint16_t magnitude(int16_t f) { return static_cast<uint16_t>(std::abs(std::clamp<int>(f, -2047, 2047))); }
inline int16_t with_sign(int16_t f, int32_t m) { return static_cast<int16_t>(f < 0 ? -m : m); }

// Works on the magnitude and restores the sign at the end, so both signs truncate toward zero. F =
// 100, W = 16, q = 8: 1600 x 4096 >> 16 = 100, plus 3 is 103, and 103 x 8192 >> 16 = 12. A
// reciprocal that was rounded down can end one lower than a true division: 48 x 21845 >> 16 is 15,
// not 48 / 3 = 16.
template <bool Mpeg2>
inline int16_t recip_intra_one(int16_t f, uint16_t rw, uint16_t rq, uint16_t off) {
    uint32_t s = hi16(uint32_t(magnitude(f)) << 4, rw);
    // The uneven limits reproduce the -2048..2047 clamp of the plain form on a magnitude.
    if (Mpeg2) s = std::min<uint32_t>(s, f < 0 ? 2048 : 2047);
    uint32_t y = s + off;
    uint32_t l = std::min<uint32_t>(hi16(y, rq), Mpeg2 ? 2047 : 255);
    return with_sign(f, static_cast<int32_t>(l));
}

template <bool Mpeg2>
void quant_intra_recip(int16_t *dst, const int16_t *src, const uint16_t *table, uint16_t rq,
                       uint16_t off, int32_t dcp, int32_t limit) {
    for (int i = 0; i < 64; ++i)
        dst[i] = i < limit ? recip_intra_one<Mpeg2>(src[i], table[i], rq, off) : 0;
    // Must follow the loop, which also runs position 0 through the AC arithmetic. As src[0] is
    // read again here, dst must not be the same block as src.
    dst[0] = intra_dc(src[0], dcp);
}

inline int16_t recip_nonintra_one(int16_t f, uint16_t rw, uint16_t rq, uint32_t lmax) {
    uint32_t a = hi16(uint32_t(magnitude(f)) << 4, rw);
    return with_sign(f, static_cast<int32_t>(std::min<uint32_t>(hi16(a, rq), lmax)));
}
}  // namespace

// With scale 8 the offset is 28 >> 3 = 3. The reference and SIMD reciprocal forms both call this,
// which keeps their rounding equal.
uint16_t quant_offset(int32_t qst, int32_t code) {
    return static_cast<uint16_t>((3 * quantiser_scale_table[qst ? 1 : 0][code & 31] + 4) >> 3);
}

// table holds reciprocals as init_quant_reciprocals stores them, not matrix entries. This applies
// to the other reciprocal forms too.
void quant_intra_mpeg1_mmx_c(int16_t *dst, const int16_t *src, const uint16_t *table,
                             int32_t code, int32_t *, int32_t dcp, int32_t qst) {
    quant_intra_recip<false>(dst, src, table, qscale_reciprocals[code & 31][0],
                             quant_offset(qst, code), dcp, quant_limit_index());
}

// Passes 64 as the limit, so max_quant_index has no effect here, unlike in the SSE2 form below.
void quant_intra_mpeg2_mmx_c(int16_t *dst, const int16_t *src, const uint16_t *table,
                             int32_t code, int32_t *, int32_t dcp, int32_t qst) {
    quant_intra_recip<true>(dst, src, table, qscale_reciprocals[code & 31][0],
                            quant_offset(qst, code), dcp, 64);
}

// Picks the scale reciprocal by qst from the constant table, so it does not depend on the scale
// type last given to init_quant_reciprocals.
void quant_intra_mpeg2_sse2_c(int16_t *dst, const int16_t *src, const uint16_t *table,
                              int32_t code, int32_t *, int32_t dcp, int32_t qst) {
    quant_intra_recip<true>(dst, src, table,
                            static_cast<uint16_t>(quantiser_scale_reciprocals[qst ? 1 : 0][code & 31]),
                            quant_offset(qst, code), dcp, quant_limit_index());
}

void quant_nonintra_mpeg1_mmx_c(int16_t *dst, const int16_t *src, const uint16_t *table,
                                int32_t code, int32_t *, int32_t) {
    // The matrix reciprocal applies as in the MPEG-2 form, so a non-flat non-intra matrix
    // quantises at the scale its inverse reconstructs (with the flat matrix of 16s this is
    // hi16(|F| x R_q)).
    const uint16_t rq = qscale_reciprocals[code & 31][0];
    for (int i = 0; i < 64; ++i) dst[i] = recip_nonintra_one(src[i], table[i], rq, 255);
}

void quant_nonintra_mpeg2_mmx_c(int16_t *dst, const int16_t *src, const uint16_t *table,
                                int32_t code, int32_t *, int32_t) {
    const uint16_t rq = qscale_reciprocals[code & 31][0];
    const int32_t limit = quant_limit_index();
    for (int i = 0; i < 64; ++i)
        dst[i] = i < limit ? recip_nonintra_one(src[i], table[i], rq, 2047) : 0;
}

void quant_nonintra_mpeg2_sse2_c(int16_t *dst, const int16_t *src, const uint16_t *table,
                                 int32_t code, int32_t *, int32_t qst) {
    // The cast turns the stored -1 of scale 1 back into 65535; a sign-extended value would spoil
    // the product in hi16.
    const uint16_t rq = static_cast<uint16_t>(quantiser_scale_reciprocals[qst ? 1 : 0][code & 31]);
    for (int i = 0; i < 64; ++i) dst[i] = recip_nonintra_one(src[i], table[i], rq, 2047);
}

// ---- Inverse quantisers (exactly the reconstruction of the standards) -----------------------

void iquant_intra_mpeg1(int16_t *dst, const int16_t *src, const uint16_t *matrix, int32_t q,
                        int32_t dcp) {
    // q is the quantiser scale itself, not its code. The DC is multiplied rather than shifted
    // left, which is well defined for negative values as well.
    dst[0] = static_cast<int16_t>(src[0] * (1 << (3 - (dcp & 3))));
    for (int i = 1; i < 64; ++i) {
        int32_t l = src[i];
        if (l == 0) {
            dst[i] = 0;
            continue;
        }
        int32_t v = (l * q * matrix[i]) / 16;
        // Moves an even result one toward zero: level 12 with q = 8 and W = 16 gives 96, stored as
        // 95, and -12 gives -95. This comes before the clamp, so values below the range still end
        // at the even -2048.
        if (v != 0 && (v & 1) == 0) v -= v > 0 ? 1 : -1;
        dst[i] = static_cast<int16_t>(std::clamp(v, -2048, 2047));
    }
}

void iquant_nonintra_mpeg1(int16_t *dst, const int16_t *src, const uint16_t *matrix,
                           int32_t q) {
    for (int i = 0; i < 64; ++i) {
        int32_t l = src[i];
        // Zero has to be skipped: the sign term below yields -1 for it and would rebuild a nonzero
        // coefficient.
        if (l == 0) {
            dst[i] = 0;
            continue;
        }
        // Rebuilds at the middle of the step, half a level further from zero: level 12, q = 8 and
        // W = 16 give 25 x 128 / 32 = 100, which the next line makes 99.
        int32_t v = ((2 * l + (l > 0 ? 1 : -1)) * q * matrix[i]) / 32;
        if (v != 0 && (v & 1) == 0) v -= v > 0 ? 1 : -1;
        dst[i] = static_cast<int16_t>(std::clamp(v, -2048, 2047));
    }
}

namespace {
// Leaves the sum of the block odd. Flipping the low bit raises an even dst[63] by one and lowers
// an odd one by one, so 2047 becomes 2046 and -2048 becomes -2047, and the value stays in range. A
// block of zeros ends with dst[63] = 1.
void mismatch_control(int16_t *dst) {
    int32_t sum = 0;
    for (int i = 0; i < 64; ++i) sum += dst[i];
    if ((sum & 1) == 0) dst[63] = static_cast<int16_t>(dst[63] ^ 1);
}
}  // namespace

void iquant_intra_mpeg2(int16_t *dst, const int16_t *src, const uint16_t *matrix, int32_t q,
                        int32_t dcp) {
    dst[0] = static_cast<int16_t>(src[0] * (1 << (3 - (dcp & 3))));
    for (int i = 1; i < 64; ++i) {
        int32_t l = src[i];
        dst[i] = l == 0 ? 0
                        : static_cast<int16_t>(std::clamp((l * q * matrix[i]) / 16, -2048, 2047));
    }
    // Runs after the DC is stored, because the DC counts toward the sum.
    mismatch_control(dst);
}

void iquant_nonintra_mpeg2(int16_t *dst, const int16_t *src, const uint16_t *matrix,
                           int32_t q) {
    for (int i = 0; i < 64; ++i) {
        int32_t l = src[i];
        // No step to odd values here, so 100 stays 100 where the MPEG-1 form stores 99; the parity
        // is settled once for the block instead.
        dst[i] = l == 0 ? 0
                        : static_cast<int16_t>(std::clamp(
                              ((2 * l + (l > 0 ? 1 : -1)) * q * matrix[i]) / 32, -2048, 2047));
    }
    mismatch_control(dst);
}

// The SIMD inverse quantisers compute exactly the plain reconstruction.
void iquant_intra_mpeg1_mmx_c(int16_t *d, const int16_t *s, const uint16_t *m, int32_t q,
                              int32_t dcp) {
    iquant_intra_mpeg1(d, s, m, q, dcp);
}
void iquant_intra_mpeg2_mmx_c(int16_t *d, const int16_t *s, const uint16_t *m, int32_t q,
                              int32_t dcp) {
    iquant_intra_mpeg2(d, s, m, q, dcp);
}
void iquant_intra_mpeg2_sse2_c(int16_t *d, const int16_t *s, const uint16_t *m, int32_t q,
                               int32_t dcp) {
    iquant_intra_mpeg2(d, s, m, q, dcp);
}
void iquant_nonintra_mpeg1_mmx_c(int16_t *d, const int16_t *s, const uint16_t *m, int32_t q) {
    iquant_nonintra_mpeg1(d, s, m, q);
}
void iquant_nonintra_mpeg2_mmx_c(int16_t *d, const int16_t *s, const uint16_t *m, int32_t q) {
    iquant_nonintra_mpeg2(d, s, m, q);
}
