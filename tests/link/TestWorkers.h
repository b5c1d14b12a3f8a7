// Worker threads for the service host's tests: stand-ins for the real worker
// threads, built on the same base.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "link/ZelThread.h"
#include "platform/sim/SimPlatform.h"

namespace zel::testing {

// Runs a message loop until WM_QUIT and keeps every message it received. What
// its Run saw of its own members at the start is kept too.
class CRecordingWorker : public CZelThread {
public:
    explicit CRecordingWorker(sim::SimPlatform& sim) : CZelThread(sim.platform), sim_(sim) {}
    ~CRecordingWorker() override { Stop(); }

    std::uint32_t Run() override {
        seenId.store(GetThreadId());
        seenOwner.store(owner);
        seenPort.store(port);
        Message msg;
        platform.queue.PeekMessage(msg, kPmNoRemove);
        while (platform.queue.GetMessage(msg) > 0) {
            std::lock_guard lock(mutex_);
            received_.push_back(msg);
        }
        return 0;
    }

    // Blocks until the running thread has its queue, so posts to it succeed.
    void WaitUntilReady() const {
        while (GetThreadId() == 0 || !sim_.kernel.HasQueue(GetThreadId())) std::this_thread::yield();
    }

    std::vector<Message> Received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }

    std::atomic<ThreadId> seenId{0};
    std::atomic<IMainThread*> seenOwner{nullptr};
    std::atomic<std::int32_t> seenPort{-1};

private:
    sim::SimPlatform& sim_;
    mutable std::mutex mutex_;
    std::vector<Message> received_;
};

// Reads no messages and ends by itself once released, as a one-pass worker.
class CSelfEndingWorker : public CZelThread {
public:
    explicit CSelfEndingWorker(sim::SimPlatform& sim) : CZelThread(sim.platform), sim_(sim) {}
    ~CSelfEndingWorker() override { Stop(); }

    std::uint32_t Run() override {
        sim_.kernel.WaitUntil([this] { return released_.load(); }, kInfinite);
        MarkEnded();
        return 0;
    }

    void Release() {
        released_.store(true);
        sim_.kernel.Notify();
    }
    void Rearm() { released_.store(false); }

private:
    sim::SimPlatform& sim_;
    std::atomic<bool> released_{false};
};

}  // namespace zel::testing
