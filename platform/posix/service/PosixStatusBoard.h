// What the daemon tells `zelctl status` beside the service status: its
// process, since when it runs, the settings file and input in use, each
// pendant driver and the peer with the time of their last change, and the
// keys passed on. The core reports into it from several threads; a status
// request reads it from the service manager's.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/StatusReport.h"

namespace zel::posix {

class PosixStatusBoard final : public IStatusReport {
public:
    using TimePoint = std::chrono::system_clock::time_point;

    explicit PosixStatusBoard(TimePoint started = std::chrono::system_clock::now());

    void DriverState(std::string_view path, bool open) override;
    void PeerListening(std::string_view where) override;
    void PeerConnected(std::string_view from) override;
    void KeyPassed() override;

    // The "detail LABEL: TEXT" lines, each ending in '\n', as of now.
    std::string Describe(const std::string& settingsPath, const std::string& input, TimePoint now) const;

private:
    // A text with the time it last changed.
    struct Since {
        std::string text;
        TimePoint since;
    };
    struct Driver {
        std::string path;
        bool open = false;
        TimePoint since;
    };
    static void Change(Since& entry, std::string_view text, TimePoint now);

    const TimePoint started_;
    mutable std::mutex mutex_;
    std::vector<Driver> drivers_;  // in the order first reported
    Since listening_;
    Since connected_;
    std::uint64_t keys_ = 0;
};

// "3 d 4 h", "2 h 5 min", "4 min 10 s", "12 s": a span for a person, two units at most.
std::string SpanText(std::chrono::seconds span);
// "2027-01-01 21:40:03 UTC" in the local time zone.
std::string WallTimeText(PosixStatusBoard::TimePoint when);

}  // namespace zel::posix
