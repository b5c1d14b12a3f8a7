#include "service/InputAgent.h"

#include <algorithm>
#include <cstdio>

#include "common/Params.h"
#include "common/ServiceLog.h"
#include "resources/EventCatalogue.h"

namespace zel {
namespace {

constexpr const char* kAgentNoticeName = "WM_ZelAgent";
constexpr std::int64_t k100nsPerMs = 10000;

// Small codes print in decimal and large ones in hex: 13 gives "exit code 13", 0xC0000005 gives
// "exit code 0xc0000005".
void LogEnded(IEventLog& log, const char* how, std::uint32_t code) {
    char text[48];
    if (code < 0x10000) {
        std::snprintf(text, sizeof text, "%s %u", how, static_cast<unsigned>(code));
    } else {
        std::snprintf(text, sizeof text, "%s 0x%08lx", how, static_cast<unsigned long>(code));
    }
    LogServiceEvent(log, kEventlogWarningType, kEventAgentEnded, text);
}

}  // namespace

AgentMode ReadAgentMode(ISettings& settings) {
    std::uint32_t value = 0;
    if (!QueryParamDword(settings, "InputAgent", &value)) return AgentMode::Automatic;
    if (value == 0) return AgentMode::Never;
    if (value == 1) return AgentMode::Always;
    return AgentMode::Automatic;
}

CInputAgent::CInputAgent(Platform& platform, IAgentHost* host) : platform(platform), host_(host) {}

CInputAgent::~CInputAgent() {
    // End cancels the timer, so it must run before the handle is closed.
    End();
    if (!(restartTimer_ == TimerHandle::Invalid())) platform.timers.CloseTimer(restartTimer_);
}

bool CInputAgent::Begin(ThreadId mainThread) {
    if (host_ == nullptr) return false;
    const AgentMode mode = ReadAgentMode(platform.settings);
    const bool chosen = mode == AgentMode::Always ||
                        (mode == AgentMode::Automatic && host_->CurrentSessionId() != host_->ActiveConsoleSessionId());
    if (!chosen) return false;
    noticeMessage_ = platform.queue.RegisterWindowMessage(kAgentNoticeName);
    restartTimer_ = platform.timers.CreateWaitableTimer(false, nullptr);
    mainThread_.store(mainThread);
    // Set after the message id, the timer and the thread id, because PostSessionChange may run on
    // another thread and reads the id and the thread only once it sees this flag.
    active_.store(true);
    StartAgent();
    return true;
}

std::int64_t CInputAgent::NowMs() {
    const std::int64_t frequency = platform.clock.QueryPerformanceFrequency();
    // Dividing by ticks per millisecond avoids multiplying a large counter: at 10000000 Hz that is
    // 10000 ticks, so a counter of 25000000 gives 2500 ms.
    return frequency > 0 ? platform.clock.QueryPerformanceCounter() / (frequency / 1000) : 0;
}

void CInputAgent::StartAgent() {
    const std::uint32_t session = host_->ActiveConsoleSessionId();
    if (session == kNoConsoleSession) {
        // Nobody at the console: look again after the back-off.
        ScheduleRestart();
        return;
    }
    // The pipe comes first because the process is started with it. agent_ is set only after both
    // succeed.
    pipe_ = host_->CreateAgentPipe(mainThread_.load(), noticeMessage_);
    if (pipe_ == AgentPipe::Null()) {
        LogEnded(platform.eventLog, "error", kErrorGenFailure);
        ScheduleRestart();
        return;
    }
    std::uint32_t error = 0;
    AgentProcess started;
    if (!host_->StartAgentProcess(pipe_, session, &started, &error)) {
        host_->CloseAgentPipe(pipe_);
        pipe_ = AgentPipe::Null();
        LogEnded(platform.eventLog, "error", error);
        ScheduleRestart();
        return;
    }
    agent_ = started;
}

void CInputAgent::StopAgent() {
    // An agent ended on purpose lets go of its keys itself.
    held_.reset();
    connected_ = false;
    if (!(pipe_ == AgentPipe::Null())) host_->CloseAgentPipe(pipe_);
    pipe_ = AgentPipe::Null();
    if (agent_.processId != 0) host_->EndAgentProcess(agent_, kAgentEndWaitMs);
    agent_ = AgentProcess{};
}

void CInputAgent::ScheduleRestart() {
    // A negative due time is relative and in 100 ns units: 1000 ms becomes -10000000. The cast to
    // a signed type must come before the minus, as backoffMs_ is unsigned.
    platform.timers.SetWaitableTimer(restartTimer_, -static_cast<std::int64_t>(backoffMs_) * k100nsPerMs, 0);
    // Successive waits are 1000, 2000, 4000, 8000, 16000 and then 30000 ms, where the cap holds
    // them.
    backoffMs_ = std::min(backoffMs_ * 2, kAgentLastBackoffMs);
}

void CInputAgent::OnRestartTimer() {
    if (!active_.load() || agent_.processId != 0) return;
    StartAgent();
}

void CInputAgent::Forward(AgentRow row, std::uint8_t value) {
    const std::uint8_t bytes[kAgentMessageSize] = {static_cast<std::uint8_t>(row), value};
    if (!connected_ || !host_->WriteAgentMessage(pipe_, bytes, sizeof bytes)) {
        ++dropped_;
        return;
    }
    Track(row, value);
}

// Presses delivered set their bit, releases delivered clear it; a release
// dropped while no agent runs keeps it, to be delivered later.
void CInputAgent::Track(AgentRow row, std::uint8_t value) {
    switch (row) {
        case AgentRow::Key:
            if ((value & 0x7F) != 0) held_.set(value & 0x7F, (value & 0x80) == 0);
            break;
        case AgentRow::Switch:
            held_.set(0, (value & 0x70) != 0);
            break;
        case AgentRow::Safety:
            held_.set(0, value != 0);
            break;
        default:
            break;
    }
}

void CInputAgent::ReleaseLeftovers() {
    for (std::size_t code = 1; code < held_.size(); ++code) {
        if (!held_.test(code)) continue;
        const std::uint8_t bytes[kAgentMessageSize] = {static_cast<std::uint8_t>(AgentRow::Key),
                                                       static_cast<std::uint8_t>(code | 0x80)};
        if (host_->WriteAgentMessage(pipe_, bytes, sizeof bytes)) held_.reset(code);
    }
    if (held_.test(0)) {
        const std::uint8_t bytes[kAgentMessageSize] = {static_cast<std::uint8_t>(AgentRow::Safety), 0};
        if (host_->WriteAgentMessage(pipe_, bytes, sizeof bytes)) held_.reset(0);
    }
}

void CInputAgent::OnNotice(const Message& msg) {
    // wParam selects the notice; lParam is then the pipe's value, a process id or a session event
    // type.
    switch (static_cast<AgentNotice>(msg.wParam)) {
        case AgentNotice::Connected:
            OnConnected(msg.lParam);
            break;
        case AgentNotice::Ended:
            OnEnded(static_cast<std::uint32_t>(msg.lParam));
            break;
        case AgentNotice::SessionChange:
            OnSessionChange(static_cast<std::uint32_t>(msg.lParam));
            break;
    }
}

// Only the process started here may feed on the pipe; any other client is
// sent away and the pipe waits for the next one.
void CInputAgent::OnConnected(LParam pipe) {
    if (pipe_ == AgentPipe::Null() || static_cast<std::uintptr_t>(pipe) != pipe_.value || connected_) return;
    std::uint32_t client = 0;
    if (!host_->GetNamedPipeClientProcessId(pipe_, &client)) return;  // gone again already
    if (client != agent_.processId || client == 0) {
        host_->RefuseClient(pipe_);
        return;
    }
    connected_ = true;
    connectedAtMs_ = NowMs();
    ReleaseLeftovers();
    char text[16];
    std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(agent_.sessionId));
    LogServiceEvent(platform.eventLog, kEventlogInformationType, kEventAgentStarted, text);
}

void CInputAgent::OnEnded(std::uint32_t processId) {
    if (processId == 0 || processId != agent_.processId) return;  // one ended on purpose earlier
    // Has to run before connected_ is cleared. After 30000 ms of connection a back-off that had
    // grown to 8000 ms returns to 1000; a shorter run keeps it growing.
    if (connected_ && NowMs() - connectedAtMs_ >= kAgentSteadyRunMs) backoffMs_ = kAgentFirstBackoffMs;
    connected_ = false;
    host_->CloseAgentPipe(pipe_);
    pipe_ = AgentPipe::Null();
    // The process has already ended, so the wait is 0 and the call serves to fetch the exit code.
    const std::uint32_t exitCode = host_->EndAgentProcess(agent_, 0);
    agent_ = AgentProcess{};
    LogEnded(platform.eventLog, "exit code", exitCode);
    ScheduleRestart();
}

void CInputAgent::OnSessionChange(std::uint32_t eventType) {
    if (!active_.load()) return;
    const bool moved = agent_.processId != 0 && host_->ActiveConsoleSessionId() != agent_.sessionId;
    // A console connect or a logon restarts even an agent already in the right session; other
    // events matter only if the console has moved away from the agent's session.
    if (eventType != kWtsConsoleConnect && eventType != kWtsSessionLogon && !moved) return;
    StopAgent();
    // Cancel before StartAgent, which may arm this same timer when it fails; the other order would
    // lose that retry.
    platform.timers.CancelWaitableTimer(restartTimer_);
    backoffMs_ = kAgentFirstBackoffMs;
    StartAgent();
}

bool CInputAgent::PostSessionChange(std::uint32_t eventType) {
    // Touches only the two atomics and the message id, then posts; the pipe and process fields are
    // not atomic and stay with the main thread.
    if (!active_.load()) return false;
    return platform.queue.PostThreadMessage(mainThread_.load(), noticeMessage_,
                                            static_cast<WParam>(AgentNotice::SessionChange),
                                            static_cast<LParam>(eventType));
}

void CInputAgent::End() {
    // Makes a second call harmless, such as the destructor's after an explicit End.
    if (!active_.load()) return;
    StopAgent();
    platform.timers.CancelWaitableTimer(restartTimer_);
    active_.store(false);
}

}  // namespace zel
