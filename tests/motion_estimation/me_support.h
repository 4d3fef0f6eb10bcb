// Synthetic pictures with known motion for the motion-estimation tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/frame.h"
#include "motion/estimation/fast_estimator.h"

namespace me_test {

// Smooth texture with detail at several scales, samples 0..255.  Sampled at
// (x + sx, y + sy) it shows the same picture moved by (-sx, -sy).
inline int16_t texture(double x, double y, int seed = 0) {
    const double s = seed * 0.37;
    double v = 128.0 + 45.0 * std::sin(0.19 * x + 0.05 * y + s) + 35.0 * std::sin(0.13 * y - 0.07 * x + 2 * s) +
               22.0 * std::sin(0.41 * (x + y) + 3 * s) + 14.0 * std::cos(0.29 * x - 0.37 * y + s);
    if (v < 0) v = 0;
    if (v > 255) v = 255;
    return static_cast<int16_t>(std::lround(v));
}

struct FrameDeleter {
    void operator()(Frame* f) const {
        Frame* p = f;
        frame_free(&p);
    }
};
using FramePtr = std::unique_ptr<Frame, FrameDeleter>;

// A frame whose luma is exactly width x height samples (chroma halves).
inline FramePtr make_frame(int width, int height) {
    return FramePtr(falloc(width, height, (width + 1) / 2, (height + 1) / 2));
}

// Luma sample (x, y) = texture at (x + ox, y + oy); `region` optionally gives a
// second offset for columns at or right of split_x.
inline FramePtr shifted_frame(int width, int height, double ox, double oy, int seed = 0, int split_x = -1,
                              double ox2 = 0, double oy2 = 0) {
    FramePtr f = make_frame(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const bool right = split_x >= 0 && x >= split_x;
            f->y[size_t(y) * width + x] = texture(x + (right ? ox2 : ox), y + (right ? oy2 : oy), seed);
        }
    return f;
}

// One field (parity 0 top, 1 bottom) of a frame as a picture of its own.
inline FramePtr field_of(const Frame* frame, int width, int height, int parity) {
    FramePtr f = make_frame(width, height / 2);
    for (int i = 0; i < height / 2; ++i)
        for (int x = 0; x < width; ++x) f->y[size_t(i) * width + x] = frame->y[size_t(2 * i + parity) * width + x];
    return f;
}

// Pseudo-random samples (deterministic).
inline FramePtr noise_frame(int width, int height, uint32_t seed) {
    FramePtr f = make_frame(width, height);
    uint32_t s = seed * 2654435761u + 1;
    for (int i = 0; i < width * height; ++i) {
        s = s * 1664525u + 1013904223u;
        f->y[i] = int16_t((s >> 24) & 0xFF);
    }
    return f;
}

// Share of the entries of a plane (rows x cols, row-major) equal to (dy, dx),
// over the block columns [c0, c1) and rows [r0, r1).
inline double share_equal(const FmeVector* plane, int cols, int r0, int r1, int c0, int c1, int dy, int dx) {
    int hit = 0, all = 0;
    for (int r = r0; r < r1; ++r)
        for (int c = c0; c < c1; ++c) {
            ++all;
            const FmeVector v = plane[size_t(r) * cols + c];
            hit += (v.dy == dy && v.dx == dx) ? 1 : 0;
        }
    return all ? double(hit) / all : 0.0;
}

}  // namespace me_test
