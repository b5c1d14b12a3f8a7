// The floor this design cannot go below: a bare program that does only the
// two wake-ups of the key path. Another process writes a 14-byte frame to a
// descriptor; a thread wakes from its epoll wait, reads the frame and posts to
// a second thread through an eventfd; the second thread wakes. The latency of
// one event is from just before the write to just after the second wake-up.
#pragma once

#include <cstdint>
#include <vector>

#include "bench/latency/Host.h"

namespace zel::bench {

enum class FloorTransport {
    UnixSocket,  // a stream socket pair: the floor as defined
    Pty,         // a pseudo-terminal, as the pendant simulator's devices are
    Tcp,         // TCP over loopback, as the peer is
};

const char* FloorTransportName(FloorTransport transport);

struct FloorOptions {
    FloorTransport transport = FloorTransport::UnixSocket;
    int events = 10000;
    std::int64_t spacingNs = 2'000'000;
    cpu_set_t cpus{};
    SchedParams reader;    // the thread that wakes on the frame (as the driver thread)
    SchedParams receiver;  // the thread that wakes on the eventfd (as the main thread)
    // When set, the receiver also writes one record line here after waking,
    // as the daemon's record sink does, so that the floor can be seen through
    // the same observer as the daemon.
    int sinkFd = -1;
};

struct FloorResult {
    std::vector<std::int64_t> sentAt;  // per event, just before the write
    std::vector<std::int64_t> readAt;  // per event, when the reader had its bytes; -1 if never
    std::vector<std::int64_t> wokeAt;  // per event, just after the second wake-up; -1 if never
    // wokeAt - sentAt of every event that arrived.
    std::vector<std::int64_t> Latencies() const;
};

// Empty on a set-up failure.
FloorResult RunFloor(const FloorOptions& options);

}  // namespace zel::bench
