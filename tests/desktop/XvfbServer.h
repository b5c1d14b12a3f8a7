// A private Xvfb server for a test, and a small X client that reads back the
// key events and the pointer position the server sees on its root window.
// Header-only, so the integration tests can use it too.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace zel::test {

inline bool ProgramOnPath(const char* name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t end = dirs.find(':', start);
        const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

// Runs a program to its end; its exit status, or -1.
inline int RunProgram(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class XvfbServer {
public:
    XvfbServer() = default;
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;
    ~XvfbServer() { Stop(); }

    // Starts Xvfb on a free display, or on display number `display` when it
    // is not negative; false with *error set when it cannot.
    bool Start(std::string* error, int display = -1) {
        int fds[2];
        if (::pipe(fds) != 0) {
            *error = "pipe failed";
            return false;
        }
        std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                         "800x600x24", "-nolisten", "tcp", "-noreset"};
        if (display >= 0) args.insert(args.begin() + 1, ":" + std::to_string(display));
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int spawned = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (spawned != 0) {
            ::close(fds[0]);
            pid_ = -1;
            *error = "cannot start Xvfb";
            return false;
        }
        // Xvfb writes its display number once it accepts clients.
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        while (::poll(&p, 1, 20000) > 0) {
            char c;
            if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        ::close(fds[0]);
        if (number.empty()) {
            *error = "Xvfb did not say its display";
            Stop();
            return false;
        }
        display_ = ":" + number;
        return true;
    }

    void Stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    const std::string& Display() const { return display_; }

    // setxkbmap on this server.
    bool SetLayout(const std::string& layout) {
        return RunProgram({"setxkbmap", "-display", display_, layout}) == 0;
    }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// One key event as the X client saw it.
struct SeenKey {
    bool press;
    std::string keysym;  // its name after the state's modifiers, e.g. "at"
    unsigned int state;  // the modifier state at the event
    unsigned int keycode;
};

class RootWatcher {
public:
    explicit RootWatcher(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
        if (!display_) return;
        XSelectInput(display_, DefaultRootWindow(display_), KeyPressMask | KeyReleaseMask);
        XSync(display_, False);
    }
    ~RootWatcher() {
        if (display_) XCloseDisplay(display_);
    }
    RootWatcher(const RootWatcher&) = delete;
    RootWatcher& operator=(const RootWatcher&) = delete;

    bool Ok() const { return display_ != nullptr; }

    // Key events until `count` have come, or none came for a while.
    std::vector<SeenKey> Keys(std::size_t count) {
        std::vector<SeenKey> keys;
        while (keys.size() < count) {
            if (XPending(display_) == 0) {
                pollfd p{ConnectionNumber(display_), POLLIN, 0};
                if (::poll(&p, 1, 5000) <= 0) break;
                if (XPending(display_) == 0) continue;
            }
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type != KeyPress && event.type != KeyRelease) continue;
            KeySym sym = NoSymbol;
            char text[16];
            XLookupString(&event.xkey, text, sizeof text, &sym, nullptr);
            const char* name = sym != NoSymbol ? XKeysymToString(sym) : nullptr;
            keys.push_back({event.type == KeyPress, name ? name : "NoSymbol", event.xkey.state, event.xkey.keycode});
        }
        return keys;
    }

    std::optional<std::pair<int, int>> Pointer() {
        Window root = 0, child = 0;
        int x = 0, y = 0, wx = 0, wy = 0;
        unsigned int mask = 0;
        if (!XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &x, &y, &wx, &wy, &mask)) {
            return std::nullopt;
        }
        return std::make_pair(x, y);
    }

    void WarpPointer(int x, int y) {
        XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, x, y);
        XSync(display_, False);
    }

    ::Display* Get() { return display_; }

private:
    ::Display* display_;
};

inline std::vector<std::string> Describe(const std::vector<SeenKey>& keys) {
    std::vector<std::string> out;
    for (const SeenKey& k : keys) out.push_back((k.press ? "+" : "-") + k.keysym);
    return out;
}

}  // namespace zel::test
