// A session agent's connection to its Wayland compositor: the globals it
// offers, the seat, and the keymap and active group that the seat's keyboard
// sends (to unfocused clients too), followed as they change.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct wl_display;
struct wl_interface;
struct wl_seat;

namespace zel::posix {

class WaylandSession {
public:
    // Connects to $WAYLAND_DISPLAY (in $XDG_RUNTIME_DIR), reads the globals
    // and waits (a few round trips) for the seat's keyboard keymap when the
    // seat has a keyboard. Null with *error set when no compositor answers.
    static std::unique_ptr<WaylandSession> Connect(std::string* error);
    ~WaylandSession();
    WaylandSession(const WaylandSession&) = delete;
    WaylandSession& operator=(const WaylandSession&) = delete;

    wl_display* Display() const;
    int Fd() const;
    // Whether the compositor offers a global of that interface name.
    bool Offers(const char* interfaceName) const;
    // Binds the global of that interface at min(offered, version); null when
    // it is not offered.
    void* Bind(const wl_interface* interface, std::uint32_t version);
    wl_seat* Seat() const;

    // The keymap (XKB text format) the seat's keyboard last sent; empty until
    // one came. KeymapGeneration rises with each new one.
    const std::string& KeymapText() const;
    std::uint32_t KeymapGeneration() const;
    // The group of the last modifiers event (0 before any).
    std::uint32_t Group() const;

    // Reads and dispatches what is pending without blocking; false when the
    // connection broke.
    bool Dispatch();
    bool Flush();
    bool Roundtrip();

    struct Impl;

private:
    explicit WaylandSession(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zel::posix
