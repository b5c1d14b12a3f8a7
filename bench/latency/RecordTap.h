// The observer of the input sink: the daemon's record sink writes into a FIFO
// that this tap reads without ever sleeping. Its thread spins on a
// non-blocking read on a CPU of its own, so seeing a record costs no wake-up
// of the harness; each record line gets the time it was read.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace zel::bench {

class RecordTap {
public:
    // Makes the FIFO and opens its reading end (so that the daemon's open for
    // writing does not block). False with *error set on failure.
    bool Open(const std::string& path, std::string* error);
    ~RecordTap();

    // Starts spinning on `cpu`, keeping up to `capacity` records.
    void Start(int cpu, std::size_t capacity);
    void Stop();

    // Records seen so far (safe to call while running).
    std::size_t Count() const { return count_.load(std::memory_order_acquire); }
    // The time and flags of record i (valid for i < Count()).
    std::int64_t TimeOf(std::size_t i) const { return times_[i]; }
    bool IsRelease(std::size_t i) const { return releases_[i] != 0; }
    // Lines that were not key records.
    std::size_t Other() const { return other_.load(); }
    // Times the spinning thread was off its CPU for more than 20 us (so that
    // what it read then may have waited), and the longest such gap.
    std::size_t Stalls() const { return stalls_.load(); }
    std::int64_t LongestStallNs() const { return longestStall_.load(); }
    // A writing end of the FIFO, for the floor's receiver.
    int OpenWriter() const;
    // Forgets what was seen; only while stopped.
    void Clear();

private:
    void Spin(int cpu);
    void TakeLine(const char* line, std::size_t size, std::int64_t now);

    int fd_ = -1;
    std::string path_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::vector<std::int64_t> times_;
    std::vector<std::uint8_t> releases_;
    std::atomic<std::size_t> count_{0};
    std::atomic<std::size_t> other_{0};
    std::atomic<std::size_t> stalls_{0};
    std::atomic<std::int64_t> longestStall_{0};
    std::string partial_;
};

}  // namespace zel::bench
