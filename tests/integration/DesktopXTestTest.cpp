// The real daemon typing into an X server: Xvfb runs, zelservice runs with
// `--input xtest` on it, a loopback peer feeds pendant key codes, and an X
// client reads the key events and the pointer back from the root window.
#if __has_include(<X11/Xlib.h>) && __has_include(<X11/extensions/XTest.h>)

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/desktop/XvfbServer.h"
#include "tests/support/Files.h"
#include "tests/support/Loopback.h"
#include "tests/support/PeerMessages.h"
#include "tests/support/Process.h"
#include "tests/support/Programs.h"
#include "tests/support/Settings.h"
#include "tests/support/TempDir.h"

namespace zel::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Bounds every wait, so that a fault fails the test instead of hanging it.
constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(15);

constexpr int kRelease = 0x80;

class DesktopXTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(ZelservicePath())) GTEST_SKIP() << "zelservice not built";
        if (!ProgramOnPath("Xvfb") || !ProgramOnPath("setxkbmap")) GTEST_SKIP() << "no Xvfb or setxkbmap";
        std::string error;
        ASSERT_TRUE(server_.Start(&error)) << error;
        watcher_ = std::make_unique<RootWatcher>(server_.Display());
        ASSERT_TRUE(watcher_->Ok());
        ASSERT_TRUE(dir_.Made());
        fs::create_directory(dir_ / "devices");
        port_ = FreeLoopbackPort();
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
    }

    void Start(const DwordValues& values = {}) {
        dir_.Write("settings.reg", ParameterSettingsWithPort(port_, values));
        ASSERT_TRUE(daemon_.Start(
            {.args = DaemonCommandLine(dir_.File("settings.reg"), dir_.File("devices"), "xtest", dir_.File("control")),
             .error = Stream::File(dir_.File("stderr.log")),
             .environment = {"DISPLAY=" + server_.Display()}}));
        EXPECT_TRUE(Eventually([&] { return (peer_ = ConnectLoopback(port_)) >= 0; }, kPatience))
            << "the daemon never listened";
    }

    void Send(const std::vector<std::uint8_t>& bytes) {
        ASSERT_GE(peer_, 0);
        EXPECT_EQ(::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    int Stop() {
        if (peer_ >= 0) ::close(peer_);
        peer_ = -1;
        return daemon_.Stop(kPatience);
    }

    std::string DaemonLog() const { return ReadFile(dir_ / "stderr.log"); }

    XvfbServer server_;
    std::unique_ptr<RootWatcher> watcher_;
    TempDir dir_{"zel-desktop"};
    std::uint16_t port_ = 0;
    Process daemon_;
    int peer_ = -1;
};

TEST_F(DesktopXTest, PendantLetterArrivesAsItsKeysym) {
    Start();
    Send(PeerKeys({63, 63 | kRelease}));
    EXPECT_THAT(Describe(watcher_->Keys(2)), ElementsAre("+a", "-a"));
    EXPECT_THAT(DaemonLog(), HasSubstr("input: xtest on display " + server_.Display()));
    EXPECT_EQ(Stop(), 0);
}

TEST_F(DesktopXTest, ShiftLatchTappedMakesTheLetterUpperCase) {
    Start();
    Send(PeerKeys({78, 78 | kRelease, 63, 63 | kRelease}));
    EXPECT_THAT(Describe(watcher_->Keys(4)), ElementsAre("+Shift_L", "+A", "-A", "-Shift_L"));
    EXPECT_EQ(Stop(), 0);
}

TEST_F(DesktopXTest, GermanSymbolModeAtSignArrivesThroughAltGr) {
    Start();
    // The layout changes while the daemon runs, as a desktop's layout switch does.
    ASSERT_TRUE(server_.SetLayout("de"));
    Send(PeerKeys({57, 57 | kRelease, 48, 48 | kRelease}));
    EXPECT_THAT(Describe(watcher_->Keys(4)), ElementsAre("+ISO_Level3_Shift", "+at", "-at", "-ISO_Level3_Shift"));
    EXPECT_EQ(Stop(), 0);
}

TEST_F(DesktopXTest, GermanLetterOnTheMovedKey) {
    ASSERT_TRUE(server_.SetLayout("de"));
    Start();
    // Code 52 types y: on a German keyboard the key beside the left Shift row.
    Send(PeerKeys({52, 52 | kRelease}));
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
    Send(PeerKeys({57, 42, 42 | kRelease, 57 | kRelease, 74}));
    EXPECT_TRUE(Eventually([&] { return watcher_->Pointer() == std::make_pair(204, 200); }, kPatience))
        << "pointer at " << watcher_->Pointer()->first << "," << watcher_->Pointer()->second;
    Send(PeerKeys({74 | kRelease, 88}));  // then down once
    EXPECT_TRUE(Eventually([&] { return watcher_->Pointer() == std::make_pair(204, 204); }, kPatience))
        << "pointer at " << watcher_->Pointer()->first << "," << watcher_->Pointer()->second;
    Send(PeerKeys({88 | kRelease}));
    EXPECT_EQ(Stop(), 0);
}

}  // namespace
}  // namespace zel::test

#endif  // X11 and XTest headers
