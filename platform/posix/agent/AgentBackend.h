// What a session agent types through, chosen by what its desktop session
// offers: a Wayland compositor's virtual keyboard and pointer, GNOME's
// remote-desktop interface, KWin's fake input, an X server's XTest, or, where
// none of them is offered, the daemon's uinput devices fed over the agent's
// connection with the session's own keymap.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/Input.h"
#include "platform/Keyboard.h"
#include "platform/posix/desktop/EvdevInput.h"

namespace zel::posix {

enum class AgentBackendKind : std::uint8_t {
    WaylandVirtual = 1,  // zwp_virtual_keyboard_v1 and zwlr_virtual_pointer_v1
    Gnome = 2,           // org.gnome.Mutter.RemoteDesktop
    Kde = 3,             // org_kde_kwin_fake_input
    XTest = 4,           // the X server of $DISPLAY
    UinputRelay = 5,     // the daemon's uinput, with the session's keymap
};
inline constexpr std::uint8_t kLastAgentBackendKind = 5;

// "wayland virtual keyboard", "gnome remote desktop", ...; null for a
// number that names none.
const char* AgentBackendName(AgentBackendKind kind);
// The kind by its short name ("wayland", "gnome", "kde", "xtest", "uinput").
bool ParseAgentBackendName(const std::string& name, AgentBackendKind* kind);

class IAgentBackend {
public:
    virtual ~IAgentBackend() = default;

    virtual AgentBackendKind Kind() const = 0;
    // For the agent's first line and the daemon's status: the backend and
    // the layout it types with, e.g. "wayland virtual keyboard, own keymap us".
    virtual std::string Describe() = 0;
    // The sink of the key table's records, and the layouts it asks.
    virtual IInput& Input() = 0;
    virtual IKeyboard& Keyboard() = 0;
    // Readable when the session has news for the backend (a keymap or layout
    // change, the compositor going away); -1 when there is nothing to watch.
    virtual int EventFd() = 0;
    // Takes what is pending, without blocking. False when the session is gone:
    // the agent then ends.
    virtual bool Dispatch() = 0;
};

struct AgentBackendContext {
    // Answers the keyboard calls no layout answers (foreground window, the
    // state of keys no backend follows).
    IKeyboard& others;
    DebugLine debug;
    // For the uinput fallback: a sink whose events go to the daemon.
    std::function<std::unique_ptr<IEvdevSink>()> relaySink;
};

// Each opens its backend for the session the agent runs in, or returns null
// with *why saying what the session lacks.
std::unique_ptr<IAgentBackend> OpenWaylandVirtualBackend(const AgentBackendContext& context, std::string* why);
std::unique_ptr<IAgentBackend> OpenMutterBackend(const AgentBackendContext& context, std::string* why);
std::unique_ptr<IAgentBackend> OpenKwinBackend(const AgentBackendContext& context, std::string* why);
std::unique_ptr<IAgentBackend> OpenXTestBackend(const AgentBackendContext& context, std::string* why);
std::unique_ptr<IAgentBackend> OpenRelayBackend(const AgentBackendContext& context, std::string* why);

// The first backend the session offers, in the order above (Wayland ones
// only with $WAYLAND_DISPLAY, XTest only without it and with $DISPLAY); or
// only the one named by `only` when it is set. *why holds one line per
// backend tried that the session does not offer (all of them when none opens).
std::unique_ptr<IAgentBackend> OpenSessionBackend(const AgentBackendContext& context, const AgentBackendKind* only,
                                                  std::string* why);

}  // namespace zel::posix
