// The GNOME backend of the session agent: the evdev-to-keysym sink on its own
// (which calls reach the compositor), then mutter headless with wev focused,
// and gnome-shell headless with the session's layout set to de: pendant keys
// through the simulator, the daemon and the agent come out in wev as the
// characters on their labels.
#include <linux/input-event-codes.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <xkbcommon/xkbcommon.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "platform/posix/agent/AgentBackend.h"
#include "platform/posix/agent/backends/GnomeSessionKeysyms.h"
#include "platform/posix/agent/backends/RemoteDesktopInput.h"
#include "platform/posix/desktop/FixedUsKeyboard.h"
#include "platform/posix/desktop/XkbKeyboard.h"
#include "tests/session/SessionFixture.h"
#include "tests/support/Files.h"
#include "tests/support/Process.h"
#include "tests/support/Programs.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace zel::test {
namespace {

using posix::IRemoteDesktopInput;
using posix::ISessionKeysyms;
using posix::kKeyPressed;
using posix::kKeyReleased;
using posix::RemoteDesktopSink;
namespace fs = std::filesystem;

// ---- the sink, against a recording compositor ----

// Keysyms as xkbcommon numbers them (Latin-1 ones are their code points).
constexpr std::uint32_t kSymCircum = '^';
constexpr std::uint32_t kSymAdiaeresis = 0xe4;

// Calls as text: "sym z+", "sym z-", "key 42+", "move 3,-2", "button 272+".
class RecordingDesktop final : public IRemoteDesktopInput {
public:
    void Keysym(std::uint32_t keysym, bool pressed) override { Add("sym " + Name(keysym), pressed); }
    void Keycode(std::uint16_t code, bool pressed) override { Add("key " + std::to_string(code), pressed); }
    void PointerMotion(double dx, double dy) override {
        calls.push_back("move " + std::to_string(static_cast<int>(dx)) + "," + std::to_string(static_cast<int>(dy)));
    }
    void PointerButton(std::uint16_t button, bool pressed) override {
        Add("button " + std::to_string(button), pressed);
    }
    void Flush() override { ++flushes; }

    std::vector<std::string> calls;
    int flushes = 0;

private:
    static std::string Name(std::uint32_t keysym) {
        if (keysym >= 0x20 && keysym < 0x7f) return std::string(1, static_cast<char>(keysym));
        return std::to_string(keysym);
    }
    void Add(const std::string& what, bool pressed) { calls.push_back(what + (pressed ? "+" : "-")); }
};

// A session layout that lacks some keysyms, with stand-in keys for a few;
// z is on Y's key, as on de, and `generation` counts its keymaps.
class PartialSession final : public ISessionKeysyms {
public:
    bool Has(std::uint32_t keysym) override { return keysym != kSymCircum && keysym != kSymAdiaeresis; }
    std::uint16_t KeyOf(std::uint32_t keysym) override { return keysym == 'z' ? KEY_Y : 0; }
    std::uint32_t Generation() override { return generation; }
    std::uint32_t generation = 1;
    std::uint16_t KeyFor(std::uint32_t keysym) override {
        asked.push_back(keysym);
        return keysym == kSymCircum ? KEY_F13 : 0;
    }
    std::vector<std::uint32_t> asked;
};

class RemoteDesktopSinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        posix::XkbNames names;
        names.rules = "evdev";
        names.model = "pc105";
        names.layout = "us";
        layouts_ = posix::XkbLayoutKeyboard::ForNames(others_, names, &error);
        if (!layouts_) GTEST_SKIP() << "no keymap for us: " << error;
    }

    std::unique_ptr<RemoteDesktopSink> Sink(ISessionKeysyms* session = nullptr) {
        std::string error;
        auto sink = RemoteDesktopSink::Create(
            desktop_, session, layouts_->KeymapText(), [this](const std::string& line) { debug_.push_back(line); },
            &error);
        EXPECT_TRUE(sink) << error;
        return sink;
    }

    // Each event is one record, as the key table's batches end.
    static void Keys(RemoteDesktopSink& sink, std::initializer_list<std::pair<std::uint16_t, bool>> events) {
        for (const auto& [code, pressed] : events) {
            sink.Key(code, pressed ? kKeyPressed : kKeyReleased);
            sink.Sync();
        }
    }

    posix::FixedUsKeyboard others_;
    std::unique_ptr<posix::XkbLayoutKeyboard> layouts_;
    RecordingDesktop desktop_;
    std::vector<std::string> debug_;
};

TEST_F(RemoteDesktopSinkTest, ShiftGoesIntoPrintableKeysymsAndAlongWithActionKeys) {
    struct Case {
        const char* name;
        std::initializer_list<std::pair<std::uint16_t, bool>> events;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"plain letter", {{KEY_Z, true}, {KEY_Z, false}}, {"sym z+", "sym z-"}},
        {"shifted letter: the keysym alone",
         {{KEY_LEFTSHIFT, true}, {KEY_Z, true}, {KEY_Z, false}, {KEY_LEFTSHIFT, false}},
         {"sym Z+", "sym Z-"}},
        {"shifted digit",
         {{KEY_LEFTSHIFT, true}, {KEY_6, true}, {KEY_6, false}, {KEY_LEFTSHIFT, false}},
         {"sym ^+", "sym ^-"}},
        {"Shift let up first: the release repeats the press's keysym",
         {{KEY_LEFTSHIFT, true}, {KEY_Z, true}, {KEY_LEFTSHIFT, false}, {KEY_Z, false}},
         {"sym Z+", "sym Z-"}},
        {"Shift+Left: Shift forwarded",
         {{KEY_LEFTSHIFT, true}, {KEY_LEFT, true}, {KEY_LEFT, false}, {KEY_LEFTSHIFT, false}},
         {"key 42+", "key 105+", "key 105-", "key 42-"}},
        {"Shift forwarded for an arrow, then withdrawn for a letter",
         {{KEY_RIGHTSHIFT, true},
          {KEY_END, true},
          {KEY_END, false},
          {KEY_A, true},
          {KEY_A, false},
          {KEY_RIGHTSHIFT, false}},
         {"key 54+", "key 107+", "key 107-", "key 54-", "sym A+", "sym A-"}},
        {"Enter and F5 as codes",
         {{KEY_ENTER, true}, {KEY_ENTER, false}, {KEY_F5, true}, {KEY_F5, false}},
         {"key 28+", "key 28-", "key 63+", "key 63-"}},
        {"Ctrl forwarded with a letter's keysym",
         {{KEY_LEFTCTRL, true}, {KEY_C, true}, {KEY_C, false}, {KEY_LEFTCTRL, false}},
         {"key 29+", "sym c+", "sym c-", "key 29-"}},
        {"Alt and Super forwarded",
         {{KEY_LEFTALT, true},
          {KEY_TAB, true},
          {KEY_TAB, false},
          {KEY_LEFTALT, false},
          {KEY_LEFTMETA, true},
          {KEY_LEFTMETA, false}},
         {"key 56+", "key 15+", "key 15-", "key 56-", "key 125+", "key 125-"}},
        {"Caps Lock followed here, never toggled at the compositor",
         {{KEY_CAPSLOCK, true},
          {KEY_CAPSLOCK, false},
          {KEY_Z, true},
          {KEY_Z, false},
          {KEY_CAPSLOCK, true},
          {KEY_CAPSLOCK, false},
          {KEY_Z, true},
          {KEY_Z, false}},
         {"sym Z+", "sym Z-", "sym z+", "sym z-"}},
    };
    for (const Case& c : cases) {
        desktop_.calls.clear();
        auto sink = Sink();
        ASSERT_TRUE(sink);
        Keys(*sink, c.events);
        EXPECT_EQ(desktop_.calls, c.calls) << c.name;
    }
}

TEST_F(RemoteDesktopSinkTest, KeysymsTheSessionLacksGoToTheirStandInOrAreDroppedWithALine) {
    PartialSession session;
    auto sink = Sink(&session);
    ASSERT_TRUE(sink);
    Keys(*sink, {{KEY_LEFTSHIFT, true}, {KEY_6, true}, {KEY_6, false}, {KEY_LEFTSHIFT, false}});
    EXPECT_EQ(desktop_.calls, (std::vector<std::string>{"key 183+", "key 183-"}));
    EXPECT_EQ(session.asked, (std::vector<std::uint32_t>{kSymCircum}));

    desktop_.calls.clear();
    ASSERT_TRUE(sink->Character(0xe4, true));
    ASSERT_TRUE(sink->Character(0xe4, false));
    EXPECT_TRUE(desktop_.calls.empty());
    ASSERT_EQ(debug_.size(), 1u);
    EXPECT_NE(debug_[0].find("adiaeresis"), std::string::npos) << debug_[0];

    desktop_.calls.clear();
    Keys(*sink, {{KEY_Z, true}, {KEY_Z, false}});
    EXPECT_EQ(desktop_.calls, (std::vector<std::string>{"sym z+", "sym z-"}));
}

TEST_F(RemoteDesktopSinkTest, AKeymapChangeWhileAKeyIsDownLetsUpTheKeyOfItsPress) {
    PartialSession session;
    auto sink = Sink(&session);
    ASSERT_TRUE(sink);
    sink->Key(KEY_Z, kKeyPressed);
    session.generation = 2;  // the compositor looks the release up in a new keymap
    sink->Key(KEY_Z, kKeyReleased);
    EXPECT_EQ(desktop_.calls, (std::vector<std::string>{"sym z+", "sym z-", "key 21-"}));

    desktop_.calls.clear();
    ASSERT_TRUE(sink->Character('z', true));
    ASSERT_TRUE(sink->Character('z', false));
    EXPECT_EQ(desktop_.calls, (std::vector<std::string>{"sym z+", "sym z-"})) << "same keymap: the keysym alone";
}

TEST_F(RemoteDesktopSinkTest, CharactersAsKeysymsAndThePointerAsItCame) {
    auto sink = Sink();
    ASSERT_TRUE(sink);
    EXPECT_TRUE(sink->Character(0xe4, true));
    EXPECT_TRUE(sink->Character(0xe4, false));
    EXPECT_TRUE(sink->Character(0x20ac, true));  // the euro sign: keysym EuroSign
    EXPECT_TRUE(sink->Character(0x20ac, false));
    sink->Move(3, -2);
    sink->Button(BTN_LEFT, true);
    sink->Button(BTN_LEFT, false);
    sink->Sync();
    EXPECT_EQ(desktop_.calls, (std::vector<std::string>{"sym " + std::to_string(kSymAdiaeresis) + "+",
                                                        "sym " + std::to_string(kSymAdiaeresis) + "-", "sym 8364+",
                                                        "sym 8364-", "move 3,-2", "button 272+", "button 272-"}));
    EXPECT_EQ(desktop_.flushes, 1);
}

// ---- the stand-in keys' files and options ----

// The first keysyms of F13, F16 and Y's key in the de keymap with these
// options, compiled with `folder` before the system's XKB files; zeros when
// it does not compile.
std::array<std::uint32_t, 3> FirstKeysymsInChild(const fs::path& folder, const char* options) {
    std::array<std::uint32_t, 3> keysyms{};
    int fds[2];
    if (::pipe(fds) != 0) return keysyms;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_DEFAULT_INCLUDES);
        if (context != nullptr) {
            xkb_context_include_path_append(context, folder.c_str());
            xkb_context_include_path_append_default(context);
            const xkb_rule_names names{"evdev", "pc105", "de", "", options};
            if (xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS)) {
                const std::uint16_t codes[3] = {KEY_F13, KEY_F16, KEY_Y};
                for (std::size_t i = 0; i < keysyms.size(); ++i) {
                    const xkb_keysym_t* syms = nullptr;
                    if (xkb_keymap_key_get_syms_by_level(keymap, codes[i] + 8, 0, 0, &syms) > 0) keysyms[i] = syms[0];
                }
                xkb_keymap_unref(keymap);
            }
            // The sanitizers look for leaks at _exit too.
            xkb_context_unref(context);
        }
        const ssize_t written = ::write(fds[1], keysyms.data(), sizeof keysyms);
        ::_exit(written == static_cast<ssize_t>(sizeof keysyms) ? 0 : 1);
    }
    ::close(fds[1]);
    if (child > 0) {
        if (::read(fds[0], keysyms.data(), sizeof keysyms) != static_cast<ssize_t>(sizeof keysyms)) keysyms = {};
        ::waitpid(child, nullptr, 0);
    }
    ::close(fds[0]);
    return keysyms;
}

TEST(GnomeStandInFiles, TheRulesAndSymbolsPutTheKeysymsOnF13OnTopOfTheSessionsLayout) {
    TempDir xkb("zel-xkb");
    ASSERT_TRUE(xkb.Made());
    fs::create_directories(xkb / "rules");
    fs::create_directories(xkb / "symbols");
    std::array<std::uint32_t, posix::kStandInSlots> slots{};
    slots[0] = kSymCircum;
    slots[3] = 0x20ac;  // EuroSign
    xkb.Write("rules/evdev", posix::StandInRulesText());
    xkb.Write(std::string("symbols/") + posix::kStandInSymbolsName, posix::StandInSymbolsText(slots));

    // As mutter compiles the session's keymap: the user's folder first. In a
    // child process: libxkbcommon 1.5 leaks the paths of a rules file's
    // include, which the leak checker of the sanitizer builds would report.
    for (const char* options : {"", posix::kStandInOptions[0], posix::kStandInOptions[1]}) {
        const std::array<std::uint32_t, 3> keysyms = FirstKeysymsInChild(xkb.Path(), options);
        const bool ours = *options != '\0';
        EXPECT_EQ(keysyms[0] == kSymCircum, ours) << "F13, options \"" << options << "\"";
        EXPECT_EQ(keysyms[1] == 0x20ac, ours) << "F16, options \"" << options << "\"";
        EXPECT_EQ(keysyms[2], static_cast<std::uint32_t>('z')) << "the de layout stays";
    }
}

TEST(GnomeStandInOptions, TheAgentsOptionIsSwappedInAndTakenOutBesideTheUsersOwn) {
    using posix::FormatStringList;
    using posix::ParseStringList;
    using posix::WithStandInOption;
    EXPECT_TRUE(ParseStringList("@as []\n").empty());
    const std::vector<std::string> options = ParseStringList("['compose:ralt', 'zelservice:standin-a']\n");
    EXPECT_EQ(options, (std::vector<std::string>{"compose:ralt", "zelservice:standin-a"}));
    EXPECT_EQ(WithStandInOption(options, posix::kStandInOptions[1]),
              (std::vector<std::string>{"compose:ralt", "zelservice:standin-b"}));
    EXPECT_EQ(WithStandInOption(options, nullptr), (std::vector<std::string>{"compose:ralt"}));
    EXPECT_EQ(FormatStringList({"compose:ralt", "zelservice:standin-b"}), "['compose:ralt', 'zelservice:standin-b']");
    EXPECT_EQ(FormatStringList({}), "[]");
}

// Without a session bus, or with one that has no remote-desktop service, the
// backend does not open and says which.
TEST(GnomeBackendRefusal, NoBusAndNoServiceAreToldApart) {
    struct Environment {
        explicit Environment(const std::string& runtime) {
            for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
                const char* value = std::getenv(name);
                saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            }
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
            ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        }
        ~Environment() {
            for (const auto& [name, value] : saved) {
                if (value)
                    ::setenv(name.c_str(), value->c_str(), 1);
                else
                    ::unsetenv(name.c_str());
            }
        }
        std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    };
    TempDir runtime("zel-bus");
    ASSERT_TRUE(runtime.Made());
    Environment environment(runtime.Path().string());
    posix::FixedUsKeyboard others;
    const posix::AgentBackendContext context{others, nullptr, nullptr};

    std::string why;
    EXPECT_FALSE(posix::OpenMutterBackend(context, &why));
    EXPECT_NE(why.find("no session bus"), std::string::npos) << why;

    if (!ProgramOnPath("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed (package dbus-daemon)";
    Process bus;
    ASSERT_TRUE(bus.Start(
        {.args = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + runtime.File("bus")},
         .output = Stream::Null(),
         .error = Stream::Pipe()}));
    ASSERT_TRUE(Eventually([&] { return fs::exists(runtime / "bus"); }));
    why.clear();
    EXPECT_FALSE(posix::OpenMutterBackend(context, &why));
    EXPECT_NE(why.find("no org.gnome.Mutter.RemoteDesktop on the session bus"), std::string::npos) << why;
    bus.Stop();
}

// ---- in a GNOME session ----

// Pendant keys, tapped one after the other, and the label they type.
struct LabelTaps {
    std::vector<int> codes;
    const char* label;
};

// Letters in both cases through the Shift latch (78), symbols through the
// symbol latch (57) and Shift.
const LabelTaps kLabels[] = {
    {{79}, "z"},      {{78, 79}, "Z"}, {{47}, "q"},     {{63}, "a"}, {{57, 48}, "@"},
    {{57, 79}, "\\"}, {{78, 72}, "+"}, {{57, 81}, "<"}, {{86}, "-"},
};
// Labels the de layout has no plain key for: it has dead keys there.
const LabelTaps kLabelsDeLacks[] = {{{57, 52}, "^"}, {{57, 64}, "`"}};

class GnomeSessionTest : public DesktopSessionTest {
protected:
    std::string BusAddress() const { return "unix:path=" + RuntimeDir() + "/bus"; }

    // The user's settings (dconf) and XKB files, of this test alone: other
    // session tests run beside it as the same user.
    std::string ConfigHome() const { return UserDir() + "/config"; }
    std::string ConfigEnvironment() const { return "XDG_CONFIG_HOME=" + ConfigHome(); }

    // The user's session bus where sd-bus looks by itself: XDG_RUNTIME_DIR/bus.
    // The services it starts (dconf) have the test's settings folder.
    void StartSessionBus() {
        fs::create_directories(ConfigHome());
        ASSERT_EQ(::chown(ConfigHome().c_str(), User().uid, User().gid), 0);
        ASSERT_TRUE(StartAsUser("dbus",
                                {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + BusAddress()},
                                {ConfigEnvironment()}));
        ASSERT_TRUE(Eventually([&] { return fs::exists(RuntimeDir() + "/bus"); }, kSessionPatience))
            << UserProgramOutput("dbus");
    }

    std::vector<std::string> CompositorEnvironment() const {
        return {"DBUS_SESSION_BUS_ADDRESS=" + BusAddress(), "LIBGL_ALWAYS_SOFTWARE=1", ConfigEnvironment()};
    }

    // A command as the user on the session's bus, to its end.
    Finished RunOnBus(const std::vector<std::string>& args) const {
        return RunToEnd(
            {.args = UserCommandLine(User(), RuntimeDir(),
                                     {"DBUS_SESSION_BUS_ADDRESS=" + BusAddress(), ConfigEnvironment()}, args),
             .output = Stream::Pipe(),
             .error = Stream::Pipe()},
            kSessionPatience);
    }

    bool WaitForBusName(const std::string& name) const {
        return Eventually([&] { return RunOnBus({"busctl", "--user", "status", name}).status == 0; }, kSessionPatience);
    }

    // wev, the simulator, the daemon and the agent (backend gnome, finding the
    // bus by XDG_RUNTIME_DIR alone); true once the observer has the focus.
    // backend: the agent's --agent-backend; null: its own choice.
    void StartTypingChain(const std::string& display, const DwordValues& values = {}, const char* backend = "gnome") {
        StartObserver({"WAYLAND_DISPLAY=" + display});
        StartSimulator();
        StartDaemon(values);
        StartAgent({"WAYLAND_DISPLAY=" + display, ConfigEnvironment()}, backend);
        ASSERT_TRUE(AgentConnected()) << AgentLog().Text() << DaemonLog().Text();
        ASSERT_TRUE(AgentLog().WaitFor("gnome remote desktop")) << AgentLog().Text();
        // The seat has a keyboard once the agent's remote-desktop session does.
        ASSERT_TRUE(Observer().WaitForKeyboardFocus()) << Failure();
    }

    // Taps every row's keys; returns the labels the rows stand for, in order.
    template <std::size_t N>
    std::string Tap(const LabelTaps (&rows)[N]) {
        std::string labels;
        for (const LabelTaps& row : rows) {
            for (int code : row.codes) SimTap(code);
            labels += row.label;
        }
        return labels;
    }

    std::string Failure() const {
        return "wev:\n" + Observer().Text() + ReadFile(Dir() / "wev.err") + "\nagent:\n" + AgentLog().Text() +
               "\ndaemon:\n" + DaemonLog().Text() + "\ncompositor:\n" + UserProgramOutput(compositorLabel_);
    }

    // The label of the compositor's output (StartAsUser's, or the shell's).
    std::string compositorLabel_ = "compositor";
};

// Plain mutter: its layout is us, whatever the settings say.
class MutterSessionTest : public GnomeSessionTest {
protected:
    // monitor: the virtual monitor's size; at the size of wev's window the
    // window covers it, and the pointer (at its middle) is over the window.
    void StartMutter(const DwordValues& values = {}, const std::string& monitor = "1280x720",
                     const char* backend = "gnome") {
        if (!RequirePrograms({"mutter", "dbus-daemon", "busctl", "gsettings", "wev"})) return;
        StartSessionBus();
        // Without the map animation, which scales the new window under the
        // pointer for its first moments.
        const Finished set =
            RunOnBus({"gsettings", "set", "org.gnome.desktop.interface", "enable-animations", "false"});
        ASSERT_EQ(set.status, 0) << set.err;
        compositor_ = StartAsUser("compositor",
                                  {"mutter", "--headless", "--wayland", "--no-x11", "--virtual-monitor", monitor,
                                   "--wayland-display=wayland-zel"},
                                  CompositorEnvironment());
        ASSERT_NE(compositor_, nullptr);
        const std::string display = WaitForWaylandSocket();
        ASSERT_FALSE(display.empty()) << UserProgramOutput("compositor");
        ASSERT_TRUE(WaitForBusName("org.gnome.Mutter.RemoteDesktop")) << UserProgramOutput("compositor");
        StartTypingChain(display, values, backend);
    }

    Process* compositor_ = nullptr;
};

TEST_F(MutterSessionTest, TypesTheLabelsAsKeysymsOfItsLayout) {
    StartMutter();
    if (HasFatalFailure() || IsSkipped()) return;
    const std::string expected = Tap(kLabels);
    EXPECT_TRUE(Observer().WaitForTyped(expected)) << "typed \"" << Observer().Typed() << "\"\n" << Failure();
    EXPECT_TRUE(Eventually([&] { return Observer().KeysDown().empty(); }, kSessionPatience)) << Failure();
    EXPECT_TRUE(AgentLog().Contains("characters it lacks are dropped")) << AgentLog().Text();
}

// Mouse mode (symbol held, Enter tapped): the cursor keys move the pointer
// by the configured step, Enter clicks the left button and Space the right.
TEST_F(MutterSessionTest, MouseKeysMoveThePointerAndClick) {
    constexpr int kSymbol = 57, kEnter = 42, kSpace = 87, kRight = 74, kDown = 88, kRelease = 0x80;
    StartMutter({{"ZELMouse", 1}, {"MouseSpeed0", 4}}, "640x480");
    if (HasFatalFailure() || IsSkipped()) return;
    PeerSend({kSymbol, kEnter, kEnter | kRelease, kSymbol | kRelease});
    // The first steps bring the pointer onto the window (an enter, a motion
    // from wherever it was). The new window still settles into its place for
    // a moment, which shifts the positions the steps report: steps right
    // until one moves by exactly its 4 pixels, then the steps are measured.
    auto motions = [&] {
        std::vector<ObservedPointer> found;
        for (const ObservedPointer& event : Observer().Pointer()) {
            if (event.event == "motion") found.push_back(event);
        }
        return found;
    };
    bool settled = false;
    for (int step = 1; step <= 30 && !settled; ++step) {
        PeerTap(kRight);
        ASSERT_TRUE(Observer().WaitForPointer("motion", step)) << Failure();
        const std::vector<ObservedPointer> seen = motions();
        if (seen.size() < 2) continue;
        const ObservedPointer& last = seen.back();
        const ObservedPointer& before = seen[seen.size() - 2];
        settled = std::abs(last.x - before.x - 4) < 0.05 && std::abs(last.y - before.y) < 0.05;
    }
    ASSERT_TRUE(settled) << Failure();
    const std::size_t before = Observer().Pointer().size();
    const ObservedPointer start = Observer().Pointer().back();
    PeerTap(kDown);
    PeerTap(kRight);
    PeerTap(kEnter);
    PeerTap(kSpace);
    ASSERT_TRUE(Eventually([&] { return Observer().Pointer().size() >= before + 6; }, kSessionPatience)) << Failure();
    const std::vector<ObservedPointer> events = Observer().Pointer();
    // Still, mutter's positions may move by a pixel or two more between
    // steps: each 4-pixel step within 2 pixels, along its own axis.
    ASSERT_EQ(events[before].event, "motion") << Failure();
    ASSERT_EQ(events[before + 1].event, "motion") << Failure();
    EXPECT_NEAR(events[before].x - start.x, 0, 2.0) << "down";
    EXPECT_NEAR(events[before].y - start.y, 4, 2.0) << "down";
    EXPECT_NEAR(events[before + 1].x - events[before].x, 4, 2.0) << "right";
    EXPECT_NEAR(events[before + 1].y - events[before].y, 0, 2.0) << "right";
    std::vector<std::string> buttons;
    for (std::size_t i = before + 2; i < events.size(); ++i) {
        if (events[i].event == "button")
            buttons.push_back(std::to_string(events[i].button) + (events[i].pressed ? "+" : "-"));
    }
    EXPECT_EQ(buttons, (std::vector<std::string>{"272+", "272-", "273+", "273-"})) << Failure();
    EXPECT_EQ(Observer().Typed(), "") << "mouse keys typed characters";
}

// When the compositor goes, the remote-desktop session goes with it, and
// the agent ends (its service manager starts it again in the next session).
TEST_F(MutterSessionTest, TheAgentEndsWhenTheCompositorGoes) {
    StartMutter();
    if (HasFatalFailure() || IsSkipped()) return;
    SimTap(79);
    ASSERT_TRUE(Observer().WaitForTyped("z")) << Failure();
    compositor_->Stop(kSessionPatience);
    EXPECT_TRUE(Eventually([&] { return !Agent().Running(); }, kSessionPatience)) << Failure();
}

// Mutter lets up the keys of a remote-desktop session whose client is gone.
// The agent chooses the backend itself here: mutter offers no virtual
// keyboard, so the remote desktop is the first that opens.
TEST_F(MutterSessionTest, AKeyHeldWhenTheAgentIsKilledIsLetUp) {
    StartMutter({}, "1280x720", nullptr);
    if (HasFatalFailure() || IsSkipped()) return;
    SimSend("key 63");
    ASSERT_TRUE(Observer().WaitForTyped("a")) << Failure();
    ASSERT_EQ(Observer().KeysDown(), (std::vector<std::uint32_t>{KEY_A})) << Failure();
    Agent().Signal(SIGKILL);
    EXPECT_EQ(Agent().Wait(kSessionPatience), 128 + SIGKILL);
    EXPECT_TRUE(Eventually([&] { return Observer().KeysDown().empty(); }, kSessionPatience)) << Failure();
    SimSend("release 63");
}

// gnome-shell here is up in 1 to 2 s; one that is not in 20 s has stalled.
constexpr std::chrono::milliseconds kShellStartPatience = std::chrono::seconds(20);

// gnome-shell applies the user's input sources; it runs in a mount namespace
// of its own where an empty tmpfs hides /run/systemd (with no logind to
// answer, the seat files there stop it at start), and with the session bus
// standing in for the system bus, which these machines do not run.
class GnomeShellSessionTest : public GnomeSessionTest {
protected:
    void TearDown() override {
        GnomeSessionTest::TearDown();
        StopShell();
    }

    // unshare waits for the shell ignoring SIGTERM, and the shell, the first
    // process of its PID namespace, takes the namespace with it when killed.
    void StopShell() {
        if (!shell_) return;
        if (shell_->Running()) {
            const std::string pid = std::to_string(shell_->Pid());
            std::istringstream children(ReadFile("/proc/" + pid + "/task/" + pid + "/children"));
            for (pid_t child = 0; children >> child;) ::kill(child, SIGKILL);
        }
        shell_->Stop(kSessionPatience);
        shell_.reset();
    }

    bool SetInputSetting(const std::string& key, const std::string& value) {
        const Finished run = RunOnBus({"gsettings", "set", "org.gnome.desktop.input-sources", key, value});
        EXPECT_EQ(run.status, 0) << "gsettings set " << key << " " << value << ": " << run.err;
        return run.status == 0;
    }

    std::string InputSetting(const std::string& key) {
        return RunOnBus({"gsettings", "get", "org.gnome.desktop.input-sources", key}).out;
    }

    // The shell on a de layout, out of its overview; its Wayland display.
    std::string StartShell() {
        if (!SetInputSetting("sources", "[('xkb', 'de')]") || !SetInputSetting("xkb-options", "@as []") ||
            !SetInputSetting("mru-sources", "@a(ss) []"))
            return "";
        std::vector<std::string> environment = CompositorEnvironment();
        environment.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + BusAddress());
        // No accessibility bus: one less service the start-up waits for.
        environment.push_back("NO_AT_BRIDGE=1");
        // Now and then the shell hangs in its start-up for good: its child
        // for ibus-daemon runs a script callback between fork and exec and
        // deadlocks there on a lock another thread held, and the shell waits
        // for that child. It then gets one more try, on a display name of its
        // own. The shell is the first process of a PID namespace of its own,
        // so that such a child goes with it.
        bool started = false;
        std::string display;
        for (const char* attempt : {"zel", "zel-again"}) {
            StopShell();
            compositorLabel_ = std::string("compositor-") + attempt;
            display = std::string("wayland-") + attempt;
            std::vector<std::string> args = {"unshare",
                                             "--mount",
                                             "--propagation",
                                             "private",
                                             "--pid",
                                             "--fork",
                                             "--kill-child",
                                             "sh",
                                             "-c",
                                             "mount -t tmpfs tmpfs /run/systemd && exec \"$@\"",
                                             "sh"};
            for (const std::string& arg :
                 UserCommandLine(User(), RuntimeDir(), environment,
                                 {"gnome-shell", "--headless", "--wayland", "--no-x11", "--virtual-monitor", "1280x720",
                                  "--wayland-display=" + display}))
                args.push_back(arg);
            shell_ = std::make_unique<Process>();
            EXPECT_TRUE(shell_->Start({.args = args,
                                       .output = Stream::File(Dir().File(compositorLabel_ + ".out")),
                                       .error = Stream::File(Dir().File(compositorLabel_ + ".err"))}));
            started = Eventually(
                [&] { return UserProgramOutput(compositorLabel_).find("GNOME Shell started") != std::string::npos; },
                kShellStartPatience);
            if (started) break;
        }
        EXPECT_TRUE(started) << UserProgramOutput("compositor-zel") << UserProgramOutput(compositorLabel_);
        EXPECT_TRUE(Eventually([&] { return fs::exists(RuntimeDir() + "/" + display); }, kSessionPatience))
            << UserProgramOutput(compositorLabel_);
        EXPECT_TRUE(WaitForBusName("org.gnome.Shell")) << UserProgramOutput(compositorLabel_);
        EXPECT_TRUE(WaitForBusName("org.gnome.Mutter.RemoteDesktop")) << UserProgramOutput(compositorLabel_);
        // It starts in the overview, which would take the keys: hidden now
        // that the start-up (which shows it) is complete.
        const bool hidden = Eventually(
            [&] {
                RunOnBus({"busctl", "--user", "set-property", "org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell",
                          "OverviewActive", "b", "false"});
                return RunOnBus({"busctl", "--user", "get-property", "org.gnome.Shell", "/org/gnome/Shell",
                                 "org.gnome.Shell", "OverviewActive"})
                           .out.find("false") != std::string::npos;
            },
            kSessionPatience);
        EXPECT_TRUE(hidden) << UserProgramOutput(compositorLabel_);
        return display;
    }

    std::unique_ptr<Process> shell_;
};

TEST_F(GnomeShellSessionTest, DeLayoutTypesTheLabelsAndTheOnesItLacksOnStandInKeys) {
    if (!RequirePrograms({"gnome-shell", "dbus-daemon", "busctl", "gsettings", "unshare", "wev"})) return;
    StartSessionBus();
    const std::string display = StartShell();
    ASSERT_FALSE(display.empty());
    StartTypingChain(display);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(AgentLog().Contains("stand-in keys")) << AgentLog().Text();

    // z and y swap places on de; @ is AltGr+q, + a key of its own.
    std::string expected = Tap(kLabels);
    ASSERT_TRUE(Observer().WaitForTyped(expected)) << "typed \"" << Observer().Typed() << "\"\n" << Failure();
    // ^ and ` are dead keys on de: typed on stand-in keys, twice (the second
    // time the key is already in place).
    expected += Tap(kLabelsDeLacks) + Tap(kLabelsDeLacks);
    EXPECT_TRUE(Observer().WaitForTyped(expected)) << "typed \"" << Observer().Typed() << "\"\n" << Failure();
    EXPECT_TRUE(Eventually([&] { return Observer().KeysDown().empty(); }, kSessionPatience)) << Failure();
    // The session's layout picked the keys: z is on Y's key on de; the
    // characters it lacks came on the stand-in keys F13..F24.
    for (const ObservedKey& key : Observer().Keys()) {
        if (!key.pressed) continue;
        if (key.utf8 == "z") {
            EXPECT_EQ(key.keycode, static_cast<std::uint32_t>(KEY_Y));
        }
        if (key.utf8 == "^" || key.utf8 == "`") {
            EXPECT_GE(key.keycode, static_cast<std::uint32_t>(KEY_F13)) << key.utf8;
            EXPECT_LE(key.keycode, static_cast<std::uint32_t>(KEY_F24)) << key.utf8;
        }
    }
    // The user's own settings stay; the agent's option goes when it ends.
    EXPECT_NE(InputSetting("xkb-options").find("zelservice:standin"), std::string::npos);
    Agent().Stop(kSessionPatience);
    EXPECT_EQ(InputSetting("xkb-options").find("zelservice"), std::string::npos) << InputSetting("xkb-options");
    EXPECT_NE(InputSetting("sources").find("'de'"), std::string::npos);
}

// The user switches the session to ru, which has no Latin letters: the agent
// follows the keymap the session sends and types them on stand-in keys.
TEST_F(GnomeShellSessionTest, AfterASwitchToRuTheLatinLabelsComeOnStandInKeys) {
    if (!RequirePrograms({"gnome-shell", "dbus-daemon", "busctl", "gsettings", "unshare", "wev"})) return;
    StartSessionBus();
    const std::string display = StartShell();
    ASSERT_FALSE(display.empty());
    StartTypingChain(display);
    if (HasFatalFailure()) return;
    SimTap(63);
    ASSERT_TRUE(Observer().WaitForTyped("a")) << Failure();

    ASSERT_TRUE(SetInputSetting("sources", "[('xkb', 'ru')]"));
    auto standIn = [](std::uint32_t code) { return code >= KEY_F13 && code <= KEY_F24; };
    // Until both have the new layout, an a is typed on its de key or dropped.
    bool switched = false;
    for (int tries = 0; tries < 20 && !switched; ++tries) {
        const std::size_t before = Observer().Keys().size();
        SimTap(63);
        Eventually([&] { return Observer().Keys().size() >= before + 2; }, std::chrono::milliseconds(1000));
        const std::vector<ObservedKey> keys = Observer().Keys();
        for (std::size_t i = before; i < keys.size(); ++i) {
            if (keys[i].pressed && keys[i].utf8 == "a" && standIn(keys[i].keycode)) switched = true;
        }
    }
    ASSERT_TRUE(switched) << Failure();
    const std::string typed = Observer().Typed();
    const std::string expected = typed + Tap(kLabels);
    EXPECT_TRUE(Observer().WaitForTyped(expected)) << "typed \"" << Observer().Typed() << "\"\n" << Failure();
    const std::vector<ObservedKey> keys = Observer().Keys();
    for (const ObservedKey& key : keys) {
        if (key.pressed && (key.utf8 == "Z" || key.utf8 == "q")) {
            EXPECT_TRUE(standIn(key.keycode)) << key.utf8;
        }
    }
    EXPECT_TRUE(Eventually([&] { return Observer().KeysDown().empty(); }, kSessionPatience)) << Failure();
}

// A rules file the user wrote is theirs: the agent leaves it as it is, says
// why it has no stand-in keys, and drops what the layout lacks.
TEST_F(GnomeShellSessionTest, TheUsersOwnRulesFileIsLeftAloneAndTheLackingLabelsDropped) {
    if (!RequirePrograms({"gnome-shell", "dbus-daemon", "busctl", "gsettings", "unshare", "wev"})) return;
    StartSessionBus();
    const std::string display = StartShell();
    ASSERT_FALSE(display.empty());
    const std::string rules = ConfigHome() + "/xkb/rules/evdev";
    const std::string own = "! include %S/evdev\n";
    fs::create_directories(fs::path(rules).parent_path());
    {
        std::ofstream out(rules);
        out << own;
    }
    for (const fs::path& made :
         {fs::path(rules), fs::path(rules).parent_path(), fs::path(rules).parent_path().parent_path()})
        ASSERT_EQ(::chown(made.c_str(), User().uid, User().gid), 0) << made;
    StartTypingChain(display);
    if (HasFatalFailure()) return;

    Tap(kLabelsDeLacks);  // nothing
    SimTap(79);           // then z
    ASSERT_TRUE(Observer().WaitForTyped("z")) << Failure();
    EXPECT_TRUE(AgentLog().WaitFor("holds the user's own rules")) << AgentLog().Text();
    EXPECT_TRUE(AgentLog().Contains("no key for asciicircum")) << AgentLog().Text();
    EXPECT_EQ(ReadFile(rules), own);
    EXPECT_EQ(InputSetting("xkb-options").find("zelservice"), std::string::npos) << InputSetting("xkb-options");
}

}  // namespace
}  // namespace zel::test
