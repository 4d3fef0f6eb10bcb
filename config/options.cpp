// Public options record: defaults, registry overrides, consistency checks, the copy
// into an EncoderContext, and the television standard from the time zone.
#include <time.h>

#include <cstddef>
#include <cstring>

#include "config/encoder_context.h"
#include "foundation/log.h"
#include "foundation/registry.h"
#include "platform/registry_store.h"

// Carries encoder settings from a fixed-layout public record into the context that the encoder
// runs on. The steps build on one another: fill the defaults, optionally override them from the
// registry, make them consistent, then copy them. The first three edit the same record in place,
// so the check has to follow the last override. The television standard, taken from the time zone
// or a registry value, links them: it selects the frame rate and, when resizing, the picture
// height.
static_assert(sizeof(qveOptions) == 208, "the public options record keeps its 208 bytes");
// Callers rely on this binary layout, so inserting, reordering or resizing a field before a listed
// one stops the build here.
static_assert(offsetof(qveOptions, N) == 24 && offsetof(qveOptions, motion_estimation) == 36 &&
                  offsetof(qveOptions, rc_mode) == 52 && offsetof(qveOptions, speed) == 60 &&
                  offsetof(qveOptions, frame_rate) == 68 && offsetof(qveOptions, tv_mode) == 84 &&
                  offsetof(qveOptions, top_field_first) == 96 && offsetof(qveOptions, aspect_ratio) == 140 &&
                  offsetof(qveOptions, frame_rate_adjust) == 204,
              "field offsets of the public options record");

namespace {

const char* tv_mode_name(int32_t mode) {
    switch (mode) {
        case 0: return "PAL";
        case 1: return "NTSC";
        default: return "unknown";
    }
}

// A value of the key: 32-bit numbers as they are, decimal text parsed; other types
// (and missing values) leave the field alone.
bool read_int(platform::Hive hive, const char* path, const char* name, int32_t* out) {
    platform::RegistryValue value;
    if (!platform::registry_get_value(hive, path, name, &value)) return false;
    // A number counts only with exactly four bytes. Copying them avoids an unaligned read, and the
    // cast keeps the bit pattern, so 0xFFFFFFFF arrives as -1.
    if (value.type == platform::REG_TYPE_DWORD && value.data.size() == 4) {
        uint32_t v;
        std::memcpy(&v, value.data.data(), 4);
        *out = static_cast<int32_t>(v);
        return true;
    }
    if (value.type == platform::REG_TYPE_STRING) {
        *out = registry_parse_decimal(reinterpret_cast<const char*>(value.data.data()),
                                      static_cast<uint32_t>(value.data.size()));
        return true;
    }
    return false;
}

}  // namespace

extern "C" PELORIX_API int32_t qoraSystemCheckPalOrNtsc(void) {
    tzset();
    // timezone holds seconds west of UTC, without daylight saving, and is valid only after tzset.
    // UTC-5 gives 18000 / 60 / 60 = 5, which is above 3 and selects NTSC; UTC+1 gives -1 and
    // selects PAL.
    const int32_t hours = static_cast<int32_t>(timezone / 60) / 60;
    int32_t result = hours > 3 ? 1 : 0;
    int32_t reg = getRegistryKeyInt("SOFTWARE\\Zentravoss\\Pelorix\\CodecSettings", "TVStandard", -1);
    // The default of -1 stands for a missing value, so a negative number never overrides. Other
    // numbers pass through unchanged, even beyond 0 and 1; qveCheckOptions then leaves the frame
    // rate as it is unless that is 0.
    if (reg >= 0) {
        result = reg;
        DbgLog(LOG_TRACE, 0, "qoraSystemCheck: RegistryOverride TVMode = %d (%s)", reg, tv_mode_name(reg));
    }
    DbgLog(LOG_TRACE, 0, "qoraSystemCheck: TimeZone %d: Setting TVMode %s", hours, tv_mode_name(result));
    return result;
}

// Fields not set here stay 0 from the memset. That includes frame_rate, which qveCheckOptions
// later derives from tv_mode.
extern "C" PELORIX_API int32_t qoraInitQveOptions(qveOptions* o) {
    if (!o) return QORA_PARAMETERS_INVALID;
    std::memset(o, 0, sizeof *o);
    o->codec = 2;
    o->mpeg_version = 2;
    o->bit_rate = 4000000;
    o->N = 12;
    o->M = 3;
    o->tv_mode = qoraSystemCheckPalOrNtsc();
    o->frame_rate_adjust = 1;
    DbgLogTrace(0, "qoraInitQveOptions: MPEG2");
    return 0;
}

// Returns 1 without touching the options when an argument is null, the root is not recognised or
// the key does not exist. Otherwise it returns 0, even if the key holds none of the values.
extern "C" PELORIX_API int32_t qveLoadOptionsFromRegistry(qveOptions* o, const char* path, void* root) {
    if (!o || !path) return 1;
    DbgLog(LOG_TRACE, 0, "Loading qveOptions: RegKey = %s", path);
    const int hive_index = registry_hive_of_root(root);
    const platform::Hive hive = hive_index == 1 ? platform::Hive::Machine : platform::Hive::User;
    if (hive_index < 0 || !platform::registry_key_exists(hive, path)) {
        DbgLog(LOG_TRACE, 0, "LoadOptions: Could not access registry key");
        return 1;
    }
    int32_t profile = 0;
    // Only a profile that differs from the current one clears mpeg_version, so that the version
    // chosen for the old profile does not stay with the new one. After the defaults, a registry
    // profile of 1 changes version 2 to 0.
    if (read_int(hive, path, "EncodingProfile", &profile) && profile != o->profile) {
        o->profile = profile;
        o->mpeg_version = 0;
        DbgLogTrace(0, "Registry Override EncodingProfile = %d", profile);
    }
    struct Field {
        const char* name;
        int32_t* field;
    };
    // Pairs each value name with the address of its field in the caller's record. Ranges are not
    // checked at this point, so an N of 0 is stored and later corrected by qveCheckOptions.
    const Field fields[] = {
        {"N", &o->N},
        {"M", &o->M},
        {"EncodingBitrate", &o->bit_rate},
        {"EncodingSpeed", &o->speed},
        {"MotionEstimation", &o->motion_estimation},
        {"SearchArea", &o->search_area},
        {"NTSC", &o->tv_mode},
        {"Resize", &o->resize},
        {"Width", &o->width},
        {"Height", &o->height},
        {"Interlaced", &o->interlaced},
        {"Prefilter", &o->prefilter},
        {"FrameRateAdjust", &o->frame_rate_adjust},
    };
    for (const Field& f : fields) read_int(hive, path, f.name, f.field);
    DbgLog(LOG_TRACE, 0, "qveLoadOptions: GOP N = %d, M = %d", o->N, o->M);
    DbgLog(LOG_TRACE, 0, "qveLoadOptions: Speed = %x", o->speed);
    DbgLog(LOG_TRACE, 0, "qveLoadOptions: PAL/NTSC = %d", o->tv_mode);
    DbgLog(LOG_TRACE, 0, "qveLoadOptions: Resize = %d", o->resize);
    DbgLog(LOG_TRACE, 0, "qveLoadOptions: Prefilter = %d", o->prefilter);
    DbgLog(LOG_TRACE, 0, "qveLoadOptions: FrameRateAdjust = %d", o->frame_rate_adjust);
    return 0;
}

// A positive result means that settings were corrected, not that the record is unusable. When both
// corrections apply, the 2 for N/M replaces the 1 for interlacing.
extern "C" PELORIX_API int32_t qveCheckOptions(qveOptions* o) {
    if (!o) return QORA_PARAMETERS_INVALID;
    int32_t result = 0;
    if (o->tv_mode == 1) {
        DbgLog(LOG_TRACE, 0, "qveCheckOptions: Setting NTSC Mode (29.97 Hz)");
        o->frame_rate = 29970;
    } else if (o->tv_mode == 0) {
        DbgLog(LOG_TRACE, 0, "qveCheckOptions: Setting PAL Mode (25 Hz)");
        o->frame_rate = 25000;
    } else {
        DbgLog(LOG_TRACE, 0, "qveCheckOptions: Leaving Frame Rate %d", o->frame_rate);
    }
    // Reached with 0 only when tv_mode is neither 0 nor 1, as those set a rate above. The system's
    // standard then decides: 29970 mHz for NTSC, 25000 for anything else.
    if (o->frame_rate == 0) {
        int32_t rate = qoraSystemCheckPalOrNtsc() == 1 ? 29970 : 25000;
        o->frame_rate = rate;
        DbgLogTrace(0, "qveCheckOptions: frame_rate=0, set to %d", rate);
    }
    // MPEG-1 has no interlaced coding. Profile 0 names no format of its own here, so the version
    // decides in that case.
    if ((o->profile == 1 || (o->profile == 0 && o->mpeg_version == 1)) && o->interlaced) {
        DbgLog(LOG_ERROR, 0, "Wrong Interlace Mode, resetting");
        o->interlaced = 0;
        result = 1;
    }
    // M may be 0 but N may not. The two are reset together: N = 12 with M = -1 becomes N = 1, M =
    // 0, which makes every picture intra coded.
    if (o->N <= 0 || o->M < 0) {
        DbgLog(LOG_ERROR, 0, "Wrong N/M Mode, resetting");
        o->N = 1;
        o->M = 0;
        result = 2;
    }
    if (o->resize) {
        // Any tv_mode other than 0 takes the NTSC heights. Profiles outside 1 to 3 keep the width
        // and height already set.
        const bool pal = o->tv_mode == 0;
        switch (o->profile) {
            case 1:
                o->width = 352;
                o->height = pal ? 288 : 240;
                break;
            case 2:
                o->width = 480;
                o->height = pal ? 576 : 480;
                break;
            case 3:
                o->width = 704;
                o->height = pal ? 576 : 480;
                break;
            default: break;
        }
    }
    return result;
}

extern "C" PELORIX_API int32_t qoraInitVideoEncoderOptions(GetVideoCallback get_video,
                                                           BitstreamIoCallback write_bitstream, qveOptions* o,
                                                           EncoderContext* c) {
    // The aspect ratio is written through the sequence header, so the context must have come
    // through init_encoder_context successfully. Option values are copied unchecked.
    if (!o || !c || !c->sequence || !c->sequence->sequence_header) return QORA_PARAMETERS_INVALID;
    c->getVideo = get_video;
    c->writeBitstream = write_bitstream;
    c->window_mode = 0;
    c->log_flags = 0;
    c->search_area = 64;
    c->scene_cut_detection = 1;
    c->picture_count = -1;
    c->input_format.frame_count = -1;
    c->mpeg_version = o->mpeg_version;
    c->profile = o->profile;
    c->N = o->N;
    c->M = o->M;
    c->bit_rate = o->bit_rate;
    c->rc_mode = o->rc_mode;
    c->speed_flags = static_cast<uint32_t>(o->speed);
    c->realtime = o->realtime;
    c->input_format.frame_rate = o->frame_rate;
    // 0 selects half-pel vectors, 3 turns motion vectors off, and any other value gives full-pel
    // vectors. With vectors off, init_fast_estimator creates no estimator.
    if (o->motion_estimation == 0) {
        c->half_pel = 1;
        c->no_motion_vectors = 0;
    } else if (o->motion_estimation == 3) {
        c->half_pel = 0;
        c->no_motion_vectors = 1;
    } else {
        c->half_pel = 0;
        c->no_motion_vectors = 0;
    }
    c->input_format.width = o->width;
    c->input_format.height = o->height;
    // Chroma planes have half the size in both directions (4:2:0), so 352x288 gives 176x144; an
    // odd size rounds down.
    c->input_format.chroma_width = o->width / 2;
    c->input_format.chroma_height = o->height / 2;
    c->input_format.interlace_mode = o->interlaced;
    // Progressive input keeps the field order already in the context; likewise, an aspect ratio of
    // 0 below keeps the sequence header's value.
    if (o->interlaced) c->input_format.top_field_first = o->top_field_first;
    if (o->aspect_ratio) c->sequence->sequence_header->aspect_ratio_information = o->aspect_ratio;
    DbgLog(LOG_TRACE, 0, "zqveenc.ax: new Encoder");
    DbgLog(LOG_TRACE, 0, "zqveenc: fps=%d, Encoding speed: %d, halfpel: %d, bufIntf %d", o->frame_rate,
           static_cast<int>(c->speed_flags), c->half_pel, c->gop_by_gop);
    return 0;
}
