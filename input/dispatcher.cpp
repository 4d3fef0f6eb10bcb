// Converter dispatcher: picks the converter of a media subtype (or FourCC / bit count),
// the wanted chroma format and the CPU mode.
#include <cstring>
#include <mutex>

#include "foundation/cpu.h"
#include "foundation/log.h"
#include "input/convert_kernels.h"
#include "pelorix/convert.h"

namespace pelorix::input {
// Converts one source picture into separate 16-bit Y, U and V planes. The call first settles the
// CPU mode, which is detected once and then shared by all threads. The YUV420SE and RGB subtypes
// are matched by whole GUID and served on the spot, while the others go through a switch on data1
// that picks one function pointer, called at the end. The FourCC and bit count entry builds a
// subtype and takes the same path.
std::atomic<int32_t> converter_cpu_mode{0};
// Guards the mode above: the mode is stored first and this flag is cleared with release order, so
// a thread that reads false with acquire order also sees the detected mode.
std::atomic<bool> converter_cpu_mode_pending{true};
}  // namespace pelorix::input

namespace {

const PelorixGuid kSubtypeYUV420SE = PELORIX_SUBTYPE_YUV420SE_INIT;
const PelorixGuid kSubtypeRGB24 = PELORIX_SUBTYPE_RGB24_INIT;
const PelorixGuid kSubtypeRGB32 = PELORIX_SUBTYPE_RGB32_INIT;
const PelorixGuid kSubtypeFourccBase = PELORIX_SUBTYPE_FOURCC_INIT(0);

bool same_guid(const PelorixGuid& a, const PelorixGuid& b) {
    return a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3 &&
           std::memcmp(a.data4, b.data4, sizeof a.data4) == 0;
}

// The dispatcher's CPU mode, read at the first call of the process; later changes of the
// process-wide mode (a new session, a forced mode) do not reach it.
int32_t dispatcher_cpu_mode() {
    using namespace pelorix::input;
    if (converter_cpu_mode_pending.load(std::memory_order_acquire)) {
        static std::mutex first_call;
        std::lock_guard<std::mutex> lock(first_call);
        // Second test under the lock: a thread that waited while another one detected the mode
        // finds the flag cleared and skips the detection. Relaxed order is enough here because the
        // mutex already orders the two threads.
        if (converter_cpu_mode_pending.load(std::memory_order_relaxed)) {
            converter_cpu_mode.store(CheckMMXTechnology(), std::memory_order_relaxed);
            converter_cpu_mode_pending.store(false, std::memory_order_release);
        }
    }
    return converter_cpu_mode.load(std::memory_order_relaxed);
}

using Converter = PelorixYuvConverter;

// The member order matters, since the callers fill this by position: plain, MMX, SSE, SSE2.
struct PlanarForms {
    Converter plain, mmx, sse, sse2;
};

// Modes without a case of their own use the MMX form, so mode 1 or 3 gives f.mmx.
Converter by_mode(const PlanarForms& f, int32_t mode) {
    switch (mode) {
        case 0: return f.plain;
        case 2: return f.sse;
        case 4: return f.sse2;
        default: return f.mmx;
    }
}

// YV12 into 4:2:2: the I420 rule with the chroma planes exchanged.
void yv12_to_422(int32_t w, int32_t h, const uint8_t* src, int16_t* Y, int16_t* U, int16_t* V, int32_t, int32_t) {
    convertI420ToYUV422SE(w, h, src, Y, V, U, 0, 0);
}

}  // namespace

extern "C" {

// Returns 0 once a branch has handled the subtype, 1 when no converter fits and 2 for the FourCC
// base GUID with a zero code. The converters' own outcome is not reported.
PELORIX_API int32_t qoraConvertToYUV(PelorixGuid subtype, int32_t to422, int32_t w, int32_t h, const uint8_t* src,
                                     int16_t* Y, int16_t* U, int16_t* V) {
    const int32_t mode = dispatcher_cpu_mode();
    if (same_guid(subtype, kSubtypeYUV420SE)) {
        if (!src || !Y || !U || !V || w < 1 || h < 1) return 0;
        // Y, then U, then V; chroma planes of (w / 2) x (h / 2) samples (n / 4 for even sizes).
        const size_t n = static_cast<size_t>(w) * h;
        // Each chroma side is halved before multiplying, so odd sizes round down. For 5 x 5, n is
        // 25 and c is 2 * 2 = 4: U starts at byte 50, V at byte 58, and 66 bytes are read in
        // total.
        const size_t c = static_cast<size_t>(w / 2) * (h / 2);
        std::memcpy(Y, src, 2 * n);
        std::memcpy(U, src + 2 * n, 2 * c);
        std::memcpy(V, src + 2 * n + 2 * c, 2 * c);
        return 0;
    }
    // The CPU mode plays no part for RGB24; only to422 chooses between the two converters.
    if (same_guid(subtype, kSubtypeRGB24)) {
        if (to422)
            convertRGB24ToYUV422SE(w, h, src, Y, U, V, 3, 0);
        else
            convertRGB24ToYUV420SE_MMX(w, h, src, Y, U, V, 0, 0);  // 0: the packed pitch
        return 0;
    }
    if (same_guid(subtype, kSubtypeRGB32)) {
        if (to422)
            convertRGB32ToYUV422SE(w, h, src, Y, U, V, 0, 3);
        else if (mode != 0)
            convertRGB32ToYUV420SE_MMX(w, h, src, Y, U, V, 0, 0);
        else
            // The plain member writes a pitch of w16; the caller's planes have the working pitch.
            pelorix::input::rgb32_q15_420_working_pitch(w, h, src, Y, U, V, 3);
        return 0;
    }
    // Tested ahead of the switch so that an empty FourCC gets its own result and does not end in
    // the logged error below.
    if (same_guid(subtype, kSubtypeFourccBase)) return 2;

    Converter conv = nullptr;
    // From here on only data1 decides; the rest of the GUID is not compared.
    switch (subtype.data1) {
        case PELORIX_FOURCC('U', 'Y', 'V', 'Y'):
            conv = to422 ? convertUYVYToYUV422SE : (mode == 0 ? convertUYVYToYUV420SE : convertUYVYToYUV420SE_MMX);
            break;
        case PELORIX_FOURCC('Y', 'U', 'Y', '2'):
            conv = to422 ? convertYUY2ToYUV422SE : convertYUY2ToYUV420SE_MMX;
            break;
        case PELORIX_FOURCC('Y', 'V', '1', '2'):
            // With to422 set the mode is ignored. Otherwise mode 4, for example, selects
            // convertYV12ToYUV420SE_SSE2.
            conv = to422 ? yv12_to_422
                         : by_mode({convertYV12ToYUV420SE, convertYV12ToYUV420SE_MMX, convertYV12ToYUV420SE_SSE,
                                    convertYV12ToYUV420SE_SSE2},
                                   mode);
            break;
        case PELORIX_FOURCC('I', 'Y', 'U', 'V'):
            // IYUV shares the 4:2:2 converter of I420 but has its own set of 4:2:0 converters.
            conv = to422 ? convertI420ToYUV422SE
                         : by_mode({convertIYUVToYUV420SE, convertIYUVToYUV420SE_MMX, convertIYUVToYUV420SE_SSE,
                                    convertIYUVToYUV420SE_SSE2},
                                   mode);
            break;
        case PELORIX_FOURCC('I', '4', '2', '0'):
            conv = to422 ? convertI420ToYUV422SE
                         : by_mode({convertI420ToYUV420SE, convertI420ToYUV420SE_MMX, convertI420ToYUV420SE_SSE,
                                    convertI420ToYUV420SE_SSE2},
                                   mode);
            break;
        default: break;
    }
    if (!conv) {
        DbgLog(LOG_ERROR, 0, "qoraConvertToYUV: No YUV Converter for this format");
        return 1;
    }
    conv(w, h, src, Y, U, V, 0, 0);
    return 0;
}

PELORIX_API int32_t qoraConvertToYUV2(uint32_t fourcc, int32_t bit_count, int32_t to422, int32_t w, int32_t h,
                                      const uint8_t* src, int16_t* Y, int16_t* U, int16_t* V) {
    PelorixGuid subtype;
    // A nonzero FourCC wins and bit_count is then not looked at. With FourCC 0, a bit count of 24
    // or 32 selects RGB, and 16 returns 1 without a log entry.
    if (fourcc != 0) {
        subtype = PELORIX_SUBTYPE_FOURCC_INIT(fourcc);
    } else if (bit_count == 24) {
        subtype = kSubtypeRGB24;
    } else if (bit_count == 32) {
        subtype = kSubtypeRGB32;
    } else {
        return 1;
    }
    return qoraConvertToYUV(subtype, to422, w, h, src, Y, U, V);
}

}  // extern "C"
