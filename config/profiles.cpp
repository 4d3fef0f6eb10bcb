// Encoding profiles (apply_profile) and the preset table handed to hosts.
#include <algorithm>
#include <cmath>
#include <climits>

#include "config/encoder_context.h"
#include "config/support.h"
#include "records/internals.h"

namespace {

// dc is the stored code, not the number of bits: 0 stands for 8 bits, 1 for 9 and 2 for 10, as in
// the parameter file reader.
void set_pce(PictureCodingExtensionParams* pce, int32_t dc, int32_t qscale, int32_t vlc) {
    pce->intra_dc_precision = dc;
    pce->q_scale_type = qscale;
    pce->intra_vlc_format = vlc;
}

// Settings shared by the Video-CD profiles. The aspect code is judged with the MPEG
// version the context holds at this moment.
void common_vcd_part(EncoderContext* c) {
    SequenceHeaderParams* sh = c->sequence->sequence_header;
    c->N = 15;
    c->M = 3;
    c->sequence->picture_coding_extension->q_scale_type = 1;
    sh->load_intra_quantiser_matrix = 0;
    // This is a set number, not yet a flag: choose_matrices looks up set 101 and then reduces the
    // field to 1 for the run.
    sh->load_non_intra_quantiser_matrix = 101;
    c->repeat_sequence_header = 1;
    const int32_t height = c->input_format.height;
    const int32_t rate = c->input_format.frame_rate;
    // 480 lines divide by 240 and call for 29970; 576 leave a remainder of 96 and call for 25000.
    // A height of 0 also counts as divisible.
    const bool lines240 = height % 240 == 0;
    const int32_t expected = lines240 ? 29970 : 25000;
    if (rate == expected) {
        // With MPEG version 1 in the context, 480 lines get code 12 and 576 lines code 8. If the
        // rate does not match, only this aspect code is left alone; the group lengths, matrix
        // choices and repeated header set above stay in force.
        sh->aspect_ratio_information = c->mpeg_version == 1 ? (lines240 ? 12 : 8) : 2;
    } else {
        cfg::warning("VCD", "Different Frame Rates: Original %d, VCD %d", rate, expected);
        cfg::warning("VCD", "Further VCD settings deactivated");
    }
}

// Turns a computed rate into an int32_t without overflow: negative values become 0, and values at
// or beyond INT_MAX become INT_MAX.
int32_t saturate(double v) {
    if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (v <= 0.0) return 0;
    return static_cast<int32_t>(v);
}

// Declared ahead because profile 31 in apply_settings calls back into it.
void apply_profile_once(EncoderContext* c);

// Writes the settings of the chosen profile into the context and its sequence. b is only a
// proposal: the caller uses it when c->bit_rate is 0, so a rate the user set survives. Profiles
// that write c->bit_rate directly override the user's rate instead. An unknown profile number
// changes nothing.
void apply_settings(EncoderContext* c, int32_t& b) {
    MPEG2Sequence* seq = c->sequence;
    SequenceHeaderParams* sh = seq->sequence_header;
    SequenceExtensionParams* se = seq->sequence_extension;
    PictureCodingExtensionParams* pce = seq->picture_coding_extension;
    const char* tag = "qve_enc";
    switch (c->profile) {
        case 1:
            c->min_mquant = 3;
            common_vcd_part(c);
            cfg::warning(tag, "Profile: Video CD (VCD) settings");
            b = 1151200;
            c->mpeg_version = 1;
            sh->constrained_parameters_flag = 1;
            break;
        case 2:
            // A negative rc_mode means that none was chosen, so an explicit choice is kept here;
            // profile 3 below sets its mode regardless.
            if (c->rc_mode < 0) c->rc_mode = 1;
            c->alternate_scan = 1;
            c->min_mquant = 4;
            common_vcd_part(c);
            cfg::warning(tag, "Profile: MPEG-2 Super Video CD");
            c->mpeg_version = 2;
            b = 2504000;
            break;
        case 3:
            cfg::warning(tag, "Profile: MPEG-2 DVD settings");
            c->mpeg_version = 2;
            b = 6000000;
            c->rc_mode = 1;
            c->repeat_sequence_header = 1;
            set_pce(pce, 0, 0, 0);
            break;
        case 4:
            cfg::warning(tag, "Profile: MPEG-2 settings 4 MBits/s");
            c->mpeg_version = 2;
            b = 4000000;
            break;
        case 5:
            cfg::warning(tag, "Profile: MPEG-2 settings 8 MBits/s");
            c->mpeg_version = 2;
            b = 8000000;
            set_pce(pce, 1, 0, 0);
            break;
        case 6:
            cfg::warning(tag, "Profile: MPEG-2 settings 12 MBits/s");
            c->mpeg_version = 2;
            b = 12000000;
            set_pce(pce, 1, 0, 1);
            break;
        case 7:
            cfg::warning(tag, "Profile: MPEG-2 settings 15 MBits/s");
            c->mpeg_version = 2;
            b = 15000000;
            set_pce(pce, 1, 1, 1);
            break;
        case 8:
            cfg::warning(tag, "Profile: MPEG-2 settings 30 MBits/s");
            c->mpeg_version = 2;
            b = 30000000;
            set_pce(pce, 2, 1, 1);
            break;
        case 9:
            cfg::warning(tag, "Profile: MPEG-2 settings 45 MBits/s");
            c->mpeg_version = 2;
            b = 45000000;
            set_pce(pce, 2, 1, 1);
            break;
        case 10:
            cfg::warning(tag, "Profile: SMPTE 356M");
            // The chroma layout is held in two notations, 422 in the input format and 2 in the
            // sequence extension. Both have to change together: encoder_setup decides by the
            // extension whether a macroblock has 8 blocks or 6.
            c->input_format.chroma_format = 422;
            c->mpeg_version = 2;
            c->repeat_sequence_header = 1;
            c->N = 1;
            c->M = 0;
            se->chroma_format = 2;
            c->editing_info = 1;
            sh->vbv_buffer_size = 1024;
            c->alternate_scan = 0;
            set_pce(pce, 2, 1, 0);
            pce->frame_pred_frame_dct = 0;
            pce->top_field_first = 0;
            pce->progressive_frame = 0;
            se->progressive_sequence = 0;
            // Limits the rate to the range from 15000000 to 48000000: 50000000 becomes 48000000,
            // and an unset rate of 0 becomes 15000000. The rate is therefore never 0 afterwards,
            // and the automatic choice in apply_profile_once is skipped.
            if (c->bit_rate <= 15000000)
                c->bit_rate = 15000000;
            else if (c->bit_rate >= 48000000)
                c->bit_rate = 48000000;
            seq->picture_header->vbv_delay = 3600.0;
            if (c->internals) c->internals->macroblocks_per_row = 1;
            break;
        case 11:
            cfg::warning(tag, "Profile: I-Frame Only");
            // This profile proposes no rate, so with c->bit_rate at 0 the caller works one out
            // from the picture size and frame rate.
            c->N = 1;
            c->repeat_sequence_header = 0;
            c->M = 0;
            pce->q_scale_type = 0;
            break;
        case 12:
        case 13:
            cfg::warning(tag, c->profile == 12 ? "Profile: 4:2:2" : "Profile: FAST");
            c->input_format.chroma_format = 422;
            b = 6000000;
            c->mpeg_version = 2;
            c->repeat_sequence_header = 1;
            c->N = 1;
            c->M = 0;
            se->chroma_format = 2;
            c->alternate_scan = 0;
            if (c->internals) c->internals->macroblocks_per_row = 1;
            // The one setting in which profiles 12 and 13 differ: code 3, which is 11 bits.
            if (c->profile == 13) pce->intra_dc_precision = 3;
            break;
        case 14:
        case 15:
            cfg::warning(tag, c->profile == 14 ? "Profile: 1080p" : "Profile: 1080i");
            c->mpeg_version = 2;
            b = 15000000;
            c->repeat_sequence_header = 1;
            set_pce(pce, 1, 1, 1);
            if (c->profile == 15) {
                c->alternate_scan = 1;
                // Only input marked as progressive is switched to interlaced with the top field
                // first. Input already marked 1 or 2 keeps the field order it came with.
                if (c->input_format.interlace_mode <= 0) {
                    c->input_format.interlace_mode = 1;
                    pce->top_field_first = 1;
                    pce->progressive_frame = 0;
                    se->progressive_sequence = 0;
                }
            }
            break;
        case 16:
        case 17:
        case 18:
        case 19: {
            static const int32_t rates[4] = {2000000, 3000000, 4000000, 6000000};
            c->mpeg_version = 1;
            // Indexed by the distance from 16, so profile 17 takes 3000000. The case labels and
            // the table must grow together. The rate is written directly and replaces one already
            // set.
            c->bit_rate = rates[c->profile - 16];
            break;
        }
        case 31:
            // The version is set before the nested call because common_vcd_part chooses the aspect
            // code by the version it finds.
            c->mpeg_version = 1;
            // Profile 1 is applied in full, with its own defaults and configuration overrides, and
            // the lines after the call then replace some of its results. The nesting ends there,
            // since profile 1 makes no such call itself.
            c->profile = 1;
            apply_profile_once(c);
            c->N = 9;
            c->M = 3;
            // The context keeps 11 as its profile number, so applying the profile again to the
            // same context takes the branch for 11, not this one.
            c->profile = 11;
            // Written after the nested call, which has already filled in a rate. The outer
            // apply_profile_once then reads the configuration again, so a forced bit rate still
            // wins over this value.
            c->bit_rate = 1500000;
            c->repeat_sequence_header = 1;
            b = c->bit_rate;
            break;
        case 51:
            // These are the same bits that profile 52 sets in two steps, 0x4000 and 0x700. Flags
            // already set are kept.
            c->speed_flags |= 0x4700u;
            // Set here because rc_mode 3 would otherwise make apply_profile_once fill a zero
            // fixed_quant from max_mquant, which may hold another value.
            if (c->fixed_quant == 0) c->fixed_quant = 2;
            c->M = 0;
            c->mpeg_version = 1;
            c->N = 1;
            c->rc_mode = 3;
            break;
        case 52:
            c->rc_mode = 3;
            c->speed_flags |= 0x4000u;
            if (c->fixed_quant == 0) c->fixed_quant = 2;
            c->mpeg_version = 2;
            set_pce(pce, 2, 0, 0);
            c->N = 1;
            c->M = 0;
            c->speed_flags |= 0x700u;
            break;
        case 99:
            cfg::warning(tag, "Profile: TEST !!!");
            c->repeat_sequence_header = 1;
            c->N = 1;
            c->M = 1;
            c->alternate_scan = 0;
            set_pce(pce, 1, 0, 0);
            break;
        case 101:
            c->rc_mode = 1;
            c->mpeg_version = 1;
            // Keeps a rate that is already set, unlike profile 102 below, which always writes its
            // own.
            if (c->bit_rate == 0) c->bit_rate = 800000;
            c->repeat_sequence_header = 1;
            sh->constrained_parameters_flag = 1;
            sh->vbv_buffer_size = 20;
            sh->load_non_intra_quantiser_matrix = 101;
            c->N = 30;
            c->M = 3;
            break;
        case 102:
            c->mpeg_version = 2;
            c->rc_mode = 1;
            c->repeat_sequence_header = 1;
            c->bit_rate = 2800000;
            sh->constrained_parameters_flag = 1;
            break;
        default:
            break;
    }
}

// MPEG-1 codes the shape of a sample (its height / width), not the display's: the code
// whose samples show a picture of width x height at 4:3 (8 for 625-line, 12 for 525-line
// pictures of the broadcast widths, 1 for square samples as 640x480 has). 1 when no
// code comes within 4 %.
int32_t mpeg1_aspect_for_4_3(int32_t width, int32_t height) {
    // Without a usable size the choice rests on the height alone, by the same division by 240 that
    // common_vcd_part uses.
    if (width <= 0 || height <= 0) return height % 240 == 0 ? 12 : 8;
    static const double kSampleShape[15] = {0.0,    1.0,    0.6735, 0.7031, 0.7615, 0.8055, 0.8437, 0.8935,
                                            0.9157, 0.9815, 1.0255, 1.0695, 1.0950, 1.1575, 1.2015};
    // For 720x576 this is 1.25 * 0.75 = 0.9375. Code 8 (0.9157) is off by 2.3 % and code 9
    // (0.9815) by 4.7 %, so 8 wins. For 720x480 the wanted value is 1.125, and code 12 (1.0950) is
    // closest.
    const double wanted = double(width) / double(height) * 3.0 / 4.0;
    int32_t best = 1;
    double best_error = 1.0;
    // Starts at 1 because entry 0 is only a placeholder that keeps the index equal to the code.
    for (int32_t code = 1; code <= 14; ++code) {
        const double error = std::fabs(kSampleShape[code] / wanted - 1.0);
        if (error < best_error) best = code, best_error = error;
    }
    // 1920x1080 wants 1.333, but the largest shape in the table is 1.2015, almost 10 % away, so it
    // falls back to 1.
    return best_error <= 0.04 ? best : 1;
}

// The order matters: the profile's settings come first, then defaults for what is still open,
// which depend on the version and rate control mode just set, and last the configuration values,
// which override everything before them.
void apply_profile_once(EncoderContext* c) {
    SequenceHeaderParams* sh = c->sequence->sequence_header;
    int32_t b = c->bit_rate;
    apply_settings(c, b);

    if (c->rc_mode < 0) c->rc_mode = 0;
    if (c->rc_mode != 0) cfg::info("params", "VBR (Variable Bit Rate)");

    // Code 2 is the 4:3 display code of MPEG-2 and has to be translated for MPEG-1. It is tested
    // after apply_settings because a profile may have changed the version: a context that entered
    // profile 1 as MPEG-2 got code 2 there and is corrected here.
    if (c->mpeg_version == 1 && sh->aspect_ratio_information == 2)
        sh->aspect_ratio_information = mpeg1_aspect_for_4_3(c->input_format.width, c->input_format.height);

    // A rate already in the context is kept. Otherwise the profile's proposal comes first, then
    // the estimate from the picture size, and 4000000 when size or frame rate is unknown.
    if (c->bit_rate == 0) {
        const ImageFormatInfo& f = c->input_format;
        if (b != 0)
            c->bit_rate = b;
        else if (f.width > 0 && f.height > 0 && f.frame_rate > 0) {
            // 0.6 bit a sample, but never less than what the headers and the smallest
            // coded macroblocks of a picture take: tiny pictures would otherwise underflow
            // the VBV on nearly every picture (or fall below the encoder's 1000 bit/s).
            // (Interlaced pictures are coded in whole macroblock rows of each field, field
            // pictures with two picture headers a frame.)
            const double rows = f.interlace_mode > 0 ? 2.0 * std::ceil(f.height / 32.0) : std::ceil(f.height / 16.0);
            const double macroblocks = std::ceil(f.width / 16.0) * rows;
            const double headers = f.interlace_mode == 2 ? 2.0 : 1.0;
            const double frames_per_second = f.frame_rate / 1000.0;
            // 720x576 progressive at 25000 gives 414720 * 25 * 0.6 = 6220800, above the floor of
            // 25 * (700 + 100 * 1620) = 4067500. For 16x16 the first term is only 3840, so the
            // floor of 25 * 800 = 20000 is used.
            c->bit_rate = saturate(std::max(static_cast<double>(f.width) * f.height * frames_per_second * 0.6,
                                            frames_per_second * (700.0 * headers + 100.0 * macroblocks)));
        }
        else
            c->bit_rate = 4000000;
        cfg::warning("qve_enc", "Bitrate not set, auto-setting %d", c->bit_rate);
    }

    // For modes above 2 both quantiser values must be non-zero; a zero fixed_quant takes over
    // max_mquant. This runs before the configuration is read, so a configured MaxMquant does not
    // reach fixed_quant.
    if (c->rc_mode > 2) {
        if (c->max_mquant == 0) c->max_mquant = 2;
        if (c->fixed_quant == 0) c->fixed_quant = c->max_mquant;
    }

    // -1 is the answer for a value that is not configured. A bit rate must be above 0 to count,
    // while the three values below may also be set to 0.
    int32_t v = cfg::config_value("ForceBitrate", -1);
    if (v > 0) {
        cfg::warning("qve_enc", "Registry-Setting for Bitrate = %d", v);
        c->bit_rate = v;
    }
    v = cfg::config_value("SearchArea", -1);
    if (v >= 0) {
        cfg::warning("qve_enc", "Registry-Setting for Search Area = %d", v);
        c->search_area = v;
    }
    v = cfg::config_value("MaxQuant", -1);
    if (v >= 0) {
        cfg::warning("qve_enc", "Registry-Setting for Max Quant = %d", v);
        c->max_quant_index = v;
    }
    v = cfg::config_value("MaxMquant", -1);
    if (v >= 0) {
        cfg::warning("qve_enc", "Registry-Setting for Max MQuant = %d", v);
        c->max_mquant = v;
    }
    cfg::info("qve_enc", "n %d m %d v %x s %d q %d e %d", c->N, c->M, c->speed_flags, c->search_area,
              c->max_quant_index, max_distortion_index);
}

// The entry with number -1 closes the list, so a host can walk it without being told a count; new
// entries belong above it. The numbers are those apply_settings switches on, where 0 matches no
// case and leaves the settings alone. Profiles 31, 99, 101 and 102 exist there but are not offered
// here.
const EncoderPreset kPresets[] = {
    {0, "Custom Settings", 4000000, -1, -1},
    {1, "MPEG-1 VideoCD 1.150 MBits/s", 1150000, 12, 3},
    {2, "MPEG-2 S-VCD 2.4 MBits/s", 2400000, 12, 3},
    {3, "MPEG-2 DVD 6 MBits/s", 6000000, -1, -1},
    {4, "MPEG-2 4 MBits/s MP@LL", 4000000, -1, -1},
    {5, "MPEG-2 8 MBits/s MP@ML", 8000000, -1, -1},
    {6, "MPEG-2 12 MBits/s MP@HL", 12000000, -1, -1},
    {7, "MPEG-2 15 MBits/s MP@HL", 15000000, -1, -1},
    {8, "MPEG-2 30 MBits/s MP@HL", 30000000, -1, -1},
    {9, "MPEG-2 45 MBits/s MP@HL", 45000000, -1, -1},
    {10, "MPEG-2 50 MBits/s D-10/IMX", 50000000, 1, 0},
    {11, "MPEG-2 I-FrameOnly", 15000000, 1, 0},
    {12, "MPEG-2 I-FrameOnly 4:2:2Profile", 15000000, 1, 0},
    {13, "MPEG-2 I-FrameOnly 4:2:2Profile (Fast Compatible)", 15000000, 1, 0},
    {14, "MPEG-2 HDTV 1080p", 16000000, -1, -1},
    {15, "MPEG-2 HDTV 1080i", 16000000, -1, -1},
    {16, "MPEG-1 2 MBits/s", 2000000, -1, -1},
    {17, "MPEG-1 3 MBits/s", 3000000, -1, -1},
    {18, "MPEG-1 4 MBits/s", 4000000, -1, -1},
    {19, "MPEG-1 6 MBits/s", 6000000, -1, -1},
    {51, "MPEG-1 VBR High Performance", 4000000, 1, 0},
    {52, "MPEG-2 VBR High Performance", 4000000, 1, 0},
    {-1, "", 0, 0, 0},
};

}  // namespace

// Returns 0 even when the context or its sequence header is absent, in which case nothing is
// applied. Callers therefore cannot tell from the status whether settings changed.
int32_t apply_profile(EncoderContext* c) {
    if (!c || !c->sequence || !c->sequence->sequence_header) return 0;
    apply_profile_once(c);
    return 0;
}

// Hands out a pointer to the constant table itself, not a copy, so the caller must neither change
// nor free it. A null result pointer is accepted and ignored.
extern "C" PELORIX_API int32_t getPresets(const EncoderPreset** result) {
    if (result) *result = kPresets;
    return 0;
}
