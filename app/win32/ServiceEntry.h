// The service process's body and the input agent's, kept free of <windows.h>.
#pragma once

namespace zel::win32 {

// What RunService returns when the process was not started by the service
// control manager (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT): someone ran it by hand.
inline constexpr int kNotStartedByServiceManager = 1063;

// Builds the Win32 platform and the service object, registers the thread
// messages and runs the service control dispatcher until the service has
// stopped. Returns 0, or kNotStartedByServiceManager at once when the
// dispatcher could not be started.
int RunService();

// The input agent: opens the service's pipe of that name part and runs the
// key path on this session's keyboard and input until the pipe closes.
// Returns the agent's exit code.
int RunAgent(const char* pipeNamePart);

}  // namespace zel::win32
