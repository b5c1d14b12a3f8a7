// The service process's body, kept free of <windows.h>.
#pragma once

namespace zel::win32 {

// Builds the Win32 platform and the service object, registers the thread
// messages and runs the service control dispatcher until the service has
// stopped (or at once when not started by the service manager). Returns 0.
int RunService();

}  // namespace zel::win32
