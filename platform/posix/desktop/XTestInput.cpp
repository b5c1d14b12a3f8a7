#include "platform/posix/desktop/XTestInput.h"

#if ZEL_HAVE_XTEST
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <linux/input-event-codes.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/posix/HopStamps.h"
#include "platform/posix/desktop/ScanCodeTables.h"
#endif

namespace zel::posix {

#if ZEL_HAVE_XTEST

namespace {

// Xlib's default handlers end the process on a protocol error or a lost
// connection; the daemon outlives its X session, so both only get noted. A
// server that went away is noticed before Xlib is called (ServerGone), so
// Xlib's own lost-connection path is left for the rare case of a server
// ending in the middle of a record.
std::atomic<Display*> g_lostDisplay{nullptr};

int NoteProtocolError(Display*, XErrorEvent* error) {
    std::fprintf(stderr, "debug input: X protocol error %d (request %d.%d)\n", int{error->error_code},
                 int{error->request_code}, int{error->minor_code});
    return 0;
}

int NoteLostConnection(Display* display) {
    g_lostDisplay.store(display);
    return 0;
}

void KeepRunning(Display* display, void*) { g_lostDisplay.store(display); }

// What the server has sent that nobody has read: nothing, something (an
// error, a mapping notification every client gets), or the end (the server
// closed the connection).
enum class Incoming { kNothing, kPending, kEnded };

Incoming LookAtConnection(Display* display) {
    char byte;
    const ssize_t n = ::recv(ConnectionNumber(display), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return Incoming::kPending;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ? Incoming::kEnded
                                                                                 : Incoming::kNothing;
}

bool ServerGone(Display* display) { return LookAtConnection(display) == Incoming::kEnded; }

void InstallHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        XSetErrorHandler(NoteProtocolError);
        XSetIOErrorHandler(NoteLostConnection);
    });
}

struct ButtonNumber {
    std::uint16_t code;
    unsigned int button;
};
constexpr ButtonNumber kButtons[] = {{BTN_LEFT, 1}, {BTN_MIDDLE, 2}, {BTN_RIGHT, 3}};

Display* Connect(const char* display, std::string* error) {
    InstallHandlers();
    Display* dpy = XOpenDisplay(display);
    if (!dpy) {
        if (error) *error = std::string("cannot open the X display ") + (display ? display : "$DISPLAY");
        return nullptr;
    }
    XSetIOErrorExitHandler(dpy, KeepRunning, nullptr);
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(dpy, &eventBase, &errorBase, &major, &minor)) {
        if (error) *error = "the X server offers no XTest extension";
        XCloseDisplay(dpy);
        return nullptr;
    }
    return dpy;
}

class XTestSink final : public IEvdevSink {
public:
    XTestSink(Display* display, std::string name, IServerStateFollower* follower, DebugLine debug)
        : display_(display), name_(std::move(name)), follower_(follower), debug_(std::move(debug)) {
        ReadKeycodeRange();
    }
    ~XTestSink() override {
        if (display_ && !Lost()) {
            for (Binding& binding : bindings_) {
                if (binding.sym == NoSymbol) continue;
                if (binding.down) XTestFakeKeyEvent(display_, binding.keycode, False, CurrentTime);
                Bind(binding, NoSymbol);
            }
            XSync(display_, False);
        }
        Disconnect(true);
    }

    // Binds a keycode the server leaves empty to the character's keysym for
    // the press. The binding stays after the release, so that a client still
    // reading its events looks the key up right, until the keycode is needed
    // for another character (the least recently used of a few goes) or the
    // backend ends; then the keycode is emptied again.
    bool Character(std::uint32_t codePoint, bool pressed) override {
        if (!Usable()) return false;
        const KeySym sym = codePoint < 0x100 ? codePoint : 0x01000000 + codePoint;
        if (pressed) {
            Binding* binding = BindingFor(sym);
            if (!binding) binding = FreeBinding();
            if (!binding) {
                Debug("input: the X server has no spare keycode for the character U+" + Hex(codePoint));
                return false;
            }
            if (binding->sym != sym) Bind(*binding, sym);
            XTestFakeKeyEvent(display_, binding->keycode, True, CurrentTime);
            binding->down = true;
            binding->used = ++uses_;
            return true;
        }
        Binding* binding = BindingFor(sym);
        if (!binding || !binding->down) return true;  // its press went nowhere: nothing is down
        XTestFakeKeyEvent(display_, binding->keycode, False, CurrentTime);
        binding->down = false;
        return true;
    }

    void Key(std::uint16_t code, std::int32_t value) override {
        if (!Usable()) return;
        const int keycode = code + kXKeycodeOffset;
        if (keycode < minKeycode_ || keycode > maxKeycode_) {
            Debug("input: the X server has no keycode " + std::to_string(keycode) + " for evdev key " +
                  std::to_string(code));
            return;
        }
        XTestFakeKeyEvent(display_, static_cast<unsigned>(keycode), value != kKeyReleased ? True : False, CurrentTime);
        if (follower_ && follower_->ChangesKeyboardState(code)) changed_ = true;
    }

    void Move(std::int32_t dx, std::int32_t dy) override {
        if (Usable()) XTestFakeRelativeMotionEvent(display_, dx, dy, CurrentTime);
    }

    void Button(std::uint16_t code, bool pressed) override {
        if (!Usable()) return;
        for (const ButtonNumber& b : kButtons) {
            if (b.code == code) XTestFakeButtonEvent(display_, b.button, pressed ? True : False, CurrentTime);
        }
    }

    // The record's events go to the server. A record that changed the
    // server's keyboard state or keymap is waited for (a round trip), so that
    // the keyboard facility's next look sees the change; the others are not,
    // since a round trip costs a wake-up of the server and, in Xlib, a reply
    // allocated on the heap. Xlib keeps no events of its own here: the sync
    // discards what it read (mapping notifications every client gets).
    void Sync() override {
        const bool wait = changed_ || !follower_;
        changed_ = false;
        if (display_ && !Lost()) {
            if (wait) {
                XSync(display_, True);
            } else {
                XFlush(display_);
            }
            hops::Stamp(hops::kInputWritten);  // the record is with the server
        }
        if (wait && follower_ && display_ && !Lost()) follower_->OwnChangeTaken();
        if (display_ && Lost()) {
            Debug("input: the connection to the X display was lost");
            Disconnect(false);
        }
    }

private:
    bool Lost() const { return g_lostDisplay.load() == display_; }

    // Connected, or connected again after the server went away. What the
    // server sent is read here when there is any (records are only flushed,
    // so nothing else would read it): errors reach the handler, the rest is
    // discarded.
    bool Usable() {
        if (display_ && !Lost()) {
            const Incoming incoming = LookAtConnection(display_);
            if (incoming == Incoming::kEnded) {
                Debug("input: the connection to the X display was lost");
                Disconnect(false);
            } else if (incoming == Incoming::kPending) {
                XSync(display_, True);
            }
        }
        if (display_ && !Lost()) return true;
        if (display_) Disconnect(false);
        std::string error;
        display_ = Connect(name_.empty() ? nullptr : name_.c_str(), &error);
        if (!display_) {
            Debug("input: record dropped: " + error);
            return false;
        }
        ReadKeycodeRange();
        return true;
    }

    void ReadKeycodeRange() {
        if (display_) XDisplayKeycodes(display_, &minKeycode_, &maxKeycode_);
        bindings_.clear();
    }

    struct Binding {
        KeyCode keycode;
        KeySym sym = NoSymbol;  // NoSymbol: the keycode is empty, as found
        bool down = false;
        std::uint64_t used = 0;
    };

    static std::string Hex(std::uint32_t value) {
        char text[16];
        std::snprintf(text, sizeof text, "%04X", value);
        return text;
    }

    Binding* BindingFor(KeySym sym) {
        for (Binding& binding : bindings_) {
            if (binding.sym == sym) return &binding;
        }
        return nullptr;
    }

    // An empty keycode not bound now; the first use looks for a few of them,
    // from the top of the range down, where servers leave keycodes empty.
    Binding* FreeBinding() {
        if (bindings_.empty()) FindSpareKeycodes();
        Binding* oldest = nullptr;
        for (Binding& binding : bindings_) {
            if (!binding.down && (!oldest || binding.used < oldest->used)) oldest = &binding;
        }
        return oldest;
    }

    void FindSpareKeycodes() {
        constexpr std::size_t kSpares = 4;
        int perKeycode = 0;
        const int count = maxKeycode_ - minKeycode_ + 1;
        KeySym* syms = XGetKeyboardMapping(display_, static_cast<KeyCode>(minKeycode_), count, &perKeycode);
        if (!syms) return;
        for (int keycode = maxKeycode_; keycode >= minKeycode_ && bindings_.size() < kSpares; --keycode) {
            bool empty = true;
            for (int i = 0; i < perKeycode; ++i) {
                if (syms[(keycode - minKeycode_) * perKeycode + i] != NoSymbol) empty = false;
            }
            if (empty) bindings_.push_back(Binding{static_cast<KeyCode>(keycode)});
        }
        XFree(syms);
    }

    // The same keysym on both levels, so that neither Shift nor Caps Lock
    // changes it.
    void Bind(Binding& binding, KeySym sym) {
        KeySym both[2] = {sym, sym};
        XChangeKeyboardMapping(display_, binding.keycode, 2, both, 1);
        binding.sym = sym;
        changed_ = true;
    }

    void Disconnect(bool orderly) {
        if (!display_) return;
        if (orderly && !Lost() && !ServerGone(display_)) {
            XCloseDisplay(display_);
        }
        // A display whose connection broke is left alone (and its memory with
        // it): Xlib may not be called on it again.
        Display* lost = display_;
        g_lostDisplay.compare_exchange_strong(lost, nullptr);
        display_ = nullptr;
    }

    void Debug(const std::string& line) {
        if (debug_) debug_(line);
    }

    Display* display_;
    std::string name_;
    IServerStateFollower* follower_;
    bool changed_ = false;  // since the last Sync: a key that changes the state, or a keymap change
    DebugLine debug_;
    int minKeycode_ = 8;
    int maxKeycode_ = 255;
    std::vector<Binding> bindings_;
    std::uint64_t uses_ = 0;
};

}  // namespace

bool XTestAvailable() { return true; }

std::unique_ptr<IInput> OpenXTestInput(const char* display, ILevel3Source* level3, IServerStateFollower* follower,
                                       DebugLine debug, std::string* error) {
    Display* dpy = Connect(display, error);
    if (!dpy) return nullptr;
    auto sink = std::make_unique<XTestSink>(dpy, display ? display : "", follower, debug);
    return std::make_unique<EvdevInput>(std::move(sink), level3, std::move(debug));
}

#else  // no X11/XTest

bool XTestAvailable() { return false; }

std::unique_ptr<IInput> OpenXTestInput(const char*, ILevel3Source*, IServerStateFollower*, DebugLine,
                                       std::string* error) {
    if (error) *error = "built without X11 and XTest: no xtest input";
    return nullptr;
}

#endif

}  // namespace zel::posix
