// AVX2 forms of the 32-bit integer DCT pair (fdct_int, idct_int): eight rows or columns per
// register with wrapping 32-bit lanes, bit for bit equal to the plain forms.  Reached only when
// the CPU has AVX2.
#include "transform/dct_avx2_helpers.h"
#include "transform/dct_internal.h"
#include "transform/transform.h"

#include <immintrin.h>

namespace {

using v8 = __m256i;
inline v8 add(v8 a, v8 b) { return _mm256_add_epi32(a, b); }
inline v8 sub(v8 a, v8 b) { return _mm256_sub_epi32(a, b); }
inline v8 mul(v8 a, int c) { return _mm256_mullo_epi32(a, _mm256_set1_epi32(c)); }
inline v8 addc(v8 a, int c) { return _mm256_add_epi32(a, _mm256_set1_epi32(c)); }
template <int N>
inline v8 sra(v8 a) {
    return _mm256_srai_epi32(a, N);
}

inline void load_widened(v8 r[8], const int16_t *src) {
    for (int i = 0; i < 8; ++i)
        r[i] = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 8 * i)));
}

inline __m128i narrow(v8 v) {
    // Keep the low 16 bits of each lane (the plain forms store 16 bits).
    v8 s = _mm256_srai_epi32(_mm256_slli_epi32(v, 16), 16);
    return _mm_packs_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
}

// One pass of fdct_int over eight lanes; Column selects the column-pass rounding.
template <bool Column>
inline void fdct_pass(const v8 d[8], v8 w[8]) {
    constexpr int R = Column ? 16384 : 1024;
    constexpr int S = Column ? 15 : 11;
    v8 t0 = add(d[0], d[7]), t7 = sub(d[0], d[7]), t1 = add(d[1], d[6]), t6 = sub(d[1], d[6]);
    v8 t2 = add(d[2], d[5]), t5 = sub(d[2], d[5]), t3 = add(d[3], d[4]), t4 = sub(d[3], d[4]);
    v8 t10 = add(t0, t3), t13 = sub(t0, t3), t11 = add(t1, t2), t12 = sub(t1, t2);
    if (Column) {
        w[0] = sra<2>(addc(add(t10, t11), 2));
        w[4] = sra<2>(addc(sub(t10, t11), 2));
    } else {
        w[0] = mul(add(t10, t11), 4);
        w[4] = mul(sub(t10, t11), 4);
    }
    v8 z1 = mul(add(t12, t13), 4433);
    w[2] = sra<S>(addc(add(z1, mul(t13, 6270)), R));
    w[6] = sra<S>(addc(sub(z1, mul(t12, 15137)), R));
    v8 z5 = mul(add(add(t4, t5), add(t6, t7)), 9633);
    z1 = mul(add(t4, t7), -7373);
    v8 z2 = mul(add(t5, t6), -20995);
    v8 z3 = add(mul(add(t4, t6), -16069), z5);
    v8 z4 = add(mul(add(t5, t7), -3196), z5);
    w[7] = sra<S>(addc(add(add(mul(t4, 2446), z1), z3), R));
    w[5] = sra<S>(addc(add(add(mul(t5, 16819), z2), z4), R));
    w[3] = sra<S>(addc(add(add(mul(t6, 25172), z2), z3), R));
    w[1] = sra<S>(addc(add(add(mul(t7, 12299), z1), z4), R));
}

}  // namespace

void fdct_int_avx2(int16_t *dst, const int16_t *src) {
    v8 d[8], w[8], o[8];
    load_widened(d, src);
    transpose8x8_epi32(d);  // d[n]: element n of every row
    fdct_pass<false>(d, w); // w[k]: output k of every row
    transpose8x8_epi32(w);  // w[r]: workspace row r
    fdct_pass<true>(w, o);  // o[k]: output row k
    for (int k = 0; k < 8; ++k)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 8 * k), narrow(sra<3>(addc(o[k], 4))));
}

void idct_int_avx2(int16_t *dst, const int16_t *src) {
    v8 b[8];
    load_widened(b, src);
    transpose8x8_epi32(b);  // b[n]: element n of every row
    // Row pass (its all-zero-AC shortcut gives the same values as the full arithmetic).
    {
        v8 x0 = addc(mul(b[0], 2048), 128), x1 = mul(b[4], 2048), x2 = b[6], x3 = b[2], x4 = b[1],
           x5 = b[7], x6 = b[5], x7 = b[3], x8;
        x8 = mul(add(x4, x5), 565);
        x4 = add(x8, mul(x4, 2276));
        x5 = sub(x8, mul(x5, 3406));
        x8 = mul(add(x6, x7), 2408);
        x6 = sub(x8, mul(x6, 799));
        x7 = sub(x8, mul(x7, 4017));
        x8 = add(x0, x1);
        x0 = sub(x0, x1);
        x1 = mul(add(x3, x2), 1108);
        x2 = sub(x1, mul(x2, 3784));
        x3 = add(x1, mul(x3, 1568));
        x1 = add(x4, x6);
        x4 = sub(x4, x6);
        x6 = add(x5, x7);
        x5 = sub(x5, x7);
        x7 = add(x8, x3);
        x8 = sub(x8, x3);
        x3 = add(x0, x2);
        x0 = sub(x0, x2);
        x2 = sra<8>(addc(mul(add(x4, x5), 181), 128));
        x4 = sra<8>(addc(mul(sub(x4, x5), 181), 128));
        b[0] = sra<8>(add(x7, x1));
        b[1] = sra<8>(add(x3, x2));
        b[2] = sra<8>(add(x0, x4));
        b[3] = sra<8>(add(x8, x6));
        b[4] = sra<8>(sub(x8, x6));
        b[5] = sra<8>(sub(x0, x4));
        b[6] = sra<8>(sub(x3, x2));
        b[7] = sra<8>(sub(x7, x1));
    }
    transpose8x8_epi32(b);  // b[r]: row r; lanes are columns
    v8 out[8];
    {
        v8 x0 = addc(mul(b[0], 256), 8192), x1 = mul(b[4], 256), x2 = b[6], x3 = b[2], x4 = b[1],
           x5 = b[7], x6 = b[5], x7 = b[3], x8;
        x8 = addc(mul(add(x4, x5), 565), 4);
        x4 = sra<3>(add(x8, mul(x4, 2276)));
        x5 = sra<3>(sub(x8, mul(x5, 3406)));
        x8 = addc(mul(add(x6, x7), 2408), 4);
        x6 = sra<3>(sub(x8, mul(x6, 799)));
        x7 = sra<3>(sub(x8, mul(x7, 4017)));
        x8 = add(x0, x1);
        x0 = sub(x0, x1);
        x1 = addc(mul(add(x3, x2), 1108), 4);
        x2 = sra<3>(sub(x1, mul(x2, 3784)));
        x3 = sra<3>(add(x1, mul(x3, 1568)));
        x1 = add(x4, x6);
        x4 = sub(x4, x6);
        x6 = add(x5, x7);
        x5 = sub(x5, x7);
        x7 = add(x8, x3);
        x8 = sub(x8, x3);
        x3 = add(x0, x2);
        x0 = sub(x0, x2);
        x2 = sra<8>(addc(mul(add(x4, x5), 181), 128));
        x4 = sra<8>(addc(mul(sub(x4, x5), 181), 128));
        out[0] = sra<14>(add(x7, x1));
        out[1] = sra<14>(add(x3, x2));
        out[2] = sra<14>(add(x0, x4));
        out[3] = sra<14>(add(x8, x6));
        out[4] = sra<14>(sub(x8, x6));
        out[5] = sra<14>(sub(x0, x4));
        out[6] = sra<14>(sub(x3, x2));
        out[7] = sra<14>(sub(x7, x1));
    }
    // Columns whose entries below the first are all zero take clip((c0 + 32) >> 6).
    v8 any = _mm256_setzero_si256();
    for (int k = 1; k < 8; ++k) any = _mm256_or_si256(any, b[k]);
    const v8 shortcut = _mm256_cmpeq_epi32(any, _mm256_setzero_si256());
    const v8 dc = sra<6>(addc(b[0], 32));
    const v8 lo = _mm256_set1_epi32(-256), hi = _mm256_set1_epi32(255);
    for (int k = 0; k < 8; ++k) {
        v8 v = _mm256_blendv_epi8(out[k], dc, shortcut);
        v = _mm256_max_epi32(_mm256_min_epi32(v, hi), lo);
        __m128i p = _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 8 * k), p);
    }
}
