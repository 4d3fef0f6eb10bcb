// The all-zero test of non-intra blocks before the forward transform.
//
// The bound. Let e be the exact orthonormal DCT matrix, W the orthonormal 8-point Hadamard
// matrix (natural order, W[p][n] = (-1)^popcount(p & n) / sqrt(8)) and M = e W^T. M is
// orthogonal, and row u of M is zero outside the group G(u) of Hadamard indices: {0} for u = 0,
// {3} for 4, {5, 6} for 2 and 6, {1, 2, 4, 7} for 1, 3, 5 and 7 (the DCT factors through the
// Hadamard transform). With H = W f W^T (H_int = 8 H the integer transform of the residual f),
//   out_exact[u][v] = sum over p in G(u), q in G(v) of M[u][p] M[v][q] H[p][q],
// which by Cauchy-Schwarz is at most sqrt(sum of H[p][q]^2 over the group pair) = sqrt(G / 64),
// G the group pair's sum of H_int^2.
// A form computes with its rounded matrix a (the double form with 2e, scaling by 1/4 exactly)
// and rounds: out[u][v] = sum_x a[v][x] (sum_y a[u][y] f[y][x]), each dot product of 8 terms
// summed in sequence, one rounding a product and a sum; its SIMD implementations give the same
// bits. (a_u x a_v) - (e_u x e_v) has entries of at most 2 |e| d + d^2 (d the largest |a - e|), and
// a computed dot product differs from its exact value by at most g sum |a_i x_i|, g = 8u/(1 - 8u)
// (u = 2^-24 single, 2^-53 double; no term is subnormal: the inputs are integers and no matrix
// entry is below 0.09), which over both passes makes ((1 + g)^2 - 1) m^2 S, m the largest |a|.
// So |unrounded out| <= sqrt(G / 64) + error x S with error = 2 |e| d + d^2 + ((1 + g)^2 - 1) m^2
// (times the scale), and S <= 64 x 511 for residuals within -511..511. Rounding to an integer adds
// at most 1/2: outputs below Z - 1/2 unrounded are at most Z - 1 in magnitude.
//
// Z, the smallest magnitude that the quantiser maps to a nonzero level at some position, comes
// from the quantiser itself: it maps each coefficient on its own (position, value) to a level,
// so quantising blocks of 64 equal values +m and -m for m = 0, 1, 2, ... until a level appears
// shows that every magnitude below Z quantises to 0 at every position.
#include "transform/zero_blocks.h"

#include <emmintrin.h>

#include <cmath>
#include <cstring>

#include "transform/dct_internal.h"

namespace {

constexpr double kSafety = 1.0 + 1.0 / (1 << 20);  // kept over the error against its own rounding
constexpr int32_t kMaxResidual = 511;

// e[k][n] = c(k)/2 cos((2n + 1) k pi / 16) in long double.
long double exact_dct(int k, int n) {
    const long double pi = 3.141592653589793238462643383279502884L;
    const long double v = std::cos(static_cast<long double>((2 * n + 1) * k) * pi / 16.0L) / 2.0L;
    return k == 0 ? v / std::sqrt(2.0L) : v;
}

// a_ortho = half_scale x a is the form's matrix in the orthonormal scaling.
template <class Matrix>
FdctBound bound_of(const Matrix &a, double half_scale, double unit) {
    long double d = 0, m = 0;
    for (int k = 0; k < 8; ++k)
        for (int n = 0; n < 8; ++n) {
            const long double v = static_cast<long double>(a[k][n]) * half_scale;
            d = std::max(d, std::fabs(v - exact_dct(k, n)));
            m = std::max(m, std::fabs(v));
        }
    const long double g = 8 * unit / (1 - 8 * unit);
    FdctBound b;
    b.usable = true;
    b.error = double((2 * 0.5L * d + d * d + ((1 + g) * (1 + g) - 1) * m * m) * kSafety);
    return b;
}

}  // namespace

FdctBound fdct_bound(dct_fn form) {
    if (form == &fdct_ipp_c || form == &fdct_ipp_sse2 || form == &fdct_ipp_avx2 || form == &fdct_ipp)
        return bound_of(dct_matrix().a, 1.0, std::ldexp(1.0, -24));
    if (form == &fdct_float || form == &fdct_float_sse2 || form == &fdct_float_avx2) {
        double c[8][8];
        fill_float_dct_constants(c);
        return bound_of(c, 0.5, std::ldexp(1.0, -53));
    }
    return {};
}

namespace {

struct Cache {
    uint32_t generation = ~0u;
    dct_fn fdct = nullptr;
    quant_nonintra_fn quant = nullptr;
    const uint16_t *table = nullptr;
    uint16_t table_copy[64] = {};
    int32_t qst = -1, limit = -1;
    FdctBound bound;
    bool known[32] = {};
    ZeroLimits limits[32];
};
Cache cache;

// The library's reciprocal tables change only in init_quant_reciprocals (which counts them); a
// table of the caller's (the plain quantisers read the matrix itself) is compared by content.
bool own_table(const uint16_t *t) { return t == nonintra_quant_reciprocals || t == intra_quant_reciprocals; }

bool same_quantiser(const TransformSlots &s, int32_t qst) {
    return cache.generation == quant_table_generation && cache.fdct == s.fdct_func &&
           cache.quant == s.quant_nonintra_func && cache.table == s.quant_nonintra_table && cache.qst == qst &&
           cache.limit == max_quant_index &&
           (own_table(s.quant_nonintra_table) ||
            std::memcmp(cache.table_copy, s.quant_nonintra_table, sizeof cache.table_copy) == 0);
}

// The smallest magnitude that quantises to a nonzero level at some position, at most 2048.
int32_t first_nonzero_magnitude(const TransformSlots &s, int32_t code, int32_t qst) {
    alignas(32) int16_t in[64], out[64];
    for (int32_t m = 0; m < 2048; ++m) {
        for (int sign : {1, -1}) {
            for (int16_t &v : in) v = int16_t(sign * m);
            int32_t own = code;
            s.quant_nonintra_func(out, in, s.quant_nonintra_table, code, &own, qst);
            if (block_any_nonzero(out)) return m;
        }
    }
    return 2048;
}

}  // namespace

const ZeroLimits *zero_limits(const TransformSlots &s, int32_t code, int32_t qst) {
    if (!s.fdct_func || !s.quant_nonintra_func || !s.quant_nonintra_table || code < 1 || code > 31) return nullptr;
    if (!same_quantiser(s, qst)) {
        cache = Cache{};
        cache.generation = quant_table_generation;
        cache.fdct = s.fdct_func;
        cache.quant = s.quant_nonintra_func;
        cache.table = s.quant_nonintra_table;
        std::memcpy(cache.table_copy, s.quant_nonintra_table, sizeof cache.table_copy);
        cache.qst = qst;
        cache.limit = max_quant_index;
        cache.bound = fdct_bound(s.fdct_func);
    }
    if (!cache.bound.usable) return nullptr;
    // The reciprocal forms also read the process-wide quantiser_scale reciprocals, which change
    // only with the generation.
    if (!cache.known[code]) {
        const double room = double(first_nonzero_magnitude(s, code, qst)) - 0.5 -
                            cache.bound.error * (64.0 * kMaxResidual);
        ZeroLimits l;
        if (room > 0) {
            // The largest G with sqrt(G / 64) < room, one less for the product's own rounding.
            const double g = std::ceil(64.0 * room * room) - 2;
            l.energy_limit = g > 0 ? uint32_t(g) : 0;
        }
        cache.limits[code] = l;
        cache.known[code] = true;
    }
    return &cache.limits[code];
}

namespace {

// Group of each Hadamard index (0: {0}, 1: {3}, 2: {5, 6}, 3: {1, 2, 4, 7}).
constexpr int kGroup[8] = {0, 3, 3, 1, 3, 2, 2, 3};

inline bool group_energies_within(const uint32_t e[4][8], uint32_t limit) {
    for (int g = 0; g < 4; ++g) {
        const uint32_t *l = e[g];
        if (l[0] > limit || l[3] > limit || l[5] + l[6] > limit || l[1] + l[2] + l[4] + l[7] > limit) return false;
    }
    return true;
}

}  // namespace

bool residual_quantises_to_zero_c(const int16_t *f, const ZeroLimits &limits) {
    if (limits.energy_limit == 0) return false;
    int32_t h[64];
    for (int i = 0; i < 64; ++i) {
        if (f[i] > kMaxResidual || f[i] < -kMaxResidual) return false;
        h[i] = f[i];
    }
    // Natural-order Hadamard transform of the rows, then of the columns.
    for (int len = 1; len < 8; len <<= 1)
        for (int r = 0; r < 8; ++r)
            for (int i = 0; i < 8; i += 2 * len)
                for (int j = i; j < i + len; ++j) {
                    const int32_t a = h[8 * r + j], b = h[8 * r + j + len];
                    h[8 * r + j] = a + b, h[8 * r + j + len] = a - b;
                }
    for (int len = 1; len < 8; len <<= 1)
        for (int c = 0; c < 8; ++c)
            for (int i = 0; i < 8; i += 2 * len)
                for (int j = i; j < i + len; ++j) {
                    const int32_t a = h[8 * j + c], b = h[8 * (j + len) + c];
                    h[8 * j + c] = a + b, h[8 * (j + len) + c] = a - b;
                }
    // e[group of the row index][column index]: sums of squares (64-bit: no input overflows them).
    uint64_t e[4][8] = {};
    for (int p = 0; p < 8; ++p)
        for (int q = 0; q < 8; ++q) e[kGroup[p]][q] += uint64_t(int64_t(h[8 * p + q]) * h[8 * p + q]);
    uint32_t e32[4][8];
    for (int g = 0; g < 4; ++g)
        for (int q = 0; q < 8; ++q) {
            if (e[g][q] > limits.energy_limit) return false;
            e32[g][q] = uint32_t(e[g][q]);
        }
    return group_energies_within(e32, limits.energy_limit);
}

#define PELORIX_BF(a, b)                                                                                   \
    do {                                                                                                   \
        const __m128i s_ = _mm_add_epi16(a, b), d_ = _mm_sub_epi16(a, b);                                 \
        a = s_, b = d_;                                                                                    \
    } while (0)

bool residual_quantises_to_zero_sse2(const int16_t *f, const ZeroLimits &limits) {
    if (limits.energy_limit == 0) return false;
    const __m128i *src = reinterpret_cast<const __m128i *>(f);
    __m128i r0 = _mm_loadu_si128(src), r1 = _mm_loadu_si128(src + 1), r2 = _mm_loadu_si128(src + 2),
            r3 = _mm_loadu_si128(src + 3), r4 = _mm_loadu_si128(src + 4), r5 = _mm_loadu_si128(src + 5),
            r6 = _mm_loadu_si128(src + 6), r7 = _mm_loadu_si128(src + 7);
    {
        // Values within -511..511: |v + 511| <= 1022 unsigned, by a saturating subtraction.
        const __m128i bias = _mm_set1_epi16(kMaxResidual), span = _mm_set1_epi16(2 * kMaxResidual);
        __m128i out = _mm_setzero_si128();
#define PELORIX_OUT(r) out = _mm_or_si128(out, _mm_subs_epu16(_mm_add_epi16(r, bias), span))
        PELORIX_OUT(r0); PELORIX_OUT(r1); PELORIX_OUT(r2); PELORIX_OUT(r3);
        PELORIX_OUT(r4); PELORIX_OUT(r5); PELORIX_OUT(r6); PELORIX_OUT(r7);
#undef PELORIX_OUT
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(out, _mm_setzero_si128())) != 0xFFFF) return false;
    }
    // Columns (across the registers), transpose, columns again: every output within -32704..32704.
    PELORIX_BF(r0, r1); PELORIX_BF(r2, r3); PELORIX_BF(r4, r5); PELORIX_BF(r6, r7);
    PELORIX_BF(r0, r2); PELORIX_BF(r1, r3); PELORIX_BF(r4, r6); PELORIX_BF(r5, r7);
    PELORIX_BF(r0, r4); PELORIX_BF(r1, r5); PELORIX_BF(r2, r6); PELORIX_BF(r3, r7);
    {
        const __m128i a0 = _mm_unpacklo_epi16(r0, r1), a1 = _mm_unpackhi_epi16(r0, r1);
        const __m128i a2 = _mm_unpacklo_epi16(r2, r3), a3 = _mm_unpackhi_epi16(r2, r3);
        const __m128i a4 = _mm_unpacklo_epi16(r4, r5), a5 = _mm_unpackhi_epi16(r4, r5);
        const __m128i a6 = _mm_unpacklo_epi16(r6, r7), a7 = _mm_unpackhi_epi16(r6, r7);
        const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
        const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
        const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
        const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
        r0 = _mm_unpacklo_epi64(b0, b4), r1 = _mm_unpackhi_epi64(b0, b4);
        r2 = _mm_unpacklo_epi64(b1, b5), r3 = _mm_unpackhi_epi64(b1, b5);
        r4 = _mm_unpacklo_epi64(b2, b6), r5 = _mm_unpackhi_epi64(b2, b6);
        r6 = _mm_unpacklo_epi64(b3, b7), r7 = _mm_unpackhi_epi64(b3, b7);
    }
    PELORIX_BF(r0, r1); PELORIX_BF(r2, r3); PELORIX_BF(r4, r5); PELORIX_BF(r6, r7);
    PELORIX_BF(r0, r2); PELORIX_BF(r1, r3); PELORIX_BF(r4, r6); PELORIX_BF(r5, r7);
    PELORIX_BF(r0, r4); PELORIX_BF(r1, r5); PELORIX_BF(r2, r6); PELORIX_BF(r3, r7);
    // Register i now holds the outputs of horizontal index i (lanes: vertical index); the groups
    // are the same in both directions. One output above the limit's root already fails; below it
    // every square is under 2^28 and a group pair's sum of at most 16 of them fits 32 bits.
    const __m128i root = _mm_set1_epi16(int16_t(std::sqrt(double(limits.energy_limit))));
    __m128i big = _mm_setzero_si128();
#define PELORIX_BIG(r) big = _mm_or_si128(big, _mm_cmpgt_epi16(_mm_max_epi16(r, _mm_sub_epi16(_mm_setzero_si128(), r)), root))
    PELORIX_BIG(r0); PELORIX_BIG(r1); PELORIX_BIG(r2); PELORIX_BIG(r3);
    PELORIX_BIG(r4); PELORIX_BIG(r5); PELORIX_BIG(r6); PELORIX_BIG(r7);
#undef PELORIX_BIG
    if (_mm_movemask_epi8(big)) return false;
#define PELORIX_SQ_LO(r) _mm_unpacklo_epi16(_mm_mullo_epi16(r, r), _mm_mulhi_epi16(r, r))
#define PELORIX_SQ_HI(r) _mm_unpackhi_epi16(_mm_mullo_epi16(r, r), _mm_mulhi_epi16(r, r))
    alignas(16) uint32_t e[4][8];
    // Groups of the register index: 0 {r0}, 1 {r3}, 2 {r5, r6}, 3 {r1, r2, r4, r7}.
    _mm_store_si128(reinterpret_cast<__m128i *>(e[0]), PELORIX_SQ_LO(r0));
    _mm_store_si128(reinterpret_cast<__m128i *>(e[0] + 4), PELORIX_SQ_HI(r0));
    _mm_store_si128(reinterpret_cast<__m128i *>(e[1]), PELORIX_SQ_LO(r3));
    _mm_store_si128(reinterpret_cast<__m128i *>(e[1] + 4), PELORIX_SQ_HI(r3));
    _mm_store_si128(reinterpret_cast<__m128i *>(e[2]), _mm_add_epi32(PELORIX_SQ_LO(r5), PELORIX_SQ_LO(r6)));
    _mm_store_si128(reinterpret_cast<__m128i *>(e[2] + 4), _mm_add_epi32(PELORIX_SQ_HI(r5), PELORIX_SQ_HI(r6)));
    _mm_store_si128(reinterpret_cast<__m128i *>(e[3]),
                    _mm_add_epi32(_mm_add_epi32(PELORIX_SQ_LO(r1), PELORIX_SQ_LO(r2)),
                                  _mm_add_epi32(PELORIX_SQ_LO(r4), PELORIX_SQ_LO(r7))));
    _mm_store_si128(reinterpret_cast<__m128i *>(e[3] + 4),
                    _mm_add_epi32(_mm_add_epi32(PELORIX_SQ_HI(r1), PELORIX_SQ_HI(r2)),
                                  _mm_add_epi32(PELORIX_SQ_HI(r4), PELORIX_SQ_HI(r7))));
#undef PELORIX_SQ_LO
#undef PELORIX_SQ_HI
    return group_energies_within(e, limits.energy_limit);
}
#undef PELORIX_BF
