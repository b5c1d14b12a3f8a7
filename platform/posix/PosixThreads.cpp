/*
 * Runs threads on pthreads behind handles and turns Windows priority classes and thread priorities
 * into nice values or round-robin scheduling. The handle table, callers and the running thread
 * share one record, whose mutex guards the priority, the end and the single join or detach.
 * CreateThread fills it; Trampoline sets the scheduling, runs the start routine, ends the message
 * loop and only then reports the end that waits look for. The table mutex and a record's mutex are
 * taken one after the other, not together.
 */
#include "platform/posix/PosixThreads.h"

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "platform/posix/PosixThreadLoop.h"

namespace zel::posix {
namespace {

// These numbers do not rise with priority (normal is 0x20, idle 0x40), so FindClass looks them up
// instead of comparing.
constexpr std::uint32_t kIdlePriorityClass = 0x40;
constexpr std::uint32_t kBelowNormalPriorityClass = 0x4000;
constexpr std::uint32_t kNormalPriorityClass = 0x20;
constexpr std::uint32_t kAboveNormalPriorityClass = 0x8000;
constexpr std::uint32_t kHighPriorityClass = 0x80;

struct ClassNice {
    std::uint32_t priorityClass;
    int nice;
};
// A lower nice value means a larger CPU share. The thread's offset is added: high class with
// HIGHEST gives -7 - 4 = -11.
constexpr ClassNice kClassNice[] = {
    {kIdlePriorityClass, 10},        {kBelowNormalPriorityClass, 5}, {kNormalPriorityClass, 0},
    {kAboveNormalPriorityClass, -3}, {kHighPriorityClass, -7},       {kRealtimePriorityClass, -10},
};

struct ThreadOffset {
    int priority;
    int offset;
};
constexpr ThreadOffset kThreadOffset[] = {
    {-15, 10},  // THREAD_PRIORITY_IDLE
    {-2, 4},    // LOWEST
    {-1, 2},    // BELOW_NORMAL
    {kThreadPriorityNormal, 0},
    {1, -2},  // ABOVE_NORMAL
    {2, -4},  // HIGHEST
    {kThreadPriorityTimeCritical, -5},
};

// The highest SCHED_RR priority taken, however much the limit allows.
constexpr int kRealTimePriorityCap = 20;
// CPU time a real-time thread may use without blocking: SIGXCPU, then SIGKILL.
constexpr rlim_t kRealTimeCpuSoftUs = 500000;
constexpr rlim_t kRealTimeCpuHardUs = 1000000;

const ClassNice* FindClass(std::uint32_t priorityClass) {
    for (const auto& entry : kClassNice) {
        if (entry.priorityClass == priorityClass) return &entry;
    }
    return nullptr;
}

const ThreadOffset* FindPriority(int priority) {
    for (const auto& entry : kThreadOffset) {
        if (entry.priority == priority) return &entry;
    }
    return nullptr;
}

pid_t CurrentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// A failed query counts as 0, which grants nothing; an unlimited resource becomes the largest
// value.
unsigned long SoftLimit(int resource) {
    rlimit limit{};
    if (getrlimit(resource, &limit) != 0) return 0;
    return limit.rlim_cur == RLIM_INFINITY ? ~0UL : static_cast<unsigned long>(limit.rlim_cur);
}

// Lowers the limits but does not raise them: unlimited becomes 500000 and 1000000 microseconds,
// while soft 200000 and hard 300000 stay. They apply to the whole process, and an unprivileged one
// cannot raise the hard limit again.
void BoundRealTimeCpu() {
    rlimit limit{};
    if (getrlimit(RLIMIT_RTTIME, &limit) != 0) return;
    rlimit bounded = limit;
    if (bounded.rlim_max == RLIM_INFINITY || bounded.rlim_max > kRealTimeCpuHardUs)
        bounded.rlim_max = kRealTimeCpuHardUs;
    if (bounded.rlim_cur == RLIM_INFINITY || bounded.rlim_cur > kRealTimeCpuSoftUs)
        bounded.rlim_cur = kRealTimeCpuSoftUs;
    bounded.rlim_cur = std::min(bounded.rlim_cur, bounded.rlim_max);
    setrlimit(RLIMIT_RTTIME, &bounded);
}

// Sets the scheduling of one kernel thread; failures leave it as it was.
void ApplyChoice(pthread_t thread, pid_t tid, const SchedulingChoice& choice) {
    // The CPU bound is asked for before the thread turns real time. If the policy change is
    // refused, control falls through to the nice value, which ChooseScheduling fills in either
    // way.
    if (choice.realTime) {
        BoundRealTimeCpu();
        sched_param param{};
        param.sched_priority = choice.rtPriority;
        if (pthread_setschedparam(thread, SCHED_RR, &param) == 0) return;
    } else {
        // A real-time thread goes back to SCHED_OTHER first, since nice has no effect under
        // SCHED_RR. SCHED_OTHER accepts only priority 0.
        int policy = SCHED_OTHER;
        sched_param param{};
        if (pthread_getschedparam(thread, &policy, &param) == 0 && policy != SCHED_OTHER) {
            param.sched_priority = 0;
            pthread_setschedparam(thread, SCHED_OTHER, &param);
        }
    }
    setpriority(PRIO_PROCESS, static_cast<id_t>(tid), choice.nice);
}

}  // namespace

SchedulingChoice ChooseScheduling(std::uint32_t priorityClass, int threadPriority, unsigned long niceLimit,
                                  unsigned long rtPriorityLimit, bool privileged) {
    SchedulingChoice choice;
    const ClassNice* base = FindClass(priorityClass);
    const ThreadOffset* offset = FindPriority(threadPriority);
    int nice = (base ? base->nice : 0) + (offset ? offset->offset : 0);
    // Idle class with THREAD_PRIORITY_IDLE adds up to 20 and becomes 19.
    nice = std::clamp(nice, -20, 19);
    if (!privileged) {
        // RLIMIT_NICE allows down to 20 - limit; never go above normal for it.
        const long floor = niceLimit >= 40 ? -20 : 20 - static_cast<long>(niceLimit);
        // A limit of 30 gives a floor of -10, so -11 becomes -10. A limit of 0 gives 20, cut to 0,
        // so -11 becomes 0 and positive values stay. Handling 40 and up apart keeps SoftLimit's
        // ~0UL out of the cast.
        nice = std::max<long>(nice, std::min<long>(floor, 0));
    }
    choice.nice = nice;
    // Time-critical threads, and in the real-time class every thread (on
    // Windows all of that class's threads sit above every other process's),
    // take round-robin scheduling where a limit grants it: time critical at
    // the top allowed, the others as far below it as Windows puts them below
    // time critical (normal: 24 against 31).
    const bool realtimeClass = priorityClass == kRealtimePriorityClass;
    // A limit of 0 rules out real time even for a privileged process.
    if (rtPriorityLimit > 0 && (threadPriority == kThreadPriorityTimeCritical || realtimeClass)) {
        const int lowest = sched_get_priority_min(SCHED_RR);
        const int top =
            std::max(static_cast<int>(std::min<unsigned long>(rtPriorityLimit, kRealTimePriorityCap)), lowest);
        int below = 0;
        if (threadPriority != kThreadPriorityTimeCritical) {
            // THREAD_PRIORITY_IDLE (-15) is 16 in the class, LOWEST..HIGHEST 22..26.
            const int windowsLevel = threadPriority <= -15 ? 16 : 24 + std::clamp(threadPriority, -2, 2);
            below = 31 - windowsLevel;
        }
        choice.realTime = true;
        // A limit of 99 puts top at 20: in the real-time class, normal is 31 - 24 = 7 below and
        // gets 13, idle is 15 below and gets 5. With a limit of 5, normal would be -2 and is
        // raised to lowest.
        choice.rtPriority = std::max(top - below, lowest);
    }
    return choice;
}

// The running thread holds its own reference, so the record survives closing the handle. joined is
// set under the mutex by whoever will join or detach, so that happens once.
struct PosixThreads::Record {
    std::mutex mutex;
    std::condition_variable endedSignal;
    pthread_t thread{};
    ThreadId id = 0;
    ThreadStartRoutine start = nullptr;
    void* parameter = nullptr;
    pid_t tid = 0;  // known once the thread runs
    int priority = kThreadPriorityNormal;
    std::uint32_t priorityClass = kNormalPriorityClass;
    bool ended = false;
    bool joined = false;  // joined or detached
    std::uint32_t exitCode = 0;
};

PosixThreads::PosixThreads() = default;

// Blocks until the threads with open handles have ended, so a start routine that does not return
// holds it up. Threads detached by CloseThread are not waited for.
PosixThreads::~PosixThreads() {
    HandleTable<std::shared_ptr<Record>>::Entries handles;
    {
        std::lock_guard lock(mutex_);
        handles = handles_.TakeAll();
    }
    for (auto& entry : handles) {
        Record* record = entry.second.get();
        std::unique_lock lock(record->mutex);
        record->endedSignal.wait(lock, [record] { return record->ended; });
        if (!record->joined) {
            record->joined = true;
            lock.unlock();
            pthread_join(record->thread, nullptr);
        }
    }
}

// Caller holds the record's mutex. Trampoline reads the stored priority under that mutex as it
// sets tid, so a change made before the start is not lost.
void PosixThreads::Apply(Record& record) {
    if (record.tid == 0) return;  // applied by the thread itself when it starts
    const SchedulingChoice choice = ChooseScheduling(record.priorityClass, record.priority, SoftLimit(RLIMIT_NICE),
                                                     SoftLimit(RLIMIT_RTPRIO), geteuid() == 0);
    ApplyChoice(record.thread, record.tid, choice);
}

void* PosixThreads::Trampoline(void* argument) {
    std::shared_ptr<Record> record(std::move(*static_cast<std::shared_ptr<Record>*>(argument)));
    delete static_cast<std::shared_ptr<Record>*>(argument);
    // Bound before the start routine runs, so CurrentId returns the id the creator was given
    // instead of drawing another.
    ThreadLoop::BindCurrentThreadId(record->id);
    {
        std::lock_guard lock(record->mutex);
        record->tid = CurrentTid();
        record->thread = pthread_self();
        const SchedulingChoice choice = ChooseScheduling(
            record->priorityClass, record->priority, SoftLimit(RLIMIT_NICE), SoftLimit(RLIMIT_RTPRIO), geteuid() == 0);
        if (choice.nice != 0 || choice.realTime) ApplyChoice(record->thread, record->tid, choice);
    }
    const std::uint32_t exitCode = record->start(record->parameter);
    // Done before ended is set, so once a wait on this thread succeeds, posts to its id are
    // refused.
    ThreadLoop::EndCurrent();
    {
        std::lock_guard lock(record->mutex);
        record->exitCode = exitCode;
        record->ended = true;
    }
    record->endedSignal.notify_all();
    return nullptr;
}

ThreadHandle PosixThreads::CreateThread(ThreadStartRoutine start, void* parameter, ThreadId* id) {
    if (start == nullptr) return ThreadHandle::Null();
    auto record = std::make_shared<Record>();
    record->id = ThreadLoop::NewThreadId();
    record->start = start;
    record->parameter = parameter;
    {
        std::lock_guard lock(mutex_);
        record->priorityClass = priorityClass_;
    }
    const ThreadId previousId = id ? *id : 0;
    if (id) *id = record->id;  // the thread may read it from its first instruction

    // The stop signals are taken by the service manager's signalfd, so no
    // thread of ours may catch them.
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    // The new thread inherits this mask, so it has the signals blocked from the start. The saved
    // mask is restored afterwards because the creator may have had them blocked already.
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    // Trampoline frees this if the thread starts; otherwise it is deleted below.
    auto* argument = new std::shared_ptr<Record>(record);
    pthread_t thread{};
    int created;
    {
        std::lock_guard lock(record->mutex);  // the thread's own start waits until thread is stored
        created = pthread_create(&thread, nullptr, &Trampoline, argument);
        if (created == 0) record->thread = thread;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (created != 0) {
        delete argument;
        if (id) *id = previousId;
        return ThreadHandle::Null();
    }
    std::lock_guard lock(mutex_);
    return ThreadHandle(handles_.Add(std::move(record)));
}

// Returns a reference of its own, so the record stays valid if another thread closes the handle
// meanwhile.
std::shared_ptr<PosixThreads::Record> PosixThreads::Find(ThreadHandle thread) const {
    std::lock_guard lock(mutex_);
    const auto* found = handles_.Find(thread.value);
    return found == nullptr ? nullptr : *found;
}

bool PosixThreads::SetThreadPriority(ThreadHandle thread, int priority) {
    if (FindPriority(priority) == nullptr) return false;
    auto record = Find(thread);
    if (!record) return false;
    std::lock_guard lock(record->mutex);
    record->priority = priority;
    // Skipped once ended, as the kernel thread may be gone and its id reused.
    if (!record->ended) Apply(*record);
    return true;
}

bool PosixThreads::SetPriorityClass(std::uint32_t priorityClass) {
    if (FindClass(priorityClass) == nullptr) return false;
    std::vector<std::shared_ptr<Record>> records;
    {
        std::lock_guard lock(mutex_);
        // Kept for threads created later. The records are copied out so that the table mutex is
        // not held during the scheduling calls.
        priorityClass_ = priorityClass;
        for (auto& [value, record] : handles_) records.push_back(record);
    }
    for (auto& record : records) {
        std::lock_guard lock(record->mutex);
        record->priorityClass = priorityClass;
        if (!record->ended) Apply(*record);
    }
    // The calling thread, at normal priority within the class.
    ApplyChoice(pthread_self(), CurrentTid(),
                ChooseScheduling(priorityClass, kThreadPriorityNormal, SoftLimit(RLIMIT_NICE), SoftLimit(RLIMIT_RTPRIO),
                                 geteuid() == 0));
    return true;
}

// A timeout of 0 only tests the flag. The calling thread's messages and queued routines are not
// served while it blocks here.
std::uint32_t PosixThreads::WaitForThread(ThreadHandle thread, std::uint32_t timeoutMs) {
    auto record = Find(thread);
    if (!record) return kWaitFailed;
    std::unique_lock lock(record->mutex);
    auto ended = [&] { return record->ended; };
    if (timeoutMs == kInfinite) {
        record->endedSignal.wait(lock, ended);
    } else if (!record->endedSignal.wait_for(lock, std::chrono::milliseconds(timeoutMs), ended)) {
        return kWaitTimeout;
    }
    // The first successful waiter joins. Setting joined before unlocking stops a second waiter or
    // CloseThread from joining again; the handle stays open and later waits succeed at once.
    if (!record->joined) {
        record->joined = true;
        lock.unlock();
        pthread_join(record->thread, nullptr);  // it has only to return
    }
    return kWaitObject0;
}

bool PosixThreads::CloseThread(ThreadHandle thread) {
    std::shared_ptr<Record> record;
    {
        std::lock_guard lock(mutex_);
        auto taken = handles_.Take(thread.value);
        if (!taken) return false;
        record = std::move(*taken);
    }
    std::unique_lock lock(record->mutex);
    if (record->joined) return true;
    record->joined = true;
    // An ended thread is joined, which returns promptly; a running one is detached, so closing
    // does not wait for it and its resources are freed when it ends.
    if (record->ended) {
        lock.unlock();
        pthread_join(record->thread, nullptr);
    } else {
        pthread_detach(record->thread);
    }
    return true;
}

ThreadId PosixThreads::GetCurrentThreadId() { return ThreadLoop::CurrentId(); }

void PosixThreads::Sleep(std::uint32_t milliseconds) {
    // 2500 ms becomes 2 s and 500000000 ns. An interrupted nanosleep stores the remaining time in
    // left, so the loop sleeps only the rest.
    timespec left{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Counts handles, not running threads: an ended thread counts until its handle is closed.
std::size_t PosixThreads::OpenHandles() const {
    std::lock_guard lock(mutex_);
    return handles_.Size();
}

}  // namespace zel::posix
