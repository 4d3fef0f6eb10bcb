// The run's set-up steps that the main loop calls. They belong to the set-up layer
// (config/), which fills these slots when the library loads; the pipeline below it calls
// them here and never includes config/.
#pragma once

#include <cstdint>

#include "pelorix/encoder.h"

struct RunHooks {
    // Per-run set-up: 0, or 4 (memory) when a buffer could not be allocated.
    int32_t (*setup)(EncoderContext* context);
    // The run check: 0 go on; 1 bit rate below 1000; 2 non-positive vbv_delay.
    int32_t (*check_parameters)(EncoderContext* context);
    // Releases the run's block tables.
    void (*free_block_tables)(mbInfo* mb_info);
    // The session guard of a GOP step: 0 when the step is admitted (then leave_step ends
    // it), else the step's refusal (PELORIX_SESSION_BUSY; kStepClosed for a record whose
    // session another session closed; the memory error of a record whose
    // qve_EncoderInit failed).
    int32_t (*enter_step)(EncoderContext* context);
    void (*leave_step)(EncoderContext* context);
};
extern RunHooks run_hooks;

inline constexpr int32_t kStepClosed = -1;

// One GOP step admitted by the session guard for the length of a scope.
class RunStep {
public:
    explicit RunStep(EncoderContext* context)
        : context_(context), refused_(run_hooks.enter_step(context)) {}
    ~RunStep() {
        if (refused_ == 0) run_hooks.leave_step(context_);
    }
    RunStep(const RunStep&) = delete;
    RunStep& operator=(const RunStep&) = delete;
    int32_t refused() const { return refused_; }

private:
    EncoderContext* context_;
    int32_t refused_;
};
