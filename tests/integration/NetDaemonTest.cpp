// zel-peer against the real daemon: keys reach the recorded input, one peer
// at a time, segments apart, the peer leaving, and "PeerAddress".
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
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

    void Start(const DwordValues& extra = {}) { StartWith(ParameterSettingsWithPort(port, extra)); }
    // The daemon with this settings file.
    void StartWith(const std::string& settings) {
        dir.Write("zelservice.reg", settings);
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
    ASSERT_TRUE(Recorded(3));
    const std::vector<std::string> records = Records();
    // Key 63 is the letter key A: a press, then a key-up (flags bit 1) as
    // the peer that pressed it leaves, then the second peer's key-up.
    EXPECT_EQ(records[0], "key vk=0x41 scan=0x001e flags=0x0000");
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(records[i].rfind("key vk=0x41 ", 0), 0u) << records[i];
        EXPECT_NE(records[i].find(" flags=0x0002"), std::string::npos) << records[i];
    }
    EXPECT_EQ(records.size(), 3u);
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

// The peer's connection ends with key 63 and the key switch held: both are
// let up, whether the peer closed or stalled in the middle of a message
// (dropped 5 s after its first byte, with one line).
TEST_F(Daemon, WhatThePeerHeldIsLetUpWhenItLeavesOrStalls) {
    Start();
    for (const bool stall : {false, true}) {
        SCOPED_TRACE(stall ? "stalled" : "closed");
        const std::size_t before = Records().size();
        const int peer = ConnectLoopback(port);
        ASSERT_GE(peer, 0);
        const std::uint8_t press[] = {0x10, 0x3F, 0x03, 0x20};
        ASSERT_EQ(::send(peer, press, sizeof press, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof press));
        ASSERT_TRUE(Recorded(before + 2)) << daemon->Err();
        const auto gone = std::chrono::steady_clock::now();
        if (stall) {
            const std::uint8_t half[] = {0x10};
            ASSERT_EQ(::send(peer, half, sizeof half, MSG_NOSIGNAL), 1);
        } else {
            ::close(peer);
        }
        ASSERT_TRUE(Recorded(before + 4)) << daemon->Err();
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - gone).count();
        if (stall) {
            EXPECT_GE(took, 4500);
            EXPECT_LT(took, 6500);
            EXPECT_EQ(Count("dropped: a message left unfinished for 5 s"), 1u) << daemon->Err();
            ::close(peer);
        }
        const std::vector<std::string> records = Records();
        EXPECT_EQ(records[before], "key vk=0x41 scan=0x001e flags=0x0000");
        EXPECT_EQ(records[before + 1], "key vk=0xe9 scan=0x0000 flags=0x0000");
        EXPECT_EQ(records[before + 2].rfind("key vk=0x41 ", 0), 0u) << records[before + 2];
        EXPECT_NE(records[before + 2].find(" flags=0x0002"), std::string::npos) << records[before + 2];
        EXPECT_EQ(records[before + 3], "key vk=0xe9 scan=0x0000 flags=0x0002");
        ASSERT_TRUE(Listening(stall ? 3 : 2)) << daemon->Err();
    }
}

// Clients that connect first and send no whole message (nothing, half a
// key, or half a key and then SIGSTOP) cannot keep the real peer that
// connects right behind them waiting: while places beside the listener are
// free it is served at once and they go; with all 4 held, within the 1 s
// they then have. One log line per client dropped. Before, the real peer
// was refused for as long as the client stayed.
struct Squatter {
    const char* name;
    int clients;
    std::vector<std::uint8_t> sends;
    bool stopped;  // zel-peers sending half a key, then stopped
    long long servedWithinMs;
    const char* dropped;  // the reason the first is dropped with
};

class DaemonSquatter : public Daemon, public ::testing::WithParamInterface<Squatter> {};

TEST_P(DaemonSquatter, DoesNotKeepTheRealPeerWaiting) {
    const Squatter& c = GetParam();
    Start();
    std::vector<int> squatters;
    std::vector<std::unique_ptr<Process>> stopped;
    for (int i = 0; i < c.clients; ++i) {
        if (c.stopped) {
            stopped.push_back(std::make_unique<Process>(Peer({endpoint, "send", "--gap", "60000", "10", "3f"})));
        } else {
            squatters.push_back(ConnectLoopback(port));
            ASSERT_GE(squatters.back(), 0);
            if (!c.sends.empty()) {
                ASSERT_EQ(::send(squatters.back(), c.sends.data(), c.sends.size(), MSG_NOSIGNAL),
                          static_cast<ssize_t>(c.sends.size()));
            }
        }
        ASSERT_TRUE(Logged("connected to 127.0.0.1", static_cast<std::size_t>(i) + 1)) << daemon->Err();
    }
    if (c.stopped) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // their first segments sent
        for (auto& p : stopped) p->Signal(SIGSTOP);
    }
    const auto begin = std::chrono::steady_clock::now();
    Process real(Peer({endpoint, "key", "63"}));
    ASSERT_TRUE(Recorded(1)) << daemon->Err();
    const auto served =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
    std::printf("real peer behind %d %s client(s): key typed after %lld ms\n", c.clients, c.name,
                static_cast<long long>(served));
    EXPECT_LT(served, c.servedWithinMs) << daemon->Err();
    EXPECT_EQ(real.Wait(kPatience), 0) << real.Err();
    // Each client goes with one line: behind a full house the first is cut
    // off by its time, the rest may go as the real peer talks.
    ASSERT_TRUE(Logged("dropped: ", static_cast<std::size_t>(c.clients))) << daemon->Err();
    EXPECT_GE(Count(std::string("dropped: ") + c.dropped), 1u) << daemon->Err();
    EXPECT_EQ(Count("dropped: "), static_cast<std::size_t>(c.clients)) << daemon->Err();
    // zel-peer sent the press only: its release comes as it leaves.
    ASSERT_TRUE(Recorded(2)) << daemon->Err();
    EXPECT_EQ(Records()[0], "key vk=0x41 scan=0x001e flags=0x0000");
    EXPECT_NE(Records()[1].find(" flags=0x0002"), std::string::npos) << Records()[1];
    for (auto& p : stopped) {
        p->Signal(SIGKILL);
        p->Wait(kPatience);
    }
    for (const int fd : squatters) ::close(fd);
}

constexpr const char* kFirst = "another station's message came first";
constexpr const char* kLate = "no whole message within 1 s of connecting, with every place taken";

INSTANTIATE_TEST_SUITE_P(Clients, DaemonSquatter,
                         ::testing::Values(Squatter{"silent", 1, {}, false, 1000, kFirst},
                                           Squatter{"halfframe", 1, {0x10}, false, 1000, kFirst},
                                           Squatter{"stopped", 1, {}, true, 1000, kFirst},
                                           Squatter{"silent", 3, {}, false, 1000, kFirst},
                                           Squatter{"silent", 4, {}, false, 2000, kLate},
                                           Squatter{"halfframe", 4, {0x10}, false, 2000, kLate},
                                           Squatter{"silent", 12, {}, false, 6000, kLate}),
                         [](const auto& info) {
                             return std::string(info.param.name) + std::to_string(info.param.clients);
                         });

TEST_F(Daemon, ATypeByteAndItsPayloadSentApartStillMakeOneKey) {
    Start();
    const Finished run = RunPeer({endpoint, "send", "--gap", "200", "10", "3f"});
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(Recorded(1));
    ASSERT_TRUE(Listening(2));
    ASSERT_TRUE(Recorded(2));  // and its key-up as the peer leaves
    EXPECT_EQ(Records(), (std::vector<std::string>{"key vk=0x41 scan=0x001e flags=0x0000",
                                                   "key vk=0x41 scan=0x009e flags=0x0002"}));
}

TEST_F(Daemon, ThePeerClosingIsLoggedAndTheServiceListensAgain) {
    Start();
    ASSERT_EQ(RunPeer({endpoint, "switch", "0"}).status, 0);
    ASSERT_TRUE(Listening(2)) << daemon->Err();
    const std::string log = daemon->Err();
    const std::size_t connected = log.find("ZelService: connected to 127.0.0.1");
    // An orderly close is no warning.
    const std::size_t closed =
        log.find("event 0x80000005 information ZelService: socket error 0 (OnClose): the peer closed the connection");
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
    EXPECT_EQ(Count("connected to"), 0u);
    EXPECT_TRUE(Records().empty());
    // The listener stayed: the kernel still takes connections, and it was
    // never opened again.
    const int again = ConnectLoopback(port);
    ASSERT_GE(again, 0);
    pollfd ended{again, POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, static_cast<int>(kPatience.count())), 1);  // closed by the daemon
    char byte;
    EXPECT_LE(::recv(again, &byte, 1, 0), 0);
    ::close(again);
    EXPECT_EQ(Count("listening to port"), 1u) << daemon->Err();
}

// A station that is refused costs nobody else anything: the allowed peer
// that connects right behind it, still in the listener's backlog, types its
// keys, round after round.
TEST_F(Daemon, ARefusedStationDoesNotResetTheAllowedPeerBehindIt) {
    constexpr std::uint32_t kAllowed = 0x7F000001, kStranger = 0x7F000002;
    constexpr int kRounds = 20;
    Start({{"PeerAddress", kAllowed}});
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const int stranger = ConnectLoopbackFrom(kStranger, kAllowed, port);
        const int allowed = ConnectLoopbackFrom(kAllowed, kAllowed, port);
        ASSERT_GE(stranger, 0);
        ASSERT_GE(allowed, 0);
        const std::uint8_t keys[] = {0x10, 0x3F, 0x10, 0xBF};  // key 63 pressed and released
        EXPECT_EQ(::send(allowed, keys, sizeof keys, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof keys));
        ASSERT_TRUE(Logged("connected to 127.0.0.1", static_cast<std::size_t>(round) + 1)) << daemon->Err();
        ASSERT_TRUE(Recorded(2 * (static_cast<std::size_t>(round) + 1))) << daemon->Err();
        ::close(stranger);
        ::close(allowed);
        ASSERT_TRUE(Listening(static_cast<std::size_t>(round) + 2)) << daemon->Err();
    }
    EXPECT_EQ(Records().size(), 2u * kRounds);
    EXPECT_EQ(Count("(OnClose)"), static_cast<std::size_t>(kRounds)) << daemon->Err();
}

// A "PeerAddress" that is there but unusable (nine hex digits, a string)
// fails closed: one warning at start, and every station is refused.
TEST_F(Daemon, AnUnusablePeerAddressRefusesEveryStation) {
    struct Case {
        const char* line;
        const char* why;
    };
    const Case cases[] = {{"\"PeerAddress\"=dword:7f0000001", "no readable data"},
                          {"\"PeerAddress\"=\"127.0.0.1\"", "a value of type 1, not REG_DWORD"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        StartWith(ParameterSettingsWithPort(port) + c.line + "\r\n");
        ASSERT_TRUE(Logged(std::string("event 0x80000021 warning ZelService: setting PeerAddress unusable: ") + c.why +
                           "; every station is refused"))
            << daemon->Err();
        const Finished run = RunPeer({endpoint, "key", "63"});
        EXPECT_EQ(run.status, 1) << run.err;
        ASSERT_TRUE(Logged("socket error 10013 (Accept)")) << daemon->Err();
        EXPECT_EQ(Count("setting PeerAddress unusable"), 1u);
        EXPECT_EQ(Count("connected to"), 0u);
        EXPECT_TRUE(Records().empty());
        daemon->Signal(SIGTERM);
        EXPECT_EQ(daemon->Wait(kPatience), 0) << daemon->Err();
        daemon.reset();
    }
}

TEST_F(Daemon, APeerAddressThatIncludesLoopbackAdmitsIt) {
    Start({{"PeerAddress", 0x7F000000}, {"PeerMask", 0xFF000000}});
    EXPECT_EQ(RunPeer({endpoint, "key", "63"}).status, 0);
    EXPECT_TRUE(Logged("connected to 127.0.0.1"));
    EXPECT_TRUE(Recorded(1));
}

// A storm of refused stations: at most one line a second, then the number
// of lines left out.
TEST_F(Daemon, AStormOfRefusedStationsIsLoggedOnceASecond) {
    constexpr int kStations = 300;
    Start({{"PeerAddress", 0x7F000001}});
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < kStations; ++i) {
        const int stranger = ConnectLoopbackFrom(0x7F000002, 0x7F000001, port);
        ASSERT_GE(stranger, 0) << i;
        ::close(stranger);
    }
    ASSERT_TRUE(Logged("more of event 0x80000005 not logged")) << daemon->Err();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin);
    const std::size_t lines = Count("socket error 10013 (Accept)");
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, static_cast<std::size_t>(seconds.count()) + 2) << daemon->Err();
    // The allowed peer is served all the same.
    EXPECT_EQ(RunPeer({endpoint, "key", "63"}).status, 0);
    EXPECT_TRUE(Recorded(1));
}

// 10000 peer keys queued, then a stop: it comes within the 3 s wait hint
// (typing them all took 10 s and more), and no key is left down.
TEST_F(Daemon, AStopWithTenThousandKeysQueuedEndsWithinTheWaitHint) {
    Start();
    const int peer = ConnectLoopback(port);
    ASSERT_GE(peer, 0);
    std::vector<std::uint8_t> keys;
    keys.push_back(0x10);
    keys.push_back(0x3F);  // A pressed, and held
    for (int i = 0; i < 10000; ++i) {
        keys.push_back(0x10);
        keys.push_back((i % 2) == 0 ? 0x40 : 0xC0);  // B pressed and released
    }
    ASSERT_EQ(::send(peer, keys.data(), keys.size(), MSG_NOSIGNAL), static_cast<ssize_t>(keys.size()));
    ASSERT_TRUE(Recorded(3)) << daemon->Err();
    const auto stop = std::chrono::steady_clock::now();
    daemon->Signal(SIGTERM);
    EXPECT_EQ(daemon->Wait(kPatience), 0) << daemon->Err();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stop);
    EXPECT_LT(took.count(), 3000);
    daemon.reset();
    ::close(peer);
    const std::vector<std::string> records = Records();
    EXPECT_LT(records.size(), 5000u) << "the queue was typed out";
    std::set<unsigned> down;
    for (const std::string& line : records) {
        unsigned vk = 0, scan = 0, flags = 0;
        if (std::sscanf(line.c_str(), "key vk=0x%x scan=0x%x flags=0x%x", &vk, &scan, &flags) != 3) continue;
        if ((flags & 0x0002) != 0) {
            down.erase(vk);
        } else {
            down.insert(vk);
        }
    }
    EXPECT_TRUE(down.empty()) << "a key left down";
}

// "ListenAddress" 127.0.0.2: nothing listens on 127.0.0.1 (the kernel
// refuses), a peer connecting to 127.0.0.2 types its key.
TEST_F(Daemon, ListenAddressBindsTheOneAddressGiven) {
    Start({{"ListenAddress", 0x7F000002}});
    const int refused = ConnectLoopbackFrom(0, 0x7F000001, port);
    EXPECT_LT(refused, 0);
    EXPECT_EQ(errno, ECONNREFUSED);
    if (refused >= 0) ::close(refused);
    const int peer = ConnectLoopbackFrom(0, 0x7F000002, port);
    ASSERT_GE(peer, 0) << std::strerror(errno);
    const std::uint8_t key[] = {0x10, 0x3F};
    EXPECT_EQ(::send(peer, key, sizeof key, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof key));
    EXPECT_TRUE(Recorded(1)) << daemon->Err();
    EXPECT_EQ(Records(), (std::vector<std::string>{"key vk=0x41 scan=0x001e flags=0x0000"}));
    ::close(peer);
}

// An address no local interface holds (TEST-NET-1): a clear warning at
// start, no crash, and the daemon still answers and stops.
TEST_F(Daemon, AListenAddressNoInterfaceHoldsIsWarned) {
    dir.Write("zelservice.reg", ParameterSettingsWithPort(port, {{"ListenAddress", 0xC0000201}}));
    daemon = std::make_unique<Process>(Collected(DaemonCommandLine(
        dir.File("zelservice.reg"), dir.File("devices"), "record:" + dir.File("input.txt"), dir.File("control"))));
    ASSERT_TRUE(daemon->Started());
    ASSERT_TRUE(
        Logged("event 0x80000022 warning ZelService: no local interface holds the listen address "
               "192.0.2.1; listening is retried"))
        << daemon->Err();
    EXPECT_TRUE(Logged("error 10049 listening to port " + std::to_string(port)));
    EXPECT_EQ(Count("information ZelService: listening to port"), 0u);
    EXPECT_LT(ConnectLoopback(port), 0);
    EXPECT_TRUE(daemon->Running());
}

// The peer port held by another program at start: said once, tried again
// every 5 s, listened on once it is free (before, never listened on at all).
TEST_F(Daemon, APortInUseAtStartIsListenedOnOnceFree) {
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    dir.Write("zelservice.reg", ParameterSettingsWithPort(port));
    daemon = std::make_unique<Process>(Collected(DaemonCommandLine(
        dir.File("zelservice.reg"), dir.File("devices"), "record:" + dir.File("input.txt"), dir.File("control"))));
    ASSERT_TRUE(daemon->Started());
    const std::string inUse = "error 10048 listening to port " + std::to_string(port);
    ASSERT_TRUE(Logged(inUse)) << daemon->Err();
    EXPECT_NE(daemon->Err().find("listening is retried every 5 s"), std::string::npos) << daemon->Err();
    std::this_thread::sleep_for(std::chrono::milliseconds(5500));  // one retry, said no more
    EXPECT_EQ(Count(inUse), 1u) << daemon->Err();
    ::close(holder);
    const auto freed = std::chrono::steady_clock::now();
    ASSERT_TRUE(Listening(2)) << daemon->Err();  // the error's line says it too
    const auto waited = std::chrono::steady_clock::now() - freed;
    // One retry period (5 s), which may come up to a loop turn (1 s) late.
    EXPECT_LE(waited, std::chrono::milliseconds(7000));
    EXPECT_EQ(RunPeer({endpoint, "key", "63"}).status, 0);
    EXPECT_TRUE(Recorded(1));
    EXPECT_EQ(Count(inUse), 1u) << daemon->Err();
}

// SIGHUP (and zelctl reload) re-reads the settings: a new "Port" is
// listened on at once while no peer is connected; SIGQUIT stops cleanly.
TEST_F(Daemon, SighupListensOnANewPortAndSigquitStopsCleanly) {
    Start();
    const std::uint16_t next = FreeLoopbackPort();
    dir.Write("zelservice.reg", ParameterSettingsWithPort(next));
    daemon->Signal(SIGHUP);
    ASSERT_TRUE(Logged("listening to port " + std::to_string(next))) << daemon->Err();
    EXPECT_LT(ConnectLoopback(port), 0);
    EXPECT_EQ(RunPeer({"127.0.0.1:" + std::to_string(next), "key", "63"}).status, 0);
    EXPECT_TRUE(Recorded(1));
    dir.Write("zelservice.reg", ParameterSettingsWithPort(port));
    const Finished reload = RunToEnd(Collected({ZelctlPath(), "--control", dir.File("control"), "reload"}), kPatience);
    EXPECT_EQ(reload.status, 0) << reload.err;
    ASSERT_TRUE(Listening(2)) << daemon->Err();
    daemon->Signal(SIGQUIT);
    EXPECT_EQ(daemon->Wait(kPatience), 0) << daemon->Err();
    EXPECT_EQ(Count("terminated"), 1u) << daemon->Err();
    EXPECT_FALSE(fs::exists(dir / "control")) << "the control socket is removed";
    daemon.reset();
}

// A reload that cannot take the settings file keeps the peer server where
// it was: listening on 127.0.0.1 only, admitting 127.0.0.1 only. Before,
// every value fell back to its default and the port opened on 0.0.0.0
// with no filter. Each case spoils the file, reloads (SIGHUP, then zelctl
// reload), and expects the reason said and nothing re-listened.
TEST_F(Daemon, AReloadThatCannotTakeTheFileKeepsThePeerServerWhereItWas) {
    struct Spoil {
        const char* name;
        std::function<void(const fs::path&)> spoil;
        const char* why;
    };
    const Spoil cases[] = {
        // Before, a FIFO stuck the control thread in open() for good, and
        // SIGTERM went unheard; the reloads after it go through that thread.
        {"fifo",
         [](const fs::path& f) {
             fs::remove(f);
             ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
         },
         "not a regular file but a FIFO"},
        {"oversize", [](const fs::path& f) { std::ofstream(f) << std::string(5 * 1024 * 1024, ';'); }, "larger than"},
        {"directory",
         [](const fs::path& f) {
             fs::remove(f);
             fs::create_directory(f);
         },
         "not a regular file"},
        {"symlink loop",
         [](const fs::path& f) {
             fs::remove_all(f);
             fs::create_symlink(f, f);
         },
         "Too many levels of symbolic links"},
        {"truncated", [](const fs::path& f) { std::ofstream(f, std::ios::trunc).flush(); }, "not a registry file"},
        {"torn",
         [](const fs::path& f) { std::ofstream(f, std::ios::trunc) << "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SYS"; },
         "a key line must end with ']'"},
    };
    Start({{"ListenAddress", 0x7F000001}, {"PeerAddress", 0x7F000001}});
    const fs::path file = dir / "zelservice.reg";
    std::size_t reloads = 0;
    for (const Spoil& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(file);
        std::ofstream(file) << "REGEDIT4\r\n";
        c.spoil(file);
        for (const bool byZelctl : {false, true}) {
            if (byZelctl) {
                const Finished reload =
                    RunToEnd(Collected({ZelctlPath(), "--control", dir.File("control"), "reload"}), kPatience);
                EXPECT_EQ(reload.status, 0) << reload.err;
            } else {
                daemon->Signal(SIGHUP);
            }
            ++reloads;
            ASSERT_TRUE(Eventually(
                [&] {
                    std::size_t said = 0;
                    for (const std::string& line : SplitLines(daemon->Err())) {
                        said += line.find("not taken at reload") != std::string::npos ? 1 : 0;
                    }
                    return said >= reloads;
                },
                kPatience))
                << daemon->Err();
        }
        EXPECT_NE(daemon->Err().find(c.why), std::string::npos) << daemon->Err();
        EXPECT_NE(daemon->Err().find("the settings in force stay"), std::string::npos);
    }
    EXPECT_EQ(Count("listening to port"), 1u) << daemon->Err();
    EXPECT_LT(ConnectLoopbackFrom(0, 0x7F000002, port), 0) << "the port opened on another address";
    EXPECT_EQ(RunPeer({endpoint, "key", "63"}).status, 0);
    EXPECT_TRUE(Recorded(1));
}

// The kernel's view of a TCP socket on loopback: its timer ("tr" of
// /proc/net/tcp: 2 is the keep-alive timer) and the ticks left on it.
struct TcpTimer {
    int kind = -1;
    unsigned long ticks = 0;
};

// The timer of the socket whose local port is `local` and remote port `remote`.
TcpTimer TimerOf(std::uint16_t local, std::uint16_t remote) {
    for (const std::string& line : SplitLines(ReadFile("/proc/net/tcp"))) {
        unsigned localAddress = 0, localPort = 0, remoteAddress = 0, remotePort = 0, state = 0, tx = 0, rx = 0;
        int kind = 0;
        unsigned long ticks = 0;
        if (std::sscanf(line.c_str(), " %*d: %x:%x %x:%x %x %x:%x %x:%lx", &localAddress, &localPort, &remoteAddress,
                        &remotePort, &state, &tx, &rx, &kind, &ticks) != 9) {
            continue;
        }
        if (localPort == local && remotePort == remote) return {kind, ticks};
    }
    return {};
}

// A peer that vanishes without FIN or RST frees the place: the daemon's end
// of the connection runs the keep-alive timer, due within 30 s of silence
// (then three probes 5 s apart).
TEST_F(Daemon, ThePeersConnectionRunsTheKeepAliveTimer) {
    Start();
    const int peer = ConnectLoopback(port);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(Logged("connected to 127.0.0.1")) << daemon->Err();
    sockaddr_in mine{};
    socklen_t length = sizeof mine;
    ASSERT_EQ(::getsockname(peer, reinterpret_cast<sockaddr*>(&mine), &length), 0);
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    TcpTimer timer;
    EXPECT_TRUE(Eventually([&] { return (timer = TimerOf(port, ntohs(mine.sin_port))).kind == 2; }, kPatience))
        << "timer kind " << timer.kind;
    EXPECT_GT(timer.ticks, 0u);
    EXPECT_LE(timer.ticks, static_cast<unsigned long>(30 * ticksPerSecond));
    ::close(peer);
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
    // It greets first with a message the service discards, so it is a peer that talks.
    std::uint8_t greeting[2] = {0xFF, 0xFF};
    ASSERT_EQ(::recv(connection, greeting, sizeof greeting, MSG_WAITALL), ssize_t(sizeof greeting));
    EXPECT_EQ(greeting[0], 0x00);
    EXPECT_EQ(greeting[1], 0x00);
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
