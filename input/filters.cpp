// Vertical filters and the 4:2:2 field to 4:2:0 translation of the picture readers.
#include "input/filters.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "foundation/frame.h"
#include "foundation/memory.h"
#include "foundation/messages.h"

namespace {

// Filters 16-bit planes vertically with integer taps and uses this to turn a 4:2:2 field picture
// into a 4:2:0 one. The translation cuts the source to the intermediate layout, hands the luma on
// unchanged, then filters each chroma plane and keeps its even lines. The filter writes those
// lines at their original positions, so the caller has to pick every second row itself. Temporary
// pictures and planes are released on the success and failure paths alike, and the source is only
// read.
const int32_t kTaps0[7] = {-5, 27, 60, 47, 7, -8, 0};
// The first six taps are those of kTaps0 in reverse, which mirrors the phase for the other field.
// Both sets sum to 128, matching their shift of 7, so flat areas keep their value.
const int32_t kTaps1[7] = {-8, 7, 47, 60, 27, -5, 0};
const int32_t kTaps2[4] = {1, 7, 7, 1};

inline int16_t clamp_filtered(int32_t sum, const FilterDescriptor& d) {
    // Without the rounding flag the shift rounds down. Negative taps can push a result out of
    // range: a lone 255 under the tap -8 gives -2040 >> 7 = -16, which ends as 0.
    int32_t v = d.rounding_flag ? (sum + d.rounding) >> d.shift : sum >> d.shift;
    int32_t s = static_cast<int16_t>(v);
    if (s >= 256) s = 255;
    if (s < 1) s = 0;
    return static_cast<int16_t>(s);
}

// Geometry entry {height, width, chroma height, chroma width}.
inline Frame* alloc_layout(const int32_t* g, int32_t code) {
    // Geometry entries put height before width but falloc takes width first, hence the swapped
    // indices.
    Frame* f = falloc(g[1], g[0], g[3], g[2]);
    if (f) f->format = code;
    return f;
}

}  // namespace

const FilterDescriptor filter_descriptors[3] = {
    {kTaps0, 64, 7, 7, 0},
    {kTaps1, 64, 7, 7, 0},
    {kTaps2, 8, 4, 4, 0},
};

// dst and src must not overlap, because later rows still read source lines around rows already
// written.
void filter_vertical(int16_t* dst, const int16_t* src, int32_t lines, int32_t width, FilterDescriptor d,
                     int32_t decimate) {
    if (!dst || !src || lines < 1 || width < 1 || !d.taps || d.count < 1) return;
    const int32_t half = d.count / 2;
    const int32_t step = decimate ? 2 : 1;
    for (int32_t r = 0; r < lines; r += step) {
        const bool inner = r - (d.count - 1 - half) >= 0 && r + half <= lines - 1;
        int16_t* out = dst + static_cast<int64_t>(r) * width;
        for (int32_t x = 0; x < width; ++x) {
            int32_t sum = 0;
            for (int32_t k = 0; k < d.count; ++k) {
                // The taps run upwards through the picture: taps[0] weighs line r + half, the
                // lowest one used.
                int32_t line = r + half - k;
                if (!inner) line = std::clamp(line, 0, lines - 1);
                sum += d.taps[k] * src[static_cast<int64_t>(line) * width + x];
            }
            out[x] = clamp_filtered(sum, d);
        }
    }
}

// Also returns null for a missing or empty source. With decimate set, the odd lines of the new
// plane are not filled in.
int16_t* filter_plane(const int16_t* src, int32_t lines, int32_t width, FilterDescriptor d, int32_t decimate) {
    if (!src || lines < 1 || width < 1) return nullptr;
    auto* plane = static_cast<int16_t*>(checked_alloc(sizeof(int16_t) * static_cast<size_t>(lines) * width, "filter"));
    if (!plane) return nullptr;
    filter_vertical(plane, src, lines, width, d, decimate);
    return plane;
}

void filter_vertical_default(int16_t* dst, const int16_t* src, int32_t lines, int32_t width) {
    filter_vertical(dst, src, lines, width, filter_descriptors[2], 1);
}

namespace {

// Copies `rows` lines of `count` samples from src (line length src_len, from sample start)
// into dst (line length dst_len).
void copy_lines(int16_t* dst, int32_t dst_len, const int16_t* src, int32_t src_len, int32_t start, int32_t rows,
                int32_t count) {
    for (int32_t r = 0; r < rows; ++r)
        std::memcpy(dst + static_cast<int64_t>(r) * dst_len, src + static_cast<int64_t>(r) * src_len + start,
                    sizeof(int16_t) * static_cast<size_t>(count));
}

}  // namespace

Frame* translate_to_420(const int32_t (*table)[4], const Frame* src, int8_t selector) {
    if (!table || !src) return nullptr;
    const int32_t c = src->format;
    if (c != 1 && c != 2 && c != 4 && c != 5) {
        msg_error("filter", "translation into 4:2:0; wrong inputfileformat\n");
        return nullptr;
    }
    if (!src->y || !src->u || !src->v) return nullptr;
    // Step 1: intermediate picture A in the full-width 4:2:2 layout.
    const int32_t a_code = (c == 5 || c == 2) ? c - 1 : c;
    const int32_t* ga = table[a_code];
    const int32_t* gs = table[c];
    Frame* A = alloc_layout(ga, a_code);
    if (!A) return nullptr;
    {
        // Centres the cut: from a width of 720 to 704 the start is 8, dropping 8 samples on either
        // side. A source narrower than the target gives a negative start, which is raised to 0
        // below.
        int32_t luma_start = static_cast<int16_t>((gs[1] - ga[1]) / 2);
        int32_t chroma_start = static_cast<int16_t>((gs[3] - ga[3]) / 2);
        luma_start = std::max(luma_start, 0);
        chroma_start = std::max(chroma_start, 0);
        // Layout heights count frame lines, and a field fills only half of them.
        const int32_t rows = std::min(ga[0], gs[0]) / 2;
        const int32_t crows = std::min(ga[2], gs[2]) / 2;
        const int32_t count = std::max(0, std::min(ga[1], gs[1] - luma_start));
        const int32_t ccount = std::max(0, std::min(ga[3], gs[3] - chroma_start));
        copy_lines(A->y, ga[1], src->y, gs[1], luma_start, rows, count);
        copy_lines(A->u, ga[3], src->u, gs[3], chroma_start, crows, ccount);
        copy_lines(A->v, ga[3], src->v, gs[3], chroma_start, crows, ccount);
    }
    // Step 2: result B in the 4:2:0 layout; the luma lines pass unchanged.
    const int32_t b_code = a_code - 1;
    const int32_t* gb = table[b_code];
    Frame* B = alloc_layout(gb, b_code);
    if (!B) {
        frame_free(&A);
        return nullptr;
    }
    // With equal luma sizes the planes trade owners, which saves a copy; freeing A later releases
    // the plane that B gave up.
    if (gb[0] == ga[0] && gb[1] == ga[1]) {
        std::swap(A->y, B->y);  // A takes B's unused plane with it
    } else {
        copy_lines(B->y, gb[1], A->y, ga[1], 0, std::min(gb[0], ga[0]) / 2, std::min(gb[1], ga[1]));
    }
    // Step 3: each chroma plane filtered at the field's phase and decimated.
    const FilterDescriptor& d = filter_descriptors[selector ? 1 : 0];
    const int32_t f_lines = ga[2] / 2;
    const int32_t f_width = ga[3];
    int16_t* planes_a[2] = {A->u, A->v};
    int16_t* planes_b[2] = {B->u, B->v};
    for (int p = 0; p < 2; ++p) {
        int16_t* F = filter_plane(planes_a[p], f_lines, f_width, d, 1);
        // Null is a failure only when there were lines to filter. With f_lines 0, rows below
        // becomes 0 and F is never read.
        if (!F && f_lines > 0) {
            frame_free(&A);
            frame_free(&B);
            return nullptr;
        }
        const int32_t rows = std::min(gb[2] / 2, (f_lines + 1) / 2);
        const int32_t count = std::min(gb[3], f_width);
        for (int32_t r = 0; r < rows; ++r)
            std::memcpy(planes_b[p] + static_cast<int64_t>(r) * gb[3], F + static_cast<int64_t>(2 * r) * f_width,
                        sizeof(int16_t) * static_cast<size_t>(count));
        checked_free(F);
    }
    frame_free(&A);
    return B;
}
