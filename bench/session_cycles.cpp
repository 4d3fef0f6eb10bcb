// A long-lived host: clip after clip, each a whole session (qve_EncoderInit, qve_Encode,
// qve_EncodeGop, qve_EncoderFinish) on a record the host allocates and frees again.
// Reports resident memory and heap in use as the cycles go on; a host that stays flat
// shows the same figures after 100 and after 1,000 cycles.
//
//   bench_session_cycles [cycles]      (default 1000)
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "support/session_host.h"

namespace {

long resident_kb() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

size_t heap_in_use() { return size_t(mallinfo2().uordblks); }

}  // namespace

int main(int argc, char** argv) {
    const int cycles = argc > 1 ? std::atoi(argv[1]) : 1000;
    std::printf("%8s %12s %14s %10s\n", "cycles", "resident_kB", "heap_in_use_B", "ms/cycle");
    auto t0 = std::chrono::steady_clock::now();
    long first_rss = 0;
    size_t first_heap = 0;
    int failures = 0;
    for (int k = 1; k <= cycles; ++k) {
        auto host = std::make_unique<pelorix_test::SessionHost>();
        host->width = 64;
        host->height = 48;
        host->pictures = 4;
        if (host->run() != 0) ++failures;
        host.reset();
        if (k == 10 || k == 100 || k % 250 == 0 || k == cycles) {
            const long rss = resident_kb();
            const size_t heap = heap_in_use();
            if (k == 10) {
                first_rss = rss;
                first_heap = heap;
            }
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / k;
            std::printf("%8d %12ld %14zu %10.2f\n", k, rss, heap, ms);
        }
    }
    std::printf("growth after cycle 10: resident %+ld kB, heap %+lld bytes; failed cycles: %d\n",
                resident_kb() - first_rss, (long long)heap_in_use() - (long long)first_heap, failures);
    return failures == 0 ? 0 : 1;
}
