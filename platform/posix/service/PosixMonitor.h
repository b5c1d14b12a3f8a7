// The monitors of the Linux daemon: connections of the control socket that
// asked for "monitor". Each published line gets a time stamp and is queued
// for every attached monitor; a thread of its own writes the queues out, so
// publishing never waits for a monitor. A monitor whose queue outgrows
// kMaxMonitorBacklog (it does not read) is dropped; at most kMaxMonitors.
// A monitor that leaves lines unread makes no progress: after
// MonitorLimits::replaceAfter a new monitor may take its place when all are
// taken, and after MonitorLimits::dropAfter it is dropped, traffic or not.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/Monitor.h"
#include "platform/posix/UniqueFd.h"

namespace zel::posix {

inline constexpr std::size_t kMaxMonitors = 4;
inline constexpr std::size_t kMaxMonitorBacklog = 256 * 1024;

struct MonitorLimits {
    // A new monitor, with every place taken, replaces the one that has read
    // nothing of what waits for it for the longest, once that is this long.
    std::chrono::milliseconds replaceAfter{1000};
    // A monitor that has read nothing of what waits for it this long goes.
    std::chrono::milliseconds dropAfter{30000};
};

class PosixMonitor final : public IMonitor {
public:
    explicit PosixMonitor(MonitorLimits limits = {}) : limits_(limits) {}
    ~PosixMonitor() override;
    PosixMonitor(const PosixMonitor&) = delete;
    PosixMonitor& operator=(const PosixMonitor&) = delete;

    bool Active() const override { return attached_.load(std::memory_order_acquire) > 0; }
    void Publish(std::string_view line) override;

    // Takes a connected stream socket as a monitor, moving from fd; its first
    // line is the greeting. When kMaxMonitors are attached, the one stalled
    // longest (at least replaceAfter) is closed to make room; false, leaving
    // fd, when none is, or the writer cannot be set up.
    bool Attach(UniqueFd& fd, std::string_view greeting = "monitor\n");
    std::size_t Attached() const { return static_cast<std::size_t>(attached_.load()); }

private:
    struct Sink {
        UniqueFd fd;
        std::string backlog;
        bool dropped = false;
        bool watchingRoom = false;  // EPOLLOUT is in the watch
        // Unread bytes (queued here or in the socket) when last looked at,
        // and since when it has read none of them; unset while nothing waits.
        std::size_t unread = 0;
        std::chrono::steady_clock::time_point stalledSince{};
    };
    using Clock = std::chrono::steady_clock;

    bool StartWriter();  // mutex_ held
    void Run();
    void Flush();                    // mutex_ held: sends what each sink can take now
    void Remove(std::size_t index);  // mutex_ held
    void Wake();
    // mutex_ held: updates the sink's stall; true when it read since last.
    void CheckProgress(Sink& sink, Clock::time_point now);
    // mutex_ held: drops the sinks stalled for dropAfter; the wait in
    // milliseconds until the next check is due (-1: none).
    int DropStalled();

    const MonitorLimits limits_;
    std::atomic<int> attached_{0};
    std::mutex mutex_;
    std::vector<Sink> sinks_;
    UniqueFd wake_;
    UniqueFd epoll_;
    std::thread writer_;
    bool stopping_ = false;
};

// "HH:MM:SS.uuuuuu " of the wall clock, local time.
std::string MonitorTimeStamp();

}  // namespace zel::posix
