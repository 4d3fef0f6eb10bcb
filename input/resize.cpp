// Resize with crop: the two fixed 720-pixel conversions by cropping, padding and decimation,
// and a general resize with linear interpolation.
#include "input/resize.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "foundation/cpu.h"
#include "foundation/log.h"
#include "input/resize_passes.h"
#include "pelorix/convert.h"

// Holds the crop-and-pad layout that plan_resize computes and crop_pad_planes then reads, so the
// plan must be filled before the planes are processed, and two conversions must not run at the
// same time. resize_crop is the dispatcher: 720-sample sources going to 704 or 352 take this plan,
// while other sizes go through resize_plane_linear, which blends two source rows and then
// neighbouring columns using precomputed taps. The exported functions at the end lead into the
// same dispatcher.
ResizePlan resize_plan;

namespace {

// Source position and weight (1/256) of each output index along one axis.
struct Tap {
    // A tap stands for (s[i0] * (256 - w) + s[i1] * w) / 256, with w in 0..255 once axis_taps has
    // normalised it.
    int32_t i0, i1, w;
};

// Indices are computed relative to the crop and shifted by `start` at the end, so clamping to
// length - 1 also keeps the taps from reaching samples beyond the crop rectangle.
std::vector<Tap> axis_taps(int32_t out, int32_t start, int32_t length, double factor) {
    std::vector<Tap> taps(static_cast<size_t>(out));
    for (int32_t d = 0; d < out; ++d) {
        // Aligns sample centres rather than left edges. With factor 0.8, output 1 lies at 1.5 /
        // 0.8 - 0.5 = 1.375, giving i0 = 1 and w = 96.
        double pos = (d + 0.5) / factor - 0.5;
        if (pos < 0) pos = 0;
        int32_t i0 = static_cast<int32_t>(pos);
        int32_t w = static_cast<int32_t>(std::lround((pos - i0) * 256.0));
        // A fraction such as 0.999 rounds to 256, which is a full step; it is carried into i0 so
        // that w stays below 256.
        if (w == 256) ++i0, w = 0;
        // At or past the last sample there is no right neighbour, so both indices settle on that
        // sample with weight 0.
        if (i0 >= length - 1) i0 = length - 1, w = 0;
        const int32_t i1 = std::min(i0 + 1, length - 1);
        taps[static_cast<size_t>(d)] = {start + i0, start + i1, w};
    }
    return taps;
}

}  // namespace

// The result stays scaled by 256 and unrounded; the horizontal pass removes both scales with a
// single rounding.
void resize_vertical_plain(const int16_t* a, const int16_t* b, int32_t w, int32_t* row, int32_t count) {
    for (int32_t x = 0; x < count; ++x) row[x] = a[x] * (256 - w) + b[x] * w;
}

void resize_vertical_sse2(const int16_t* a, const int16_t* b, int32_t w, int32_t* row, int32_t count) {
    // Each 32-bit lane holds 256 - w in its low half and w in its high half, matching the a, b
    // order that the unpack instructions produce. The multiply-add then yields a * (256 - w) + b *
    // w, the same value as the plain form.
    const __m128i weights = _mm_set1_epi32((w << 16) | (256 - w));
    int32_t x = 0;
    for (; x + 8 <= count; x += 8) {
        __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + x));
        __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x));
        __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi16(va, vb), weights);
        __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi16(va, vb), weights);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x), lo);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x + 4), hi);
    }
    // Finishes the last 0 to 7 samples, so no load or store goes past count.
    resize_vertical_plain(a + x, b + x, w, row + x, count - x);
}

// Both passes together scale by 65536, hence the half of 32768 and the shift by 16. A flat area of
// 100 arrives as 25600, becomes 6553600 and returns to 100. The extreme 32767 * 65536 + 32768
// still fits in int32_t, so 16-bit input cannot overflow the sum.
void resize_horizontal_plain(const int32_t* row, const int32_t* i0, const int32_t* i1, const int32_t* wx,
                             int16_t* out, int32_t count) {
    for (int32_t x = 0; x < count; ++x)
        out[x] = static_cast<int16_t>((row[i0[x]] * (256 - wx[x]) + row[i1[x]] * wx[x] + 32768) >> 16);
}

// Pitches are in bytes, while widths and the rectangle are in samples. Returns 1 for rejected
// arguments and 0 otherwise, including when the scaled size rounds to nothing. Target samples
// beyond the scaled size are left untouched, so a caller that needs a background must fill it
// first.
int32_t resize_plane_linear(const int16_t* src, int32_t sw, int32_t sh, int32_t src_pitch, ResizeRect r,
                            int16_t* dst, int32_t dst_pitch, int32_t dw, int32_t dh, double xf, double yf,
                            ResizeForm form) {
    // Writing !(xf > 0) instead of xf <= 0 also rejects NaN.
    if (!src || !dst || sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0 || !(xf > 0) || !(yf > 0)) return 1;
    if (src_pitch < 2 * sw || dst_pitch < 2 * dw) return 1;
    if (r.x < 0 || r.y < 0 || r.width <= 0 || r.height <= 0 || r.x + r.width > sw || r.y + r.height > sh) return 1;
    const double scaled_w = std::round(r.width * xf), scaled_h = std::round(r.height * yf);
    // The minimum is taken in double, before the cast, so a very large scaled size cannot leave
    // the int32_t range.
    const int32_t ow = static_cast<int32_t>(std::min<double>(dw, scaled_w));
    const int32_t oh = static_cast<int32_t>(std::min<double>(dh, scaled_h));
    if (ow <= 0 || oh <= 0) return 0;
    const uint32_t simd = form == ResizeForm::Simd ? cpu_simd_support() : 0;
    auto vertical = (simd & CPU_SIMD_AVX2)   ? resize_vertical_avx2
                    : (simd & CPU_SIMD_SSE2) ? resize_vertical_sse2
                                             : resize_vertical_plain;
    // There is no SSE2 choice here: a CPU with SSE2 but not AVX2 pairs the SSE2 vertical pass with
    // the plain horizontal one.
    auto horizontal = (simd & CPU_SIMD_AVX2) ? resize_horizontal_avx2 : resize_horizontal_plain;
    const std::vector<Tap> xs = axis_taps(ow, r.x, r.width, xf);
    const std::vector<Tap> ys = axis_taps(oh, r.y, r.height, yf);
    // Tap positions never decrease, so the first i0 and the last i1 bound the columns needed. The
    // vertical pass blends just this span, and the column indices below are rebased to it.
    const int32_t first = xs.front().i0, last = xs.back().i1;
    const int32_t span = last - first + 1;
    std::vector<int32_t> row(static_cast<size_t>(span));
    std::vector<int32_t> i0(static_cast<size_t>(ow)), i1(static_cast<size_t>(ow)), wx(static_cast<size_t>(ow));
    for (int32_t x = 0; x < ow; ++x) {
        const Tap& t = xs[static_cast<size_t>(x)];
        i0[static_cast<size_t>(x)] = t.i0 - first;
        i1[static_cast<size_t>(x)] = t.i1 - first;
        wx[static_cast<size_t>(x)] = t.w;
    }
    const auto* base = reinterpret_cast<const uint8_t*>(src);
    auto* out_base = reinterpret_cast<uint8_t*>(dst);
    for (int32_t y = 0; y < oh; ++y) {
        const Tap& t = ys[static_cast<size_t>(y)];
        // The row index already includes r.y; the byte pitch is applied before the cast and
        // `first` is added afterwards, in samples.
        const auto* a = reinterpret_cast<const int16_t*>(base + static_cast<int64_t>(t.i0) * src_pitch) + first;
        const auto* b = reinterpret_cast<const int16_t*>(base + static_cast<int64_t>(t.i1) * src_pitch) + first;
        vertical(a, b, t.w, row.data(), span);
        auto* out = reinterpret_cast<int16_t*>(out_base + static_cast<int64_t>(y) * dst_pitch);
        horizontal(row.data(), i0.data(), i1.data(), wx.data(), out, ow);
    }
    return 0;
}

// For each axis the scaled source is either cropped or padded around its centre, since the max
// with 0 cancels whichever difference is negative. 720 to 704 gives mode 1 and crop_left 8; 720 to
// 352 has ratio 2.05, so it gives mode 2 and crop_left (360 - 352) / 2 = 4.
void plan_resize(int32_t sw, int32_t sh, int32_t tw, int32_t th) {
    ResizePlan& p = resize_plan;
    p = {};
    p.target_width = tw, p.target_height = th, p.source_width = sw, p.source_height = sh;
    const double ratio = static_cast<double>(sw) / tw;
    double factor = 1.0;
    if (ratio > 1.5)
        p.horizontal_mode = 2, factor = 2.0;
    else if (ratio > 1.24)
        p.horizontal_mode = 3, factor = 1.5;
    else
        p.horizontal_mode = 1;
    // Vertical reduction drops every other row without filtering: 576 to 288 steps by 2, whereas
    // 576 to 480 has ratio 1.2 and is cropped by 48 rows at the top and bottom.
    p.vertical_step = static_cast<double>(sh) / th > 1.49 ? 2 : 1;
    p.crop_left = std::max(0, static_cast<int32_t>((sw / factor - tw) * 0.5));
    p.crop_right = p.crop_left;
    const int32_t rows = sh / p.vertical_step;
    p.crop_top = std::max(0, (rows - th) / 2);
    p.crop_bottom = p.crop_top;
    p.pad_left = std::max(0, static_cast<int32_t>((tw - sw / factor) * 0.5));
    p.pad_right = p.pad_left;
    p.pad_top = std::max(0, (th - rows) / 2);
    // Rows used and pads add up to the target height exactly (an odd difference goes to the bottom).
    p.rows_used = std::min(rows - 2 * p.crop_top, th - p.pad_top);
    // With 480 rows and a target of 577, pad_top is 48 and this becomes 49.
    p.pad_bottom = th - p.pad_top - p.rows_used;
    p.source_start = p.vertical_step * p.crop_top * sw;
    // Crops are counted in output columns, so they are scaled back to source columns: 4 * 2 = 8
    // for 352.
    p.source_x_start = static_cast<int32_t>(p.crop_left * factor);
    p.top_pad_samples = tw * p.pad_top;
    p.bottom_pad_samples = tw * p.pad_bottom;
    // Decimation reads one sample right of each pair: keep that sample inside the row.
    p.source_x_end = std::min(p.horizontal_mode == 2 ? sw - 1 : sw,
                              static_cast<int32_t>(factor * (p.crop_left - 2 * p.pad_left + tw)));
    p.source_x_count = p.source_x_end - p.source_x_start;
    p.source_row_step = p.vertical_step * sw;
    p.chroma_pad_left = p.pad_left / 2;
    p.chroma_pad_right = p.pad_right / 2;
    // Chroma rows: whole rows of the source chroma plane, within both planes.
    const int32_t c_first_row = (p.vertical_step * p.crop_top) / 2;
    // Built from a whole row number, because a quarter of the luma offset could start in the
    // middle of a chroma row.
    p.chroma_source_start = c_first_row * (sw / 2);
    p.chroma_source_x_start = p.source_x_start / 2;
    const int32_t c_pad_top = p.pad_top / 2;
    const int32_t c_rows_avail = (sh / 2 - c_first_row + p.vertical_step - 1) / p.vertical_step;
    // Three limits apply: half the luma rows, the target rows left below the top pad, and the
    // source rows still available at this step.
    p.chroma_rows_used = std::max(0, std::min({p.rows_used / 2, th / 2 - c_pad_top, c_rows_avail}));
    p.chroma_top_pad_samples = (tw / 2) * c_pad_top;
    // Takes whatever remains, so pads and rows fill exactly th / 2 chroma lines.
    p.chroma_bottom_pad_samples = (tw / 2) * (th / 2 - c_pad_top - p.chroma_rows_used);
    p.chroma_source_x_end = p.source_x_end / 2;
    p.chroma_source_x_count = p.source_x_count / 2;
    p.chroma_source_row_step = p.source_row_step / 2;
}

namespace {

// One plane of the crop plan. `edge` is the pad value and the missing left neighbour.
void crop_plane(const int16_t* src, int16_t* dst, int32_t row_len, int32_t rows, int32_t top_pad,
                int32_t bottom_pad, int32_t pad_left, int32_t pad_right, int32_t x_start, int32_t x_end,
                int32_t row_step, int32_t mode, int16_t edge) {
    // Vertical pads are counts of samples, not rows; the horizontal pads are applied within each
    // row.
    int16_t* d = dst;
    std::fill_n(d, top_pad, edge);
    d += top_pad;
    for (int32_t r = 0; r < rows; ++r, src += row_step) {
        int16_t* out = d;
        std::fill_n(out, pad_left, edge);
        out += pad_left;
        const int32_t room = row_len - pad_left - pad_right;
        int32_t written = 0;
        if (mode == 2) {
            int32_t p = edge;
            // A [1 2 1] / 4 filter centred on the even offsets from x_start; p carries the
            // previous pair's right sample, which is the left neighbour of this centre. A flat 100
            // gives (200 + 100 + 100) >> 2 = 100.
            for (int32_t x = x_start; x < x_end && written < room; x += 2, ++written) {
                out[written] = static_cast<int16_t>((2 * src[x] + src[x + 1] + p) >> 2);
                p = src[x + 1];
            }
        } else {
            written = std::min(room, x_end - x_start);
            std::memcpy(out, src + x_start, sizeof(int16_t) * static_cast<size_t>(std::max(written, 0)));
        }
        // Covers the columns the source range could not supply, so the row is complete whatever
        // the crop.
        std::fill_n(out + std::max(written, 0), room - std::max(written, 0), edge);
        std::fill_n(out + room, pad_right, edge);
        d += row_len;
    }
    std::fill_n(d, bottom_pad, edge);
}

}  // namespace

// Requires a plan made by plan_resize for these same dimensions. Rows are packed without extra
// pitch, and source and target must not overlap because rows are copied with memcpy.
void crop_pad_planes(const int16_t* sY, const int16_t* sU, const int16_t* sV, int16_t* tY, int16_t* tU, int16_t* tV) {
    const ResizePlan& p = resize_plan;
    // The pads are always written (a target that holds them already keeps the same values).
    crop_plane(sY + p.source_start, tY, p.target_width, p.rows_used, p.top_pad_samples, p.bottom_pad_samples,
               p.pad_left, p.pad_right, p.source_x_start, p.source_x_end, p.source_row_step, p.horizontal_mode, 0);
    const int16_t* cs[2] = {sU, sV};
    int16_t* ct[2] = {tU, tV};
    for (int i = 0; i < 2; ++i)
        crop_plane(cs[i] + p.chroma_source_start, ct[i], p.target_width / 2, p.chroma_rows_used,
                   p.chroma_top_pad_samples, p.chroma_bottom_pad_samples, p.chroma_pad_left, p.chroma_pad_right,
                   p.chroma_source_x_start, p.chroma_source_x_end, p.chroma_source_row_step, p.horizontal_mode, 127);
}

// Planes are 4:2:0 with tightly packed rows. Returns 1 for null planes or non-positive sizes.
int32_t resize_crop(int32_t sw, int32_t sh, int32_t tw, int32_t th, int16_t* const* source, int16_t* const* target,
                    int32_t flags) {
    if (!source || !target) return 1;
    for (int i = 0; i < 3; ++i)
        if (!source[i] || !target[i]) return 1;
    if (sw <= 0 || sh <= 0 || tw <= 0 || th <= 0) return 1;
    if (sw == 720 && (tw == 704 || tw == 352)) {
        DbgLog(LOG_TRACE, 1, "Resize with crop 720-704-352");
        plan_resize(720, sh, tw, th);
        crop_pad_planes(source[0], source[1], source[2], target[0], target[1], target[2]);
        return 0;
    }
    if ((flags & 0x1000) && sw == 720 && tw == 480) {
        DbgLog(LOG_TRACE, 1, "Resize with crop SVCD 720-480");
        std::fill_n(target[0], static_cast<size_t>(th) * 480, int16_t(0));
        // Chroma planes hold th / 2 lines (th x 480 / 4 samples would pass them for an odd th).
        std::fill_n(target[1], static_cast<size_t>(th / 2) * 240, int16_t(128));
        std::fill_n(target[2], static_cast<size_t>(th / 2) * 240, int16_t(128));
        if (th <= 56) return 0;
        // The scaled picture starts at line 56 and is clipped to the rows the target has.
        int32_t status = resize_plane_linear(source[0], 720, sh, 2 * 720, {56, 0, 608, sh}, target[0] + 56 * 480,
                                             2 * 480, 480, std::min(480, th - 56), 0.8, 0.8);
        for (int i = 1; i < 3 && sh >= 2 && th / 2 > 28; ++i)
            status = resize_plane_linear(source[i], 360, sh / 2, 2 * 360, {28, 0, 304, sh / 2},
                                         target[i] + 28 * 240, 2 * 240, 240, std::min(240, th / 2 - 28), 0.8, 0.8);
        return status;
    }
    const double xf = static_cast<double>(tw) / sw, yf = static_cast<double>(th) / sh;
    int32_t status = resize_plane_linear(source[0], sw, sh, 2 * sw, {0, 0, sw, sh}, target[0], 2 * tw, tw, th, xf, yf);
    for (int i = 1; i < 3; ++i) {
        const int32_t csw = sw / 2, csh = sh / 2, ctw = tw / 2, cth = th / 2;
        // A luma side of one sample has no chroma, so the plane is skipped instead of being
        // reported as an error.
        if (csw < 1 || csh < 1 || ctw < 1 || cth < 1) continue;
        status = resize_plane_linear(source[i], csw, csh, 2 * csw, {0, 0, csw, csh}, target[i], 2 * ctw, ctw, cth, xf,
                                     yf);
    }
    return status;
}

namespace {
// Trailer picture: one 720 x 576 picture's planes (the host fills 704 x 576 of them).
int16_t trailer_y[720 * 576];
int16_t trailer_u[360 * 288];
int16_t trailer_v[360 * 288];
}  // namespace

extern "C" {

PELORIX_API int32_t qoraResizeYUV(int32_t sw, int32_t sh, int32_t tw, int32_t th, int16_t** source_planes,
                                  int16_t** target_planes, int32_t flags) {
    return resize_crop(sw, sh, tw, th, source_planes, target_planes, flags);
}

// The reader runs even if a target plane is null, and its result is what the caller receives, not
// the resize status. The trailer buffers are shared, so calls must not overlap.
PELORIX_API int32_t qoraReadTrailer(PelorixTrailerReader read_function, int32_t tw, int32_t th, int16_t* Y,
                                    int16_t* U, int16_t* V) {
    if (!read_function) return 1;
    const int32_t r = read_function(trailer_y, trailer_u, trailer_v);
    if (!Y || !U || !V) return r;
    if (tw == 704 && th == 576) {
        // The picture is packed at 704 samples per row inside the larger buffer, so one block copy
        // per plane is enough.
        std::memcpy(Y, trailer_y, sizeof(int16_t) * 704 * 576);
        std::memcpy(U, trailer_u, sizeof(int16_t) * 352 * 288);
        std::memcpy(V, trailer_v, sizeof(int16_t) * 352 * 288);
    } else {
        int16_t* src[3] = {trailer_y, trailer_u, trailer_v};
        int16_t* dst[3] = {Y, U, V};
        // A source width of 704 bypasses both 720-sample branches, so this goes through the linear
        // resize.
        resize_crop(704, 576, tw, th, src, dst, 0);
    }
    return r;
}

}  // extern "C"
