// sway (wlroots) headless as the desktop user, wev as its only window: the
// Wayland virtual-keyboard backend types with a keymap of its own, so what
// arrives is what was meant whatever layout the session has. First the
// backend on its own (records straight into its input), then the whole path:
// the pendant simulator and a peer, the daemon, the session agent.
#include <linux/input-event-codes.h>
#include <signal.h>
#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/posix/agent/AgentBackend.h"
#include "platform/posix/desktop/FixedUsKeyboard.h"
#include "tests/session/SessionFixture.h"
#include "tests/support/Files.h"
#include "tests/support/Programs.h"

namespace zel::test {
namespace {

constexpr int kRelease = 0x80;

// Pendant codes (keys/KeyAssignments.cpp).
constexpr int kShiftLatch = 78;
constexpr int kSymbol = 57;
constexpr int kEnter = 42;
constexpr int kSpace = 87;
constexpr int kNumLock = 46;
constexpr int kRight = 74;
constexpr int kDown = 88;

class SwaySession : public DesktopSessionTest {
protected:
    void SetUp() override {
        DesktopSessionTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        RequirePrograms({"sway", "wev", "stdbuf"});
    }

    // sway headless with the session's layout, then wev, focused.
    void StartSway(const std::string& layout) {
        Dir().Write("sway.cfg", "input * xkb_layout " + layout + "\noutput HEADLESS-1 resolution 800x600\n");
        sway_ = StartAsUser("sway", {"sway", "-c", Dir().File("sway.cfg")},
                            {"WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman"});
        ASSERT_NE(sway_, nullptr);
        display_ = WaitForWaylandSocket();
        ASSERT_FALSE(display_.empty()) << "sway made no Wayland socket:\n" << UserProgramOutput("sway");
        StartObserver({"WAYLAND_DISPLAY=" + display_});
    }

    std::vector<std::string> SessionEnvironment() const { return {"WAYLAND_DISPLAY=" + display_}; }

    std::string display_;
    Process* sway_ = nullptr;
};

// ---- the backend on its own, in this process ----

InputRecord Key(std::uint16_t vk, std::uint16_t scan, bool up) {
    InputRecord record;
    record.type = kInputKeyboard;
    record.ki.wVk = vk;
    record.ki.wScan = scan;
    record.ki.dwFlags = up ? kKeyeventfKeyUp : 0;
    return record;
}

InputRecord Character(std::uint16_t utf16, bool up) {
    InputRecord record;
    record.type = kInputKeyboard;
    record.ki.wScan = utf16;
    record.ki.dwFlags = kKeyeventfUnicode | (up ? kKeyeventfKeyUp : 0);
    return record;
}

InputRecord Mouse(std::int32_t dx, std::int32_t dy, std::uint32_t flags) {
    InputRecord record;
    record.type = kInputMouse;
    record.mi.dx = dx;
    record.mi.dy = dy;
    record.mi.dwFlags = flags;
    return record;
}

class SwayBackend : public SwaySession, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        SwaySession::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        StartSway(GetParam());
        if (HasFatalFailure()) return;
        // The backend connects as this process does: to the user's compositor.
        ::setenv("XDG_RUNTIME_DIR", RuntimeDir().c_str(), 1);
        ::setenv("WAYLAND_DISPLAY", display_.c_str(), 1);
        std::string why;
        backend_ = posix::OpenWaylandVirtualBackend(context_, &why);
        ASSERT_NE(backend_, nullptr) << why;
        // The seat has a keyboard from now on; wev takes the focus with it.
        ASSERT_TRUE(Observer().WaitForKeyboardFocus()) << Observer().Text() << UserProgramOutput("sway");
    }
    void TearDown() override {
        backend_.reset();
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv("XDG_RUNTIME_DIR");
        SwaySession::TearDown();
    }

    void Send(const std::vector<InputRecord>& records) {
        ASSERT_EQ(backend_->Input().SendInput(static_cast<std::uint32_t>(records.size()), records.data()),
                  records.size());
        ASSERT_TRUE(backend_->Dispatch()) << "the compositor went away";
    }

    posix::FixedUsKeyboard others_;
    posix::AgentBackendContext context_{others_, nullptr, nullptr};
    std::unique_ptr<posix::IAgentBackend> backend_;
};

TEST_P(SwayBackend, OwnKeymapTypesTheMeantCharactersAndOnesItLacks) {
    EXPECT_EQ(backend_->Describe(), "wayland virtual keyboard and pointer, own keymap us");
    Send({Key('Z', 0x2C, false), Key('Z', 0x2C, true),                          // z
          Key(0x10, 0x2A, false), Key('Y', 0x15, false), Key('Y', 0x15, true),  // Shift+y
          Key('2', 0x03, false), Key('2', 0x03, true), Key(0x10, 0x2A, true),   // Shift+2
          Key(0xDC, 0x2B, false), Key(0xDC, 0x2B, true),                        // backslash
          Character(0x20AC, false), Character(0x20AC, true),                    // euro sign
          Character(0x00FC, false), Character(0x00FC, true),                    // u umlaut
          Key('Q', 0x10, false), Key('Q', 0x10, true)});                        // back on our keymap
    EXPECT_TRUE(Observer().WaitForTyped("zY@\\\u20AC\u00FCq")) << Observer().Text();
    EXPECT_TRUE(Eventually([&] { return Observer().KeysDown().empty(); }, kSessionPatience)) << Observer().Text();
}

TEST_P(SwayBackend, PointerMovesByTheRecordsAndClicks) {
    Send({Mouse(40, 30, kMouseeventfMove)});
    ASSERT_TRUE(Observer().WaitForPointer("motion") || Observer().WaitForPointer("enter")) << Observer().Text();
    const std::size_t before = Observer().Pointer().size();
    const ObservedPointer start = Observer().Pointer().back();
    Send({Mouse(12, 7, kMouseeventfMove), Mouse(0, 0, kMouseeventfLeftDown), Mouse(0, 0, kMouseeventfLeftUp)});
    ASSERT_TRUE(Eventually([&] { return Observer().Pointer().size() >= before + 3; }, kSessionPatience))
        << Observer().Text();
    const std::vector<ObservedPointer> events = Observer().Pointer();
    const ObservedPointer& moved = events[before];
    EXPECT_EQ(moved.event, "motion");
    EXPECT_DOUBLE_EQ(moved.x - start.x, 12.0);
    EXPECT_DOUBLE_EQ(moved.y - start.y, 7.0);
    EXPECT_EQ(events[before + 1].event, "button");
    EXPECT_EQ(events[before + 1].button, static_cast<std::uint32_t>(BTN_LEFT));
    EXPECT_TRUE(events[before + 1].pressed);
    EXPECT_EQ(events[before + 2].button, static_cast<std::uint32_t>(BTN_LEFT));
    EXPECT_FALSE(events[before + 2].pressed);
}

INSTANTIATE_TEST_SUITE_P(Layouts, SwayBackend, ::testing::Values("us", "de", "fr", "ru"));

// cage 0.1.4 (Debian 12) offers neither protocol: the backend is not opened,
// and says which protocol the compositor lacks.
using CageSession = DesktopSessionTest;

TEST_F(CageSession, CompositorWithoutTheProtocolsIsRefusedByName) {
    if (!RequirePrograms({"cage", "wev", "stdbuf"})) return;
    std::vector<std::string> args = {"cage", "--", "stdbuf", "-oL"};
    for (const std::string& arg : WevObserver::CommandLine()) args.push_back(arg);
    ASSERT_NE(StartAsUser("cage", args, {"WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman"}),
              nullptr);
    const std::string display = WaitForWaylandSocket();
    ASSERT_FALSE(display.empty()) << UserProgramOutput("cage");
    ::setenv("XDG_RUNTIME_DIR", RuntimeDir().c_str(), 1);
    ::setenv("WAYLAND_DISPLAY", display.c_str(), 1);
    posix::FixedUsKeyboard others;
    std::string why;
    auto backend = posix::OpenWaylandVirtualBackend({others, nullptr, nullptr}, &why);
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(backend, nullptr);
    EXPECT_EQ(why, "the compositor does not offer zwp_virtual_keyboard_manager_v1");
}

// ---- the whole path: simulator and peer, daemon, session agent ----

class SwayAgent : public SwaySession {
protected:
    // sway with the layout, wev, the simulator, the daemon and the agent,
    // connected, with wev focused.
    void StartAll(const std::string& layout, const DwordValues& values = {},
                  const std::vector<std::string>& agentEnvironment = {}) {
        StartSway(layout);
        if (HasFatalFailure()) return;
        StartSimulator();
        if (HasFatalFailure()) return;
        StartDaemon(values);
        if (HasFatalFailure()) return;
        std::vector<std::string> environment = SessionEnvironment();
        environment.insert(environment.end(), agentEnvironment.begin(), agentEnvironment.end());
        StartAgent(environment);
        ASSERT_TRUE(AgentConnected()) << AgentLog().Text() << DaemonLog().Text();
        ASSERT_TRUE(SimulatorOutput().WaitFor("open LumCanPnP")) << DaemonLog().Text();
        ASSERT_TRUE(DaemonLog().WaitFor("ZEL init")) << DaemonLog().Text();
        ASSERT_TRUE(Observer().WaitForKeyboardFocus()) << Observer().Text() << AgentLog().Text();
    }
};

class SwayAgentLayouts : public SwayAgent, public ::testing::WithParamInterface<const char*> {};

// Letters in both cases through the Shift latch, symbols through symbol mode
// and Shift, digits from the numeric pad with Num Lock: through the
// simulator's frames and the peer's messages alike, the labels' characters.
TEST_P(SwayAgentLayouts, PendantKeysArriveAsTheirLabels) {
    StartAll(GetParam());
    if (HasFatalFailure()) return;
    EXPECT_THAT(AgentLog().Text(), ::testing::HasSubstr("wayland virtual keyboard and pointer, own keymap us"));
    SimTap(63);  // a
    SimTap(kShiftLatch);
    SimTap(79);  // Z
    SimTap(kSymbol);
    SimTap(48);  // @
    SimTap(52);  // y
    ASSERT_TRUE(Observer().WaitForTyped("aZ@y")) << Observer().Text() << AgentLog().Text();
    PeerTap(kSymbol);
    PeerTap(79);  // backslash
    PeerTap(kShiftLatch);
    PeerTap(72);  // +
    PeerTap(kNumLock);
    PeerTap(59);  // numeric pad 1
    PeerTap(75);  // numeric pad 0
    PeerTap(kNumLock);
    PeerTap(kShiftLatch);
    PeerTap(47);  // Q
    PeerTap(47);  // q
    EXPECT_TRUE(Observer().WaitForTyped("aZ@y\\+10Qq")) << Observer().Text() << AgentLog().Text();
    EXPECT_TRUE(Eventually([&] { return Observer().KeysDown().empty(); }, kSessionPatience)) << Observer().Text();
}

INSTANTIATE_TEST_SUITE_P(Layouts, SwayAgentLayouts, ::testing::Values("us", "de", "fr", "ru"));

// The user switches the session's layout while the agent types: sway gives
// the new layout to its keyboards, and the agent's keys still mean what
// they meant (its own keymap stays the virtual keyboard's).
TEST_F(SwayAgent, LayoutSwitchedInTheSessionChangesNothing) {
    if (!RequirePrograms({"swaymsg"})) return;
    StartAll("us");
    if (HasFatalFailure()) return;
    SimTap(79);  // z
    SimTap(52);  // y
    ASSERT_TRUE(Observer().WaitForTyped("zy")) << Observer().Text();
    std::string socket;
    for (const auto& entry : std::filesystem::directory_iterator(RuntimeDir())) {
        if (entry.path().filename().string().rfind("sway-ipc.", 0) == 0) socket = entry.path().string();
    }
    ASSERT_FALSE(socket.empty()) << "sway made no IPC socket";
    Process* switcher = StartAsUser("swaymsg", {"swaymsg", "-s", socket, "input", "*", "xkb_layout", "de"});
    ASSERT_NE(switcher, nullptr);
    const std::size_t keymaps = Observer().Keymaps();
    ASSERT_EQ(switcher->Wait(kSessionPatience), 0) << UserProgramOutput("swaymsg");
    // The window, and the agent with it, have been told of the new layout.
    ASSERT_TRUE(Eventually([&] { return Observer().Keymaps() > keymaps; }, kSessionPatience)) << Observer().Text();
    SimTap(79);
    SimTap(52);
    ASSERT_TRUE(Observer().WaitForTyped("zyzy")) << Observer().Text();
    PeerTap(kSymbol);
    PeerTap(48);  // @
    EXPECT_TRUE(Observer().WaitForTyped("zyzy@")) << Observer().Text();
}

// Mouse mode (symbol held, Enter tapped): the cursor keys move the pointer by
// the configured step, Enter clicks the left button and Space the right one.
TEST_F(SwayAgent, MouseKeysMoveThePointerAndClick) {
    StartAll("de", {{"ZELMouse", 1}, {"MouseSpeed0", 4}});
    if (HasFatalFailure()) return;
    PeerSend({kSymbol, kEnter, kEnter | kRelease, kSymbol | kRelease});
    PeerTap(kRight);
    ASSERT_TRUE(Observer().WaitForPointer("motion") || Observer().WaitForPointer("enter"))
        << Observer().Text() << AgentLog().Text();
    const ObservedPointer start = Observer().Pointer().back();
    const std::size_t before = Observer().Pointer().size();
    PeerTap(kDown);
    PeerTap(kRight);
    PeerTap(kEnter);
    PeerTap(kSpace);
    ASSERT_TRUE(Eventually([&] { return Observer().Pointer().size() >= before + 6; }, kSessionPatience))
        << Observer().Text();
    const std::vector<ObservedPointer> events = Observer().Pointer();
    EXPECT_EQ(events[before].event, "motion");
    EXPECT_DOUBLE_EQ(events[before].x, start.x);
    EXPECT_DOUBLE_EQ(events[before].y, start.y + 4);
    EXPECT_EQ(events[before + 1].event, "motion");
    EXPECT_DOUBLE_EQ(events[before + 1].x, start.x + 4);
    EXPECT_DOUBLE_EQ(events[before + 1].y, start.y + 4);
    std::vector<std::string> buttons;
    for (std::size_t i = before + 2; i < events.size(); ++i) {
        if (events[i].event == "button")
            buttons.push_back(std::to_string(events[i].button) + (events[i].pressed ? "+" : "-"));
    }
    EXPECT_THAT(buttons, ::testing::ElementsAre("272+", "272-", "273+", "273-"));
    EXPECT_THAT(Observer().Typed(), ::testing::IsEmpty()) << "mouse keys typed characters";
}

// An agent killed while a key is held leaves nothing down in the session:
// sway lets up the keys of a virtual keyboard whose client is gone.
TEST_F(SwayAgent, KeyHeldWhenTheAgentIsKilledIsNotLeftDown) {
    StartAll("de");
    if (HasFatalFailure()) return;
    SimSend("key 63");
    ASSERT_TRUE(Observer().WaitForTyped("a")) << Observer().Text();
    ASSERT_THAT(Observer().KeysDown(), ::testing::ElementsAre(KEY_A));
    Agent().Signal(SIGKILL);
    EXPECT_EQ(Agent().Wait(kSessionPatience), 128 + SIGKILL);
    EXPECT_TRUE(Eventually([&] { return Observer().KeysDown().empty(); }, kSessionPatience)) << Observer().Text();
    SimSend("release 63");
}

// The compositor ends (the user logs out): the agent says so and ends too,
// with a failure status, so that its unit does not keep it running.
TEST_F(SwayAgent, AgentEndsWhenTheCompositorGoes) {
    StartAll("us");
    if (HasFatalFailure()) return;
    sway_->Signal(SIGTERM);
    EXPECT_EQ(Agent().Wait(kSessionPatience), 1) << AgentLog().Text();
    EXPECT_EQ(AgentLog().Count("the session's display server went away"), 1u) << AgentLog().Text();
}

// The agent's key path makes no heap allocation: the counter preloaded into
// the agent counts every malloc, and after a warm-up (first use of each path)
// a hundred keys, letters, Shift and symbols, add none.
TEST_F(SwayAgent, AgentTypesWithoutAllocating) {
    const std::string counter = BuiltFile("tests/alloc/libzel_alloc_count.so");
    if (!std::filesystem::exists(counter)) GTEST_SKIP() << counter << " not built (sanitizer builds have none)";
    const std::string count = UserDir() + "/allocations";
    StartAll("de", {}, {"LD_PRELOAD=" + counter, "ZEL_ALLOC_COUNTER=" + count});
    if (HasFatalFailure()) return;
    auto allocations = [&] {
        const std::string bytes = ReadFile(count);
        std::uint64_t value = 0;
        if (bytes.size() >= sizeof value) std::memcpy(&value, bytes.data(), sizeof value);
        return value;
    };
    // One round: a, Shift latch Z, symbol @, = (twelve key messages).
    auto round = [&] {
        PeerTap(63);
        PeerTap(kShiftLatch);
        PeerTap(79);
        PeerTap(kSymbol);
        PeerTap(48);
        PeerTap(72);
    };
    // Each round waits for its characters: the whole path is measured, not
    // how the daemon copes with a burst.
    std::string expected;
    auto typeRounds = [&](int rounds) {
        for (int i = 0; i < rounds; ++i) {
            round();
            expected += "aZ@=";
            ASSERT_TRUE(Observer().WaitForTyped(expected)) << Observer().Typed() << "\n" << AgentLog().Text();
        }
    };
    typeRounds(3);
    if (HasFatalFailure()) return;
    const std::uint64_t before = allocations();
    typeRounds(25);
    if (HasFatalFailure()) return;
    EXPECT_EQ(allocations() - before, 0u) << "allocations in the agent for 100 characters";
}

}  // namespace
}  // namespace zel::test
