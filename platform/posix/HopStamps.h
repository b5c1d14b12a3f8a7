// Time stamps at the hops of the key path, for the latency harness
// (bench/latency, --hops): when the environment names a file in
// ZEL_HOP_STAMPS at the first stamp, the file is made and mapped, and each
// hop writes CLOCK_MONOTONIC into a ring of its own; without it a stamp is
// one test of a flag. Nothing here allocates or makes a system call on the
// key path once the file is mapped.
#pragma once

#include <atomic>
#include <cstdint>

namespace zel::posix::hops {

enum Hop : std::uint32_t {
    kFrameRead = 0,      // a device read completed with bytes (on the thread that took them in)
    kPosted = 1,         // a message posted to a thread's queue (tag: the message id)
    kInputWritten = 2,   // input written: record, uinput about to write a batch; XTest, Wayland a record flushed
    kAgentSent = 3,      // the daemon's send of a key message to a session agent
    kAgentReceived = 4,  // a session agent's receipt of a message from the daemon
    kHopCount = 5,
};

inline constexpr std::uint32_t kSlots = 1u << 16;  // per hop, a ring

struct Entry {
    std::int64_t ns;
    std::uint32_t tag;
    std::uint32_t reserved;
};

// The mapped file: counts first, then each hop's ring; entry n of a hop is
// at slot n % kSlots.
struct Table {
    std::atomic<std::uint64_t> count[kHopCount];
    Entry entries[kHopCount][kSlots];
};

void Stamp(Hop hop, std::uint32_t tag = 0);

}  // namespace zel::posix::hops
