// Threads on pthreads, with priorities a Linux daemon may take without risk.
//
// Priorities are niceness values: the process class gives a base and the
// thread priority an offset (REALTIME_PRIORITY_CLASS -10, TIME_CRITICAL a
// further -5). Where raising is not permitted the nearest permitted value is
// taken. A TIME_CRITICAL thread gets real-time round-robin scheduling only
// when the process has a real-time priority limit (RLIMIT_RTPRIO, granted by
// the service unit); the platform then also bounds the CPU time a real-time
// thread may use without blocking (RLIMIT_RTTIME), so a runaway thread is
// stopped by the kernel instead of freezing the machine.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/Threads.h"
#include "platform/posix/HandleTable.h"

namespace zel::posix {

// The scheduling a priority maps to, decided from the limits the process has.
struct SchedulingChoice {
    int nice = 0;           // the niceness to set
    bool realTime = false;  // SCHED_RR instead of SCHED_OTHER
    int rtPriority = 0;     // SCHED_RR priority when realTime
};

// Pure: the choice for a class and thread priority under the limits
// RLIMIT_NICE (as the kernel counts it: 20 - lowest nice) and RLIMIT_RTPRIO.
SchedulingChoice ChooseScheduling(std::uint32_t priorityClass, int threadPriority, unsigned long niceLimit,
                                  unsigned long rtPriorityLimit, bool privileged);

class PosixThreads final : public IThreads {
public:
    PosixThreads();
    ~PosixThreads() override;  // waits for the threads it started

    ThreadHandle CreateThread(ThreadStartRoutine start, void* parameter, ThreadId* id) override;
    bool SetThreadPriority(ThreadHandle thread, int priority) override;
    bool SetPriorityClass(std::uint32_t priorityClass) override;
    std::uint32_t WaitForThread(ThreadHandle thread, std::uint32_t timeoutMs) override;
    bool CloseThread(ThreadHandle thread) override;
    ThreadId GetCurrentThreadId() override;
    void Sleep(std::uint32_t milliseconds) override;

    std::size_t OpenHandles() const;

private:
    struct Record;
    static void* Trampoline(void* record);
    std::shared_ptr<Record> Find(ThreadHandle thread) const;
    void Apply(Record& record);  // record's mutex held

    mutable std::mutex mutex_;
    HandleTable<std::shared_ptr<Record>> handles_{0x1000};
    std::uint32_t priorityClass_ = 0x20;  // NORMAL_PRIORITY_CLASS
};

}  // namespace zel::posix
