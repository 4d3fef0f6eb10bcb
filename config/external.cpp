// Calls into other subsystems (see external.h).
#include "config/external.h"

#include "encoder/vlc.h"
#include "input/callbacks.h"
#include "kernels/kernels.h"
#include "ratecontrol/ratecontrol.h"
#include "transform/transform.h"

namespace ext {

// Forwards the configuration code's calls to the global functions of other subsystems, adding null
// guards for rate control and turning exceptions into a result. The leading :: matters: without
// it, a wrapper that shares its target's name would call itself.
GetVideoCallback default_get_video() { return &qve_GetVideoImage; }
BitstreamIoCallback default_write_bitstream() { return &write_bitstream_file; }

int32_t rc_alloc(EncoderContext* context) { return ::rc_alloc(context); }
void rc_clear(EncoderContext* context) {
    // A context without a rate control record is skipped, so this may be called before rc_alloc.
    if (context && context->rate_control) ::rc_clear(context->rate_control);
}
void rc_free(EncoderContext* context) {
    if (context && context->rate_control) ::rc_free(context);
}

void init_motion_kernels(int32_t cpu_mode) { ::init_motion_kernels(cpu_mode); }
void init_dct(int32_t cpu_mode, int32_t mpeg_version, int32_t q_scale_type, const uint16_t* intra,
              const uint16_t* nonintra) {
    ::InitDCT(cpu_mode, mpeg_version, q_scale_type, intra, nonintra);
}
bool init_run_level_table() {
    // Both steps share one try block, so an exception from either one gives false and none reaches
    // the caller.
    try {
        ::init_run_level_table();
        ::choose_coefficient_writer_forms();
    } catch (...) {
        return false;
    }
    return true;
}
void free_run_level_table() { ::free_run_level_table(); }
FetchRoutine select_fetch(int32_t cpu_mode, int32_t chroma_mode) {
    return ::select_fetch_macroblock(cpu_mode, chroma_mode);
}
void set_transform_compatibility(int32_t word) { transform_compatibility_mode = word; }

}  // namespace ext
