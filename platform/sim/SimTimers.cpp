/*
 * Turns timer calls into calls on the kernel's timers and logs each with its outcome. The kernel
 * acts first and the record follows; a refused create makes no timer and is only recorded.
 */
#include "platform/sim/SimTimers.h"

#include <cstdio>
#include <string>

#include "platform/sim/SimText.h"

namespace zel::sim {

TimerHandle SimTimers::CreateWaitableTimer(bool manualReset, const char* name) {
    const std::string shown = name ? name : "(null)";
    bool fail;
    {
        // The flag is copied so that mutex_ is not held during the kernel calls below.
        std::lock_guard lock(mutex_);
        fail = failCreate_;
    }
    // Only synchronization timers exist here; a manual-reset timer is refused.
    if (fail || manualReset) {
        kernel_.Record("Timers.CreateWaitableTimer " + shown + " failed");
        return TimerHandle::Invalid();
    }
    const TimerHandle timer = kernel_.CreateTimer(shown);
    kernel_.Record("Timers.CreateWaitableTimer " + shown + " " + Hex(timer.value));
    return timer;
}

bool SimTimers::SetWaitableTimer(TimerHandle timer, std::int64_t dueTime100ns, std::int32_t periodMs) {
    const bool ok = kernel_.ArmTimer(timer, dueTime100ns, periodMs);
    // With handle 0x10, due time -10000 and period 1 the entry reads "Timers.SetWaitableTimer 0x10
    // -10000 1", with " failed" added if the kernel refused.
    kernel_.Record("Timers.SetWaitableTimer " + Hex(timer.value) + " " + std::to_string(dueTime100ns) + " " +
                   std::to_string(periodMs) + (ok ? "" : " failed"));
    return ok;
}

bool SimTimers::CancelWaitableTimer(TimerHandle timer) {
    const bool ok = kernel_.CancelTimer(timer);
    kernel_.Record("Timers.CancelWaitableTimer " + Hex(timer.value) + (ok ? "" : " failed"));
    return ok;
}

bool SimTimers::CloseTimer(TimerHandle timer) {
    const bool ok = kernel_.CloseTimer(timer);
    kernel_.Record("Timers.CloseTimer " + Hex(timer.value) + (ok ? "" : " failed"));
    return ok;
}

void SimTimers::FailCreate(bool fail) {
    std::lock_guard lock(mutex_);
    failCreate_ = fail;
}

}  // namespace zel::sim
