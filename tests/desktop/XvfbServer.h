// A private Xvfb server for a test, and a small X client that reads back the
// key events and the pointer position the server sees on its root window.
// Header-only, so the integration tests can use it too; the server runs as a
// tests/support Process.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/Process.h"
#include "tests/support/Programs.h"
#include "tests/support/Wait.h"

namespace zel::test {

// Runs a program to its end; its exit status, or -1.
inline int RunProgram(std::vector<std::string> args) { return RunToEnd({.args = std::move(args)}).status; }

class XvfbServer {
public:
    XvfbServer() = default;
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;
    ~XvfbServer() { Stop(); }

    // Starts Xvfb on a free display, or on display number `display` when it
    // is not negative; false with *error set when it cannot.
    bool Start(std::string* error, int display = -1) {
        // Xvfb writes its display number on its standard output once it
        // accepts clients.
        std::vector<std::string> args = {"Xvfb",       "-displayfd", "1",   "-screen", "0",
                                         "800x600x24", "-nolisten",  "tcp", "-noreset"};
        if (display >= 0) args.insert(args.begin() + 1, ":" + std::to_string(display));
        if (!server_.Start({.args = args, .output = Stream::Pipe(), .error = Stream::Null()})) {
            *error = "cannot start Xvfb";
            return false;
        }
        Eventually([&] { return server_.Out().find('\n') != std::string::npos || !server_.Running(); });
        const std::string out = server_.Out();
        const std::string number = out.substr(0, out.find('\n'));
        if (out.find('\n') == std::string::npos || number.empty()) {
            *error = "Xvfb did not say its display";
            Stop();
            return false;
        }
        display_ = ":" + number;
        return true;
    }

    void Stop() { server_.Stop(); }

    const std::string& Display() const { return display_; }

    // setxkbmap on this server.
    bool SetLayout(const std::string& layout) { return RunProgram({"setxkbmap", "-display", display_, layout}) == 0; }

private:
    Process server_;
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
