// The service's side of the input agent: whether the key path runs in an
// agent, and starting, following, restarting and ending that agent. Runs on
// the service main thread, which forwards its key messages through Forward.
#pragma once

#include <atomic>
#include <bitset>
#include <cstdint>

#include "platform/AgentHost.h"
#include "platform/Platform.h"
#include "service/AgentProtocol.h"

namespace zel {

// The "InputAgent" value: absent (or any other number) automatic, 0 never,
// 1 always.
enum class AgentMode : std::uint8_t { Automatic, Never, Always };
AgentMode ReadAgentMode(ISettings& settings);

inline constexpr std::uint32_t kAgentFirstBackoffMs = 1000;
inline constexpr std::uint32_t kAgentLastBackoffMs = 30000;
// An agent that ran this long before it ended is restarted after the first
// back-off again.
inline constexpr std::uint32_t kAgentSteadyRunMs = 30000;
// How long a stop or a session change waits for an agent to end by itself.
inline constexpr std::uint32_t kAgentEndWaitMs = 3000;

// WTS_CONSOLE_CONNECT and WTS_SESSION_LOGON, the session changes that
// always start a new agent.
inline constexpr std::uint32_t kWtsConsoleConnect = 1;
inline constexpr std::uint32_t kWtsSessionLogon = 5;

class CInputAgent {
public:
    // host is null where the platform has no agent: the key path stays in
    // the service.
    CInputAgent(Platform& platform, IAgentHost* host);
    ~CInputAgent();
    CInputAgent(const CInputAgent&) = delete;
    CInputAgent& operator=(const CInputAgent&) = delete;

    // On the main thread before its loop: reads "InputAgent", chooses, and
    // when the agent is chosen starts it in the console session. True when
    // the key path goes through the agent.
    bool Begin(ThreadId mainThread);
    bool Active() const { return active_.load(); }

    // One key event to the agent; dropped while none is connected.
    void Forward(AgentRow row, std::uint8_t value);
    // The notices, on the main thread.
    bool IsNotice(const Message& msg) const { return msg.message != 0 && msg.message == noticeMessage_; }
    void OnNotice(const Message& msg);
    // The back-off timer, waited on by the main loop; OnRestartTimer when it
    // fired.
    TimerHandle RestartTimer() const { return restartTimer_; }
    void OnRestartTimer();
    // From the control handler: a session change, handed to the main thread.
    bool PostSessionChange(std::uint32_t eventType);
    // On the main thread after its loop: ends the agent and its pipe.
    void End();

    // Views for tests and the stop path.
    bool Connected() const { return connected_; }
    const AgentProcess& Agent() const { return agent_; }
    std::uint64_t DroppedKeys() const { return dropped_; }

private:
    void StartAgent();
    void StopAgent();
    void ScheduleRestart();
    void OnConnected(LParam pipe);
    void OnEnded(std::uint32_t processId);
    void OnSessionChange(std::uint32_t eventType);
    std::int64_t NowMs();

    Platform& platform;
    IAgentHost* host_;
    std::atomic<bool> active_{false};
    std::atomic<ThreadId> mainThread_{0};
    MessageId noticeMessage_ = 0;
    TimerHandle restartTimer_ = TimerHandle::Invalid();
    AgentPipe pipe_;
    AgentProcess agent_;
    bool connected_ = false;
    std::int64_t connectedAtMs_ = 0;
    std::uint32_t backoffMs_ = kAgentFirstBackoffMs;
    std::uint64_t dropped_ = 0;
    // Key codes an agent got the press of and not yet the release: an agent
    // that ends by itself (a crash) leaves them down in its session, so the
    // next one is sent their releases first. Bit 0: the key switch.
    std::bitset<128> held_;
    void Track(AgentRow row, std::uint8_t value);
    void ReleaseLeftovers();
};

}  // namespace zel
