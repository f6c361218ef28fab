/*
 * Reads the monotonic clock as a nanosecond counter with a fixed frequency of 10^9, and as a
 * millisecond tick count cut to 32 bits that wraps after about 49.7 days.
 */
#include <time.h>

#include "mox/rtl.h"

namespace mox {

int64_t PerformanceCounter() noexcept {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t PerformanceFrequency() noexcept { return 1000000000; }

uint32_t GetTickCount() noexcept {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint32_t(uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000);
}

}  // namespace mox
