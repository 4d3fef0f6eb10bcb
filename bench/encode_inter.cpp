// Whole-encode benchmark of inter coding (I, P and B pictures): frames per second of
// CPU time and of wall time and the peak memory of runs over a panning textured
// picture with light noise, at 720x576 and 1920x1080, in frame and field pictures.
//
// It drives builds of the library through their command-line export, each loaded
// with dlopen into a fresh process of its own (this program started again, so that runs
// share no state and the peak memory is the run's own), and prints, when given two builds, the ratio of the
// second to the first and whether both wrote the same stream:
//
//   bench_encode_inter [options] [LIB_A [LIB_B]]
//     LIB_x         a libpelorix.so (default: the one of this build tree); its y4m
//                   plug-in is looked for in LIB_x's directory and in tools/ beside it
//     --cases LIST  comma-separated: sd, sd_interlaced, sd_field, hd, hd_field
//                   (default: all)
//     --pictures N  pictures of every SD run (HD runs take half; default 48)
//     --repeat R    runs of each build and case, the fastest counts (default 1)
//     --mode M      CPU mode (default 4)
//     --threads T   estimator threads (default 1)
//     --keep DIR    keep the input and output files in DIR
//     --extra ARGS  further command-line options for every run (e.g. "-e 1")
#include <dlfcn.h>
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

#ifndef PELORIX_SHARED_LIB
#define PELORIX_SHARED_LIB ""
#endif

#include "bench_util.h"

namespace {

using bench_util::exists;
using bench_util::hash32;
using bench_util::same_file;

struct Case {
    const char* name;
    int width, height;
    int interlace;  // 0 progressive, 1 interlaced frame pictures, 2 field pictures
    int bit_rate;
    bool hd;
};

const Case kCases[] = {
    {"sd", 720, 576, 0, 5000000, false},
    {"sd_interlaced", 720, 576, 1, 5000000, false},
    {"sd_field", 720, 576, 2, 5000000, false},
    {"hd", 1920, 1080, 0, 18000000, true},
    {"hd_field", 1920, 1080, 2, 18000000, true},
};

struct Result {
    int status = -1;
    double cpu_s = 0, wall_s = 0;
    long peak_kb = 0;
    long bytes = 0;
};

// ---- Content ------------------------------------------------------------------------------

// A still "photograph" (smooth shapes, fine texture, hard edges) larger than the
// picture, panned by a non-integer step per picture, plus light per-picture noise.
class Scene {
public:
    Scene(int w, int h) : w_(w + 160), h_(h + 96), tex_(size_t(w_) * size_t(h_)) {
        for (int y = 0; y < h_; ++y)
            for (int x = 0; x < w_; ++x) {
                double v = 118 + 45 * std::sin(x * 0.031 + 0.7 * std::sin(y * 0.013)) * std::cos(y * 0.023);
                v += 18 * std::sin(x * 0.41 + y * 0.27);                    // fine texture
                v += (hash32(uint32_t(x / 3) * 7919u + uint32_t(y / 3) * 104729u) & 31) - 16;  // grain
                if (((x / 64) + (y / 48)) % 3 == 0) v += 30;                 // hard edges
                tex_[size_t(y) * w_ + x] = v;
            }
    }
    // Luma sample of picture k at (x, y): bilinear sample of the panned texture.
    double luma(int k, int x, int y) const {
        const double px = x + 2.5 * k + 8, py = y + 0.75 * k + 8;
        const int ix = int(px), iy = int(py);
        const double fx = px - ix, fy = py - iy;
        auto t = [&](int xx, int yy) { return tex_[size_t(std::min(yy, h_ - 1)) * w_ + std::min(xx, w_ - 1)]; };
        return (1 - fy) * ((1 - fx) * t(ix, iy) + fx * t(ix + 1, iy)) +
               fy * ((1 - fx) * t(ix, iy + 1) + fx * t(ix + 1, iy + 1));
    }

private:
    int w_, h_;
    std::vector<double> tex_;
};

uint8_t clamp8(double v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : std::lround(v)); }

bool write_y4m(const std::string& path, const Case& c, int pictures) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::fprintf(f, "YUV4MPEG2 W%d H%d F25:1 %s A1:1 C420jpeg\n", c.width, c.height,
                 c.interlace ? "It" : "Ip");
    const Scene scene(c.width, c.height);
    const int cw = (c.width + 1) / 2, ch = (c.height + 1) / 2;
    std::vector<uint8_t> y(size_t(c.width) * c.height), u(size_t(cw) * ch), v(u.size());
    for (int k = 0; k < pictures; ++k) {
        for (int yy = 0; yy < c.height; ++yy)
            for (int xx = 0; xx < c.width; ++xx) {
                const double noise = double(hash32(uint32_t(k) * 2654435761u ^ uint32_t(yy * c.width + xx)) % 5) - 2;
                y[size_t(yy) * c.width + xx] = clamp8(scene.luma(k, xx, yy) + noise);
            }
        for (int yy = 0; yy < ch; ++yy)
            for (int xx = 0; xx < cw; ++xx) {
                const double l = scene.luma(k, 2 * xx, 2 * yy);
                u[size_t(yy) * cw + xx] = clamp8(128 + 0.3 * (l - 128) + 20 * std::sin((xx + 1.25 * k) * 0.05));
                v[size_t(yy) * cw + xx] = clamp8(128 - 0.25 * (l - 128) + 20 * std::cos((yy + 0.4 * k) * 0.06));
            }
        std::fputs("FRAME\n", f);
        std::fwrite(y.data(), 1, y.size(), f);
        std::fwrite(u.data(), 1, u.size(), f);
        std::fwrite(v.data(), 1, v.size(), f);
    }
    return std::fclose(f) == 0;
}

// ---- Runs ---------------------------------------------------------------------------------

std::string dir_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string plugin_dir_for(const std::string& lib) {
    const std::string d = dir_of(lib);
    if (exists(d + "/tools/SEplugin_y4m.so")) return d + "/tools";
    return d;
}

double seconds(const timespec& a, const timespec& b) {
    return double(b.tv_sec - a.tv_sec) + 1e-9 * double(b.tv_nsec - a.tv_nsec);
}

// One encode in this process: loads `lib`, runs `command` through its command-line export and
// writes the result to `fd`.
int run_one(const std::string& lib, const std::string& command, const std::string& out, int fd) {
    Result r;
    // The library's progress and messages go to standard error.
    if (FILE* null = std::fopen("/dev/null", "w")) {
        dup2(fileno(null), 2);
        dup2(fileno(null), 1);
    }
    void* h = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto encode = h ? reinterpret_cast<int32_t (*)(const char*)>(dlsym(h, "qve_EncodeCmd")) : nullptr;
    if (encode) {
        rusage u0{}, u1{};
        timespec w0{}, w1{};
        getrusage(RUSAGE_SELF, &u0);
        clock_gettime(CLOCK_MONOTONIC, &w0);
        r.status = encode(command.c_str());
        clock_gettime(CLOCK_MONOTONIC, &w1);
        getrusage(RUSAGE_SELF, &u1);
        auto cpu = [](const rusage& u) {
            return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                   1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
        };
        r.cpu_s = cpu(u1) - cpu(u0);
        r.wall_s = seconds(w0, w1);
        r.peak_kb = u1.ru_maxrss;
        struct stat st {};
        r.bytes = ::stat(out.c_str(), &st) == 0 ? long(st.st_size) : 0;
    } else {
        r.status = -100;
    }
    const ssize_t n = write(fd, &r, sizeof r);
    return n == ssize_t(sizeof r) ? 0 : 1;
}

// One encode in a process of its own: this program started afresh, so that the peak memory is
// the run's own and none of the content generator's pages count in it.
Result run_child(const std::string& self, const std::string& lib, const std::string& command, const std::string& out) {
    int fds[2];
    Result res;
    if (pipe(fds) != 0) return res;
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return res;
    }
    if (pid == 0) {
        close(fds[0]);
        setenv("SE_LIBRARY_PATH", plugin_dir_for(lib).c_str(), 1);
        const std::string fd = std::to_string(fds[1]);
        execl(self.c_str(), self.c_str(), "--run-one", lib.c_str(), command.c_str(), out.c_str(), fd.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    if (read(fds[0], &res, sizeof res) != ssize_t(sizeof res)) res.status = -101;
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    return res;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[1]) == "--run-one") return run_one(argv[2], argv[3], argv[4], std::atoi(argv[5]));
    char self[4096];
    const ssize_t self_len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (self_len <= 0) {
        std::fprintf(stderr, "cannot find this program's path\n");
        return 2;
    }
    self[self_len] = '\0';
    std::vector<std::string> libs;
    std::string cases = "sd,sd_interlaced,sd_field,hd,hd_field";
    std::string keep, extra;
    int pictures = 48, repeat = 1, mode = 4, threads = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--cases") cases = next();
        else if (a == "--pictures") pictures = std::atoi(next().c_str());
        else if (a == "--repeat") repeat = std::atoi(next().c_str());
        else if (a == "--mode") mode = std::atoi(next().c_str());
        else if (a == "--threads") threads = std::atoi(next().c_str());
        else if (a == "--keep") keep = next();
        else if (a == "--extra") extra = next();
        else if (a == "-h" || a == "--help") {
            std::printf("usage: %s [--cases LIST] [--pictures N] [--repeat R] [--mode M] [--threads T] "
                        "[--keep DIR] [--extra ARGS] [LIB_A [LIB_B]]\n", argv[0]);
            return 0;
        } else libs.push_back(a);
    }
    if (libs.empty()) libs.push_back(PELORIX_SHARED_LIB);
    if (libs.size() > 2 || pictures < 2 || repeat < 1) {
        std::fprintf(stderr, "one or two libraries, at least 2 pictures, at least 1 repeat\n");
        return 2;
    }
    std::string dir = keep;
    if (dir.empty()) {
        char tmpl[] = "/tmp/bench_encode_inter.XXXXXX";
        if (!mkdtemp(tmpl)) return 2;
        dir = tmpl;
    } else {
        mkdir(dir.c_str(), 0755);
    }
    for (size_t k = 0; k < libs.size(); ++k) std::printf("build %c: %s\n", char('A' + k), libs[k].c_str());
    std::printf("%-14s %5s %-5s %9s %9s %9s %9s %10s %8s\n", "case", "pics", "build", "cpu_s", "wall_s",
                "fps_cpu", "fps_wall", "peak_MB", "kbytes");
    int failures = 0;
    for (const Case& c : kCases) {
        if (("," + cases + ",").find("," + std::string(c.name) + ",") == std::string::npos) continue;
        const int n = c.hd ? std::max(2, pictures / 2) : pictures;
        const std::string in = dir + "/" + c.name + ".y4m";
        if (!write_y4m(in, c, n)) {
            std::fprintf(stderr, "cannot write %s\n", in.c_str());
            return 2;
        }
        Result best[2];
        std::string outs[2];
        std::string cmds[2];
        for (size_t k = 0; k < libs.size(); ++k) {
            outs[k] = dir + "/" + c.name + "_" + char('A' + k) + ".m2v";
            char cmd[1024];
            std::snprintf(cmd, sizeof cmd, "pelorix -2 -n 12 -m 3 -r %d -i %d -u %d -9 %d -w 0 %s -o %s %s",
                          c.bit_rate, c.interlace, mode, threads, extra.c_str(), outs[k].c_str(), in.c_str());
            cmds[k] = cmd;
        }
        // The builds take turns, so that a slow spell of a shared machine falls on both, and the
        // one that goes first alternates from round to round.
        for (int r = 0; r < repeat; ++r)
            for (size_t t = 0; t < libs.size(); ++t) {
                const size_t k = (r % 2 == 0) ? t : libs.size() - 1 - t;
                const Result res = run_child(self, libs[k], cmds[k], outs[k]);
                if (r == 0 || (res.status == 0 && res.cpu_s < best[k].cpu_s)) best[k] = res;
            }
        for (size_t k = 0; k < libs.size(); ++k) {
            const Result& b = best[k];
            if (b.status != 0) {
                std::printf("%-14s %5d %-5c failed (%d)\n", c.name, n, char('A' + k), b.status);
                ++failures;
                continue;
            }
            std::printf("%-14s %5d %-5c %9.3f %9.3f %9.2f %9.2f %10.1f %8.1f\n", c.name, n, char('A' + k), b.cpu_s,
                        b.wall_s, n / b.cpu_s, n / b.wall_s, b.peak_kb / 1024.0, b.bytes / 1024.0);
        }
        if (libs.size() == 2 && best[0].status == 0 && best[1].status == 0) {
            const bool same = same_file(outs[0], outs[1]);
            std::printf("%-14s %5s B/A   fps_cpu x%.2f  fps_wall x%.2f  peak memory x%.3f  streams %s\n", c.name, "",
                        best[0].cpu_s / best[1].cpu_s, best[0].wall_s / best[1].wall_s,
                        double(best[1].peak_kb) / double(best[0].peak_kb), same ? "identical" : "DIFFER");
        }
        std::fflush(stdout);
        if (keep.empty()) {
            std::remove(in.c_str());
            for (const std::string& o : outs)
                if (!o.empty()) std::remove(o.c_str());
        }
    }
    if (keep.empty()) rmdir(dir.c_str());
    return failures ? 1 : 0;
}
