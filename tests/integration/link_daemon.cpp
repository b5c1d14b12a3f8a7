// The pendant link inside the real daemon: zel-pendant-sim stands in for the
// drivers in the devices folder, zelservice opens them, `--input record:FILE`
// records the keys, zelctl sends the display controls. The address pass runs
// the system's ping inside a network namespace of the test's own, where only
// 127.0.0.1 is ever probed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zel::test {
namespace {

namespace fs = std::filesystem;

// Bounds every wait, so that a fault fails the test instead of hanging it.
constexpr auto kPatience = std::chrono::seconds(20);
const std::string kDaemon = std::string(ZEL_BINARY_DIR) + "/app/posix/zelservice";
const std::string kCtl = std::string(ZEL_BINARY_DIR) + "/tools/zelctl/zelctl";
const std::string kSim = std::string(ZEL_BINARY_DIR) + "/tools/zel-pendant-sim/zel-pendant-sim";

bool Eventually(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::uint16_t FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

std::vector<std::string> ReadLines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool Contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

// A child process with its standard output (and, for the simulator, input)
// on pipes or in files.
struct Child {
    pid_t pid = -1;
    int input = -1;  // its standard input, or -1

    bool Spawn(const std::vector<std::string>& argv, bool withInput, const fs::path& out, const fs::path& err,
               int stdinFd = -1) {
        int pipeFds[2] = {-1, -1};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (stdinFd >= 0) {
            posix_spawn_file_actions_adddup2(&actions, stdinFd, STDIN_FILENO);
        } else if (withInput) {
            if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
            posix_spawn_file_actions_adddup2(&actions, pipeFds[0], STDIN_FILENO);
        } else {
            posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        }
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (withInput) {
            ::close(pipeFds[0]);
            input = pipeFds[1];
        }
        return rc == 0;
    }
    void Send(const std::string& line) const {
        const std::string text = line + "\n";
        ASSERT_EQ(::write(input, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    int Stop() {
        if (pid <= 0) return -1;
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        if (input >= 0) ::close(input);
        input = -1;
        return status;
    }
};

// Runs a command to its end; its exit status and standard output.
int RunCommand(const std::vector<std::string>& argv, std::string* output = nullptr) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    std::string text;
    char buffer[512];
    ssize_t n;
    while (rc == 0 && (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
    ::close(pipeFds[0]);
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (output) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class LinkDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        for (const std::string& binary : {kDaemon, kCtl, kSim}) {
            if (!fs::exists(binary)) GTEST_SKIP() << binary << " not built";
        }
        char pattern[] = "/tmp/zel-link-daemon-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        fs::create_directory(dir_ / "devices");
    }
    void TearDown() override {
        daemon_.Stop();
        sim_.Stop();
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    void WriteSettings(std::uint32_t passInterval) {
        std::ofstream reg(dir_ / "zelservice.reg");
        char port[16];
        std::snprintf(port, sizeof port, "%08x", FreePort());
        char interval[16];
        std::snprintf(interval, sizeof interval, "%08x", passInterval);
        reg << "Windows Registry Editor Version 5.00\n\n"
            << "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\ZelService\\Parameter]\n"
            << "\"Port\"=dword:" << port << "\n"
            << "\"AddressPassInterval\"=dword:" << interval << "\n";
    }

    void StartSim(std::vector<std::string> options = {}) {
        std::vector<std::string> argv = {kSim, "--devices", (dir_ / "devices").string()};
        argv.insert(argv.end(), options.begin(), options.end());
        ASSERT_TRUE(sim_.Spawn(argv, true, dir_ / "sim.out", dir_ / "sim.err"));
        ASSERT_TRUE(SimSays("ready"));
    }

    // The daemon, optionally inside a network namespace of its own.
    void StartDaemon(std::uint32_t passInterval = 60, bool ownNetwork = false) {
        WriteSettings(passInterval);
        std::vector<std::string> argv = {kDaemon,
                                         "--settings",
                                         (dir_ / "zelservice.reg").string(),
                                         "--devices",
                                         (dir_ / "devices").string(),
                                         "--input",
                                         "record:" + (dir_ / "input.txt").string(),
                                         "--log",
                                         "stderr",
                                         "--control",
                                         (dir_ / "control").string()};
        if (ownNetwork) argv.insert(argv.begin(), {"/usr/bin/unshare", "-n", "--"});
        ASSERT_TRUE(daemon_.Spawn(argv, false, dir_ / "daemon.out", dir_ / "daemon.err"));
        ASSERT_TRUE(Eventually([&] { return fs::exists(dir_ / "control"); })) << DaemonLog();
    }

    std::vector<std::string> SimLines() { return ReadLines(dir_ / "sim.out"); }
    std::vector<std::string> DaemonLines() { return ReadLines(dir_ / "daemon.err"); }
    std::string DaemonLog() {
        std::string text;
        for (const std::string& line : DaemonLines()) text += line + "\n";
        return text;
    }
    bool SimSays(const std::string& text) { return Eventually([&] { return Contains(SimLines(), text); }); }
    // Lines of the simulator that are exactly this text.
    std::size_t SimCount(const std::string& text) {
        std::size_t n = 0;
        for (const std::string& line : SimLines()) n += line == text ? 1 : 0;
        return n;
    }
    std::size_t DaemonCount(const std::string& text) {
        std::size_t n = 0;
        for (const std::string& line : DaemonLines()) n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    int Ctl(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {kCtl, "--control", (dir_ / "control").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunCommand(argv);
    }

    fs::path dir_;
    Child sim_;
    Child daemon_;
};

TEST_F(LinkDaemon, KeyFrameFromTheSimulatorBecomesTheRecordedKey) {
    StartSim();
    StartDaemon();
    ASSERT_TRUE(SimSays("open LumCanPnP"));
    ASSERT_TRUE(Eventually([&] { return DaemonCount("ZEL init") == 1; })) << DaemonLog();
    sim_.Send("key 1");  // code 1 is F9
    sim_.Send("release 1");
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
    const std::size_t closedBefore = DaemonCount("driver closed");
    const std::size_t openedBefore = DaemonCount("driver opened");
    sim_.Send("unplug can");
    ASSERT_TRUE(Eventually([&] { return SimCount("open LumCanPnP") == 2; })) << DaemonLog();
    ASSERT_TRUE(Eventually([&] { return DaemonCount("ZEL init") == 2; })) << DaemonLog();
    // The reconnect reopens the CAN device and the filter device.
    EXPECT_GE(DaemonCount("driver closed"), closedBefore + 2);
    EXPECT_GE(DaemonCount("driver opened"), openedBefore + 2);
    // And the link works again.
    sim_.Send("key 2");
    EXPECT_TRUE(Eventually([&] { return Contains(ReadLines(dir_ / "input.txt"), "vk=0x79"); })) << DaemonLog();
}

TEST_F(LinkDaemon, ShortFrameIsReportedAndNotDecoded) {
    StartSim({"--no-nuv"});
    StartDaemon();
    ASSERT_TRUE(SimSays("open LumCanPnP"));
    sim_.Send("frame 01 00 00 01");
    ASSERT_TRUE(Eventually([&] { return DaemonCount("read error 4 of 14 bytes") == 1; })) << DaemonLog();
    sim_.Send("key 3");
    ASSERT_TRUE(Eventually([&] { return !ReadLines(dir_ / "input.txt").empty(); })) << DaemonLog();
    EXPECT_NE(ReadLines(dir_ / "input.txt")[0].find("vk=0x7a"), std::string::npos);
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
    sim_.Send("addresses 1:0:127.0.0.1");
    StartDaemon(1, true);
    ASSERT_TRUE(SimSays("open LumCanPnP"));
    ASSERT_TRUE(SimSays("state-report 1 1")) << DaemonLog();
    // The driver now holds state 1; loopback up makes the address answer.
    ASSERT_EQ(RunCommand({"/usr/bin/nsenter", "-t", std::to_string(daemon_.pid), "-n", "ip", "link", "set", "lo", "up"}), 0);
    ASSERT_TRUE(SimSays("state-report 1 0")) << DaemonLog();
    EXPECT_EQ(SimCount("state-report 1 1"), 1u);
}


// The raw-frame pty mode the Windows build uses under Wine: the entries are
// links to ptys, read as byte streams, and device controls are not carried.
TEST_F(LinkDaemon, PtyEntriesCarryRawFramesBothWays) {
    StartSim({"--pty", "--no-nuv", "--no-filter"});
    ASSERT_TRUE(fs::is_symlink(dir_ / "devices" / "LumCanPnP"));
    StartDaemon();
    ASSERT_TRUE(Eventually([&] { return DaemonCount("ZEL init") == 1; })) << DaemonLog();
    sim_.Send("key 63");  // the 'a' key
    sim_.Send("release 63");
    ASSERT_TRUE(Eventually([&] { return ReadLines(dir_ / "input.txt").size() >= 2; })) << DaemonLog();
    EXPECT_NE(ReadLines(dir_ / "input.txt")[0].find("vk=0x41"), std::string::npos);
    ASSERT_EQ(Ctl({"brightness", "4"}), 0);
    EXPECT_TRUE(SimSays("written 02 00 08 06 01 04 00 00 00 00 00 00 00 00")) << DaemonLog();
    // A new pty behind the same entry: the read fails, the daemon reconnects.
    sim_.Send("unplug can");
    ASSERT_TRUE(Eventually([&] { return DaemonCount("ZEL init") == 2; })) << DaemonLog();
    sim_.Send("key 64");
    EXPECT_TRUE(Eventually([&] { return Contains(ReadLines(dir_ / "input.txt"), "vk=0x53"); })) << DaemonLog();
}

TEST_F(LinkDaemon, RemovedCanDeviceLeavesTheNuvLinkAfterTheReconnect) {
    StartSim();
    StartDaemon();
    ASSERT_TRUE(SimSays("open NuvRax"));
    ASSERT_TRUE(Eventually([&] { return DaemonCount("ZEL init") == 1; })) << DaemonLog();
    sim_.Send("remove can");
    // The failed read reconnects; only the NUV driver is left, and it passes its probe.
    ASSERT_TRUE(Eventually([&] { return DaemonCount("ZEL init") == 2; })) << DaemonLog();
    EXPECT_GE(DaemonCount("failed to open driver"), 1u);
    sim_.Send("key 5");
    EXPECT_TRUE(Eventually([&] { return Contains(ReadLines(dir_ / "input.txt"), "vk=0x7c"); })) << DaemonLog();
}

// Typed at a terminal, the simulator's keys are pendant keys.
TEST_F(LinkDaemon, KeysTypedAtTheSimulatorsTerminalArePendantKeys) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    ASSERT_TRUE(sim_.Spawn({kSim, "--devices", (dir_ / "devices").string(), "--no-nuv"}, false, dir_ / "sim.out",
                           dir_ / "sim.err", slave));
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
    EXPECT_TRUE(Eventually([&] { return Contains(ReadLines(dir_ / "input.txt"), "vk=0xe9"); })) << DaemonLog();
    ASSERT_EQ(::write(master, "\x04", 1), 1);  // Ctrl-D ends the simulator
    int status = 0;
    ASSERT_EQ(::waitpid(sim_.pid, &status, 0), sim_.pid);
    sim_.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(fs::exists(dir_ / "devices" / "LumCanPnP"));
    ::close(master);
}

// The simulator on its own: bad lines get an error line and it goes on.
TEST_F(LinkDaemon, SimulatorAnswersBadCommandLinesAndGoesOn) {
    StartSim({"--no-nuv"});
    const std::vector<std::string> bad = {"bogus",         "key",          "key 300",
                                          "key -1",        "switch x",     "frame",
                                          "frame 01 zz",   "frame " + std::string(15 * 3, '0'),
                                          "unplug mouse",  "restore can",  "addresses 1:0:300.0.0.1",
                                          "addresses 1:0", "addresses a:0:127.0.0.1",
                                          "connected now", "key 5"};
    for (const std::string& line : bad) sim_.Send(line);
    sim_.Send("remove can");
    sim_.Send("restore can");
    sim_.Send("help");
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
    if (!fs::exists(kSim)) GTEST_SKIP() << "zel-pendant-sim not built";
    std::string help;
    EXPECT_EQ(RunCommand({kSim, "--help"}, &help), 0);
    for (const char* text : {"--devices DIR", "--no-can", "--nuv-probe", "--pty", "unplug DEVICE", "state-report"}) {
        EXPECT_NE(help.find(text), std::string::npos) << text;
    }
    EXPECT_EQ(RunCommand({kSim}), 2);
    EXPECT_EQ(RunCommand({kSim, "--devices", "/tmp", "--nuv-probe", "x"}), 2);
    EXPECT_EQ(RunCommand({kSim, "--devices", "/tmp", "--frobnicate"}), 2);
}

}  // namespace
}  // namespace zel::test
