// Prefilters on working-format planes: 3 x 3 median, plain copy, [1 2 1] / 4 luma low-pass.
#include <algorithm>
#include <cstring>

#include "pelorix/convert.h"

extern "C" {

PELORIX_API void qoraMedianFilter3(int16_t* plane, int32_t width, int32_t height) {
    if (!plane || height < 4 || width < 4) return;
    // In place, in raster order: the row above and the sample to the left are already filtered.
    for (int32_t y = 1; y <= height - 3; ++y) {
        for (int32_t x = 1; x <= width - 3; ++x) {
            int16_t s[9];
            int k = 0;
            for (int32_t dy = -1; dy <= 1; ++dy)
                for (int32_t dx = -1; dx <= 1; ++dx) s[k++] = plane[static_cast<int64_t>(y + dy) * width + x + dx];
            for (int i = 0; i < 8; ++i)
                for (int j = i + 1; j < 9; ++j)
                    if (s[j] < s[i]) std::swap(s[i], s[j]);
            plane[static_cast<int64_t>(y) * width + x] = s[4];
        }
    }
}

PELORIX_API void qoraPreFilterYUV(int32_t width, int32_t height, int16_t** source, int16_t** target) {
    if (!source || !target || width <= 0 || height <= 0) return;
    const size_t n = static_cast<size_t>(width) * height;
    // 4:2:0 chroma planes of (width / 2) x (height / 2) samples (equal to n / 4 for even sizes).
    const size_t c = static_cast<size_t>(width / 2) * (height / 2);
    if (source[0] && target[0]) std::memmove(target[0], source[0], sizeof(int16_t) * n);
    for (int i = 1; i < 3; ++i)
        if (source[i] && target[i]) std::memmove(target[i], source[i], sizeof(int16_t) * c);
}

PELORIX_API void qoraPreFilterYUV2(int32_t width, int32_t height, int16_t** planes) {
    if (!planes || !planes[0] || width <= 1 || height <= 0) return;
    int16_t* Y = planes[0];
    for (int32_t r = 0; r < height; ++r) {
        int16_t* row = Y + static_cast<int64_t>(r) * width;
        int32_t left = row[1];  // at column 1 the left neighbour is the sample itself
        for (int32_t x = 1; x < width; ++x) {
            const int32_t c = row[x];
            // The right neighbour of the last column is the next row's first sample, which this
            // filter never changes; after the last row there is none, so the sample stands in.
            int32_t next;
            if (x + 1 < width)
                next = row[x + 1];
            else
                next = r + 1 < height ? row[width] : c;
            row[x] = static_cast<int16_t>((left + 2 * c + next) >> 2);
            left = c;
        }
    }
}

}  // extern "C"
