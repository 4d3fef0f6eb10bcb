// Debugger output: texts for a developer watching the process. Like a debugger
// channel nobody listens to, it is silent by default; the environment variable
// PELORIX_DEBUG_OUTPUT=stderr (or 1, yes, on) sends it to standard error, and a sink
// can be installed (tests capture it).
#pragma once

#include <cstddef>

namespace platform {

using DebugOutputSink = void (*)(void* user, const char* text, size_t length);

inline constexpr const char* kDebugOutputVariable = "PELORIX_DEBUG_OUTPUT";

// True when the environment asks for the debugger output on standard error.
bool debug_output_to_stderr();

// Writes the text in one operation to the installed sink, else to standard error
// when the environment asks for it, else nowhere.
void debug_output(const char* text);
void debug_output(const char* text, size_t length);
// Installs a sink (null restores the default); returns the previous sink.
DebugOutputSink set_debug_output_sink(DebugOutputSink sink, void* user);

// Writes the bytes to a file descriptor in as few calls as possible (retries on short
// writes and interrupts). False on failure.
bool write_all(int fd, const char* data, size_t length);

}  // namespace platform
