// One event-log entry as one line of text, for sinks that render the
// catalogue themselves and for the monitor's "event" lines:
//   event 0x40000004 information ZelService: listening to port 5100
#pragma once

#include <cstdint>
#include <string>

namespace zel {

// The name of an event type in the line: success, information, warning, error.
std::string EventTypeName(std::uint16_t type);
// The catalogue text of an entry; control characters are replaced so that an
// entry is always one line.
std::string RenderEventText(std::uint32_t eventId, std::uint16_t stringCount, const char* const* strings);
// The whole line (without a line end) for one entry.
std::string FormatEventLine(std::uint16_t type, std::uint32_t eventId, std::uint16_t stringCount,
                            const char* const* strings);

}  // namespace zel
