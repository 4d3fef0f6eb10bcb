// Media type, media sample and sample pool of the push encoder.
#include "api/media_records.h"

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "api/support.h"

// ---- MediaType ------------------------------------------------------------------------

MediaType::MediaType() {
    std::memset(&majortype, 0, sizeof majortype);
    std::memset(&subtype, 0, sizeof subtype);
    fixed_size_samples = 1;
    temporal_compression = 0;
    sample_size = 1;
    std::memset(&formattype, 0, sizeof formattype);
    object_interface = nullptr;
    // With both format fields empty, the destructor's freeFormat has nothing to release.
    format_size = 0;
    format = nullptr;
}

namespace {

// Copies every field; the format block is duplicated. false when that failed (then
// the copy has no format block).
bool copy_media_type(MediaType* to, const MediaType& from) {
    to->majortype = from.majortype;
    to->subtype = from.subtype;
    to->fixed_size_samples = from.fixed_size_samples;
    to->temporal_compression = from.temporal_compression;
    to->sample_size = from.sample_size;
    to->formattype = from.formattype;
    to->object_interface = from.object_interface;
    // The old block of the target is dropped here without being released, so assign calls
    // freeFormat first. The pair is set again only once the duplicate exists, so size and pointer
    // agree even after a failed allocation.
    to->format_size = 0;
    to->format = nullptr;
    if (from.format_size == 0 || from.format == nullptr) return true;
    auto* block = static_cast<uint8_t*>(api::alloc(from.format_size, "MediaType"));
    if (!block) return false;
    std::memcpy(block, from.format, from.format_size);
    to->format = block;
    to->format_size = from.format_size;
    return true;
}

}  // namespace

// *result is written only on failure, so the caller must set it to a success value beforehand.
MediaType::MediaType(const MediaType& source, int32_t* result) {
    if (!copy_media_type(this, source) && result) *result = PELORIX_E_OUTOFMEMORY;
}

MediaType& MediaType::operator=(const MediaType& source) {
    assign(source);
    return *this;
}

// The destructor releases whatever format points to. A MediaType that only borrows a block, like
// the view in PushEncoder_CheckMediaType, must clear format before it goes out of scope.
MediaType::~MediaType() { freeFormat(); }

void MediaType::assign(const MediaType& source) {
    // Self-assignment would otherwise free the block that is about to be copied.
    if (&source == this) return;
    freeFormat();
    copy_media_type(this, source);
}

void MediaType::freeFormat() {
    if (format_size != 0 || format != nullptr) {
        api::release(format);
        format_size = 0;
        format = nullptr;
    }
}

// ---- MediaSample ------------------------------------------------------------------------

MediaSample::MediaSample(uint8_t* b, int32_t s)
    : flags{0, 0}, buffer(b), actual_length(s), size(s), next_free(nullptr), pool(nullptr),
      media_type(nullptr), reserved(0), ref_count(0) {}

MediaSample::~MediaSample() { delete media_type; }

// A new sample starts at 0 and GetBuffer sets 1, so a sample made outside a pool needs an AddRef
// before its first Release.
int32_t MediaSample::AddRef() { return ref_count.fetch_add(1, std::memory_order_relaxed) + 1; }

int32_t MediaSample::Release() {
    // The new count is kept in a local because the sample may be deleted or handed to another
    // caller before the return. The acquire-release order makes writes by earlier holders visible
    // to the thread that drops the last reference.
    int32_t n = ref_count.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n == 0) {
        if (pool)
            pool->ReturnSample(this);
        else
            delete this;
    }
    return n;
}

// The sample does not own its buffer: the old one is not freed here, and the destructor deletes
// only media_type.
int32_t MediaSample::SetPointer(uint8_t* new_buffer, int32_t new_size) {
    buffer = new_buffer;
    size = new_size;
    actual_length = new_size;
    return 0;
}

int32_t MediaSample::GetPointer(uint8_t** out) const {
    if (!out) return PELORIX_E_POINTER;
    *out = buffer;
    return 0;
}

int32_t MediaSample::SetActualDataLength(int32_t n) {
    if (n > size) return PELORIX_E_BUFFER_OVERFLOW;
    if (n < 0) return PELORIX_E_INVALIDARG;
    actual_length = n;
    return 0;
}

// ---- SamplePool -------------------------------------------------------------------------

int32_t sample_pool_granularity() {
    // sysconf returns -1 on failure, in which case 4096 is used.
    long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? int32_t(page) : 4096;
}

SamplePool::SamplePool(int32_t* result, bool with_semaphore) : semaphore(with_semaphore) {
    if (result) *result = 0;
}

SamplePool::~SamplePool() {
    std::lock_guard<std::mutex> g(lock);
    free_samples_locked();
}

// Deletes only the samples on the free list, then unmaps the block that holds the buffers. Callers
// must hold the lock and have every sample back, or an outstanding sample would point into
// unmapped memory.
void SamplePool::free_samples_locked() {
    while (free_list) {
        MediaSample* s = free_list;
        free_list = s->next_free;
        delete s;
    }
    free_count = 0;
    allocated = 0;
    if (block) {
        munmap(block, block_size);
        block = nullptr;
        block_size = 0;
    }
}

int32_t SamplePool::SetProperties(const AllocatorProperties* requested, AllocatorProperties* actual) {
    if (!actual || !requested) return PELORIX_E_POINTER;
    std::lock_guard<std::mutex> g(lock);
    *actual = AllocatorProperties{0, 0, 0, 0};
    const int32_t granularity = sample_pool_granularity();
    const int32_t a = requested->alignment;
    if (a <= 0 || (a & (a - 1)) != 0)
        api::trace(api::kTraceError, 1, "Alignment requested 0x%x not a power of 2!", unsigned(a));
    // This test is the one that rejects. With a 4096-byte page, an alignment of 48 fails because
    // it does not divide 4096, and so does 8192 because it is larger.
    if (a <= 0 || granularity % a != 0) {
        api::trace(api::kTraceError, 1, "Invalid alignment 0x%x requested - granularity = 0x%x", unsigned(a),
                   unsigned(granularity));
        return PELORIX_E_BADALIGN;
    }
    if (committed) return PELORIX_E_ALREADY_COMMITTED;
    if (free_count < allocated) return PELORIX_E_BUFFERS_OUTSTANDING;
    // Negative counts, sizes or prefixes cannot describe buffers.
    if (requested->count < 0 || requested->size < 0 || requested->prefix < 0) return PELORIX_E_INVALIDARG;
    // Rounds size plus prefix up to the alignment, then takes the prefix off again. Size 100,
    // prefix 4 and alignment 16 give 112 - 4 = 108 usable bytes. The 64-bit arithmetic lets the
    // next line catch a result too large for int32_t.
    int64_t rounded = (int64_t(requested->size) + requested->prefix + a - 1) / a * a - requested->prefix;
    if (rounded > INT32_MAX) return PELORIX_E_OUTOFMEMORY;
    buffer_size = int32_t(rounded);
    count = requested->count;
    alignment = a;
    prefix = requested->prefix;
    *actual = AllocatorProperties{count, buffer_size, alignment, prefix};
    // Makes the next alloc_locked rebuild the block with the new numbers.
    changed = 1;
    return 0;
}

int32_t SamplePool::Commit() {
    std::lock_guard<std::mutex> g(lock);
    if (committed) return 0;
    committed = 1;
    if (decommit_pending == 0) {
        api::trace(api::kTraceMemory, 1, "Allocating: %ldx%ld", long(count), long(buffer_size));
        int32_t r = alloc_locked();
        if (r < 0) {
            committed = 0;
            return r;
        }
        ref_count.fetch_add(1);
    } else {
        // Samples from before the Decommit are still out, so the old block still exists. Clearing
        // the flag cancels its release and the pool goes on with the same samples.
        decommit_pending = 0;
    }
    return 0;
}

// Creates the samples ahead of Commit; GetBuffer still refuses until the pool is committed.
int32_t SamplePool::Alloc() {
    std::lock_guard<std::mutex> g(lock);
    return alloc_locked();
}

int32_t SamplePool::alloc_locked() {
    if (count < 1 || buffer_size < 1 || alignment < 1) return PELORIX_E_SIZENOTSET;
    // 1 means the existing block already fits the properties. Commit treats only negative results
    // as failure.
    if (changed == 0) return 1;
    if (free_count < allocated) return PELORIX_E_BUFFERS_OUTSTANDING;
    if (block) free_samples_locked();
    // The distance between neighbouring buffers: 108 + 4 = 112 in the example of SetProperties,
    // which puts the buffers at offsets 4, 116 and 228.
    int64_t stride = int64_t(buffer_size) + prefix;
    if (alignment > 1) stride = (stride + alignment - 1) / alignment * alignment;
    // The whole block must be addressable by the 32-bit sample sizes and offsets.
    if (stride <= 0 || stride > INT32_MAX / int64_t(count)) return PELORIX_E_OUTOFMEMORY;
    size_t bytes = size_t(stride) * size_t(count);
    void* mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return PELORIX_E_OUTOFMEMORY;
    block = static_cast<uint8_t*>(mem);
    block_size = bytes;
    while (allocated < count) {
        auto* s = new (std::nothrow) MediaSample(block + size_t(allocated) * size_t(stride) + size_t(prefix),
                                                 buffer_size);
        // The samples made so far stay on the free list and changed stays 1, so the next attempt
        // frees them and the block before starting over.
        if (!s) return PELORIX_E_OUTOFMEMORY;
        s->pool = this;
        s->next_free = free_list;
        free_list = s;
        free_count += 1;
        allocated += 1;
    }
    changed = 0;
    return 0;
}

int32_t SamplePool::GetBuffer(MediaSample** out, uint32_t flags) {
    if (!out) return PELORIX_E_POINTER;
    *out = nullptr;
    std::unique_lock<std::mutex> g(lock);
    // Each wake-up checks again from the top, since the pool may have been decommitted or another
    // caller may have taken the returned sample. A new wait starts with the full time limit.
    for (;;) {
        if (!committed) return PELORIX_E_NOT_COMMITTED;
        if (free_list) {
            MediaSample* s = free_list;
            free_list = s->next_free;
            s->next_free = nullptr;
            free_count -= 1;
            s->ref_count.store(1);
            // The previous holder may have shortened the length.
            s->actual_length = s->size;
            *out = s;
            return 0;
        }
        waiting += 1;
        if ((flags & PELORIX_GETBUFFER_NOWAIT) || !semaphore) return PELORIX_E_TIMEOUT;
        // A sample that is never given back must not block the caller for ever.
        if (returned_.wait_for(g, std::chrono::milliseconds(kSampleWaitLimitMs)) == std::cv_status::timeout &&
            !free_list && committed)
            return PELORIX_E_TIMEOUT;
    }
}

void SamplePool::ReturnSample(MediaSample* sample) {
    // The decision is made under the lock, but the deletion waits until the guard is gone, because
    // the destructor locks the same mutex.
    bool destroy = false;
    {
        std::lock_guard<std::mutex> g(lock);
        sample->next_free = free_list;
        free_list = sample;
        free_count += 1;
        if (free_count == allocated) {
            if (destroy_pending_)
                destroy = true;
            else if (decommit_pending && !committed) {
                // This deletes the returned sample too, so nothing may touch it afterwards.
                free_samples_locked();
                decommit_pending = 0;
                changed = 1;
            }
        }
    }
    returned_.notify_all();
    if (destroy) delete this;
}

int32_t SamplePool::Decommit() {
    {
        std::lock_guard<std::mutex> g(lock);
        if (!committed) return 0;
        committed = 0;
        if (free_count == allocated) {
            free_samples_locked();
            changed = 1;
        } else {
            // The last ReturnSample frees the memory, unless a Commit comes first.
            decommit_pending = 1;
        }
    }
    returned_.notify_all();
    return 0;
}

void SamplePool::Destroy() {
    Decommit();
    {
        std::lock_guard<std::mutex> g(lock);
        // Checked again under the lock, as the last sample may have come back since Decommit. If
        // some are still out, the final ReturnSample deletes the pool.
        if (free_count != allocated) {
            destroy_pending_ = true;
            return;
        }
    }
    delete this;
}

int32_t SamplePool::freeCount() {
    // The number may be out of date as soon as the lock is released.
    std::lock_guard<std::mutex> g(lock);
    return free_count;
}

int32_t SamplePool::allocatedCount() {
    std::lock_guard<std::mutex> g(lock);
    return allocated;
}

// ---- C services for samples --------------------------------------------------------

extern "C" {

PELORIX_API uint8_t* MediaSample_GetPointer(MediaSample* sample) { return sample ? sample->buffer : nullptr; }
PELORIX_API int32_t MediaSample_GetSize(MediaSample* sample) { return sample ? sample->size : 0; }
PELORIX_API int32_t MediaSample_GetActualDataLength(MediaSample* sample) {
    return sample ? sample->actual_length : 0;
}
PELORIX_API int32_t MediaSample_SetActualDataLength(MediaSample* sample, int32_t length) {
    return sample ? sample->SetActualDataLength(length) : PELORIX_E_POINTER;
}
PELORIX_API int32_t MediaSample_AddRef(MediaSample* sample) { return sample ? sample->AddRef() : 0; }
// A null sample gives 0, the same result as dropping the last reference.
PELORIX_API int32_t MediaSample_Release(MediaSample* sample) { return sample ? sample->Release() : 0; }

}  // extern "C"
