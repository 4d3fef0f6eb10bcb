// Per-run objects outside the context: the picture-level motion estimator and the
// frame store.
#include <new>

#include "config/encoder_context.h"
#include "config/support.h"
#include "records/internals.h"
#include "input/callbacks.h"
#include "input/frame_store.h"
#include "motion/estimation/fast_estimator.h"

int32_t frame_store_reading_mode(const EncoderContext* c) {
    const int32_t interlace = c->input_format.interlace_mode;
    if (interlace <= 0) return FRAME_STORE_PROGRESSIVE;
    if (interlace == 2 && c->gop_by_gop == 0) return FRAME_STORE_INTERLACED_FIELDS;
    return FRAME_STORE_INTERLACED_FRAMES;
}

int32_t init_fast_estimator(EncoderContext* c) {
    if (!c || !c->internals) return 0;
    qveInternals* in = c->internals;
    in->fast_estimator = nullptr;
    if (c->M == 0) return c->no_motion_vectors;
    if (c->field_mode != 0 && c->field_mode != 2)
        cfg::error("qve_enc", "Internal fast estimation only possible in frame or field mode!");
    if (c->no_motion_vectors == 0) {
        // Null when the estimator cannot be allocated: the run then codes without
        // picture-level candidate vectors.
        const int32_t* g = in->geometry[in->input_geometry_index];
        in->fast_estimator = create_fast_estimator(c->M, in->field_estimation_enabled ? 0 : 1, g[0], g[1],
                                                   c->field_mode == 0 ? 3 : 0, c->cpu_count, c->cpu_mode,
                                                   c->search_area);
    }
    return c->no_motion_vectors;
}

void delete_fast_estimator(EncoderContext* c) {
    if (!c || !c->internals) return;
    destroy_fast_estimator(c->internals->fast_estimator);
    c->internals->fast_estimator = nullptr;
}

int32_t init_frame_buffer(EncoderContext* c) {
    if (!c || !c->internals) return 1;
    const int32_t mode = frame_store_reading_mode(c);
    switch (mode) {
        case FRAME_STORE_PROGRESSIVE: cfg::info("qve_enc", "Initialize frame buffer (Progressive Frames)..."); break;
        case FRAME_STORE_INTERLACED_FIELDS: cfg::info("qve_enc", "Initialize frame buffer (Interlaced Fields)..."); break;
        default: cfg::info("qve_enc", "Initialize frame buffer (Interlaced Frames)..."); break;
    }
    // The open input file delivers what the store asks for: fields in the field mode,
    // frames otherwise, whatever its own header says about its scan.
    if (c->getVideo == qve_GetVideoImage && current_image_set_reading) {
        const int32_t reading =
            mode == FRAME_STORE_INTERLACED_FIELDS ? 2 : (c->input_format.interlace_mode > 0 ? 1 : 0);
        if (current_image_set_reading(reading) != 0) {
            cfg::error("qve_enc", "the input file cannot be read as %s", reading == 2 ? "fields" : "frames");
            throw static_cast<int>(QORA_INPUT_FORMAT_ERROR);  // the run's result (no memory failure)
        }
    }
    // A store left from an earlier run is released first.
    delete_frame_buffer();
    picture_range_reader = new (std::nothrow)
        PictureRangeReader(c->M, c->internals->input_geometry_index, c->internals->coding_geometry_index, mode,
                           c->field_mode, c->sequence, c);
    return picture_range_reader ? 0 : 1;
}

void delete_frame_buffer() {
    if (!picture_range_reader) return;
    delete picture_range_reader;
    picture_range_reader = nullptr;
}
