// zel-peer against the real daemon: keys reach the recorded input, one peer
// at a time, segments apart, the peer leaving, and "PeerAddress".
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "tests/support/Files.h"
#include "tests/support/LogWatcher.h"
#include "tests/support/Loopback.h"
#include "tests/support/Process.h"
#include "tests/support/Programs.h"
#include "tests/support/Settings.h"
#include "tests/support/TempDir.h"

namespace zel::test {
namespace {

namespace fs = std::filesystem;

// Bounds every wait, so that a fault fails the test instead of hanging it.
constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(15);

// A child whose standard output and error are collected.
Launch Collected(std::vector<std::string> args) {
    return {.args = std::move(args), .output = Stream::Pipe(), .error = Stream::Pipe()};
}

// zel-peer with these arguments.
Launch Peer(std::vector<std::string> args) {
    args.insert(args.begin(), ZelPeerPath());
    return Collected(std::move(args));
}

Finished RunPeer(std::vector<std::string> args) { return RunToEnd(Peer(std::move(args)), kPatience); }

// The daemon with its own settings, an empty devices folder (no pendant), the
// input recorded to a file and the event log on standard error.
class Daemon : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(ZelservicePath()) || !fs::exists(ZelPeerPath())) {
            GTEST_SKIP() << "zelservice or zel-peer not built";
        }
        ASSERT_TRUE(dir.Made());
        fs::create_directory(dir / "devices");
        port = FreeLoopbackPort();
        endpoint = "127.0.0.1:" + std::to_string(port);
    }
    void TearDown() override {
        if (daemon) {
            daemon->Signal(SIGTERM);
            EXPECT_EQ(daemon->Wait(kPatience), 0) << daemon->Err();
            daemon.reset();
        }
    }

    void Start(const DwordValues& extra = {}) {
        dir.Write("zelservice.reg", ParameterSettingsWithPort(port, extra));
        daemon = std::make_unique<Process>(Collected(DaemonCommandLine(
            dir.File("zelservice.reg"), dir.File("devices"), "record:" + dir.File("input.txt"), dir.File("control"))));
        ASSERT_TRUE(daemon->Started());
        ASSERT_TRUE(Listening(1)) << daemon->Err();
    }

    // The event lines of the log whose text contains `text`.
    std::size_t Count(const std::string& text) const {
        std::size_t count = 0;
        for (const std::string& line : SplitLines(daemon->Err())) {
            if (line.rfind("event ", 0) == 0 && line.find(text) != std::string::npos) ++count;
        }
        return count;
    }
    bool Logged(const std::string& text, std::size_t times = 1) {
        return Eventually([&] { return Count(text) >= times; }, kPatience);
    }
    bool Listening(std::size_t times) { return Logged("listening to port " + std::to_string(port), times); }

    std::vector<std::string> Records() const { return records.Lines(); }
    bool Recorded(std::size_t count) { return records.WaitForLines(count); }

    TempDir dir{"zel-net"};
    LogWatcher records{dir / "input.txt", kPatience};
    std::uint16_t port = 0;
    std::string endpoint;
    std::unique_ptr<Process> daemon;
};

TEST_F(Daemon, AKeyAndItsReleaseAreRecorded) {
    Start();
    const Finished press = RunPeer({endpoint, "key", "63"});
    EXPECT_EQ(press.status, 0) << press.err;
    ASSERT_TRUE(Logged("connected to 127.0.0.1"));
    ASSERT_TRUE(Listening(2)) << daemon->Err();
    const Finished release = RunPeer({endpoint, "key", "63", "release"});
    EXPECT_EQ(release.status, 0) << release.err;
    ASSERT_TRUE(Recorded(2));
    const std::vector<std::string> records = Records();
    // Key 63 is the letter key A: a press, then a key-up (flags bit 1).
    EXPECT_EQ(records[0], "key vk=0x41 scan=0x001e flags=0x0000");
    EXPECT_EQ(records[1].rfind("key vk=0x41 ", 0), 0u) << records[1];
    EXPECT_NE(records[1].find(" flags=0x0002"), std::string::npos) << records[1];
    EXPECT_EQ(records.size(), 2u);
}

TEST_F(Daemon, ASecondClientIsRefusedWhileTheFirstIsConnected) {
    Start();
    Process first(Peer({endpoint, "listen"}));
    ASSERT_TRUE(Logged("connected to 127.0.0.1")) << daemon->Err();
    const Finished second = RunPeer({endpoint, "key", "63"});
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("refused"), std::string::npos) << second.err;
    first.Signal(SIGTERM);
    EXPECT_EQ(first.Wait(kPatience), 0);
    ASSERT_TRUE(Listening(2));
    EXPECT_EQ(RunPeer({endpoint, "key", "63"}).status, 0);  // served again once the first left
    EXPECT_TRUE(Recorded(1));
}

TEST_F(Daemon, ATypeByteAndItsPayloadSentApartStillMakeOneKey) {
    Start();
    const Finished run = RunPeer({endpoint, "send", "--gap", "200", "10", "3f"});
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(Recorded(1));
    ASSERT_TRUE(Listening(2));
    EXPECT_EQ(Records(), (std::vector<std::string>{"key vk=0x41 scan=0x001e flags=0x0000"}));
}

TEST_F(Daemon, ThePeerClosingIsLoggedAndTheServiceListensAgain) {
    Start();
    ASSERT_EQ(RunPeer({endpoint, "switch", "0"}).status, 0);
    ASSERT_TRUE(Listening(2)) << daemon->Err();
    const std::string log = daemon->Err();
    const std::size_t connected = log.find("ZelService: connected to 127.0.0.1");
    const std::size_t closed = log.find("event 0x80000005 warning ZelService: socket error 0 (OnClose)");
    const std::size_t relisten = log.rfind("ZelService: listening to port " + std::to_string(port));
    ASSERT_NE(connected, std::string::npos) << log;
    ASSERT_NE(closed, std::string::npos) << log;
    EXPECT_LT(connected, closed);
    EXPECT_LT(closed, relisten);
}

TEST_F(Daemon, APeerAddressThatExcludesLoopbackRefusesTheConnection) {
    Start({{"PeerAddress", 0xC0A80007}});
    const Finished run = RunPeer({endpoint, "key", "63"});
    EXPECT_EQ(run.status, 1) << run.err;
    ASSERT_TRUE(Logged("event 0x80000005 warning ZelService: socket error 10013 (Accept)")) << daemon->Err();
    ASSERT_TRUE(Listening(2));
    EXPECT_EQ(Count("connected to"), 0u);
    EXPECT_TRUE(Records().empty());
}

TEST_F(Daemon, APeerAddressThatIncludesLoopbackAdmitsIt) {
    Start({{"PeerAddress", 0x7F000000}, {"PeerMask", 0xFF000000}});
    EXPECT_EQ(RunPeer({endpoint, "key", "63"}).status, 0);
    EXPECT_TRUE(Logged("connected to 127.0.0.1"));
    EXPECT_TRUE(Recorded(1));
}

TEST(ZelPeerTool, RefusedConnectionsAndBadCommandLines) {
    if (!fs::exists(ZelPeerPath())) GTEST_SKIP() << "zel-peer not built";
    const std::string nobody = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {{"--help"}, 0},
        {{nobody, "key", "63"}, 1},
        {{nobody, "listen"}, 1},
        {{nobody, "key"}, 2},
        {{nobody, "key", "256"}, 2},
        {{nobody, "key", "63", "later"}, 2},
        {{nobody, "switch"}, 2},
        {{nobody, "send", "1"}, 2},
        {{nobody, "send", "zz"}, 2},
        {{nobody, "jump"}, 2},
        {{"127.0.0.1", "key", "1"}, 2},
        {{"127.0.0.1:0", "key", "1"}, 2},
        {{nobody, "send", "--gap"}, 2},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& a : c.args) joined += a + " ";
        const Finished run = RunPeer(c.args);
        EXPECT_EQ(run.status, c.status) << joined << "\n" << run.err;
    }
}

TEST(ZelPeerTool, ListenPrintsEachMessageAsHex) {
    if (!fs::exists(ZelPeerPath())) GTEST_SKIP() << "zel-peer not built";
    // A stand-in service that sends two messages and a half, then closes.
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(server, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length);
    Process peer(Peer({"127.0.0.1:" + std::to_string(ntohs(address.sin_port)), "listen"}));
    const int connection = ::accept(server, nullptr, nullptr);
    ASSERT_GE(connection, 0);
    const std::uint8_t bytes[] = {0x10, 0x01, 0x02, 0x00, 0x00, 0x10, 0xff, 0xee, 0xdd, 0xcc, 0x10, 0x05};
    ASSERT_EQ(::send(connection, bytes, sizeof bytes, 0), ssize_t(sizeof bytes));
    ::close(connection);
    ::close(server);
    EXPECT_EQ(peer.Wait(kPatience), 1);  // the service dropped it
    EXPECT_EQ(peer.Out(), "10 01 02 00 00\n10 ff ee dd cc\n");
    EXPECT_NE(peer.Err().find("2 bytes of an unfinished message"), std::string::npos) << peer.Err();
}

}  // namespace
}  // namespace zel::test
