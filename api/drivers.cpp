// Exported drivers of an encoding run: qve_Encode prepares and starts a run,
// qve_EncoderProc opens the output and hands over to the main loop,
// qve_EncoderFinish ends a run, qve_EncodeCmd does all of it from a command-line
// text, and three small services.
//
// Failures are never reported as success: a run's nonzero result is remembered in the
// internal state, and the finishing call returns it and then writes no sequence end
// code; a run that stopped before its last picture, or whose output lost bytes, is
// reported as failed as well.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "api/drivers.h"
#include "api/run_control.h"
#include "api/support.h"
#include "config/encoder_context.h"
#include "config/session_guard.h"
#include "config/support.h"
#include "bitstream/bitstream.h"
#include "records/internals.h"
#include "encoder/pipeline.h"
#include "foundation/platform_helpers.h"
#include "input/frame_store.h"
#include "ratecontrol/ratecontrol.h"
#include "pelorix/encoder.h"
#include "pelorix/file_input.h"
#include "platform/cancel_request.h"
#include "plugins/plugins.h"
#include "ui/ui.h"

namespace {

EncoderContext global_context_storage;

// Sample inputs of the built-in test modes 2 and 3 (relative to the working directory).
const char kTestModeFile2[] = "pelorix_test_mode2.y4m";
const char kTestModeFile3[] = "pelorix_test_mode3.y4m";

// The process's command line, arguments separated by blanks.
std::string process_command_line() {
    std::string text;
    if (FILE* f = std::fopen("/proc/self/cmdline", "rb")) {
        int c;
        while ((c = std::fgetc(f)) != EOF) text.push_back(c == 0 ? ' ' : char(c));
        std::fclose(f);
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

Bitstream* run_bitstream(EncoderContext* ctx) {
    if (!ctx) return nullptr;
    if (ctx->bitstream) return ctx->bitstream;
    return ctx->internals ? ctx->internals->bitstream : nullptr;
}

int32_t guarded(EncoderContext* ctx, int32_t (*body)(EncoderContext*)) {
    int32_t r;
    try {
        r = body(ctx);
    } catch (qora_return_values e) {
        r = int32_t(e);
    } catch (int e) {
        r = e;
    } catch (const std::bad_alloc&) {
        r = QORA_MEMORY_ERROR;
    } catch (...) {
        r = QORA_UNKNOWN_ERROR;
    }
    return r;
}

int32_t encode_body(EncoderContext* ctx) {
    int32_t r = qve_EncoderInitSession(ctx);
    if (r != 0) return r;
    if (ctx->internals) ctx->internals->last_error = 0;
    apply_test_mode(test_mode, ctx);
    if (ctx->gop_by_gop) {
        api::info("Buffer Encoding");
    } else {
        api::info("File Encoding - Input File: %s", ctx->input_file_name ? ctx->input_file_name : "");
        api::info("Command Line  - %s", process_command_line().c_str());
        qve_FileInit(nullptr);
        r = qve_EncoderGetFileInfo(ctx->input_file_name, &ctx->input_format);
        if (r != 0) return r;
        if (ctx->input_format.frame_count > 1 && ctx->picture_count == 0) {
            // In 64 bits: a first picture far outside the file must not overflow here
            // (the input check refuses it).
            const int64_t n = int64_t(ctx->input_format.frame_count) - ctx->first_picture + 1;
            if (n > 0 && n <= INT32_MAX) ctx->picture_count = int32_t(n);
        }
    }
    // The host's input tells no length: the run ends with the input (see qve_EncodeGop).
    if (ctx->internals)
        ctx->internals->input_ends_run =
            ctx->gop_by_gop && (ctx->picture_count < 0 || uint32_t(ctx->input_format.frame_count) <= 1) ? 1 : 0;
    open_encoder_window(ctx);
    apply_profile(ctx);
    if (ctx->parameter_file_name && ctx->parameter_file_name[0]) {
        // The file holds over the input's own format; options given after -a on a
        // command line hold over the file.
        if (read_parameter_file(ctx, ctx->sequence) != 0) return 1;
        if (reapply_options_after_parameter_file(ctx) != 0) return 1;
    }
    apply_profile(ctx);
    if (check_input(ctx) != 0) return QORA_INPUTFILE_INVALID;
    r = encoder_proc(ctx);
    if (r != 0) api::trace(api::kTraceTrace, 3, "EncoderProc returns %d", r);
    return r;
}

}  // namespace

EncoderContext* global_encoder_context = &global_context_storage;

int32_t apply_test_mode(int32_t mode, EncoderContext* ctx) {
    if (!ctx) return 0;
    ImageFormatInfo& f = ctx->input_format;
    switch (mode) {
        case 1:
            ctx->realtime = 1;
            ctx->gop_by_gop = 1;
            ctx->timing = 1;
            if (f.width < 10) f.width = 320;
            if (f.height < 10) f.height = 240;
            if (f.frame_rate < 10) f.frame_rate = 25000;
            f.interlace_mode = 0;
            f.chroma_width = f.width / 2;
            f.chroma_height = f.height / 2;
            f.chroma_format = 420;
            f.frame_count = ctx->picture_count;
            api::info("Test Mode %d, Buffer encoding", mode);
            break;
        case 2:
        case 3: {
            const char* name = mode == 2 ? kTestModeFile2 : kTestModeFile3;
            size_t n = std::strlen(name) + 1;
            auto* copy = static_cast<char*>(cfg::alloc(n, "input name"));
            if (copy) {
                std::memcpy(copy, name, n);
                session_guard::forget_name(ctx->input_file_name);
                cfg::release(ctx->input_file_name);
                session_guard::note_name(copy);
                ctx->input_file_name = copy;
            }
            ctx->picture_count = mode == 2 ? 4 : 200;
            ctx->timing = 1;
            ctx->speed_flags = mode == 2 ? 2 : 2047;
            ctx->N = mode == 2 ? 1 : 12;
            ctx->M = 1;
            api::info("Test Mode %d, File %s", mode, name);
            break;
        }
        case 9:
            ctx->realtime = 1;
            test_mode = 0;
            break;
        case 10:
            ctx->cpu_mode = 0;
            cfg::set_process_cpu_mode(0);
            test_mode = 0;
            break;
        default:
            break;
    }
    return 0;
}

void open_encoder_window(EncoderContext* ctx) {
    if (!ctx || ctx->window_mode == 0) return;
    EncoderWindowParams& p = default_window_params;
    p.previewMode = ctx->window_mode;
    const int32_t width = ctx->input_format.width, height = ctx->input_format.height;
    if (ctx->window_mode > 1 && width > 1 && width < 750) {
        p.width = width;
        p.height = height;
    } else {
        p.width = 320;
        p.height = 200;
    }
    if (ctx->input_format.interlace_mode > 1) p.height /= 2;
    qve_EncoderWindow(&p);
    // Without a display the progress window is text on standard error. A host that
    // watches the progress itself keeps its own callback.
    if (!ctx->progressCallback) ctx->progressCallback = progress_callback;
}

int32_t encoder_proc(EncoderContext* ctx) {
    int32_t r = make_output_filename(ctx);
    Bitstream* bs = run_bitstream(ctx);
    if (!bs) return QORA_MEMORY_ERROR;
    bitstream_init_writer(bs);
    if (ctx->gop_by_gop) {
        bs->is_open = 1;
        bs->file_name = ctx->output_file_name;
    } else {
        if (r != 0 || !ctx->output_file_name) {
            api::error("could not open output %s", ctx->output_file_name ? ctx->output_file_name : "");
            return QORA_OUTPUT_FILE_NOT_CREATABLE;
        }
        api::info("Output: %s", ctx->output_file_name);
        if (bitstream_open_write(bs, ctx->output_file_name) != 0) {
            api::error("could not open output %s", ctx->output_file_name);
            return QORA_OUTPUT_FILE_NOT_CREATABLE;
        }
    }
    if (ctx->readBitstream) bs->read_routine = ctx->readBitstream;
    if (ctx->writeBitstream) bs->write_routine = ctx->writeBitstream;
    init_fast_estimator(ctx);
    // The main loop reads pictures from the frame store at once: a store that could not
    // be made ends the run here.
    if (init_frame_buffer(ctx) != 0 || !picture_range_reader) return QORA_MEMORY_ERROR;
    return qve_EncoderMain(ctx);
}

void release_encode_resources(EncoderContext* ctx, int32_t* close_result) {
    close_current_image_file();
    if (ctx) delete_fast_estimator(ctx);
    delete_frame_buffer();
    Bitstream* bs = run_bitstream(ctx);
    if (ctx && ctx->internals && bs) {
        if (bs->is_open) {
            int32_t ok = bitstream_close(bs);
            if (close_result) *close_result = ok;
        } else {
            bitstream_release(bs);  // a buffer set up for an output that never opened
        }
    }
}

int32_t encoder_finish(EncoderContext* ctx) {
    int32_t e = 0;
    int32_t overflows = -1, underflows = -1;
    if (ctx && ctx->rate_control) {
        overflows = ctx->rate_control->vbv_overflows;
        underflows = ctx->rate_control->vbv_underflows;
    }
    if (ctx && ctx->internals) {
        qveInternals* in = ctx->internals;
        Bitstream* bs = run_bitstream(ctx);
        e = in->last_error;
        if (e == 0 && bs && bs->write_failed) e = QORA_WRITE_ERROR;
        // A run that began coding but stopped before its last picture is not complete.
        if (e == 0 && bs && bs->is_open && in->pictures_to_code > 0 && in->pictures_done < in->pictures_to_code)
            e = QORA_INTERRUPT;
        if (e == 0) {
            if (bs && bs->is_open && bs->buffer) {
                try {
                    bitstream_put_bits(bs, 0x000001B7u, 32);
                } catch (...) {
                    e = QORA_WRITE_ERROR;
                }
            }
            // The progress shown ends at the whole run, not at the start of its last picture.
            if (ctx->progressCallback && in->pictures_to_code > 0 && in->pictures_done >= in->pictures_to_code) {
                const int32_t total = int32_t(in->pictures_to_code);
                ctx->progressCallback(total, total);
            }
            if (overflows > 0) api::info("VBV Overflows: %d", overflows);
            if (underflows > 0) api::info("VBV Underflows: %d", underflows);
            if (in->fade_count) api::info("Detected Fades: %d", in->fade_count);
            if (in->scene_cut_count) api::info("Detected Scene Cuts: %d", in->scene_cut_count);
        }
        try {
            qve_delete_buffers(in, ctx->mb_info, ctx->M);
        } catch (...) {
            api::warning("qve_delete_buffers");
        }
    }
    int32_t close_result = 1;
    try {
        release_encode_resources(ctx, &close_result);
    } catch (...) {
        close_result = 0;
    }
    // The end code and the buffered bits reach the output only through the close.
    if (close_result == 0 && e == 0) e = QORA_WRITE_ERROR;
    if (ctx && ctx->internals) {
        ctx->internals->input_ends_run = 0;
        ctx->internals->last_error = e;
        if (e > 1) api::error("Terminating Encoder (%d - %s).", e, qoraGetLastErrorMsg(e));
    }
    if (e == 0 || !ctx || !ctx->internals) api::info("Encoding finished.");
    platform::clear_cancel_request();  // a cancel request ends with the run it stopped
    return e;
}

namespace {

void release_open_run(EncoderContext* ctx) {
    if (!ctx) return;
    if (ctx->internals) qve_delete_buffers(ctx->internals, ctx->mb_info, ctx->M);
    close_current_image_file();
    delete_fast_estimator(ctx);
    delete_frame_buffer();
    if (Bitstream* bs = run_bitstream(ctx)) bitstream_release(bs);
}

// The session guard (config/) ends an open run through this slot.
[[maybe_unused]] const bool release_open_run_filled = (session_guard::release_open_run = release_open_run, true);

}  // namespace

namespace {

// Releases what a command-line run leaves in the global context: the sub-records and
// the two name buffers; the names that point into the argument vector are cleared.
void release_command_context(EncoderContext* ctx) {
    ctx->parameter_file_name = nullptr;
    ctx->log_file_name = nullptr;
    free_encoder_context(ctx);
    session_guard::forget_name(ctx->input_file_name);
    session_guard::forget_name(ctx->output_file_name);
    cfg::release(ctx->input_file_name);
    cfg::release(ctx->output_file_name);
    ctx->input_file_name = nullptr;
    ctx->output_file_name = nullptr;
}

}  // namespace

extern "C" {

PELORIX_API int32_t qve_Encode(EncoderContext* context) {
    if (!context) return -1;
    session_guard::Scope scope(context, session_guard::Call::Run);
    if (scope.refused()) return scope.refused();
    if (!context->sequence) return -1;
    int32_t r = guarded(context, encode_body);
    record_run_failure(context, r);
    return r;
}

PELORIX_API int32_t qve_EncoderProc(EncoderContext* context) {
    if (!context) return -1;
    session_guard::Scope scope(context, session_guard::Call::Run);
    if (scope.refused()) return scope.refused();
    if (!context->sequence) return -1;
    int32_t r = guarded(context, encoder_proc);
    record_run_failure(context, r);
    return r;
}

PELORIX_API int32_t qve_EncoderFinish(EncoderContext* context) {
    session_guard::Scope scope(context, session_guard::Call::Finish);
    if (scope.refused()) return scope.refused() == session_guard::kClosed ? 0 : scope.refused();
    try {
        return encoder_finish(context);
    } catch (...) {
        return QORA_UNKNOWN_ERROR;
    }
}

PELORIX_API int32_t qve_EncodeCmd(const char* command_line) {
    EncoderContext* ctx = global_encoder_context;
    session_guard::Scope scope(ctx, session_guard::Call::Open);
    if (scope.refused()) return scope.refused();
    int32_t v = qve_EncoderInit(ctx);
    if (v < 0) return -1;
    if (v != PELORIX_ENCODER_VERSION) return v;
    char** argv = nullptr;
    int32_t argc = splitCommandLine(command_line ? command_line : "", &argv);
    if (argc < 0) {
        free_encoder_context(ctx);
        return QORA_MEMORY_ERROR;
    }
    ctx->window_mode = 2;
    if (argc > 0) getDirectoryPart(argv[0], plugin_path, sizeof plugin_path);
    int32_t r;
    if (argc < 2) {
        print_short_usage();
        if (ctx->internals) ctx->internals->last_error = 1;
        r = encoder_finish(ctx);
        if (r == 0) r = 1;
        release_command_context(ctx);
        freeCommandLine(argc, argv);
        return r;
    }
    int32_t options = 1;
    try {
        options = qve_EncoderOptionsFromArg(argc, argv, ctx);
    } catch (...) {
        options = 1;
    }
    if (options != 0) {
        release_encode_resources(ctx, nullptr);
        release_command_context(ctx);
        freeCommandLine(argc, argv);
        return command_line_asked_for_help() ? 0 : 1;  // help that was asked for is no failure
    }
    r = qve_Encode(ctx);
    if (r == QORA_READ_ERROR)
        api::error("Could not read frames. Maybe problem with video codec. Try to adjust the image plug-in options.");
    else if (r == QORA_INPUTFILE_INVALID && !current_image_file)  // the input check gave its own reason
        api::error("Could not read input file %s ", ctx->input_file_name ? ctx->input_file_name : "");
    qve_FileClose(nullptr);
    // A failed run that wrote nothing leaves no empty output file behind (only a regular
    // file this run opened; never a device, a pipe or a link).
    Bitstream* out = run_bitstream(ctx);
    std::string remove_output;
    if (r != 0 && out && out->is_open && out->file_handle && ctx->output_file_name) remove_output = ctx->output_file_name;
    if (ctx->internals) ctx->internals->last_error = r;
    int32_t f = encoder_finish(ctx);
    if (r == 0) r = f;
    struct stat st;
    if (!remove_output.empty() && lstat(remove_output.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
        unlink(remove_output.c_str());
    release_command_context(ctx);
    freeCommandLine(argc, argv);
    return r;
}

PELORIX_API void qve_RequestCancel(void) { platform::request_cancel(); }

PELORIX_API int32_t qve_SetBitstreamBuffer(uint32_t* buffer, int32_t size_in_words) {
    EncoderContext* ctx = global_encoder_context;
    session_guard::Scope scope(ctx, session_guard::Call::Step);
    if (scope.refused() == session_guard::kBusy) return scope.refused();
    if (scope.refused() || !ctx->internals) return 1;
    Bitstream* bs = ctx->internals->bitstream;
    if (!bs) return 2;
    if (size_in_words < 0 || (buffer && size_in_words == 0)) return QORA_PARAMETERS_INVALID;
    bs->buffer = buffer;
    bs->capacity = uint32_t(size_in_words);
    return 0;
}

PELORIX_API int32_t qve_SetHandles(int32_t, int32_t) { return 0; }

PELORIX_API int32_t qve_EncoderDialog(EncoderContext* context) {
    try {
        if (coding_options_dialog(context) < 0)
            api::info("Coding Options: no display available, the options are left unchanged");
    } catch (...) {
    }
    return 0;
}

}  // extern "C"
