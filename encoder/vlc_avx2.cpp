// AVX2 build of the coefficient writers' scan mask: the nonzero levels of a block in scan order
// by byte shuffles instead of a loop over the nonzero positions. Reached only when the CPU has
// AVX2.
#include "encoder/vlc_internal.h"

#include <immintrin.h>

uint64_t scan_order_nonzero_avx2(const int16_t *block, const ScanShuffle &shuffle) {
    const __m256i nil = _mm256_setzero_si256();
    auto zero_words = [&](int at) {
        return _mm256_cmpeq_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(block + at)), nil);
    };
    // 0xFF bytes for the zero levels: raster chunks 0 | 1 and 2 | 3 (packing interleaves the
    // halves, the qword permute puts them back in order).
    const __m256i z01 = _mm256_permute4x64_epi64(_mm256_packs_epi16(zero_words(0), zero_words(16)), 0xD8);
    const __m256i z23 = _mm256_permute4x64_epi64(_mm256_packs_epi16(zero_words(32), zero_words(48)), 0xD8);
    // Each raster chunk in both halves, so that one shuffle serves two output chunks.
    const __m256i chunk[4] = {_mm256_permute2x128_si256(z01, z01, 0x00), _mm256_permute2x128_si256(z01, z01, 0x11),
                              _mm256_permute2x128_si256(z23, z23, 0x00), _mm256_permute2x128_si256(z23, z23, 0x11)};
    uint64_t zeros = 0;
#pragma GCC unroll 2
    for (int p = 0; p < 2; ++p) {
        const __m256i *idx = reinterpret_cast<const __m256i *>(shuffle.index[p]);
        const __m256i v = _mm256_or_si256(
            _mm256_or_si256(_mm256_shuffle_epi8(chunk[0], _mm256_load_si256(idx + 0)),
                            _mm256_shuffle_epi8(chunk[1], _mm256_load_si256(idx + 1))),
            _mm256_or_si256(_mm256_shuffle_epi8(chunk[2], _mm256_load_si256(idx + 2)),
                            _mm256_shuffle_epi8(chunk[3], _mm256_load_si256(idx + 3))));
        zeros |= uint64_t(uint32_t(_mm256_movemask_epi8(v))) << (32 * p);
    }
    return ~zeros;
}
