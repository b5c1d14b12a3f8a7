// The key translation inside the real daemon: a loopback peer feeds key codes
// and key-switch bytes, `--input record:FILE` records what the key table
// sends, with the US layout and the mouse settings of the .reg file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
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
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zel::test {
namespace {

namespace fs = std::filesystem;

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

std::vector<std::string> ReadLines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class KeysDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(kDaemon)) GTEST_SKIP() << "zelservice not built";
        char pattern[] = "/tmp/zel-keys-daemon-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        fs::create_directory(dir_ / "devices");
        port_ = FreePort();
    }
    void TearDown() override {
        Stop();
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    // Starts the daemon with these values in its parameter key.
    void Start(const std::vector<std::pair<std::string, std::uint32_t>>& values) {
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
                                               "--input", "record:" + (dir_ / "input.rec").string(),
                                               "--log", "stderr",
                                               "--control", (dir_ / "control").string()};
        std::vector<char*> argv;
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        ASSERT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
    }

    // Connects as the peer and sends the bytes, then waits for `lines` records.
    std::vector<std::string> Feed(const std::vector<std::uint8_t>& bytes, std::size_t lines) {
        int fd = -1;
        EXPECT_TRUE(Eventually([&] { return (fd = Connect(port_)) >= 0; })) << "the daemon never listened";
        if (fd < 0) return {};
        EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        EXPECT_TRUE(Eventually([&] { return ReadLines(dir_ / "input.rec").size() >= lines; }))
            << "records so far: " << ReadLines(dir_ / "input.rec").size();
        ::close(fd);
        return ReadLines(dir_ / "input.rec");
    }

    // SIGTERM, then the exit status.
    int Stop() {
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

    fs::path dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

std::vector<std::uint8_t> Keys(std::initializer_list<int> codes) {
    std::vector<std::uint8_t> bytes;
    for (int code : codes) {
        bytes.push_back(0x10);
        bytes.push_back(static_cast<std::uint8_t>(code));
    }
    return bytes;
}

TEST_F(KeysDaemon, LatchesSymbolsAndTheKeySwitch) {
    Start({});
    // shift tap, a; an ignored code; symbol tap, q (!); Num Lock is off: code
    // 32 is Home; key switch on (0x70) and off (0x0F); the 6D mouse key.
    std::vector<std::uint8_t> bytes = Keys({0x4E, 0xCE, 0x3F, 0xBF, 0x5A, 0xDA, 0x39, 0xB9, 0x2F, 0xAF, 0x20, 0xA0});
    for (std::uint8_t b : {0x03, 0x70, 0x03, 0x0F}) bytes.push_back(b);
    for (std::uint8_t b : Keys({0x59, 0xD9})) bytes.push_back(b);
    const std::vector<std::string> expected = {
        "key vk=0x10 scan=0x002a flags=0x0000", "key vk=0x41 scan=0x001e flags=0x0000",
        "key vk=0x41 scan=0x009e flags=0x0002", "key vk=0x10 scan=0x00aa flags=0x0002",
        "key vk=0x10 scan=0x002a flags=0x0000", "key vk=0x31 scan=0x0002 flags=0x0000",
        "key vk=0x31 scan=0x0082 flags=0x0002", "key vk=0x10 scan=0x00aa flags=0x0002",
        "key vk=0x24 scan=0x0047 flags=0x0001", "key vk=0x24 scan=0x00c7 flags=0x0003",
        "key vk=0xe9 scan=0x0000 flags=0x0000", "key vk=0xe9 scan=0x0000 flags=0x0002",
        "key vk=0x96 scan=0x0000 flags=0x0000", "key vk=0x96 scan=0x0000 flags=0x0002",
    };
    EXPECT_EQ(Feed(bytes, expected.size()), expected);
    EXPECT_EQ(Stop(), 0);
    EXPECT_EQ(ReadLines(dir_ / "input.rec"), expected) << "nothing more after the stop";
}

TEST_F(KeysDaemon, MouseModeFromTheSettingsFile) {
    Start({{"ZELMouse", 1}, {"MouseSpeed0", 3}, {"MouseStep1", 1}, {"MouseSpeed1", 7}});
    // Symbol held, Enter tapped: mouse mode on. Left twice, Space, Enter.
    const std::vector<std::string> expected = {
        "mouse dx=-3 dy=0 data=0 flags=0x0001", "mouse dx=-7 dy=0 data=0 flags=0x0001",
        "mouse dx=0 dy=0 data=0 flags=0x0008",  "mouse dx=0 dy=0 data=0 flags=0x0010",
        "mouse dx=0 dy=0 data=0 flags=0x0002",  "mouse dx=0 dy=0 data=0 flags=0x0004",
    };
    EXPECT_EQ(Feed(Keys({57, 42, 42 | 0x80, 57 | 0x80, 73, 73, 73 | 0x80, 87, 87 | 0x80, 42, 42 | 0x80}),
                   expected.size()),
              expected);
    EXPECT_EQ(Stop(), 0);
    EXPECT_EQ(ReadLines(dir_ / "input.rec"), expected);
}

TEST_F(KeysDaemon, MouseModeNotAllowedByDefault) {
    Start({});
    const std::vector<std::string> expected = {"key vk=0x25 scan=0x004b flags=0x0001",
                                               "key vk=0x25 scan=0x00cb flags=0x0003"};
    EXPECT_EQ(Feed(Keys({57, 42, 42 | 0x80, 57 | 0x80, 73, 73 | 0x80}), expected.size()), expected);
    EXPECT_EQ(Stop(), 0);
    EXPECT_EQ(ReadLines(dir_ / "input.rec"), expected);
}

}  // namespace
}  // namespace zel::test
