// The parameter records that the buffer family and the push encoder take from a host:
// the buffer family's options record and sequence records, the bitmap header words and
// FourCC of qveBuf_SetParams; the push encoder's options and media type with its format
// block. The input is read as 32-bit words. A small frame that the set-up accepts is
// written and coded (one GOP, then the end of the input), so that the records reach the
// encoder; a pushed run is started and ended without pictures.
// PELORIX_FUZZ_VERBOSE prints the results of each input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "motion/compensation/frame_compensation.h"
#include "motion/estimation/fast_estimator.h"
#include "pelorix/push_encoder.h"
#include "pelorix/qvebuf.h"

namespace {

struct Words {
    const uint8_t* data;
    size_t size, at = 0;
    int32_t next() {
        uint32_t w = 0;
        for (int i = 0; i < 4; ++i, ++at) w |= uint32_t(at < size ? data[at] : 0) << (8 * i);
        return int32_t(w);
    }
    uint8_t byte() { return at < size ? data[at++] : 0; }
};

// A word as a host might set it: mostly small, sometimes the raw value or an edge.
int32_t shaped(Words& in, int32_t small_range) {
    const int32_t w = in.next();
    switch (uint32_t(w) >> 29) {
        case 0: return INT32_MIN + (w & 1);
        case 1: return (w & 1) ? INT32_MAX : -1;
        case 2: return w;  // raw
        default: return small_range > 0 ? int32_t((uint32_t(w) & 0x1FFFFFFFu) % uint32_t(small_range)) : w;
    }
}

const uint32_t kFourccs[] = {PELORIX_FOURCC('I', '4', '2', '0'), PELORIX_FOURCC('I', 'Y', 'U', 'V'),
                             PELORIX_FOURCC('Y', 'V', '1', '2'), PELORIX_FOURCC('Y', 'U', 'Y', '2'),
                             PELORIX_FOURCC('U', 'Y', 'V', 'Y'), PELORIX_FOURCC('I', 'Y', 'U', '2'),
                             0, 0x12345678u};

int32_t buffer_family(Words& in) {
    BufferEncoderParams* p = nullptr;
    BufferSequenceParams* sp = nullptr;
    if (qveBuf_Init(&p, &sp) != 0 || !p || !sp) return -1;
    // Options: a few words left as the family filled them, the others the host's.
    const uint32_t keep = uint32_t(in.next());
    int32_t* options = reinterpret_cast<int32_t*>(p);
    for (int i = 0; i < 16; ++i)
        if (!(keep >> i & 1)) options[i] = shaped(in, i == 1 ? 32 : i == 2 ? 5 : i >= 7 && i <= 8 ? 80 : 4);
    if (keep >> 16 & 1) {
        for (int i = 0; i < 12; ++i)
            if (in.byte() & 1) sp->sequence_header->words[i] = shaped(in, 64);
        for (int i = 0; i < 12; ++i)
            if (in.byte() & 1) sp->sequence_extension->words[i] = shaped(in, 16);
        for (int i = 0; i < 7; ++i)
            if (in.byte() & 1) sp->sequence_display_extension->words[i] = shaped(in, 16);
        for (int i = 0; i < 12; ++i)
            if (in.byte() & 1) sp->picture_coding_extension->words[i] = shaped(in, 4);
        if (in.byte() & 1) sp->picture_header->vbv_delay = double(shaped(in, 70000));
        if (in.byte() & 1) sp->gops_left = shaped(in, 8);
    }
    const int32_t width = shaped(in, 72), height = shaped(in, 72);
    const uint32_t fourcc = kFourccs[in.byte() % 8];
    static const int32_t kBits[] = {12, 16, 24, 32};
    const uint8_t bit_choice = in.byte(), flags = in.byte();
    const int32_t bits = bit_choice < 4 ? kBits[bit_choice] : shaped(in, 33);
    const int32_t compression = flags & 1 ? shaped(in, 4) : 0;
    const double frame_bytes = double(width) * double(height) * double(bits) / 8.0;
    const int32_t image = flags & 2 ? shaped(in, 16000)
                                    : frame_bytes > 0 && frame_bytes < 2147483647.0 ? int32_t(frame_bytes) : 0;
    const int frames = 1 + (flags >> 2) % 3;
    const size_t out_size = size_t(1) << (10 + in.byte() % 8);
    const uint8_t salt = in.byte();
    int32_t r = qveBuf_SetParams(40, width, height, 1 | (bits << 16), compression, image, 0, 0, 0, 0, fourcc);
    static const bool verbose = std::getenv("PELORIX_FUZZ_VERBOSE") != nullptr;
    if (verbose) std::fprintf(stderr, "qveBuf_SetParams %dx%d %d bits, image %d: %d\n", width, height, bits, image, r);
    if (r == 0 && image > 0 && image <= 64 * 1024) {
        std::vector<uint8_t> frame(static_cast<size_t>(image));
        for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i * 7 + (i / 13) * 31 + salt);
        int32_t more = 0;
        // A ring's worth of frames (or fewer: the input may end early), then the end.
        const int count = frames == 1 ? 30 : frames;
        for (int k = 0; k < count && qveBuf_WriteFrame(frame.data(), &more) == 0 && more; ++k)
            frame[size_t(k) % frame.size()] ^= 0x55;
        std::vector<uint8_t> out(out_size);
        int32_t size = int32_t(out.size());
        r = qveBuf_EncodeGop(out.data(), &size);
        qveBuf_WriteFrame(nullptr, &more);
        for (int g = 0; g < 3 && r == 0; ++g) {
            size = int32_t(out.size());
            r = qveBuf_EncodeGop(out.data(), &size);
        }
        if (verbose) std::fprintf(stderr, "qveBuf_EncodeGop: %d (%d bytes)\n", r, size);
    }
    qveBuf_Exit();
    return r;
}

int32_t push_encoder(Words& in) {
    if (PushEncoder_Create() != 0) return -1;
    PushEncoder_SetOptions(shaped(in, 3), shaped(in, 4), shaped(in, 9000000), shaped(in, 16), shaped(in, 4),
                           shaped(in, 4096), shaped(in, 4), shaped(in, 60000), shaped(in, 4), shaped(in, 80),
                           shaped(in, 80), shaped(in, 2), shaped(in, 2));
    MediaType mt;
    mt.majortype = (in.byte() & 7) ? PelorixGuid PELORIX_MEDIATYPE_VIDEO_INIT : PelorixGuid PELORIX_MEDIATYPE_AUDIO_INIT;
    mt.subtype = PelorixGuid PELORIX_SUBTYPE_FOURCC_INIT(kFourccs[in.byte() % 8]);
    if (in.byte() % 4 == 0) mt.subtype = PelorixGuid PELORIX_SUBTYPE_RGB24_INIT;
    mt.sample_size = uint32_t(shaped(in, 100000));
    if (in.byte() & 3) mt.formattype = PelorixGuid PELORIX_FORMAT_VIDEOINFO_INIT;
    // The format block: the rest of the input, as long as it says it is.
    std::vector<uint8_t> block(in.at < in.size ? in.data + in.at : in.data, in.data + in.size);
    in.at = in.size;
    mt.format = block.empty() ? nullptr : block.data();
    mt.format_size = uint32_t(block.size());
    int32_t r = PushEncoder_CheckMediaType(&mt);
    static const bool verbose = std::getenv("PELORIX_FUZZ_VERBOSE") != nullptr;
    if (verbose) std::fprintf(stderr, "PushEncoder_CheckMediaType (%u bytes): %d\n", mt.format_size, r);
    mt.format = nullptr;  // the block is this function's
    mt.format_size = 0;
    if (r == 0 && PushEncoder_StartEncoder() == 0) {
        PushEncoder_Encode(nullptr, 0);
        r = PushEncoder_ExitEncoder();
        MediaSample* out = nullptr;
        if (PushEncoder_GetOutputBuffer(&out, PELORIX_GETBUFFER_NOWAIT) == 0 && out) MediaSample_Release(out);
    }
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The static archive keeps the motion stages only when something names them.
    static const bool motion = (register_motion_compensation(), register_motion_estimation(), true);
    (void)motion;
    if (size < 4) return 0;
    fuzz_support::isolate_settings();
    Words in{data + 1, size - 1};
    const int32_t r = (data[0] & 1) ? push_encoder(in) : buffer_family(in);
    static const bool verbose = std::getenv("PELORIX_FUZZ_VERBOSE") != nullptr;
    if (verbose) std::fprintf(stderr, "%s: %d\n", (data[0] & 1) ? "push encoder" : "buffer family", r);
    return 0;
}
