// The agent host and its pipe. The input agent is a process of the
// service's own exe in the user's console session that does the key
// translation and the input there, fed by the service over a named pipe that
// only the two of them can open.
//
// IAgentHost is the service's side: the sessions, the pipe, the agent's
// process. Its notices arrive as thread messages in the queue of the thread
// named when the pipe was made, so the service's main thread handles them
// between its key messages. IAgentPipeClient is the agent's side: the one pipe
// named on its command line.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/Types.h"

namespace zel {

struct AgentPipeTag;
using AgentPipe = OpaqueHandle<AgentPipeTag>;

// WTSGetActiveConsoleSessionId when no session is attached to the console.
inline constexpr std::uint32_t kNoConsoleSession = 0xFFFFFFFFu;

// The wParam of a notice; its lParam as said per kind.
enum class AgentNotice : WParam {
    Connected = 1,      // a client connected to the pipe; lParam: the pipe's value
    Ended = 2,          // the agent's process ended; lParam: its process id
    SessionChange = 3,  // posted by the control handler; lParam: the event type
};

// One started agent.
struct AgentProcess {
    ProcessHandle process;
    std::uint32_t processId = 0;
    std::uint32_t sessionId = 0;
};

class IAgentHost {
public:
    virtual ~IAgentHost() = default;

    // ProcessIdToSessionId of this process.
    virtual std::uint32_t CurrentSessionId() = 0;
    // WTSGetActiveConsoleSessionId: kNoConsoleSession when none is attached.
    virtual std::uint32_t ActiveConsoleSessionId() = 0;

    // CreateNamedPipeW of a new pipe with a random name part, as
    // FILE_FLAG_FIRST_PIPE_INSTANCE, PIPE_TYPE_MESSAGE, PIPE_REJECT_REMOTE_CLIENTS,
    // one instance, a DACL that admits SYSTEM alone; then an overlapped
    // ConnectNamedPipe. When a client has connected, posts
    // (message, Connected, pipe) to notifyThread. Null on failure.
    virtual AgentPipe CreateAgentPipe(ThreadId notifyThread, MessageId message) = 0;
    // The service's token duplicated (DuplicateTokenEx, primary), moved to
    // sessionId (SetTokenInformation TokenSessionId), and CreateProcessAsUserW
    // of this exe with the agent argument and the pipe's name part, on
    // "winsta0\\default". When the process has ended, posts
    // (message, Ended, process id) to the pipe's notify thread. False with a
    // system error code on failure.
    virtual bool StartAgentProcess(AgentPipe pipe, std::uint32_t sessionId, AgentProcess* started,
                                   std::uint32_t* error) = 0;
    // GetNamedPipeClientProcessId of the client connected now.
    virtual bool GetNamedPipeClientProcessId(AgentPipe pipe, std::uint32_t* processId) = 0;
    // DisconnectNamedPipe of a client that is not the agent, then waits for
    // the next client as after CreateAgentPipe.
    virtual bool RefuseClient(AgentPipe pipe) = 0;
    // WriteFile of one message; false when no client is connected or the pipe
    // broke.
    virtual bool WriteAgentMessage(AgentPipe pipe, const std::uint8_t* bytes, std::size_t size) = 0;
    // Closes the pipe; an agent connected to it sees its end and exits.
    virtual void CloseAgentPipe(AgentPipe pipe) = 0;
    // Waits up to timeoutMs for the process to end, then TerminateProcess if it
    // still runs; closes its handles and returns its exit code. No Ended
    // notice is posted for it afterwards.
    virtual std::uint32_t EndAgentProcess(const AgentProcess& agent, std::uint32_t timeoutMs) = 0;
};

class IAgentPipeClient {
public:
    virtual ~IAgentPipeClient() = default;

    // ReadFile of one message into buffer: its length; 0 when the pipe closed
    // or broke; capacity + 1 for a message longer than capacity (its rest is
    // discarded).
    virtual std::size_t ReadAgentMessage(std::uint8_t* buffer, std::size_t capacity) = 0;
};

}  // namespace zel
