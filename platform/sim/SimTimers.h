// Sim waitable timers over the kernel's timers and virtual clock.
#pragma once

#include <mutex>

#include "platform/Timer.h"
#include "platform/sim/SimKernel.h"

namespace zel::sim {

class SimTimers final : public ITimers {
public:
    explicit SimTimers(SimKernel& kernel) : kernel_(kernel) {}

    TimerHandle CreateWaitableTimer(bool manualReset, const char* name) override;
    bool SetWaitableTimer(TimerHandle timer, std::int64_t dueTime100ns, std::int32_t periodMs) override;
    bool CancelWaitableTimer(TimerHandle timer) override;
    bool CloseTimer(TimerHandle timer) override;

    // CreateWaitableTimer fails (returns Invalid()) while set.
    void FailCreate(bool fail);

private:
    SimKernel& kernel_;
    std::mutex mutex_;
    bool failCreate_ = false;
};

}  // namespace zel::sim
