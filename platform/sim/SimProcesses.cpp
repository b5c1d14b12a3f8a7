/*
 * Plays the part of ping processes without starting any. StartPing fixes a probe's exit code and
 * whether it has already ended, and files it under a new handle; the other process calls look that
 * handle up. One mutex guards all the state, and one condition variable announces both starts and
 * endings, so its waiters each check their own predicate and are woken with notify_all. Entries
 * stay in the table after closing, which keeps the counts complete.
 */
#include "platform/sim/SimProcesses.h"

#include <chrono>
#include <string>

#include "platform/Threads.h"

namespace zel::sim {

namespace {
std::string AddressText(const Ipv4Address& a) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}
}  // namespace

SimProcesses::~SimProcesses() = default;

ProcessHandle SimProcesses::StartPing(const Ipv4Address& address) {
    kernel_.Record("Processes.StartPing " + AddressText(address));
    std::lock_guard lock(mutex_);
    // The attempt is noted before the failure check, so Started and WaitForStarts count failed
    // starts too. A waiter woken here cannot proceed until the lock is released, and by then the
    // probe is in the table.
    started_.push_back(address);
    changed_.notify_all();
    if (failStarts_) {
        return ProcessHandle::Null();
    }
    Probe probe;
    probe.address = address;
    auto it = exitCodes_.find(address);
    // The code is chosen now: a later SetExitCode or SetDefaultExitCode does not alter a probe
    // that has been started.
    probe.exitCode = it != exitCodes_.end() ? it->second : defaultExitCode_;
    // Without a hold the probe is over at once, so even a wait of 0 ms returns kWaitObject0.
    probe.ended = !hold_;
    std::uintptr_t handle = nextHandle_++;
    probes_[handle] = probe;
    return ProcessHandle(handle);
}

std::uint32_t SimProcesses::WaitForProcess(ProcessHandle process, std::uint32_t timeoutMs) {
    kernel_.Record("Processes.WaitForProcess");
    std::unique_lock lock(mutex_);
    auto it = probes_.find(process.value);
    if (it == probes_.end() || it->second.closed) {
        return kWaitFailed;
    }
    // A held probe runs in real time, so a finite wait waits that long for it.
    if (timeoutMs != kInfinite) {
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return probes_.at(process.value).ended; })
                   ? kWaitObject0
                   : kWaitTimeout;
    }
    // The infinite case needs its own wait, since wait_for would take kInfinite as a plain number
    // of milliseconds.
    changed_.wait(lock, [&] { return probes_.at(process.value).ended; });
    return kWaitObject0;
}

bool SimProcesses::GetExitCodeProcess(ProcessHandle process, std::uint32_t* exitCode) {
    kernel_.Record("Processes.GetExitCodeProcess");
    std::lock_guard lock(mutex_);
    auto it = probes_.find(process.value);
    if (it == probes_.end() || it->second.closed) {
        return false;
    }
    // STILL_ACTIVE while running, as GetExitCodeProcess reports it.
    *exitCode = it->second.ended ? it->second.exitCode : 259;
    return true;
}

bool SimProcesses::TerminateProcess(ProcessHandle process, std::uint32_t exitCode) {
    kernel_.Record("Processes.TerminateProcess " + std::to_string(exitCode));
    std::lock_guard lock(mutex_);
    auto it = probes_.find(process.value);
    if (it == probes_.end() || it->second.closed) {
        return false;
    }
    // A probe that has already ended keeps its exit code and is not counted as terminated, yet the
    // call still succeeds.
    if (!it->second.ended) {
        it->second.ended = true;
        it->second.terminated = true;
        it->second.exitCode = exitCode;
        changed_.notify_all();
    }
    return true;
}

bool SimProcesses::CloseProcess(ProcessHandle process) {
    kernel_.Record("Processes.CloseProcess");
    std::lock_guard lock(mutex_);
    auto it = probes_.find(process.value);
    if (it == probes_.end() || it->second.closed) {
        return false;
    }
    // Closing only marks the entry. A thread still inside WaitForProcess looks the handle up with
    // at(), which would throw if the entry were erased. A closed probe that has not ended still
    // counts in Running.
    it->second.closed = true;
    return true;
}

void SimProcesses::SetExitCode(const Ipv4Address& address, std::uint32_t exitCode) {
    std::lock_guard lock(mutex_);
    exitCodes_[address] = exitCode;
}

void SimProcesses::SetDefaultExitCode(std::uint32_t exitCode) {
    std::lock_guard lock(mutex_);
    defaultExitCode_ = exitCode;
}

void SimProcesses::FailStarts(bool fail) {
    std::lock_guard lock(mutex_);
    failStarts_ = fail;
}

void SimProcesses::Hold(bool hold) {
    std::lock_guard lock(mutex_);
    // This affects later starts only; Hold(false) does not end probes that are already running.
    hold_ = hold;
}

void SimProcesses::Release() {
    std::lock_guard lock(mutex_);
    // hold_ is left as it is, so with the hold still on, probes started after this call stay
    // running until the next Release.
    for (auto& [handle, probe] : probes_) {
        probe.ended = true;
    }
    changed_.notify_all();
}

bool SimProcesses::WaitForStarts(std::size_t count, std::uint32_t timeoutMs) {
    std::unique_lock lock(mutex_);
    // The count covers the object's whole life: after 3 starts, waiting for 4 needs one more, not
    // four.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return started_.size() >= count; });
}

std::vector<Ipv4Address> SimProcesses::Started() const {
    std::lock_guard lock(mutex_);
    return started_;
}

std::size_t SimProcesses::OpenProcesses() const {
    std::lock_guard lock(mutex_);
    std::size_t open = 0;
    for (const auto& [handle, probe] : probes_) {
        open += probe.closed ? 0 : 1;
    }
    return open;
}

std::size_t SimProcesses::Running() const {
    std::lock_guard lock(mutex_);
    std::size_t running = 0;
    for (const auto& [handle, probe] : probes_) {
        running += probe.ended ? 0 : 1;
    }
    return running;
}

std::size_t SimProcesses::Terminated() const {
    std::lock_guard lock(mutex_);
    std::size_t terminated = 0;
    for (const auto& [handle, probe] : probes_) {
        terminated += probe.terminated ? 1 : 0;
    }
    return terminated;
}

}  // namespace zel::sim
