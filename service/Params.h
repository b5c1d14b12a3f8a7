// Readers of the service's 32-bit parameters. Only a REG_DWORD value of at
// most four bytes counts; anything else is absent.
#pragma once

#include <cstdint>

#include "platform/Settings.h"

namespace zel {

inline constexpr const char* kParameterKeyPath = "SYSTEM\\CurrentControlSet\\Services\\ZelService\\Parameter";
inline constexpr std::int32_t kDefaultPort = 5100;

// The stored value when it exists as a REG_DWORD, else the default.
std::uint32_t ReadParamDword(ISettings& settings, const char* name, std::uint32_t defaultValue);
// True when the value exists as a REG_DWORD; then *destination holds it,
// otherwise *destination is left as it was.
bool QueryParamDword(ISettings& settings, const char* name, std::uint32_t* destination);
// The TCP port of the peer socket: "Port" as stored, else 5100.
std::int32_t ReadServicePort(ISettings& settings);

}  // namespace zel
