/*
 * Checks simulated threads that run real functions on threads of their own, under ids handed out
 * by the kernel. The handle from CreateThread is used to wait, to read the exit code, to set the
 * priority and to close. The two thread functions talk to the test through a Probe, and time-outs
 * and sleeps run on the kernel's virtual clock. Tests that start a thread wait for its end before
 * they finish, since it uses the fixture's members.
 */
#include "platform/sim/SimThreads.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/sim/SimPlatform.h"

namespace zel::sim {
namespace {

// Handed to a thread function as its void pointer. The fields shared while the thread runs are
// atomic.
struct Probe {
    SimKernel* kernel = nullptr;
    std::atomic<ThreadId> seen{0};
    std::atomic<bool> release{false};
};

std::uint32_t ReportId(void* parameter) {
    auto* probe = static_cast<Probe*>(parameter);
    probe->seen.store(probe->kernel->CurrentThreadId());
    return 42;
}

std::uint32_t WaitForRelease(void* parameter) {
    auto* probe = static_cast<Probe*>(parameter);
    // Blocks until release is true. Setting the flag isn't enough by itself: the test also calls
    // Notify so that the condition is checked again.
    probe->kernel->WaitUntil([probe] { return probe->release.load(); }, kInfinite);
    return 7;
}

class SimThreadsTest : public ::testing::Test {
protected:
    SimPlatform sim;
    // Points into sim, so it is declared after it. It is also destroyed first, so no thread may
    // still be using it when a test ends.
    Probe probe{&sim.kernel};
};

TEST_F(SimThreadsTest, NewThreadRunsUnderTheIdItWasGivenAndEndsWithItsResult) {
    ThreadId id = 0;
    const ThreadHandle handle = sim.threads.CreateThread(&ReportId, &probe, &id);
    ASSERT_FALSE(handle == ThreadHandle::Null());
    ASSERT_NE(id, 0u);
    EXPECT_EQ(sim.threads.WaitForThread(handle, kInfinite), kWaitObject0);
    EXPECT_EQ(probe.seen.load(), id);
    EXPECT_EQ(sim.threads.ExitCode(handle), 42u);
    EXPECT_TRUE(sim.threads.HasEnded(handle));
    EXPECT_TRUE(sim.threads.CloseThread(handle));
    EXPECT_EQ(sim.threads.OpenHandles(), 0u);
}

TEST_F(SimThreadsTest, ClosingTwiceFailsAndIsCountedAndAClosedHandleCannotBeWaitedOn) {
    ThreadId id = 0;
    const ThreadHandle handle = sim.threads.CreateThread(&ReportId, &probe, &id);
    ASSERT_EQ(sim.threads.WaitForThread(handle, kInfinite), kWaitObject0);
    EXPECT_TRUE(sim.threads.CloseThread(handle));
    EXPECT_FALSE(sim.threads.CloseThread(handle));
    EXPECT_EQ(sim.threads.CloseFailures(), 1u);
    EXPECT_EQ(sim.threads.WaitForThread(handle, kInfinite), kWaitFailed);
    // The failed second close is logged too. The trailing space ends the match right after the
    // call name.
    EXPECT_EQ(sim.kernel.CountCalls("Threads.CloseThread "), 2u);
    // Asking for CloseFailures or CountCalls adds no entry, so the failed wait is still the last
    // one.
    const std::string last = sim.kernel.Calls().back();
    EXPECT_TRUE(last.starts_with("Threads.WaitForThread ") && last.ends_with(" failed")) << last;
}

TEST_F(SimThreadsTest, FailedCreateReturnsNullAndLeavesTheIdAlone) {
    sim.threads.FailCreateThread(true);
    // A recognisable start value, so that a write by the failing CreateThread would show.
    ThreadId id = 1234;
    EXPECT_EQ(sim.threads.CreateThread(&ReportId, &probe, &id), ThreadHandle::Null());
    EXPECT_EQ(id, 1234u);
    EXPECT_FALSE(sim.threads.SetThreadPriority(ThreadHandle::Null(), kThreadPriorityTimeCritical));
    EXPECT_EQ(sim.threads.WaitForThread(ThreadHandle::Null(), kInfinite), kWaitFailed);
    EXPECT_EQ(sim.threads.ThreadsStarted(), 0u);
}

TEST_F(SimThreadsTest, FiniteWaitOnARunningThreadTimesOutInVirtualTime) {
    ThreadId id = 0;
    const ThreadHandle handle = sim.threads.CreateThread(&WaitForRelease, &probe, &id);
    // The thread is in an infinite wait and sets no deadline, so the clock moves to the end of
    // this wait, 500 ms.
    EXPECT_EQ(sim.threads.WaitForThread(handle, 500), kWaitTimeout);
    EXPECT_EQ(sim.kernel.Now(), 500 * kTicksPerMs);
    // The flag has to be set before Notify, or the woken thread could still see false and wait on.
    probe.release.store(true);
    sim.kernel.Notify();
    EXPECT_EQ(sim.threads.WaitForThread(handle, kInfinite), kWaitObject0);
    EXPECT_EQ(sim.threads.ExitCode(handle), 7u);
    EXPECT_TRUE(sim.threads.CloseThread(handle));
}

TEST_F(SimThreadsTest, PriorityAndPriorityClassAreKept) {
    ThreadId id = 0;
    const ThreadHandle handle = sim.threads.CreateThread(&ReportId, &probe, &id);
    // ReportId may have returned by now; the priority can still be set while the handle is open.
    EXPECT_TRUE(sim.threads.SetThreadPriority(handle, kThreadPriorityTimeCritical));
    EXPECT_EQ(sim.threads.Priority(handle), kThreadPriorityTimeCritical);
    EXPECT_TRUE(sim.threads.SetPriorityClass(kRealtimePriorityClass));
    EXPECT_EQ(sim.threads.PriorityClass(), kRealtimePriorityClass);
    sim.threads.WaitForThread(handle, kInfinite);
    sim.threads.CloseThread(handle);
}

TEST_F(SimThreadsTest, SleepMovesVirtualTimeOnlyAndIsRecorded) {
    // With auto-advance off, this shows that Sleep moves the clock itself and doesn't wait for
    // another thread to do so.
    sim.kernel.SetAutoAdvance(false);
    sim.threads.Sleep(30000);
    EXPECT_EQ(sim.kernel.Now(), 30000 * kTicksPerMs);
    EXPECT_EQ(sim.kernel.CountCalls("Threads.Sleep 30000"), 1u);
}

TEST_F(SimThreadsTest, GetCurrentThreadIdIsTheKernelsId) {
    EXPECT_EQ(sim.threads.GetCurrentThreadId(), sim.kernel.CurrentThreadId());
}

}  // namespace
}  // namespace zel::sim
