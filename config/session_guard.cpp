// One encoder session per process: admission of session calls and ownership of what a
// session allocated (see session_guard.h).
#include "config/session_guard.h"

#include <mutex>
#include <thread>
#include <vector>

#include "config/external.h"
#include "config/support.h"
#include "bitstream/bitstream.h"
#include "records/internals.h"

namespace session_guard {
namespace {

// What a session allocated, as the record held it at its last admitted call.
struct Records {
    MPEG2Sequence* sequence = nullptr;
    qveInternals* internals = nullptr;
    Bitstream* bitstream = nullptr;
    mbInfo* mb_info = nullptr;
    RateControlState* rate_control = nullptr;
    bool empty() const { return !sequence && !internals && !bitstream && !mb_info && !rate_control; }
};

// A record whose session the guard closed: its pointers name released memory.
struct Closed {
    const EncoderContext* record = nullptr;
    const MPEG2Sequence* sequence = nullptr;
};
constexpr int kClosedKept = 32;

// The records of a session that another record's qve_EncoderInit replaced before the
// session finished: they stay usable until their record opens again or is released.
struct Parked {
    EncoderContext* record = nullptr;
    Records records;
    std::vector<char*> names;
};

struct Slot {
    std::mutex mutex;
    std::vector<Parked> parked;
    EncoderContext* owner = nullptr;
    Records records;
    bool open = false;      // opened by qve_EncoderInit or a run, not finished yet
    bool run_open = false;  // a run's output is open
    std::thread::id last_thread;  // thread of the owner's last admitted call
    int depth = 0;  // admitted calls in progress (they nest on one thread)
    std::thread::id thread;
    const EncoderContext* init_failed = nullptr;
    int32_t init_failure = 0;
    std::vector<char*> names;  // file-name buffers the library allocated for the owner
    Closed closed[kClosedKept];
    int next_closed = 0;
};

Slot& slot() {
    static Slot* s = new Slot();  // outlives every static destructor that might encode
    return *s;
}

Records records_of(const EncoderContext* c) {
    Records r;
    r.sequence = c->sequence;
    r.internals = c->internals;
    r.bitstream = c->bitstream;
    r.mb_info = c->mb_info;
    r.rate_control = c->rate_control;
    return r;
}

bool is_closed(Slot& s, const EncoderContext* c) {
    for (const Closed& k : s.closed)
        if (k.record == c && k.record && k.sequence == c->sequence) return true;
    return false;
}

void forget_closed(Slot& s, const EncoderContext* c) {
    for (Closed& k : s.closed)
        if (k.record == c) k = Closed{};
}

void remember_closed(Slot& s, const EncoderContext* c, const MPEG2Sequence* sequence) {
    if (!c || !sequence) return;
    forget_closed(s, c);
    s.closed[s.next_closed] = Closed{c, sequence};
    s.next_closed = (s.next_closed + 1) % kClosedKept;
}

// Releases a set of records through a scratch record (never through the host's record,
// which the host may have freed).
void release_records(const Records& r, std::vector<char*>* names = nullptr) {
    if (names) {
        for (char* n : *names) cfg::release(n);
        names->clear();
    }
    if (r.empty()) return;
    EncoderContext scratch{};
    scratch.sequence = r.sequence;
    scratch.internals = r.internals;
    scratch.bitstream = r.bitstream;
    scratch.mb_info = r.mb_info;
    scratch.rate_control = r.rate_control;
    ext::rc_free(&scratch);
    release_sub_records(&scratch);
}

// Another session runs: one of its calls is in progress on another thread, its run is
// open, or it is open and was last used by another thread (a host that opens a second
// session on the thread of the first one closes the first).
bool running_elsewhere(const Slot& s, const EncoderContext* c, std::thread::id me) {
    if (s.depth > 0 && s.thread != me) return true;
    if (!s.owner || s.owner == c) return false;
    return s.run_open || (s.open && s.last_thread != me);
}

// Takes the owner out of the slot: a finished session's records are handed back for
// release (its host may have freed the record); an unfinished one is parked.
void retire_owner(Slot& s, Records* release, std::vector<char*>* names) {
    if (!s.owner) return;
    if (s.open) {
        Parked p;
        p.record = s.owner;
        p.records = s.records;
        p.names.swap(s.names);
        s.parked.push_back(std::move(p));
    } else {
        remember_closed(s, s.owner, s.records.sequence);
        *release = s.records;
        names->swap(s.names);
    }
    s.owner = nullptr;
    s.records = Records{};
    s.names.clear();
    s.open = s.run_open = false;
}

// Takes a parked record back: its records are handed back for release.
void unpark(Slot& s, const EncoderContext* c, Records* release, std::vector<char*>* names) {
    for (size_t i = 0; i < s.parked.size(); ++i)
        if (s.parked[i].record == c) {
            if (release) *release = s.parked[i].records;
            if (names) names->swap(s.parked[i].names);
            s.parked.erase(s.parked.begin() + long(i));
            return;
        }
}

// Through the logger only (it serialises its lines): the message handler belongs to the
// running session and is not this caller's to use.
void log_busy() { cfg::trace_error(0, "another encoder session is running in this process"); }

}  // namespace

int32_t admit(EncoderContext* context, Call call) {
    int32_t refused_ = 0;
    Slot& s = slot();
    const std::thread::id me = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> g(s.mutex);
        if (running_elsewhere(s, context, me)) {
            refused_ = kBusy;
        } else if (context && call != Call::Open) {
            if (s.init_failed == context && !context->sequence) {
                refused_ = s.init_failure;
                if (call == Call::Finish) s.init_failed = nullptr;
            } else if (is_closed(s, context)) {
                refused_ = kClosed;
            }
        }
        if (refused_ == 0) {
            if (s.depth == 0) s.thread = me;
            s.depth += 1;
            // A record that was set up without qve_EncoderInit (an earlier session's
            // record, or one filled by the library itself) becomes the owner when it
            // starts a run; the idle owner before it keeps its records until the next
            // qve_EncoderInit.
            if (context && call == Call::Run) {
                if (s.owner != context && context->sequence) {
                    if (s.owner && s.records.sequence == context->sequence) {
                        // A copy of the owner's record shares its records: ownership moves.
                        s.records = Records{};
                        s.owner = context;
                    } else if (!s.owner || s.depth == 1) {
                        Records old;
                        std::vector<char*> names;
                        retire_owner(s, &old, &names);
                        // Released outside of any run: nothing of the old session is in use.
                        release_records(old, &names);
                        // A parked record that runs again owns its records again.
                        unpark(s, context, nullptr, nullptr);
                        s.owner = context;
                    }
                }
                if (s.owner == context) s.run_open = s.open = true;
            }
            if (context && s.owner == context) s.last_thread = me;
        }
    }
    if (refused_ == kBusy) log_busy();
    return refused_;
}

void leave(EncoderContext* context_, Call call_, int32_t refused_) {
    if (refused_ != 0) return;
    Slot& s = slot();
    std::lock_guard<std::mutex> g(s.mutex);
    if (context_ && s.owner == context_) {
        s.records = records_of(context_);
        if (call_ == Call::Finish) s.run_open = s.open = false;
        // A run stays open while its output is open: until qve_EncoderFinish, or for
        // good when the run failed before it opened anything.
        if (call_ == Call::Run) {
            const Bitstream* bs = context_->bitstream ? context_->bitstream
                                  : context_->internals ? context_->internals->bitstream
                                                        : nullptr;
            s.run_open = bs && bs->is_open;
        }
    }
    s.depth -= 1;
    if (s.depth == 0) s.thread = std::thread::id();
}

Scope::Scope(EncoderContext* context, Call call)
    : context_(context), call_(call), refused_(admit(context, call)) {}

Scope::~Scope() { leave(context_, call_, refused_); }

void (*release_open_run)(EncoderContext* context) = nullptr;

void begin_session(EncoderContext* context) {
    Slot& s = slot();
    Records old, parked;
    EncoderContext* old_owner;
    bool old_run_open;
    std::vector<char*> names, parked_names;
    {
        std::lock_guard<std::mutex> g(s.mutex);
        old_owner = s.owner;
        old_run_open = s.run_open;
        if (old_owner == context) {
            old = s.records;
            names.swap(s.names);
        } else {
            retire_owner(s, &old, &names);
        }
        unpark(s, context, &parked, &parked_names);
        forget_closed(s, context);
        if (s.init_failed == context) s.init_failed = nullptr;
        s.owner = context;
        s.records = Records{};
        s.run_open = false;
        s.open = true;
        s.last_thread = std::this_thread::get_id();
    }
    // A second qve_EncoderInit on a record whose run is still open ends that run first.
    if (old_owner && old_owner == context && old_run_open) {
        EncoderContext scratch = *context;
        scratch.sequence = old.sequence;
        scratch.internals = old.internals;
        scratch.bitstream = old.bitstream;
        scratch.mb_info = old.mb_info;
        scratch.rate_control = old.rate_control;
        try {
            if (release_open_run) release_open_run(&scratch);
        } catch (...) {
        }
    }
    if (current_encoder_context == old_owner) current_encoder_context = nullptr;
    release_records(old, &names);
    release_records(parked, &parked_names);
}

void note_name(char* name) {
    if (!name) return;
    Slot& s = slot();
    std::lock_guard<std::mutex> g(s.mutex);
    s.names.push_back(name);
}

void forget_name(const char* name) {
    if (!name) return;
    Slot& s = slot();
    std::lock_guard<std::mutex> g(s.mutex);
    for (size_t i = 0; i < s.names.size(); ++i)
        if (s.names[i] == name) {
            s.names.erase(s.names.begin() + long(i));
            return;
        }
}

void end_init(EncoderContext* context, int32_t result) {
    Slot& s = slot();
    std::lock_guard<std::mutex> g(s.mutex);
    if (result != 0) {
        s.init_failed = context;
        s.init_failure = result;
        if (s.owner == context) {
            s.owner = nullptr;
            s.records = Records{};
            s.open = s.run_open = false;
        }
    } else if (s.owner == context) {
        s.records = records_of(context);
    }
}

bool release_record(EncoderContext* context) {
    Slot& s = slot();
    std::lock_guard<std::mutex> g(s.mutex);
    if (is_closed(s, context)) {
        forget_closed(s, context);
        return false;
    }
    unpark(s, context, nullptr, nullptr);  // the caller releases them from the record
    if (s.owner == context) {
        s.owner = nullptr;
        s.records = Records{};
        s.open = s.run_open = false;
        s.names.clear();  // the names stay with the record's holder
    }
    return true;
}

}  // namespace session_guard
