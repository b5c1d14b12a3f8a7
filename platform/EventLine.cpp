/*
 * Turns an event-log entry into one line of text. FormatEventLine writes the id and the type's
 * name, then appends what RenderEventText gets from the catalogue through RenderEvent and clears
 * of control characters. No state is kept between calls.
 */
#include "platform/EventLine.h"

#include <cstdio>
#include <vector>

#include "platform/EventLog.h"
#include "resources/EventCatalogue.h"

namespace zel {
namespace {

struct TypeName {
    std::uint16_t type;
    const char* name;
};
constexpr TypeName kTypeNames[] = {
    {kEventlogSuccess, "success"},     {kEventlogErrorType, "error"},
    {kEventlogWarningType, "warning"}, {kEventlogInformationType, "information"},
    {0x0008, "audit-success"},         {0x0010, "audit-failure"},
};

}  // namespace

std::string EventTypeName(std::uint16_t type) {
    for (const auto& entry : kTypeNames) {
        if (entry.type == type) return entry.name;
    }
    char name[24];
    std::snprintf(name, sizeof name, "type-0x%04x", unsigned{type});
    return name;
}

std::string RenderEventText(std::uint32_t eventId, std::uint16_t stringCount, const char* const* strings) {
    std::vector<const char*> safe;
    // A null array gives an empty list and a null entry an empty string, so RenderEvent is handed
    // no null string.
    for (std::uint16_t i = 0; strings != nullptr && i < stringCount; ++i) {
        safe.push_back(strings[i] != nullptr ? strings[i] : "");
    }
    std::string text = RenderEvent(eventId, safe.data(), safe.size());
    for (char& c : text) {
        // Replaced one for one: CR LF becomes two spaces. The cast below keeps bytes from 0x80 up,
        // which a signed char would put below 0x20.
        if (c == '\r' || c == '\n' || c == '\t') {
            c = ' ';
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            c = '?';
        }
    }
    return text;
}

std::string FormatEventLine(std::uint16_t type, std::uint32_t eventId, std::uint16_t stringCount,
                            const char* const* strings) {
    // The longest head, with "audit-success", is 31 characters.
    char head[64];
    std::snprintf(head, sizeof head, "event 0x%08x %s ", unsigned{eventId}, EventTypeName(type).c_str());
    return head + RenderEventText(eventId, stringCount, strings);
}

}  // namespace zel
