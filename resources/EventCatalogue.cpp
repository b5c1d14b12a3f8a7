/*
 * Turns an event id and its insertion strings into text, using a table generated at compile time
 * from the .def list. RenderEvent looks the id up with FindEvent, walks the text once and leaves
 * numbered insertions to AppendInsertion. The table is constant, so returned entries and spans
 * stay valid for the life of the program.
 */
#include "resources/EventCatalogue.h"

#include <cstdio>

namespace zel {

namespace {

constexpr EventEntry kEntries[] = {
#define ZEL_EVENT(name, id, text) {#name, id, text},
#include "resources/EventCatalogue.def"
#undef ZEL_EVENT
};

void AppendInsertion(std::string& out, std::size_t index, const char* const* strings, std::size_t count) {
    // Insertions count from 1 and the array from 0, so %1 takes strings[0].
    if (index >= 1 && index <= count && strings != nullptr && strings[index - 1] != nullptr) {
        out += strings[index - 1];
    } else {
        out += '%';
        out += std::to_string(index);
    }
}

}  // namespace

std::span<const EventEntry> EventCatalogue() { return kEntries; }

const EventEntry* FindEvent(std::uint32_t id) {
    for (const EventEntry& entry : kEntries) {
        if (entry.id == id) return &entry;
    }
    return nullptr;
}

std::string RenderEvent(std::uint32_t id, const char* const* strings, std::size_t count) {
    const EventEntry* entry = FindEvent(id);
    std::string out;
    if (entry == nullptr) {
        char head[32];
        std::snprintf(head, sizeof head, "event 0x%08lx:", static_cast<unsigned long>(id));
        out = head;
        for (std::size_t i = 0; i < count; ++i) {
            out += ' ';
            out += (strings != nullptr && strings[i] != nullptr) ? strings[i] : "";
        }
        return out;
    }
    for (const char* p = entry->text; *p != '\0'; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        if (p[1] == '%') {
            out += '%';
            ++p;
        } else if (p[1] >= '1' && p[1] <= '9') {
            std::size_t index = 0;
            // Stops with p on the last digit, since the outer loop's increment steps past it;
            // "%12" gives index 12.
            while (p[1] >= '0' && p[1] <= '9') {
                index = index * 10 + static_cast<std::size_t>(p[1] - '0');
                ++p;
            }
            AppendInsertion(out, index, strings, count);
        } else {
            // A lone '%' is kept, also at the end of the text.
            out += '%';
        }
    }
    if (out.size() >= 2 && out.compare(out.size() - 2, 2, "\r\n") == 0) out.resize(out.size() - 2);
    return out;
}

}  // namespace zel
