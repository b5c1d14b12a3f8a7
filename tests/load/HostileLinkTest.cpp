// The pendant link of the real daemon under a hostile peer and device: a peer
// that floods the socket as fast as it can, or a CAN driver that never
// answers a device control, must not hold back pendant keys or a stop. Each
// case prints the figures it measured.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/PendantFrame.h"
#include "platform/posix/PosixDeviceProtocol.h"
#include "tests/load/LoadHarness.h"

namespace zel::load {
namespace {

using Clock = std::chrono::steady_clock;
namespace devproto = zel::posix::devproto;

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

// A CAN driver on the device protocol that takes every control and never
// answers one; it sends the key frames it is given on the newest connection.
class SilentCanDriver {
public:
    ~SilentCanDriver() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        for (const Connection& c : connections_) ::close(c.fd);
        if (listener_ >= 0) ::close(listener_);
    }
    bool Start(const std::string& devicesDir) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = devicesDir + "/LumCanPnP";
        if (path.size() >= sizeof address.sun_path) return false;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 8) != 0) {
            return false;
        }
        thread_ = std::thread([this] { Serve(); });
        return true;
    }
    void SendKey(std::uint8_t code) {
        const PendantFrame frame = MakeFrame(kFrameFromPendant, kFrameIdKey, 1, code);
        const devproto::Bytes message = devproto::Encode(devproto::kFrame, &frame, sizeof frame);
        std::lock_guard lock(mutex_);
        if (!connections_.empty()) {
            [[maybe_unused]] auto sent = ::send(connections_.back().fd, message.data(), message.size(), MSG_NOSIGNAL);
        }
    }
    std::size_t Controls() const { return controls_.load(); }

private:
    struct Connection {
        int fd = -1;
        devproto::Parser parser;
    };
    void Serve() {
        while (!stop_.load()) {
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            {
                std::lock_guard lock(mutex_);
                for (const Connection& c : connections_) fds.push_back({c.fd, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            if ((fds[0].revents & POLLIN) != 0) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                std::lock_guard lock(mutex_);
                if (fd >= 0) connections_.push_back({fd, {}});
            }
            std::lock_guard lock(mutex_);
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
                auto c = std::find_if(connections_.begin(), connections_.end(),
                                      [&](const Connection& k) { return k.fd == fds[i].fd; });
                if (c == connections_.end()) continue;
                std::uint8_t buffer[4096];
                const ssize_t got = ::recv(c->fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (got <= 0) {
                    ::close(c->fd);
                    connections_.erase(c);
                    continue;
                }
                c->parser.Feed(buffer, static_cast<std::size_t>(got));
                for (devproto::Message m; c->parser.Next(m);) {
                    if (m.type == devproto::kControl) controls_.fetch_add(1);
                }
            }
        }
    }

    int listener_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> controls_{0};
    std::mutex mutex_;
    std::vector<Connection> connections_;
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
    std::printf(
        "pendant key without flood %lld ms; during the flood median %lld ms, worst of 10 %lld ms; stop %lld ms; "
        "%zu bytes flooded\n",
        quiet, median, worst, stopMs, flood.Sent());
    EXPECT_LE(median, 50) << "pendant keys wait for the peer's bytes";
    // The worst case with room for a loaded machine.
    EXPECT_LE(worst, 250) << "pendant keys wait for the peer's bytes";
    EXPECT_TRUE(stopped) << "the stop took longer than the 3 s wait hint\n" << daemon.Describe();
}

// Before, the address count was asked on every loop turn with a 3 s time-out
// on the driver thread, and each press and release took seconds.
TEST(HostileDevice, CanDriverThatNeverAnswersControlsDelaysNeitherKeysNorTheStop) {
    SilentCanDriver can;
    DaemonOptions options;
    options.pendant = false;
    options.makeDevices = [&](const std::string& devices) { return can.Start(devices); };
    Daemon daemon(options);
    ASSERT_TRUE(daemon.Start()) << daemon.Describe();
    ASSERT_TRUE(daemon.WaitLog("ZEL init", 1, 15s)) << daemon.Describe();
    std::vector<long long> delays;
    for (int i = 0; i < 10; ++i) {
        const std::size_t before = daemon.Records().size();
        can.SendKey(63);
        can.SendKey(63 | 0x80);
        const long long ms = MsUntilRecords(daemon, before + 2);
        ASSERT_GE(ms, 0) << "a pendant key did not arrive\n" << daemon.Describe();
        delays.push_back(ms);
    }
    std::sort(delays.begin(), delays.end());
    const long long median = delays[delays.size() / 2];
    const long long worst = delays.back();
    const std::size_t controls = can.Controls();
    const auto stopAt = Clock::now();
    const bool stopped = daemon.TerminatedWithin(3s);
    const long long stopMs = MsSince(stopAt);
    std::printf(
        "silent CAN driver: press and release median %lld ms, worst of 10 %lld ms; %zu controls sent; "
        "stop %lld ms\n",
        median, worst, controls, stopMs);
    EXPECT_LE(median, 50) << "keys wait for device controls";
    EXPECT_LE(worst, 250) << "keys wait for device controls";
    EXPECT_LE(controls, 2u) << "controls went on after one timed out";
    EXPECT_TRUE(stopped) << "the stop took longer than the 3 s wait hint\n" << daemon.Describe();
}

}  // namespace
}  // namespace zel::load
