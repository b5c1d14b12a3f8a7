// The per-thread loop behind the posix message queue: a thread's posted
// messages, its queued completion routines, the descriptors it watches and
// the wait over all of them (MsgWaitForMultipleObjectsEx and GetMessage).
//
// Descriptors of one loop:
//   postFd     eventfd, readable while a post has not been looked at yet
//   apcFd      eventfd, readable while completion routines are queued
//   sockets    epoll set of the watches any wait serves (alertableOnly false)
//   devices    epoll set of the watches only alertable waits serve
//   getSet     epoll set GetMessage blocks on: sockets + postFd
//   waitSet    epoll set MsgWaitForMultipleObjectsEx blocks on: sockets, and
//              as the call asks postFd, devices + apcFd and its timers
// A loop belongs to one thread; only posting and queueing routines come from
// other threads, under the loop's mutex (a post signals postFd after leaving
// it, so the woken thread never waits for the poster to let go).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "platform/MessageQueue.h"
#include "platform/posix/PosixLoop.h"
#include "platform/posix/UniqueFd.h"

struct epoll_event;

namespace zel::posix {

class TimerObject;

inline constexpr std::size_t kQueueLimit = 10000;  // as Windows' posted-message limit
inline constexpr std::uint32_t kQsPostMessage = 0x0008;
inline constexpr std::uint32_t kQsAllPostMessage = 0x0100;
inline constexpr std::uint32_t kMaximumWaitObjects = 64;

// The posted messages of one loop: a ring that grows when full and never
// shrinks, so that a queue in steady use allocates nothing per post.
class MessageRing {
public:
    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }
    const Message& front() const { return slots_[head_]; }
    void pop_front() {
        head_ = (head_ + 1) % slots_.size();
        --count_;
    }
    void push_back(const Message& msg) {
        if (count_ == slots_.size()) Grow();
        slots_[(head_ + count_) % slots_.size()] = msg;
        ++count_;
    }
    void clear() {
        head_ = 0;
        count_ = 0;
    }

private:
    void Grow();

    std::vector<Message> slots_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

class ThreadLoop {
public:
    ThreadLoop(ThreadId id);
    ~ThreadLoop();
    ThreadLoop(const ThreadLoop&) = delete;
    ThreadLoop& operator=(const ThreadLoop&) = delete;

    // The calling thread's loop, made on first use; null only when the
    // descriptors cannot be created.
    static ThreadLoop* Current();
    // The calling thread's loop if it has one.
    static ThreadLoop* CurrentIfAny();
    // Another thread's loop, held while used.
    static std::shared_ptr<ThreadLoop> Find(ThreadId id);
    // Ends the calling thread's loop: unread messages and routines are
    // dropped, descriptors closed. Threads made by PosixThreads call it
    // before they report their end; other threads end theirs at exit.
    static void EndCurrent();
    // Number of loops alive (for tests that check nothing is left).
    static std::size_t LiveLoops();

    // Thread ids: a thread made by PosixThreads gets its id from its creator
    // before it runs; any other thread gets one on first use.
    static ThreadId NewThreadId();
    static void BindCurrentThreadId(ThreadId id);
    static ThreadId CurrentId();

    ThreadId Id() const { return id_; }

    // Any thread.
    bool Post(const Message& msg);
    bool QueueApc(std::function<void()> apc);
    bool QueueCompletion(CompletionRoutine routine, std::uint32_t error, std::uint32_t transferred,
                         Overlapped* overlapped);

    // The owning thread only.
    void EnsureQueue();
    bool Peek(Message& msg, bool remove);
    int Get(Message& msg);
    std::uint32_t Wait(std::span<TimerObject* const> timers, std::uint32_t timeoutMs, std::uint32_t wakeMask,
                       bool alertable);
    bool Watch(int fd, std::uint32_t events, FdCallback onReady, bool alertableOnly);
    bool Modify(int fd, std::uint32_t events);
    void Unwatch(int fd);

private:
    struct FdWatch {
        int fd = -1;
        bool alertableOnly = false;
        FdCallback onReady;
    };

    // A queued routine: a function, or an I/O completion routine with its
    // arguments (which needs no allocation).
    struct Apc {
        std::function<void()> function;
        CompletionRoutine routine = nullptr;
        std::uint32_t error = 0;
        std::uint32_t transferred = 0;
        Overlapped* overlapped = nullptr;
        void Run() {
            if (function) {
                function();
            } else if (routine != nullptr) {
                routine(error, transferred, overlapped);
            }
        }
    };

    bool Init();
    bool QueueLocked(Apc&& apc);
    void Shutdown();
    bool TakeLocked(Message& msg, bool remove);
    bool MessageWakesLocked(std::uint32_t wakeMask) const;
    void ResetPostFdLocked();
    // Notes whether a wait's ready events include postFd.
    void NotePostFd(const epoll_event* events, int ready);
    // Runs the callbacks of ready watches in one set; returns how many ran.
    int ServeWatches(int epollFd);
    // Runs device callbacks and queued routines; true when any ran.
    bool RunAlertable();
    bool SetMember(int epollFd, int fd, bool member, bool& current, std::uint64_t tag);
    // Makes the wait set's timers the ones asked for; the same timers as in
    // the last wait cost no descriptor work.
    bool SyncWaitTimers(std::span<TimerObject* const> timers);

    const ThreadId id_;

    // Shared with posting threads, under mutex_.
    std::mutex mutex_;
    bool alive_ = true;
    bool hasQueue_ = false;
    bool newSincePeek_ = false;
    bool postSignalled_ = false;
    bool apcSignalled_ = false;
    MessageRing messages_;
    std::vector<Apc> apcs_;
    // Written by posting threads after they leave the mutex, so they stay
    // open until the loop itself goes (posters hold it while they post).
    UniqueFd postFd_;
    UniqueFd apcFd_;

    // Owner thread only.
    UniqueFd sockets_;
    UniqueFd devices_;
    UniqueFd getSet_;
    UniqueFd waitSet_;
    bool waitHasPost_ = false;
    bool waitHasDevices_ = false;
    bool waitHasApc_ = false;
    // The last wait saw postFd readable: a post's signal may have landed
    // after the flag it set was cleared, so the next reset drains it.
    bool postFdSeen_ = false;
    struct WaitTimer {
        int fd = -1;
        std::uint64_t serial = 0;
    };
    std::vector<WaitTimer> waitTimers_;  // the timers in waitSet, in tag order
    // The routines being run; kept (with its capacity, as apcs_ keeps its
    // own) so that queueing and running them allocates nothing.
    std::vector<Apc> apcBatch_;
    bool runningApcs_ = false;
    int socketWatches_ = 0;
    int deviceWatches_ = 0;
    std::uint64_t nextWatchSerial_ = 1;
    std::unordered_map<int, std::uint64_t> watchByFd_;
    std::unordered_map<std::uint64_t, std::shared_ptr<FdWatch>> watches_;
};

}  // namespace zel::posix
