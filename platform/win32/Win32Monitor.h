// The monitors of the Windows service: clients of the named pipe
// \\.\pipe\ZelService.monitor (MonitorPipe.h: SYSTEM and Administrators
// only, local clients only). Each published line gets a time stamp and is
// queued for every attached monitor; a thread of its own listens for clients
// and writes the queues out with overlapped writes, so publishing never
// waits for a monitor. A monitor whose queue outgrows kMaxMonitorBacklog (it
// does not read) is dropped; at most kMaxMonitors pipe instances exist.
// Includes no system header.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/Monitor.h"
#include "platform/win32/MonitorPipe.h"

namespace zel::win32 {

inline constexpr std::size_t kMaxMonitors = kMonitorPipeInstances;
inline constexpr std::size_t kMaxMonitorBacklog = 256 * 1024;

class Win32Monitor final : public IMonitor {
public:
    Win32Monitor();
    ~Win32Monitor() override;
    Win32Monitor(const Win32Monitor&) = delete;
    Win32Monitor& operator=(const Win32Monitor&) = delete;

    bool Active() const override { return attached_.load(std::memory_order_acquire) > 0; }
    void Publish(std::string_view line) override;

    // Starts the pipe server's thread; false when it cannot be started.
    bool Start();
    // Ends the thread and closes every pipe instance.
    void Stop();
    // The monitors attached now.
    std::size_t Attached() const { return static_cast<std::size_t>(attached_.load(std::memory_order_acquire)); }

    struct Server;

private:
    std::atomic<int> attached_{0};
    std::unique_ptr<Server> server_;
};

// "HH:MM:SS.uuuuuu " of the wall clock, local time.
std::string MonitorTimeStamp();

}  // namespace zel::win32
