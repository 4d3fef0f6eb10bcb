// Session opening: qve_EncoderInit, the session initialiser with its registry
// overrides, host-application detection and realtime speed tiers, and the banner.
#include <strings.h>
#include <sys/utsname.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "config/encoder_context.h"
#include "config/external.h"
#include "config/session_guard.h"
#include "config/support.h"
#include "records/internals.h"

namespace {

// Opens an encoding session. The public entry claims the session guard, has the context filled
// with defaults, then runs the session initialiser, which settles options from the host's
// executable name, configuration values and, in realtime mode 2, a speed tier picked by comparing
// system_power with a threshold table. Results go both into the context and into process-wide
// variables such as max_quant_index, which is why only one session may run at a time. Overrides
// have to be read before the tier is applied, and the speed_flags bits tested after it. A failure
// at either stage releases what the session allocated.
constexpr int32_t kTierCount = 10;
constexpr int32_t kTopTier = kTierCount;

// Two parallel columns: tier k is taken when the power is at most thresholds[k], and masks[k] is
// then merged into speed_flags. The search stops at the first match, so thresholds are expected to
// ascend.
struct TierTables {
    int32_t thresholds[kTierCount];
    int32_t masks[kTierCount];
};

// With these values a power of 450 passes 400 but not 500, giving tier 4 and mask 47; above 1000
// the top tier applies.
constexpr TierTables kDefaultTiers = {{100, 200, 300, 400, 500, 600, 700, 800, 900, 1000},
                                      {127, 127, 127, 63, 47, 31, 15, 7, 3, 3}};
// Higher thresholds demand more power for the same tier: 450 gives tier 0 here, and the top tier
// starts above 1700.
constexpr TierTables kOrbelixTiers = {{500, 650, 750, 850, 1000, 1100, 1200, 1400, 1500, 1700},
                                      {63, 63, 63, 63, 63, 63, 31, 31, 7, 1}};
constexpr TierTables kTelvaroTiers = {{300, 400, 500, 600, 700, 800, 900, 1100, 1400, 1600},
                                      {63, 63, 63, 63, 63, 63, 31, 31, 7, 1}};

// A known host matches its executable name with or without the ".exe" ending.
bool host_is(const char* exe, const char* name_with_exe) {
    if (strcasecmp(exe, name_with_exe) == 0) return true;
    // Length without the four characters of ".exe", so the name passed in must end with them.
    // Comparing lengths as well as text stops a longer name that merely begins the same way from
    // matching.
    size_t n = std::strlen(name_with_exe) - 4;
    return std::strlen(exe) == n && strncasecmp(exe, name_with_exe, n) == 0;
}

// Applies tier `tier` (0..9, or the top tier) to the context. Returns the
// max_quant_index for the process-wide value.
int32_t apply_tier(EncoderContext* c, const TierTables& t, int32_t tier) {
    // The top tier is handled first because its number, 10, lies one past the end of both tables.
    // It leaves realtime mode and turns half_pel back on after the caller cleared it; speed_flags
    // is assigned here, dropping earlier bits, while the other tiers only add bits.
    if (tier >= kTopTier) {
        cfg::info("qve_enc", "opt: sysPower level %d MAX", system_power);
        c->search_area = 0;
        c->max_quant_index = 64;
        max_distortion_index = 64;
        c->speed_flags = 7;
        c->half_pel = 1;
        c->realtime = 0;
        return 64;
    }
    cfg::info("qve_enc", "opt: sysPower level %d below %d", system_power, t.thresholds[tier]);
    // Starts from the context's own value, which matters for tier 3 alone: the other tiers replace
    // it.
    int32_t mq = c->max_quant_index;
    switch (tier) {
        case 0:
            c->N = 1;
            c->M = 0;
            mq = 16;
            max_distortion_index = 16;
            break;
        case 1:
            c->N = 12;
            c->M = 3;
            c->no_motion_vectors = 1;
            mq = 32;
            max_distortion_index = 8;
            break;
        case 2:
            c->N = 12;
            c->M = 3;
            c->no_motion_vectors = 1;
            mq = 64;
            max_distortion_index = 32;
            break;
        case 3:
            // With M at 1 and N above 1, as here and in tier 4, set_sequence_parameters signals
            // low_delay for MPEG-2; tier 0 does not get it because its N is 1.
            c->N = 3;
            c->M = 1;
            c->search_area = 4;
            max_distortion_index = 8;
            // Accepts multiples of 16 only: 40 leaves a remainder of 8 and is lowered to 32.
            if (mq & 15) {
                cfg::error("qve_enc", "illegal max_quant %d", mq);
                // The quantisers work on whole groups of 16 coefficients: use the
                // nearest safe count instead of indexing past a block.
                mq = safe_max_quant_index(mq);
            }
            break;
        case 4:
            c->N = 6;
            c->M = 1;
            c->search_area = 32;
            mq = 64;
            max_distortion_index = 32;
            break;
        case 5:
        case 6:
        case 7:
            // N and M are not touched from this tier upwards, so the configured picture pattern
            // stays.
            c->search_area = 32;
            mq = 64;
            max_distortion_index = 32;
            break;
        default:  // 8, 9
            c->search_area = 0;
            mq = 64;
            max_distortion_index = 64;
            break;
    }
    c->max_quant_index = mq;
    // The low three bits are set whatever the mask says, so masks 1 and 3 both contribute 7.
    c->speed_flags |= static_cast<uint32_t>(t.masks[tier]) | 7u;
    return mq;
}

}  // namespace

// Clamps to 16..64 and rounds down to a multiple of 16: 0 becomes 16, 50 becomes 48 and 100
// becomes 64.
int32_t safe_max_quant_index(int32_t value) {
    if (value < 16) return 16;
    if (value > 64) return 64;
    return value & ~15;
}

// The comparison is inclusive: with the default table 500 gives tier 4 and 501 gives tier 5. Power
// above the last threshold returns 10, which is not a valid table index.
int32_t speed_tier_for_power(const int32_t thresholds[10], int32_t power) {
    for (int32_t k = 0; k < kTierCount; ++k)
        if (power <= thresholds[k]) return k;
    return kTopTier;
}

int32_t set_memory_callbacks(MemoryAllocCallback alloc_cb, MemoryFreeCallback free_cb) {
    // Both callbacks are needed by every allocation: a half-set or empty pair keeps
    // the callbacks already installed.
    if (alloc_cb && free_cb) cfg::set_memory_callbacks(alloc_cb, free_cb);
    // The result is 0 even when the pair was ignored, so a caller cannot tell from it whether the
    // callbacks changed.
    return 0;
}

extern "C" PELORIX_API int32_t qora_SetMemoryCallbacks(MemoryAllocCallback alloc_cb,
                                                       MemoryFreeCallback free_cb) {
    return set_memory_callbacks(alloc_cb, free_cb);
}

// Any mode other than 0 and 1, negative ones included, enables half-pel search. Only mode 0 writes
// no_motion_vectors; the others leave it as it was.
int32_t set_motion_estimation_mode(EncoderContext* c, int32_t mode) {
    if (!c) return 0;
    if (mode == 0) {
        c->no_motion_vectors = 1;
        c->half_pel = 0;
        cfg::info("qveParams", "Disable Motion Vectors");
    } else if (mode == 1) {
        c->half_pel = 0;
        cfg::info("qveParams", "Disable Half Pel Estimation");
    } else {
        c->half_pel = 1;
        cfg::info("qveParams", "Enable Half Pel Estimation");
    }
    return 0;
}

void reset_session_counters(qveInternals* in) {
    if (!in) return;
    in->pictures_done = 0;
    in->end_picture = 100000000;
    in->first_picture = 0;
    in->macroblocks_per_row = 0;
    in->pictures_to_code = 1;
    std::memset(in->picture_statistics, 0, sizeof in->picture_statistics);
    // set_sequence_parameters weighs these counts to choose a scan order when none is requested;
    // with all of them zero both sums tie and zigzag is chosen.
    std::memset(in->scan_statistics, 0, sizeof in->scan_statistics);
    // A run that ended without its teardown would otherwise leave these behind.
    free_macroblock_records(in);
    debug_picture_number = 0;
}

int32_t os_version_text(char* buffer, int32_t size) {
    if (!buffer || size <= 0) return 0;
    struct utsname u {};
    int n;
    if (uname(&u) == 0)
        n = std::snprintf(buffer, static_cast<size_t>(size), "%s %s", u.sysname, u.release);
    else
        n = std::snprintf(buffer, static_cast<size_t>(size), "Linux");
    if (n < 0) n = 0;
    // snprintf reports the length the full text would need, so a truncated result is cut to what
    // the buffer holds: 200 characters into 128 bytes returns 127. The terminator is not counted.
    return n >= size ? size - 1 : n;
}

const char* cpu_mode_name(int32_t mode) {
    switch (mode) {
        case 1: return "MMX";
        case 2: return "SSE";
        case 3: return "3DNOW";
        case 4: return "SSE2";
        case -16: return "ALTIVEC";
        default: return "Non-MMX";
    }
}

void print_version_banner() {
    cfg::info("qve_enc", "Pelorix MPEG-2 Video Encoder Core Version %d - compiled %s", PELORIX_ENCODER_VERSION,
              "Nov 16 2004");
    uint32_t major = 0, minor = 0;
    cfg::library_version(&major, &minor);
    cfg::info("qve_enc", "Version Resource Info: %x.%x", major, minor);
    char os[128];
    os_version_text(os, sizeof os);
    // May be null, in which case the banner reports one CPU and mode 0.
    EncoderContext* c = current_encoder_context;
    cfg::info("qve_enc", "System: %s, %d CPU(s) at %d MHz, %s mode", os, c ? c->cpu_count : 1, cpu_mhz,
              cpu_mode_name(c ? c->cpu_mode : 0));
}

// Later steps override earlier ones: context values, then host detection, then configuration
// values, then the tier. Nothing is released here on failure; qve_EncoderInit does that for any
// nonzero result.
int32_t qve_EncoderInitSession(EncoderContext* c) {
    if (!c || !c->sequence) return -1;
    current_encoder_context = c;

    // -1 stands for "not configured". Zero is a usable logging value, hence the test for >= 0
    // where the power settings require >= 1.
    int32_t v = cfg::config_value("ForceLog", -1);
    if (v >= 0) {
        c->log_flags = v;
        cfg::warning("qve_enc", "Registry-Setting for Logging = %d", v);
    }
    cfg::trace(0, "qve_EncoderInitSession");
    set_memory_callbacks(c->allocCallback, c->freeCallback);

    cfg::set_process_cpu_mode(c->cpu_mode);
    ext::init_motion_kernels(c->cpu_mode);

    // A local copy, so configured thresholds affect this session and not the constant tables.
    TierTables tiers = kDefaultTiers;
    if (host_is(host_exe_name, "Orbelix.exe")) {
        c->realtime = 2;
        c->search_area = 0;
        c->log_flags = 0;
        cfg::warning("qve_enc", "Orbelix detected");
        cfg::set_app_key("SOFTWARE\\VARNOLT\\Orbeline\\VCD_Settings");
        tiers = kOrbelixTiers;
        c->speed_flags = 7;
    } else if (host_is(host_exe_name, "Telvaro2K.exe")) {
        c->realtime = 2;
        c->search_area = 32;
        c->log_flags = 0;
        cfg::warning("qve_enc", "Telvaro2K detected");
        cfg::set_app_key("SOFTWARE\\Drummeloch\\VCD_Settings");
        tiers = kTelvaroTiers;
        c->speed_flags = 7;
    }

    // Zero is ignored, so this setting can switch realtime on but not off. Value 1 still reads the
    // power settings below, but only 2 applies a tier.
    v = cfg::config_value("RealtimeEncoding", -1);
    if (v >= 1) {
        c->realtime = v;
        cfg::warning("qve_enc", "Registry-Setting for RealtimeEncoding = %d", v);
    }
    if (c->realtime > 0) {
        v = cfg::config_value("SystemPower", -1);
        if (v >= 1) {
            system_power = v;
            cfg::warning("qve_enc", "Registry-Setting for SystemPower = %d", v);
        }
        // Level 0 acts as the gate: unless it is configured, levels 1 to 9 are not looked up. A
        // level missing from the configuration keeps its table value.
        v = cfg::config_value("SysPowerLevel0", -1);
        if (v >= 1) {
            tiers.thresholds[0] = v;
            cfg::warning("qve_enc", "Using Registry Setting for SysPowerLevel 0 = %d", v);
            for (int k = 1; k < kTierCount; ++k) {
                char name[32];
                std::snprintf(name, sizeof name, "SysPowerLevel%d", k);
                int32_t t = cfg::config_value(name, -1);
                if (t >= 1) tiers.thresholds[k] = t;
            }
        }
    }
    v = cfg::config_value("MotionEstimation", -1);
    if (v >= 0) {
        set_motion_estimation_mode(c, v);
        cfg::warning("qve_enc", "Registry-Setting for Motion Estimation = %d", v);
    }

    // All ones marks flags nobody set. It must be replaced before the bit tests below, which would
    // otherwise all succeed.
    if (c->speed_flags == 0xFFFFFFFFu) {
        cfg::warning("qve_enc", "Realtime mode autodetection");
        c->speed_flags = 1;
    }

    int32_t quant_index = c->max_quant_index;
    if (c->realtime == 2) {
        cfg::warning("qve_enc", "Realtime mode enabled");
        // Overrides a MotionEstimation setting read above; only the top tier turns half-pel search
        // on again.
        c->half_pel = 0;
        c->scene_cut_detection = 1;
        // Quality 1..10 picks a tier by setting system_power exactly to that tier's threshold.
        // With the default table, quality 5 gives power 500 and so tier 4. The top tier cannot be
        // reached this way.
        int32_t q = cfg::config_value("EncodingQuality", -1);
        if (q >= 1 && q <= 10) {
            cfg::info("qve_enc", "opt: EncodingQuality %d, sysPower level %d", q - 1, tiers.thresholds[q - 1]);
            system_power = tiers.thresholds[q - 1];
        } else {
            cfg::info("qve_enc", "opt: EncodingQuality %d, sysPower auto set level %d", q - 1, system_power);
        }
        quant_index = apply_tier(c, tiers, speed_tier_for_power(tiers.thresholds, system_power));
    }
    // The quantisers index a 64-entry block in groups of 16: never hand them more.
    int32_t safe = safe_max_quant_index(quant_index);
    if (safe != quant_index) {
        cfg::warning("qve_enc", "max quant index %d out of range, using %d", quant_index, safe);
        quant_index = safe;
    }
    max_quant_index = quant_index;
    compatibility_mode = c->compatibility_mode;
    ext::set_transform_compatibility(compatibility_mode);

    if (c->speed_flags & 0x2000u) c->half_pel = 0;
    if (c->speed_flags & 0x800u) c->no_intra_b = 1;
    // Every tier sets bit 0x2, so realtime mode 2 always gets here with it on. Only an undecided,
    // negative scan order is filled in; set_sequence_parameters decides again for MPEG-2 frame
    // pictures.
    if ((c->speed_flags & 0x2u) && c->sequence->picture_coding_extension &&
        c->sequence->picture_coding_extension->alternate_scan < 0)
        c->sequence->picture_coding_extension->alternate_scan = c->input_format.interlace_mode >= 1 ? 1 : 0;
    if ((c->speed_flags & 0x4000u) && c->fixed_quant == 0) c->fixed_quant = 2;

    if (compatibility_mode == 0) c->rc_flags = 1;
    if (ext::rc_alloc(c) != 0) return QORA_MEMORY_ERROR;

    // Mode 5 is a request rather than a lasting state: it becomes mode 1 plus two flag bits.
    // Adding the bits after apply_tier keeps the top tier's assignment from erasing them.
    if (c->input_format.interlace_mode == 5) {
        c->input_format.interlace_mode = 1;
        cfg::info("qve_enc", "Speed: Fast Interlaced");
        c->field_mode = 0;
        c->speed_flags |= 0x30000u;
    }
    reset_session_counters(c->internals);
    ext::rc_clear(c);
    return 0;
}

// Success returns the encoder version, not 0, and a null context simply queries that version. A
// failed initialisation returns its error code after cleanup.
extern "C" PELORIX_API int32_t qve_EncoderInit(EncoderContext* c) {
    cfg::start_trace_log();
    cfg::trace(0, "Pelorix: qve_EncoderInit");
    // One session per process: while another one runs, nothing is touched.
    session_guard::Scope scope(c, session_guard::Call::Open);
    if (scope.refused()) return c ? scope.refused() : PELORIX_ENCODER_VERSION;
    // A host states in `size` how many bytes it allocated (0: not stated). Filling a record
    // shorter than this library's would write past the host's block, so it is refused untouched.
    if (c && c->size > 0 && c->size < static_cast<int32_t>(sizeof(EncoderContext))) {
        cfg::error("qve_enc", "EncoderContext too small (%d bytes, %d needed)", c->size,
                   static_cast<int32_t>(sizeof(EncoderContext)));
        return -1;
    }
    compatibility_mode = 65535;
    if (!c) return PELORIX_ENCODER_VERSION;
    // What the previous session allocated goes now (the same record initialised again,
    // or a record the host released after qve_EncoderFinish).
    session_guard::begin_session(c);
    // A message callback that the host set before the call stays: it receives the
    // session's messages from the banner on.
    const MessageCallback host_callback = c->messageCallback;
    int32_t r;
    // Exceptions are turned into error codes here so that none crosses the C interface into the
    // host.
    try {
        r = init_encoder_context(c);
        if (r == 0 && host_callback) c->messageCallback = host_callback;
        if (r == 0) r = qve_EncoderInitSession(c);
    } catch (const std::bad_alloc&) {
        r = QORA_MEMORY_ERROR;
    } catch (...) {
        r = QORA_UNKNOWN_ERROR;
    }
    if (r != 0) {
        // An allocation failed: nothing of the session stays, and the host is told so
        // (qve_Encode and qve_EncoderFinish on this record report the same).
        if (r < 0) r = QORA_MEMORY_ERROR;
        ext::rc_free(c);
        release_sub_records(c);
        // The failure may have come before the session initialiser set this pointer, so it is
        // cleared only if it refers to this context.
        if (current_encoder_context == c) current_encoder_context = nullptr;
        cfg::error("qve_enc", "qve_EncoderInit failed (%d)", r);
        session_guard::end_init(c, r);
        return r;
    }
    print_version_banner();
    session_guard::end_init(c, 0);
    return PELORIX_ENCODER_VERSION;
}

// Gives the version without going through the session guard or changing any state, so it can be
// called while a session runs.
extern "C" PELORIX_API int32_t qve_EncoderDllVersion(void) { return PELORIX_ENCODER_VERSION; }
