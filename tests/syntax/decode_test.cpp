// Whole streams written with the library's syntax writers, decoded by independent decoders
// (ffmpeg in strict mode, mpeg2dec) and compared with the pictures the stream describes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "encoder/extensions.h"
#include "encoder/headers.h"
#include "encoder/mb_syntax.h"
#include "encoder/user_data.h"
#include "encoder/vlc.h"
#include "stream_builder.h"
#include "support/decoders.h"
#include "support/stream_checker.h"
#include "syntax_test_util.h"

namespace syntax_test {

// In raster order, row by row, like the matrices of a StreamPlan, so dequantise can index either
// with the position of the coefficient. It stands in when a plan loads no intra matrix.
const uint16_t kDefaultIntraMatrix[64] = {
    8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37, 19, 22, 26, 27, 29, 34,
    34, 38, 22, 22, 26, 27, 29, 34, 37, 40, 22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32,
    35, 40, 48, 58, 26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83};

namespace {

// Maps a scan position to a raster index: position 1 is index 8, one row down. The plans place
// their levels with this table and the writer sends them with it, so both must use the same one
// for a picture.
const uint32_t kAlternate[64] = {0,  8,  16, 24, 1,  9,  2,  10, 17, 25, 32, 40, 48, 56, 57, 49,
                                 41, 33, 26, 18, 3,  11, 4,  12, 19, 27, 34, 42, 50, 58, 35, 43,
                                 51, 59, 20, 28, 5,  13, 6,  14, 21, 29, 36, 44, 52, 60, 37, 45,
                                 53, 61, 22, 30, 7,  15, 23, 31, 38, 46, 54, 62, 39, 47, 55, 63};

// One colour plane in rows without padding. at() does not check its bounds, so plans must keep
// vectors inside the picture, including the extra sample that a half position reads.
struct Plane {
    int w = 0, h = 0;
    std::vector<int> s;
    int at(int x, int y) const { return s[size_t(y) * size_t(w) + size_t(x)]; }
    int &at(int x, int y) { return s[size_t(y) * size_t(w) + size_t(x)]; }
};
// One reconstructed frame as Y, Cb and Cr. The bad planes have the same sizes and hold 1 where
// decoders may rightly differ; the marks travel through prediction into later pictures.
struct Frame3 {
    Plane p[3];
    Plane bad[3];  // unreliable samples
};

int clip255(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }
int trunc_div(int a, int b) { return a / b; }  // C++ truncates toward zero

// Ideal inverse DCT, rounded.
void idct(const int F[64], int out[64]) {
    static double c[8][8];
    // The cosine table is filled at the first call and kept. Each entry includes the scale factor,
    // so the sums below need no further division.
    static bool init = false;
    if (!init) {
        for (int x = 0; x < 8; ++x)
            for (int u = 0; u < 8; ++u)
                c[x][u] = (u == 0 ? std::sqrt(0.5) : 1.0) * std::cos((2 * x + 1) * u * M_PI / 16) / 2;
        init = true;
    }
    // Direct sum over all 64 coefficients per sample, slow but without intermediate rounding. A
    // lone DC of 800 gives 800 / 8 = 100. Adding 0.5 before floor rounds halves upward, for
    // negative sums too.
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            double s = 0;
            for (int v = 0; v < 8; ++v)
                for (int u = 0; u < 8; ++u) s += c[x][u] * c[y][v] * F[v * 8 + u];
            out[y * 8 + x] = int(std::floor(s + 0.5));
        }
}

// Turns written levels into coefficients by the decoder's rules. The order matters: scale, make
// odd (MPEG-1), limit the range, and last correct the parity of the sum (MPEG-2).
void dequantise(const StreamPlan &sp, const PicturePlan &pp, const int16_t *QF, bool intra, int qcode, int F[64]) {
    // A null table stands for the default non-intra matrix, which is flat with the value 16.
    const uint16_t *W = intra ? (sp.load_intra ? sp.intra_matrix : kDefaultIntraMatrix)
                              : (sp.load_nonintra ? sp.nonintra_matrix : nullptr);
    int sum = 0;
    for (int i = 0; i < 64; ++i) {
        int w = W ? W[i] : 16;
        int q = QF[i];
        int f;
        if (intra && i == 0) {
            // The intra DC level ignores quantiser and matrix. Its step depends on the precision
            // alone: 8, 4, 2 or 1 for 8 to 11 bits, so the level 100 at 8 bits and 200 at 9 bits
            // both give 800.
            f = sp.mpeg2 ? q * (8 >> pp.intra_dc_precision) : q * 8;
        } else if (sp.mpeg2) {
            // The linear scale, twice the code. Plans therefore have to leave q_scale_type at 0
            // for the reconstruction to agree with the decoders.
            int qs = 2 * qcode;
            // Non-intra levels are moved half a step away from zero. With level 1, weight 16 and
            // code 6: 3 * 16 * 12 / 32 = 18, where an intra level would give 2 * 16 * 12 / 32 =
            // 12.
            int k = intra ? 0 : (q > 0 ? 1 : (q < 0 ? -1 : 0));
            f = trunc_div((2 * q + k) * w * qs, 32);
        } else {
            int k = intra ? 0 : (q > 0 ? 1 : (q < 0 ? -1 : 0));
            // The same sizes as in MPEG-2, with the code itself as the scale: level 1, code 6 and
            // weight 16 give 3 * 6 * 16 / 16 = 18. The next line pulls this even value toward
            // zero, to 17.
            f = trunc_div((2 * q + k) * qcode * w, 16);
            if (f != 0 && (f & 1) == 0) f -= f > 0 ? 1 : -1;  // oddification
        }
        // Limited before it enters the sum, since the parity below has to be that of the limited
        // values.
        if (f > 2047) f = 2047;
        if (f < -2048) f = -2048;
        F[i] = f;
        sum += f;
    }
    // Mismatch control: an even sum flips the lowest bit of the last coefficient. A block with
    // just a DC of 800 gets F[63] = 1. The range still holds afterwards, as 2047 goes down to 2046
    // and -2048 goes up to -2047.
    if (sp.mpeg2 && (sum & 1) == 0) F[63] += (F[63] & 1) ? -1 : 1;
}

// Prediction of a block-sized area of one plane from a reference with a half-sample vector.
int predict(const Plane &ref, int x, int y, int vx, int vy) {
    // The shift rounds down and the low bit is what remains, which also works for negative
    // vectors: -3 gives -2 whole samples and one half, that is -1.5.
    int ix = x + (vx >> 1), iy = y + (vy >> 1);
    int hx = vx & 1, hy = vy & 1;
    int a = ref.at(ix, iy);
    // Neighbours are read just in the directions that need them, so a whole-sample vector may
    // touch the last row or column. The averages below round halves up.
    if (!hx && !hy) return a;
    if (hx && !hy) return (a + ref.at(ix + 1, iy) + 1) >> 1;
    if (!hx && hy) return (a + ref.at(ix, iy + 1) + 1) >> 1;
    return (a + ref.at(ix + 1, iy) + ref.at(ix, iy + 1) + ref.at(ix + 1, iy + 1) + 2) >> 2;
}

// Writes the bitstream and computes the expected pictures side by side from one plan. The write
// functions keep the quantiser and the predictors as a decoder would, and each reconstruction
// becomes the reference of later pictures. Calls must follow coding order, after write_headers().
struct Builder {
    // Held by reference, so the plan must outlive the builder.
    const StreamPlan &sp;
    int mbw, mbh, cw, ch;
    int blocks;
    CaptureWriter w;
    // In coding order, with one entry for a frame picture or for a field pair. Appending can move
    // the entries, so a pointer into it is good only until the next append.
    std::vector<Frame3> recon;  // per coded picture
    Builder(const StreamPlan &p) : sp(p) {
        // The planes get the exact picture size, while macroblocks are stored whole. Width and
        // height must therefore be multiples of 16, and for field pictures the number of
        // macroblock rows must be even.
        mbw = (p.width + 15) / 16;
        mbh = (p.height + 15) / 16;
        cw = p.width / 2;
        ch = p.chroma_format == 2 ? p.height : p.height / 2;
        // Four luma blocks, then one or two blocks for each chroma component.
        blocks = p.chroma_format == 2 ? 8 : 6;
    }

    Frame3 blank() const {
        Frame3 f;
        f.p[0] = {sp.width, sp.height, std::vector<int>(size_t(sp.width) * sp.height, 0)};
        for (int c = 1; c < 3; ++c) f.p[c] = {cw, ch, std::vector<int>(size_t(cw) * ch, 0)};
        // Copied while the samples are still zero, which marks the whole frame as reliable.
        for (int c = 0; c < 3; ++c) f.bad[c] = f.p[c];
        return f;
    }

    // Plane, x and y of sample (r, c) of block b of the macroblock at (mx, my).
    void place(int b, int r, int c, int mx, int my, int dct_type, int &plane, int &x, int &y) const {
        if (b < 4) {
            plane = 0;
            x = mx * 16 + (b & 1) * 8 + c;
            // Field DCT takes every second line: blocks 0 and 1 hold the even lines, 2 and 3 the
            // odd ones. For block 2 and r = 3 the line is 2 * 3 + 1 = 7, with frame DCT 8 + 3 =
            // 11.
            y = dct_type ? my * 16 + 2 * r + (b >> 1) : my * 16 + (b >> 1) * 8 + r;
        } else {
            // Even block numbers are Cb and odd ones Cr, so in 4:2:2 blocks 6 and 7 continue
            // blocks 4 and 5.
            plane = (b & 1) ? 2 : 1;
            x = mx * 8 + c;
            int chroma_rows = sp.chroma_format == 2 ? 16 : 8;
            int half = (b >= 6) ? 8 : 0;
            // Chroma lines interleave just in 4:2:2, where a macroblock has 16 of them. In 4:2:0
            // the single block per component keeps its frame lines whatever dct_type says.
            y = my * chroma_rows + (sp.chroma_format == 2 && dct_type ? 2 * r + (b >= 6 ? 1 : 0) : half + r);
        }
    }

    // Writes what stands before the first picture. The display extension and the user data come
    // after the sequence extension and before the GOP header, which is where the syntax allows
    // them.
    void write_headers() {
        SequenceHeaderParams sh{};
        sh.horizontal_size = sp.width;
        sh.vertical_size = sp.height;
        sh.aspect_ratio_information = sp.mpeg2 ? 2 : 1;
        sh.frame_rate_code = sp.frame_rate_code;
        sh.bit_rate = sp.bit_rate;
        sh.vbv_buffer_size = sp.vbv_buffer_size;
        sh.load_intra_quantiser_matrix = sp.load_intra;
        sh.load_non_intra_quantiser_matrix = sp.load_nonintra;
        HeaderOptions opt;
        opt.mpeg2 = sp.mpeg2;
        opt.rc_mode = 1;
        // Passed even when they are not loaded; the two load flags above decide whether the header
        // carries them.
        opt.intra_matrix = sp.intra_matrix;
        opt.nonintra_matrix = sp.nonintra_matrix;
        write_sequence_header(&w.bs, sh, opt);
        if (sp.mpeg2) {
            SequenceExtensionParams se{};
            se.profile_and_level_indication = sp.profile_and_level;
            se.progressive_sequence = sp.progressive_sequence;
            se.chroma_format = sp.chroma_format;
            write_sequence_extension(&w.bs, sh, se, 0, opt);
            if (sp.sequence_display) {
                SequenceDisplayExtensionParams d{5, 1, 1, 1, 1, sp.width, sp.height};
                write_sequence_display_extension(&w.bs, d);
            }
            if (!sp.user_data.empty()) write_user_data(&w.bs, sp.user_data.data(), sp.user_data.size());
        }
        GopHeaderParams gop{};
        gop.closed_gop = 1;
        write_gop_header(&w.bs, gop, &sh, opt);
    }

    void picture(const PicturePlan &pp, const Frame3 *fwd_ref, const Frame3 *bwd_ref) {
        PictureHeaderParams ph{};
        ph.picture_coding_type = pp.type;
        // These two matter for MPEG-1, where the picture header holds a single code per direction.
        // MPEG-2 takes its four codes from the coding extension below.
        ph.forward_f_code = pp.f_code[0][0];
        ph.backward_f_code = pp.f_code[1][0];
        HeaderOptions opt;
        opt.mpeg2 = sp.mpeg2;
        opt.rc_mode = 1;
        write_picture_header(&w.bs, ph, pp.temporal_reference, opt);
        PictureCodingExtensionParams pce{};
        if (sp.mpeg2) {
            pce.f_code_forward_horizontal = pp.f_code[0][0];
            pce.f_code_forward_vertical = pp.f_code[0][1];
            pce.f_code_backward_horizontal = pp.f_code[1][0];
            pce.f_code_backward_vertical = pp.f_code[1][1];
            pce.intra_dc_precision = pp.intra_dc_precision;
            pce.picture_structure = 3;
            pce.frame_pred_frame_dct = pp.frame_pred_frame_dct;
            pce.q_scale_type = pp.q_scale_type;
            pce.intra_vlc_format = pp.intra_vlc_format;
            pce.alternate_scan = pp.alternate_scan;
            // Follows the sequence flag, so the frame pictures of an interlaced plan are
            // interlaced frames as well. top_field_first stays 0, and the dual prime arithmetic in
            // reconstruct relies on that.
            pce.progressive_frame = sp.progressive_sequence ? 1 : 0;
            pce.concealment_motion_vectors = pp.concealment;
            PictureCodingOptions po;
            po.chroma_format = sp.chroma_format;
            write_picture_coding_extension(&w.bs, ph, pce, po);
            if (sp.picture_extensions) {
                write_copyright_extension(&w.bs, CopyrightExtensionParams{1, 3, 0, 12345, 678, 9});
                PictureDisplayExtensionParams d{0, 16, -8};
                // The number of offsets is not free: the decoder derives it from the same flags,
                // so it is computed from them and not chosen by the plan.
                write_picture_display_extension(&w.bs, d, frame_centre_offset_count(sp.progressive_sequence, 3, 0, 0));
            }
            if (!sp.user_data.empty()) write_user_data(&w.bs, sp.user_data.data(), sp.user_data.size());
        }
        MacroblockPictureSyntax pic;
        pic.mpeg2 = sp.mpeg2;
        pic.picture_coding_type = pp.type;
        pic.picture_structure = 3;
        // MPEG-1 knows neither field prediction nor field DCT. The value 1 stops the macroblock
        // header from sending bits that choose between them.
        pic.frame_pred_frame_dct = sp.mpeg2 ? pp.frame_pred_frame_dct : 1;
        pic.chroma_format = sp.chroma_format;
        // Derived from the headers and not taken straight from the plan, since a plan may ask for
        // concealment vectors in a picture that does not send them.
        pic.concealment_motion_vectors = concealment_vectors_in_use(ph, pce, sp.mpeg2);
        // MPEG-1 uses one code for both components, so the horizontal one is copied to the
        // vertical place.
        for (int d = 0; d < 2; ++d)
            for (int c = 0; c < 2; ++c) pic.f_code[d][c] = sp.mpeg2 ? pp.f_code[d][c] : pp.f_code[d][0];
        const uint32_t *scan = sp.mpeg2 && pp.alternate_scan ? kAlternate : vlc_zigzag_order;

        Frame3 out = blank();
        for (int my = 0; my < mbh; ++my) {
            write_slice_start(&w.bs, my, sp.height, sp.mpeg2);
            // The quantiser restarts with each slice and then stays until a macroblock sends
            // another. It has to match what the decoder holds, because the reconstruction scales
            // with it.
            int qcode = pp.slice_quant_code;
            send_slice_header_rest(&w.bs, qcode, nullptr, sp.mpeg2);
            int32_t previous = my * mbw - 1;
            int16_t pmv[8] = {};
            int16_t dc_pred[3];
            auto reset_dc = [&] {
                // The middle of the DC range at this precision: 128 for 8 bits, 1024 for 11 bits.
                int v = sp.mpeg2 ? (128 << pp.intra_dc_precision) : 128;
                dc_pred[0] = dc_pred[1] = dc_pred[2] = int16_t(v);
            };
            reset_dc();
            MacroblockSliceState state{&previous, pmv, nullptr};
            // What the last macroblock was predicted with, needed for skips in B pictures. At the
            // start of a slice nothing useful is in it, so a plan must not begin a B slice with a
            // skip.
            MbKind last_kind = MbKind::Intra;
            int16_t last_fwd[2] = {0, 0}, last_bwd[2] = {0, 0};
            for (int mx = 0; mx < mbw; ++mx) {
                int addr = my * mbw + mx;
                const MbPlan &mb = pp.mbs[size_t(addr)];
                MbKind kind = mb.kind;
                // Vectors are stored vertical first: index 0 is the row component and index 1 the
                // column component. Mixing them up still gives a valid stream, with a different
                // picture.
                int16_t fv[2] = {mb.forward[0], mb.forward[1]};
                int16_t bv[2] = {mb.backward[0], mb.backward[1]};
                bool skipped = kind == MbKind::Skip;
                // Nothing is written for a skip. The previous address stays where it was, and the
                // next written macroblock sends the gap as a larger increment.
                if (skipped) {
                    // P: zero-vector prediction; B: the previous macroblock's prediction.
                    if (pp.type == 2) {
                        // Rebuilt like a macroblock without motion. The vector predictors go to
                        // zero in a P picture; in the B branch they stay as they are, as the
                        // decoder also keeps them.
                        kind = MbKind::NoMc;
                        pmv[0] = pmv[1] = pmv[2] = pmv[3] = 0;
                    } else {
                        kind = last_kind;
                        fv[0] = last_fwd[0];
                        fv[1] = last_fwd[1];
                        bv[0] = last_bwd[0];
                        bv[1] = last_bwd[1];
                    }
                    reset_dc();
                } else {
                    MacroblockSyntax s;
                    s.address = addr;
                    s.intra = kind == MbKind::Intra;
                    s.forward = kind == MbKind::Forward || kind == MbKind::Interpolated;
                    s.backward = kind == MbKind::Backward || kind == MbKind::Interpolated;
                    bool any = false;
                    for (int b = 0; b < blocks; ++b) {
                        s.coded_flags[b] = mb.coded[b];
                        any = any || mb.coded[b];
                    }
                    // Intra macroblocks carry their whole set of blocks, so the coded flag, which
                    // announces a block pattern, is left to the predicted ones.
                    s.coded = !s.intra && any;
                    // A quantiser travels only with intra or coded macroblocks.
                    s.quant = mb.quant_code != 0 && (s.intra || s.coded);
                    // Follows the quantiser that is really sent. A code planned for a Forward
                    // macroblock without coded blocks stays out of the stream, so qcode must keep
                    // its old value.
                    if (s.quant) qcode = mb.quant_code;
                    s.quantiser_scale_code = qcode;
                    s.motion_type = 2;
                    s.dct_type = mb.dct_type;
                    // An intra macroblock takes part when the picture has concealment vectors: its
                    // vector is sent for use after losses and does not change the decoded samples.
                    if (kind == MbKind::Forward || kind == MbKind::Interpolated || (s.intra && pic.concealment_motion_vectors)) {
                        s.vectors[0][0] = fv[0];
                        s.vectors[0][1] = fv[1];
                    }
                    // The vector list is filled from the front, so a lone backward vector goes
                    // into entry 0, and motion_type tells the writer which direction it has.
                    if (kind == MbKind::Backward) {
                        s.vectors[0][0] = bv[0];
                        s.vectors[0][1] = bv[1];
                        s.motion_type = 4;
                    }
                    if (kind == MbKind::Interpolated) {
                        s.vectors[1][0] = bv[0];
                        s.vectors[1][1] = bv[1];
                    }
                    if (mb.field_motion && kind != MbKind::NoMc && kind != MbKind::Intra) {
                        // odd codes: 1 interpolated, 3 backward, 5 forward; two vectors each
                        s.motion_type = kind == MbKind::Interpolated ? 1 : (kind == MbKind::Backward ? 3 : (pp.type == 2 ? 1 : 5));
                        const int16_t *list[4];
                        // The list keeps the order of the bitstream, forward before backward and
                        // the top field's vector first. Interpolated gives four entries; Backward
                        // gives two, which move up to entries 0 and 1.
                        int n = 0;
                        if (kind != MbKind::Backward) {
                            list[n++] = mb.forward;
                            list[n++] = mb.forward2;
                        }
                        if (kind != MbKind::Forward) {
                            list[n++] = mb.backward;
                            list[n++] = mb.backward2;
                        }
                        for (int k = 0; k < n; ++k) {
                            s.vectors[k][0] = list[k][0];
                            s.vectors[k][1] = list[k][1];
                        }
                        for (int d = 0; d < 2; ++d)
                            for (int f = 0; f < 2; ++f) s.field_selects[d][f] = int16_t(mb.select[d][f]);
                    }
                    if (mb.dual) {
                        s.dual = 1;
                        s.motion_type = 7;
                        // The small correction vector travels in the picture syntax and not in the
                        // macroblock, so it must be set before each dual prime header. The old
                        // value remains for other macroblocks, which do not use it.
                        pic.dual_prime_dmv[0] = mb.dmv[0];
                        pic.dual_prime_dmv[1] = mb.dmv[1];
                    }
                    // Such a macroblock has no P type of its own: it would have neither vector nor
                    // pattern. The plan has to call it a skip instead.
                    if (kind == MbKind::NoMc && pp.type == 2 && !any) {
                        ADD_FAILURE() << "a no-MC macroblock without coded blocks is a skip";
                    }
                    // Must come before the blocks, as in the stream. The previous address and the
                    // vector predictors are handed over in state, which lasts for the whole slice.
                    write_macroblock_header(&w.bs, s, pic, state);
                    int16_t *ptr[8];
                    int16_t copy[8][64];
                    // The block writers take pointers to changeable levels, while the plan is
                    // const and is read again by reconstruct. Working on a copy keeps the two
                    // apart.
                    std::memcpy(copy, mb.levels, sizeof copy);
                    for (int b = 0; b < 8; ++b) ptr[b] = copy[b];
                    CoefficientCoding cc{sp.mpeg2, pp.intra_vlc_format, blocks, dc_pred};
                    if (s.intra) {
                        send_intra_blocks_with(cc, &w.bs, ptr, scan);
                    } else {
                        int32_t coded[8];
                        for (int b = 0; b < 8; ++b) coded[b] = mb.coded[b];
                        send_nonintra_blocks_with(cc, &w.bs, ptr, scan, coded);
                        // A non-intra macroblock interrupts the DC prediction, so the next intra
                        // one starts again from the middle value, as it does after a skip.
                        reset_dc();
                    }
                    // The vector predictors return to zero after an intra macroblock without a
                    // vector and, further down, after a P macroblock without motion. A decoder
                    // does the same, so leaving this out would shift the vectors that follow.
                    if (s.intra && !pic.concealment_motion_vectors) {
                        // concealment vectors predict like any other vector
                        std::memset(pmv, 0, sizeof pmv);
                    } else if (s.intra) {
                    } else if (pp.type == 2 && kind == MbKind::NoMc) {
                        std::memset(pmv, 0, sizeof pmv);
                    }
                }
                // Stores the resolved kind, not Skip. In a B picture with Forward, Skip, Skip, the
                // second skip thus still finds Forward and its vector here.
                last_kind = kind;
                last_fwd[0] = fv[0];
                last_fwd[1] = fv[1];
                last_bwd[0] = bv[0];
                last_bwd[1] = bv[1];
                // Done while qcode and the vectors still belong to this macroblock. For a skip,
                // kind and vectors are already those of the prediction it repeats.
                reconstruct(out, mb, kind, skipped, fv, bv, mx, my, qcode, pp, fwd_ref, bwd_ref);
            }
        }
        recon.push_back(std::move(out));
    }


    // One field picture of a frame being built in `out` (I or P; no skips in I). The
    // references of a P field: the anchor frame's two fields, except that the second field
    // of a frame takes the opposite-parity field from the frame's own first field.
    void field_picture(const PicturePlan &pp, Frame3 &out, const Frame3 *anchor, bool second) {
        // Offset of this field's lines within the frame: 0 for the top field, 1 for the bottom
        // field.
        int parity = pp.structure == 2 ? 1 : 0;
        PictureHeaderParams ph{};
        ph.picture_coding_type = pp.type;
        HeaderOptions opt;
        opt.mpeg2 = 1;
        opt.rc_mode = 1;
        write_picture_header(&w.bs, ph, pp.temporal_reference, opt);
        PictureCodingExtensionParams pce{};
        pce.f_code_forward_horizontal = pp.f_code[0][0];
        pce.f_code_forward_vertical = pp.f_code[0][1];
        pce.picture_structure = pp.structure;
        pce.intra_vlc_format = pp.intra_vlc_format;
        pce.top_field_first = 1;  // the writer clears it for field pictures
        PictureCodingOptions po;
        po.chroma_format = sp.chroma_format;
        write_picture_coding_extension(&w.bs, ph, pce, po);
        MacroblockPictureSyntax pic;
        pic.picture_coding_type = pp.type;
        pic.picture_structure = pp.structure;
        pic.frame_pred_frame_dct = 0;
        pic.chroma_format = sp.chroma_format;
        pic.f_code[0][0] = pp.f_code[0][0];
        pic.f_code[0][1] = pp.f_code[0][1];
        // A field has half the lines: with 96 frame lines, 6 macroblock rows become 3.
        int rows = mbh / 2;
        // Reference field of a select value: frame and parity.
        auto ref_field = [&](int sel) -> std::pair<const Frame3 *, int> {
            // The first field of this frame is complete in out by now, so the opposite parity
            // comes from there and the own parity from the anchor. In the first frame the anchor
            // is null, and a P field may then select nothing but the opposite parity.
            if (second && sel != parity) return {&out, sel};
            return {anchor, sel};
        };
        for (int my = 0; my < rows; ++my) {
            write_slice_start(&w.bs, my, sp.height, 1);
            int qcode = pp.slice_quant_code;
            send_slice_header_rest(&w.bs, qcode, nullptr, 1);
            int32_t previous = my * mbw - 1;
            int16_t pmv[8] = {};
            int16_t dc_pred[3] = {128, 128, 128};
            MacroblockSliceState state{&previous, pmv, nullptr};
            for (int mx = 0; mx < mbw; ++mx) {
                const MbPlan &mb = pp.mbs[size_t(my * mbw + mx)];
                MbKind kind = mb.kind;
                bool skipped = kind == MbKind::Skip;
                if (skipped) {
                    // A skip in a P field takes the same place in the reference field of its own
                    // parity, with a zero vector. Both kinds of predictor restart, as after any
                    // skip in a P picture.
                    kind = MbKind::NoMc;
                    std::memset(pmv, 0, sizeof pmv);
                    dc_pred[0] = dc_pred[1] = dc_pred[2] = 128;
                } else {
                    MacroblockSyntax s;
                    s.address = my * mbw + mx;
                    s.intra = kind == MbKind::Intra;
                    s.forward = kind == MbKind::Forward;
                    bool any = false;
                    for (int b = 0; b < blocks; ++b) {
                        s.coded_flags[b] = mb.coded[b];
                        any = any || mb.coded[b];
                    }
                    s.coded = !s.intra && any;
                    s.quantiser_scale_code = qcode;
                    s.motion_type = mb.field_motion ? 1 : 2;  // 16x8 or field-based
                    // Both vectors and selects are filled in regardless of the mode; motion_type
                    // tells the writer how many of them the stream gets.
                    s.vectors[0][0] = mb.forward[0];
                    s.vectors[0][1] = mb.forward[1];
                    s.vectors[1][0] = mb.forward2[0];
                    s.vectors[1][1] = mb.forward2[1];
                    s.field_selects[0][0] = int16_t(mb.select[0][0]);
                    s.field_selects[0][1] = int16_t(mb.select[0][1]);
                    if (mb.dual) {
                        s.dual = 1;
                        s.motion_type = 7;
                        pic.dual_prime_dmv[0] = mb.dmv[0];
                        pic.dual_prime_dmv[1] = mb.dmv[1];
                    }
                    write_macroblock_header(&w.bs, s, pic, state);
                    int16_t copy[8][64];
                    std::memcpy(copy, mb.levels, sizeof copy);
                    int16_t *ptr[8];
                    for (int b = 0; b < 8; ++b) ptr[b] = copy[b];
                    CoefficientCoding cc{1, pp.intra_vlc_format, blocks, dc_pred};
                    if (s.intra) {
                        send_intra_blocks_with(cc, &w.bs, ptr, vlc_zigzag_order);
                        std::memset(pmv, 0, sizeof pmv);
                    } else {
                        int32_t coded[8];
                        for (int b = 0; b < 8; ++b) coded[b] = mb.coded[b];
                        send_nonintra_blocks_with(cc, &w.bs, ptr, vlc_zigzag_order, coded);
                        dc_pred[0] = dc_pred[1] = dc_pred[2] = 128;
                        if (kind == MbKind::NoMc) std::memset(pmv, 0, sizeof pmv);
                    }
                }
                // reconstruction, in field coordinates
                bool intra = kind == MbKind::Intra;
                // A block with no coded levels keeps a zero residual and so shows its prediction
                // unchanged.
                for (int b = 0; b < blocks; ++b) {
                    int res[64] = {};
                    bool extreme = false;
                    if (!skipped && (intra || mb.coded[b])) {
                        int F[64];
                        dequantise(sp, pp, mb.levels[b], intra, qcode, F);
                        // Integer inverse transforms may drift at large amplitudes, so one such
                        // coefficient marks the whole block. The intra DC is left out: levels from
                        // 128 up already reach 128 * 8 = 1024 and would exclude ordinary blocks.
                        for (int i = intra ? 1 : 0; i < 64; ++i) extreme = extreme || std::abs(F[i]) >= 1024;
                        int r[64];
                        idct(F, r);
                        // The residual range that decoders keep, applied before the prediction is
                        // added. Without it a strong residual could end in a different sample
                        // after the final clipping.
                        for (int i = 0; i < 64; ++i) res[i] = r[i] < -256 ? -256 : (r[i] > 255 ? 255 : r[i]);
                    }
                    for (int r = 0; r < 8; ++r)
                        for (int c = 0; c < 8; ++c) {
                            int plane, x, fy;  // fy: line within the field
                            // With my counted in rows of the field and dct_type 0, the place comes
                            // out in field lines; it becomes a frame line when the sample is
                            // stored.
                            place(b, r, c, mx, my, 0, plane, x, fy);
                            int chroma_rows = sp.chroma_format == 2 ? 16 : 8;
                            int mb_rows = plane == 0 ? 16 : chroma_rows;
                            int local = fy - my * mb_rows;
                            int v, bad = extreme ? 1 : 0;
                            if (intra) {
                                v = clip255(res[r * 8 + c]);
                            } else {
                                const int16_t *vec = mb.forward;
                                int sel = mb.select[0][0];
                                if (kind == MbKind::NoMc) {
                                    vec = nullptr;
                                    sel = parity;
                                } else if (mb.field_motion && local >= mb_rows / 2) {
                                    vec = mb.forward2;
                                    sel = mb.select[0][1];
                                }
                                int vx = vec ? vec[1] : 0, vy = vec ? vec[0] : 0;
                                if (plane) {
                                    // Chroma vectors are half as long and rounded toward zero, so
                                    // -3 becomes -1, where a shift would give -2. The vertical
                                    // part is halved just in 4:2:0, because 4:2:2 keeps the full
                                    // number of chroma lines.
                                    vx /= 2;
                                    if (sp.chroma_format == 1) vy /= 2;
                                }
                                auto field_pred = [&](int sel_, int vx_, int vy_) {
                                    auto ref = ref_field(sel_);
                                    auto rf = ref.first;
                                    auto rp = ref.second;
                                    // Vertical vectors count in half lines of a field. One whole
                                    // field line is two frame lines, and the lookup below converts
                                    // with 2 * ll + rp.
                                    int ix = x + (vx_ >> 1), il = fy + (vy_ >> 1), hx = vx_ & 1, hy = vy_ & 1;
                                    auto at = [&](int xx, int ll) {
                                        // An unreliable reference sample makes the predicted one
                                        // unreliable too, and this counts just the samples really
                                        // used.
                                        bad |= rf->bad[plane].at(xx, 2 * ll + rp);
                                        return rf->p[plane].at(xx, 2 * ll + rp);
                                    };
                                    int a = at(ix, il);
                                    if (!hx && !hy) return a;
                                    if (hx && !hy) return (a + at(ix + 1, il) + 1) >> 1;
                                    if (!hx && hy) return (a + at(ix, il + 1) + 1) >> 1;
                                    return (a + at(ix + 1, il) + at(ix, il + 1) + at(ix + 1, il + 1) + 2) >> 2;
                                };
                                int pr;
                                if (mb.dual && kind == MbKind::Forward) {
                                    // same parity with the vector; opposite parity with the derived
                                    // vector: (v * 1) // 2 + dmv, vertically also -1 (top) or +1 (bottom)
                                    auto half = [](int v) { return v >= 0 ? (v + 1) / 2 : -((-v + 1) / 2); };
                                    int dvx = half(mb.forward[1]) + mb.dmv[1];
                                    // The vertical step of one half line makes up for the
                                    // different heights of the two fields. For a bottom field with
                                    // a vector of 5 and a correction of -1: 3 + 1 - 1 = 3.
                                    int dvy = half(mb.forward[0]) + (parity ? 1 : -1) + mb.dmv[0];
                                    if (plane) {
                                        dvx /= 2;
                                        if (sp.chroma_format == 1) dvy /= 2;
                                    }
                                    // Each of the two predictions has been rounded on its own
                                    // before they are averaged, with halves going up once more.
                                    pr = (field_pred(parity, vx, vy) + field_pred(1 - parity, dvx, dvy) + 1) >> 1;
                                } else {
                                    pr = field_pred(sel, vx, vy);
                                }
                                v = clip255(pr + res[r * 8 + c]);
                            }
                            out.p[plane].at(x, 2 * fy + parity) = v;
                            out.bad[plane].at(x, 2 * fy + parity) = bad;
                        }
                }
            }
        }
    }

    // Rebuilds one macroblock of a frame picture. fv and bv are passed apart from mb because a
    // skipped B macroblock uses its predecessor's vectors. Field and dual prime prediction read mb
    // itself, so a plan must not let a B skip follow such a macroblock.
    void reconstruct(Frame3 &out, const MbPlan &mb, MbKind kind, bool skipped, const int16_t fv[2],
                     const int16_t bv[2], int mx, int my, int qcode, const PicturePlan &pp, const Frame3 *fwd_ref,
                     const Frame3 *bwd_ref) {
        bool intra = kind == MbKind::Intra;
        bool any_coded = false;
        for (int b = 0; b < blocks; ++b) any_coded = any_coded || mb.coded[b];
        // dct_type applies to the whole macroblock when it carries any block.
        int dct = !skipped && (intra || any_coded) ? mb.dct_type : 0;
        for (int b = 0; b < blocks; ++b) {
            int res[64] = {};
            bool extreme = false;
            if (!skipped && (intra || mb.coded[b])) {
                int F[64];
                dequantise(sp, pp, mb.levels[b], intra, qcode, F);
                for (int i = intra ? 1 : 0; i < 64; ++i) extreme = extreme || std::abs(F[i]) >= 1024;
                int r[64];
                idct(F, r);
                for (int i = 0; i < 64; ++i) res[i] = r[i] < -256 ? -256 : (r[i] > 255 ? 255 : r[i]);
            }
            for (int r = 0; r < 8; ++r)
                for (int c = 0; c < 8; ++c) {
                    int plane, x, y;
                    place(b, r, c, mx, my, dct, plane, x, y);
                    int v;
                    int bad = extreme ? 1 : 0;
                    if (intra) {
                        v = clip255(res[r * 8 + c]);
                    } else {
                        int vfx = fv[1], vfy = fv[0], vbx = bv[1], vby = bv[0];
                        if (plane) {
                            // The same halving toward zero as in field pictures, done once per
                            // sample so that luma keeps the full vector.
                            vfx = vfx / 2;
                            vbx = vbx / 2;
                            if (sp.chroma_format == 1) {
                                vfy = vfy / 2;
                                vby = vby / 2;
                            }
                        }
                        // Unreliable reference samples anywhere near the prediction area.
                        auto near_bad = [&](const Frame3 *ref, int vx, int vy) {
                            int ix = x + (vx >> 1), iy = y + (vy >> 1);
                            // Tests the 2 by 2 samples that a half position could need, even for a
                            // whole-sample vector. That marks a little too much but does not miss
                            // a used sample; the limit to the last row and column keeps the test
                            // inside the plane.
                            for (int dy = 0; dy < 2; ++dy)
                                for (int dx = 0; dx < 2; ++dx) {
                                    int xx = std::min(ix + dx, ref->p[plane].w - 1), yy = std::min(iy + dy, ref->p[plane].h - 1);
                                    if (ref->bad[plane].at(xx, yy)) return true;
                                }
                            return false;
                        };
                        if (kind == MbKind::NoMc) bad |= near_bad(fwd_ref, 0, 0);
                        if (kind == MbKind::Forward || kind == MbKind::Interpolated) bad |= near_bad(fwd_ref, vfx, vfy);
                        if (kind == MbKind::Backward || kind == MbKind::Interpolated) bad |= near_bad(bwd_ref, vbx, vby);
                        int p;
                        if ((mb.field_motion || mb.dual) && !skipped && kind != MbKind::NoMc) {
                            int rows = plane == 0 || sp.chroma_format == 2 ? 16 : 8;
                            int top = my * rows;
                            int parity = (y - top) & 1;
                            int field_line = top / 2 + (y - top) / 2;
                            auto fpred = [&](const Frame3 *ref, const int16_t *v1, const int16_t *v2, int sel_top, int sel_bottom) {
                                // In a frame picture each field of the macroblock has its own
                                // vector and may take its reference from either parity. The line's
                                // parity chooses both; the vectors count in field lines.
                                const int16_t *v = parity ? v2 : v1;
                                int sel = parity ? sel_bottom : sel_top;
                                int vx = v[1], vy = v[0];
                                if (plane) {
                                    vx /= 2;
                                    if (sp.chroma_format == 1) vy /= 2;
                                }
                                const Plane &rp = ref->p[plane];
                                int ix = x + (vx >> 1), il = field_line + (vy >> 1);
                                int hx = vx & 1, hy = vy & 1;
                                auto at = [&](int xx, int ll) {
                                    // sel turns the field line back into a frame line of the
                                    // chosen reference field.
                                    bad |= ref->bad[plane].at(xx, 2 * ll + sel);
                                    return rp.at(xx, 2 * ll + sel);
                                };
                                int a = at(ix, il);
                                if (!hx && !hy) return a;
                                if (hx && !hy) return (a + at(ix + 1, il) + 1) >> 1;
                                if (!hx && hy) return (a + at(ix, il + 1) + 1) >> 1;
                                return (a + at(ix + 1, il) + at(ix, il + 1) + at(ix + 1, il + 1) + 2) >> 2;
                            };
                            if (kind == MbKind::Forward && mb.dual) {
                                // Same parity with the vector; the opposite parity with the derived
                                // vector (v * m) // 2 + dmv, vertically also e: with bottom field
                                // first, top from bottom m = 3, e = -1 and bottom from top m = 1, e = +1.
                                auto round_half = [](int v) { return v >= 0 ? (v + 1) / 2 : -((-v + 1) / 2); };
                                // Derived vectors for the opposite parity. The distance to it
                                // differs: with a vector of 5, the top field gets 15 / 2 rounded
                                // to 8 and the bottom field 5 / 2 rounded to 3, before the
                                // corrections.
                                int16_t top[2], bottom[2];
                                top[1] = int16_t(round_half(mb.forward[1] * 3) + mb.dmv[1]);
                                top[0] = int16_t(round_half(mb.forward[0] * 3) - 1 + mb.dmv[0]);
                                bottom[1] = int16_t(round_half(mb.forward[1]) + mb.dmv[1]);
                                bottom[0] = int16_t(round_half(mb.forward[0]) + 1 + mb.dmv[0]);
                                // The selects 0, 1 in the first call give each field its own
                                // parity, and 1, 0 in the second the other one. Both results are
                                // rounded before the average.
                                p = (fpred(fwd_ref, mb.forward, mb.forward, 0, 1) + fpred(fwd_ref, top, bottom, 1, 0) + 1) >> 1;
                            } else if (kind == MbKind::Forward)
                                p = fpred(fwd_ref, mb.forward, mb.forward2, mb.select[0][0], mb.select[0][1]);
                            else if (kind == MbKind::Backward)
                                p = fpred(bwd_ref, mb.backward, mb.backward2, mb.select[1][0], mb.select[1][1]);
                            else
                                p = (fpred(fwd_ref, mb.forward, mb.forward2, mb.select[0][0], mb.select[0][1]) +
                                     fpred(bwd_ref, mb.backward, mb.backward2, mb.select[1][0], mb.select[1][1]) + 1) >> 1;
                        } else if (kind == MbKind::NoMc) p = fwd_ref->p[plane].at(x, y);
                        else if (kind == MbKind::Forward) p = predict(fwd_ref->p[plane], x, y, vfx, vfy);
                        else if (kind == MbKind::Backward) p = predict(bwd_ref->p[plane], x, y, vbx, vby);
                        else
                            p = (predict(fwd_ref->p[plane], x, y, vfx, vfy) + predict(bwd_ref->p[plane], x, y, vbx, vby) + 1) >> 1;
                        // The sum of prediction and residual can leave the sample range, and the
                        // clipped value is what later pictures must refer to.
                        v = clip255(p + res[r * 8 + c]);
                    }
                    out.p[plane].at(x, y) = v;
                    out.bad[plane].at(x, y) = bad;
                }
        }
    }
};

// The narrowing loses nothing: samples were clipped to 0..255 when they were stored, and the mask
// planes that also pass through here hold 0 or 1.
pelorix_test::Picture8 to8(const Plane *planes) {
    pelorix_test::Picture8 p;
    p.allocate(planes[0].w, planes[0].h, planes[1].w, planes[1].h);
    for (size_t i = 0; i < planes[0].s.size(); ++i) p.y[i] = uint8_t(planes[0].s[i]);
    for (size_t i = 0; i < planes[1].s.size(); ++i) {
        p.u[i] = uint8_t(planes[1].s[i]);
        p.v[i] = uint8_t(planes[2].s[i]);
    }
    return p;
}

}  // namespace

// Turns a plan in coding order into bytes and the expected pictures in display order. A plan must
// start with an intra picture and have two anchors before its first B picture, because the
// references are looked up without a check.
BuiltStream build_stream(const StreamPlan &plan) {
    Builder b(plan);
    b.write_headers();
    // The two most recent pictures that others may refer to. In I P B B the first B picture finds
    // older = 0 and newest = 1; neither index moves for the second one.
    int newest = -1, older = -1;  // anchors by coding index
    std::vector<std::pair<int, int>> order;  // (temporal reference, coding index)
    for (size_t i = 0; i < plan.pictures.size(); ++i) {
        const PicturePlan &pp = plan.pictures[i];
        if (pp.structure != 3) {
            // a field pair: both fields into one frame
            Frame3 out = b.blank();
            // Both fields get the previous frame as anchor. It is null for the first frame, whose
            // second field can then refer just to the first. The pointer is used up before the new
            // frame is appended.
            const Frame3 *anchor = newest >= 0 ? &b.recon[size_t(newest)] : nullptr;
            b.field_picture(pp, out, anchor, false);
            // The second field must be the next picture of the plan, with the other parity. Its
            // own temporal reference is written to the stream, but the frame is sorted by that of
            // the first field.
            b.field_picture(plan.pictures[i + 1], out, anchor, true);
            b.recon.push_back(std::move(out));
            older = newest;
            newest = int(b.recon.size()) - 1;
            order.push_back({pp.temporal_reference, newest});
            ++i;
            continue;
        }
        const Frame3 *fwd = nullptr, *bwd = nullptr;
        // These pointers lead into recon. That works because picture() appends its result after
        // the last macroblock has been rebuilt from them.
        if (pp.type == 2) fwd = &b.recon[size_t(newest)];
        if (pp.type == 3) {
            fwd = &b.recon[size_t(older)];
            bwd = &b.recon[size_t(newest)];
        }
        b.picture(pp, fwd, bwd);
        int index = int(b.recon.size()) - 1;
        if (pp.type != 3) {
            older = newest;
            newest = index;
        }
        order.push_back({pp.temporal_reference, index});
    }
    write_sequence_end(&b.w.bs);
    BuiltStream out;
    out.bytes = b.w.finish();
    // Brings the pictures from coding to display order. Coded references of 0, 3, 1, 2 come out as
    // coding indices 0, 2, 3, 1. This works within one GOP, where the numbers do not restart.
    std::sort(order.begin(), order.end());
    for (auto [tr, index] : order) {
        out.display.push_back(to8(b.recon[size_t(index)].p));
        out.unreliable.push_back(to8(b.recon[size_t(index)].bad));
    }
    return out;
}

}  // namespace syntax_test

using namespace syntax_test;

namespace {

// Every (run, level) pair that the coefficient tables code, both signs, followed by
// pairs that need escapes; the intra blocks of the test pictures walk through them.
std::vector<std::pair<int, int>> all_pairs(bool mpeg2) {
    std::vector<std::pair<int, int>> v;
    for (int run = 0; run < 32; ++run)
        for (int level = 1; level <= vlc::max_level_for_run(run); ++level) {
            v.push_back({run, level});
            v.push_back({run, -level});
        }
    // Runs beyond 31 have no code of their own, whatever the level, so they need the escape.
    for (int run : {32, 40, 61})
        for (int level : {1, -2}) v.push_back({run, level});
    // Run 0 is coded up to level 40. The other values stand on both sides of 127 and 128, where
    // the MPEG-1 escape changes from a short to a long form, and end at its limit of 255.
    for (int level : {41, -41, 100, -127, 127, 128, -128, 200, -255, 255}) v.push_back({0, level});
    // The MPEG-2 escape has a 12-bit level, so it alone can carry these; 2047 is the largest.
    if (mpeg2)
        for (int level : {256, -256, 1000, -2047, 2047}) v.push_back({0, level});
    // Just one above the highest coded level of the run, where a wrong table limit would show
    // first.
    for (int run : {1, 2, 5, 17}) v.push_back({run, vlc::max_level_for_run(run) + 1});
    return v;
}

// Both limits are included, and lo must not be above hi.
int random_in(std::mt19937 &rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

// Fills the blocks of an intra macroblock: DC near the middle and AC pairs from the list.
void fill_intra(MbPlan &mb, int blocks, const std::vector<std::pair<int, int>> &pairs, size_t &next,
                const uint32_t *scan, std::mt19937 &rng, int dc_precision) {
    mb.kind = MbKind::Intra;
    for (int b = 0; b < blocks; ++b) {
        std::memset(mb.levels[b], 0, sizeof mb.levels[b]);
        // The shift keeps the brightness the same at each precision: 215 is 1720 at 11 bits, and
        // the smaller step of the DC brings it back to the same coefficient.
        mb.levels[b][0] = int16_t(random_in(rng, 40, 215) << dc_precision);
        int pos = 1;
        for (int k = 0; k < 2; ++k) {
            auto [run, level] = pairs[next % pairs.size()];
            // The pair does not fit behind what the block already holds. next has not moved yet,
            // so the same pair is tried in the following block and no code is lost.
            if (pos + run > 63) break;
            ++next;
            pos += run;
            // The run is counted along the scan, so the scan given here must be the one the
            // picture is written with. From position 1, a run of 2 puts the level at position 3.
            mb.levels[b][scan[pos]] = int16_t(level);
            ++pos;
            // Two large levels in a block could drive the coefficients out of the range in which
            // the decoders can be compared closely.
            if (std::abs(level) > 40) break;  // one large level per block
        }
    }
}

void fill_residual(MbPlan &mb, int blocks, std::mt19937 &rng, bool allow_empty) {
    bool any = false;
    for (int b = 0; b < blocks; ++b) {
        std::memset(mb.levels[b], 0, sizeof mb.levels[b]);
        // About one block in three is coded, which gives varied block patterns.
        mb.coded[b] = random_in(rng, 0, 2) == 0 ? 1 : 0;
        if (mb.coded[b]) {
            any = true;
            int n = random_in(rng, 1, 3);
            // The lowest bit is forced on, so a level cannot be 0: -4 becomes -3, 0 becomes 1 and
            // 4 becomes 5. A coded block therefore has at least one level, even when two picks
            // fall on the same place.
            for (int k = 0; k < n; ++k) mb.levels[b][random_in(rng, 0, 20)] = int16_t(random_in(rng, -4, 4) | 1);
        }
    }
    // Macroblocks without motion need at least one coded block; one small level in the first block
    // is enough.
    if (!any && !allow_empty) {
        mb.coded[0] = 1;
        mb.levels[0][0] = 1;
    }
}

// A vector whose prediction stays inside the picture (luma and chroma, half samples).
void random_vector(int16_t v[2], int mx, int my, int mbw, int mbh, int f_code, std::mt19937 &rng) {
    // Half samples that the f_code can express: code 2 gives -32..31.
    int range = 16 << (f_code - 1);
    // A macroblock is 32 half samples wide, so column mx can go mx * 32 to the left. On the right
    // one whole sample is held back for the half position: in the last column the vector is at
    // most -2.
    int lo_x = std::max(-range, -mx * 32), hi_x = std::min(range - 1, (mbw - 1 - mx) * 32 - 2);
    int lo_y = std::max(-range, -my * 32), hi_y = std::min(range - 1, (mbh - 1 - my) * 32 - 2);
    // In a very small picture the upper limit can fall below the lower one; taking the larger
    // keeps the random range valid.
    v[1] = int16_t(random_in(rng, lo_x, std::max(lo_x, hi_x)));
    v[0] = int16_t(random_in(rng, lo_y, std::max(lo_y, hi_y)));
}

// Field vectors (field units, within f_code 2) whose predictions stay inside the fields.
void field_vectors(MbPlan &mb, int mx, int my, int mbw, int mbh, std::mt19937 &rng) {
    mb.field_motion = 1;
    // Sets all four vectors whatever the direction of the macroblock is. The ones it does not need
    // are ignored by the writer and by the reconstruction.
    for (int16_t *v : {mb.forward, mb.forward2, mb.backward, mb.backward2}) {
        random_vector(v, mx, my, mbw, mbh, 2, rng);
        // Vertical field vectors stay within -15..15 so that their differences never need
        // the range wrap: mpeg2dec does not wrap the vertical component of field vectors in
        // frame pictures (ffmpeg does; wrapped horizontal and frame vectors are covered).
        int lo = std::max(-15, -my * 16), hi = std::min(15, (mbh - 1 - my) * 16 - 2);
        v[0] = int16_t(random_in(rng, lo, std::max(lo, hi)));
    }
    for (auto &d : mb.select)
        for (int &f : d) f = random_in(rng, 0, 1);
}

// ffmpeg without its bitstream check: in strict mode it reports "end mismatch" for the
// last slice of a first field, because it hands that slice the second field's bytes too.
pelorix_test::DecodeResult decode_fields_with_ffmpeg(const std::vector<uint8_t> &stream, int w, int h, int chroma) {
    pelorix_test::DecodeResult r;
    if (!pelorix_test::have_program("ffmpeg")) return r;
    // Left false above when the program is missing, which lets the caller tell a missing decoder
    // from a failing one.
    r.ran = true;
    pelorix_test::TempDir dir;
    std::string in = dir.path() + "/in.m2v", out = dir.path() + "/out.yuv";
    pelorix_test::write_file(in, stream);
    r.exit_code = pelorix_test::run_program({"ffmpeg", "-nostdin", "-v", "error", "-xerror", "-err_detect", "+crccheck+buffer",
                                             "-f", "mpegvideo", "-i", in, "-f", "rawvideo", "-pix_fmt",
                                             chroma == 422 ? "yuv422p" : "yuv420p", "-y", out},
                                            "", &r.log);
    std::vector<uint8_t> raw;
    pelorix_test::read_file(out, &raw);
    int cw = w / 2, ch = chroma == 422 ? h : h / 2;
    // Bytes of one output picture: for 720 by 96 in 4:2:0 that is 69120 + 2 * 17280 = 103680. An
    // incomplete rest at the end is dropped, and the caller notices it as a missing picture.
    size_t frame = size_t(w) * h + 2 * size_t(cw) * ch;
    for (size_t at = 0; at + frame <= raw.size(); at += frame) {
        pelorix_test::Picture8 p;
        p.allocate(w, h, cw, ch);
        std::memcpy(p.y.data(), raw.data() + at, p.y.size());
        std::memcpy(p.u.data(), raw.data() + at + p.y.size(), p.u.size());
        std::memcpy(p.v.data(), raw.data() + at + p.y.size() + p.u.size(), p.v.size());
        r.pictures.push_back(std::move(p));
    }
    return r;
}

void expect_decodes_to(const BuiltStream &s, const StreamPlan &plan, const char *name) {
    // Our own checker first.
    StreamCheckResult c = check_stream(s.bytes);
    EXPECT_TRUE(c.ok()) << name << "\n" << c.report();
    // The plan counts coded pictures, so a field pair counts as two here, while the comparison
    // with the decoders below counts frames.
    EXPECT_EQ(c.pictures.size(), plan.pictures.size()) << name;
    int chroma = plan.chroma_format == 2 ? 422 : 420;
    // Both decoders run while this array is filled. Plans with field pictures are recognised by
    // their first picture and take the ffmpeg call with fewer checks.
    struct Dec {
        const char *program;
        pelorix_test::DecodeResult r;
    } decs[] = {{"ffmpeg", plan.pictures[0].structure != 3
                               ? decode_fields_with_ffmpeg(s.bytes, plan.width, plan.height, chroma)
                               : pelorix_test::decode_with_ffmpeg(s.bytes, plan.width, plan.height, chroma)},
                {"mpeg2dec", pelorix_test::decode_with_mpeg2dec(s.bytes, plan.width, plan.height, chroma)}};
    for (auto &d : decs) {
        if (!d.r.ran) {
            if (pelorix_test::running_under_ci()) ADD_FAILURE() << d.program << " missing";
            continue;
        }
        // Leaves this function at once, so after a failure of the first decoder the second is not
        // compared. Without matching picture counts, the loop below could index past the end.
        ASSERT_EQ(d.r.exit_code, 0) << name << " " << d.program << ": " << d.r.log;
        ASSERT_EQ(d.r.pictures.size(), s.display.size()) << name << " " << d.program << ": " << d.r.log;
        for (size_t i = 0; i < s.display.size(); ++i) {
            const auto &a = d.r.pictures[i], &e = s.display[i], &m = s.unreliable[i];
            int diff = 0, compared = 0, skipped = 0;
            auto plane = [&](const std::vector<uint8_t> &pa, const std::vector<uint8_t> &pe, const std::vector<uint8_t> &pm) {
                for (size_t k = 0; k < pe.size(); ++k) {
                    // Marked samples are left out but counted, because a mask that covers most of
                    // a picture would make the comparison worthless.
                    if (pm[k]) {
                        ++skipped;
                        continue;
                    }
                    ++compared;
                    diff = std::max(diff, std::abs(int(pa[k]) - int(pe[k])));
                }
            };
            plane(a.y, e.y, m.y);
            // Placed before the chroma planes are compared, so diff still speaks of luma alone and
            // the printed positions are luma positions.
            if (std::getenv("PELORIX_DEBUG") && diff > 2) {  // where the luma differs
                int shown = 0;
                for (int k = 0; k < int(e.y.size()) && shown < 10; ++k)
                    if (!m.y[size_t(k)] && std::abs(int(a.y[size_t(k)]) - int(e.y[size_t(k)])) > 2) {
                        std::printf("%s pic %zu luma (%d,%d) got %d want %d\n", d.program, i, k % a.width, k / a.width,
                                    a.y[size_t(k)], e.y[size_t(k)]);
                        ++shown;
                        // Jumps ahead after a hit, so that the ten lines show different places and
                        // not one damaged block.
                        k += 16;
                    }
            }
            plane(a.u, e.u, m.u);
            plane(a.v, e.v, m.v);
            // One step of inverse-DCT rounding per picture; predicted pictures add their
            // reference's step.
            bool anchor_intra = i == 0 && plan.pictures[0].type == 1 && plan.pictures[0].structure == 3;
            EXPECT_LE(diff, anchor_intra ? 1 : 2) << name << " " << d.program << " picture " << i;
            EXPECT_LT(skipped, compared) << name << " picture " << i << ": too few samples compared";
        }
    }
}

StreamPlan intra_plan(int mpeg2, int chroma_format, int vlc_format, int alternate, int seed, int dc_precision = -1) {
    StreamPlan sp;
    sp.mpeg2 = mpeg2;
    sp.width = 720;
    sp.height = 96;
    sp.chroma_format = chroma_format;
    sp.profile_and_level = chroma_format == 2 ? 0x85 : 0x48;
    sp.bit_rate = chroma_format == 2 ? 20000000 : 8000000;
    if (!mpeg2) sp.vbv_buffer_size = 40;
    std::mt19937 rng{uint32_t(seed)};
    int mbw = 45, mbh = 6, blocks = chroma_format == 2 ? 8 : 6;
    std::vector<std::pair<int, int>> pairs = all_pairs(mpeg2);
    size_t next = 0;
    PicturePlan pp;
    pp.type = 1;
    pp.intra_vlc_format = vlc_format;
    pp.alternate_scan = alternate;
    pp.slice_quant_code = 1;
    // Without an explicit choice the seed picks 8, 9 or 10 bits. MPEG-1 has no such field, and its
    // DC step is the one for 8 bits.
    pp.intra_dc_precision = !mpeg2 ? 0 : dc_precision >= 0 ? dc_precision : seed % 3;
    pp.mbs.resize(size_t(mbw * mbh));
    const uint32_t *scan = alternate ? kAlternate : vlc_zigzag_order;
    for (int i = 0; i < mbw * mbh; ++i) {
        fill_intra(pp.mbs[size_t(i)], blocks, pairs, next, scan, rng, pp.intra_dc_precision);
        // Small quantisers keep the coefficients inside the range where the decoders'
        // integer inverse DCTs are exact to one step (this test is about the codes).
        if (i % 7 == 3) pp.mbs[size_t(i)].quant_code = random_in(rng, 1, 2);
        if (mpeg2 && !sp.progressive_sequence) pp.mbs[size_t(i)].dct_type = i & 1;
    }
    // Guards the purpose of the plan: if the list of pairs grows or the picture shrinks, codes at
    // the end of the list would silently stay untested.
    EXPECT_GE(next, pairs.size()) << "the picture does not reach every code";
    sp.pictures.push_back(pp);
    return sp;
}

// I P B B with every macroblock kind, skips (escapes in the increment) and vectors across
// the f_code range.
StreamPlan motion_plan(int mpeg2, int chroma_format, int seed, bool interlaced) {
    StreamPlan sp = intra_plan(mpeg2, chroma_format, 0, 0, seed);
    sp.progressive_sequence = interlaced ? 0 : 1;
    std::mt19937 rng(uint32_t(seed) * 7 + 1);
    int mbw = 45, mbh = 6, blocks = chroma_format == 2 ? 8 : 6;
    PicturePlan &i0 = sp.pictures[0];
    i0.temporal_reference = 0;
    if (interlaced) {
        // dct_type is sent just when this flag is 0. Left at 1, the random values below would be
        // used for the reconstruction and be missing from the stream.
        i0.frame_pred_frame_dct = 0;
        for (int i = 0; i < mbw * mbh; ++i) i0.mbs[size_t(i)].dct_type = random_in(rng, 0, 1);
    }
    PicturePlan p;
    p.type = 2;
    // Displayed after the two B pictures, which are coded later and numbered 1 and 2.
    p.temporal_reference = 3;
    p.f_code[0][0] = 3;
    p.f_code[0][1] = 2;
    p.slice_quant_code = 6;
    p.frame_pred_frame_dct = interlaced ? 0 : 1;
    p.mbs.resize(size_t(mbw * mbh));
    std::vector<std::pair<int, int>> pairs = all_pairs(mpeg2);
    size_t next = 0;
    for (int my = 0; my < mbh; ++my)
        for (int mx = 0; mx < mbw; ++mx) {
            MbPlan &mb = p.mbs[size_t(my * mbw + mx)];
            // Shares of the kinds: 0 and 1 intra, 2 and 3 without motion, 4 to 8 forward, 9
            // skipped.
            int pick = random_in(rng, 0, 9);
            bool edge = mx == 0 || mx == mbw - 1;
            // Row 2 skips a long run (macroblock_escape).
            if (my == 2 && mx > 1 && mx < 42) pick = 9;
            // The first and last macroblocks of a slice have to be written, so a skip there
            // becomes a forward one.
            if (pick == 9 && edge) pick = 4;
            if (pick <= 1) {
                fill_intra(mb, blocks, pairs, next, vlc_zigzag_order, rng, 0);
            } else if (pick <= 3) {
                mb.kind = MbKind::NoMc;
                fill_residual(mb, blocks, rng, false);
            } else if (pick <= 8) {
                mb.kind = MbKind::Forward;
                // MPEG-1 may use the whole range of f_code 3 in both directions, since it has one
                // code for both. MPEG-2 stays within code 2, the vertical code of this picture.
                random_vector(mb.forward, mx, my, mbw, mbh, mpeg2 ? 2 : 3, rng);
                if (!mpeg2) {
                    int16_t v[2];
                    random_vector(v, mx, my, mbw, mbh, 3, rng);
                    mb.forward[1] = v[1];
                }
                // Picks 7 and 8 may end up without coded blocks, which gives the macroblock type
                // with a vector and no pattern.
                fill_residual(mb, blocks, rng, pick >= 7);
            } else {
                mb.kind = MbKind::Skip;
            }
            if (mb.kind != MbKind::Skip && random_in(rng, 0, 9) == 0) mb.quant_code = random_in(rng, 2, 31);
            if (interlaced) mb.dct_type = random_in(rng, 0, 1);
            if (interlaced && mb.kind == MbKind::Forward && random_in(rng, 0, 1)) field_vectors(mb, mx, my, mbw, mbh, rng);
        }
    // One code serves both components in MPEG-1, so the plan has to say the same for both.
    if (!mpeg2) p.f_code[0][1] = p.f_code[0][0];
    sp.pictures.push_back(p);
    for (int tr : {1, 2}) {
        PicturePlan bp;
        bp.type = 3;
        bp.temporal_reference = tr;
        bp.f_code[0][0] = bp.f_code[0][1] = 2;
        bp.f_code[1][0] = bp.f_code[1][1] = 2;
        bp.frame_pred_frame_dct = interlaced ? 0 : 1;
        bp.slice_quant_code = 10;
        bp.mbs.resize(size_t(mbw * mbh));
        for (int my = 0; my < mbh; ++my)
            for (int mx = 0; mx < mbw; ++mx) {
                MbPlan &mb = bp.mbs[size_t(my * mbw + mx)];
                int pick = random_in(rng, 0, 7);
                if (pick == 0) {
                    fill_intra(mb, blocks, pairs, next, vlc_zigzag_order, rng, 0);
                } else {
                    mb.kind = pick <= 2 ? MbKind::Forward : pick <= 4 ? MbKind::Backward : MbKind::Interpolated;
                    // Both vectors are drawn for each predicted kind. This lets a macroblock
                    // change to Interpolated further down without being filled again.
                    random_vector(mb.forward, mx, my, mbw, mbh, 2, rng);
                    random_vector(mb.backward, mx, my, mbw, mbh, 2, rng);
                    fill_residual(mb, blocks, rng, true);
                    // A skipped B macroblock repeats the previous one's prediction; never
                    // after an intra macroblock and not at a slice edge.
                    if (mx > 0 && mx < mbw - 1 && random_in(rng, 0, 5) == 0 &&
                        bp.mbs[size_t(my * mbw + mx - 1)].kind != MbKind::Intra)
                        mb.kind = MbKind::Skip;
                }
                if (interlaced) mb.dct_type = random_in(rng, 0, 1);
                // A skip would have to repeat two field vectors, which the reconstruction does not
                // do for skips. The macroblock is written as Interpolated instead, with the
                // vectors and levels it already has.
                bool after_field = mx > 0 && bp.mbs[size_t(my * mbw + mx - 1)].field_motion;
                if (mb.kind == MbKind::Skip && after_field) mb.kind = MbKind::Interpolated;
                if (interlaced && mb.kind != MbKind::Intra && mb.kind != MbKind::Skip && random_in(rng, 0, 1))
                    field_vectors(mb, mx, my, mbw, mbh, rng);
            }
        sp.pictures.push_back(bp);
    }
    return sp;
}

}  // namespace

TEST(DecodedStreams, IntraPicturesReachEveryCoefficientCode) {
    struct Case {
        const char *name;
        int mpeg2, chroma, vlc_format, alternate, dc_precision;
    };
    const Case cases[] = {
        {"MPEG-2 4:2:0 table zero zigzag, 9-bit DC", 1, 1, 0, 0, 1},
        {"MPEG-2 4:2:0 table one alternate, 10-bit DC", 1, 1, 1, 1, 2},
        {"MPEG-2 4:2:2 table one zigzag", 1, 2, 1, 0, 0},
        {"MPEG-2 4:2:2 11-bit DC", 1, 2, 0, 1, 3},
        {"MPEG-1", 0, 1, 0, 0, 0},
    };
    // A new seed per case gives each one different DC levels and quantisers. The precision is
    // given explicitly here and does not depend on the seed.
    int seed = 1;
    for (const Case &c : cases) {
        StreamPlan sp = intra_plan(c.mpeg2, c.chroma, c.vlc_format, c.alternate, seed++, c.dc_precision);
        BuiltStream s = build_stream(sp);
        expect_decodes_to(s, sp, c.name);
    }
}

TEST(DecodedStreams, LoadedMatricesTravelInZigzagOrder) {
    for (int mpeg2 : {1, 0}) {
        StreamPlan sp = motion_plan(mpeg2, 1, 11, false);
        sp.load_intra = sp.load_nonintra = true;
        std::mt19937 rng(5);
        // Irregular values, so that a matrix sent in the wrong order scales coefficients visibly
        // wrong; a flat or symmetric one could hide that. The plan holds them in raster order.
        for (int i = 0; i < 64; ++i) {
            sp.intra_matrix[i] = uint16_t(random_in(rng, 8, 60));
            sp.nonintra_matrix[i] = uint16_t(random_in(rng, 10, 40));
        }
        // The first intra weight has to be 8 by the standard. It takes no part in the
        // reconstruction, where the DC has its own step.
        sp.intra_matrix[0] = 8;
        sp.pictures.resize(2);  // I and P
        sp.pictures[1].temporal_reference = 1;
        BuiltStream s = build_stream(sp);
        expect_decodes_to(s, sp, mpeg2 ? "MPEG-2 loaded matrices" : "MPEG-1 loaded matrices");
    }
}

TEST(DecodedStreams, MotionCompensatedPicturesWithEveryMacroblockKind) {
    struct Case {
        const char *name;
        int mpeg2, chroma;
        bool interlaced;
    };
    const Case cases[] = {
        {"MPEG-2 progressive 4:2:0", 1, 1, false},
        {"MPEG-2 interlaced frame pictures, dct_type", 1, 1, true},
        {"MPEG-2 4:2:2", 1, 2, false},
        {"MPEG-1", 0, 1, false},
        {"MPEG-2 concealment vectors", 1, 1, false},
        {"MPEG-2 interlaced dual prime", 1, 1, true},
    };
    int seed = 20;
    for (const Case &c : cases) {
        StreamPlan sp = motion_plan(c.mpeg2, c.chroma, seed++, c.interlaced);
        if (std::string(c.name).find("dual prime") != std::string::npos) {
            // Dual prime only without B pictures: I then P.
            sp.pictures.resize(2);
            sp.pictures[1].temporal_reference = 1;
            std::mt19937 rng{9};
            int duals = 0;
            for (int i = 0; i < int(sp.pictures[1].mbs.size()); ++i) {
                MbPlan &mb = sp.pictures[1].mbs[size_t(i)];
                int mx = i % 45, my = i / 45;
                // Turns about a third of the forward macroblocks into dual prime. The dimensions
                // 45 by 6 that are used here are those of motion_plan.
                if (mb.kind != MbKind::Forward || random_in(rng, 0, 2) != 0) continue;
                // Dual prime is a motion type of its own, so the field vectors chosen earlier must
                // be switched off.
                mb.field_motion = 0;
                mb.dual = 1;
                // Narrower limits than for plain field vectors, because the derived vectors must
                // stay inside too. In the last row the highest vector is -10: the bottom field
                // derives -5 + 1 + 1 = -3 at most, still below the limit of -2.
                int lo = std::max(-15, -my * 16 + 8), hi = std::min(15, (5 - my) * 16 - 10);
                mb.forward[0] = int16_t(random_in(rng, lo, std::max(lo, hi)));
                // The same idea for columns: the margins leave room for a derived vector of one
                // and a half times the length plus the correction.
                int lx = std::max(-40, -mx * 32 + 24), hx = std::min(40, (44 - mx) * 32 - 26);
                mb.forward[1] = int16_t(random_in(rng, lx, std::max(lx, hx)));
                mb.dmv[0] = int16_t(random_in(rng, -1, 1));
                mb.dmv[1] = int16_t(random_in(rng, -1, 1));
                ++duals;
            }
            // A change in the random choices could leave the case without its subject, so a
            // minimum is required.
            EXPECT_GT(duals, 10);
        }
        if (std::string(c.name).find("concealment") != std::string::npos) {
            std::mt19937 rng{7};
            for (PicturePlan &pp : sp.pictures) {
                pp.concealment = 1;  // written as 0 in the I picture
                for (int i = 0; i < int(pp.mbs.size()); ++i)
                    if (pp.mbs[size_t(i)].kind == MbKind::Intra)
                        random_vector(pp.mbs[size_t(i)].forward, i % 45, i / 45, 45, 6, 2, rng);
            }
        }
        // High bytes, a zero and a 1 close to a start code pattern. The longest run of zeros is 8
        // + 7 = 15 bits, short of the 23 that would imitate one.
        if (c.mpeg2) sp.user_data = {'p', 'e', 'l', 0x80, 0xFF, 0x00, 0x01};
        sp.picture_extensions = c.mpeg2 != 0;
        sp.sequence_display = c.mpeg2 != 0;
        BuiltStream s = build_stream(sp);
        expect_decodes_to(s, sp, c.name);
    }
}

namespace {

// Field pictures: an I frame coded as an I field and a P field, then a P frame as two P
// fields, with field-based and 16x8 prediction, no-MC and skipped macroblocks.
StreamPlan field_plan(int chroma_format, int seed) {
    StreamPlan sp;
    sp.width = 720;
    sp.height = 96;
    sp.chroma_format = chroma_format;
    sp.profile_and_level = chroma_format == 2 ? 0x85 : 0x48;
    sp.bit_rate = chroma_format == 2 ? 20000000 : 8000000;
    sp.progressive_sequence = 0;
    std::mt19937 rng{uint32_t(seed)};
    // Rows of a field: 96 / 2 = 48 lines are 3 macroblock rows.
    int mbw = 45, rows = 3, blocks = chroma_format == 2 ? 8 : 6;
    std::vector<std::pair<int, int>> pairs = all_pairs(true);
    size_t next = 0;
    // Four fields make two frames: top and bottom alternate, and both fields of a frame share a
    // temporal reference.
    for (int picture = 0; picture < 4; ++picture) {
        PicturePlan pp;
        pp.structure = picture % 2 == 0 ? 1 : 2;
        pp.type = picture == 0 ? 1 : 2;
        pp.temporal_reference = picture / 2;
        pp.f_code[0][0] = 3;
        pp.f_code[0][1] = 2;
        pp.slice_quant_code = 5;
        pp.mbs.resize(size_t(mbw * rows));
        bool own_frame_only = picture == 1;  // the I frame's second field has one reference
        for (int my = 0; my < rows; ++my)
            for (int mx = 0; mx < mbw; ++mx) {
                MbPlan &mb = pp.mbs[size_t(my * mbw + mx)];
                int pick = pp.type == 1 ? 0 : random_in(rng, 0, 9);
                bool edge = mx == 0 || mx == mbw - 1;
                // Macroblocks without motion and skips refer to the field of the same parity,
                // which does not exist before the first frame is complete. They become forward
                // ones, which can select the other field.
                if (own_frame_only && (pick == 3 || pick == 9)) pick = 5;
                if (pick == 9 && edge) pick = 5;
                if (pick <= 2) {
                    fill_intra(mb, blocks, pairs, next, vlc_zigzag_order, rng, 0);
                } else if (pick == 3) {
                    mb.kind = MbKind::NoMc;
                    fill_residual(mb, blocks, rng, false);
                } else if (pick == 8 && picture >= 2) {
                    mb.kind = MbKind::Forward;
                    mb.dual = 1;
                    random_vector(mb.forward, mx, my, mbw, 6, 3, rng);
                    // Vertical limits in field rows, with margins for the derived vector. In row 0
                    // the smallest vector is 8, and a top field derives 4 - 1 - 1 = 2 from it,
                    // still inside.
                    int lo = std::max(-32, -my * 32 + 8), hi = std::min(31, (rows - 1 - my) * 32 - 10);
                    mb.forward[0] = int16_t(random_in(rng, lo, std::max(lo, hi)));
                    int lx = std::max(-64, -mx * 32 + 8), hx = std::min(63, (mbw - 1 - mx) * 32 - 10);
                    mb.forward[1] = int16_t(random_in(rng, lx, std::max(lx, hx)));
                    mb.dmv[0] = int16_t(random_in(rng, -1, 1));
                    mb.dmv[1] = int16_t(random_in(rng, -1, 1));
                    fill_residual(mb, blocks, rng, true);
                } else if (pick <= 8) {
                    mb.kind = MbKind::Forward;
                    mb.field_motion = pick >= 7 ? 1 : 0;  // 16x8
                    for (int16_t *v : {mb.forward, mb.forward2}) {
                        random_vector(v, mx, my, mbw, 6, 3, rng);
                        // The vertical part is drawn again because the call above counts 6 rows,
                        // those of the frame, and the range of code 3. A field has 3 rows, and the
                        // vertical code is 2.
                        int lo = std::max(-32, -my * 32), hi = std::min(31, (rows - 1 - my) * 32 - 2);
                        v[0] = int16_t(random_in(rng, lo, std::max(lo, hi)));
                    }
                    // Select 0 is the top field. For the bottom field of the first frame this is
                    // the field just coded, the one reference there is.
                    for (int &f : mb.select[0]) f = own_frame_only ? 0 : random_in(rng, 0, 1);
                    fill_residual(mb, blocks, rng, pick == 6);
                } else {
                    mb.kind = MbKind::Skip;
                }
            }
        sp.pictures.push_back(pp);
    }
    return sp;
}

}  // namespace

TEST(DecodedStreams, FieldPictures) {
    for (int chroma : {1, 2}) {
        StreamPlan sp = field_plan(chroma, 40 + chroma);
        int dual = 0, sixteen_by_eight = 0, skipped = 0;
        // Counts the rarer modes before encoding, so a plan that by chance lacks them fails here
        // and does not pass without testing them.
        for (const PicturePlan &pp : sp.pictures)
            for (const MbPlan &mb : pp.mbs) {
                dual += mb.dual;
                sixteen_by_eight += mb.field_motion;
                skipped += mb.kind == MbKind::Skip;
            }
        EXPECT_GT(dual, 5);
        EXPECT_GT(sixteen_by_eight, 5);
        EXPECT_GT(skipped, 5);
        BuiltStream s = build_stream(sp);
        // Writes the stream to a file of the caller's choice. Both chroma formats use the same
        // name, so the 4:2:2 stream is the one that remains.
        if (const char *dump = std::getenv("PELORIX_DUMP")) pelorix_test::write_file(dump, s.bytes);
        StreamCheckResult c = check_stream(s.bytes);
        // The four coded pictures must be paired into two frames.
        EXPECT_EQ(c.frame_count(), 2);
        expect_decodes_to(s, sp, chroma == 1 ? "field pictures 4:2:0" : "field pictures 4:2:2");
    }
}
