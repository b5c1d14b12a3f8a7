// Sim threads: real threads with ids from the kernel and handles with the
// real rules (a handle is waited on until its thread ended and closed once;
// closing it again fails and is recorded). Sleep moves virtual time only.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/Threads.h"
#include "platform/sim/SimKernel.h"

namespace zel::sim {

class SimThreads final : public IThreads {
public:
    explicit SimThreads(SimKernel& kernel) : kernel_(kernel) {}
    ~SimThreads() override;  // joins every thread it started

    ThreadHandle CreateThread(ThreadStartRoutine start, void* parameter, ThreadId* id) override;
    bool SetThreadPriority(ThreadHandle thread, int priority) override;
    bool SetPriorityClass(std::uint32_t priorityClass) override;
    std::uint32_t WaitForThread(ThreadHandle thread, std::uint32_t timeoutMs) override;
    bool CloseThread(ThreadHandle thread) override;
    ThreadId GetCurrentThreadId() override;
    void Sleep(std::uint32_t milliseconds) override;

    // Test controls and views.
    void FailCreateThread(bool fail);   // CreateThread returns NULL
    std::size_t OpenHandles() const;    // handles created and not yet closed
    std::size_t CloseFailures() const;  // CloseThread calls that failed
    std::size_t ThreadsStarted() const;
    bool HasEnded(ThreadHandle thread) const;  // false for an unknown handle
    std::uint32_t ExitCode(ThreadHandle thread) const;
    int Priority(ThreadHandle thread) const;
    std::uint32_t PriorityClass() const;
    // Blocks (real time) until every thread started here has ended.
    void JoinAll();

private:
    struct Record {
        std::thread thread;
        ThreadId id = 0;
        std::atomic<bool> ended{false};
        std::atomic<std::uint32_t> exitCode{0};
        bool closed = false;
        int priority = kThreadPriorityNormal;
    };
    Record* Find(ThreadHandle thread) const;  // caller holds mutex_

    SimKernel& kernel_;
    mutable std::mutex mutex_;
    std::map<std::uintptr_t, std::unique_ptr<Record>> records_;
    bool failCreate_ = false;
    std::size_t closeFailures_ = 0;
    std::uint32_t priorityClass_ = 0x20;  // NORMAL_PRIORITY_CLASS
};

}  // namespace zel::sim
