// Readers of the service's 32-bit parameters. Only a REG_DWORD value of at
// most four bytes counts; anything else is absent.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Settings.h"

namespace zel {

inline constexpr const char* kParameterKeyPath = "SYSTEM\\CurrentControlSet\\Services\\ZelService\\Parameter";
// The peer's TCP port when none is stored.
inline constexpr std::int32_t kDefaultPeerPort = 5100;

// The stored value when it exists as a REG_DWORD, else the default.
std::uint32_t ReadParamDword(ISettings& settings, const char* name, std::uint32_t defaultValue);
// True when the value exists as a REG_DWORD; then *destination holds it,
// otherwise *destination is left as it was.
bool QueryParamDword(ISettings& settings, const char* name, std::uint32_t* destination);
// What is stored under a name: nothing, a REG_DWORD, or a value that is
// there but not a four-byte REG_DWORD (another type, another size, or
// unreadable data); `type` and `size` are what the store gave.
struct ParamProbe {
    enum class Kind { Absent, Dword, Unusable } kind = Kind::Absent;
    std::uint32_t value = 0;
    std::uint32_t type = 0;
    std::uint32_t size = 0;
};
ParamProbe ProbeParamDword(ISettings& settings, const char* name);
// Why an unusable value cannot be read, for an event: "a value of type 1,
// not REG_DWORD", "a REG_DWORD of 8 bytes, not 4".
std::string UnusableReason(const ParamProbe& probe);

// The TCP port of the peer socket: "Port" as stored, else kDefaultPeerPort.
std::int32_t ReadServicePort(ISettings& settings);

}  // namespace zel
