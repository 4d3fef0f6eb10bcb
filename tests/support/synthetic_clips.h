// Generated test footage for rate-control tests and benchmarks: three clips that
// look like what users code, made from nothing but a seed, so that tests and
// benchmarks need no sample files.
//
//   kPhotoPan   photographic texture (fractal detail, hard edges) panning at a
//               sub-sample speed, with film grain that changes every picture;
//   kSceneCut   two different textured scenes with different motion, cut at
//               picture `cut` (the middle of the clip unless set);
//   kLowDetail  an animated-looking clip: soft gradients, a few flat-shaded shapes
//               with dark outlines drifting slowly, very light noise.
//
// Pictures are 8-bit 4:2:0. Interlaced rendering samples the bottom field half a
// picture period after the top one (top field first), as a camera does.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace pelorix_test::clips {

enum class Kind { kPhotoPan, kSceneCut, kLowDetail };

inline const char* kind_name(Kind k) {
    switch (k) {
        case Kind::kPhotoPan: return "photo_pan";
        case Kind::kSceneCut: return "scene_cut";
        case Kind::kLowDetail: return "low_detail";
    }
    return "?";
}

inline uint32_t hash3(uint32_t x, uint32_t y, uint32_t z) {
    uint32_t h = x * 0x8da6b343u ^ y * 0xd8163841u ^ z * 0xcb1ab31fu;
    h ^= h >> 13;
    h *= 0x85ebca6bu;
    h ^= h >> 16;
    return h;
}

// A still source image, larger than the picture, sampled with sub-sample offsets.
struct Plate {
    int w = 0, h = 0;
    std::vector<float> y, u, v;  // chroma at full resolution too (sampled per chroma site)

    float at(const std::vector<float>& p, double x, double yy) const {
        x = std::clamp(x, 0.0, double(w - 2));
        yy = std::clamp(yy, 0.0, double(h - 2));
        const int x0 = int(x), y0 = int(yy);
        const double fx = x - x0, fy = yy - y0;
        const float* r0 = &p[size_t(y0) * w + x0];
        const float* r1 = r0 + w;
        return float((r0[0] * (1 - fx) + r0[1] * fx) * (1 - fy) + (r1[0] * (1 - fx) + r1[1] * fx) * fy);
    }
};

// Smoothly interpolated lattice noise, -1..1.
inline double value_noise(double x, double y, uint32_t seed, double cell) {
    const double gx = x / cell, gy = y / cell;
    const int ix = int(std::floor(gx)), iy = int(std::floor(gy));
    double fx = gx - ix, fy = gy - iy;
    fx = fx * fx * (3 - 2 * fx);
    fy = fy * fy * (3 - 2 * fy);
    auto n = [&](int a, int b) { return double(hash3(uint32_t(a), uint32_t(b), seed) & 0xffff) / 32767.5 - 1.0; };
    const double a = n(ix, iy) * (1 - fx) + n(ix + 1, iy) * fx;
    const double b = n(ix, iy + 1) * (1 - fx) + n(ix + 1, iy + 1) * fx;
    return a * (1 - fy) + b * fy;
}

// Photographic plate: fractal detail over soft shading, with hard-edged objects
// (walls, windows, poles) of their own texture.
inline Plate photo_plate(int w, int h, uint32_t seed) {
    Plate p;
    p.w = w;
    p.h = h;
    p.y.resize(size_t(w) * h);
    p.u.resize(p.y.size());
    p.v.resize(p.y.size());
    struct Box {
        int x0, y0, x1, y1;
        float level, chroma_u, chroma_v;
    };
    std::vector<Box> boxes;
    for (int i = 0; i < 28; ++i) {
        const uint32_t r = hash3(seed, uint32_t(i), 7u);
        const int bw = 16 + int(r % 160), bh = 16 + int((r >> 8) % 200);
        const int bx = int(hash3(seed, uint32_t(i), 11u) % uint32_t(std::max(w - bw, 1)));
        const int by = int(hash3(seed, uint32_t(i), 13u) % uint32_t(std::max(h - bh, 1)));
        boxes.push_back({bx, by, bx + bw, by + bh, float(int((r >> 16) % 120) - 60),
                         float(int((r >> 4) % 40) - 20), float(int((r >> 12) % 40) - 20)});
    }
    for (int yy = 0; yy < h; ++yy) {
        for (int x = 0; x < w; ++x) {
            double l = 118.0 + 35.0 * value_noise(x, yy, seed, 190.0);
            double amp = 30.0;
            for (double cell = 48.0; cell >= 1.5; cell *= 0.5, amp *= 0.62)
                l += amp * value_noise(x, yy, seed + uint32_t(cell * 16), cell);
            double cu = 10.0 * value_noise(x, yy, seed + 101, 150.0), cv = 10.0 * value_noise(x, yy, seed + 202, 130.0);
            for (const Box& b : boxes) {
                if (x >= b.x0 && x < b.x1 && yy >= b.y0 && yy < b.y1) {
                    l = 0.45 * l + 0.55 * (128.0 + b.level) + 6.0 * value_noise(x, yy, seed + 303, 3.0);
                    cu = b.chroma_u;
                    cv = b.chroma_v;
                }
            }
            const size_t k = size_t(yy) * w + x;
            p.y[k] = float(std::clamp(l, 18.0, 236.0));
            p.u[k] = float(128.0 + cu);
            p.v[k] = float(128.0 + cv);
        }
    }
    return p;
}

// Animated-looking plate: soft vertical gradient (sky and ground) and a few
// very smooth hills.
inline Plate cartoon_plate(int w, int h, uint32_t seed) {
    Plate p;
    p.w = w;
    p.h = h;
    p.y.resize(size_t(w) * h);
    p.u.resize(p.y.size());
    p.v.resize(p.y.size());
    for (int yy = 0; yy < h; ++yy) {
        for (int x = 0; x < w; ++x) {
            const double hill = 0.55 * h + 40.0 * value_noise(x, 0, seed, 260.0);
            const bool ground = yy > hill;
            const double edge = std::clamp((yy - hill) / 2.0, -1.0, 1.0);  // a soft but visible outline
            double l = ground ? 96.0 + 0.05 * (yy - hill) + 6.0 * value_noise(x, yy, seed + 5, 90.0)
                              : 170.0 - 0.08 * yy + 4.0 * value_noise(x, yy, seed + 9, 200.0);
            if (std::fabs(edge) < 1.0) l = 60.0;
            const size_t k = size_t(yy) * w + x;
            p.y[k] = float(l);
            p.u[k] = float(ground ? 110.0 : 150.0);
            p.v[k] = float(ground ? 120.0 : 112.0);
        }
    }
    return p;
}

class Clip {
public:
    Clip(Kind kind, int width, int height, int pictures, bool interlaced = false, int cut = -1)
        : kind_(kind), w_(width), h_(height), n_(pictures), interlaced_(interlaced),
          cut_(cut >= 0 ? cut : pictures / 2) {
        const int margin = 160;
        if (kind == Kind::kLowDetail) {
            a_ = cartoon_plate(w_ + 2 * margin, h_ + 2 * margin, 0x5eed1u);
        } else {
            a_ = photo_plate(w_ + 2 * margin, h_ + 2 * margin, 0x1234u);
            if (kind == Kind::kSceneCut) b_ = photo_plate(w_ + 2 * margin, h_ + 2 * margin, 0xbeefu);
        }
    }

    Kind kind() const { return kind_; }
    int width() const { return w_; }
    int height() const { return h_; }
    int pictures() const { return n_; }
    bool interlaced() const { return interlaced_; }
    int cut() const { return cut_; }

    // Renders picture k (0-based) into 8-bit planes: y of width x height, u and v
    // of ((width + 1) / 2) x ((height + 1) / 2).
    void render(int k, uint8_t* y, uint8_t* u, uint8_t* v) const {
        const int cw = (w_ + 1) / 2, ch = (h_ + 1) / 2;
        for (int line = 0; line < h_; ++line) {
            const double t = k + (interlaced_ && (line & 1) ? 0.5 : 0.0);
            for (int x = 0; x < w_; ++x) y[size_t(line) * w_ + x] = luma(k, t, x, line);
        }
        for (int line = 0; line < ch; ++line) {
            // 4:2:0 chroma of interlaced pictures: chroma lines alternate between fields.
            const double t = k + (interlaced_ && (line & 1) ? 0.5 : 0.0);
            for (int x = 0; x < cw; ++x) {
                u[size_t(line) * cw + x] = chroma(k, t, 2 * x, 2 * line, true);
                v[size_t(line) * cw + x] = chroma(k, t, 2 * x, 2 * line, false);
            }
        }
    }

    // Writes the whole clip as a YUV4MPEG2 file; with `frames`, also keeps every
    // picture (Y, U and V planes one after the other).
    bool write_y4m(const std::string& path, std::vector<std::vector<uint8_t>>* frames = nullptr) const {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) return false;
        std::fprintf(f, "YUV4MPEG2 W%d H%d F25:1 I%c A1:1 C420jpeg\n", w_, h_, interlaced_ ? 't' : 'p');
        const int cw = (w_ + 1) / 2, ch = (h_ + 1) / 2;
        std::vector<uint8_t> buf(size_t(w_) * h_ + 2 * size_t(cw) * ch);
        bool ok = true;
        for (int k = 0; k < n_ && ok; ++k) {
            render(k, buf.data(), buf.data() + size_t(w_) * h_, buf.data() + size_t(w_) * h_ + size_t(cw) * ch);
            ok = std::fputs("FRAME\n", f) >= 0 && std::fwrite(buf.data(), 1, buf.size(), f) == buf.size();
            if (frames) frames->push_back(buf);
        }
        return std::fclose(f) == 0 && ok;
    }

private:
    // Where the camera looks at time t, and on which plate.
    void view(int k, double t, const Plate** plate, double* ox, double* oy) const {
        const double margin = 160.0;
        *plate = &a_;
        *ox = *oy = margin;
        switch (kind_) {
            case Kind::kPhotoPan:
                *plate = &a_;
                *ox = margin - 60.0 + 2.3 * t;
                *oy = margin - 20.0 + 0.7 * t;
                break;
            case Kind::kSceneCut:
                if (k < cut_) {
                    *plate = &a_;
                    *ox = margin + 1.6 * t;
                    *oy = margin - 0.4 * t;
                } else {
                    *plate = &b_;
                    *ox = margin + 40.0 - 2.9 * (t - cut_);
                    *oy = margin - 30.0 + 1.1 * (t - cut_);
                }
                break;
            case Kind::kLowDetail:
                *plate = &a_;
                *ox = margin + 0.35 * t;
                *oy = margin;
                break;
        }
    }

    uint8_t luma(int k, double t, int x, int line) const {
        const Plate* p = &a_;
        double ox = 0, oy = 0;
        view(k, t, &p, &ox, &oy);
        double l = p->at(p->y, x + ox, line + oy);
        if (kind_ == Kind::kLowDetail) {
            // Flat-shaded shapes with dark outlines, drifting slowly.
            for (int s = 0; s < 4; ++s) {
                const double cx = 120.0 + 160.0 * s + 0.6 * t * (s % 2 ? 1 : -1);
                const double cy = 150.0 + 70.0 * (s % 3) + 0.3 * t;
                const double rr = 38.0 + 9.0 * s;
                if (std::fabs(x - cx) > rr + 2.0 || std::fabs(line - cy) > rr + 2.0) continue;
                const double dist = std::hypot(x - cx, line - cy) - rr;
                if (dist < -2.0)
                    l = 70.0 + 35.0 * s + 0.15 * (line - cy);
                else if (dist < 1.5)
                    l = 40.0;
            }
            l += double(int(hash3(uint32_t(x), uint32_t(line), uint32_t(k)) % 3) - 1);
        } else {
            // Film grain: new every picture, coarser than one sample.
            const uint32_t g = hash3(uint32_t(x / 2 + 7919 * k), uint32_t(line), uint32_t(k) * 31u + 3u);
            const uint32_t g2 = hash3(uint32_t(x), uint32_t(line / 2), uint32_t(k) + 999u);
            l += (double(g % 5) - 2.0) * 0.8 + (double(g2 % 3) - 1.0);
        }
        return uint8_t(std::clamp(int(std::lround(l)), 16, 235));
    }

    uint8_t chroma(int k, double t, int x, int line, bool blue) const {
        const Plate* p = &a_;
        double ox = 0, oy = 0;
        view(k, t, &p, &ox, &oy);
        double c = p->at(blue ? p->u : p->v, x + ox, line + oy);
        if (kind_ == Kind::kLowDetail) {
            for (int s = 0; s < 4; ++s) {
                const double cx = 120.0 + 160.0 * s + 0.6 * t * (s % 2 ? 1 : -1);
                const double cy = 150.0 + 70.0 * (s % 3) + 0.3 * t;
                const double rr = 38.0 + 9.0 * s;
                if (std::fabs(x - cx) >= rr || std::fabs(line - cy) >= rr) continue;
                if (std::hypot(x - cx, line - cy) < rr) c = blue ? 90.0 + 25.0 * s : 170.0 - 20.0 * s;
            }
        }
        return uint8_t(std::clamp(int(std::lround(c)), 16, 240));
    }

    Kind kind_;
    int w_, h_, n_;
    bool interlaced_;
    int cut_;
    Plate a_, b_;
};

}  // namespace pelorix_test::clips
