// A whole encode through the session API. The first bytes choose the picture size,
// chroma format, interlace mode, profile, GOP structure and a few options; the rest
// seeds the pictures (texture, edges and motion). Two or three tiny pictures are coded
// through qve_EncoderInit, qve_Encode, qve_EncodeGop and qve_EncoderFinish.
// PELORIX_FUZZ_VERBOSE prints the choice and the results of each input,
// PELORIX_FUZZ_GEOMETRY the run's picture geometries (for reading a finding).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/encoder_context.h"
#include "records/internals.h"
#include "fuzz_session.h"
#include "motion/compensation/frame_compensation.h"
#include "motion/estimation/fast_estimator.h"
#include "pelorix/encoder.h"

namespace {

// Set for each input before encoding starts, because the deliver callback has no parameter for
// them. The seed points into the fuzzer's buffer and is valid only during that call.
const uint8_t* g_seed = nullptr;
size_t g_seed_size = 0;
int g_pictures = 0;

// Wraps around a short seed; an input of exactly ten bytes leaves none, and a pattern computed
// from the index replaces it.
uint8_t seed_byte(size_t i) { return g_seed_size ? g_seed[i % g_seed_size] : uint8_t(i * 37); }

void fill(int16_t* plane, int w, int h, int picture, int salt) {
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The texture shifts two samples left per picture, while the seed noise below stays in
            // place, so motion matches are not exact. Samples end up between 16 and 208.
            const int moved = x + 2 * picture;
            int v = ((moved * 7 + y * 3) & 63) + ((moved / 5 + y / 3) & 1) * 90 + seed_byte(size_t(y * w + x + salt)) % 40;
            plane[size_t(y) * w + x] = int16_t(16 + v % 220);
        }
}

int32_t deliver(EncoderContext* ctx, int32_t n, int16_t** Y, int16_t** U, int16_t** V) {
    if (!ctx || !ctx->internals || !Y || !U || !V || !*Y || !*U || !*V) return 1;
    // Bounds the pictures handed out: with three, numbers above 8 are refused with a nonzero
    // result.
    if (n < 0 || n > 2 * g_pictures + 2) return 1;
    const qveInternals* in = ctx->internals;
    const int32_t* g = in->geometry[in->input_geometry_index];
    // The geometry row holds height before width, for luma and then for chroma.
    const int h = g[0], w = g[1], ch = g[2], cw = g[3];
    if (w <= 0 || h <= 0 || cw <= 0 || ch <= 0) return 1;
    fill(*Y, w, h, n, 0);
    fill(*U, cw, ch, n, 11);
    fill(*V, cw, ch, n, 23);
    return 0;
}

// Drops the data but reports the full size times count as written; a zero or negative argument
// gives 0.
int32_t discard(Bitstream*, void*, int32_t size, int32_t count) {
    return size > 0 && count > 0 ? size * count : 0;
}

// Zero fills three of the 30 entries, so it is chosen more often than any other profile.
const int32_t kProfiles[] = {0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                             16, 17, 18, 19, 31, 51, 52, 99, 101, 102, -1, 200};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The static archive keeps the motion stages only when something names them.
    static const bool motion = (register_motion_compensation(), register_motion_estimation(), true);
    (void)motion;
    // Ten bytes hold the choices; whatever follows is the picture seed.
    if (size < 10) return 0;
    EncoderContext* c = fuzz_support::fresh_session();
    if (!c) return 0;
    g_seed = data + 10;
    g_seed_size = size - 10;
    g_pictures = 2 + (data[8] & 1);

    // Gives even sizes from 8 to 82. A byte of 13 gives 8 + 3 * 8 + 2 = 34, which is not a
    // multiple of 8 or 16.
    const int width = 8 + (data[0] % 10) * 8 + (data[0] / 10 % 2) * 2;
    const int height = 8 + (data[1] % 10) * 8 + (data[1] / 10 % 2) * 2;
    const bool c422 = data[2] & 1;
    c->mpeg_version = (data[2] & 2) ? 1 : 2;
    const int interlace = (data[2] >> 2) % 6;
    c->profile = kProfiles[data[3] % (sizeof kProfiles / sizeof kProfiles[0])];
    // N and M come from separate bit pairs and are not matched to each other: a byte of 12 gives N
    // = 1 and M = 3.
    c->N = 1 + data[4] % 4;
    c->M = (data[4] >> 2) % 4;
    // Odd bytes give 0, even ones a value from 1 to 31; 10 gives 1 + 5 = 6.
    c->fixed_quant = data[5] % 2 ? 0 : 1 + (data[5] >> 1) % 31;
    c->field_mode = data[6] % 4;
    c->alternate_scan = int32_t((data[6] >> 2) % 3) - 1;
    c->half_pel = (data[6] >> 4) & 1;
    c->scene_cut_detection = (data[6] >> 5) & 3;
    c->no_motion_vectors = (data[6] >> 7) & 1;
    static const int32_t kRates[] = {0, 300000, 1150000, 4000000, 8000000, 15000000, 50000, 100000000};
    c->bit_rate = kRates[data[7] % 8];
    c->rc_mode = int32_t((data[7] >> 3) % 6) - 1;
    c->gop_by_gop = 1 + ((data[7] >> 6) & 1);
    // Bit 0 is set in both cases. The byte also feeds other options: 0x14 gives flags 0x1401, a
    // repeated sequence header and frame rate 29970.
    c->speed_flags = (data[8] & 2) ? 1u : uint32_t(data[8]) << 8 | 1u;
    c->repeat_sequence_header = (data[8] >> 2) & 1;
    c->pulldown = (data[9] & 3) == 3 ? 1 : 0;
    // Bit 4 of the byte moves to bit 8, so 0x10 gives 0x1FF; if bit 2 is set, the result stays
    // 255.
    c->compatibility_mode = (data[9] & 4) ? 255 : 255 | (uint32_t(data[9]) << 4 & 0x100);
    c->cpu_mode = (data[9] >> 3) % 5;
    c->cpu_count = 1 + ((data[9] >> 6) & 1);
    c->chroma_mode = c422 ? 2 : 0;
    c->window_mode = 0;
    c->first_picture = 1;
    c->picture_count = g_pictures;
    c->getVideo = deliver;
    c->writeBitstream = discard;
    ImageFormatInfo& f = c->input_format;
    f.frame_count = g_pictures;
    f.width = width;
    f.height = height;
    // The chroma size must agree with chroma_format and with chroma_mode above, so all of them
    // derive from c422.
    f.chroma_width = (width + 1) / 2;
    f.chroma_height = c422 ? height : (height + 1) / 2;
    f.chroma_format = c422 ? 422 : 420;
    f.interlace_mode = interlace;
    f.top_field_first = (data[8] >> 3) & 1;
    f.frame_rate = (data[8] & 16) ? 29970 : 25000;

    int32_t r = qve_Encode(c);
    // Kept for the verbose line, since the loop below overwrites r.
    const int32_t encoded = r;
    if (std::getenv("PELORIX_FUZZ_GEOMETRY") && c->internals) {
        const qveInternals* in = c->internals;
        for (int k = 0; k < 6; ++k)
            std::fprintf(stderr, "geometry %d: %d %d %d %d%s%s\n", k, in->geometry[k][0], in->geometry[k][1],
                         in->geometry[k][2], in->geometry[k][3], k == in->input_geometry_index ? " input" : "",
                         k == in->coding_geometry_index ? " coding" : "");
        std::fprintf(stderr, "chroma_mode %d chroma_format %d interlace %d field_mode %d\n", c->chroma_mode,
                     c->sequence->sequence_extension->chroma_format, c->input_format.interlace_mode, c->field_mode);
    }
    int gops = 0;
    // Stops at the first nonzero result. The cap, ten calls for three pictures, ends the run even
    // if the encoder keeps returning 0.
    for (; r == 0 && gops < 2 * g_pictures + 4; ++gops) r = qve_EncodeGop(c);
    // Runs after failed encodes too, so the finishing path is also exercised from those states.
    const int32_t finished = qve_EncoderFinish(c);
    static const bool verbose = std::getenv("PELORIX_FUZZ_VERBOSE") != nullptr;
    if (verbose)
        std::fprintf(stderr, "%dx%d %s profile %d: qve_Encode %d, %d GOP calls (last %d), finish %d\n", width,
                     height, c422 ? "4:2:2" : "4:2:0", c->profile, encoded, gops, r, finished);
    return 0;
}
