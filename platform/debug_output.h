// Debugger output: texts for a developer watching the process. Standard error by
// default; a sink can be installed (tests capture it).
#pragma once

#include <cstddef>

namespace platform {

using DebugOutputSink = void (*)(void* user, const char* text, size_t length);

// Writes the text in one operation to the installed sink or standard error.
void debug_output(const char* text);
void debug_output(const char* text, size_t length);
// Installs a sink (null restores standard error); returns the previous sink.
DebugOutputSink set_debug_output_sink(DebugOutputSink sink, void* user);

// Writes the bytes to a file descriptor in as few calls as possible (retries on short
// writes and interrupts). False on failure.
bool write_all(int fd, const char* data, size_t length);

}  // namespace platform
