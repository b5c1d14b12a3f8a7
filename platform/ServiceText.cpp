// The service manager's values as text, for the daemon's control protocol and
// for zelctl on every platform: the state names and numbers as typed.
#include "platform/ServiceManager.h"

namespace zel {
namespace {

struct StateName {
    std::uint32_t state;
    const char* name;
};
// Both lookups scan this one table, so a name produced from a state reads back as the same state.
constexpr StateName kStateNames[] = {
    {1, "STOPPED"},          {2, "START_PENDING"}, {3, "STOP_PENDING"}, {4, "RUNNING"},
    {5, "CONTINUE_PENDING"}, {6, "PAUSE_PENDING"}, {7, "PAUSED"},
};

}  // namespace

const char* ServiceStateName(std::uint32_t state) {
    for (const auto& entry : kStateNames) {
        if (entry.state == state) return entry.name;
    }
    return nullptr;
}

std::optional<std::uint32_t> ServiceStateFromName(std::string_view name) {
    for (const auto& entry : kStateNames) {
        // Compares contents, case included, so "running" finds nothing.
        if (name == entry.name) return entry.state;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> ParseControlNumber(std::string_view text) {
    unsigned base = 10;
    // A bare "0x" fails the size test, stays decimal and is then refused at the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    // Ten decimal digits reach at most 9999999999, so the 64-bit sum below cannot overflow;
    // leading zeros count towards the limit.
    if (text.empty() || text.size() > (base == 16 ? 8u : 10u)) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        // For "0x1F" the value goes to 1, then to 1 * 16 + 15 = 31.
        value = value * base + digit;
    }
    // Only decimal input can be too large here: 4294967296 has ten digits but needs 33 bits.
    if (value > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

}  // namespace zel
