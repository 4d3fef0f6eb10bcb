// What a run's set-up derived into the sequence records, remembered so that the
// next run of the same sequence derives it afresh instead of inheriting it:
// the matrix set numbers (the records carry only load flags during a run), and the
// profile/level indication and VBV size the set-up chose itself.
#pragma once

#include <cstdint>

struct MPEG2Sequence;

struct SequenceRunState {
    const MPEG2Sequence* sequence = nullptr;
    // Matrix set numbers chosen by the last set-up, and the load flags written over them.
    int32_t intra_set = 0;
    int32_t non_intra_set = 0;
    int32_t intra_flag_written = 0;
    int32_t non_intra_flag_written = 0;
    bool matrices_valid = false;
    // Values the set-up derived itself (0: it took an external value).
    int32_t derived_profile_and_level = 0;
    int32_t derived_vbv_buffer_size = 0;
    // progressive_sequence as the input check wrote it, and whether it set 4:2:2.
    bool progressive_written = false;
    int32_t progressive_value = 1;
    bool chroma_422_written = false;
};

// The remembered state of a sequence (one session per process: one entry).
SequenceRunState& run_state_for(const MPEG2Sequence* sequence);
// Forgets what was remembered for a sequence (new defaults or released records).
void forget_run_state(const MPEG2Sequence* sequence);
