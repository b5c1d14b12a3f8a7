// The sources of key events for the daemon: the TCP peer and the pendant
// device. Each sends one key event per slot of a fixed schedule and takes the
// time just before the bytes leave; the record tap takes the time the first
// record reached the input sink. Events alternate press and release of one
// key that makes a single record each, so record i belongs to event i.
#pragma once

#include <atomic>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/latency/Host.h"
#include "bench/latency/RecordTap.h"
#include "tests/support/Process.h"

namespace zel::bench {

struct EventRun {
    int events = 10000;
    std::int64_t spacingNs = 2'000'000;
    cpu_set_t senderCpus{};
    int observerCpu = -1;
};

struct EventResult {
    std::vector<std::int64_t> sentAt;     // per event that came out, just before its bytes left
    std::vector<std::int64_t> latencies;  // per event that came out, to its first record
    std::size_t missing = 0;              // events whose record never came
    std::size_t mismatched = 0;           // records whose press/release did not match the event
    std::string error;
};

// Sends event i (press when even) on the connected source, returning false
// when the source failed.
using SendEvent = std::function<bool(int index, bool release)>;

// Sends the schedule's events through `send` from a thread of its own (on
// the sender CPUs, raised as a schedule keeper): the time each left, just
// before its bytes did (0 for those not sent once *failed).
std::vector<std::int64_t> SendOnSchedule(const EventRun& run, const SendEvent& send, bool* failed);

// Runs the schedule: sends through `send`, stamps each, and matches the
// records the tap sees.
EventResult RunEvents(const EventRun& run, RecordTap& tap, const SendEvent& send);

// A TCP connection to the daemon's peer port on loopback, as zel-peer makes
// it (TCP_NODELAY, one write per message).
class PeerConnection {
public:
    ~PeerConnection();
    bool Connect(int port, std::string* error);
    bool SendKey(std::uint8_t code);
    void Close();

private:
    int fd_ = -1;
};

// The CAN pendant driver, played by the harness: the entry LumCanPnP in the
// devices folder, either a Unix socket speaking the device protocol (as
// zel-pendant-sim makes it) or a link to a pty carrying raw frames (as
// zel-pendant-sim --pty makes it). A thread of its own takes what the daemon
// writes and answers its device controls as a CAN driver with no addresses
// configured. On the socket it pushes that count (0) when opened, as
// zel-pendant-sim does, unless told not to: then the daemon asks for it on
// every turn of its driver thread's loop, a round trip through this thread
// on each key's way.
class PendantDevice {
public:
    enum class Kind { Socket, Pty };
    ~PendantDevice();
    // Makes the entry; the daemon opens it when it starts.
    bool Create(const std::string& devicesDir, Kind kind, bool pushCount, std::string* error);
    // Address-count controls the daemon has asked so far.
    std::uint64_t CountAsked() const { return countAsked_.load(); }
    // Waits until the daemon has opened it.
    bool WaitOpened(int timeoutMs, std::string* error);
    // One key frame (id 0x100, data[0] = code), written at once.
    bool SendKey(std::uint8_t code);
    void Close();

private:
    void Serve();

    Kind kind_ = Kind::Socket;
    bool pushCount_ = true;
    std::atomic<std::uint64_t> countAsked_{0};
    std::string path_;
    int listener_ = -1;
    int fd_ = -1;  // the connection, or the pty's master side
    std::thread thread_;
    std::atomic<bool> running_{false};
};

// zel-pendant-sim itself as the CAN driver, sent its key commands on its
// standard input. The time taken is when the harness writes the command, so
// the figures include the simulator's own wake-up and its write.
class SimulatorPendant {
public:
    ~SimulatorPendant();
    bool Start(const std::string& binary, const std::string& devicesDir, const cpu_set_t& cpus, bool pushCount,
               std::string* error);
    bool SendKey(std::uint8_t code);
    void Stop();

private:
    test::Process process_;
};

}  // namespace zel::bench
