// KWin (kwin_wayland --virtual) as the desktop user, wev as its only window:
// the session agent types through KWin's fake input, which KWin grants it by
// the package's application entry, on the session's own keymap and active
// layout. Pendant keys through the simulator, the daemon and the agent come
// out in wev as the characters on their labels, on de, after a switch to us,
// and after the session's layout list changes.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/session/SessionFixture.h"
#include "tests/support/Files.h"
#include "tests/support/Process.h"
#include "tests/support/Programs.h"
#include "tests/support/Wait.h"

namespace zel::test {
namespace {

namespace fs = std::filesystem;

// Pendant codes (keys/KeyAssignments.cpp) tapped one after the other, and the
// label they type: letters in both cases through the Shift latch (78),
// symbols through the symbol latch (57) and Shift.
struct LabelTaps {
    std::vector<int> codes;
    const char* label;
};
const LabelTaps kLabels[] = {
    {{63}, "a"},     {{79}, "z"},      {{52}, "y"},     {{78, 79}, "Z"},
    {{57, 48}, "@"}, {{57, 79}, "\\"}, {{78, 72}, "+"}, {{86}, "-"},
};

constexpr int kPendantA = 63;
constexpr int kRelease = 0x80;
constexpr int kSymbol = 57;
constexpr int kEnter = 42;
constexpr int kSpace = 87;
constexpr int kRight = 74;
constexpr int kDown = 88;

// A program of PATH by name, as the shell would find it; empty when none.
std::string FindOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const fs::path candidate = fs::path(folder) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return {};
}

// wev's pointer events, each once: under KWin wev binds a new wl_pointer at
// each change of the seat's capabilities and prints every event once per
// binding, so only the lines of the newest binding count.
std::vector<ObservedPointer> PointerOnce(const std::string& wevLog) {
    std::vector<std::pair<std::string, std::string>> lines;  // object, event text
    for (const std::string& line : SplitLines(wevLog)) {
        const std::size_t end = line.find(":");
        if (line.empty() || line[0] != '[' || end == std::string::npos ||
            line.find("wl_pointer]") == std::string::npos) {
            continue;
        }
        lines.emplace_back(line.substr(1, end - 1), line.substr(line.find(']') + 1));
    }
    std::vector<ObservedPointer> events;
    if (lines.empty()) return events;
    const std::string newest = lines.back().first;
    for (const auto& [object, text] : lines) {
        if (object != newest) continue;
        ObservedPointer seen;
        seen.event = text.substr(1, text.find(':') - 1);
        const std::size_t at = text.find("x, y: ");
        if (at != std::string::npos) std::sscanf(text.c_str() + at, "x, y: %lf, %lf", &seen.x, &seen.y);
        const std::size_t button = text.rfind("button: ");
        if (seen.event == "button" && button != std::string::npos) {
            seen.button = static_cast<std::uint32_t>(std::strtoul(text.c_str() + button + 8, nullptr, 10));
            seen.pressed = text.find("(pressed)") != std::string::npos;
        }
        events.push_back(seen);
    }
    return events;
}

class KwinAgent : public DesktopSessionTest {
protected:
    void SetUp() override {
        DesktopSessionTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        RequirePrograms({"kwin_wayland", "kbuildsycoca5", "dbus-daemon", "busctl", "wev", "stdbuf"});
    }

    std::string BusAddress() const { return "unix:path=" + RuntimeDir() + "/bus"; }

    // The session's folders live in the test's folder: nothing is left in
    // the user's home.
    std::vector<std::string> KdeEnvironment() const {
        return {"DBUS_SESSION_BUS_ADDRESS=" + BusAddress(), "XDG_CONFIG_HOME=" + Dir().File("config"),
                "XDG_DATA_HOME=" + Dir().File("data"), "XDG_CACHE_HOME=" + Dir().File("cache"), "KWIN_COMPOSE=Q"};
    }

    void WriteLayouts(const std::string& list) {
        WriteFile(Dir() / "config" / "kxkbrc", "[Layout]\nLayoutList=" + list + "\nUse=true\n");
    }

    // The package's application entry, naming this build's zelservice, in
    // the user's applications folder.
    void InstallApplicationEntry() {
        const std::string packaged = ReadFile(BuiltFile("packaging/zelservice-agent-kde.desktop"));
        ASSERT_FALSE(packaged.empty()) << "packaging/zelservice-agent-kde.desktop was not configured";
        const std::size_t exec = packaged.find("\nExec=");
        ASSERT_NE(exec, std::string::npos) << packaged;
        const std::size_t start = exec + 6;
        const std::string program = packaged.substr(start, packaged.find(' ', start) - start);
        std::string entry = packaged;
        for (std::size_t at = entry.find(program); at != std::string::npos;
             at = entry.find(program, at + ZelservicePath().size())) {
            entry.replace(at, program.size(), ZelservicePath());
        }
        ASSERT_THAT(entry, ::testing::HasSubstr("Exec=" + ZelservicePath() + " --session-agent"));
        WriteFile(Dir() / "data" / "applications" / "zelservice-agent-kde.desktop", entry);
    }

    // A command as the user on the session's bus, to its end.
    Finished RunAsUser(const std::vector<std::string>& args) const {
        return RunToEnd({.args = UserCommandLine(User(), RuntimeDir(), KdeEnvironment(), args),
                         .output = Stream::Pipe(),
                         .error = Stream::Pipe()},
                        kSessionPatience);
    }

    // The session bus, the applications cache (with the package's entry when
    // withEntry), KWin with the layouts, and wev.
    void StartKwin(const std::string& layouts, bool withEntry) {
        for (const char* folder : {"config", "data/applications", "cache", "bin"}) {
            fs::create_directories(Dir() / folder);
        }
        WriteLayouts(layouts);
        if (withEntry) InstallApplicationEntry();
        if (HasFatalFailure()) return;
        // The installed binary carries a file capability that cannot be
        // granted here: a copy has none. KWin takes its own platform plugin
        // only under the name kwin_wayland.
        const fs::path kwin = Dir() / "bin" / "kwin_wayland";
        ASSERT_TRUE(fs::copy_file(FindOnPath("kwin_wayland"), kwin));
        for (const auto& entry : fs::recursive_directory_iterator(Dir().Path())) {
            ASSERT_EQ(::chown(entry.path().c_str(), User().uid, User().gid), 0) << entry.path();
        }
        ASSERT_EQ(::chmod(kwin.c_str(), 0755), 0);

        ASSERT_TRUE(
            StartAsUser("dbus", {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + BusAddress()}));
        ASSERT_TRUE(Eventually([&] { return fs::exists(RuntimeDir() + "/bus"); }, kSessionPatience))
            << UserProgramOutput("dbus");
        const Finished sycoca = RunAsUser({"kbuildsycoca5", "--noincremental"});
        ASSERT_EQ(sycoca.status, 0) << sycoca.out << sycoca.err;

        ASSERT_TRUE(StartAsUser("kwin",
                                {kwin.string(), "--virtual", "--no-lockscreen", "--width", "1280", "--height", "720",
                                 "--socket", "wayland-kde"},
                                KdeEnvironment()));
        display_ = WaitForWaylandSocket();
        ASSERT_FALSE(display_.empty()) << "KWin made no Wayland socket:\n" << UserProgramOutput("kwin");
        StartObserver({"WAYLAND_DISPLAY=" + display_});
    }

    std::vector<std::string> AgentEnvironment() const {
        std::vector<std::string> environment = KdeEnvironment();
        environment.push_back("WAYLAND_DISPLAY=" + display_);
        environment.insert(environment.end(), agentEnvironment_.begin(), agentEnvironment_.end());
        return environment;
    }

    // KWin with the package's entry, the simulator, the daemon and the agent,
    // which picks its backend by itself.
    void StartAll(const std::string& layouts, const DwordValues& values = {}) {
        StartKwin(layouts, true);
        if (HasFatalFailure()) return;
        StartSimulator();
        if (HasFatalFailure()) return;
        StartDaemon(values);
        if (HasFatalFailure()) return;
        StartAgent(AgentEnvironment());
        ASSERT_TRUE(AgentConnected()) << Failure();
        ASSERT_TRUE(SimulatorOutput().WaitFor("open LumCanPnP")) << DaemonLog().Text();
        ASSERT_TRUE(DaemonLog().WaitFor("ZEL init")) << DaemonLog().Text();
        // The seat has a keyboard once the agent's fake device exists.
        ASSERT_TRUE(Observer().WaitForKeyboardFocus()) << Failure();
    }

    // Taps every row's keys; the labels they stand for, in order.
    std::string TapLabels() {
        std::string labels;
        for (const LabelTaps& row : kLabels) {
            for (int code : row.codes) SimTap(code);
            labels += row.label;
        }
        return labels;
    }

    std::string Failure() const {
        return "wev:\n" + Observer().Text() + "\nagent:\n" + AgentLog().Text() + "\ndaemon:\n" + DaemonLog().Text() +
               "\nkwin:\n" + UserProgramOutput("kwin");
    }

    std::string display_;
    // NAME=VALUE entries the agent gets besides the session's (set before StartAll).
    std::vector<std::string> agentEnvironment_;
};

TEST_F(KwinAgent, TypesTheLabelsOnDeAndAfterASwitchToUs) {
    StartAll("de,us");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(AgentLog().WaitFor("kde fake input, layout German from the session")) << Failure();
    std::string expected = TapLabels();
    ASSERT_TRUE(Observer().WaitForTyped(expected)) << "typed \"" << Observer().Typed() << "\"\n" << Failure();

    const Finished switched = RunAsUser(
        {"busctl", "--user", "call", "org.kde.keyboard", "/Layouts", "org.kde.KeyboardLayouts", "setLayout", "u", "1"});
    ASSERT_EQ(switched.status, 0) << switched.out << switched.err;
    ASSERT_TRUE(AgentLog().WaitFor("layout English (US)")) << Failure();
    expected += TapLabels();
    EXPECT_TRUE(Observer().WaitForTyped(expected)) << "typed \"" << Observer().Typed() << "\"\n" << Failure();
    EXPECT_TRUE(Eventually([&] { return Observer().KeysDown().empty(); }, kSessionPatience)) << Failure();
}

// KWin keeps the keys of a fake-input client that ends while holding them: the
// agent lets them up itself when it stops. Then the session's layout list
// changes (kxkbrc rewritten, KWin told to reload it): KWin sends a new
// keymap, which the agent types on from then on.
TEST_F(KwinAgent, FollowsANewLayoutListAndLetsHeldKeysUpWhenItStops) {
    StartAll("us");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(AgentLog().WaitFor("kde fake input, layout English (US) from the session")) << Failure();
    std::string expected = TapLabels();
    ASSERT_TRUE(Observer().WaitForTyped(expected)) << "typed \"" << Observer().Typed() << "\"\n" << Failure();

    WriteLayouts("de");
    const Finished reloaded = RunAsUser({"busctl", "--user", "emit", "/Layouts", "org.kde.keyboard", "reloadConfig"});
    ASSERT_EQ(reloaded.status, 0) << reloaded.out << reloaded.err;
    ASSERT_TRUE(AgentLog().WaitFor("layout German")) << Failure();
    expected += TapLabels();
    ASSERT_TRUE(Observer().WaitForTyped(expected)) << "typed \"" << Observer().Typed() << "\"\n" << Failure();

    SimSend("key " + std::to_string(kPendantA));
    expected += "a";
    ASSERT_TRUE(Eventually([&] { return Observer().Typed() == expected && Observer().KeysDown().size() == 1; },
                           kSessionPatience))
        << Failure();
    EXPECT_EQ(Agent().Stop(kSessionPatience), 0) << Failure();
    EXPECT_TRUE(Eventually([&] { return Observer().KeysDown().empty(); }, kSessionPatience)) << Failure();
}

// Without the package's entry KWin does not offer its fake input: the agent
// says what is missing and ends.
TEST_F(KwinAgent, WithoutTheApplicationEntryTheAgentNamesIt) {
    StartKwin("de", false);
    if (HasFatalFailure()) return;
    StartAgent(AgentEnvironment(), "kde");
    const int status = Agent().Wait(kSessionPatience);
    EXPECT_TRUE(status != 0 && status != -1) << "the agent ended with " << status << "\n" << Failure();
    EXPECT_THAT(AgentLog().Text(), ::testing::HasSubstr("X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input"));
}

// Mouse mode (symbol held, Enter tapped): the cursor keys move the pointer by
// the configured step, Enter clicks the left button and Space the right one.
TEST_F(KwinAgent, MouseKeysMoveThePointerAndClick) {
    StartAll("de", {{"ZELMouse", 1}, {"MouseSpeed0", 4}});
    if (HasFatalFailure()) return;
    PeerSend({kSymbol, kEnter, kEnter | kRelease, kSymbol | kRelease});
    PeerTap(kRight);
    ASSERT_TRUE(Observer().WaitForPointer("motion") || Observer().WaitForPointer("enter")) << Failure();
    const ObservedPointer start = PointerOnce(Observer().Text()).back();
    const std::size_t before = PointerOnce(Observer().Text()).size();
    PeerTap(kDown);
    PeerTap(kRight);
    PeerTap(kEnter);
    PeerTap(kSpace);
    ASSERT_TRUE(Eventually([&] { return PointerOnce(Observer().Text()).size() >= before + 6; }, kSessionPatience))
        << Failure();
    const std::vector<ObservedPointer> events = PointerOnce(Observer().Text());
    EXPECT_EQ(events[before].event, "motion");
    EXPECT_DOUBLE_EQ(events[before].x, start.x);
    EXPECT_DOUBLE_EQ(events[before].y, start.y + 4);
    EXPECT_EQ(events[before + 1].event, "motion");
    EXPECT_DOUBLE_EQ(events[before + 1].x, start.x + 4);
    EXPECT_DOUBLE_EQ(events[before + 1].y, start.y + 4);
    std::vector<std::string> buttons;
    for (std::size_t i = before + 2; i < events.size(); ++i) {
        if (events[i].event == "button") {
            buttons.push_back(std::to_string(events[i].button) + (events[i].pressed ? "+" : "-"));
        }
    }
    EXPECT_THAT(buttons, ::testing::ElementsAre("272+", "272-", "273+", "273-"));
    EXPECT_THAT(Observer().Typed(), ::testing::IsEmpty()) << "mouse keys typed characters";
}

#ifdef ZEL_ALLOC_PRELOAD_LIBRARY
// The agent's key path, from the daemon's message to the request on KWin's
// socket, allocates nothing (counted by the preloaded allocation counter).
TEST_F(KwinAgent, AgentAllocatesNothingPerKey) {
    const std::string counter = RuntimeDir() + "/agent-allocations";
    agentEnvironment_ = {std::string("LD_PRELOAD=") + ZEL_ALLOC_PRELOAD_LIBRARY, "ZEL_ALLOC_COUNTER=" + counter};
    StartAll("de");
    if (HasFatalFailure()) return;
    std::string expected = TapLabels();  // the first keys warm up
    ASSERT_TRUE(Observer().WaitForTyped(expected)) << Failure();
    const auto count = [&] {
        const std::string bytes = ReadFile(counter);
        std::uint64_t n = 0;
        if (bytes.size() >= sizeof n) std::memcpy(&n, bytes.data(), sizeof n);
        return n;
    };
    const std::uint64_t before = count();
    ASSERT_GT(before, 0u) << "the allocation counter was not loaded into the agent";
    expected += TapLabels();
    ASSERT_TRUE(Observer().WaitForTyped(expected)) << Failure();
    EXPECT_EQ(count() - before, 0u) << "allocations for " << expected.size() / 2 << " labels";
}
#endif

// Killed, the agent releases nothing itself: its guardian lets the key up.
TEST_F(KwinAgent, KeyHeldWhenTheAgentIsKilledIsLetUp) {
    StartAll("de");
    if (HasFatalFailure()) return;
    SimSend("key " + std::to_string(kPendantA));
    ASSERT_TRUE(
        Eventually([&] { return Observer().Typed() == "a" && Observer().KeysDown().size() == 1; }, kSessionPatience))
        << Failure();
    Agent().Signal(SIGKILL);
    EXPECT_TRUE(Eventually([&] { return Observer().KeysDown().empty(); }, kSessionPatience)) << Failure();
}

}  // namespace
}  // namespace zel::test
