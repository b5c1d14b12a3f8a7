// Waitable timers on CreateWaitableTimerA and SetWaitableTimer.
#pragma once

#include "platform/Timer.h"

namespace zel::win32 {

class Win32Timers final : public ITimers {
public:
    TimerHandle CreateWaitableTimer(bool manualReset, const char* name) override;
    // A due time of -10000000 fires one second from now; a period of 0 makes it fire once.
    bool SetWaitableTimer(TimerHandle timer, std::int64_t dueTime100ns, std::int32_t periodMs) override;
    bool CancelWaitableTimer(TimerHandle timer) override;
    bool CloseTimer(TimerHandle timer) override;
};

}  // namespace zel::win32
