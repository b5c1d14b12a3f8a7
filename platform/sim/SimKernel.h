// The deterministic core that all sim facilities share: a virtual clock, the
// per-thread message queues and completion-routine (APC) queues, the hidden
// windows and their owning threads, waitable timers, and the call log in which
// every facility records each call it receives.
//
// Threads created through SimThreads are real threads, so start and stop
// behave as on a real system; time is virtual and never read from the host.
// In auto-advance mode (the default) a wait with nothing to do moves the
// virtual clock to the earliest of its time-out and the next timer due time,
// so a 60 s interval or a 30 s delay costs no real time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/MessageQueue.h"
#include "platform/Types.h"

namespace zel::sim {

// Virtual time is kept in 100-nanosecond ticks, the unit of waitable timers.
inline constexpr std::int64_t kTicksPerMs = 10000;
inline constexpr std::int64_t kTicksPerSecond = 10000000;

class SimKernel {
public:
    SimKernel();
    ~SimKernel();
    SimKernel(const SimKernel&) = delete;
    SimKernel& operator=(const SimKernel&) = delete;

    // Virtual clock.
    std::int64_t Now() const;
    void Advance(std::int64_t ticks);  // wakes waiters whose deadline passed
    void AdvanceMs(std::int64_t ms) { Advance(ms * kTicksPerMs); }
    void SetAutoAdvance(bool on);
    bool AutoAdvance() const;

    // Thread ids: a thread not created by SimThreads gets one on first use.
    ThreadId CurrentThreadId();
    ThreadId NewThreadId();
    void BindCurrentThread(ThreadId id);  // used by SimThreads on a new thread
    // The thread has ended: its queue goes with its messages and routines,
    // so posting to it fails again.
    void EndThread(ThreadId id);

    // Queues. A thread has a queue after its first PeekMessage/GetMessage.
    void EnsureQueue(ThreadId thread);
    bool HasQueue(ThreadId thread) const;
    // Posts a thread message (msg.window null) or a window message; false when
    // the target thread has no queue, the id is 0 or the window is unknown.
    bool PostMessage(ThreadId thread, const Message& msg);
    bool PostWindowMessage(WindowHandle window, MessageId message, WParam wParam, LParam lParam);
    bool TakeMessage(ThreadId thread, Message& msg, bool remove);
    // Blocks (not alertable) until a message is there; returns it removed.
    void WaitMessage(ThreadId thread, Message& msg);
    std::size_t QueueLength(ThreadId thread) const;
    // A test's view of a thread's pending messages, oldest first.
    std::vector<Message> PendingMessages(ThreadId thread) const;
    // A limit on queue length, as Windows' 10000 posted messages.
    void SetQueueLimit(std::size_t limit);

    // Completion routines: run on that thread, inside its next alertable wait.
    void QueueApc(ThreadId thread, std::function<void()> apc);
    std::size_t PendingApcs(ThreadId thread) const;

    // Hidden windows, owned by the creating thread.
    WindowHandle CreateWindow(ThreadId owner, std::string name);
    bool DestroyWindow(WindowHandle window);
    ThreadId WindowThread(WindowHandle window) const;

    // Waitable timers (synchronization timers: a wait that sees one signalled
    // resets it).
    TimerHandle CreateTimer(std::string name);
    bool ArmTimer(TimerHandle timer, std::int64_t dueTime100ns);  // negative: relative
    // As SetWaitableTimer: a period (ms) re-arms the timer each time a wait
    // takes its signal.
    bool ArmTimer(TimerHandle timer, std::int64_t dueTime100ns, std::int32_t periodMs);
    bool CancelTimer(TimerHandle timer);
    bool CloseTimer(TimerHandle timer);
    bool TimerArmed(TimerHandle timer) const;
    std::int64_t TimerDueTime(TimerHandle timer) const;  // absolute ticks, -1 when unarmed

    // MsgWaitForMultipleObjectsEx for the calling thread (see MessageQueue.h).
    std::uint32_t Wait(std::uint32_t count, const TimerHandle* handles, std::uint32_t timeoutMs, std::uint32_t wakeMask,
                       bool alertable);

    // Wakes every blocked waiter to look again (used by other facilities when
    // something they own changed).
    void Notify();
    // Blocks the calling thread until ready() holds or timeoutMs of virtual
    // time have passed (kInfinite: no time limit). ready() is evaluated with
    // the kernel lock held; whoever makes it true calls Notify() afterwards.
    // In auto-advance mode a finite time-out that is not met moves the clock
    // to its end at once. Returns whether ready() held.
    bool WaitUntil(const std::function<bool()>& ready, std::uint32_t timeoutMs);

    // The call log: "Facility.Call args" lines in call order.
    void Record(std::string call);
    std::vector<std::string> Calls() const;
    void ClearCalls();
    // Number of logged calls that begin with the prefix.
    std::size_t CountCalls(std::string_view prefix) const;

    // Threads blocked right now in a kernel wait (Wait, WaitMessage, WaitUntil)
    // with nothing to do: lets a test hold off until a thread sits idle.
    std::size_t BlockedWaiters() const;

    // A new handle value, unique within this kernel (for facilities' handles).
    std::uintptr_t NewHandleValue();

private:
    struct ThreadState {
        bool hasQueue = false;
        std::deque<Message> messages;
        std::deque<std::function<void()>> apcs;
    };
    struct TimerState {
        std::string name;
        bool armed = false;
        bool signalled = false;   // due before a cancel, and not yet taken by a wait
        std::int64_t due = 0;     // absolute ticks
        std::int64_t period = 0;  // ticks, 0 for a one-shot timer
    };
    ThreadState& StateOf(ThreadId thread);                 // caller holds the lock
    const ThreadState* FindState(ThreadId thread) const;   // caller holds the lock
    bool PostLocked(ThreadId thread, const Message& msg);  // caller holds the lock
    void Block(std::unique_lock<std::mutex>& lock);        // one wait on changed_

    const std::uint64_t serial_;  // tells kernels apart in the per-thread id cache
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::int64_t now_ = 0;
    bool autoAdvance_ = true;
    std::size_t queueLimit_ = 10000;
    std::size_t blocked_ = 0;
    ThreadId nextThreadId_ = 100;
    std::uintptr_t nextHandle_ = 0x1000;
    std::map<ThreadId, ThreadState> threads_;
    std::map<std::uintptr_t, ThreadId> windows_;
    std::map<std::uintptr_t, TimerState> timers_;
    mutable std::mutex callsMutex_;
    std::vector<std::string> calls_;
};

}  // namespace zel::sim
