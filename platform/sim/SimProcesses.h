// Sim process runner for the reachability probe.
//
// A test says which addresses answer (exit code 0) and which do not, can make
// a start fail, and can hold probes running until it lets them end, to see
// what happens while a pass is under way. Every call is recorded in the
// kernel's call log. All scripting calls are thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "platform/Process.h"
#include "platform/sim/SimKernel.h"

namespace zel::sim {

class SimProcesses final : public IProcesses {
public:
    explicit SimProcesses(SimKernel& kernel) : kernel_(kernel) {}
    ~SimProcesses() override;

    ProcessHandle StartPing(const Ipv4Address& address) override;
    std::uint32_t WaitForProcess(ProcessHandle process, std::uint32_t timeoutMs) override;
    bool GetExitCodeProcess(ProcessHandle process, std::uint32_t* exitCode) override;
    bool TerminateProcess(ProcessHandle process, std::uint32_t exitCode) override;
    bool CloseProcess(ProcessHandle process) override;

    // Exit code of the probe of an address; addresses not named use the
    // default (1: no answer).
    void SetExitCode(const Ipv4Address& address, std::uint32_t exitCode);
    void SetDefaultExitCode(std::uint32_t exitCode);
    void FailStarts(bool fail);
    // While held, probes started stay running until Release.
    void Hold(bool hold);
    void Release();
    // Blocks (real time, at most timeoutMs) until this many probes have been
    // started in all; false on time-out.
    bool WaitForStarts(std::size_t count, std::uint32_t timeoutMs = 10000);

    std::vector<Ipv4Address> Started() const;  // every address probed, in order
    std::size_t OpenProcesses() const;         // started and not yet closed
    std::size_t Running() const;               // started and not yet ended
    std::size_t Terminated() const;            // ended by TerminateProcess

private:
    struct Probe {
        Ipv4Address address{};
        std::uint32_t exitCode = 0;
        bool ended = false;
        bool closed = false;
        bool terminated = false;
    };

    SimKernel& kernel_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<Ipv4Address, std::uint32_t> exitCodes_;
    std::uint32_t defaultExitCode_ = 1;
    bool failStarts_ = false;
    bool hold_ = false;
    std::map<std::uintptr_t, Probe> probes_;
    std::uintptr_t nextHandle_ = 0x7000;
    std::vector<Ipv4Address> started_;
};

}  // namespace zel::sim
