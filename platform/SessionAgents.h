// Session agents: processes of the daemon's own binary that the desktop
// sessions start and that connect to the daemon, each typing in its own
// session. The host is the daemon's side: it takes the connections, checks who
// they come from, knows which session is active on the seat, and writes the
// key messages. Its notices arrive as thread messages in the queue of the
// thread named at Start, so the main thread handles them between its keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/Types.h"

namespace zel {

// One connected agent; 0 is none. Ids are not reused while the host lives.
using SessionAgentId = std::uint32_t;
inline constexpr SessionAgentId kNoSessionAgent = 0;
// Every connected agent, for SendToAgent.
inline constexpr SessionAgentId kEverySessionAgent = 0xFFFFFFFFu;

// The wParam of a notice; lParam is the agent's id (0 for ActiveChanged).
enum class SessionAgentNotice : WParam {
    Joined = 1,         // an agent passed the checks and is connected
    Left = 2,           // an agent's connection ended
    ActiveChanged = 3,  // the seat's active session changed
};

class ISessionAgentHost {
public:
    virtual ~ISessionAgentHost() = default;

    // Starts taking agents; notices go to notifyThread as (message, notice,
    // agent). False, with the reason said by the host, when it cannot listen.
    virtual bool Start(ThreadId notifyThread, MessageId message) = 0;
    // The connected agent of the session that is active on the seat now;
    // kNoSessionAgent when nobody is active or that session has no agent.
    virtual SessionAgentId ActiveAgent() = 0;
    // One message to an agent (or to every one); false when it is gone or
    // its connection broke.
    virtual bool SendToAgent(SessionAgentId agent, const std::uint8_t* bytes, std::size_t size) = 0;
    // "user alice (1001), session c7, wayland virtual keyboard": who an
    // agent types for and through what; empty for an unknown id.
    virtual std::string DescribeAgent(SessionAgentId agent) = 0;
    // Ends every agent's connection (each lets go of its keys) and stops
    // taking new ones.
    virtual void Stop() = 0;
};

}  // namespace zel
