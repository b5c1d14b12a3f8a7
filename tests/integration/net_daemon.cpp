// zel-peer against the real daemon: keys reach the recorded input, one peer
// at a time, segments apart, the peer leaving, and "PeerAddress".
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

extern char** environ;

namespace zel::test {
namespace {

namespace fs = std::filesystem;

// Bounds every wait, so that a fault fails the test instead of hanging it.
constexpr auto kPatience = std::chrono::seconds(15);

const std::string kDaemon = std::string(ZEL_BINARY_DIR) + "/app/posix/zelservice";
const std::string kPeer = std::string(ZEL_BINARY_DIR) + "/tools/zel-peer/zel-peer";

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

// A child process whose standard output and error are collected by a reader
// thread each.
class Child {
public:
    explicit Child(const std::vector<std::string>& args) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        std::vector<char*> argv;
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        readers_.emplace_back([this, fd = out[0]] { Collect(fd, stdout_); });
        readers_.emplace_back([this, fd = err[0]] { Collect(fd, stderr_); });
    }
    ~Child() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            Wait();
        }
        for (std::thread& reader : readers_) reader.join();
    }
    bool Started() const { return pid_ > 0; }
    void Signal(int signal) { ::kill(pid_, signal); }
    // The exit status, or -1 when the process did not end within the patience.
    int Wait() {
        if (pid_ <= 0) return -1;
        const auto end = std::chrono::steady_clock::now() + kPatience;
        while (!exited_) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                exited_ = true;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                // Everything it wrote is collected once its pipes are at their end.
                for (std::thread& reader : readers_) reader.join();
                readers_.clear();
                break;
            }
            if (std::chrono::steady_clock::now() > end) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return status_;
    }
    std::string Out() const {
        std::lock_guard lock(mutex_);
        return stdout_;
    }
    std::string Err() const {
        std::lock_guard lock(mutex_);
        return stderr_;
    }

private:
    void Collect(int fd, std::string& into) {
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got <= 0) break;
            std::lock_guard lock(mutex_);
            into.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(fd);
    }

    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = -1;
    mutable std::mutex mutex_;
    std::string stdout_;
    std::string stderr_;
    std::vector<std::thread> readers_;
};

struct PeerRun {
    int status;
    std::string out;
    std::string err;
};

PeerRun RunPeer(std::vector<std::string> args) {
    args.insert(args.begin(), kPeer);
    Child peer(args);
    const int status = peer.Wait();
    return {status, peer.Out(), peer.Err()};
}

// The daemon with its own settings, an empty devices folder (no pendant), the
// input recorded to a file and the event log on standard error.
class Daemon : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(kDaemon) || !fs::exists(kPeer)) GTEST_SKIP() << "zelservice or zel-peer not built";
        char pattern[] = "/tmp/zel-net-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        fs::create_directory(dir / "devices");
        port = FreePort();
        endpoint = "127.0.0.1:" + std::to_string(port);
    }
    void TearDown() override {
        if (daemon) {
            daemon->Signal(SIGTERM);
            EXPECT_EQ(daemon->Wait(), 0) << daemon->Err();
            daemon.reset();
        }
        if (!dir.empty()) fs::remove_all(dir);
    }

    void Start(const std::vector<std::pair<std::string, std::uint32_t>>& extra = {}) {
        std::ofstream reg(dir / "zelservice.reg");
        reg << "Windows Registry Editor Version 5.00\r\n\r\n"
               "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\ZelService\\Parameter]\r\n";
        char line[64];
        std::snprintf(line, sizeof line, "\"Port\"=dword:%08x\r\n", port);
        reg << line;
        for (const auto& [name, value] : extra) {
            std::snprintf(line, sizeof line, "\"%s\"=dword:%08x\r\n", name.c_str(), value);
            reg << line;
        }
        reg.close();
        daemon = std::make_unique<Child>(std::vector<std::string>{
            kDaemon, "--settings", (dir / "zelservice.reg").string(), "--devices", (dir / "devices").string(),
            "--input", "record:" + (dir / "input.txt").string(), "--log", "stderr", "--control",
            (dir / "control").string()});
        ASSERT_TRUE(daemon->Started());
        ASSERT_TRUE(Listening(1)) << daemon->Err();
    }

    // The event lines of the log whose text contains `text`.
    std::size_t Count(const std::string& text) const {
        std::istringstream lines(daemon->Err());
        std::size_t count = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("event ", 0) == 0 && line.find(text) != std::string::npos) ++count;
        }
        return count;
    }
    bool Logged(const std::string& text, std::size_t times = 1) {
        return Eventually([&] { return Count(text) >= times; });
    }
    bool Listening(std::size_t times) { return Logged("listening to port " + std::to_string(port), times); }

    std::vector<std::string> Records() const {
        std::ifstream file(dir / "input.txt");
        std::vector<std::string> out;
        for (std::string line; std::getline(file, line);) out.push_back(line);
        return out;
    }
    bool Recorded(std::size_t count) {
        return Eventually([&] { return Records().size() >= count; });
    }

    fs::path dir;
    std::uint16_t port = 0;
    std::string endpoint;
    std::unique_ptr<Child> daemon;
};

TEST_F(Daemon, AKeyAndItsReleaseAreRecorded) {
    Start();
    const PeerRun press = RunPeer({endpoint, "key", "63"});
    EXPECT_EQ(press.status, 0) << press.err;
    ASSERT_TRUE(Logged("connected to 127.0.0.1"));
    ASSERT_TRUE(Listening(2)) << daemon->Err();
    const PeerRun release = RunPeer({endpoint, "key", "63", "release"});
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
    Child first({kPeer, endpoint, "listen"});
    ASSERT_TRUE(Logged("connected to 127.0.0.1")) << daemon->Err();
    const PeerRun second = RunPeer({endpoint, "key", "63"});
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("refused"), std::string::npos) << second.err;
    first.Signal(SIGTERM);
    EXPECT_EQ(first.Wait(), 0);
    ASSERT_TRUE(Listening(2));
    EXPECT_EQ(RunPeer({endpoint, "key", "63"}).status, 0);  // served again once the first left
    EXPECT_TRUE(Recorded(1));
}

TEST_F(Daemon, ATypeByteAndItsPayloadSentApartStillMakeOneKey) {
    Start();
    const PeerRun run = RunPeer({endpoint, "send", "--gap", "200", "10", "3f"});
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
    const PeerRun run = RunPeer({endpoint, "key", "63"});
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
    if (!fs::exists(kPeer)) GTEST_SKIP() << "zel-peer not built";
    const std::string nobody = "127.0.0.1:" + std::to_string(FreePort());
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
        const PeerRun run = RunPeer(c.args);
        EXPECT_EQ(run.status, c.status) << joined << "\n" << run.err;
    }
}

TEST(ZelPeerTool, ListenPrintsEachMessageAsHex) {
    if (!fs::exists(kPeer)) GTEST_SKIP() << "zel-peer not built";
    // A stand-in service that sends two messages and a half, then closes.
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(server, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length);
    Child peer({kPeer, "127.0.0.1:" + std::to_string(ntohs(address.sin_port)), "listen"});
    const int connection = ::accept(server, nullptr, nullptr);
    ASSERT_GE(connection, 0);
    const std::uint8_t bytes[] = {0x10, 0x01, 0x02, 0x00, 0x00, 0x10, 0xff, 0xee, 0xdd, 0xcc, 0x10, 0x05};
    ASSERT_EQ(::send(connection, bytes, sizeof bytes, 0), ssize_t(sizeof bytes));
    ::close(connection);
    ::close(server);
    EXPECT_EQ(peer.Wait(), 1);  // the service dropped it
    EXPECT_EQ(peer.Out(), "10 01 02 00 00\n10 ff ee dd cc\n");
    EXPECT_NE(peer.Err().find("2 bytes of an unfinished message"), std::string::npos) << peer.Err();
}

}  // namespace
}  // namespace zel::test
