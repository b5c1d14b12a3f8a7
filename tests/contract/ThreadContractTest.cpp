// Threads, the clock and the reachability probe, as the core uses them.
#include <atomic>
#include <thread>

#include "tests/contract/Contract.h"

namespace zel::contract {
namespace {

// Checks thread start, waiting and priorities, then the clock, then the probe process. The thread
// cases share Started and RunUntilReleased: the worker notes its ids and spins until the test sets
// release, so the test decides how long the thread is alive. The plain fields are filled either
// before CreateThread or by the worker, and the test reads the worker's notes only after a wait
// has shown that the thread ended.
struct Started {
    IThreads* threads = nullptr;
    // Points at the same variable that CreateThread is told to fill, so the worker can see whether
    // the id is already there.
    ThreadId* idGiven = nullptr;
    ThreadId idStoredBeforeRun = 0;
    ThreadId idInside = 0;
    // Atomic, since the test sets it while the worker is polling it.
    std::atomic<bool> release{false};
};

std::uint32_t RunUntilReleased(void* parameter) {
    auto* started = static_cast<Started*>(parameter);
    // Read as the very first step: if the id were stored only after the thread had started, this
    // could still pick up the initial 0.
    started->idStoredBeforeRun = *started->idGiven;
    started->idInside = started->threads->GetCurrentThreadId();
    while (!started->release.load()) std::this_thread::yield();
    return 0;
}

using Threads = Contract;

TEST_F(Threads, ARunningThreadIsWaitedForUntilItEnds) {
    Started started;
    ThreadId id = 0;
    started.threads = &target->Threads();
    started.idGiven = &id;
    const ThreadHandle thread = target->Threads().CreateThread(RunUntilReleased, &started, &id);
    ASSERT_NE(thread, ThreadHandle::Null());
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, target->Threads().GetCurrentThreadId());
    // The worker cannot end before release is set, so this wait has to run out.
    EXPECT_EQ(target->Threads().WaitForThread(thread, 20), kWaitTimeout) << "still running";
    started.release = true;
    EXPECT_EQ(target->Threads().WaitForThread(thread, kInfinite), kWaitObject0);
    // A timeout of 0 only asks for the state. An ended thread stays signalled, so an earlier wait
    // does not use it up.
    EXPECT_EQ(target->Threads().WaitForThread(thread, 0), kWaitObject0) << "and stays ended";
    EXPECT_EQ(started.idStoredBeforeRun, id) << "the id is stored before the thread runs";
    EXPECT_EQ(started.idInside, id);
    EXPECT_TRUE(target->Threads().CloseThread(thread));
}

TEST_F(Threads, PrioritiesTheCoreAsksForAreGranted) {
    Started started;
    ThreadId id = 0;
    started.threads = &target->Threads();
    started.idGiven = &id;
    const ThreadHandle thread = target->Threads().CreateThread(RunUntilReleased, &started, &id);
    ASSERT_NE(thread, ThreadHandle::Null());
    // Both calls are made while the worker is held in its loop, so they act on a live thread. Only
    // the returned success is checked, not any effect on scheduling.
    EXPECT_TRUE(target->Threads().SetThreadPriority(thread, kThreadPriorityTimeCritical));
    EXPECT_TRUE(target->Threads().SetThreadPriority(thread, kThreadPriorityNormal));
    started.release = true;
    EXPECT_EQ(target->Threads().WaitForThread(thread, kInfinite), kWaitObject0);
    EXPECT_TRUE(target->Threads().CloseThread(thread));
}

TEST_F(Threads, SleepAndWaitsMoveThePerformanceCounter) {
    EXPECT_GT(target->Clock().QueryPerformanceFrequency(), 0);
    const std::int64_t before = NowMs();
    target->Threads().Sleep(30);
    const std::int64_t slept = NowMs();
    // Allows 5 ms less than the 30 asked for, so that rounding in the timer or the clock does not
    // fail the case.
    EXPECT_GE(slept - before, 25);
    MakeQueue();
    // With no handles and nothing posted, only the timeout can end this wait; its result is not
    // needed, just the time it took.
    target->Queue().MsgWaitForMultipleObjectsEx(0, nullptr, 30, kQsAllInput, 0);
    EXPECT_GE(NowMs() - slept, 25);
}

using Processes = Contract;

TEST_F(Processes, TheProbeOfAnAddressThatAnswersEndsWithExitCodeZero) {
    const Ipv4Address loopback{127, 0, 0, 1};
    // Must come before StartPing, so that the target is ready to answer when the probe starts.
    target->Answers(loopback);
    const ProcessHandle probe = target->Processes().StartPing(loopback);
    ASSERT_NE(probe, ProcessHandle::Null());
    ASSERT_EQ(target->Processes().WaitForProcess(probe, 10000), kWaitObject0);
    // Starts at 1 so that the 0 checked below must have been written by the call.
    std::uint32_t code = 1;
    EXPECT_TRUE(target->Processes().GetExitCodeProcess(probe, &code));
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(target->Processes().GetExitCodeProcess(probe, &code));
    EXPECT_EQ(code, 0u) << "asked again";
    // Passes 1 as the exit code, so a target that let it overwrite the real result would show 1 in
    // the next query.
    EXPECT_TRUE(target->Processes().TerminateProcess(probe, 1)) << "true for a probe that had ended";
    EXPECT_TRUE(target->Processes().GetExitCodeProcess(probe, &code));
    EXPECT_EQ(code, 0u) << "terminating an ended probe changes nothing";
    EXPECT_TRUE(target->Processes().CloseProcess(probe));
}

}  // namespace
}  // namespace zel::contract
