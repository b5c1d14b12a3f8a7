// The real daemon for load and fault tests: zelservice with zel-pendant-sim
// in a folder of its own, records into a file, the event log into a file, a
// control socket, a free loopback port. Every wait is bounded.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zel::load {

using namespace std::chrono_literals;

// Waits until done() or the limit; true when done.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s);

// A child process: its standard input on a pipe, its standard output read
// line by line by a thread of its own.
class Child {
public:
    ~Child();
    bool Start(const std::vector<std::string>& argv, const std::string& stderrPath);
    void Write(const std::string& text);
    std::vector<std::string> Lines() const;
    std::size_t Count(const std::string& text) const;
    bool Running() const;
    pid_t Pid() const { return pid_; }
    // Sends the signal and waits for the child's end; true when it ended
    // within the limit (it is reaped then), false when it still runs.
    bool EndsAfterSignal(int signal, std::chrono::milliseconds limit);
    void Stop();

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

struct DaemonOptions {
    bool pendant = true;  // start zel-pendant-sim with the CAN driver only
    // Without the simulator: makes the device entries in the folder given,
    // before the daemon starts; false when it could not.
    std::function<bool(const std::string& devicesDir)> makeDevices;
};

class Daemon {
public:
    explicit Daemon(DaemonOptions options = {});
    ~Daemon();

    bool Start();  // false when something did not come up
    void Stop();

    int Port() const { return port_; }
    // The devices folder; it may be filled before Start.
    std::string DevicesDir() const { return dir_ + "/devices"; }
    pid_t Pid() const { return daemon_.Pid(); }
    bool Running() const { return daemon_.Running(); }
    // SIGTERM; true when the daemon ended within the limit.
    bool TerminatedWithin(std::chrono::milliseconds limit) { return daemon_.EndsAfterSignal(SIGTERM, limit); }
    const std::string& ControlPath() const { return control_; }
    Child& Pendant() { return pendant_; }

    std::vector<std::string> Log() const;
    std::size_t CountLog(const std::string& text) const;
    bool WaitLog(const std::string& text, std::size_t count, std::chrono::milliseconds limit = 30s) const;
    std::vector<std::string> Records() const;
    bool WaitRecords(std::size_t count, std::chrono::milliseconds limit = 30s) const;
    // Open descriptors of the daemon process.
    std::size_t Descriptors() const;
    // What went wrong in Start, and the logs, for a failure message.
    std::string Describe() const;

private:
    DaemonOptions options_;
    std::string dir_;
    std::string records_;
    std::string log_;
    std::string control_;
    int port_ = 0;
    Child pendant_;
    Child daemon_;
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

// The control socket's line protocol, for bursts without a process per code.
class ControlClient {
public:
    ~ControlClient();
    bool Connect(const std::string& path);
    bool Send(const std::string& text);
    // Reads reply lines until `count` are in or the limit passes.
    std::vector<std::string> ReadLines(std::size_t count, std::chrono::milliseconds limit = 30s);

private:
    int fd_ = -1;
    std::string partial_;
};

}  // namespace zel::load
