// Plain forms of the forward and inverse 8x8 DCT.
#include "transform/transform.h"
#include "transform/dct_internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {
// Builds the clip table at compile time: entry v + 512 holds v limited to -256..255, for v from
// -512 to 511. Entry 812, for v = 300, holds 255; entry 212, for v = -300, holds -256.
constexpr auto make_idct_clip_table() {
    struct T {
        int16_t v[1024];
    } t{};
    for (int i = -512; i < 512; ++i)
        t.v[i + 512] = static_cast<int16_t>(i < -256 ? -256 : (i > 255 ? 255 : i));
    return t;
}
// Being constexpr, its elements are constant expressions, so the writable array below is filled by
// static initialisation, before any constructor or function of the program runs.
constexpr auto kIdctClip = make_idct_clip_table();
}  // namespace

// In place from load; init_idct_clip rebuilds it at every InitDCT.
int16_t idct_clip_table[1024] = {
#define PELORIX_C8(i) kIdctClip.v[i], kIdctClip.v[i + 1], kIdctClip.v[i + 2], kIdctClip.v[i + 3], \
                      kIdctClip.v[i + 4], kIdctClip.v[i + 5], kIdctClip.v[i + 6], kIdctClip.v[i + 7]
#define PELORIX_C64(i) PELORIX_C8(i), PELORIX_C8(i + 8), PELORIX_C8(i + 16), PELORIX_C8(i + 24), \
                       PELORIX_C8(i + 32), PELORIX_C8(i + 40), PELORIX_C8(i + 48), PELORIX_C8(i + 56)
    PELORIX_C64(0),   PELORIX_C64(64),  PELORIX_C64(128), PELORIX_C64(192), PELORIX_C64(256),
    PELORIX_C64(320), PELORIX_C64(384), PELORIX_C64(448), PELORIX_C64(512), PELORIX_C64(576),
    PELORIX_C64(640), PELORIX_C64(704), PELORIX_C64(768), PELORIX_C64(832), PELORIX_C64(896),
    PELORIX_C64(960)
#undef PELORIX_C64
#undef PELORIX_C8
};

// Writes the same values the array starts with, so clip_idct gives equal results before and after
// this call.
void init_idct_clip() {
    for (int i = -512; i < 512; ++i)
        idct_clip_table[i + 512] = static_cast<int16_t>(i < -256 ? -256 : (i > 255 ? 255 : i));
}

// Fills c[k][n] = cos((2n + 1) k pi / 16), k being the frequency and n the sample, with row 0
// multiplied by sqrt(1/2). Each row then has a squared length of 4, so a one-dimensional pass is
// twice the orthonormal one, and both float transforms must divide by 4 once over their two
// passes.
void fill_float_dct_constants(double c[8][8]) {
    const double pi = 3.14159265358979323846;
    for (int k = 0; k < 8; ++k)
        for (int n = 0; n < 8; ++n) {
            double v = std::cos((2 * n + 1) * k * pi / 16.0);
            c[k][n] = k == 0 ? v * std::sqrt(0.5) : v;
        }
}

namespace {

// Limits to -256..255. The two tests come first because the table covers just -512..511; they keep
// the index v + 512 within 0..1023.
inline int16_t clip_idct(int32_t v) {
    if (v < -512) return -256;
    if (v > 511) return 255;
    return idct_clip_table[v + 512];
}

inline int16_t sat16(int32_t v) {
    return static_cast<int16_t>(std::clamp<int32_t>(v, -32768, 32767));
}
// 16-bit saturating add / subtract, left shift keeping the low 16 bits.
inline int16_t adds(int16_t a, int16_t b) { return sat16(int32_t(a) + b); }
inline int16_t subs(int16_t a, int16_t b) { return sat16(int32_t(a) - b); }
// Shifts as unsigned, so negative values are well defined. Bits above 16 are lost instead of
// saturating: shl16(4096, 3) gives -32768, not 32767. Callers therefore need operands small enough
// for their shift.
inline int16_t shl16(int16_t a, int n) {
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint16_t>(a) << n));
}
// Rounded high half of a signed 16x16 product.
inline int16_t rmulh(int16_t a, int16_t t) {
    // Adding 32768, half of 65536, rounds to nearest: 101 * 23170 = 2340170 is 35.7 units of 65536
    // and gives 36, where mulh gives 35.
    return static_cast<int16_t>((int32_t(a) * t + 32768) >> 16);
}
// Truncated high half of a signed 16x16 product.
inline int16_t mulh(int16_t a, int16_t c) { return static_cast<int16_t>((int32_t(a) * c) >> 16); }

// Rounds halves away from zero, 2.5 to 3 and -2.5 to -3, by moving half a unit outwards before
// truncating.
inline int16_t round_away(double v) {
    double r = v > 0.0 ? std::trunc(v + 0.5) : std::trunc(v - 0.5);
    return static_cast<int16_t>(static_cast<int32_t>(r));
}

struct FloatDctConstants {
    double c[8][8];
    void fill() { fill_float_dct_constants(c); }
};
FloatDctConstants fdct_consts, idct_consts;
bool fdct_consts_ready = false, idct_consts_ready = false;
double idct_work[64];

}  // namespace

// Separable transform by direct summation, rows then columns. The input is copied to doubles
// before dst is written, so both may be the same block. A flat block of 8 gives 45.25 in the first
// term of each row, then 45.25 * 8 * 0.7071 / 4 = 64, so the DC term is eight times the mean.
void fdct_float(int16_t *dst, const int16_t *src) {
    if (!fdct_consts_ready) {
        fdct_consts.fill();
        fdct_consts_ready = true;
    }
    const auto &c = fdct_consts.c;
    double in[64], rows[64];
    for (int i = 0; i < 64; ++i) in[i] = src[i];
    // Rows: unnormalised transform.
    for (int y = 0; y < 8; ++y)
        for (int v = 0; v < 8; ++v) {
            double s = 0.0;
            for (int x = 0; x < 8; ++x) s += in[8 * y + x] * c[v][x];
            rows[8 * y + v] = s;
        }
    // Columns, each output scaled by 1/4.
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u) {
            double s = 0.0;
            for (int y = 0; y < 8; ++y) s += rows[8 * y + v] * c[u][y];
            dst[8 * u + v] = round_away(s * 0.25);
        }
}

// Inverse of fdct_float with the same constants read transposed: the sum runs over the frequency
// index. A lone DC of 64 becomes 64 * 0.7071 / 4 = 11.31 along its row and 11.31 * 0.7071 = 8 in
// each sample.
void idct_float(int16_t *dst, const int16_t *src) {
    if (!idct_consts_ready) {
        idct_consts.fill();
        idct_consts_ready = true;
    }
    const auto &c = idct_consts.c;
    double rows[64];
    for (int i = 0; i < 64; ++i) idct_work[i] = src[i];
    // Rows, each output scaled by 1/4.
    for (int u = 0; u < 8; ++u)
        for (int x = 0; x < 8; ++x) {
            double s = 0.0;
            for (int v = 0; v < 8; ++v) s += idct_work[8 * u + v] * c[v][x];
            rows[8 * u + x] = s * 0.25;
        }
    for (int x = 0; x < 8; ++x)
        for (int y = 0; y < 8; ++y) {
            double s = 0.0;
            for (int u = 0; u < 8; ++u) s += rows[8 * u + x] * c[u][y];
            int16_t v = round_away(s);
            dst[8 * y + x] = static_cast<int16_t>(std::clamp<int>(v, -256, 255));
        }
}

// Integer forward transform: sums and differences of mirrored samples split each pass into even
// and odd outputs. The multipliers carry 13 fraction bits, and the results keep a factor of 8
// until the last line.
void fdct_int(int16_t *dst, const int16_t *src) {
    std::memcpy(dst, src, 64 * sizeof(int16_t));
    wint ws[64];
    // Row pass: eight times the Annex A scale.
    for (int r = 0; r < 8; ++r) {
        const int16_t *d = dst + 8 * r;
        wint *w = ws + 8 * r;
        wint t0 = d[0] + d[7], t7 = d[0] - d[7], t1 = d[1] + d[6], t6 = d[1] - d[6];
        wint t2 = d[2] + d[5], t5 = d[2] - d[5], t3 = d[3] + d[4], t4 = d[3] - d[4];
        wint t10 = t0 + t3, t13 = t0 - t3, t11 = t1 + t2, t12 = t1 - t2;
        // The direct outputs are multiplied by 4 to keep two extra bits for the column pass. The
        // multiplied outputs reach the same scale by shifting 11 instead of 13, with 1024 as half
        // a unit for rounding.
        w[0] = (t10 + t11) * 4;
        w[4] = (t10 - t11) * 4;
        wint z1 = (t12 + t13) * 4433;
        w[2] = (z1 + t13 * 6270 + 1024) >> 11;
        w[6] = (z1 - t12 * 15137 + 1024) >> 11;
        // z5 is shared by z3 and z4, and z1 to z4 each serve two outputs, which saves
        // multiplications over computing the four odd outputs separately.
        wint z5 = (t4 + t5 + t6 + t7) * 9633;
        z1 = (t4 + t7) * -7373;
        wint z2 = (t5 + t6) * -20995;
        wint z3 = (t4 + t6) * -16069 + z5;
        wint z4 = (t5 + t7) * -3196 + z5;
        w[7] = (t4 * 2446 + z1 + z3 + 1024) >> 11;
        w[5] = (t5 * 16819 + z2 + z4 + 1024) >> 11;
        w[3] = (t6 * 25172 + z2 + z3 + 1024) >> 11;
        w[1] = (t7 * 12299 + z1 + z4 + 1024) >> 11;
    }
    // Column pass.
    for (int c = 0; c < 8; ++c) {
        wint *w = ws + c;
        wint t0 = w[0] + w[56], t7 = w[0] - w[56], t1 = w[8] + w[48], t6 = w[8] - w[48];
        wint t2 = w[16] + w[40], t5 = w[16] - w[40], t3 = w[24] + w[32], t4 = w[24] - w[32];
        wint t10 = t0 + t3, t13 = t0 - t3, t11 = t1 + t2, t12 = t1 - t2;
        wint o[8];
        // Removes the two extra bits of the row pass; 2 is half of the divisor 4. The multiplied
        // outputs below shift by 15 for the same reason: 13 fraction bits plus these two.
        o[0] = (t10 + t11 + 2) >> 2;
        o[4] = (t10 - t11 + 2) >> 2;
        wint z1 = (t12 + t13) * 4433;
        o[2] = (z1 + t13 * 6270 + 16384) >> 15;
        o[6] = (z1 - t12 * 15137 + 16384) >> 15;
        wint z5 = (t4 + t5 + t6 + t7) * 9633;
        z1 = (t4 + t7) * -7373;
        wint z2 = (t5 + t6) * -20995;
        wint z3 = (t4 + t6) * -16069 + z5;
        wint z4 = (t5 + t7) * -3196 + z5;
        o[7] = (t4 * 2446 + z1 + z3 + 16384) >> 15;
        o[5] = (t5 * 16819 + z2 + z4 + 16384) >> 15;
        o[3] = (t6 * 25172 + z2 + z3 + 16384) >> 15;
        o[1] = (t7 * 12299 + z1 + z4 + 16384) >> 15;
        for (int k = 0; k < 8; ++k) w[8 * k] = o[k];
    }
    // Divides out the remaining factor of 8, rounded. For a flat block of 8 the row pass gives
    // 256, the column pass 512, and (512 + 4) >> 3 = 64, as in fdct_float.
    for (int i = 0; i < 64; ++i) dst[i] = static_cast<int16_t>(((ws[i] + 4) >> 3).v);
}

void idct_int(int16_t *dst, const int16_t *src) {
    // The row results stay in 32 bits: a 16-bit store would wrap for extreme coefficient
    // blocks and reconstruct garbage; for every block whose row results fit, this is the
    // same arithmetic.  32-bit steps wrap (well defined for any input).
    wint b[64];
    // The whole input is copied before dst is written, so dst may be the same block as src.
    for (int i = 0; i < 64; ++i) b[i] = src[i];
    for (int r = 0; r < 8; ++r) {
        wint *p = b + 8 * r;
        // With no AC terms the full path would give (2048 p[0] + 128) >> 8, which is exactly 8
        // p[0], so this shortcut changes the speed and not the result.
        if (!(p[1] | p[2] | p[3] | p[4] | p[5] | p[6] | p[7])) {
            wint v = p[0] * 8;
            for (int k = 0; k < 8; ++k) p[k] = v;
            continue;
        }
        // The inputs are loaded in butterfly order, not index order, and x8 is scratch. The direct
        // terms get 11 fraction bits to match the multipliers; 128 is half a unit for the final
        // shift by 8, which leaves a gain of 8.
        wint x0 = (p[0] * 2048) + 128, x1 = p[4] * 2048, x2 = p[6], x3 = p[2], x4 = p[1],
                x5 = p[7], x6 = p[5], x7 = p[3], x8;
        // A rotation with three multiplications instead of four: x4 becomes 2841 p[1] + 565 p[7]
        // and x5 becomes 565 p[1] - 2841 p[7]. The shared product must be formed before x4 and x5
        // are overwritten; the next two groups follow the same pattern.
        x8 = 565 * (x4 + x5);
        x4 = x8 + 2276 * x4;
        x5 = x8 - 3406 * x5;
        x8 = 2408 * (x6 + x7);
        x6 = x8 - 799 * x6;
        x7 = x8 - 4017 * x7;
        x8 = x0 + x1;
        x0 -= x1;
        x1 = 1108 * (x3 + x2);
        x2 = x1 - 3784 * x2;
        x3 = x1 + 1568 * x3;
        x1 = x4 + x6;
        x4 -= x6;
        x6 = x5 + x7;
        x5 -= x7;
        x7 = x8 + x3;
        x8 -= x3;
        x3 = x0 + x2;
        x0 -= x2;
        // 181 / 256 approximates 1 / sqrt(2); 128 rounds the shift. x4 is still needed by the next
        // line, so this result goes to x2, whose old value is already used up.
        x2 = (181 * (x4 + x5) + 128) >> 8;
        x4 = (181 * (x4 - x5) + 128) >> 8;
        p[0] = (x7 + x1) >> 8;
        p[1] = (x3 + x2) >> 8;
        p[2] = (x0 + x4) >> 8;
        p[3] = (x8 + x6) >> 8;
        p[4] = (x8 - x6) >> 8;
        p[5] = (x0 - x4) >> 8;
        p[6] = (x3 - x2) >> 8;
        p[7] = (x7 - x1) >> 8;
    }
    for (int c = 0; c < 8; ++c) {
        wint *p = b + c;
        // Same shortcut for a column: the full path would give (256 p[0] + 8192) >> 14, which
        // equals (p[0] + 32) >> 6. A lone DC of 64 leaves 512 after the rows, and 544 >> 6 = 8.
        if (!(p[8] | p[16] | p[24] | p[32] | p[40] | p[48] | p[56])) {
            int16_t v = clip_idct(((p[0] + 32) >> 6).v);
            for (int k = 0; k < 8; ++k) dst[8 * k + c] = v;
            continue;
        }
        // Just 8 fraction bits here, against 11 in the rows, since the row results are already
        // larger. The products below are shifted by 3, with 4 added for rounding, to come down to
        // the same scale. 8192 is half a unit of the final shift by 14.
        wint x0 = (p[0] * 256) + 8192, x1 = p[32] * 256, x2 = p[48], x3 = p[16], x4 = p[8],
                x5 = p[56], x6 = p[40], x7 = p[24], x8;
        x8 = 565 * (x4 + x5) + 4;
        x4 = (x8 + 2276 * x4) >> 3;
        x5 = (x8 - 3406 * x5) >> 3;
        x8 = 2408 * (x6 + x7) + 4;
        x6 = (x8 - 799 * x6) >> 3;
        x7 = (x8 - 4017 * x7) >> 3;
        x8 = x0 + x1;
        x0 -= x1;
        x1 = 1108 * (x3 + x2) + 4;
        x2 = (x1 - 3784 * x2) >> 3;
        x3 = (x1 + 1568 * x3) >> 3;
        x1 = x4 + x6;
        x4 -= x6;
        x6 = x5 + x7;
        x5 -= x7;
        x7 = x8 + x3;
        x8 -= x3;
        x3 = x0 + x2;
        x0 -= x2;
        x2 = (181 * (x4 + x5) + 128) >> 8;
        x4 = (181 * (x4 - x5) + 128) >> 8;
        dst[c] = clip_idct(((x7 + x1) >> 14).v);
        dst[8 + c] = clip_idct(((x3 + x2) >> 14).v);
        dst[16 + c] = clip_idct(((x0 + x4) >> 14).v);
        dst[24 + c] = clip_idct(((x8 + x6) >> 14).v);
        dst[32 + c] = clip_idct(((x8 - x6) >> 14).v);
        dst[40 + c] = clip_idct(((x0 - x4) >> 14).v);
        dst[48 + c] = clip_idct(((x3 - x2) >> 14).v);
        dst[56 + c] = clip_idct(((x7 - x1) >> 14).v);
    }
    for (int i = 0; i < 64; ++i) dst[i] = static_cast<int16_t>(std::clamp<int>(dst[i], -256, 255));
}

// ---- 16-bit fixed-point forward transform ---------------------------------------------------

namespace {
// Multipliers for the row pass of fdct_3dnow, with 14 fraction bits. Its column pass leaves output
// row r short of a factor s[r], which is folded in here so that it costs no extra multiplication.
// The largest entry, for r = 1, k = 1, n = 0, is 31521 and still fits 16 bits.
struct RowTables {
    int16_t t[8][8][4];  // [row r][output k][n = 0..3], applied to the butterfly terms
    RowTables() {
        const double pi = 3.14159265358979323846;
        const double s[8] = {1.0,
                             std::sqrt(2.0) * std::cos(pi / 16),
                             std::sqrt(2.0) * std::cos(pi / 8),
                             std::sqrt(2.0) * std::cos(3 * pi / 16),
                             1.0,
                             std::sqrt(2.0) * std::cos(3 * pi / 16),
                             std::sqrt(2.0) * std::cos(pi / 8),
                             std::sqrt(2.0) * std::cos(pi / 16)};
        for (int r = 0; r < 8; ++r)
            for (int k = 0; k < 8; ++k)
                for (int n = 0; n < 4; ++n) {
                    double a = k == 0 ? 1.0 : std::sqrt(2.0);
                    t[r][k][n] = static_cast<int16_t>(
                        std::lround(16384.0 * s[r] * a * std::cos((2 * n + 1) * k * pi / 16)));
                }
    }
};
// Built on the first call; C++ makes that initialisation happen once even when several threads
// arrive together.
const RowTables &row_tables() {
    static const RowTables tables;
    return tables;
}
}  // namespace

int16_t fdct_3dnow_row_coefficient(int r, int k, int n) {
    // Full table entry T_r(k, n) for n = 0..7, derived from the stored half by symmetry.
    const auto &t = row_tables().t;
    if (n < 4) return t[r][k][n];
    // The cosine at 7 - n equals that at n for even k and its negative for odd k. For r = 0, k =
    // 1, n = 7 the result is -t[0][1][0] = -22725.
    return (k & 1) ? static_cast<int16_t>(-t[r][k][7 - n]) : t[r][k][7 - n];
}

// Forward transform in saturating 16-bit steps for the columns and exact sums for the rows. A flat
// block of 8 gives 512 in the first row after the columns, each sum is then 1024, and (4 * 16384 *
// 1024 + 524288) >> 20 = 64.
void fdct_3dnow(int16_t *dst, const int16_t *src) {
    copy_block8x8_from_frame_block(dst, src);
    int16_t *b = dst;
    // Column pass.
    for (int c = 0; c < 8; ++c) {
        int16_t x[8];
        for (int k = 0; k < 8; ++k) x[k] = b[8 * k + c];
        // Three fraction bits are added for precision. The shift wraps, so sums and differences
        // must stay below 4096 in size, and those shifted by 4 below 2048; differences of
        // -255..255 samples reach 510.
        int16_t s07 = shl16(adds(x[0], x[7]), 3), s16 = shl16(adds(x[1], x[6]), 3);
        int16_t s25 = shl16(adds(x[2], x[5]), 3), s34 = shl16(adds(x[3], x[4]), 3);
        int16_t d07 = shl16(subs(x[0], x[7]), 3), d34 = shl16(subs(x[3], x[4]), 3);
        int16_t d16 = shl16(subs(x[1], x[6]), 4), d25 = shl16(subs(x[2], x[5]), 4);
        int16_t e10 = adds(s07, s34), e13 = subs(s07, s34);
        int16_t e11 = adds(s16, s25), e12 = subs(s16, s25);
        int16_t X[8];
        X[0] = adds(e10, e11);
        X[4] = subs(e10, e11);
        X[2] = adds(e13, rmulh(e12, 27146));
        X[6] = subs(rmulh(e13, 27146), e12);
        // 23170 / 65536 is half of 1 / sqrt(2). The fourth shift bit given to d16 and d25 makes up
        // for that half, so u and w are on the same scale as d07 and d34.
        int16_t u = rmulh(adds(d16, d25), 23170);
        int16_t w = rmulh(subs(d16, d25), 23170);
        int16_t p1 = adds(d34, w), p4 = subs(d34, w);
        int16_t q3 = adds(d07, u), q7 = subs(d07, u);
        X[1] = adds(q3, rmulh(p1, 13036));
        X[7] = subs(rmulh(q3, 13036), p1);
        // The wanted factor 43790 / 65536 does not fit a signed 16-bit multiplier, so 43790 -
        // 65536 = -21746 is used and the operand is added back once.
        X[3] = subs(q7, adds(rmulh(p4, -21746), p4));
        X[5] = adds(adds(rmulh(q7, -21746), q7), p4);
        for (int k = 0; k < 8; ++k) b[8 * k + c] = X[k];
    }
    // Row pass with exact 32-bit multiply-accumulate on the butterfly terms.
    const auto &t = row_tables().t;
    for (int r = 0; r < 8; ++r) {
        int16_t *x = b + 8 * r;
        int16_t sum[4], dif[4];
        for (int n = 0; n < 4; ++n) {
            sum[n] = adds(x[n], x[7 - n]);
            dif[n] = subs(x[n], x[7 - n]);
        }
        int16_t y[8];
        for (int k = 0; k < 8; ++k) {
            const int16_t *term = (k & 1) ? dif : sum;
            // Half of 1 << 20, for rounding. The shift by 20 removes 14 fraction bits of the
            // table, 3 of the column pass, and the division by 8 that normalises the transform.
            int64_t acc = 524288;
            for (int n = 0; n < 4; ++n) acc += int64_t(t[r][k][n]) * term[n];
            y[k] = sat16(static_cast<int32_t>(std::clamp<int64_t>(acc >> 20, -32768, 32767)));
        }
        std::memcpy(x, y, sizeof y);
    }
}

// ---- 16-bit fixed-point inverse transform ---------------------------------------------------

namespace {
// One-dimensional inverse on eight values in place; all inputs are read before the first store.
// Multipliers are half cosines scaled by 65536, which gives the orthonormal scale, so two passes
// need no further normalisation.
void idct_mmx_pass(int16_t *x) {
    // The product's high half is rounded down, so a small bias is added to the operand first to
    // raise it. The bias differs from term to term, so changing one alters the output bits.
    auto H = [](int16_t a, int16_t bias, int16_t c) { return mulh(adds(a, bias), c); };
    int16_t t2 = adds(H(x[2], 1, 30274), H(x[6], 3, 12540));
    int16_t t6 = subs(H(x[2], 3, 12540), H(x[6], 1, 30274));
    int16_t a0 = H(x[0], 1, 23170), a4 = H(x[4], 1, 23170);
    int16_t e0 = adds(a0, a4), e1 = subs(a0, a4);
    int16_t E0 = adds(e0, t2), E3 = subs(e0, t2), E1 = adds(e1, t6), E2 = subs(e1, t6);
    int16_t o1 = adds(H(x[1], 1, 32138), H(x[7], 6, 6393));
    int16_t o7 = subs(H(x[1], 6, 6393), H(x[7], 1, 32138));
    int16_t o3 = adds(H(x[3], 1, 27246), H(x[5], 2, 18205));
    int16_t o5 = subs(H(x[5], 1, 27246), H(x[3], 2, 18205));
    // The doubling is needed because 23170 / 65536 is half of 1 / sqrt(2).
    int16_t bb = mulh(adds(shl16(subs(o1, o3), 1), 1), 23170);
    int16_t cc = mulh(adds(shl16(subs(o7, o5), 1), 1), 23170);
    int16_t s13 = adds(o1, o3), s75 = adds(o7, o5), sbc = adds(bb, cc), dbc = subs(bb, cc);
    x[0] = adds(E0, s13);
    x[7] = subs(E0, s13);
    x[1] = adds(E1, sbc);
    x[6] = subs(E1, sbc);
    x[2] = adds(E2, dbc);
    x[5] = subs(E2, dbc);
    x[3] = adds(E3, s75);
    x[4] = subs(E3, s75);
}
}  // namespace

// Columns, then rows, with four fraction bits carried through both passes. A lone DC of 64 becomes
// 1024, then 362 after the columns and 128 after the rows, and (128 + 8) >> 4 = 8. Coefficients
// must lie in -2048..2047, or the first shift wraps.
void idct_mmx(int16_t *dst, const int16_t *src) {
    copy_block8x8_from_frame_block(dst, src);
    for (int c = 0; c < 8; ++c) {
        int16_t col[8];
        for (int k = 0; k < 8; ++k) col[k] = shl16(dst[8 * k + c], 4);
        idct_mmx_pass(col);
        for (int k = 0; k < 8; ++k) dst[8 * k + c] = col[k];
    }
    for (int r = 0; r < 8; ++r) idct_mmx_pass(dst + 8 * r);
    for (int i = 0; i < 64; ++i) {
        int16_t v = static_cast<int16_t>(static_cast<int16_t>(static_cast<uint16_t>(dst[i]) + 8) >> 4);
        dst[i] = v > 255 ? 255 : v;
    }
}

// ---- Our replacement for the vendor 8x8 DCT pair --------------------------------------------

std::atomic<const DctMatrix *> dct_matrix_ready{nullptr};

// Builds the orthonormal matrix once, on first use. Because its inverse is its transpose,
// fdct_ipp_c and idct_ipp_c share it.
const DctMatrix &dct_matrix() {
    static const DctMatrix m = [] {
        DctMatrix d{};
        const double pi = 3.14159265358979323846;
        for (int k = 0; k < 8; ++k)
            for (int n = 0; n < 8; ++n) {
                double c = k == 0 ? std::sqrt(0.125) : 0.5;
                d.a[k][n] = static_cast<float>(c * std::cos((2 * n + 1) * k * pi / 16.0));
            }
        // Repeats each coefficient across all lanes of its wide entry, so a vector can be loaded
        // without a broadcast.
        for (int k = 0; k < 8; ++k)
            for (int n = 0; n < 8; ++n)
                for (float &lane : d.wide[k][n]) lane = d.a[k][n];
        // Mirrored angles may round to different floats, so the symmetry is tested by exact
        // comparison instead of assumed; one mismatch clears the flag.
        d.symmetric = true;
        for (int k = 0; k < 8; ++k)
            for (int n = 0; n < 8; ++n) {
                if (d.a[k][7 - n] != ((k & 1) ? -d.a[k][n] : d.a[k][n])) d.symmetric = false;
                // a[4][n] = +-a[0][n], the sign going + - - + + - - +.
                if (k == 4 && d.a[4][n] != (((n + 1) & 2) ? -d.a[0][n] : d.a[0][n])) d.symmetric = false;
            }
        return d;
    }();
    // The release store publishes the pointer after the matrix is complete. The relaxed load
    // merely avoids repeated stores; threads that race here store the same address.
    if (!dct_matrix_ready.load(std::memory_order_relaxed)) dct_matrix_ready.store(&m, std::memory_order_release);
    return m;
}

// Columns first, into col, then rows; dst is written after src has been read completely. The terms
// are added one by one in index order, and since float addition is not associative, another order
// can change the last bits and so a rounded result.
void fdct_ipp_c(int16_t *dst, const int16_t *src) {
    const auto &a = dct_matrix().a;
    float col[8][8];  // col[u][x] = sum over y of a[u][y] f[y][x]
    for (int u = 0; u < 8; ++u)
        for (int x = 0; x < 8; ++x) {
            float acc = a[u][0] * static_cast<float>(src[x]);
            for (int y = 1; y < 8; ++y) acc = acc + a[u][y] * static_cast<float>(src[8 * y + x]);
            col[u][x] = acc;
        }
    for (int u = 0; u < 8; ++u)
        for (int v = 0; v < 8; ++v) {
            float acc = a[v][0] * col[u][0];
            for (int x = 1; x < 8; ++x) acc = acc + a[v][x] * col[u][x];
            dst[8 * u + v] = sat16(round_nearest_even(acc));
        }
}

// Applies the transpose of the matrix: the sums run over the frequency index, first down the
// columns into g, then along the rows. Rounding comes before the limit to -256..255, so the clamp
// works on integers.
void idct_ipp_c(int16_t *dst, const int16_t *src) {
    const auto &a = dct_matrix().a;
    float g[8][8];  // g[y][v] = sum over u of a[u][y] F[u][v]
    for (int y = 0; y < 8; ++y)
        for (int v = 0; v < 8; ++v) {
            float acc = a[0][y] * static_cast<float>(src[v]);
            for (int u = 1; u < 8; ++u) acc = acc + a[u][y] * static_cast<float>(src[8 * u + v]);
            g[y][v] = acc;
        }
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            float acc = a[0][x] * g[y][0];
            for (int v = 1; v < 8; ++v) acc = acc + a[v][x] * g[y][v];
            dst[8 * y + x] = static_cast<int16_t>(std::clamp(round_nearest_even(acc), -256, 255));
        }
}
