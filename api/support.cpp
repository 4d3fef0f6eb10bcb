// Library services for the host-integration code (see support.h).
#include "api/support.h"

#include <cstdarg>
#include <cstdio>

#include "config/support.h"
#include "foundation/log.h"

namespace api {
namespace {

// Takes a va_list so the variadic functions below can share it. Text longer than the buffer is cut
// to size - 1 characters and still terminated.
void format_text(char* text, size_t size, const char* format, va_list args) {
    std::vsnprintf(text, size, format, args);
}

}  // namespace

void trace(uint32_t category, int level, const char* format, ...) {
    char text[1024];
    va_list a;
    va_start(a, format);
    format_text(text, sizeof text, format, a);
    va_end(a);
    // A negative level becomes 0 first, since the unsigned cast would turn -1 into 4294967295.
    DbgLogText(category, uint32_t(level < 0 ? 0 : level), text);
}

void info(const char* format, ...) {
    char text[1024];
    va_list a;
    va_start(a, format);
    format_text(text, sizeof text, format, a);
    va_end(a);
    // The finished text goes in as an argument, so a percent sign in it is not read as a format
    // again.
    cfg::info("qve_enc", "%s", text);
}

void warning(const char* format, ...) {
    char text[1024];
    va_list a;
    va_start(a, format);
    format_text(text, sizeof text, format, a);
    va_end(a);
    cfg::warning("qve_enc", "%s", text);
}

void error(const char* format, ...) {
    char text[1024];
    va_list a;
    va_start(a, format);
    format_text(text, sizeof text, format, a);
    va_end(a);
    cfg::error("qve_enc", "%s", text);
}

void* alloc(size_t size, const char* tag) { return cfg::calloc(size, tag); }
// Takes back blocks from alloc, which come from cfg::calloc and not from malloc directly.
void release(void* block) { cfg::release(block); }

}  // namespace api
