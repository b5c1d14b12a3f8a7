// The one table of service state names, for the daemon's control protocol
// and for zelctl on every platform.
#include "platform/ServiceManager.h"

namespace zel {
namespace {

struct StateName {
    std::uint32_t state;
    const char* name;
};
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
        if (name == entry.name) return entry.state;
    }
    return std::nullopt;
}

}  // namespace zel
