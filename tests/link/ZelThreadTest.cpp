/*
 * Checks how a worker thread is started, told to quit, waited for and its handle released, and how
 * power events are passed to it, all on the simulated platform. One kind of worker runs a message
 * loop until it is told to quit and shows what the thread saw and received; the other ends by
 * itself once released, for the cases where Stop or Start finds a thread already over. The results
 * are read from the worker's fields and from the simulation's call record and handle counters.
 * Workers run alongside the test, so a test that needs a post to arrive first waits for the
 * worker's queue.
 */
#include "link/ZelThread.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/Messages.h"
#include "platform/sim/SimPlatform.h"
#include "tests/link/TestWorkers.h"
#include "tests/support/WorkerTestView.h"

namespace zel {
namespace {

using testing::CRecordingWorker;
using testing::CSelfEndingWorker;
using View = WorkerTestView;

// There is no object behind this address: workers may store and compare it, but not call through
// it.
IMainThread* const kSomeOwner = reinterpret_cast<IMainThread*>(0x1000);

class ZelThreadTest : public ::testing::Test {
protected:
    ZelThreadTest() { RegisterServiceMessages(sim.queue); }
    // Constructed before the constructor's body uses it, and it outlives the workers, which are
    // local to the tests and hold references to it.
    sim::SimPlatform sim;
};

TEST_F(ZelThreadTest, ConstructionIsIdleWithAKeySwitchByteOfItsOwn) {
    CRecordingWorker first(sim);
    // Set before the second worker exists. With a shared byte, the second would read 0x70 or its
    // construction would change the first.
    View::SetLastKeySwitch(first, 0x70);
    CRecordingWorker worker(sim);
    EXPECT_EQ(View::LastKeySwitch(worker), 0);
    EXPECT_EQ(View::LastKeySwitch(first), 0x70);
    EXPECT_EQ(View::Handle(worker), ThreadHandle::Invalid());
    EXPECT_EQ(worker.GetThreadId(), 0u);
    EXPECT_EQ(View::Owner(worker), nullptr);
    EXPECT_EQ(View::Port(worker), 5100);
    EXPECT_FALSE(View::SocketsStarted(worker));
}

TEST_F(ZelThreadTest, StopOrPowerEventWithoutAThreadMakesNoCall) {
    CRecordingWorker worker(sim);
    // Drops the calls recorded during set-up, so that the record shows only the two calls below.
    sim.kernel.ClearCalls();
    worker.Stop();
    worker.ForwardPowerEvent(kPbtApmResumeAutomatic, nullptr);
    EXPECT_TRUE(sim.kernel.Calls().empty());
    EXPECT_EQ(View::Handle(worker), ThreadHandle::Invalid());
    EXPECT_EQ(worker.GetThreadId(), 0u);
}

TEST_F(ZelThreadTest, RunSeesOwnerPortAndIdFromItsFirstInstructionAtTimeCriticalPriority) {
    CRecordingWorker worker(sim);
    // Port 0 differs from the default 5100, so seeing it in Run proves that the argument was used.
    EXPECT_TRUE(worker.Start(kSomeOwner, 0));
    // Run stores what it saw before the PeekMessage that gives it a queue, so the seen values are
    // set once this returns.
    worker.WaitUntilReady();
    const ThreadHandle handle = View::Handle(worker);
    EXPECT_EQ(worker.seenId.load(), worker.GetThreadId());
    EXPECT_EQ(worker.seenOwner.load(), kSomeOwner);
    EXPECT_EQ(worker.seenPort.load(), 0) << "port 0 is kept as given";
    EXPECT_EQ(sim.threads.Priority(handle), kThreadPriorityTimeCritical);
    worker.Stop();
}

TEST_F(ZelThreadTest, StartAndStopTwice) {
    CRecordingWorker worker(sim);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(worker.Start(kSomeOwner, 6000));
        // Copied because Stop resets the worker's handle, and the simulation is asked about this
        // thread afterwards.
        const ThreadHandle handle = View::Handle(worker);
        const ThreadId id = worker.GetThreadId();
        ASSERT_NE(id, 0u);
        worker.WaitUntilReady();
        worker.Stop();
        EXPECT_TRUE(sim.threads.HasEnded(handle)) << "Stop waited for the end";
        EXPECT_EQ(View::Handle(worker), ThreadHandle::Invalid());
        EXPECT_EQ(worker.GetThreadId(), 0u);
        const auto received = worker.Received();
        // GetMessage returns 0 for WM_QUIT, so the loop ends without recording it.
        EXPECT_TRUE(received.empty()) << "the quit ended the loop, nothing else arrived";
        sim.kernel.ClearCalls();
        worker.Stop();
        EXPECT_TRUE(sim.kernel.Calls().empty()) << "a second Stop does nothing";
    }
    EXPECT_EQ(sim.threads.ThreadsStarted(), 2u);
    // No handle left open and no failed close together mean that each of the two handles was
    // closed exactly once.
    EXPECT_EQ(sim.threads.OpenHandles(), 0u);
    EXPECT_EQ(sim.threads.CloseFailures(), 0u);
}

TEST_F(ZelThreadTest, StartWhileRunningStartsNoSecondThread) {
    CRecordingWorker worker(sim);
    ASSERT_TRUE(worker.Start(kSomeOwner, 1));
    const ThreadId id = worker.GetThreadId();
    // The refused call must not touch the running worker's fields, so its port 2 is not taken
    // over.
    EXPECT_FALSE(worker.Start(nullptr, 2));
    EXPECT_EQ(worker.GetThreadId(), id);
    EXPECT_EQ(View::Port(worker), 1);
    EXPECT_EQ(sim.threads.ThreadsStarted(), 1u);
    worker.Stop();
    EXPECT_EQ(sim.threads.OpenHandles(), 0u);
}

TEST_F(ZelThreadTest, PowerEventReachesTheRunningThreadOnly) {
    CRecordingWorker worker(sim);
    int data = 0;
    ASSERT_TRUE(worker.Start(kSomeOwner, 5100));
    // Without a queue the post would fail and the event would be lost.
    worker.WaitUntilReady();
    worker.ForwardPowerEvent(kPbtApmResumeAutomatic, &data);
    // The quit is posted after the event and Stop waits for the thread's end, so the list read
    // next is complete.
    worker.Stop();
    const auto received = worker.Received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].message, kWmPowerBroadcast);
    EXPECT_EQ(received[0].wParam, kPbtApmResumeAutomatic);
    // Only the address travels in the message, so the data must live until the worker is done with
    // it.
    EXPECT_EQ(received[0].lParam, reinterpret_cast<LParam>(&data));
    EXPECT_TRUE(received[0].window == WindowHandle::Null());
    sim.kernel.ClearCalls();
    worker.ForwardPowerEvent(kPbtApmSuspend, nullptr);
    EXPECT_EQ(sim.kernel.CountCalls("Queue.PostThreadMessage"), 0u) << "after Stop";
}

TEST_F(ZelThreadTest, FailedCreateLeavesAnIdleObject) {
    sim.threads.FailCreateThread(true);
    CRecordingWorker worker(sim);
    EXPECT_FALSE(worker.Start(kSomeOwner, 5100));
    // A failed create leaves Null, while a new or stopped worker has Invalid. Stop and
    // ForwardPowerEvent must treat both as no thread.
    EXPECT_EQ(View::Handle(worker), ThreadHandle::Null());
    EXPECT_EQ(worker.GetThreadId(), 0u);
    sim.kernel.ClearCalls();
    worker.Stop();
    worker.ForwardPowerEvent(kPbtApmResumeAutomatic, nullptr);
    EXPECT_TRUE(sim.kernel.Calls().empty());
    sim.threads.FailCreateThread(false);
    EXPECT_TRUE(worker.Start(kSomeOwner, 5100)) << "a later start works";
    worker.Stop();
}

TEST_F(ZelThreadTest, QuitPostedBeforeTheThreadHasAQueueIsPostedAgain) {
    // A worker whose queue comes late: the first quit cannot be posted.
    struct CLateQueueWorker : CZelThread {
        explicit CLateQueueWorker(sim::SimPlatform& s) : CZelThread(s.platform), sim(s) {}
        // Stops here, not in the base destructor, because Run still uses this struct's members,
        // which are gone by then.
        ~CLateQueueWorker() override { Stop(); }
        std::uint32_t Run() override {
            // Waits without touching the message queue, so posts to this thread fail until the
            // test sets the flag.
            sim.kernel.WaitUntil([this] { return go.load(); }, kInfinite);
            Message msg;
            while (platform.queue.GetMessage(msg) > 0) {
            }
            return 0;
        }
        sim::SimPlatform& sim;
        std::atomic<bool> go{false};
    } worker(sim);
    sim.kernel.SetAutoAdvance(false);
    ASSERT_TRUE(worker.Start(kSomeOwner, 5100));
    const ThreadHandle handle = View::Handle(worker);
    // Stop blocks until the worker ends, so it needs a thread of its own while the test goes on to
    // release the worker.
    std::thread stopper([&] { worker.Stop(); });
    while (sim.kernel.CountCalls("Queue.PostThreadMessage") == 0) std::this_thread::yield();
    // Set only after a first post was tried, which guarantees at least one failure.
    worker.go.store(true);
    sim.kernel.Notify();
    stopper.join();  // the test never moves the clock: the retry does not wait for it
    EXPECT_TRUE(sim.threads.HasEnded(handle));
    std::size_t failed = 0, posted = 0;
    for (const std::string& call : sim.kernel.Calls()) {
        if (!call.starts_with("Queue.PostThreadMessage ")) continue;
        (call.ends_with(" failed") ? failed : posted) += 1;
    }
    // How often the post fails depends on timing, so only the minimum is fixed.
    EXPECT_GE(failed, 1u);
    EXPECT_EQ(posted, 1u) << "the quit arrives once";
    EXPECT_EQ(sim.threads.OpenHandles(), 0u);
}

TEST_F(ZelThreadTest, ThreadThatEndedByItselfIsIdleAndItsHandleIsReleasedOnceByStop) {
    CSelfEndingWorker worker(sim);
    ASSERT_TRUE(worker.Start(kSomeOwner, 0));
    const ThreadHandle handle = View::Handle(worker);
    worker.Release();
    while (worker.GetThreadId() != 0) std::this_thread::yield();
    // The thread cleared its own handle and id, yet the system handle is still open; the Stop
    // below waits on it and closes it.
    EXPECT_EQ(View::Handle(worker), ThreadHandle::Invalid());
    sim.kernel.ClearCalls();
    worker.Stop();
    EXPECT_TRUE(sim.threads.HasEnded(handle)) << "Stop waited for the thread's end";
    EXPECT_EQ(sim.kernel.CountCalls("Queue.PostThreadMessage"), 0u) << "no quit for an ended thread";
    EXPECT_EQ(sim.kernel.CountCalls("Threads.CloseThread"), 1u);
    worker.Stop();
    EXPECT_EQ(sim.kernel.CountCalls("Threads.CloseThread"), 1u);
    EXPECT_EQ(sim.threads.OpenHandles(), 0u);
    EXPECT_EQ(sim.threads.CloseFailures(), 0u);
}

TEST_F(ZelThreadTest, NextStartReleasesTheHandleOfAThreadThatEndedByItself) {
    CSelfEndingWorker worker(sim);
    for (int pass = 0; pass < 3; ++pass) {
        // Must come before Start, or the flag left from the last pass would let the new thread end
        // at once.
        worker.Rearm();
        ASSERT_TRUE(worker.Start(kSomeOwner, 0));
        worker.Release();
        while (worker.GetThreadId() != 0) std::this_thread::yield();
    }
    // The second and third Start each release the handle of the pass before, so one of three
    // remains.
    EXPECT_EQ(sim.threads.OpenHandles(), 1u) << "only the last pass's handle is still held";
    worker.Stop();
    EXPECT_EQ(sim.threads.OpenHandles(), 0u);
    EXPECT_EQ(sim.threads.CloseFailures(), 0u);
}

TEST_F(ZelThreadTest, StopRacingASelfEndingThreadNeverWaitsOnAClearedHandleNorReleasesTwice) {
    // Many rounds, to meet different orders of the thread's own end and Stop.
    for (int round = 0; round < 200; ++round) {
        CSelfEndingWorker worker(sim);
        ASSERT_TRUE(worker.Start(kSomeOwner, 0));
        // This worker reads no messages, so a quit cannot end it. The release must come from
        // another thread, as Stop may already be waiting.
        std::thread ender([&] { worker.Release(); });
        worker.Stop();
        // The ender refers to the worker, so it has to finish before the worker is destroyed at
        // the end of the round.
        ender.join();
        ASSERT_EQ(worker.GetThreadId(), 0u);
        ASSERT_EQ(View::Handle(worker), ThreadHandle::Invalid());
    }
    EXPECT_EQ(sim.kernel.CountCalls("Threads.WaitForThread 0xffffffffffffffff"), 0u);
    EXPECT_EQ(sim.threads.OpenHandles(), 0u);
    EXPECT_EQ(sim.threads.CloseFailures(), 0u);
    // Only failed thread calls count. A quit that could not be posted is allowed here, since this
    // worker never reads a queue.
    for (const std::string& call : sim.kernel.Calls()) {
        EXPECT_FALSE(call.starts_with("Threads.") && call.ends_with(" failed")) << call;
    }
}

TEST_F(ZelThreadTest, DestructionStopsARunningThread) {
    ThreadHandle handle;
    {
        // There is no wait for the queue, so the destructor's Stop may also meet a thread that
        // cannot take the quit yet.
        CRecordingWorker worker(sim);
        ASSERT_TRUE(worker.Start(kSomeOwner, 5100));
        handle = View::Handle(worker);
    }
    EXPECT_TRUE(sim.threads.HasEnded(handle));
    EXPECT_EQ(sim.threads.OpenHandles(), 0u);
}

}  // namespace
}  // namespace zel
