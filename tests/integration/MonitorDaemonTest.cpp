// zelctl monitor and zelctl settings against the real daemon: what a
// technician sees of a pendant key and a peer key, a monitor that stops
// reading, the limit of four, and the settings in force with their source.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/Files.h"
#include "tests/support/LogWatcher.h"
#include "tests/support/Loopback.h"
#include "tests/support/PeerMessages.h"
#include "tests/support/Process.h"
#include "tests/support/Programs.h"
#include "tests/support/Settings.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace zel::test {
namespace {

namespace fs = std::filesystem;

// Runs a command to its end: its exit status, and what it wrote to both streams.
int RunCommand(const std::vector<std::string>& argv, std::string* output = nullptr) {
    const Finished run = RunToEnd({.args = argv, .output = Stream::Pipe(), .error = Stream::Pipe()});
    if (output) *output = run.out + run.err;
    return run.status;
}

// The index of the first line at or after `from` that holds `text`, or npos.
std::size_t Find(const std::vector<std::string>& lines, const std::string& text, std::size_t from = 0) {
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (lines[i].find(text) != std::string::npos) return i;
    }
    return std::string::npos;
}

class MonitorDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        for (const std::string& binary : {ZelservicePath(), ZelctlPath(), PendantSimPath(), ZelPeerPath()}) {
            if (!fs::exists(binary)) GTEST_SKIP() << binary << " not built";
        }
        ASSERT_TRUE(dir_.Made());
        fs::create_directory(dir_ / "devices");
        port_ = FreeLoopbackPort();
        dir_.Write("zelservice.reg",
                   ParameterSettings({{"Port", port_}, {"MouseStep2", 12}}, "\n") + "\"ZELMouse\"=\"1\"\n");
        ASSERT_TRUE(
            sim_.Start({.args = {PendantSimPath(), "--devices", dir_.File("devices"), "--no-nuv", "--no-filter"},
                        .input = Stream::Pipe(),
                        .output = Stream::File(dir_.File("sim.out")),
                        .error = Stream::File(dir_.File("sim.err"))}));
        ASSERT_TRUE(simOut_.WaitFor("ready"));
        ASSERT_TRUE(daemon_.Start({.args = DaemonCommandLine(dir_.File("zelservice.reg"), dir_.File("devices"),
                                                             "record:" + dir_.File("input.txt"), dir_.File("control")),
                                   .output = Stream::File(dir_.File("daemon.out")),
                                   .error = Stream::File(dir_.File("daemon.err"))}));
        ASSERT_TRUE(daemonErr_.WaitFor("listening to port")) << daemonErr_.Text();
        ASSERT_TRUE(simOut_.WaitFor("open LumCanPnP"));
    }
    void TearDown() override {
        for (auto& monitor : monitors_) monitor->Stop();
        daemon_.Stop();
        sim_.Stop();
    }

    // zelctl monitor, its output in a file of its own.
    LogWatcher StartMonitor(const std::string& name) {
        auto monitor = std::make_unique<Process>();
        EXPECT_TRUE(monitor->Start({.args = {ZelctlPath(), "--control", dir_.File("control"), "monitor"},
                                    .output = Stream::File(dir_.File(name)),
                                    .error = Stream::File(dir_.File(name + ".err"))}));
        monitors_.push_back(std::move(monitor));
        return LogWatcher(dir_ / name);
    }
    void SimSend(const std::string& line) { ASSERT_TRUE(sim_.Write(line + "\n")) << line; }
    int Peer(const std::vector<std::string>& words) {
        std::vector<std::string> argv = {ZelPeerPath(), "127.0.0.1:" + std::to_string(port_)};
        argv.insert(argv.end(), words.begin(), words.end());
        return RunCommand(argv);
    }
    // A control connection that asks for the monitor and then never reads.
    int StalledMonitor() {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = dir_.File("control");
        std::memcpy(address.sun_path, path.c_str(), path.size());
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
        const int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        if (::send(fd, "monitor\n", 8, MSG_NOSIGNAL) != 8) return -1;
        return fd;
    }

    TempDir dir_{"zel-monitor"};
    LogWatcher simOut_{dir_ / "sim.out"};
    LogWatcher daemonErr_{dir_ / "daemon.err"};
    LogWatcher input_{dir_ / "input.txt"};
    std::uint32_t port_ = 0;
    Process sim_;
    Process daemon_;
    std::vector<std::unique_ptr<Process>> monitors_;
};

TEST_F(MonitorDaemon, PendantAndPeerKeysShowAsFrameKeyAndRecordLinesInOrder) {
    LogWatcher monitor = StartMonitor("monitor.out");
    ASSERT_TRUE(monitor.WaitFor("monitoring the service on"));
    SimSend("key 63");
    ASSERT_TRUE(monitor.WaitFor("record key vk=0x41 scan=0x001e flags=0x0000")) << monitor.Text();
    ASSERT_EQ(Peer({"key", "64"}), 0);
    ASSERT_TRUE(monitor.WaitFor("record key vk=0x53 scan=0x001f flags=0x0000")) << monitor.Text();
    ASSERT_TRUE(monitor.WaitFor("connected to 127.0.0.1"));

    const auto lines = monitor.Lines();
    const std::size_t frame = Find(lines, "frame LumCanPnP 01 00 00 01 01 3f 00 00 00 00 00 00 00 00");
    const std::size_t pendantKey = Find(lines, "key pendant code=63 press", frame);
    const std::size_t pendantRecord = Find(lines, "record key vk=0x41 scan=0x001e", pendantKey);
    const std::size_t peerKey = Find(lines, "key peer code=64 press", pendantRecord);
    const std::size_t peerRecord = Find(lines, "record key vk=0x53 scan=0x001f", peerKey);
    EXPECT_NE(frame, std::string::npos) << monitor.Text();
    EXPECT_NE(pendantKey, std::string::npos) << monitor.Text();
    EXPECT_NE(pendantRecord, std::string::npos) << monitor.Text();
    EXPECT_NE(peerKey, std::string::npos) << monitor.Text();
    EXPECT_NE(peerRecord, std::string::npos) << monitor.Text();
    // Event-log entries too, and every line has its time stamp.
    EXPECT_NE(Find(lines, "event 0x40000003 information ZelService: connected to 127.0.0.1"), std::string::npos);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        EXPECT_TRUE(lines[i].size() > 16 && lines[i][2] == ':' && lines[i][5] == ':' && lines[i][8] == '.' &&
                    lines[i][15] == ' ')
            << lines[i];
    }
}

TEST_F(MonitorDaemon, AMonitorThatStopsReadingIsDroppedAndKeysGoOn) {
    const int stalled = StalledMonitor();
    ASSERT_GE(stalled, 0);
    // Frames of an id the service ignores: each a monitor line, nothing typed.
    std::string burst;
    for (int i = 0; i < 12000; ++i) burst += "frame 01 00 07 00 01 55 00 00 00 00 00 00 00 00\n";
    ASSERT_TRUE(sim_.Write(burst));
    SimSend("key 63");
    ASSERT_TRUE(input_.WaitFor("key vk=0x41 scan=0x001e")) << daemonErr_.Text();
    // The stalled one is gone: four others fit.
    std::vector<LogWatcher> others;
    for (int i = 0; i < 4; ++i) others.push_back(StartMonitor("m" + std::to_string(i)));
    for (auto& other : others) EXPECT_TRUE(other.WaitFor("monitoring the service on")) << other.Text();
    SimSend("release 63");
    for (auto& other : others) EXPECT_TRUE(other.WaitFor("key pendant code=63 release")) << other.Text();
    ::close(stalled);
}

TEST_F(MonitorDaemon, AMonitorThatPausesGetsEveryLineWhenItReadsAgain) {
    const int paused = StalledMonitor();
    ASSERT_GE(paused, 0);
    // Attached once its greeting line has come.
    std::string text;
    char chunk[65536];
    const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < patience) {
        pollfd ready{paused, POLLIN, 0};
        if (::poll(&ready, 1, 200) <= 0) continue;
        const ssize_t got = ::recv(paused, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        text.append(chunk, static_cast<std::size_t>(got));
    }
    ASSERT_NE(text.find('\n'), std::string::npos) << "no greeting: " << text;
    // More lines than the socket holds, fewer than the backlog may keep: the
    // rest waits in the service and follows once the monitor reads again.
    constexpr int kFrames = 2500;  // about 180 KB of lines, under the 256 KB backlog
    std::string burst;
    for (int i = 0; i < kFrames; ++i) burst += "frame 01 00 07 00 01 55 00 00 00 00 00 00 00 00\n";
    ASSERT_TRUE(sim_.Write(burst));
    SimSend("key 63");
    ASSERT_TRUE(input_.WaitFor("key vk=0x41 scan=0x001e")) << daemonErr_.Text();
    while (text.find("key pendant code=63 press") == std::string::npos && std::chrono::steady_clock::now() < patience) {
        pollfd ready{paused, POLLIN, 0};
        if (::poll(&ready, 1, 200) <= 0) continue;
        const ssize_t got = ::recv(paused, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        text.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(paused);
    std::size_t frames = 0;
    for (std::size_t at = 0; (at = text.find("frame LumCanPnP 01 00 07 00 01 55", at)) != std::string::npos; ++at) {
        ++frames;
    }
    EXPECT_EQ(frames, static_cast<std::size_t>(kFrames)) << text.size() << " bytes read";
    EXPECT_NE(text.find("key pendant code=63 press"), std::string::npos);
}

TEST_F(MonitorDaemon, AFifthMonitorIsRefusedWithAClearMessage) {
    std::vector<LogWatcher> four;
    for (int i = 0; i < 4; ++i) four.push_back(StartMonitor("m" + std::to_string(i)));
    for (auto& monitor : four) ASSERT_TRUE(monitor.WaitFor("monitoring the service on"));
    std::string out;
    EXPECT_EQ(RunCommand({ZelctlPath(), "--control", dir_.File("control"), "monitor"}, &out), 1);
    EXPECT_NE(out.find("too many monitors: at most 4 at once"), std::string::npos) << out;
    // The four still get their lines.
    SimSend("key 63");
    for (auto& monitor : four) EXPECT_TRUE(monitor.WaitFor("key pendant code=63 press"));
}

TEST_F(MonitorDaemon, SettingsShowEachValueInForceAndItsSource) {
    std::string out;
    ASSERT_EQ(RunCommand({ZelctlPath(), "--control", dir_.File("control"), "settings"}, &out), 0) << out;
    const std::string file = dir_.File("zelservice.reg");
    EXPECT_NE(out.find("Port = " + std::to_string(port_)), std::string::npos) << out;
    EXPECT_NE(out.find("MouseStep2 = 12 (0x0000000c)  from " + file), std::string::npos) << out;
    EXPECT_NE(out.find("MouseStep1 = 5 (0x00000005)  default"), std::string::npos) << out;
    EXPECT_NE(out.find("ZELMouse = 0 (0x00000000)  default (the stored value is REG_SZ"), std::string::npos) << out;
    EXPECT_NE(out.find("PeerMask = 255.255.255.255 (0xffffffff)  default"), std::string::npos) << out;
    EXPECT_NE(out.find("AddressPassInterval = 60"), std::string::npos) << out;
    EXPECT_NE(out.find("InputAgent"), std::string::npos) << "the session agents' value, read on Linux too: " << out;
}

}  // namespace
}  // namespace zel::test
