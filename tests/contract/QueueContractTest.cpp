// Message queues: order, posting before the queue exists, WM_QUIT, peeking
// with and without removal, and the wait's wake on a post.
#include <atomic>
#include <thread>

#include "tests/contract/Contract.h"

namespace zel::contract {
namespace {

// Checks a target's message queue by posting to a thread id and reading back on the thread that
// owns that id. Two cases post from the test thread to itself after MakeQueue; the other two that
// post use a second thread started through CreateThread. Each worker gets a pointer to a structure
// on the test's stack, so the test waits for the thread before it returns. Atomic flags order the
// steps where the two threads must not overtake each other.
constexpr MessageId kTestMessage = 0xC321;

using Queues = Contract;

// A thread that makes its queue only when told, then takes one message.
struct LateQueue {
    // Set before CreateThread, because the worker reads it without any lock.
    IMessageQueue* queue = nullptr;
    // Holds the worker back until the test has tried to post to a thread without a queue.
    std::atomic<bool> makeQueue{false};
    std::atomic<bool> queueMade{false};
    // Not atomic: the worker writes it before it ends and the test reads it only after
    // WaitForThread, so the wait orders the two.
    Message received;
};

// Spins without touching the queue until makeQueue is set, since a peek any earlier would make the
// queue that the test expects to be absent.
std::uint32_t LateQueueThread(void* parameter) {
    auto* state = static_cast<LateQueue*>(parameter);
    while (!state->makeQueue.load()) std::this_thread::yield();
    Message msg;
    // Called for its side effect, so the result is ignored: a thread's first peek makes its queue.
    // Without removal, a message that is already there stays for GetMessage.
    state->queue->PeekMessage(msg, kPmNoRemove);
    // Set only after the peek has returned; set earlier, the test could post before the queue
    // exists and the post would fail.
    state->queueMade = true;
    // GetMessage blocks until the test's post arrives. It gives 0 for WM_QUIT and a negative value
    // for an error, and in both cases received keeps its defaults.
    if (state->queue->GetMessage(msg) > 0) state->received = msg;
    return 0;
}

TEST_F(Queues, PostingNeedsTheQueueThatTheThreadsFirstPeekMakes) {
    LateQueue state;
    state.queue = &target->Queue();
    ThreadId id = 0;
    const ThreadHandle thread = target->Threads().CreateThread(LateQueueThread, &state, &id);
    ASSERT_NE(thread, ThreadHandle::Null());
    // No race here: the worker cannot leave its loop before makeQueue is set below.
    EXPECT_FALSE(target->Queue().PostThreadMessage(id, kTestMessage, 1, 0)) << "the thread has no queue yet";
    EXPECT_FALSE(target->Queue().PostThreadMessage(0, kTestMessage, 1, 0)) << "thread id 0";
    state.makeQueue = true;
    while (!state.queueMade.load()) std::this_thread::yield();
    // The values 2 and 3 differ from the refused posts' 1 and 0, so received shows which post came
    // through.
    EXPECT_TRUE(target->Queue().PostThreadMessage(id, kTestMessage, 2, 3));
    EXPECT_EQ(target->Threads().WaitForThread(thread, kInfinite), kWaitObject0);
    EXPECT_TRUE(target->Threads().CloseThread(thread));
    EXPECT_FALSE(target->Queue().PostThreadMessage(id, kTestMessage, 4, 0)) << "the thread has ended";
    EXPECT_EQ(state.received.message, kTestMessage);
    EXPECT_EQ(state.received.wParam, 2u);
    EXPECT_EQ(state.received.lParam, 3);
    EXPECT_EQ(state.received.window, WindowHandle::Null()) << "a thread message has no window";
}

TEST_F(Queues, KeepsOrderAndQuitEndsGetMessageWithItsWParam) {
    MakeQueue();
    const ThreadId self = target->Threads().GetCurrentThreadId();
    // Each wParam is the post's index, so a lost, doubled or swapped message shows as a mismatch
    // at that index when read back.
    for (WParam i = 0; i < 200; ++i) ASSERT_TRUE(target->Queue().PostThreadMessage(self, kTestMessage, i, 0));
    // Posted last, so the 200 messages before it must all be read before GetMessage reports the
    // quit.
    ASSERT_TRUE(target->Queue().PostThreadMessage(self, kWmQuit, 7, 0));
    Message msg;
    for (WParam i = 0; i < 200; ++i) {
        ASSERT_GT(target->Queue().GetMessage(msg), 0);
        ASSERT_EQ(msg.wParam, i);
    }
    // The return value 0 ends a message loop, yet msg is still filled in, which the next two
    // checks rely on.
    EXPECT_EQ(target->Queue().GetMessage(msg), 0) << "WM_QUIT";
    EXPECT_EQ(msg.message, kWmQuit);
    EXPECT_EQ(msg.wParam, 7u);
}

TEST_F(Queues, PeekWithoutRemovalLeavesTheMessageAndWithRemovalTakesIt) {
    MakeQueue();
    const ThreadId self = target->Threads().GetCurrentThreadId();
    Message msg;
    // PeekMessage does not wait: with nothing queued it returns false at once, where GetMessage
    // would block.
    EXPECT_FALSE(target->Queue().PeekMessage(msg, kPmRemove)) << "an empty queue";
    ASSERT_TRUE(target->Queue().PostThreadMessage(self, kTestMessage, 5, 6));
    // Two different messages are needed: with one alone, a peek that wrongly moved on to the next
    // could not be told from one that stayed.
    ASSERT_TRUE(target->Queue().PostThreadMessage(self, kTestMessage, 8, 9));
    ASSERT_TRUE(target->Queue().PeekMessage(msg, kPmNoRemove));
    EXPECT_EQ(msg.wParam, 5u);
    ASSERT_TRUE(target->Queue().PeekMessage(msg, kPmNoRemove));
    EXPECT_EQ(msg.wParam, 5u) << "still the first";
    ASSERT_TRUE(target->Queue().PeekMessage(msg, kPmRemove));
    EXPECT_EQ(msg.wParam, 5u);
    EXPECT_EQ(msg.lParam, 6);
    ASSERT_TRUE(target->Queue().PeekMessage(msg, kPmRemove));
    EXPECT_EQ(msg.wParam, 8u);
    EXPECT_FALSE(target->Queue().PeekMessage(msg, kPmRemove));
}

TEST_F(Queues, RegisteredMessagesAreStablePerNameAndInTheirRange) {
    IMessageQueue& queue = target->Queue();
    const MessageId first = queue.RegisterWindowMessage("ZelContract_First");
    const MessageId second = queue.RegisterWindowMessage("ZelContract_Second");
    EXPECT_GE(first, kFirstRegisteredMessage);
    EXPECT_LE(first, kLastRegisteredMessage);
    EXPECT_GE(second, kFirstRegisteredMessage);
    EXPECT_NE(first, second);
    EXPECT_EQ(queue.RegisterWindowMessage("ZelContract_First"), first);
    EXPECT_EQ(queue.RegisterWindowMessage("zelcontract_first"), first) << "names are atoms: case does not count";
    // The second target is a temporary that lives until the end of this statement. Its queue must
    // give the same id although the name was registered through the first target.
    EXPECT_EQ(MakeTarget()->Queue().RegisterWindowMessage("ZelContract_Second"), second) << "the ids are process-wide";
    // An empty or null name registers nothing and gives 0, which lies below the registered range.
    EXPECT_EQ(queue.RegisterWindowMessage(""), 0u);
    EXPECT_EQ(queue.RegisterWindowMessage(nullptr), 0u);
}

struct Poster {
    IMessageQueue* queue = nullptr;
    IThreads* threads = nullptr;
    ThreadId to = 0;
};

// Sleeps in host time, not through the target, so the delay passes even while a target's virtual
// time is held. The 20 ms give the test thread time to enter its wait first.
std::uint32_t PostAfterAWhile(void* parameter) {
    auto* poster = static_cast<Poster*>(parameter);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return poster->queue->PostThreadMessage(poster->to, kTestMessage, 42, 0) ? 0 : 1;
}

TEST_F(Queues, APostFromAnotherThreadWakesTheWait) {
    MakeQueue();
    // On the sim this turns automatic advance off. Otherwise the 10000 ms timeout could run out in
    // virtual time while the poster is still sleeping in host time.
    target->HoldVirtualTime();
    Poster poster{&target->Queue(), &target->Threads(), target->Threads().GetCurrentThreadId()};
    ThreadId id = 0;
    const ThreadHandle thread = target->Threads().CreateThread(PostAfterAWhile, &poster, &id);
    ASSERT_NE(thread, ThreadHandle::Null());
    // With no handles, a message is reported as kWaitObject0 plus the count, here 0, so
    // kWaitObject0 means that input came. A timeout would give another value.
    EXPECT_EQ(target->Queue().MsgWaitForMultipleObjectsEx(0, nullptr, 10000, kQsAllInput, kMwmoAlertable),
              kWaitObject0);
    Message msg;
    ASSERT_TRUE(target->Queue().PeekMessage(msg, kPmRemove));
    EXPECT_EQ(msg.wParam, 42u);
    EXPECT_EQ(target->Threads().WaitForThread(thread, kInfinite), kWaitObject0);
    EXPECT_TRUE(target->Threads().CloseThread(thread));
}

}  // namespace
}  // namespace zel::contract
