/*
 * Simulates the host that links a service to the agents of user sessions, with a test playing the
 * agents. Start stores the thread and message id for notices. Connect, Disconnect and Activate
 * change the state under mutex_ and then post a notice to that thread, so Start has to come first.
 * The receiver can then ask for the active agent and send to it.
 */
#include "platform/sim/SimSessionAgents.h"

#include <cstdio>

namespace zel::sim {

bool SimSessionAgents::Start(ThreadId notifyThread, MessageId message) {
    std::lock_guard lock(mutex_);
    if (failStart_) return false;
    thread_ = notifyThread;
    message_ = message;
    started_ = true;
    return true;
}

SessionAgentId SimSessionAgents::ActiveAgent() {
    std::lock_guard lock(mutex_);
    // Ids are visited in rising order, so the oldest agent wins when several share the active
    // session.
    for (const auto& [id, session] : sessions_) {
        if (!active_.empty() && session == active_) return id;
    }
    return kNoSessionAgent;
}

bool SimSessionAgents::SendToAgent(SessionAgentId agent, const std::uint8_t* bytes, std::size_t size) {
    std::lock_guard lock(mutex_);
    bool sent = false;
    for (const auto& entry : sessions_) {
        const SessionAgentId id = entry.first;
        if (agent != kEverySessionAgent && id != agent) continue;
        if (broken_[id]) continue;
        std::string text;
        for (std::size_t i = 0; i < size; ++i) {
            char part[8];
            // The first byte is unpadded hex, the rest have two digits each: bytes 5 and 10 become
            // "5:0a".
            std::snprintf(part, sizeof part, i == 0 ? "%x" : ":%02x", bytes[i]);
            text += part;
        }
        sent_[id].push_back(text);
        sent = true;
    }
    return sent;
}

std::string SimSessionAgents::DescribeAgent(SessionAgentId agent) {
    std::lock_guard lock(mutex_);
    return "agent " + std::to_string(agent);
}

void SimSessionAgents::Stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    // sent_ is kept, so SentTo still answers after a stop.
    sessions_.clear();
}

void SimSessionAgents::Post(SessionAgentNotice notice, SessionAgentId agent) {
    queue_.PostThreadMessage(thread_, message_, static_cast<WParam>(notice), static_cast<LParam>(agent));
}

SessionAgentId SimSessionAgents::Connect(const std::string& session) {
    SessionAgentId id;
    {
        std::lock_guard lock(mutex_);
        id = nextId_++;
        sessions_[id] = session;
    }
    // Posted once the lock is released, so a receiver that reacts at once finds the session stored
    // and mutex_ free.
    Post(SessionAgentNotice::Joined, id);
    return id;
}

void SimSessionAgents::Disconnect(SessionAgentId agent) {
    {
        std::lock_guard lock(mutex_);
        sessions_.erase(agent);
    }
    Post(SessionAgentNotice::Left, agent);
}

void SimSessionAgents::Activate(const std::string& session) {
    {
        std::lock_guard lock(mutex_);
        active_ = session;
    }
    Post(SessionAgentNotice::ActiveChanged, 0);
}

std::vector<std::string> SimSessionAgents::SentTo(SessionAgentId agent) const {
    std::lock_guard lock(mutex_);
    const auto found = sent_.find(agent);
    return found != sent_.end() ? found->second : std::vector<std::string>{};
}

}  // namespace zel::sim
