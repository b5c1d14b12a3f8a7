// Processes: the reachability probe through the system's ping.
//
// The probe is started with posix_spawn (an execve of the absolute path; no
// PATH search, no shell) as
//   ping -c 1 -W 1 A.B.C.D
// with standard input, output and error on /dev/null, a default signal mask
// and a minimal environment. A probe whose handle is closed before it ended is
// killed and reaped, so no zombie is left behind.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "platform/posix/HandleTable.h"

namespace zel::posix {

inline constexpr std::uint32_t kStillActive = 259;  // STILL_ACTIVE

class PosixProcesses final : public IProcesses {
public:
    // The first of the candidates that is an executable file is the probe.
    explicit PosixProcesses(std::vector<std::string> pingCandidates = {"/usr/bin/ping", "/bin/ping"});
    ~PosixProcesses() override;

    ProcessHandle StartPing(const Ipv4Address& address) override;
    std::uint32_t WaitForProcess(ProcessHandle process, std::uint32_t timeoutMs) override;
    bool GetExitCodeProcess(ProcessHandle process, std::uint32_t* exitCode) override;
    bool TerminateProcess(ProcessHandle process, std::uint32_t exitCode) override;
    bool CloseProcess(ProcessHandle process) override;

    // The probe's argument vector for an address (without the program path).
    static std::vector<std::string> PingArguments(const Ipv4Address& address);
    std::size_t OpenHandles() const;

private:
    struct Child;
    std::shared_ptr<Child> Find(ProcessHandle process) const;

    const std::vector<std::string> candidates_;
    mutable std::mutex mutex_;
    HandleTable<std::shared_ptr<Child>> children_{0x2000};
};

}  // namespace zel::posix
