// The input agent on Windows: the service's pipe and the agent's process in
// the console session, and the agent's end of the pipe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/AgentHost.h"

namespace zel::win32 {

// The name part handed to the agent: 32 hexadecimal digits.
inline constexpr std::size_t kAgentNamePartLength = 32;

class Win32AgentHost final : public IAgentHost {
public:
    Win32AgentHost();
    ~Win32AgentHost() override;
    Win32AgentHost(const Win32AgentHost&) = delete;
    Win32AgentHost& operator=(const Win32AgentHost&) = delete;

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

    struct Notice;  // what a wait callback posts, and to whom

private:
    struct Pipe;
    struct Watch;
    bool Listen(Pipe& pipe);
    Pipe* Find(AgentPipe pipe);

    std::unique_ptr<Pipe> pipe_;
    std::vector<std::unique_ptr<Watch>> watches_;  // one per agent process
};

// The agent's end: the pipe whose name part came on the command line.
class Win32AgentPipeClient final : public IAgentPipeClient {
public:
    Win32AgentPipeClient() = default;
    ~Win32AgentPipeClient() override;
    Win32AgentPipeClient(const Win32AgentPipeClient&) = delete;
    Win32AgentPipeClient& operator=(const Win32AgentPipeClient&) = delete;

    // Opens the service's pipe for reading, in message mode; waits while it is
    // busy, up to a few seconds. False for a name part that is not 32 hex
    // digits and when the pipe cannot be opened.
    bool Open(const char* namePart);
    std::size_t ReadAgentMessage(std::uint8_t* buffer, std::size_t capacity) override;

private:
    void* pipe_ = nullptr;
};

}  // namespace zel::win32
