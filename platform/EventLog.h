// The event log. Where the platform has no log that renders messages from a
// catalogue, the sink renders the catalogue text itself (resources/) and keeps
// the event id and type with the entry.
#pragma once

#include "platform/Types.h"

namespace zel {

inline constexpr std::uint16_t kEventlogSuccess = 0;
inline constexpr std::uint16_t kEventlogErrorType = 1;
inline constexpr std::uint16_t kEventlogWarningType = 2;
inline constexpr std::uint16_t kEventlogInformationType = 4;

class IEventLog {
public:
    virtual ~IEventLog() = default;

    // RegisterEventSourceA(NULL, sourceName): null on failure.
    virtual EventSource RegisterEventSource(const char* sourceName) = 0;
    // ReportEventA(source, type, category, id, NULL, count, 0, strings, NULL).
    virtual bool ReportEvent(EventSource source, std::uint16_t type, std::uint16_t category, std::uint32_t eventId,
                             std::uint16_t stringCount, const char* const* strings) = 0;
    virtual bool DeregisterEventSource(EventSource source) = 0;
};

}  // namespace zel
