// Sequence parameters of a run: picture size, aspect, scan order, profile and level
// with the VBV size, the size and rate extensions, low_delay; and the run check.
#include "config/encoder_context.h"
#include "records/run_state.h"
#include "config/support.h"
#include "records/internals.h"
#include "encoder/headers.h"

namespace {

struct ProfileLevel {
    int32_t code;
    int32_t vbv_units;
    const char* message;
};

constexpr ProfileLevel kProfileLevels[] = {
    {0x4A, 29, "MainProfile@LowLevel (w<=352, br<=4M, vbv=%d (%d)"},
    {0x48, 112, "MainProfile@MainLevel (w<=720, br<=15M, vbv=%d (%d)"},
    {0x46, 448, "MainProfile@High1440Level (w<=1440, br<=60M, vbv=%d (%d)"},
    {0x44, 597, "MainProfile@HighLevel (h<=1920, br<=80M, vbv=%d (%d)"},
    {0x14, 746, "HighProfile@HighLevel (h<=1920, br<=100M, vbv=%d (%d)"},
    {0x85, 576, "422Profile@MainLevel, vbv=%d (%d)"},
    {0x82, 2880, "422Profile@HighLevel, vbv=%d (%d)"},
};

const ProfileLevel* find_profile_level(int32_t code) {
    for (const ProfileLevel& p : kProfileLevels)
        if (p.code == code) return &p;
    return nullptr;
}

// The lowest level whose limits hold the picture: width, height, luminance samples a
// second (frame_rate in thousandths of a hertz) and bit rate.
// vbv: a VBV size asked for (units of 16384 bits; 0 none).
int32_t level_for(int32_t w, int32_t h, int32_t frame_rate, int32_t b, int32_t vbv, bool mpeg1) {
    const int64_t samples = int64_t(w) * h * frame_rate / 1000;
    if (mpeg1 && w <= 352 && b <= 4000000) return 0x4A;
    if (w <= 720 && h <= 576 && samples <= 10368000 && b <= 15000000 && vbv <= 112) return 0x48;
    if (w <= 1440 && h <= 1152 && samples <= 47001600 && b <= 60000000 && vbv <= 448) return 0x46;
    if (w <= 1920 && h <= 1152 && samples <= 62668800 && b <= 80000000 && vbv <= 597) return 0x44;
    if (w <= 1920 && h <= 1152 && samples <= 83558400 && b <= 100000000) return 0x14;
    cfg::warning("qve_enc", "Probably illegal profile/level (max.than high)");
    return 0x14;
}

// 4:2:2 profile: Main Level while the picture fits it, else High Level.
int32_t level_422_for(int32_t w, int32_t h, int32_t frame_rate, int32_t b, int32_t vbv) {
    const int64_t samples = int64_t(w) * h * frame_rate / 1000;
    if (w <= 720 && h <= 608 && samples <= 11059200 && b <= 50000000 && vbv <= 576) return 0x85;
    return 0x82;
}

// Largest VBV size (units of 16384 bits) of an MPEG-1 stream that sets the
// constrained parameters flag.
constexpr int32_t kConstrainedVbvUnits = 20;

}  // namespace

int32_t profile_level_vbv_size(int32_t code) {
    const ProfileLevel* p = find_profile_level(code);
    if (!p) return 0;
    cfg::info("qve_enc", p->message, p->vbv_units * 16384, p->vbv_units);
    return p->vbv_units;
}

int32_t set_sequence_parameters(EncoderContext* c) {
    MPEG2Sequence* seq = c->sequence;
    SequenceHeaderParams* sh = seq->sequence_header;
    SequenceExtensionParams* se = seq->sequence_extension;
    PictureCodingExtensionParams* pce = seq->picture_coding_extension;
    SequenceRunState& rs = run_state_for(seq);
    const bool mpeg1 = c->mpeg_version <= 1;

    if (mpeg1) {
        se->progressive_sequence = 1;
        se->chroma_format = 1;
        se->low_delay = 0;
        pce->intra_dc_precision = 0;
        pce->top_field_first = 0;
        pce->frame_pred_frame_dct = 1;
        pce->concealment_motion_vectors = 0;
        pce->intra_vlc_format = 0;
        pce->repeat_first_field = 0;
        pce->chroma_420_type = 1;
        pce->progressive_frame = 1;
        pce->composite_display_flag = 0;
        pce->q_scale_type = 0;
        // MPEG-1 has only the zigzag scan; an alternate order left by an earlier run
        // or asked by the options would make the coefficients unreadable.
        pce->alternate_scan = 0;
        scan_table = zigzag_scan_table;
    } else {
        if (pce->intra_dc_precision < 0) pce->intra_dc_precision = 0;
        if (pce->intra_vlc_format < 0) pce->intra_vlc_format = 0;
        if (pce->picture_structure == 3) {
            if (c->alternate_scan >= 0) {
                pce->alternate_scan = c->alternate_scan;
            } else {
                const int32_t* stats = c->internals ? c->internals->scan_statistics : nullptr;
                int64_t z = 0, a = 0;
                for (int p = 0; stats && p < 64; ++p) {
                    z += static_cast<int64_t>(stats[p]) * (64 - zigzag_scan_rank[p]);
                    a += static_cast<int64_t>(stats[p]) * (64 - alternate_scan_rank[p]);
                }
                pce->alternate_scan = z < a ? 1 : 0;
            }
        }
        scan_table = pce->alternate_scan ? alternate_scan_table : zigzag_scan_table;
        if (c->pulldown) {
            pce->progressive_frame = 1;
            se->progressive_sequence = 0;
        }
    }

    const bool coded = uses_coded_size(c->input_format);
    sh->horizontal_size = coded ? c->input_format.coded_width : c->input_format.width;
    sh->vertical_size = coded ? c->input_format.coded_height : c->input_format.height;

    if (sh->horizontal_size > 0) {
        double r = static_cast<double>(sh->vertical_size) / static_cast<double>(sh->horizontal_size);
        // A 16:9 picture of square samples: MPEG-2 codes the display (3, 16:9), MPEG-1 the
        // sample shape (1; its 3 is the sample of 16:9 on 625 lines, 2.53:1 here).
        if (r >= 0.55 && r <= 0.61) sh->aspect_ratio_information = mpeg1 ? 1 : 3;
    }

    // A value that the previous set-up derived itself is derived afresh: a later run
    // at another size or rate must not signal a stale level or VBV size.
    if (rs.derived_profile_and_level != 0 && se->profile_and_level_indication == rs.derived_profile_and_level)
        se->profile_and_level_indication = 0;
    if (rs.derived_vbv_buffer_size != 0 && sh->vbv_buffer_size == rs.derived_vbv_buffer_size)
        sh->vbv_buffer_size = 0;
    rs.derived_profile_and_level = 0;
    rs.derived_vbv_buffer_size = 0;

    const int32_t w = sh->horizontal_size;
    const int32_t h = sh->vertical_size;
    const int32_t b = sh->bit_rate;
    int32_t vbv = 0;
    if (mpeg1) {
        // A profile asks for constrained parameters; a size or rate beyond them makes the
        // stream an unconstrained one, with the VBV size of its level.
        if (sh->constrained_parameters_flag && !meets_constrained_parameters(*sh, b, 0)) {
            cfg::info("qve_enc", "Stream exceeds the constrained parameters: constrained_parameters_flag 0");
            sh->constrained_parameters_flag = 0;
        }
        vbv = profile_level_vbv_size(level_for(w, h, sh->frame_rate, b, 0, true));
        if (sh->constrained_parameters_flag && vbv > kConstrainedVbvUnits) vbv = kConstrainedVbvUnits;
    } else {
        const int32_t asked = sh->vbv_buffer_size;
        int32_t code = se->chroma_format == 2 ? level_422_for(w, h, sh->frame_rate, b, asked)
                                              : level_for(w, h, sh->frame_rate, b, asked, false);
        vbv = profile_level_vbv_size(code);
        if (se->profile_and_level_indication == 0) {
            se->profile_and_level_indication = code;
            rs.derived_profile_and_level = code;
        } else {
            cfg::info("qve_enc", "External Overwrite for Profile/Level");
            if (find_profile_level(se->profile_and_level_indication)) {
                vbv = profile_level_vbv_size(se->profile_and_level_indication);
            } else {
                // Only indications the encoder knows the limits of are written.
                cfg::warning("qve_enc", "Unknown Profile/Level 0x%x, using 0x%x", se->profile_and_level_indication,
                             code);
                se->profile_and_level_indication = code;
                rs.derived_profile_and_level = code;
            }
        }
    }
    if (sh->vbv_buffer_size == 0) {
        sh->vbv_buffer_size = vbv;
        rs.derived_vbv_buffer_size = vbv;
    }

    se->horizontal_size_extension = (sh->horizontal_size >> 12) & 3;
    se->vertical_size_extension = (sh->vertical_size >> 12) & 3;
    se->bit_rate_extension = ((b / 400) >> 18) & 0xFFF;
    se->vbv_buffer_size_extension = (sh->vbv_buffer_size >> 10) & 0x1F;
    se->low_delay = (c->M >= 0 && c->M <= 1 && c->N > 1 && c->mpeg_version == 2) ? 1 : 0;
    return 0;
}

int32_t check_parameters(EncoderContext* c) {
    if (!c || !c->sequence) return 1;
    if (c->sequence->sequence_header->bit_rate < 1000) {
        cfg::warning("qve_enc", "Bitrate<1000");
        return 1;
    }
    if (c->sequence->picture_header->vbv_delay <= 0.0) {
        cfg::warning("qve_enc", "vbv_delay<=0");
        return 2;
    }
    return 0;
}
