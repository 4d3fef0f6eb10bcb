// Per-run set-up and teardown: chroma layout, matrices, transform slots, the run's
// buffers, the macroblock fetch routine; the built-in quantiser matrix sets.
#include <time.h>

#include <cstring>

#include "config/encoder_context.h"
#include "config/external.h"
#include "records/run_state.h"
#include "config/session_guard.h"
#include "config/support.h"
#include "records/internals.h"
#include "records/run_hooks.h"

// ---- Matrices --------------------------------------------------------------------------

const uint16_t default_intra_matrix[64] = {
    8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37, 19, 22, 26, 27, 29, 34,
    34, 38, 22, 22, 26, 27, 29, 34, 37, 40, 22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32,
    35, 40, 48, 58, 26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83};

// All entries are equal, so no frequency is quantised more coarsely than another. It serves every
// non-intra set number without a table of its own, 0 and 2 among them.
const uint16_t flat_nonintra_matrix[64] = {
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16};

namespace {

// For sets 1 and 5. Its entries stop at 40 where the default matrix climbs to 83, so high
// frequencies keep more detail and cost more bits.
const uint16_t kIntraSet1[64] = {
    8,  16, 19, 22, 26, 26, 26, 26, 16, 16, 22, 24, 26, 26, 26, 26, 19, 22, 26, 27, 30, 30,
    30, 30, 22, 22, 26, 27, 30, 30, 30, 30, 22, 26, 27, 29, 32, 32, 32, 32, 26, 27, 29, 32,
    36, 36, 36, 36, 26, 27, 29, 34, 38, 38, 38, 38, 27, 29, 35, 38, 40, 40, 40, 40};

// For sets 2 and 3. Follows the default matrix at low frequencies and jumps to 99 in the last
// columns, which quantises the finest horizontal detail very coarsely.
const uint16_t kIntraSet2[64] = {
    8,  16, 19, 22, 26, 27, 99, 99, 16, 16, 22, 24, 27, 29, 99, 99, 19, 22, 26, 27, 29, 34,
    99, 99, 22, 22, 26, 27, 29, 34, 99, 99, 22, 26, 27, 29, 32, 35, 99, 99, 26, 27, 29, 32,
    35, 40, 99, 99, 26, 27, 29, 34, 38, 99, 99, 99, 27, 29, 35, 38, 99, 99, 99, 99};

// For set 4. The 99s already begin in the sixth column, earlier than in the matrix of sets 2 and
// 3, so more of the block is quantised coarsely.
const uint16_t kIntraSet4[64] = {
    8,  16, 19, 22, 26, 99, 99, 99, 16, 16, 22, 24, 27, 99, 99, 99, 19, 22, 26, 27, 29, 99,
    99, 99, 22, 22, 26, 27, 29, 99, 99, 99, 22, 26, 27, 29, 32, 99, 99, 99, 26, 27, 29, 32,
    35, 99, 99, 99, 26, 27, 29, 34, 99, 99, 99, 99, 27, 29, 35, 99, 99, 99, 99, 99};

const uint16_t kNonIntraSet1[64] = {
    16, 17, 18, 19, 20, 21, 22, 23, 17, 18, 19, 20, 21, 22, 23, 24, 18, 19, 20, 21, 22, 23,
    24, 25, 19, 20, 21, 22, 23, 24, 26, 27, 20, 21, 22, 23, 25, 26, 27, 28, 21, 22, 23, 24,
    26, 27, 28, 30, 22, 23, 24, 26, 27, 28, 30, 31, 23, 24, 25, 27, 28, 30, 31, 33};

// The same as kNonIntraSet1 except for eight entries in the lower right corner, which are raised
// to 99.
const uint16_t kNonIntraSet3[64] = {
    16, 17, 18, 19, 20, 21, 22, 23, 17, 18, 19, 20, 21, 22, 23, 24, 18, 19, 20, 21, 22, 23,
    24, 25, 19, 20, 21, 22, 23, 24, 26, 27, 20, 21, 22, 23, 25, 26, 27, 28, 21, 22, 23, 24,
    26, 27, 99, 99, 22, 23, 24, 26, 27, 99, 99, 99, 23, 24, 25, 27, 28, 99, 99, 99};

// The matrix behind number 101, which the Video CD settings and profile 101 write into
// load_non_intra_quantiser_matrix.
const uint16_t kNonIntraSet101[64] = {
    16, 16, 17, 19, 20, 21, 22, 23, 16, 16, 18, 20, 21, 22, 23, 24, 17, 18, 19, 21, 22, 23,
    24, 25, 19, 20, 21, 22, 23, 24, 26, 27, 20, 21, 22, 23, 24, 25, 27, 29, 21, 22, 23, 24,
    25, 27, 29, 31, 22, 23, 24, 25, 27, 29, 31, 33, 23, 24, 25, 27, 29, 31, 33, 35};

}  // namespace

TimerRecord timer_table[10];

// The main loop calls the run's set-up through the slots of records/run_hooks.h.
namespace {
// Adapters that give the hooks a plain signature by fixing the call kind to Step. leave_step
// reports status 0 whatever the step did.
int32_t enter_step(EncoderContext* c) { return session_guard::admit(c, session_guard::Call::Step); }
void leave_step(EncoderContext* c) { session_guard::leave(c, session_guard::Call::Step, 0); }
// The variable exists only for its initialiser: the comma expression fills run_hooks while the
// program's static objects are set up and then yields true. The initialiser's order has to match
// the member order of RunHooks.
[[maybe_unused]] const bool run_hooks_filled =
    (run_hooks = RunHooks{encoder_setup, check_parameters, free_block_tables, enter_step, leave_step}, true);
}  // namespace

// Maps a set number to a constant table. 0 and unknown numbers get the default matrix, so the
// result is never null and choose_matrices can copy from it directly.
const uint16_t* intra_matrix_for_set(int32_t set) {
    switch (set) {
        case 1:
        case 5: return kIntraSet1;
        case 2:
        case 3: return kIntraSet2;
        case 4: return kIntraSet4;
        default: return default_intra_matrix;
    }
}

const uint16_t* non_intra_matrix_for_set(int32_t set) {
    switch (set) {
        case 1:
        case 4:
        case 5: return kNonIntraSet1;
        case 3: return kNonIntraSet3;
        case 101: return kNonIntraSet101;
        default: return flat_nonintra_matrix;
    }
}

// ---- Timers -------------------------------------------------------------------------------

void timer_table_init() {
    for (TimerRecord& t : timer_table) {
        // The whole record is reset first, and the frequency is written afterwards because the
        // reset would wipe it.
        t = TimerRecord{};
        t.frequency = 1000000000;  // monotonic clock in nanoseconds
    }
}

namespace {
// Its constructor fills the table during static initialisation, so the frequencies are in place
// without an explicit call.
struct TimerTableAtLoad {
    TimerTableAtLoad() { timer_table_init(); }
} timer_table_at_load;
}  // namespace

// ---- Block tables and buffers ---------------------------------------------------------------

int32_t alloc_block_tables(mbInfo* mb) {
    if (!mb) return QORA_MEMORY_ERROR;
    // Each of the five tables is an array of n pointers into one contiguous area of 128 bytes a
    // block, that is 64 values of 16 bits. A count of 0 or less is treated as failure.
    const int32_t n = mb->block_count > 0 ? mb->block_count : 0;
    int16_t** tables[5] = {};
    bool ok = n > 0;
    for (int t = 0; ok && t < 5; ++t) {
        auto** table = static_cast<int16_t**>(cfg::alloc(sizeof(int16_t*) * static_cast<size_t>(n), "x"));
        auto* area = static_cast<int16_t*>(cfg::alloc(128u * static_cast<size_t>(n), "x"));
        if (!table || !area) {
            // This round's pair is not yet recorded in tables, so it is released here; the loop
            // below takes care of the rounds completed before it.
            cfg::release(table);
            cfg::release(area);
            ok = false;
            break;
        }
        std::memset(area, 0, 128u * static_cast<size_t>(n));
        // Entry 0 is the start of the area, and the release code relies on that to free it. The
        // entries must not be reordered.
        for (int32_t i = 0; i < n; ++i) table[i] = area + 64 * i;
        tables[t] = table;
    }
    if (!ok) {
        for (int16_t** table : tables)
            if (table) {
                // The area is reachable only through entry 0, so it has to go before the pointer
                // array.
                cfg::release(table[0]);
                cfg::release(table);
            }
        return QORA_MEMORY_ERROR;
    }
    // The fields are written only once all five tables exist, so after a failure mb is unchanged.
    // Earlier tables would be lost here, so they must be released before this function is called.
    mb->blocks = tables[0];
    mb->prediction = tables[1];
    mb->coefficients = tables[2];
    mb->levels = tables[3];
    mb->dequantised = tables[4];
    return 0;
}

void free_block_tables(mbInfo* mb) {
    if (!mb || !mb->blocks) return;
    // Holds the addresses of the fields so that the loop can clear them as well as free them. With
    // blocks null, a second call returns at once.
    int16_t*** tables[5] = {&mb->blocks, &mb->prediction, &mb->coefficients, &mb->levels, &mb->dequantised};
    for (int16_t*** slot : tables) {
        if (*slot) {
            cfg::release((*slot)[0]);
            cfg::release(*slot);
        }
        *slot = nullptr;
    }
}

// Makes the buffers of one run. On failure it returns without undoing what it has made so far;
// everything is already stored in the records, where free_run_buffers finds it.
int32_t init_buffers(qveInternals* in, mbInfo* mb, int32_t M) {
    if (!in || !mb) return QORA_MEMORY_ERROR;
    if (alloc_block_tables(mb) != 0) return QORA_MEMORY_ERROR;

    const size_t count = in->macroblock_count > 0 ? static_cast<size_t>(in->macroblock_count) : 0;
    // Sizes are in bytes for one macroblock: one 32-bit motion type, eight 16-bit vector values
    // and four 16-bit field selects.
    in->macroblock_motion_types = static_cast<uint32_t*>(cfg::calloc(4 * count, "init_buffers"));
    in->macroblock_vectors = static_cast<int16_t*>(cfg::calloc(16 * count, "init_buffers"));
    in->macroblock_field_selects = static_cast<int16_t*>(cfg::calloc(8 * count, "init_buffers"));
    if (!in->macroblock_motion_types || !in->macroblock_vectors || !in->macroblock_field_selects) {
        cfg::error("mem", "Memory overflow - per-macroblock arrays of %d macroblocks.", static_cast<int>(count));
        return QORA_MEMORY_ERROR;
    }

    // An index outside 0 to 5 falls back to the 4:2:0 geometry, so the array is not read out of
    // bounds.
    const int32_t* g = in->geometry[in->coding_geometry_index >= 0 && in->coding_geometry_index < 6
                                        ? in->coding_geometry_index
                                        : kGeometry420];
    if (!in->alloc_recon_per_picture) {
        in->temp_frame_next = 0;
        in->prefaulted_ring_frames = 0;
        // Twice M frames: M = 3 gives 6. With M = 0 there is no ring and temp_frames stays null.
        in->temp_frame_count = M > 0 ? 2 * M : 0;
        in->temp_frames = nullptr;
        if (in->temp_frame_count > 0) {
            auto** frames = static_cast<Frame**>(
                cfg::alloc(sizeof(Frame*) * static_cast<size_t>(in->temp_frame_count), "tempframe"));
            if (!frames) {
                in->temp_frame_count = 0;
                return QORA_MEMORY_ERROR;
            }
            // If a later frame cannot be allocated, the entries behind it are null and not random,
            // which matters because free_run_buffers visits all temp_frame_count entries.
            std::memset(frames, 0, sizeof(Frame*) * static_cast<size_t>(in->temp_frame_count));
            in->temp_frames = frames;
            for (int32_t i = 0; i < in->temp_frame_count; ++i) {
                frames[i] = cfg::frame_alloc(g[0], g[1], g[2], g[3]);
                if (!frames[i]) return QORA_MEMORY_ERROR;
                cfg::frame_set_format(frames[i], 3);
            }
        }
    }
    return ext::init_run_level_table() ? 0 : QORA_MEMORY_ERROR;
}

void free_macroblock_records(qveInternals* in) {
    if (!in) return;
    cfg::release(in->macroblock_motion_types);
    cfg::release(in->macroblock_vectors);
    cfg::release(in->macroblock_field_selects);
    in->macroblock_motion_types = nullptr;
    in->macroblock_vectors = nullptr;
    in->macroblock_field_selects = nullptr;
}

// Tears down what init_buffers made, including a set-up that stopped halfway. Pointers and counts
// are reset as well, so encoder_setup can call it before each run whether or not an earlier one
// was torn down.
void free_run_buffers(EncoderContext* c) {
    if (!c) return;
    if (qveInternals* in = c->internals) {
        free_macroblock_records(in);
        if (in->temp_frames) {
            // The frames go first, since the array holding their pointers is released right after.
            for (int32_t i = 0; i < in->temp_frame_count; ++i) cfg::frame_release(&in->temp_frames[i]);
            cfg::release(in->temp_frames);
            in->temp_frames = nullptr;
        }
        in->temp_frame_count = 0;
        in->temp_frame_next = 0;
    }
    free_block_tables(c->mb_info);
    ext::free_run_level_table();
}

void select_mb_fetch(int32_t cpu_mode, int32_t chroma_mode) {
    fetch_macroblock_func = ext::select_fetch(cpu_mode, chroma_mode);
}

// ---- encoder_setup ---------------------------------------------------------------------------

namespace {

// Chooses the matrix sets of this run. The record carries the load flag during the
// run; the set number is remembered so that the next run of the same sequence
// chooses the same set again unless configuration wrote a new number.
void choose_matrices(MPEG2Sequence* seq, qveInternals* in) {
    SequenceHeaderParams* sh = seq->sequence_header;
    SequenceRunState& rs = run_state_for(seq);
    int32_t intra_set = sh->load_intra_quantiser_matrix;
    int32_t non_intra_set = sh->load_non_intra_quantiser_matrix;
    // If the first run used set 3, the record now holds flag 1 and the run state holds 3. The next
    // run reads 1, recognises its own flag and goes back to set 3; a 4 written in between differs
    // from the flag and is taken as a new choice.
    if (rs.matrices_valid) {
        if (intra_set == rs.intra_flag_written) intra_set = rs.intra_set;
        if (non_intra_set == rs.non_intra_flag_written) non_intra_set = rs.non_intra_set;
    }
    const uint16_t* intra = intra_matrix_for_set(intra_set);
    const uint16_t* non_intra = non_intra_matrix_for_set(non_intra_set);
    in->intra_matrix_set = intra;
    in->non_intra_matrix_set = non_intra;
    // Numbers above 1 are reduced to the flag 1, while 0 and 1 pass unchanged. This must follow
    // the table lookup, which needs the full set number.
    sh->load_intra_quantiser_matrix = intra_set > 1 ? 1 : intra_set;
    sh->load_non_intra_quantiser_matrix = non_intra_set > 1 ? 1 : non_intra_set;
    rs.intra_set = intra_set;
    rs.non_intra_set = non_intra_set;
    rs.intra_flag_written = sh->load_intra_quantiser_matrix;
    rs.non_intra_flag_written = sh->load_non_intra_quantiser_matrix;
    rs.matrices_valid = true;
    // The chosen matrices are copied into shared arrays, and the sequence points at those, not at
    // the constant tables. Choosing matrices for another sequence therefore changes what this one
    // sees.
    std::memcpy(intra_quant_matrix, intra, sizeof intra_quant_matrix);
    std::memcpy(nonintra_quant_matrix, non_intra, sizeof nonintra_quant_matrix);
    seq->intra_matrix = intra_quant_matrix;
    seq->nonintra_matrix = nonintra_quant_matrix;
}

}  // namespace

// Prepares a run in dependent steps: the chroma layout fixes the block count, old buffers go
// before the internals are reset, the matrices are chosen before the transform is set up with
// them, and the buffers come last because they need the block count and the flags.
int32_t encoder_setup(EncoderContext* c) {
    if (!c || !c->sequence || !c->internals || !c->mb_info || !c->sequence->sequence_header)
        return QORA_PARAMETERS_INVALID;
    MPEG2Sequence* seq = c->sequence;
    qveInternals* in = c->internals;

    set_sequence_parameters(c);

    if (seq->sequence_extension->chroma_format == 2) {
        blocks_per_macroblock = 8;
        // alloc_block_tables sizes its tables by this count, so it must be set before
        // init_buffers: 8 blocks for 4:2:2, made of four luma and four chroma, against 6 for
        // 4:2:0.
        c->mb_info->block_count = 8;
        // The planes of a 4:2:2 sequence are 4:2:2 throughout (check_input chose the
        // layout): fetching them as 4:2:0 planes would code another picture than the
        // one reconstructed, and predictions would leave the decoder's references.
        // (Only a context that skipped the check still has 4:2:0 planes: those are
        // fetched with their chroma lines repeated.)
        c->chroma_mode = in->coding_geometry_index == kGeometry422 ? 2 : 1;
    } else {
        blocks_per_macroblock = 6;
        c->mb_info->block_count = 6;
        c->chroma_mode = 0;
    }

    // Buffers of an earlier run that was not torn down are released before the reset
    // forgets them.
    free_run_buffers(c);
    reset_internals(in);
    in->flush_each_picture = ((c->gop_by_gop & 1) == 0 && compatibility_mode != 0) ? 1 : 0;
    // Set after the reset and before init_buffers, which reads it to decide whether to make the
    // frame ring. Only bit 1 counts, so 2 and 3 switch it on while 1 does not.
    in->alloc_recon_per_picture = (c->scene_cut_detection & 2) ? 1 : 0;

    // Must run before init_dct, which is handed the shared matrix arrays filled here.
    choose_matrices(seq, in);
    ext::init_dct(c->cpu_mode, c->mpeg_version, seq->picture_coding_extension->q_scale_type, intra_quant_matrix,
                  nonintra_quant_matrix);

    // A failure is not returned at once: the fetch routine and mpeg2_flag are still set, and the
    // status goes back at the end. Buffers made before the failure stay in place until
    // free_run_buffers is called.
    int32_t status = init_buffers(in, c->mb_info, c->M);
    select_mb_fetch(c->cpu_mode, c->chroma_mode);
    mpeg2_flag = c->mpeg_version == 2 ? 1 : 0;
    if (status != 0) cfg::error("qve_enc", "encoder_setup: buffers for the run could not be allocated");
    return status;
}
