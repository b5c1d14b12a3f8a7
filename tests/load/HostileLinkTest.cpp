// The pendant link of the real daemon under a hostile peer and device: a peer
// that floods the socket as fast as it can must not hold back pendant keys
// or a stop. Each case prints the figures it measured.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "tests/load/LoadHarness.h"

namespace zel::load {
namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Waits, checking every millisecond, until the daemon has `count` records;
// the milliseconds it took, or -1 past the limit.
long long MsUntilRecords(const Daemon& daemon, std::size_t count, std::chrono::milliseconds limit = 10s) {
    const auto start = Clock::now();
    while (daemon.Records().size() < count) {
        if (Clock::now() - start > limit) return -1;
        std::this_thread::sleep_for(1ms);
    }
    return MsSince(start);
}

// A peer that sends discardable bytes (message type 0) as fast as the
// daemon takes them, from a thread of its own, until it is destroyed.
class FloodingPeer {
public:
    bool Start(int port) {
        if (!socket_.Connect(port)) return false;
        thread_ = std::thread([this] {
            const std::vector<std::uint8_t> zeros(64 * 1024, 0x00);
            while (!stop_.load()) {
                const ssize_t n = ::send(socket_.Fd(), zeros.data(), zeros.size(), MSG_NOSIGNAL);
                if (n <= 0) break;
                sent_.fetch_add(static_cast<std::size_t>(n));
            }
        });
        // Under way: the daemon's receive buffer is full.
        return Eventually([&] { return sent_.load() > 512 * 1024; }, 10s);
    }
    ~FloodingPeer() {
        stop_.store(true);
        ::shutdown(socket_.Fd(), SHUT_RDWR);  // a send blocked on a full buffer returns
        if (thread_.joinable()) thread_.join();
    }
    std::size_t Sent() const { return sent_.load(); }

private:
    PeerSocket socket_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> sent_{0};
};

class HostileLinkTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(daemon.Start()) << daemon.Describe(); }

    // A pendant press and release of `a`; the milliseconds until both
    // records are in, or -1.
    long long PendantKeyMs() {
        const std::size_t before = daemon.Records().size();
        daemon.Pendant().Write("key 63\nrelease 63\n");
        return MsUntilRecords(daemon, before + 2);
    }

    Daemon daemon;
};

TEST_F(HostileLinkTest, PeerFloodDelaysNeitherPendantKeysNorTheStop) {
    const long long quiet = PendantKeyMs();
    ASSERT_GE(quiet, 0) << daemon.Describe();
    FloodingPeer flood;
    ASSERT_TRUE(flood.Start(daemon.Port())) << daemon.Describe();
    std::vector<long long> delays;
    for (int i = 0; i < 10; ++i) {
        const long long ms = PendantKeyMs();
        ASSERT_GE(ms, 0) << "a pendant key did not arrive during the flood\n" << daemon.Describe();
        delays.push_back(ms);
    }
    std::sort(delays.begin(), delays.end());
    const long long median = delays[delays.size() / 2];
    const long long worst = delays.back();
    const auto stopAt = Clock::now();
    const bool stopped = daemon.TerminatedWithin(3s);
    const long long stopMs = MsSince(stopAt);
    std::printf("pendant key without flood %lld ms; during the flood median %lld ms, worst of 10 %lld ms; stop %lld ms; "
                "%zu bytes flooded\n",
                quiet, median, worst, stopMs, flood.Sent());
    EXPECT_LE(median, 50) << "pendant keys wait for the peer's bytes";
    // The worst case with room for a loaded machine.
    EXPECT_LE(worst, 250) << "pendant keys wait for the peer's bytes";
    EXPECT_TRUE(stopped) << "the stop took longer than the 3 s wait hint\n" << daemon.Describe();
}

}  // namespace
}  // namespace zel::load
