// GNOME's remote-desktop input (org.gnome.Mutter.RemoteDesktop on the session
// bus), and the sink that turns the key table's evdev events into what it
// takes: keysyms that the compositor maps to keys of the session's layout.
#pragma once

#include <bitset>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/posix/desktop/EvdevInput.h"

struct xkb_context;
struct xkb_keymap;
struct xkb_state;
struct sd_bus;
struct sd_bus_slot;

namespace zel::posix {

// The calls of a started remote-desktop session. Notifications are queued
// without waiting for an answer; Flush writes them out.
class IRemoteDesktopInput {
public:
    virtual ~IRemoteDesktopInput() = default;
    virtual void Keysym(std::uint32_t keysym, bool pressed) = 0;
    virtual void Keycode(std::uint16_t evdevCode, bool pressed) = 0;
    virtual void PointerMotion(double dx, double dy) = 0;
    // evdev button codes (BTN_LEFT = 272, ...).
    virtual void PointerButton(std::uint16_t button, bool pressed) = 0;
    virtual void Flush() = 0;
};

// What the sink asks about the session's layout: whether the compositor can
// type a keysym, on which key, and for one it cannot, a key that types it.
class ISessionKeysyms {
public:
    virtual ~ISessionKeysyms() = default;
    // True when the session's current layout has a key for the keysym.
    virtual bool Has(std::uint32_t keysym) = 0;
    // The session's key for it (evdev code): the one the compositor picks;
    // 0 when none is known.
    virtual std::uint16_t KeyOf(std::uint32_t keysym) = 0;
    // Rises with each keymap the session sends; takes what arrived first.
    virtual std::uint32_t Generation() = 0;
    // For a keysym the layout lacks: an evdev code that types it on the
    // session's keymap, made so for the moment; 0 when there is none.
    virtual std::uint16_t KeyFor(std::uint32_t keysym) = 0;
};

// A session of org.gnome.Mutter.RemoteDesktop on the user's session bus.
class MutterRemoteDesktop final : public IRemoteDesktopInput {
public:
    // Connects to the session bus ($DBUS_SESSION_BUS_ADDRESS, else
    // $XDG_RUNTIME_DIR/bus), creates a session and starts it. Null with *why
    // when there is no bus or no remote-desktop service on it.
    static std::unique_ptr<MutterRemoteDesktop> Open(std::string* why);
    ~MutterRemoteDesktop() override;
    MutterRemoteDesktop(const MutterRemoteDesktop&) = delete;
    MutterRemoteDesktop& operator=(const MutterRemoteDesktop&) = delete;

    void Keysym(std::uint32_t keysym, bool pressed) override;
    void Keycode(std::uint16_t evdevCode, bool pressed) override;
    void PointerMotion(double dx, double dy) override;
    void PointerButton(std::uint16_t button, bool pressed) override;
    void Flush() override;

    // The first key after Start would be lost while the seat gains its
    // keyboard: a harmless Shift and a zero motion, then a pause.
    void WarmUp();
    // Waits until the compositor has handled everything sent so far.
    bool Roundtrip();

    // Whether a name (e.g. org.gnome.Shell) has an owner on the session bus.
    bool NameHasOwner(const char* name);

    int Fd();
    // Takes the bus's news without blocking; false once the session closed
    // or the bus went away.
    bool Process();
    const std::string& SessionPath() const { return sessionPath_; }
    // Called back by the bus: the compositor closed the session, or left.
    void MarkClosed() { closed_ = true; }

private:
    MutterRemoteDesktop() = default;
    template <typename... Args>
    void Notify(const char* member, const char* signature, Args... args);

    std::mutex mutex_;
    sd_bus* bus_ = nullptr;
    sd_bus_slot* closedSlot_ = nullptr;
    sd_bus_slot* ownerSlot_ = nullptr;
    std::string sessionPath_;
    bool closed_ = false;
    bool failed_ = false;
};

// The key table's evdev events as remote-desktop calls. Keys are mapped to
// keysyms by the agent's own keymap and the modifier state the events built
// on it, so the compositor picks the key and the Shift or AltGr of the
// session's layout:
//   - for a key giving a printable keysym, Shift and the level-3 shift are
//     not forwarded (the compositor adds what the session's layout needs);
//   - for other keys (arrows, F-keys, Enter, ...) they are, so that
//     Shift+arrow selects; Ctrl, Alt and Super are forwarded as they come;
//   - a release repeats the keysym of its press, whatever changed between;
//     when the session's keymap changed meanwhile, the compositor looks the
//     keysym up in the new one, so the key of the press is let up as well;
//   - a keysym the session's layout lacks goes to the key that `session`
//     gives for it; without one it is dropped with a debug line.
class RemoteDesktopSink final : public IEvdevSink {
public:
    // keymapText: the agent's own keymap (XKB text), the one the key table's
    // layout answers come from. session may be null: every keysym is then
    // taken as one the session has.
    static std::unique_ptr<RemoteDesktopSink> Create(IRemoteDesktopInput& output, ISessionKeysyms* session,
                                                     const std::string& keymapText, DebugLine debug,
                                                     std::string* error);
    ~RemoteDesktopSink() override;

    void Key(std::uint16_t code, std::int32_t value) override;
    void Move(std::int32_t dx, std::int32_t dy) override;
    void Button(std::uint16_t code, bool pressed) override;
    bool Character(std::uint32_t codePoint, bool pressed) override;
    void Sync() override;

private:
    static constexpr std::size_t kCodes = 0x300;
    enum class Role : std::uint8_t { kKey, kLatent, kLock, kDirect };

    // How a keysym's press went out, for its release.
    struct KeysymPress {
        std::uint32_t keysym = 0;      // 0: not pressed as a keysym
        std::uint16_t standIn = 0;     // the stand-in key it pressed instead
        bool sent = false;             // it went out (as keysym or stand-in)
        std::uint16_t sessionKey = 0;  // the session's key for it then
        std::uint32_t generation = 0;  // and the session keymap's generation
    };

    RemoteDesktopSink(IRemoteDesktopInput& output, ISessionKeysyms* session, DebugLine debug);
    Role RoleOf(std::uint16_t code) const;
    void PressKeysym(std::uint32_t keysym, KeysymPress* press);
    void ReleaseKeysym(KeysymPress* press);
    void ForwardLatent(bool down);

    IRemoteDesktopInput& output_;
    ISessionKeysyms* session_;
    DebugLine debug_;
    xkb_context* context_ = nullptr;
    xkb_keymap* keymap_ = nullptr;
    xkb_state* state_ = nullptr;
    Role roles_[kCodes] = {};
    KeysymPress pressed_[kCodes];      // a key's press as a keysym
    std::bitset<kCodes> pressedCode_;  // or that it went as its code
    std::bitset<kCodes> latentDown_;   // Shift, level-3 shift: down by the events
    std::bitset<kCodes> latentSent_;   // and down at the compositor
    KeysymPress character_;            // a character record's press
};

}  // namespace zel::posix
