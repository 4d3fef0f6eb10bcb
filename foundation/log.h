// Developer trace log: categories as bit flags, a level per category, the
// destination and the levels read from the machine hive under "SOFTWARE\DebugZent"
// (the module's own key and "GLOBAL"; the higher level wins).
#pragma once

#include <cstdarg>
#include <cstdint>

enum DbgCategory : uint32_t {
    LOG_TIMING = 1,
    LOG_TRACE = 2,
    LOG_MEMORY = 4,
    LOG_LOCKING = 8,
    LOG_ERROR = 16,
    LOG_CUSTOM1 = 32,
};
inline constexpr uint32_t kDbgCategoryMask = 63;
inline constexpr int kDbgCategoryCount = 6;
// Registry value names of the categories ("TIMING" .. "CUSTOM1", then "CUSTOM2" ..
// "CUSTOM5", which nothing reads).
extern const char* const kDbgCategoryNames[11];

// Starts the log once per process (later calls do nothing until DbgTerminate).
// `instance` is the module handle (see foundation/entry.h); null means this library.
void DbgInitialize(void* instance);
// Closes the output and marks the log as not initialised (the enabled flag stays).
void DbgTerminate();

// Writes one line when admitted: the mask names one of the six categories, the log
// is enabled, and the level is 0 or at most the configured level of one category of
// the mask. A text ending in a backslash continues on the next call.
void DbgLog(uint32_t mask, uint32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));
void DbgLogTrace(uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The same with a plain text (a per-cent sign in it is written unchanged).
void DbgLogText(uint32_t mask, uint32_t level, const char* text);
// 1 when a line of that mask and level would be written, else 0.
int DbgCheckLevel(uint32_t mask, uint32_t level);
void DbgWriteLine(uint32_t mask, uint32_t level, const char* format, va_list args);

// State, for the host's tests and diagnostics.
bool DbgIsInitialized();
bool DbgIsEnabled();
bool DbgIsConsoleMode();
uint32_t DbgCategoryLevel(int index);  // index 0..5 in category order
const char* DbgModuleName();
const char* DbgLogFileName();          // empty when lines do not go to a file
// Returns the log to its load-time state (not initialised, disabled, levels 0).
void DbgResetForTesting();
