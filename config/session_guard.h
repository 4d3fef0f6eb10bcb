// One encoder session per process.
//
// The encoder keeps process-wide state (the current context, the frame store, the
// kernel tables, the rate-control buffers), so two sessions cannot run at once. The
// guard admits the calls of one session and refuses, at once and without touching
// anything, a call of another record while that session runs: while one of its calls is
// in progress on another thread, while its run is open (its output open, until
// qve_EncoderFinish), or while it is open (from qve_EncoderInit to qve_EncoderFinish) and
// was last used by another thread. Such a call returns PELORIX_SESSION_BUSY
// (QORA_MISC_ERROR, 21) and logs "another encoder session is running in this process" to
// the debug log. On one thread, a new session simply replaces an idle one.
//
// The guard also owns what a session allocated. qve_EncoderInit releases what the
// previous session left: on the same record always; on another record when that session
// was finished (its host may have freed the record: it is released through the guard's
// own copy of the pointers, and the record is refused (-1) by the session calls until
// qve_EncoderInit opens it again). A session replaced before it finished is parked: its
// records stay usable until its record opens again or is released.
#pragma once

#include <cstdint>

#include "config/encoder_context.h"
#include "pelorix/result.h"

namespace session_guard {

enum class Call {
    Open,    // qve_EncoderInit, qve_EncodeCmd, qveBuf_Init
    Run,     // qve_Encode, qve_EncoderProc: a run opens
    Step,    // qve_EncodeGop and the small services: inside an open run or none
    Finish,  // qve_EncoderFinish: the run closes
};

// Result of a call refused because another session is running.
constexpr int32_t kBusy = PELORIX_SESSION_BUSY;  // QORA_MISC_ERROR, 21
// Result of a session call on a record whose session was closed by another session.
constexpr int32_t kClosed = -1;

// Admits or refuses one call: 0 when admitted (then leave ends it), else the call's
// result as Scope::refused gives it. Admitted calls nest on their thread.
int32_t admit(EncoderContext* context, Call call);
void leave(EncoderContext* context, Call call, int32_t refused);

// Admits or refuses one call for the length of a scope.
class Scope {
public:
    Scope(EncoderContext* context, Call call);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    // 0 when admitted, else the call's result (kBusy, kClosed, or the memory error of a
    // record whose qve_EncoderInit failed).
    int32_t refused() const { return refused_; }

private:
    EncoderContext* context_;
    Call call_;
    int32_t refused_ = 0;
};

// qve_EncoderInit, admitted: releases what the previous session left and makes the
// record the session's owner.
void begin_session(EncoderContext* context);
// qve_EncoderInit's outcome: 0, or the memory error that Encode and Finish then report.
void end_init(EncoderContext* context, int32_t result);
// Called by free_encoder_context: true when the record's sub-records are the guard's to
// release; false when the guard released them already (the record's pointers are only
// cleared then).
bool release_record(EncoderContext* context);

// File-name buffers that the library allocates into a record (the command line, the
// parameter file, the test modes) belong to the session: the next session releases them.
// A buffer the library releases itself is forgotten first.
void note_name(char* name);
void forget_name(const char* name);

// Filled by the drivers (api/) when the library loads: releases the run resources of an
// open run (frame store, estimator, output, buffers) without writing anything more.
extern void (*release_open_run)(EncoderContext* context);

}  // namespace session_guard
