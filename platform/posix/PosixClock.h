// The performance counter: CLOCK_MONOTONIC in nanoseconds.
#pragma once

#include "platform/Clock.h"

namespace zel::posix {

// CLOCK_MONOTONIC in nanoseconds.
std::int64_t MonotonicNanoseconds();

class PosixClock final : public IClock {
public:
    std::int64_t QueryPerformanceCounter() override;
    std::int64_t QueryPerformanceFrequency() override { return 1000000000; }
};

}  // namespace zel::posix
