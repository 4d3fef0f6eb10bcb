// Block reordering: scatter through a scan table, four fixed permutations, and regrouping of
// the luma blocks between frame and field lines.
#include "transform/transform.h"

#include <cstring>

// Zigzag scan (alternate_scan 0): the row-order position visited k-th.
const int16_t zigzag_scan[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// For each row-order position its index in the zigzag scan.
const int16_t inverse_zigzag[64] = {0,  1,  5,  6,  14, 15, 27, 28, 2,  4,  7,  13, 16, 26, 29, 42,
                                    3,  8,  12, 17, 25, 30, 41, 43, 9,  11, 18, 24, 31, 40, 44, 53,
                                    10, 19, 23, 32, 39, 45, 52, 54, 20, 22, 33, 38, 46, 51, 55, 60,
                                    21, 34, 37, 47, 50, 56, 59, 61, 35, 36, 48, 49, 57, 58, 62, 63};

// Scatters, so positions[i] says where value i lands. With inverse_zigzag, in[8] goes to out[2],
// the same result as permute_zigzag; with zigzag_scan it undoes that order.
void put_in_scan_order(int16_t *out, const int16_t *in, const int16_t *positions) {
    // The mask wraps a table entry into 0..63, so 64 would write out[0]. If entries repeat, the
    // later value wins and some outputs keep their old contents.
    for (int i = 0; i < 64; ++i) out[positions[i] & 63] = in[i];
}
void put_in_scan_order(uint16_t *out, const uint16_t *in, const int16_t *positions) {
    for (int i = 0; i < 64; ++i) out[positions[i] & 63] = in[i];
}

// Gathers instead of scattering. As in the other permutations here, dst must not overlap src,
// since values are written before all are read.
void permute_zigzag(int16_t *dst, const int16_t *src) {
    for (int k = 0; k < 64; ++k) dst[k] = src[zigzag_scan[k]];
}

void permute_zigzag_mirrored(int16_t *dst, const int16_t *src) {
    for (int k = 0; k < 64; ++k) {
        const int z = zigzag_scan[k];
        // Keeps the row and mirrors the column: k = 2 gives z = 8, which reads src[15].
        dst[k] = src[(z & ~7) + 7 - (z & 7)];
    }
}

void permute_serpentine(int16_t *dst, const int16_t *src) {
    // Odd rows run right to left, so dst[8] takes src[15], directly below src[7]. Applying it
    // twice restores the block.
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) dst[8 * r + c] = (r & 1) ? src[8 * r + 7 - c] : src[8 * r + c];
}

void permute_transpose(int16_t *dst, const int16_t *src) {
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) dst[8 * c + r] = src[8 * r + c];
}

namespace {
// Shared by all calls, so calls must not run concurrently.
int16_t frame_scratch[2][64];
int16_t field_scratch[2][64];

inline void line(int16_t *dst_block, int dst_line, const int16_t *src_block, int src_line) {
    std::memcpy(dst_block + 8 * dst_line, src_block + 8 * src_line, 8 * sizeof(int16_t));
}
}  // namespace

void frame_to_field_blocks(int16_t *const *blocks, int32_t) {
    for (int half = 0; half < 2; ++half) {
        int16_t *upper = blocks[half], *lower = blocks[half + 2];
        for (int k = 0; k < 4; ++k) {
            line(frame_scratch[0], k, upper, 2 * k);
            line(frame_scratch[0], 4 + k, lower, 2 * k);
            line(frame_scratch[1], k, upper, 2 * k + 1);
            line(frame_scratch[1], 4 + k, lower, 2 * k + 1);
        }
        // Copied back only now, because both blocks are also the sources.
        std::memcpy(upper, frame_scratch[0], sizeof frame_scratch[0]);
        std::memcpy(lower, frame_scratch[1], sizeof frame_scratch[1]);
    }
}

void field_to_frame_blocks(int16_t *const *blocks, int32_t) {
    for (int half = 0; half < 2; ++half) {
        int16_t *top = blocks[half], *bottom = blocks[half + 2];
        for (int k = 0; k < 4; ++k) {
            line(field_scratch[0], 2 * k, top, k);
            line(field_scratch[0], 2 * k + 1, bottom, k);
            line(field_scratch[1], 2 * k, top, 4 + k);
            line(field_scratch[1], 2 * k + 1, bottom, 4 + k);
        }
        std::memcpy(top, field_scratch[0], sizeof field_scratch[0]);
        std::memcpy(bottom, field_scratch[1], sizeof field_scratch[1]);
    }
}
