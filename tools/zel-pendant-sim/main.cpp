// zel-pendant-sim: stands in for the pendant drivers of ZelService.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "Commands.h"
#include "common/Version.h"
#include "KeyMap.h"
#include "SimOptions.h"
#include "Simulator.h"

using namespace zel::pendantsim;

namespace {

// The terminal's focus reports (xterm's mode 1004): CSI I when the window
// gets the focus, CSI O when it loses it.
constexpr char kFocusReportsOn[] = "\x1b[?1004h";
constexpr char kFocusReportsOff[] = "\x1b[?1004l";
constexpr char kFocusIn[] = "\x1b[I";
constexpr char kFocusOut[] = "\x1b[O";
// After the focus comes back, what arrives this soon is a key the service
// was typing as the focus moved, not one typed here.
constexpr auto kFocusEchoWindow = std::chrono::milliseconds(300);

// Standard input: command lines, or keys when it is a terminal.
class Input {
public:
    Input(Simulator& sim, bool whileUnfocused) : sim_(sim), terminal_(::isatty(STDIN_FILENO)) {
        if (terminal_ && ::tcgetattr(STDIN_FILENO, &saved_) == 0) {
            termios raw = saved_;
            raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG));
            raw.c_cc[VMIN] = 1;
            raw.c_cc[VTIME] = 0;
            ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
            gated_ = whileUnfocused;
            if (gated_) {
                std::fputs(kFocusReportsOn, stdout);
                Simulator::Print(
                    "keys are pendant keys, sent when this window loses the focus: type them here, then "
                    "click the window that is to get them; ':' for a command, Ctrl-D to end");
            } else {
                Simulator::Print("keys are pendant keys; ':' for a command, Ctrl-D to end");
            }
        } else {
            terminal_ = false;
        }
    }
    ~Input() {
        if (terminal_) {
            if (gated_) {
                std::fputs(kFocusReportsOff, stdout);
                std::fflush(stdout);
            }
            ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
        }
    }

    bool Open() const { return open_; }

    // False when the simulator is to end.
    bool OnReady() {
        // One read for each wake-up: a second one could block and hold up the drivers'
        // descriptors.
        char buffer[1024];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            return true;
        }
        if (n <= 0) {
            open_ = false;  // no more input; go on serving until a signal ends us
            return !terminal_;
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
        return terminal_ ? Keys() : Lines();
    }

private:
    // Runs each complete line and keeps an unfinished tail for the next read. "key 5\r\nrel" runs
    // "key 5" and leaves "rel" in pending_.
    bool Lines() {
        std::size_t end;
        while ((end = pending_.find('\n')) != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (RunCommand(sim_, line) == CommandResult::Quit) {
                return false;
            }
        }
        return true;
    }

    bool Keys() {
        while (!pending_.empty()) {
            if (commandMode_) {
                const char c = pending_[0];
                pending_.erase(0, 1);
                if (c == '\r' || c == '\n') {
                    std::fputc('\n', stdout);
                    commandMode_ = false;
                    if (RunCommand(sim_, command_) == CommandResult::Quit) {
                        return false;
                    }
                    command_.clear();
                } else if (c == '\x7f' || c == '\b') {
                    if (!command_.empty()) {
                        command_.pop_back();
                        std::fputs("\b \b", stdout);
                    }
                } else {
                    command_ += c;
                    std::fputc(c, stdout);
                }
                std::fflush(stdout);
                continue;
            }
            const char c = pending_[0];
            if (c == '\x03' || c == '\x04') {
                return false;
            }
            if (c == ':') {
                pending_.erase(0, 1);
                commandMode_ = true;
                std::fputc(':', stdout);
                std::fflush(stdout);
                continue;
            }
            if (gated_ && Focus()) {
                continue;
            }
            std::size_t consumed = 0;
            const int code = MatchKey(pending_, false, consumed);
            pending_.erase(0, consumed);
            if (code > 0) {
                if (!gated_) {
                    Send(code);
                } else if (!focused_ || std::chrono::steady_clock::now() < echoUntil_) {
                    // Typed into this window while the keys go elsewhere: the
                    // service's own output, never sent back to it.
                    Simulator::Print("ignored a key typed into this window by the service");
                } else {
                    queued_.push_back(code);
                }
            }
        }
        return true;
    }

    // A focus report at the start of the input: taken, true.
    bool Focus() {
        if (pending_.compare(0, sizeof kFocusOut - 1, kFocusOut) == 0) {
            pending_.erase(0, sizeof kFocusOut - 1);
            focused_ = false;
            for (const int code : queued_) Send(code);
            queued_.clear();
            return true;
        }
        if (pending_.compare(0, sizeof kFocusIn - 1, kFocusIn) == 0) {
            pending_.erase(0, sizeof kFocusIn - 1);
            focused_ = true;
            echoUntil_ = std::chrono::steady_clock::now() + kFocusEchoWindow;
            return true;
        }
        return false;
    }

    void Send(int code) {
        RunCommand(sim_, "key " + std::to_string(code));
        RunCommand(sim_, "release " + std::to_string(code));
    }

    Simulator& sim_;
    bool terminal_;
    termios saved_{};
    bool open_ = true;
    bool commandMode_ = false;
    std::string command_;
    std::string pending_;
    // --while-unfocused: keys typed here wait for the focus to leave.
    bool gated_ = false;
    bool focused_ = true;
    std::chrono::steady_clock::time_point echoUntil_{};
    std::vector<int> queued_;
};

}  // namespace

int main(int argc, char** argv) {
    if (zel::AsksForVersion(argc, argv)) {
        std::printf("%s\n", zel::VersionLine("zel-pendant-sim").c_str());
        return 0;
    }
    SimOptions options;
    std::string error;
    if (!ParseOptions(argc, argv, options, error)) {
        std::fprintf(stderr, "zel-pendant-sim: %s\n%s", error.c_str(), UsageText().c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(UsageText().c_str(), stdout);
        return 0;
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    const int signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC);

    Simulator sim(options);
    if (!sim.Start(error)) {
        std::fprintf(stderr, "zel-pendant-sim: %s\n", error.c_str());
        return 1;
    }
    Input input(sim, options.whileUnfocused);

    for (;;) {
        std::vector<pollfd> fds;
        std::vector<Simulator::ReadyHandler> handlers;
        fds.push_back({signalFd, POLLIN, 0});
        handlers.push_back(nullptr);
        if (input.Open()) {
            fds.push_back({STDIN_FILENO, POLLIN, 0});
            handlers.push_back(nullptr);
        }
        sim.Collect(fds, handlers);
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[0].revents != 0) {
            break;  // a signal ends the simulator
        }
        // The drivers' descriptors come before the input: what the service
        // did before a key was typed, an open above all, is taken in before
        // the key is sent, so the key finds the device open.
        const bool inputReady = input.Open() && fds[1].revents != 0;
        // Handlers may close descriptors; each one looks at its own endpoint.
        for (std::size_t i = input.Open() ? 2 : 1; i < fds.size(); ++i) {
            if (fds[i].revents != 0 && handlers[i]) {
                handlers[i](fds[i].revents);
            }
        }
        if (inputReady && !input.OnReady()) {
            break;
        }
    }
    sim.Stop();
    return 0;
}
