// The input agent's side: a key table of its own fed by the pipe's messages,
// on the keyboard and input of the session the agent runs in.
#pragma once

#include <cstddef>
#include <cstdint>

#include "keys/KeyTable.h"
#include "keys/MouseSettings.h"
#include "platform/AgentHost.h"
#include "platform/Platform.h"

namespace zel {

class CAgentKeys {
public:
    explicit CAgentKeys(Platform& platform);

    // One pipe message through the key table; false, with nothing done, when
    // its length or row is not one of the protocol's.
    bool Apply(const std::uint8_t* bytes, std::size_t size);
    // Releases every code whose press has had no release yet, and the key
    // switch when it is on: the agent's last act, so nothing stays down.
    void ReleaseHeld();

    CKeyTable& Table() { return table; }

private:
    // The reload row: the mouse settings as the service's reload reads them.
    void ReloadMouseSettings();

    ISettings& settings;
    CMouseSettings mouseSettings;
    CKeyTable table;
};

// The agent's body: messages until the pipe closes (exit code 0) or one is
// invalid (13); held keys are released either way.
std::uint32_t RunInputAgent(Platform& platform, IAgentPipeClient& pipe);

}  // namespace zel
