// A request to stop the running encode, made from anywhere, a signal handler
// included: the picture loop sees it before its next picture, as it sees the progress
// window's Cancel.
#pragma once

namespace platform {

// Async-signal-safe.
void request_cancel();
bool cancel_requested();
void clear_cancel_request();

}  // namespace platform
