// No heap allocation per key on the real posix platform: the daemon itself,
// with the record sink and with XTest into a private Xvfb where there is
// one, and the daemon with a session agent typing through XTest or into
// headless sway, fed key events by a pendant device speaking the device
// protocol and by a TCP peer. The daemon (and the agent) run with the preloaded allocation
// counter; after a warm-up (first frames, first records, the queues' first
// growth) no count may move while keys go through.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/latency/AgentProcess.h"
#include "bench/latency/Daemon.h"
#include "bench/latency/Hops.h"
#include "bench/latency/KeySources.h"
#include "tests/session/SessionFixture.h"
#include "tests/support/Files.h"
#include "tests/support/Loopback.h"
#include "tests/support/Programs.h"
#include "tests/support/Wait.h"
#if ZEL_ALLOC_TEST_XTEST
#include "tests/desktop/XvfbServer.h"
#endif

namespace zel::bench {
namespace {

constexpr std::uint8_t kKeyA = 63;  // one record per press and per release
constexpr std::uint8_t kRelease = 0x80;
constexpr int kWarmUpEvents = 64;
constexpr int kCountedEvents = 200;

// The reading end of the record sink's FIFO, counting record lines.
class RecordLines {
public:
    bool Open(const std::string& path) {
        unlink(path.c_str());
        if (mkfifo(path.c_str(), 0600) != 0) return false;
        fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        return fd_ >= 0;
    }
    ~RecordLines() {
        if (fd_ >= 0) close(fd_);
    }
    // Waits (up to 5 s) until `count` lines have come in all.
    bool WaitFor(std::size_t count) {
        for (int turns = 0; lines_ < count && turns < 500; ++turns) {
            pollfd p{fd_, POLLIN, 0};
            poll(&p, 1, 10);
            ReadWaiting();
        }
        return lines_ >= count;
    }
    std::size_t Lines() const { return lines_; }
    // The lines that have come so far, without waiting.
    std::size_t LinesNow() {
        ReadWaiting();
        return lines_;
    }

private:
    void ReadWaiting() {
        char buffer[4096];
        for (ssize_t got; (got = read(fd_, buffer, sizeof buffer)) > 0;) {
            for (ssize_t i = 0; i < got; ++i) lines_ += buffer[i] == '\n';
        }
    }

    int fd_ = -1;
    std::size_t lines_ = 0;
};

class PosixKeyPath : public ::testing::Test {
protected:
    // Starts the daemon with `input` (empty: the record sink); `arrived`
    // waits for the key event just sent to come out. With `uinputStandIn`
    // the uinput device's stand-in writes the events into uinputEvents_.
    void Start(const std::string& input = {}, bool uinputStandIn = false,
               const std::vector<std::string>& extraArgs = {}) {
        char dir[] = "/tmp/zel-alloc-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        work_ = dir;
        counter_ = work_ + "/allocations";
        uinputEvents_ = work_ + "/uinput-events";
        ASSERT_TRUE(records_.Open(work_ + "/records"));
        mkdir((work_ + "/devices").c_str(), 0700);
        std::string error;
        ASSERT_TRUE(pendant_.Create(work_ + "/devices", PendantDevice::Kind::Socket, true, &error)) << error;

        DaemonOptions options;
        options.binary = ZEL_SERVICE_BINARY;
        options.workDir = work_;
        options.recordPath = work_ + "/records";
        options.port = zel::test::FreeLoopbackPort();
        sched_getaffinity(0, sizeof options.cpus, &options.cpus);
        options.preload = ZEL_ALLOC_PRELOAD_LIBRARY;
        options.allocationCounter = counter_;
        options.input = input;
        options.extraArgs = extraArgs;
        if (uinputStandIn) {
            options.morePreload = ZEL_UINPUT_STANDIN_LIBRARY;
            options.environment.push_back("ZEL_UINPUT_STANDIN=" + uinputEvents_);
        }
        daemon_ = std::make_unique<Daemon>(options);
        counted_ = {{"the daemon", counter_, [this] { return daemon_->LogLines(); }}};
        ASSERT_TRUE(daemon_->Start(&error)) << error;
        ASSERT_TRUE(pendant_.WaitOpened(5000, &error)) << error;
        // The port may open a moment after the pendant's device on a busy machine.
        const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        bool connected = peer_.Connect(options.port, &error);
        while (!connected && std::chrono::steady_clock::now() < patience) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            connected = peer_.Connect(options.port, &error);
        }
        ASSERT_TRUE(connected) << error;
        ASSERT_TRUE(daemon_->WaitForLog("connected to", 1, 5000));
    }

    void TearDown() override {
        agent_.reset();
        peer_.Close();
        pendant_.Close();
        daemon_.reset();
        if (!work_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(work_, ignored);
            work_.clear();
        }
    }

    // Sends `events` key events, each after the last one came out.
    void Send(const std::function<bool(std::uint8_t)>& send, int events) {
        for (int i = 0; i < events; ++i) {
            const auto code = static_cast<std::uint8_t>(kKeyA | ((i & 1) != 0 ? kRelease : 0));
            ASSERT_TRUE(send(code));
            ASSERT_TRUE(arrived_()) << "event " << i << " did not come out";
        }
    }

    // A process running with the preloaded counter: its count file and its log.
    struct Counted {
        const char* name;
        std::string counter;
        std::function<std::vector<std::string>()> log;
    };

    // Each source's key events, warmed up, then counted in every counted process.
    void ExpectKeysAllocateNothing() {
        for (const Counted& process : counted_) {
            ASSERT_GT(ReadAllocationCounter(process.counter), 0u)
                << process.name << ": the preloaded counter counts nothing: is it loaded?";
        }
        const struct {
            const char* name;
            std::function<bool(std::uint8_t)> send;
        } sources[] = {
            {"pendant device (device protocol)", [this](std::uint8_t code) { return pendant_.SendKey(code); }},
            {"TCP peer", [this](std::uint8_t code) { return peer_.SendKey(code); }},
        };
        for (const auto& source : sources) {
            SCOPED_TRACE(source.name);
            Send(source.send, kWarmUpEvents);
            std::vector<std::uint64_t> before;
            for (const Counted& process : counted_) before.push_back(ReadAllocationCounter(process.counter));
            Send(source.send, kCountedEvents);
            for (std::size_t i = 0; i < counted_.size(); ++i) {
                const std::uint64_t made = ReadAllocationCounter(counted_[i].counter) - before[i];
                // When there were any, the call stacks of a few more.
                const std::string where = made > 0 ? StacksOfNext(source.send, counted_[i], 4) : "";
                EXPECT_EQ(made, 0u) << counted_[i].name << ", over " << kCountedEvents << " key events\n" << where;
            }
        }
    }

    // Asks the process's preloaded counter for the stacks of the next
    // `count` allocations and sends a few events more.
    std::string StacksOfNext(const std::function<bool(std::uint8_t)>& send, const Counted& process,
                             std::uint64_t count) {
        const std::size_t seen = zel::test::CountContaining(process.log(), "allocation:");
        TraceNext(process.counter, count);
        Send(send, 2);
        TraceNext(process.counter, 0);
        std::string text;
        for (const std::string& stack : StacksAfter(process.log(), seen)) text += stack;
        return text;
    }

    static void TraceNext(const std::string& counter, std::uint64_t count) {
        const int fd = open(counter.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        [[maybe_unused]] auto wrote = pwrite(fd, &count, sizeof count, sizeof(std::uint64_t));
        close(fd);
    }

    // The call stacks printed after the first `seen`, one string each.
    static std::vector<std::string> StacksAfter(const std::vector<std::string>& log, std::size_t seen) {
        std::vector<std::string> stacks;
        std::size_t index = 0;
        for (const std::string& line : log) {
            if (line.rfind("allocation:", 0) == 0 && ++index > seen) stacks.emplace_back();
            if (index > seen && !stacks.empty()) stacks.back() += line + "\n";
        }
        return stacks;
    }

    std::string work_;
    std::string counter_;
    std::string uinputEvents_;
    RecordLines records_;
    PendantDevice pendant_;
    PeerConnection peer_;
    std::unique_ptr<Daemon> daemon_;
    std::unique_ptr<AgentProcess> agent_;
    std::vector<Counted> counted_;
    std::function<bool()> arrived_ = [this] { return records_.WaitFor(records_.Lines() + 1); };
};

TEST_F(PosixKeyPath, RecordSinkKeysAllocateNothing) {
    Start();
    if (HasFatalFailure()) return;
    ExpectKeysAllocateNothing();
}

// The uinput sink into the uinput device's stand-in (this machine may have
// no /dev/uinput): each key event is one write of the key and its report.
TEST_F(PosixKeyPath, UinputKeysAllocateNothing) {
    const auto size = [this] {
        struct stat st {};
        return stat(uinputEvents_.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : std::size_t{0};
    };
    std::size_t written = 0;
    arrived_ = [&] {
        const bool grew =
            zel::test::Eventually([&] { return size() >= written + 2 * sizeof(input_event); }, std::chrono::seconds(5));
        written = size();
        return grew;
    };
    Start("uinput:us", true);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(daemon_->WaitForLog("uinput", 1, 5000));
    for (const std::string& line : daemon_->LogLines())
        ASSERT_EQ(line.find("not delivered"), std::string::npos) << line;
    ExpectKeysAllocateNothing();
    // The last key event, as the device got it: the release of A, then the report.
    input_event last[2]{};
    const int fd = open(uinputEvents_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pread(fd, last, sizeof last, static_cast<off_t>(size() - sizeof last)),
              static_cast<ssize_t>(sizeof last));
    close(fd);
    EXPECT_EQ(last[0].type, EV_KEY);
    EXPECT_EQ(last[0].code, KEY_A);
    EXPECT_EQ(last[0].value, 0);
    EXPECT_EQ(last[1].type, EV_SYN);
    EXPECT_EQ(last[1].code, SYN_REPORT);
}

#if ZEL_ALLOC_TEST_XTEST
// A letter's press and release go to the server without a round trip, and
// the layout reads what the server pushed: no reply and no notification, so
// neither the daemon nor Xlib and xcb allocate.
TEST_F(PosixKeyPath, XTestKeysAllocateNothing) {
    if (!zel::test::ProgramOnPath("Xvfb")) GTEST_SKIP() << "no Xvfb";
    zel::test::XvfbServer server;
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    zel::test::RootWatcher watcher(server.Display());
    ASSERT_TRUE(watcher.Ok());
    arrived_ = [&watcher] { return watcher.Keys(1).size() == 1; };
    setenv("DISPLAY", server.Display().c_str(), 1);
    Start("xtest");
    unsetenv("DISPLAY");
    if (HasFatalFailure()) return;
    ExpectKeysAllocateNothing();
    TearDown();  // the daemon goes before its X server
}

// Through a session agent: the daemon sends each key event over the agent
// socket and the agent's own key table types it through XTest. Neither the
// daemon nor the agent allocates; the daemon's own sink (the records) types
// nothing while the agent is connected.
TEST_F(PosixKeyPath, SessionAgentKeysAllocateNothing) {
    if (!zel::test::ProgramOnPath("Xvfb")) GTEST_SKIP() << "no Xvfb";
    zel::test::XvfbServer server;
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    zel::test::RootWatcher watcher(server.Display());
    ASSERT_TRUE(watcher.Ok());
    arrived_ = [&watcher] { return watcher.Keys(1).size() == 1; };
    char dir[] = "/tmp/zel-alloc-agent-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string agentWork = dir;
    const std::string socket = agentWork + "/agent.sock";
    Start({}, false, {"--agent-socket", socket, "--agent-user", CurrentUserName()});
    if (HasFatalFailure()) return;
    AgentOptions options;
    options.binary = ZEL_SERVICE_BINARY;
    options.workDir = agentWork;
    options.socketPath = socket;
    options.settings = work_ + "/zelservice.reg";
    options.backend = "xtest";
    sched_getaffinity(0, sizeof options.cpus, &options.cpus);
    options.environment = {"DISPLAY=" + server.Display()};
    options.preload = ZEL_ALLOC_PRELOAD_LIBRARY;
    options.allocationCounter = agentWork + "/allocations";
    agent_ = std::make_unique<AgentProcess>(options);
    ASSERT_TRUE(agent_->Start(&error)) << error;
    ASSERT_TRUE(daemon_->WaitForLog("session agent connected", 1, 5000));
    counted_.push_back({"the session agent", options.allocationCounter, [this] { return agent_->LogLines(); }});
    ExpectKeysAllocateNothing();
    EXPECT_EQ(records_.LinesNow(), 0u) << "the daemon typed keys itself while its agent was connected";
    TearDown();  // the agent and the daemon go before their X server
    std::error_code ignored;
    std::filesystem::remove_all(agentWork, ignored);
}
#endif

// Through a session agent typing with the Wayland virtual keyboard into
// headless sway, which runs as the session tests' desktop user (sway refuses
// root), as does the agent. Each key event is waited for by the agent's
// stamp of its flush to the compositor.
TEST_F(PosixKeyPath, WaylandSessionAgentKeysAllocateNothing) {
    for (const char* program : {"sway", "setpriv"}) {
        if (!zel::test::ProgramOnPath(program)) GTEST_SKIP() << "no " << program;
    }
    zel::test::SessionUser user;
    std::string error;
    if (!zel::test::EnsureSessionUser(&user, &error)) GTEST_SKIP() << error;
    char dir[] = "/tmp/zel-alloc-wayland-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string agentWork = dir;
    const std::string runtime = agentWork + "/run";
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    ASSERT_EQ(chmod(agentWork.c_str(), 0755), 0);
    ASSERT_EQ(chown(agentWork.c_str(), user.uid, user.gid), 0);
    ASSERT_EQ(chown(runtime.c_str(), user.uid, user.gid), 0);
    zel::test::WriteFile(agentWork + "/sway.cfg", "output HEADLESS-1 resolution 800x600\n");
    zel::test::Process sway;
    ASSERT_TRUE(
        sway.Start({.args = zel::test::UserCommandLine(
                        user, runtime, {"WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman"},
                        {"sway", "-c", agentWork + "/sway.cfg"}),
                    .error = zel::test::Stream::File(agentWork + "/sway.err")}));
    const bool listening = zel::test::Eventually(
        [&] { return std::filesystem::exists(runtime + "/wayland-1") || !sway.Running(); }, std::chrono::seconds(10));
    ASSERT_TRUE(listening && sway.Running()) << "sway made no Wayland socket:\n"
                                             << zel::test::ReadFile(agentWork + "/sway.err");
    const std::string hopPath = agentWork + "/hops";
    HopFile hops;
    ASSERT_TRUE(hops.Open(hopPath, &error)) << error;
    ASSERT_EQ(chown(hopPath.c_str(), user.uid, user.gid), 0);
    std::uint64_t written = 0;
    arrived_ = [&] {
        return zel::test::Eventually([&] { return hops.Counts()[posix::hops::kInputWritten] > written; },
                                     std::chrono::seconds(5)) &&
               (written = hops.Counts()[posix::hops::kInputWritten], true);
    };
    const std::string socket = agentWork + "/agent.sock";
    Start({}, false, {"--agent-socket", socket, "--agent-user", user.name});
    if (HasFatalFailure()) return;
    AgentOptions options;
    options.binary = ZEL_SERVICE_BINARY;
    options.workDir = agentWork;
    options.socketPath = socket;
    options.backend = "wayland";
    sched_getaffinity(0, sizeof options.cpus, &options.cpus);
    options.environment = {"WAYLAND_DISPLAY=wayland-1"};
    options.preload = ZEL_ALLOC_PRELOAD_LIBRARY;
    options.allocationCounter = agentWork + "/allocations";
    options.hopStamps = hopPath;
    options.runtimeDir = runtime;
    options.runAs = zel::test::UserCommandLine(user, runtime, {}, {});
    agent_ = std::make_unique<AgentProcess>(options);
    if (!agent_->Start(&error)) {
        if (error.find("no Wayland virtual keyboard support") != std::string::npos) GTEST_SKIP() << error;
        FAIL() << error;
    }
    ASSERT_TRUE(daemon_->WaitForLog("session agent connected", 1, 5000));
    counted_.push_back({"the session agent", options.allocationCounter, [this] { return agent_->LogLines(); }});
    ExpectKeysAllocateNothing();
    EXPECT_EQ(records_.LinesNow(), 0u) << "the daemon typed keys itself while its agent was connected";
    TearDown();  // the agent and the daemon go before their compositor
    sway.Stop();
    std::error_code ignored;
    std::filesystem::remove_all(agentWork, ignored);
}

}  // namespace
}  // namespace zel::bench
