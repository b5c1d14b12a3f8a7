// The Windows device pool's rule for a read or write still held by the driver
// when its handle is closed: the caller hears of it once, at the close, and
// the system's late completion is stale: it reaches neither the buffer nor
// the Overlapped of the caller's next request and frees its record.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/IoRequestPool.h"

namespace zel::win32 {
namespace {

// Stands for the system's OVERLAPPED.
struct FakeSystemRecord {
    std::uint64_t internal = 0;
};

using Pool = IoRequestPool<FakeSystemRecord, 4>;

// What the caller's routine saw, in order.
struct Heard {
    std::uint32_t error;
    std::uint32_t bytes;
    Overlapped* overlapped;
};
std::vector<Heard> g_heard;

void OnDone(std::uint32_t error, std::uint32_t bytes, Overlapped* overlapped) {
    g_heard.push_back({error, bytes, overlapped});
}

constexpr std::uintptr_t kHandle = 0x1C4;  // the system hands the same value out again
constexpr std::uint32_t kThread = 7;

class IoRequestPoolTest : public ::testing::Test {
protected:
    void SetUp() override { g_heard.clear(); }

    // The system's side: it wrote `bytes` into the record's buffer.
    static void Arrive(Pool::Record* record, const std::string& bytes) {
        std::memcpy(record->data, bytes.data(), bytes.size());
    }

    Pool pool;
    Overlapped overlapped{};       // the caller's one Overlapped, reused by each read
    std::array<char, 14> frame{};  // the caller's one frame buffer, reused too
};

TEST_F(IoRequestPoolTest, ALateCompletionAfterTheHandleChangedIsDroppedUntouched) {
    pool.Opened(kHandle);
    Pool::Record* old = pool.Claim(kHandle, kThread, &overlapped, OnDone, frame.data(), nullptr, 14, true);
    ASSERT_NE(old, nullptr);
    ASSERT_TRUE(pool.HasPending(kHandle, kThread));

    // The driver ignores the cancel: the close tells the caller, once.
    EXPECT_EQ(pool.Closed(kHandle, kThread), 1u);
    ASSERT_EQ(g_heard.size(), 1u);
    EXPECT_EQ(g_heard[0].error, kErrorOperationAborted);
    EXPECT_EQ(g_heard[0].bytes, 0u);
    EXPECT_EQ(g_heard[0].overlapped, &overlapped);
    EXPECT_EQ(pool.Taken(), 1u) << "the system still holds the old record";

    // Reopened under the same handle value; the next read into the same
    // buffer with the same Overlapped.
    pool.Opened(kHandle);
    EXPECT_FALSE(pool.HasPending(kHandle, kThread)) << "the old request belongs to the closed handle";
    Pool::Record* next = pool.Claim(kHandle, kThread, &overlapped, OnDone, frame.data(), nullptr, 14, true);
    ASSERT_NE(next, nullptr);
    ASSERT_NE(next, old);
    overlapped.internal = 0x5A;

    // The old request completes late, with bytes: stale.
    Arrive(old, "OLD-FRAME-DATA");
    EXPECT_FALSE(pool.Complete(old, kErrorSuccess, 14, 0x11, 0x22));
    EXPECT_EQ(g_heard.size(), 1u) << "no routine runs for a stale completion";
    EXPECT_EQ(frame, (std::array<char, 14>{})) << "the new read's buffer is untouched";
    EXPECT_EQ(overlapped.internal, 0x5Au) << "the new read's Overlapped is untouched";
    EXPECT_EQ(pool.Taken(), 1u) << "the stale record is free again";

    // The new read then delivers its own bytes.
    Arrive(next, "NEW-FRAME-DATA");
    EXPECT_TRUE(pool.Complete(next, kErrorSuccess, 14, 0x33, 0x44));
    ASSERT_EQ(g_heard.size(), 2u);
    EXPECT_EQ(g_heard[1].error, kErrorSuccess);
    EXPECT_EQ(g_heard[1].bytes, 14u);
    EXPECT_EQ(std::string(frame.data(), frame.size()), "NEW-FRAME-DATA");
    EXPECT_EQ(overlapped.internal, 0x33u);
    EXPECT_EQ(pool.Taken(), 0u);
}

TEST_F(IoRequestPoolTest, CompletionsOfTheOpenHandleAreDelivered) {
    pool.Opened(kHandle);
    // Cancelled while the handle is still open (the close's wait): delivered
    // with its error, and the close then has nothing more to tell.
    Pool::Record* cancelled = pool.Claim(kHandle, kThread, &overlapped, OnDone, frame.data(), nullptr, 14, true);
    ASSERT_NE(cancelled, nullptr);
    EXPECT_TRUE(pool.Complete(cancelled, kErrorOperationAborted, 0, 0, 0));
    EXPECT_EQ(pool.Closed(kHandle, kThread), 0u);
    ASSERT_EQ(g_heard.size(), 1u);
    EXPECT_EQ(g_heard[0].error, kErrorOperationAborted);

    // A short read reaches only its bytes of the caller's buffer.
    pool.Opened(kHandle);
    frame.fill('.');
    Pool::Record* shortRead = pool.Claim(kHandle, kThread, &overlapped, OnDone, frame.data(), nullptr, 14, true);
    ASSERT_NE(shortRead, nullptr);
    Arrive(shortRead, "ABCD");
    EXPECT_TRUE(pool.Complete(shortRead, kErrorSuccess, 4, 0, 0));
    EXPECT_EQ(std::string(frame.data(), frame.size()), "ABCD..........");
}

TEST_F(IoRequestPoolTest, AStaleCompletionOfAHandleNeverReopenedFreesItsRecord) {
    pool.Opened(kHandle);
    Pool::Record* write = pool.Claim(kHandle, kThread, &overlapped, OnDone, nullptr, "ring-slot-data", 14, false);
    ASSERT_NE(write, nullptr);
    EXPECT_EQ(std::memcmp(write->data, "ring-slot-data", 14), 0) << "a write's bytes are the record's own";
    EXPECT_EQ(pool.Closed(kHandle, kThread), 1u);
    EXPECT_EQ(pool.Closed(kHandle, kThread), 0u) << "told once only";
    EXPECT_FALSE(pool.Complete(write, kErrorOperationAborted, 0, 0, 0));
    EXPECT_EQ(g_heard.size(), 1u);
    EXPECT_EQ(pool.Taken(), 0u);
}

TEST_F(IoRequestPoolTest, TheCloseTellsOnlyItsOwnHandlesAndThreadsRequests) {
    constexpr std::uintptr_t kOther = 0x2A8;
    pool.Opened(kHandle);
    pool.Opened(kOther);
    Overlapped others{};
    ASSERT_NE(pool.Claim(kOther, kThread, &others, OnDone, frame.data(), nullptr, 14, true), nullptr);
    ASSERT_NE(pool.Claim(kHandle, kThread + 1, &others, OnDone, frame.data(), nullptr, 14, true), nullptr);
    Pool::Record* own = pool.Claim(kHandle, kThread, &overlapped, OnDone, frame.data(), nullptr, 14, true);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(pool.Closed(kHandle, kThread), 1u);
    ASSERT_EQ(g_heard.size(), 1u);
    EXPECT_EQ(g_heard[0].overlapped, &overlapped);
    EXPECT_TRUE(pool.HasPending(kOther, kThread));
}

TEST_F(IoRequestPoolTest, AFullPoolOrAnOversizedRequestIsRefused) {
    pool.Opened(kHandle);
    std::vector<Pool::Record*> taken;
    for (int i = 0; i < 4; ++i) {
        taken.push_back(pool.Claim(kHandle, kThread, &overlapped, OnDone, frame.data(), nullptr, 14, true));
        ASSERT_NE(taken.back(), nullptr);
    }
    EXPECT_EQ(pool.Claim(kHandle, kThread, &overlapped, OnDone, frame.data(), nullptr, 14, true), nullptr);
    pool.Release(taken.back());  // a request the system refused to start
    EXPECT_NE(pool.Claim(kHandle, kThread, &overlapped, OnDone, frame.data(), nullptr, 14, true), nullptr);

    Pool small;
    small.Opened(kHandle);
    std::vector<char> big(Pool::kDataSize + 1);
    EXPECT_EQ(small.Claim(kHandle, kThread, &overlapped, OnDone, big.data(), nullptr, Pool::kDataSize + 1, true),
              nullptr);
    EXPECT_NE(small.Claim(kHandle, kThread, &overlapped, OnDone, big.data(), nullptr, Pool::kDataSize, true), nullptr);
}

}  // namespace
}  // namespace zel::win32
