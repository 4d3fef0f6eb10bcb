// Packed and planar YUV to working format, and the sample-width line helpers.
#include <cstring>

#include "foundation/cpu.h"
#include "input/convert_kernels.h"
#include "pelorix/convert.h"

namespace pelorix::input {

// Spreads packed YUY2 and UYVY or planar YUV bytes into 16-bit Y, U and V planes without changing
// sample values, except where two chroma lines are averaged. Packed input goes line by line
// through the pair helpers, with a byte order and, for 4:2:0, a chroma rule. Planar input is
// widened as whole runs, with the widening function passed in by the export. The exports at the
// end share one signature and mostly choose the order, rule and scalar or SSE2 form; SSE2 is used
// only when vector_forms_allowed agrees. Source rows and planes are taken as tightly packed.
void packed_420_ref(int32_t width, int32_t height, const uint8_t* src, PackedOrder o, ChromaRule rule, int32_t field,
                    int16_t* Y, int16_t* U, int16_t* V) {
    if (!src || !Y || !U || !V || width < 2 || height < 2) return;
    const int32_t pitch = 2 * width;
    const int32_t groups = width / 2;
    const int32_t cw = width / 2;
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
        packed_420_pairs(r0, r1, o, rule, 0, groups, y0, y1, u, v);
    }
}

// Every source line supplies its own chroma, so no chroma rule is needed. Two pixels share four
// bytes, which makes a row 2 * width bytes; an odd last pixel is not converted.
void packed_422_ref(int32_t width, int32_t height, const uint8_t* src, PackedOrder o, int16_t* Y, int16_t* U,
                    int16_t* V) {
    if (!src || !Y || !U || !V || width < 2 || height < 1) return;
    const int32_t groups = width / 2;
    for (int32_t n = 0; n < height; ++n) {
        const uint8_t* r = src + static_cast<int64_t>(n) * 2 * width;
        int16_t* y = Y + static_cast<int64_t>(n) * width;
        int16_t* u = U + static_cast<int64_t>(n) * (width / 2);
        int16_t* v = V + static_cast<int64_t>(n) * (width / 2);
        packed_422_pairs(r, o, 0, groups, y, u, v);
    }
}

// Runs from the end so that dst and src may start at the same address. Writing sample i covers
// bytes 2i and 2i + 1, and the bytes still to be read all lie below i. A count of zero or less
// does nothing.
void widen8to16_ref(int16_t* dst, const uint8_t* src, int32_t count) {
    if (!dst || !src) return;
    for (int32_t i = count - 1; i >= 0; --i) dst[i] = static_cast<int16_t>(src[i]);
}

// The shared gate for the SSE2 forms, used by the RGB converters too. It tests one bit of the CPU
// support mask.
bool vector_forms_allowed() { return (cpu_simd_support() & CPU_SIMD_SSE2) != 0; }

// Modes 1, 2 and 4 request the vector form, but it is returned only if SSE2 is allowed. Other
// modes get the scalar one, so the pointer is never null.
WidenFn widen8to16_form(int32_t cpu_mode) {
    return (cpu_mode == 1 || cpu_mode == 2 || cpu_mode == 4) && vector_forms_allowed() ? widen8to16_sse2
                                                                                       : widen8to16_ref;
}

namespace {
// The vector forms of the exports, falling back to the references.
void packed_420_vec(int32_t w, int32_t h, const uint8_t* src, PackedOrder o, ChromaRule rule, int32_t field,
                    int16_t* Y, int16_t* U, int16_t* V) {
    // The scalar and SSE2 forms take identical arguments, including the field, so the fallback
    // covers the same lines.
    if (vector_forms_allowed())
        packed_420_sse2(w, h, src, o, rule, field, Y, U, V);
    else
        packed_420_ref(w, h, src, o, rule, field, Y, U, V);
}
void packed_422_vec(int32_t w, int32_t h, const uint8_t* src, PackedOrder o, int16_t* Y, int16_t* U, int16_t* V) {
    if (vector_forms_allowed())
        packed_422_sse2(w, h, src, o, Y, U, V);
    else
        packed_422_ref(w, h, src, o, Y, U, V);
}
// Has the signature of WidenFn, so the planar exports can hand it to planar_420 and leave the CPU
// check to each widening call.
void widen_vec(int16_t* dst, const uint8_t* src, int32_t count) {
    if (vector_forms_allowed())
        widen8to16_sse2(dst, src, count);
    else
        widen8to16_ref(dst, src, count);
}
}  // namespace

// Reads three adjoining planes: luma, then two chroma planes of half width and half height. For a
// 4 by 4 picture they start at bytes 0, 16 and 20. swap_chroma only changes which output receives
// the first chroma plane.
void planar_420(int32_t width, int32_t height, const uint8_t* src, int16_t* Y, int16_t* U, int16_t* V,
                bool swap_chroma, WidenFn widen) {
    if (!src || !Y || !U || !V || width < 1 || height < 1) return;
    const int64_t n = static_cast<int64_t>(width) * height;
    // Each dimension is halved before multiplying, so odd sizes round down: 5 by 5 has 2 * 2 = 4
    // samples per chroma plane. A 1 by 1 picture has none and only luma is written.
    const int64_t c = static_cast<int64_t>(width / 2) * (height / 2);
    widen(Y, src, static_cast<int32_t>(n));
    widen(swap_chroma ? V : U, src + n, static_cast<int32_t>(c));
    widen(swap_chroma ? U : V, src + n + c, static_cast<int32_t>(c));
}

}  // namespace pelorix::input

using namespace pelorix::input;

extern "C" {

// Gives the converters one common signature. The meaning of e7 and e8 is left to each body, and
// the casts to void mark them as deliberately ignored.
#define PX_CONVERTER(name)                                                                                      \
    PELORIX_API void name(int32_t w, int32_t h, const uint8_t* src, int16_t* Y, int16_t* U, int16_t* V, int32_t e7, \
                          int32_t e8)

// ---- packed ----
PX_CONVERTER(convertYUY2ToYUV420SE) {
    (void)e7, (void)e8;
    packed_420_ref(w, h, src, kOrderYUY2, ChromaRule::UpperLine, -1, Y, U, V);
}
PX_CONVERTER(convertYUY2ToYUV420SE_Optimized) {
    (void)e7, (void)e8;
    packed_420_vec(w, h, src, kOrderYUY2, ChromaRule::UpperLine, -1, Y, U, V);
}
PX_CONVERTER(convertYUY2ToYUV420SE_BW) {
    (void)U, (void)V, (void)e7, (void)e8;
    // U and V are left out of this test because they are never written, so a caller may pass null
    // for them.
    if (!src || !Y || w < 2 || h < 2) return;
    // Rounds the height down to an even number, so the same luma lines are written as in the 4:2:0
    // colour path.
    const int32_t rows = (h / 2) * 2, groups = w / 2;
    for (int32_t n = 0; n < rows; ++n) {
        const uint8_t* r = src + static_cast<int64_t>(n) * 2 * w;
        int16_t* y = Y + static_cast<int64_t>(n) * w;
        for (int32_t j = 0; j < groups; ++j) {
            // Luma sits in bytes 0 and 2 of each four-byte YUY2 group; the chroma bytes between
            // are skipped.
            y[2 * j] = r[4 * j];
            y[2 * j + 1] = r[4 * j + 2];
        }
    }
}
PX_CONVERTER(convertYUY2ToYUV420SE_interlaced) {
    (void)e8;
    // Here a nonzero e7 picks the bottom field, the reverse of the RGB interlaced exports. The
    // paired lines belong to one field, so averaging their chroma does not mix fields.
    packed_420_ref(w, h, src, kOrderYUY2, ChromaRule::Mean, e7 ? 1 : 0, Y, U, V);
}
PX_CONVERTER(convertYUY2ToYUV422SE) {
    (void)e7, (void)e8;
    packed_422_ref(w, h, src, kOrderYUY2, Y, U, V);
}
PX_CONVERTER(convertUYVYToYUV420SE) {
    (void)e7, (void)e8;
    packed_420_ref(w, h, src, kOrderUYVY, ChromaRule::UpperLine, -1, Y, U, V);
}
PX_CONVERTER(convertUYVYToYUV422SE) {
    (void)e7, (void)e8;
    packed_422_ref(w, h, src, kOrderUYVY, Y, U, V);
}
PX_CONVERTER(convertYUY2ToYUV420SE_MMX) {
    (void)e7, (void)e8;
    // Requests the mean of the two lines' chroma, whereas the nofilter export takes the upper
    // line's.
    packed_420_vec(w, h, src, kOrderYUY2, ChromaRule::Mean, -1, Y, U, V);
}
PX_CONVERTER(convertYUY2ToYUV420SE_nofilter_MMX) {
    (void)e7, (void)e8;
    packed_420_vec(w, h, src, kOrderYUY2, ChromaRule::UpperLine, -1, Y, U, V);
}
PX_CONVERTER(convertUYVYToYUV420SE_MMX) {
    (void)e7, (void)e8;
    packed_420_vec(w, h, src, kOrderUYVY, ChromaRule::Mean, -1, Y, U, V);
}
PX_CONVERTER(convertUYVYToYUV420SE_nofilter_MMX) {
    (void)e7, (void)e8;
    packed_420_vec(w, h, src, kOrderUYVY, ChromaRule::UpperLine, -1, Y, U, V);
}
PX_CONVERTER(convertUYVYToYUV420SE_SSE2) {
    (void)e7, (void)e8;
    packed_420_vec(w, h, src, kOrderUYVY, ChromaRule::Mean, -1, Y, U, V);
}
PX_CONVERTER(convertUYVYToYUV422SE_SSE2) {
    (void)e7, (void)e8;
    packed_422_vec(w, h, src, kOrderUYVY, Y, U, V);
}

// ---- planar ----
PX_CONVERTER(convertI420ToYUV420SE) {
    (void)e7, (void)e8;
    planar_420(w, h, src, Y, U, V, false, widen8to16_ref);
}
PX_CONVERTER(convertIYUVToYUV420SE) {
    (void)e7, (void)e8;
    planar_420(w, h, src, Y, U, V, false, widen8to16_ref);
}
PX_CONVERTER(convertYV12ToYUV420SE) {
    (void)e7, (void)e8;
    // YV12 stores V before U, so the first chroma plane must go to V.
    planar_420(w, h, src, Y, U, V, true, widen8to16_ref);
}
PX_CONVERTER(convertI420ToYUV420SE_MMX) {
    (void)e7, (void)e8;
    planar_420(w, h, src, Y, U, V, false, widen_vec);
}
PX_CONVERTER(convertIYUVToYUV420SE_MMX) {
    (void)e7, (void)e8;
    planar_420(w, h, src, Y, U, V, false, widen_vec);
}
// The MMX, SSE and SSE2 names of the planar exports lead to the same widen_vec call; the suffix
// does not select an instruction set.
PX_CONVERTER(convertI420ToYUV420SE_SSE) {
    (void)e7, (void)e8;
    planar_420(w, h, src, Y, U, V, false, widen_vec);
}
PX_CONVERTER(convertIYUVToYUV420SE_SSE) {
    (void)e7, (void)e8;
    planar_420(w, h, src, Y, U, V, false, widen_vec);
}
PX_CONVERTER(convertI420ToYUV420SE_SSE2) {
    (void)e7, (void)e8;
    planar_420(w, h, src, Y, U, V, false, widen_vec);
}
PX_CONVERTER(convertIYUVToYUV420SE_SSE2) {
    (void)e7, (void)e8;
    planar_420(w, h, src, Y, U, V, false, widen_vec);
}
PX_CONVERTER(convertYV12ToYUV420SE_MMX) {
    (void)e7, (void)e8;
    planar_420(w, h, src, Y, U, V, true, widen_vec);
}
PX_CONVERTER(convertYV12ToYUV420SE_SSE) {
    (void)e7, (void)e8;
    planar_420(w, h, src, Y, U, V, true, widen_vec);
}
PX_CONVERTER(convertYV12ToYUV420SE_SSE2) {
    (void)e7, (void)e8;
    planar_420(w, h, src, Y, U, V, true, widen_vec);
}

// The source chroma is a quarter of the luma size in each direction with V stored first, so every
// sample is repeated over a 2 by 2 block of the output.
PX_CONVERTER(convertYVU9ToYUV420SE) {
    (void)e7, (void)e8;
    if (!src || !Y || !U || !V || w < 1 || h < 1) return;
    const int64_t n = static_cast<int64_t>(w) * h;
    widen8to16_ref(Y, src, static_cast<int32_t>(n));
    // For 8 by 8 luma, sw and sh are 2, so V starts at byte 64 and U at byte 68, while an output
    // chroma row is 4 samples.
    const int32_t sw = w / 4, sh = h / 4, cw = w / 2;
    const uint8_t* sv = src + n;
    const uint8_t* su = sv + static_cast<int64_t>(sw) * sh;
    for (int32_t r = 0; r < sh; ++r) {
        for (int32_t c = 0; c < sw; ++c) {
            int16_t vv = sv[r * sw + c], uu = su[r * sw + c];
            for (int32_t dy = 0; dy < 2; ++dy) {
                // With cw = 4, r = 1 and c = 1, the offsets are 10 and 14, so samples 10, 11, 14
                // and 15 are filled.
                int64_t o = static_cast<int64_t>(2 * r + dy) * cw + 2 * c;
                V[o] = V[o + 1] = vv;
                U[o] = U[o + 1] = uu;
            }
        }
    }
}

// I420 source into 4:2:2: each chroma line of the source serves two output lines.
PX_CONVERTER(convertI420ToYUV422SE) {
    (void)e7, (void)e8;
    if (!src || !Y || !U || !V || w < 1 || h < 1) return;
    const int64_t n = static_cast<int64_t>(w) * h;
    const int32_t cw = w / 2, sh = h / 2;
    widen8to16_ref(Y, src, static_cast<int32_t>(n));
    const uint8_t* su = src + n;
    const uint8_t* sv = su + static_cast<int64_t>(cw) * sh;
    for (int32_t r = 0; r < h; ++r) {
        int32_t s = r / 2 < sh ? r / 2 : sh - 1;
        if (s < 0) break;
        widen8to16_ref(U + static_cast<int64_t>(r) * cw, su + static_cast<int64_t>(s) * cw, cw);
        widen8to16_ref(V + static_cast<int64_t>(r) * cw, sv + static_cast<int64_t>(s) * cw, cw);
    }
}

PX_CONVERTER(convertI420ToYUV422SE_MMX) {
    (void)e7, (void)e8;
    if (!src || !Y || !U || !V || w < 1 || h < 1) return;
    const int64_t n = static_cast<int64_t>(w) * h;
    // The chroma planes are read at full height, so a 4 by 4 source takes 16 + 8 + 8 = 32 bytes
    // and no line is repeated.
    const int64_t c = static_cast<int64_t>(w / 2) * h;
    widen_vec(Y, src, static_cast<int32_t>(n));
    widen_vec(U, src + n, static_cast<int32_t>(c));
    widen_vec(V, src + n + c, static_cast<int32_t>(c));
}

PELORIX_API void widen8to16(int16_t* dst, const uint8_t* src, int32_t count) {
    // The vector code gives the same samples (and is safe in place).
    if (vector_forms_allowed())
        widen8to16_sse2(dst, src, count);
    else
        widen8to16_ref(dst, src, count);
}

// Keeps the low byte without clamping, so 256 becomes 0 and -1 becomes 255. Returns 1 after
// converting and 0 for null pointers or a count below 1.
PELORIX_API int32_t narrow16to8(uint8_t* dst, const int16_t* src, int32_t count) {
    if (!dst || !src || count <= 0) return 0;
    for (int32_t i = 0; i < count; ++i) dst[i] = static_cast<uint8_t>(src[i] & 0xFF);
    return 1;
}

}  // extern "C"
