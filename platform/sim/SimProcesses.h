// Sim process runner for the probe. (Owner: pendant link work; until
// scripted, every start fails.)
#pragma once

#include "platform/Process.h"
#include "platform/sim/SimKernel.h"

namespace zel::sim {

class SimProcesses final : public IProcesses {
public:
    explicit SimProcesses(SimKernel& kernel) : kernel_(kernel) {}

    ProcessHandle StartPing(const Ipv4Address& address) override;
    std::uint32_t WaitForProcess(ProcessHandle process, std::uint32_t timeoutMs) override;
    bool GetExitCodeProcess(ProcessHandle process, std::uint32_t* exitCode) override;
    bool CloseProcess(ProcessHandle process) override;

private:
    SimKernel& kernel_;
};

}  // namespace zel::sim
