// Waitable timers, waited on by MsgWaitForMultipleObjectsEx (MessageQueue.h).
#pragma once

#include "platform/Types.h"

namespace zel {

class ITimers {
public:
    virtual ~ITimers() = default;

    // CreateWaitableTimerA(NULL, manualReset, name): Invalid() on failure.
    // Only synchronization timers (manualReset false) are used.
    virtual TimerHandle CreateWaitableTimer(bool manualReset, const char* name) = 0;
    // SetWaitableTimer(h, &dueTime, period, NULL, NULL, FALSE). A negative due
    // time is relative, in 100-nanosecond units. Re-arming replaces the due time.
    virtual bool SetWaitableTimer(TimerHandle timer, std::int64_t dueTime100ns, std::int32_t periodMs) = 0;
    virtual bool CancelWaitableTimer(TimerHandle timer) = 0;
    virtual bool CloseTimer(TimerHandle timer) = 0;
};

}  // namespace zel
