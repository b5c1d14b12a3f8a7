// The event log on RegisterEventSourceA and ReportEventA. The texts are
// rendered by the event viewer from the exe's own message table.
#pragma once

#include "platform/EventLog.h"

namespace zel::win32 {

class Win32EventLog final : public IEventLog {
public:
    EventSource RegisterEventSource(const char* sourceName) override;
    bool ReportEvent(EventSource source, std::uint16_t type, std::uint16_t category, std::uint32_t eventId,
                     std::uint16_t stringCount, const char* const* strings) override;
    bool DeregisterEventSource(EventSource source) override;
};

}  // namespace zel::win32
