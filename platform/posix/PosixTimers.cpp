#include "platform/posix/PosixTimers.h"

#include <sys/timerfd.h>
#include <time.h>

#include <atomic>
#include <cerrno>

#include "platform/posix/PosixClock.h"

namespace zel::posix {
namespace {

std::uint64_t NextTimerSerial() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

// FILETIME counts 100 ns from 1601-01-01; the Unix epoch is this many later.
constexpr std::int64_t kUnixEpochAs100ns = 116444736000000000LL;
constexpr std::int64_t k100nsPerSecond = 10000000;

timespec From100ns(std::int64_t ticks) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ticks / k100nsPerSecond);
    ts.tv_nsec = static_cast<long>((ticks % k100nsPerSecond) * 100);
    return ts;
}

// The wait until the due time: negative values are relative, positive ones
// an absolute FILETIME. A due time already passed fires at once.
std::int64_t RelativeDue(std::int64_t dueTime100ns) {
    if (dueTime100ns < 0) return -dueTime100ns;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t nowTicks =
        kUnixEpochAs100ns + static_cast<std::int64_t>(now.tv_sec) * k100nsPerSecond + now.tv_nsec / 100;
    return dueTime100ns > nowTicks ? dueTime100ns - nowTicks : 0;
}

}  // namespace

TimerObject::TimerObject(UniqueFd fd, bool manualReset)
    : fd_(std::move(fd)), manualReset_(manualReset), serial_(NextTimerSerial()) {}

std::shared_ptr<TimerObject> TimerObject::Create(bool manualReset) {
    UniqueFd fd(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    if (!fd) return nullptr;
    return std::make_shared<TimerObject>(std::move(fd), manualReset);
}

bool TimerObject::TakeExpirationsLocked() {
    if (!armed_) return false;
    const std::int64_t now = MonotonicNanoseconds();
    if (now < dueNs_) return false;
    std::uint64_t expirations = 0;
    if (::read(fd_.Get(), &expirations, sizeof expirations) != sizeof expirations || expirations == 0) return false;
    if (periodNs_ == 0) {
        armed_ = false;
    } else {
        dueNs_ += ((now - dueNs_) / periodNs_ + 1) * periodNs_;
    }
    return true;
}

bool TimerObject::TryConsume() {
    std::lock_guard lock(mutex_);
    if (TakeExpirationsLocked()) latched_ = true;
    const bool signalled = latched_;
    if (!manualReset_) latched_ = false;
    return signalled;
}

bool TimerObject::Arm(std::int64_t dueTime100ns, std::int32_t periodMs) {
    if (periodMs < 0) return false;
    std::int64_t due = RelativeDue(dueTime100ns);
    itimerspec spec{};
    spec.it_value = From100ns(due > 0 ? due : 0);
    if (due == 0) spec.it_value.tv_nsec = 1;  // a zero value would disarm the timer
    spec.it_interval = From100ns(static_cast<std::int64_t>(periodMs) * 10000);
    std::lock_guard lock(mutex_);
    latched_ = false;
    // Read before the kernel's clock is, so that the due time kept is never
    // later than the kernel's.
    const std::int64_t now = MonotonicNanoseconds();
    // Re-arming also drops expirations not yet taken.
    armed_ = timerfd_settime(fd_.Get(), 0, &spec, nullptr) == 0;
    dueNs_ = now + (due > 0 ? due * 100 : 0);
    periodNs_ = static_cast<std::int64_t>(periodMs) * 1000000;
    return armed_;
}

bool TimerObject::Cancel() {
    std::lock_guard lock(mutex_);
    if (TakeExpirationsLocked()) latched_ = true;
    itimerspec off{};
    armed_ = false;
    return timerfd_settime(fd_.Get(), 0, &off, nullptr) == 0;
}

TimerHandle PosixTimers::CreateWaitableTimer(bool manualReset, const char* name) {
    std::lock_guard lock(mutex_);
    std::shared_ptr<TimerObject> timer;
    if (name != nullptr && *name != '\0') {
        auto found = names_.find(name);
        if (found != names_.end()) timer = found->second.lock();
    }
    if (!timer) {
        timer = TimerObject::Create(manualReset);
        if (!timer) return TimerHandle::Invalid();
        if (name != nullptr && *name != '\0') names_[name] = timer;
    }
    return TimerHandle(handles_.Add(std::move(timer)));
}

bool PosixTimers::SetWaitableTimer(TimerHandle timer, std::int64_t dueTime100ns, std::int32_t periodMs) {
    auto object = Resolve(timer);
    return object && object->Arm(dueTime100ns, periodMs);
}

bool PosixTimers::CancelWaitableTimer(TimerHandle timer) {
    auto object = Resolve(timer);
    return object && object->Cancel();
}

bool PosixTimers::CloseTimer(TimerHandle timer) {
    std::lock_guard lock(mutex_);
    if (!handles_.Erase(timer.value)) return false;  // the timer goes with its last handle (or a wait still using it)
    std::erase_if(names_, [](const auto& entry) { return entry.second.expired(); });
    return true;
}

std::shared_ptr<TimerObject> PosixTimers::Resolve(TimerHandle timer) const {
    std::lock_guard lock(mutex_);
    const auto* found = handles_.Find(timer.value);
    return found == nullptr ? nullptr : *found;
}

std::size_t PosixTimers::OpenHandles() const {
    std::lock_guard lock(mutex_);
    return handles_.Size();
}

}  // namespace zel::posix
