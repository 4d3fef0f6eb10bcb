// Slice layer: one slice per macroblock row, and the dispatch of each macroblock
// to motion compensation (P and B pictures) and to the macroblock coder.
#include <cstring>

#include "records/session_values.h"
#include "bitstream/bitstream.h"
#include "encoder/debug_dumps.h"
#include "records/internals.h"
#include "encoder/mb_syntax.h"
#include "encoder/pipeline.h"
#include "encoder/pipeline_support.h"
#include "foundation/frame.h"
#include "pelorix/result.h"

void slice_position(int32_t row, int32_t vertical_size, int32_t* position, int32_t* extension) {
    if (vertical_size > 2800) {
        *position = (row % 128) + 1;
        *extension = (row / 128) % 8;
    } else {
        *position = row + 1;
        *extension = -1;
    }
}

int32_t mv_cost_weight_for(int32_t bit_rate) {
    if (bit_rate < 3000000) return 8;
    if (bit_rate < 4500000) return 4;
    if (bit_rate < 5500000) return 2;
    return 1;
}

namespace {

// The running macroblock number when the old-compensation notice was last given: it
// restarts with every run, so the notice comes once per run.
int32_t old_compensation_noticed_at = -1;

}  // namespace

void motion_comp_frame(EncoderContext* ctx, int32_t weight, int16_t* predictors, int32_t address, int32_t* cost,
                       int32_t width, int32_t height, int16_t** prediction) {
    if (!(compatibility_mode & 0x80)) {
        // The old compensation that a compatibility mode without bit 0x80 selects is
        // not there: coding the macroblock against whatever the prediction holds would
        // corrupt the picture, so the current compensation forms a valid prediction.
        pipeline_services::trace(3, "USE_OLD_MOTION_COMP");
        if (old_compensation_noticed_at < 0 || debug_picture_number < old_compensation_noticed_at) {
            pipeline_services::warning("Compatibility mode %d asks for the old motion compensation (bit 0x80 clear); "
                                       "using the current one", int(compatibility_mode));
        }
        old_compensation_noticed_at = debug_picture_number;
    }
    // Without a prediction the macroblock would be coded against stale data.
    if (!motion_services.compensate_frame) {
        pipeline_services::error("Illegal Comp Mode");
        throw QORA_FEATURE_NOT_SUPPORTED;
    }
    motion_services.compensate_frame(ctx, weight, predictors, address, cost, width, height, prediction);
}

void motion_comp_field(EncoderContext* ctx, int32_t weight, int32_t second_field, int16_t* predictors, int32_t address,
                       int32_t* cost, int32_t width, int32_t height, int16_t** prediction) {
    if (!motion_services.compensate_field) {
        pipeline_services::error("Illegal Comp Mode");
        throw QORA_FEATURE_NOT_SUPPORTED;
    }
    motion_services.compensate_field(ctx, weight, second_field, predictors, address, cost, width, height, prediction);
}

void send_slice(EncoderContext* ctx, int32_t first, int32_t count, int32_t width, int32_t height, Bitstream* bs) {
    qveInternals* in = ctx->internals;
    MPEG2Sequence* seq = ctx->sequence;
    const int32_t mb_width = width / 16;
    const int32_t row = mb_width > 0 ? first / mb_width : 0;
    int32_t position, extension;
    slice_position(row, seq->sequence_header->vertical_size, &position, &extension);
    if (extension >= 0) seq->slice_header->slice_vertical_position_extension = extension;
    write_slice_start(bs, row, seq->sequence_header->vertical_size, mpeg2_flag);

    int16_t predictors[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    const int32_t weight = mv_cost_weight_for(ctx->bit_rate);
    int32_t cost = 0;
    mbInfo* mb = ctx->mb_info;
    const int32_t type = seq->picture_header->picture_coding_type;
    const int32_t structure = seq->picture_coding_extension->picture_structure;
    Frame* cur = in->current_picture;
    int16_t* planes[3] = {cur->y, cur->u, cur->v};

    for (int32_t i = 0; i < count; ++i) {
        const int32_t address = first + i;
        fetch_macroblock_func(mb->blocks, planes, address, width);
        int32_t intra_picture = 0;
        if (type == kPictureI) {
            intra_picture = 1;
        } else if (structure == kFramePicture) {
            motion_comp_frame(ctx, weight, predictors, address, &cost, width, height, mb->prediction);
        } else {
            motion_comp_field(ctx, weight, type == kPicturePAfterIField ? 1 : 0, predictors, address, &cost, width,
                              height, mb->prediction);
        }
        if (ctx->log_flags & 0x40) block_dump(ctx, mb, intra_picture != 0);
        send_macroblock(ctx, mb, predictors, intra_picture, address, i == 0 ? 1 : 0, bs);
    }
    bitstream_align_byte(bs);
}
