#include "platform/posix/agent/AgentBackend.h"

#include <cstdlib>

namespace zel::posix {
namespace {

struct BackendRow {
    AgentBackendKind kind;
    const char* shortName;
    const char* name;
    std::unique_ptr<IAgentBackend> (*open)(const AgentBackendContext&, std::string*);
    bool wayland;  // tried only in a Wayland session
};

// In the order they are tried.
const BackendRow kBackends[] = {
    {AgentBackendKind::WaylandVirtual, "wayland", "wayland virtual keyboard", &OpenWaylandVirtualBackend, true},
    {AgentBackendKind::Gnome, "gnome", "gnome remote desktop", &OpenMutterBackend, true},
    {AgentBackendKind::Kde, "kde", "kde fake input", &OpenKwinBackend, true},
    {AgentBackendKind::XTest, "xtest", "xtest", &OpenXTestBackend, false},
    {AgentBackendKind::UinputRelay, "uinput", "uinput through the daemon", &OpenRelayBackend, true},
};

const BackendRow* Row(AgentBackendKind kind) {
    for (const BackendRow& row : kBackends) {
        if (row.kind == kind) return &row;
    }
    return nullptr;
}

bool Set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

}  // namespace

const char* AgentBackendName(AgentBackendKind kind) {
    const BackendRow* row = Row(kind);
    return row != nullptr ? row->name : nullptr;
}

bool ParseAgentBackendName(const std::string& name, AgentBackendKind* kind) {
    for (const BackendRow& row : kBackends) {
        if (name == row.shortName) {
            *kind = row.kind;
            return true;
        }
    }
    return false;
}

std::unique_ptr<IAgentBackend> OpenSessionBackend(const AgentBackendContext& context, const AgentBackendKind* only,
                                                  std::string* why) {
    const bool wayland = Set("WAYLAND_DISPLAY");
    const bool x11 = Set("DISPLAY");
    std::string refusals;
    for (const BackendRow& row : kBackends) {
        if (only != nullptr && row.kind != *only) continue;
        std::string reason;
        if (only == nullptr && row.wayland && !wayland) continue;
        if (only == nullptr && !row.wayland && (wayland || !x11)) continue;
        if (auto backend = row.open(context, &reason)) {
            if (why != nullptr) *why = refusals;
            return backend;
        }
        refusals += std::string(row.name) + ": " + reason + "\n";
    }
    if (refusals.empty()) {
        refusals =
            "neither WAYLAND_DISPLAY nor DISPLAY is set: no desktop session to type in (run the agent "
            "inside the desktop session, as the user unit zelservice-agent does)\n";
    }
    if (why != nullptr) *why = refusals;
    return nullptr;
}

}  // namespace zel::posix
