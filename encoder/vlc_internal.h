// Internals of the coefficient writers shared with their AVX2 build.
#pragma once

#include <cstdint>

// Byte shuffles that put flags of the 64 raster positions into the order of a scan: byte j of
// output chunk c (scan position 16c + j) comes from byte index[c][k][j] of raster chunk k, or
// is 0 (index 0x80) when that position lies in another chunk.
struct alignas(16) ScanShuffle {
    uint8_t index[4][4][16];
};

// Bit i set when the level at scan position i is nonzero.
uint64_t scan_order_nonzero_avx2(const int16_t *block, const ScanShuffle &shuffle);
