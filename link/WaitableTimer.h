// The named waitable timer that paces the pendant start-up sequence.
#pragma once

#include <cstdint>

#include "platform/Timer.h"

namespace zel {

class CWaitableTimer {
public:
    CWaitableTimer(ITimers& timers, const char* name);
    ~CWaitableTimer();
    CWaitableTimer(const CWaitableTimer&) = delete;
    CWaitableTimer& operator=(const CWaitableTimer&) = delete;

    // One firing after delayMs, relative to now; replaces a pending due time.
    // A delay of 0, or no timer held, does nothing.
    void Arm(std::uint32_t delayMs);

    bool HoldsTimer() const { return handle != TimerHandle::Invalid(); }

    TimerHandle handle = TimerHandle::Invalid();

private:
    ITimers& timers_;
};

}  // namespace zel
