// The messages on the input agent's pipe: one per key event, two bytes, the
// main-loop row it came from and its value; one when the settings were
// reloaded; and one when the keys go to another agent.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zel {

inline constexpr std::size_t kAgentMessageSize = 2;

enum class AgentRow : std::uint8_t {
    Key = 1,         // a key code byte (WM_ZelKey)
    Switch = 2,      // the peer's raw key-switch byte (WM_ZelSwitch)
    Safety = 3,      // the pendant's key-switch flag, 0 or 1 (WM_ZelSafety)
    Mouse = 4,       // WM_ZelMouse, which nothing acts on
    Reload = 5,      // the settings changed: the mouse settings are read anew (value 0)
    ReleaseAll = 6,  // keys go elsewhere from now on: let go of everything held (value 0)
};

// Exit codes of the agent: the pipe closed, or a message that is none of the
// above (ERROR_INVALID_DATA).
inline constexpr std::uint32_t kAgentExitPipeClosed = 0;
inline constexpr std::uint32_t kAgentExitInvalidMessage = 13;

}  // namespace zel
