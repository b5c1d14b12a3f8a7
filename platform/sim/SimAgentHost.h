// Sim input agent: sessions set by the test, pipes and agent processes in
// memory. Started agents connect at once unless held; a test plays a foreign
// client, ends an agent, and reads what was written to it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/AgentHost.h"
#include "platform/sim/SimKernel.h"

namespace zel::sim {

class SimAgentHost final : public IAgentHost {
public:
    explicit SimAgentHost(SimKernel& kernel) : kernel_(kernel) {}

    std::uint32_t CurrentSessionId() override;
    std::uint32_t ActiveConsoleSessionId() override;
    AgentPipe CreateAgentPipe(ThreadId notifyThread, MessageId message) override;
    bool StartAgentProcess(AgentPipe pipe, std::uint32_t sessionId, AgentProcess* started,
                           std::uint32_t* error) override;
    bool GetNamedPipeClientProcessId(AgentPipe pipe, std::uint32_t* processId) override;
    bool RefuseClient(AgentPipe pipe) override;
    bool WriteAgentMessage(AgentPipe pipe, const std::uint8_t* bytes, std::size_t size) override;
    void CloseAgentPipe(AgentPipe pipe) override;
    std::uint32_t EndAgentProcess(const AgentProcess& agent, std::uint32_t timeoutMs) override;

    // Test controls.
    void SetSessions(std::uint32_t current, std::uint32_t console);
    void SetConsoleSession(std::uint32_t console);
    void FailStarts(std::uint32_t error);  // 0: starts succeed again
    void HoldConnect(bool hold);           // started agents do not connect by themselves
    // A client of process processId connects to the open pipe (the agent, or
    // a foreign program); the notice goes to the pipe's thread.
    void ConnectClient(std::uint32_t processId);
    // The running agent ends by itself with the exit code.
    void EndAgent(std::uint32_t exitCode);

    // Views.
    struct Started {
        std::uint32_t processId;
        std::uint32_t sessionId;  // the session its token was moved to
    };
    std::vector<Started> Starts() const;
    std::size_t RunningAgents() const;  // started, and neither ended nor ended here
    std::size_t OpenPipes() const;
    // Messages the agent read, as "type:value" in hex, in order.
    std::vector<std::string> Delivered() const;
    std::size_t Refused() const;

private:
    struct Agent {
        std::uint32_t processId;
        std::uint32_t sessionId;
        bool running = true;
        std::uint32_t exitCode = 0;
    };
    void Notify(AgentNotice notice, LParam value);  // mutex_ held

    SimKernel& kernel_;
    mutable std::mutex mutex_;
    std::uint32_t current_ = 0;
    std::uint32_t console_ = 0;
    std::uint32_t failError_ = 0;
    bool holdConnect_ = false;
    AgentPipe pipe_;
    bool pipeOpen_ = false;
    ThreadId notifyThread_ = 0;
    MessageId notifyMessage_ = 0;
    std::uint32_t clientId_ = 0;  // 0: no client connected
    std::uint32_t nextProcessId_ = 4000;
    std::vector<Agent> agents_;
    std::vector<std::string> delivered_;
    std::size_t refused_ = 0;
    std::size_t openPipes_ = 0;
};

}  // namespace zel::sim
