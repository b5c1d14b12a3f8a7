// zelctl's Windows transport: the service control manager and the event
// source registration. Free of <windows.h>; every call returns a Win32 error
// code, 0 on success.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ServiceManager.h"

namespace zel::zelctl {

inline constexpr const char* kServiceName = "ZelService";

// QueryServiceStatus of the installed service.
std::uint32_t QueryZelService(ServiceStatus& status);
// ControlService with any code. The result is what the service (or the
// service manager, for a code it refuses) answered: 0 or an error code;
// status holds the last status the service reported.
std::uint32_t ControlZelService(std::uint32_t control, ServiceStatus& status);
// Waits up to timeoutMs for the service to report the state.
std::uint32_t WaitForZelServiceState(std::uint32_t state, std::uint32_t timeoutMs, ServiceStatus& status);
// CreateService as SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS,
// started automatically, for the exe at exePath (full path), with a
// description and restarts after a failure (5 s, three times, counted again
// after a day); started after the named services, or delayed when none is
// named (delayedRefused: the system offers no delayed start, so the service
// starts with the other automatic ones). Registers the event source
// ZelService under the Application log with that exe as its message file.
// Any other failing step deletes the service again.
std::uint32_t InstallZelService(const std::string& exePath, const std::vector<std::string>& dependencies,
                                bool& delayedRefused);
// Stops the service if it runs, deletes it and its event source.
std::uint32_t UninstallZelService();

// The full path of ZelService.exe beside the running zelctl.exe.
std::string DefaultServiceExePath();
// The full path of a file; empty when the path names no existing file.
std::string ExistingFullPath(const std::string& path);
// The system's text for an error code, without the trailing line break.
std::string ErrorText(std::uint32_t error);

}  // namespace zel::zelctl
