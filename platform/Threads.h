// Threads, priorities and the process priority class.
#pragma once

#include "platform/Types.h"

namespace zel {

// LPTHREAD_START_ROUTINE: the thread's exit code is the routine's result.
using ThreadStartRoutine = std::uint32_t (*)(void* parameter);

inline constexpr int kThreadPriorityNormal = 0;
inline constexpr int kThreadPriorityTimeCritical = 15;          // THREAD_PRIORITY_TIME_CRITICAL
inline constexpr std::uint32_t kRealtimePriorityClass = 0x100;  // REALTIME_PRIORITY_CLASS

inline constexpr std::uint32_t kWaitObject0 = 0;           // WAIT_OBJECT_0
inline constexpr std::uint32_t kWaitIoCompletion = 192;    // WAIT_IO_COMPLETION
inline constexpr std::uint32_t kWaitTimeout = 258;         // WAIT_TIMEOUT
inline constexpr std::uint32_t kWaitFailed = 0xFFFFFFFFu;  // WAIT_FAILED

class IThreads {
public:
    virtual ~IThreads() = default;

    // CreateThread(NULL, 0, start, parameter, 0, &id). Returns NULL on failure
    // and leaves *id untouched. The id is stored before the thread can run.
    virtual ThreadHandle CreateThread(ThreadStartRoutine start, void* parameter, ThreadId* id) = 0;
    // SetThreadPriority. Platforms that cannot grant a priority without risk
    // to the machine map it to the nearest safe one and still return true.
    virtual bool SetThreadPriority(ThreadHandle thread, int priority) = 0;
    // SetPriorityClass(GetCurrentProcess(), priorityClass).
    virtual bool SetPriorityClass(std::uint32_t priorityClass) = 0;
    // WaitForSingleObject on a thread handle: kWaitObject0 once it has ended,
    // kWaitTimeout when the time-out passed first, kWaitFailed for a bad handle.
    virtual std::uint32_t WaitForThread(ThreadHandle thread, std::uint32_t timeoutMs) = 0;
    // CloseHandle on a thread handle. Each handle is closed exactly once.
    virtual bool CloseThread(ThreadHandle thread) = 0;
    virtual ThreadId GetCurrentThreadId() = 0;
    // Sleep: not alertable, no completion routine runs meanwhile.
    virtual void Sleep(std::uint32_t milliseconds) = 0;
};

}  // namespace zel
