// Media records of the push encoder: samples (one buffer with lengths and a
// reference count) and sample pools (a fixed set of equal buffers carved from one
// block of memory and handed out from a free list). MediaType is public
// (pelorix/push_encoder.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "pelorix/push_encoder.h"

class SamplePool;

// Allocator properties, as the host passes them and as they are reported back.
struct AllocatorProperties {
    int32_t count;
    int32_t size;
    int32_t alignment;
    int32_t prefix;
};

struct MediaSample {
    MediaSample(uint8_t* buffer, int32_t size);
    virtual ~MediaSample();
    MediaSample(const MediaSample&) = delete;
    MediaSample& operator=(const MediaSample&) = delete;

    int32_t AddRef();
    // Drops a reference; at 0 the sample goes back to its pool, or is deleted when it
    // belongs to none. Returns the new count.
    int32_t Release();
    int32_t SetPointer(uint8_t* new_buffer, int32_t new_size);
    int32_t GetPointer(uint8_t** out) const;
    int32_t SetActualDataLength(int32_t n);

    int32_t flags[2];
    uint8_t* buffer;
    int32_t actual_length;
    int32_t size;
    MediaSample* next_free;
    SamplePool* pool;
    MediaType* media_type;
    int32_t reserved;
    std::atomic<int32_t> ref_count;
};

class SamplePool {
public:
    // with_semaphore: GetBuffer can wait for a returned sample. *result is 0, or
    // PELORIX_E_OUTOFMEMORY when the wait object could not be made.
    SamplePool(int32_t* result, bool with_semaphore);
    SamplePool(const SamplePool&) = delete;
    SamplePool& operator=(const SamplePool&) = delete;

    int32_t SetProperties(const AllocatorProperties* requested, AllocatorProperties* actual);
    int32_t GetBuffer(MediaSample** out, uint32_t flags);
    int32_t Commit();
    int32_t Alloc();
    // Stops handing out samples and wakes every waiter (which then gets
    // PELORIX_E_NOT_COMMITTED); the memory goes once every sample is back.
    int32_t Decommit();
    // Decommits and deletes the pool now, or when its last outstanding sample returns.
    void Destroy();
    // Called by MediaSample::Release when a sample's count drops to 0.
    void ReturnSample(MediaSample* sample);

    int32_t freeCount();
    int32_t allocatedCount();

    std::mutex lock;
    MediaSample* free_list = nullptr;
    int32_t free_count = 0;
    bool semaphore = false;           // the pool can wait for returned samples
    int32_t waiting = 0;
    int32_t count = 0;
    int32_t allocated = 0;
    int32_t buffer_size = 0;
    int32_t alignment = 0;
    int32_t prefix = 0;
    int32_t changed = 0;
    int32_t committed = 0;
    int32_t decommit_pending = 0;
    uint8_t* block = nullptr;
    size_t block_size = 0;
    std::atomic<int32_t> ref_count{0};

private:
    ~SamplePool();
    int32_t alloc_locked();
    void free_samples_locked();
    std::condition_variable returned_;
    bool destroy_pending_ = false;
};

// Longest a GetBuffer call waits for a returned sample before it gives up.
inline constexpr int kSampleWaitLimitMs = 30000;

// Allocation granularity of the pools' memory blocks (the page size).
int32_t sample_pool_granularity();
