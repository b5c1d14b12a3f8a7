// The reachability probe: the system's ping.exe, started by its full path.
#pragma once

#include "platform/Process.h"

namespace zel::win32 {

class Win32Processes final : public IProcesses {
public:
    ProcessHandle StartPing(const Ipv4Address& address) override;
    std::uint32_t WaitForProcess(ProcessHandle process, std::uint32_t timeoutMs) override;
    bool GetExitCodeProcess(ProcessHandle process, std::uint32_t* exitCode) override;
    bool TerminateProcess(ProcessHandle process, std::uint32_t exitCode) override;
    bool CloseProcess(ProcessHandle process) override;
};

}  // namespace zel::win32
