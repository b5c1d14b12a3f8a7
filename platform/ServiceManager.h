// The service manager: dispatcher, control handler and status reports.
#pragma once

#include <optional>
#include <string_view>

#include "platform/Types.h"

namespace zel {

inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr std::uint32_t kServiceInteractiveProcess = 0x100;

inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;

// STOPPED, START_PENDING, STOP_PENDING, RUNNING, CONTINUE_PENDING,
// PAUSE_PENDING, PAUSED for the states 1 to 7; nullptr for another number.
const char* ServiceStateName(std::uint32_t state);
// The state a name of ServiceStateName stands for; nullopt for another text.
std::optional<std::uint32_t> ServiceStateFromName(std::string_view name);
// A control code, event type or other 32-bit value as typed: decimal, or hex
// after "0x"; nullopt for other text and for more than 32 bits.
std::optional<std::uint32_t> ParseControlNumber(std::string_view text);

inline constexpr std::uint32_t kServiceAcceptStop = 0x1;
inline constexpr std::uint32_t kServiceAcceptPowerEvent = 0x40;

inline constexpr std::uint32_t kServiceControlStop = 1;
inline constexpr std::uint32_t kServiceControlPause = 2;
inline constexpr std::uint32_t kServiceControlContinue = 3;
inline constexpr std::uint32_t kServiceControlInterrogate = 4;
inline constexpr std::uint32_t kServiceControlShutdown = 5;
inline constexpr std::uint32_t kServiceControlParamChange = 6;  // re-read the settings
inline constexpr std::uint32_t kServiceControlPowerEvent = 13;

// SERVICE_STATUS: seven 32-bit fields.
struct ServiceStatus {
    std::uint32_t dwServiceType = 0;
    std::uint32_t dwCurrentState = 0;
    std::uint32_t dwControlsAccepted = 0;
    std::uint32_t dwWin32ExitCode = 0;
    std::uint32_t dwServiceSpecificExitCode = 0;
    std::uint32_t dwCheckPoint = 0;
    std::uint32_t dwWaitHint = 0;
};

// LPSERVICE_MAIN_FUNCTIONA and LPHANDLER_FUNCTION_EX.
using ServiceMainFunction = void (*)(std::uint32_t argc, char** argv);
using ServiceHandlerEx = std::uint32_t (*)(std::uint32_t control, std::uint32_t eventType, void* eventData,
                                           void* context);

class IServiceManager {
public:
    virtual ~IServiceManager() = default;

    // StartServiceCtrlDispatcherA with the one-entry table {name, serviceMain}:
    // returns after the service has stopped, or false at once when the process
    // was not started by the service manager. Control requests reach the
    // handler on the calling thread.
    virtual bool StartServiceCtrlDispatcher(const char* serviceName, ServiceMainFunction serviceMain) = 0;
    // RegisterServiceCtrlHandlerExA: null on failure.
    virtual StatusHandle RegisterServiceCtrlHandlerEx(const char* serviceName, ServiceHandlerEx handler,
                                                      void* context) = 0;
    virtual bool SetServiceStatus(StatusHandle handle, const ServiceStatus& status) = 0;
};

}  // namespace zel
