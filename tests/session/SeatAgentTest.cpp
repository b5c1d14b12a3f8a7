// The seat as logind tells it: two users' X sessions on one seat, each with
// an agent typing through XTest on its own Xvfb with its own cookie (no
// drop-in, no cookie copied for the daemon). The daemon reads the seat from
// logind's state files, laid out by the test over /run/systemd in the
// daemon's own mount namespace. Keys go to the active session; a key held at
// a switch is let up where it went down; agents of other users, of no
// session, or a second one for a session are refused, and typing goes on.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/session/SessionFixture.h"
#include "tests/support/Programs.h"
#include "tests/support/Wait.h"

namespace zel::test {
namespace {

namespace fs = std::filesystem;

constexpr int kPendantA = 63;
constexpr const char* kSecondUserName = "zelsession2";

// Fills in the user's ids, adding the account only if `id` does not know it. The result of useradd
// is not looked at: the second look decides, and false means the user still does not exist.
bool LookUpOrAdd(const char* name, SessionUser* user) {
    auto look = [&] {
        const Finished id = RunToEnd({.args = {"id", "-u", name}, .output = Stream::Pipe(), .error = Stream::Null()});
        if (id.status != 0) return false;
        const Finished gid = RunToEnd({.args = {"id", "-g", name}, .output = Stream::Pipe(), .error = Stream::Null()});
        user->name = name;
        // std::stoul stops at the newline that id prints: "1001\n" becomes 1001.
        user->uid = static_cast<uid_t>(std::stoul(id.out));
        user->gid = static_cast<gid_t>(std::stoul(gid.out));
        user->home = "/home/" + std::string(name);
        return true;
    };
    if (look()) return true;
    RunToEnd({.args = {"useradd", "-m", "-s", "/bin/sh", name}, .output = Stream::Null(), .error = Stream::Null()});
    return look();
}

// Writes a file as logind does: whole, then renamed into place.
void WriteState(const fs::path& path, const std::string& text) {
    // The temporary file lies in the same directory, so the rename stays on one file system and
    // replaces the target in one step: a reader finds the old text or the new, not half of one.
    const fs::path temporary = path.string() + ".new";
    // The unnamed stream is closed at the end of this statement, so the text is written out before
    // the rename.
    std::ofstream(temporary) << text;
    fs::rename(temporary, path);
}

// The text of one session's state file. ACTIVE and STATE are both derived from `active`, so they
// cannot contradict each other: 1 with "active", 0 with "online".
std::string SessionFile(uid_t uid, const std::string& user, bool active) {
    return "UID=" + std::to_string(uid) + "\nUSER=" + user + "\nACTIVE=" + (active ? "1" : "0") +
           "\nSTATE=" + (active ? "active" : "online") + "\nTYPE=x11\nSEAT=seat0\nCLASS=user\n";
}

int FreeDisplayNumber() {
    // The seed is the process id, so each call in one process draws the same numbers again. A
    // second call gets past the first one's number only because its socket or lock file exists by
    // then: a server has to be up before the next number is asked for.
    std::mt19937 random(static_cast<unsigned>(::getpid()));
    for (int tries = 0; tries < 100; ++tries) {
        // Numbers run from 100 to 499; after 100 taken ones the caller gets -1.
        const int n = 100 + static_cast<int>(random() % 400);
        if (!fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) && !fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
            return n;
    }
    return -1;
}

std::string Cookie() {
    std::random_device device;
    // 16 bytes make 32 hex digits, plus the final NUL. Each snprintf writes two digits and a NUL,
    // which the next pair overwrites.
    char hex[33];
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", device() & 0xFF);
    return hex;
}

// The presses and releases of keysym `a` that xev printed, in order: "+-+".
std::string PressesOfA(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::string out;
    // xev prints an event's kind and its keysym on different lines, so the sign waits here for the
    // keysym line. An event of another key adds nothing: its sign is overwritten by the next
    // event's header.
    char pending = 0;
    while (std::getline(in, line)) {
        if (line.rfind("KeyPress event", 0) == 0) pending = '+';
        if (line.rfind("KeyRelease event", 0) == 0) pending = '-';
        // Keysym 0x61 is the small letter only; a shifted A is 0x41 and is not counted.
        if (pending != 0 && line.find("(keysym 0x61, a)") != std::string::npos) {
            out += pending;
            pending = 0;
        }
    }
    return out;
}

// One user's X session: Xvfb with a cookie of its own, and xev on its root.
struct XSession {
    SessionUser user;
    std::string runtime;
    std::string display;
    std::string authority;
    std::string xevLog;
    // Names the state file under sessions/ and is also the agent's XDG_SESSION_ID, so the two
    // agree.
    std::string id;
    std::vector<std::string> Environment() const {
        return {"DISPLAY=" + display, "XAUTHORITY=" + authority, "XDG_SESSION_ID=" + id};
    }
};

// Two X sessions on one seat. The first belongs to the base fixture's user and runs through the
// base's helpers; the second has its user, runtime directory and processes here. Each test starts
// with c1 active and both agents started.
class SeatAgentTest : public DesktopSessionTest {
protected:
    void SetUp() override {
        DesktopSessionTest::SetUp();
        if (IsSkipped()) return;
        if (!RequirePrograms({"Xvfb", "xauth", "xev", "unshare", "mount"})) return;
        ASSERT_TRUE(LookUpOrAdd(kSecondUserName, &second_.user)) << "cannot create user " << kSecondUserName;
        ASSERT_TRUE(seatState_.Made() && secondRuntime_.Made() && otherRuntime_.Made());
        // The second user's programs write their cookie file and xev log here, so the directory
        // has to be theirs before StartX runs.
        ASSERT_EQ(::chown(secondRuntime_.Path().c_str(), second_.user.uid, second_.user.gid), 0)
            << "cannot hand " << secondRuntime_.Path() << " to " << kSecondUserName;
        ::chmod(secondRuntime_.Path().c_str(), 0700);
        ASSERT_EQ(::chown(otherRuntime_.Path().c_str(), User().uid, User().gid), 0)
            << "cannot hand " << otherRuntime_.Path() << " to the session's user";
        ::chmod(otherRuntime_.Path().c_str(), 0700);

        // Display, authority and log path stay empty until StartX fills them in.
        first_ = {User(), RuntimeDir(), "", "", "", "c1"};
        second_.runtime = secondRuntime_.Path().string();
        second_.id = "c2";
        // One after the other: StartX returns normally only once the server's socket exists, which
        // keeps the second session off the first one's display number.
        StartX(first_);
        StartX(second_);

        // logind's state: both sessions on seat0, the first one active.
        fs::create_directories(seatState_ / "seats");
        fs::create_directories(seatState_ / "sessions");
        fs::create_directories(seatState_ / "users");
        // The state is complete before the daemon starts, so its first look at the seat finds both
        // sessions.
        Activate(first_, second_);
        // The bind mount needs an existing directory to cover, also on a machine that does not run
        // systemd.
        fs::create_directories("/run/systemd");
        // In `sh -c`, the first word after the script becomes $0, here the state directory, and
        // the words after it become "$@", the command to run. The mount is private to the daemon's
        // namespace, yet shows the same directory that Activate writes to, so later switches reach
        // the daemon. With exec no shell stays in between, and a signal to the process reaches the
        // daemon itself.
        daemonWrapper = {"unshare",
                         "-m",
                         "--propagation",
                         "private",
                         "--",
                         "sh",
                         "-c",
                         "mount --bind \"$0\" /run/systemd && exec \"$@\"",
                         seatState_.Path().string()};
        StartSimulator();
        StartDaemon();
        ASSERT_TRUE(DaemonLog().WaitFor("logind: users with a session on seat0")) << DaemonLog().Text();
        StartAgent(first_.Environment(), "xtest");
        ASSERT_TRUE(AgentConnected()) << AgentLog().Text() << DaemonLog().Text();
        ASSERT_TRUE(StartAgentOf(second_, second_.runtime, second_.Environment(), &secondAgent_));
        // A switch to c2 makes sense only once the daemon knows that session, so the tests wait
        // for it to be logged.
        ASSERT_TRUE(DaemonLog().WaitFor("session c2")) << DaemonLog().Text();
    }

    void TearDown() override {
        // Agents go first and the second X server last, so that its clients are stopped before the
        // display they use.
        secondAgent_.Stop();
        for (Process& p : others_) p.Stop();
        DesktopSessionTest::TearDown();
        for (Process* p : {&secondXev_, &secondX_}) p->Stop();
    }

    void StartX(XSession& session) {
        const int number = FreeDisplayNumber();
        ASSERT_GE(number, 0);
        session.display = ":" + std::to_string(number);
        session.authority = session.runtime + "/Xauthority";
        session.xevLog = session.runtime + "/xev.log";
        // Told by address, so the caller has to pass first_ itself, not a copy. The first
        // session's programs go to the base fixture, the second's to the Process given as `own`.
        const bool first = &session == &first_;
        auto run = [&](const std::string& label, const std::vector<std::string>& args,
                       const std::vector<std::string>& environment, Process* own) {
            if (first) return StartAsUser(label, args, environment) != nullptr;
            return own->Start({.args = UserCommandLine(session.user, session.runtime, environment, args),
                               .output = Stream::Null(),
                               .error = Stream::Null()});
        };
        Process cookie;
        // The cookie is in the file before Xvfb is started with it. xauth runs as the session's
        // user, who then owns the file; "." stands for MIT-MAGIC-COOKIE-1.
        ASSERT_TRUE(cookie.Start(
            {.args = UserCommandLine(session.user, session.runtime, {},
                                     {"xauth", "-f", session.authority, "add", session.display, ".", Cookie()}),
             .output = Stream::Null(),
             .error = Stream::Null()}));
        ASSERT_EQ(cookie.Wait(kSessionPatience), 0) << "xauth failed";
        // Without -noreset the server would reset whenever its last client leaves.
        ASSERT_TRUE(run("xvfb",
                        {"Xvfb", session.display, "-auth", session.authority, "-nolisten", "tcp", "-noreset", "-screen",
                         "0", "640x480x24"},
                        {}, &secondX_));
        // The socket's name has no colon: display ":137" is waited for as X137.
        ASSERT_TRUE(
            Eventually([&] { return fs::exists("/tmp/.X11-unix/X" + session.display.substr(1)); }, kSessionPatience));
        ASSERT_TRUE(run("xev", {"sh", "-c", "exec stdbuf -oL xev -root -event keyboard > " + session.xevLog},
                        {"DISPLAY=" + session.display, "XAUTHORITY=" + session.authority}, &secondXev_));
        // xev is on the display once it printed nothing yet its log exists.
        ASSERT_TRUE(Eventually([&] { return fs::exists(session.xevLog); }, kSessionPatience));
    }

    // Only the user is taken from `session`; runtime directory and environment come separately, so
    // a test can start an agent whose claims do not fit its user. True means the process was
    // started, not that the daemon took the agent.
    bool StartAgentOf(const XSession& session, const std::string& runtime, const std::vector<std::string>& environment,
                      Process* process) {
        return process->Start({.args = UserCommandLine(session.user, runtime, environment,
                                                       {ZelservicePath(), "--session-agent", "--agent-socket",
                                                        AgentSocket(), "--agent-backend", "xtest"}),
                               .output = Stream::Null(),
                               .error = Stream::Pipe()});
    }

    void Activate(const XSession& active, const XSession& other) {
        // The session files are written before the seat file, so when seat0 names the new active
        // session, that session's own file already says so.
        WriteState(seatState_ / "sessions" / active.id, SessionFile(active.user.uid, active.user.name, true));
        WriteState(seatState_ / "sessions" / other.id, SessionFile(other.user.uid, other.user.name, false));
        WriteState(seatState_ / "seats" / "seat0",
                   "IS_SEAT0=1\nCAN_GRAPHICAL=1\nACTIVE=" + active.id + "\nACTIVE_UID=" +
                       std::to_string(active.user.uid) + "\nSESSIONS=" + first_.id + " " + second_.id +
                       "\nUIDS=" + std::to_string(first_.user.uid) + " " + std::to_string(second_.user.uid) + "\n");
    }

    // The directories are declared before the processes and so are destroyed after them.
    TempDir seatState_{"zel-seat"};
    TempDir secondRuntime_{"zel-session-run2"};
    TempDir otherRuntime_{"zel-session-run3"};
    XSession first_;
    XSession second_;
    Process secondX_;
    Process secondXev_;
    Process secondAgent_;
    // One place for each case of the refusal test, which indexes this array by case number.
    std::array<Process, 4> others_;
};

TEST_F(SeatAgentTest, KeysGoToTheActiveSessionAndAHeldKeyIsLetUpAtTheSwitch) {
    SimTap(kPendantA);
    ASSERT_TRUE(Eventually([&] { return PressesOfA(first_.xevLog) == "+-"; }, kSessionPatience))
        << PressesOfA(first_.xevLog) << "\n"
        << AgentLog().Text();
    EXPECT_EQ(PressesOfA(second_.xevLog), "");

    SimSend("key " + std::to_string(kPendantA));
    ASSERT_TRUE(Eventually([&] { return PressesOfA(first_.xevLog) == "+-+"; }, kSessionPatience));
    // The key is still down in the first session at this point, so the switch itself has to bring
    // its release.
    Activate(second_, first_);
    ASSERT_TRUE(DaemonLog().WaitFor("the active session on seat0 is now c2")) << DaemonLog().Text();
    EXPECT_TRUE(Eventually([&] { return PressesOfA(first_.xevLog) == "+-+-"; }, kSessionPatience))
        << "the held key is let up in the session that got its press: " << PressesOfA(first_.xevLog);
    // The pendant lets go only after the switch. The second session must show the following tap
    // alone, "+-", and nothing of this release.
    SimSend("release " + std::to_string(kPendantA));
    SimTap(kPendantA);
    EXPECT_TRUE(Eventually([&] { return PressesOfA(second_.xevLog) == "+-"; }, kSessionPatience))
        << PressesOfA(second_.xevLog);
    // Looked at once the second session has its tap, so a key typed into both sessions would be
    // noticed.
    EXPECT_EQ(PressesOfA(first_.xevLog), "+-+-") << "nothing more in the session left";
    EXPECT_EQ(RecordedInput().Text(), "") << "the daemon's own backend typed nothing";
}

TEST_F(SeatAgentTest, AgentsOfOtherUsersNoSessionOrASecondOneAreRefused) {
    // A copy of the first session's cookie that anyone may read, so that the
    // foreign agent gets as far as the daemon.
    const std::string open = Dir().File("open-cookie");
    fs::copy_file(first_.authority, open, fs::copy_options::overwrite_existing);
    ::chmod(open.c_str(), 0644);
    struct Case {
        const char* name;
        SessionUser user;
        std::vector<std::string> environment;
        const char* logged;
    };
    const SessionUser nobody{"nobody", 65534, 65534, "/nonexistent"};
    // Each case differs from the accepted agent in one respect: its user, the session it names, no
    // session at all, or merely coming second. The first text is the beginning of the second, so
    // the order matters: run later, the first case could be satisfied by the second one's line.
    const std::vector<Case> cases = {
        {"another user",
         nobody,
         {"DISPLAY=" + first_.display, "XAUTHORITY=" + open, "XDG_SESSION_ID=c1"},
         "this user may not type on the seat"},
        {"another user's session",
         User(),
         {"DISPLAY=" + first_.display, "XAUTHORITY=" + first_.authority, "XDG_SESSION_ID=c2"},
         "this user may not type on the seat (it names session c2)"},
        {"no session",
         User(),
         {"DISPLAY=" + first_.display, "XAUTHORITY=" + first_.authority},
         "the agent runs in no session of the seat"},
        {"a second agent",
         User(),
         {"DISPLAY=" + first_.display, "XAUTHORITY=" + first_.authority, "XDG_SESSION_ID=c1"},
         "the session has an agent connected already"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        XSession as{c.user, otherRuntime_.Path().string(), "", "", "", ""};
        // The spare directory is closed to everyone but the session's user, so nobody is given
        // none.
        const std::string runtime = c.user.uid == 65534 ? std::string() : otherRuntime_.Path().string();
        ASSERT_TRUE(StartAgentOf(as, runtime, c.environment, &others_[i])) << c.name;
        EXPECT_TRUE(DaemonLog().WaitFor(c.logged)) << c.name << "\n" << DaemonLog().Text();
        EXPECT_TRUE(
            Eventually([&] { return others_[i].Err().find("the daemon refused this agent") != std::string::npos; },
                       kSessionPatience))
            << c.name << ": the agent says why\n"
            << others_[i].Err();
        // Stopped before the next case, so that refused agents do not run side by side.
        others_[i].Stop();
    }
    // Exactly one press and one release: the accepted agent still types, and none of the refused
    // ones has typed as well.
    SimTap(kPendantA);
    EXPECT_TRUE(Eventually([&] { return PressesOfA(first_.xevLog) == "+-"; }, kSessionPatience))
        << "typing in the real session goes on: " << PressesOfA(first_.xevLog);
}

TEST_F(SeatAgentTest, AnAgentConnectsAgainWhenTheDaemonRestarts) {
    SimSend("key " + std::to_string(kPendantA));
    ASSERT_TRUE(Eventually([&] { return PressesOfA(first_.xevLog) == "+"; }, kSessionPatience));
    StopDaemon();
    EXPECT_TRUE(Eventually([&] { return PressesOfA(first_.xevLog) == "+-"; }, kSessionPatience))
        << "the agent lets go when the daemon goes: " << PressesOfA(first_.xevLog);
    // Let go while no daemon runs, so the restarted one does not begin with a held key.
    SimSend("release " + std::to_string(kPendantA));
    // Shows that the agent has noticed the loss before the new daemon comes up.
    ASSERT_TRUE(AgentLog().WaitFor("trying again in 1 s")) << AgentLog().Text();
    StartDaemon();
    // The back-off has grown meanwhile: 1, 2, 4 s ... at most 30 s.
    ASSERT_TRUE(Eventually(
        [&] {
            const std::string text = AgentLog().Text();
            // The first and last match differ only if the text is there at least twice, once for
            // each daemon. With one match, or with none, both searches give the same position.
            return text.find("connected to the daemon") != text.rfind("connected to the daemon");
        },
        std::chrono::seconds(40)))
        << AgentLog().Text();
    SimTap(kPendantA);
    EXPECT_TRUE(Eventually([&] { return PressesOfA(first_.xevLog) == "+-+-"; }, kSessionPatience))
        << PressesOfA(first_.xevLog);
}

TEST_F(SeatAgentTest, AKeyHeldWhenTheXTestAgentIsKilledIsLetUp) {
    SimSend("key " + std::to_string(kPendantA));
    // The press has to be in the X server before the kill, or there would be no held key to let go
    // of.
    ASSERT_TRUE(Eventually([&] { return PressesOfA(first_.xevLog) == "+"; }, kSessionPatience));
    // The X server keeps a killed XTest client's keys down: the agent's
    // guardian lets go of them.
    Agent().Signal(SIGKILL);
    EXPECT_TRUE(Eventually([&] { return PressesOfA(first_.xevLog) == "+-"; }, kSessionPatience))
        << PressesOfA(first_.xevLog);
    // Comes after the check, so the release seen in the log is not the pendant's.
    SimSend("release " + std::to_string(kPendantA));
}

}  // namespace
}  // namespace zel::test
