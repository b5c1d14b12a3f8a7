// The service object: registration with the service manager, status reports,
// the control handler and the main thread's message loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "keys/KeyTable.h"
#include "keys/MouseSettings.h"
#include "link/ArpThread.h"
#include "link/DriverThread.h"
#include "link/MainThread.h"
#include "link/ZelThread.h"
#include "platform/AgentHost.h"
#include "platform/Platform.h"
#include "platform/SessionAgents.h"
#include "service/InputAgent.h"
#include "service/SessionAgents.h"

namespace zel {

class CZelService;

// The one service object of the process; set by the entry point (or a test)
// before the dispatcher starts.
extern CZelService* g_service;

// The service main function named in the dispatcher table: Main on g_service.
void ServiceMain(std::uint32_t argc, char** argv);
// The control handler: OnControl on the service given as context (g_service
// when none is given).
std::uint32_t HandlerEx(std::uint32_t control, std::uint32_t eventType, void* eventData, void* context);

inline constexpr std::uint32_t kZelServiceType = kServiceWin32OwnProcess | kServiceInteractiveProcess;
inline constexpr std::uint32_t kZelControlsAccepted = kServiceAcceptStop | kServiceAcceptPowerEvent;
inline constexpr std::uint32_t kZelStatusWaitHint = 3000;
// Accepted besides the others while the key path runs in the input agent.
inline constexpr std::uint32_t kServiceAcceptSessionChange = 0x80;
inline constexpr std::uint32_t kServiceControlSessionChange = 14;

// The worker that takes the driver-bound requests (display levels, the
// key-switch query, power events) and is started with the port: the service's
// own driver thread, or, in a test, a stand-in or none at all.
struct DriverWorker {
    static DriverWorker Own() { return {}; }
    static DriverWorker StandIn(CZelThread& worker) { return {&worker, true}; }
    static DriverWorker None() { return {nullptr, true}; }

    CZelThread* worker = nullptr;
    bool replaced = false;  // false: the service's own driver thread
};

class CZelService : public IMainThread {
public:
    // agentHost: where the platform can start an input agent; sessionHost:
    // where agents that the desktop sessions start connect. Null keeps the
    // key path in the service.
    explicit CZelService(Platform& platform, IAgentHost* agentHost = nullptr,
                         DriverWorker driverWorker = DriverWorker::Own(), ISessionAgentHost* sessionHost = nullptr);
    CZelService(const CZelService&) = delete;
    CZelService& operator=(const CZelService&) = delete;

    // StartServiceCtrlDispatcher with { "ZelService", ServiceMain }: returns
    // after the service stopped, or false at once outside the service manager.
    bool StartDispatcher();
    // The body of the service, on the thread that runs ServiceMain.
    void Main();
    // Reports the state with the accepted controls, wait hint and check point
    // that belong to it; true when the report succeeded.
    bool SetStatus(std::uint32_t state);
    // Answers one control request: 0, or 120 for a code the service does not
    // implement.
    std::uint32_t OnControl(std::uint32_t control, std::uint32_t eventType, void* eventData);
    // Reports RUNNING, runs the main thread's loop and returns the wParam of
    // the WM_QUIT that ended it.
    std::uint32_t MessageLoop();
    // The worker threads' input for the main thread (see IMainThread).
    bool PostKey(std::uint8_t code) override;
    bool PostSafety(bool on) override;
    bool PostSwitch(std::uint8_t value) override;
    std::uint64_t InputTaken() const override { return inputTaken_.load(); }
    bool MainThreadKnown() const override { return mainThreadId.load() != 0; }

    // A copy of the status record, taken under its lock.
    ServiceStatus Status() const;
    // Reports STOP_PENDING with the next check point, while the stop's work
    // (ending the threads, closing devices and sockets) goes on.
    bool ReportStopProgress();

    Platform& platform;
    // Written by the control handler's thread and the main thread; both hold
    // statusMutex_ for every change and report. Read it through Status().
    ServiceStatus status;
    StatusHandle statusHandle;
    std::atomic<ThreadId> mainThreadId{0};
    // The pendant link's thread (the driver worker) and the address pass.
    CDriverThread driverThread;
    CZelArpThread arpThread;
    // The key objects for pendant codes 1..89 and the mouse emulation
    // settings (read from the settings store once, at construction).
    CKeyTable keyTable;
    CMouseSettings mouseSettings;
    // The input agent, when the key path runs in the console session.
    CInputAgent inputAgent;
    // The agents of the desktop sessions, where they connect by themselves.
    CSessionAgents sessionAgents;

    // One message of the main loop, as the loop handles it.
    void HandleMessage(const Message& msg);

private:
    struct LoopRow;
    static const LoopRow kLoopRows[];

    bool ReportLocked(std::uint32_t state);  // statusMutex_ held
    ThreadId DriverThreadId() const;
    void ForwardPower(std::uint32_t eventType, void* eventData);
    void OnZelKey(const Message& msg);
    void OnZelSwitch(const Message& msg);
    void OnZelMouse(const Message& msg);
    void OnZelSafety(const Message& msg);
    void OnReloadSettings(const Message& msg);
    std::uint32_t AgentLoop();

    // The driver worker; Main starts it with the port before the loop and
    // stops it after. Null when there is none.
    CZelThread* const driverWorker_;
    std::atomic<std::uint32_t> extraAccepted_{0};

    mutable std::mutex statusMutex_;
    // Set by the control handler's stop, read by the main thread's loop.
    std::atomic<bool> stopAsked_{false};
    // The key and key-switch messages the main loop has taken.
    std::atomic<std::uint64_t> inputTaken_{0};
    // The check point of the STOP_PENDING reports; rises with every step of
    // the stop. Under statusMutex_.
    std::uint32_t stopCheckPoint_ = 0;
};

}  // namespace zel
