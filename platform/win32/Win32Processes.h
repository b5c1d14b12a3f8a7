// The reachability probe on Windows: one ICMP echo request through
// iphlpapi's IcmpSendEcho2, the request the system's `ping -n 1` would send
// (32 bytes of data, a reply awaited for up to 4 s), sent by the service
// itself. The handle the pass gets stands for that request; "exit code" 0
// means an echo reply came (IP_SUCCESS), anything else 1 (EchoReply.h).
// No process is started, so none runs in the service's priority class.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/Process.h"

namespace zel::win32 {

// How long a request waits for its reply, as ping's default.
inline constexpr std::uint32_t kEchoTimeoutMs = 4000;
inline constexpr std::uint16_t kEchoDataSize = 32;

class Win32Processes final : public IProcesses {
public:
    Win32Processes() = default;
    Win32Processes(const Win32Processes&) = delete;
    Win32Processes& operator=(const Win32Processes&) = delete;
    ~Win32Processes() override;

    // Sends the request; null when no request could be made (no ICMP
    // handle, no event): the pass counts that as answered, like a ping
    // that cannot be started.
    ProcessHandle StartPing(const Ipv4Address& address) override;
    std::uint32_t WaitForProcess(ProcessHandle process, std::uint32_t timeoutMs) override;
    bool GetExitCodeProcess(ProcessHandle process, std::uint32_t* exitCode) override;
    // Gives the request up at once: the ICMP handle is closed and the
    // request counts as ended with exitCode.
    bool TerminateProcess(ProcessHandle process, std::uint32_t exitCode) override;
    bool CloseProcess(ProcessHandle process) override;

private:
    struct Echo;
    static Echo* FromHandle(ProcessHandle process);
    // A request given up before the system finished with it keeps its reply
    // buffer and event until its event is signalled; freed then.
    void FreeEnded();

    std::mutex mutex_;
    std::vector<Echo*> retired_;
};

}  // namespace zel::win32
