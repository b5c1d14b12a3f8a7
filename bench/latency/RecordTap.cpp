/*
 * Reads the daemon's record lines from a FIFO in a busy loop and keeps a time and a press or
 * release mark for each key record. Clear and Start come before a run and Stop after it; Start
 * sizes the arrays but leaves the counters to Clear. While the thread runs it alone writes the
 * arrays, and the atomic record count tells other threads which entries are complete.
 */
#include "bench/latency/RecordTap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "bench/latency/Host.h"

namespace zel::bench {

bool RecordTap::Open(const std::string& path, std::string* error) {
    unlink(path.c_str());
    if (mkfifo(path.c_str(), 0600) != 0) {
        *error = "mkfifo " + path + ": " + std::strerror(errno);
        return false;
    }
    // O_NONBLOCK lets the open succeed before there is a writer, and makes later reads return at
    // once when the FIFO is empty.
    fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        *error = "open " + path + ": " + std::strerror(errno);
        return false;
    }
    // Room for many records, so a writer is never held up by the pipe.
    fcntl(fd_, F_SETPIPE_SZ, 1 << 20);
    path_ = path;
    return true;
}

// The thread must end before the descriptor it reads is closed.
RecordTap::~RecordTap() {
    Stop();
    if (fd_ >= 0) close(fd_);
    if (!path_.empty()) unlink(path_.c_str());
}

void RecordTap::Start(int cpu, std::size_t capacity) {
    Stop();
    times_.assign(capacity, 0);
    releases_.assign(capacity, 0);
    running_ = true;
    thread_ = std::thread([this, cpu] { Spin(cpu); });
}

void RecordTap::Stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
}

// The tap's own reading end has to be open, or a non-blocking open for writing fails with ENXIO.
// The caller closes the descriptor.
int RecordTap::OpenWriter() const { return open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); }

void RecordTap::Clear() {
    count_ = 0;
    other_ = 0;
    stalls_ = 0;
    longestStall_ = 0;
    // Half a line left from the last run would otherwise be joined to the first line of the next.
    partial_.clear();
}

void RecordTap::Spin(int cpu) {
    if (cpu >= 0) PinCurrentThread(cpu);
    // As favoured as an ordinary thread can be, so that other work on this
    // CPU rarely takes it off; the stalls that remain are counted.
    SchedParams favoured;
    favoured.nice = -20;
    ApplyScheduling(favoured);
    char buffer[4096];
    std::int64_t last = NowNs();
    while (running_.load(std::memory_order_relaxed)) {
        const ssize_t got = read(fd_, buffer, sizeof buffer);
        const std::int64_t now = NowNs();
        // The gap runs from one read's return to the next, so 35,000 ns counts as a stall and
        // exactly 20,000 does not.
        if (now - last > 20'000) {
            stalls_.fetch_add(1, std::memory_order_relaxed);
            if (now - last > longestStall_.load(std::memory_order_relaxed)) longestStall_.store(now - last);
        }
        last = now;
        if (got <= 0) continue;
        // Lines may be split across reads. With "ke" kept from before, a read of "y 1" plus a
        // newline and "key" completes "key 1" and keeps "key" for the next read. Lines completed
        // by the same read share one time.
        std::size_t start = 0;
        for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
            if (buffer[i] != '\n') continue;
            if (!partial_.empty()) {
                partial_.append(buffer + start, i - start);
                TakeLine(partial_.data(), partial_.size(), now);
                partial_.clear();
            } else {
                TakeLine(buffer + start, i - start, now);
            }
            start = i + 1;
        }
        partial_.append(buffer + start, static_cast<std::size_t>(got) - start);
    }
}

void RecordTap::TakeLine(const char* line, std::size_t size, std::int64_t now) {
    const std::string_view text(line, size);
    if (text.rfind("key ", 0) != 0) {
        other_.fetch_add(1);
        return;
    }
    const std::size_t i = count_.load(std::memory_order_relaxed);
    // A full array drops the record without counting it; growing the array here would move entries
    // that other threads may be reading.
    if (i >= times_.size()) return;
    times_[i] = now;
    releases_[i] =
        text.find("flags=0x0002") != std::string_view::npos || text.find("flags=0x0003") != std::string_view::npos;
    // Published last: the release store pairs with the acquire load in Count, so whoever sees the
    // new count also sees the entry.
    count_.store(i + 1, std::memory_order_release);
}

}  // namespace zel::bench
