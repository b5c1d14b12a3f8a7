// A device entry that sends more than anyone asked for: frames as fast as it
// can, or control replies no control waits for. The daemon takes in only
// what its reads and controls need, so its memory stays small and it goes
// on serving the peer.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/PosixDeviceProtocol.h"
#include "tests/load/LoadHarness.h"

namespace zel::load {
namespace {

namespace devproto = posix::devproto;

// Listens at the entry and writes the same bytes again and again to each
// connection, as fast as the reader takes them.
class FloodingDevice {
public:
    // renew runs on the bytes before each pass after the first.
    FloodingDevice(const std::string& path, devproto::Bytes chunk, void (*renew)(devproto::Bytes&))
        : chunk_(std::move(chunk)), renew_(renew) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), std::min(path.size() + 1, sizeof address.sun_path - 1));
        listening_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::listen(fd_, 8) == 0;
        thread_ = std::thread([this] { Serve(); });
    }
    ~FloodingDevice() {
        stop_ = true;
        thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool Listening() const { return listening_; }
    int Accepted() const { return accepted_; }
    std::uint64_t Sent() const { return sent_; }

private:
    void Serve() {
        int connection = -1;
        std::size_t at = 0;
        while (!stop_) {
            pollfd p[2] = {{fd_, POLLIN, 0}, {connection, POLLOUT, 0}};
            if (::poll(p, connection >= 0 ? 2 : 1, 50) <= 0) continue;
            if (p[0].revents & POLLIN) {
                const int next = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (next >= 0) {
                    if (connection >= 0) ::close(connection);
                    connection = next;
                    at = 0;
                    ++accepted_;
                }
                continue;
            }
            if (connection >= 0 && (p[1].revents & (POLLERR | POLLHUP))) {
                ::close(connection);
                connection = -1;
                continue;
            }
            if (connection >= 0 && (p[1].revents & POLLOUT)) {
                const ssize_t n = ::send(connection, chunk_.data() + at, chunk_.size() - at, MSG_NOSIGNAL);
                if (n > 0) {
                    sent_ += static_cast<std::uint64_t>(n);
                    at = (at + static_cast<std::size_t>(n)) % chunk_.size();
                    if (at == 0 && renew_ != nullptr) renew_(chunk_);
                }
            }
        }
        if (connection >= 0) ::close(connection);
    }

    devproto::Bytes chunk_;
    void (*renew_)(devproto::Bytes&);
    int fd_ = -1;
    bool listening_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::atomic<std::uint64_t> sent_{0};
    std::thread thread_;
};

// Resident memory of a process, in kB.
std::size_t ResidentKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
    }
    return 0;
}

// Frames from the pendant with an id nothing handles: taken in as fast as
// they are decoded, and never kept.
devproto::Bytes FrameFlood() {
    const std::uint8_t frame[14] = {1, 0, 0x01, 0x03, 1, 0x55};
    devproto::Bytes chunk;
    for (int i = 0; i < 4096; ++i) {
        const devproto::Bytes one = devproto::Encode(devproto::kFrame, frame, sizeof frame);
        chunk.insert(chunk.end(), one.begin(), one.end());
    }
    return chunk;
}

// Answers to controls never asked, each with its own sequence number and
// a large output.
constexpr std::uint32_t kRepliesPerPass = 64;
constexpr std::size_t kReplyOutput = 4096;
constexpr std::size_t kReplySize = devproto::kHeaderSize + 12 + kReplyOutput;

devproto::Bytes ReplyFlood() {
    devproto::Bytes chunk;
    const devproto::Bytes output(kReplyOutput, 0xA5);
    for (std::uint32_t i = 0; i < kRepliesPerPass; ++i) {
        const devproto::Bytes one = devproto::EncodeReply(0x80000000u + i, 0, kReplyOutput, output);
        chunk.insert(chunk.end(), one.begin(), one.end());
    }
    return chunk;
}

void NextSequences(devproto::Bytes& chunk) {
    for (std::size_t at = 0; at + kReplySize <= chunk.size(); at += kReplySize) {
        std::uint8_t* sequence = chunk.data() + at + devproto::kHeaderSize;
        const std::uint32_t next = devproto::GetU32(sequence) + kRepliesPerPass;
        for (int k = 0; k < 4; ++k) sequence[k] = static_cast<std::uint8_t>(next >> (8 * k));
    }
}

struct FloodCase {
    const char* name;
    devproto::Bytes (*chunk)();
    void (*renew)(devproto::Bytes&);
};

class DeviceFlood : public ::testing::TestWithParam<FloodCase> {};

TEST_P(DeviceFlood, MemoryStaysSmallAndThePeerIsServed) {
    DaemonOptions options;
    options.pendant = false;
    Daemon daemon(options);
    ::mkdir(daemon.DevicesDir().c_str(), 0700);
    FloodingDevice device(daemon.DevicesDir() + "/LumCanPnP", GetParam().chunk(), GetParam().renew);
    ASSERT_TRUE(device.Listening());
    ASSERT_TRUE(daemon.Start()) << daemon.Describe();
    ASSERT_TRUE(Eventually([&] { return device.Accepted() >= 1; }, 10s)) << daemon.Describe();
    std::this_thread::sleep_for(4s);
    const std::size_t residentKb = ResidentKb(daemon.Pid());
    EXPECT_GT(residentKb, 0u);
    EXPECT_LT(residentKb, 64u * 1024) << "after " << device.Sent() << " bytes from the device\n" << daemon.Describe();
    PeerSocket peer;
    ASSERT_TRUE(peer.Connect(daemon.Port())) << daemon.Describe();
    const std::size_t before = daemon.Records().size();
    ASSERT_TRUE(peer.Send({0x10, 63, 0x10, 63 | 0x80}));
    EXPECT_TRUE(daemon.WaitRecords(before + 2, 10s)) << daemon.Describe();
    EXPECT_TRUE(daemon.Running()) << daemon.Describe();
}

INSTANTIATE_TEST_SUITE_P(Floods, DeviceFlood,
                         ::testing::Values(FloodCase{"Frames", &FrameFlood, nullptr},
                                           FloodCase{"StrayReplies", &ReplyFlood, &NextSequences}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zel::load
