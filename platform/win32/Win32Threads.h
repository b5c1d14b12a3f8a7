// Threads and priorities on CreateThread, SetThreadPriority and SetPriorityClass.
#pragma once

#include "platform/Threads.h"

namespace zel::win32 {

// Holds no fields: callers keep the handles and close them through CloseThread.
class Win32Threads final : public IThreads {
public:
    ThreadHandle CreateThread(ThreadStartRoutine start, void* parameter, ThreadId* id) override;
    bool SetThreadPriority(ThreadHandle thread, int priority) override;
    bool SetPriorityClass(std::uint32_t priorityClass) override;
    // Returns the WaitForSingleObject result unchanged, so WAIT_TIMEOUT means the thread still
    // runs.
    std::uint32_t WaitForThread(ThreadHandle thread, std::uint32_t timeoutMs) override;
    // Closing the handle does not end the thread.
    bool CloseThread(ThreadHandle thread) override;
    ThreadId GetCurrentThreadId() override;
    void Sleep(std::uint32_t milliseconds) override;
};

}  // namespace zel::win32
