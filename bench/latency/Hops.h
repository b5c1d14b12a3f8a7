// Where a key's time goes (--hops): the daemon stamps its hops into a shared
// file (platform/posix/HopStamps.h) and the harness splits each event's
// latency into them: the device's write to the driver thread's read, that
// read to the post to the main thread, the post to the input sink's write,
// and that write to the observer's sight of the record. The floor is split
// the same way into its two wake-ups.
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

class HopBreakdown {
public:
    static constexpr std::size_t kHops = 4;
    // The events of one series run since `before` (the file's counts then).
    void Add(const HopFile& file, const std::array<std::uint64_t, posix::hops::kHopCount>& before,
             const EventResult& result);
    void AddFloor(const FloorResult& floor);
    // The percentiles of each hop, and the tail: the events at or above the
    // end-to-end p99, how their time divides among the hops.
    void Print(const char* title) const;

private:
    std::vector<const char*> names_;
    std::array<std::vector<std::int64_t>, kHops> hops_;
    std::vector<std::int64_t> totals_;
    std::size_t unmatched_ = 0;
};

}  // namespace zel::bench
