#include "service/AgentKeys.h"

#include "service/AgentProtocol.h"

namespace zel {
namespace {

constexpr std::uint8_t kReleaseBit = 0x80;
constexpr std::uint8_t kCodeMask = 0x7F;
constexpr std::uint8_t kKeySwitchMask = 0x70;
constexpr std::uint8_t kSymbolKeyCode = 57;
constexpr std::uint8_t kShiftKeyCode = 78;

}  // namespace

CAgentKeys::CAgentKeys(Platform& platform) : mouseSettings(platform.settings), table(platform, mouseSettings) {}

bool CAgentKeys::Apply(const std::uint8_t* bytes, std::size_t size) {
    if (size != kAgentMessageSize) return false;
    const std::uint8_t value = bytes[1];
    switch (static_cast<AgentRow>(bytes[0])) {
        case AgentRow::Key:
            pressed[value & kCodeMask] = (value & kReleaseBit) == 0;
            table.Dispatch(value);
            return true;
        case AgentRow::Switch:
            switchOn = (value & kKeySwitchMask) != 0;
            table.SetKeySwitch(switchOn);
            return true;
        case AgentRow::Safety:
            switchOn = value != 0;
            table.SetKeySwitch(switchOn);
            return true;
        case AgentRow::Mouse:
            return true;
    }
    return false;
}

void CAgentKeys::ReleaseHeld() {
    for (std::size_t code = 0; code < pressed.size(); ++code) {
        if (!pressed[code]) continue;
        pressed[code] = false;
        table.Dispatch(static_cast<std::uint8_t>(code | kReleaseBit));
    }
    // A latch tapped and not used yet holds Shift (or Alt) down: a second tap
    // ends it. The symbol latch first, whose tap also ends a tapped shift
    // latch; then the shift latch, as the shift key outside symbol mode.
    const std::uint8_t latchKeys[] = {kSymbolKeyCode, kShiftKeyCode};
    for (const std::uint8_t code : latchKeys) {
        const CToggleKey& latch = code == kSymbolKeyCode ? static_cast<const CToggleKey&>(table.Latches().symbolKey)
                                                         : table.Latches().shiftKey;
        if (!latch.IsEngaged()) continue;
        table.Dispatch(code);
        table.Dispatch(static_cast<std::uint8_t>(code | kReleaseBit));
    }
    if (switchOn) {
        switchOn = false;
        table.SetKeySwitch(false);
    }
}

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
