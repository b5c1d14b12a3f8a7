#include "tests/session/SessionFixture.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "tests/support/Files.h"
#include "tests/support/Loopback.h"
#include "tests/support/PeerMessages.h"
#include "tests/support/Programs.h"
#include "tests/support/Wait.h"

namespace zel::test {
namespace {

namespace fs = std::filesystem;

bool LookUp(const char* name, SessionUser* user) {
    passwd* entry = ::getpwnam(name);
    if (entry == nullptr) return false;
    user->name = entry->pw_name;
    user->uid = entry->pw_uid;
    user->gid = entry->pw_gid;
    user->home = entry->pw_dir;
    return true;
}

// The text after the last `key` up to the next ';' or ',' (or the end): the
// last, since the event's own name ("key: ", "button: ") comes first.
std::string Field(const std::string& line, const std::string& key) {
    const std::size_t at = line.rfind(key);
    if (at == std::string::npos) return {};
    const std::size_t start = at + key.size();
    const std::size_t end = line.find_first_of(";,", start);
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::uint32_t Number(const std::string& text) {
    return static_cast<std::uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
}

// The event name of a header line "[14:      wl_pointer] motion: ...".
std::string EventOf(const std::string& line, const char* interface) {
    const std::string marker = std::string(interface) + "] ";
    const std::size_t at = line.find(marker);
    if (line.empty() || line[0] != '[' || at == std::string::npos) return {};
    const std::size_t start = at + marker.size();
    const std::size_t colon = line.find(':', start);
    return line.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
}

// "x, y: 12.000000, 34.000000"
bool Position(const std::string& line, double* x, double* y) {
    const std::size_t at = line.find("x, y: ");
    if (at == std::string::npos) return false;
    return std::sscanf(line.c_str() + at, "x, y: %lf, %lf", x, y) == 2;
}

}  // namespace

bool EnsureSessionUser(SessionUser* user, std::string* why) {
    if (::geteuid() != 0) {
        *why = "the session tests create a desktop user and run programs as it: run them as root";
        return false;
    }
    if (LookUp(kSessionUserName, user)) return true;
    if (!ProgramOnPath("useradd") && ::access("/usr/sbin/useradd", X_OK) != 0) {
        *why = "useradd is missing (package passwd): cannot create the desktop user";
        return false;
    }
    const Finished run = RunToEnd({.args = {::access("/usr/sbin/useradd", X_OK) == 0 ? "/usr/sbin/useradd" : "useradd",
                                            "-m", "-s", "/bin/sh", kSessionUserName},
                                   .output = Stream::Pipe(),
                                   .error = Stream::Pipe()});
    // Another test binary may have created it meanwhile.
    if (LookUp(kSessionUserName, user)) return true;
    *why = std::string("useradd -m ") + kSessionUserName + " failed (status " + std::to_string(run.status) +
           "): " + run.err;
    return false;
}

std::vector<std::string> UserCommandLine(const SessionUser& user, const std::string& runtimeDir,
                                         const std::vector<std::string>& environment,
                                         const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"setpriv",
                                     "--reuid=" + std::to_string(user.uid),
                                     "--regid=" + std::to_string(user.gid),
                                     "--init-groups",
                                     "--",
                                     "env",
                                     "-i",
                                     "HOME=" + user.home,
                                     "USER=" + user.name,
                                     "LOGNAME=" + user.name,
                                     "PATH=/usr/local/bin:/usr/bin:/bin",
                                     "XDG_RUNTIME_DIR=" + runtimeDir};
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// ---- the observer ----

std::vector<std::string> WevObserver::CommandLine() {
    return {"wev",
            "-f",
            "wl_keyboard:key",
            "-f",
            "wl_keyboard:enter",
            "-f",
            "wl_keyboard:keymap",
            "-f",
            "wl_pointer:enter",
            "-f",
            "wl_pointer:motion",
            "-f",
            "wl_pointer:button",
            "-f",
            "wl_pointer:axis"};
}

std::vector<ObservedKey> WevObserver::Keys() const {
    const std::vector<std::string> lines = log_.Lines();
    std::vector<ObservedKey> keys;
    std::set<std::uint32_t> serials;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (EventOf(lines[i], "wl_keyboard") != "key") continue;
        ObservedKey key;
        key.serial = Number(Field(lines[i], "serial: "));
        const std::uint32_t xkbKeycode = Number(Field(lines[i], "key: "));
        key.keycode = xkbKeycode >= 8 ? xkbKeycode - 8 : 0;
        key.pressed = lines[i].find("(pressed)") != std::string::npos;
        if (i + 1 < lines.size() && lines[i + 1].find("sym: ") != std::string::npos) {
            const std::string& detail = lines[++i];
            const std::size_t start = detail.find("sym: ") + 5;
            const std::size_t end = detail.find(' ', start);
            key.sym = detail.substr(start, end == std::string::npos ? std::string::npos : end - start);
            const std::size_t open = detail.find("utf8: '");
            const std::size_t close = detail.rfind('\'');
            if (open != std::string::npos && close > open + 6) key.utf8 = detail.substr(open + 7, close - open - 7);
        }
        if (!serials.insert(key.serial).second) continue;
        keys.push_back(key);
    }
    return keys;
}

std::string WevObserver::Typed() const {
    std::string typed;
    for (const ObservedKey& key : Keys()) {
        if (key.pressed) typed += key.utf8;
    }
    return typed;
}

std::vector<std::uint32_t> WevObserver::KeysDown() const {
    std::vector<std::uint32_t> down;
    for (const ObservedKey& key : Keys()) {
        auto at = std::find(down.begin(), down.end(), key.keycode);
        if (key.pressed && at == down.end()) down.push_back(key.keycode);
        if (!key.pressed && at != down.end()) down.erase(at);
    }
    return down;
}

std::vector<ObservedPointer> WevObserver::Pointer() const {
    std::vector<ObservedPointer> events;
    for (const std::string& line : log_.Lines()) {
        const std::string event = EventOf(line, "wl_pointer");
        if (event.empty()) continue;
        ObservedPointer seen;
        seen.event = event;
        Position(line, &seen.x, &seen.y);
        if (event == "button") {
            seen.button = Number(Field(line, "button: "));
            seen.pressed = line.find("(pressed)") != std::string::npos;
        }
        events.push_back(seen);
    }
    return events;
}

std::size_t WevObserver::Keymaps() const {
    std::size_t count = 0;
    for (const std::string& line : log_.Lines()) {
        if (EventOf(line, "wl_keyboard") == "keymap") ++count;
    }
    return count;
}

bool WevObserver::WaitForKeyboardFocus() const {
    return Eventually(
        [&] {
            for (const std::string& line : log_.Lines()) {
                if (EventOf(line, "wl_keyboard") == "enter") return true;
            }
            return false;
        },
        kSessionPatience);
}

bool WevObserver::WaitForTyped(const std::string& text) const {
    Eventually([&] { return Typed().size() >= text.size(); }, kSessionPatience);
    return Typed() == text;
}

bool WevObserver::WaitForKeys(std::size_t count) const {
    return Eventually([&] { return Keys().size() >= count; }, kSessionPatience);
}

bool WevObserver::WaitForPointer(const std::string& event, std::size_t count) const {
    return Eventually(
        [&] {
            const auto events = Pointer();
            return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const ObservedPointer& e) {
                       return e.event == event;
                   })) >= count;
        },
        kSessionPatience);
}

// ---- the fixture ----

void DesktopSessionTest::SetUp() {
    std::string why;
    if (!EnsureSessionUser(&user_, &why)) GTEST_SKIP() << why;
    if (!ProgramOnPath("setpriv")) GTEST_SKIP() << "setpriv is missing (package util-linux)";
    for (const std::string& binary : {ZelservicePath(), PendantSimPath()}) {
        if (!fs::exists(binary)) GTEST_SKIP() << binary << " not built";
    }
    ASSERT_TRUE(runtime_.Made() && dir_.Made()) << "cannot make folders under /tmp";
    ASSERT_EQ(::chown(runtime_.Path().c_str(), user_.uid, user_.gid), 0);
    ASSERT_EQ(::chmod(runtime_.Path().c_str(), 0700), 0);
    // The daemon wants its sockets' folder its own: Dir() stays root's, open to read.
    ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
    fs::create_directory(dir_ / "devices");
    fs::create_directory(dir_ / "user");
    ASSERT_EQ(::chown((dir_ / "user").c_str(), user_.uid, user_.gid), 0);
    ASSERT_EQ(::chmod((dir_ / "user").c_str(), 0755), 0);
}

void DesktopSessionTest::TearDown() {
    agent_.Stop(kSessionPatience);
    if (peer_ >= 0) ::close(peer_);
    peer_ = -1;
    daemon_->Stop(kSessionPatience);
    sim_.Stop(kSessionPatience);
    for (auto it = userPrograms_.rbegin(); it != userPrograms_.rend(); ++it) (*it)->Stop(kSessionPatience);
    userPrograms_.clear();
}

bool DesktopSessionTest::RequirePrograms(std::initializer_list<const char*> names) {
    std::string missing;
    for (const char* name : names) {
        if (!ProgramOnPath(name)) missing += std::string(missing.empty() ? "" : ", ") + name;
    }
    if (missing.empty()) return true;
    // GTEST_SKIP returns from the function it is in: here the lambda.
    [&] { GTEST_SKIP() << "not installed: " << missing << " (scripts/deps.sh --test installs them)"; }();
    return false;
}

Process* DesktopSessionTest::StartAsUser(const std::string& label, const std::vector<std::string>& args,
                                         const std::vector<std::string>& environment) {
    auto process = std::make_unique<Process>();
    const bool started = process->Start({.args = UserCommandLine(user_, RuntimeDir(), environment, args),
                                         .output = Stream::File(dir_.File(label + ".out")),
                                         .error = Stream::File(dir_.File(label + ".err"))});
    if (!started) return nullptr;
    userPrograms_.push_back(std::move(process));
    return userPrograms_.back().get();
}

std::string DesktopSessionTest::WaitForWaylandSocket() const {
    std::string name;
    Eventually(
        [&] {
            std::error_code ignored;
            for (const auto& entry : fs::directory_iterator(runtime_.Path(), ignored)) {
                const std::string file = entry.path().filename().string();
                if (file.rfind("wayland-", 0) == 0 && file.find('.') == std::string::npos && entry.is_socket()) {
                    name = file;
                    return true;
                }
            }
            return false;
        },
        kSessionPatience);
    return name;
}

std::string DesktopSessionTest::UserProgramOutput(const std::string& label) const {
    return ReadFile(dir_ / (label + ".out")) + ReadFile(dir_ / (label + ".err"));
}

void DesktopSessionTest::StartObserver(const std::vector<std::string>& environment) {
    std::vector<std::string> args = {"stdbuf", "-oL"};
    for (const std::string& arg : WevObserver::CommandLine()) args.push_back(arg);
    auto process = std::make_unique<Process>();
    ASSERT_TRUE(process->Start({.args = UserCommandLine(user_, RuntimeDir(), environment, args),
                                .output = Stream::File(ObserverLog()),
                                .error = Stream::File(dir_.File("wev.err"))}))
        << "cannot start wev";
    userPrograms_.push_back(std::move(process));
}

void DesktopSessionTest::StartSimulator() {
    ASSERT_TRUE(sim_.Start({.args = {PendantSimPath(), "--devices", dir_.File("devices")},
                            .input = Stream::Pipe(),
                            .output = Stream::File(dir_.File("sim.out")),
                            .error = Stream::File(dir_.File("sim.err"))}));
    ASSERT_TRUE(simOut_.WaitFor("ready")) << ReadFile(dir_ / "sim.err");
}

void DesktopSessionTest::SimSend(const std::string& line) { ASSERT_TRUE(sim_.Write(line + "\n")) << line; }

void DesktopSessionTest::SimTap(int code) {
    SimSend("key " + std::to_string(code));
    SimSend("release " + std::to_string(code));
}

void DesktopSessionTest::StartDaemon(const DwordValues& values, const std::vector<std::string>& extraArgs) {
    port_ = FreeLoopbackPort();
    ASSERT_NE(port_, 0);
    dir_.Write("settings.reg", ParameterSettingsWithPort(port_, values));
    std::vector<std::string> args = DaemonCommandLine(dir_.File("settings.reg"), dir_.File("devices"),
                                                      "record:" + dir_.File("input.rec"), ControlSocket());
    for (const std::string& arg :
         {std::string("--agent-socket"), AgentSocket(), std::string("--agent-user"), user_.name})
        args.push_back(arg);
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    args.insert(args.begin(), daemonWrapper.begin(), daemonWrapper.end());
    ASSERT_TRUE(daemon_->Start({.args = args,
                                .output = Stream::File(dir_.File("daemon.out")),
                                .error = Stream::File(dir_.File("daemon.log")),
                                .environment = daemonEnvironment,
                                .unset = kServiceManagerVariables}));
    ASSERT_TRUE(
        Eventually([&] { return (peer_ = ConnectLoopback(port_)) >= 0 || !daemon_->Running(); }, kSessionPatience) &&
        peer_ >= 0)
        << "the daemon never listened:\n"
        << daemonLog_.Text();
}

void DesktopSessionTest::StopDaemon() {
    if (peer_ >= 0) ::close(peer_);
    peer_ = -1;
    daemon_->Stop(kSessionPatience);
    daemon_ = std::make_unique<Process>();
}

void DesktopSessionTest::PeerSend(std::initializer_list<int> codes) {
    ASSERT_GE(peer_, 0) << "the daemon is not started";
    const std::vector<std::uint8_t> bytes = PeerKeys(codes);
    ASSERT_EQ(::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

void DesktopSessionTest::StartAgent(const std::vector<std::string>& environment, const char* backend) {
    // The key table's settings are the daemon's (mouse mode, steps).
    std::vector<std::string> args = {ZelservicePath(), "--session-agent", "--agent-socket",
                                     AgentSocket(),    "--settings",      dir_.File("settings.reg")};
    if (backend != nullptr) {
        args.push_back("--agent-backend");
        args.push_back(backend);
    }
    ASSERT_TRUE(agent_.Start({.args = UserCommandLine(user_, RuntimeDir(), environment, args),
                              .output = Stream::File(dir_.File("agent.out")),
                              .error = Stream::File(dir_.File("agent.log"))}))
        << "cannot start the agent";
}

bool DesktopSessionTest::AgentConnected() const { return agentLog_.WaitFor("connected to the daemon"); }

}  // namespace zel::test
