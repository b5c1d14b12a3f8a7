// The shared fixture of the desktop-session tests: a compositor (sway, cage,
// mutter, kwin, Xvfb) runs as a non-root desktop user the fixture creates,
// an observer window (wev) shows what arrives in the session, and the daemon
// (as root, with the pendant simulator and a loopback peer) forwards keys to
// a session agent that runs as that user.
//
// Use: derive a fixture from DesktopSessionTest, or use it directly with
// TEST_F. A derived SetUp calls DesktopSessionTest::SetUp() first and returns
// when IsSkipped(). Typical test:
//
//     if (!RequirePrograms({"sway", "wev"})) return;
//     const std::string display = ...start the compositor with StartAsUser...;
//     StartObserver({"WAYLAND_DISPLAY=" + display});
//     ASSERT_TRUE(Observer().WaitForKeyboardFocus());
//     StartSimulator();
//     StartDaemon();
//     StartAgent({"WAYLAND_DISPLAY=" + display});
//     ASSERT_TRUE(AgentConnected());
//     SimTap(63);                        // pendant code 63 (a)
//     EXPECT_TRUE(Observer().WaitForTyped("a"));
//
// Everything started is stopped at TearDown, the agent first, then the
// daemon, the simulator and the user's programs in the reverse order of
// their start. Every wait is bounded (kSessionPatience).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/LogWatcher.h"
#include "tests/support/Process.h"
#include "tests/support/Settings.h"
#include "tests/support/TempDir.h"

namespace zel::test {

inline constexpr std::chrono::milliseconds kSessionPatience = std::chrono::seconds(20);

// The desktop user every session test runs its compositors and agents as;
// created once on a machine and reused (tests of one run share it, each test
// with a runtime folder of its own).
inline constexpr const char* kSessionUserName = "zelsession";

struct SessionUser {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
};

// Looks the user up, creating it first (`useradd -m`) when it does not
// exist. False with *why when we are not root, useradd is missing or fails.
bool EnsureSessionUser(SessionUser* user, std::string* why);

// args run as the user: setpriv with the user's ids and groups, then `env -i`
// with only HOME, USER, LOGNAME, PATH, XDG_RUNTIME_DIR (runtimeDir) and the
// entries of `environment`. The process id stays the program's own (both
// exec), so signals reach the program itself.
std::vector<std::string> UserCommandLine(const SessionUser& user, const std::string& runtimeDir,
                                         const std::vector<std::string>& environment,
                                         const std::vector<std::string>& args);

// One key event as wev printed it.
struct ObservedKey {
    std::uint32_t serial = 0;
    std::uint32_t keycode = 0;  // evdev code (wev prints the XKB keycode, 8 more)
    bool pressed = false;
    std::string sym;   // "z", "at", "Cyrillic_ya"
    std::string utf8;  // what the press types; empty for a release
};

// One pointer event: "enter", "motion" (x, y in surface coordinates) or
// "button" (code BTN_LEFT 272 ..., pressed).
struct ObservedPointer {
    std::string event;
    double x = 0;
    double y = 0;
    std::uint32_t button = 0;
    bool pressed = false;
};

// The output of `stdbuf -oL wev -f wl_keyboard:key -f wl_keyboard:enter
// -f wl_keyboard:keymap -f wl_pointer:...`, read afresh at every look. wev prints a key event as
// two lines ("[14: wl_keyboard] key: serial: 5; time: 0; key: 44; state: 1
// (pressed)" then "sym: z (122), utf8: 'z'"); an event seen twice with one
// serial (a client holding two wl_keyboard objects, as under KWin) counts once.
class WevObserver {
public:
    explicit WevObserver(std::string path) : log_(path, kSessionPatience), path_(std::move(path)) {}

    // wev's arguments (without stdbuf), to start it or hand it to a kiosk
    // compositor (`cage -- ...`).
    static std::vector<std::string> CommandLine();

    std::vector<ObservedKey> Keys() const;
    // The utf8 of every press, in order: "zY@".
    std::string Typed() const;
    // The keys pressed and not yet released (evdev codes).
    std::vector<std::uint32_t> KeysDown() const;
    std::vector<ObservedPointer> Pointer() const;
    // How many keymaps the window was sent (one per wl_keyboard it holds).
    std::size_t Keymaps() const;

    // Until the window has the keyboard focus (a wl_keyboard enter).
    bool WaitForKeyboardFocus() const;
    // Until Typed() is at least as long as `text`; true when it then equals it.
    bool WaitForTyped(const std::string& text) const;
    // Until `count` key events (presses and releases) were seen.
    bool WaitForKeys(std::size_t count) const;
    // Until a pointer event of that name was seen `count` times.
    bool WaitForPointer(const std::string& event, std::size_t count = 1) const;
    // The whole log, for a failure message.
    std::string Text() const { return log_.Text(); }

private:
    LogWatcher log_;
    std::string path_;
};

class DesktopSessionTest : public ::testing::Test {
protected:
    // Skips when not root, useradd or the built programs are missing; makes
    // the runtime folder and the shared folder.
    void SetUp() override;
    // Stops the agent, the daemon, the simulator, then the user's programs
    // in the reverse order of their start.
    void TearDown() override;

    // GTEST_SKIP with the names of the programs not on PATH; false then (the
    // caller returns).
    bool RequirePrograms(std::initializer_list<const char*> names);

    const SessionUser& User() const { return user_; }
    // XDG_RUNTIME_DIR of the user for this test: owned by it, mode 0700.
    std::string RuntimeDir() const { return runtime_.Path().string(); }
    // The test's folder: root's (the daemon checks that its sockets' folder
    // is its own), mode 0755 so the user can read it and reach the agent
    // socket. The logs, the settings, the devices folder, the control and
    // agent sockets, the observer's log. The children's output files are
    // opened by this process, so the user need not write here.
    const TempDir& Dir() const { return dir_; }
    // Dir()/user: a folder the user owns, for what its programs write.
    std::string UserDir() const { return dir_.File("user"); }

    // Starts args as the user (UserCommandLine); output and error to
    // Dir()/LABEL.out and LABEL.err. Null when it could not be started.
    Process* StartAsUser(const std::string& label, const std::vector<std::string>& args,
                         const std::vector<std::string>& environment = {});
    // The name (WAYLAND_DISPLAY) of the first Wayland socket that appears in
    // the runtime folder; empty when none came within the patience.
    std::string WaitForWaylandSocket() const;
    // The text of what a program started as the user wrote (LABEL.out + LABEL.err).
    std::string UserProgramOutput(const std::string& label) const;

    // wev as the user, with the session's environment (WAYLAND_DISPLAY=...).
    void StartObserver(const std::vector<std::string>& environment);
    // The observer's log, whoever started wev: a kiosk compositor can run
    // `stdbuf -oL <WevObserver::CommandLine()>` with its output to
    // ObserverLog().
    std::string ObserverLog() const { return dir_.File("wev.log"); }
    const WevObserver& Observer() const { return observer_; }

    // zel-pendant-sim on Dir()/devices, read commands from a pipe.
    void StartSimulator();
    // One command line to the simulator ("key 63", "release 63").
    void SimSend(const std::string& line);
    // A press and release of the pendant code through the simulator.
    void SimTap(int code);

    // zelservice as root: settings with a free loopback port and `values`,
    // the simulator's devices folder, --input record:Dir()/input.rec,
    // --control Dir()/control, --agent-socket AgentSocket(), --agent-user the
    // session user; its log on Dir()/daemon.log. Waits until it listens on
    // its peer port.
    void StartDaemon(const DwordValues& values = {}, const std::vector<std::string>& extraArgs = {});
    // NAME=VALUE entries the daemon gets besides ours, and a command the
    // daemon's command line is handed to (set before StartDaemon).
    std::vector<std::string> daemonEnvironment;
    std::vector<std::string> daemonWrapper;
    std::string AgentSocket() const { return dir_.File("agent.sock"); }
    // Stops the daemon (SIGTERM, as systemd does); StartDaemon may follow.
    void StopDaemon();
    // The daemon's control socket, in a folder of root's own (the daemon
    // refuses one in a folder another user owns).
    std::string ControlSocket() const { return daemonDir_.File("control"); }
    // Pendant key codes as a peer (0x80 set: release) on the daemon's port.
    void PeerSend(std::initializer_list<int> codes);
    void PeerTap(int code) { PeerSend({code, code | 0x80}); }

    // `zelservice --session-agent --agent-socket AgentSocket() --settings
    // (the daemon's)` as the user with the session's environment,
    // `--agent-backend NAME` when backend is set; its log on Dir()/agent.log.
    // Start the daemon first: it writes the settings.
    void StartAgent(const std::vector<std::string>& environment, const char* backend = nullptr);
    Process& Agent() { return agent_; }
    // Until the daemon said an agent connected.
    bool AgentConnected() const;

    const LogWatcher& DaemonLog() const { return daemonLog_; }
    const LogWatcher& AgentLog() const { return agentLog_; }
    const LogWatcher& RecordedInput() const { return recorded_; }
    const LogWatcher& SimulatorOutput() const { return simOut_; }

private:
    SessionUser user_;
    TempDir runtime_{"zel-session-run"};
    TempDir dir_{"zel-session"};
    TempDir daemonDir_{"zel-session-daemon"};  // root's: the control socket's folder
    WevObserver observer_{dir_.File("wev.log")};
    LogWatcher daemonLog_{dir_ / "daemon.log", kSessionPatience};
    LogWatcher agentLog_{dir_ / "agent.log", kSessionPatience};
    LogWatcher recorded_{dir_ / "input.rec", kSessionPatience};
    LogWatcher simOut_{dir_ / "sim.out", kSessionPatience};
    std::vector<std::unique_ptr<Process>> userPrograms_;
    Process sim_;
    std::unique_ptr<Process> daemon_ = std::make_unique<Process>();
    Process agent_;
    std::uint16_t port_ = 0;
    int peer_ = -1;
};

}  // namespace zel::test
