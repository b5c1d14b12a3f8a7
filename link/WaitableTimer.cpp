/*
 * Owns one named timer from construction to destruction and turns millisecond delays into single
 * firings.
 */
#include "link/WaitableTimer.h"

namespace zel {

namespace {
constexpr std::int64_t kHundredNsPerMs = 10000;
}

CWaitableTimer::CWaitableTimer(ITimers& timers, const char* name) : timers_(timers) {
    handle = timers_.CreateWaitableTimer(false, name);
}

CWaitableTimer::~CWaitableTimer() {
    if (HoldsTimer()) {
        timers_.CancelWaitableTimer(handle);
        timers_.CloseTimer(handle);
    }
}

void CWaitableTimer::Arm(std::uint32_t delayMs) {
    if (!HoldsTimer() || delayMs == 0) {
        return;
    }
    // Negative means relative to now, in 100 ns units: 500 ms becomes -5000000.
    timers_.SetWaitableTimer(handle, -(static_cast<std::int64_t>(delayMs) * kHundredNsPerMs), 0);
}

}  // namespace zel
