#include "service/ZelService.h"

#include "common/Messages.h"
#include "common/Params.h"
#include "common/ServiceLog.h"
#include "net/ListenAddress.h"
#include "net/PeerFilter.h"

namespace zel {

CZelService* g_service = nullptr;

namespace {

enum class ControlAction { Stop, Interrogate, PowerEvent, PostToDriver, Reload, SessionChange };

// Control codes in ranges; a code in no row is not implemented.
struct ControlRow {
    std::uint32_t first;
    std::uint32_t last;
    ControlAction action;
    const MessageId* message;  // PostToDriver: the message posted
    bool levelInWParam;        // PostToDriver: wParam = control & 0xF, else 0
};

constexpr ControlRow kControlTable[] = {
    {kServiceControlStop, kServiceControlStop, ControlAction::Stop, nullptr, false},
    {kServiceControlInterrogate, kServiceControlInterrogate, ControlAction::Interrogate, nullptr, false},
    {kServiceControlParamChange, kServiceControlParamChange, ControlAction::Reload, nullptr, false},
    {kServiceControlPowerEvent, kServiceControlPowerEvent, ControlAction::PowerEvent, nullptr, false},
    {0x90, 0x90, ControlAction::PostToDriver, &WM_GetKeySwitch, false},
    {0xA0, 0xAF, ControlAction::PostToDriver, &WM_SetContrast, true},
    {0xB0, 0xBF, ControlAction::PostToDriver, &WM_SetBright, true},
    {kServiceControlSessionChange, kServiceControlSessionChange, ControlAction::SessionChange, nullptr, false},
};

const ControlRow* FindControl(std::uint32_t control) {
    for (const ControlRow& row : kControlTable) {
        if (control >= row.first && control <= row.last) return &row;
    }
    return nullptr;
}

}  // namespace

// The main thread's messages, tested in this order; anything else is
// translated and dispatched.
struct CZelService::LoopRow {
    const MessageId* message;
    void (CZelService::*handle)(const Message&);
    bool input;    // pendant or peer input: dropped once a stop was asked for
    bool counted;  // posted through PostKey, PostSwitch or PostSafety: counted in InputTaken
};

const CZelService::LoopRow CZelService::kLoopRows[] = {
    {&WM_ZelKey, &CZelService::OnZelKey, true, true},
    {&WM_ZelSwitch, &CZelService::OnZelSwitch, true, true},
    {&WM_ZelMouse, &CZelService::OnZelMouse, true, false},
    {&WM_ZelSafety, &CZelService::OnZelSafety, true, true},
    {&kWmReloadSettings, &CZelService::OnReloadSettings, false, false},
};

void ServiceMain(std::uint32_t, char**) {
    if (g_service != nullptr) g_service->Main();
}

std::uint32_t HandlerEx(std::uint32_t control, std::uint32_t eventType, void* eventData, void* context) {
    CZelService* service = context != nullptr ? static_cast<CZelService*>(context) : g_service;
    if (service == nullptr) return kErrorCallNotImplemented;
    return service->OnControl(control, eventType, eventData);
}

CZelService::CZelService(Platform& platform, IAgentHost* agentHost, DriverWorker driverWorker,
                         ISessionAgentHost* sessionHost)
    : platform(platform),
      driverThread(platform, &arpThread),
      arpThread(platform),
      keyTable(platform, mouseSettings),
      mouseSettings(platform.settings),
      inputAgent(platform, agentHost),
      sessionAgents(platform, sessionHost, keyTable),
      driverWorker_(driverWorker.replaced ? driverWorker.worker : &driverThread) {
    status.dwServiceType = kZelServiceType;
    status.dwServiceSpecificExitCode = 0;
}

bool CZelService::StartDispatcher() {
    return platform.serviceManager.StartServiceCtrlDispatcher(kServiceName, &ServiceMain);
}

void CZelService::Main() {
    const StatusHandle handle = platform.serviceManager.RegisterServiceCtrlHandlerEx(kServiceName, &HandlerEx, this);
    {
        std::lock_guard lock(statusMutex_);
        statusHandle = handle;
        stopCheckPoint_ = 0;
    }
    if (handle == StatusHandle::Null()) return;
    platform.threads.SetPriorityClass(kRealtimePriorityClass);
    if (!SetStatus(kServiceStartPending)) return;

    stopAsked_.store(false);
    mainThreadId.store(platform.threads.GetCurrentThreadId());
    // The queue exists from here on, before the driver thread can post to it
    // and before RUNNING invites a stop, so neither a key nor the quit is lost.
    Message peeked;
    platform.queue.PeekMessage(peeked, kPmNoRemove);
    if (inputAgent.Begin(mainThreadId.load())) {
        extraAccepted_.store(kServiceAcceptSessionChange);
    } else {
        sessionAgents.Begin(mainThreadId.load());
    }

    const std::int32_t port = ReadServicePort(platform.settings);
    CZelThread* driver = driverWorker_;
    if (driver != nullptr) {
        driver->ConfigurePeer(ReadPeerFilter(platform.settings, platform.eventLog),
                              ReadListenAddress(platform.settings, platform.eventLog));
        driver->Start(this, port);
    }

    const std::uint32_t exitCode = MessageLoop();
    {
        std::lock_guard lock(statusMutex_);
        status.dwWin32ExitCode = exitCode;
    }
    // Everything the service holds is given back before STOPPED: the process
    // may be ended at any moment after it, and a start right after a stop
    // must find the devices free. Each step reports STOP_PENDING with a
    // rising check point.
    ReportStopProgress();
    inputAgent.End();                       // the pipe closes, the agent lets go of its keys and ends
    sessionAgents.End();                    // each session agent lets go of its keys
    arpThread.RequestStop();                // also a pass the driver thread starts from now on
    if (driver != nullptr) driver->Stop();  // the driver thread closes its devices and socket
    ReportStopProgress();
    arpThread.Stop();  // the running probe is ended
    ReportStopProgress();
    driverThread.CloseLink();  // for a driver thread that never ran
    LogServiceEvent(platform.eventLog, kEventlogSuccess, kEventTerminated);
    SetStatus(kServiceStopped);
}

bool CZelService::ReportLocked(std::uint32_t state) {
    status.dwCurrentState = state;
    status.dwControlsAccepted = state == kServiceStartPending ? 0 : kZelControlsAccepted | extraAccepted_.load();
    status.dwWaitHint = kZelStatusWaitHint;
    // A re-report of STOP_PENDING (interrogate) keeps the check point reached.
    status.dwCheckPoint = state == kServiceStopPending ? stopCheckPoint_ : 0;
    return platform.serviceManager.SetServiceStatus(statusHandle, status);
}

bool CZelService::ReportStopProgress() {
    std::lock_guard lock(statusMutex_);
    ++stopCheckPoint_;
    return ReportLocked(kServiceStopPending);
}

bool CZelService::SetStatus(std::uint32_t state) {
    std::lock_guard lock(statusMutex_);
    return ReportLocked(state);
}

ServiceStatus CZelService::Status() const {
    std::lock_guard lock(statusMutex_);
    return status;
}

ThreadId CZelService::DriverThreadId() const {
    const CZelThread* driver = driverWorker_;
    return driver != nullptr ? driver->GetThreadId() : 0;
}

void CZelService::ForwardPower(std::uint32_t eventType, void* eventData) {
    CZelThread* driver = driverWorker_;
    if (driver != nullptr) driver->ForwardPowerEvent(eventType, eventData);
}

std::uint32_t CZelService::OnControl(std::uint32_t control, std::uint32_t eventType, void* eventData) {
    const ControlRow* row = FindControl(control);
    if (row == nullptr) return kErrorCallNotImplemented;
    switch (row->action) {
        case ControlAction::Stop:
            // Input queued before the quit is not typed any more: the stop
            // comes within the wait hint however much is queued.
            stopAsked_.store(true);
            SetStatus(kServiceStopPending);
            platform.queue.PostThreadMessage(mainThreadId.load(), kWmQuit, 0, 0);
            break;
        case ControlAction::Interrogate: {
            // Read and re-report under one lock, so a state reported meanwhile
            // by the main thread is never overwritten by an older one.
            std::lock_guard lock(statusMutex_);
            ReportLocked(status.dwCurrentState);
            break;
        }
        case ControlAction::PowerEvent:
            ForwardPower(eventType, eventData);
            break;
        case ControlAction::Reload:
            platform.queue.PostThreadMessage(mainThreadId.load(), kWmReloadSettings, 0, 0);
            platform.queue.PostThreadMessage(DriverThreadId(), kWmReloadSettings, 0, 0);
            break;
        case ControlAction::PostToDriver:
            platform.queue.PostThreadMessage(DriverThreadId(), *row->message, row->levelInWParam ? (control & 0xF) : 0,
                                             0);
            break;
        case ControlAction::SessionChange:
            // Accepted only while the input agent runs the key path.
            if (!inputAgent.Active()) return kErrorCallNotImplemented;
            inputAgent.PostSessionChange(eventType);
            break;
    }
    return kErrorSuccess;
}

std::uint32_t CZelService::MessageLoop() {
    SetStatus(kServiceRunning);
    if (inputAgent.Active()) return AgentLoop();
    Message msg;
    int got;
    while ((got = platform.queue.GetMessage(msg)) > 0) HandleMessage(msg);
    // At a stop, nothing the pendant or the peer pressed stays down.
    if (stopAsked_.load()) keyTable.ReleaseAllHeld();
    // A failing GetMessage ends the loop rather than spinning on it.
    return got == 0 ? static_cast<std::uint32_t>(msg.wParam) : kErrorGenFailure;
}

// The loop while the input agent runs the key path: the messages as in the
// plain loop, the agent's notices, and the agent's restart timer.
std::uint32_t CZelService::AgentLoop() {
    const TimerHandle timer = inputAgent.RestartTimer();
    const std::uint32_t timers = timer == TimerHandle::Invalid() ? 0 : 1;
    for (;;) {
        Message msg;
        while (platform.queue.PeekMessage(msg, kPmRemove)) {
            if (msg.message == kWmQuit) return static_cast<std::uint32_t>(msg.wParam);
            if (inputAgent.IsNotice(msg)) {
                inputAgent.OnNotice(msg);
            } else {
                HandleMessage(msg);
            }
        }
        const std::uint32_t woke =
            platform.queue.MsgWaitForMultipleObjectsEx(timers, &timer, kInfinite, kQsAllInput, kMwmoInputAvailable);
        if (timers == 1 && woke == kWaitObject0) inputAgent.OnRestartTimer();
        if (woke == kWaitFailed) return kErrorGenFailure;
    }
}

void CZelService::HandleMessage(const Message& msg) {
    if (sessionAgents.IsNotice(msg)) return sessionAgents.OnNotice(msg);
    for (const LoopRow& row : kLoopRows) {
        if (msg.message == *row.message) {
            if (row.counted) inputTaken_.fetch_add(1);
            if (row.input && stopAsked_.load()) return;
            (this->*row.handle)(msg);
            return;
        }
    }
    platform.queue.TranslateMessage(msg);
    platform.queue.DispatchMessage(msg);
}

// The low byte of wParam is the key code byte.
void CZelService::OnZelKey(const Message& msg) {
    const auto code = static_cast<std::uint8_t>(msg.wParam & 0xFF);
    platform.status.KeyPassed();
    if (inputAgent.Active()) return inputAgent.Forward(AgentRow::Key, code);
    if (sessionAgents.Route(AgentRow::Key, code)) return;
    keyTable.Dispatch(code);
}

// The peer's raw key-switch byte: on when any of bits 4 to 6 is set.
void CZelService::OnZelSwitch(const Message& msg) {
    const auto value = static_cast<std::uint8_t>(msg.wParam & 0xFF);
    if (inputAgent.Active()) return inputAgent.Forward(AgentRow::Switch, value);
    if (sessionAgents.Route(AgentRow::Switch, value)) return;
    keyTable.SetKeySwitch((msg.wParam & 0x70) != 0);
}

// Taken from the queue and dropped (the agent drops it too).
void CZelService::OnZelMouse(const Message&) {
    if (inputAgent.Active()) inputAgent.Forward(AgentRow::Mouse, 0);
    if (sessionAgents.Active()) sessionAgents.Route(AgentRow::Mouse, 0);
}

// The mouse settings anew; whether mouse mode is switched on stays. An agent
// keys with mouse settings of its own and is told to read them too (one that
// is not connected reads them when it starts).
void CZelService::OnReloadSettings(const Message&) {
    const bool modeOn = mouseSettings.mouseModeOn;
    mouseSettings = CMouseSettings(platform.settings);
    mouseSettings.mouseModeOn = modeOn;
    if (inputAgent.Active() && inputAgent.Connected()) inputAgent.Forward(AgentRow::Reload, 0);
    sessionAgents.ForwardReload();
}

// The pendant's key-switch flag, already reduced to 0 or 1.
void CZelService::OnZelSafety(const Message& msg) {
    if (inputAgent.Active()) return inputAgent.Forward(AgentRow::Safety, msg.wParam != 0 ? 1 : 0);
    if (sessionAgents.Route(AgentRow::Safety, msg.wParam != 0 ? 1 : 0)) return;
    keyTable.SetKeySwitch(msg.wParam != 0);
}

bool CZelService::PostKey(std::uint8_t code) {
    return platform.queue.PostThreadMessage(mainThreadId.load(), WM_ZelKey, code, 0);
}

bool CZelService::PostSafety(bool on) {
    return platform.queue.PostThreadMessage(mainThreadId.load(), WM_ZelSafety, on ? 1 : 0, 0);
}

bool CZelService::PostSwitch(std::uint8_t value) {
    return platform.queue.PostThreadMessage(mainThreadId.load(), WM_ZelSwitch, value, 0);
}

}  // namespace zel
