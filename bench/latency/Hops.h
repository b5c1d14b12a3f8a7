// Where a key's time goes (--hops): the daemon stamps its hops into a shared
// file (platform/posix/HopStamps.h) and the harness splits each event's
// latency into them: the device's write to the driver thread's read, that
// read to the post to the main thread, the post to the input sink's write,
// and that write to the observer's sight of the record. The floor is split
// the same way into its two wake-ups, and the session agent's path
// (AgentHop.h) into its hops through the agent.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/latency/Floor.h"
#include "bench/latency/KeySources.h"
#include "platform/posix/HopStamps.h"

namespace zel::bench {

// The stamp file, made here before the daemon starts and mapped.
class HopFile {
public:
    ~HopFile();
    bool Open(const std::string& path, std::string* error);
    bool IsOpen() const { return table_ != nullptr; }
    std::array<std::uint64_t, posix::hops::kHopCount> Counts() const;
    // Entries [from, to) of a hop, oldest first (those still in the ring).
    std::vector<posix::hops::Entry> Entries(posix::hops::Hop hop, std::uint64_t from, std::uint64_t to) const;

private:
    posix::hops::Table* table_ = nullptr;
};

using HopCounts = std::array<std::uint64_t, posix::hops::kHopCount>;

// The times of a hop's stamps [from, to), oldest first.
std::vector<std::int64_t> StampTimes(const HopFile& file, posix::hops::Hop hop, std::uint64_t from, std::uint64_t to);
// The posts [from, to) of the message posted once per event (of `events`):
// the key's post to the main thread. Other posts (a thread's to itself,
// timers) have other ids and other counts.
std::vector<std::int64_t> KeyPostTimes(const HopFile& file, std::uint64_t from, std::uint64_t to, std::size_t events);

class HopBreakdown {
public:
    // The events of one series run since `before` (the file's counts then).
    void Add(const HopFile& file, const HopCounts& before, const EventResult& result);
    void AddFloor(const FloorResult& floor);
    // Any chain of time points: points[k][i] is event i's time at point k,
    // the first its send, the last its end; names[k] the hop from point k to
    // k + 1. Events missing from a point, or whose points are out of order,
    // are counted as not matched.
    void AddChain(const std::vector<const char*>& names, const std::vector<std::vector<std::int64_t>>& points);
    // The percentiles of each hop, and the tail: the events at or above the
    // end-to-end p99, how their time divides among the hops.
    void Print(const char* title) const;
    // End to end, per matched event.
    const std::vector<std::int64_t>& Totals() const { return totals_; }
    std::size_t Unmatched() const { return unmatched_; }

private:
    std::vector<const char*> names_;
    std::vector<std::vector<std::int64_t>> hops_;
    std::vector<std::int64_t> totals_;
    std::size_t unmatched_ = 0;
};

}  // namespace zel::bench
