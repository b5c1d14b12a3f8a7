// The real daemon typing into an X server: Xvfb runs, zelservice runs with
// `--input xtest` on it, a loopback peer feeds pendant key codes, and an X
// client reads the key events and the pointer back from the root window.
#if __has_include(<X11/Xlib.h>) && __has_include(<X11/extensions/XTest.h>)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/desktop/XvfbServer.h"

namespace zel::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Bounds every wait, so that a fault fails the test instead of hanging it.
constexpr auto kPatience = std::chrono::seconds(15);
const std::string kDaemon = std::string(ZEL_BINARY_DIR) + "/app/posix/zelservice";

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

int Connect(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    return -1;
}

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Peer key messages: type 0x10, the key code byte.
std::vector<std::uint8_t> Keys(std::initializer_list<int> codes) {
    std::vector<std::uint8_t> bytes;
    for (int code : codes) {
        bytes.push_back(0x10);
        bytes.push_back(static_cast<std::uint8_t>(code));
    }
    return bytes;
}

constexpr int kRelease = 0x80;

class DesktopXTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(kDaemon)) GTEST_SKIP() << "zelservice not built";
        if (!ProgramOnPath("Xvfb") || !ProgramOnPath("setxkbmap")) GTEST_SKIP() << "no Xvfb or setxkbmap";
        std::string error;
        ASSERT_TRUE(server_.Start(&error)) << error;
        watcher_ = std::make_unique<RootWatcher>(server_.Display());
        ASSERT_TRUE(watcher_->Ok());
        char pattern[] = "/tmp/zel-desktop-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        fs::create_directory(dir_ / "devices");
        port_ = FreePort();
    }

    void TearDown() override {
        Stop();
        if (watcher_ && watcher_->Ok()) {
            // Nothing the daemon pressed is left down.
            char keys[32];
            XQueryKeymap(watcher_->Get(), keys);
            for (int i = 0; i < 256; ++i) {
                EXPECT_FALSE(keys[i / 8] & (1 << (i % 8))) << "keycode " << i << " left down";
            }
        }
        watcher_.reset();
        server_.Stop();
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    void Start(const std::vector<std::pair<std::string, std::uint32_t>>& values = {}) {
        std::ofstream reg(dir_ / "settings.reg");
        reg << "Windows Registry Editor Version 5.00\r\n\r\n"
            << "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\ZelService\\Parameter]\r\n";
        char line[64];
        std::snprintf(line, sizeof line, "\"Port\"=dword:%08x\r\n", unsigned{port_});
        reg << line;
        for (const auto& [name, value] : values) {
            std::snprintf(line, sizeof line, "=dword:%08x\r\n", value);
            reg << '"' << name << '"' << line;
        }
        reg.close();
        const std::vector<std::string> args = {kDaemon,
                                               "--settings", (dir_ / "settings.reg").string(),
                                               "--devices", (dir_ / "devices").string(),
                                               "--input", "xtest",
                                               "--log", "stderr",
                                               "--control", (dir_ / "control").string()};
        std::vector<char*> argv;
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            if (std::string(*e).rfind("DISPLAY=", 0) != 0) env.emplace_back(*e);
        }
        env.push_back("DISPLAY=" + server_.Display());
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        ASSERT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_TRUE(Eventually([&] { return (peer_ = Connect(port_)) >= 0; })) << "the daemon never listened";
    }

    void Send(const std::vector<std::uint8_t>& bytes) {
        ASSERT_GE(peer_, 0);
        EXPECT_EQ(::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    int Stop() {
        if (peer_ >= 0) ::close(peer_);
        peer_ = -1;
        if (pid_ <= 0) return -1;
        ::kill(pid_, SIGTERM);
        int status = 0;
        const bool ended = Eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; });
        if (!ended) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string DaemonLog() const { return ReadAll(dir_ / "stderr.log"); }

    XvfbServer server_;
    std::unique_ptr<RootWatcher> watcher_;
    fs::path dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    int peer_ = -1;
};

TEST_F(DesktopXTest, PendantLetterArrivesAsItsKeysym) {
    Start();
    Send(Keys({63, 63 | kRelease}));
    EXPECT_THAT(Describe(watcher_->Keys(2)), ElementsAre("+a", "-a"));
    EXPECT_THAT(DaemonLog(), HasSubstr("input: xtest on display " + server_.Display()));
    EXPECT_EQ(Stop(), 0);
}

TEST_F(DesktopXTest, ShiftLatchTappedMakesTheLetterUpperCase) {
    Start();
    Send(Keys({78, 78 | kRelease, 63, 63 | kRelease}));
    EXPECT_THAT(Describe(watcher_->Keys(4)), ElementsAre("+Shift_L", "+A", "-A", "-Shift_L"));
    EXPECT_EQ(Stop(), 0);
}

TEST_F(DesktopXTest, GermanSymbolModeAtSignArrivesThroughAltGr) {
    Start();
    // The layout changes while the daemon runs, as a desktop's layout switch does.
    ASSERT_TRUE(server_.SetLayout("de"));
    Send(Keys({57, 57 | kRelease, 48, 48 | kRelease}));
    EXPECT_THAT(Describe(watcher_->Keys(4)), ElementsAre("+ISO_Level3_Shift", "+at", "-at", "-ISO_Level3_Shift"));
    EXPECT_EQ(Stop(), 0);
}

TEST_F(DesktopXTest, GermanLetterOnTheMovedKey) {
    ASSERT_TRUE(server_.SetLayout("de"));
    Start();
    // Code 52 types y: on a German keyboard the key beside the left Shift row.
    Send(Keys({52, 52 | kRelease}));
    const std::vector<SeenKey> keys = watcher_->Keys(2);
    EXPECT_THAT(Describe(keys), ElementsAre("+y", "-y"));
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(keys[0].keycode, 52u);  // evdev KEY_Z + 8: the y of a German keyboard
    EXPECT_EQ(Stop(), 0);
}

TEST_F(DesktopXTest, MouseModeCursorPressMovesThePointerByItsStep) {
    Start({{"ZELMouse", 1}, {"MouseSpeed0", 4}});
    watcher_->WarpPointer(200, 200);
    // Symbol held, Enter tapped: mouse mode on. Then the right cursor key.
    Send(Keys({57, 42, 42 | kRelease, 57 | kRelease, 74}));
    EXPECT_TRUE(Eventually([&] { return watcher_->Pointer() == std::make_pair(204, 200); }))
        << "pointer at " << watcher_->Pointer()->first << "," << watcher_->Pointer()->second;
    Send(Keys({74 | kRelease, 88}));  // then down once
    EXPECT_TRUE(Eventually([&] { return watcher_->Pointer() == std::make_pair(204, 204); }))
        << "pointer at " << watcher_->Pointer()->first << "," << watcher_->Pointer()->second;
    Send(Keys({88 | kRelease}));
    EXPECT_EQ(Stop(), 0);
}

}  // namespace
}  // namespace zel::test

#endif  // X11 and XTest headers
