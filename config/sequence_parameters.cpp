// Sequence parameters of a run: picture size, aspect, scan order, profile and level
// with the VBV size, the size and rate extensions, low_delay; and the run check.
#include "config/encoder_context.h"
#include "config/run_state.h"
#include "config/support.h"
#include "encoder/internals.h"
#include "encoder/headers.h"

constexpr uint32_t zigzag_scan_table[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

constexpr uint32_t alternate_scan_table[64] = {
    0,  8,  16, 24, 1,  9,  2,  10, 17, 25, 32, 40, 48, 56, 57, 49, 41, 33, 26, 18, 3,  11,
    4,  12, 19, 27, 34, 42, 50, 58, 35, 43, 51, 59, 20, 28, 5,  13, 6,  14, 21, 29, 36, 44,
    52, 60, 37, 45, 53, 61, 22, 30, 7,  15, 23, 31, 38, 46, 54, 62, 39, 47, 55, 63};

namespace {

struct ScanRanks {
    uint16_t rank[64];
};

constexpr ScanRanks ranks_of(const uint32_t (&scan)[64]) {
    ScanRanks r{};
    for (int i = 0; i < 64; ++i) r.rank[scan[i]] = static_cast<uint16_t>(i);
    return r;
}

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

namespace {
constexpr ScanRanks kZigzagRanks = ranks_of(zigzag_scan_table);
constexpr ScanRanks kAlternateRanks = ranks_of(alternate_scan_table);
}  // namespace

// The 64 ranks of a ScanRanks as an initialiser list (the tables stay constant data).
#define RANKS64(T)                                                                                       \
    T.rank[0], T.rank[1], T.rank[2], T.rank[3], T.rank[4], T.rank[5], T.rank[6], T.rank[7], T.rank[8],     \
        T.rank[9], T.rank[10], T.rank[11], T.rank[12], T.rank[13], T.rank[14], T.rank[15], T.rank[16],     \
        T.rank[17], T.rank[18], T.rank[19], T.rank[20], T.rank[21], T.rank[22], T.rank[23], T.rank[24],    \
        T.rank[25], T.rank[26], T.rank[27], T.rank[28], T.rank[29], T.rank[30], T.rank[31], T.rank[32],    \
        T.rank[33], T.rank[34], T.rank[35], T.rank[36], T.rank[37], T.rank[38], T.rank[39], T.rank[40],    \
        T.rank[41], T.rank[42], T.rank[43], T.rank[44], T.rank[45], T.rank[46], T.rank[47], T.rank[48],    \
        T.rank[49], T.rank[50], T.rank[51], T.rank[52], T.rank[53], T.rank[54], T.rank[55], T.rank[56],    \
        T.rank[57], T.rank[58], T.rank[59], T.rank[60], T.rank[61], T.rank[62], T.rank[63]
const uint16_t zigzag_scan_rank[64] = {RANKS64(kZigzagRanks)};
const uint16_t alternate_scan_rank[64] = {RANKS64(kAlternateRanks)};
#undef RANKS64

const uint32_t* scan_table = zigzag_scan_table;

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
