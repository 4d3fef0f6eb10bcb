// Sequence description records: allocation, defaults and release.
#include "records/sequence_records.h"

#include <cstddef>

#include "records/session_values.h"
#include "records/run_state.h"
#include "foundation/memory.h"

// Records of 32-bit fields keep their exact size (hosts allocate and fill them).
static_assert(sizeof(GopHeaderParams) == 32 && sizeof(SequenceDisplayExtensionParams) == 28 &&
                  sizeof(PictureCodingExtensionParams) == 84 && sizeof(SliceHeaderParams) == 28 &&
                  sizeof(PictureDisplayExtensionParams) == 12 && sizeof(CopyrightExtensionParams) == 24 &&
                  sizeof(MacroblockHeaderParams) == 4 && sizeof(ReservedSequenceRecord) == 44,
              "the sequence records keep their sizes");
static_assert(sizeof(PictureHeaderParams) == 40 && offsetof(PictureHeaderParams, vbv_delay) == 8,
              "the picture header record holds vbv_delay in its third and fourth words");
static_assert(offsetof(PictureCodingExtensionParams, concealment_motion_vectors) == 60 &&
                  offsetof(PictureCodingExtensionParams, sub_carrier_phase) == 80,
              "the picture coding extension record keeps its field order");
// With 8-byte pointers the sum is 8 + 14 * 8 = 120: the first word is padded to 8 bytes so that
// the pointers are aligned. A build with 4-byte pointers stops here.
static_assert(offsetof(MPEG2Sequence, sequence_header) == 8 && offsetof(MPEG2Sequence, gops_left) == 120,
              "the sequence record: a word, fourteen pointers, then gops_left");

namespace {

// The slot is overwritten without a look at its old value, so a record it already held would be
// lost. After a failure the slot is null, which the release relies on.
template <typename T>
bool alloc_record(T*& slot) {
    slot = static_cast<T*>(checked_calloc(sizeof(T), "seq"));
    return slot != nullptr;
}

// Takes the slot by reference so that it can be nulled, which makes a second release of the same
// sequence harmless.
template <typename T>
void free_record(T*& slot) {
    if (slot) {
        checked_free(slot);
        slot = nullptr;
    }
}

}  // namespace

bool alloc_sequence_records(MPEG2Sequence* s) {
    if (!s) return false;
    // The chain stops at the first failure, and later slots keep the value they had on entry, so
    // the slots must be null before the call. editing_information has to come before its two
    // nested records, which are reached through it; its zero fill leaves both null if the chain
    // stops between them.
    bool ok = alloc_record(s->sequence_header) && alloc_record(s->sequence_extension) &&
              alloc_record(s->sequence_display_extension) && alloc_record(s->gop_header) &&
              alloc_record(s->picture_header) && alloc_record(s->picture_coding_extension) &&
              alloc_record(s->picture_display_extension) && alloc_record(s->reserved_record_8) &&
              alloc_record(s->slice_header) && alloc_record(s->macroblock_header) &&
              alloc_record(s->copyright_extension) && alloc_record(s->editing_information) &&
              alloc_record(s->editing_information->item6_record) &&
              alloc_record(s->editing_information->second_record);
    if (!ok) free_sequence_records(s);
    return ok;
}

// Needs every sub-record allocated, since the slots are dereferenced without a test. Each record
// is reset as a whole before its non-zero defaults are set, so a second call also clears values a
// host had filled in.
void init_sequence_defaults(MPEG2Sequence* s) {
    SequenceHeaderParams& sh = *s->sequence_header;
    sh = SequenceHeaderParams{};
    sh.aspect_ratio_information = 2;
    sh.frame_rate_code = 3;
    // The same rate in thousandths: frame_rate_code 3 means 25 frames per second in MPEG, hence
    // 25000. The two have to change together.
    sh.frame_rate = 25000;
    sh.reserved_28 = 1;

    SequenceExtensionParams& se = *s->sequence_extension;
    se = SequenceExtensionParams{};
    // A progressive sequence allows only progressive frame pictures in MPEG-2, so
    // picture_structure 3, frame_pred_frame_dct 1 and progressive_frame 1 below belong to this
    // value. chroma_format 1 is 4:2:0.
    se.progressive_sequence = 1;
    se.chroma_format = 1;

    *s->gop_header = GopHeaderParams{};

    SequenceDisplayExtensionParams& sde = *s->sequence_display_extension;
    sde = SequenceDisplayExtensionParams{};
    // In the MPEG-2 tables 5 is an unspecified video format, and 1 in the next three fields stands
    // for BT.709.
    sde.video_format = 5;
    sde.colour_primaries = 1;
    sde.transfer_characteristics = 1;
    sde.matrix_coefficients = 1;

    PictureHeaderParams& ph = *s->picture_header;
    ph = PictureHeaderParams{};
    // An f_code of 0 is forbidden in MPEG, so the reset value is replaced by 1, the shortest
    // vector range.
    ph.forward_f_code = 1;
    ph.backward_f_code = 1;

    PictureCodingExtensionParams& pce = *s->picture_coding_extension;
    pce = PictureCodingExtensionParams{};
    // Neither this -1 nor the one in intra_vlc_format can be coded (the fields hold 0 to 3 and 0
    // to 1), so both need a real value before the extension is written.
    pce.intra_dc_precision = -1;
    pce.picture_structure = 3;
    pce.frame_pred_frame_dct = 1;
    pce.intra_vlc_format = -1;
    pce.chroma_420_type = 1;
    pce.progressive_frame = 1;
    pce.v_axis = 1;
    pce.field_sequence = 1;
    pce.sub_carrier_phase = 1;

    *s->picture_display_extension = PictureDisplayExtensionParams{};

    ReservedSequenceRecord& r = *s->reserved_record_8;
    r = ReservedSequenceRecord{};
    const int32_t words[8] = {1, 2, 1, 2, 0, 0, 1, 1};
    // Fills words 3 to 10, the last eight of the eleven (44 bytes); words 0 to 2 stay zero.
    for (int i = 0; i < 8; ++i) r.words[3 + i] = words[i];

    *s->slice_header = SliceHeaderParams{};
    s->slice_header->extra_information_slice = 1;
    *s->macroblock_header = MacroblockHeaderParams{};

    CopyrightExtensionParams& ce = *s->copyright_extension;
    ce = CopyrightExtensionParams{};
    ce.original_or_copy = 1;

    EditingInfoParams& ei = *s->editing_information;
    // The two nested pointers are saved first because the reset of ei nulls them; without this
    // both records would leak and the writes below would go through null.
    EditingInfoItemRecord* first = ei.item6_record;
    EditingInfoItemRecord* second = ei.second_record;
    ei = EditingInfoParams{};
    ei.word_0 = 1;
    ei.item1_value = 7;
    ei.word_2 = 1;
    ei.item6_enabled = 1;
    ei.item6_record = first;
    ei.second_record = second;
    *first = EditingInfoItemRecord{};
    first->item6_count = 33;
    *second = EditingInfoItemRecord{};

    s->gops_left = 0;
    // Both pointers refer to the process-wide arrays, not to copies: a change to those arrays
    // shows in every sequence that still has these defaults, and the release leaves them alone.
    s->intra_matrix = intra_quant_matrix;
    s->nonintra_matrix = nonintra_quant_matrix;
    forget_run_state(s);
}

// Returns 1 for a null sequence, else 0. It also accepts the partly filled set of a failed
// allocation. The sequence record itself is not freed.
extern "C" PELORIX_API int32_t free_sequence_records(MPEG2Sequence* s) {
    if (!s) return 1;
    // The nested records go first, as they can't be reached once editing_information is gone.
    if (s->editing_information) {
        free_record(s->editing_information->item6_record);
        free_record(s->editing_information->second_record);
    }
    free_record(s->sequence_header);
    free_record(s->sequence_extension);
    free_record(s->gop_header);
    free_record(s->sequence_display_extension);
    free_record(s->picture_header);
    free_record(s->picture_coding_extension);
    free_record(s->picture_display_extension);
    free_record(s->reserved_record_8);
    free_record(s->slice_header);
    free_record(s->macroblock_header);
    free_record(s->copyright_extension);
    free_record(s->editing_information);
    // The run state is keyed by address, so a later sequence placed at the same address would
    // otherwise inherit it.
    forget_run_state(s);
    return 0;
}

extern "C" PELORIX_API int32_t qve_SequenceInit(MPEG2Sequence* sequence) {
    // A null record or a failed allocation gives the memory error; the record then
    // holds no sub-records and must not be used.
    if (!sequence) return QORA_PARAMETERS_INVALID;
    if (!alloc_sequence_records(sequence)) return QORA_MEMORY_ERROR;
    init_sequence_defaults(sequence);
    return 0;
}
