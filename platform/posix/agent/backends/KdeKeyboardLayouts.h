// The active keyboard layout of a KDE Plasma session, as KWin tells it on the
// session bus (org.kde.keyboard /Layouts, org.kde.KeyboardLayouts): asked
// once at the start, then followed through its layoutChanged and
// layoutListChanged signals and the service coming and going. KWin offers the
// service only while the session has two layouts or more; without it the
// first layout is active.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zel::posix {

class KdeKeyboardLayouts {
public:
    // The session bus of $DBUS_SESSION_BUS_ADDRESS; null with *why set when
    // there is none (or the build has no sd-bus).
    static std::unique_ptr<KdeKeyboardLayouts> Open(std::string* why);
    ~KdeKeyboardLayouts();
    KdeKeyboardLayouts(const KdeKeyboardLayouts&) = delete;
    KdeKeyboardLayouts& operator=(const KdeKeyboardLayouts&) = delete;

    int Fd() const;
    // Takes what the bus has without blocking; false when the bus is gone.
    bool Dispatch();
    // Asks for the active layout again (without waiting for the answer), as
    // after the session's keymap changed.
    void Refresh();
    // The index of the active layout in the session's layout list: the
    // keymap's group. 0 while the service is absent.
    std::uint32_t Active() const;
    // Whether the service answered at all (the session has several layouts).
    bool Served() const;

    struct Impl;

private:
    explicit KdeKeyboardLayouts(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zel::posix
