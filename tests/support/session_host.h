// A host of the public session API only, as an application drives it: qve_EncoderInit
// on its own record, options and callbacks, qve_Encode, qve_EncodeGop until no GOP is
// left, qve_EncoderFinish. Pictures are moving texture with edges and noise; the stream
// is collected in memory. The callbacks find their host through the calling thread, so
// that hosts on several threads never look at each other. Header-only: the tests and
// the benchmarks share it.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "config/encoder_context.h"
#include "records/internals.h"
#include "motion/compensation/frame_compensation.h"
#include "motion/estimation/fast_estimator.h"
#include "pelorix/encoder.h"

namespace pelorix_test {

struct SessionHost {
    int width = 48;
    int height = 32;
    int pictures = 3;
    int N = 3;
    int M = 1;
    EncoderContext ctx{};
    std::vector<uint8_t> stream;
    // Results of the steps (PELORIX_ENCODER_VERSION from a good qve_EncoderInit).
    int32_t init = -1, encode = -1, last_gop = -1, finish = -1;
    int gop_calls = 0;

    static SessionHost*& current() {
        static thread_local SessionHost* host = nullptr;
        return host;
    }

    static int32_t deliver(EncoderContext* c, int32_t n, int16_t** Y, int16_t** U, int16_t** V) {
        SessionHost* h = current();
        if (!h || !c || !c->internals || !Y || !U || !V || n < 1 || n > h->pictures) return 1;
        const qveInternals* in = c->internals;
        const int32_t* g = in->geometry[in->input_geometry_index];
        fill(*Y, g[1], g[0], n, 1);
        fill(*U, g[3], g[2], n, 2);
        fill(*V, g[3], g[2], n, 3);
        return 0;
    }

    static int32_t collect(Bitstream*, void* buffer, int32_t size, int32_t count) {
        SessionHost* h = current();
        if (!h || size <= 0 || count <= 0) return 0;
        const auto* p = static_cast<const uint8_t*>(buffer);
        h->stream.insert(h->stream.end(), p, p + size_t(size) * size_t(count));
        return size * count;
    }

    // Texture that moves two pixels per picture, a vertical edge and noise.
    static void fill(int16_t* plane, int w, int h, int picture, int salt) {
        uint32_t noise = 2463534242u * uint32_t(picture * 7 + salt);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                noise ^= noise << 13;
                noise ^= noise >> 17;
                noise ^= noise << 5;
                const int mx = x + 2 * picture;
                int v = 60 + ((mx * 5 + y * 3) & 63) + ((mx / 8 + y / 8) % 2) * 50 + (mx > w / 2 ? 40 : 0);
                v += int(noise % 9) - 4;
                plane[size_t(y) * w + x] = int16_t(v < 16 ? 16 : v > 235 ? 235 : v);
            }
    }

    // qve_EncoderInit on the record; the options of the clip when it opened.
    int32_t open() {
        // A static archive keeps the motion stages only when something names them.
        static const bool motion = (register_motion_compensation(), register_motion_estimation(), true);
        (void)motion;
        std::memset(&ctx, 0, sizeof ctx);
        ctx.size = int32_t(sizeof ctx);
        init = qve_EncoderInit(&ctx);
        if (init != PELORIX_ENCODER_VERSION) return init;
        ctx.log_flags = 0;
        ctx.cpu_mode = 4;
        ctx.cpu_count = 1;
        ctx.mpeg_version = 2;
        ctx.N = N;
        ctx.M = M;
        ctx.fixed_quant = 4;
        ctx.rc_mode = 1;
        ctx.bit_rate = 4000000;
        ctx.gop_by_gop = 1;
        ctx.first_picture = 1;
        ctx.picture_count = pictures;
        ctx.getVideo = deliver;
        ctx.writeBitstream = collect;
        ImageFormatInfo& f = ctx.input_format;
        f.frame_count = pictures;
        f.width = width;
        f.height = height;
        f.chroma_width = width / 2;
        f.chroma_height = height / 2;
        f.chroma_format = 420;
        f.interlace_mode = 0;
        f.top_field_first = 1;
        f.frame_rate = 25000;
        return init;
    }

    // qve_Encode and the GOP calls: 0 when every GOP was coded.
    int32_t code() {
        current() = this;
        encode = qve_Encode(&ctx);
        last_gop = encode;
        for (int k = 0; encode == 0 && k < pictures + 4; ++k) {
            last_gop = qve_EncodeGop(&ctx);
            if (last_gop != 0) break;
            ++gop_calls;
        }
        current() = nullptr;
        return encode != 0 ? encode : last_gop == 1 ? 0 : last_gop;
    }

    int32_t close() {
        current() = this;
        finish = qve_EncoderFinish(&ctx);
        current() = nullptr;
        return finish;
    }

    // A whole cycle; 0 when every step succeeded.
    int32_t run() {
        stream.clear();
        if (open() != PELORIX_ENCODER_VERSION) return init;
        int32_t r = code();
        int32_t f = close();
        return r != 0 ? r : f;
    }
};

}  // namespace pelorix_test
