#include "platform/posix/PosixThreadLoop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "platform/Threads.h"
#include "platform/posix/PosixTimers.h"

namespace zel::posix {
namespace {

// epoll data of the members of getSet and waitSet; timers follow kTagTimer.
constexpr std::uint64_t kTagPost = 1;
constexpr std::uint64_t kTagSockets = 2;
constexpr std::uint64_t kTagDevices = 3;
constexpr std::uint64_t kTagApc = 4;
// Timer i carries 0x100 + i, clear of the tags above. The inner sets sockets_ and devices_ hold
// watch serials instead, so a serial of 1 there is not mistaken for kTagPost.
constexpr std::uint64_t kTagTimer = 0x100;
constexpr int kEventBatch = 16;

struct Registry {
    std::mutex mutex;
    std::unordered_map<ThreadId, std::shared_ptr<ThreadLoop>> loops;
};

// Never destroyed: threads may still end after static destruction began.
Registry& TheRegistry() {
    static Registry* registry = new Registry;
    return *registry;
}

std::atomic<ThreadId> g_nextThreadId{1};
thread_local ThreadId t_threadId = 0;

// The calling thread's loop; a thread that never ends it explicitly ends it
// as the thread goes.
struct LoopHolder {
    std::shared_ptr<ThreadLoop> loop;
    ~LoopHolder() { ThreadLoop::EndCurrent(); }
};
thread_local LoopHolder t_loop;

void Signal(int fd) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(fd, &one, sizeof one);
}

void Drain(int fd) {
    std::uint64_t count = 0;
    [[maybe_unused]] auto got = ::read(fd, &count, sizeof count);
}

bool AddToSet(int epollFd, int fd, std::uint32_t events, std::uint64_t data) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = data;
    return epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

}  // namespace

// Relaxed order is enough because only the uniqueness of the number matters. The second draw
// covers a counter that has wrapped.
ThreadId ThreadLoop::NewThreadId() {
    ThreadId id = g_nextThreadId.fetch_add(1, std::memory_order_relaxed);
    if (id == 0) id = g_nextThreadId.fetch_add(1, std::memory_order_relaxed);  // 0 means "no thread"
    return id;
}

void ThreadLoop::BindCurrentThreadId(ThreadId id) { t_threadId = id; }

ThreadId ThreadLoop::CurrentId() {
    if (t_threadId == 0) t_threadId = NewThreadId();
    return t_threadId;
}

ThreadLoop::ThreadLoop(ThreadId id) : id_(id) {}

ThreadLoop::~ThreadLoop() = default;

// Nests the socket set inside both blocking sets, so one ready socket watch ends either wait. The
// wait set gets postFd, apcFd and the device set later, when Wait's arguments ask for them.
bool ThreadLoop::Init() {
    postFd_.Reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    apcFd_.Reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    sockets_.Reset(epoll_create1(EPOLL_CLOEXEC));
    devices_.Reset(epoll_create1(EPOLL_CLOEXEC));
    getSet_.Reset(epoll_create1(EPOLL_CLOEXEC));
    waitSet_.Reset(epoll_create1(EPOLL_CLOEXEC));
    if (!postFd_ || !apcFd_ || !sockets_ || !devices_ || !getSet_ || !waitSet_) return false;
    return AddToSet(getSet_.Get(), postFd_.Get(), EPOLLIN, kTagPost) &&
           AddToSet(getSet_.Get(), sockets_.Get(), EPOLLIN, kTagSockets) &&
           AddToSet(waitSet_.Get(), sockets_.Get(), EPOLLIN, kTagSockets);
}

ThreadLoop* ThreadLoop::Current() {
    if (t_loop.loop) return t_loop.loop.get();
    auto loop = std::make_shared<ThreadLoop>(CurrentId());
    if (!loop->Init()) return nullptr;
    {
        Registry& registry = TheRegistry();
        std::lock_guard lock(registry.mutex);
        registry.loops[loop->Id()] = loop;
    }
    t_loop.loop = std::move(loop);
    return t_loop.loop.get();
}

ThreadLoop* ThreadLoop::CurrentIfAny() { return t_loop.loop.get(); }

std::shared_ptr<ThreadLoop> ThreadLoop::Find(ThreadId id) {
    if (id == 0) return nullptr;
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    auto found = registry.loops.find(id);
    return found == registry.loops.end() ? nullptr : found->second;
}

// Moving the pointer out first makes a second call, such as the one from LoopHolder's destructor,
// return at once. Leaving the registry before Shutdown stops new lookups; a thread that already
// holds the loop finds alive_ false and is refused.
void ThreadLoop::EndCurrent() {
    std::shared_ptr<ThreadLoop> loop = std::move(t_loop.loop);
    if (!loop) return;
    {
        Registry& registry = TheRegistry();
        std::lock_guard lock(registry.mutex);
        registry.loops.erase(loop->Id());
    }
    loop->Shutdown();
}

std::size_t ThreadLoop::LiveLoops() {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    return registry.loops.size();
}

void ThreadLoop::Shutdown() {
    std::vector<Apc> apcs;
    {
        std::lock_guard lock(mutex_);
        alive_ = false;
        messages_.clear();
        // Swapped out so that captured objects are destroyed after the mutex is released; a
        // destructor that queued to this loop would otherwise lock mutex_ twice.
        apcs.swap(apcs_);
    }
    watches_.clear();
    watchByFd_.clear();
    waitTimers_.clear();
    waitSet_.Reset();
    getSet_.Reset();
    devices_.Reset();
    sockets_.Reset();
}

// Called with the ring full. Copies the messages oldest first to index 0 onward: with 64 slots and
// head_ at 10, slot 10 moves to 0 and slot 9 to 63. Under kQueueLimit, doubling from 64 stops at
// 16384 slots.
void MessageRing::Grow() {
    std::vector<Message> bigger(slots_.empty() ? 64 : slots_.size() * 2);
    for (std::size_t i = 0; i < count_; ++i) bigger[i] = slots_[(head_ + i) % slots_.size()];
    slots_.swap(bigger);
    head_ = 0;
}

bool ThreadLoop::Post(const Message& msg) {
    // The owner looks at its queue before it waits again, so a post of its
    // own needs no signal (a write now and a drain later).
    const bool own = CurrentIfAny() == this;
    bool signal = false;
    {
        std::lock_guard lock(mutex_);
        if (!alive_ || !hasQueue_ || messages_.size() >= kQueueLimit) return false;
        messages_.push_back(msg);
        newSincePeek_ = true;
        signal = !own && !postSignalled_;
        if (signal) postSignalled_ = true;
    }
    // Outside the mutex: the woken thread's first look at the queue must not
    // wait for this thread. The message is queued before the signal, and the
    // owner clears the flag only under the mutex, after it last looked.
    if (signal) Signal(postFd_.Get());
    return true;
}

bool ThreadLoop::QueueApc(std::function<void()> apc) {
    if (!apc) return false;
    Apc entry;
    entry.function = std::move(apc);
    std::lock_guard lock(mutex_);
    return QueueLocked(std::move(entry));
}

bool ThreadLoop::QueueCompletion(CompletionRoutine routine, std::uint32_t error, std::uint32_t transferred,
                                 Overlapped* overlapped) {
    // Refused here because Apc::Run would do nothing for it while RunAlertable still counted it as
    // run.
    if (routine == nullptr) return false;
    Apc entry;
    entry.routine = routine;
    entry.error = error;
    entry.transferred = transferred;
    entry.overlapped = overlapped;
    std::lock_guard lock(mutex_);
    return QueueLocked(std::move(entry));
}

bool ThreadLoop::QueueLocked(Apc&& apc) {
    if (!alive_) return false;
    apcs_.push_back(std::move(apc));
    // The owner runs its queued routines in its next alertable wait, before
    // it blocks: one of its own needs no signal.
    if (!apcSignalled_ && CurrentIfAny() != this) {
        Signal(apcFd_.Get());
        apcSignalled_ = true;
    }
    return true;
}

void ThreadLoop::EnsureQueue() {
    std::lock_guard lock(mutex_);
    hasQueue_ = true;
}

bool ThreadLoop::TakeLocked(Message& msg, bool remove) {
    if (messages_.empty()) return false;
    msg = messages_.front();
    if (remove) messages_.pop_front();
    return true;
}

// kQsAllPostMessage wakes for whatever is queued, kQsPostMessage only for posts since the last
// Peek or Get. After a peek that leaves its message queued, a wait for kQsPostMessage alone sleeps
// until another post.
bool ThreadLoop::MessageWakesLocked(std::uint32_t wakeMask) const {
    if ((wakeMask & kQsAllPostMessage) != 0 && !messages_.empty()) return true;
    return (wakeMask & kQsPostMessage) != 0 && newSincePeek_ && !messages_.empty();
}

// Runs under the same lock as the last look at the queue, so a later post finds postSignalled_
// false and signals again. A poster's write can still land after this drain, leaving postFd
// readable with the flag clear; the next wait then returns at once, NotePostFd records it and the
// following reset drains it. Without postFdSeen_ that leftover would keep waits from blocking.
void ThreadLoop::ResetPostFdLocked() {
    if (postSignalled_ || postFdSeen_) {
        Drain(postFd_.Get());
        postSignalled_ = false;
        postFdSeen_ = false;
    }
}

void ThreadLoop::NotePostFd(const epoll_event* events, int ready) {
    for (int i = 0; i < ready; ++i) postFdSeen_ = postFdSeen_ || events[i].data.u64 == kTagPost;
}

// Serves sockets only when the queue is empty, since a callback may post the message the caller
// wants. postFd is left alone because this call does not block on it.
bool ThreadLoop::Peek(Message& msg, bool remove) {
    EnsureQueue();
    {
        std::lock_guard lock(mutex_);
        newSincePeek_ = false;
        if (TakeLocked(msg, remove)) return true;
    }
    if (socketWatches_ == 0 || ServeWatches(sockets_.Get()) == 0) return false;
    std::lock_guard lock(mutex_);
    newSincePeek_ = false;
    return TakeLocked(msg, remove);
}

int ThreadLoop::Get(Message& msg) {
    EnsureQueue();
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            newSincePeek_ = false;
            if (TakeLocked(msg, true)) return msg.message == kWmQuit ? 0 : 1;
        }
        // Served before the second look, as a callback may post to this thread. That look and the
        // reset share one lock, so no post can slip between them and lose its signal.
        if (socketWatches_ > 0) ServeWatches(sockets_.Get());
        {
            std::lock_guard lock(mutex_);
            if (TakeLocked(msg, true)) return msg.message == kWmQuit ? 0 : 1;
            ResetPostFdLocked();
        }
        epoll_event events[kEventBatch];
        const int ready = epoll_wait(getSet_.Get(), events, kEventBatch, -1);
        if (ready < 0 && errno != EINTR) return -1;
        NotePostFd(events, ready);
    }
}

// current changes only when epoll_ctl succeeds, so the next wait retries a failed change. Waits
// that repeat the same arguments make no system call here.
bool ThreadLoop::SetMember(int epollFd, int fd, bool member, bool& current, std::uint64_t tag) {
    if (member == current) return true;
    bool ok;
    if (member) {
        ok = AddToSet(epollFd, fd, EPOLLIN, tag);
    } else {
        ok = epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr) == 0;
    }
    if (ok) current = member;
    return ok;
}

// Polls without blocking. Events carry the watch's serial, not its descriptor, so an event for a
// watch that an earlier callback replaced on the same descriptor finds no entry and is dropped.
int ThreadLoop::ServeWatches(int epollFd) {
    epoll_event events[kEventBatch];
    const int ready = epoll_wait(epollFd, events, kEventBatch, 0);
    int ran = 0;
    for (int i = 0; i < ready; ++i) {
        auto found = watches_.find(events[i].data.u64);
        if (found == watches_.end()) continue;  // unwatched by an earlier callback
        // This reference keeps the callback alive if it unwatches its own descriptor while
        // running.
        std::shared_ptr<FdWatch> watch = found->second;
        watch->onReady(events[i].events);
        ++ran;
    }
    return ran;
}

bool ThreadLoop::RunAlertable() {
    bool ran = deviceWatches_ > 0 && ServeWatches(devices_.Get()) > 0;
    // A routine that waits alertably itself runs the next ones from a batch
    // of its own.
    std::optional<std::vector<Apc>> nested;
    if (runningApcs_) nested.emplace();
    std::vector<Apc>& batch = nested ? *nested : apcBatch_;
    {
        std::lock_guard lock(mutex_);
        if (apcs_.empty() && !apcSignalled_) return ran;
        // Takes the whole list, so what a running routine queues waits for a later alertable call.
        // apcs_ receives the emptied batch in exchange.
        batch.swap(apcs_);
        if (apcSignalled_) {
            Drain(apcFd_.Get());
            apcSignalled_ = false;
        }
    }
    const bool outer = !runningApcs_;
    runningApcs_ = true;
    for (auto& apc : batch) {
        apc.Run();
        ran = true;
    }
    batch.clear();
    if (outer) runningApcs_ = false;
    return ran;
}

bool ThreadLoop::SyncWaitTimers(std::span<TimerObject* const> timers) {
    bool same = timers.size() == waitTimers_.size();
    for (std::size_t i = 0; same && i < timers.size(); ++i) {
        // Both must match: a closed timer's descriptor number can be reused, and its new owner
        // would not yet be in the epoll set.
        same = waitTimers_[i].fd == timers[i]->Fd() && waitTimers_[i].serial == timers[i]->Serial();
    }
    if (same) return true;
    // A timer closed since has left the set with its descriptor; removing
    // it again fails harmlessly.
    for (const WaitTimer& old : waitTimers_) epoll_ctl(waitSet_.Get(), EPOLL_CTL_DEL, old.fd, nullptr);
    waitTimers_.clear();
    for (std::size_t i = 0; i < timers.size(); ++i) {
        // EEXIST means the list names a timer twice; one membership is enough, since Wait tries
        // the timers by index itself. After another failure waitTimers_ is shorter than the list,
        // so the next call with that list starts over.
        if (!AddToSet(waitSet_.Get(), timers[i]->Fd(), EPOLLIN, kTagTimer + i) && errno != EEXIST) return false;
        waitTimers_.push_back({timers[i]->Fd(), timers[i]->Serial()});
    }
    return true;
}

// Returns kWaitObject0 + i for timer i and kWaitObject0 + count for a message, so with two timers
// a message gives base + 2. The lowest ready timer wins, then messages, then routines. epoll_wait
// only ends the sleep; the result comes from checking the sources again.
std::uint32_t ThreadLoop::Wait(std::span<TimerObject* const> timers, std::uint32_t timeoutMs, std::uint32_t wakeMask,
                               bool alertable) {
    EnsureQueue();
    const auto count = static_cast<std::uint32_t>(timers.size());
    const bool messagesWake = (wakeMask & (kQsPostMessage | kQsAllPostMessage)) != 0;
    if (!SetMember(waitSet_.Get(), postFd_.Get(), messagesWake, waitHasPost_, kTagPost) ||
        !SetMember(waitSet_.Get(), devices_.Get(), alertable, waitHasDevices_, kTagDevices) ||
        !SetMember(waitSet_.Get(), apcFd_.Get(), alertable, waitHasApc_, kTagApc)) {
        return kWaitFailed;
    }

    // The timers stay members of the wait set while the same ones are asked for.
    if (!SyncWaitTimers(timers)) return kWaitFailed;

    using Clock = std::chrono::steady_clock;
    const bool infinite = timeoutMs == kInfinite;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(infinite ? 0 : timeoutMs);
    for (;;) {
        for (std::uint32_t i = 0; i < count; ++i) {
            if (timers[i]->TryConsume()) return kWaitObject0 + i;
        }
        {
            std::lock_guard lock(mutex_);
            if (MessageWakesLocked(wakeMask)) return kWaitObject0 + count;
        }
        if (alertable && RunAlertable()) return kWaitIoCompletion;
        // Socket callbacks do not end the wait by themselves. If one posts a message to this
        // thread, the check below sees it before blocking.
        if (socketWatches_ > 0) ServeWatches(sockets_.Get());
        {
            std::lock_guard lock(mutex_);
            if (MessageWakesLocked(wakeMask)) return kWaitObject0 + count;
            ResetPostFdLocked();
        }
        int waitMs = -1;
        if (!infinite) {
            const auto left = deadline - Clock::now();
            // Tested after a full pass over the sources, so a timeout of 0 acts as a poll.
            if (left <= Clock::duration::zero()) return kWaitTimeout;
            // Rounded up: 0.4 ms left waits 1 ms, where 0 would spin until the deadline.
            waitMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        }
        epoll_event events[kEventBatch];
        const int ready = epoll_wait(waitSet_.Get(), events, kEventBatch, waitMs);
        if (ready < 0 && errno != EINTR) return kWaitFailed;
        NotePostFd(events, ready);
    }
}

// Replaces an earlier watch on the same descriptor. The maps and counter change only once epoll
// has accepted the new one, so a failure leaves the descriptor unwatched.
bool ThreadLoop::Watch(int fd, std::uint32_t events, FdCallback onReady, bool alertableOnly) {
    if (fd < 0 || !onReady) return false;
    Unwatch(fd);
    auto watch = std::make_shared<FdWatch>();
    watch->fd = fd;
    watch->alertableOnly = alertableOnly;
    watch->onReady = std::move(onReady);
    const std::uint64_t serial = nextWatchSerial_++;
    if (!AddToSet(alertableOnly ? devices_.Get() : sockets_.Get(), fd, events, serial)) return false;
    watchByFd_[fd] = serial;
    watches_[serial] = std::move(watch);
    ++(alertableOnly ? deviceWatches_ : socketWatches_);
    return true;
}

// EPOLL_CTL_MOD replaces the stored data too, so the serial is given again. It also re-arms a
// one-shot interest that has fired.
bool ThreadLoop::Modify(int fd, std::uint32_t events) {
    auto found = watchByFd_.find(fd);
    if (found == watchByFd_.end()) return false;
    const auto& watch = watches_.at(found->second);
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = found->second;
    return epoll_ctl(watch->alertableOnly ? devices_.Get() : sockets_.Get(), EPOLL_CTL_MOD, fd, &ev) == 0;
}

void ThreadLoop::Unwatch(int fd) {
    auto found = watchByFd_.find(fd);
    if (found == watchByFd_.end()) return;
    auto watch = watches_.find(found->second);
    if (watch != watches_.end()) {
        const bool alertableOnly = watch->second->alertableOnly;
        // Fails harmlessly when the descriptor was closed first.
        epoll_ctl(alertableOnly ? devices_.Get() : sockets_.Get(), EPOLL_CTL_DEL, fd, nullptr);
        --(alertableOnly ? deviceWatches_ : socketWatches_);
        watches_.erase(watch);
    }
    watchByFd_.erase(found);
}

// The hooks of PosixLoop.h.

bool PostToThread(ThreadId thread, const Message& msg) {
    auto loop = ThreadLoop::Find(thread);
    return loop && loop->Post(msg);
}

// A thread queueing to itself gets a loop if it has none, so this works before its first wait.
// Another thread must already have one, or the result is false.
bool QueueApc(ThreadId thread, std::function<void()> apc) {
    if (thread != 0 && thread == ThreadLoop::CurrentId()) {
        ThreadLoop* own = ThreadLoop::Current();
        return own != nullptr && own->QueueApc(std::move(apc));
    }
    auto loop = ThreadLoop::Find(thread);
    return loop && loop->QueueApc(std::move(apc));
}

bool WatchFd(int fd, std::uint32_t events, FdCallback onReady, bool alertableOnly) {
    ThreadLoop* loop = ThreadLoop::Current();
    return loop != nullptr && loop->Watch(fd, events, std::move(onReady), alertableOnly);
}

// Reaches only watches made on the calling thread. Without a loop there is nothing to modify, so
// none is made.
bool ModifyFd(int fd, std::uint32_t events) {
    ThreadLoop* loop = ThreadLoop::CurrentIfAny();
    return loop != nullptr && loop->Modify(fd, events);
}

void UnwatchFd(int fd) {
    if (ThreadLoop* loop = ThreadLoop::CurrentIfAny()) loop->Unwatch(fd);
}

bool QueueCompletion(ThreadId thread, CompletionRoutine routine, std::uint32_t error, std::uint32_t transferred,
                     Overlapped* overlapped) {
    if (thread != 0 && thread == ThreadLoop::CurrentId()) {
        ThreadLoop* own = ThreadLoop::Current();
        return own != nullptr && own->QueueCompletion(routine, error, transferred, overlapped);
    }
    auto loop = ThreadLoop::Find(thread);
    return loop && loop->QueueCompletion(routine, error, transferred, overlapped);
}

ThreadId CurrentThreadId() { return ThreadLoop::CurrentId(); }

}  // namespace zel::posix
