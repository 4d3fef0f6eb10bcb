// Side-by-side speed of the `pelorix` host and ffmpeg's mpeg2video encoder on one core:
// the same generated clip (footage-like: a panned textured scene with grain and hard
// edges, a second layer moving against it, per-picture noise), both under a VBV at the
// same rate (ffmpeg with -maxrate at the rate and -bufsize of the level), each run pinned
// to one core (the affinity `taskset -c CORE` sets), the runs taken in turn, CPU time
// (user + system) of whole runs, the best of R counting. Prints the speed ratio
// pelorix / ffmpeg (above 1: pelorix is faster).
//
//   bench_vs_ffmpeg [options]
//     --cases LIST       comma-separated: sd, sd_field, hd, hd_field (default sd,hd)
//     --pictures N       pictures of every SD clip (HD clips take N * 2 / 5; default 250)
//     --repeat R         runs of each encoder and case, the fastest counts (default 3)
//     --core C           the core both run on (default: the last one this process may use)
//     --pelorix PATH     the host (default: the one of this build tree)
//     --pelorix-b PATH   a second host build: runs too, prints its ratio to the first and
//                        whether the two wrote the same stream
//     --mode M           CPU mode of pelorix runs (default 4)
//     --threads T        estimator threads of pelorix runs (default 1)
//     --pelorix-args A   further options for every pelorix run
//     --ffmpeg PATH      (default: ffmpeg)
//     --ffmpeg-args A    further options for the ffmpeg encoder, e.g. "-bf 2"
//     --no-ffmpeg        pelorix builds only
//     --clips DIR        where the clips are generated and kept (default
//                        /tmp/pelorix_bench_vs_ffmpeg); a clip already there is reused
//     --keep             keep the streams (in the clips directory, CASE_pelorix[_b].m2v)
//
// Both encoders use N = 12; pelorix codes M = 3 (two B pictures between anchors); ffmpeg's
// default has no B pictures ("--ffmpeg-args '-bf 2'" gives it the same GOP shape).
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifndef PELORIX_HOST
#define PELORIX_HOST "pelorix"
#endif

#include "bench_util.h"

namespace {

using bench_util::exists;
using bench_util::hash32;
using bench_util::same_file;

struct Case {
    const char* name;
    int width, height;
    int interlace;       // 0 progressive, 2 field pictures
    int bit_rate;        // bit/s
    long level_vbv_bits;  // the level's VBV buffer (Main Level 1835008, High Level 9781248)
    bool hd;
};

const Case kCases[] = {
    {"sd", 720, 576, 0, 3000000, 1835008, false},
    {"sd_field", 720, 576, 2, 3000000, 1835008, false},
    {"hd", 1920, 1080, 0, 18000000, 9781248, true},
    {"hd_field", 1920, 1080, 2, 18000000, 9781248, true},
};

// ---- Content ------------------------------------------------------------------------------

// A still scene (smooth shapes, fine texture, grain, hard edges) larger than the picture,
// sampled at a non-integer position with bilinear weights, as 8-bit values.
class Texture {
public:
    Texture(int w, int h, uint32_t seed) : w_(w), h_(h), t_(size_t(w) * size_t(h)) {
        const double f = 0.6 + 0.1 * (seed % 5);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                double v = 118 + 45 * std::sin(x * 0.031 * f + 0.7 * std::sin(y * 0.013)) * std::cos(y * 0.023 * f);
                v += 16 * std::sin(x * 0.41 + y * 0.27 * f);                                        // fine texture
                v += double(hash32(seed ^ (uint32_t(x / 2) * 7919u + uint32_t(y / 2) * 104729u)) & 31) - 16;  // grain
                if (((x / 72) + (y / 52)) % 3 == 0) v += 32;                                       // hard edges
                t_[size_t(y) * w + x] = float(v);
            }
    }
    double at(double px, double py) const {
        px = std::clamp(px, 0.0, double(w_ - 2));
        py = std::clamp(py, 0.0, double(h_ - 2));
        const int ix = int(px), iy = int(py);
        const double fx = px - ix, fy = py - iy;
        const float* r0 = &t_[size_t(iy) * w_ + ix];
        const float* r1 = r0 + w_;
        return (1 - fy) * ((1 - fx) * r0[0] + fx * r0[1]) + fy * ((1 - fx) * r1[0] + fx * r1[1]);
    }

private:
    int w_, h_;
    std::vector<float> t_;
};

uint8_t clamp8(double v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : std::lround(v)); }

// Picture k: the background pans slowly with a gentle sway; a textured disc-shaped layer
// crosses it the other way, faster; per-picture noise on every sample.
bool write_y4m(const std::string& path, const Case& c, int pictures) {
    const std::string tmp = path + ".part";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return false;
    std::fprintf(f, "YUV4MPEG2 W%d H%d F25:1 %s A1:1 C420jpeg\n", c.width, c.height, c.interlace ? "It" : "Ip");
    const Texture back(c.width + 640, c.height + 240, 1), front(c.width / 2 + 64, c.height / 2 + 64, 2);
    const int cw = c.width / 2, ch = c.height / 2;
    std::vector<double> l(size_t(c.width) * c.height);
    std::vector<uint8_t> y(l.size()), u(size_t(cw) * ch), v(u.size());
    const double radius = c.height / 4.0;
    for (int k = 0; k < pictures; ++k) {
        const double bx = 16 + 1.75 * k + 6 * std::sin(k * 0.07), by = 16 + 0.6 * k + 4 * std::cos(k * 0.05);
        const double ox = c.width * 0.85 - 3.3 * (k % 300), oy = c.height * 0.5 + c.height * 0.2 * std::sin(k * 0.03);
        for (int yy = 0; yy < c.height; ++yy)
            for (int xx = 0; xx < c.width; ++xx) {
                double s = back.at(xx + bx, yy + by);
                const double dx = xx - ox, dy = yy - oy;
                if (dx * dx + dy * dy < radius * radius)
                    s = 0.8 * front.at(dx + radius + 20 + 0.4 * k, dy + radius + 20) + 20;
                l[size_t(yy) * c.width + xx] = s;
                const double noise =
                    double(hash32(uint32_t(k) * 2654435761u ^ uint32_t(yy * c.width + xx)) % 7) - 3;
                y[size_t(yy) * c.width + xx] = clamp8(s + noise);
            }
        for (int yy = 0; yy < ch; ++yy)
            for (int xx = 0; xx < cw; ++xx) {
                const double s = l[size_t(2 * yy) * c.width + 2 * xx];
                u[size_t(yy) * cw + xx] = clamp8(128 + 0.3 * (s - 128) + 18 * std::sin((xx + 1.25 * k) * 0.05));
                v[size_t(yy) * cw + xx] = clamp8(128 - 0.25 * (s - 128) + 18 * std::cos((yy + 0.4 * k) * 0.06));
            }
        std::fputs("FRAME\n", f);
        std::fwrite(y.data(), 1, y.size(), f);
        std::fwrite(u.data(), 1, u.size(), f);
        std::fwrite(v.data(), 1, v.size(), f);
    }
    if (std::fclose(f) != 0) return false;
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

// ---- Runs ---------------------------------------------------------------------------------

struct Result {
    int status = -1;
    double cpu_s = 0, wall_s = 0;
    long bytes = 0;
};

long file_size(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? long(st.st_size) : 0;
}

// Runs argv pinned to `core`, output and messages discarded; CPU time of the whole process.
Result run(const std::vector<std::string>& argv, int core, const std::string& out) {
    Result r;
    std::remove(out.c_str());
    timespec w0{}, w1{};
    clock_gettime(CLOCK_MONOTONIC, &w0);
    const pid_t pid = fork();
    if (pid < 0) return r;
    if (pid == 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(core, &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(126);
        if (FILE* null = std::fopen("/dev/null", "w")) {
            dup2(fileno(null), 1);
            dup2(fileno(null), 2);
        }
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int st = 0;
    rusage u{};
    if (wait4(pid, &st, 0, &u) != pid) return r;
    clock_gettime(CLOCK_MONOTONIC, &w1);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.cpu_s = double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
    r.wall_s = double(w1.tv_sec - w0.tv_sec) + 1e-9 * double(w1.tv_nsec - w0.tv_nsec);
    r.bytes = file_size(out);
    return r;
}

std::vector<std::string> split_args(const std::string& s) {
    std::vector<std::string> v;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ') ++i;
        size_t j = i;
        while (j < s.size() && s[j] != ' ') ++j;
        if (j > i) v.push_back(s.substr(i, j - i));
        i = j;
    }
    return v;
}

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& a : v) s += (s.empty() ? "" : " ") + a;
    return s;
}

// vbv_buffer_size of a stream's first sequence header (and extension), in bits; 0 if none.
long stream_vbv_bits(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::vector<unsigned char> b(4096);
    f.read(reinterpret_cast<char*>(b.data()), std::streamsize(b.size()));
    const size_t n = size_t(f.gcount());
    long size = 0;
    for (size_t i = 0; i + 12 < n; ++i) {
        if (b[i] || b[i + 1] || b[i + 2] != 1) continue;
        if (b[i + 3] == 0xB3) size = long(((b[i + 10] & 0x1F) << 5) | (b[i + 11] >> 3));
        if (b[i + 3] == 0xB5 && (b[i + 4] >> 4) == 1) {
            size |= long(((b[i + 9] & 0x1F) << 5 | (b[i + 10] >> 3)) & 0x1F) << 10;  // vbv_buffer_size_extension
            break;
        }
    }
    return size * 16384;
}

int last_allowed_core() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    int core = 0;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &set)) core = i;
    return core;
}

}  // namespace

int main(int argc, char** argv) {
    std::string cases = "sd,hd", pelorix = PELORIX_HOST, pelorix_b, pelorix_args, ffmpeg = "ffmpeg", ffmpeg_args;
    std::string clips = "/tmp/pelorix_bench_vs_ffmpeg";
    int pictures = 250, repeat = 3, core = last_allowed_core(), mode = 4, threads = 1;
    bool with_ffmpeg = true, keep = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--cases") cases = next();
        else if (a == "--pictures") pictures = std::atoi(next().c_str());
        else if (a == "--repeat") repeat = std::atoi(next().c_str());
        else if (a == "--core") core = std::atoi(next().c_str());
        else if (a == "--pelorix") pelorix = next();
        else if (a == "--pelorix-b") pelorix_b = next();
        else if (a == "--mode") mode = std::atoi(next().c_str());
        else if (a == "--threads") threads = std::atoi(next().c_str());
        else if (a == "--pelorix-args") pelorix_args = next();
        else if (a == "--ffmpeg") ffmpeg = next();
        else if (a == "--ffmpeg-args") ffmpeg_args = next();
        else if (a == "--no-ffmpeg") with_ffmpeg = false;
        else if (a == "--clips") clips = next();
        else if (a == "--keep") keep = true;
        else {
            std::printf("usage: %s [--cases LIST] [--pictures N] [--repeat R] [--core C] [--pelorix PATH] "
                        "[--pelorix-b PATH] [--mode M] [--threads T] [--pelorix-args A] [--ffmpeg PATH] "
                        "[--ffmpeg-args A] [--no-ffmpeg] [--clips DIR] [--keep]\n", argv[0]);
            return a == "-h" || a == "--help" ? 0 : 2;
        }
    }
    if (pictures < 10 || repeat < 1) {
        std::fprintf(stderr, "at least 10 pictures and 1 repeat\n");
        return 2;
    }
    mkdir(clips.c_str(), 0755);

    struct Encoder {
        std::string label;
        bool is_ffmpeg;
        std::string path;
    };
    std::vector<Encoder> encoders = {{"pelorix", false, pelorix}};
    if (!pelorix_b.empty()) encoders.push_back({"pelorix_b", false, pelorix_b});
    if (with_ffmpeg) encoders.push_back({"ffmpeg", true, ffmpeg});

    std::printf("core %d, best of %d, CPU mode %d, estimator threads %d\n", core, repeat, mode, threads);
    int failures = 0;
    for (const Case& c : kCases) {
        if (("," + cases + ",").find("," + std::string(c.name) + ",") == std::string::npos) continue;
        const int n = c.hd ? std::max(10, pictures * 2 / 5) : pictures;
        char stem[256];
        std::snprintf(stem, sizeof stem, "%s/%s_%dx%d_%s_%d", clips.c_str(), c.name, c.width, c.height,
                      c.interlace ? "tff" : "prog", n);
        const std::string in = std::string(stem) + ".y4m";
        if (!exists(in) && !write_y4m(in, c, n)) {
            std::fprintf(stderr, "cannot write %s\n", in.c_str());
            return 2;
        }
        std::vector<std::vector<std::string>> cmds;
        std::vector<std::string> outs;
        for (const Encoder& e : encoders) {
            const std::string out = std::string(stem) + "_" + e.label + ".m2v";
            std::vector<std::string> cmd;
            if (e.is_ffmpeg) {
                cmd = {e.path, "-hide_banner", "-nostdin", "-loglevel", "error", "-threads", "1", "-i", in,
                       "-an", "-c:v", "mpeg2video", "-threads", "1", "-b:v", std::to_string(c.bit_rate),
                       "-maxrate", std::to_string(c.bit_rate), "-bufsize", std::to_string(c.level_vbv_bits),
                       "-g", "12"};
                if (c.interlace) {
                    for (const char* a : {"-flags", "+ildct+ilme", "-top", "1"}) cmd.push_back(a);
                }
                for (const std::string& a : split_args(ffmpeg_args)) cmd.push_back(a);
                for (const char* a : {"-f", "mpeg2video", "-y"}) cmd.push_back(a);
                cmd.push_back(out);
            } else {
                cmd = {e.path, "-2", "-n", "12", "-m", "3", "-r", std::to_string(c.bit_rate), "-i",
                       std::to_string(c.interlace), "-u", std::to_string(mode), "-9", std::to_string(threads),
                       "-w", "0"};
                for (const std::string& a : split_args(pelorix_args)) cmd.push_back(a);
                for (const char* a : {"-o"}) cmd.push_back(a);
                cmd.push_back(out);
                cmd.push_back(in);
            }
            cmds.push_back(cmd);
            outs.push_back(out);
        }
        std::printf("\n%s: %dx%d%s, %d pictures at 25 Hz, %.1f Mbit/s, VBV %ld bits\n", c.name, c.width, c.height,
                    c.interlace ? " field pictures" : "", n, c.bit_rate / 1e6, c.level_vbv_bits);
        for (size_t k = 0; k < cmds.size(); ++k)
            std::printf("  %-9s taskset -c %d %s\n", encoders[k].label.c_str(), core, joined(cmds[k]).c_str());
        std::fflush(stdout);
        // The encoders take turns, so that a slow spell of a shared machine falls on all of them,
        // and the one that goes first changes from round to round.
        std::vector<Result> best(cmds.size());
        for (int r = 0; r < repeat; ++r)
            for (size_t t = 0; t < cmds.size(); ++t) {
                const size_t k = (t + size_t(r)) % cmds.size();
                const Result res = run(cmds[k], core, outs[k]);
                if (r == 0 || best[k].status != 0 || (res.status == 0 && res.cpu_s < best[k].cpu_s)) best[k] = res;
            }
        std::printf("  %-9s %9s %9s %9s %10s\n", "encoder", "cpu_s", "wall_s", "fps_cpu", "kbit/s");
        for (size_t k = 0; k < cmds.size(); ++k) {
            const Result& b = best[k];
            if (b.status != 0) {
                std::printf("  %-9s failed (%d)\n", encoders[k].label.c_str(), b.status);
                ++failures;
                continue;
            }
            std::printf("  %-9s %9.3f %9.3f %9.2f %10.0f\n", encoders[k].label.c_str(), b.cpu_s, b.wall_s,
                        n / b.cpu_s, b.bytes * 8.0 / 1000.0 / (n / 25.0));
        }
        const long vbv = stream_vbv_bits(outs[0]);
        if (best[0].status == 0 && vbv != c.level_vbv_bits)
            std::printf("  note: pelorix's stream has a VBV of %ld bits\n", vbv);
        const size_t f = with_ffmpeg ? cmds.size() - 1 : cmds.size();
        for (size_t k = 0; k < cmds.size(); ++k) {
            if (k == f || best[k].status != 0) continue;
            if (with_ffmpeg && best[f].status == 0)
                std::printf("  %s: %-9s / ffmpeg speed x%.3f (CPU time), x%.3f (wall)\n", c.name,
                            encoders[k].label.c_str(), best[f].cpu_s / best[k].cpu_s, best[f].wall_s / best[k].wall_s);
        }
        if (!pelorix_b.empty() && best[0].status == 0 && best[1].status == 0)
            std::printf("  %s: pelorix_b / pelorix speed x%.3f, streams %s\n", c.name, best[0].cpu_s / best[1].cpu_s,
                        same_file(outs[0], outs[1]) ? "identical" : "DIFFER");
        std::fflush(stdout);
        if (!keep)
            for (const std::string& o : outs) std::remove(o.c_str());
    }
    return failures ? 1 : 0;
}
