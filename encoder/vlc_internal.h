// Internals of the coefficient writers shared with their AVX2 build.
#pragma once

#include <cstdint>

// Byte shuffles that put flags of the 64 raster positions into the order of a scan. Output
// chunks c = 2p and 2p + 1 (scan positions 16c + j) share a 32-byte row: byte 16h + j of
// index[p][k] is the byte of raster chunk k that scan position 16(2p + h) + j takes, or 0x80
// (a zero) when that position lies in another chunk.
struct alignas(32) ScanShuffle {
    uint8_t index[2][4][32];
};

// Bit i set when the level at scan position i is nonzero.
uint64_t scan_order_nonzero_avx2(const int16_t *block, const ScanShuffle &shuffle);
