/*
 * Runs external video programs on an encoded stream held in memory and turns what they give back
 * into values that tests can compare. A stream is written into a temporary directory, a child
 * process works on it there, and the output file or captured text is parsed into pictures or frame
 * flags before the directory is deleted. A missing program is not an error here: the result comes
 * back with its ran flag unset, so the caller decides whether to skip. Decoded pictures are
 * cropped to the size the caller asks for, with planes packed without padding, which is the layout
 * the comparison functions at the end work on.
 */
#include "support/decoders.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace pelorix_test {

// Luma starts at 0 and chroma at 128, the neutral value, so a fresh picture is black rather than
// green. Widening to size_t before the multiplication keeps large sizes from overflowing int.
void Picture8::allocate(int w, int h, int cw, int ch) {
    width = w;
    height = h;
    chroma_width = cw;
    chroma_height = ch;
    y.assign(size_t(w) * h, 0);
    u.assign(size_t(cw) * ch, 128);
    v.assign(size_t(cw) * ch, 128);
}

// Splits PATH at the colons and tests each directory for an executable entry of that name. An
// unset PATH finds nothing, and empty entries are skipped instead of being read as the current
// directory.
bool have_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::string p(path);
    size_t start = 0;
    // With "/a:/b" (length 5) start goes 0, 3, 6: the last entry has no colon, so end becomes 5,
    // and start = 6 ends the loop.
    while (start <= p.size()) {
        size_t end = p.find(':', start);
        if (end == std::string::npos) end = p.size();
        std::string dir = p.substr(start, end - start);
        if (!dir.empty()) {
            std::string full = dir + "/" + name;
            if (access(full.c_str(), X_OK) == 0) return true;
        }
        start = end + 1;
    }
    return false;
}

// Just the exact value "true" counts; CI=1 does not.
bool running_under_ci() {
    const char* ci = std::getenv("CI");
    return ci && std::strcmp(ci, "true") == 0;
}

// On a developer's machine missing decoders give a quiet false, so tests can skip. Under CI the
// same case also marks the running test as failed, so that a broken setup can't pass as a row of
// skips. ADD_FAILURE does not leave the function, so the caller still gets false.
bool decoders_available() {
    const bool ok = have_program("ffmpeg") && have_program("mpeg2dec");
    if (!ok && running_under_ci()) ADD_FAILURE() << "ffmpeg and mpeg2dec are required under CI";
    return ok;
}

// mkdtemp replaces the X characters in place, hence the writable, null-terminated copy. If it
// fails, path_ stays empty, and the destructor takes that as nothing to remove.
TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/pelorix-test-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) path_ = buf.data();
}

// Deletes depth first, because rmdir accepts only an empty directory. Errors are ignored, as this
// is cleanup run from a destructor.
static void remove_tree(const std::string& path) {
    DIR* d = opendir(path.c_str());
    if (d) {
        while (dirent* e = readdir(d)) {
            if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
            std::string child = path + "/" + e->d_name;
            // lstat doesn't follow symbolic links, so a link to a directory is unlinked itself and
            // the tree it points to stays untouched.
            struct stat st;
            if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                remove_tree(child);
            else
                unlink(child.c_str());
        }
        closedir(d);
    }
    rmdir(path.c_str());
}

TempDir::~TempDir() {
    if (!path_.empty()) remove_tree(path_);
}

// Runs argv without a shell, so arguments need no quoting, and waits for it to end. Returns the
// exit code, -1 if the program could not be started or waited for, or -2 if it did not exit
// normally, such as on a signal. Exit code 127 is folded into -1 because the child uses it to
// report a failed execvp; 126 means the working directory could not be entered.
int run_program(const std::vector<std::string>& argv, const std::string& dir, std::string* output) {
    if (argv.empty()) return -1;
    TempDir scratch;
    // Output goes to a file rather than a pipe, so a talkative child can't block on a full pipe
    // while the parent sits in waitpid.
    std::string out_path = scratch.path() + "/output.txt";
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // The child leaves through _exit, not return or exit: running the destructor of scratch
        // here would delete the directory the parent still has to read.
        if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
        int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            // Both descriptors share one file offset, so normal output and error messages follow
            // each other instead of overwriting one another.
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        // Reading from /dev/null gives an immediate end of file, so a program that asks a question
        // can't hang the test.
        int nul = open("/dev/null", O_RDONLY);
        if (nul >= 0) {
            dup2(nul, 0);
            close(nul);
        }
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    // A signal can interrupt the wait while the child still runs; only that case is retried.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // Must happen before return, when scratch removes the file.
    if (output) {
        std::vector<uint8_t> bytes;
        read_file(out_path, &bytes);
        output->assign(bytes.begin(), bytes.end());
    }
    if (WIFEXITED(status)) {
        int code = WEXITSTATUS(status);
        return code == 127 ? -1 : code;
    }
    return -2;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary);
    if (!f) return false;
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(f);
}

// Replaces the vector's contents. An empty file is a success with no bytes; if the file can't be
// opened, the vector keeps what it had.
bool read_file(const std::string& path, std::vector<uint8_t>* bytes) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    bytes->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return true;
}

// Chroma dimensions round up, so an odd last column or row still has a sample. For 720x576, 422
// gives 360x576; any other format value is taken as 4:2:0 and gives 360x288.
static void chroma_size(int width, int height, int chroma_format, int* cw, int* ch) {
    *cw = (width + 1) / 2;
    *ch = chroma_format == 422 ? height : (height + 1) / 2;
}

// ran becomes true only after ffprobe exits with 0, so a failed probe looks like a missing one
// except for the text in log.
ProbeResult probe_with_ffprobe(const std::vector<uint8_t>& stream) {
    ProbeResult r;
    if (!have_program("ffprobe")) return r;
    TempDir dir;
    const std::string in = dir.path() + "/in.m2v";
    write_file(in, stream);
    std::string out;
    const int code = run_program({"ffprobe", "-v", "error", "-f", "mpegvideo", "-show_entries",
                                  "stream=field_order:frame=top_field_first,interlaced_frame,repeat_pict", "-of",
                                  "default=noprint_wrappers=0", in},
                                 "", &out);
    r.log = out;
    if (code != 0) return r;
    r.ran = true;
    // Sections [STREAM] ... [/STREAM] and [FRAME] ... [/FRAME] of key=value lines.
    size_t pos = 0;
    ProbedFrame f;
    bool in_frame = false;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(pos, end - pos);
        pos = end + 1;
        // Gives the text after "key=", or an empty string when the line holds another key:
        // "repeat_pict=1" gives "1" for repeat_pict. Matching from the start of the line keeps a
        // key from being found inside a longer one.
        auto value = [&](const char* key) {
            const std::string k = std::string(key) + "=";
            return line.compare(0, k.size(), k) == 0 ? line.substr(k.size()) : std::string();
        };
        if (line == "[FRAME]") {
            in_frame = true;
            // Resetting here keeps a key absent from one frame from inheriting the previous
            // frame's value.
            f = ProbedFrame{};
        } else if (line == "[/FRAME]") {
            if (in_frame) r.frames.push_back(f);
            in_frame = false;
        } else if (in_frame) {
            if (!value("top_field_first").empty()) f.top_field_first = std::atoi(value("top_field_first").c_str());
            if (!value("interlaced_frame").empty()) f.interlaced_frame = std::atoi(value("interlaced_frame").c_str());
            if (!value("repeat_pict").empty()) f.repeat_pict = std::atoi(value("repeat_pict").c_str());
        } else if (!value("field_order").empty()) {
            r.field_order = value("field_order");
        }
    }
    return r;
}

DecodeResult decode_with_ffmpeg(const std::vector<uint8_t>& stream, int width, int height, int chroma_format,
                                FfmpegChecks checks) {
    // A decoder that reports errors may still have written pictures, so exit_code, log and
    // pictures are filled in independently; a caller has to look at the exit code as well as the
    // pictures.
    DecodeResult r;
    if (!have_program("ffmpeg")) return r;
    TempDir dir;
    std::string in = dir.path() + "/in.m2v";
    std::string out = dir.path() + "/out.yuv";
    // ffmpeg's elementary-stream parser hands the sequence end code to the decoder
    // inside the last picture's packet, and its strict slice-end check then counts
    // the end code as left-over slice data.  The end code is checked by the stream
    // checker and mpeg2dec; ffmpeg gets the stream without it.
    std::vector<uint8_t> body = stream;
    if (body.size() >= 4 && body[body.size() - 4] == 0 && body[body.size() - 3] == 0 && body[body.size() - 2] == 1 &&
        body[body.size() - 1] == 0xB7)
        body.resize(body.size() - 4);
    write_file(in, body);
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error"};
    // kStrict turns on the most checks. kStuffed leaves out the bitstream check, and kFieldPairs
    // leaves out explode too; other values run with ffmpeg's default error handling.
    if (checks == FfmpegChecks::kStrict)
        argv.insert(argv.end(), {"-xerror", "-err_detect", "+crccheck+bitstream+buffer+explode"});
    else if (checks == FfmpegChecks::kFieldPairs)
        argv.insert(argv.end(), {"-xerror", "-err_detect", "+crccheck+buffer"});
    else if (checks == FfmpegChecks::kStuffed)
        argv.insert(argv.end(), {"-xerror", "-err_detect", "+crccheck+buffer+explode"});
    // Passthrough stops ffmpeg from repeating or dropping frames to even out the rate, so pictures
    // correspond one to one to decoded frames. The forced pixel format makes the raw layout match
    // the plane sizes computed below.
    argv.insert(argv.end(), {"-f", "mpegvideo", "-i", in, "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt",
                             chroma_format == 422 ? "yuv422p" : "yuv420p", "-y", out});
    r.exit_code = run_program(argv, "", &r.log);
    r.ran = r.exit_code != -1;
    std::vector<uint8_t> raw;
    if (!read_file(out, &raw)) return r;
    int cw, ch;
    chroma_size(width, height, chroma_format, &cw, &ch);
    // Raw video has no headers, so frames are found by size alone: 720x576 in 4:2:0 takes 414720 +
    // 2 * 103680 = 622080 bytes.
    size_t ysz = size_t(width) * height, csz = size_t(cw) * ch, frame = ysz + 2 * csz;
    // A trailing partial frame is not turned into a picture; the log note after the loop reports
    // it.
    for (size_t off = 0; off + frame <= raw.size(); off += frame) {
        Picture8 p;
        p.allocate(width, height, cw, ch);
        std::memcpy(p.y.data(), raw.data() + off, ysz);
        std::memcpy(p.u.data(), raw.data() + off + ysz, csz);
        std::memcpy(p.v.data(), raw.data() + off + ysz + csz, csz);
        r.pictures.push_back(std::move(p));
    }
    if (raw.size() % frame != 0) r.log += "\n(raw output is not a whole number of pictures)";
    return r;
}

// One PGM file of mpeg2dec: luma on top, then the two chroma planes side by
// side (Cb left, Cr right), chroma_height lines.
static bool parse_pgm(const std::vector<uint8_t>& f, int* w, int* h, size_t* data) {
    // Width, height and maxval, in that order after the "P5" mark.
    int fields[3];
    size_t pos = 2;
    if (f.size() < 2 || f[0] != 'P' || f[1] != '5') return false;
    for (int i = 0; i < 3; ++i) {
        while (pos < f.size() && (f[pos] == ' ' || f[pos] == '\n' || f[pos] == '\r' || f[pos] == '\t')) ++pos;
        int v = 0;
        bool any = false;
        while (pos < f.size() && f[pos] >= '0' && f[pos] <= '9') {
            v = v * 10 + (f[pos] - '0');
            ++pos;
            any = true;
        }
        // A field without digits, or a header cut short, ends here instead of yielding a zero.
        if (!any) return false;
        fields[i] = v;
    }
    ++pos;  // single whitespace after maxval
    *w = fields[0];
    *h = fields[1];
    *data = pos;
    // The header is accepted only if all the samples it promises are present, which lets the
    // caller copy rows without further length checks.
    return pos + size_t(*w) * *h <= f.size();
}

DecodeResult decode_with_mpeg2dec(const std::vector<uint8_t>& stream, int width, int height, int chroma_format) {
    DecodeResult r;
    if (!have_program("mpeg2dec")) return r;
    TempDir dir;
    std::string in = dir.path() + "/in.m2v";
    write_file(in, stream);
    // Run inside the temporary directory because the pgm output mode writes its files to the
    // current directory.
    r.exit_code = run_program({"mpeg2dec", "-c", "-o", "pgm", in}, dir.path(), &r.log);
    r.ran = r.exit_code != -1;
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.path().c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".pgm") == 0) names.push_back(n);
        }
        closedir(d);
    }
    // Files are numbered in display order; sort by the number in the name.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        auto num = [](const std::string& s) {
            long v = 0;
            for (char c : s)
                if (c >= '0' && c <= '9') v = v * 10 + (c - '0');
            return v;
        };
        return num(a) < num(b);
    });
    int cw, ch;
    chroma_size(width, height, chroma_format, &cw, &ch);
    for (const std::string& n : names) {
        std::vector<uint8_t> f;
        read_file(dir.path() + "/" + n, &f);
        int pw, ph;
        size_t data;
        if (!parse_pgm(f, &pw, &ph, &data)) {
            // A bad file is noted and skipped, so the picture count drops and later pictures move
            // up one index.
            r.log += "\nunreadable picture file " + n;
            continue;
        }
        // The decoder writes its coded width (whole macroblocks); crop.
        int pch = chroma_format == 422 ? ph / 2 : ph / 3;
        // The file's height covers both luma and chroma rows. For 576 luma lines, 4:2:0 gives 864
        // rows, so 288 are chroma; 4:2:2 gives 1152, so 576 are. Both leave py = 576.
        int py = ph - pch;
        // These bounds keep the row copies below inside the file's samples.
        if (pw < width || py < height || pw / 2 < cw || pch < ch) {
            r.log += "\npicture file " + n + " smaller than expected";
            continue;
        }
        Picture8 p;
        p.allocate(width, height, cw, ch);
        const uint8_t* src = f.data() + data;
        // Row by row, since the file's stride is pw while the picture's is width.
        for (int yy = 0; yy < height; ++yy) std::memcpy(&p.y[size_t(yy) * width], src + size_t(yy) * pw, width);
        // Chroma starts after the coded luma height py, not after the cropped height.
        const uint8_t* c = src + size_t(py) * pw;
        for (int yy = 0; yy < ch; ++yy) {
            std::memcpy(&p.u[size_t(yy) * cw], c + size_t(yy) * pw, cw);
            // Cr begins half a file row in, at pw / 2; using cw would land inside the Cb padding
            // whenever the width was cropped.
            std::memcpy(&p.v[size_t(yy) * cw], c + size_t(yy) * pw + pw / 2, cw);
        }
        r.pictures.push_back(std::move(p));
    }
    return r;
}

// Identical data would divide by zero, so it gets 99 dB, which is also the cap for tiny errors. No
// samples gives 0. A mean squared error of 1 gives about 48.13 dB.
static double psnr_from_sse(double sse, double n) {
    if (n <= 0) return 0.0;
    if (sse == 0) return 99.0;
    double mse = sse / n;
    return std::min(99.0, 10.0 * std::log10(255.0 * 255.0 / mse));
}

// The squares are whole numbers summed exactly in a double at picture sizes, so the test for a sum
// of 0 is reliable.
static double plane_sse(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    double s = 0;
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        double d = double(a[i]) - double(b[i]);
        s += d * d;
    }
    return s;
}

// Pools the squared errors before taking the logarithm, so planes weigh by sample count: in 4:2:0
// luma makes up two thirds. Mismatched sizes give 0.0, which fails any minimum a test sets.
double psnr(const Picture8& a, const Picture8& b) {
    if (a.y.size() != b.y.size() || a.u.size() != b.u.size()) return 0.0;
    double sse = plane_sse(a.y, b.y) + plane_sse(a.u, b.u) + plane_sse(a.v, b.v);
    return psnr_from_sse(sse, double(a.y.size() + a.u.size() + a.v.size()));
}

double psnr_luma(const Picture8& a, const Picture8& b) {
    if (a.y.size() != b.y.size()) return 0.0;
    return psnr_from_sse(plane_sse(a.y, b.y), double(a.y.size()));
}

double psnr_chroma(const Picture8& a, const Picture8& b) {
    if (a.u.size() != b.u.size() || a.v.size() != b.v.size()) return 0.0;
    return psnr_from_sse(plane_sse(a.u, b.u) + plane_sse(a.v, b.v), double(a.u.size() + a.v.size()));
}

// Two 8-bit samples differ by at most 255, so 256 marks a size mismatch and can't be mistaken for
// a real difference.
int max_abs_diff(const Picture8& a, const Picture8& b) {
    if (a.y.size() != b.y.size() || a.u.size() != b.u.size()) return 256;
    int m = 0;
    auto scan = [&m](const std::vector<uint8_t>& x, const std::vector<uint8_t>& y) {
        for (size_t i = 0; i < x.size(); ++i) m = std::max(m, std::abs(int(x[i]) - int(y[i])));
    };
    scan(a.y, b.y);
    scan(a.u, b.u);
    scan(a.v, b.v);
    return m;
}

}  // namespace pelorix_test
