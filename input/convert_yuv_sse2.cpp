// Vector forms of the packed YUV members and of widen8to16.
#include <emmintrin.h>

#include <cstring>

#include "input/convert_kernels.h"

namespace pelorix::input {
namespace {

// Eight pixels of one packed row as luma and (interleaved U, V) chroma in 16-bit lanes.
inline void split8(__m128i a, bool uyvy, __m128i* luma, __m128i* chroma) {
    // In a little-endian 16-bit lane the first byte is the low one. YUY2 therefore has luma low
    // and chroma high, and UYVY the reverse. Masking or shifting also clears the other byte, so
    // the samples come out zero-extended.
    const __m128i low = _mm_set1_epi16(0x00FF);
    if (uyvy) {
        *luma = _mm_srli_epi16(a, 8);
        *chroma = _mm_and_si128(a, low);
    } else {
        *luma = _mm_and_si128(a, low);
        *chroma = _mm_srli_epi16(a, 8);
    }
}

// U0 V0 U1 V1 U2 V2 U3 V3 -> four U samples to u, four V samples to v.
inline void store_uv(__m128i c, int16_t* u, int16_t* v) {
    // The first two shuffles turn each half into U0 U1 V0 V1 and U2 U3 V2 V3. The third swaps the
    // middle 32-bit lanes, leaving the four U samples in the low half and the four V samples in
    // the high half.
    c = _mm_shufflelo_epi16(c, _MM_SHUFFLE(3, 1, 2, 0));
    c = _mm_shufflehi_epi16(c, _MM_SHUFFLE(3, 1, 2, 0));
    c = _mm_shuffle_epi32(c, _MM_SHUFFLE(3, 1, 2, 0));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u), c);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v), _mm_srli_si128(c, 8));
}

// Only the position of U is examined; an order with U anywhere but byte 0 is handled as YUY2.
inline bool is_uyvy(PackedOrder o) { return o.u == 0; }

}  // namespace

void packed_420_sse2(int32_t width, int32_t height, const uint8_t* src, PackedOrder o, ChromaRule rule, int32_t field,
                     int16_t* Y, int16_t* U, int16_t* V) {
    if (!src || !Y || !U || !V || width < 2 || height < 2) return;
    const bool uyvy = is_uyvy(o);
    const int32_t pitch = 2 * width;
    const int32_t cw = width / 2;
    // One step takes 8 pixels, or 16 source bytes, per line.
    const int32_t steps = width / 8;
    const int32_t line_pairs = field < 0 ? height / 2 : height / 4;
    for (int32_t k = 0; k < line_pairs; ++k) {
        int32_t n0 = field < 0 ? 2 * k : 4 * k + field;
        int32_t n1 = field < 0 ? n0 + 1 : n0 + 2;
        const uint8_t* r0 = src + static_cast<int64_t>(n0) * pitch;
        const uint8_t* r1 = src + static_cast<int64_t>(n1) * pitch;
        int16_t* y0 = Y + static_cast<int64_t>(2 * k) * width;
        int16_t* y1 = y0 + width;
        int16_t* u = U + static_cast<int64_t>(k) * cw;
        int16_t* v = V + static_cast<int64_t>(k) * cw;
        for (int32_t s = 0; s < steps; ++s) {
            __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + 16 * s));
            __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + 16 * s));
            __m128i la, ca, lb, cb;
            split8(a, uyvy, &la, &ca);
            split8(b, uyvy, &lb, &cb);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + 8 * s), la);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + 8 * s), lb);
            // Two bytes sum to at most 510, so the 16-bit lanes cannot overflow. The shift rounds
            // down: 100 and 101 give 100.
            __m128i c = rule == ChromaRule::Mean ? _mm_srli_epi16(_mm_add_epi16(ca, cb), 1) : ca;
            store_uv(c, u + 4 * s, v + 4 * s);
        }
        // Continues at the first pair the vector steps left: with width 20, two steps cover pairs
        // 0 to 7 and this call does 8 and 9.
        packed_420_pairs(r0, r1, o, rule, 4 * steps, width / 2, y0, y1, u, v);
    }
}

// Splits each line on its own, so chroma is stored as read. Loads and stores are unaligned because
// rows may start at any address.
void packed_422_sse2(int32_t width, int32_t height, const uint8_t* src, PackedOrder o, int16_t* Y, int16_t* U,
                     int16_t* V) {
    if (!src || !Y || !U || !V || width < 2 || height < 1) return;
    const bool uyvy = is_uyvy(o);
    const int32_t steps = width / 8;
    const int32_t cw = width / 2;
    for (int32_t n = 0; n < height; ++n) {
        const uint8_t* r = src + static_cast<int64_t>(n) * 2 * width;
        int16_t* y = Y + static_cast<int64_t>(n) * width;
        int16_t* u = U + static_cast<int64_t>(n) * cw;
        int16_t* v = V + static_cast<int64_t>(n) * cw;
        for (int32_t s = 0; s < steps; ++s) {
            __m128i l, c;
            split8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r + 16 * s)), uyvy, &l, &c);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(y + 8 * s), l);
            store_uv(c, u + 4 * s, v + 4 * s);
        }
        packed_422_pairs(r, o, 4 * steps, width / 2, y, u, v);
    }
}

// Blocks of 16 from the end toward the start, then the leading count % 16 samples singly,
// so that an in-place call never overwrites a byte before reading it.
void widen8to16_sse2(int16_t* dst, const uint8_t* src, int32_t count) {
    if (!dst || !src || count <= 0) return;
    const __m128i zero = _mm_setzero_si128();
    int32_t i = count;
    // With count 35 the remainder is 3, so i goes 35, 19, 3 and samples 2, 1 and 0 are left for
    // the scalar loop.
    while (i >= 16 + count % 16) {
        i -= 16;
        // All 16 bytes are in the register before either store. In place, the stores begin at byte
        // 2i, so the unread bytes below i stay intact.
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        __m128i lo = _mm_unpacklo_epi8(a, zero), hi = _mm_unpackhi_epi8(a, zero);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 8), hi);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), lo);
    }
    for (int32_t j = i - 1; j >= 0; --j) dst[j] = static_cast<int16_t>(src[j]);
}

}  // namespace pelorix::input
