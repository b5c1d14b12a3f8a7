// The real daemon driven by zelctl: start, status, controls and their
// answers, the three ways to stop, systemd notification, bad command lines
// and settings. Each case has a directory of its own, bounds every wait, and
// checks that the daemon leaves no socket, descriptor or process behind.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace zel::test {
namespace {

namespace fs = std::filesystem;

constexpr auto kPatience = std::chrono::seconds(20);
const std::string kDaemon = std::string(ZEL_BINARY_DIR) + "/app/posix/zelservice";
const std::string kZelctl = std::string(ZEL_BINARY_DIR) + "/tools/zelctl/zelctl";
const std::string kTerminated = "event 0x00000002 success ZelService: terminated";

bool Eventually(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::size_t OpenDescriptors(const std::string& proc) {
    std::size_t count = 0;
    if (DIR* dir = opendir(proc.c_str())) {
        while (readdir(dir) != nullptr) ++count;
        closedir(dir);
    }
    return count;
}

// The environment of the children: ours without systemd's variables, so no
// child talks to a real service manager, plus the extras.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.rfind("NOTIFY_SOCKET=", 0) == 0 || entry.rfind("JOURNAL_STREAM=", 0) == 0 ||
            entry.rfind("INVOCATION_ID=", 0) == 0) {
            continue;
        }
        env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// A child process with its standard output and error in files.
class Process {
public:
    Process(const std::vector<std::string>& args, const std::string& outputBase,
            const std::vector<std::string>& extraEnv = {})
        : out_(outputBase + ".out"), err_(outputBase + ".err") {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char*> argv;
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        std::vector<std::string> env = ChildEnvironment(extraEnv);
        std::vector<char*> envp;
        for (auto& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Process() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t Pid() const { return pid_; }
    bool Running() {
        Poll();
        return pid_ > 0 && !exited_;
    }
    void Signal(int signal) { kill(pid_, signal); }
    // The exit code (128 + signal for a signal), -1 when it did not end in time.
    int Wait() {
        if (!Eventually([&] { return Poll(); })) return -1;
        return status_;
    }
    std::string Out() const { return Read(out_); }
    std::string Err() const { return Read(err_); }

private:
    bool Poll() {
        if (pid_ <= 0) return true;
        if (exited_) return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
        exited_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::string out_, err_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = -1;
};

struct ToolRun {
    int status;
    std::string out;
    std::string err;
};

std::string Utf16LeWithBom(const std::string& ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

const std::string kParameterSection =
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\ZelService\\Parameter]\r\n";

class DaemonControl : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(kDaemon) || !fs::exists(kZelctl)) GTEST_SKIP() << "zelservice or zelctl not built";
        char pattern[] = "/tmp/zel-control-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        control = (dir / "control").string();
        descriptors = OpenDescriptors("/proc/self/fd");
        // A port of its own keeps the case apart from others that run meanwhile.
        WriteSettings(Utf16LeWithBom("Windows Registry Editor Version 5.00\r\n\r\n" + kParameterSection +
                                     "\"Port\"=dword:00000000\r\n"));
    }
    void TearDown() override {
        if (daemon && daemon->Running()) {
            daemon->Signal(SIGKILL);
            daemon->Wait();
            ADD_FAILURE() << "the daemon was still running";
        }
        daemon.reset();
        EXPECT_EQ(OpenDescriptors("/proc/self/fd"), descriptors) << "descriptors left open";
        if (!dir.empty()) fs::remove_all(dir);
    }

    void WriteSettings(const std::string& bytes) { std::ofstream(dir / "zelservice.reg", std::ios::binary) << bytes; }

    std::vector<std::string> DaemonArgs() const {
        return {kDaemon,   "--settings", (dir / "zelservice.reg").string(), "--devices", (dir / "devices").string(),
                "--input", "record:" + (dir / "input.txt").string(),       "--log",     "stderr",
                "--control", control};
    }
    void StartDaemon(const std::vector<std::string>& env = {}) {
        daemon = std::make_unique<Process>(DaemonArgs(), (dir / "daemon").string(), env);
        ASSERT_GT(daemon->Pid(), 0);
        ASSERT_TRUE(Eventually([&] { return Zelctl({"status"}).out.rfind("RUNNING", 0) == 0 || !daemon->Running(); }))
            << daemon->Err();
        ASSERT_TRUE(daemon->Running()) << daemon->Err();
    }
    ToolRun Zelctl(std::vector<std::string> args) {
        args.insert(args.begin(), {kZelctl, "--control", control});
        Process tool(args, (dir / ("zelctl" + std::to_string(++runs))).string());
        const int status = tool.Wait();
        return {status, tool.Out(), tool.Err()};
    }
    // The daemon ended with exit code 0, its last event being "terminated",
    // and took its control socket with it.
    void ExpectCleanEnd() {
        ASSERT_EQ(daemon->Wait(), 0) << daemon->Err();
        const std::string err = daemon->Err();
        EXPECT_NE(err.find(kTerminated + "\n"), std::string::npos) << err;
        EXPECT_FALSE(fs::exists(control)) << "control socket left behind";
    }

    fs::path dir;
    std::string control;
    std::size_t descriptors = 0;
    int runs = 0;
    // Null until StartDaemon, so TearDown tests the pointer before it uses it.
    std::unique_ptr<Process> daemon;
};

TEST_F(DaemonControl, RunsAnswersEveryControlAndKeepsNothingOpenPerRequest) {
    StartDaemon();
    struct stat info {};
    ASSERT_EQ(stat(control.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const ToolRun status = Zelctl({"status"});
    EXPECT_EQ(status.status, 0);
    EXPECT_EQ(status.out, "RUNNING type=0x00000110 accepted=0x00000041 exit=0 specific=0 checkpoint=0 waithint=3000\n");

    const std::string daemonFds = "/proc/" + std::to_string(daemon->Pid()) + "/fd";
    const std::size_t before = OpenDescriptors(daemonFds);
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {{{"control", "0x80"}, "120\n"}, {{"control", "0xA7"}, "0\n"}, {{"control", "0x9F"}, "120\n"},
                          {{"contrast", "15"}, "0\n"},    {{"brightness", "0"}, "0\n"}, {{"keyswitch"}, "0\n"},
                          {{"power", "resume"}, "0\n"},   {{"power", "suspend"}, "0\n"}, {{"control", "4"}, "0\n"}};
    for (int round = 0; round < 3; ++round) {
        for (const Case& c : cases) {
            const ToolRun run = Zelctl(c.args);
            EXPECT_EQ(run.status, 0) << c.args[0] << " " << run.err;
            EXPECT_EQ(run.out, c.out) << c.args[0] << (c.args.size() > 1 ? " " + c.args[1] : "");
        }
    }
    // A connection is closed by the daemon as soon as it notices the client left.
    EXPECT_TRUE(Eventually([&] { return OpenDescriptors(daemonFds) <= before; }))
        << "the daemon keeps descriptors per request: " << OpenDescriptors(daemonFds) << " after, " << before
        << " before";

    const ToolRun stop = Zelctl({"stop"});
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_EQ(stop.out, "STOPPED\n");
    ExpectCleanEnd();
}

// Adds the signal number as a parameter, while SetUp, TearDown and the helpers stay those of
// DaemonControl.
class DaemonStopTest : public DaemonControl, public ::testing::WithParamInterface<int> {};

TEST_P(DaemonStopTest, AStopSignalEndsItCleanly) {
    StartDaemon();
    daemon->Signal(GetParam());
    ExpectCleanEnd();
    EXPECT_EQ(Zelctl({"status"}).status, 1) << "nobody answers any more";
}

// The lambda names the cases. Any value other than SIGTERM becomes "Sigint", so a third signal
// needs a name of its own, as names in a suite must be unique.
INSTANTIATE_TEST_SUITE_P(Signals, DaemonStopTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "Sigterm" : "Sigint"; });

TEST_F(DaemonControl, ControlsTheServiceManagerRefusesFailWithTheReason) {
    StartDaemon();
    for (const char* code : {"2", "3", "5", "0", "0x100"}) {
        const ToolRun run = Zelctl({"control", code});
        EXPECT_EQ(run.status, 1) << code;
        EXPECT_EQ(run.out, "") << code;
        EXPECT_NE(run.err.find("refused"), std::string::npos) << code << ": " << run.err;
    }
    EXPECT_NE(Zelctl({"control", "2"}).err.find("error 1052"), std::string::npos);
    EXPECT_EQ(Zelctl({"status"}).status, 0) << "the daemon runs on";
    daemon->Signal(SIGTERM);
    ExpectCleanEnd();
}

TEST_F(DaemonControl, BadCommandLinesGetAMessageAndANonZeroExit) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string mentions;
    };
    const Case zelctlCases[] = {{{"contrast", "16"}, 2, "0 to 15"},
                                {{"control"}, 2, "control CODE"},
                                {{"power", "hibernate"}, 2, "hibernate"},
                                {{"frobnicate"}, 2, "frobnicate"},
                                {{"status"}, 1, "no service answers"}};
    for (const Case& c : zelctlCases) {
        const ToolRun run = Zelctl(c.args);
        EXPECT_EQ(run.status, c.status) << c.args[0];
        EXPECT_NE(run.err.find(c.mentions), std::string::npos) << run.err;
    }
    const ToolRun help = Zelctl({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("power resume|suspend"), std::string::npos);

    const std::vector<std::pair<std::vector<std::string>, std::string>> daemonCases = {
        {{kDaemon, "--log", "syslog"}, "syslog"},
        {{kDaemon, "--input", "x11"}, "x11"},
        {{kDaemon, "--settings"}, "--settings needs a value"},
        {{kDaemon, "extra"}, "extra"}};
    for (const auto& [args, mentions] : daemonCases) {
        Process bad(args, (dir / "bad").string());
        EXPECT_EQ(bad.Wait(), 2) << args[1];
        EXPECT_NE(bad.Err().find(mentions), std::string::npos) << bad.Err();
    }
    Process help2({kDaemon, "--help"}, (dir / "help").string());
    EXPECT_EQ(help2.Wait(), 0);
    EXPECT_NE(help2.Out().find("--control PATH"), std::string::npos);
}

TEST_F(DaemonControl, ASecondDaemonOnTheSameSocketGivesUpAndTheFirstRunsOn) {
    StartDaemon();
    Process second(DaemonArgs(), (dir / "second").string());
    EXPECT_EQ(second.Wait(), 1);
    EXPECT_NE(second.Err().find("another service answers"), std::string::npos) << second.Err();
    EXPECT_EQ(second.Err().find("event 0x"), std::string::npos) << "the second never started the service";
    EXPECT_EQ(Zelctl({"status"}).out.rfind("RUNNING", 0), 0u);
    EXPECT_EQ(Zelctl({"stop"}).status, 0);
    ExpectCleanEnd();
}

TEST_F(DaemonControl, AMalformedSettingsLineIsReportedOnceAndTheServiceRuns) {
    WriteSettings(Utf16LeWithBom("Windows Registry Editor Version 5.00\r\n\r\n" + kParameterSection +
                                 "\"Port\"=dword:00000000\r\n\"ZELMouse\"=dword:zz\r\n"));
    StartDaemon();
    daemon->Signal(SIGTERM);
    ExpectCleanEnd();
    const std::string err = daemon->Err();
    const std::string report = "zelservice.reg:5:";
    ASSERT_NE(err.find(report), std::string::npos) << err;
    EXPECT_EQ(err.find(report), err.rfind(report)) << "reported once";
}

TEST_F(DaemonControl, TheStatesAreReportedToSystemd) {
    const std::string notify = (dir / "notify").string();
    const int sink = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, notify.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(sink, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    StartDaemon({"NOTIFY_SOCKET=" + notify});
    EXPECT_EQ(Zelctl({"stop"}).status, 0);
    ExpectCleanEnd();
    std::vector<std::string> messages;
    char datagram[256];
    ssize_t got;
    while ((got = recv(sink, datagram, sizeof datagram, 0)) > 0) messages.emplace_back(datagram, got);
    close(sink);
    EXPECT_EQ(messages, (std::vector<std::string>{"STATUS=Starting", "READY=1\nSTATUS=Running",
                                                  "STOPPING=1\nSTATUS=Stopping", "STATUS=Stopped"}));
}

// The systemd-sleep hook, with a zelctl that records how it is called, and
// with the real one against the daemon.
TEST_F(DaemonControl, TheSleepHookSendsThePowerEvents) {
    const std::string hook = std::string(ZEL_BINARY_DIR) + "/packaging/zelservice-sleep";
    if (!fs::exists(hook)) GTEST_SKIP() << "sleep hook not configured";
    const fs::path fake = dir / "fake-zelctl";
    std::ofstream(fake) << "#!/bin/sh\necho \"$*\" >> '" << (dir / "calls").string() << "'\nexit 1\n";
    fs::permissions(fake, fs::perms::owner_all);
    for (const char* phase : {"pre", "post", "other"}) {
        Process run({"/bin/sh", hook, phase, "suspend"}, (dir / "hook").string(),
                    {"ZELCTL=" + fake.string(), "ZEL_CONTROL=" + control});
        EXPECT_EQ(run.Wait(), 0) << phase << ": the hook never holds up sleeping";
    }
    std::ifstream in(dir / "calls");
    const std::string calls((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(calls, "--control " + control + " --timeout 5 power suspend\n--control " + control +
                         " --timeout 5 power resume\n");

    StartDaemon();
    Process resume({"/bin/sh", hook, "post", "suspend"}, (dir / "hook").string(),
                   {"ZELCTL=" + kZelctl, "ZEL_CONTROL=" + control});
    EXPECT_EQ(resume.Wait(), 0);
    EXPECT_EQ(Zelctl({"stop"}).status, 0);
    ExpectCleanEnd();
}

}  // namespace
}  // namespace zel::test
