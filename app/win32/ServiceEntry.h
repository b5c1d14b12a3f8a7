// The service process's body and the input agent's, kept free of <windows.h>.
#pragma once

namespace zel::win32 {

// Builds the Win32 platform and the service object, registers the thread
// messages and runs the service control dispatcher until the service has
// stopped (or at once when not started by the service manager). Returns 0.
int RunService();

// The input agent: opens the service's pipe of that name part and runs the
// key path on this session's keyboard and input until the pipe closes.
// Returns the agent's exit code.
int RunAgent(const char* pipeNamePart);

}  // namespace zel::win32
