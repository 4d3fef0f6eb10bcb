// The run state remembered for a sequence record (records/run_state.h).
#include "records/run_state.h"

// ---- Remembered run state ----------------------------------------------------------

namespace {
SequenceRunState g_run_state;
}

SequenceRunState& run_state_for(const MPEG2Sequence* sequence) {
    if (g_run_state.sequence != sequence) {
        g_run_state = SequenceRunState{};
        g_run_state.sequence = sequence;
    }
    return g_run_state;
}

void forget_run_state(const MPEG2Sequence* sequence) {
    if (g_run_state.sequence == sequence) g_run_state = SequenceRunState{};
}
