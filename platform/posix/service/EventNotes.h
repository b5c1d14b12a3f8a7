// What the Linux event log adds to a catalogue entry for the person reading
// it: the text behind a Windows error number the entry keeps, the device
// behind a driver path, and what to do. The entry's id and strings stay as
// the service wrote them; a peer's orderly close is information, not a
// warning.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zel::posix {

struct EventNote {
    std::uint16_t type;  // the entry's type as logged
    std::string suffix;  // added to the rendered text; empty: nothing
};

// Why a device path's last open failed ("/run/zelservice/devices/NuvRax: No
// such file or directory"), or empty when not known.
using OpenFailureLookup = std::function<std::string(const std::string& devicePath)>;

EventNote NoteEvent(std::uint16_t type, std::uint32_t eventId, const std::vector<std::string>& strings,
                    const OpenFailureLookup& openFailure);

// The strerror text of a Windows Sockets error number as this platform maps
// it, or empty for a number it does not give.
std::string WsaErrorText(int wsaError);

}  // namespace zel::posix
