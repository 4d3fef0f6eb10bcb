#include "foundation/memory.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/messages.h"

namespace {
MemoryAllocCallback memory_alloc_callback = default_alloc;
MemoryFreeCallback memory_free_callback = default_free;
}  // namespace

void* default_alloc(void*, uint32_t size, int32_t) { return std::malloc(size ? size : 1); }

void default_free(void*, void* block) { std::free(block); }

MemoryAllocCallback set_alloc_callback(MemoryAllocCallback callback)
{
    MemoryAllocCallback previous = memory_alloc_callback;
    if (callback)
        memory_alloc_callback = callback;
    return previous;
}

MemoryFreeCallback set_free_callback(MemoryFreeCallback callback)
{
    MemoryFreeCallback previous = memory_free_callback;
    if (callback)
        memory_free_callback = callback;
    return previous;
}

MemoryAllocCallback get_alloc_callback() { return memory_alloc_callback; }
MemoryFreeCallback get_free_callback() { return memory_free_callback; }

void* mem_alloc(size_t size)
{
    if (size > UINT32_MAX)
        return nullptr;
    return memory_alloc_callback(nullptr, static_cast<uint32_t>(size), kMemoryAllocFlags);
}

void mem_free(void* block) { memory_free_callback(nullptr, block); }

void* aligned_malloc(size_t size, size_t alignment)
{
    if (alignment & (alignment - 1))
        return nullptr;
    // The slot below the block holds a pointer, so the alignment is at least its size.
    if (alignment < sizeof(void*))
        alignment = sizeof(void*);
    const uint64_t request = static_cast<uint64_t>(size) + alignment + sizeof(void*);
    if (size > UINT32_MAX || request > UINT32_MAX)
        return nullptr;
    void* raw = memory_alloc_callback(nullptr, static_cast<uint32_t>(request), kMemoryAllocFlags);
    if (!raw)
        return nullptr;
    uintptr_t result = (reinterpret_cast<uintptr_t>(raw) + alignment + sizeof(void*)) & ~(uintptr_t)(alignment - 1);
    // At least sizeof(void*) bytes remain below the result inside the raw block.
    std::memcpy(reinterpret_cast<void*>(result - sizeof(void*)), &raw, sizeof raw);
    return reinterpret_cast<void*>(result);
}

void aligned_free(void* block)
{
    if (!block)
        return;
    uintptr_t slot = (reinterpret_cast<uintptr_t>(block) & ~(uintptr_t)(sizeof(void*) - 1)) - sizeof(void*);
    void* raw;
    std::memcpy(&raw, reinterpret_cast<void*>(slot), sizeof raw);
    memory_free_callback(nullptr, raw);
}

void* checked_alloc(size_t size, const char*)
{
    void* block = aligned_malloc(size, 16);
    if (!block)
        msg_error("mem", "Memory overflow - malloc(%d) failed.", static_cast<int>(size));
    return block;
}

void* checked_calloc(size_t size, const char*)
{
    void* block = aligned_malloc(size, 16);
    if (block)
        std::memset(block, 0, size);
    return block;
}

void checked_free(void* block) { aligned_free(block); }
