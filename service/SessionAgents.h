// The daemon's side of the session agents: which of them, if any, types the
// next key, and that a key held when the keys move elsewhere is let up where
// it went down. Runs on the service main thread.
#pragma once

#include <array>
#include <cstdint>

#include "keys/KeyTable.h"
#include "platform/Platform.h"
#include "platform/SessionAgents.h"
#include "service/AgentProtocol.h"
#include "service/InputAgent.h"

namespace zel {

class CSessionAgents {
public:
    // host is null where the platform has no session agents; ownTable is the
    // service's own key table, which types when no agent does.
    CSessionAgents(Platform& platform, ISessionAgentHost* host, CKeyTable& ownTable);
    ~CSessionAgents();
    CSessionAgents(const CSessionAgents&) = delete;
    CSessionAgents& operator=(const CSessionAgents&) = delete;

    // On the main thread before its loop: reads "InputAgent" and, unless it
    // is 0, starts taking agents. True when agents may type.
    bool Begin(ThreadId mainThread);
    bool Active() const { return active_; }

    // One event of the main loop: true when it went to an agent or was
    // dropped for want of one; false when the service's own table types it.
    bool Route(AgentRow row, std::uint8_t value);
    // The reload row to every agent.
    void ForwardReload();

    bool IsNotice(const Message& msg) const { return msg.message != 0 && msg.message == noticeMessage_; }
    void OnNotice(const Message& msg);
    // After the loop: every agent lets go of its keys and is disconnected.
    void End();

    std::uint64_t DroppedKeys() const { return dropped_; }
    // The agent that took the last event; kNoSessionAgent for the service's own table.
    SessionAgentId CurrentTarget() const { return target_; }

private:
    // Where presses go now: an agent, the own table, or nowhere (dropped).
    static constexpr SessionAgentId kOwnTable = kEverySessionAgent;
    void Retarget();
    void LetGoOf(SessionAgentId holder);
    bool Deliver(SessionAgentId to, AgentRow row, std::uint8_t value);

    Platform& platform;
    ISessionAgentHost* host_;
    CKeyTable& ownTable_;
    AgentMode mode_ = AgentMode::Automatic;
    bool active_ = false;
    MessageId noticeMessage_ = 0;
    // Where the last event went: an agent id, kOwnTable, or kNoSessionAgent
    // when it was dropped.
    SessionAgentId target_ = kOwnTable;
    // Who got the press of each key code, and of the key switch (slot 0).
    std::array<SessionAgentId, CKeyTable::kSlotCount> holder_{};
    std::uint64_t dropped_ = 0;
    bool droppingSaid_ = false;
};

}  // namespace zel
