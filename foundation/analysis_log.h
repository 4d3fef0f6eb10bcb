// Log of the stream analysers: a level set by the host (zent_SetLogLevel), lines to
// the trace log and to a log file. The default log file "log.txt" is written only in
// the configured debug directory (foundation/debug_files.h) and only once a level
// above 0 was asked for.
#pragma once

#include <cstdint>
#include <cstdio>

#include "pelorix/foundation.h"  // zent_SetLogLevel

// Default log file name (in the debug directory).
inline constexpr const char* kAnalysisLogFileName = "log.txt";

// Opens the default log file when none is open and a level above 0 is current or
// asked for; then stores a level of 0 or more (a negative level only queries).
// Returns the current level.
int32_t set_log_level(int32_t level);
int32_t get_log_level();
// Null: the null device; "Console" or "stdout": standard output; else the file,
// truncated. Nothing is set when it cannot be opened.
void open_log_file(const char* name);
// Stores a non-null stream as the log file; returns the one before.
FILE* set_log_file(FILE* stream);

// Writes one line (cut to 199 characters): to the trace log (TRACE, level 4 - level)
// as plain text, and "%s\n" to the log file when one is set.
void analysis_log(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
using AnalysisLogFunction = void (*)(int32_t level, const char* format, ...);
extern AnalysisLogFunction analysis_log_function;

// Load-time state again (level 0, no log file; an open file is closed). For tests.
void reset_analysis_log_for_testing();
