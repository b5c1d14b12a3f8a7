// The key translation inside the real daemon: a loopback peer feeds key codes
// and key-switch bytes, `--input record:FILE` records what the key table
// sends, with the US layout and the mouse settings of the .reg file.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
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

namespace zel::test {
namespace {

namespace fs = std::filesystem;

// Bounds every wait, so that a fault fails the test instead of hanging it.
constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(15);

class KeysDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(ZelservicePath())) GTEST_SKIP() << "zelservice not built";
        ASSERT_TRUE(dir_.Made());
        fs::create_directory(dir_ / "devices");
        port_ = FreeLoopbackPort();
    }
    void TearDown() override { Stop(); }

    // Starts the daemon with these values in its parameter key.
    void Start(const DwordValues& values) {
        dir_.Write("settings.reg", ParameterSettingsWithPort(port_, values));
        ASSERT_TRUE(daemon_.Start({.args = DaemonCommandLine(dir_.File("settings.reg"), dir_.File("devices"),
                                                             "record:" + dir_.File("input.rec"), dir_.File("control")),
                                   .error = Stream::File(dir_.File("stderr.log"))}));
    }

    // Connects as the peer and sends the bytes, then waits for `lines` records.
    std::vector<std::string> Feed(const std::vector<std::uint8_t>& bytes, std::size_t lines) {
        int fd = -1;
        EXPECT_TRUE(Eventually([&] { return (fd = ConnectLoopback(port_)) >= 0; }, kPatience))
            << "the daemon never listened";
        if (fd < 0) return {};
        EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        EXPECT_TRUE(records_.WaitForLines(lines)) << "records so far: " << records_.Lines().size();
        ::close(fd);
        return records_.Lines();
    }

    // SIGTERM, then the exit status.
    int Stop() { return daemon_.Stop(kPatience); }

    TempDir dir_{"zel-keys-daemon"};
    LogWatcher records_{dir_ / "input.rec", kPatience};
    std::uint16_t port_ = 0;
    Process daemon_;
};

TEST_F(KeysDaemon, LatchesSymbolsAndTheKeySwitch) {
    Start({});
    // shift tap, a; an ignored code; symbol tap, q (!); Num Lock is off: code
    // 32 is Home; key switch on (0x70) and off (0x0F); the 6D mouse key.
    std::vector<std::uint8_t> bytes =
        PeerKeys({0x4E, 0xCE, 0x3F, 0xBF, 0x5A, 0xDA, 0x39, 0xB9, 0x2F, 0xAF, 0x20, 0xA0});
    for (std::uint8_t b : {0x03, 0x70, 0x03, 0x0F}) bytes.push_back(b);
    for (std::uint8_t b : PeerKeys({0x59, 0xD9})) bytes.push_back(b);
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
    EXPECT_EQ(Feed(PeerKeys({57, 42, 42 | 0x80, 57 | 0x80, 73, 73, 73 | 0x80, 87, 87 | 0x80, 42, 42 | 0x80}),
                   expected.size()),
              expected);
    EXPECT_EQ(Stop(), 0);
    EXPECT_EQ(ReadLines(dir_ / "input.rec"), expected);
}

TEST_F(KeysDaemon, MouseModeNotAllowedByDefault) {
    Start({});
    const std::vector<std::string> expected = {"key vk=0x25 scan=0x004b flags=0x0001",
                                               "key vk=0x25 scan=0x00cb flags=0x0003"};
    EXPECT_EQ(Feed(PeerKeys({57, 42, 42 | 0x80, 57 | 0x80, 73, 73 | 0x80}), expected.size()), expected);
    EXPECT_EQ(Stop(), 0);
    EXPECT_EQ(ReadLines(dir_ / "input.rec"), expected);
}

}  // namespace
}  // namespace zel::test
