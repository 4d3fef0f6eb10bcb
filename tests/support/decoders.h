// Independent decoders as test oracles (ffmpeg in strict mode, mpeg2dec), and
// picture comparison helpers (PSNR) on 8-bit planar pictures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pelorix_test {

// An 8-bit planar picture (Y, then Cb, then Cr), chroma 4:2:0 or 4:2:2.
struct Picture8 {
    int width = 0;
    int height = 0;
    int chroma_width = 0;
    int chroma_height = 0;
    std::vector<uint8_t> y, u, v;

    void allocate(int w, int h, int cw, int ch);
};

struct DecodeResult {
    bool ran = false;          // the decoder program was found and started
    int exit_code = -1;
    std::string log;           // what the decoder printed (stderr and stdout)
    std::vector<Picture8> pictures;  // in display order
};

// True when the program is on PATH.
bool have_program(const std::string& name);

// True when tests run under CI (CI=true): a missing decoder must then fail.
bool running_under_ci();

// True when ffmpeg and mpeg2dec are both installed.  When one is missing it adds a
// test failure under CI (the caller then skips); elsewhere the caller just skips.
bool decoders_available();

// How strictly ffmpeg checks.  kStrict: -xerror -err_detect
// +crccheck+bitstream+buffer+explode.  kFieldPairs: for streams of field pictures,
// -xerror -err_detect +crccheck+buffer: ffmpeg's parser hands both fields of a frame
// to the decoder in one packet, so its slice-end check (bitstream) finds the whole
// second field behind the first field's last slice, and explode then gives up on
// every field pair.  kStuffed: for streams with zero-byte stuffing ahead of start codes
// (constant bit rate), -xerror -err_detect +crccheck+buffer+explode: the stuffing is legal,
// but ffmpeg's slice-end check (bitstream) counts the zero bytes behind a picture's last
// slice as left-over slice data; every other check stays on.  kLenient: no checks.
enum class FfmpegChecks { kStrict, kFieldPairs, kStuffed, kLenient };

// Decodes an elementary video stream with ffmpeg into raw planar pictures of the
// given size and chroma format (420 or 422).
DecodeResult decode_with_ffmpeg(const std::vector<uint8_t>& stream, int width, int height, int chroma_format,
                                FfmpegChecks checks = FfmpegChecks::kStrict);

// Decodes with mpeg2dec (plain C paths, -c) through its PGM output.
DecodeResult decode_with_mpeg2dec(const std::vector<uint8_t>& stream, int width, int height, int chroma_format);

// What ffprobe reports for each decoded frame (display order): its field order and
// the fields it repeats. ran is false when ffprobe is missing or failed.
struct ProbedFrame {
    int top_field_first = 0;
    int interlaced_frame = 0;
    int repeat_pict = 0;
};
struct ProbeResult {
    bool ran = false;
    std::string field_order;  // the stream-level field order ffprobe derives
    std::vector<ProbedFrame> frames;
    std::string log;
};
ProbeResult probe_with_ffprobe(const std::vector<uint8_t>& stream);

// PSNR over all samples of all three planes (peak 255); 99.0 when identical.
double psnr(const Picture8& a, const Picture8& b);
// PSNR of the luma plane only.
double psnr_luma(const Picture8& a, const Picture8& b);
// PSNR of the two chroma planes only.
double psnr_chroma(const Picture8& a, const Picture8& b);
// Largest absolute sample difference over the three planes.
int max_abs_diff(const Picture8& a, const Picture8& b);

// A private temporary directory, removed with its contents on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Runs argv[0] with the arguments in dir (empty: current directory), output
// (stdout and stderr) collected into *output.  Returns the exit status, or -1
// when the program could not be started, -2 when it was killed by a signal.
int run_program(const std::vector<std::string>& argv, const std::string& dir, std::string* output);

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes);
bool read_file(const std::string& path, std::vector<uint8_t>* bytes);

}  // namespace pelorix_test
