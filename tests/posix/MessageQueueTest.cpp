// The posix thread queues, the alertable wait and the descriptor hooks.
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/posix/PosixLoop.h"
#include "platform/posix/PosixMessageQueue.h"
#include "platform/posix/PosixThreadLoop.h"
#include "platform/posix/PosixThreads.h"
#include "platform/posix/PosixTimers.h"
#include "tests/posix/TestSupport.h"

namespace zel::posix {
namespace {

constexpr MessageId kTestMessage = 0xC123;
constexpr std::uint32_t kWaitForever = kInfinite;

class PosixQueueTest : public ::testing::Test {
protected:
    // A thread gets its queue by looking for a message, as on Windows. Tests do this before
    // anything is posted to them, and kPmNoRemove keeps the look from taking a message.
    void CreateOwnQueue() {
        Message ignored;
        queue.PeekMessage(ignored, kPmNoRemove);
    }
    bool PostToSelf(MessageId message, WParam wParam = 0) {
        return queue.PostThreadMessage(CurrentThreadId(), message, wParam, 0);
    }
    // With a timeout of 0 the wait reports the present state and does not sleep: kWaitTimeout
    // means that nothing the mask or flags allow was ready.
    std::uint32_t WaitNow(std::uint32_t wakeMask = kQsAllInput, std::uint32_t flags = 0) {
        return queue.MsgWaitForMultipleObjectsEx(0, nullptr, 0, wakeMask, flags);
    }
    // A negative due time is relative, in units of 100 ns, so -1 expires almost at once, and the
    // period of 0 makes it fire a single time. The caller closes the timer.
    TimerHandle FiredTimer(bool manualReset = false) {
        TimerHandle timer = timers.CreateWaitableTimer(manualReset, nullptr);
        EXPECT_TRUE(timers.SetWaitableTimer(timer, -1, 0));
        WaitUntilExpired(timer);
        return timer;
    }
    // Until the timerfd has expired, without taking the expiry.
    void WaitUntilExpired(TimerHandle timer) {
        // poll only looks at the timerfd; a read would consume the expiry and the wait under test
        // would then find the timer unsignalled.
        pollfd ready{timers.Resolve(timer)->Fd(), POLLIN, 0};
        ASSERT_EQ(poll(&ready, 1, 5000), 1);
    }

    // Must stay declared before the queue, which is constructed with a reference to it.
    PosixTimers timers;
    PosixMessageQueue queue{timers};
};

// The queue is a ring that grows: taking from its middle, then posting past
// its end and its size, keeps the order.
TEST_F(PosixQueueTest, OrderHoldsWhileTheQueueWrapsAndGrows) {
    CreateOwnQueue();
    WParam posted = 0, taken = 0;
    Message msg;
    // Three quarters of each burst are taken, so the start of the ring moves on while a rest stays
    // queued. The 40 leave 10, the 100 make 110 and leave 35, the 300 make 335 and leave 110, the
    // last 7 make 117 and leave 112 for the final loop.
    for (const int burst : {40, 100, 300, 7}) {
        for (int i = 0; i < burst; ++i) ASSERT_TRUE(PostToSelf(kTestMessage, posted++));
        for (int i = 0; i < burst * 3 / 4; ++i) {
            ASSERT_TRUE(queue.PeekMessage(msg, kPmRemove));
            ASSERT_EQ(msg.wParam, taken++);
        }
    }
    while (queue.PeekMessage(msg, kPmRemove)) ASSERT_EQ(msg.wParam, taken++);
    // The loops compare only messages that arrive; this also catches any lost at the end.
    EXPECT_EQ(taken, posted);
}

// Posts signal the queue after leaving its lock: a post that races the
// owner's last look before it sleeps must still wake it, and a late signal
// must not leave the wait spinning.
TEST_F(PosixQueueTest, PostsFromOtherThreadsNeverLoseAWakeUp) {
    CreateOwnQueue();
    // The value in wParam tells the sender: 0 to 2999 come from the first thread, 3000 to 5999
    // from the second.
    constexpr WParam kPerThread = 3000;
    const ThreadId self = CurrentThreadId();
    auto produce = [&](WParam base) {
        for (WParam i = 0; i < kPerThread; ++i) {
            while (!queue.PostThreadMessage(self, kTestMessage, base + i, 0)) std::this_thread::yield();
            // The short pause every 64 posts lets the owner empty the queue and go back to sleep,
            // so the race between a post and falling asleep comes up many times in one run.
            if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    };
    std::thread first(produce, 0), second(produce, kPerThread);
    // The next value expected from each thread. The two streams may interleave freely, but each
    // must arrive without gaps or swaps.
    WParam nextOf[2] = {0, kPerThread};
    WParam received = 0;
    Message msg;
    while (received < 2 * kPerThread) {
        // The limit of 5 seconds turns a lost wake-up into a failure instead of a hang.
        const std::uint32_t woke = queue.MsgWaitForMultipleObjectsEx(0, nullptr, 5000, kQsAllPostMessage, 0);
        ASSERT_EQ(woke, kWaitObject0) << "a post did not wake the wait, after " << received;
        // One wake-up can stand for several posts, so the queue is emptied before the next wait.
        while (queue.PeekMessage(msg, kPmRemove)) {
            const int from = msg.wParam >= kPerThread ? 1 : 0;
            ASSERT_EQ(msg.wParam, nextOf[from]) << "each thread's posts keep their order";
            ++nextOf[from];
            ++received;
        }
    }
    first.join();
    second.join();
    EXPECT_EQ(WaitNow(kQsAllPostMessage), kWaitTimeout) << "nothing left, and no stale signal counts as a message";
}

// A post of the owner's own needs no signal, and must leave none owed: a
// later post from another thread wakes the owner's wait.
TEST_F(PosixQueueTest, OwnPostsLeaveOtherThreadsPostsWaking) {
    CreateOwnQueue();
    const ThreadId self = CurrentThreadId();
    Message msg;
    // Repeated because a signal wrongly held as owed by the own post would show only in the later
    // wait, and might do so only in some turns.
    for (int turn = 0; turn < 20; ++turn) {
        ASSERT_TRUE(PostToSelf(kTestMessage, 1));
        ASSERT_EQ(WaitNow(kQsAllPostMessage), kWaitObject0);
        ASSERT_TRUE(queue.PeekMessage(msg, kPmRemove));
        std::thread other([&] {
            // Gives the owner time to be asleep in its wait, so that the post has to wake it and
            // is not simply found by the first look.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            queue.PostThreadMessage(self, kTestMessage, 2, 0);
        });
        const std::uint32_t woke = queue.MsgWaitForMultipleObjectsEx(0, nullptr, 5000, kQsAllPostMessage, 0);
        other.join();
        ASSERT_EQ(woke, kWaitObject0) << "turn " << turn;
        ASSERT_TRUE(queue.PeekMessage(msg, kPmRemove));
        EXPECT_EQ(msg.wParam, 2u);
    }
    EXPECT_EQ(WaitNow(kQsAllPostMessage), kWaitTimeout);
}

// The limit is exact: kQueueLimit posts fit, the next is refused, and taking one message makes
// room again.
TEST_F(PosixQueueTest, AFullQueueRefusesFurtherPosts) {
    CreateOwnQueue();
    for (std::size_t i = 0; i < kQueueLimit; ++i) ASSERT_TRUE(PostToSelf(kTestMessage));
    EXPECT_FALSE(PostToSelf(kTestMessage));
    Message msg;
    ASSERT_TRUE(queue.PeekMessage(msg, kPmRemove));
    EXPECT_TRUE(PostToSelf(kTestMessage));
    while (queue.PeekMessage(msg, kPmRemove)) {
    }
}

struct WakeCase {
    const char* name;
    std::uint32_t wakeMask;
    bool peekedBefore;  // the message was seen by PeekMessage(PM_NOREMOVE)
    bool wakes;
};

// Combines the queue fixture with the table of masks, so each row starts from a new fixture
// object.
class PosixWakeMaskTest : public PosixQueueTest, public ::testing::WithParamInterface<WakeCase> {};

TEST_P(PosixWakeMaskTest, AMessageWakesTheWaitAsTheMaskSays) {
    const WakeCase& c = GetParam();
    CreateOwnQueue();
    ASSERT_TRUE(PostToSelf(kTestMessage));
    Message msg;
    if (c.peekedBefore) {
        // Leaves the message queued but marks it as seen, which is the difference the rows test.
        ASSERT_TRUE(queue.PeekMessage(msg, kPmNoRemove));
    }
    EXPECT_EQ(WaitNow(c.wakeMask), c.wakes ? kWaitObject0 : kWaitTimeout);
    while (queue.PeekMessage(msg, kPmRemove)) {
    }
}

// kQsAllInput wakes for any queued message, seen or not. kQsPostMessage wakes only for one that
// came since the last look, so a caller that peeks without removing and then waits with it would
// sleep on a message it already has. A mask of 0 ignores messages.
INSTANTIATE_TEST_SUITE_P(Masks, PosixWakeMaskTest,
                         ::testing::Values(WakeCase{"AllInputNew", kQsAllInput, false, true},
                                           WakeCase{"AllInputAlreadySeen", kQsAllInput, true, true},
                                           WakeCase{"PostMessageNew", kQsPostMessage, false, true},
                                           WakeCase{"PostMessageAlreadySeen", kQsPostMessage, true, false},
                                           WakeCase{"NoMessageBits", 0, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// With one handle, kWaitObject0 stands for the timer; a message would be reported as kWaitObject0
// + 1. The second wait gets the same answer as the first because a wait does not reset a
// manual-reset timer.
TEST_F(PosixQueueTest, AManualResetTimerStaysSignalledUntilSetAgain) {
    CreateOwnQueue();
    TimerHandle timer = FiredTimer(true);
    EXPECT_EQ(queue.MsgWaitForMultipleObjectsEx(1, &timer, 0, kQsAllInput, 0), kWaitObject0);
    EXPECT_EQ(queue.MsgWaitForMultipleObjectsEx(1, &timer, 0, kQsAllInput, 0), kWaitObject0);
    // 600000000 units of 100 ns are 60 seconds. Setting the timer again clears the old signal, and
    // the new expiry is far beyond the test.
    ASSERT_TRUE(timers.SetWaitableTimer(timer, -600000000LL, 0));
    EXPECT_EQ(queue.MsgWaitForMultipleObjectsEx(1, &timer, 0, kQsAllInput, 0), kWaitTimeout);
    timers.CloseTimer(timer);
}

// A closed handle, the invalid handle and a missing array must all be told apart from a timer that
// has not fired yet, which would give kWaitTimeout.
TEST_F(PosixQueueTest, AWaitOnAnythingButAnOpenTimerFails) {
    CreateOwnQueue();
    TimerHandle timer = timers.CreateWaitableTimer(false, nullptr);
    ASSERT_TRUE(timers.CloseTimer(timer));
    EXPECT_EQ(queue.MsgWaitForMultipleObjectsEx(1, &timer, 0, kQsAllInput, 0), kWaitFailed);
    TimerHandle invalid = TimerHandle::Invalid();
    EXPECT_EQ(queue.MsgWaitForMultipleObjectsEx(1, &invalid, 0, kQsAllInput, 0), kWaitFailed);
    EXPECT_EQ(queue.MsgWaitForMultipleObjectsEx(1, nullptr, 0, kQsAllInput, 0), kWaitFailed);
}

TEST_F(PosixQueueTest, CompletionRoutinesRunOnlyInAnAlertableWait) {
    CreateOwnQueue();
    PosixThreads threads;
    int ran = 0;
    ASSERT_TRUE(QueueApc(CurrentThreadId(), [&] { ++ran; }));
    Message msg;
    // The peek, the plain wait and the sleep must all leave the routine pending; it runs when the
    // thread agrees to it with kMwmoAlertable.
    EXPECT_FALSE(queue.PeekMessage(msg, kPmRemove));
    EXPECT_EQ(WaitNow(kQsAllInput, 0), kWaitTimeout);
    threads.Sleep(1);
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(WaitNow(kQsAllInput, kMwmoAlertable), kWaitIoCompletion);
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(WaitNow(kQsAllInput, kMwmoAlertable), kWaitTimeout) << "each routine runs once";
}

TEST_F(PosixQueueTest, ARoutineQueuedFromAnotherThreadEndsABlockedAlertableWait) {
    CreateOwnQueue();
    const ThreadId self = CurrentThreadId();
    std::atomic<bool> ran{false};
    std::thread other([&] { ASSERT_TRUE(QueueApc(self, [&] { ran = true; })); });
    // Works whichever comes first, the routine or the wait. The routine runs on this thread inside
    // the wait, so ran is already set when the wait returns.
    EXPECT_EQ(queue.MsgWaitForMultipleObjectsEx(0, nullptr, kWaitForever, kQsAllInput, kMwmoAlertable),
              kWaitIoCompletion);
    other.join();
    EXPECT_TRUE(ran);
}

class PosixWatchTest : public PosixQueueTest {
protected:
    void SetUp() override {
        CreateOwnQueue();
        ASSERT_EQ(pipe(ends_), 0);
    }
    void TearDown() override {
        // Ends the watch before the descriptor closes, since its number can be reused by the next
        // test. Also runs after a test whose callback has already ended the watch.
        UnwatchFd(ends_[0]);
        close(ends_[0]);
        close(ends_[1]);
    }
    void WriteByte() { ASSERT_EQ(write(ends_[1], "x", 1), 1); }
    void ReadByte() {
        char c;
        ASSERT_EQ(read(ends_[0], &c, 1), 1);
    }
    int ends_[2] = {-1, -1};
};

TEST_F(PosixWatchTest, ADeviceDescriptorIsServedOnlyByAlertableWaits) {
    int served = 0;
    // The last argument, true, keeps the callback for alertable waits. One that ran during a peek
    // would raise served too early.
    ASSERT_TRUE(WatchFd(
        ends_[0], EPOLLIN,
        [&](std::uint32_t revents) {
            EXPECT_TRUE(revents & EPOLLIN);
            ReadByte();
            ++served;
        },
        true));
    WriteByte();
    Message msg;
    EXPECT_FALSE(queue.PeekMessage(msg, kPmRemove));
    EXPECT_EQ(WaitNow(kQsAllInput, 0), kWaitTimeout);
    EXPECT_EQ(served, 0);
    // Serving the descriptor ends the wait with the same result as a completion routine.
    EXPECT_EQ(queue.MsgWaitForMultipleObjectsEx(0, nullptr, kWaitForever, kQsAllInput, kMwmoAlertable),
              kWaitIoCompletion);
    EXPECT_EQ(served, 1);
}

TEST_F(PosixWatchTest, ASocketDescriptorIsServedByEveryWaitAndItsPostIsReturned) {
    int served = 0;
    // With false as the last argument, any wait or peek may run the callback. What ends the wait
    // is the message it posts, so the result is that of a message and not kWaitIoCompletion.
    ASSERT_TRUE(WatchFd(
        ends_[0], EPOLLIN,
        [&](std::uint32_t) {
            // Takes the byte, or the pipe would stay readable and the callback would run again.
            ReadByte();
            ++served;
            PostToSelf(kTestMessage, static_cast<WParam>(served));
        },
        false));
    WriteByte();
    Message msg;
    ASSERT_EQ(queue.GetMessage(msg), 1);
    EXPECT_EQ(msg.wParam, 1u);
    WriteByte();
    EXPECT_EQ(queue.MsgWaitForMultipleObjectsEx(0, nullptr, kWaitForever, kQsAllInput, 0), kWaitObject0);
    ASSERT_TRUE(queue.PeekMessage(msg, kPmRemove));
    EXPECT_EQ(msg.wParam, 2u);
    WriteByte();
    ASSERT_TRUE(queue.PeekMessage(msg, kPmRemove)) << "a peek also looks at the watched sockets";
    EXPECT_EQ(msg.wParam, 3u);
}

// The byte is never read, so the pipe stays readable and served remains 1 only if the watch is
// really gone. The callback is removed while it is still running.
TEST_F(PosixWatchTest, ACallbackMayEndItsOwnWatch) {
    int served = 0;
    ASSERT_TRUE(WatchFd(
        ends_[0], EPOLLIN,
        [&](std::uint32_t) {
            ++served;
            UnwatchFd(ends_[0]);
            PostToSelf(kTestMessage);
        },
        false));
    WriteByte();
    Message msg;
    ASSERT_EQ(queue.GetMessage(msg), 1);
    EXPECT_EQ(WaitNow(kQsAllInput, kMwmoAlertable), kWaitTimeout);
    EXPECT_EQ(served, 1);
}

TEST_F(PosixWatchTest, ModifyingTheEventsStopsAndResumesTheCallbacks) {
    int served = 0;
    ASSERT_TRUE(WatchFd(
        ends_[0], EPOLLIN, [&](std::uint32_t) { ++served; }, true));
    WriteByte();
    // An empty mask keeps the watch registered but silent. The byte written before stays in the
    // pipe, so restoring EPOLLIN reports it without another write.
    ASSERT_TRUE(ModifyFd(ends_[0], 0));
    EXPECT_EQ(WaitNow(kQsAllInput, kMwmoAlertable), kWaitTimeout);
    ASSERT_TRUE(ModifyFd(ends_[0], EPOLLIN));
    EXPECT_EQ(WaitNow(kQsAllInput, kMwmoAlertable), kWaitIoCompletion);
    EXPECT_EQ(served, 1);
    EXPECT_FALSE(ModifyFd(ends_[1], EPOLLOUT)) << "not watched";
}

// A thread's loop, its watches and its timers' registrations go with it.
std::uint32_t BusyThread(void* parameter) {
    auto* queue = static_cast<PosixMessageQueue*>(parameter);
    Message msg;
    queue->PeekMessage(msg, kPmNoRemove);
    int ends[2];
    if (pipe(ends) != 0) return 1;
    WatchFd(
        ends[0], EPOLLIN, [](std::uint32_t) {}, false);
    // This watch is left in place when its descriptor closes below, so the end of the thread has
    // to clear it away.
    WatchFd(
        ends[1], EPOLLOUT, [](std::uint32_t) {}, true);
    // Stays pending: the wait that follows is not alertable, so the thread ends with a routine
    // still queued.
    QueueApc(CurrentThreadId(), [] {});
    queue->MsgWaitForMultipleObjectsEx(0, nullptr, 0, kQsAllInput, 0);
    UnwatchFd(ends[0]);
    close(ends[0]);
    close(ends[1]);
    return 0;
}

TEST(PosixThreadLoop, NothingIsLeftWhenAThreadEnds) {
    PosixTimers timers;
    PosixMessageQueue queue(timers);
    PosixThreads threads;
    // Both counts are taken after the facilities exist, so what those hold for themselves does not
    // count as a leak.
    const std::size_t loops = ThreadLoop::LiveLoops();
    const std::size_t descriptors = test::OpenDescriptors();
    // Several rounds with the same facilities: something left behind by each thread adds up and
    // shows in the counts below.
    for (int round = 0; round < 3; ++round) {
        ThreadId id = 0;
        ThreadHandle thread = threads.CreateThread(&BusyThread, &queue, &id);
        ASSERT_NE(thread, ThreadHandle::Null());
        ASSERT_EQ(threads.WaitForThread(thread, kInfinite), kWaitObject0);
        EXPECT_TRUE(threads.CloseThread(thread));
        // The id of an ended thread must no longer lead to a queue, although the queue object
        // itself lives on.
        EXPECT_FALSE(queue.PostThreadMessage(id, kTestMessage, 0, 0));
    }
    EXPECT_EQ(ThreadLoop::LiveLoops(), loops);
    EXPECT_EQ(test::OpenDescriptors(), descriptors);
}

}  // namespace
}  // namespace zel::posix
