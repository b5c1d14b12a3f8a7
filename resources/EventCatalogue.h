// The event message catalogue, as data: ids, severities and texts from
// EventCatalogue.def, lookup by id and rendering with the insertion strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace zel {

#define ZEL_EVENT(name, id, text) inline constexpr std::uint32_t name = id;
#include "resources/EventCatalogue.def"
#undef ZEL_EVENT

// The two top bits of an event id.
enum class EventSeverity : std::uint8_t { Success = 0, Informational = 1, Warning = 2, Error = 3 };

struct EventEntry {
    const char* name;  // the constant's name, e.g. "kEventListening"
    std::uint32_t id;
    const char* text;  // with %1..%3 and the trailing CR LF
};

// Every entry, in catalogue order.
std::span<const EventEntry> EventCatalogue();
// The entry for an id, or null when the catalogue has none.
const EventEntry* FindEvent(std::uint32_t id);
constexpr EventSeverity SeverityOf(std::uint32_t id) { return static_cast<EventSeverity>(id >> 30); }

// The text of an event with %1..%n replaced by strings[0..count-1] and the
// trailing CR LF dropped. An insertion without a string stays as written
// ("%3"); "%%" gives "%". An id missing from the catalogue renders as
// "event 0x0000002a:" followed by the strings, each after a space.
std::string RenderEvent(std::uint32_t id, const char* const* strings, std::size_t count);

}  // namespace zel
