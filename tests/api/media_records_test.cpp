// Media type, media sample and sample pool of the push encoder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "api/media_records.h"
#include "config/support.h"
#include "pelorix/encoder.h"

namespace {

// Field order is count, size, alignment, prefix; the tables below rely on it.
AllocatorProperties props(int32_t count, int32_t size, int32_t alignment, int32_t prefix) {
    return AllocatorProperties{count, size, alignment, prefix};
}

// A committed pool of `count` buffers of `size` bytes.
SamplePool* committed_pool(int32_t count, int32_t size, bool semaphore = true) {
    // Starts at -1 so that the check for 0 proves the constructor wrote its result.
    int32_t r = -1;
    auto* pool = new SamplePool(&r, semaphore);
    EXPECT_EQ(r, 0);
    AllocatorProperties want = props(count, size, 1, 0), got{};
    EXPECT_EQ(pool->SetProperties(&want, &got), 0);
    EXPECT_EQ(pool->Commit(), 0);
    return pool;
}

TEST(MediaType, DefaultsAndDeepCopy) {
    MediaType a;
    EXPECT_EQ(a.fixed_size_samples, 1);
    EXPECT_EQ(a.sample_size, 1u);
    EXPECT_EQ(a.format_size, 0u);
    EXPECT_EQ(a.format, nullptr);

    uint8_t block[88];
    // Each byte holds its own index, so a short or shifted copy fails the memcmp.
    for (int i = 0; i < 88; ++i) block[i] = uint8_t(i);
    MediaType src;
    src.subtype.data1 = 0x32595559;
    src.format_size = sizeof block;
    src.format = static_cast<uint8_t*>(std::malloc(sizeof block));  // replaced below by an owned copy
    std::memcpy(src.format, block, sizeof block);
    int32_t r = 0;
    MediaType copy(src, &r);
    EXPECT_EQ(r, 0);
    ASSERT_NE(copy.format, nullptr);
    // Equal bytes at a different address show that the block was duplicated, not shared.
    EXPECT_NE(copy.format, src.format);
    EXPECT_EQ(copy.format_size, 88u);
    EXPECT_EQ(std::memcmp(copy.format, block, 88), 0);
    EXPECT_EQ(copy.subtype.data1, 0x32595559u);

    MediaType assigned;
    assigned.assign(copy);
    assigned.assign(assigned);  // self-assignment keeps the block
    ASSERT_NE(assigned.format, nullptr);
    EXPECT_EQ(std::memcmp(assigned.format, block, 88), 0);
    assigned.freeFormat();
    EXPECT_EQ(assigned.format, nullptr);
    EXPECT_EQ(assigned.format_size, 0u);
    // This block came from malloc in the test, so the test frees it and clears both fields; src
    // then goes out of scope holding no block.
    std::free(src.format);
    src.format = nullptr;
    src.format_size = 0;
}

void* failing_alloc(void*, uint32_t, int32_t) { return nullptr; }
// Nothing to free: failing_alloc hands out no block, and the source format in the test below is a
// stack array.
void plain_free(void*, void*) {}

TEST(MediaType, FailedDuplicationLeavesNoFormat) {
    uint8_t block[16] = {1, 2, 3};
    MediaType src;
    src.format_size = sizeof block;
    src.format = block;
    // The callbacks are global, so the defaults go back in before the checks and later tests
    // allocate normally.
    qora_SetMemoryCallbacks(failing_alloc, plain_free);
    int32_t r = 0;
    MediaType copy(src, &r);
    // The constructor reports the failure through r; for assign() the test sees it only in the
    // cleared size.
    MediaType assigned;
    assigned.assign(src);
    qora_SetMemoryCallbacks(cfg::default_alloc_fn(), cfg::default_free_fn());
    EXPECT_EQ(r, PELORIX_E_OUTOFMEMORY);
    EXPECT_EQ(copy.format_size, 0u);
    EXPECT_EQ(copy.format, nullptr);
    EXPECT_EQ(assigned.format_size, 0u);
    src.format = nullptr;  // not owned
    src.format_size = 0;
}

TEST(MediaSample, LengthsAndReferences) {
    uint8_t buf[100];
    auto* s = new MediaSample(buf, 100);
    EXPECT_EQ(s->actual_length, 100);
    EXPECT_EQ(s->SetActualDataLength(100), 0);
    // The accepted range is 0 to the buffer size, with a separate error for each side. A rejected
    // length leaves the old one in place, hence the re-check for 100.
    EXPECT_EQ(s->SetActualDataLength(101), PELORIX_E_BUFFER_OVERFLOW);
    EXPECT_EQ(s->actual_length, 100);
    EXPECT_EQ(s->SetActualDataLength(-1), PELORIX_E_INVALIDARG);
    EXPECT_EQ(s->SetActualDataLength(7), 0);
    uint8_t* p = nullptr;
    EXPECT_EQ(s->GetPointer(&p), 0);
    EXPECT_EQ(p, buf);
    // A free-standing sample starts with no references, so the first AddRef gives 1. Samples from
    // a pool arrive already holding one.
    EXPECT_EQ(s->AddRef(), 1);
    EXPECT_EQ(s->AddRef(), 2);
    EXPECT_EQ(s->Release(), 1);
    EXPECT_EQ(s->Release(), 0);  // free-standing: deleted (LeakSanitizer checks)
}

// buffer_size is compared only when result is 0; on failure the returned count and size must be 0.
struct PropertyCase {
    AllocatorProperties request;
    int32_t result;
    int32_t buffer_size;
};

TEST(SamplePool, SetPropertiesTable) {
    // The upper alignment limit is taken from the pool itself, so the row with g * 2 is out of
    // range whatever the system's granularity. In the second row 1000 rounds up to 63 * 16 = 1008.
    const int32_t g = sample_pool_granularity();
    const PropertyCase cases[] = {
        {props(10, 1000, 1, 0), 0, 1000},
        {props(10, 1000, 16, 0), 0, 1008},
        {props(4, 1001, 16, 8), 0, 1016},  // (1001 + 8) rounded up to 1024, minus the prefix
        {props(4, 100, 3, 0), PELORIX_E_BADALIGN, 0},
        {props(4, 100, 0, 0), PELORIX_E_BADALIGN, 0},
        {props(4, 100, g * 2, 0), PELORIX_E_BADALIGN, 0},
        {props(-1, 100, 1, 0), PELORIX_E_INVALIDARG, 0},
    };
    for (const PropertyCase& c : cases) {
        int32_t r = -1;
        auto* pool = new SamplePool(&r, true);
        // Filled with 9s so that zeros after a failed call can only have been written by
        // SetProperties.
        AllocatorProperties got{9, 9, 9, 9};
        EXPECT_EQ(pool->SetProperties(&c.request, &got), c.result) << c.request.size << "/" << c.request.alignment;
        if (c.result == 0) {
            EXPECT_EQ(got.count, c.request.count);
            EXPECT_EQ(got.size, c.buffer_size);
            EXPECT_EQ(got.alignment, c.request.alignment);
            EXPECT_EQ(got.prefix, c.request.prefix);
        } else {
            EXPECT_EQ(got.count, 0);
            EXPECT_EQ(got.size, 0);
        }
        pool->Destroy();
    }
    int32_t r = -1;
    auto* pool = new SamplePool(&r, true);
    AllocatorProperties want = props(1, 1, 1, 0);
    EXPECT_EQ(pool->SetProperties(&want, nullptr), PELORIX_E_POINTER);
    pool->Destroy();
}

TEST(SamplePool, CommitStatesAndNoWaitExhaustion) {
    int32_t r = -1;
    auto* pool = new SamplePool(&r, true);
    MediaSample* s = nullptr;
    // Flags 0 permit waiting, yet an uncommitted pool answers with an error at once.
    EXPECT_EQ(pool->GetBuffer(&s, 0), PELORIX_E_NOT_COMMITTED);
    EXPECT_EQ(pool->Commit(), PELORIX_E_SIZENOTSET);  // no properties yet
    AllocatorProperties want = props(10, 256, 16, 0), got{};
    ASSERT_EQ(pool->SetProperties(&want, &got), 0);
    ASSERT_EQ(pool->Commit(), 0);
    EXPECT_EQ(pool->Commit(), 0);  // the second commit does nothing
    // Properties are fixed while the pool is committed, even when the request is the same as
    // before.
    EXPECT_EQ(pool->SetProperties(&want, &got), PELORIX_E_ALREADY_COMMITTED);
    std::vector<MediaSample*> taken;
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(pool->GetBuffer(&s, PELORIX_GETBUFFER_NOWAIT), 0);
        ASSERT_NE(s, nullptr);
        // The sample comes with one reference, so a single Release returns it to the pool.
        EXPECT_EQ(s->ref_count.load(), 1);
        EXPECT_EQ(s->size, 256);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(s->buffer) % 16, 0u);
        std::memset(s->buffer, i, 256);  // every buffer is writable and distinct
        taken.push_back(s);
    }
    EXPECT_EQ(pool->GetBuffer(&s, PELORIX_GETBUFFER_NOWAIT), PELORIX_E_TIMEOUT);
    // s still pointed to the tenth sample, so this shows that a failed call clears the output
    // pointer.
    EXPECT_EQ(s, nullptr);
    // Read back only after all ten are filled: overlapping buffers would have overwritten an
    // earlier index.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(taken[i]->buffer[255], uint8_t(i));
    // A returned sample is handed out again.
    EXPECT_EQ(taken[3]->Release(), 0);
    ASSERT_EQ(pool->GetBuffer(&s, PELORIX_GETBUFFER_NOWAIT), 0);
    // taken[3] is the only free sample, so it must be the one handed out. s now aliases it, and
    // the loop below releases that new reference; s needs no Release of its own.
    EXPECT_EQ(s, taken[3]);
    for (MediaSample* t : taken) t->Release();
    EXPECT_EQ(pool->freeCount(), 10);
    pool->Destroy();
}

TEST(SamplePool, WaitingGetBufferWakesOnReturnAndOnDecommit) {
    SamplePool* pool = committed_pool(1, 64);
    MediaSample* held = nullptr;
    ASSERT_EQ(pool->GetBuffer(&held, 0), 0);

    // Starts nonzero so that a 0 can come only from GetBuffer. got is a plain pointer and is read
    // only after join(), which orders the accesses.
    std::atomic<int32_t> result{1};
    MediaSample* got = nullptr;
    std::thread waiter([&] { result = pool->GetBuffer(&got, 0); });
    // Gives the waiter time to block. If it is late the outcome is the same, since GetBuffer then
    // finds the sample already free.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    held->Release();  // wakes the waiter with this sample
    waiter.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(got, held);

    // The only sample now belongs to got, so this call has to wait; held no longer owns a
    // reference and is reused as the output.
    std::thread waiter2([&] { result = pool->GetBuffer(&held, 0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pool->Decommit();  // wakes the waiter with "not committed"
    waiter2.join();
    EXPECT_EQ(result.load(), PELORIX_E_NOT_COMMITTED);
    // Decommit could not free the block while this sample was out, so the release has to come
    // before the null check.
    got->Release();    // the last outstanding sample frees the memory
    EXPECT_EQ(pool->block, nullptr);
    // The properties set before the decommit still apply, so SetProperties is not called again.
    EXPECT_EQ(pool->Commit(), 0);  // committing again allocates anew
    EXPECT_NE(pool->block, nullptr);
    pool->Destroy();
}

TEST(SamplePool, DestroyWithOutstandingSampleIsDeferred) {
    SamplePool* pool = committed_pool(2, 32);
    MediaSample* s = nullptr;
    ASSERT_EQ(pool->GetBuffer(&s, 0), 0);
    // One of two samples is still out, so the pool lives on until its release; the test does not
    // touch the pool pointer after this.
    pool->Destroy();
    std::memset(s->buffer, 0xAB, 32);  // still valid
    s->Release();                      // deletes the pool (LeakSanitizer and ASan check)
}

TEST(SamplePool, WithoutSemaphoreNeverWaits) {
    SamplePool* pool = committed_pool(1, 16, false);
    MediaSample* a = nullptr;
    MediaSample* b = nullptr;
    ASSERT_EQ(pool->GetBuffer(&a, 0), 0);
    // Flags 0 would block here in a pool with a semaphore; this one reports a timeout instead. b
    // received no sample, so only a is released.
    EXPECT_EQ(pool->GetBuffer(&b, 0), PELORIX_E_TIMEOUT);
    a->Release();
    pool->Destroy();
}

}  // namespace
