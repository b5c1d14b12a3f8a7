/*
 * Splits the latency of key events into hops, using time stamps read from a ring that is mapped
 * from a shared file. A caller opens the HopFile, takes Counts before a series, runs it, and hands
 * both to Add, which reads the stamps made since then. Add and AddFloor only line up columns of
 * time points; AddChain turns the columns into differences and adds them to the totals that Print
 * summarises. Columns are matched by index, so row i has to be the same event in each of them.
 */
#include "bench/latency/Hops.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "bench/latency/Stats.h"

namespace zel::bench {

using posix::hops::Entry;
using posix::hops::Table;

HopFile::~HopFile() {
    if (table_ != nullptr) munmap(table_, sizeof(Table));
}

// Unlinking first gives a new inode, so a process that still maps an old file of this name cannot
// write into this one. ftruncate on the empty file fills it with zeros, so the counts start at 0.
// The mapping outlives the descriptor, which is closed on both paths.
bool HopFile::Open(const std::string& path, std::string* error) {
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    void* mapped = MAP_FAILED;
    if (fd >= 0 && ftruncate(fd, sizeof(Table)) == 0) {
        mapped = mmap(nullptr, sizeof(Table), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    if (fd >= 0) close(fd);
    if (mapped == MAP_FAILED) {
        *error = "cannot make the hop stamp file " + path + ": " + std::strerror(errno);
        return false;
    }
    table_ = static_cast<Table*>(mapped);
    return true;
}

std::array<std::uint64_t, posix::hops::kHopCount> HopFile::Counts() const {
    std::array<std::uint64_t, posix::hops::kHopCount> counts{};
    for (std::size_t h = 0; h < counts.size() && table_ != nullptr; ++h) {
        // Acquire keeps later reads of the entries from moving ahead of this load of the count.
        counts[h] = table_->count[h].load(std::memory_order_acquire);
    }
    return counts;
}

// The numbers from and to are running counts, and the slot is the number modulo kSlots. With a
// ring of 4 slots, from 0 and to 6, from becomes 2 and slots 2, 3, 0, 1 are read, oldest first.
std::vector<Entry> HopFile::Entries(posix::hops::Hop hop, std::uint64_t from, std::uint64_t to) const {
    std::vector<Entry> entries;
    if (table_ == nullptr) return entries;
    if (to > from + posix::hops::kSlots) from = to - posix::hops::kSlots;  // the older ones are overwritten
    for (std::uint64_t n = from; n < to; ++n) entries.push_back(table_->entries[hop][n % posix::hops::kSlots]);
    return entries;
}

std::vector<std::int64_t> StampTimes(const HopFile& file, posix::hops::Hop hop, std::uint64_t from, std::uint64_t to) {
    std::vector<std::int64_t> times;
    for (const Entry& e : file.Entries(hop, from, to)) times.push_back(e.ns);
    return times;
}

// Picks the tag whose number of posts is nearest to the number of events. For 1000 events and tags
// posted 3000, 1000 and 5 times, the distances are 2000, 0 and 995, so the second wins. On a tie
// the lowest tag stays, since the map is ordered and the comparison strict. Without posts the
// result is empty.
std::vector<std::int64_t> KeyPostTimes(const HopFile& file, std::uint64_t from, std::uint64_t to, std::size_t events) {
    const auto posted = file.Entries(posix::hops::kPosted, from, to);
    std::map<std::uint32_t, std::size_t> perTag;
    for (const Entry& e : posted) ++perTag[e.tag];
    std::uint32_t keyTag = 0;
    std::size_t best = ~std::size_t{0};
    for (const auto& [tag, count] : perTag) {
        const std::size_t off = count > events ? count - events : events - count;
        if (off < best) {
            best = off;
            keyTag = tag;
        }
    }
    std::vector<std::int64_t> posts;
    for (const Entry& e : posted) {
        if (e.tag == keyTag) posts.push_back(e.ns);
    }
    return posts;
}

// The indexes 0, 1 and 2 must agree with the values of kFrameRead, kPosted and kInputWritten. The
// last column is rebuilt as send time plus latency, which needs sentAt and latencies of equal
// length, as RunEvents fills them.
void HopBreakdown::Add(const HopFile& file, const HopCounts& before, const EventResult& result) {
    const auto after = file.Counts();
    std::vector<std::int64_t> seen;
    for (std::size_t i = 0; i < result.sentAt.size(); ++i) seen.push_back(result.sentAt[i] + result.latencies[i]);
    AddChain({"device write -> driver read", "driver read -> post to main", "post -> input written",
              "input written -> observed"},
             {result.sentAt, StampTimes(file, posix::hops::kFrameRead, before[0], after[0]),
              KeyPostTimes(file, before[1], after[1], result.sentAt.size()),
              StampTimes(file, posix::hops::kInputWritten, before[2], after[2]), seen});
}

void HopBreakdown::AddFloor(const FloorResult& floor) {
    std::vector<std::int64_t> read, woke;
    for (std::size_t i = 0; i < floor.sentAt.size() && i < floor.readAt.size() && i < floor.wokeAt.size(); ++i) {
        // A negative time: that event was not taken; out of order below.
        read.push_back(floor.readAt[i] < 0 ? floor.sentAt[i] - 1 : floor.readAt[i]);
        woke.push_back(floor.wokeAt[i] < 0 ? floor.sentAt[i] - 1 : floor.wokeAt[i]);
    }
    AddChain({"write -> reader read", "reader read -> receiver woke"}, {floor.sentAt, read, woke});
}

// Points at 100, 130 and 180 give hops of 30 and 50 and a total of 80, so the hops of an event add
// up to its total. Repeated calls accumulate but replace the names, so one breakdown should be fed
// the same chain throughout.
void HopBreakdown::AddChain(const std::vector<const char*>& names,
                            const std::vector<std::vector<std::int64_t>>& points) {
    names_ = names;
    hops_.resize(names_.size());
    if (points.size() != names_.size() + 1) return;
    const std::size_t events = points[0].size();
    std::size_t n = events;
    for (const auto& point : points) n = std::min(n, point.size());
    unmatched_ += events - n;
    for (std::size_t i = 0; i < n; ++i) {
        bool ordered = true;
        for (std::size_t h = 0; h < names_.size(); ++h) ordered = ordered && points[h + 1][i] >= points[h][i];
        if (!ordered) {
            ++unmatched_;
            continue;
        }
        // Every hop and the total get one entry per matched event, which keeps the columns equally
        // long; Print relies on this when it indexes hops_ by a position in totals_.
        for (std::size_t h = 0; h < names_.size(); ++h) hops_[h].push_back(points[h + 1][i] - points[h][i]);
        totals_.push_back(points.back()[i] - points.front()[i]);
    }
}

void HopBreakdown::Print(const char* title) const {
    std::printf("\n  hops, %s (%zu events%s)\n", title, totals_.size(),
                unmatched_ != 0 ? (", " + std::to_string(unmatched_) + " not matched").c_str() : "");
    if (totals_.empty()) return;
    for (std::size_t h = 0; h < names_.size(); ++h) {
        std::printf("    %-32s %s\n", names_[h], FormatMicros(Summarise(hops_[h])).c_str());
    }
    std::printf("    %-32s %s\n", "end to end", FormatMicros(Summarise(totals_)).c_str());
    // The tail: events at or above the end-to-end p99.
    const double p99 = Summarise(totals_).p99;
    std::vector<double> sums(names_.size(), 0.0);
    double total = 0;
    std::size_t tail = 0;
    for (std::size_t i = 0; i < totals_.size(); ++i) {
        if (static_cast<double>(totals_[i]) < p99) continue;
        ++tail;
        total += static_cast<double>(totals_[i]);
        for (std::size_t h = 0; h < names_.size(); ++h) sums[h] += static_cast<double>(hops_[h][i]);
    }
    // Means and shares both come from sums over the tail. Two tail events of 90 and 110 us that
    // spent 30 and 70 us in one hop show 50.0 us and 50% for it.
    std::printf("    tail (%zu events at or above p99, mean %.1f us):", tail, total / 1e3 / static_cast<double>(tail));
    for (std::size_t h = 0; h < names_.size(); ++h) {
        std::printf("%s %s %.1f us (%.0f%%)", h == 0 ? "" : ";", names_[h], sums[h] / 1e3 / static_cast<double>(tail),
                    100.0 * sums[h] / total);
    }
    std::printf("\n");
}

}  // namespace zel::bench
