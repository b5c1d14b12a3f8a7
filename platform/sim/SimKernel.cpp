#include "platform/sim/SimKernel.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <unordered_map>

#include "platform/Threads.h"

namespace zel::sim {

namespace {

// Serials are not reused within the process, so an id cached for a destroyed kernel cannot match a
// later one.
std::atomic<std::uint64_t> g_nextKernelSerial{1};

// The calling thread's id in each kernel it has met, keyed by kernel serial so
// that a new kernel at an old kernel's address starts afresh.
thread_local std::unordered_map<std::uint64_t, ThreadId> t_threadIds;

// The largest tick value, so std::min picks any real deadline or due time over it.
constexpr std::int64_t kNoDeadline = std::numeric_limits<std::int64_t>::max();

}  // namespace

SimKernel::SimKernel() : serial_(g_nextKernelSerial.fetch_add(1)) {}

SimKernel::~SimKernel() = default;

// ---------------------------------------------------------------- clock

std::int64_t SimKernel::Now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void SimKernel::Advance(std::int64_t ticks) {
    {
        std::lock_guard lock(mutex_);
        // Zero and negative steps are ignored, so the clock cannot run backwards.
        if (ticks > 0) now_ += ticks;
    }
    changed_.notify_all();
}

void SimKernel::SetAutoAdvance(bool on) {
    {
        std::lock_guard lock(mutex_);
        autoAdvance_ = on;
    }
    // Blocked threads must look again, since they may now move the clock themselves.
    changed_.notify_all();
}

bool SimKernel::AutoAdvance() const {
    std::lock_guard lock(mutex_);
    return autoAdvance_;
}

// ---------------------------------------------------------------- thread ids

ThreadId SimKernel::CurrentThreadId() {
    auto found = t_threadIds.find(serial_);
    if (found != t_threadIds.end()) return found->second;
    // NewThreadId locks mutex_, which is not recursive, so this method must be called without the
    // lock.
    const ThreadId id = NewThreadId();
    t_threadIds[serial_] = id;
    return id;
}

ThreadId SimKernel::NewThreadId() {
    std::lock_guard lock(mutex_);
    return nextThreadId_++;
}

// Replaces the cached id for this kernel only; bind before the thread first asks for its id, or it
// will have acted under another one.
void SimKernel::BindCurrentThread(ThreadId id) { t_threadIds[serial_] = id; }

std::uintptr_t SimKernel::NewHandleValue() {
    std::lock_guard lock(mutex_);
    // Windows and timers draw from the same counter, so handles of different kinds never share a
    // value.
    return nextHandle_++;
}

// ---------------------------------------------------------------- queues

SimKernel::ThreadState& SimKernel::StateOf(ThreadId thread) { return threads_[thread]; }

// Unlike StateOf, this adds no entry for an unknown thread, so queries leave the map unchanged.
const SimKernel::ThreadState* SimKernel::FindState(ThreadId thread) const {
    auto found = threads_.find(thread);
    return found == threads_.end() ? nullptr : &found->second;
}

void SimKernel::EnsureQueue(ThreadId thread) {
    std::lock_guard lock(mutex_);
    if (thread != 0) StateOf(thread).hasQueue = true;
}

void SimKernel::EndThread(ThreadId thread) {
    {
        std::lock_guard lock(mutex_);
        threads_.erase(thread);
    }
    changed_.notify_all();
}

bool SimKernel::HasQueue(ThreadId thread) const {
    std::lock_guard lock(mutex_);
    const ThreadState* state = FindState(thread);
    return state != nullptr && state->hasQueue;
}

bool SimKernel::PostLocked(ThreadId thread, const Message& msg) {
    if (thread == 0) return false;
    auto found = threads_.find(thread);
    if (found == threads_.end() || !found->second.hasQueue) return false;
    if (!(msg.window == WindowHandle::Null())) {
        auto window = windows_.find(msg.window.value);
        // A window message is accepted only for the thread that owns the window.
        if (window == windows_.end() || window->second != thread) return false;
    }
    // With a limit of 10000, the 10000th message is accepted and the next refused. Lowering the
    // limit drops nothing already queued.
    if (found->second.messages.size() >= queueLimit_) return false;
    found->second.messages.push_back(msg);
    return true;
}

bool SimKernel::PostMessage(ThreadId thread, const Message& msg) {
    bool posted;
    {
        std::lock_guard lock(mutex_);
        posted = PostLocked(thread, msg);
    }
    if (posted) changed_.notify_all();
    return posted;
}

bool SimKernel::PostWindowMessage(WindowHandle window, MessageId message, WParam wParam, LParam lParam) {
    bool posted = false;
    {
        std::lock_guard lock(mutex_);
        auto found = windows_.find(window.value);
        // Finding the owner and posting share one lock, so the window cannot be destroyed in
        // between.
        if (found != windows_.end()) posted = PostLocked(found->second, Message{window, message, wParam, lParam});
    }
    if (posted) changed_.notify_all();
    return posted;
}

bool SimKernel::TakeMessage(ThreadId thread, Message& msg, bool remove) {
    std::lock_guard lock(mutex_);
    auto found = threads_.find(thread);
    if (found == threads_.end() || found->second.messages.empty()) return false;
    msg = found->second.messages.front();
    if (remove) found->second.messages.pop_front();
    return true;
}

void SimKernel::WaitMessage(ThreadId thread, Message& msg) {
    std::unique_lock lock(mutex_);
    // The reference stays valid while Block gives up the lock: map entries do not move, and
    // threads_ entries are not erased.
    ThreadState& state = StateOf(thread);
    state.hasQueue = true;
    while (state.messages.empty()) Block(lock);
    msg = state.messages.front();
    state.messages.pop_front();
}

std::size_t SimKernel::QueueLength(ThreadId thread) const {
    std::lock_guard lock(mutex_);
    const ThreadState* state = FindState(thread);
    return state == nullptr ? 0 : state->messages.size();
}

std::vector<Message> SimKernel::PendingMessages(ThreadId thread) const {
    std::lock_guard lock(mutex_);
    const ThreadState* state = FindState(thread);
    if (state == nullptr) return {};
    return {state->messages.begin(), state->messages.end()};
}

void SimKernel::SetQueueLimit(std::size_t limit) {
    std::lock_guard lock(mutex_);
    queueLimit_ = limit;
}

// ---------------------------------------------------------------- completion routines

void SimKernel::QueueApc(ThreadId thread, std::function<void()> apc) {
    {
        std::lock_guard lock(mutex_);
        // Creates the thread's entry if needed but gives it no message queue, so routines can be
        // queued before the thread first waits.
        StateOf(thread).apcs.push_back(std::move(apc));
    }
    changed_.notify_all();
}

std::size_t SimKernel::PendingApcs(ThreadId thread) const {
    std::lock_guard lock(mutex_);
    const ThreadState* state = FindState(thread);
    return state == nullptr ? 0 : state->apcs.size();
}

// ---------------------------------------------------------------- windows

WindowHandle SimKernel::CreateWindow(ThreadId owner, std::string) {
    std::lock_guard lock(mutex_);
    // Uses the counter directly because NewHandleValue would lock mutex_ a second time.
    const std::uintptr_t value = nextHandle_++;
    windows_[value] = owner;
    return WindowHandle(value);
}

bool SimKernel::DestroyWindow(WindowHandle window) {
    std::lock_guard lock(mutex_);
    // Messages already queued for the window stay in its owner's queue; only later posts are
    // refused.
    return windows_.erase(window.value) == 1;
}

ThreadId SimKernel::WindowThread(WindowHandle window) const {
    std::lock_guard lock(mutex_);
    auto found = windows_.find(window.value);
    return found == windows_.end() ? 0 : found->second;
}

// ---------------------------------------------------------------- timers

TimerHandle SimKernel::CreateTimer(std::string name) {
    std::lock_guard lock(mutex_);
    const std::uintptr_t value = nextHandle_++;
    timers_[value].name = std::move(name);
    return TimerHandle(value);
}

bool SimKernel::ArmTimer(TimerHandle timer, std::int64_t dueTime100ns) { return ArmTimer(timer, dueTime100ns, 0); }

bool SimKernel::ArmTimer(TimerHandle timer, std::int64_t dueTime100ns, std::int32_t periodMs) {
    {
        std::lock_guard lock(mutex_);
        auto found = timers_.find(timer.value);
        if (found == timers_.end() || periodMs < 0) return false;
        found->second.armed = true;
        found->second.signalled = false;  // setting a timer clears its signal
        found->second.due = dueTime100ns < 0 ? now_ - dueTime100ns : dueTime100ns;
        found->second.period = static_cast<std::int64_t>(periodMs) * kTicksPerMs;
    }
    changed_.notify_all();
    return true;
}

bool SimKernel::CancelTimer(TimerHandle timer) {
    std::lock_guard lock(mutex_);
    auto found = timers_.find(timer.value);
    if (found == timers_.end()) return false;
    // A cancel stops the timer; a signal it has given stays for a wait.
    TimerState& state = found->second;
    if (state.armed && state.due <= now_) state.signalled = true;
    state.armed = false;
    return true;
}

bool SimKernel::CloseTimer(TimerHandle timer) {
    std::lock_guard lock(mutex_);
    return timers_.erase(timer.value) == 1;
}

bool SimKernel::TimerArmed(TimerHandle timer) const {
    std::lock_guard lock(mutex_);
    auto found = timers_.find(timer.value);
    return found != timers_.end() && found->second.armed;
}

std::int64_t SimKernel::TimerDueTime(TimerHandle timer) const {
    std::lock_guard lock(mutex_);
    auto found = timers_.find(timer.value);
    if (found == timers_.end() || !found->second.armed) return -1;
    return found->second.due;
}

// ---------------------------------------------------------------- the wait

std::uint32_t SimKernel::Wait(std::uint32_t count, const TimerHandle* handles, std::uint32_t timeoutMs,
                              std::uint32_t wakeMask, bool alertable) {
    const ThreadId self = CurrentThreadId();
    std::unique_lock lock(mutex_);
    for (std::uint32_t i = 0; i < count; ++i) {
        if (timers_.find(handles[i].value) == timers_.end()) return kWaitFailed;
    }
    StateOf(self).hasQueue = true;
    const std::int64_t deadline =
        timeoutMs == kInfinite ? kNoDeadline : now_ + static_cast<std::int64_t>(timeoutMs) * kTicksPerMs;

    for (;;) {
        ThreadState& state = StateOf(self);
        if (alertable && !state.apcs.empty()) {
            std::deque<std::function<void()>> apcs;
            apcs.swap(state.apcs);
            lock.unlock();
            for (auto& apc : apcs) apc();
            return kWaitIoCompletion;
        }
        std::int64_t nextDue = kNoDeadline;
        for (std::uint32_t i = 0; i < count; ++i) {
            auto found = timers_.find(handles[i].value);
            if (found == timers_.end()) return kWaitFailed;  // closed while waiting
            TimerState& timer = found->second;
            if (timer.signalled) {
                timer.signalled = false;
                return kWaitObject0 + i;
            }
            if (!timer.armed) continue;
            if (timer.due <= now_) {
                if (timer.period > 0) {
                    timer.due += timer.period * ((now_ - timer.due) / timer.period + 1);
                } else {
                    timer.armed = false;
                }
                return kWaitObject0 + i;
            }
            nextDue = std::min(nextDue, timer.due);
        }
        if (wakeMask != 0 && !state.messages.empty()) return kWaitObject0 + count;
        if (now_ >= deadline) return kWaitTimeout;

        const std::int64_t wakeAt = std::min(deadline, nextDue);
        if (autoAdvance_ && wakeAt != kNoDeadline) {
            now_ = wakeAt;
            changed_.notify_all();  // others' deadlines may have passed too
            continue;
        }
        Block(lock);
    }
}

bool SimKernel::WaitUntil(const std::function<bool()>& ready, std::uint32_t timeoutMs) {
    std::unique_lock lock(mutex_);
    const std::int64_t deadline =
        timeoutMs == kInfinite ? kNoDeadline : now_ + static_cast<std::int64_t>(timeoutMs) * kTicksPerMs;
    for (;;) {
        // Tested before the deadline, so a condition that holds at the last tick still succeeds.
        // It must not call kernel methods that lock mutex_.
        if (ready()) return true;
        if (now_ >= deadline) return false;
        if (autoAdvance_ && deadline != kNoDeadline) {
            // The lock is kept from this jump to the final check, so no other thread can change
            // kernel state in between.
            now_ = deadline;
            changed_.notify_all();
            continue;
        }
        Block(lock);
    }
}

void SimKernel::Block(std::unique_lock<std::mutex>& lock) {
    // Counted before the wait releases the lock, so a test that sees the count knows the thread
    // has reached its wait.
    ++blocked_;
    changed_.wait(lock);
    --blocked_;
}

std::size_t SimKernel::BlockedWaiters() const {
    std::lock_guard lock(mutex_);
    return blocked_;
}

// Taking the lock briefly closes the gap between a waiter finding its condition false and going to
// sleep; a notification sent in that gap would be lost.
void SimKernel::Notify() {
    { std::lock_guard lock(mutex_); }
    changed_.notify_all();
}

// ---------------------------------------------------------------- call log

void SimKernel::Record(std::string call) {
    std::lock_guard lock(callsMutex_);
    calls_.push_back(std::move(call));
}

std::vector<std::string> SimKernel::Calls() const {
    std::lock_guard lock(callsMutex_);
    return calls_;
}

void SimKernel::ClearCalls() {
    std::lock_guard lock(callsMutex_);
    calls_.clear();
}

std::size_t SimKernel::CountCalls(std::string_view prefix) const {
    std::lock_guard lock(callsMutex_);
    return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(), [&](const std::string& call) {
        // substr stops at the end of a short call, which then does not match; an empty prefix
        // counts every call.
        return std::string_view(call).substr(0, prefix.size()) == prefix;
    }));
}

}  // namespace zel::sim
