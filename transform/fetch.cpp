// Macroblock fetch from the 16-bit picture planes and write-back of the reconstruction.
#include "kernels/kernels.h"
#include "transform/transform.h"

#include <cstring>

namespace {

// Luma coordinates of a macroblock's top-left sample, both multiples of 16. Chroma offsets are
// derived from them by halving.
struct Position {
    int32_t x, y;
};
// Macroblocks are numbered in raster order. At width 720 there are 45 per row, so mb 47 gives x =
// 16 * 2 = 32 and y = 16 * 1 = 16. The floor of one per row keeps a width below 16 from dividing
// by zero.
inline Position position(int32_t mb, int32_t width) {
    const int32_t per_row = width / 16 > 0 ? width / 16 : 1;
    return {16 * (mb % per_row), 16 * (mb / per_row)};
}

// The row copies are unrolled: a loop spent more on its counting than on the copies.
inline void copy_in(int16_t *dst, const int16_t *src, int32_t stride) {
#pragma GCC unroll 8
    // Block rows lie back to back, eight samples each, while picture rows are stride samples
    // apart. The stride counts int16_t elements, not bytes.
    for (int r = 0; r < 8; ++r) std::memcpy(dst + 8 * r, src + r * stride, 8 * sizeof(int16_t));
}
inline void copy_out(int16_t *dst, const int16_t *src, int32_t stride) {
#pragma GCC unroll 8
    for (int r = 0; r < 8; ++r) std::memcpy(dst + r * stride, src + 8 * r, 8 * sizeof(int16_t));
}

// Each luma line once, its two halves into the left and right blocks.
inline void fetch_luma(int16_t *const *blocks, const int16_t *y, int32_t stride) {
#pragma GCC unroll 16
    for (int r = 0; r < 16; ++r) {
        const int16_t *line = y + r * stride;
        int16_t *const *pair = blocks + (r < 8 ? 0 : 2);
        std::memcpy(pair[0] + 8 * (r & 7), line, 8 * sizeof(int16_t));
        std::memcpy(pair[1] + 8 * (r & 7), line + 8, 8 * sizeof(int16_t));
    }
}

// Lines first..first+3 of an 8x8 chroma area, each written twice.
inline void copy_in_doubled(int16_t *dst, const int16_t *src, int32_t first, int32_t stride) {
#pragma GCC unroll 8
    for (int r = 0; r < 8; ++r)
        std::memcpy(dst + 8 * r, src + (first + r / 2) * stride, 8 * sizeof(int16_t));
}

// Asks the caches for the rows of the macroblock kAhead to the right: a hint only, it changes
// no value. One macroblock ahead was too close for the lines of a wide picture to arrive.
// The hints fill the second-level cache only (locality 2): that far ahead it is near enough,
// and a hint that stops there holds a first-level fill buffer for less time.
constexpr int32_t kAhead = 4;
constexpr int kLocality = 2;
template <int ChromaMode>
__attribute__((always_inline)) inline void prefetch_next(int16_t *const *planes, Position p, int32_t width) {
    // The hinted macroblock spans x + 64 to x + 79, so it must end within the row. At width 720
    // the last position that hints is x = 640; from 656 on there is nothing left to ask for.
    if (p.x + 16 + 16 * kAhead > width) return;
    const int16_t *y = planes[0] + p.y * width + p.x + 16 * kAhead;
    for (int r = 0; r < 16; ++r) {
        // A row is 32 bytes and may straddle two cache lines, so both its first and its last
        // sample are hinted.
        __builtin_prefetch(y + r * width, 0, kLocality);
        __builtin_prefetch(y + r * width + 15, 0, kLocality);
    }
    const int32_t cs = width / 2;
    const int32_t rows = ChromaMode == 2 ? 16 : 8;
    // Chroma is half as wide in every mode, hence 8 samples per macroblock ahead. Only mode 2 has
    // full chroma height, so only there is p.y used unhalved.
    const int32_t off = (ChromaMode == 2 ? p.y : p.y / 2) * cs + p.x / 2 + 8 * kAhead;
    for (int r = 0; r < rows; ++r) {
        __builtin_prefetch(planes[1] + off + r * cs, 0, kLocality);
        __builtin_prefetch(planes[1] + off + r * cs + 7, 0, kLocality);
        __builtin_prefetch(planes[2] + off + r * cs, 0, kLocality);
        __builtin_prefetch(planes[2] + off + r * cs + 7, 0, kLocality);
    }
}

// The mode is a template argument, so the tests on it are settled at compile time. Blocks 0 to 3
// receive luma, 4 and 6 come from planes[1], 5 and 7 from planes[2]. Mode 0 neither reads nor
// writes entries 6 and 7.
template <int ChromaMode>
void fetch(int16_t *const *blocks, int16_t *const *planes, int32_t mb, int32_t width) {
    const Position p = position(mb, width);
    prefetch_next<ChromaMode>(planes, p, width);
    fetch_luma(blocks, planes[0] + p.y * width + p.x, width);
    const int32_t cs = width / 2;
    if (ChromaMode == 2) {
        // Full-height chroma: mb 47 at width 720 has cs = 360 and off = 16 * 360 + 16 = 5776. The
        // half-height modes below get 8 * 360 + 16 = 2896 for the same macroblock.
        const int32_t off = p.y * cs + p.x / 2;
        copy_in(blocks[4], planes[1] + off, cs);
        copy_in(blocks[5], planes[2] + off, cs);
        copy_in(blocks[6], planes[1] + off + 8 * cs, cs);
        copy_in(blocks[7], planes[2] + off + 8 * cs, cs);
        return;
    }
    const int32_t off = (p.y / 2) * cs + p.x / 2;
    if (ChromaMode == 0) {
        copy_in(blocks[4], planes[1] + off, cs);
        copy_in(blocks[5], planes[2] + off, cs);
        return;
    }
    // One 8x8 area per plane is stretched to 8x16: its upper four lines fill blocks 4 and 5, its
    // lower four fill blocks 6 and 7.
    copy_in_doubled(blocks[4], planes[1] + off, 0, cs);
    copy_in_doubled(blocks[5], planes[2] + off, 0, cs);
    copy_in_doubled(blocks[6], planes[1] + off, 4, cs);
    copy_in_doubled(blocks[7], planes[2] + off, 4, cs);
}

// The inverse of copy_in_doubled: each area line is the rounded mean of its two block rows.
inline void copy_out_halved(int16_t *dst, const int16_t *src, int32_t first, int32_t stride) {
    // Block rows 2k and 2k + 1 merge into one line. The sum is taken in 32 bits so that it cannot
    // overflow, and halves round upwards: 5 and 8 give 14 >> 1 = 7. Two equal rows give their own
    // value back, so unchanged doubled chroma survives the round trip exactly.
    for (int k = 0; k < 4; ++k)
        for (int c = 0; c < 8; ++c)
            dst[(first + k) * stride + c] = static_cast<int16_t>(
                (int32_t(src[16 * k + c]) + src[16 * k + 8 + c] + 1) >> 1);
}

}  // namespace

// Copies move whole rows; every CPU mode's member computes the same blocks.
void fetch_macroblock_420_c(int16_t *const *b, int16_t *const *p, int32_t mb, int32_t w) {
    fetch<0>(b, p, mb, w);
}
void fetch_macroblock_420to422_c(int16_t *const *b, int16_t *const *p, int32_t mb, int32_t w) {
    fetch<1>(b, p, mb, w);
}
void fetch_macroblock_422_c(int16_t *const *b, int16_t *const *p, int32_t mb, int32_t w) {
    fetch<2>(b, p, mb, w);
}
void fetch_macroblock_420_mmx(int16_t *const *b, int16_t *const *p, int32_t mb, int32_t w) {
    fetch<0>(b, p, mb, w);
}
void fetch_macroblock_420to422_mmx(int16_t *const *b, int16_t *const *p, int32_t mb, int32_t w) {
    fetch<1>(b, p, mb, w);
}
void fetch_macroblock_422_mmx(int16_t *const *b, int16_t *const *p, int32_t mb, int32_t w) {
    fetch<2>(b, p, mb, w);
}
void fetch_macroblock_420_sse(int16_t *const *b, int16_t *const *p, int32_t mb, int32_t w) {
    fetch<0>(b, p, mb, w);
}
void fetch_macroblock_420to422_sse(int16_t *const *b, int16_t *const *p, int32_t mb, int32_t w) {
    fetch<1>(b, p, mb, w);
}
void fetch_macroblock_422_sse(int16_t *const *b, int16_t *const *p, int32_t mb, int32_t w) {
    fetch<2>(b, p, mb, w);
}
void fetch_macroblock_420_sse2(int16_t *const *b, int16_t *const *p, int32_t mb, int32_t w) {
    fetch<0>(b, p, mb, w);
}
void fetch_macroblock_420to422_sse2(int16_t *const *b, int16_t *const *p, int32_t mb, int32_t w) {
    fetch<1>(b, p, mb, w);
}
void fetch_macroblock_422_sse2(int16_t *const *b, int16_t *const *p, int32_t mb, int32_t w) {
    fetch<2>(b, p, mb, w);
}

// Out-of-range arguments never index past the table: an unknown CPU mode falls to the plain row
// and an unknown chroma mode to the 4:2:0 column. Modes 1 and 3 share the MMX row.
fetch_macroblock_fn select_fetch_macroblock(int32_t cpu_mode, int32_t chroma_mode) {
    static const fetch_macroblock_fn table[4][3] = {
        {fetch_macroblock_420_c, fetch_macroblock_420to422_c, fetch_macroblock_422_c},
        {fetch_macroblock_420_mmx, fetch_macroblock_420to422_mmx, fetch_macroblock_422_mmx},
        {fetch_macroblock_420_sse, fetch_macroblock_420to422_sse, fetch_macroblock_422_sse},
        {fetch_macroblock_420_sse2, fetch_macroblock_420to422_sse2, fetch_macroblock_422_sse2}};
    int row = 0;
    if (cpu_mode == 1 || cpu_mode == 3) row = 1;
    else if (cpu_mode == 2) row = 2;
    else if (cpu_mode == 4) row = 3;
    const int col = chroma_mode == 1 ? 1 : chroma_mode == 2 ? 2 : 0;
    return table[row][col];
}

// Writes blocks back to the places fetch took them from, so chroma_mode must be the one used for
// fetching. Any value other than 1 or 2 is handled as 4:2:0, the same fallback as in
// select_fetch_macroblock.
void put_macroblock(int16_t *const *planes, int16_t *const *blocks, int32_t mb, int32_t width,
                    int32_t chroma_mode) {
    const Position p = position(mb, width);
    int16_t *y = planes[0] + p.y * width + p.x;
    copy_out(y, blocks[0], width);
    copy_out(y + 8, blocks[1], width);
    copy_out(y + 8 * width, blocks[2], width);
    copy_out(y + 8 * width + 8, blocks[3], width);
    const int32_t cs = width / 2;
    if (chroma_mode == 2) {
        const int32_t off = p.y * cs + p.x / 2;
        copy_out(planes[1] + off, blocks[4], cs);
        copy_out(planes[2] + off, blocks[5], cs);
        copy_out(planes[1] + off + 8 * cs, blocks[6], cs);
        copy_out(planes[2] + off + 8 * cs, blocks[7], cs);
        return;
    }
    const int32_t off = (p.y / 2) * cs + p.x / 2;
    if (chroma_mode == 1) {
        copy_out_halved(planes[1] + off, blocks[4], 0, cs);
        copy_out_halved(planes[2] + off, blocks[5], 0, cs);
        copy_out_halved(planes[1] + off, blocks[6], 4, cs);
        copy_out_halved(planes[2] + off, blocks[7], 4, cs);
        return;
    }
    copy_out(planes[1] + off, blocks[4], cs);
    copy_out(planes[2] + off, blocks[5], cs);
}

// Here src already points at the top-left sample, so no macroblock number is needed. The unnamed
// first argument is ignored.
void fetch_mc_luma(int32_t, int16_t *const *blocks, const int16_t *src, int32_t stride) {
    fetch_luma(blocks, src, stride);
}

// One offset serves both chroma planes, so they must share the same layout. Only blocks 4 and 5
// are filled, with 8x8 samples each and no line doubling.
void fetch_mc_chroma(int32_t, int16_t *const *blocks, const int16_t *cb, const int16_t *cr,
                     int32_t offset, int32_t stride) {
    copy_in(blocks[4], cb + offset, stride);
    copy_in(blocks[5], cr + offset, stride);
}
