// The real daemon under measurement: zelservice started with a settings file,
// a devices folder, the record sink into the harness's FIFO, the event log on
// standard error (kept in a file) and a control socket, on the work CPUs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/latency/Host.h"
#include "tests/support/Process.h"

namespace zel::bench {

struct DaemonOptions {
    std::string binary;      // the zelservice program
    std::string workDir;     // settings, log, control socket and devices live here
    std::string devicesDir;  // empty: workDir/devices
    std::string recordPath;  // the FIFO of the record sink
    std::string input;       // --input; empty: record:recordPath
    int port = 0;
    cpu_set_t cpus{};
    // With both set, the daemon runs with the preloaded allocation counter
    // (tests/alloc/AllocationPreload.cpp) counting into that file.
    std::string preload;
    std::string allocationCounter;
    // Preloaded besides (LD_PRELOAD's list), and more variables, "NAME=VALUE".
    std::string morePreload;
    std::vector<std::string> environment;
    // When set, the daemon stamps the hops of the key path into this file
    // (ZEL_HOP_STAMPS, platform/posix/HopStamps.h).
    std::string hopStamps;
    // More arguments (the agent socket's options).
    std::vector<std::string> extraArgs;
};

class Daemon {
public:
    explicit Daemon(DaemonOptions options) : options_(std::move(options)) {}
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Starts it and waits (up to 10 s) until it listens on its port.
    bool Start(std::string* error);
    void Stop();
    pid_t Pid() const { return process_.Pid(); }
    // The event log so far, one line per entry.
    std::vector<std::string> LogLines() const;
    // Waits until the log has `count` lines containing `text`.
    bool WaitForLog(const std::string& text, std::size_t count, int timeoutMs) const;
    std::size_t CountLog(const std::string& text) const;
    const DaemonOptions& Options() const { return options_; }

private:
    DaemonOptions options_;
    test::Process process_;
    std::string logPath_;
};

// What the kernel accounts to a process: CPU time of all its threads, their
// context switches (every wake-up from a wait is one) and its memory.
struct ProcessSample {
    double cpuSeconds = 0;
    std::uint64_t contextSwitches = 0;
    std::uint64_t rssKb = 0;
    std::uint64_t peakRssKb = 0;
    std::size_t threads = 0;
    std::size_t descriptors = 0;
};
ProcessSample SampleProcess(pid_t pid);

// The count of the preloaded allocation counter in `path` (0 without one).
std::uint64_t ReadAllocationCounter(const std::string& path);

}  // namespace zel::bench
