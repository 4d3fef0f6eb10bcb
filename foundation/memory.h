// Memory of the library: one pair of replaceable allocation callbacks and aligned
// blocks on top of them. The word below an aligned block records the raw block.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pelorix/foundation.h"  // MemoryAllocCallback, MemoryFreeCallback

// Flags value the library passes to the allocation callback.
inline constexpr int32_t kMemoryAllocFlags = 32;

void* default_alloc(void* context, uint32_t size, int32_t flags);
void default_free(void* context, void* block);

// Install one callback, returning the previous one. A null callback is refused
// (the previous one stays and is returned).
MemoryAllocCallback set_alloc_callback(MemoryAllocCallback callback);
MemoryFreeCallback set_free_callback(MemoryFreeCallback callback);
MemoryAllocCallback get_alloc_callback();
MemoryFreeCallback get_free_callback();

// Unaligned block straight from the callback (null context, flags 32).
void* mem_alloc(size_t size);
void mem_free(void* block);

// Block aligned to `alignment` (a power of two; values up to the pointer size count as
// the pointer size). Null for a non-power-of-two alignment (the callback is not called),
// for a request that does not fit in 32 bits, or when the callback fails.
// The callback sees size + alignment + sizeof(void*) bytes.
void* aligned_malloc(size_t size, size_t alignment);
void aligned_free(void* block);

// 16-byte-aligned blocks. checked_alloc reports a failure ("mem", level 3,
// "Memory overflow - malloc(%d) failed."); checked_calloc zero-fills and is silent.
// The tag names what the block is for; it is not recorded.
void* checked_alloc(size_t size, const char* tag);
void* checked_calloc(size_t size, const char* tag);
void checked_free(void* block);

// A picture plane: checked_alloc, except that with the default callbacks a plane of a huge page
// or more is a mapping of its own (pages present as written), aligned to huge pages and asking
// for them. Contents unspecified, as checked_alloc's. Released by checked_free.
void* plane_alloc(size_t size, const char* tag);

// A zero-filled block for a table that a run may use only in part: checked_alloc's block,
// cleared, except that with the default callbacks a block of 32 KiB or more is a mapping of its
// own whose pages are given memory only as they are first written (unwritten ones read as
// zero). A failure is reported as checked_alloc reports it. Released by checked_free.
void* zeroed_alloc(size_t size, const char* tag);

// Makes the pages wholly inside a large block present and writable now, contents unchanged,
// for a block that is about to be written through: one call instead of a page fault per page.
void prefault_for_writing(void* block, size_t size);

// Typed helpers over checked_calloc / checked_free.
template <typename T>
inline T* checked_new_array(size_t count, const char* tag)
{
    if (count != 0 && count > SIZE_MAX / sizeof(T))
        return nullptr;
    return static_cast<T*>(checked_calloc(count * sizeof(T), tag));
}
