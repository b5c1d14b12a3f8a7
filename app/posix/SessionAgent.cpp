// The session agent: connects to the daemon's agent socket, says hello, and
// runs every key message it is sent through a key table of its own, typed
// through the backend its session offers. Reconnects with a back-off while
// the daemon is away; lets go of its keys whenever its connection ends.
#include "app/posix/SessionAgent.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "platform/posix/HopStamps.h"
#include "platform/posix/PosixClock.h"
#include "platform/posix/PosixDevices.h"
#include "platform/posix/PosixMessageQueue.h"
#include "platform/posix/PosixProcesses.h"
#include "platform/posix/PosixSockets.h"
#include "platform/posix/PosixThreads.h"
#include "platform/posix/PosixTimers.h"
#include "platform/posix/UniqueFd.h"
#include "platform/posix/agent/AgentBackend.h"
#include "platform/posix/agent/AgentWire.h"
#include "platform/posix/agent/RelaySink.h"
#include "platform/posix/agent/XTestGuardian.h"
#include "platform/posix/desktop/FixedUsKeyboard.h"
#include "platform/posix/service/PosixEventLog.h"
#include "platform/posix/service/PosixServiceManager.h"
#include "platform/posix/service/PosixSettings.h"
#include "service/AgentKeys.h"
#include "service/AgentProtocol.h"
#include "service/InputAgent.h"

namespace zel::posix {
namespace {

constexpr int kAnswerWaitMs = 5000;
// An agent started by the autostart entry waits this long, so that the user
// unit's agent, where one serves the session, takes the session first.
constexpr auto kAutostartDelay = std::chrono::seconds(3);
constexpr int kExitNothingToTypeThrough = 3;

void Say(const std::string& line) { std::fprintf(stderr, "zelservice agent: %s\n", line.c_str()); }

const char* Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// One agent per session: a lock in the session's runtime folder.
UniqueFd TakeSessionLock(std::string* held) {
    const std::string dir = Env("XDG_RUNTIME_DIR");
    if (dir.empty()) return UniqueFd();
    const std::string path = dir + "/zelservice-agent.lock";
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return UniqueFd();
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        char pid[16] = {};
        [[maybe_unused]] auto got = ::pread(fd.Get(), pid, sizeof pid - 1, 0);
        *held = pid;
        return UniqueFd(-2);
    }
    const std::string own = std::to_string(::getpid()) + "\n";
    [[maybe_unused]] auto truncated = ::ftruncate(fd.Get(), 0);
    [[maybe_unused]] auto wrote = ::pwrite(fd.Get(), own.data(), own.size(), 0);
    return fd;
}

// The facilities the key table uses, on the backend's input and layouts.
struct AgentPlatform {
    AgentPlatform(IAgentBackend& backend, const std::string& settingsPath)
        : queue(timers),
          devices(""),
          settings(settingsPath, [](const std::string& line) { Say("settings: " + line); }),
          serviceManager(ServiceManagerOptions{}),
          platform{threads,  queue,    timers,    devices, sockets,       backend.Input(), backend.Keyboard(),
                   settings, eventLog, processes, clock,   serviceManager} {}

    PosixTimers timers;
    PosixMessageQueue queue;
    PosixDevices devices;
    PosixSockets sockets;
    PosixSettings settings;
    PosixEventLog eventLog;
    PosixProcesses processes;
    PosixClock clock;
    PosixServiceManager serviceManager;
    PosixThreads threads;
    Platform platform;
};

enum class Served { Stopped, SessionGone, DaemonGone, Refused, Invalid };

class SessionAgent {
public:
    // *connection: the connected socket while there is one, else -1 (the
    // relay sink reads it).
    SessionAgent(const DaemonOptions& options, IAgentBackend& backend, AgentPlatform& platform, int signals,
                 int* connection)
        : options_(options), backend_(backend), keys_(platform.platform), signals_(signals), connection_(*connection) {}

    int Run() {
        std::uint32_t backoffMs = kAgentFirstBackoffMs;
        std::string lastTrouble;
        for (;;) {
            std::string trouble;
            const auto began = std::chrono::steady_clock::now();
            const Served served = ServeOnce(&trouble);
            if (served == Served::Stopped) return 0;
            if (served == Served::SessionGone) {
                Say("the session's display server went away; the agent ends");
                return 1;
            }
            const auto ranMs =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
            if (ranMs >= kAgentSteadyRunMs) backoffMs = kAgentFirstBackoffMs;
            // Each trouble once, until it changes.
            if (trouble != lastTrouble) Say(trouble + "; trying again in " + std::to_string(backoffMs / 1000) + " s");
            lastTrouble = trouble;
            if (!Wait(static_cast<int>(backoffMs))) {
                if (!sessionGone_) return 0;  // told to stop
                Say("the session's display server went away; the agent ends");
                return 1;
            }
            backoffMs = std::min(backoffMs * 2, kAgentLastBackoffMs);
        }
    }

private:
    // Waits, serving the session meanwhile; false when told to stop.
    bool Wait(int ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
            if (left <= 0) return true;
            pollfd fds[2] = {{signals_, POLLIN, 0}, {backend_.EventFd(), POLLIN, 0}};
            const int n = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, static_cast<int>(left));
            if (n > 0 && (fds[0].revents & POLLIN)) return false;
            if (n > 0 && fds[1].revents != 0 && !backend_.Dispatch()) {
                sessionGone_ = true;
                return false;
            }
        }
    }

    Served ServeOnce(std::string* trouble) {
        if (sessionGone_) return Served::SessionGone;
        UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string& path = options_.agentSocketPath;
        if (path.size() >= sizeof address.sun_path) {
            *trouble = "the agent socket path is too long";
            return Served::DaemonGone;
        }
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (!fd || ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            *trouble = "cannot reach the daemon at " + path + ": " + std::strerror(errno) +
                       " (is zelservice running? its --agent-socket must match)";
            return Served::DaemonGone;
        }
        WireHello hello;
        hello.backend = static_cast<std::uint8_t>(backend_.Kind());
        hello.sessionId = Env("XDG_SESSION_ID");
        if (hello.sessionId.size() > kMaxSessionIdLength) hello.sessionId.clear();
        std::uint8_t bytes[kMaxAgentMessage];
        const std::size_t size = EncodeHello(hello, bytes);
        // A daemon that refuses at once may have closed before the hello
        // arrived: its answer is read all the same.
        (void)::send(fd.Get(), bytes, size, MSG_NOSIGNAL);
        pollfd answerFd{fd.Get(), POLLIN, 0};
        std::uint8_t answer[kAgentMessageSize] = {};
        if (::poll(&answerFd, 1, kAnswerWaitMs) <= 0) {
            *trouble = "the daemon at " + path + " did not answer the hello within 5 s";
            return Served::DaemonGone;
        }
        const ssize_t got = ::recv(fd.Get(), answer, sizeof answer, MSG_DONTWAIT);
        if (got != static_cast<ssize_t>(sizeof answer)) {
            *trouble = "the daemon at " + path + " closed the connection without an answer" +
                       (got < 0 ? std::string(" (") + std::strerror(errno) + ")" : std::string());
            return Served::DaemonGone;
        }
        if (answer[0] == kWireRefused) {
            *trouble =
                std::string("the daemon refused this agent: ") + WireRefusalText(static_cast<WireRefusal>(answer[1]));
            return Served::Refused;
        }
        if (answer[0] != kWireWelcome) {
            *trouble = "the daemon at " + path + " answered with something that is no agent message";
            return Served::Invalid;
        }
        Say("connected to the daemon at " + path + "; typing through " + backend_.Describe());
        connection_ = fd.Get();
        const Served served = Serve(fd.Get(), trouble);
        connection_ = -1;
        // Nothing stays down, whoever ended it.
        keys_.ReleaseHeld();
        return served;
    }

    Served Serve(int fd, std::string* trouble) {
        for (;;) {
            pollfd fds[3] = {{signals_, POLLIN, 0}, {fd, POLLIN, 0}, {backend_.EventFd(), POLLIN, 0}};
            if (::poll(fds, fds[2].fd >= 0 ? 3 : 2, -1) < 0) {
                if (errno == EINTR) continue;
                *trouble = std::string("poll failed: ") + std::strerror(errno);
                return Served::DaemonGone;
            }
            if (fds[0].revents & POLLIN) return Served::Stopped;
            if (fds[2].fd >= 0 && fds[2].revents != 0 && !backend_.Dispatch()) return Served::SessionGone;
            if (fds[1].revents == 0) continue;
            std::uint8_t message[kAgentMessageSize + 1];
            const ssize_t n = ::recv(fd, message, sizeof message, MSG_DONTWAIT | MSG_TRUNC);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) {
                *trouble = "the daemon closed the connection";
                return Served::DaemonGone;
            }
            hops::Stamp(hops::kAgentReceived);
            if (!keys_.Apply(message, static_cast<std::size_t>(n))) {
                *trouble = "the daemon sent a message that is no key message";
                return Served::Invalid;
            }
        }
    }

    const DaemonOptions& options_;
    IAgentBackend& backend_;
    CAgentKeys keys_;
    int signals_;
    int& connection_;
    bool sessionGone_ = false;
};

}  // namespace

int RunSessionAgent(const DaemonOptions& options) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    UniqueFd signals(::signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK));

    if (options.autostart) std::this_thread::sleep_for(kAutostartDelay);
    std::string holder;
    UniqueFd lock = TakeSessionLock(&holder);
    if (lock.Get() == -2) {
        if (options.autostart) return 0;  // the user unit serves this session
        // The user unit and the autostart entry may both start one: one runs.
        Say("a session agent runs in this session already (pid " + std::string(holder.empty() ? "?" : holder) +
            "); this one ends");
        return 0;
    }

    int connection = -1;
    FixedUsKeyboard others;
    AgentBackendContext context{others, StderrDebugLine(),
                                [&connection] { return std::make_unique<AgentRelaySink>(&connection); }};
    AgentBackendKind only{};
    const bool chosen = !options.agentBackend.empty() && ParseAgentBackendName(options.agentBackend, &only);
    std::string why;
    std::unique_ptr<HeldKeysGuardian> guardian;  // outlives the backend, which writes its mirror to the end
    auto backend = OpenSessionBackend(context, chosen ? &only : nullptr, &why);
    if (!backend) {
        Say("nothing to type through in this session:");
        std::fputs(why.c_str(), stderr);
        return kExitNothingToTypeThrough;
    }
    // An X server keeps the keys of an XTest client that was killed down: a
    // guardian lets them go then. Made here, before any thread exists.
    if (backend->Kind() == AgentBackendKind::XTest) {
        std::string error;
        guardian = StartXTestGuardian(&error);
        auto* evdev = dynamic_cast<EvdevInput*>(&backend->Input());
        if (guardian && evdev != nullptr) {
            evdev->SetHeldMirror(guardian->Mirror());
        } else {
            Say("keys held when this agent is killed may stay down: " + error);
        }
    }
    // What the session lacks, when the first choice was not taken.
    for (std::size_t start = 0; start < why.size();) {
        const std::size_t end = why.find('\n', start);
        Say("not " + why.substr(start, end - start));
        start = end == std::string::npos ? why.size() : end + 1;
    }
    Say("session " + std::string(*Env("XDG_SESSION_ID") ? Env("XDG_SESSION_ID") : "(XDG_SESSION_ID not set)") +
        ", typing through " + backend->Describe());
    AgentPlatform platform(*backend, options.settingsPath);
    SessionAgent agent(options, *backend, platform, signals.Get(), &connection);
    return agent.Run();
}

}  // namespace zel::posix
