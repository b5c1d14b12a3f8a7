// zelctl on Windows: sends ZelService its controls through the service
// control manager, and installs or removes the service.
#include <cstdio>
#include <string>

#include "tools/zelctl/ZelctlCommands.h"
#include "tools/zelctl/win32/MonitorWin32.h"
#include "tools/zelctl/win32/ServiceControlWin32.h"
#include "tools/zelctl/win32/SettingsWin32.h"

namespace zel::zelctl {
namespace {

// Errors with which the service manager itself turns a request away before
// any handler sees it (beyond the refusals RefusalText names).
constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorServiceNotActive = 1062;

constexpr std::uint32_t kManagerErrors[] = {
    5,     // ERROR_ACCESS_DENIED: an administrator's prompt is needed
    6,     // ERROR_INVALID_HANDLE
    1051,  // ERROR_DEPENDENT_SERVICES_RUNNING
    1053,  // ERROR_SERVICE_REQUEST_TIMEOUT
    1060,  // ERROR_SERVICE_DOES_NOT_EXIST: not installed
    1072,  // ERROR_SERVICE_MARKED_FOR_DELETE
    1115,  // ERROR_SHUTDOWN_IN_PROGRESS
};

bool IsManagerError(std::uint32_t error) {
    for (std::uint32_t code : kManagerErrors) {
        if (code == error) return true;
    }
    return RefusalText(error) != nullptr;
}

// The service manager's refusal texts name controls; other requests (install,
// remove) get the system's text, except for access denied.
int FailWith(const std::string& what, std::uint32_t error, bool control = true) {
    const char* refusal = control || error == kErrorAccessDenied ? RefusalText(error) : nullptr;
    return Fail(ErrorMessage(what, error, refusal != nullptr ? refusal : ErrorText(error)));
}

// As systemctl: 3 for a service that is not running.
int Status(const Command& command) {
    ServiceStatus status;
    if (std::uint32_t error = QueryZelService(status)) return FailWith("cannot query ZelService", error, false);
    if (command.raw) {
        std::printf("%s\n", FormatStatus(status).c_str());
    } else {
        std::fputs(DescribeStatus(status).c_str(), stdout);
    }
    return status.dwCurrentState == kServiceStopped ? kExitNotRunning : kExitOk;
}

// ControlService hands the handler no event type; a power event goes out
// as the bare code, which the service manager normally refuses.
int Control(const Command& command) {
    ServiceStatus status;
    std::uint32_t answer = ControlZelService(command.control, status);
    if (IsManagerError(answer)) return FailWith(DescribeRequest(command) + " refused by the service manager", answer);
    std::printf("%u\n", unsigned{answer});
    return kExitOk;
}

int Stop(const Command& command) {
    ServiceStatus status;
    std::uint32_t answer = ControlZelService(command.control, status);
    if (answer == kErrorServiceNotActive) {
        std::printf("not running: nothing to stop\n");
        return kExitOk;
    }
    if (IsManagerError(answer)) return FailWith(DescribeRequest(command) + " refused by the service manager", answer);
    if (answer != 0) {
        std::printf("%u\n", unsigned{answer});
        return Fail("the service did not take the stop request");
    }
    std::uint32_t error = WaitForZelServiceState(kServiceStopped, command.timeoutMs, status);
    if (error != 0) {
        return Fail("the service has not stopped within " + std::to_string(command.timeoutMs / 1000) + " s (" +
                    FormatStatus(status) + ")");
    }
    std::printf("STOPPED\n");
    return kExitOk;
}

int Install(const Command& command) {
    std::string requested = command.exePath.empty() ? DefaultServiceExePath() : command.exePath;
    std::string exe = ExistingFullPath(requested);
    if (exe.empty()) return Fail("no service program at " + requested);
    bool delayedRefused = false;
    if (std::uint32_t error = InstallZelService(exe, command.dependencies, delayedRefused)) {
        return FailWith("cannot install ZelService", error, false);
    }
    std::printf("installed ZelService: %s\n", exe.c_str());
    if (delayedRefused) {
        std::printf("note: this system offers no delayed start; ZelService starts with the other automatic services\n");
    }
    return kExitOk;
}

int Uninstall() {
    if (std::uint32_t error = UninstallZelService()) return FailWith("cannot remove ZelService", error, false);
    std::printf("removed ZelService\n");
    return kExitOk;
}

int Run(const Command& command) {
    switch (command.action) {
        case Action::Status:
            return Status(command);
        case Action::Control:
            return Control(command);
        case Action::Stop:
            return Stop(command);
        case Action::Install:
            return Install(command);
        case Action::Uninstall:
            return Uninstall();
        case Action::Settings:
            return ShowRegistrySettings();
        case Action::CheckSettings:
            return CheckRegistrySettings();
        case Action::Monitor:
            return MonitorZelService();
        case Action::Set:
            return SetRegistrySetting(command);
        case Action::Help:
        case Action::Version:
            break;
    }
    return kExitOk;
}

}  // namespace
}  // namespace zel::zelctl

int main(int argc, char** argv) {
    zel::zelctl::Dialect dialect;
    dialect.serviceInstall = true;
    return zel::zelctl::ToolMain(argc, argv, dialect, &zel::zelctl::Run);
}
