#include "platform/sim/SimThreads.h"

#include <cstdio>
#include <string>
#include <vector>

#include "platform/sim/SimText.h"

namespace zel::sim {

// A std::thread destroyed while joinable ends the process, and a running one still writes to its
// Record, so the join must come before the members go.
SimThreads::~SimThreads() { JoinAll(); }

void SimThreads::JoinAll() {
    std::vector<std::thread*> joinable;
    {
        std::lock_guard lock(mutex_);
        for (auto& [value, record] : records_) {
            if (record->thread.joinable()) joinable.push_back(&record->thread);
        }
    }
    // Joined without mutex_, because a routine still running may need it for a call on this
    // object; the pointers hold because records are not erased.
    for (std::thread* thread : joinable) {
        if (thread->joinable()) thread->join();
    }
}

SimThreads::Record* SimThreads::Find(ThreadHandle thread) const {
    auto found = records_.find(thread.value);
    return found == records_.end() ? nullptr : found->second.get();
}

ThreadHandle SimThreads::CreateThread(ThreadStartRoutine start, void* parameter, ThreadId* id) {
    std::unique_lock lock(mutex_);
    if (failCreate_ || start == nullptr) {
        lock.unlock();
        kernel_.Record("Threads.CreateThread failed");
        return ThreadHandle::Null();
    }
    const ThreadHandle handle(kernel_.NewHandleValue());
    const ThreadId threadId = kernel_.NewThreadId();
    auto record = std::make_unique<Record>();
    record->id = threadId;
    Record* raw = record.get();
    records_[handle.value] = std::move(record);
    if (id != nullptr) *id = threadId;  // stored before the thread can run
    SimKernel& kernel = kernel_;
    raw->thread = std::thread([&kernel, raw, start, parameter, threadId] {
        kernel.BindCurrentThread(threadId);
        const std::uint32_t code = start(parameter);
        kernel.EndThread(threadId);
        raw->exitCode.store(code);
        raw->ended.store(true);
        kernel.Notify();
    });
    lock.unlock();
    kernel_.Record("Threads.CreateThread " + Hex(handle.value) + " " + std::to_string(threadId));
    return handle;
}

bool SimThreads::SetThreadPriority(ThreadHandle thread, int priority) {
    bool ok = false;
    {
        std::lock_guard lock(mutex_);
        Record* record = Find(thread);
        if (record != nullptr && !record->closed) {
            // Only stored; the real thread's scheduling is left alone.
            record->priority = priority;
            ok = true;
        }
    }
    kernel_.Record("Threads.SetThreadPriority " + Hex(thread.value) + " " + std::to_string(priority) +
                   (ok ? "" : " failed"));
    return ok;
}

bool SimThreads::SetPriorityClass(std::uint32_t priorityClass) {
    {
        std::lock_guard lock(mutex_);
        priorityClass_ = priorityClass;
    }
    kernel_.Record("Threads.SetPriorityClass " + Hex(priorityClass));
    return true;
}

std::uint32_t SimThreads::WaitForThread(ThreadHandle thread, std::uint32_t timeoutMs) {
    kernel_.Record("Threads.WaitForThread " + Hex(thread.value) + " " +
                   (timeoutMs == kInfinite ? std::string("INFINITE") : std::to_string(timeoutMs)));
    Record* record;
    {
        std::lock_guard lock(mutex_);
        record = Find(thread);
        if (record == nullptr || record->closed) {
            kernel_.Record("Threads.WaitForThread " + Hex(thread.value) + " failed");
            return kWaitFailed;
        }
    }
    // Records live until this object is destroyed, so the pointer stays good.
    return kernel_.WaitUntil([record] { return record->ended.load(); }, timeoutMs) ? kWaitObject0 : kWaitTimeout;
}

bool SimThreads::CloseThread(ThreadHandle thread) {
    bool ok = false;
    {
        std::lock_guard lock(mutex_);
        Record* record = Find(thread);
        if (record != nullptr && !record->closed) {
            record->closed = true;
            ok = true;
        } else {
            // Closing one handle twice gives true, then false, and adds 1 here.
            ++closeFailures_;
        }
    }
    kernel_.Record("Threads.CloseThread " + Hex(thread.value) + (ok ? "" : " failed"));
    return ok;
}

ThreadId SimThreads::GetCurrentThreadId() {
    const ThreadId id = kernel_.CurrentThreadId();
    kernel_.Record("Threads.GetCurrentThreadId " + std::to_string(id));
    return id;
}

void SimThreads::Sleep(std::uint32_t milliseconds) {
    kernel_.Record("Threads.Sleep " + std::to_string(milliseconds));
    kernel_.AdvanceMs(milliseconds);
}

void SimThreads::FailCreateThread(bool fail) {
    std::lock_guard lock(mutex_);
    failCreate_ = fail;
}

std::size_t SimThreads::OpenHandles() const {
    std::lock_guard lock(mutex_);
    std::size_t open = 0;
    for (const auto& [value, record] : records_) open += record->closed ? 0 : 1;
    return open;
}

std::size_t SimThreads::CloseFailures() const {
    std::lock_guard lock(mutex_);
    return closeFailures_;
}

std::size_t SimThreads::ThreadsStarted() const {
    std::lock_guard lock(mutex_);
    // Records are not erased, so closed and ended threads count too.
    return records_.size();
}

bool SimThreads::HasEnded(ThreadHandle thread) const {
    std::lock_guard lock(mutex_);
    const Record* record = Find(thread);
    return record != nullptr && record->ended.load();
}

std::uint32_t SimThreads::ExitCode(ThreadHandle thread) const {
    std::lock_guard lock(mutex_);
    const Record* record = Find(thread);
    // 0 also stands for an unknown handle or a thread still running; HasEnded tells these from a
    // real exit code of 0.
    return record == nullptr ? 0 : record->exitCode.load();
}

int SimThreads::Priority(ThreadHandle thread) const {
    std::lock_guard lock(mutex_);
    const Record* record = Find(thread);
    return record == nullptr ? kThreadPriorityNormal : record->priority;
}

std::uint32_t SimThreads::PriorityClass() const {
    std::lock_guard lock(mutex_);
    return priorityClass_;
}

}  // namespace zel::sim
