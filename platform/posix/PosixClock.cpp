#include "platform/posix/PosixClock.h"

#include <time.h>

namespace zel::posix {

std::int64_t MonotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::int64_t PosixClock::QueryPerformanceCounter() { return MonotonicNanoseconds(); }

}  // namespace zel::posix
