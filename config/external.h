// Calls of the configuration code into other subsystems (input callbacks, rate
// control, transform, kernels, run/level table). Each one is named here once.
#pragma once

#include <cstdint>

#include "pelorix/encoder.h"

namespace ext {

GetVideoCallback default_get_video();
BitstreamIoCallback default_write_bitstream();

int32_t rc_alloc(EncoderContext* context);  // 0, or 4 when a record could not be allocated
void rc_clear(EncoderContext* context);
void rc_free(EncoderContext* context);

void init_motion_kernels(int32_t cpu_mode);
void init_dct(int32_t cpu_mode, int32_t mpeg_version, int32_t q_scale_type, const uint16_t* intra,
              const uint16_t* nonintra);
// Builds the run/level code table; false when its memory could not be had.
bool init_run_level_table();
void free_run_level_table();
// Macroblock fetch routine of the transform for a CPU mode and chroma layout (null
// when the transform is not there).
using FetchRoutine = void (*)(int16_t* const* blocks, int16_t* const* planes, int32_t macroblock,
                              int32_t width);
FetchRoutine select_fetch(int32_t cpu_mode, int32_t chroma_mode);
// Copies the process-wide compatibility word to the transform's own copy.
void set_transform_compatibility(int32_t word);

}  // namespace ext
