// Per-run reset of the encoder's working state.
#include "records/internals.h"

#include "foundation/log.h"

int32_t debug_picture_number = 0;

// Clears by plain assignment, and a null record leaves everything untouched, the global picture
// number included.
void reset_internals(qveInternals* in) {
    if (!in) return;
    in->gop_state = 2;
    in->older_anchor_top_field_first = -1;
    in->older_anchor_picture_structure = -1;
    in->older_anchor_repeat_first_field = -1;
    in->anchor_top_field_first = -1;
    in->anchor_picture_structure = -1;
    in->anchor_repeat_first_field = -1;
    in->pictures_started = 0;
    in->field_dct_macroblocks = 0;
    in->scene_cut_in_gop = 0;
    in->scene_cut_count = 0;
    in->fade_count = 0;
    in->compensation_option = 0;
    in->adaptive_field_mode = 0;
    in->previous_motion_type = 0;
    in->dc_reset_pending = 0;
    in->previous_mb_address = 0;
    for (int32_t& s : in->last_field_selects) s = 0;
    in->flush_each_picture = 0;
    in->alloc_recon_per_picture = 0;
    in->previous_sad = 0;
    in->temp_frame_next = 0;
    in->temp_frame_count = 0;
    in->prefaulted_ring_frames = 0;
    in->last_error = 0;
    // These pointers are only forgotten: whatever they own must be released before the reset.
    in->current_picture = nullptr;
    in->current_recon = nullptr;
    in->forward_reference = nullptr;
    in->newest_anchor = nullptr;
    in->forward_reference_bottom = nullptr;
    in->newest_anchor_bottom = nullptr;
    in->temp_frames = nullptr;
    in->macroblock_records = nullptr;
    in->gops_coded = 0;
    in->anchor_distance = 0;
    in->stop_pending = 0;
    debug_picture_number = 0;
    DbgLogTrace(1, "need_alloc_recons = %d", 0);
}
