// Base of the worker threads: the thread's handle and id, its owner and port,
// starting at time-critical priority, stopping by a quit message, and the
// forwarding of power events.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "common/EventRateLimit.h"
#include "common/Params.h"
#include "link/HeldInput.h"
#include "link/MainThread.h"
#include "net/PeerProtocol.h"
#include "net/ZelSocket.h"
#include "platform/Platform.h"

namespace zel {

// The tests' view into the worker threads (defined by the tests).
struct WorkerTestView;

class CZelThread : public ISocketOwner {
public:
    explicit CZelThread(Platform& platform);
    virtual ~CZelThread();
    CZelThread(const CZelThread&) = delete;
    CZelThread& operator=(const CZelThread&) = delete;

    // The thread body; its result is the thread's exit code.
    virtual std::uint32_t Run() = 0;

    // Stores owner and port, then starts the thread and raises it to
    // time-critical priority; the result is that of SetThreadPriority. False,
    // without a second thread, while a thread started here still runs.
    bool Start(IMainThread* owner, std::int32_t port);
    // Ends the running thread with WM_QUIT (posted again while the thread has
    // no queue yet) and waits for it without a time limit; releases the handle
    // of a thread that ended by itself. Does nothing when no thread was started.
    void Stop();
    // WM_POWERBROADCAST to the running thread; nothing when none runs.
    void ForwardPowerEvent(std::uint32_t eventType, void* eventData);

    // 0 while no thread runs; other threads post to it.
    ThreadId GetThreadId() const { return threadId_.load(); }

    // Which peers the socket admits and where its next listen binds; before
    // the thread starts, or on the thread itself.
    void ConfigurePeer(const PeerFilter& filter, const ListenAddress& listen);

protected:
    // Starts Windows Sockets once and makes this thread the owner of `socket`;
    // later calls do nothing until TeardownSockets. On the worker thread.
    void StartSockets();
    // Closes `socket` and cleans up Windows Sockets, when StartSockets ran.
    void TeardownSockets();
    // The peer server's settings read anew ("Port", "PeerAddress",
    // "PeerMask", "ListenAddress"): they count from the next listen, which
    // comes at once when one changed and no peer is connected.
    void ReloadPeerSettings();
    // The sockets' part of every loop turn: the event counts whose second
    // is over, and a listen that is to be tried again.
    void PollSockets();
    // The one way pendant and peer input reach the main thread.
    MainPost PostToMain(MainInput input, std::uint8_t value, MainSource source = MainSource::Pendant);
    // The peer's posts the main thread has not taken yet.
    std::size_t PeerBacklog();
    // Posts what a source that went still holds down (CHeldInput::Flush),
    // each release shown on the monitor under the source's name; true when
    // nothing is left to post.
    bool PostReleases(CHeldInput& held, const char* source);
    // Whether the peer that left still has keys to be let up.
    bool PeerReleasing() const { return peerHeld_.Releasing(); }

    // The last act of a thread that ends by itself: it no longer counts as
    // running (threadHandle INVALID, threadId 0). Its handle is kept and
    // released by the next Start or Stop, which wait for the thread's end
    // first, so the handle is released exactly once and never while waited on.
    void MarkEnded();

    Platform& platform;
    // The events a storm from outside repeats (refused stations, bad
    // frames), at most one line a second each; flushed on every loop turn.
    CEventRateLimit eventRate;
    // The peer socket; only the driver thread's is ever opened.
    CZelSocket socket;
    // Both set by Start, before the thread runs.
    IMainThread* owner = nullptr;
    std::int32_t port = kDefaultPeerPort;
    // The last key-switch byte from the pendant or the peer, reported again
    // when the key switch is queried; 0 until the first one arrives.
    std::atomic<std::uint8_t> lastKeySwitch{0};

private:
    friend struct WorkerTestView;

    // The start routine handed to CreateThread; the parameter is the object.
    static std::uint32_t ThreadStart(void* parameter);
    // Takes the handle of a thread that ended by itself, waits for its end
    // and closes it.
    void ReleaseEndedThread();

    // The socket's callbacks, on the worker thread: a failed connection
    // listens anew, a closed one too; a peer's key and key-switch messages go
    // to the service's main thread. OnPeerMessage is false when the main
    // thread's queue refused the message, or kPeerBacklogLimit of the peer's
    // wait there already: the socket keeps it (reading no more) and offers
    // it again; true when it is done with (posted, or nothing takes it).
    void OnSocketConnected(bool connected) override;
    void OnSocketClosed() override;
    bool OnPeerMessage(const PeerMessage& message) override;

    // INVALID while no thread runs, NULL after a failed start.
    std::atomic<ThreadHandle> threadHandle_{ThreadHandle::Invalid()};
    std::atomic<ThreadId> threadId_{0};
    bool socketsStarted_ = false;
    // A peer message the main thread's queue refused, waiting to be posted
    // again (the driver thread's own).
    bool peerMessageHeld_ = false;
    // Input posted to the main thread so far, and the numbers of those posts
    // that carried the peer's input and may not have been taken yet.
    // A fixed ring, oldest at peerPostsHead_: the key path allocates nothing.
    std::uint64_t inputPosted_ = 0;
    std::array<std::uint64_t, 256> peerPosts_{};
    std::size_t peerPostsHead_ = 0;
    std::size_t peerPostsCount_ = 0;
    // What the peer's connection holds down; let up when it closes.
    CHeldInput peerHeld_{MainInput::Switch};

    // Orders Start, Stop and MarkEnded on threadHandle_, threadId_ and ended_.
    std::mutex stateMutex_;
    ThreadHandle ended_ = ThreadHandle::Invalid();
};

}  // namespace zel
