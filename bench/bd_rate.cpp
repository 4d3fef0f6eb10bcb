// Coding efficiency against a peer: encodes generated SD clips (tests/support/
// synthetic_clips.h) with the `pelorix` program and with ffmpeg's mpeg2video
// encoder (its default settings, one thread) at the same constant rates and VBV
// size, decodes both with ffmpeg, measures the luma PSNR of every picture against
// the source and prints per clip the Bjontegaard delta rate of Pelorix against
// the peer (cubic fit of log rate over PSNR, integrated over the common PSNR
// range): a positive figure is the share of bits Pelorix needs more for the same
// quality.
//
//   bench_bd_rate [options]
//     --pelorix PATH  the pelorix program (default: the one of this build tree);
//                     its y4m plug-in is found beside it
//     --clips LIST    comma-separated: photo_pan, scene_cut, low_detail (default all)
//     --pictures N    pictures per clip (default 50)
//     --rates LIST    kbit/s, four of them (default 1000,1500,3000,5000, and
//                     400,700,1000,1500 for low_detail, where the peer's quality
//                     stops growing above about 2.5 Mbit/s)
//     --gop N,M       GOP length and anchor distance for Pelorix (default 12,3)
//     --field         interlaced clips coded as field pictures (Pelorix only: no
//                     BD-rate, use with --detail)
//     --detail        per-picture table of every Pelorix run (type, bytes, mean
//                     quantiser_scale, PSNR, distance to the GOP's median)
//     --no-peer       Pelorix only (no BD-rate)
//     --extra ARGS    further options for every Pelorix run
//     --keep DIR      work in DIR and keep its files (default: a temporary one)
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/stream_checker.h"
#include "support/synthetic_clips.h"

#ifndef PELORIX_CLI_PATH
#define PELORIX_CLI_PATH "pelorix"
#endif

namespace {

using pelorix_test::clips::Clip;
using pelorix_test::clips::Kind;

struct Options {
    std::string pelorix = PELORIX_CLI_PATH;
    std::vector<Kind> clips = {Kind::kPhotoPan, Kind::kSceneCut, Kind::kLowDetail};
    int pictures = 50;
    std::vector<int> rates;  // empty: the clip's defaults
    int N = 12, M = 3;
    bool field = false, detail = false, peer = true;
    std::string extra, keep;
};

// One coded frame (a frame picture or a field pair) in display order.
struct FrameInfo {
    int type = 0;        // of the frame picture or first field
    size_t bytes = 0;
    double mean_qscale = 0;
    int gop = 0;
    double psnr = 0;
};

struct Encode {
    bool ok = false;
    double rate = 0;     // bit/s of the stream over the clip's duration
    double mean_psnr = 0;
    std::vector<FrameInfo> frames;
    int vbv_buffer_bits = 0;
};

std::string shell_quote(const std::string& s) {
    std::string r = "'";
    for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return r + "'";
}

bool read_all(const std::string& path, std::vector<uint8_t>* out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return true;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// quantiser_scale of a quantiser_scale_code (linear or non-linear scale).
int qscale_of(int code, int q_scale_type, bool mpeg2) {
    static const int nonlinear[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10, 12, 14, 16, 18, 20, 22,
                                      24, 28, 32, 36, 40, 44, 48, 52, 56, 64, 72, 80, 88, 96, 104, 112};
    if (!mpeg2) return code;
    return q_scale_type ? nonlinear[code & 31] : 2 * code;
}

// Per-frame facts from the stream: types, sizes, mean quantiser over the quantisers
// the slices and macroblocks set, in display order.
std::vector<FrameInfo> frames_of(const std::vector<uint8_t>& stream, int* vbv_bits) {
    StreamCheckOptions opt;
    opt.check_profile_level = false;
    const StreamCheckResult r = check_stream(stream, opt);
    if (vbv_bits) *vbv_bits = r.sequences.empty() ? 0 : int(r.sequences[0].vbv_buffer_size * 16384);
    std::vector<FrameInfo> coding;
    std::vector<int> display;
    int gop_base = 0, gop_frames = 0, gop = -1;
    for (const CheckedPicture& p : r.pictures) {
        if (p.gop != gop) {
            gop_base += gop_frames;
            gop_frames = 0;
            gop = p.gop;
        }
        double qsum = 0;
        int qn = 0;
        for (const CheckedSlice& s : p.slices) {
            qsum += qscale_of(s.quantiser_scale_code, p.q_scale_type, r.mpeg2);
            ++qn;
            for (int c : s.macroblock_quantiser_codes) {
                qsum += qscale_of(c, p.q_scale_type, r.mpeg2);
                ++qn;
            }
        }
        if (p.second_field && !coding.empty()) {
            FrameInfo& f = coding.back();
            f.mean_qscale = 0.5 * (f.mean_qscale + (qn ? qsum / qn : 0));
            f.bytes += p.size;
            continue;
        }
        FrameInfo f;
        f.type = p.picture_coding_type;
        f.bytes = p.size;
        f.mean_qscale = qn ? qsum / qn : 0;
        f.gop = p.gop;
        coding.push_back(f);
        display.push_back(gop_base + p.temporal_reference);
        ++gop_frames;
    }
    std::vector<FrameInfo> out(coding.size());
    for (size_t i = 0; i < coding.size(); ++i) {
        const int d = display[i];
        if (d >= 0 && size_t(d) < out.size()) out[size_t(d)] = coding[i];
    }
    return out;
}

// Decodes with ffmpeg and measures the luma PSNR of every picture against the clip.
bool measure(const std::string& stream_path, const Clip& clip, std::vector<double>* psnr) {
    const std::string cmd = "ffmpeg -nostdin -loglevel error -i " + shell_quote(stream_path) +
                            " -f rawvideo -pix_fmt yuv420p -";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return false;
    const int w = clip.width(), h = clip.height(), cw = (w + 1) / 2, ch = (h + 1) / 2;
    const size_t frame = size_t(w) * h + 2 * size_t(cw) * ch;
    std::vector<uint8_t> dec(frame), src(frame);
    psnr->clear();
    for (int k = 0; k < clip.pictures(); ++k) {
        if (std::fread(dec.data(), 1, frame, p) != frame) break;
        clip.render(k, src.data(), src.data() + size_t(w) * h, src.data() + size_t(w) * h + size_t(cw) * ch);
        double se = 0;
        for (size_t i = 0; i < size_t(w) * h; ++i) {
            const double d = double(dec[i]) - double(src[i]);
            se += d * d;
        }
        const double mse = se / (double(w) * h);
        psnr->push_back(mse > 0 ? 10.0 * std::log10(255.0 * 255.0 / mse) : 99.0);
    }
    const int status = pclose(p);
    return status == 0 && int(psnr->size()) == clip.pictures();
}

Encode finish(const std::string& out, const Clip& clip, bool ours) {
    Encode e;
    std::vector<uint8_t> stream;
    if (!read_all(out, &stream) || stream.empty()) return e;
    e.rate = double(stream.size()) * 8.0 * 25.0 / clip.pictures();
    std::vector<double> psnr;
    if (!measure(out, clip, &psnr)) return e;
    double sum = 0;
    for (double v : psnr) sum += v;
    e.mean_psnr = sum / psnr.size();
    if (ours) {
        e.frames = frames_of(stream, &e.vbv_buffer_bits);
        if (e.frames.size() != psnr.size()) return e;
        for (size_t i = 0; i < psnr.size(); ++i) e.frames[i].psnr = psnr[i];
    }
    e.ok = true;
    return e;
}

Encode encode_pelorix(const Options& o, const std::string& in, const std::string& out, const Clip& clip, int kbps) {
    std::string cmd = shell_quote(o.pelorix) + " -5 0 -9 1 -r " + std::to_string(kbps * 1000) + " -n " +
                      std::to_string(o.N) + " -m " + std::to_string(o.M);
    if (o.field) cmd += " -i 2";
    if (!o.extra.empty()) cmd += " " + o.extra;
    cmd += " -o " + shell_quote(out) + " " + shell_quote(in) + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return {};
    return finish(out, clip, true);
}

Encode encode_peer(const std::string& in, const std::string& out, const Clip& clip, int kbps, int vbv_bits) {
    const std::string r = std::to_string(kbps * 1000);
    const std::string cmd = "ffmpeg -nostdin -y -loglevel error -i " + shell_quote(in) +
                            " -c:v mpeg2video -threads 1 -b:v " + r + " -minrate " + r + " -maxrate " + r +
                            " -bufsize " + std::to_string(vbv_bits) + " -f mpeg2video " + shell_quote(out);
    if (std::system(cmd.c_str()) != 0) return {};
    return finish(out, clip, false);
}

// Least-squares polynomial of degree 3: y = c0 + c1 x + c2 x^2 + c3 x^3.
bool cubic_fit(const std::vector<double>& x, const std::vector<double>& y, double c[4]) {
    double a[4][5] = {};
    for (size_t k = 0; k < x.size(); ++k) {
        double p[7];
        p[0] = 1;
        for (int i = 1; i < 7; ++i) p[i] = p[i - 1] * x[k];
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j) a[i][j] += p[i + j];
            a[i][4] += p[i] * y[k];
        }
    }
    for (int i = 0; i < 4; ++i) {
        int piv = i;
        for (int r = i + 1; r < 4; ++r)
            if (std::fabs(a[r][i]) > std::fabs(a[piv][i])) piv = r;
        if (std::fabs(a[piv][i]) < 1e-300) return false;
        for (int j = 0; j < 5; ++j) std::swap(a[i][j], a[piv][j]);
        for (int r = 0; r < 4; ++r) {
            if (r == i) continue;
            const double f = a[r][i] / a[i][i];
            for (int j = i; j < 5; ++j) a[r][j] -= f * a[i][j];
        }
    }
    for (int i = 0; i < 4; ++i) c[i] = a[i][4] / a[i][i];
    return true;
}

double integral(const double c[4], double lo, double hi) {
    auto F = [&](double x) { return c[0] * x + c[1] * x * x / 2 + c[2] * x * x * x / 3 + c[3] * x * x * x * x / 4; };
    return F(hi) - F(lo);
}

// Bjontegaard delta rate (percent) of test against reference.
bool bd_rate(const std::vector<Encode>& ref, const std::vector<Encode>& test, double* out) {
    // PSNR is centred before the fit for a well-conditioned system.
    std::vector<double> pr, lr, pt, lt;
    for (const Encode& e : ref) pr.push_back(e.mean_psnr), lr.push_back(std::log10(e.rate));
    for (const Encode& e : test) pt.push_back(e.mean_psnr), lt.push_back(std::log10(e.rate));
    const double lo = std::max(*std::min_element(pr.begin(), pr.end()), *std::min_element(pt.begin(), pt.end()));
    const double hi = std::min(*std::max_element(pr.begin(), pr.end()), *std::max_element(pt.begin(), pt.end()));
    if (!(hi > lo)) return false;
    const double mid = 0.5 * (lo + hi);
    for (double& v : pr) v -= mid;
    for (double& v : pt) v -= mid;
    double cr[4], ct[4];
    if (!cubic_fit(pr, lr, cr) || !cubic_fit(pt, lt, ct)) return false;
    const double avg = (integral(ct, lo - mid, hi - mid) - integral(cr, lo - mid, hi - mid)) / (hi - lo);
    *out = (std::pow(10.0, avg) - 1.0) * 100.0;
    return true;
}

void print_detail(const char* clip, int kbps, const Encode& e) {
    std::printf("\n%s at %d kbit/s: %.0f bit/s, mean PSNR %.2f dB\n", clip, kbps, e.rate, e.mean_psnr);
    std::vector<double> all;
    for (const FrameInfo& f : e.frames) all.push_back(f.psnr);
    const double run_median = median(all);
    std::printf("  pic type   bytes   qscale   PSNR   -GOPmed  -runmed\n");
    for (size_t i = 0; i < e.frames.size(); ++i) {
        const FrameInfo& f = e.frames[i];
        std::vector<double> g;
        for (const FrameInfo& x : e.frames)
            if (x.gop == f.gop) g.push_back(x.psnr);
        const double gm = median(g);
        std::printf("  %3zu  %c  %7zu  %6.2f  %6.2f  %+6.2f  %+6.2f%s\n", i, " IPB"[std::clamp(f.type, 0, 3)], f.bytes,
                    f.mean_qscale, f.psnr, f.psnr - gm, f.psnr - run_median,
                    (f.psnr < gm - 3.0 || (i < 4 && f.psnr < run_median - 3.0)) ? "  <<" : "");
    }
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string item;
    while (std::getline(ss, item, sep))
        if (!item.empty()) out.push_back(item);
    return out;
}

bool parse(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--pelorix") {
            o->pelorix = next();
        } else if (a == "--clips") {
            o->clips.clear();
            for (const std::string& c : split(next(), ',')) {
                if (c == "photo_pan") o->clips.push_back(Kind::kPhotoPan);
                else if (c == "scene_cut") o->clips.push_back(Kind::kSceneCut);
                else if (c == "low_detail") o->clips.push_back(Kind::kLowDetail);
                else return false;
            }
        } else if (a == "--pictures") {
            o->pictures = std::atoi(next().c_str());
        } else if (a == "--rates") {
            o->rates.clear();
            for (const std::string& r : split(next(), ',')) o->rates.push_back(std::atoi(r.c_str()));
        } else if (a == "--gop") {
            const std::vector<std::string> g = split(next(), ',');
            if (g.size() != 2) return false;
            o->N = std::atoi(g[0].c_str());
            o->M = std::atoi(g[1].c_str());
        } else if (a == "--field") {
            o->field = true;
            o->peer = false;
        } else if (a == "--detail") {
            o->detail = true;
        } else if (a == "--no-peer") {
            o->peer = false;
        } else if (a == "--extra") {
            o->extra = next();
        } else if (a == "--keep") {
            o->keep = next();
        } else {
            return false;
        }
    }
    return o->pictures > 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, &o)) {
        std::fprintf(stderr, "usage: %s [--pelorix PATH] [--clips LIST] [--pictures N] [--rates LIST] [--gop N,M] "
                             "[--field] [--detail] [--no-peer] [--extra ARGS] [--keep DIR]\n", argv[0]);
        return 2;
    }
    std::string dir = o.keep;
    char tmpl[] = "/tmp/bench_bd_rate.XXXXXX";
    if (dir.empty()) {
        if (!mkdtemp(tmpl)) return 1;
        dir = tmpl;
    } else {
        mkdir(dir.c_str(), 0700);
    }
    std::printf("pelorix: %s\nclips of %d pictures, 720x576 25 Hz%s, N %d M %d, rates", o.pelorix.c_str(), o.pictures,
                o.field ? " interlaced, field pictures" : "", o.N, o.M);
    if (o.rates.empty()) std::printf(" 1000,1500,3000,5000 (low_detail 400,700,1000,1500)");
    for (int r : o.rates) std::printf(" %d", r);
    std::printf(" kbit/s\n");

    int failures = 0;
    for (Kind k : o.clips) {
        const Clip clip(k, 720, 576, o.pictures, o.field);
        const std::string name = pelorix_test::clips::kind_name(k);
        const std::string in = dir + "/" + name + ".y4m";
        if (!clip.write_y4m(in)) {
            std::fprintf(stderr, "cannot write %s\n", in.c_str());
            return 1;
        }
        std::vector<Encode> ours, peer;
        std::vector<int> rates = o.rates;
        if (rates.empty())
            rates = k == Kind::kLowDetail ? std::vector<int>{400, 700, 1000, 1500} : std::vector<int>{1000, 1500, 3000, 5000};
        for (int kbps : rates) {
            const std::string out = dir + "/" + name + "_" + std::to_string(kbps) + ".m2v";
            Encode e = encode_pelorix(o, in, out, clip, kbps);
            if (!e.ok) {
                std::printf("%-11s %5d kbit/s: pelorix run failed\n", name.c_str(), kbps);
                ++failures;
                continue;
            }
            std::printf("%-11s %5d kbit/s: pelorix %8.0f bit/s %6.2f dB", name.c_str(), kbps, e.rate, e.mean_psnr);
            if (o.peer) {
                const std::string pout = dir + "/" + name + "_" + std::to_string(kbps) + "_peer.m2v";
                Encode p = encode_peer(in, pout, clip, kbps, e.vbv_buffer_bits > 0 ? e.vbv_buffer_bits : 1835008);
                if (p.ok) {
                    std::printf("   peer %8.0f bit/s %6.2f dB", p.rate, p.mean_psnr);
                    peer.push_back(p);
                } else {
                    std::printf("   peer failed");
                    ++failures;
                }
            }
            std::printf("\n");
            if (o.detail) print_detail(name.c_str(), kbps, e);
            ours.push_back(std::move(e));
        }
        if (o.peer) {
            double bd = 0;
            if (ours.size() >= 4 && peer.size() >= 4 && bd_rate(peer, ours, &bd))
                std::printf("BD-rate %-11s %+7.2f %% (Pelorix against ffmpeg mpeg2video)\n", name.c_str(), bd);
            else
                std::printf("BD-rate %-11s n/a (runs missing or no common PSNR range)\n", name.c_str());
        }
        std::fflush(stdout);
        if (o.keep.empty()) std::remove(in.c_str());
    }
    if (o.keep.empty()) {
        std::string cmd = "rm -rf " + shell_quote(dir);
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
    }
    return failures ? 1 : 0;
}
