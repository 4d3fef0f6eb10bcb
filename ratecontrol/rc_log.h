// Messages, trace lines and memory as rate control uses them: one small layer
// over the foundation services, so that each is named once here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rclog {

// Leveled messages with the module tag "qve_enc": level 0 (info), 2 (warning).
void info(const char* format, ...) __attribute__((format(printf, 1, 2)));
void warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Developer trace log, category TRACE (2).
void trace(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// 1 when a trace line of this category and level would be written.
bool trace_enabled(int category, int level);

// Observer of every message and trace line (tests); null by default.
// kind: 0 message (level = message level), 1 trace (level = trace level).
using Observer = void (*)(int kind, int level, const char* text);
void set_observer(Observer observer);

// Zero-filled record and aligned blocks through the library's allocator.
void* calloc_record(size_t size, const char* tag);
void free_record(void* block);
void* aligned_block(size_t size, size_t alignment);
void free_aligned_block(void* block);

}  // namespace rclog
