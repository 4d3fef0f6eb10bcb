// Input validation and derivation before a run: rejects what cannot be coded and
// derives frame-rate code, picture numbers, interlace, plane layout, geometries,
// macroblock counts and the automatic scan order.
#include <cstdio>
#include <cstring>

#include "config/encoder_context.h"
#include "records/run_state.h"
#include "config/support.h"
#include "records/internals.h"
#include "input/callbacks.h"

namespace {

const double kFrameRates[15] = {0.0,  23.976, 24.0, 25.0, 29.97, 30.0, 50.0, 59.94,
                                60.0, 1.0,    5.0,  10.0, 12.0, 15.0, 0.0};

// Largest picture dimension the sequence header (with its extension) can carry.
constexpr int32_t kMaxSizeMpeg1 = 4095;
constexpr int32_t kMaxSizeMpeg2 = 16383;

int32_t round_up(int32_t v, int32_t m) { return (v + m - 1) / m * m; }

struct RangeCheck {
    const char* name;
    int32_t value;
    int32_t low;
    int32_t high;
};

// Options that index tables or size buffers. 0 when all lie in range.
int32_t check_ranges(const EncoderContext* c) {
    const PictureCodingExtensionParams* pce = c->sequence->picture_coding_extension;
    const RangeCheck checks[] = {
        {"min_mquant", c->min_mquant, 0, 31},
        {"max_mquant", c->max_mquant, 0, 31},
        {"fixed_quant", c->fixed_quant, 0, 31},
        {"alternate_scan", c->alternate_scan, -1, 1},
        {"intra_dc_precision", pce->intra_dc_precision, -1, 3},
        {"intra_vlc_format", pce->intra_vlc_format, -1, 1},
        {"q_scale_type", pce->q_scale_type, 0, 1},
        {"pulldown", c->pulldown, 0, 2},
        {"chroma_mode", c->chroma_mode, 0, 2},
        {"search_area", c->search_area, 0, 1024},
        {"first_picture", c->first_picture, 0, 0x7fffffff},
        {"frame_rate_factor", c->input_format.frame_rate_factor, 0, 1000},
        {"user_data_length", c->user_data_length, 0, c->user_data ? 0x7fffffff : 0},
    };
    for (const RangeCheck& r : checks) {
        if (r.value < r.low || r.value > r.high) {
            cfg::error("qve_enc", "check_input: %s %d out of range (%d..%d)", r.name, r.value, r.low, r.high);
            return 9;
        }
    }
    return 0;
}

// The session start corrects a max quant index the quantisers cannot use (16, 32, 48 or
// 64) and codes with the corrected count: the context takes the same value, so that the
// correction holds and the run goes on (said here only when the session start has not
// said it already).
void correct_max_quant_index(EncoderContext* c) {
    const int32_t q = c->max_quant_index;
    const int32_t safe = safe_max_quant_index(q);
    if (safe == q) return;
    if (max_quant_index != safe)
        cfg::warning("qve_enc", "max quant index %d out of range (16, 32, 48 or 64), using %d", q, safe);
    c->max_quant_index = safe;
    max_quant_index = safe;
}

// MPEG-1's aspect_ratio_information gives the sample's shape (its height / width),
// MPEG-2's the display's (1 square samples, 2 4:3, 3 16:9, 4 2.21:1; 5 and up are
// reserved): the code a run switched from MPEG-1 to MPEG-2 takes for a picture of
// width x height.
int32_t mpeg2_aspect_of_mpeg1(int32_t code, int32_t width, int32_t height) {
    static const double kSampleShape[15] = {0.0,    1.0,    0.6735, 0.7031, 0.7615, 0.8055, 0.8437, 0.8935,
                                            0.9157, 0.9815, 1.0255, 1.0695, 1.0950, 1.1575, 1.2015};
    if (code <= 1 || code > 14 || width <= 0 || height <= 0) return 1;
    const double display = double(width) / (double(height) * kSampleShape[code]);
    const struct {
        double ratio;
        int32_t code;
    } kDisplays[] = {{4.0 / 3.0, 2}, {16.0 / 9.0, 3}, {2.21, 4}};
    for (const auto& d : kDisplays)
        if (display > d.ratio * 0.97 && display < d.ratio * 1.03) return d.code;
    return 1;
}

}  // namespace

bool uses_coded_size(const ImageFormatInfo& f) {
    return f.coded_width >= 2 && f.coded_height >= 2 && f.coded_chroma_width >= 2 && f.coded_chroma_height >= 2;
}

int32_t frame_rate_code_for(int32_t frame_rate, int32_t mpeg_version) {
    for (int32_t code = 1; code <= 14; ++code) {
        double d = kFrameRates[code] * 1000.0 - frame_rate;
        if (d >= -10.0 && d <= 10.0) {
            int32_t highest = mpeg_version == 2 ? 8 : 13;
            return code <= highest ? code : 0;
        }
    }
    return 0;
}

int32_t frame_rate_of_code(int32_t code) {
    if (code < 1 || code > 13) return 0;
    return static_cast<int32_t>(kFrameRates[code] * 1000.0);
}

int32_t check_input(EncoderContext* c) {
    if (!c || !c->sequence || !c->internals || !c->sequence->sequence_header) return QORA_PARAMETERS_INVALID;
    MPEG2Sequence* seq = c->sequence;
    SequenceHeaderParams* sh = seq->sequence_header;
    SequenceExtensionParams* se = seq->sequence_extension;
    GopHeaderParams* gh = seq->gop_header;
    PictureCodingExtensionParams* pce = seq->picture_coding_extension;
    qveInternals* in = c->internals;
    ImageFormatInfo& f = c->input_format;
    SequenceRunState& rs = run_state_for(seq);

    cfg::info("qve_enc", " mmx %d", c->cpu_mode);
    // Pictures from the open input file: say which input options its own format overrode.
    if (c->getVideo == qve_GetVideoImage && current_image_frame_read != nullptr) report_input_overrides(c);
    if (c->bit_rate < 0) {
        cfg::error("qve_enc", "check_input: illegal bitrate (%d)", c->bit_rate);
        return 1;
    }
    const bool coded = uses_coded_size(f);
    const int32_t size_w = coded ? f.coded_width : f.width;
    const int32_t size_h = coded ? f.coded_height : f.height;
    if (f.height < 2 || f.width < 2 || f.chroma_height < 2 || f.chroma_width < 2 || f.width > kMaxSizeMpeg2 ||
        f.height > kMaxSizeMpeg2 || size_w > kMaxSizeMpeg2 || size_h > kMaxSizeMpeg2) {
        cfg::error("qve_enc", "check_input: illegal picture size (%dx%d / %dx%d)", f.width, f.height, f.chroma_width,
                   f.chroma_height);
        return 2;
    }
    // The size fields keep only the low 12 bits (the MPEG-2 extension the next two): a
    // multiple of 4096 would be written as 0 in the header, which no decoder can read.
    for (const int32_t v : {size_w, size_h}) {
        if (v % 4096 == 0) {
            cfg::error("qve_enc", "check_input: picture size %dx%d cannot be coded (%d is a multiple of 4096)",
                       size_w, size_h, v);
            return 2;
        }
    }
    if (int32_t r = check_ranges(c)) return r;
    correct_max_quant_index(c);
    if (output_names_input(c)) {
        cfg::error("qve_enc", "check_input: output file %s is the input file", c->output_file_name);
        return 10;
    }

    // A count of 0 or 1 stands for an input that reports none, except for the open
    // input file, whose plug-in counts its frames: a one-picture file is one picture.
    const bool counted_by_file = c->getVideo == qve_GetVideoImage && current_image_frame_read != nullptr;
    if (static_cast<uint32_t>(f.frame_count) <= 1 && !(f.frame_count == 1 && counted_by_file))
        f.frame_count = 1000000000;
    if (f.frame_rate < 1000 || f.frame_rate > 60000) {
        cfg::error("check_input", "frame rate illegal or not specified: %d", f.frame_rate);
        return 3;
    }
    cfg::trace(0, "Setting fps from %d", f.frame_rate);
    int32_t code = frame_rate_code_for(f.frame_rate, c->mpeg_version);
    if (code == 0) {
        cfg::error("qve_enc", "Frame rate %f is not supported. Setting to 30.", f.frame_rate / 1000.0);
        f.frame_rate_factor = 1;
        code = 5;
    }
    sh->frame_rate_code = code;
    sh->frame_rate = frame_rate_of_code(code);
    if (code == 4) gh->drop_frame_flag = 1;
    cfg::trace(0, "Setting fps to %d / %d", code, sh->frame_rate);

    // Pulldown needs an interlaced sequence or an NTSC rate. A progressive_sequence of
    // 0 that this check wrote in an earlier run does not count: each run decides anew.
    if (c->pulldown) {
        int32_t progressive = se->progressive_sequence;
        if (rs.progressive_written && progressive == rs.progressive_value) progressive = 1;
        if (progressive == 0 || code == 4 || code == 5) {
            cfg::info("qve_enc", "NTSC 3:2 Pulldown mode.");
            // The cadence starts with the input's field order (top first unless told).
            pce->top_field_first = f.top_field_first == 0 ? 0 : 1;
        } else {
            cfg::warning("qve_enc", "Pulldown switched off. Only possible for Interlaced NTSC.");
            c->pulldown = 0;
        }
    }

    const int32_t first = c->first_picture ? c->first_picture : 1;
    in->first_picture = first;
    {
        const int64_t end = static_cast<int64_t>(first) + f.frame_count;
        in->end_picture = end > 0x7fffffff ? 0x7fffffff : static_cast<int32_t>(end);
    }
    {
        uint32_t n = static_cast<uint32_t>(c->picture_count);
        uint32_t e = static_cast<uint32_t>(in->end_picture);
        // Pictures the input holds from the first one on (numbered from 1).
        int64_t available = static_cast<int64_t>(f.frame_count) - first + 1;
        if (available < 0) available = 0;
        if ((n == 0 && e != 0) || (n > e && e > 1) ||
            (f.frame_count > 1 && static_cast<int64_t>(n) > available && e > 1)) {
            n = static_cast<uint32_t>(available);
            c->picture_count = static_cast<int32_t>(n);
        }
        if (n == 0) {
            cfg::error("qve_enc", "Number of pictures is 0 ?");
            return 4;
        }
        if (f.frame_rate_factor) {
            int64_t total = static_cast<int64_t>(static_cast<int32_t>(n)) * f.frame_rate_factor;
            c->picture_count = total > 0x7fffffff ? 0x7fffffff : static_cast<int32_t>(total);
        }
    }

    char text[200] = "";
    switch (f.interlace_mode) {
        case 1: c->field_mode = 0; break;
        case 2: c->field_mode = 2; break;
        case 3:
            f.interlace_mode = 1;
            c->speed_flags |= 0x20000u;
            cfg::info("qve_enc", "Speed: Frame Based Motion Estimation for Interlaced 1");
            c->field_mode = 0;
            break;
        case 4:
            f.interlace_mode = 1;
            c->speed_flags |= 0x10000u;
            cfg::info("qve_enc", "Speed: Frame Based Motion Estimation for Interlaced 2");
            c->field_mode = 0;
            break;
        case 5:
            f.interlace_mode = 1;
            c->speed_flags |= 0x30000u;
            cfg::info("qve_enc", "Speed: Fast Interlaced");
            c->field_mode = 0;
            break;
        default:
            se->progressive_sequence = 1;
            c->field_mode = 0;
            break;
    }
    if (f.interlace_mode > 0) {
        std::snprintf(text, sizeof text, "Interlaced Sequence %d", f.interlace_mode);
        se->progressive_sequence = 0;
        pce->progressive_frame = 0;
        pce->top_field_first = f.top_field_first < 0 ? 1 : f.top_field_first;
        if (c->bit_rate <= 8000000) sh->load_non_intra_quantiser_matrix = 1;
        pce->frame_pred_frame_dct = 0;
    }
    rs.progressive_written = true;
    rs.progressive_value = se->progressive_sequence;

    in->field_prediction_enabled = in->field_estimation_enabled = se->progressive_sequence == 0 ? 1 : 0;
    if (c->speed_flags & 0x10000u) {
        pce->progressive_frame = 0;
        in->field_estimation_enabled = 0;
    }
    if (c->speed_flags & 0x20000u) {
        pce->progressive_frame = 0;
        in->field_prediction_enabled = 0;
    }

    // Chroma format. A 4:2:2 sequence extension that this check set for an earlier
    // 4:2:2 input goes back to 4:2:0 when the input is 4:2:0 now.
    if (f.chroma_format == 0) f.chroma_format = 420;
    if (f.chroma_format == 422) {
        se->chroma_format = 2;
        rs.chroma_422_written = true;
    } else if (f.chroma_format == 420 && rs.chroma_422_written && se->chroma_format == 2) {
        se->chroma_format = 1;
        rs.chroma_422_written = false;
    }

    if (se->progressive_sequence) {
        // Every frame of a progressive sequence is a progressive frame, whatever a
        // profile left in the record for interlaced material.
        c->field_mode = 0;
        pce->progressive_frame = 1;
        pce->frame_pred_frame_dct = 1;
    }
    if (se->progressive_sequence == 0 && c->mpeg_version < 2) {
        cfg::error("qve_enc", "Interlaced sequence can not be encoded by MPEG1 - Using MPEG2");
        c->mpeg_version = 2;
        sh->aspect_ratio_information = mpeg2_aspect_of_mpeg1(sh->aspect_ratio_information, f.width, f.height);
    }
    if (c->mpeg_version != 2 && (se->chroma_format == 2 || f.chroma_format == 422)) {
        // MPEG-1 syntax has 4:2:0 chroma only.
        cfg::error("qve_enc", "check_input: 4:2:2 chroma cannot be coded as MPEG-%d (MPEG-2 needed)",
                   c->mpeg_version);
        return 8;
    }
    if (c->mpeg_version == 2 && sh->constrained_parameters_flag) {
        cfg::warning("qve_enc", "Constrained parameter not allowed for MPEG2, disabling");
        sh->constrained_parameters_flag = 0;
    }
    if (c->mpeg_version != 2) {
        // MPEG-1 headers carry 12-bit sizes and an 18-bit rate (0x3FFFF means variable).
        if (f.width > kMaxSizeMpeg1 || f.height > kMaxSizeMpeg1 || size_w > kMaxSizeMpeg1 ||
            size_h > kMaxSizeMpeg1) {
            cfg::error("qve_enc", "check_input: illegal picture size (%dx%d / %dx%d)", f.width, f.height,
                       f.chroma_width, f.chroma_height);
            return 2;
        }
        if ((static_cast<int64_t>(c->bit_rate) + 399) / 400 >= 0x3FFFF) {
            cfg::error("qve_enc", "check_input: illegal bitrate (%d)", c->bit_rate);
            return 1;
        }
    }
    if (c->M < 0 || c->M > 100) c->M = 0;
    if (c->N < 1 || c->N > 500) c->N = 1;

    if (c->bit_rate) {
        sh->bit_rate = c->bit_rate;
        c->avg_bit_rate = c->bit_rate;
        if ((compatibility_mode & 2) && c->bit_rate > 2000000)
            c->avg_bit_rate = static_cast<int32_t>(c->bit_rate * 0.9977);
    }

    const int32_t w = f.width, h = f.height, cw = f.chroma_width, ch = f.chroma_height;
    int32_t layout;
    // Chroma of an odd width or height is half the luma rounded down or up (YUV4MPEG2
    // and raw planar files round up).
    const bool half_width = cw == w / 2 || cw == int32_t((int64_t(w) + 1) / 2);
    if (h == ch && half_width) {
        std::strncat(text, " 4:2:2", sizeof text - std::strlen(text) - 1);
        layout = kGeometry422;
    } else if ((ch == h / 2 || ch == int32_t((int64_t(h) + 1) / 2)) && half_width) {
        std::strncat(text, " 4:2:0", sizeof text - std::strlen(text) - 1);
        layout = kGeometry420;
    } else if (h == ch && w == cw) {
        cfg::error("qve_enc", "YUV 4:4:4 or RGB Format, conversion not supported.");
        return 6;
    } else if (ch == h / 4 && cw == w / 4) {
        cfg::error("qve_enc", "YUV9 4:1:1 Format, upsampling not supported.");
        return 7;
    } else {
        cfg::error("qve_enc", "Unknown color input format (%dx%d / %dx%d).", w, h, cw, ch);
        return 8;
    }
    in->input_geometry_index = in->coding_geometry_index = layout;
    // A 4:2:2 sequence is coded, reconstructed and predicted from 4:2:2 planes, as a
    // decoder holds it; 4:2:0 pictures are brought to that layout when they are read.
    if (se->chroma_format == 2 && layout == kGeometry420) {
        in->coding_geometry_index = kGeometry422;
        cfg::info("qve_enc", "4:2:0 input coded as 4:2:2: chroma lines are repeated");
    }

    const int32_t gw = coded ? f.coded_width : w, gh_ = coded ? f.coded_height : h;
    const int32_t W = round_up(gw, 16);
    int32_t H = round_up(gh_, 16);
    // Each field of an interlaced sequence is coded in whole macroblock rows, so its
    // coded height is a multiple of 32 lines (decoders count its macroblock rows that
    // way); the extra lines are padding like the rest. 3:2 pulldown codes an MPEG-2
    // sequence as interlaced too (set_sequence_parameters makes it so).
    if (se->progressive_sequence == 0 || (c->pulldown && c->mpeg_version == 2)) H = round_up(H, 32);
    // The chroma planes follow the coded luma planes (the macroblock fetch reads them
    // at half the luma width, and 4:2:0 at half its height): rounding the chroma sizes
    // on their own would leave them short of the last macroblock row or column for
    // sizes of 16k + 1 and for 4:2:2 heights of 16k + 1 to 16k + 8.
    const int32_t CW = W / 2;
    const int32_t CH = layout == kGeometry420 ? H / 2 : H;
    const int32_t X = layout == kGeometry420 ? 2 * CH : CH;
    const int32_t e3[4] = {H, W, layout == kGeometry420 ? CH : CH / 2, CW};
    const int32_t e4[4] = {H, W, X, CW};
    const int32_t e5[4] = {H, W, X, CH};
    for (int k = 0; k < 4; ++k) {
        in->geometry[3][k] = e3[k];
        in->geometry[4][k] = e4[k];
        in->geometry[5][k] = e5[k];
        in->geometry[0][k] = e3[k] / 2;
        in->geometry[1][k] = e4[k] / 2;
        in->geometry[2][k] = e5[k] / 2;
    }
    const int32_t* g = in->geometry[in->coding_geometry_index];
    char size_text[32];
    std::snprintf(size_text, sizeof size_text, " %dx%d", g[1], g[0]);
    std::strncat(text, size_text, sizeof text - std::strlen(text) - 1);
    cfg::info("qve_enc", "Input Format:");
    cfg::info("qve_enc", "%s", text);

    in->macroblock_count = (g[0] * (g[1] / 16)) / 16;
    if (in->macroblocks_per_row != 1) in->macroblocks_per_row = g[1] / 16;
    if (c->alternate_scan < 0) pce->alternate_scan = c->field_mode ? 1 : 0;
    if (c->field_mode == 1 || c->field_mode == 2) in->macroblock_count /= 2;

    cfg::info("qve_enc", "Coding Parameters:");
    cfg::info("qve_enc", "MPEG-%d, Bit rate: %d  min %d avg %d", c->mpeg_version, c->bit_rate, c->min_bit_rate,
              c->avg_bit_rate);
    cfg::info("qve_enc", "GOP Length / P Frame dist.: %d / %d", c->N, c->M);
    cfg::info("qve_enc", "Motion Estimation: %d %d Search %d", c->half_pel, c->no_motion_vectors, c->search_area);
    cfg::info("qve_enc", "Number of frames to be coded: %u", static_cast<uint32_t>(c->picture_count));
    if (f.interlace_mode)
        cfg::info("qve_enc", "Interlaced Top Field First = %d, ZigZag %d", f.top_field_first, c->alternate_scan);
    return 0;
}
