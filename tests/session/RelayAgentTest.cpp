// A compositor that offers no input protocol (cage 0.1.4): the agent types
// through the daemon's uinput devices with the session's layout. The devices
// here are the uinput stand-in, whose file holds the events written to them.
#include <linux/input-event-codes.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/session/SessionFixture.h"
#include "tests/support/Programs.h"
#include "tests/support/Wait.h"

namespace zel::test {
namespace {

// The letters z and y swap places between the "de" and "us" layouts, so typing with the wrong
// layout shows up as a wrong key code.
constexpr int kPendantZ = 79;
constexpr int kPendantY = 52;

// The key events in the stand-in's file, as "code:value".
std::vector<std::string> KeyEvents(const std::string& path) {
    // A file that cannot be opened reads as empty and gives no events, so a caller may poll before
    // anything is written.
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Matches the kernel's input_event where long has 64 bits: 8 + 8 + 2 + 2 + 4 = 24 bytes,
    // without padding.
    struct Event {
        long seconds;
        long micros;
        unsigned short type;
        unsigned short code;
        int value;
    };
    std::vector<std::string> out;
    // An incomplete record at the end is left for a later read: 60 bytes give two events, and 12
    // bytes wait.
    for (std::size_t at = 0; at + sizeof(Event) <= bytes.size(); at += sizeof(Event)) {
        Event event;
        std::memcpy(&event, bytes.data() + at, sizeof event);
        if (event.type == EV_KEY) out.push_back(std::to_string(event.code) + ":" + std::to_string(event.value));
    }
    return out;
}

class RelayAgentTest : public DesktopSessionTest, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        DesktopSessionTest::SetUp();
        // A skip in the base's SetUp returns from that function only, so it is asked for here
        // before anything is started.
        if (IsSkipped()) return;
#ifndef ZEL_UINPUT_STANDIN_LIBRARY
        GTEST_SKIP() << "built without the uinput stand-in";
#else
        if (!RequirePrograms({"cage", "wev", "stdbuf"})) return;
        const std::string layout = std::string("XKB_DEFAULT_LAYOUT=") + GetParam();
        session_ = {"WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman", layout};
        // The last element grows into one shell command, since the redirection needs a shell. Its
        // words are joined unquoted, so none may hold a space. Line buffering gets each line into
        // the log as it is printed.
        std::vector<std::string> kiosk = {"cage", "--", "sh", "-c", "exec stdbuf -oL"};
        for (const std::string& word : WevObserver::CommandLine()) kiosk.back() += " " + word;
        kiosk.back() += " > " + RuntimeDir() + "/wev.log";
        ASSERT_NE(StartAsUser("cage", kiosk, session_), nullptr);
        display_ = WaitForWaylandSocket();
        ASSERT_FALSE(display_.empty()) << UserProgramOutput("cage");
        devices_ = Dir().File("uinput.events");
        daemonEnvironment = {std::string("LD_PRELOAD=") + ZEL_UINPUT_STANDIN_LIBRARY, "ZEL_UINPUT_STANDIN=" + devices_};
        StartSimulator();
        StartDaemon();
        // The agent gets the compositor's own environment, and with it the same
        // XKB_DEFAULT_LAYOUT.
        std::vector<std::string> agentEnvironment = session_;
        agentEnvironment.push_back("WAYLAND_DISPLAY=" + display_);
        StartAgent(agentEnvironment);
        ASSERT_TRUE(AgentConnected()) << AgentLog().Text() << DaemonLog().Text() << UserProgramOutput("cage");
#endif
    }

    std::vector<std::string> session_;
    std::string display_;
    std::string devices_;
};

TEST_P(RelayAgentTest, TypesThroughTheDaemonWithTheSessionsLayout) {
    const std::string text = AgentLog().Text();
    EXPECT_NE(text.find("not wayland virtual keyboard"), std::string::npos) << text;
    EXPECT_NE(text.find("typing through uinput through the daemon"), std::string::npos) << text;
    SimTap(kPendantZ);
    SimTap(kPendantY);
    // With "de" the letter z sits on KEY_Y (21) and y on KEY_Z (44), which gives 21:1, 21:0, 44:1,
    // 44:0; with "us" the pairs come the other way round.
    const bool german = std::string(GetParam()) == "de";
    const std::string z = std::to_string(german ? KEY_Y : KEY_Z);
    const std::string y = std::to_string(german ? KEY_Z : KEY_Y);
    const std::vector<std::string> expected = {z + ":1", z + ":0", y + ":1", y + ":0"};
    EXPECT_TRUE(Eventually([&] { return KeyEvents(devices_) == expected; }, kSessionPatience))
        << "the keys of layout " << GetParam() << ", got " << KeyEvents(devices_).size() << " events";
}

TEST_P(RelayAgentTest, AKeyHeldWhenTheAgentIsKilledIsLetUp) {
    SimSend("key " + std::to_string(kPendantZ));
    ASSERT_TRUE(Eventually([&] { return KeyEvents(devices_).size() == 1; }, kSessionPatience));
    // SIGKILL cannot be caught, so the agent has no chance to let the key up itself.
    Agent().Signal(SIGKILL);
    EXPECT_TRUE(Eventually([&] { return KeyEvents(devices_).size() == 2; }, kSessionPatience));
    const std::vector<std::string> events = KeyEvents(devices_);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].substr(events[1].find(':')), ":0") << "let up by the daemon when the agent went";
    // Sent only after the checks, so that the pendant's own release cannot be what let the key up.
    SimSend("release " + std::to_string(kPendantZ));
}

INSTANTIATE_TEST_SUITE_P(Layouts, RelayAgentTest, ::testing::Values("de", "us"));

}  // namespace
}  // namespace zel::test
