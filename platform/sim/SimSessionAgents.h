// Sim session agents: the test connects and disconnects agents, names the
// active one, breaks connections, and reads what each agent was sent.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/MessageQueue.h"
#include "platform/SessionAgents.h"

namespace zel::sim {

class SimSessionAgents final : public ISessionAgentHost {
public:
    explicit SimSessionAgents(IMessageQueue& queue) : queue_(queue) {}

    bool Start(ThreadId notifyThread, MessageId message) override;
    SessionAgentId ActiveAgent() override;
    bool SendToAgent(SessionAgentId agent, const std::uint8_t* bytes, std::size_t size) override;
    std::string DescribeAgent(SessionAgentId agent) override;
    void Stop() override;

    // Test controls; each posts the notice the real host would.
    SessionAgentId Connect(const std::string& session);
    void Disconnect(SessionAgentId agent);
    void Activate(const std::string& session);  // "" for nobody
    void FailStart(bool fail) { failStart_ = fail; }
    void BreakSends(SessionAgentId agent) { broken_[agent] = true; }

    // Views: each message an agent was sent as "row:value" in hex.
    std::vector<std::string> SentTo(SessionAgentId agent) const;
    bool Started() const { return started_; }
    bool Stopped() const { return stopped_; }

private:
    void Post(SessionAgentNotice notice, SessionAgentId agent);

    IMessageQueue& queue_;
    mutable std::mutex mutex_;
    ThreadId thread_ = 0;
    MessageId message_ = 0;
    bool failStart_ = false;
    bool started_ = false;
    bool stopped_ = false;
    SessionAgentId nextId_ = 1;
    std::map<SessionAgentId, std::string> sessions_;
    std::map<SessionAgentId, bool> broken_;
    std::map<SessionAgentId, std::vector<std::string>> sent_;
    std::string active_;
};

}  // namespace zel::sim
