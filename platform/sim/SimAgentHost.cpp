/*
 * Simulates the agent host in memory: one pipe with at most one client, and a list of agent
 * processes that are mere records. CreateAgentPipe comes first, as it sets the thread and message
 * that notices go to; starting or connecting then fills clientId_, and writes are recorded while
 * that client is a running agent. Further methods set up sessions, failures, delayed connections
 * and agent exits, and read back what happened. One mutex guards this state, and notices are
 * posted to the simulated kernel while it is held.
 */
#include "platform/sim/SimAgentHost.h"

#include <cstdio>

namespace zel::sim {

std::uint32_t SimAgentHost::CurrentSessionId() {
    std::lock_guard lock(mutex_);
    return current_;
}

std::uint32_t SimAgentHost::ActiveConsoleSessionId() {
    std::lock_guard lock(mutex_);
    return console_;
}

// Called with mutex_ held, since it reads the target set by CreateAgentPipe. The value is the pipe
// for Connected and the process id for Ended.
void SimAgentHost::Notify(AgentNotice notice, LParam value) {
    Message msg;
    msg.message = notifyMessage_;
    msg.wParam = static_cast<WParam>(notice);
    msg.lParam = value;
    kernel_.PostMessage(notifyThread_, msg);
}

AgentPipe SimAgentHost::CreateAgentPipe(ThreadId notifyThread, MessageId message) {
    kernel_.Record("Agent.CreateAgentPipe");
    std::lock_guard lock(mutex_);
    if (pipeOpen_) return AgentPipe::Null();  // FILE_FLAG_FIRST_PIPE_INSTANCE
    pipe_ = AgentPipe(kernel_.NewHandleValue());
    pipeOpen_ = true;
    ++openPipes_;
    notifyThread_ = notifyThread;
    notifyMessage_ = message;
    // Zero means that no client is connected, so a new pipe starts without one.
    clientId_ = 0;
    return pipe_;
}

bool SimAgentHost::StartAgentProcess(AgentPipe pipe, std::uint32_t sessionId, AgentProcess* started,
                                     std::uint32_t* error) {
    kernel_.Record("Agent.StartAgentProcess session " + std::to_string(sessionId));
    std::lock_guard lock(mutex_);
    // A set failure wins over a bad pipe when the error is chosen. No agent is recorded in either
    // case, so Starts lists successful starts only.
    if (failError_ != 0 || !pipeOpen_ || !(pipe == pipe_)) {
        *error = failError_ != 0 ? failError_ : kErrorInvalidHandle;
        return false;
    }
    Agent agent{nextProcessId_, sessionId};
    // Process ids are not reused, so a lookup by id finds one agent even after it has ended.
    nextProcessId_ += 4;
    agents_.push_back(agent);
    *started = AgentProcess{ProcessHandle(agent.processId), agent.processId, sessionId};
    // Normally the agent connects at once. While connections are held, clientId_ is left alone and
    // ConnectClient can later connect this agent or a foreign process.
    if (!holdConnect_) {
        clientId_ = agent.processId;
        Notify(AgentNotice::Connected, static_cast<LParam>(pipe_.value));
    }
    return true;
}

bool SimAgentHost::GetNamedPipeClientProcessId(AgentPipe pipe, std::uint32_t* processId) {
    std::lock_guard lock(mutex_);
    if (!pipeOpen_ || !(pipe == pipe_) || clientId_ == 0) return false;
    *processId = clientId_;
    return true;
}

bool SimAgentHost::RefuseClient(AgentPipe pipe) {
    kernel_.Record("Agent.RefuseClient " + std::to_string(clientId_));
    std::lock_guard lock(mutex_);
    if (!pipeOpen_ || !(pipe == pipe_)) return false;
    // Frees the place for another client; without this, ConnectClient would ignore the next one.
    clientId_ = 0;
    ++refused_;
    return true;
}

bool SimAgentHost::WriteAgentMessage(AgentPipe pipe, const std::uint8_t* bytes, std::size_t size) {
    std::lock_guard lock(mutex_);
    if (!pipeOpen_ || !(pipe == pipe_) || clientId_ == 0) return false;
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        // The longest part, ":ff" with its terminating zero, takes 4 of the 8 bytes. The bytes 01
        // ff are recorded as "01:ff".
        char part[8];
        std::snprintf(part, sizeof part, i == 0 ? "%02x" : ":%02x", bytes[i]);
        text += part;
    }
    // What a foreign client reads is not the agent's input.
    bool toAgent = false;
    for (const Agent& agent : agents_) toAgent |= agent.running && agent.processId == clientId_;
    if (toAgent) delivered_.push_back(text);
    // A write to a foreign client also succeeds, so the caller cannot tell the difference; it is
    // only missing from Delivered.
    return true;
}

void SimAgentHost::CloseAgentPipe(AgentPipe pipe) {
    kernel_.Record("Agent.CloseAgentPipe");
    std::lock_guard lock(mutex_);
    if (!pipeOpen_ || !(pipe == pipe_)) return;
    pipeOpen_ = false;
    --openPipes_;
    clientId_ = 0;
    // An agent whose pipe closed exits by itself.
    for (Agent& agent : agents_) agent.running = false;
}

// Nothing is waited for: the timeout is only recorded, and the agent counts as ended at once. The
// result is its stored exit code, which EndAgent may have set before.
std::uint32_t SimAgentHost::EndAgentProcess(const AgentProcess& process, std::uint32_t timeoutMs) {
    kernel_.Record("Agent.EndAgentProcess " + std::to_string(timeoutMs));
    std::lock_guard lock(mutex_);
    for (Agent& agent : agents_) {
        if (agent.processId != process.processId) continue;
        agent.running = false;
        return agent.exitCode;
    }
    return kErrorInvalidHandle;
}

void SimAgentHost::SetSessions(std::uint32_t current, std::uint32_t console) {
    std::lock_guard lock(mutex_);
    current_ = current;
    console_ = console;
}

void SimAgentHost::SetConsoleSession(std::uint32_t console) {
    std::lock_guard lock(mutex_);
    console_ = console;
}

// Applies to every later start until it is called again with 0.
void SimAgentHost::FailStarts(std::uint32_t error) {
    std::lock_guard lock(mutex_);
    failError_ = error;
}

void SimAgentHost::HoldConnect(bool hold) {
    std::lock_guard lock(mutex_);
    holdConnect_ = hold;
}

void SimAgentHost::ConnectClient(std::uint32_t processId) {
    std::lock_guard lock(mutex_);
    // Ignored while another client is connected, as the pipe serves one at a time.
    if (!pipeOpen_ || clientId_ != 0) return;
    clientId_ = processId;
    Notify(AgentNotice::Connected, static_cast<LParam>(pipe_.value));
}

// Ends every running agent with the same exit code and posts one notice for each. If the agent was
// the pipe's client, the pipe is free again but stays open.
void SimAgentHost::EndAgent(std::uint32_t exitCode) {
    std::lock_guard lock(mutex_);
    for (Agent& agent : agents_) {
        if (!agent.running) continue;
        agent.running = false;
        agent.exitCode = exitCode;
        if (clientId_ == agent.processId) clientId_ = 0;
        Notify(AgentNotice::Ended, static_cast<LParam>(agent.processId));
    }
}

// Lists agents in start order, including those that have ended, because records are never removed.
std::vector<SimAgentHost::Started> SimAgentHost::Starts() const {
    std::lock_guard lock(mutex_);
    std::vector<Started> out;
    for (const Agent& agent : agents_) out.push_back({agent.processId, agent.sessionId});
    return out;
}

std::size_t SimAgentHost::RunningAgents() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const Agent& agent : agents_) n += agent.running ? 1 : 0;
    return n;
}

// Either 0 or 1, as a second pipe is refused while one is open and closing counts only once.
std::size_t SimAgentHost::OpenPipes() const {
    std::lock_guard lock(mutex_);
    return openPipes_;
}

std::vector<std::string> SimAgentHost::Delivered() const {
    std::lock_guard lock(mutex_);
    return delivered_;
}

std::size_t SimAgentHost::Refused() const {
    std::lock_guard lock(mutex_);
    return refused_;
}

}  // namespace zel::sim
