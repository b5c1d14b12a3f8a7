// The one event-log writer. %1 is always the service name.
#pragma once

#include <cstdint>

#include "platform/EventLog.h"
#include "resources/EventCatalogue.h"

namespace zel {

inline constexpr const char* kServiceName = "ZelService";

// Writes one entry under the event source "ZelService" with the strings
// {service name, second, third}; an absent second string moves the third into
// %2. False when the source could not be opened or the entry not written.
bool LogServiceEvent(IEventLog& log, std::uint16_t type, std::uint32_t id, const char* second = nullptr,
                     const char* third = nullptr);

}  // namespace zel
