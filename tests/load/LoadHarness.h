// The real daemon for load and fault tests: zelservice with zel-pendant-sim
// in a folder of its own, records into a file, the event log into a file, a
// control socket, a free loopback port. Built on tests/support; every wait is
// bounded.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/ControlClient.h"
#include "tests/support/LogWatcher.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace zel::load {

using namespace std::chrono_literals;

using test::ControlClient;
using test::Eventually;
using test::LogWatcher;
using test::Process;

// How long a load test waits for what should come when it names no limit:
// more than the unit tests, as the daemon is busy with the load.
inline constexpr std::chrono::milliseconds kLoadPatience = 30s;

struct DaemonOptions {
    bool pendant = true;  // start zel-pendant-sim with the CAN driver only
    // Without the simulator: makes the device entries in the folder given,
    // before the daemon starts; false when it could not.
    std::function<bool(const std::string& devicesDir)> makeDevices{};
};

class Daemon {
public:
    explicit Daemon(DaemonOptions options = {});
    ~Daemon();

    bool Start();  // false when something did not come up
    void Stop();

    int Port() const { return port_; }
    // The devices folder; it may be filled before Start.
    std::string DevicesDir() const { return dir_.File("devices"); }
    pid_t Pid() const { return daemon_.Pid(); }
    bool Running() { return daemon_.Running(); }
    // SIGTERM; true when the daemon ended within the limit.
    bool TerminatedWithin(std::chrono::milliseconds limit);
    const std::string& ControlPath() const { return control_; }
    // The simulator: its command lines go to its standard input, what it
    // reports comes out in PendantOutput.
    Process& Pendant() { return pendant_; }
    const LogWatcher& PendantOutput() const { return pendantOut_; }

    std::vector<std::string> Log() const { return log_.Lines(); }
    std::size_t CountLog(const std::string& text) const { return log_.Count(text); }
    bool WaitLog(const std::string& text, std::size_t count, std::chrono::milliseconds limit = kLoadPatience) const;
    std::vector<std::string> Records() const { return records_.Lines(); }
    bool WaitRecords(std::size_t count, std::chrono::milliseconds limit = kLoadPatience) const;
    // Open descriptors of the daemon process.
    std::size_t Descriptors() const;
    // What went wrong in Start, and the logs, for a failure message.
    std::string Describe() const;

private:
    DaemonOptions options_;
    test::TempDir dir_{"zel-load"};
    std::string control_;
    LogWatcher records_;
    LogWatcher log_;
    LogWatcher pendantOut_;
    int port_ = 0;
    Process pendant_;
    Process daemon_;
    std::string problem_;
};

// A TCP connection to the daemon's peer port on loopback.
class PeerSocket {
public:
    ~PeerSocket();
    // Retries while the port refuses, up to the limit.
    bool Connect(int port, std::chrono::milliseconds limit = 10s);
    bool Send(const std::uint8_t* data, std::size_t size);
    bool Send(const std::vector<std::uint8_t>& bytes) { return Send(bytes.data(), bytes.size()); }
    // Closes with a reset (SO_LINGER 0) or in order.
    void Reset();
    void Close();
    int Fd() const { return fd_; }

private:
    int fd_ = -1;
};

}  // namespace zel::load
