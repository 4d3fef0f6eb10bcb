#include "foundation/memory.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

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

namespace {

// Large zero-filled blocks come, while the default callbacks are in place, from mappings whose
// pages are made present in one go. Every page of such a block is written anyway (it is
// zero-filled), so this takes no more memory than touching the pages one by one, only far
// fewer page faults. Picture planes of a huge page or more are mappings too, but get their
// pages as written (plane_alloc). The sanitizer builds keep the callbacks' blocks, whose
// bounds they check.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMappedBlocks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kMappedBlocks = false;
#else
constexpr bool kMappedBlocks = true;
#endif
#else
constexpr bool kMappedBlocks = true;
#endif
constexpr size_t kMappedBlockMin = size_t(256) << 10;

struct MappedBlock {
    void* base;  // the block itself
    size_t length;
};
std::mutex mapped_mutex;
std::vector<MappedBlock> mapped_blocks;
std::atomic<size_t> mapped_count{0};

// Blocks of a huge page or more (whole picture planes) start on a huge-page boundary and
// ask for huge pages: a reference window of a wide picture touches one small page per line,
// more than the address translation caches hold. A block is rounded up to whole huge pages
// only when that adds at most 1/64 of it; otherwise its partial last huge page stays in small
// pages, so no block takes more memory than before.
constexpr size_t kHugePage = size_t(2) << 20;

void populate(void* base, size_t length)
{
#ifdef MADV_POPULATE_WRITE
    if (madvise(base, length, MADV_POPULATE_WRITE) == 0)
        return;
#endif
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    for (size_t k = 0; k < length; k += page)
        static_cast<volatile char*>(base)[k] = 0;
}

// A mapping of at least `length` bytes (a multiple of the page size) on a huge-page boundary,
// asking for huge pages; `length` becomes the mapped length. Null on failure.
void* map_huge_aligned(size_t& length)
{
    const size_t whole = (length + kHugePage - 1) & ~(kHugePage - 1);
    if (whole - length <= length / 64)
        length = whole;
    if (length > SIZE_MAX - kHugePage)
        return nullptr;
    void* raw = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        return nullptr;
    const uintptr_t r = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t b = (r + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
    if (b > r)
        munmap(raw, b - r);
    munmap(reinterpret_cast<void*>(b + length), r + kHugePage - b);  // the rest of the slack
    void* base = reinterpret_cast<void*>(b);
#ifdef MADV_HUGEPAGE
    madvise(base, length & ~(kHugePage - 1), MADV_HUGEPAGE);  // a hint: failure is harmless
#endif
    return base;
}

// A mapped block of `size` bytes, page-aligned, zero-filled, with its pages present at once
// when `present`, or null.
void* mapped_block(size_t size, bool present)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    if (size > SIZE_MAX - page)
        return nullptr;
    size_t length = (size + page - 1) / page * page;
    void* base = nullptr;
    if (length >= kHugePage) {
        base = map_huge_aligned(length);
        if (!base)
            return nullptr;
        if (present)
            populate(base, length);
    } else {
        base = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | (present ? MAP_POPULATE : 0), -1, 0);
        if (base == MAP_FAILED)
            return nullptr;
    }
    try {
        std::lock_guard<std::mutex> lock(mapped_mutex);
        mapped_blocks.push_back({base, length});
        mapped_count.store(mapped_blocks.size(), std::memory_order_release);
    } catch (...) {
        munmap(base, length);
        return nullptr;
    }
    return base;
}

// Unmaps `block` when it is a mapped block; false otherwise.
bool free_mapped(void* block)
{
    if (mapped_count.load(std::memory_order_acquire) == 0)
        return false;
    MappedBlock found{};
    {
        std::lock_guard<std::mutex> lock(mapped_mutex);
        auto it = std::find_if(mapped_blocks.begin(), mapped_blocks.end(),
                               [block](const MappedBlock& m) { return m.base == block; });
        if (it == mapped_blocks.end())
            return false;
        found = *it;
        *it = mapped_blocks.back();
        mapped_blocks.pop_back();
        mapped_count.store(mapped_blocks.size(), std::memory_order_release);
    }
    munmap(found.base, found.length);
    return true;
}

}  // namespace

void aligned_free(void* block)
{
    if (!block)
        return;
    if (free_mapped(block))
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

namespace {
bool default_callbacks() { return memory_alloc_callback == default_alloc && memory_free_callback == default_free; }

void* mapped_if_large(size_t size)
{
    if (kMappedBlocks && size >= kMappedBlockMin && size <= UINT32_MAX && default_callbacks())
        return mapped_block(size, true);
    return nullptr;
}
}  // namespace

void* plane_alloc(size_t size, const char* tag)
{
    // Only planes of a huge page or more gain from a mapping of their own (smaller ones, page
    // aligned, measured slower than heap blocks). Its pages come as they are first written, as
    // a heap block's do: some planes are only partly used (a field picture's in a frame-sized
    // plane).
    if (kMappedBlocks && size >= kHugePage && size <= UINT32_MAX && default_callbacks())
        if (void* block = mapped_block(size, false))
            return block;
    return checked_alloc(size, tag);
}

void* zeroed_alloc(size_t size, const char* tag)
{
    constexpr size_t kLazyZeroMin = size_t(32) << 10;
    if (kMappedBlocks && size >= kLazyZeroMin && size <= UINT32_MAX && default_callbacks())
        if (void* block = mapped_block(size, false))
            return block;
    void* block = checked_alloc(size, tag);
    if (block)
        std::memset(block, 0, size);
    return block;
}

void prefault_for_writing(void* block, size_t size)
{
#ifdef MADV_POPULATE_WRITE
    if (!block || size < kMappedBlockMin)
        return;
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(block) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) & ~(page - 1);
    if (end > begin)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);  // a hint: failure is harmless
#else
    (void)block;
    (void)size;
#endif
}

void* checked_calloc(size_t size, const char*)
{
    if (void* block = mapped_if_large(size))
        return block;
    void* block = aligned_malloc(size, 16);
    if (block)
        std::memset(block, 0, size);
    return block;
}

void checked_free(void* block) { aligned_free(block); }
