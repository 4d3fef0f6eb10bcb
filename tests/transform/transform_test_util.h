// Helpers of the transform tests: exact transforms, block generators, aligned blocks.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace ttest {

// Gives the transform tests their 8x8 blocks, a double-sum DCT and inverse to measure against, and
// repeatable input. The transforms take their cosines from one shared table and return unrounded
// long doubles, so the caller picks the rounding. Blocks are aligned to 32 bytes, enough for
// aligned AVX2 loads, and start undefined unless filled.
struct alignas(32) Block {
    int16_t v[64];
    int16_t &operator[](int i) { return v[i]; }
    const int16_t &operator[](int i) const { return v[i]; }
    bool operator==(const Block &o) const { return std::memcmp(v, o.v, sizeof v) == 0; }
};

struct BasisTable {
    // The first index is the frequency, the second the sample position.
    long double v[8][8];
    BasisTable() {
        const long double pi = 3.141592653589793238462643383279502884L;
        for (int k = 0; k < 8; ++k)
            for (int n = 0; n < 8; ++n) {
                // These factors make the rows orthonormal, so the inverse can use the same table
                // without further scaling.
                long double c = k == 0 ? std::sqrt(0.125L) : 0.5L;
                v[k][n] = c * std::cos((2 * n + 1) * k * pi / 16);
            }
    }
};
inline const BasisTable &basis_table() {
    static const BasisTable t;
    return t;
}
inline long double basis_l(int k, int n) { return basis_table().v[k][n]; }
inline double basis(int k, int n) { return static_cast<double>(basis_table().v[k][n]); }

// Exact Annex A transforms in long double.
inline void exact_fdct(const int16_t *src, long double *out) {
    for (int u = 0; u < 8; ++u)
        for (int v = 0; v < 8; ++v) {
            // A flat block of 1s gives a DC of 64 x 1/8 = 8.
            long double s = 0;
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x) s += (long double)src[8 * y + x] * basis_l(u, y) * basis_l(v, x);
            out[8 * u + v] = s;
        }
}
inline void exact_idct(const int16_t *src, long double *out) {
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            long double s = 0;
            for (int u = 0; u < 8; ++u)
                for (int v = 0; v < 8; ++v) s += (long double)src[8 * u + v] * basis_l(u, y) * basis_l(v, x);
            out[8 * y + x] = s;
        }
}
inline long double round_half_away(long double v) {
    // 2.5 becomes 3 and -2.5 becomes -3.
    return v > 0 ? std::floor(v + 0.5L) : std::ceil(v - 0.5L);
}

inline Block filled(int16_t value) {
    Block b;
    for (auto &x : b.v) x = value;
    return b;
}

// Random and edge blocks with values in lo..hi.
inline std::vector<Block> test_blocks(int lo, int hi, int random_count, uint32_t seed) {
    // Needs lo <= hi, both within int16_t. Six fixed blocks follow the random ones, so the result
    // holds random_count + 6.
    std::vector<Block> out;
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(lo, hi);
    for (int i = 0; i < random_count; ++i) {
        Block b;
        for (auto &x : b.v) x = static_cast<int16_t>(d(rng));
        out.push_back(b);
    }
    out.push_back(filled(static_cast<int16_t>(hi)));
    out.push_back(filled(static_cast<int16_t>(lo)));
    out.push_back(filled(0));
    Block alt, checker, dc;
    for (int i = 0; i < 64; ++i) {
        // Rows have even length, so this gives column stripes; adding the row number below turns
        // them into a checkerboard.
        alt[i] = static_cast<int16_t>((i & 1) ? lo : hi);
        checker[i] = static_cast<int16_t>((((i >> 3) + i) & 1) ? lo : hi);
        dc[i] = 0;
    }
    dc[0] = static_cast<int16_t>(hi);
    out.push_back(alt);
    out.push_back(checker);
    out.push_back(dc);
    return out;
}

}  // namespace ttest
