// Services the host-integration code uses from the rest of the library: the
// developer trace log by category, leveled messages and memory. One small layer,
// so that each service is named once in this folder.
#pragma once

#include <cstddef>
#include <cstdint>

namespace api {

// Trace categories of the developer log used here.
enum TraceCategory : uint32_t {
    kTraceTiming = 0x01,
    kTraceTrace = 0x02,
    kTraceMemory = 0x04,
    kTraceLocking = 0x08,
    kTraceError = 0x10,
};

// Developer trace line (category, level, printf format).
void trace(uint32_t category, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Leveled user messages with the encoder's module tag (0 info, 2 warning, 3 error).
void info(const char* format, ...) __attribute__((format(printf, 1, 2)));
void warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Memory through the library's allocation callbacks (16-byte aligned).
void* alloc(size_t size, const char* tag);
void release(void* block);

}  // namespace api
