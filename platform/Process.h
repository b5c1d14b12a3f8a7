// Processes: the reachability probe of one IPv4 address.
//
// The platform builds the probe itself from the four numbers of the address,
// so no text from outside ever reaches a command line or a shell: on Linux
// execve of the absolute path of ping with "-c 1 -W 1"; on Windows no process
// but one ICMP echo request the service sends itself (Win32Processes.h), whose
// handle these calls treat as a process's. Exit code 0 means the address
// answered.
#pragma once

#include <array>

#include "platform/Types.h"

namespace zel {

using Ipv4Address = std::array<std::uint8_t, 4>;  // first dotted number first

class IProcesses {
public:
    virtual ~IProcesses() = default;

    // CreateProcessA of the probe: null on failure.
    virtual ProcessHandle StartPing(const Ipv4Address& address) = 0;
    // WaitForSingleObject(process, timeout): kWaitObject0 when it has ended.
    virtual std::uint32_t WaitForProcess(ProcessHandle process, std::uint32_t timeoutMs) = 0;
    virtual bool GetExitCodeProcess(ProcessHandle process, std::uint32_t* exitCode) = 0;
    // TerminateProcess(process, exitCode): ends a probe that still runs; a
    // later WaitForProcess sees it ended. True when it ended or had ended.
    virtual bool TerminateProcess(ProcessHandle process, std::uint32_t exitCode) = 0;
    // Closes the process and thread handles.
    virtual bool CloseProcess(ProcessHandle process) = 0;
};

}  // namespace zel
