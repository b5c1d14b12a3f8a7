// Waitable timers on timerfd (CLOCK_MONOTONIC).
//
// A timer is signalled from its due time until a wait takes the signal
// (synchronization timer) or until it is set again (manual-reset timer).
// Setting a timer clears its signal; cancelling it stops it without touching
// a signal that is already there. The same name gives the same timer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Timer.h"
#include "platform/posix/HandleTable.h"
#include "platform/posix/UniqueFd.h"

namespace zel::posix {

class TimerObject {
public:
    // Null when no timerfd can be made.
    static std::shared_ptr<TimerObject> Create(bool manualReset);

    explicit TimerObject(UniqueFd fd, bool manualReset);

    int Fd() const { return fd_.Get(); }
    // Distinct for every timer the process makes, so a wait can tell a timer
    // it registered before from a new one at the same address and descriptor.
    std::uint64_t Serial() const { return serial_; }
    // The check a wait makes: true when signalled (a synchronization timer
    // is reset by it).
    bool TryConsume();
    bool Arm(std::int64_t dueTime100ns, std::int32_t periodMs);
    bool Cancel();

private:
    bool TakeExpirationsLocked();

    std::mutex mutex_;
    UniqueFd fd_;
    const bool manualReset_;
    const std::uint64_t serial_;
    bool latched_ = false;
    // While armed, the earliest CLOCK_MONOTONIC time of the next expiration
    // (never later than the kernel's), so that a check before it makes no
    // system call.
    bool armed_ = false;
    std::int64_t dueNs_ = 0;
    std::int64_t periodNs_ = 0;
};

class PosixTimers final : public ITimers {
public:
    TimerHandle CreateWaitableTimer(bool manualReset, const char* name) override;
    bool SetWaitableTimer(TimerHandle timer, std::int64_t dueTime100ns, std::int32_t periodMs) override;
    bool CancelWaitableTimer(TimerHandle timer) override;
    bool CloseTimer(TimerHandle timer) override;

    // The timer behind a handle, held while used; null for an unknown handle.
    std::shared_ptr<TimerObject> Resolve(TimerHandle timer) const;
    std::size_t OpenHandles() const;

private:
    mutable std::mutex mutex_;
    HandleTable<std::shared_ptr<TimerObject>> handles_{0x100};
    std::map<std::string, std::weak_ptr<TimerObject>> names_;
};

}  // namespace zel::posix
