// Spatial activity measures: the least total variation of a macroblock's luma
// blocks along four scan paths (or the zigzag path alone).
#include <emmintrin.h>

#include <algorithm>
#include <cstdlib>

#include "ratecontrol/rc_internal.h"

int16_t** activity_buffers = nullptr;
BlockActivityFunction block_activity_func = block_activity_scans_c;

namespace {

constexpr int kActivityStart = 32640;

struct ScanPaths {
    uint8_t path[4][64];  // zigzag, mirrored zigzag, serpentine, transpose (raster indices)
};

constexpr ScanPaths make_paths() {
    ScanPaths p{};
    constexpr uint8_t zigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
    for (int k = 0; k < 64; ++k) {
        const int r = zigzag[k] / 8, c = zigzag[k] % 8;
        p.path[0][k] = zigzag[k];
        p.path[1][k] = uint8_t(r * 8 + (7 - c));
        const int sr = k / 8, sc = k % 8;
        p.path[2][k] = uint8_t(sr * 8 + ((sr & 1) ? 7 - sc : sc));
        p.path[3][k] = uint8_t((k % 8) * 8 + k / 8);
    }
    return p;
}

constexpr ScanPaths kPaths = make_paths();

int total_variation_c(const int16_t* block, const uint8_t* path) {
    int sum = 0;
    for (int k = 1; k < 64; ++k) sum += std::abs(int(block[path[k]]) - int(block[path[k - 1]]));
    return sum;
}

// Accelerated form: the path is gathered into a scratch row, then the 63
// absolute differences are summed eight at a time. |a - b| is formed as
// max - min in 16 bits, read as unsigned, and widened before the sum, so the
// result equals the plain form for every 16-bit input.
int total_variation_sse2(const int16_t* block, const uint8_t* path) {
    alignas(16) int16_t q[72];
    for (int k = 0; k < 64; ++k) q[k] = block[path[k]];
    for (int k = 64; k < 72; ++k) q[k] = q[63];
    const __m128i zero = _mm_setzero_si128();
    __m128i acc = zero;
    for (int k = 0; k < 64; k += 8) {
        const __m128i a = _mm_load_si128(reinterpret_cast<const __m128i*>(q + k));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + k + 1));
        const __m128i d = _mm_sub_epi16(_mm_max_epi16(a, b), _mm_min_epi16(a, b));
        acc = _mm_add_epi32(acc, _mm_unpacklo_epi16(d, zero));
        acc = _mm_add_epi32(acc, _mm_unpackhi_epi16(d, zero));
    }
    alignas(16) int32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

template <int (*TV)(const int16_t*, const uint8_t*), int Paths>
int block_activity(int n, int16_t** blocks) {
    int m = kActivityStart;
    for (int i = 0; i < n; ++i)
        for (int p = 0; p < Paths; ++p) m = std::min(m, TV(blocks[i], kPaths.path[p]));
    return m;
}

}  // namespace

int block_activity_scans_c(int n, int16_t** blocks) { return block_activity<total_variation_c, 4>(n, blocks); }
int block_activity_zigzag_c(int n, int16_t** blocks) { return block_activity<total_variation_c, 1>(n, blocks); }
int block_activity_scans_mmx(int n, int16_t** blocks) {
    return block_activity<total_variation_sse2, 4>(n, blocks);
}
int block_activity_zigzag_mmx(int n, int16_t** blocks) {
    return block_activity<total_variation_sse2, 1>(n, blocks);
}

void select_activity_function(EncoderContext* context) {
    const bool zigzag = context && (context->speed_flags & 0x10);
    const bool accelerated = context && context->cpu_mode >= 1;
    if (accelerated)
        block_activity_func = zigzag ? block_activity_zigzag_mmx : block_activity_scans_mmx;
    else
        block_activity_func = zigzag ? block_activity_zigzag_c : block_activity_scans_c;
}
