// The daemon's agent socket: a Unix SOCK_SEQPACKET socket that session
// agents connect to. Each connection's credentials (SO_PEERCRED) are checked
// before a byte is read; the agent's hello names its backend and session,
// which the session directory must confirm; one agent per session. The
// agent of the seat's active session types; an agent that types through the
// daemon's uinput sends its events here, and they are taken only while its
// session is active. One thread serves the socket; the main thread writes the
// key messages.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <bitset>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/MessageQueue.h"
#include "platform/SessionAgents.h"
#include "platform/posix/UniqueFd.h"
#include "platform/posix/agent/AgentWire.h"
#include "platform/posix/agent/SessionDirectory.h"
#include "platform/posix/desktop/EvdevInput.h"

namespace zel::posix {

inline constexpr std::size_t kMaxAgentConnections = 8;
inline constexpr std::chrono::milliseconds kAgentHelloTimeout{2000};
// Key messages kept for an agent whose socket is full, in order, until it
// reads again; more than these are dropped.
inline constexpr std::size_t kAgentPendingMessages = 4096;

struct SessionAgentHostOptions {
    std::string socketPath;
    std::string agentUser;
    std::function<void(const std::string&)> report;
    // Opens the uinput devices relayed agents type through; null with *error
    // when they cannot be opened. Default: /dev/uinput.
    std::function<std::unique_ptr<IEvdevSink>(std::string* error)> openRelay;
    // Default: logind or the --agent-user rule.
    std::function<std::unique_ptr<ISessionDirectory>(std::string* said)> openDirectory;
};

class PosixSessionAgentHost final : public ISessionAgentHost {
public:
    PosixSessionAgentHost(IMessageQueue& queue, SessionAgentHostOptions options);
    ~PosixSessionAgentHost() override;
    PosixSessionAgentHost(const PosixSessionAgentHost&) = delete;
    PosixSessionAgentHost& operator=(const PosixSessionAgentHost&) = delete;

    bool Start(ThreadId notifyThread, MessageId message) override;
    SessionAgentId ActiveAgent() override;
    bool SendToAgent(SessionAgentId agent, const std::uint8_t* bytes, std::size_t size) override;
    std::string DescribeAgent(SessionAgentId agent) override;
    void Stop() override;

    // One line per connected agent, the active one marked, for zelctl.
    std::vector<std::string> ConnectedAgents();

private:
    struct Agent {
        UniqueFd fd;
        SessionAgentId id = 0;
        uid_t uid = 0;
        pid_t pid = 0;
        std::string user;
        std::string session;
        std::uint8_t backend = 0;
        bool welcomed = false;
        std::chrono::steady_clock::time_point helloBy{};
        std::bitset<0x300> relayDown;  // keys and buttons it holds on the relay
        // Two-byte messages waiting for room in its socket, oldest at head.
        std::array<std::uint8_t, 2 * kAgentPendingMessages> pending{};
        std::size_t pendingHead = 0;
        std::size_t pendingCount = 0;
    };
    struct Departed {
        SessionAgentId id = 0;
        std::string text;
    };

    void Run();
    void Accept();
    void Read(Agent& agent);
    void OnHello(Agent& agent, const std::uint8_t* bytes, std::size_t size);
    void OnEvent(Agent& agent, const std::uint8_t* bytes, std::size_t size);
    void Refuse(Agent& agent, WireRefusal reason, const std::string& detail);
    void Drop(Agent& agent, const std::string& why);
    void FollowSeat();
    void ReleaseRelay(Agent& agent);
    // Sends or keeps one message (mutex_ held); false when it is lost.
    bool SendOrKeep(Agent& agent, const std::uint8_t* bytes, std::size_t size, bool* keptNew);
    void FlushPending(Agent& agent);
    std::string Text(const Agent& agent) const;
    void Say(const std::string& line);
    void SayRefusal(const std::string& line);
    void Post(SessionAgentNotice notice, SessionAgentId agent);

    IMessageQueue& queue_;
    SessionAgentHostOptions options_;
    std::unique_ptr<ISessionDirectory> directory_;
    std::unique_ptr<IEvdevSink> relay_;
    UniqueFd listener_;
    UniqueFd wake_;
    ino_t socketInode_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    ThreadId notifyThread_ = 0;
    MessageId message_ = 0;

    std::mutex mutex_;  // the agents, the active session and the departed texts
    std::array<Agent, kMaxAgentConnections> agents_;
    std::string activeSession_;
    std::array<Departed, 16> departed_;
    std::size_t nextDeparted_ = 0;
    SessionAgentId nextId_ = 1;

    // At most a few refusal lines per window; the rest are counted.
    std::chrono::steady_clock::time_point refusalWindow_{};
    unsigned refusalLines_ = 0;
    unsigned refusalsUnsaid_ = 0;
};

}  // namespace zel::posix
