// The pendant link inside the real daemon: zel-pendant-sim stands in for the
// drivers in the devices folder, zelservice opens them, `--input record:FILE`
// records the keys, zelctl sends the display controls. The address pass runs
// the system's ping inside a network namespace of the test's own, where only
// 127.0.0.1 is ever probed.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "link/PendantFrame.h"
#include "platform/posix/PosixDeviceProtocol.h"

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

// Runs a command to its end; its exit status and standard output.
int RunCommand(const std::vector<std::string>& argv, std::string* output = nullptr) {
    const Finished run = RunToEnd({.args = argv, .output = Stream::Pipe()});
    if (output) *output = run.out;
    return run.status;
}

// The state letter of a process in /proc: 'T' while it is stopped.
char ProcessState(pid_t pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// A connection to a device entry of the simulator, as the service's open makes it.
int ConnectToEntry(const fs::path& entry) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = entry.string();
    if (path.size() >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class LinkDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        for (const std::string& binary : {ZelservicePath(), ZelctlPath(), PendantSimPath()}) {
            if (!fs::exists(binary)) GTEST_SKIP() << binary << " not built";
        }
        ASSERT_TRUE(dir_.Made());
        fs::create_directory(dir_ / "devices");
    }
    void TearDown() override {
        daemon_.Stop();
        sim_.Stop();
    }

    void WriteSettings(std::uint32_t passInterval) {
        dir_.Write("zelservice.reg",
                   ParameterSettings({{"Port", FreeLoopbackPort()}, {"AddressPassInterval", passInterval}}, "\n"));
    }

    // The simulator, reading its command lines from a pipe or from `input`.
    Launch SimLaunch(std::vector<std::string> options, Stream input = Stream::Pipe()) const {
        std::vector<std::string> argv = {PendantSimPath(), "--devices", dir_.File("devices")};
        argv.insert(argv.end(), options.begin(), options.end());
        return {.args = argv,
                .input = input,
                .output = Stream::File(dir_.File("sim.out")),
                .error = Stream::File(dir_.File("sim.err"))};
    }

    void StartSim(std::vector<std::string> options = {}) {
        ASSERT_TRUE(sim_.Start(SimLaunch(options)));
        ASSERT_TRUE(SimSays("ready"));
    }
    // One command line to the simulator.
    void SimSend(const std::string& line) { ASSERT_TRUE(sim_.Write(line + "\n")) << line; }

    // The daemon, optionally inside a network namespace of its own.
    void StartDaemon(std::uint32_t passInterval = 60, bool ownNetwork = false) {
        WriteSettings(passInterval);
        std::vector<std::string> argv = DaemonCommandLine(dir_.File("zelservice.reg"), dir_.File("devices"),
                                                          "record:" + dir_.File("input.txt"), dir_.File("control"));
        if (ownNetwork) argv.insert(argv.begin(), {"/usr/bin/unshare", "-n", "--"});
        ASSERT_TRUE(daemon_.Start({.args = argv,
                                   .output = Stream::File(dir_.File("daemon.out")),
                                   .error = Stream::File(dir_.File("daemon.err"))}));
        ASSERT_TRUE(Eventually([&] { return fs::exists(dir_ / "control"); })) << DaemonLog();
    }

    std::vector<std::string> SimLines() { return simOut_.Lines(); }
    std::string DaemonLog() { return daemonErr_.Text(); }
    bool SimSays(const std::string& text) { return simOut_.WaitFor(text); }
    // Lines of the simulator that are exactly this text.
    std::size_t SimCount(const std::string& text) { return simOut_.CountExact(text); }
    std::size_t DaemonCount(const std::string& text) { return daemonErr_.Count(text); }
    int Ctl(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {ZelctlPath(), "--control", dir_.File("control")};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunCommand(argv);
    }

    TempDir dir_{"zel-link-daemon"};
    LogWatcher simOut_{dir_ / "sim.out"};
    LogWatcher daemonErr_{dir_ / "daemon.err"};
    Process sim_;
    Process daemon_;
};

TEST_F(LinkDaemon, KeyFrameFromTheSimulatorBecomesTheRecordedKey) {
    StartSim();
    StartDaemon();
    ASSERT_TRUE(SimSays("open LumCanPnP"));
    ASSERT_TRUE(Eventually([&] { return DaemonCount("ZEL init") == 1; })) << DaemonLog();
    SimSend("key 1");  // code 1 is F9
    SimSend("release 1");
    ASSERT_TRUE(Eventually([&] { return ReadLines(dir_ / "input.txt").size() >= 2; })) << DaemonLog();
    const auto records = ReadLines(dir_ / "input.txt");
    EXPECT_NE(records[0].find("key vk=0x78 "), std::string::npos) << records[0];
    EXPECT_NE(records[0].find("flags=0x0000"), std::string::npos) << records[0];
    EXPECT_NE(records[1].find("key vk=0x78 "), std::string::npos) << records[1];
    EXPECT_NE(records[1].find("flags=0x0002"), std::string::npos) << records[1];
}

TEST_F(LinkDaemon, ContrastControlIsWrittenToThePendant) {
    StartSim();
    StartDaemon();
    ASSERT_TRUE(SimSays("open LumCanPnP"));
    ASSERT_EQ(Ctl({"contrast", "7"}), 0);
    EXPECT_TRUE(SimSays("written 02 00 00 06 01 07 00 00 00 00 00 00 00 00")) << DaemonLog();
    ASSERT_EQ(Ctl({"brightness", "15"}), 0);
    EXPECT_TRUE(SimSays("written 02 00 08 06 01 0F 00 00 00 00 00 00 00 00")) << DaemonLog();
}

TEST_F(LinkDaemon, UnpluggedCanDeviceIsClosedAndOpenedAgain) {
    StartSim({"--no-nuv"});
    StartDaemon();
    ASSERT_TRUE(SimSays("open LumCanPnP"));
    ASSERT_TRUE(Eventually([&] { return DaemonCount("ZEL init") == 1; })) << DaemonLog();
    // The filter device is opened after "ZEL init"; the first listen follows
    // the whole connect.
    ASSERT_TRUE(Eventually([&] { return DaemonCount("listening to port") == 1; })) << DaemonLog();
    const std::size_t closedBefore = DaemonCount("driver closed");
    const std::size_t openedBefore = DaemonCount("driver opened");
    SimSend("unplug can");
    ASSERT_TRUE(Eventually([&] { return SimCount("open LumCanPnP") == 2; })) << DaemonLog();
    ASSERT_TRUE(Eventually([&] { return DaemonCount("ZEL init") == 2; })) << DaemonLog();
    // The reconnect reopens the CAN device and the filter device.
    EXPECT_TRUE(Eventually([&] {
        return DaemonCount("driver closed") >= closedBefore + 2 && DaemonCount("driver opened") >= openedBefore + 2;
    })) << DaemonLog();
    // And the link works again.
    SimSend("key 2");
    EXPECT_TRUE(Eventually([&] { return AnyContains(ReadLines(dir_ / "input.txt"), "vk=0x79"); })) << DaemonLog();
}

// Pendant key 63 (the letter A) and the key switch held when the link goes:
// the record holds both releases within 2 s of the link going, whatever
// took it away.
struct LinkLoss {
    const char* name;
    std::function<void(LinkDaemon&)> lose;
};

class LinkDaemonLoss : public LinkDaemon, public ::testing::WithParamInterface<LinkLoss> {
public:
    void Unplug() { SimSend("unplug can"); }
    void KillSimulator() { sim_.Signal(SIGKILL); }
};

TEST_P(LinkDaemonLoss, AKeyHeldWhenTheLinkGoesIsLetUp) {
    StartSim({"--no-nuv"});
    StartDaemon();
    ASSERT_TRUE(Eventually([&] { return DaemonCount("ZEL init") == 1; })) << DaemonLog();
    SimSend("key 63");
    SimSend("switch 0x20");
    ASSERT_TRUE(Eventually([&] { return ReadLines(dir_ / "input.txt").size() >= 2; })) << DaemonLog();
    const auto lost = std::chrono::steady_clock::now();
    GetParam().lose(*this);
    ASSERT_TRUE(Eventually([&] { return ReadLines(dir_ / "input.txt").size() >= 4; }, std::chrono::seconds(2)))
        << DaemonLog();
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - lost).count();
    std::printf("link lost (%s): key let up after %lld ms\n", GetParam().name, static_cast<long long>(took));
    const auto records = ReadLines(dir_ / "input.txt");
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0], "key vk=0x41 scan=0x001e flags=0x0000");
    EXPECT_EQ(records[1], "key vk=0xe9 scan=0x0000 flags=0x0000");
    EXPECT_EQ(records[2].rfind("key vk=0x41 ", 0), 0u) << records[2];
    EXPECT_NE(records[2].find(" flags=0x0002"), std::string::npos) << records[2];
    EXPECT_EQ(records[3], "key vk=0xe9 scan=0x0000 flags=0x0002");
}

INSTANTIATE_TEST_SUITE_P(
    Losses, LinkDaemonLoss,
    ::testing::Values(LinkLoss{"Unplug", [](LinkDaemon& t) { static_cast<LinkDaemonLoss&>(t).Unplug(); }},
                      LinkLoss{"SimulatorKilled",
                               [](LinkDaemon& t) { static_cast<LinkDaemonLoss&>(t).KillSimulator(); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinkDaemon, ShortFrameIsReportedAndNotDecoded) {
    StartSim({"--no-nuv"});
    StartDaemon();
    ASSERT_TRUE(SimSays("open LumCanPnP"));
    SimSend("frame 01 00 00 01");
    ASSERT_TRUE(Eventually([&] { return DaemonCount("read error 4 of 14 bytes") == 1; })) << DaemonLog();
    SimSend("key 3");
    ASSERT_TRUE(Eventually([&] { return !ReadLines(dir_ / "input.txt").empty(); })) << DaemonLog();
    EXPECT_NE(ReadLines(dir_ / "input.txt")[0].find("vk=0x7a"), std::string::npos);
}

// A pendant driver that appears after the daemon started: the entry's
// notice brings the link within a second, long before the next retry (6 s),
// and the retries before it wrote nothing.
TEST_F(LinkDaemon, SimulatorStartedAfterTheDaemonIsConnectedWithinASecond) {
    StartDaemon();
    ASSERT_TRUE(Eventually([&] { return DaemonCount("listening to port") == 1; })) << DaemonLog();
    // One line names the three drivers, each with its reason.
    ASSERT_EQ(DaemonCount("failed to open driver"), 1u) << DaemonLog();
    EXPECT_EQ(DaemonCount("failed to open driver \\\\.\\LumCanPnP, \\\\.\\NuvRax, \\\\.\\KbFiltrDev (" +
                          dir_.File("devices") + "/LumCanPnP: No such file or directory; "),
              1u)
        << DaemonLog();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    StartSim({"--no-nuv"});
    const auto ready = std::chrono::steady_clock::now();
    ASSERT_TRUE(SimSays("open LumCanPnP")) << DaemonLog();
    EXPECT_LT(std::chrono::steady_clock::now() - ready, std::chrono::seconds(1));
    ASSERT_TRUE(Eventually([&] { return DaemonCount("ZEL init") == 1; })) << DaemonLog();
    EXPECT_EQ(DaemonCount("failed to open driver"), 1u) << DaemonLog();
    SimSend("key 63");
    SimSend("release 63");
    ASSERT_TRUE(Eventually([&] { return ReadLines(dir_ / "input.txt").size() >= 2; })) << DaemonLog();
    EXPECT_NE(ReadLines(dir_ / "input.txt")[0].find("vk=0x41"), std::string::npos);
    EXPECT_TRUE(Eventually([&] { return SimCount("open KbFiltrDev") == 1; })) << DaemonLog();
}

// The CAN device removed during key traffic and restored: the reconnect
// finds it gone and says so once, the restored entry is opened within a
// second, and keys arrive again.
TEST_F(LinkDaemon, DeviceRemovedAndRestoredDuringTrafficCarriesKeysAgain) {
    StartSim({"--no-nuv"});
    StartDaemon();
    ASSERT_TRUE(SimSays("open LumCanPnP"));
    for (int i = 0; i < 20; ++i) SimSend("key 63\nrelease 63");
    SimSend("remove can");
    for (int i = 0; i < 20; ++i) SimSend("key 64\nrelease 64");
    // The reconnect: one line for NUV and CAN, gone.
    ASSERT_TRUE(Eventually([&] { return DaemonCount("failed to open driver") == 2; })) << DaemonLog();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    SimSend("restore can");
    const auto restored = std::chrono::steady_clock::now();
    ASSERT_TRUE(Eventually([&] { return SimCount("open LumCanPnP") == 2; })) << DaemonLog();
    EXPECT_LT(std::chrono::steady_clock::now() - restored, std::chrono::seconds(1));
    ASSERT_TRUE(Eventually([&] { return DaemonCount("ZEL init") == 2; })) << DaemonLog();
    EXPECT_EQ(DaemonCount("failed to open driver"), 2u) << DaemonLog();
    const std::size_t before = ReadLines(dir_ / "input.txt").size();
    SimSend("key 65");
    SimSend("release 65");
    ASSERT_TRUE(Eventually([&] { return ReadLines(dir_ / "input.txt").size() >= before + 2; })) << DaemonLog();
    EXPECT_NE(ReadLines(dir_ / "input.txt")[before].find("vk=0x44"), std::string::npos);
}

struct ProbeCase {
    const char* name;
    const char* probe;
    bool linked;
};

class LinkDaemonProbe : public LinkDaemon, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(LinkDaemonProbe, NuvLinkIsChosenByTheProbe) {
    StartSim({"--no-can", "--nuv-probe", GetParam().probe});
    StartDaemon();
    ASSERT_TRUE(SimSays("open KbFiltrDev")) << DaemonLog();
    ASSERT_TRUE(Eventually([&] { return DaemonCount("listening to port") == 1; })) << DaemonLog();
    EXPECT_EQ(DaemonCount("ZEL init"), GetParam().linked ? 1u : 0u) << DaemonLog();
    EXPECT_EQ(SimCount("close NuvRax"), GetParam().linked ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Answers, LinkDaemonProbe,
                         ::testing::Values(ProbeCase{"BelowMinimum", "0x01FFFFFF", false},
                                           ProbeCase{"AtMinimum", "0x02000000", true},
                                           ProbeCase{"FiveBytes", "0:5", true}),
                         [](const auto& info) { return info.param.name; });

// The address pass with the real ping, in the daemon's own network
// namespace: with loopback down 127.0.0.1 does not answer, with it up it does.
TEST_F(LinkDaemon, AddressPassReportsWhatPingFindsInTheDaemonsNamespace) {
    if (!fs::exists("/usr/bin/unshare") || !fs::exists("/usr/bin/nsenter")) GTEST_SKIP() << "no unshare/nsenter";
    if (RunCommand({"/usr/bin/unshare", "-n", "--", "/bin/true"}) != 0) GTEST_SKIP() << "no network namespaces here";
    if (!fs::exists("/usr/bin/ping") && !fs::exists("/bin/ping")) GTEST_SKIP() << "no ping";
    StartSim({"--no-nuv"});
    SimSend("addresses 1:0:127.0.0.1");
    StartDaemon(1, true);
    ASSERT_TRUE(SimSays("open LumCanPnP"));
    ASSERT_TRUE(SimSays("state-report 1 1")) << DaemonLog();
    // The driver now holds state 1; loopback up makes the address answer.
    ASSERT_EQ(
        RunCommand({"/usr/bin/nsenter", "-t", std::to_string(daemon_.Pid()), "-n", "ip", "link", "set", "lo", "up"}),
        0);
    ASSERT_TRUE(SimSays("state-report 1 0")) << DaemonLog();
    EXPECT_EQ(SimCount("state-report 1 1"), 1u);
}

// The ping processes the daemon runs right now.
std::vector<pid_t> PingChildren(pid_t daemon) {
    std::vector<pid_t> pings;
    std::error_code ignored;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(daemon) + "/task", ignored)) {
        std::istringstream children(ReadFile((task.path() / "children").string()));
        for (pid_t child; children >> child;) {
            if (ReadFile("/proc/" + std::to_string(child) + "/comm") == "ping\n") pings.push_back(child);
        }
    }
    return pings;
}

// 42 addresses that never answer (the daemon's own network namespace ignores
// echo requests, so each probe waits its full second): a stop during the
// pass ends the running probe and the process within 3 s, not after the
// pass.
TEST_F(LinkDaemon, StopDuringAnAddressPassEndsTheProbeAndTheProcessWithinThreeSeconds) {
    if (!fs::exists("/usr/bin/unshare")) GTEST_SKIP() << "no unshare";
    if (RunCommand({"/usr/bin/unshare", "-n", "--", "/bin/true"}) != 0) GTEST_SKIP() << "no network namespaces here";
    if (!fs::exists("/usr/bin/ping")) GTEST_SKIP() << "no ping";
    StartSim({"--no-nuv"});
    std::string list = "addresses";
    for (int i = 1; i <= 42; ++i) list += " " + std::to_string(i) + ":0:127.0.0." + std::to_string(i);
    SimSend(list);
    WriteSettings(1);
    std::string command = "ip link set lo up && echo 1 > /proc/sys/net/ipv4/icmp_echo_ignore_all && exec";
    for (const std::string& word : DaemonCommandLine(dir_.File("zelservice.reg"), dir_.File("devices"),
                                                     "record:" + dir_.File("input.txt"), dir_.File("control"))) {
        command += " '" + word + "'";
    }
    ASSERT_TRUE(daemon_.Start({.args = {"/usr/bin/unshare", "-n", "--", "/bin/sh", "-c", command},
                               .output = Stream::File(dir_.File("daemon.out")),
                               .error = Stream::File(dir_.File("daemon.err"))}));
    std::vector<pid_t> probes;
    ASSERT_TRUE(Eventually([&] { return !(probes = PingChildren(daemon_.Pid())).empty(); })) << DaemonLog();
    const auto stopAt = std::chrono::steady_clock::now();
    daemon_.Signal(SIGTERM);
    const int status = daemon_.Wait(std::chrono::seconds(3));
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopAt).count();
    std::printf("stop during an address pass: the process ended after %lld ms\n", static_cast<long long>(tookMs));
    EXPECT_EQ(status, 0) << "the daemon did not end within 3 s of the stop\n" << DaemonLog();
    EXPECT_EQ(DaemonCount("terminated"), 1u) << DaemonLog();
    for (pid_t probe : probes) {
        EXPECT_FALSE(fs::exists("/proc/" + std::to_string(probe))) << "probe " << probe << " was left behind";
    }
}

// The raw-frame pty mode, for a Windows build under Wine without its test
// drivers: the entries are links to ptys, read as byte streams, and device
// controls are not carried.
TEST_F(LinkDaemon, PtyEntriesCarryRawFramesBothWays) {
    StartSim({"--pty", "--no-nuv", "--no-filter"});
    ASSERT_TRUE(fs::is_symlink(dir_ / "devices" / "LumCanPnP"));
    StartDaemon();
    ASSERT_TRUE(Eventually([&] { return DaemonCount("ZEL init") == 1; })) << DaemonLog();
    SimSend("key 63");  // the 'a' key
    SimSend("release 63");
    ASSERT_TRUE(Eventually([&] { return ReadLines(dir_ / "input.txt").size() >= 2; })) << DaemonLog();
    EXPECT_NE(ReadLines(dir_ / "input.txt")[0].find("vk=0x41"), std::string::npos);
    ASSERT_EQ(Ctl({"brightness", "4"}), 0);
    EXPECT_TRUE(SimSays("written 02 00 08 06 01 04 00 00 00 00 00 00 00 00")) << DaemonLog();
    // A new pty behind the same entry: the read fails, the daemon reconnects.
    SimSend("unplug can");
    ASSERT_TRUE(Eventually([&] { return DaemonCount("ZEL init") == 2; })) << DaemonLog();
    SimSend("key 64");
    EXPECT_TRUE(Eventually([&] { return AnyContains(ReadLines(dir_ / "input.txt"), "vk=0x53"); })) << DaemonLog();
}

TEST_F(LinkDaemon, RemovedCanDeviceLeavesTheNuvLinkAfterTheReconnect) {
    StartSim();
    StartDaemon();
    ASSERT_TRUE(SimSays("open NuvRax"));
    ASSERT_TRUE(Eventually([&] { return DaemonCount("ZEL init") == 1; })) << DaemonLog();
    SimSend("remove can");
    // The failed read reconnects; only the NUV driver is left, and it passes its probe.
    ASSERT_TRUE(Eventually([&] { return DaemonCount("ZEL init") == 2; })) << DaemonLog();
    EXPECT_GE(DaemonCount("failed to open driver"), 1u);
    SimSend("key 5");
    EXPECT_TRUE(Eventually([&] { return AnyContains(ReadLines(dir_ / "input.txt"), "vk=0x7c"); })) << DaemonLog();
}

// Typed at a terminal, the simulator's keys are pendant keys.
TEST_F(LinkDaemon, KeysTypedAtTheSimulatorsTerminalArePendantKeys) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    ASSERT_TRUE(sim_.Start(SimLaunch({"--no-nuv"}, Stream::Descriptor(slave))));
    ::close(slave);
    ASSERT_TRUE(SimSays("ready"));
    ASSERT_TRUE(SimSays("keys are pendant keys"));
    StartDaemon();
    ASSERT_TRUE(Eventually([&] { return DaemonCount("ZEL init") == 1; })) << DaemonLog();
    const std::string typed = "a\x1b[A:switch 0x20\r";
    ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    // 'a' is key 63, the up arrow key 58; each is pressed and released.
    ASSERT_TRUE(Eventually([&] { return ReadLines(dir_ / "input.txt").size() >= 4; })) << DaemonLog();
    const auto records = ReadLines(dir_ / "input.txt");
    EXPECT_NE(records[0].find("vk=0x41"), std::string::npos) << records[0];
    EXPECT_NE(records[2].find("vk=0x26"), std::string::npos) << records[2];
    // The command line after ':' was carried out: the key switch on.
    EXPECT_TRUE(Eventually([&] { return AnyContains(ReadLines(dir_ / "input.txt"), "vk=0xe9"); })) << DaemonLog();
    ASSERT_EQ(::write(master, "\x04", 1), 1);  // Ctrl-D ends the simulator
    const int status = sim_.Wait();
    ASSERT_NE(status, -1) << "the simulator did not end";
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(fs::exists(dir_ / "devices" / "LumCanPnP"));
    ::close(master);
}

// An open the service has made before a key is typed is taken in before the
// key: the key is sent on the new connection instead of being refused as
// "not open". The simulator is stopped while both wait for it, so that it
// finds them in one turn.
TEST_F(LinkDaemon, SimulatorTakesInAnOpenBeforeTheKeyThatFollowsIt) {
    StartSim({"--no-nuv", "--no-filter"});
    sim_.Signal(SIGSTOP);
    const bool stopped = Eventually([&] { return ProcessState(sim_.Pid()) == 'T'; });
    const int service = stopped ? ConnectToEntry(dir_ / "devices" / "LumCanPnP") : -1;
    const bool sent = service >= 0 && sim_.Write("key 1\n");
    sim_.Signal(SIGCONT);
    ASSERT_TRUE(stopped);
    ASSERT_GE(service, 0) << std::strerror(errno);
    ASSERT_TRUE(sent);

    posix::devproto::Parser parser;
    posix::devproto::Message message;
    const bool received = Eventually([&] {
        std::uint8_t buffer[256];
        const ssize_t n = ::read(service, buffer, sizeof buffer);
        if (n > 0) parser.Feed(buffer, static_cast<std::size_t>(n));
        // The address count the driver pushes on the open comes first.
        while (parser.Next(message)) {
            if (message.type != posix::devproto::kStandingAnswer) return true;
        }
        return SimCount("error: LumCanPnP is not open") != 0;
    });
    ::close(service);
    ASSERT_TRUE(received);
    EXPECT_EQ(SimCount("error: LumCanPnP is not open"), 0u) << JoinLines(SimLines());
    const PendantFrame key = MakeFrame(kFrameFromPendant, kFrameIdKey, 1, 1);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&key);
    EXPECT_EQ(message.type, posix::devproto::kFrame);
    EXPECT_EQ(message.payload, posix::devproto::Bytes(bytes, bytes + sizeof key));
    EXPECT_TRUE(SimSays("open LumCanPnP"));
}

// The address count asked on every loop turn while it is 0: a driver that
// pushes it is not asked again on the key path, and the count it pushes
// later starts the address list's fetch; a driver that does not push is
// asked on every turn, as before.
struct CountCase {
    const char* name;
    bool push;
};

class LinkDaemonCount : public LinkDaemon, public ::testing::WithParamInterface<CountCase> {
protected:
    // The simulator's "asked" line, as its counts.
    std::map<std::string, unsigned long> Asked() {
        const std::size_t before = simOut_.Count("asked count=");
        SimSend("asked");
        std::map<std::string, unsigned long> counts;
        if (!Eventually([&] { return simOut_.Count("asked count=") > before; })) return counts;
        std::string last;
        for (const std::string& line : SimLines()) {
            if (line.rfind("asked ", 0) == 0) last = line;
        }
        std::istringstream fields(last.substr(6));
        for (std::string field; fields >> field;) {
            const std::size_t equals = field.find('=');
            counts[field.substr(0, equals)] = std::stoul(field.substr(equals + 1));
        }
        return counts;
    }
};

TEST_P(LinkDaemonCount, CountIsAskedOnTheKeyPathOnlyWithoutAPush) {
    const bool push = GetParam().push;
    StartSim(push ? std::vector<std::string>{"--no-nuv"} : std::vector<std::string>{"--no-nuv", "--no-push"});
    StartDaemon(1);
    ASSERT_TRUE(SimSays("open LumCanPnP"));
    if (push) {
        ASSERT_TRUE(SimSays("standing address-count 0"));
    }
    ASSERT_TRUE(Eventually([&] { return DaemonCount("ZEL init") == 1; })) << DaemonLog();
    const unsigned long countBefore = Asked()["count"];
    constexpr int kKeys = 20;
    // Apart, so that each key has loop turns of its own.
    for (int i = 0; i < kKeys; ++i) {
        SimSend("key 63\nrelease 63");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(Eventually([&] { return ReadLines(dir_ / "input.txt").size() >= 2 * kKeys; })) << DaemonLog();
    const unsigned long countAfterKeys = Asked()["count"];
    if (push) {
        // At most the first turn's, before the push was taken in; that one
        // may reach the simulator a moment after the start-up was seen.
        EXPECT_LE(countBefore, 1u) << "at most the first turn, before the push was taken in";
        EXPECT_LE(countAfterKeys, 1u) << "no count asked for the keys";
    } else {
        EXPECT_GE(countAfterKeys - countBefore, static_cast<unsigned long>(kKeys)) << "one per key at least";
        EXPECT_EQ(SimCount("standing address-count 0"), 0u);
    }
    // The list appears: the count changes, and the next pass fetches the list.
    SimSend("addresses 1:0:127.0.0.1");
    EXPECT_TRUE(Eventually([&] { return Asked()["list"] >= 1; }, std::chrono::seconds(5))) << DaemonLog();
    if (push) {
        EXPECT_LE(Asked()["count"], 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Drivers, LinkDaemonCount,
                         ::testing::Values(CountCase{"Pushing", true}, CountCase{"NotPushing", false}),
                         [](const auto& info) { return info.param.name; });

// The simulator on its own: bad lines get an error line and it goes on.
TEST_F(LinkDaemon, SimulatorAnswersBadCommandLinesAndGoesOn) {
    StartSim({"--no-nuv"});
    const std::vector<std::string> bad = {"bogus",
                                          "key",
                                          "key 300",
                                          "key -1",
                                          "switch x",
                                          "frame",
                                          "frame 01 zz",
                                          "frame " + std::string(15 * 3, '0'),
                                          "unplug mouse",
                                          "restore can",
                                          "addresses 1:0:300.0.0.1",
                                          "addresses 1:0",
                                          "addresses a:0:127.0.0.1",
                                          "connected now",
                                          "key 5"};
    for (const std::string& line : bad) SimSend(line);
    SimSend("remove can");
    SimSend("restore can");
    SimSend("help");
    ASSERT_TRUE(SimSays("usage: zel-pendant-sim"));
    std::size_t errors = 0;
    for (const std::string& line : SimLines()) errors += line.rfind("error: ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(errors, bad.size()) << [&] {
        std::string all;
        for (const std::string& line : SimLines()) all += line + "\n";
        return all;
    }();
    EXPECT_TRUE(fs::exists(dir_ / "devices" / "LumCanPnP"));
    EXPECT_FALSE(fs::exists(dir_ / "devices" / "NuvRax"));
}

TEST(LinkPendantSim, HelpAndBadOptions) {
    if (!fs::exists(PendantSimPath())) GTEST_SKIP() << "zel-pendant-sim not built";
    std::string help;
    EXPECT_EQ(RunCommand({PendantSimPath(), "--help"}, &help), 0);
    for (const char* text : {"--devices DIR", "--no-can", "--nuv-probe", "--pty", "unplug DEVICE", "state-report"}) {
        EXPECT_NE(help.find(text), std::string::npos) << text;
    }
    EXPECT_EQ(RunCommand({PendantSimPath()}), 2);
    EXPECT_EQ(RunCommand({PendantSimPath(), "--devices", "/tmp", "--nuv-probe", "x"}), 2);
    EXPECT_EQ(RunCommand({PendantSimPath(), "--devices", "/tmp", "--frobnicate"}), 2);
}

}  // namespace
}  // namespace zel::test
