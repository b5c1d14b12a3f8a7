/*
 * Logs each query in the kernel, then answers with its virtual time or the fixed tick rate.
 */
#include "platform/sim/SimClock.h"

namespace zel::sim {

std::int64_t SimClock::QueryPerformanceCounter() {
    kernel_.Record("Clock.QueryPerformanceCounter");
    return kernel_.Now();
}

std::int64_t SimClock::QueryPerformanceFrequency() {
    kernel_.Record("Clock.QueryPerformanceFrequency");
    return kTicksPerSecond;
}

}  // namespace zel::sim
