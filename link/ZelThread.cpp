#include "link/ZelThread.h"

namespace zel {

namespace {
// A quit that cannot be posted yet (the thread has no queue yet, or its
// queue is full) is posted again this long after, unless the thread has ended.
constexpr std::uint32_t kQuitRetryMs = 10;

bool IsRealHandle(ThreadHandle handle) {
    return !(handle == ThreadHandle::Invalid()) && !(handle == ThreadHandle::Null());
}
}  // namespace

CZelThread::CZelThread(Platform& platform)
    : platform(platform),
      eventRate(platform.eventLog, platform.clock),
      socket(platform.sockets, platform.eventLog, eventRate, platform.clock) {}

// The socket is closed and Windows Sockets cleaned up before the thread is
// stopped; the socket member itself is destroyed last.
CZelThread::~CZelThread() {
    TeardownSockets();
    Stop();
}

bool CZelThread::Start(IMainThread* newOwner, std::int32_t newPort) {
    ReleaseEndedThread();
    ThreadHandle handle;
    {
        std::lock_guard lock(stateMutex_);
        if (threadId_.load() != 0) return false;
        owner = newOwner;
        port = newPort;
        // The new thread waits for this lock in ThreadStart, so it sees its
        // handle and id stored before Run begins.
        ThreadId id = 0;
        handle = platform.threads.CreateThread(&CZelThread::ThreadStart, this, &id);
        threadHandle_.store(handle);
        if (!(handle == ThreadHandle::Null())) threadId_.store(id);
    }
    return platform.threads.SetThreadPriority(handle, kThreadPriorityTimeCritical);
}

void CZelThread::Stop() {
    ThreadHandle handle;
    ThreadId id;
    {
        std::lock_guard lock(stateMutex_);
        id = threadId_.load();
        handle = threadHandle_.load();
        if (id != 0) threadHandle_.store(ThreadHandle::Invalid());
    }
    if (id != 0) {
        while (!platform.queue.PostThreadMessage(id, kWmQuit, 0, 0)) {
            if (platform.threads.WaitForThread(handle, 0) != kWaitTimeout) break;
            platform.threads.Sleep(kQuitRetryMs);
        }
        platform.threads.WaitForThread(handle, kInfinite);
        platform.threads.CloseThread(handle);
        std::lock_guard lock(stateMutex_);
        threadId_.store(0);
    }
    ReleaseEndedThread();
}

void CZelThread::ForwardPowerEvent(std::uint32_t eventType, void* eventData) {
    const ThreadId id = threadId_.load();
    if (id == 0) return;
    platform.queue.PostThreadMessage(id, kWmPowerBroadcast, static_cast<WParam>(eventType),
                                     static_cast<LParam>(reinterpret_cast<std::intptr_t>(eventData)));
}

std::uint32_t CZelThread::ThreadStart(void* parameter) {
    auto* self = static_cast<CZelThread*>(parameter);
    { std::lock_guard lock(self->stateMutex_); }
    return self->Run();
}

void CZelThread::MarkEnded() {
    std::lock_guard lock(stateMutex_);
    const ThreadHandle handle = threadHandle_.exchange(ThreadHandle::Invalid());
    // A Stop that already took the handle waits for this thread and closes it.
    if (IsRealHandle(handle)) ended_ = handle;
    threadId_.store(0);
}

void CZelThread::ReleaseEndedThread() {
    ThreadHandle handle;
    {
        std::lock_guard lock(stateMutex_);
        handle = ended_;
        ended_ = ThreadHandle::Invalid();
    }
    if (!IsRealHandle(handle)) return;
    platform.threads.WaitForThread(handle, kInfinite);
    platform.threads.CloseThread(handle);
}

}  // namespace zel
