// Live diagnostics for a technician (`zelctl monitor`): while a monitor is
// attached, the service describes what passes through it, one line per event
// (frames read, key events, input records, event-log entries).
//
// With nothing attached, Active() is one atomic load and the callers format
// and publish nothing, so the key path costs no more than without it.
#pragma once

#include <string_view>

namespace zel {

class IMonitor {
public:
    virtual ~IMonitor() = default;

    // True while at least one monitor is attached.
    virtual bool Active() const = 0;
    // One line without its end; the platform adds the time stamp. Never
    // blocks: a monitor that cannot take the line is dropped.
    virtual void Publish(std::string_view line) = 0;
};

// A monitor that is never attached, for platforms and tests without one.
class CNoMonitor final : public IMonitor {
public:
    bool Active() const override { return false; }
    void Publish(std::string_view) override {}
};

inline IMonitor& NoMonitor() {
    static CNoMonitor none;
    return none;
}

}  // namespace zel
