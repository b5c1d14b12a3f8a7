#include "service/AgentKeys.h"

#include "service/AgentProtocol.h"

namespace zel {

CAgentKeys::CAgentKeys(Platform& platform)
    : settings(platform.settings), mouseSettings(platform.settings), table(platform, mouseSettings) {}

// Whether mouse mode is switched on stays, as in the service.
void CAgentKeys::ReloadMouseSettings() {
    // The assignment below replaces the whole object, this flag included, so it has to be copied
    // first.
    const bool modeOn = mouseSettings.mouseModeOn;
    mouseSettings = CMouseSettings(settings);
    mouseSettings.mouseModeOn = modeOn;
}

bool CAgentKeys::Apply(const std::uint8_t* bytes, std::size_t size) {
    if (size != kAgentMessageSize) return false;
    const std::uint8_t value = bytes[1];
    switch (static_cast<AgentRow>(bytes[0])) {
        case AgentRow::Key:
            table.Dispatch(value);
            return true;
        case AgentRow::Switch:
            table.SetKeySwitch((value & 0x70) != 0);
            return true;
        case AgentRow::Safety:
            table.SetKeySwitch(value != 0);
            return true;
        case AgentRow::Mouse:
            return true;
        case AgentRow::Reload:
            ReloadMouseSettings();
            return true;
        case AgentRow::ReleaseAll:
            ReleaseHeld();
            return true;
    }
    return false;
}

void CAgentKeys::ReleaseHeld() { table.ReleaseAllHeld(); }

std::uint32_t RunInputAgent(Platform& platform, IAgentPipeClient& pipe) {
    CAgentKeys keys(platform);
    std::uint8_t buffer[kAgentMessageSize];
    std::uint32_t exitCode = kAgentExitPipeClosed;
    for (;;) {
        const std::size_t size = pipe.ReadAgentMessage(buffer, sizeof buffer);
        if (size == 0) break;
        if (!keys.Apply(buffer, size)) {
            exitCode = kAgentExitInvalidMessage;
            break;
        }
    }
    keys.ReleaseHeld();
    return exitCode;
}

}  // namespace zel
