// The monitors of the Linux daemon: connections of the control socket that
// asked for "monitor". Each published line gets a time stamp and is queued
// for every attached monitor; a thread of its own writes the queues out, so
// publishing never waits for a monitor. A monitor whose queue outgrows
// kMaxMonitorBacklog (it does not read) is dropped; at most kMaxMonitors.
#pragma once

#include <atomic>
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

class PosixMonitor final : public IMonitor {
public:
    PosixMonitor() = default;
    ~PosixMonitor() override;
    PosixMonitor(const PosixMonitor&) = delete;
    PosixMonitor& operator=(const PosixMonitor&) = delete;

    bool Active() const override { return attached_.load(std::memory_order_acquire) > 0; }
    void Publish(std::string_view line) override;

    // Takes a connected stream socket as a monitor, moving from fd; its first
    // line is the greeting. False, leaving fd, when kMaxMonitors are attached
    // or the writer cannot be set up.
    bool Attach(UniqueFd& fd, std::string_view greeting = "monitor\n");
    std::size_t Attached() const { return static_cast<std::size_t>(attached_.load()); }

private:
    struct Sink {
        UniqueFd fd;
        std::string backlog;
        bool dropped = false;
        bool watchingRoom = false;  // EPOLLOUT is in the watch
    };

    bool StartWriter();  // mutex_ held
    void Run();
    void Flush();                    // mutex_ held: sends what each sink can take now
    void Remove(std::size_t index);  // mutex_ held
    void Wake();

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
