// Image plug-in for YUV4MPEG2 files (.y4m) and raw planar YUV files (.yuv).
//
// YUV4MPEG2: the stream header gives the size, frame rate, interlacing and chroma
// layout (4:2:0 or 4:2:2); every frame is a "FRAME" line followed by the Y, U and V
// planes. Headers are outside input: they are read bounded, numbers are checked for
// range, and a file whose header is malformed or whose layout is not supported is
// refused at open; a last frame that is cut short is left out with a warning.
//
// Raw planar YUV: the planes of each frame back to back, with no header; the size and
// the chroma layout come from the host through setFormat, the frame count from the
// file size.
//
// Field pictures: when the format in use says interlace mode 2 (interlaced material
// coded as field pictures), the encoder asks for fields, numbered 2k + f for field f
// (0 the first in time, 1 the second) of frame k (from 1); each read then delivers the
// lines of one field at the start of the planes.
//
// Frames are read into the host's planes either as bytes (read) or in the 16-bit working
// format (read16, which the library takes when offered). read16 widens large pictures
// from a small staging buffer with streaming stores, so that their planes are written
// once and do not push the encoder's data out of the caches; smaller pictures are read as
// bytes into the planes and widened there in place. Fields are read a run of frame lines
// at a time through the staging buffer, not with one system call per line.
//
// Read-only: the write functions fail.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pelorix/file_input.h"

namespace {

constexpr char kMagic[] = "YUV4MPEG2 ";
constexpr size_t kMagicLength = sizeof kMagic - 1;
constexpr size_t kMaxHeaderLength = 4096;     // stream header line, terminator included
constexpr size_t kMaxFrameHeaderLength = 1024;  // "FRAME" line, terminator included
constexpr int32_t kMaxDimension = 16384;

constexpr uint32_t fourcc(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 | uint32_t(uint8_t(d)) << 24;
}

struct InputFile {
    int fd = -1;
    bool y4m = false;
    int64_t file_size = 0;
    bool configured = false;  // sizes known (from the header, or set by the host)
    int32_t width = -1, height = -1, chroma_width = -1, chroma_height = -1;
    int32_t chroma_format = 420;
    int32_t interlace = -1, top_field_first = -1;
    int32_t frame_rate = -1;  // thousandths of a hertz
    int64_t frame_bytes = 0;
    int32_t frame_count = 0;
    std::vector<int64_t> frame_data;  // y4m: offset of each frame's planes
    std::vector<uint8_t> staging;     // file bytes on their way into the planes

    ~InputFile() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads exactly `size` bytes at `offset`; false on a short read or an error.
bool read_at(int fd, void* buffer, size_t size, int64_t offset) {
    auto* p = static_cast<uint8_t*>(buffer);
    while (size > 0) {
        const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

// Reads at most `size` bytes at `offset`; the count read, -1 on error.
ssize_t read_some_at(int fd, void* buffer, size_t size, int64_t offset) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, static_cast<uint8_t*>(buffer) + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Decimal digits only, at most `max`; false for an empty text, any other character or
// a value above `max`.
bool parse_number(const std::string& text, int64_t max, int64_t* value) {
    if (text.empty()) return false;
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
        if (v > max) return false;
    }
    *value = v;
    return true;
}

bool parse_ratio(const std::string& text, int64_t* num, int64_t* den) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    return parse_number(text.substr(0, colon), INT32_MAX, num) && parse_number(text.substr(colon + 1), INT32_MAX, den);
}

void derive_layout(InputFile* f) {
    f->chroma_width = (f->width + 1) / 2;
    f->chroma_height = f->chroma_format == 422 ? f->height : (f->height + 1) / 2;
    f->frame_bytes = int64_t(f->width) * f->height + 2 * int64_t(f->chroma_width) * f->chroma_height;
}

// Parses the stream header line (without its terminator). False with the reason, which
// names the token that cannot be taken.
bool parse_header(const std::string& line, InputFile* f, std::string* why) {
    if (line.compare(0, kMagicLength, kMagic) != 0) {
        *why = "no YUV4MPEG2 stream header";
        return false;
    }
    int64_t width = -1, height = -1;
    size_t pos = kMagicLength;
    auto bad = [&](const std::string& token, const char* what) {
        *why = "stream header token \"" + token + "\": " + what;
        return false;
    };
    while (pos <= line.size()) {
        size_t end = line.find(' ', pos);
        if (end == std::string::npos) end = line.size();
        const std::string token = line.substr(pos, end - pos);
        pos = end + 1;
        if (token.empty()) {
            if (end == line.size()) break;  // trailing blank
            *why = "two blanks in a row in the stream header";
            return false;
        }
        const char tag = token[0];
        const std::string value = token.substr(1);
        int64_t n = 0, d = 0;
        switch (tag) {
            case 'W':
                if (!parse_number(value, kMaxDimension, &width) || width < 1) return bad(token, "width 1 to 16384 expected");
                break;
            case 'H':
                if (!parse_number(value, kMaxDimension, &height) || height < 1)
                    return bad(token, "height 1 to 16384 expected");
                break;
            case 'F': {
                if (!parse_ratio(value, &n, &d)) return bad(token, "frame rate as numerator:denominator expected");
                f->frame_rate = -1;
                if (n > 0 && d > 0) {
                    const int64_t rate = (n * 1000 + d / 2) / d;
                    if (rate > INT32_MAX) return bad(token, "frame rate too high");
                    if (rate >= 1) f->frame_rate = static_cast<int32_t>(rate);
                }
                break;
            }
            case 'I':
                if (value == "p") {
                    f->interlace = 0;
                } else if (value == "t") {
                    f->interlace = 1;
                    f->top_field_first = 1;
                } else if (value == "b") {
                    f->interlace = 1;
                    f->top_field_first = 0;
                } else if (value == "?" || value == "m") {
                    f->interlace = -1;  // unknown, or changing from frame to frame
                } else {
                    return bad(token, "interlacing p, t, b, m or ? expected");
                }
                break;
            case 'A':
                if (!parse_ratio(value, &n, &d)) return bad(token, "sample aspect as numerator:denominator expected");
                break;
            case 'C':
                if (value == "420jpeg" || value == "420paldv" || value == "420mpeg2" || value == "420") {
                    f->chroma_format = 420;
                } else if (value == "422") {
                    f->chroma_format = 422;
                } else {
                    // 4:4:4, monochrome, high bit depths, ... are not supported
                    return bad(token, "only 8-bit 4:2:0 (C420jpeg, C420paldv, C420mpeg2, C420) and 4:2:2 (C422) are read");
                }
                break;
            default:
                break;  // X and unknown tags carry nothing we use
        }
        if (end == line.size()) break;
    }
    if (width < 1 || height < 1) {
        *why = width < 1 ? "the stream header gives no width (W)" : "the stream header gives no height (H)";
        return false;
    }
    f->width = static_cast<int32_t>(width);
    f->height = static_cast<int32_t>(height);
    derive_layout(f);
    f->configured = true;
    return true;
}

// Finds the planes of every frame. False (with the reason) when a frame line is
// malformed or the last frame is cut short.
bool index_frames(InputFile* f, int64_t offset, const char** why) {
    char line[kMaxFrameHeaderLength];
    while (offset < f->file_size) {
        const ssize_t got = read_some_at(f->fd, line, sizeof line, offset);
        *why = "malformed frame header";
        if (got < 6) return false;
        if (std::memcmp(line, "FRAME", 5) != 0 || (line[5] != ' ' && line[5] != '\n')) return false;
        const void* nl = std::memchr(line, '\n', static_cast<size_t>(got));
        if (!nl) return false;
        const int64_t data = offset + (static_cast<const char*>(nl) - line) + 1;
        if (data + f->frame_bytes > f->file_size) {
            // A cut-off file (a copy or a capture that ended early): the complete frames
            // are coded, the broken last one is left out.
            if (f->frame_data.empty()) {
                *why = "the only frame is incomplete";
                return false;
            }
            std::fprintf(stderr,
                         "SEplugin_y4m: warning: the last frame is incomplete (%lld of %lld bytes); "
                         "%zu complete frames are read\n",
                         static_cast<long long>(f->file_size - data > 0 ? f->file_size - data : 0),
                         static_cast<long long>(f->frame_bytes), f->frame_data.size());
            break;
        }
        *why = "too many frames";
        if (f->frame_data.size() >= size_t(INT32_MAX)) return false;
        f->frame_data.push_back(data);
        offset = data + f->frame_bytes;
    }
    f->frame_count = static_cast<int32_t>(f->frame_data.size());
    *why = "no frames";
    return f->frame_count > 0;
}

bool open_y4m(InputFile* f, std::string* why) {
    char buffer[kMaxHeaderLength];
    *why = "the stream header cannot be read";
    const ssize_t got = read_some_at(f->fd, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    const void* nl = std::memchr(buffer, '\n', static_cast<size_t>(got));
    if (!nl) {
        *why = "the stream header has no line end within its first 4096 bytes";
        return false;
    }
    const size_t length = static_cast<size_t>(static_cast<const char*>(nl) - buffer);
    if (std::memchr(buffer, '\0', length)) {
        *why = "the stream header holds a zero byte";
        return false;
    }
    if (!parse_header(std::string(buffer, length), f, why)) return false;
    const char* frames_why = nullptr;
    if (index_frames(f, static_cast<int64_t>(length) + 1, &frames_why)) return true;
    *why = frames_why ? frames_why : "the frames cannot be read";
    return false;
}

bool has_y4m_magic(const char* name) {
    const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char magic[kMagicLength];
    const bool ok = read_at(fd, magic, sizeof magic, 0) && std::memcmp(magic, kMagic, kMagicLength) == 0;
    ::close(fd);
    return ok;
}

bool ends_with_yuv(const char* name) {
    const size_t n = std::strlen(name);
    if (n < 4) return false;
    const char* s = name + n - 4;
    return s[0] == '.' && (s[1] | 0x20) == 'y' && (s[2] | 0x20) == 'u' && (s[3] | 0x20) == 'v';
}

void* open_file(const char* name, const char* mode, bool y4m) {
    if (!name || !mode || mode[0] != 'r') return nullptr;  // reading only
    auto* f = new (std::nothrow) InputFile;
    if (!f) return nullptr;
    f->y4m = y4m;
    f->fd = ::open(name, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (f->fd < 0 || ::fstat(f->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        delete f;
        return nullptr;
    }
    f->file_size = st.st_size;
    std::string why;
    if (y4m && !open_y4m(f, &why)) {
        std::fprintf(stderr, "SEplugin_y4m: %s: %s\n", name, why.c_str());
        delete f;
        return nullptr;
    }
    return f;
}

void* y4m_open(const char* name, const char* mode, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t,
               intptr_t) {
    return open_file(name, mode, true);
}

void* raw_open(const char* name, const char* mode, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t,
               intptr_t) {
    return open_file(name, mode, false);
}

int32_t file_close(void* handle) {
    delete static_cast<InputFile*>(handle);
    return 0;
}

int32_t get_format(void* handle, ImageFormatInfo* format) {
    auto* f = static_cast<InputFile*>(handle);
    if (!f || !format) return 1;
    if (f->configured) {
        format->width = f->width;
        format->height = f->height;
        format->chroma_width = f->chroma_width;
        format->chroma_height = f->chroma_height;
        format->chroma_format = f->chroma_format;
        format->frame_count = f->frame_count;
        format->fourcc = f->chroma_format == 422 ? fourcc('Y', '4', '2', 'B') : fourcc('I', '4', '2', '0');
    }
    if (f->frame_rate >= 1) format->frame_rate = f->frame_rate;
    // For interlaced material the coding mode is the host's choice (frame pictures,
    // field pictures or the faster variants): a caller's mode of 1 or more stays.
    if (f->interlace >= 1 && format->interlace_mode >= 1)
        f->interlace = format->interlace_mode;
    else if (f->interlace >= 0)
        format->interlace_mode = f->interlace;
    if (f->top_field_first >= 0) format->top_field_first = f->top_field_first;
    return 0;
}

int32_t set_format(void* handle, ImageFormatInfo* format) {
    auto* f = static_cast<InputFile*>(handle);
    if (!f || !format) return 1;
    if (f->y4m) {
        // The layout is the file's own; only what the header left open may be set.
        if (format->width != f->width || format->height != f->height || format->chroma_width != f->chroma_width ||
            format->chroma_height != f->chroma_height)
            return 1;
    } else {
        if (format->width < 1 || format->height < 1 || format->width > kMaxDimension ||
            format->height > kMaxDimension)
            return 1;
        if (format->chroma_format != 420 && format->chroma_format != 422) return 1;
        const int32_t w = format->width, h = format->height;
        int32_t cw = format->chroma_width, ch = format->chroma_height;
        // Planar files of an odd size carry chroma planes of half the size rounded up.
        if (cw < 1) cw = (w + 1) / 2;
        if (ch < 1) ch = format->chroma_format == 422 ? h : (h + 1) / 2;
        if (cw < 1 || ch < 1 || cw > w || ch > h) return 1;
        const int64_t bytes = int64_t(w) * h + 2 * int64_t(cw) * ch;
        const int64_t count = f->file_size / bytes;
        if (count < 1 || count > INT32_MAX) return 1;
        f->width = w;
        f->height = h;
        f->chroma_width = cw;
        f->chroma_height = ch;
        f->chroma_format = format->chroma_format;
        f->frame_bytes = bytes;
        f->frame_count = static_cast<int32_t>(count);
        f->configured = true;
    }
    if (f->frame_rate < 1 && format->frame_rate >= 1) f->frame_rate = format->frame_rate;
    // The reading mode is the host's (a file whose header says progressive may be coded
    // as field pictures, and interlaced material as frames): fields are delivered in mode 2.
    if (format->interlace_mode >= 0) f->interlace = format->interlace_mode;
    if (f->top_field_first < 0 && format->top_field_first >= 0) f->top_field_first = format->top_field_first;
    return 0;
}

// Offset of the planes of frame `frame` (from 1); -1 when there is no such frame.
int64_t frame_offset(const InputFile* f, int32_t frame) {
    if (!f->configured || frame < 1 || frame > f->frame_count) return -1;
    if (f->y4m) return f->frame_data[static_cast<size_t>(frame - 1)];
    return int64_t(frame - 1) * f->frame_bytes;
}

// Bytes to samples of the working format. The plain loop is the reference; the SSE2
// loops compute the same values (zero extension).
void widen_plain(int16_t* dst, const uint8_t* src, size_t count) {
    for (size_t i = 0; i < count; ++i) dst[i] = static_cast<int16_t>(src[i]);
}

// Widening with streaming stores, which do not fetch the old contents of the planes
// first and leave the caches to the encoder's own data.
void widen_streaming(int16_t* dst, const uint8_t* src, size_t count) {
#if defined(__SSE2__)
    size_t i = 0;
    while (i < count && (reinterpret_cast<uintptr_t>(dst + i) & 15) != 0) {
        dst[i] = static_cast<int16_t>(src[i]);
        ++i;
    }
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= count; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i), _mm_unpacklo_epi8(a, zero));
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 8), _mm_unpackhi_epi8(a, zero));
    }
    _mm_sfence();
    widen_plain(dst + i, src + i, count - i);
#else
    widen_plain(dst, src, count);
#endif
}

// Widens the `count` bytes at the start of a 16-bit plane in place, from the end: each
// step writes above what is still to be read. The top of the picture, where the encoder
// starts, is written last and so is still in the caches.
void widen_in_place(int16_t* plane, size_t count) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(plane);
    size_t i = count;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    while (i >= 16) {
        i -= 16;
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(plane + i + 8), _mm_unpackhi_epi8(a, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(plane + i), _mm_unpacklo_epi8(a, zero));
    }
#endif
    while (i > 0) {
        --i;
        plane[i] = static_cast<int16_t>(bytes[i]);
    }
}

// Pictures of at least this many bytes in the working format are widened with streaming
// stores: the frame store reads several pictures ahead of the one being coded, and pictures
// this large are out of the caches again before the encoder reads them (measured: HD 4 %
// faster; SD pictures, which stay in the last-level cache, 3 % slower streamed). Smaller
// pictures are read as bytes and widened in place.
constexpr int64_t kStreamingPictureBytes = int64_t{4} << 20;

// Where the bytes of a plane go: as they are (read) or widened (read16); `at` counts
// samples from the start of the plane.
struct ByteSink {
    uint8_t* out;
    void put(size_t at, const uint8_t* src, size_t count) const { std::memcpy(out + at, src, count); }
};
struct WideSink {
    int16_t* out;
    void put(size_t at, const uint8_t* src, size_t count) const { widen_streaming(out + at, src, count); }
};

// Size of the staging buffer: small enough to stay in the second-level cache while its
// bytes are widened, large enough that a system call moves many lines.
constexpr size_t kStagingBytes = size_t{1} << 16;

// Hands the lines parity, parity + step, parity + 2 step, ... of a plane of `height`
// lines of `width` bytes stored at `at` to `sink`, packed from the start of the plane
// (step 1 with parity 0: the whole plane; step 2: one field). Reads runs of whole lines
// through the staging buffer, the last run first: the top of the picture, where the
// encoder starts, is then the part most recently written and still in the caches.
template <class Sink>
bool read_plane_lines(InputFile* f, const Sink& sink, int32_t width, int32_t height, int32_t parity, int32_t step,
                      int64_t at) {
    if (width < 1 || parity >= height) return true;
    if (f->staging.size() < kStagingBytes) {
        try {
            f->staging.resize(kStagingBytes);
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    // kMaxDimension keeps a line well inside the buffer.
    const int32_t lines_per_read = static_cast<int32_t>(kStagingBytes / size_t(width));
    const size_t w = size_t(width);
    int32_t last = parity + (height - 1 - parity) / step * step;  // the plane's last line of this parity
    while (last >= parity) {
        const int32_t first = last - std::min(lines_per_read - 1, last - parity) / step * step;
        const size_t bytes = size_t(last - first + 1) * w;
        if (!read_at(f->fd, f->staging.data(), bytes, at + int64_t(first) * width)) return false;
        const size_t out_line = size_t((first - parity) / step);
        if (step == 1) {
            sink.put(out_line * w, f->staging.data(), bytes);
        } else {
            for (int32_t line = first; line <= last; line += step)
                sink.put((out_line + size_t((line - first) / step)) * w, f->staging.data() + size_t(line - first) * w, w);
        }
        last = first - step;
    }
    return true;
}

// Field n is a field of frame n / 2; even n is the first field in time. Its lines: 0 the
// even ones, 1 the odd ones.
int32_t field_parity(const InputFile* f, int32_t field) {
    const bool first = (field & 1) == 0;
    const bool top_first = f->top_field_first != 0;
    return first == top_first ? 0 : 1;
}

// Reads frame (or field) `frame` into the three planes, through `make(plane)` sinks;
// luma last, so that it is the plane most recently written.
template <class MakeSink>
int32_t read_frame_into(InputFile* f, int32_t frame, MakeSink make, void* y, void* u, void* v) {
    const size_t luma = size_t(f->width) * size_t(f->height);
    const size_t chroma = size_t(f->chroma_width) * size_t(f->chroma_height);
    int32_t parity = 0, step = 1;
    int64_t at;
    if (f->interlace == 2) {
        at = frame_offset(f, frame / 2);
        parity = field_parity(f, frame);
        step = 2;
    } else {
        at = frame_offset(f, frame);
    }
    if (at < 0) return 1;
    if (!read_plane_lines(f, make(v), f->chroma_width, f->chroma_height, parity, step, at + int64_t(luma + chroma)) ||
        !read_plane_lines(f, make(u), f->chroma_width, f->chroma_height, parity, step, at + int64_t(luma)) ||
        !read_plane_lines(f, make(y), f->width, f->height, parity, step, at))
        return 1;
    return 0;
}

int32_t file_read(void* handle, int32_t frame, void* y, void* u, void* v) {
    auto* f = static_cast<InputFile*>(handle);
    if (!f || !y || !u || !v) return 1;
    if (f->interlace == 2)
        return read_frame_into(f, frame, [](void* p) { return ByteSink{static_cast<uint8_t*>(p)}; }, y, u, v);
    // Whole frames: each plane straight from the file.
    const int64_t at = frame_offset(f, frame);
    if (at < 0) return 1;
    const size_t luma = size_t(f->width) * size_t(f->height);
    const size_t chroma = size_t(f->chroma_width) * size_t(f->chroma_height);
    if (!read_at(f->fd, y, luma, at) || !read_at(f->fd, u, chroma, at + int64_t(luma)) ||
        !read_at(f->fd, v, chroma, at + int64_t(luma + chroma)))
        return 1;
    return 0;
}

int32_t file_read16(void* handle, int32_t frame, int16_t* y, int16_t* u, int16_t* v) {
    auto* f = static_cast<InputFile*>(handle);
    if (!f || !y || !u || !v) return 1;
    if (2 * f->frame_bytes >= kStreamingPictureBytes)
        return read_frame_into(f, frame, [](void* p) { return WideSink{static_cast<int16_t*>(p)}; }, y, u, v);
    const int32_t status = file_read(handle, frame, y, u, v);
    if (status != 0) return status;
    // A field holds the lines of its parity only.
    const int32_t parity = f->interlace == 2 ? field_parity(f, frame) : 0;
    const int32_t step = f->interlace == 2 ? 2 : 1;
    auto lines = [&](int32_t height) { return parity < height ? size_t((height - 1 - parity) / step + 1) : 0; };
    widen_in_place(y, size_t(f->width) * lines(f->height));
    widen_in_place(u, size_t(f->chroma_width) * lines(f->chroma_height));
    widen_in_place(v, size_t(f->chroma_width) * lines(f->chroma_height));
    return 0;
}

int32_t file_read_plane(void* handle, int32_t frame, void* buffer) {
    auto* f = static_cast<InputFile*>(handle);
    if (!f || !buffer) return 1;
    const int64_t at = frame_offset(f, frame);
    if (at < 0) return 1;
    return read_at(f->fd, buffer, size_t(f->width) * size_t(f->height), at) ? 0 : 1;
}

int32_t file_write(void*, intptr_t, intptr_t, intptr_t, intptr_t) { return 1; }
int32_t file_write_plane(void*, int32_t, const void*) { return 1; }
intptr_t file_control(intptr_t value) { return value; }

int32_t y4m_probe(const char* name, int32_t) { return name && has_y4m_magic(name) ? 0 : 1; }

int32_t raw_probe(const char* name, int32_t) {
    if (!name || !ends_with_yuv(name)) return 1;
    struct stat st;
    if (::stat(name, &st) != 0 || !S_ISREG(st.st_mode)) return 1;
    return has_y4m_magic(name) ? 1 : 0;
}

PluginFormatEntry entry_table[2];

void fill_entry(PluginFormatEntry* e, const char* name, decltype(PluginFormatEntry::open) open,
                decltype(PluginFormatEntry::probe) probe) {
    std::memset(e, 0, sizeof *e);
    e->name = name;
    e->open = open;
    e->close = file_close;
    e->getFormat = get_format;
    e->setFormat = set_format;
    e->read = file_read;
    e->read16 = file_read16;
    e->write = file_write;
    e->readPlane = file_read_plane;
    e->writePlane = file_write_plane;
    e->probe = probe;
    e->control = file_control;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t seplgin_version(void) { return PELORIX_PLUGIN_INTERFACE_VERSION; }

__attribute__((visibility("default"))) int32_t seplgin_init(void) {
    fill_entry(&entry_table[0], "YUV4MPEG2", y4m_open, y4m_probe);
    fill_entry(&entry_table[1], "Planar YUV", raw_open, raw_probe);
    return 0;
}

__attribute__((visibility("default"))) PluginFormatEntry* seplgin_query(PluginInfo* info) {
    if (info) info->formatCount = 2;
    return entry_table;
}

__attribute__((visibility("default"))) int32_t seplgin_shutdown(void) { return 0; }

}  // extern "C"
