// The event log on RegisterEventSourceA and ReportEventA. The texts are
// rendered by the event viewer from the exe's own message table; an attached
// monitor gets each entry rendered from the catalogue as an "event" line.
#pragma once

#include "platform/EventLog.h"
#include "platform/Monitor.h"

namespace zel::win32 {

class Win32EventLog final : public IEventLog {
public:
    EventSource RegisterEventSource(const char* sourceName) override;
    bool ReportEvent(EventSource source, std::uint16_t type, std::uint16_t category, std::uint32_t eventId,
                     std::uint16_t stringCount, const char* const* strings) override;
    bool DeregisterEventSource(EventSource source) override;

    // The monitor that gets every entry; set before the service starts.
    void SetMonitor(IMonitor* monitor) { monitor_ = monitor; }

private:
    IMonitor* monitor_ = nullptr;
};

}  // namespace zel::win32
