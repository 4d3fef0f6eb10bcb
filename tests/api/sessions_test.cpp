// One encoder session per process: sessions on several threads, what a finished
// session leaves behind, and allocation failures inside qve_EncoderInit.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "support/session_host.h"
#include "pelorix/encoder.h"
#include "pelorix/push_encoder.h"
#include "pelorix/qvebuf.h"
#include "pelorix/result.h"

#if defined(__SANITIZE_ADDRESS__)
#define PELORIX_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PELORIX_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define PELORIX_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PELORIX_TEST_TSAN 1
#endif
#endif
#ifdef PELORIX_TEST_ASAN
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using pelorix_test::SessionHost;

bool is_whole_stream(const std::vector<uint8_t>& s) {
    static const uint8_t kHead[] = {0, 0, 1, 0xB3};
    static const uint8_t kEnd[] = {0, 0, 1, 0xB7};
    return s.size() > 8 && std::memcmp(s.data(), kHead, 4) == 0 && std::memcmp(s.data() + s.size() - 4, kEnd, 4) == 0;
}

const std::vector<uint8_t>& reference_stream() {
    static const std::vector<uint8_t> stream = [] {
        SessionHost h;
        EXPECT_EQ(h.run(), 0);
        return h.stream;
    }();
    return stream;
}

// Each thread encodes the same clip on its own record. A session that cannot open
// because another one runs is refused at once; the thread tries again later. Every
// thread ends with the stream that a session alone writes.
void run_concurrently(int threads, int rounds) {
    const std::vector<uint8_t>& ref = reference_stream();
    ASSERT_TRUE(is_whole_stream(ref));
    std::atomic<int> refusals{0}, wrong_results{0}, ready{0};
    std::vector<std::vector<uint8_t>> streams(size_t(threads * rounds));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < threads) std::this_thread::yield();
            for (int round = 0; round < rounds; ++round) {
                SessionHost h;
                for (int attempt = 0; attempt < 100000; ++attempt) {
                    const int32_t r = h.run();
                    if (r == 0) break;
                    // Only a refusal at the opening call is expected: once a session is
                    // open, no other thread can disturb it.
                    if (r != PELORIX_SESSION_BUSY || h.init != PELORIX_SESSION_BUSY) {
                        wrong_results.fetch_add(1);
                        break;
                    }
                    refusals.fetch_add(1);
                    std::this_thread::yield();
                }
                streams[size_t(t * rounds + round)] = h.stream;
            }
        });
    for (std::thread& th : pool) th.join();
    EXPECT_EQ(wrong_results.load(), 0);
    for (size_t k = 0; k < streams.size(); ++k) EXPECT_EQ(streams[k], ref) << "session " << k;
    testing::Test::RecordProperty("refusals", refusals.load());
}

TEST(Sessions, TwoThreadsEachGetTheStreamOfASessionAlone) { run_concurrently(2, 3); }

TEST(Sessions, FourThreadsEachGetTheStreamOfASessionAlone) { run_concurrently(4, 2); }

// While a session's run is open on one thread, every session call of another record on
// another thread is refused with PELORIX_SESSION_BUSY and changes nothing; the running
// session then ends as if alone.
TEST(Sessions, ASecondSessionIsRefusedWhileTheFirstRuns) {
    const std::vector<uint8_t>& ref = reference_stream();
    std::mutex m;
    std::condition_variable cv;
    int stage = 0;  // 1: first session is mid-run, 2: the checks are done
    SessionHost first;
    int32_t first_result = -1;
    std::thread runner([&] {
        first.stream.clear();
        EXPECT_EQ(first.open(), PELORIX_ENCODER_VERSION);
        SessionHost::current() = &first;
        EXPECT_EQ(qve_Encode(&first.ctx), 0);  // GOP by GOP: the sequence header only
        {
            std::lock_guard<std::mutex> g(m);
            stage = 1;
        }
        cv.notify_all();
        {
            std::unique_lock<std::mutex> g(m);
            cv.wait(g, [&] { return stage == 2; });
        }
        int32_t r = 0;
        for (int k = 0; k < first.pictures + 4 && r == 0; ++k) r = qve_EncodeGop(&first.ctx);
        SessionHost::current() = nullptr;
        const int32_t f = first.close();
        first_result = r == 1 ? f : r;
    });
    {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return stage == 1; });
    }
    EncoderContext second, before;
    std::memset(&second, 0, sizeof second);
    second.size = int32_t(sizeof second);
    std::memcpy(&before, &second, sizeof second);
    EXPECT_EQ(qve_EncoderInit(&second), PELORIX_SESSION_BUSY);
    EXPECT_EQ(std::memcmp(&second, &before, sizeof second), 0);
    EXPECT_EQ(qve_Encode(&second), PELORIX_SESSION_BUSY);
    EXPECT_EQ(qve_EncoderProc(&second), PELORIX_SESSION_BUSY);
    EXPECT_EQ(qve_EncodeGop(&second), PELORIX_SESSION_BUSY);
    EXPECT_EQ(qve_EncoderFinish(&second), PELORIX_SESSION_BUSY);
    EXPECT_EQ(qve_EncoderFinish(nullptr), PELORIX_SESSION_BUSY);
    EXPECT_EQ(qve_EncodeCmd("pelorix clip.y4m"), PELORIX_SESSION_BUSY);
    EXPECT_EQ(std::memcmp(&second, &before, sizeof second), 0);
    BufferEncoderParams* params = nullptr;
    BufferSequenceParams* sequence = nullptr;
    EXPECT_EQ(qveBuf_Init(&params, &sequence), PELORIX_SESSION_BUSY);
    EXPECT_EQ(PushEncoder_Create(), 0);
    EXPECT_EQ(PushEncoder_StartEncoder(), PELORIX_SESSION_BUSY);
    {
        std::lock_guard<std::mutex> g(m);
        stage = 2;
    }
    cv.notify_all();
    runner.join();
    EXPECT_EQ(first_result, 0);
    EXPECT_EQ(first.stream, ref);
    // Once the first session has finished, another thread may open one.
    SessionHost next;
    EXPECT_EQ(next.run(), 0);
    EXPECT_EQ(next.stream, ref);
    qveBuf_Exit();
}

// A host that encodes clip after clip, each on a record it frees afterwards, and one
// that initialises the same record again: what each session allocated is released, so
// the memory in use does not grow.
TEST(Sessions, ClipAfterClipLeavesNothingBehind) {
#ifdef PELORIX_TEST_TSAN
    GTEST_SKIP() << "ThreadSanitizer keeps its own heap";
#else
    // Under AddressSanitizer the heap figures are the sanitizer's: LeakSanitizer looks for
    // blocks that nothing points at any more instead.
#ifdef PELORIX_TEST_ASAN
    auto in_use = [] { return size_t(0); };
#else
    auto in_use = [] { return size_t(mallinfo2().uordblks); };
#endif
    auto cycle = [](bool same_record) {
        static SessionHost kept;
        if (same_record) return kept.run();
        auto* h = new SessionHost();
        const int32_t r = h->run();
        std::memset(&h->ctx, 0xA5, sizeof h->ctx);  // the host's record is gone
        delete h;
        return r;
    };
    for (bool same : {false, true}) {
        SCOPED_TRACE(same ? "same record" : "a new record each time");
        for (int k = 0; k < 10; ++k) ASSERT_EQ(cycle(same), 0);
        const size_t start = in_use();
        for (int k = 0; k < 200; ++k) ASSERT_EQ(cycle(same), 0);
        const size_t end = in_use();
        // A leak of one small record per cycle would be 200 times its size.
        EXPECT_LT(end, start + 8192) << "grew by " << (end - start) << " bytes over 200 cycles";
#ifdef PELORIX_TEST_ASAN
        EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "blocks of finished sessions leaked";
#endif
    }
#endif
}

// Allocation failures inside qve_EncoderInit: each allocation in turn fails. The call
// reports the memory error, leaves nothing allocated, and the record's later calls
// report the same error; the next good qve_EncoderInit works.
int g_fail_at = -1;
int g_calls = 0;
long g_live = 0;

void* failing_alloc(void*, uint32_t size, int32_t) {
    ++g_calls;
    if (g_calls == g_fail_at) return nullptr;
    void* p = std::malloc(size ? size : 1);
    if (p) ++g_live;
    return p;
}

void counting_free(void*, void* block) {
    if (block) --g_live;
    std::free(block);
}

void* plain_alloc(void*, uint32_t size, int32_t) { return std::malloc(size ? size : 1); }
void plain_free(void*, void* block) { std::free(block); }

TEST(Sessions, AllocationFailureInsideInitIsAMemoryError) {
    // How many allocations a good qve_EncoderInit makes through the callbacks.
    EncoderContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.size = int32_t(sizeof ctx);
    g_fail_at = -1;
    g_calls = 0;
    qora_SetMemoryCallbacks(failing_alloc, counting_free);
    ASSERT_EQ(qve_EncoderInit(&ctx), PELORIX_ENCODER_VERSION);
    const int total = g_calls;
    ASSERT_GT(total, 3);
    for (int k = 1; k <= total; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(total) + " fails");
        EncoderContext c;
        std::memset(&c, 0, sizeof c);
        c.size = int32_t(sizeof c);
        qora_SetMemoryCallbacks(failing_alloc, counting_free);
        g_calls = 0;
        g_live = 0;
        g_fail_at = k;
        const int32_t r = qve_EncoderInit(&c);
        g_fail_at = -1;
        qora_SetMemoryCallbacks(plain_alloc, plain_free);
        EXPECT_EQ(r, QORA_MEMORY_ERROR);
        EXPECT_EQ(c.sequence, nullptr);
        EXPECT_EQ(c.internals, nullptr);
        EXPECT_EQ(c.rate_control, nullptr);
        EXPECT_LE(g_live, 0) << "blocks left allocated";
        EXPECT_EQ(qve_Encode(&c), QORA_MEMORY_ERROR);
        EXPECT_EQ(qve_EncoderFinish(&c), QORA_MEMORY_ERROR);
    }
    qora_SetMemoryCallbacks(plain_alloc, plain_free);
    SessionHost good;
    EXPECT_EQ(good.run(), 0);
    EXPECT_TRUE(is_whole_stream(good.stream));
}

}  // namespace
