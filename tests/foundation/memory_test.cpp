#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/foundation_fixture.h"
#include "foundation/frame.h"
#include "foundation/memory.h"
#include "foundation/messages.h"

namespace {

// A host allocator that records every call and can refuse the n-th request.
struct HostHeap {
    std::vector<uint32_t> requests;
    std::vector<void*> returned;
    std::vector<void*> freed;
    std::vector<void*> contexts;
    std::vector<int32_t> flags;
    int fail_at = -1;  // index of the request to refuse
    bool dirty = false;
};
HostHeap g_heap;

void* host_alloc(void* context, uint32_t size, int32_t flags)
{
    g_heap.contexts.push_back(context);
    g_heap.flags.push_back(flags);
    const int index = static_cast<int>(g_heap.requests.size());
    g_heap.requests.push_back(size);
    if (index == g_heap.fail_at)
        return nullptr;
    void* p = std::malloc(size);
    if (p && g_heap.dirty)
        std::memset(p, 0xA5, size);
    g_heap.returned.push_back(p);
    return p;
}

void host_free(void* context, void* block)
{
    g_heap.contexts.push_back(context);
    g_heap.freed.push_back(block);
    std::free(block);
}

class Memory : public foundation_test::FoundationTest {
protected:
    void SetUp() override
    {
        FoundationTest::SetUp();
        g_heap = HostHeap{};
        previous_alloc_ = set_alloc_callback(host_alloc);
        previous_free_ = set_free_callback(host_free);
    }
    void TearDown() override
    {
        set_alloc_callback(previous_alloc_);
        set_free_callback(previous_free_);
        FoundationTest::TearDown();
    }
    MemoryAllocCallback previous_alloc_;
    MemoryFreeCallback previous_free_;
};

TEST_F(Memory, CallbacksAreInstalledAndReturned)
{
    EXPECT_EQ(get_alloc_callback(), host_alloc);
    EXPECT_EQ(set_alloc_callback(nullptr), host_alloc);  // null refused
    EXPECT_EQ(get_alloc_callback(), host_alloc);
    EXPECT_EQ(previous_alloc_, default_alloc);
    EXPECT_EQ(previous_free_, default_free);
    void* p = mem_alloc(10);
    ASSERT_NE(p, nullptr);
    mem_free(p);
    EXPECT_EQ(g_heap.requests, std::vector<uint32_t>{10});
    EXPECT_EQ(g_heap.flags, std::vector<int32_t>{32});
    EXPECT_EQ(g_heap.freed, std::vector<void*>{p});
    for (void* c : g_heap.contexts)
        EXPECT_EQ(c, nullptr);
}

TEST_F(Memory, AlignedBlocksForEveryAlignment)
{
    const struct {
        size_t alignment;
        size_t effective;
    } cases[] = {{0, 8}, {1, 8}, {2, 8}, {4, 8}, {8, 8}, {16, 16}, {32, 32}, {64, 64}, {4096, 4096}};
    for (const auto& c : cases) {
        g_heap = HostHeap{};
        void* p = aligned_malloc(100, c.alignment);
        ASSERT_NE(p, nullptr) << c.alignment;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.effective, 0u) << c.alignment;
        ASSERT_EQ(g_heap.requests.size(), 1u);
        EXPECT_EQ(g_heap.requests[0], 100 + c.effective + sizeof(void*));
        // The whole block lies inside the raw block, with the bookkeeping word below it.
        const auto raw = reinterpret_cast<uintptr_t>(g_heap.returned[0]);
        EXPECT_GE(reinterpret_cast<uintptr_t>(p), raw + sizeof(void*));
        EXPECT_LE(reinterpret_cast<uintptr_t>(p) + 100, raw + g_heap.requests[0]);
        std::memset(p, 0x5A, 100);
        aligned_free(p);
        EXPECT_EQ(g_heap.freed, std::vector<void*>{g_heap.returned[0]});
    }
}

TEST_F(Memory, BadAlignmentAndOversizeNeverReachTheCallback)
{
    for (size_t alignment : {3u, 6u, 12u, 100u}) {
        EXPECT_EQ(aligned_malloc(100, alignment), nullptr) << alignment;
    }
    EXPECT_EQ(aligned_malloc(0xFFFFFFF0u, 16), nullptr);
    EXPECT_EQ(aligned_malloc(size_t(1) << 33, 16), nullptr);
    EXPECT_EQ(mem_alloc(size_t(1) << 33), nullptr);
    EXPECT_TRUE(g_heap.requests.empty());
    aligned_free(nullptr);
    checked_free(nullptr);
    EXPECT_TRUE(g_heap.freed.empty());
}

std::vector<std::string> g_messages;
void record_handler(const char* tag, int32_t level, const char* format, va_list args)
{
    char text[256];
    vsnprintf(text, sizeof text, format, args);
    g_messages.push_back(std::string(tag) + "|" + std::to_string(level) + "|" + text);
}

TEST_F(Memory, CheckedAllocReportsFailureCallocIsSilent)
{
    g_messages.clear();
    set_message_handler(record_handler);
    g_heap.fail_at = 0;
    EXPECT_EQ(checked_alloc(12345, "tempframe"), nullptr);
    EXPECT_EQ(g_messages, std::vector<std::string>{"mem|3|Memory overflow - malloc(12345) failed."});
    g_heap.fail_at = 1;
    EXPECT_EQ(checked_calloc(64, "mbInfo"), nullptr);
    EXPECT_EQ(g_messages.size(), 1u);
    // Success: 16-byte aligned; calloc clears dirty memory.
    g_heap.dirty = true;
    auto* block = static_cast<uint8_t*>(checked_calloc(1000, "Bitstream"));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(block[i], 0) << i;
    checked_free(block);
    void* a = checked_alloc(1, "x");
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
    checked_free(a);
    EXPECT_EQ(g_heap.freed.size(), 2u);
}

TEST_F(Memory, FrameAllocationSizes)
{
    Frame* f = falloc(720, 576, 360, 288);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(g_heap.requests.size(), 4u);
    const uint32_t slack = 16 + sizeof(void*);
    EXPECT_EQ(g_heap.requests[0], sizeof(Frame) + slack);
    EXPECT_EQ(g_heap.requests[1], 829440u + slack);
    EXPECT_EQ(g_heap.requests[2], 207360u + slack);
    EXPECT_EQ(g_heap.requests[3], 207360u + slack);
    EXPECT_EQ(f->ref_count, 1);
    for (void* plane : {static_cast<void*>(f->y), static_cast<void*>(f->u), static_cast<void*>(f->v)})
        EXPECT_EQ(reinterpret_cast<uintptr_t>(plane) % 16, 0u);
    f->y[720 * 576 - 1] = 255;
    f->v[360 * 288 - 1] = 255;
    frame_free(&f);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(g_heap.freed.size(), 4u);
}

TEST_F(Memory, ReferenceCountedRelease)
{
    Frame* first = falloc(16, 16, 8, 8);
    ASSERT_NE(first, nullptr);
    Frame* second = frame_retain(first);
    EXPECT_EQ(first->ref_count, 2);
    frame_free(&first);
    EXPECT_EQ(first, nullptr);
    EXPECT_TRUE(g_heap.freed.empty());
    EXPECT_EQ(second->ref_count, 1);
    second->y[0] = 1;  // still alive
    frame_free(&second);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(g_heap.freed.size(), 4u);
    Frame* none = nullptr;
    frame_free(&none);
    frame_free(nullptr);
    EXPECT_EQ(g_heap.freed.size(), 4u);
}

TEST_F(Memory, FailedPlaneReleasesTheWholeFrame)
{
    set_message_handler(record_handler);
    for (int fail = 0; fail < 4; ++fail) {
        g_heap = HostHeap{};
        g_heap.fail_at = fail;
        g_messages.clear();
        EXPECT_EQ(falloc(64, 48, 32, 24), nullptr) << fail;
        EXPECT_EQ(g_heap.freed.size(), g_heap.returned.size()) << fail;  // nothing leaks
        EXPECT_EQ(g_messages.size(), 1u);
    }
    g_heap = HostHeap{};
    EXPECT_EQ(falloc(-1, 16, 8, 8), nullptr);
    EXPECT_EQ(falloc(16, 16, 8, -8), nullptr);
    EXPECT_EQ(falloc(0x10000, 0x10000, 8, 8), nullptr);  // 2·w·h does not fit
    EXPECT_TRUE(g_heap.requests.empty());
}

}  // namespace

namespace {
bool all_zero(const uint8_t* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i])
            return false;
    return true;
}
}  // namespace

// Large zero-filled blocks: with the default callbacks they may come from a mapping of their
// own (pages present at once); with a host's callbacks every block is the host's. Either way
// they are zero, aligned, writable to the last byte, and released by checked_free.
TEST_F(Memory, LargeZeroFilledBlocksWithDefaultAndHostCallbacks)
{
    const size_t sizes[] = {(size_t(256) << 10) - 1, size_t(256) << 10, (size_t(6) << 20) + 123};
    g_heap.dirty = true;
    for (size_t size : sizes) {
        auto* block = static_cast<uint8_t*>(checked_calloc(size, "falloc-y"));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
        EXPECT_TRUE(all_zero(block, size));
        checked_free(block);
    }
    EXPECT_EQ(g_heap.requests.size(), 3u);
    EXPECT_EQ(g_heap.freed.size(), 3u);

    set_alloc_callback(previous_alloc_);
    set_free_callback(previous_free_);
    std::vector<uint8_t*> blocks;
    for (int round = 0; round < 3; ++round)
        for (size_t size : sizes) {
            auto* block = static_cast<uint8_t*>(checked_calloc(size, "falloc-y"));
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
            EXPECT_TRUE(all_zero(block, size));
            std::memset(block, 0x5A, size);
            prefault_for_writing(block, size);  // a hint: the contents stay
            EXPECT_EQ(block[0], 0x5A);
            EXPECT_EQ(block[size - 1], 0x5A);
            blocks.push_back(block);
        }
    // Released in another order than taken (the sanitizer build checks each goes back).
    for (size_t i = 0; i < blocks.size(); i += 2)
        checked_free(blocks[i]);
    for (size_t i = 1; i < blocks.size(); i += 2)
        checked_free(blocks[i]);
    EXPECT_EQ(g_heap.freed.size(), 3u);
}

// Picture planes: with a host's callbacks every plane is the host's; with the default ones the
// large planes may be mappings of their own (huge-page aligned, rounded up to whole huge pages
// only when that costs little). Either way each plane is aligned, holds every sample written
// to it, and goes back with the frame. The sizes straddle the huge-page edges: a 1920x1088 luma
// plane is just short of two huge pages.
TEST_F(Memory, LargePlanesWithDefaultAndHostCallbacks)
{
    struct Size {
        int32_t w, h;
    };
    const Size sizes[] = {{720, 576}, {1024, 1024}, {1920, 1088}, {1920, 1600}, {4096, 2304}};
    for (int host = 1; host >= 0; --host) {
        if (!host) {
            set_alloc_callback(previous_alloc_);
            set_free_callback(previous_free_);
        }
        g_heap = HostHeap{};
        std::vector<Frame*> frames;
        for (const Size& s : sizes) {
            Frame* f = falloc(s.w, s.h, s.w / 2, s.h / 2);
            ASSERT_NE(f, nullptr) << s.w << "x" << s.h;
            const size_t luma = size_t(s.w) * size_t(s.h), chroma = luma / 4;
            for (int16_t* plane : {f->y, f->u, f->v}) EXPECT_EQ(reinterpret_cast<uintptr_t>(plane) % 16, 0u);
            for (size_t i = 0; i < luma; ++i) f->y[i] = int16_t(i * 7);
            for (size_t i = 0; i < chroma; ++i) f->u[i] = f->v[i] = int16_t(i);
            frames.push_back(f);
        }
        // Every plane keeps its own samples while the others are written.
        for (size_t k = 0; k < frames.size(); ++k) {
            const size_t luma = size_t(sizes[k].w) * size_t(sizes[k].h);
            EXPECT_EQ(frames[k]->y[luma - 1], int16_t((luma - 1) * 7));
            EXPECT_EQ(frames[k]->v[luma / 4 - 1], int16_t(luma / 4 - 1));
        }
        for (size_t k = frames.size(); k-- > 0;) frame_free(&frames[k]);
        if (host) {
            EXPECT_EQ(g_heap.requests.size(), 4 * std::size(sizes));
            EXPECT_EQ(g_heap.freed.size(), 4 * std::size(sizes));
        }
    }
}

// Zeroed tables: every size reads as zero and keeps what is written. With a host's callbacks
// each block is the host's (even a dirty one comes back cleared); with the default ones a large
// block is given memory only where it is written, so a table a run uses in part costs only
// that part.
TEST_F(Memory, ZeroedBlocksReadZeroAndTakeMemoryOnlyAsWritten)
{
    const size_t sizes[] = {2, 4096, (size_t(32) << 10) - 1, size_t(32) << 10, 195864, size_t(3) << 20};
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    for (int host = 1; host >= 0; --host) {
        if (!host) {
            set_alloc_callback(previous_alloc_);
            set_free_callback(previous_free_);
        }
        g_heap = HostHeap{};
        g_heap.dirty = true;
        for (size_t size : sizes) {
            SCOPED_TRACE(testing::Message() << (host ? "host " : "default ") << size);
            auto* p = static_cast<uint8_t*>(zeroed_alloc(size, "test"));
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
            p[0] = 1;
            p[size - 1] = 2;
            if (!host && size >= (size_t(64) << 10) && size < (size_t(2) << 20) &&
                reinterpret_cast<uintptr_t>(p) % page == 0) {
                // A mapping of its own (small pages below 2 MiB): only the two written pages
                // hold memory.
                std::vector<unsigned char> resident((size + page - 1) / page);
                ASSERT_EQ(mincore(p, size, resident.data()), 0);
                size_t count = 0;
                for (unsigned char r : resident) count += r & 1;
                EXPECT_LE(count, 2u);
            }
            bool zero = true;
            for (size_t i = 1; i + 1 < size; ++i) zero = zero && p[i] == 0;
            EXPECT_TRUE(zero);
            EXPECT_EQ(p[0], 1);
            EXPECT_EQ(p[size - 1], 2);
            checked_free(p);
        }
        if (host) {
            EXPECT_EQ(g_heap.requests.size(), std::size(sizes));
            EXPECT_EQ(g_heap.freed.size(), std::size(sizes));
        }
    }
}
