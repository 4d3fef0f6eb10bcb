// Push encoder: runs the encoder GOP by GOP on a thread of its own and exchanges
// pictures and coded bytes with a media-filter host.
//
// Hand-over. PushEncoder_Encode copies the host's picture into a queue of pending
// pictures (the host's sample is free again at once) and waits, in 200 ms steps, only
// while the queue is full. The encode thread's picture callback takes pictures from the
// queue in order and converts them. Before every GOP the thread waits until the queue
// holds enough pictures for the whole GOP and the frame store's look-ahead, or until the
// host has marked the end of the input; at the end it fixes the run's picture count so
// that the last GOP holds exactly the pictures that came. Coded bytes collect in an
// output store that the host drains with PushEncoder_GetOutputBuffer; a write that would
// take the store past its limit is refused (the run then ends with a write error), so
// nothing is ever written past a buffer. A run that coded every picture ends with a
// sequence end code; any other run reports its failure through PushEncoder_ExitEncoder.
#include "api/push_encoder.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "api/media_records.h"
#include "api/run_control.h"
#include "api/support.h"
#include "config/encoder_context.h"
#include "config/support.h"
#include "records/internals.h"
#include "foundation/debug_files.h"
#include "foundation/platform_helpers.h"
#include "input/callbacks.h"
#include "pelorix/convert.h"
#include "pelorix/encoder.h"
#include "platform/registry_store.h"

namespace {

constexpr int32_t kEncoderVersionMinimum = 3501;
constexpr int32_t kInitVersionMinimum = 3603;
constexpr int32_t kPushPictureCount = 1000000000;
constexpr int kStepMs = 200;
// The host gives up waiting for room in the picture queue after this long without the
// encoder taking a picture.
constexpr int kHostWaitLimitMs = 30000;
constexpr int kStartWaitMs = 5000;

using GuidBytes = PelorixGuid;

constexpr GuidBytes kVideoMajor = PELORIX_MEDIATYPE_VIDEO_INIT;
constexpr GuidBytes kFormatVideoInfo = PELORIX_FORMAT_VIDEOINFO_INIT;
constexpr GuidBytes kRgb24 = PELORIX_SUBTYPE_RGB24_INIT;
constexpr GuidBytes kRgb32 = PELORIX_SUBTYPE_RGB32_INIT;

bool same_guid(const PelorixGuid& a, const PelorixGuid& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

PelorixGuid fourcc_subtype(uint32_t code) {
    PelorixGuid g = PELORIX_SUBTYPE_FOURCC_INIT(0);
    g.data1 = code;
    return g;
}

// Subtypes accepted, in the order they are tested.
const PelorixGuid kAcceptedSubtypes[] = {
    fourcc_subtype(PELORIX_FOURCC('Y', 'U', 'Y', '2')), kRgb24, kRgb32,
    fourcc_subtype(PELORIX_FOURCC('U', 'Y', 'V', 'Y')), fourcc_subtype(PELORIX_FOURCC('Y', 'V', '1', '2')),
    fourcc_subtype(PELORIX_FOURCC('I', 'Y', 'U', 'V')), fourcc_subtype(PELORIX_FOURCC('I', '4', '2', '0')),
};

const char kDefaultSettingsKey[] = "SOFTWARE\\Zentravoss\\Pelorix\\EncoderSettings";
const char kHostSettingsKey[] = "SOFTWARE\\VARNOLT\\Orbeline\\VCD_Settings";

struct EncoderHandle {
    void* module;
    EncoderContext* context;
    ImageFormatInfo* input_format;
};


struct PushState {
    PushEncoderOptions options{};
    int32_t picture_width = 0;
    int32_t picture_height = 0;
    const char* settings_key = kDefaultSettingsKey;
    EncoderHandle handle{};
    PushEntrySlots slots{};
    const PushEntrySlots* test_slots = nullptr;
    MediaType media_type;  // the accepted media type
    SamplePool* input_pool = nullptr;
    SamplePool* output_pool = nullptr;
    int32_t input_buffer_size = 0;
    // Odd-size planar 4:2:0 pictures whose chroma planes are half the luma rounded up
    // (see decide_chroma_layout); under `mutex` once the run has started.
    bool chroma_round_up = false;
    bool chroma_layout_fixed = false;

    // Picture queue and the thread's events, under `mutex`.
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::vector<uint8_t>> queue;
    int32_t queue_capacity = 0;
    int64_t pushed = 0;             // pictures the host handed over in this run
    int64_t front_index = 0;        // run index of the queue's front picture
    int32_t first_picture_number = -1;
    bool end_of_input = false;
    bool stop_event = false;        // encoder_stop_event: asked to stop, or the thread ended
    bool started_event = false;     // encoder_started_event
    bool thread_ended = false;
    int32_t run_result = 0;
    std::thread thread;

    // Coded bytes waiting for the host, under `output_lock`.
    std::mutex output_lock;
    std::vector<uint8_t> output;
    size_t output_read = 0;
    // Copy of the coded stream, written only when a debug directory is configured.
    FILE* dump = nullptr;

    // The calls that make, start and end the encoder are serialised; the thread that
    // started the running encoder is the only one that may replace it.
    std::mutex control;
    std::thread::id owner_thread;
};

// True when a run started by another thread is still in progress (the caller must not
// replace it: one session per process).
bool run_of_another_thread(PushState& s) {
    if (!s.thread.joinable() || s.owner_thread == std::this_thread::get_id()) return false;
    std::lock_guard<std::mutex> g(s.mutex);
    return !s.thread_ended;
}

PushState& state() {
    static PushState* s = new PushState();  // lives to the end of the process, like the module's globals
    return *s;
}

void default_options(PushState& s) {
    PushEncoderOptions& o = s.options;
    o.codec = 1;
    o.profile = 1;
    o.motion_mode = 1;
    o.reserved_14 = 0;
    o.bit_rate = 1152000;
    o.interlace = 0;
    o.resize = 0;
    o.option13 = 0;
    api::trace(api::kTraceTrace, 1, "DefaultOptions: RegKey = %s", s.settings_key);
    // The settings key only tells whether the host configured the encoder before;
    // without it the GOP structure and speed get their defaults.
    if (platform::registry_key_exists(platform::Hive::User, s.settings_key)) return;
    api::trace(api::kTraceTrace, 1, "DefaultOptions: Could not access registry key- creating defaults");
    o.N = 12;
    o.M = 3;
    o.speed = -1;
}

// The image size that the accepted media type's format block states, 0 when none.
int64_t stated_image_size(const PushState& s) {
    const MediaType& mt = s.media_type;
    if (!mt.format || mt.format_size < PELORIX_VIDEOINFO_IMAGE_SIZE_OFFSET + 4) return 0;
    uint32_t image_size;
    std::memcpy(&image_size, mt.format + PELORIX_VIDEOINFO_IMAGE_SIZE_OFFSET, 4);
    return image_size;
}

// Size of a sample of the accepted format: the format block's image size when it
// carries one, never less than a whole picture of the subtype.
int64_t input_sample_size(const PushState& s) {
    // A picture without a size, or one too large for any sample, has no sample size (the
    // start refuses it).
    if (s.picture_width <= 0 || s.picture_height <= 0 ||
        int64_t(s.picture_width) * s.picture_height > INT32_MAX / 4)
        return 0;
    int64_t need = push_picture_bytes(s.media_type.subtype, s.picture_width, s.picture_height);
    int64_t size = 3ll * s.picture_width * s.picture_height;
    if (int64_t stated = stated_image_size(s); stated > 0) size = stated;
    return size < need ? need : size;
}

bool planar_420_subtype(const PelorixGuid& subtype) {
    PelorixGuid bare = subtype;
    bare.data1 = 0;
    if (!same_guid(bare, fourcc_subtype(0))) return false;
    return subtype.data1 == PELORIX_FOURCC('Y', 'V', '1', '2') || subtype.data1 == PELORIX_FOURCC('I', 'Y', 'U', 'V') ||
           subtype.data1 == PELORIX_FOURCC('I', '4', '2', '0');
}

// Bytes of an odd-size planar 4:2:0 picture whose chroma planes are half the luma
// rounded up; 0 for other subtypes and for sizes where both layouts are the same.
int64_t rounded_up_picture_bytes(const PushState& s) {
    const int32_t w = s.picture_width, h = s.picture_height;
    if (!planar_420_subtype(s.media_type.subtype) || w <= 0 || h <= 0 || (w % 2 == 0 && h % 2 == 0)) return 0;
    return int64_t(w) * h + 2 * (int64_t((w + 1) / 2) * ((h + 1) / 2));
}

// Odd-size planar 4:2:0 comes in two layouts: chroma of half the luma rounded down, or
// rounded up (as YUV4MPEG2 and raw planar files hold it). A length of exactly the
// rounded-up layout's size says which: the format block's image size when it states
// one, else the first sample's length. Anything else keeps the rounded-down layout.
void decide_chroma_layout(PushState& s, EncoderContext* ctx, int64_t length) {
    if (s.chroma_layout_fixed) return;
    s.chroma_layout_fixed = true;
    const int64_t up = rounded_up_picture_bytes(s);
    s.chroma_round_up = up > 0 && length == up;
    if (s.chroma_round_up && ctx) {
        ctx->input_format.chroma_width = (s.picture_width + 1) / 2;
        ctx->input_format.chroma_height = (s.picture_height + 1) / 2;
    }
}

// Planar 4:2:0 of the rounded-up chroma layout into the planes, rows back to back.
void widen_rounded_up_420(const PushState& s, const uint8_t* src, int16_t* Y, int16_t* U, int16_t* V) {
    const int64_t n = int64_t(s.picture_width) * s.picture_height;
    const int64_t c = int64_t((s.picture_width + 1) / 2) * ((s.picture_height + 1) / 2);
    const bool vu = s.media_type.subtype.data1 == PELORIX_FOURCC('Y', 'V', '1', '2');  // V plane first
    for (int64_t i = 0; i < n; ++i) Y[i] = src[i];
    const uint8_t* first = src + n;
    const uint8_t* second = first + c;
    int16_t* a = vu ? V : U;
    int16_t* b = vu ? U : V;
    for (int64_t i = 0; i < c; ++i) a[i] = first[i];
    for (int64_t i = 0; i < c; ++i) b[i] = second[i];
}

// ---- encode thread side -------------------------------------------------------------

int32_t PushEncoder_GetVideo(EncoderContext* ctx, int32_t picture, int16_t** Y, int16_t** U, int16_t** V) {
    PushState& s = state();
    api::trace(api::kTraceTrace, 3, "getVideo %d", picture);
    if (!Y || !U || !V || !*Y || !*U || !*V) return 1;
    std::vector<uint8_t> data;
    bool round_up = false;
    {
        std::unique_lock<std::mutex> g(s.mutex);
        round_up = s.chroma_round_up;
        if (s.first_picture_number < 0) s.first_picture_number = picture;
        int64_t index = int64_t(picture) - s.first_picture_number;
        if (index < s.front_index) {
            api::trace(api::kTraceError, 0, "getVideo: picture %d was taken already", picture);
            return 1;
        }
        for (;;) {
            while (!s.queue.empty() && s.front_index < index) {
                s.queue.pop_front();
                s.front_index += 1;
            }
            if (!s.queue.empty()) break;
            if (s.stop_event) {
                api::trace(api::kTraceTrace, 1, "getVideo: Stop");
                return 1;
            }
            if (s.end_of_input) {
                api::trace(api::kTraceTrace, 1, "getVideo: sample=0 (1)");
                return 1;
            }
            if (!s.changed.wait_for(g, std::chrono::milliseconds(kStepMs), [&] {
                    return !s.queue.empty() || s.stop_event || s.end_of_input;
                }))
                api::trace(api::kTraceLocking, 2, "getVideo: Waiting for EncodeImageEvent");
        }
        api::trace(api::kTraceTrace, 3, "getVideo: got StartEncodeImageEvent");
        data.swap(s.queue.front());
        s.queue.pop_front();
        s.front_index += 1;
    }
    // The host may queue the next picture now.
    s.changed.notify_all();
    int32_t r = 0;
    if (round_up)
        widen_rounded_up_420(s, data.data(), *Y, *U, *V);
    else
        r = qoraConvertToYUV(s.media_type.subtype, 0, s.picture_width, s.picture_height, data.data(), *Y, *U, *V);
    if (r != 0) {
        api::trace(api::kTraceError, 0, "could not convert bitmap format");
        return 1;
    }
    // The converter writes rows back to back; the planes are as wide as the coded picture.
    spread_input_rows(ctx, *Y, *U, *V);
    return 0;
}

int32_t PushEncoder_WriteBitstream(Bitstream*, void* buffer, int32_t size, int32_t count) {
    PushState& s = state();
    if (size < 0 || count < 0) return 0;
    int64_t n = int64_t(size) * count;
    std::lock_guard<std::mutex> g(s.output_lock);
    int64_t held = int64_t(s.output.size() - s.output_read);
    if (held + n > kPushOutputLimit) {
        api::trace(api::kTraceError, 0, "WriteBitstream: %lld bytes refused, the host has not taken %lld bytes",
                   (long long)n, (long long)held);
        return 0;
    }
    if (s.output_read > 0 && s.output_read == s.output.size()) {
        s.output.clear();
        s.output_read = 0;
    }
    const auto* p = static_cast<const uint8_t*>(buffer);
    s.output.insert(s.output.end(), p, p + n);
    if (s.dump) std::fwrite(p, 1, size_t(n), s.dump);
    api::trace(api::kTraceTrace, 2, "WriteBitstream %d Bytes", int(n));
    return int32_t(n);
}

// Waits until the coming GOP can be planned: enough pictures queued for a GOP plus the
// frame store's look-ahead, the end of the input, or a stop. At the end of the input
// the run's picture count becomes the number of pictures pushed.
bool wait_for_gop_input(PushState& s, EncoderContext* ctx) {
    const int64_t need = int64_t(ctx->N > 0 ? ctx->N : 1) + (ctx->M > 0 ? ctx->M : 0) + 1;
    std::unique_lock<std::mutex> g(s.mutex);
    // The run's GOP structure may differ from the options (a profile can change it):
    // the queue must hold what a GOP needs.
    if (s.queue_capacity < need + 1) {
        s.queue_capacity = int32_t(need + 1);
        s.changed.notify_all();
    }
    s.changed.wait(g, [&] {
        return s.stop_event || s.end_of_input || int64_t(s.queue.size()) >= need;
    });
    if (s.stop_event) return false;
    if (s.end_of_input) set_run_picture_count(ctx, int32_t(s.pushed));
    return true;
}

void encode_thread(EncoderContext* ctx) {
    PushState& s = state();
    {
        std::lock_guard<std::mutex> g(s.mutex);
        s.started_event = true;
        api::trace(api::kTraceLocking, 2, "Event Set %p", static_cast<void*>(&s.started_event));
    }
    s.changed.notify_all();
    int32_t r = 0;
    try {
        bool any = false;
        if (wait_for_gop_input(s, ctx)) {
            std::lock_guard<std::mutex> g(s.mutex);
            any = s.pushed > 0;
        }
        // Nothing to code when the input ended (or the host stopped) before any picture.
        r = any ? s.slots.encode(ctx) : QORA_INTERRUPT;
        while (r == 0) {
            if (!wait_for_gop_input(s, ctx)) {
                r = QORA_INTERRUPT;
                break;
            }
            r = s.slots.encode_gop(ctx);
        }
    } catch (...) {
        r = QORA_UNKNOWN_ERROR;
    }
    api::trace(api::kTraceError, 0, "EncodeGop returned %d", r);
    int32_t result;
    if (r == QORA_INTERRUPT && run_completed(ctx)) {
        result = 0;
    } else {
        result = r != 0 ? r : QORA_UNKNOWN_ERROR;
        record_run_failure(ctx, result);
    }
    int32_t finish = s.slots.finish(ctx);
    if (result == 0 && finish != 0) result = finish;
    {
        std::lock_guard<std::mutex> g(s.output_lock);
        if (s.dump) std::fclose(s.dump);
        s.dump = nullptr;
    }
    {
        std::lock_guard<std::mutex> g(s.mutex);
        s.run_result = result;
        s.thread_ended = true;
        s.stop_event = true;
    }
    s.changed.notify_all();
}

void release_context(PushState& s) {
    if (s.handle.context) {
        free_encoder_context(s.handle.context);
        delete s.handle.context;
        s.handle.context = nullptr;
        s.handle.input_format = nullptr;
    }
}

void release_pools(PushState& s) {
    if (s.input_pool) s.input_pool->Destroy();
    if (s.output_pool) s.output_pool->Destroy();
    s.input_pool = nullptr;
    s.output_pool = nullptr;
}

// Stops a thread that still runs (asking it to end) and joins it.
void join_thread(PushState& s, bool ask_stop) {
    if (!s.thread.joinable()) return;
    if (ask_stop) {
        std::lock_guard<std::mutex> g(s.mutex);
        s.stop_event = true;
    }
    s.changed.notify_all();
    api::trace(api::kTraceLocking, 1, "Waiting for Encoder");
    s.thread.join();
    api::trace(api::kTraceTrace, 1, "encode thread finished");
}

int32_t bind_encoder(PushState& s) {
    if (s.test_slots) {
        s.slots = *s.test_slots;
    } else {
        s.slots.init = qve_EncoderInit;
        s.slots.encode = qve_Encode;
        s.slots.encode_gop = qve_EncodeGop;
        s.slots.finish = qve_EncoderFinish;
    }
    api::trace(api::kTraceTrace, 1, "EncoderVersion %d,", PELORIX_ENCODER_VERSION);
    int32_t version = qve_EncoderDllVersion();
    api::trace(api::kTraceTrace, 1, "EncoderVersion from DLL %d,", version);
    return version < kEncoderVersionMinimum ? 10 : 0;
}

int32_t new_encoder(PushState& s) {
    release_context(s);
    auto* ctx = new (std::nothrow) EncoderContext();
    if (!ctx) return 1;
    std::memset(ctx, 0, sizeof *ctx);
    ctx->size = int32_t(sizeof *ctx);
    s.handle.context = ctx;
    s.handle.input_format = &ctx->input_format;
    int32_t v = s.slots.init(ctx);
    if (v == PELORIX_SESSION_BUSY) {
        release_context(s);
        return v;
    }
    if (v < kInitVersionMinimum) {
        api::error("qve_encoder version too old or wrong qve_enc.dll found! - %d", v);
        release_context(s);
        return 1;
    }
    const PushEncoderOptions& o = s.options;
    ctx->gop_by_gop = 2;
    ctx->window_mode = 0;
    ctx->getVideo = PushEncoder_GetVideo;
    ctx->writeBitstream = PushEncoder_WriteBitstream;
    ctx->mpeg_version = o.codec;
    ctx->M = o.M;
    ctx->N = o.N;
    ctx->picture_count = kPushPictureCount;
    ctx->bit_rate = o.bit_rate;
    ctx->realtime = 1;
    ctx->speed_flags = uint32_t(o.speed);
    ctx->search_area = 0;
    ctx->log_flags = 0;
    ctx->profile = o.profile;
    if (o.interlace == 0) {
        ctx->half_pel = o.motion_mode == 0 ? 1 : 0;
        ctx->no_motion_vectors = o.motion_mode == 3 ? 1 : 0;
    }
    ImageFormatInfo& f = ctx->input_format;
    f.width = s.picture_width;
    f.height = s.picture_height;
    f.chroma_width = s.picture_width / 2;
    f.chroma_height = s.picture_height / 2;
    f.interlace_mode = o.interlace;
    if (o.interlace != 0) f.top_field_first = 1;
    f.frame_rate = o.frame_rate;
    f.frame_count = kPushPictureCount;
    api::trace(api::kTraceTrace, 1, "ZVCDVE: new Encoder\n");
    api::trace(api::kTraceTrace, 1, "ZMP2VE: fps=%d, Encoding speed: %d, halfpel: %d\n", f.frame_rate,
               int(ctx->speed_flags), ctx->half_pel);
    return 0;
}

int32_t make_pool(SamplePool** out, int32_t count, int32_t size) {
    int32_t r = 0;
    auto* pool = new (std::nothrow) SamplePool(&r, true);
    if (!pool) return PELORIX_E_OUTOFMEMORY;
    if (r < 0) {
        pool->Destroy();
        return r;
    }
    AllocatorProperties want{count, size, 1, 0}, got{};
    r = pool->SetProperties(&want, &got);
    if (r >= 0) r = pool->Commit();
    if (r < 0) {
        pool->Destroy();
        return r;
    }
    *out = pool;
    return 0;
}

}  // namespace

int64_t push_picture_bytes(const PelorixGuid& subtype, int32_t width, int32_t height) {
    if (width <= 0 || height <= 0) return 0;
    int64_t wh = int64_t(width) * height;
    if (same_guid(subtype, kRgb24)) return 3 * wh;
    if (same_guid(subtype, kRgb32)) return 4 * wh;
    PelorixGuid bare = subtype;
    bare.data1 = 0;
    if (!same_guid(bare, fourcc_subtype(0))) return 0;
    switch (subtype.data1) {
        case PELORIX_FOURCC('Y', 'U', 'Y', '2'):
        case PELORIX_FOURCC('U', 'Y', 'V', 'Y'):
            return 2 * wh;
        case PELORIX_FOURCC('Y', 'V', '1', '2'):
        case PELORIX_FOURCC('I', 'Y', 'U', 'V'):
        case PELORIX_FOURCC('I', '4', '2', '0'):
            return wh + 2 * (int64_t(width / 2) * (height / 2));
        default:
            return 0;
    }
}

void push_encoder_set_entry_slots(const PushEntrySlots* slots) { state().test_slots = slots; }

PushEncoderStatus push_encoder_status() {
    PushState& s = state();
    std::lock_guard<std::mutex> g(s.mutex);
    return PushEncoderStatus{s.options,        s.picture_width, s.picture_height,   s.input_buffer_size,
                             s.queue_capacity, s.thread.joinable() && !s.thread_ended ? 1 : 0,
                             s.settings_key,   s.handle.context};
}

extern "C" {

PELORIX_API int32_t PushEncoder_Create(void) {
    PushState& s = state();
    std::lock_guard<std::mutex> control(s.control);
    if (run_of_another_thread(s)) {
        api::trace(api::kTraceError, 0, "another encoder session is running in this process");
        return PELORIX_SESSION_BUSY;
    }
    cfg::start_trace_log();
    api::trace(api::kTraceTrace, 1, "Construct");
    // The operating-system text goes to the debug log ("Windows Version: ...").
    char os_text[256];
    storeOsVersionText(os_text, sizeof os_text);
    char path[256];
    cfg::host_executable_path(path, 251);
    const char* name = cfg::file_name_part(path);
    if (strcasecmp(name, "Orbelix.exe") == 0) {
        api::trace(api::kTraceTrace, 1, "Orbelix detected");
        s.settings_key = kHostSettingsKey;
    } else {
        api::trace(api::kTraceTrace, 1, "pelorix detected");
        s.settings_key = kDefaultSettingsKey;
    }
    default_options(s);
    // A push encoder made again replaces the previous one: its run ends and its
    // context goes.
    join_thread(s, true);
    release_context(s);
    s.handle = EncoderHandle{};
    if (bind_encoder(s) != 0) api::error("Wrong qve_enc.dll - please reinstall\n");
    return 0;
}

PELORIX_API int32_t PushEncoder_SetOptions(int32_t codec, int32_t profile, int32_t bit_rate, int32_t N, int32_t M,
                                           int32_t speed, int32_t motion_mode, int32_t frame_rate,
                                           int32_t interlace, int32_t coded_width, int32_t coded_height,
                                           int32_t resize, int32_t option13) {
    PushState& s = state();
    std::lock_guard<std::mutex> control(s.control);
    PushEncoderOptions& o = s.options;
    o.codec = codec;
    o.profile = profile;
    o.bit_rate = bit_rate;
    o.N = N;
    o.M = M;
    o.speed = speed;
    o.motion_mode = motion_mode;
    // Hertz below 1000 become thousandths (a negative rate stays negative without overflowing).
    o.frame_rate = frame_rate < 1000 ? int32_t(std::max<int64_t>(int64_t(frame_rate) * 1000, INT32_MIN)) : frame_rate;
    o.interlace = interlace;
    o.coded_width = coded_width;
    o.coded_height = coded_height;
    o.resize = resize;
    o.option13 = option13;
    api::trace(api::kTraceTrace, 0, "SetOptions called by application: codec=%d profile=%d", codec, profile);
    api::trace(api::kTraceTrace, 0, "bitr=%d N=%d M=%d speed=%d resize=%d codw=%d codh=%d ilace=%d", bit_rate, N,
               M, speed, resize, coded_width, coded_height, interlace);
    int32_t result = 0;
    if ((o.profile == 1 || o.codec == 1) && o.interlace != 0) {
        api::trace(api::kTraceError, 0, "Wrong Interlace Mode, resetting");
        o.interlace = 0;
        result = 1;
    }
    // The GOP structure is checked as well, also after an interlace correction: an N of
    // 0 or a negative M would otherwise reach the encoder.
    if (!(o.N > 0 && o.M >= 0)) {
        api::trace(api::kTraceError, 0, "Wrong N/M Mode, resetting");
        o.N = 1;
        o.M = 0;
        result = 1;
    }
    return result;
}

namespace {

// Bytes of a format block that its own contents describe, never more than format_size:
// a video-information block (its 48-byte head and a bitmap header) ends after the bitmap
// header and its colour table or colour masks. A shorter block is taken as stated.
uint32_t described_format_size(const MediaType* mt) {
    constexpr uint32_t kHead = 48, kBitmapHeader = 40;
    if (!mt->format) return 0;
    const uint32_t stated = mt->format_size;
    if (stated < kHead + kBitmapHeader) return stated;
    const uint8_t* b = mt->format + kHead;
    uint32_t header_size, compression, colours_used;
    uint16_t bit_count;
    std::memcpy(&header_size, b, 4);
    std::memcpy(&bit_count, b + 14, 2);
    std::memcpy(&compression, b + 16, 4);
    std::memcpy(&colours_used, b + 32, 4);
    header_size = std::clamp<uint32_t>(header_size, kBitmapHeader, 1024);
    uint32_t table = 0;
    if (colours_used)
        table = std::min<uint32_t>(colours_used, 256) * 4;
    else if (bit_count >= 1 && bit_count <= 8)
        table = (1u << bit_count) * 4;
    else if (compression == 3)
        table = 12;  // three colour masks
    return std::min<uint64_t>(stated, uint64_t(kHead) + header_size + table);
}

}  // namespace

PELORIX_API int32_t PushEncoder_CheckMediaType(const MediaType* media_type) {
    if (!media_type) return 1;
    PushState& s = state();
    std::lock_guard<std::mutex> control(s.control);
    if (!same_guid(media_type->majortype, kVideoMajor)) return 1;
    bool listed = false;
    for (const PelorixGuid& g : kAcceptedSubtypes) listed = listed || same_guid(media_type->subtype, g);
    if (!listed) return 1;
    int32_t width = s.options.coded_width, height = s.options.coded_height;
    // A video-information block describes the pictures the host will send: its bitmap
    // header's size wins over the options.
    constexpr uint32_t kBitmapHeader = 48;
    if (media_type->format && same_guid(media_type->formattype, kFormatVideoInfo) &&
        media_type->format_size >= kBitmapHeader + 12) {
        int32_t w, h;
        std::memcpy(&w, media_type->format + kBitmapHeader + 4, 4);
        std::memcpy(&h, media_type->format + kBitmapHeader + 8, 4);
        if (w > 0 && h != 0 && h != INT32_MIN) {
            width = w;
            height = h < 0 ? -h : h;
        }
    }
    s.picture_width = width;
    s.picture_height = height;
    // The copy takes only the bytes that the block describes: a host's format_size may
    // be larger than the block it handed over.
    MediaType view;
    view.majortype = media_type->majortype;
    view.subtype = media_type->subtype;
    view.fixed_size_samples = media_type->fixed_size_samples;
    view.temporal_compression = media_type->temporal_compression;
    view.sample_size = media_type->sample_size;
    view.formattype = media_type->formattype;
    view.object_interface = media_type->object_interface;
    view.format = media_type->format;
    view.format_size = described_format_size(media_type);
    s.media_type.assign(view);
    view.format = nullptr;  // the host's block
    view.format_size = 0;
    return 0;
}

PELORIX_API int32_t PushEncoder_StartEncoder(void) {
    PushState& s = state();
    std::lock_guard<std::mutex> control(s.control);
    if (run_of_another_thread(s)) {
        api::trace(api::kTraceError, 0, "another encoder session is running in this process");
        return PELORIX_SESSION_BUSY;
    }
    try {
        api::trace(api::kTraceTrace, 1, "startEncoder()");
        join_thread(s, true);
        if (bind_encoder(s) != 0) return 1;
        if (int32_t r = new_encoder(s); r != 0) return r == PELORIX_SESSION_BUSY ? r : 1;
        release_pools(s);
        int64_t in_size = input_sample_size(s);
        if (in_size <= 0 || in_size > INT32_MAX / 16) {
            release_context(s);
            return PELORIX_E_INVALIDARG;
        }
        int32_t r = make_pool(&s.input_pool, 10, int32_t(in_size));
        if (r < 0) {
            release_context(s);
            return r;
        }
        r = make_pool(&s.output_pool, 10, kPushOutputSampleSize);
        if (r < 0) {
            release_pools(s);
            release_context(s);
            return r;
        }
        {
            std::lock_guard<std::mutex> g(s.mutex);
            s.input_buffer_size = int32_t(in_size);
            s.chroma_round_up = false;
            s.chroma_layout_fixed = false;
            if (int64_t stated = stated_image_size(s); stated > 0) decide_chroma_layout(s, s.handle.context, stated);
            s.queue.clear();
            s.queue_capacity = int32_t(std::min<int64_t>(
                int64_t(s.options.N > 0 ? s.options.N : 1) + (s.options.M > 0 ? s.options.M : 0) + 2, INT32_MAX));
            s.pushed = 0;
            s.front_index = 0;
            s.first_picture_number = -1;
            s.end_of_input = false;
            s.stop_event = false;
            s.started_event = false;
            s.thread_ended = false;
            s.run_result = 0;
            api::trace(api::kTraceLocking, 2, "Event Reset %p", static_cast<void*>(&s.stop_event));
        }
        {
            std::lock_guard<std::mutex> g(s.output_lock);
            s.output.clear();
            s.output_read = 0;
            if (s.dump) std::fclose(s.dump);
            s.dump = open_debug_file("dump.mpv", false);
        }
        EncoderContext* ctx = s.handle.context;
        try {
            s.owner_thread = std::this_thread::get_id();
            s.thread = std::thread(encode_thread, ctx);
        } catch (...) {
            api::trace(api::kTraceTrace, 0, "Error starting encode thread");
            release_context(s);
            return 2;
        }
        std::unique_lock<std::mutex> g(s.mutex);
        api::trace(api::kTraceLocking, 2, "Event Wait %p", static_cast<void*>(&s.started_event));
        s.changed.wait_for(g, std::chrono::milliseconds(kStartWaitMs), [&] { return s.started_event; });
        return 0;
    } catch (...) {
        return 1;
    }
}

PELORIX_API int32_t PushEncoder_GetInputBuffer(MediaSample** sample, uint32_t flags) {
    PushState& s = state();
    if (!sample) return PELORIX_E_POINTER;
    *sample = nullptr;
    if (!s.input_pool) return PELORIX_E_NOINTERFACE;
    return s.input_pool->GetBuffer(sample, flags);
}

PELORIX_API int32_t PushEncoder_GetOutputBuffer(MediaSample** sample, uint32_t flags) {
    PushState& s = state();
    if (!sample) return PELORIX_E_POINTER;
    *sample = nullptr;
    if (!s.output_pool) return PELORIX_E_NOINTERFACE;
    int32_t r = s.output_pool->GetBuffer(sample, flags);
    if (r < 0) return r;
    MediaSample* out = *sample;
    std::lock_guard<std::mutex> g(s.output_lock);
    size_t held = s.output.size() - s.output_read;
    size_t n = held < size_t(out->size) ? held : size_t(out->size);
    if (n) std::memcpy(out->buffer, s.output.data() + s.output_read, n);
    s.output_read += n;
    if (s.output_read == s.output.size()) {
        s.output.clear();
        s.output_read = 0;
    }
    out->actual_length = int32_t(n);
    return 0;
}

PELORIX_API int32_t PushEncoder_Encode(MediaSample* sample, uint32_t) {
    PushState& s = state();
    try {
        if (!s.thread.joinable()) return 1;
        if (!sample) {
            {
                std::lock_guard<std::mutex> g(s.mutex);
                s.end_of_input = true;
            }
            s.changed.notify_all();
            return 0;
        }
        std::unique_lock<std::mutex> g(s.mutex);
        // The encode thread reads the context's chroma sizes only once the first
        // picture is queued: the layout is fixed before that, under the lock.
        decide_chroma_layout(s, s.handle.context, sample->actual_length);
        const int64_t need = s.chroma_round_up
                                 ? rounded_up_picture_bytes(s)
                                 : push_picture_bytes(s.media_type.subtype, s.picture_width, s.picture_height);
        if (need <= 0 || sample->actual_length < need || sample->buffer == nullptr) {
            api::trace(api::kTraceError, 0, "could not convert bitmap format");
            return 1;
        }
        std::vector<uint8_t> copy(sample->buffer, sample->buffer + need);
        int waited = 0;
        while (int32_t(s.queue.size()) >= s.queue_capacity && !s.stop_event && !s.end_of_input) {
            if (waited >= kHostWaitLimitMs) return PELORIX_E_TIMEOUT;
            int64_t before = s.front_index;
            s.changed.wait_for(g, std::chrono::milliseconds(kStepMs));
            waited = s.front_index != before ? 0 : waited + kStepMs;
        }
        if (s.stop_event || s.end_of_input) return 1;
        s.queue.push_back(std::move(copy));
        s.pushed += 1;
        g.unlock();
        s.changed.notify_all();
        return 0;
    } catch (...) {
        return 1;
    }
}

PELORIX_API int32_t PushEncoder_ExitEncoder(void) {
    PushState& s = state();
    std::lock_guard<std::mutex> control(s.control);
    if (!s.thread.joinable()) return 0;
    api::trace(api::kTraceTrace, 1, "exitEncoder()");
    bool finishing;
    {
        std::lock_guard<std::mutex> g(s.mutex);
        finishing = s.end_of_input;
    }
    join_thread(s, !finishing);
    std::lock_guard<std::mutex> g(s.mutex);
    return s.run_result;
}

}  // extern "C"
