// The session agent's side of typing through the daemon's uinput: the mapped
// key and pointer events, as agent-socket messages on the agent's current
// connection (none while it is not connected: the events are dropped).
#pragma once

#include "platform/posix/desktop/EvdevInput.h"

namespace zel::posix {

class AgentRelaySink final : public IEvdevSink {
public:
    // *connection: the connected socket, or -1; read at each event.
    explicit AgentRelaySink(const int* connection) : connection_(connection) {}

    void Key(std::uint16_t code, std::int32_t value) override;
    void Move(std::int32_t dx, std::int32_t dy) override;
    void Button(std::uint16_t code, bool pressed) override;
    // The daemon's devices have only the keys of the session's layout.
    bool Character(std::uint32_t, bool) override { return false; }
    void Sync() override;

private:
    void Send(const struct WireEvent& event);
    const int* connection_;
};

}  // namespace zel::posix
