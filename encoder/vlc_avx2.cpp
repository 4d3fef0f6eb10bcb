// AVX2 build of the coefficient writers' scan mask: the nonzero levels of a block in scan order
// by byte shuffles instead of a loop over the nonzero positions. Reached only when the CPU has
// AVX2.
#include "encoder/vlc_internal.h"

#include <immintrin.h>

uint64_t scan_order_nonzero_avx2(const int16_t *block, const ScanShuffle &shuffle) {
    const __m128i nil = _mm_setzero_si128();
    __m128i zero[4];  // 0xFF for a zero level, raster positions 16k..16k+15
    for (int k = 0; k < 4; ++k) {
        const __m128i a = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 16 * k)), nil);
        const __m128i b = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 16 * k + 8)), nil);
        zero[k] = _mm_packs_epi16(a, b);
    }
    uint64_t zeros = 0;
    for (int c = 0; c < 4; ++c) {
        __m128i v = nil;
        for (int k = 0; k < 4; ++k)
            v = _mm_or_si128(v, _mm_shuffle_epi8(zero[k], _mm_load_si128(reinterpret_cast<const __m128i *>(shuffle.index[c][k]))));
        zeros |= uint64_t(uint32_t(_mm_movemask_epi8(v))) << (16 * c);
    }
    return ~zeros;
}
