// Posix threads: handles, waits and the safe priority mapping.
#include <atomic>
#include <climits>
#include <future>

#include <gtest/gtest.h>

#include "platform/posix/PosixThreads.h"

namespace zel::posix {
namespace {

// Lives on the test's stack and is shared with the thread it starts, so a test has to release the
// thread and wait for it before it returns.
struct Started {
    PosixThreads* threads = nullptr;
    ThreadId id = 0;  // written by CreateThread
    std::atomic<ThreadId> seenInside{0};
    std::promise<void> release;
    // Built from release, which therefore has to be declared above it: members are initialised in
    // order of declaration.
    std::shared_future<void> released{release.get_future().share()};
};

// Stores its own id and then blocks until the test sets release, which keeps the thread alive for
// as long as a test needs it running.
std::uint32_t RecordAndWait(void* parameter) {
    auto* started = static_cast<Started*>(parameter);
    started->seenInside = started->threads->GetCurrentThreadId();
    started->released.wait();
    return 0;
}

class PosixThreadsTest : public ::testing::Test {
protected:
    PosixThreads threads;
};

TEST_F(PosixThreadsTest, AWaitTimesOutWhileTheThreadRunsAndEndsOnceItEnded) {
    Started started;
    started.threads = &threads;
    ThreadHandle handle = threads.CreateThread(&RecordAndWait, &started, &started.id);
    // A timeout of 0 polls and 1 waits a millisecond. Neither can race with the thread's end,
    // because the thread is blocked until release is set.
    EXPECT_EQ(threads.WaitForThread(handle, 0), kWaitTimeout);
    EXPECT_EQ(threads.WaitForThread(handle, 1), kWaitTimeout);
    started.release.set_value();
    EXPECT_EQ(threads.WaitForThread(handle, kInfinite), kWaitObject0);
    EXPECT_EQ(threads.WaitForThread(handle, 0), kWaitObject0) << "an ended thread stays signalled";
    EXPECT_TRUE(threads.CloseThread(handle));
    EXPECT_FALSE(threads.CloseThread(handle)) << "each handle is closed once";
    // A closed handle gives a failure, not the signalled result it gave just before.
    EXPECT_EQ(threads.WaitForThread(handle, 0), kWaitFailed);
    EXPECT_EQ(threads.OpenHandles(), 0u);
}

// With its handle closed the thread cannot be waited for, so finished tells the test when the
// object is free to go.
struct Detached {
    std::promise<void> release;
    std::atomic<bool> finished{false};
};

std::uint32_t WaitThenFinish(void* parameter) {
    auto* detached = static_cast<Detached*>(parameter);
    detached->release.get_future().wait();
    detached->finished.store(true);  // its last touch of the object
    return 0;
}

TEST_F(PosixThreadsTest, AHandleClosedWhileTheThreadRunsLetsItFinish) {
    Detached detached;
    ThreadHandle handle = threads.CreateThread(&WaitThenFinish, &detached, nullptr);
    ASSERT_TRUE(threads.CloseThread(handle));
    EXPECT_EQ(threads.OpenHandles(), 0u);
    // The loop after this keeps detached on the stack until the thread has set finished; returning
    // sooner would leave the thread with a dangling pointer.
    detached.release.set_value();
    while (!detached.finished.load()) threads.Sleep(1);
}

TEST_F(PosixThreadsTest, AFailedStartLeavesTheIdAlone) {
    ThreadId id = 1234;
    // A null thread function makes the start fail, and the 1234 put in beforehand shows that a
    // failure does not write the id.
    EXPECT_EQ(threads.CreateThread(nullptr, nullptr, &id), ThreadHandle::Null());
    EXPECT_EQ(id, 1234u);
}

TEST_F(PosixThreadsTest, PrioritiesAreTakenWhereverTheyCanBeGrantedAndUnknownOnesRefused) {
    Started started;
    started.threads = &threads;
    ThreadHandle handle = threads.CreateThread(&RecordAndWait, &started, &started.id);
    // Expected to be true without a look at the rights of the test process, so the result does not
    // tell which level the thread got.
    EXPECT_TRUE(threads.SetThreadPriority(handle, kThreadPriorityTimeCritical));
    EXPECT_TRUE(threads.SetThreadPriority(handle, kThreadPriorityNormal));
    EXPECT_FALSE(threads.SetThreadPriority(handle, 7));
    EXPECT_FALSE(threads.SetThreadPriority(ThreadHandle(0x7777), kThreadPriorityNormal));
    EXPECT_FALSE(threads.SetPriorityClass(0x1234));
    started.release.set_value();
    threads.WaitForThread(handle, kInfinite);
    threads.CloseThread(handle);
}

// The limits and the privilege are plain arguments, so the mapping is tested without changing
// those of the test process.
struct SchedulingCase {
    const char* name;
    std::uint32_t priorityClass;
    int priority;
    // On the RLIMIT_NICE scale the lowest niceness allowed is 20 minus the limit, so the 40 in the
    // last case would allow -20.
    unsigned long niceLimit;
    unsigned long rtLimit;
    bool privileged;
    // Its rtPriority counts only when realTime is set; the cases without real time hold 0 there
    // and the test skips the comparison.
    SchedulingChoice expected;
};

class PosixSchedulingTest : public ::testing::TestWithParam<SchedulingCase> {};

TEST_P(PosixSchedulingTest, ThePriorityMapsToWhatTheLimitsAllow) {
    const SchedulingCase& c = GetParam();
    const SchedulingChoice got = ChooseScheduling(c.priorityClass, c.priority, c.niceLimit, c.rtLimit, c.privileged);
    EXPECT_EQ(got.nice, c.expected.nice);
    EXPECT_EQ(got.realTime, c.expected.realTime);
    if (c.expected.realTime) {
        EXPECT_EQ(got.rtPriority, c.expected.rtPriority);
    }
}

// The real-time numbers fit a ceiling, the smaller of rtLimit and 20, less the distance to time
// critical on the Windows scale, with 1 as the floor. Normal is 31 - 24 = 7 below, so a limit of
// 20 gives 13 and one of 10 gives 3. Priority 2 is level 26, five below, which gives 15. Priority
// -15 is level 16, fifteen below: 10 - 15 = -5, raised to 1.
INSTANTIATE_TEST_SUITE_P(
    Limits, PosixSchedulingTest,
    ::testing::Values(
        // No permission to raise: the thread stays at normal niceness, never lower.
        SchedulingCase{"UnprivilegedTimeCritical",
                       kRealtimePriorityClass,
                       kThreadPriorityTimeCritical,
                       0,
                       0,
                       false,
                       {0, false, 0}},
        // RLIMIT_NICE 25 allows down to -5.
        SchedulingCase{
            "NiceLimitBounds", kRealtimePriorityClass, kThreadPriorityTimeCritical, 25, 0, false, {-5, false, 0}},
        SchedulingCase{
            "PrivilegedTimeCritical", kRealtimePriorityClass, kThreadPriorityTimeCritical, 0, 0, true, {-15, false, 0}},
        SchedulingCase{"PrivilegedNormalInRealtimeClass",
                       kRealtimePriorityClass,
                       kThreadPriorityNormal,
                       0,
                       0,
                       true,
                       {-10, false, 0}},
        // Real time only where the unit grants a real-time limit, and capped.
        SchedulingCase{
            "GrantedRealTime", kRealtimePriorityClass, kThreadPriorityTimeCritical, 0, 10, false, {0, true, 10}},
        SchedulingCase{"UnlimitedRealTimeIsCapped",
                       kRealtimePriorityClass,
                       kThreadPriorityTimeCritical,
                       0,
                       ULONG_MAX,
                       true,
                       {-15, true, 20}},
        // In the real-time class the other threads are real time too, below
        // time critical as Windows has them (normal 24, time critical 31).
        SchedulingCase{"GrantedNormalInRealtimeClass",
                       kRealtimePriorityClass,
                       kThreadPriorityNormal,
                       0,
                       20,
                       true,
                       {-10, true, 13}},
        SchedulingCase{"GrantedHighestInRealtimeClass", kRealtimePriorityClass, 2, 0, 20, false, {0, true, 15}},
        SchedulingCase{
            "GrantedIdleInRealtimeClassStaysAboveZero", kRealtimePriorityClass, -15, 0, 10, false, {0, true, 1}},
        SchedulingCase{"SmallLimitKeepsTheOrderWherePossible",
                       kRealtimePriorityClass,
                       kThreadPriorityNormal,
                       0,
                       10,
                       true,
                       {-10, true, 3}},
        SchedulingCase{"GrantedButNormalClassNormalThread", 0x20, kThreadPriorityNormal, 0, 20, true, {0, false, 0}},
        SchedulingCase{"NormalClassNormalThread", 0x20, kThreadPriorityNormal, 40, 0, false, {0, false, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zel::posix
